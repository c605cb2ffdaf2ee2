// A base class whose initialiser and methods call overridable hooks through `self`.
#include "vellix/py.hpp"

// Builds a Python class whose methods look up `on_init`, `label`, `name` and `scale` on `self` at
// run time, so an override in a subclass takes effect without C++ virtual functions.
PYBIND11_MODULE(builder_base, m) {
    vellix::Class base(m, "Base", py::tuple(), "A base with hooks.");
    base.attr("KIND", py::str("base"))
        .def(
            "__init__",
            [](py::object self, py::object name, py::object scale) {
                self.attr("name") = name;
                self.attr("scale") = scale;
                // The hook runs last, so an override can already read `name` and `scale`. Its
                // return value is stored: a plain Base gets `started == "base"`.
                self.attr("started") = self.attr("on_init")();
            },
            py::arg("name"), py::arg("scale") = 1)
        .def("on_init", [](py::object self) { return py::str("base"); })
        .def("label", [](py::object self) { return py::str("Base"); })
        .def("describe",
             [](py::object self) { return vellix::format("{}:{}", self.attr("label")(), self.attr("name")); })
        .def_property_readonly("scaled",
                               [](py::object self) { return py::object(self.attr("scale")) * py::int_(10); })
        .def_static(
            "make",
            [](py::object name) {
                return py::module_::import("vellix_testing.builder_base").attr("Base")(name);
            },
            py::arg("name"));
}
