#include "vellix/package/package.hpp"

#include "vellix/helpers.hpp"
#include "vellix/package/lookup.hpp"

using namespace pybind11::literals;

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
        if (truthy(os_path("isfile")(path))) os.attr("remove")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        package_logger().attr("error")(e.value());
    }
}

// The key of config.runtime under which each text column name maps to the name it stands for.
constexpr const char* kOwnColumnNames = "own_column_names";

void note_own_column_names(py::handle config, py::handle frames) {
    py::dict own;
    for (py::handle frame : frames) {
        if (frame.is_none()) continue;
        for (py::handle name : frame.attr("columns")) {
            if (py::isinstance<py::str>(name)) continue;
            py::str text(name);
            // The first frame that names a column decides what its text stands for.
            if (!own.contains(text)) own[text] = name;
        }
    }
    config.attr("runtime")[kOwnColumnNames] = own;
}

py::object with_own_column_names(py::object frame, py::handle config) {
    if (frame.is_none() || !isinstance_of(frame, "pandas", "DataFrame")) return frame;
    py::object runtime = py::getattr(config, "runtime", py::none());
    if (!py::isinstance<py::dict>(runtime)) return frame;
    py::object own = runtime.attr("get")(kOwnColumnNames);
    if (!py::isinstance<py::dict>(own) || py::len(own) == 0) return frame;
    py::dict names_of = own;
    py::list names;
    bool changed = false;
    for (py::handle name : frame.attr("columns")) {
        if (py::isinstance<py::str>(name) && names_of.contains(name)) {
            names.append(names_of[name]);
            changed = true;
        } else {
            names.append(name);
        }
    }
    if (!changed) return frame;
    // pandas.Index(names): names that are all tuples make a MultiIndex again.
    return frame.attr("set_axis")(pandas("Index")(names), "axis"_a = 1);
}

}  // namespace vellix
