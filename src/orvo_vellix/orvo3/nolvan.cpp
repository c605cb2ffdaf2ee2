// orvo_vellix.orvo3.nolvan: the experiment record, a read-only view over a predictions record (of
// either model family) that tells the templates the test score and whether test and validation
// predictions exist. The record is read at every access.
#include "vellix/py.hpp"

namespace {

// A presence flag as the templates test it: "" when absent, True when present (any value but None).
py::object presence(py::object value) {
    if (value.is_none()) return py::str("");
    return py::bool_(true);
}

void experiment_init(py::object self, py::object predictions) {
    self.attr("_predictions") = predictions;
}

py::object test_score(py::object self) {
    return self.attr("_predictions").attr("test_score");
}

py::object test_predictions_path(py::object self) {
    return presence(self.attr("_predictions").attr("test_predictions"));
}

py::object valid_predictions_path(py::object self) {
    return presence(self.attr("_predictions").attr("validation_predictions"));
}

}  // namespace

PYBIND11_MODULE(nolvan, m) {
    m.doc() = "The experiment record: the test score and which predictions exist.";
    vellix::Class cls(m, "Orvo3Experiment", py::tuple(), "The experiment record of a report.");
    cls.def("__init__", &experiment_init, py::arg("predictions"), "Keep the predictions record.")
        .def_property_readonly("test_score", &test_score, "The default metric's test score, or None.")
        .def_property_readonly("test_predictions_path", &test_predictions_path,
                               "True when test predictions exist, else the empty text.")
        .def_property_readonly("valid_predictions_path", &valid_predictions_path,
                               "True when validation predictions exist, else the empty text.");
}
