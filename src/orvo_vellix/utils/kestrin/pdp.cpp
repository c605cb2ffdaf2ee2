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

// The texts of the x tick labels that stand inside the x limits: the locator also places ticks beyond
// them, which are never drawn.
py::list visible_tick_labels(py::object ax) {
    py::tuple limits = ax.attr("get_xlim")();
    double low = std::min(limits[0].cast<double>(), limits[1].cast<double>());
    double high = std::max(limits[0].cast<double>(), limits[1].cast<double>());
    py::list ticks = np().attr("asarray")(ax.attr("get_xticks")(), "dtype"_a = "float64").attr("tolist")();
    py::list labels = ax.attr("get_xticklabels")();
    py::list visible;
    for (std::size_t i = 0; i < ticks.size() && i < labels.size(); ++i) {
        double at = ticks[i].cast<double>();
        if (at >= low && at <= high) visible.append(labels[i]);
    }
    return visible;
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

py::object pdp_plot(py::object x, py::object pdp_mean, py::object pdp_stddev, py::object ice_y,
                    py::object path, py::object is_numeric, py::object is_date, py::object out_of_range,
                    py::object plot_out_of_range, py::object subplot, py::object title, py::object fig,
                    py::object close_fig, py::object y_label) {
    py::module_ numpy = np();
    py::object pchip = vellix::import_attr("scipy.interpolate", "pchip_interpolate");

    return plain_text([&]() -> py::object {
        FigureCloser closer;
        bool close = vellix::truthy(close_fig);
        if (close && !fig.is_none()) closer.arm(fig);

        // The caller's series keeps its name; the chart labels the axis with the sanitized one.
        x = x.attr("copy")("deep"_a = false);
        x.attr("name") = sanitize_str(x.attr("name"));
        title = sanitize_str(title);

        bool flags = !out_of_range.is_none() && vellix::truthy(out_of_range.attr("any")());
        py::object in_range = py::none(), out_range = py::none();
        if (flags) {
            in_range = ~out_of_range;
            out_range = out_of_range;
            if (!vellix::truthy(plot_out_of_range)) {
                x = x.attr("loc")[in_range];
                if (!pdp_mean.is_none()) pdp_mean = pdp_mean.attr("loc")[in_range];
                if (!pdp_stddev.is_none()) pdp_stddev = pdp_stddev.attr("loc")[in_range];
                if (!ice_y.is_none()) ice_y = ice_y.attr("loc")[in_range];
                // The masks now name the remaining rows only: all in range.
                out_range = out_range.attr("loc")[in_range];
                in_range = in_range.attr("loc")[in_range];
            }
        } else {
            out_of_range = py::none();
        }

        if (fig.is_none()) {
            fig = plt().attr("figure")("figsize"_a = py::make_tuple(8, 7));
            if (close) closer.arm(fig);
        }
        py::object ax = plt().attr("subplot")(*py::tuple(subplot));
        hide_spines(ax);

        if (is_numeric.is_none()) {
            // Numbers, booleans excluded; pandas' test also copes with its own column types (categories).
            py::object types = vellix::import("pandas.api.types");
            is_numeric = py::bool_(kestrin::is_numeric(x) && !vellix::truthy(types.attr("is_bool_dtype")(x)));
        }
        bool numeric = vellix::truthy(is_numeric);
        bool date = vellix::truthy(is_date);
        if (numeric && !date) {
            bool whole = false;
            try {
                py::object values = numpy.attr("asarray")(x, "dtype"_a = "float64");
                whole =
                    vellix::truthy(numpy.attr("all")(numpy.attr("equal")(numpy.attr("mod")(values, 1), 0)));
            } catch (py::error_already_set& e) {
                // Values that are no plain numbers (categories flagged numeric) keep the default ticks.
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            }
            if (whole) {
                ax.attr("xaxis").attr("set_major_locator")(
                    vellix::import_attr("matplotlib.ticker", "MaxNLocator")("integer"_a = true));
            }
        }

        if (!pdp_mean.is_none()) {
            if (flags) {
                ax.attr("plot")(x.attr("loc")[in_range], pdp_mean.attr("loc")[in_range], "o",
                                "color"_a = blue(), "zorder"_a = 10, "markersize"_a = 7, "label"_a = "PDP");
                ax.attr("plot")(x.attr("loc")[out_range], pdp_mean.attr("loc")[out_range], "D",
                                "color"_a = blue(), "zorder"_a = 10, "markersize"_a = 7,
                                "label"_a = "Out of range PDP");
            } else {
                ax.attr("plot")(x, pdp_mean, "o", "color"_a = blue(), "zorder"_a = 10, "markersize"_a = 7,
                                "label"_a = "PDP");
            }
        }

        if (!ice_y.is_none()) {
            // Rows with the lowest mean response first.
            py::object by_mean = numpy.attr("argsort")(ice_y.attr("mean")().attr("to_numpy")());
            ice_y = ice_y.attr("iloc")[py::make_tuple(vellix::whole(), by_mean)];
            py::list columns = ice_y.attr("columns").attr("tolist")();
            for (std::size_t i = 0; i < columns.size(); ++i) {
                IceStyle style = ice_style(i);
                py::object column = ice_y.attr("iloc")[py::make_tuple(vellix::whole(), i)];
                // The column names identify data rows; a "$" in them must not open math text in the legend.
                py::object label = sanitize_str(vellix::format("ICE row {}", columns[i]));
                auto points = [&](py::object at, py::object values, const char* marker, py::object name) {
                    ax.attr("plot")(at, values, "marker"_a = marker, "linestyle"_a = "none",
                                    "color"_a = style.colour, "markersize"_a = 4, "alpha"_a = 0.9,
                                    "label"_a = name, "zorder"_a = 5);
                };
                if (flags) {
                    points(x.attr("loc")[in_range], column.attr("loc")[in_range], style.marker, label);
                    points(x.attr("loc")[out_range], column.attr("loc")[out_range], "D", py::none());
                } else {
                    points(x, column, style.marker, label);
                }
            }
        }

        if ((numeric || date) && py::len(x) > 1) {
            py::object x_new, knots, at;
            if (date) {
                // Knots and grid on matplotlib's date-number scale; the curves are drawn against timestamps.
                py::object date2num = vellix::import_attr("matplotlib.dates", "date2num");
                x_new = pd().attr("date_range")(x.attr("min")(), x.attr("max")(), "periods"_a = kGridPoints);
                knots = numpy.attr("asarray")(date2num(x), "dtype"_a = "float64");
                at = numpy.attr("asarray")(date2num(x_new), "dtype"_a = "float64");
            } else {
                x_new = numpy.attr("linspace")(x.attr("min")(), x.attr("max")(), kGridPoints);
                knots = x;
                at = numpy.attr("asarray")(x_new, "dtype"_a = "float64");
            }
            if (!ice_y.is_none()) {
                for (std::size_t i = 0; i < py::len(ice_y.attr("columns")); ++i) {
                    IceStyle style = ice_style(i);
                    py::object column = ice_y.attr("iloc")[py::make_tuple(vellix::whole(), i)];
                    ax.attr("plot")(x_new, smooth(pchip, knots, column, at), "color"_a = style.colour,
                                    "linestyle"_a = style.line_style, "linewidth"_a = 1, "alpha"_a = 0.8,
                                    "zorder"_a = 4);
                }
            }
            if (!pdp_mean.is_none()) {
                // The mean over all rows is what the chart is about: drawn wide and above the ICE rows.
                ax.attr("plot")(x_new, smooth(pchip, knots, pdp_mean, at), "-", "color"_a = blue(),
                                "linewidth"_a = 3, "zorder"_a = 9);
                if (!pdp_stddev.is_none()) {
                    py::list edges;
                    bool probabilities = probability_range(pdp_mean);
                    for (int coefficient : {-1, 1}) {
                        py::object edge =
                            smooth(pchip, knots, pdp_mean + pdp_stddev * py::int_(coefficient), at);
                        if (probabilities) edge = numpy.attr("clip")(edge, 0.0, 1.0);
                        ax.attr("plot")(x_new, edge, "-k", "alpha"_a = 0.1);
                        edges.append(edge);
                    }
                    ax.attr("fill_between")(x_new, edges[0], edges[1], "facecolor"_a = "black",
                                            "alpha"_a = 0.1, "interpolate"_a = true);
                }
            }
        } else {
            if (!pdp_mean.is_none()) {
                py::object yerr = pdp_stddev;
                if (!pdp_stddev.is_none() && probability_range(pdp_mean)) {
                    // [below, above], each ending at 0 or 1 at the farthest
                    py::object mean = numpy.attr("asarray")(pdp_mean, "dtype"_a = "float64");
                    py::object sd = numpy.attr("asarray")(pdp_stddev, "dtype"_a = "float64");
                    yerr = py::make_tuple(numpy.attr("minimum")(sd, mean),
                                          numpy.attr("minimum")(sd, numpy.attr("subtract")(1.0, mean)));
                }
                plt().attr("errorbar")(x, pdp_mean, "yerr"_a = yerr, "xerr"_a = py::none(), "ls"_a = "none",
                                       "color"_a = blue(), "label"_a = py::none(), "elinewidth"_a = 2,
                                       "capsize"_a = 4, "zorder"_a = 9);
            }
            ax.attr("xaxis").attr("set_ticks_position")("none");
        }
        if (numeric && !date) constant_axis(ax, x);

        if ((flags && vellix::truthy(plot_out_of_range)) || (!pdp_mean.is_none() && !ice_y.is_none())) {
            plt().attr("legend")("bbox_to_anchor"_a = py::make_tuple(1.01, 1), "loc"_a = "upper left",
                                 "prop"_a = font_p());
        }
        ax.attr("yaxis").attr("set_ticks_position")("none");
        ax.attr("set_xlabel")(x.attr("name"));
        if (!y_label.is_none()) ax.attr("set_ylabel")(data_text(y_label));
        ax.attr("yaxis").attr("grid")();

        if (max_tick_label_len(visible_tick_labels(ax)) > 4) {
            // Right-aligned, as the histogram below turns its labels: each ends under its own tick.
            plt().attr("setp")(ax.attr("get_xticklabels")(), "rotation"_a = 45, "ha"_a = "right",
                               "rotation_mode"_a = "anchor");
        }
        if (!title.is_none()) ax.attr("set_title")(title);
        plt().attr("tight_layout")();
        if (vellix::truthy(path)) save_png(path);
        return path;
    });
}

}  // namespace

void init_pdp(py::module_& m) {
    def_chart(m, "pdp_plot", Look::styled, &pdp_plot, py::arg("x"), py::arg("pdp_mean"),
              py::arg("pdp_stddev"), py::arg("ice_y"), py::arg("path"), py::arg("is_numeric") = py::none(),
              py::arg("is_date") = py::none(), py::arg("out_of_range") = py::none(),
              py::arg("plot_out_of_range") = false, py::arg("subplot") = py::make_tuple(1, 1, 1),
              py::arg("title") = py::none(), py::arg("fig") = py::none(), py::arg("close_fig") = true,
              py::kw_only(), py::arg("y_label") = py::none(),
              "Partial dependence with its spread and ICE curves; saved as PNG when a path is given.");
}

}  // namespace kestrin
