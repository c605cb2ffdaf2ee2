// A C++ subclass, in another module, of the base made by builder_base.
#include "vellix/py.hpp"

// Subclasses the imported Base, replacing both hooks and fixing the scale, while `describe` and
// `scaled` stay inherited.
PYBIND11_MODULE(builder_derived, m) {
    py::object base = py::module_::import("vellix_testing.builder_base").attr("Base");
    vellix::Class derived(m, "Derived", py::make_tuple(base));
    py::object derived_type = derived.type();
    derived
        .def(
            "__init__",
            [derived_type](py::object self, py::object name) {
                // `name` passes through and `scale` becomes 2, so `scaled` gives 2 * 10 = 20, and
                // `started` becomes "derived".
                vellix::super(derived_type, self).attr("__init__")(name, "scale"_a = 2);
            },
            py::arg("name"))
        .def("on_init", [](py::object self) { return py::str("derived"); })
        .def("label", [](py::object self) { return py::str("Derived"); });
}
