// Metric curves (ROC, precision-recall, lift, gains, actual against predicted) as small line charts.
#include "kestrin.hpp"

namespace kestrin {
namespace {

// An axis label for a column name: a snake_case name ("cumulative_data_fraction") reads as words
// ("Cumulative data fraction"); names with spaces, and anything that is not text, stay as they are.
py::object readable_name(py::object name) {
    if (!py::isinstance<py::str>(name)) return name;
    std::string text = name.cast<std::string>();
    if (text.find('_') == std::string::npos || text.find(' ') != std::string::npos) return name;
    py::str words = name.attr("replace")("_", " ").attr("strip")();
    if (py::len(words) == 0) return name;
    return words[py::slice(py::none(), py::int_(1), py::none())].attr("upper")() +
           words[py::slice(py::int_(1), py::none(), py::none())];
}

// Draws one or several columns of `df` against its `x_axis` column and saves the chart at `path`.
// `reference_line`, a pair (xs, ys), is drawn dashed behind the curves: the diagonal of a ROC chart, the
// baseline of a lift chart.
py::object plot_performance(py::object df, py::object x_axis, py::object y_axis, py::object title,
                            py::object line_type, py::object path, py::object label, py::object y_label,
                            py::object scale_axes, py::object reference_line) {
    py::object fig = plt().attr("figure")("figsize"_a = py::make_tuple(4, 4));
    FigureCloser closer(fig);
    py::object ax = plt().attr("subplot")(111);

    py::object frame_type = pd().attr("DataFrame");
    if (!py::type::handle_of(df).is(frame_type)) df = frame_type(df);
    // data = df.set_index(x_axis)[y_axis], with the names that end up on the chart made safe
    py::object data = df.attr("set_index")(x_axis)[y_axis];
    data = data.attr("rename_axis")(data_text(readable_name(x_axis)));
    bool several = py::isinstance(data, frame_type) && py::len(data.attr("columns")) > 1;
    if (py::isinstance(data, frame_type)) {
        py::list names;
        for (py::handle name : data.attr("columns")) names.append(data_text(name));
        data = data.attr("set_axis")(names, "axis"_a = "columns");
    } else {
        data = data.attr("rename")(data_text(data.attr("name")));
    }

    // data.plot(ax=ax, style=line_type, legend=several[, color=BLUE])
    py::dict options("ax"_a = ax, "style"_a = line_type, "legend"_a = several);
    if (!several) options["color"] = blue();
    data.attr("plot")(**options);
    if (!reference_line.is_none()) {
        // ax.plot(xs, ys, "--", color="grey", linewidth=1, zorder=1)
        ax.attr("plot")(reference_line[py::int_(0)], reference_line[py::int_(1)], "--", "color"_a = "grey",
                        "linewidth"_a = 1, "zorder"_a = 1);
    }

    ax.attr("grid")(true, "alpha"_a = 0.75);
    hide_spines(ax);
    plt().attr("ylabel")(data_text(y_label.is_none() ? readable_name(y_axis) : y_label));
    plt().attr("title")(data_text(title));
    if (!label.is_none()) {
        // plt.text(label.get("x"), label.get("y"), label.get("label"), ha="center", va="center",
        //          transform=ax.transAxes)
        py::object get = label.attr("get");
        plt().attr("text")(get("x"), get("y"), data_text(get("label")), "horizontalalignment"_a = "center",
                           "verticalalignment"_a = "center", "transform"_a = ax.attr("transAxes"));
    }
    if (vellix::truthy(scale_axes)) plt().attr("axis")("square");
    lay_out_and_save_png(path, py::dict("dpi"_a = 100));
    return path;
}

// {"label": text, "x": x, "y": y}, or None when there is no text.
py::object caption(py::object text, double x, double y) {
    if (text.is_none()) return py::none();
    return py::dict("label"_a = text, "x"_a = x, "y"_a = y);
}

// The entry points below reach plot_performance through the module, so its styled binding draws.
py::object plot_roc_curve(py::object df, py::object fpr_col, py::object tpr_col, py::object holdout,
                          py::object path, py::object label) {
    return vellix::late(vellix::modules::kestrin, "plot_performance")(
        df, fpr_col, tpr_col, holdout, "-o", path, caption(label, 0.65, 0.35),
        "reference_line"_a = py::make_tuple(py::make_tuple(0, 1), py::make_tuple(0, 1)));
}

py::object plot_aucpr_curve(py::object df, py::object recall_col, py::object precision_col,
                            py::object holdout, py::object path, py::object label) {
    return vellix::late(vellix::modules::kestrin, "plot_performance")(df, recall_col, precision_col, holdout,
                                                                      "-o", path, caption(label, 0.25, 0.15));
}

py::object plot_lift(py::object df, py::object quantile_col, py::object lift_col, py::object holdout,
                     py::object path) {
    // A lift of 1 is what choosing rows at random gives.
    return vellix::late(vellix::modules::kestrin, "plot_performance")(
        df, quantile_col, lift_col, holdout, "-o", path,
        "reference_line"_a = py::make_tuple(py::make_tuple(0, 1), py::make_tuple(1, 1)));
}

py::object plot_gains(py::object df, py::object quantile_col, py::object gains_col, py::object holdout,
                      py::object path) {
    return vellix::late(vellix::modules::kestrin, "plot_performance")(df, quantile_col, gains_col, holdout,
                                                                      "-o", path);
}

py::object plot_act_vs_pred(py::object df, py::object actual_col, py::object predicted_col,
                            py::object holdout, py::object path, py::object scale_axes) {
    return vellix::late(vellix::modules::kestrin, "plot_performance")(
        df, actual_col, predicted_col, holdout, " o", path, "scale_axes"_a = scale_axes);
}

// Draws the ROC curve of each dataset, named with its Gini coefficient, beside the line of equality.
py::object plot_gini(py::object gini_dict, py::object roc_dict, py::object output_path) {
    py::tuple fig_ax = plt().attr("subplots")("figsize"_a = py::make_tuple(8, 8));
    FigureCloser closer(fig_ax[0]);
    py::object ax = fig_ax[1];

    py::object round = vellix::builtin("round");
    for (py::handle split : roc_dict.attr("keys")()) {
        py::object roc = roc_dict[split];
        py::object gini = round(gini_dict[split], 4);
        ax.attr("plot")(roc["fpr"], roc["tpr"],
                        "label"_a = vellix::format("{0}: {1}", data_text(split), gini));
    }
    hide_spines(ax);
    ax.attr("grid")(true, "alpha"_a = 0.75);
    ax.attr("set_title")("Gini Plot");
    py::object diagonal = np().attr("linspace")(0, 1);
    ax.attr("plot")(diagonal, diagonal, "linestyle"_a = "--", "color"_a = "r",
                    "label"_a = "Line of Equality");
    py::object legend =
        ax.attr("legend")("bbox_to_anchor"_a = py::make_tuple(0.5, -0.1), "loc"_a = "upper center",
                          "fontsize"_a = "medium", "title"_a = "Dataset: Gini");
    legend.attr("get_title")().attr("set_fontsize")("medium");
    ax.attr("set_xlabel")("False Positive Rate");
    ax.attr("set_ylabel")("True Positive Rate");
    // The legend hangs below the axes: name it so the tight bounding box keeps it.
    lay_out_and_save_png(output_path, py::dict("dpi"_a = 300, "bbox_inches"_a = "tight",
                                               "bbox_extra_artists"_a = py::make_tuple(legend)));
    return output_path;
}

}  // namespace

void init_performance(py::module_& m) {
    def_chart(m, "plot_performance", Look::styled, &plot_performance, py::arg("df"), py::arg("x_axis"),
              py::arg("y_axis"), py::arg("title"), py::arg("line_type"), py::arg("path"),
              py::arg("label") = py::none(), py::arg("y_label") = py::none(), py::arg("scale_axes") = false,
              py::kw_only(), py::arg("reference_line") = py::none(),
              "Frame columns against an x column, with an optional reference line; saved as PNG.");
    def_chart(m, "plot_roc_curve", Look::plain, &plot_roc_curve, py::arg("df"), py::arg("fpr_col"),
              py::arg("tpr_col"), py::arg("holdout"), py::arg("path"), py::arg("label"),
              "ROC curve (true against false positive rate) beside the diagonal; saved as PNG.");
    def_chart(m, "plot_aucpr_curve", Look::plain, &plot_aucpr_curve, py::arg("df"), py::arg("recall_col"),
              py::arg("precision_col"), py::arg("holdout"), py::arg("path"), py::arg("label"),
              "Precision-recall curve; saved as PNG.");
    def_chart(m, "plot_lift", Look::plain, &plot_lift, py::arg("df"), py::arg("quantile_col"),
              py::arg("lift_col"), py::arg("holdout"), py::arg("path"),
              "Lift per quantile against the lift of 1 of a random choice; saved as PNG.");
    def_chart(m, "plot_gains", Look::plain, &plot_gains, py::arg("df"), py::arg("quantile_col"),
              py::arg("gains_col"), py::arg("holdout"), py::arg("path"),
              "Cumulative gains per quantile against the diagonal of a random choice; saved as PNG.");
    def_chart(m, "plot_act_vs_pred", Look::plain, &plot_act_vs_pred, py::arg("df"), py::arg("actual_col"),
              py::arg("predicted_col"), py::arg("holdout"), py::arg("path"), py::arg("scale_axes") = false,
              "Actual against predicted values as points; saved as PNG.");
    def_chart(m, "plot_gini", Look::styled, &plot_gini, py::arg("gini_dict"), py::arg("roc_dict"),
              py::arg("output_path"),
              "ROC curve and Gini coefficient of each dataset, by the line of equality; saved as PNG.");
}

}  // namespace kestrin
