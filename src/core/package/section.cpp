/*
 * Gives section code short paths to Python state: enum members to compare problem types with, and
 * the configuration behind a section's `_config`.
 */
#include "vellix/package/section.hpp"

#include "vellix/helpers.hpp"
#include "vellix/package/lookup.hpp"

namespace vellix {

py::object problem_type(const char* member) {
    return late(modules::enums, "ProblemType").attr(member);
}

// Compares with Python's `==`, not by identity.
bool is_problem_type(py::handle value, const char* member) {
    return py::reinterpret_borrow<py::object>(value).equal(problem_type(member));
}

namespace section {

py::object config_of(py::handle self) {
    return self.attr("_config");
}

py::object logger_of(py::handle self) {
    return self.attr("_logger");
}

// An absolute `file_name` replaces `images_dir` in the join; an `images_dir` of None raises
// TypeError.
py::object images_path(py::handle self, py::handle file_name) {
    return os_path("join")(config_of(self).attr("images_dir"), file_name);
}

py::object format_named(py::object table, py::object config, const char* member) {
    return utils("format_table")(table, config, py::arg("table_name") = table_name(member));
}

// Subscripts `runtime`, so a missing key raises instead of giving None.
py::object problem_type_of(py::handle self) {
    return config_of(self).attr("runtime")["problem_type"];
}

}  // namespace section

}  // namespace vellix
