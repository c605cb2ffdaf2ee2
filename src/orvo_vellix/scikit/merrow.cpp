// orvo_vellix.scikit.merrow: the model-reproducibility chapter of a scikit-learn report, which is
// never shown: the report cannot tell how a fitted estimator could be trained again to the same result.
// A class of its own (not the Orvo-3 chapter of the same name, whose members read a cluster and an
// Orvo-3 model): it keeps what it is handed and answers only whether the chapter is shown.
#include "vellix/py.hpp"

namespace {

void reproducibility_init(py::object self, py::object config, py::object orvo, py::object model,
                          py::object train, py::object valid, py::object test) {
    vellix::keep(self, {"_config", "_orvo", "_model", "_train", "_valid", "_test"},
                 {config, orvo, model, train, valid, test});
}

bool repro_section(py::object) {
    return false;
}

}  // namespace

PYBIND11_MODULE(merrow, m) {
    m.doc() = "The model-reproducibility chapter of a scikit-learn report.";
    py::object base = vellix::late(vellix::modules::context, "ModelReproducibility");
    vellix::Class cls(m, "Orvo3ModelReproducibility", py::make_tuple(base),
                      "The reproducibility chapter of a scikit-learn report: never shown.");
    cls.def("__init__", &reproducibility_init, py::arg("config"), py::arg("orvo"), py::arg("model"),
            py::arg("train"), py::arg("valid"), py::arg("test"),
            "Keep the settings, the (absent) client, the estimator and the frames; nothing is computed.")
        .def_property_readonly("repro_section", &repro_section, "Whether the chapter is shown: never.");
}
