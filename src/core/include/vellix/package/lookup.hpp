// Names looked up when they are used, not when a module loads.
//
// A section or helper that calls a chart, a utility or the cluster client reads the name from its
// module at call time, so a test or a caller that rebinds `module.name` is honoured, and a module
// never needs the modules above it while it loads:
//
//     // kestrin.plot_cm(cm, path)
//     vellix::late(vellix::modules::kestrin, "plot_cm")(cm, path);
#pragma once

#include <pybind11/pybind11.h>

namespace vellix {

namespace py = pybind11;

// Every extension module of the package by its dotted name (the same list as the
// `vellix_module(...)` lines of CMakeLists.txt), and the Orvo-3 client.
namespace modules {
// The package itself (its `__init__.py`, not an extension module): the entry points and public names.
inline constexpr const char* root = "orvo_vellix";
// The run's configuration: settings, main template, storage connector, converter, run-time facts.
inline constexpr const char* config = "orvo_vellix.config";
// Closed vocabularies: problem types, report types, run statuses, table names.
inline constexpr const char* enums = "orvo_vellix.base.enums";
// The interfaces the section classes of both model families extend, one per chapter.
inline constexpr const char* context = "orvo_vellix.base.context";
// The package's own exception types.
inline constexpr const char* caddow = "orvo_vellix.base.caddow";
// Which build of the package is installed.
inline constexpr const char* rosk = "orvo_vellix.rosk";
// The command-line runner for reports on Orvo-3 models.
inline constexpr const char* calder = "orvo_vellix.calder";
// Shared helpers: template values, progress, logging, names and files; the package logger.
inline constexpr const char* utils = "orvo_vellix.utils.utils";
// The plot-style decorator of the chart functions.
inline constexpr const char* decorators = "orvo_vellix.utils.decorators";
// Renders sub-templates (Word and Markdown) and converts each result to its includer's type.
inline constexpr const char* lantrel = "orvo_vellix.utils.lantrel";
// The section tree behind `section.render("name")` in the templates, and the progress it records.
inline constexpr const char* section = "orvo_vellix.utils.section";
// Every chart of the report, as functions that write PNG files.
inline constexpr const char* kestrin = "orvo_vellix.utils.kestrin";
// Population stability index, prediction statistics and quantile response rates.
inline constexpr const char* predictions = "orvo_vellix.utils.predictions";
// S3 output locations: recognition, keys, upload and download.
inline constexpr const char* halvik = "orvo_vellix.utils.halvik";
// Where the finished report goes: Git, S3, a local file or standard output.
inline constexpr const char* ambrel = "orvo_vellix.utils.ambrel";
// Git output locations: recognition, token, commit and fetch.
inline constexpr const char* git_helper = "orvo_vellix.utils.git_helper";
// The distribution-shift charts of the data chapter.
inline constexpr const char* data = "orvo_vellix.utils.data";
// The store of recipes the templates may read.
inline constexpr const char* recipes = "orvo_vellix.utils.recipes";
// Characters feature and column names use as separators, prefixes and suffixes.
inline constexpr const char* separators = "orvo_vellix.utils.separators";
// Helpers over Orvo-3 frames, models and metrics.
inline constexpr const char* orvo3_utils = "orvo_vellix.orvo3.utils";
// What a scikit-learn report needs of a fitted estimator and its pandas data.
inline constexpr const char* scikit_utils = "orvo_vellix.scikit.utils";

// The Orvo-3 family.

// The report entry for Orvo-3 models: builds every chapter and runs the report.
inline constexpr const char* orvo3_vellix = "orvo_vellix.orvo3.vellix";
// The predictions record on every dataset, and the prediction-statistics objects built from it.
inline constexpr const char* tamsel = "orvo_vellix.orvo3.tamsel";
// Feature-importance chapter, and the feature ranking other chapters read.
inline constexpr const char* corvin = "orvo_vellix.orvo3.corvin";
// Alternative-models (model tuning) chapter.
inline constexpr const char* pellam = "orvo_vellix.orvo3.pellam";
// Final-model chapter, with the appendix tables.
inline constexpr const char* falmor = "orvo_vellix.orvo3.falmor";
// Data chapter.
inline constexpr const char* brenlow = "orvo_vellix.orvo3.brenlow";
// Partial-dependence chapter.
inline constexpr const char* quillan = "orvo_vellix.orvo3.quillan";
// Experiment-overview chapter and the cluster-status table.
inline constexpr const char* ostrin = "orvo_vellix.orvo3.ostrin";
// The experiment record: a read-only view over the predictions record (both families).
inline constexpr const char* nolvan = "orvo_vellix.orvo3.nolvan";
// Model-reproducibility chapter.
inline constexpr const char* tiverne = "orvo_vellix.orvo3.tiverne";
// Validation-strategy chapter.
inline constexpr const char* morvent = "orvo_vellix.orvo3.morvent";
// Parameters chapter.
inline constexpr const char* larkow = "orvo_vellix.orvo3.larkow";
// Software-versions chapter and the package display name.
inline constexpr const char* jorlen = "orvo_vellix.orvo3.jorlen";

// The scikit-learn family.

// The report entry for scikit-learn estimators: builds every chapter and runs the report.
inline constexpr const char* scikit_vellix = "orvo_vellix.scikit.vellix";
// The metrics object of one scored dataset, with the Orvo-3 metric accessor names.
inline constexpr const char* ulvane = "orvo_vellix.scikit.ulvane";
// The predictions record, and the prediction-statistics objects built from it.
inline constexpr const char* hesper = "orvo_vellix.scikit.hesper";
// Final-model chapter, with the appendix tables.
inline constexpr const char* wendrel = "orvo_vellix.scikit.wendrel";
// Data chapter.
inline constexpr const char* soraby = "orvo_vellix.scikit.soraby";
// Feature-importance chapter, and the feature ranking other chapters read.
inline constexpr const char* cossel = "orvo_vellix.scikit.cossel";
// Partial-dependence chapter.
inline constexpr const char* galdric = "orvo_vellix.scikit.galdric";
// Partial dependence and ICE of tree models by one walk per row and tree.
inline constexpr const char* tree_dependence = "orvo_vellix.scikit.tree_dependence";
// Alternative-models (model tuning) chapter.
inline constexpr const char* trennick = "orvo_vellix.scikit.trennick";
// Experiment-overview chapter.
inline constexpr const char* ebbron = "orvo_vellix.scikit.ebbron";
// Parameters chapter.
inline constexpr const char* yarrel = "orvo_vellix.scikit.yarrel";
// Software-versions table and the package display name.
inline constexpr const char* ivesk = "orvo_vellix.scikit.ivesk";
// Validation-strategy chapter.
inline constexpr const char* kilnor = "orvo_vellix.scikit.kilnor";
// Model-reproducibility chapter (never shown for a fitted estimator).
inline constexpr const char* merrow = "orvo_vellix.scikit.merrow";

// The Orvo-3 client.
inline constexpr const char* orvo = "orvo";
}  // namespace modules

// `importlib.import_module(module).<name>`, read at every call.
py::object late(const char* module, const char* name);

// The names of one module, each read at call time:
//     constexpr vellix::LateNames chart{vellix::modules::kestrin};
//     chart("plot_roc_curve")(...);   // vellix::late(vellix::modules::kestrin, "plot_roc_curve")(...)
struct LateNames {
    const char* module;
    py::object operator()(const char* name) const { return late(module, name); }
};

// The package logger, `orvo_vellix.utils.utils.DEFAULT_LOGGER`.
py::object package_logger();

// `TableName.<member>` of the package's enumerations: the name a formatted table is given.
inline py::object table_name(const char* member) {
    return late(modules::enums, "TableName").attr(member);
}

// A new `collections.OrderedDict()`.
inline py::object ordered_dict() {
    return py::module_::import("collections").attr("OrderedDict")();
}

}  // namespace vellix
