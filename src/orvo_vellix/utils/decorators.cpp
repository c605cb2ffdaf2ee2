// The plot-style decorator of the chart functions.
#include "vellix/py.hpp"

#include <functional>

namespace {

// Enters `cm`, calls `fn`, and leaves `cm` whatever happens: its exit restores what it changed.
py::object call_inside(py::object cm, const std::function<py::object()>& fn) {
    cm.attr("__enter__")();
    py::object result;
    try {
        result = fn();
    } catch (py::error_already_set& e) {
        // The context managers used here restore their settings on any exit; the chart's own error
        // is the one the caller sees.
        // An error raised in C++ code has no traceback yet: pass None for it.
        auto or_none = [](const py::object& o) { return o ? o : py::object(py::none()); };
        cm.attr("__exit__")(or_none(e.type()), or_none(e.value()), or_none(e.trace()));
        throw;
    }
    cm.attr("__exit__")(py::none(), py::none(), py::none());
    return result;
}

// The call of a styled chart: with matplotlib.style.context(style), rc_context({"font.family": font}):
//     return chart(*args, **kwargs)
py::object call_styled(py::object self, py::args args, py::kwargs kwargs) {
    py::dict state = self.attr("__dict__");
    py::object chart = state["__wrapped__"];
    py::object style_cm = vellix::import_attr("matplotlib.style", "context")(state["_style"]);
    return call_inside(style_cm, [&] {
        py::dict rc;
        rc["font.family"] = state["_font"];
        py::object font_cm = vellix::import_attr("matplotlib", "rc_context")(rc);
        return call_inside(font_cm, [&] { return chart(*args, **kwargs); });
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
            py::arg("chart"), py::arg("style"), py::arg("font"))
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
            py::object cls = py::module_::import("orvo_vellix.utils.decorators").attr("StyledChart");
            return py::cpp_function([cls, style, font](py::object chart) { return cls(chart, style, font); },
                                    py::name("decorate"), py::arg("chart"));
        },
        py::arg("style") = "default", py::arg("font") = "sans-serif",
        "A decorator: the chart function then draws with `style` and the font family `font`, and every "
        "plotting setting is restored after it returns or raises.");
}
