// orvo_vellix.orvo3.jorlen: the version-information chapter of an Orvo-3 report. Extends
// base.context.VersionInfoInterface; reads the client library's version once, at construction.
#include "vellix/py.hpp"

namespace {

// Both the Package cell of the table and the package_name property take this text, so the two
// always agree.
constexpr const char* kPackageName = "Orvo-3";

// The version is copied onto the instance and the client object itself is not kept, so the table
// goes on showing the version found here.
void version_init(py::object self, py::object orvo, py::object config) {
    self.attr("_orvo_version") = orvo.attr("__version__");
    self.attr("_config") = config;
}

// Each column is a one-element tuple, which gives the DataFrame its single row; bare scalars would
// make pandas raise for want of an index. Insertion order puts Package on the left.
py::object version_info(py::object self) {
    py::dict columns;
    columns["Package"] = py::make_tuple(kPackageName);
    columns["Version Number"] = py::make_tuple(self.attr("_orvo_version"));
    py::object table = vellix::late(vellix::modules::jorlen, "pd").attr("DataFrame")(columns);
    return vellix::late(vellix::modules::jorlen, "format_table")(
        table, self.attr("_config"), "table_name"_a = vellix::table_name("EXPERIMENT_OVERVIEW_VERSION"));
}

}  // namespace

PYBIND11_MODULE(jorlen, m) {
    m.doc() = "The version-information chapter of an Orvo-3 report.";

    // version_info looks up pd and format_table by these names when it runs, so a rename here has
    // to be made there too.
    m.attr("pd") = vellix::pandas();
    m.attr("TableName") = vellix::import_attr(vellix::modules::enums, "TableName");
    m.attr("format_table") = vellix::import_attr(vellix::modules::utils, "format_table");

    py::object base = vellix::import_attr(vellix::modules::context, "VersionInfoInterface");
    vellix::Class cls(m, "Orvo3VersionInfo", py::make_tuple(base),
                      "The version-information chapter of an Orvo-3 report.");
    cls.def("__init__", &version_init, py::arg("orvo"), py::arg("config"),
            "Read the client library's version and keep the configuration.")
        .def_property_readonly("version_info", &version_info, "The formatted one-row version table.")
        .def_property_readonly(
            "package_name", [](py::object) { return py::str(kPackageName); }, "The platform's display name.");
}
