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

// The importance columns drawn: the global one, and the local one when there is one.
py::list importance_columns(py::object importance_col, py::object feature_name_local, bool local) {
    py::list columns;
    columns.append(importance_col);
    if (local) columns.append(feature_name_local);
    return columns;
}

// `df` with every importance in `columns` drawn at least kMinBarFraction as long as the longest one.
py::object with_visible_bars(py::object df, const py::list& columns) {
    // Missing importances take no part in the longest bar.
    py::object max_val =
        np().attr("nanmax")(np().attr("abs")(df[columns].attr("to_numpy")("dtype"_a = "float64")));
    py::object floor = max_val / py::float_(1.0 / kMinBarFraction);
    for (py::handle col : columns) {
        // sign(v) * max(|v|, floor): small bars grow to the floor, a zero stays zero.
        py::object values = df[col];
        py::dict adjusted;
        adjusted[col] = np().attr("sign")(values) * np().attr("maximum")(np().attr("abs")(values), floor);
        df = df.attr("assign")(**adjusted);
    }
    return df;
}

// The rows the chart shows and the file it is saved to: the first `num_features` rows when that is
// positive and fewer than all, the suffix of `path` saying "top_<n>"; otherwise every row, and "all".
struct ShownRows {
    py::object df;
    long n = 0;
    py::object path;
};

ShownRows shown_rows(py::object df, py::object num_features, py::object path) {
    long rows = static_cast<long>(py::len(df));
    if (!num_features.is_none() && rows > num_features.cast<long>() && num_features.cast<long>() > 0) {
        long n = num_features.cast<long>();
        return {df.attr("iloc")[py::slice(0, n, 1)], n,
                path.attr("format")("suffix"_a = vellix::format("top_{}", n))};
    }
    return {df, rows, path.attr("format")("suffix"_a = "all")};
}

// The features' names as drawn beside their bars, and the most lines one of them takes.
struct FeatureLabels {
    py::list names;
    std::size_t max_lines = 1;
};

FeatureLabels feature_labels(py::object names) {
    FeatureLabels labels;
    for (py::handle name : names) {
        // On one line and cut when long, then wrapped.
        py::str wrapped = wrap_text(shown_text(py::str(name), kMaxWrappedChars), kNameWidth);
        labels.max_lines = std::max(labels.max_lines, 1 + wrapped.attr("count")("\n").cast<std::size_t>());
        labels.names.append(sanitize_str(wrapped));
    }
    return labels;
}

// The global importances as blue bars at `positions`; the local ones, when there are, as lighter bars
// `local_shift` below them, with a legend naming both.
void draw_bars(py::object ax, py::object positions, py::object df, py::object importance_col,
               py::object feature_name_local, bool local, double local_shift, const py::dict& extra) {
    // ax.barh(positions, df[importance_col], zorder=3, color=BLUE, label=importance_col, **extra)
    ax.attr("barh")(positions, df[importance_col], "zorder"_a = 3, "color"_a = blue(),
                    "label"_a = data_text(importance_col), **extra);
    if (!local) return;
    ax.attr("barh")(positions - py::float_(local_shift), df[feature_name_local], "zorder"_a = 3,
                    "color"_a = blue(), "alpha"_a = 0.2, "label"_a = data_text(feature_name_local), **extra);
    plt().attr("legend")();
}

// One tick per bar, labelled with its feature; the x label, a grid along x and no tick marks.
void label_axes(py::object ax, py::object positions, const py::list& feature_names, py::object x_label) {
    ax.attr("set_yticks")(positions);
    ax.attr("set_yticklabels")(feature_names);
    ax.attr("set_xlabel")(data_text(x_label));
    ax.attr("xaxis").attr("grid")();
    ax.attr("margins")("y"_a = 0.005);
    ax.attr("xaxis").attr("set_ticks_position")("none");
    ax.attr("yaxis").attr("set_ticks_position")("none");
}

// Labels the x ticks with their values plus `shift`, keeping the ticks and the limits where they are.
void shift_x_tick_labels(py::object ax, double shift) {
    // Shifted labels are computed from the tick locations, whatever notation the labels use.
    py::object xlim = ax.attr("get_xlim")();
    py::object locs = ax.attr("get_xticks")();
    std::vector<double> values = locs.cast<std::vector<double>>();
    // Seven decimals clean float noise off the sums; an axis of tiny steps keeps the digits it needs.
    int decimals = 7;
    for (std::size_t i = 1; i < values.size(); ++i) {
        double step = values[i] - values[i - 1];
        if (step > 0) decimals = std::max(decimals, 6 - static_cast<int>(std::floor(std::log10(step))));
    }
    py::object round = vellix::builtin("round");
    py::list texts;
    for (double value : values) texts.append(py::str(round(value + shift, decimals)));
    ax.attr("set_xticks")(locs);
    ax.attr("set_xticklabels")(texts);
    ax.attr("set_xlim")(xlim);
}

py::object feature_importance_plot(py::object df, py::object importance_col, py::object feature_name_col,
                                   py::object x_label, py::object num_features, py::object path,
                                   py::object feature_name_local, py::object offset, py::object sort,
                                   py::object plt_args) {
    // The caller's table keeps its values; the chart works on its own copy.
    df = df.attr("copy")();
    const bool local = vellix::truthy(feature_name_local);
    const py::list columns = importance_columns(importance_col, feature_name_local, local);
    if (!has_bars(df, columns)) return nothing_to_draw(path);
    df = with_visible_bars(df, columns);
    if (vellix::truthy(sort)) {
        df = df.attr("sort_values")(importance_col, "ascending"_a = false)
                 .attr("reset_index")("drop"_a = true);
    }
    ShownRows shown = shown_rows(df, num_features, path);

    double unit_size = plt_args.attr("get")("height", 0.8).cast<double>() / 2;
    constexpr double offset_size = 1;
    double coeff = local ? 2 : 1;
    // Positions from row order: the first row at the top.
    py::object y = py::int_(shown.n) - np().attr("arange")(shown.n);

    FeatureLabels labels = feature_labels(shown.df[feature_name_col]);
    double fig_y_size =
        unit_size * static_cast<double>(shown.n) * std::ceil(static_cast<double>(labels.max_lines) / 3.0) +
        offset_size;

    py::tuple fig_ax = plt().attr("subplots")("figsize"_a = py::make_tuple(8, fig_y_size));
    FigureCloser closer(fig_ax[0]);
    py::object ax = fig_ax[1];
    hide_spines(ax);

    py::dict extra(plt_args);
    py::object positions = y * py::float_(coeff);
    draw_bars(ax, positions, shown.df, importance_col, feature_name_local, local, unit_size * coeff, extra);
    label_axes(ax, positions, labels.names, x_label);
    plt().attr("tight_layout")();

    if (vellix::truthy(offset)) shift_x_tick_labels(ax, offset.cast<double>());
    save_png(shown.path);
    return shown.path;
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
