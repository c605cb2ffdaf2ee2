// Bases of the report's section classes: one interface per chapter, shared by the Orvo-3 and the
// scikit-learn families.
#include "vellix/py.hpp"
#include "vellix/template_access.hpp"

namespace {

struct Interface {
    const char* name;
    const char* doc;
    // The methods that report templates may call on a chapter's object: every method the chapter's
    // templates read or call, named as the class names it.
    std::initializer_list<const char*> template_callable;
};

const Interface kInterfaces[] = {
    // The final-model sections' argument-free methods, which only read; set_scoring_history_plot draws
    // into the report's pictures and is left out.
    {"FinalModelInterface",
     "Base of the final-model sections.",
     {"get_final_model_scores", "format_cv_perf_table", "_score_datasets", "_glm_coef", "glm_family",
      "gbm_distribution"}},
    {"DataInfoInterface",
     "Base of the data-information sections.",
     {"get_data_comparison", "get_unseen_validation_categoricals", "get_unseen_test_categoricals"}},
    {"PartialDependenceInterface",
     "Base of the partial-dependence sections.",
     {"get_nmb_pdp_ice_plots", "get_histogram_plot", "get_feature_importance"}},
    {"FeatureImportanceInterface",
     "Base of the feature-importance sections.",
     {"hist_features", "get_feature_importance_formatted", "get_num_original_features_used",
      "get_num_transformed_features_used", "get_num_transformed_features_survived",
      "get_transformation_category", "get_original_feature_importance_plot", "histogram_plots"}},
    {"ModelTuningInformationInterface", "Base of the model-tuning sections.", {"_alt_model_desc"}},
    {"ExperimentOverviewInterface",
     "Base of the experiment-overview sections.",
     {"get_performance_table", "get_system_stats_table"}},
    {"ModelReproducibility",
     "Base of the model-reproducibility sections.",
     {"code_example", "_support_model", "_params_table", "_model_params", "_model_sampling_params"}},
    {"ValidationStrategy", "Base of the validation-strategy sections.", {}},
    {"ParametersInformationInterface",
     "Base of the parameters-information sections.",
     {"get_user_defined_parameters", "get_config_overrides_table", "get_internal_parameters_table"}},
    {"VersionInfoInterface", "Base of the version-information sections.", {}},
};

}  // namespace

PYBIND11_MODULE(context, m) {
    m.doc() = "Interfaces that the report's section classes derive from.";
    // Templates may read the members with one leading underscore of every chapter, and call the
    // chapter's listed methods.
    for (const Interface& interface : kInterfaces) {
        vellix::Class cls(m, interface.name, py::tuple(), interface.doc);
        cls.attr(vellix::template_access::kAttribute, py::str(vellix::template_access::kOwn));
        vellix::template_access::allow_calls(cls.type(), interface.template_callable);
    }
}
