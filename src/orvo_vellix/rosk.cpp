// Which build of the package is installed.
#include "vellix/py.hpp"

#include "build_record.hpp"

PYBIND11_MODULE(rosk, m) {
    m.doc() = "Build record of the installed package.";
    for (const auto& [name, value] : kBuildRecord) m.attr(name) = py::str(value);
}
