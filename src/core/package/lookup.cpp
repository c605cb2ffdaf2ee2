#include "vellix/package/lookup.hpp"

#include "vellix/helpers.hpp"
#include "vellix/package/guard.hpp"

namespace vellix {

py::object late(const char* module, const char* name) {
    return import(module).attr(name);
}

py::object package_logger() {
    return late(modules::utils, "DEFAULT_LOGGER");
}

namespace detail {

void report_failure(py::handle message, py::handle logger, py::handle error) {
    // A C++ catch block is no Python `except`: the error is handed over for its traceback.
    late(modules::utils, "handle_exception")(message, logger, py::arg("exc") = error);
}

}  // namespace detail

}  // namespace vellix
