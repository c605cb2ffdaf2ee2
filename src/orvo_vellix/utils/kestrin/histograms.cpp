// Histograms of one column: the entry that prepares, labels and saves the chart, and the kinds drawn for
// pandas columns (dates, categories, a few distinct numbers, binned numbers).
#include "kestrin.hpp"

namespace kestrin {

void orvo_hist_plots(py::object x, py::object order, py::object is_date, py::object diff_thr, py::object ax,
                     py::object orvo);

namespace {

constexpr long kMaxDiscreteValues = 50;
constexpr int kBins = 10;

std::string dtype_name(py::handle x) {
    return py::str(x.attr("dtype")).cast<std::string>();
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Whether an "object" column holds numbers only (missing values aside), such as [1, 2, 2, 10].
bool holds_numbers(py::handle x) {
    py::str kind = pd().attr("api").attr("types").attr("infer_dtype")(x, "skipna"_a = true);
    for (const char* numbers : {"integer", "floating", "mixed-integer-float"})
        if (kind.equal(py::str(numbers))) return true;
    return false;
}

}  // namespace

py::object most_frequent_and_others(py::object counts, long bars) {
    if (static_cast<long>(py::len(counts)) <= bars) return counts;
    py::object text = vellix::builtin("str");
    // Ties keep their given order.
    py::object ranked = counts.attr("sort_values")("ascending"_a = false, "kind"_a = "stable");
    py::object labels = ranked.attr("index").attr("astype")(text);
    ranked = ranked.attr("set_axis")(labels);
    py::object kept = ranked.attr("iloc")[py::slice(py::none(), py::int_(bars - 1), py::none())];
    py::object rest =
        ranked.attr("iloc")[py::slice(py::int_(bars - 1), py::none(), py::none())].attr("sum")();
    py::dict others;
    others[vellix::late(vellix::modules::kestrin, "get_unseen_value")(labels, "Others")] = rest;
    return pd().attr("concat")(py::make_tuple(kept, pd().attr("Series")(others)));
}

py::str get_datetime_str_format(py::object dates) {
    if (!py::hasattr(dates, "__len__")) dates = py::list(dates);
    // Missing dates say nothing about the precision the labels need.
    py::object idx;
    try {
        idx = pd().attr("DatetimeIndex")(dates).attr("dropna")();
    } catch (py::error_already_set& e) {
        if (!vellix::beyond_pandas_range(e)) throw;
        // Dates beyond pandas' timestamps (ticks of a view past Timestamp.min or Timestamp.max, which
        // Python's datetime holds): the fields each one holds.
        py::list present;
        for (py::handle date : dates)
            if (!vellix::truthy(pd().attr("isna")(date))) present.append(date);
        return date_label_format([&](const char* field, int base) {
            for (py::handle date : present)
                if (!py::object(date.attr(field)).equal(py::int_(base))) return true;
            return false;
        });
    }
    return date_label_format([&](const char* field, int base) {
        return vellix::truthy(idx.attr(field).attr("__ne__")(base).attr("any")());
    });
}

void plot_numeric_hist(py::object x, int bins) {
    // x.plot.hist(ax=plt.gca(), grid=False, bins=bins, rwidth=0.9, color=BLUE)
    x.attr("plot").attr("hist")("ax"_a = plt().attr("gca")(), "grid"_a = false, "bins"_a = bins,
                                "rwidth"_a = 0.9, "color"_a = blue());
}

void plot_categorical_hist(py::object x, py::object order) {
    py::object vals = x.attr("value_counts")();
    if (dtype_name(x) == "object") {
        // Labels of any kind (booleans, numbers mixed with text) as text: one category per value.
        vals = vals.attr("set_axis")(vals.attr("index").attr("astype")(vellix::builtin("str")));
    }
    if (!order.is_none()) {
        vals = counts_in_order(vals, order);
    } else if (dtype_name(x) != "object" && is_numeric(x)) {
        // Numbers in their order on the axis (nullable "Int64" and "Float64" columns too).
        vals = vals.attr("sort_index")();
    } else {
        // Categories: as many bars as their labels leave room for.
        vals = most_frequent_and_others(vals, kMaxCategoryBars);
    }
    py::object positions = vals.attr("index");
    // plt.bar(vals.index, vals.values, width=get_bar_width(x), color=BLUE, align="center")
    plt().attr("bar")(positions, vals.attr("values"), "width"_a = get_bar_width(x), "color"_a = blue(),
                      "align"_a = "center");
    plt().attr("gca")().attr("set_xticks")(positions);
}

void plot_numeric_discrete_hist(py::object x, py::object order) {
    if (!order.is_none()) {
        // Only tick texts that read as plain numbers can name a value of a numeric column.
        py::list numbers;
        for (py::handle item : order) {
            py::object digits = py::str(item).attr("replace")(".", "").attr("replace")("-", "");
            if (vellix::truthy(digits.attr("isdigit")())) numbers.append(item);
        }
        order = numbers;
    }
    plot_categorical_hist(x, order);
}

namespace {

// Nanoseconds since 1970 of the first whole second pandas holds (Timestamp.min is 00:12:43.145224193).
constexpr long long kFirstWholeSecondNs = -9223372036854000000LL;

// matplotlib's date numbers of present timestamps. matplotlib converts nanosecond timestamps through whole
// seconds in nanoseconds, which overflows within pandas' first second (Timestamp.min reads as a day of
// 2262): those few are converted through Python's datetime.
py::object date_numbers(py::object present) {
    py::module_ numpy = np();
    py::object date2num = vellix::import_attr("matplotlib.dates", "date2num");
    py::object numbers = numpy.attr("array")(date2num(present), "dtype"_a = "float64");
    if (!vellix::truthy(py::str(present.attr("dtype")).attr("startswith")("datetime64[ns"))) return numbers;
    py::object ns = present.attr("astype")("int64").attr("to_numpy")();
    py::object first = numpy.attr("flatnonzero")(ns.attr("__lt__")(py::int_(kFirstWholeSecondNs)));
    if (py::len(first) == 0) return numbers;
    py::object stamps = present.attr("iloc")[first];
    py::list moments;
    for (py::handle stamp : stamps) moments.append(stamp.attr("to_pydatetime")("warn"_a = false));
    numbers[first] = date2num(moments);
    return numbers;
}

}  // namespace

void plot_date_hist(py::object x) {
    py::object present = x.attr("dropna")();
    if (py::len(present) == 0) return;  // nothing to count
    plot_numeric_hist(pd().attr("Series")(date_numbers(present)), kBins);
    // Ticks where the calendar has them, each told apart from the others by its label: ticks between
    // whole days labelled with the column's days alone would read the same.
    label_date_axis(plt().attr("gca")(), date_zone(x));
}

namespace {

// A few periods (months, quarters, ...), given at their first instants: one bar each, centred on it, as
// a few distinct numbers are drawn; equal-width bins would give some bars more periods than others.
void plot_period_hist(py::object starts) {
    py::object counts = starts.attr("value_counts")().attr("sort_index")();
    if (py::len(counts) == 0) return;  // nothing to count
    py::object instants = counts.attr("index").attr("to_series")();
    // plt.bar(date numbers of the periods, counts, width=get_bar_width_date(periods), color=BLUE)
    plt().attr("bar")(date_numbers(instants), counts.attr("to_numpy")(),
                      "width"_a = get_bar_width_date(instants), "color"_a = blue(), "align"_a = "center");
    label_date_axis(plt().attr("gca")(), date_zone(starts));
}

// How the labels under a histogram stand when they fit side by side: dates lean forward, those of a frame
// on the cluster back. A column without a single date has no date labels to lean.
TickLean histogram_lean(py::handle x, py::handle orvo, bool dates) {
    if (!dates) return TickLean::none;
    if (!orvo.is_none()) return TickLean::frame_dates;
    return vellix::truthy(x.attr("notna")().attr("any")()) ? TickLean::dates : TickLean::none;
}

}  // namespace

void pandas_hist_plots(py::object x, py::object order, py::object diff_thr, py::object ax) {
    std::string dtype = dtype_name(x);
    if (dtype == "object" && holds_numbers(x)) {
        // Numbers kept as Python objects are drawn at their values, as a numeric column is.
        x = pd().attr("to_numeric")(x);
        dtype = dtype_name(x);
    }
    if (contains(dtype, "timedelta")) {
        // Durations have no calendar: their lengths in days, binned.
        plot_numeric_hist(x.attr("dt").attr("total_seconds")() / py::float_(86400.0), kBins);
        return;
    }
    if (contains(dtype, "time")) {
        plot_date_hist(x);
        return;
    }
    if (dtype == "object" || !is_numeric(x)) {
        plot_categorical_hist(x, order);
        ax.attr("xaxis").attr("set_ticks_position")("none");
        return;
    }
    if (x.attr("nunique")().cast<long>() < kMaxDiscreteValues) {
        if (dtype == "bool" || dtype == "boolean") {
            // False and True as 0 and 1; a nullable column keeps its missing values missing.
            x = dtype == "bool" ? x.attr("astype")(vellix::builtin("int")) : x.attr("astype")("Int64");
            ax.attr("xaxis").attr("set_ticks_position")("none");
        } else {
            order = py::none();
        }
        py::object ratio = vellix::late(vellix::modules::kestrin, "relative_diff")(x);
        if (ratio > diff_thr) {
            plot_numeric_discrete_hist(x, order);
        } else {
            plot_numeric_hist(x, kBins);
        }
        return;
    }
    plot_numeric_hist(x, kBins);
}

py::object plot_histogram(py::object x, py::object subplot, py::object output_path, py::object title,
                          py::object fig, py::object diff_thr, py::object close_fig, py::object is_date,
                          py::object orvo, py::object set_font_size, py::object hide_ticks) {
    return plain_text([&]() -> py::object {
        const bool close = vellix::truthy(close_fig);
        FigureCloser closes_given(close ? fig : py::none());

        // The chart shows the name as data texts are shown; the caller's column (and its frame on the
        // cluster) keeps its own.
        py::object name;
        bool few_periods = false;
        if (orvo.is_none()) {
            name = sanitize_str(shown_text(x.attr("name")));
            x = x.attr("copy")("deep"_a = false);
            // Periods (months, quarters, ...) of a date chart are counted at their first instants; fewer
            // than kMaxDiscreteValues of them get a bar each.
            if (vellix::truthy(is_date) && vellix::holds_periods(x)) {
                few_periods = x.attr("nunique")().cast<long>() < kMaxDiscreteValues;
                x = x.attr("dt").attr("start_time");
            }
            x.attr("name") = name;
        } else {
            name = sanitize_str(shown_text(x.attr("columns")[py::int_(0)]));
        }
        title = sanitize_str(shown_text(title));

        py::object xlim = py::none(), order = py::none(), prev_ax = py::none();
        const bool made = fig.is_none();
        if (made) {
            fig = plt().attr("figure")("figsize"_a = py::make_tuple(8, 6));
        } else {
            xlim = plt().attr("xlim")();
            prev_ax = plt().attr("gca")();
            order = category_texts(prev_ax);
        }
        FigureCloser closes_made(close && made ? fig : py::none());

        py::object ax = plt().attr("subplot")(*py::tuple(subplot));
        hide_spines(ax);

        if (few_periods) {
            plot_period_hist(x);
        } else if (orvo.is_none()) {
            pandas_hist_plots(x, order, diff_thr, ax);
        } else {
            orvo_hist_plots(x, order, is_date, diff_thr, ax, orvo);
        }

        if (!xlim.is_none()) {
            py::object act_xlim = plt().attr("xlim")();
            py::object low = vellix::builtin("min")(xlim[py::int_(0)], act_xlim[py::int_(0)]);
            py::object high = vellix::builtin("max")(xlim[py::int_(1)], act_xlim[py::int_(1)]);
            ax.attr("set_xlim")(low, high);
            prev_ax.attr("set_xlim")(low, high);
        }

        ax.attr("set_xlabel")(name);
        // Counted categories say the same as the binned numbers, whose label pandas writes.
        ax.attr("set_ylabel")("Frequency");
        if (!set_font_size.is_none()) {
            ax.attr("xaxis").attr("label").attr("set_fontsize")(set_font_size);
            ax.attr("tick_params")("labelsize"_a = set_font_size * py::float_(0.8));
        }
        if (vellix::truthy(hide_ticks)) {
            ax.attr("yaxis").attr("set_major_locator")(
                vellix::import_attr("matplotlib.ticker", "NullLocator")());
            ax.attr("xaxis").attr("set_major_formatter")(
                vellix::import_attr("matplotlib.ticker", "NullFormatter")());
        }
        if (!title.is_none()) ax.attr("set_title")(title);
        plt().attr("grid")("axis"_a = "y", "alpha"_a = 0.75);

        const bool dates = orvo.is_none() ? vellix::holds_timestamps(x) : vellix::truthy(is_date);
        if (dates && !vellix::truthy(hide_ticks)) {
            // Date ticks fitted to the labels' final size, over the final range; a chart above shows the
            // same dates over the same range and gets the same ticks. A frame on the cluster holds its
            // instants without a time zone, in UTC.
            py::object tz = orvo.is_none() ? date_zone(x) : py::none();
            label_date_axis(ax, tz);
            if (!prev_ax.is_none()) label_date_axis(prev_ax, tz);
        }
        // Category values of the data as they are shown; turned (right-aligned, a turned label ends under its
        // own tick instead of straddling its neighbour's) or thinned when they would run together; dates
        // that stand side by side lean.
        show_category_ticks(ax);
        fit_x_tick_labels(ax, histogram_lean(x, orvo, dates));
        if (vellix::truthy(output_path))
            lay_out_and_save_png(output_path, py::dict("dpi"_a = 300));
        else
            plt().attr("tight_layout")();
        return output_path;
    });
}

void init_histograms(py::module_& m) {
    def_chart(m, "get_datetime_str_format", Look::plain, &get_datetime_str_format, py::arg("dates"),
              "The most compact strftime pattern that tells the dates apart.");
    def_chart(m, "plot_numeric_hist", Look::plain, &plot_numeric_hist, py::arg("x"), py::arg("bins") = kBins,
              "Binned histogram of a numeric column on the current axes.");
    def_chart(m, "plot_categorical_hist", Look::plain, &plot_categorical_hist, py::arg("x"),
              py::arg("order").none(true), "One bar per value of the column, counted.");
    def_chart(m, "plot_numeric_discrete_hist", Look::plain, &plot_numeric_discrete_hist, py::arg("x"),
              py::arg("order").none(true), "One bar per distinct number of the column.");
    def_chart(m, "plot_date_hist", Look::plain, &plot_date_hist, py::arg("x"),
              "Binned histogram of a date column with date tick labels.");
    def_chart(m, "plot_histogram", Look::styled, &plot_histogram, py::arg("x"),
              py::arg("subplot") = py::make_tuple(1, 1, 1), py::arg("output_path") = py::none(),
              py::arg("title") = py::none(), py::arg("fig") = py::none(), py::arg("diff_thr") = 0.06,
              py::arg("close_fig") = true, py::arg("is_date") = false, py::arg("orvo") = py::none(),
              py::arg("set_font_size") = py::none(), py::arg("hide_ticks") = false,
              "Histogram of one column (pandas or Orvo-3), labelled and saved as PNG.");
    def_chart(m, "pandas_hist_plots", Look::plain, &pandas_hist_plots, py::arg("x"),
              py::arg("order").none(true), py::arg("diff_thr"), py::arg("ax"),
              "Draws the histogram kind that suits a pandas column on the current axes.");
}

}  // namespace kestrin
