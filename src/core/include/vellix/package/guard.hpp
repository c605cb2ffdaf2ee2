// One failing chart, table or section is reported and leaves a placeholder; it never ends the report.
//
//     // try: return draw()
//     // except Exception as error:
//     //     handle_exception(message, logger, exc=error)
//     //     if config.hard_asserts: raise     (unless the record says never)
//     //     failures.append(name)            (when a list is given)
//     //     return placeholder
//     py::object chart = vellix::guarded(config, kChartFailed, [&] { return draw(); });
//
// A section reports to its own logger with `vellix::section::guarded(self, ...)`
// (vellix/package/section.hpp); a helper that is handed the flag alone passes it in place of the settings:
// `guarded(hard_asserts, ...)`.
//
// Only the `Exception` family is caught (also when C++ code threw it, as `py::value_error` or a failed
// `cast`): KeyboardInterrupt and SystemExit always propagate. A failure of the file system (no room
// left, a file or quota too large, a read-only or failing disk: `file_system_failure`) is no fault of
// one chart either: it propagates and ends the run, so that no partial report replaces a saved one.
// The message is a fixed text, or a callable taking the error and returning the text.
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>

#include "vellix/helpers.hpp"
#include "vellix/package/lookup.hpp"
#include "vellix/scope.hpp"

namespace vellix {

namespace py = pybind11;

struct FailureRecord {
    py::object logger = py::none();    // None: the package logger
    py::object failures = py::none();  // a list to append `name` to, or None
    py::object name = py::none();      // what failed, as the failures list records it
    bool raise_when_hard = true;       // false: reported only, whatever hard_asserts says
};

namespace detail {
// Reports `error` with `message` through `orvo_vellix.utils.utils.handle_exception`.
void report_failure(py::handle message, py::handle logger, py::handle error);

// `guarded` with `hard_asserts()` asked only when a failure may be raised again.
template <typename HardAsserts, typename Message, typename Body>
py::object guard(HardAsserts&& hard_asserts, Message&& message, Body&& body, py::object placeholder,
                 const FailureRecord& record) {
    try {
        return py::object(python_errors(body));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || file_system_failure(e.value())) throw;
        py::object text;
        // A Python object is a text even though pybind11 lets any object be called from C++.
        if constexpr (std::is_base_of_v<py::handle, std::decay_t<Message>>)
            text = py::str(message);
        else if constexpr (std::is_invocable_v<Message&, py::error_already_set&>)
            text = py::str(message(e));
        else
            text = py::str(py::cast(message));
        report_failure(text, record.logger, e.value());
        if (record.raise_when_hard && hard_asserts()) throw;
        if (!record.failures.is_none()) record.failures.attr("append")(record.name);
        return placeholder;
    }
}
}  // namespace detail

// Raises again when `config.hard_asserts` is true, read when the body has failed.
template <typename Message, typename Body>
py::object guarded(py::handle config, Message&& message, Body&& body, py::object placeholder = py::none(),
                   const FailureRecord& record = {}) {
    return detail::guard([&] { return truthy(config.attr("hard_asserts")); }, message, body,
                         std::move(placeholder), record);
}

// The same with the hard-asserts setting as a plain flag, for helpers that are handed the flag and not
// the run's settings.
template <typename Message, typename Body>
py::object guarded(bool hard_asserts, Message&& message, Body&& body, py::object placeholder = py::none(),
                   const FailureRecord& record = {}) {
    return detail::guard([=] { return hard_asserts; }, message, body, std::move(placeholder), record);
}

}  // namespace vellix
