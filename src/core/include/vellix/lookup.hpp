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

// The package's modules that other modules look names up in, by their dotted names.
namespace modules {
inline constexpr const char* root = "orvo_vellix";
inline constexpr const char* config = "orvo_vellix.config";
inline constexpr const char* enums = "orvo_vellix.base.enums";
inline constexpr const char* context = "orvo_vellix.base.context";
inline constexpr const char* caddow = "orvo_vellix.base.caddow";
inline constexpr const char* rosk = "orvo_vellix.rosk";
inline constexpr const char* utils = "orvo_vellix.utils.utils";
inline constexpr const char* decorators = "orvo_vellix.utils.decorators";
inline constexpr const char* lantrel = "orvo_vellix.utils.lantrel";
inline constexpr const char* section = "orvo_vellix.utils.section";
inline constexpr const char* kestrin = "orvo_vellix.utils.kestrin";
inline constexpr const char* predictions = "orvo_vellix.utils.predictions";
inline constexpr const char* halvik = "orvo_vellix.utils.halvik";
inline constexpr const char* ambrel = "orvo_vellix.utils.ambrel";
inline constexpr const char* git_helper = "orvo_vellix.utils.git_helper";
inline constexpr const char* data = "orvo_vellix.utils.data";
inline constexpr const char* recipes = "orvo_vellix.utils.recipes";
inline constexpr const char* orvo3_utils = "orvo_vellix.orvo3.utils";
inline constexpr const char* scikit_utils = "orvo_vellix.scikit.utils";
// Report sections of Orvo-3 models.
inline constexpr const char* tamsel = "orvo_vellix.orvo3.tamsel";
inline constexpr const char* corvin = "orvo_vellix.orvo3.corvin";
inline constexpr const char* pellam = "orvo_vellix.orvo3.pellam";
inline constexpr const char* falmor = "orvo_vellix.orvo3.falmor";
inline constexpr const char* brenlow = "orvo_vellix.orvo3.brenlow";
inline constexpr const char* quillan = "orvo_vellix.orvo3.quillan";
inline constexpr const char* ostrin = "orvo_vellix.orvo3.ostrin";
inline constexpr const char* nolvan = "orvo_vellix.orvo3.nolvan";
inline constexpr const char* tiverne = "orvo_vellix.orvo3.tiverne";
inline constexpr const char* morvent = "orvo_vellix.orvo3.morvent";
inline constexpr const char* larkow = "orvo_vellix.orvo3.larkow";
inline constexpr const char* jorlen = "orvo_vellix.orvo3.jorlen";
// Report sections of scikit-learn models.
inline constexpr const char* ulvane = "orvo_vellix.scikit.ulvane";
inline constexpr const char* hesper = "orvo_vellix.scikit.hesper";
inline constexpr const char* wendrel = "orvo_vellix.scikit.wendrel";
inline constexpr const char* soraby = "orvo_vellix.scikit.soraby";
inline constexpr const char* cossel = "orvo_vellix.scikit.cossel";
inline constexpr const char* galdric = "orvo_vellix.scikit.galdric";
inline constexpr const char* tree_dependence = "orvo_vellix.scikit.tree_dependence";
inline constexpr const char* trennick = "orvo_vellix.scikit.trennick";
inline constexpr const char* ebbron = "orvo_vellix.scikit.ebbron";
inline constexpr const char* yarrel = "orvo_vellix.scikit.yarrel";
inline constexpr const char* ivesk = "orvo_vellix.scikit.ivesk";
inline constexpr const char* kilnor = "orvo_vellix.scikit.kilnor";
inline constexpr const char* merrow = "orvo_vellix.scikit.merrow";
// The Orvo-3 client.
inline constexpr const char* orvo = "orvo";
}  // namespace modules

// `importlib.import_module(module).<name>`, read at every call.
py::object late(const char* module, const char* name);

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
