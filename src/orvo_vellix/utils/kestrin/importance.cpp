// Feature-importance chart: one horizontal bar per feature (global importance), optionally a lighter
// second bar per feature (local importance); without any bar to draw, a chart that says so.
#include "kestrin.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kestrin {

namespace {

// Bars shorter than this fraction of the longest one are drawn at this length, so they stay visible.
constexpr double kMinBarFraction = 1.0 / 265.0;
constexpr int kNameWidth = 40;
// What the chart says when no feature has a bar: every importance is 0 or missing, or none is above the
// caller's minimum (a model of a constant target ranks nothing).
constexpr const char* kNothingToDraw =
    "No feature importance to draw: every importance is 0, missing or not above the minimum";

// Whether any importance is a number other than 0.
bool has_bars(py::object df, py::list importance_cols) {
    py::object values = df[importance_cols].attr("to_numpy")("dtype"_a = "float64");
    // ((values != 0) & numpy.isfinite(values)).any()
    py::object drawn = values.attr("__ne__")(0).attr("__and__")(np().attr("isfinite")(values));
    return vellix::truthy(drawn.attr("any")());
}

// A chart of the same file name ("all" features) that says there is nothing to draw.
py::object nothing_to_draw(py::object path) {
    path = path.attr("format")("suffix"_a = "all");
    py::tuple fig_ax = plt().attr("subplots")("figsize"_a = py::make_tuple(8, 1.5));
    FigureCloser closer(fig_ax[0]);
    py::object ax = fig_ax[1];
    hide_spines(ax);
    ax.attr("set_xticks")(py::list());
    ax.attr("set_yticks")(py::list());
    // ax.text(0.5, 0.5, kNothingToDraw, ha="center", va="center", transform=ax.transAxes)
    ax.attr("text")(0.5, 0.5, kNothingToDraw, "ha"_a = "center", "va"_a = "center",
                    "transform"_a = ax.attr("transAxes"));
    save_png(path);
    return path;
}

py::object feature_importance_plot(py::object df, py::object importance_col, py::object feature_name_col,
                                   py::object x_label, py::object num_features, py::object path,
                                   py::object feature_name_local, py::object offset, py::object sort,
                                   py::object plt_args) {
    // The caller's table keeps its values; the chart works on its own copy.
    df = df.attr("copy")();
    bool local = vellix::truthy(feature_name_local);
    py::list importance_cols;
    importance_cols.append(importance_col);
    if (local) importance_cols.append(feature_name_local);
    if (!has_bars(df, importance_cols)) return nothing_to_draw(path);

    // Missing importances take no part in the longest bar.
    py::object max_val =
        np().attr("nanmax")(np().attr("abs")(df[importance_cols].attr("to_numpy")("dtype"_a = "float64")));
    py::object floor = max_val / py::float_(1.0 / kMinBarFraction);
    for (py::handle col : importance_cols) {
        // sign(v) * max(|v|, floor): small bars grow to the floor, a zero stays zero.
        py::object values = df[col];
        py::dict adjusted;
        adjusted[col] = np().attr("sign")(values) * np().attr("maximum")(np().attr("abs")(values), floor);
        df = df.attr("assign")(**adjusted);
    }
    if (vellix::truthy(sort)) {
        df = df.attr("sort_values")(importance_col, "ascending"_a = false)
                 .attr("reset_index")("drop"_a = true);
    }

    long rows = static_cast<long>(py::len(df));
    long n = rows;
    if (!num_features.is_none() && rows > num_features.cast<long>() && num_features.cast<long>() > 0) {
        n = num_features.cast<long>();
        df = df.attr("iloc")[py::slice(0, n, 1)];
        path = path.attr("format")("suffix"_a = vellix::format("top_{}", n));
    } else {
        path = path.attr("format")("suffix"_a = "all");
    }

    double unit_size = plt_args.attr("get")("height", 0.8).cast<double>() / 2;
    constexpr double offset_size = 1;
    double coeff = local ? 2 : 1;
    // Positions from row order: the first row at the top.
    py::object y = py::int_(n) - np().attr("arange")(n);

    py::list feature_names;
    std::size_t max_row_num = 1;
    for (py::handle name : df[feature_name_col]) {
        // On one line and cut when long, then wrapped.
        py::str wrapped = wrap_text(shown_text(py::str(name), kMaxWrappedChars), kNameWidth);
        max_row_num = std::max(max_row_num, 1 + wrapped.attr("count")("\n").cast<std::size_t>());
        feature_names.append(sanitize_str(wrapped));
    }
    double fig_y_size =
        unit_size * static_cast<double>(n) * std::ceil(static_cast<double>(max_row_num) / 3.0) + offset_size;

    py::tuple fig_ax = plt().attr("subplots")("figsize"_a = py::make_tuple(8, fig_y_size));
    FigureCloser closer(fig_ax[0]);
    py::object ax = fig_ax[1];
    hide_spines(ax);

    py::dict extra(plt_args);
    py::object positions = y * py::float_(coeff);
    // ax.barh(y * coeff, df[importance_col], zorder=3, color=BLUE, label=importance_col, **extra)
    ax.attr("barh")(positions, df[importance_col], "zorder"_a = 3, "color"_a = blue(),
                    "label"_a = data_text(importance_col), **extra);
    if (local) {
        ax.attr("barh")(positions - py::float_(unit_size * coeff), df[feature_name_local], "zorder"_a = 3,
                        "color"_a = blue(), "alpha"_a = 0.2, "label"_a = data_text(feature_name_local),
                        **extra);
        plt().attr("legend")();
    }
    ax.attr("set_yticks")(positions);
    ax.attr("set_yticklabels")(feature_names);
    ax.attr("set_xlabel")(data_text(x_label));
    ax.attr("xaxis").attr("grid")();
    ax.attr("margins")("y"_a = 0.005);
    ax.attr("xaxis").attr("set_ticks_position")("none");
    ax.attr("yaxis").attr("set_ticks_position")("none");
    plt().attr("tight_layout")();

    if (vellix::truthy(offset)) {
        // Shifted labels are computed from the tick locations, whatever notation the labels use.
        py::object xlim = ax.attr("get_xlim")();
        py::object locs = ax.attr("get_xticks")();
        double shift = offset.cast<double>();
        std::vector<double> values = locs.cast<std::vector<double>>();
        // Seven decimals clean float noise off the sums; an axis of tiny steps keeps the digits it needs.
        int decimals = 7;
        for (std::size_t i = 1; i < values.size(); ++i) {
            double step = values[i] - values[i - 1];
            if (step > 0) decimals = std::max(decimals, 6 - static_cast<int>(std::floor(std::log10(step))));
        }
        py::object round = py::module_::import("builtins").attr("round");
        py::list texts;
        for (double value : values) texts.append(py::str(round(value + shift, decimals)));
        ax.attr("set_xticks")(locs);
        ax.attr("set_xticklabels")(texts);
        ax.attr("set_xlim")(xlim);
    }
    save_png(path);
    return path;
}

}  // namespace

void init_importance(py::module_& m) {
    def_chart(m, "feature_importance_plot", Look::styled, &feature_importance_plot, py::arg("df"),
              py::arg("importance_col"), py::arg("feature_name_col"), py::arg("x_label"),
              py::arg("num_features"), py::arg("path"), py::arg("feature_name_local") = py::none(),
              py::arg("offset") = py::none(), py::arg("sort") = true, py::arg("plt_args") = py::dict(),
              "Horizontal bars of feature importances, saved as PNG; returns the saved path.");
}

}  // namespace kestrin
