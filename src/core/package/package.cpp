#include "vellix/package/package.hpp"

#include "vellix/helpers.hpp"
#include "vellix/lookup.hpp"

namespace vellix {

py::str output_type(const char* member) {
    return late(modules::enums, "OutputType").attr(member);
}

bool has_report_suffix(py::handle text) {
    return truthy(text.attr("endswith")(py::make_tuple(".docx", ".md")));
}

void remove_local_report(py::handle path) {
    try {
        py::module_ os = import("os");
        if (truthy(os.attr("path").attr("isfile")(path))) os.attr("remove")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        package_logger().attr("error")(e.value());
    }
}

}  // namespace vellix
