// orvo_vellix.scikit.merrow: the model-reproducibility chapter of a scikit-learn report, which is
// never shown: the report cannot tell how a fitted estimator could be trained again to the same result.
#include "vellix/py.hpp"

namespace {

void reproducibility_init(py::object self, py::object config, py::object orvo, py::object model, py::object train,
                          py::object valid, py::object test) {
    self.attr("_config") = config;
    self.attr("_orvo") = orvo;
    self.attr("_model") = model;
    self.attr("_train") = train;
    self.attr("_valid") = valid;
    self.attr("_test") = test;
}

bool repro_section(py::object self) {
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
            "Keeps the configuration, the client, the model and the datasets.")
        .def_property_readonly("repro_section", &repro_section, "Whether the chapter is shown: never.");
}
