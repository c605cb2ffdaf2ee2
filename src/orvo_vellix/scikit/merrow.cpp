// orvo_vellix.scikit.merrow: the model-reproducibility chapter of a scikit-learn report, which is
// never shown: the report cannot tell how a fitted estimator could be trained again to the same result.
// Extends orvo3.tiverne.Orvo3ModelReproducibility (same constructor) and replaces only `repro_section`.
#include "vellix/py.hpp"

namespace {

bool repro_section(py::object self) {
    return false;
}

}  // namespace

PYBIND11_MODULE(merrow, m) {
    m.doc() = "The model-reproducibility chapter of a scikit-learn report.";
    py::object base = vellix::late(vellix::modules::tiverne, "Orvo3ModelReproducibility");
    vellix::Class cls(m, "Orvo3ModelReproducibility", py::make_tuple(base),
                      "The reproducibility chapter of a scikit-learn report: never shown.");
    cls.def_property_readonly("repro_section", &repro_section, "Whether the chapter is shown: never.");
}
