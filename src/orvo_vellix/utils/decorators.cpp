// The plot-style decorator of the chart functions.
#include "vellix/py.hpp"

namespace {

// The call of a styled chart: with matplotlib.style.context(style), rc_context({"font.family": font}):
//     return chart(*args, **kwargs)
py::object call_styled(py::object self, py::args args, py::kwargs kwargs) {
    py::dict state = self.attr("__dict__");
    py::object chart = state["__wrapped__"];
    py::object style_cm = vellix::import_attr("matplotlib.style", "context")(state["_style"]);
    return vellix::with(style_cm, [&](py::object) {
        py::dict rc;
        rc["font.family"] = state["_font"];
        py::object font_cm = vellix::import_attr("matplotlib", "rc_context")(rc);
        return vellix::with(font_cm, [&](py::object) { return py::object(chart(*args, **kwargs)); });
    });
}

}  // namespace

PYBIND11_MODULE(decorators, m) {
    m.doc() = "Decorators of the chart functions.";

    vellix::Class styled(m, "StyledChart", py::tuple(),
                         "A chart function that draws with a fixed plotting style and font family.");
    styled
        .def(
            "__init__",
            [](py::object self, py::object chart, py::object style, py::object font) {
                self.attr("_style") = style;
                self.attr("_font") = font;
                // functools.update_wrapper(self, chart): __name__, __doc__, __wrapped__, ...
                vellix::import_attr("functools", "update_wrapper")(self, chart);
            },
            py::arg("chart"), py::arg("style"), py::arg("font"),
            "Wraps `chart`, taking its name and docstring, to draw with `style` and the font family `font`.")
        .def("__call__", &call_styled)
        .def(
            "__get__",
            [](py::object self, py::object obj, py::object owner) -> py::object {
                if (obj.is_none()) return self;
                return vellix::import_attr("types", "MethodType")(self, obj);
            },
            py::arg("obj"), py::arg("owner") = py::none())
        .def("__repr__", [](py::object self) {
            return vellix::format("<styled chart {}>", py::getattr(self, "__qualname__", py::str("?")));
        });

    m.def(
        "set_plot_style",
        [](py::object style, py::object font) {
            py::object cls = vellix::late(vellix::modules::decorators, "StyledChart");
            return py::cpp_function([cls, style, font](py::object chart) { return cls(chart, style, font); },
                                    py::name("decorate"), py::arg("chart"),
                                    "The chart function wrapped to draw with the chosen style and font.");
        },
        py::arg("style") = "default", py::arg("font") = "sans-serif",
        "A decorator: the chart function then draws with `style` and the font family `font`, and every "
        "plotting setting is restored after it returns or raises.");
}
