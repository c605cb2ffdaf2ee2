// What the report's chapter objects ("sections") share: a section keeps the run's settings in
// `_config` and its logger in `_logger`, and a chart or table that fails is reported to that logger.
//
//     return vellix::section::guarded(
//         self, kChartFailed,
//         [&] { return draw(vellix::section::images_path(self, py::str(kChartFile))); },
//         py::str(""));
//
// Every member is read from the instance when it is used, so a subclass or a test that sets another
// `_config` or `_logger` is honoured.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "vellix/package/guard.hpp"
#include "vellix/package/lookup.hpp"

namespace vellix {

namespace py = pybind11;

// `ProblemType.<member>` of the package's enumerations.
py::object problem_type(const char* member);

// `value == ProblemType.<member>`.
bool is_problem_type(py::handle value, const char* member);

namespace section {

// `self._config`: the run's settings.
py::object config_of(py::handle self);

// `self._logger`: where the section's failures are reported.
py::object logger_of(py::handle self);

// `os.path.join(self._config.images_dir, file_name)`.
py::object images_path(py::handle self, py::handle file_name);

// The helpers of `orvo_vellix.utils.utils` (format_table, image_path_to_template_var, ...), read at call
// time: `utils("format_table")(...)`.
inline constexpr LateNames utils{modules::utils};

// `utils.format_table(table, config, table_name=TableName.<member>)`: a chapter table under its name.
py::object format_named(py::object table, py::object config, const char* member);

// `self._config.runtime["problem_type"]`.
py::object problem_type_of(py::handle self);

// Asks `guarded` to report a failure only, whatever hard_asserts says.
struct ReportOnly {};
inline constexpr ReportOnly report_only{};

// `vellix::guarded` reporting to the section's logger and raising again under `self._config.hard_asserts`.
template <typename Message, typename Body>
py::object guarded(py::handle self, Message&& message, Body&& body, py::object placeholder = py::none()) {
    py::object config = config_of(self);
    return vellix::guarded(config, std::forward<Message>(message), std::forward<Body>(body),
                           std::move(placeholder), FailureRecord{logger_of(self)});
}

// The same, never raising again: the failure is reported and the placeholder answered.
template <typename Message, typename Body>
py::object guarded(py::handle self, Message&& message, Body&& body, py::object placeholder, ReportOnly) {
    FailureRecord record{logger_of(self)};
    record.raise_when_hard = false;
    return vellix::guarded(config_of(self), std::forward<Message>(message), std::forward<Body>(body),
                           std::move(placeholder), record);
}

}  // namespace section

}  // namespace vellix
