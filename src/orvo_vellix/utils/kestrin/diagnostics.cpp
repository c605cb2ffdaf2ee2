// Diagnostic charts of an experiment: the validation schema, the scores over iterations, the shift of a
// column's distribution between two datasets, and the global k-LIME fit.
#include "kestrin.hpp"

#include <string>

namespace kestrin {
namespace {

constexpr int kRecordsPerRepetition = 100;

// matplotlib.patches.Patch(color=color, label=label): a legend entry that stands for a colour.
py::object colour_patch(const char* color, py::object label) {
    return vellix::import_attr("matplotlib.patches", "Patch")("color"_a = color, "label"_a = label);
}

// One row of 100 records per repetition of the fold split, each record coloured at random as training
// ("navy") or validation ("firebrick"), validation with the probability of one fold.
void plot_validation_schema(py::object num_folds, py::object fold_reps, py::object path) {
    // (num_folds - 1) / num_folds; a zero fold count fails here with ZeroDivisionError.
    double proportion = ((num_folds - py::int_(1)) / num_folds).cast<double>();
    py::list repetitions(vellix::builtin("range")(fold_reps));
    std::size_t bars = repetitions.size() * kRecordsPerRepetition;
    // One uniform draw per bar from numpy's process-wide generator, in bar order.
    py::list draws = np().attr("random").attr("random_sample")(bars).attr("tolist")();

    py::object fig = plt().attr("figure")("figsize"_a = py::make_tuple(5, 5));
    FigureCloser closer(fig);
    py::object ax = plt().attr("subplot")(111);
    ax.attr("spines")["right"].attr("set_visible")(false);
    ax.attr("spines")["top"].attr("set_visible")(false);
    ax.attr("spines")["bottom"].attr("set_visible")(true);
    ax.attr("spines")["left"].attr("set_visible")(true);

    py::list levels;
    std::size_t bar = 0;
    for (py::handle rep : repetitions) {
        double level = rep.cast<double>() + 1;
        levels.append(level);
        for (int i = 0; i < kRecordsPerRepetition; ++i, ++bar) {
            const char* color = draws[bar].cast<double>() > proportion ? "firebrick" : "navy";
            plt().attr("plot")(py::make_tuple(i, i), py::make_tuple(level, level + 0.2), "linewidth"_a = 2,
                               "color"_a = color);
        }
    }
    plt().attr("xlabel")("records");
    plt().attr("ylabel")("split");
    plt().attr("legend")("handles"_a = py::make_tuple(colour_patch("navy", py::str("training")),
                                                      colour_patch("firebrick", py::str("validation"))));
    plt().attr("yticks")(levels);
    save_png_tight(path, 100);
}

// Mean score per iteration with a bar of one standard deviation either side, joined by a line.
void plot_iteration_scores(py::object iteration_data, py::object score_f_name, py::object path) {
    py::list x, mean, sd;
    for (py::handle record : iteration_data) x.append(record.attr("iteration"));
    for (py::handle record : iteration_data) mean.append(record.attr("score_mean"));
    for (py::handle record : iteration_data) sd.append(record.attr("score_sd"));

    py::object fig = plt().attr("figure")("figsize"_a = py::make_tuple(5, 5));
    FigureCloser closer(fig);
    for (std::size_t i = 0; i < x.size(); ++i) {
        py::object m = mean[i];
        py::object s = sd[i];
        plt().attr("scatter")(x[i], m, "marker"_a = "o", "color"_a = "firebrick");
        plt().attr("plot")(py::make_tuple(x[i], x[i]), py::make_tuple(m - s, m + s), "color"_a = "firebrick",
                           "alpha"_a = 0.5, "linewidth"_a = 4);
    }
    plt().attr("plot")(x, mean, "color"_a = "firebrick", "alpha"_a = 0.5);
    plt().attr("xlabel")("Iteration");
    plt().attr("ylabel")(data_text(score_f_name));
    save_png_tight(path, 100);
}

// counts / counts.max(): the tallest bar gets height 1. An all-zero histogram has nothing to scale.
py::object scaled_heights(py::object counts, const char* which) {
    py::object heights = np().attr("asarray")(counts, "dtype"_a = "float64");
    py::object tallest = heights.attr("max")();
    if (tallest.cast<double>() == 0.0)
        vellix::raise<vellix::ValueError>("the {} histogram has no counts: all of them are 0",
                                          py::str(which));
    return heights / tallest;
}

struct Bars {
    py::object positions;
    py::object widths;
};

// Ticks one longer than the counts are bin edges: bars start at the left edges and span their bin.
Bars bars_from_ticks(py::object counts, py::object ticks, py::object common_width) {
    if (py::len(ticks) != py::len(counts) + 1) return {ticks, common_width};
    py::object edges = np().attr("asarray")(ticks);
    py::slice all_but_last(py::none(), py::int_(-1), py::none());
    return {edges[all_but_last], np().attr("diff")(edges)};
}

// Counts by label of one frame's category histogram.
py::object counts_by_label(py::object counts, py::object labels) {
    return pd().attr("Series")(np().attr("asarray")(counts, "dtype"_a = "float64"),
                               "index"_a = pd().attr("Index")(py::list(labels), "dtype"_a = "object"));
}

// Category histograms of a pair with more levels between them than bars fit: both frames keep the same
// levels, the most frequent by their share of the two frames together (most frequent first), and one
// bar more each adds up the rest of the frame, named as the category histogram names it.
void cap_levels(py::object& train_counts, py::object& train_ticks, py::object& compare_counts,
                py::object& compare_ticks) {
    py::object train = counts_by_label(train_counts, train_ticks);
    py::object compare = counts_by_label(compare_counts, compare_ticks);
    py::object share = train.attr("div")(train.attr("sum")())
                           .attr("add")(compare.attr("div")(compare.attr("sum")()), "fill_value"_a = 0);
    if (static_cast<long>(py::len(share)) <= kMaxCategoryBars) return;
    py::list kept = share.attr("sort_values")("ascending"_a = false, "kind"_a = "stable")
                        .attr("index")[py::slice(py::none(), py::int_(kMaxCategoryBars - 1), py::none())]
                        .attr("tolist")();
    py::list ticks = kept.attr("copy")();
    py::object unseen = vellix::late(vellix::modules::kestrin, "get_unseen_value");
    ticks.append(unseen(share.attr("index").attr("tolist")(), "Others"));
    auto capped = [&](py::object counts) {
        py::object top = counts.attr("reindex")(kept, "fill_value"_a = 0).attr("to_numpy")();
        py::object rest = counts.attr("sum")() - top.attr("sum")();
        return np().attr("append")(top, rest);
    };
    train_counts = capped(train);
    compare_counts = capped(compare);
    train_ticks = ticks;
    compare_ticks = ticks;
}

// Two histograms, each scaled to a tallest bar of 1, drawn over each other.
void plot_shift_distributions(py::object train_hist_counts, py::object train_hist_ticks,
                              py::object compare_hist_counts, py::object compare_hist_ticks, py::object col,
                              py::object shift_compare_data, py::object shift_data, py::object path) {
    // ticks may be category labels, shown as written
    plain_text([&] {
        // Bin edges are one longer than their counts; category labels are as many as theirs.
        const bool categories = py::len(train_hist_ticks) == py::len(train_hist_counts) &&
                                py::len(compare_hist_ticks) == py::len(compare_hist_counts);
        if (categories)
            cap_levels(train_hist_counts, train_hist_ticks, compare_hist_counts, compare_hist_ticks);
        py::object train_heights = scaled_heights(train_hist_counts, "reference");
        py::object compare_heights = scaled_heights(compare_hist_counts, "compared");

        py::object fig = plt().attr("figure")("figsize"_a = py::make_tuple(5, 5));
        FigureCloser closer(fig);
        py::object ax = fig.attr("add_subplot")(1, 1, 1);

        // Through the module's binding, like every helper the chart shares with the histograms.
        py::object bar_width = vellix::late(vellix::modules::kestrin, "get_bar_width");
        double train_width = bar_width(pd().attr("Series")(train_hist_ticks)).cast<double>();
        double compare_width = bar_width(pd().attr("Series")(compare_hist_ticks)).cast<double>();
        py::float_ width(compare_width < train_width ? compare_width : train_width);
        Bars train = bars_from_ticks(train_hist_counts, train_hist_ticks, width);
        Bars compare = bars_from_ticks(compare_hist_counts, compare_hist_ticks, width);

        ax.attr("bar")(train.positions, train_heights, "align"_a = "edge", "alpha"_a = 0.5,
                       "width"_a = train.widths, "color"_a = "blue", "edgecolor"_a = "white");
        ax.attr("bar")(compare.positions, compare_heights, "align"_a = "edge", "alpha"_a = 0.5,
                       "width"_a = compare.widths, "color"_a = "green", "edgecolor"_a = "white");
        if (categories) show_category_ticks(ax);
        if (categories && max_tick_label_len(ax.attr("get_xticklabels")()) > 4) {
            // Turned and right-aligned as in the category histogram: each label ends under its own bar.
            plt().attr("setp")(ax.attr("get_xticklabels")(), "rotation"_a = 45, "ha"_a = "right",
                               "rotation_mode"_a = "anchor");
        }
        plt().attr("xlabel")(data_text(col));
        plt().attr("ylabel")("Normalized Frequency");
        plt().attr("legend")("handles"_a = py::make_tuple(colour_patch("blue", data_text(shift_compare_data)),
                                                          colour_patch("green", data_text(shift_data))));
        save_png_tight(path, 100);
    });
}

// Style names that matplotlib has since renamed: the seaborn styles now carry the prefix "seaborn-v0_8".
py::object current_style_name(py::object style) {
    if (!py::isinstance<py::str>(style)) return style;
    std::string name = style.cast<std::string>();
    py::list available = plt().attr("style").attr("available");
    if (name.rfind("seaborn", 0) != 0 || available.contains(style)) return style;
    std::string renamed = "seaborn-v0_8" + name.substr(std::string("seaborn").size());
    if (available.contains(py::str(renamed))) return py::str(renamed);
    return style;
}

// The k-LIME prediction, the model's prediction and the actual value of each row, drawn in `style`.
void plot_klime_global(py::object klime_df, py::object path, py::object style, py::object markersize,
                       py::object figsize) {
    // with plt.style.context(style): the style holds for this chart only and is undone afterwards.
    vellix::with(plt().attr("style").attr("context")(current_style_name(style)), [&](py::object) {
        py::tuple fig_ax = plt().attr("subplots")("figsize"_a = figsize);
        FigureCloser closer(fig_ax[0]);
        py::object ax = fig_ax[1];
        py::object index = klime_df.attr("index");
        ax.attr("scatter")(index, klime_df["predict_klime"], "s"_a = markersize, "marker"_a = "o",
                           "c"_a = "k");
        // The model's predictions in the module colour: white ones vanish on the style's light background.
        ax.attr("scatter")(index, klime_df["model_pred"], "s"_a = markersize, "marker"_a = "x",
                           "color"_a = blue());
        ax.attr("scatter")(index, klime_df["pred_actual"], "s"_a = markersize, "marker"_a = "*", "c"_a = "y");
        try {
            // A range that holds every point of the three series, not only the actual values.
            py::list drawn;
            for (const char* column : {"predict_klime", "model_pred", "pred_actual"}) drawn.append(column);
            py::object values = klime_df[drawn];
            ax.attr("set_ylim")(values.attr("min")().attr("min")() - py::float_(0.1),
                                values.attr("max")().attr("max")() + py::float_(0.1));
        } catch (py::error_already_set& error) {
            // Values without arithmetic (text labels): fall back to the range of a probability.
            if (!error.matches(PyExc_TypeError)) throw;
            ax.attr("set_ylim")(-0.1, 1.1);
        }
        ax.attr("set_xlim")(0, index.attr("max")() + py::int_(1));
        ax.attr("set_ylabel")("Target Values", "fontdict"_a = py::dict("fontsize"_a = 15));
        ax.attr("set_xlabel")("Sorted Index of Model Predictions",
                              "fontdict"_a = py::dict("fontsize"_a = 15));
        ax.attr("set_title")("KLIME: Global", "fontdict"_a = py::dict("fontsize"_a = 20));
        ax.attr("grid")("color"_a = "w");
        // Outside the axes, to the right of the data, so that it covers no point.
        ax.attr("legend")(py::make_tuple("KLIME Predictions", "Model Predictions", "Actual Values"),
                          "loc"_a = "upper left", "bbox_to_anchor"_a = py::make_tuple(1.01, 1.0),
                          "borderaxespad"_a = 0, "fontsize"_a = "xx-large", "markerscale"_a = 4);
        save_png_tight(path, 300);
    });
}

}  // namespace

void init_diagnostics(py::module_& m) {
    def_chart(m, "plot_validation_schema", Look::styled, &plot_validation_schema, py::arg("num_folds"),
              py::arg("fold_reps"), py::arg("path"),
              "Records of each repeated fold split, coloured as training or validation; saved as PNG.");
    def_chart(m, "plot_iteration_scores", Look::styled, &plot_iteration_scores, py::arg("iteration_data"),
              py::arg("score_f_name"), py::arg("path"),
              "Mean score per iteration with one standard deviation either side; saved as PNG.");
    def_chart(m, "plot_shift_distributions", Look::styled, &plot_shift_distributions,
              py::arg("train_hist_counts"), py::arg("train_hist_ticks"), py::arg("compare_hist_counts"),
              py::arg("compare_hist_ticks"), py::arg("col"), py::arg("shift_compare_data"),
              py::arg("shift_data"), py::arg("path"),
              "A column's training and compared histograms, scaled to 1 and overlaid; saved as PNG.");
    def_chart(m, "plot_klime_global", Look::styled, &plot_klime_global, py::arg("klime_df"), py::arg("path"),
              py::arg("style") = "seaborn-dark", py::arg("markersize") = 6,
              py::arg("figsize") = py::make_tuple(20, 10),
              "k-LIME prediction, model prediction and actual value of each row; saved as PNG.");
}

}  // namespace kestrin
