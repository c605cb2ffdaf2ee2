// Bases of the report's section classes: one interface per chapter, shared by the Orvo-3 and the
// scikit-learn families.
#include "vellix/py.hpp"
#include "vellix/template_access.hpp"

namespace {

constexpr std::pair<const char*, const char*> kInterfaces[] = {
    {"FinalModelInterface", "Base of the final-model sections."},
    {"DataInfoInterface", "Base of the data-information sections."},
    {"PartialDependenceInterface", "Base of the partial-dependence sections."},
    {"FeatureImportanceInterface", "Base of the feature-importance sections."},
    {"ModelTuningInformationInterface", "Base of the model-tuning sections."},
    {"ExperimentOverviewInterface", "Base of the experiment-overview sections."},
    {"ModelReproducibility", "Base of the model-reproducibility sections."},
    {"ValidationStrategy", "Base of the validation-strategy sections."},
    {"ParametersInformationInterface", "Base of the parameters-information sections."},
    {"VersionInfoInterface", "Base of the version-information sections."},
};

}  // namespace

PYBIND11_MODULE(context, m) {
    m.doc() = "Interfaces that the report's section classes derive from.";
    // Templates may read the members with one leading underscore of every chapter.
    for (const auto& [name, doc] : kInterfaces)
        vellix::Class(m, name, py::tuple(), doc)
            .attr(vellix::template_access::kAttribute, py::str(vellix::template_access::kOwn));
}
