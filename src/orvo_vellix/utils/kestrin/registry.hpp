// The chart module's functions live in several files; each file adds its functions to one table,
// and module.cpp binds them in the module's fixed order.
//
//     // in a chart file, at namespace scope:
//     KESTRIN_CHART(plot_gini, true, [](py::module_& m) {
//         return py::cpp_function(&plot_gini, py::name("plot_gini"), py::arg("..."), ...);
//     });
//
// `decorated` says whether the function is bound through the chart-style decorator.
#pragma once

#include "vellix/py.hpp"

#include <functional>
#include <map>
#include <string>

namespace kestrin {

struct ChartEntry {
    bool decorated;
    std::function<py::object(py::module_&)> make;
};

std::map<std::string, ChartEntry>& chart_table();

struct ChartRegistration {
    ChartRegistration(const char* name, bool decorated, std::function<py::object(py::module_&)> make) {
        chart_table().emplace(name, ChartEntry{decorated, std::move(make)});
    }
};

}  // namespace kestrin

#define KESTRIN_CONCAT_(a, b) a##b
#define KESTRIN_CONCAT(a, b) KESTRIN_CONCAT_(a, b)
#define KESTRIN_CHART(name, decorated, ...)                                                           \
    static ::kestrin::ChartRegistration KESTRIN_CONCAT(kestrin_registration_, name)(#name, decorated, \
                                                                                    __VA_ARGS__)
