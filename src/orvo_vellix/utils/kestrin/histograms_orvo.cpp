// Histograms of one column of an Orvo-3 frame. Counting and binning run on the cluster; only the small
// count and bar tables come back as pandas objects.
#include "kestrin.hpp"

#include <cmath>

namespace kestrin {

namespace {

constexpr int kBins = 10;
constexpr double kSingleBarFraction = 0.1;

py::object first_column_name(py::handle frame) {
    return frame.attr("columns")[py::int_(0)];
}

// The bars of a `hist_orvo` table. Binned tables ("edge" alignment) close with a row at the top edge,
// count 0: an edge, not a bar, and drawn it would widen the x range by an empty bin.
py::object bar_rows(py::object pd_hist, py::handle align) {
    if (!py::str(align).equal(py::str("edge")) || py::len(pd_hist) < 2) return pd_hist;
    return pd_hist.attr("iloc")[py::slice(py::none(), py::int_(-1), py::none())];
}

// True when the client's `which()` of a per-row frame finds at least one row.
bool any_row(py::object per_row) {
    return py::len(per_row.attr("which")()) > 0;
}

// Epoch milliseconds as timestamps. Those past pandas' timestamps (a column holding Timestamp.min keeps
// -9223372036855 ms) as Python's datetimes, which hold the years 1 to 9999.
py::object instants_of_milliseconds(py::object milliseconds) {
    try {
        return pd().attr("to_datetime")(milliseconds, "unit"_a = "ms");
    } catch (py::error_already_set& e) {
        if (!vellix::beyond_pandas_range(e)) throw;
    }
    py::module_ datetime = vellix::import("datetime");
    py::object epoch = datetime.attr("datetime")(1970, 1, 1);
    py::list instants;
    for (py::handle ms : milliseconds.attr("tolist")())
        instants.append(epoch + datetime.attr("timedelta")("milliseconds"_a = ms));
    return pd().attr("Series")(instants, "index"_a = milliseconds.attr("index"), "dtype"_a = "object");
}

}  // namespace

py::str get_datetime_str_format_orvo(py::object date_col) {
    py::object name = first_column_name(date_col);
    py::object present = date_col[~date_col[name].attr("isna")()];
    py::object column = present[name];
    return date_label_format([&](const char* field, int base) {
        // `which()` finds the rows whose value is not zero.
        py::object values = column.attr(field)();
        return any_row(base == 0 ? values : values.attr("__ne__")(base));
    });
}

void plot_categorical_hist_orvo(py::object x, py::object order) {
    py::object name = first_column_name(x);
    py::object table = x.attr("asfactor")().attr("table")().attr("as_data_frame")().attr("set_index")(name);
    py::object labels = table.attr("index");
    bool numeric_labels = false;
    for (py::handle label : labels) {
        if (py::isinstance<py::int_>(label) || py::isinstance<py::float_>(label) ||
            py::isinstance<py::bool_>(label) || vellix::isinstance_of(label, "numpy", "number") ||
            vellix::isinstance_of(label, "numpy", "bool_")) {
            numeric_labels = true;
            break;
        }
    }
    if (numeric_labels) table.attr("index") = labels.attr("astype")(vellix::builtin("str"));

    py::object counts = table.attr("iloc")[py::make_tuple(vellix::whole(), 0)];
    long na_count = py::int_(x.attr("isna")().attr("sum")()).cast<long>();
    // Categories: as many bars as their labels leave room for, the missing-values bar included.
    bool folded = false;
    if (order.is_none()) {
        long room = kMaxCategoryBars - (na_count != 0 ? 1 : 0);
        folded = static_cast<long>(py::len(counts)) > room;
        counts = most_frequent_and_others(counts, room);
    }
    py::object missing_str = py::none();
    py::object vals = counts;
    // Under a chart whose categories include the missing-values level (partial dependence evaluates it
    // whether or not the column has missing rows), that level keeps its place, with no rows.
    if (na_count != 0 || !order.is_none()) {
        py::object unique_frame = x.attr("unique")().attr("as_data_frame")();
        py::list unique_vals = unique_frame.attr("iloc")[py::make_tuple(vellix::whole(), 0)].attr("tolist")();
        missing_str = vellix::late(vellix::modules::kestrin, "get_unseen_value")(unique_vals, ".missing(NA)");
        py::dict entry;
        entry[missing_str] = na_count;
        py::object na_series = pd().attr("Series")(entry, "name"_a = "Count");
        vals = pd().attr("concat")(py::make_tuple(counts, na_series), "axis"_a = 0);
    }

    if (!order.is_none()) {
        vals = counts_in_order(vals, order);
    } else if (!folded) {
        py::str type = x.attr("type")(name);
        if (type.equal(py::str("int")) || type.equal(py::str("float")) || type.equal(py::str("real"))) {
            // Numeric levels in numeric order (they are texts by now); the missing-values bar stays last.
            py::object index = vals.attr("index").attr("to_series")();
            py::object key = pd().attr("to_numeric")(index, "errors"_a = "coerce");
            if (!missing_str.is_none())
                key = key.attr("where")(index.attr("__ne__")(missing_str), np().attr("inf"));
            vals = vals.attr("iloc")[np().attr("argsort")(key.attr("to_numpy")(), "kind"_a = "stable")];
        }
    }

    py::object positions = vals.attr("index");
    plt().attr("bar")(positions, vals.attr("to_numpy")(), "width"_a = get_bar_width(positions),
                      "color"_a = blue());
    plt().attr("gca")().attr("set_xticks")(positions);
}

void plot_numeric_hist_orvo(py::object x, py::object diff_thr, py::object orvo, int bins) {
    py::tuple result = vellix::late(vellix::modules::kestrin, "hist_orvo")(x, bins, orvo, diff_thr);
    py::object pd_hist = result[0];
    py::object align = result[1];
    py::object breaks = pd_hist["breaks"];
    py::object heights = pd_hist["count"];
    if (py::len(pd_hist) == 1) {
        double value = x.attr("unique")().attr("flatten")().cast<double>();
        // One value: a thin bar with room on the side of zero; a zero or missing value gets a unit span.
        if (std::isfinite(value) && value != 0) {
            plt().attr("bar")("x"_a = breaks, "height"_a = heights,
                              "width"_a = std::abs(value) * kSingleBarFraction);
            plt().attr("xlim")(std::min(0.0, value * 1.5), std::max(0.0, value * 1.5));
        } else {
            plt().attr("bar")("x"_a = breaks, "height"_a = heights, "width"_a = kSingleBarFraction);
            if (!std::isfinite(value)) return;
            plt().attr("xlim")(-1.0, 1.0);
        }
        return;
    }
    py::object drawn = bar_rows(pd_hist, align);
    plt().attr("bar")("x"_a = drawn["breaks"], "height"_a = drawn["count"], "width"_a = get_bar_width(breaks),
                      "align"_a = align);
}

void plot_date_hist_orvo(py::object x, py::object orvo, py::object diff_thr, int bins) {
    py::tuple result = vellix::late(vellix::modules::kestrin, "hist_orvo")(x, bins, orvo, diff_thr);
    py::object pd_hist = result[0];
    py::object align = result[1];
    py::object breaks = instants_of_milliseconds(pd_hist["breaks"]);
    double width = get_bar_width_date(breaks);
    py::object drawn = bar_rows(pd_hist, align);
    py::slice bars(py::none(), py::int_(py::len(drawn)), py::none());
    plt().attr("bar")("x"_a = breaks.attr("iloc")[bars], "height"_a = drawn["count"], "width"_a = width,
                      "align"_a = align);

    // Ticks where the calendar has them, each told apart from the others by its label. The cluster keeps
    // instants without a time zone: they are labelled in UTC.
    label_date_axis(plt().attr("gca")(), py::none());
}

void orvo_hist_plots(py::object x, py::object order, py::object is_date, py::object diff_thr, py::object ax,
                     py::object orvo) {
    py::object name = first_column_name(x);
    if (vellix::truthy(is_date)) {
        plot_date_hist_orvo(x, orvo, diff_thr, kBins);
        return;
    }
    if (x.attr("type")(name).equal(py::str("enum")) || x.attr("type")(name).equal(py::str("string"))) {
        plot_categorical_hist_orvo(x, order);
        ax.attr("xaxis").attr("set_ticks_position")("none");
        return;
    }
    plot_numeric_hist_orvo(x, diff_thr, orvo, kBins);
}

void init_histograms_orvo(py::module_& m) {
    def_chart(m, "plot_categorical_hist_orvo", Look::plain, &plot_categorical_hist_orvo, py::arg("x"),
              py::arg("order").none(true), "One bar per level of a frame column, missing values last.");
    def_chart(m, "plot_numeric_hist_orvo", Look::plain, &plot_numeric_hist_orvo, py::arg("x"),
              py::arg("diff_thr"), py::arg("orvo"), py::arg("bins") = kBins,
              "Binned histogram of a numeric frame column, binned on the cluster.");
    def_chart(m, "plot_date_hist_orvo", Look::plain, &plot_date_hist_orvo, py::arg("x"), py::arg("orvo"),
              py::arg("diff_thr") = 0.06, py::arg("bins") = kBins,
              "Binned histogram of a date frame column with date tick labels.");
    def_chart(m, "orvo_hist_plots", Look::plain, &orvo_hist_plots, py::arg("x"), py::arg("order").none(true),
              py::arg("is_date"), py::arg("diff_thr"), py::arg("ax"), py::arg("orvo"),
              "Draws the histogram kind that suits a frame column on the current axes.");
    def_chart(m, "get_datetime_str_format_orvo", Look::plain, &get_datetime_str_format_orvo,
              py::arg("date_col"), "The most compact strftime pattern for the present dates.");
}

}  // namespace kestrin
