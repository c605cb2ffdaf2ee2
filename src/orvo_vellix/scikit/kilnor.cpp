// orvo_vellix.scikit.kilnor: the validation-strategy chapter of a scikit-learn report. A fitted
// estimator records nothing of how it was validated, so the chapter says: no folds, no validation or
// blending frame, assessed on the training data, no early stopping; only the training frame's shape
// varies from run to run.
#include "vellix/py.hpp"

namespace {

void valid_strat_init(py::object self, py::object model, py::object train, py::object valid,
                      py::object config) {
    self.attr("_model") = model;
    self.attr("_train") = train;
    self.attr("_valid") = valid;
    self.attr("_config") = config;
}

py::dict valid_strat(py::object self) {
    py::dict strategy;
    strategy["nfolds"] = 0;
    strategy["fold_assignment"] = "Unknown";
    strategy["fold_column"] = py::none();
    strategy["validation_frame"] = py::none();
    strategy["blending_frame"] = py::none();
    strategy["method"] = "not_n_folds";
    strategy["frame"] = "the original training dataset";
    strategy["shape"] = py::tuple(self.attr("_train").attr("shape"));
    strategy["early_stopping"] = false;
    return strategy;
}

}  // namespace

PYBIND11_MODULE(kilnor, m) {
    m.doc() = "The validation-strategy chapter of a scikit-learn report.";
    py::object base = vellix::late(vellix::modules::context, "ValidationStrategy");
    vellix::Class cls(m, "ScikitValidStrat", py::make_tuple(base),
                      "How a scikit-learn estimator was validated, as far as a report can tell.");
    cls.def("__init__", &valid_strat_init, py::arg("model"), py::arg("train"), py::arg("valid"),
            py::arg("config"), "Keeps the model, the training and validation data and the configuration.")
        .def_property_readonly("valid_strat", &valid_strat,
                               "The chapter's settings: no folds, assessed on the training data.");
}
