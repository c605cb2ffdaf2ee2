// Small drawing steps that the performance and diagnostic charts repeat.
#pragma once

#include "kestrin.hpp"

namespace kestrin::drawing {

// A text taken from the caller's data, made safe for matplotlib's text parser: strings go through
// `sanitize_str` ("$" would open math mode); other values (numbers, None) are handed over as they are.
inline py::object data_text(py::handle value) {
    if (py::isinstance<py::str>(value)) return sanitize_str(py::reinterpret_borrow<py::object>(value));
    return py::reinterpret_borrow<py::object>(value);
}

// for spine in ax.spines.values(): spine.set_visible(False)
inline void hide_spines(py::handle ax) {
    for (py::handle spine : ax.attr("spines").attr("values")()) spine.attr("set_visible")(false);
}

// plt.savefig(path, format="png", dpi=dpi, bbox_inches="tight")
inline void save_png_tight(py::handle path, int dpi) {
    plt().attr("savefig")(path, "format"_a = "png", "dpi"_a = dpi, "bbox_inches"_a = "tight");
}

// A function of the chart module, looked up when called, so callers reach the decorated binding.
inline py::object chart(const char* name) {
    return module_attr(name);
}

}  // namespace kestrin::drawing
