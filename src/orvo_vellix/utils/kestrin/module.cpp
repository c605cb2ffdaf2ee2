// orvo_vellix.utils.kestrin: every chart of the report, as free functions that write PNG files.
#include "registry.hpp"

namespace kestrin {

std::map<std::string, ChartEntry>& chart_table() {
    static std::map<std::string, ChartEntry> table;
    return table;
}

namespace {

// The order in which the module binds its functions.
constexpr const char* kLoadOrder[] = {
    "wrap_text", "sanitize_str", "feature_importance_plot", "label_limit", "pdp_plot", "plot_performance",
    "plot_roc_curve", "plot_aucpr_curve", "plot_lift", "plot_gains", "plot_act_vs_pred", "plot_tree_recursive",
    "plot_tree", "plot_validation_schema", "plot_iteration_scores", "plot_shift_distributions",
    "plot_klime_global", "get_datetime_str_format", "get_bar_width", "relative_diff", "plot_numeric_hist",
    "plot_categorical_hist", "plot_numeric_discrete_hist", "plot_date_hist", "plot_histogram",
    "plot_quantile_response_rates", "plot_actual_vs_predicted_prob", "plot_actual_vs_predicted_log_odds",
    "plot_prediction_stats", "plot_gini", "pandas_hist_plots", "get_bar_width_date", "plot_categorical_hist_orvo",
    "plot_numeric_hist_orvo", "plot_date_hist_orvo", "orvo_hist_plots", "get_datetime_str_format_orvo", "plot_cm",
    "isolation_forest_scatter_plot", "isolation_forest_box_plot", "isolation_forest_violin_plot",
    "isolation_forest_histogram",
};

}  // namespace
}  // namespace kestrin

PYBIND11_MODULE(kestrin, m) {
    m.doc() = "Charts of the report, written as PNG files.";
    // Module set-up (imports in order, BLUE, fontP) goes here, before the functions are bound.

    py::object set_plot_style = vellix::import_attr("orvo_vellix.utils.decorators", "set_plot_style");
    for (const char* name : kestrin::kLoadOrder) {
        auto found = kestrin::chart_table().find(name);
        if (found == kestrin::chart_table().end()) continue;  // not written yet
        py::object fn = found->second.make(m);
        if (found->second.decorated) fn = set_plot_style("style"_a = "default", "font"_a = "sans-serif")(fn);
        m.attr(name) = fn;
    }
}
