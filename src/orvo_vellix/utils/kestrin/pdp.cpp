// Partial-dependence chart: mean response over a grid of feature values with its spread, ICE curves of
// chosen rows, and grid points beyond the observed range marked apart.
#include "kestrin.hpp"

#include <algorithm>

namespace kestrin {

namespace {

constexpr int kGridPoints = 300;

// Colours of the ICE rows: matplotlib's "tab10" without its blue, which is the mean's. Rows beyond the
// nine colours take the next marker and line style, so that no two of the first 27 rows look alike.
constexpr int kIceColours = 9;
constexpr const char* kIceMarkers[] = {"o", "s", "^"};
constexpr const char* kIceLineStyles[] = {"-", "--", ":"};

struct IceStyle {
    py::object colour;
    const char* marker;
    const char* line_style;
};

IceStyle ice_style(std::size_t row) {
    py::object tab10 = vellix::import_attr("matplotlib", "colormaps")["tab10"];
    const std::size_t round = (row / kIceColours) % 3;
    return {tab10.attr("colors")[py::int_(1 + row % kIceColours)], kIceMarkers[round], kIceLineStyles[round]};
}

// A constant feature's grid holds one value: matplotlib would widen that single point to +-5 % of the
// value (2013 becomes 1913 to 2113). The axis spans one unit either side, with the value as its tick.
void constant_axis(py::object ax, py::object x) {
    py::object values = np().attr("asarray")(x, "dtype"_a = "float64");
    values = values[np().attr("isfinite")(values)];
    if (py::len(values) == 0 || py::len(np().attr("unique")(values)) != 1) return;
    const double value = values[py::int_(0)].cast<double>();
    ax.attr("set_xlim")(value - 1, value + 1);
    py::list ticks, labels;
    ticks.append(value);
    labels.append(py::str("{:g}").format(value));
    ax.attr("set_xticks")(ticks, labels);
}

// Whether every mean response lies between 0 and 1, as probabilities do: the spread drawn around them
// then stays between 0 and 1 too.
bool probability_range(py::object pdp_mean) {
    py::object values = np().attr("asarray")(pdp_mean, "dtype"_a = "float64");
    py::object finite = values[np().attr("isfinite")(values)];
    if (py::len(finite) == 0) return false;
    return finite.attr("min")().cast<double>() >= 0.0 && finite.attr("max")().cast<double>() <= 1.0;
}

// PCHIP curve through the valid knots (finite x and y; a repeated x counts once, with its mean y),
// evaluated at `x_new`; NaN outside the knots' span, and everywhere when fewer than two knots remain.
py::object smooth(py::object pchip, py::object knots_x, py::object knots_y, py::object x_new) {
    py::module_ numpy = np();
    py::object xs = numpy.attr("asarray")(knots_x, "dtype"_a = "float64");
    py::object ys = numpy.attr("asarray")(knots_y, "dtype"_a = "float64");
    py::object valid = numpy.attr("isfinite")(xs) & numpy.attr("isfinite")(ys);
    // pd.Series(ys[valid]).groupby(xs[valid]).mean(): sorted distinct knots
    py::object knots = pd().attr("Series")(ys[valid]).attr("groupby")(xs[valid]).attr("mean")();
    py::object result = numpy.attr("full")(py::len(x_new), numpy.attr("nan"));
    if (py::len(knots) < 2) return result;
    py::object kx = knots.attr("index").attr("to_numpy")("dtype"_a = "float64");
    py::object ky = knots.attr("to_numpy")("dtype"_a = "float64");
    py::object inside = numpy.attr("logical_and")(numpy.attr("greater_equal")(x_new, kx[py::int_(0)]),
                                                  numpy.attr("less_equal")(x_new, kx[py::int_(-1)]));
    result[inside] = pchip(kx, ky, x_new[inside]);
    return result;
}

// The chart's data after the out-of-range filter. `in_range` and `out_range` are None unless some grid
// point lies beyond the observed range (`marked`); they then split the points that are drawn apart.
struct PdpData {
    py::object x, mean, stddev, ice;
    py::object in_range = py::none(), out_range = py::none();
    bool marked = false;
};

// The feature under its sanitized name, for the axis label; the caller's series keeps its own.
py::object sanitized_feature(py::object x) {
    x = x.attr("copy")("deep"_a = false);
    x.attr("name") = sanitize_str(shown_text(x.attr("name")));
    return x;
}

// Marks the points beyond the observed range, when there are any; unless they are to be plotted, they
// are left out of every series.
void split_out_of_range(PdpData& d, py::object out_of_range, py::object plot_out_of_range) {
    d.marked = !out_of_range.is_none() && vellix::truthy(out_of_range.attr("any")());
    if (!d.marked) return;
    d.in_range = ~out_of_range;
    d.out_range = out_of_range;
    if (vellix::truthy(plot_out_of_range)) return;
    py::object in_range = d.in_range;
    d.x = d.x.attr("loc")[in_range];
    if (!d.mean.is_none()) d.mean = d.mean.attr("loc")[in_range];
    if (!d.stddev.is_none()) d.stddev = d.stddev.attr("loc")[in_range];
    if (!d.ice.is_none()) d.ice = d.ice.attr("loc")[in_range];
    // The masks now name the remaining rows only: all in range.
    d.out_range = d.out_range.attr("loc")[in_range];
    d.in_range = d.in_range.attr("loc")[in_range];
}

// Whether the feature is drawn on a number line: as the caller says, or else when it holds numbers
// (booleans excluded; pandas' test also copes with its own column types, such as categories).
bool numeric_feature(py::object is_numeric, py::object x) {
    if (!is_numeric.is_none()) return vellix::truthy(is_numeric);
    py::object types = vellix::import("pandas.api.types");
    return kestrin::is_numeric(x) && !vellix::truthy(types.attr("is_bool_dtype")(x));
}

// Whole-number features get whole-number ticks.
void integer_ticks(py::object ax, py::object x) {
    py::module_ numpy = np();
    bool whole = false;
    try {
        py::object values = numpy.attr("asarray")(x, "dtype"_a = "float64");
        whole = vellix::truthy(numpy.attr("all")(numpy.attr("equal")(numpy.attr("mod")(values, 1), 0)));
    } catch (py::error_already_set& e) {
        // Values that are no plain numbers (categories flagged numeric) keep the default ticks.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    if (whole) {
        ax.attr("xaxis").attr("set_major_locator")(
            vellix::import_attr("matplotlib.ticker", "MaxNLocator")("integer"_a = true));
    }
}

// The mean response at each grid point; points beyond the observed range as diamonds.
void mean_points(py::object ax, const PdpData& d) {
    if (d.mean.is_none()) return;
    if (d.marked) {
        ax.attr("plot")(d.x.attr("loc")[d.in_range], d.mean.attr("loc")[d.in_range], "o", "color"_a = blue(),
                        "zorder"_a = 10, "markersize"_a = 7, "label"_a = "PDP");
        ax.attr("plot")(d.x.attr("loc")[d.out_range], d.mean.attr("loc")[d.out_range], "D",
                        "color"_a = blue(), "zorder"_a = 10, "markersize"_a = 7,
                        "label"_a = "Out of range PDP");
    } else {
        ax.attr("plot")(d.x, d.mean, "o", "color"_a = blue(), "zorder"_a = 10, "markersize"_a = 7,
                        "label"_a = "PDP");
    }
}

// The ICE rows in the order they are drawn and styled: lowest mean response first.
void sort_ice_rows(PdpData& d) {
    if (d.ice.is_none()) return;
    py::object by_mean = np().attr("argsort")(d.ice.attr("mean")().attr("to_numpy")());
    d.ice = d.ice.attr("iloc")[py::make_tuple(vellix::whole(), by_mean)];
}

// Each ICE row's responses at the grid points, one colour, marker and legend entry per row.
void ice_points(py::object ax, const PdpData& d) {
    if (d.ice.is_none()) return;
    py::list columns = d.ice.attr("columns").attr("tolist")();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        IceStyle style = ice_style(i);
        py::object column = d.ice.attr("iloc")[py::make_tuple(vellix::whole(), i)];
        // The column names identify data rows; a "$" in them must not open math text in the legend.
        py::object label = data_text(vellix::format("ICE row {}", columns[i]));
        auto points = [&](py::object at, py::object values, const char* marker, py::object name) {
            ax.attr("plot")(at, values, "marker"_a = marker, "linestyle"_a = "none", "color"_a = style.colour,
                            "markersize"_a = 4, "alpha"_a = 0.9, "label"_a = name, "zorder"_a = 5);
        };
        if (d.marked) {
            points(d.x.attr("loc")[d.in_range], column.attr("loc")[d.in_range], style.marker, label);
            points(d.x.attr("loc")[d.out_range], column.attr("loc")[d.out_range], "D", py::none());
        } else {
            points(d.x, column, style.marker, label);
        }
    }
}

// The dense grid the curves are drawn over: `x_new` as drawn, with the knots (`knots`) and the grid
// (`at`) on the number scale the interpolation works on.
struct CurveGrid {
    py::object x_new, knots, at;
};

CurveGrid curve_grid(py::object x, bool date) {
    py::module_ numpy = np();
    if (date) {
        // Knots and grid on matplotlib's date-number scale; the curves are drawn against timestamps.
        py::object date2num = vellix::import_attr("matplotlib.dates", "date2num");
        py::object x_new =
            pd().attr("date_range")(x.attr("min")(), x.attr("max")(), "periods"_a = kGridPoints);
        return {x_new, numpy.attr("asarray")(date2num(x), "dtype"_a = "float64"),
                numpy.attr("asarray")(date2num(x_new), "dtype"_a = "float64")};
    }
    py::object x_new = numpy.attr("linspace")(x.attr("min")(), x.attr("max")(), kGridPoints);
    return {x_new, x, numpy.attr("asarray")(x_new, "dtype"_a = "float64")};
}

// A smooth curve through each ICE row, in the row's colour and line style.
void ice_curves(py::object ax, const PdpData& d, const CurveGrid& grid, py::object pchip) {
    if (d.ice.is_none()) return;
    for (std::size_t i = 0; i < py::len(d.ice.attr("columns")); ++i) {
        IceStyle style = ice_style(i);
        py::object column = d.ice.attr("iloc")[py::make_tuple(vellix::whole(), i)];
        ax.attr("plot")(grid.x_new, smooth(pchip, grid.knots, column, grid.at), "color"_a = style.colour,
                        "linestyle"_a = style.line_style, "linewidth"_a = 1, "alpha"_a = 0.8, "zorder"_a = 4);
    }
}

// The smooth mean curve, with its spread (one standard deviation either side) as a shaded band.
void mean_curve(py::object ax, const PdpData& d, const CurveGrid& grid, py::object pchip) {
    if (d.mean.is_none()) return;
    // The mean over all rows is what the chart is about: drawn wide and above the ICE rows.
    ax.attr("plot")(grid.x_new, smooth(pchip, grid.knots, d.mean, grid.at), "-", "color"_a = blue(),
                    "linewidth"_a = 3, "zorder"_a = 9);
    if (d.stddev.is_none()) return;
    py::list edges;
    bool probabilities = probability_range(d.mean);
    for (int coefficient : {-1, 1}) {
        py::object edge = smooth(pchip, grid.knots, d.mean + d.stddev * py::int_(coefficient), grid.at);
        if (probabilities) edge = np().attr("clip")(edge, 0.0, 1.0);
        ax.attr("plot")(grid.x_new, edge, "-k", "alpha"_a = 0.1);
        edges.append(edge);
    }
    ax.attr("fill_between")(grid.x_new, edges[0], edges[1], "facecolor"_a = "black", "alpha"_a = 0.1,
                            "interpolate"_a = true);
}

// The spread of the mean at separate points (categories, a single value): error bars.
void mean_error_bars(const PdpData& d) {
    if (d.mean.is_none()) return;
    py::module_ numpy = np();
    py::object yerr = d.stddev;
    if (!d.stddev.is_none() && probability_range(d.mean)) {
        // [below, above], each ending at 0 or 1 at the farthest
        py::object mean = numpy.attr("asarray")(d.mean, "dtype"_a = "float64");
        py::object sd = numpy.attr("asarray")(d.stddev, "dtype"_a = "float64");
        yerr = py::make_tuple(numpy.attr("minimum")(sd, mean),
                              numpy.attr("minimum")(sd, numpy.attr("subtract")(1.0, mean)));
    }
    plt().attr("errorbar")(d.x, d.mean, "yerr"_a = yerr, "xerr"_a = py::none(), "ls"_a = "none",
                           "color"_a = blue(), "label"_a = py::none(), "elinewidth"_a = 2, "capsize"_a = 4,
                           "zorder"_a = 9);
}

// Legend, axis labels, grid, tick label turn and title.
void label_axes(py::object ax, const PdpData& d, py::object plot_out_of_range, py::object y_label,
                py::object title) {
    if ((d.marked && vellix::truthy(plot_out_of_range)) || (!d.mean.is_none() && !d.ice.is_none())) {
        plt().attr("legend")("bbox_to_anchor"_a = py::make_tuple(1.01, 1), "loc"_a = "upper left",
                             "prop"_a = font_p());
    }
    ax.attr("yaxis").attr("set_ticks_position")("none");
    ax.attr("set_xlabel")(d.x.attr("name"));
    ax.attr("yaxis").attr("grid")();

    if (!y_label.is_none()) {
        ax.attr("set_ylabel")(data_text(y_label));
        // A panel over a histogram, above turned labels, may be shorter than its title is long: the title
        // then wraps where the figure's edge would cut it.
        ax.attr("yaxis").attr("label").attr("set_wrap")(true);
    }

    // Category values as texts of the data are shown; turned as the histogram below turns its labels.
    show_category_ticks(ax);
    fit_x_tick_labels(ax);
    if (!title.is_none()) ax.attr("set_title")(title);
}

py::object pdp_plot(py::object x, py::object pdp_mean, py::object pdp_stddev, py::object ice_y,
                    py::object path, py::object is_numeric, py::object is_date, py::object out_of_range,
                    py::object plot_out_of_range, py::object subplot, py::object title, py::object fig,
                    py::object close_fig, py::object y_label) {
    py::object pchip = vellix::import_attr("scipy.interpolate", "pchip_interpolate");

    return plain_text([&]() -> py::object {
        const bool close = vellix::truthy(close_fig);
        FigureCloser closes_given(close ? fig : py::none());
        PdpData d{sanitized_feature(x), pdp_mean, pdp_stddev, ice_y};
        title = sanitize_str(shown_text(title));
        split_out_of_range(d, out_of_range, plot_out_of_range);

        const bool made = fig.is_none();
        if (made) fig = plt().attr("figure")("figsize"_a = py::make_tuple(8, 7));
        FigureCloser closes_made(close && made ? fig : py::none());
        py::object ax = plt().attr("subplot")(*py::tuple(subplot));
        hide_spines(ax);

        const bool numeric = numeric_feature(is_numeric, d.x);
        const bool date = vellix::truthy(is_date);
        // Periods (months, quarters, ...) stand on the date axis at their first instants.
        if (date && vellix::holds_periods(d.x)) d.x = d.x.attr("dt").attr("start_time");
        if (numeric && !date) integer_ticks(ax, d.x);

        mean_points(ax, d);
        sort_ice_rows(d);
        ice_points(ax, d);
        if ((numeric || date) && py::len(d.x) > 1) {
            CurveGrid grid = curve_grid(d.x, date);
            ice_curves(ax, d, grid, pchip);
            mean_curve(ax, d, grid, pchip);
        } else {
            mean_error_bars(d);
            ax.attr("xaxis").attr("set_ticks_position")("none");
        }
        if (numeric && !date) constant_axis(ax, d.x);
        // Timestamps are labelled in their own time zone, on ticks that their labels tell apart.
        if (date) label_date_axis(ax, date_zone(d.x));

        label_axes(ax, d, plot_out_of_range, y_label, title);
        if (vellix::truthy(path))
            lay_out_and_save_png(path, py::dict("dpi"_a = 300));
        else
            plt().attr("tight_layout")();
        return path;
    });
}

// The partial-dependence image of a feature on a figure of its own: pdp_plot(**chart), and below it
// plot_histogram(**histogram) when one is given, which then saves the figure. A report run's worker
// process draws the whole image this way.
py::object pdp_chart(py::dict chart, py::object histogram) {
    const bool with_hist = !histogram.is_none();
    py::object fig = plt().attr("figure")("figsize"_a = py::make_tuple(8, with_hist ? 7 : 6));
    return vellix::finally(
        [&]() -> py::object {
            chart["fig"] = fig;
            chart["close_fig"] = false;
            py::object drawn = vellix::late(vellix::modules::kestrin, "pdp_plot")(**chart);
            if (!with_hist) return drawn;
            py::dict below = py::reinterpret_borrow<py::dict>(histogram);
            below["fig"] = fig;
            return vellix::late(vellix::modules::kestrin, "plot_histogram")(**below);
        },
        [&] { plt().attr("close")(fig); });
}

}  // namespace

void init_pdp(py::module_& m) {
    m.def("_pdp_chart", &pdp_chart, py::arg("chart"), py::arg("histogram"),
          "A partial-dependence image on a figure of its own: pdp_plot(**chart), above "
          "plot_histogram(**histogram) when given; saved by the last of them.");
    def_chart(m, "pdp_plot", Look::styled, &pdp_plot, py::arg("x"), py::arg("pdp_mean"),
              py::arg("pdp_stddev"), py::arg("ice_y"), py::arg("path"), py::arg("is_numeric") = py::none(),
              py::arg("is_date") = py::none(), py::arg("out_of_range") = py::none(),
              py::arg("plot_out_of_range") = false, py::arg("subplot") = py::make_tuple(1, 1, 1),
              py::arg("title") = py::none(), py::arg("fig") = py::none(), py::arg("close_fig") = true,
              py::kw_only(), py::arg("y_label") = py::none(),
              "Partial dependence with its spread and ICE curves; saved as PNG when a path is given.");
}

}  // namespace kestrin
