// orvo_vellix.utils.kestrin: every chart of the report, as free functions that write PNG files.
#include "kestrin.hpp"

namespace kestrin {

std::map<std::string, ChartEntry>& chart_table() {
    static std::map<std::string, ChartEntry> table;
    return table;
}

namespace {

// The order in which the module binds its functions.
constexpr const char* kLoadOrder[] = {
    "wrap_text",
    "sanitize_str",
    "feature_importance_plot",
    "label_limit",
    "pdp_plot",
    "plot_performance",
    "plot_roc_curve",
    "plot_aucpr_curve",
    "plot_lift",
    "plot_gains",
    "plot_act_vs_pred",
    "plot_tree_recursive",
    "plot_tree",
    "plot_validation_schema",
    "plot_iteration_scores",
    "plot_shift_distributions",
    "plot_klime_global",
    "get_datetime_str_format",
    "get_bar_width",
    "relative_diff",
    "plot_numeric_hist",
    "plot_categorical_hist",
    "plot_numeric_discrete_hist",
    "plot_date_hist",
    "plot_histogram",
    "plot_quantile_response_rates",
    "plot_actual_vs_predicted_prob",
    "plot_actual_vs_predicted_log_odds",
    "plot_prediction_stats",
    "plot_gini",
    "pandas_hist_plots",
    "get_bar_width_date",
    "plot_categorical_hist_orvo",
    "plot_numeric_hist_orvo",
    "plot_date_hist_orvo",
    "orvo_hist_plots",
    "get_datetime_str_format_orvo",
    "plot_cm",
    "isolation_forest_scatter_plot",
    "isolation_forest_box_plot",
    "isolation_forest_violin_plot",
    "isolation_forest_histogram",
};

// Binds `from module import name` as a module attribute of the same name.
void bind_import(py::module_& m, const char* module, const char* name, const char* as = nullptr) {
    m.attr(as ? as : name) = vellix::import_attr(module, name);
}

}  // namespace
}  // namespace kestrin

PYBIND11_MODULE(kestrin, m) {
    m.doc() = "Charts of the report, written as PNG files.";

    // The chart library is prepared before pyplot is imported, so charts only ever draw into files.
    vellix::import_attr("orvo_vellix.utils.utils", "matplotlib_import")();
    m.attr("plt") = vellix::import("matplotlib.pyplot");
    m.attr("np") = vellix::import("numpy");
    m.attr("pd") = vellix::import("pandas");
    m.attr("sns") = vellix::import("seaborn");
    m.attr("cm") = vellix::import("matplotlib.cm");
    kestrin::bind_import(m, "matplotlib.dates", "date2num");
    kestrin::bind_import(m, "matplotlib.dates", "num2date");
    kestrin::bind_import(m, "matplotlib.font_manager", "FontProperties");
    kestrin::bind_import(m, "matplotlib.ticker", "FuncFormatter");
    kestrin::bind_import(m, "matplotlib.ticker", "MaxNLocator");
    m.attr("mdates") = vellix::import("matplotlib.dates");
    kestrin::bind_import(m, "itertools", "product");
    kestrin::bind_import(m, "orvo_vellix.utils.utils", "get_unseen_value");
    kestrin::bind_import(m, "orvo_vellix.utils.decorators", "set_plot_style");
    kestrin::bind_import(m, "orvo_vellix.orvo3.utils", "hist_orvo");

    m.attr("BLUE") = kestrin::blue();
    py::object font = m.attr("FontProperties")();
    font.attr("set_size")("small");
    m.attr("fontP") = font;

    // Each decorated chart gets a decorator of its own, made right before it is bound.
    py::object set_plot_style = m.attr("set_plot_style");
    if (kestrin::chart_table().size() != std::size(kestrin::kLoadOrder))
        vellix::raise_object(PyExc_ImportError, py::str("a registered chart is missing from the load order"));
    for (const char* name : kestrin::kLoadOrder) {
        auto found = kestrin::chart_table().find(name);
        // Every name here is registered by its chart file; a missing one is a build fault.
        if (found == kestrin::chart_table().end())
            vellix::raise_object(PyExc_ImportError, vellix::format("chart {!r} is not registered", name));
        py::object fn = found->second.make(m);
        if (found->second.decorated) fn = set_plot_style("style"_a = "default", "font"_a = "sans-serif")(fn);
        m.attr(name) = fn;
    }
}
