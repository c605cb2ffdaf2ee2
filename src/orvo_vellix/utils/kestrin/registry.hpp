// The chart module's functions live in several files; each file binds its own in an `init_<file>`
// function, and module.cpp calls those in the module's fixed load order.
//
//     void init_performance(py::module_& m) {
//         def_chart(m, "plot_gini", Look::styled, &plot_gini, py::arg("gini_dict"), ...);
//     }
#pragma once

#include "vellix/py.hpp"

#include <utility>

namespace kestrin {

// A styled chart draws through the chart-style decorator (`set_plot_style`); plain helpers do not.
enum class Look { plain, styled };

// Binds `f` as the module function `name`, with `extra` (arguments, docstring) as for `m.def`. A
// styled chart gets a decorator of its own, made right before it is bound; the module binds
// `set_plot_style` before any chart.
template <typename F, typename... Extra>
void def_chart(py::module_& m, const char* name, Look look, F&& f, const Extra&... extra) {
    py::object fn = py::cpp_function(std::forward<F>(f), py::name(name), extra...);
    if (look == Look::styled)
        fn = m.attr("set_plot_style")("style"_a = "default", "font"_a = "sans-serif")(fn);
    m.attr(name) = fn;
}

// The charts of each file, in the order the module binds them.
void init_setup(py::module_& m);
void init_importance(py::module_& m);
void init_pdp(py::module_& m);
void init_performance(py::module_& m);
void init_tree(py::module_& m);
void init_diagnostics(py::module_& m);
void init_histograms(py::module_& m);
void init_prediction_charts(py::module_& m);
void init_histograms_orvo(py::module_& m);
void init_confusion(py::module_& m);
void init_isolation_forest(py::module_& m);

}  // namespace kestrin
