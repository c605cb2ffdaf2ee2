// The pieces of the rendering module that its files share: the sandbox every template runs in
// (sandbox.cpp) and the clock that limits how long a section's template may run (clock.cpp). The
// module file renders, converts and registers.
#pragma once

#include "vellix/py.hpp"

#include <cstddef>
#include <functional>

namespace lantrel {

// ---- the sandbox (sandbox.cpp) -------------------------------------------------------------------

// Builds the module's `ReportSandbox` class (a Jinja2 sandbox that lets templates read and call only
// what the report gives them) and its template loader class.
void define_sandbox(py::module_& m);

// A new sandbox environment with Jinja2's keyword options `options`.
py::object sandboxed_environment(py::kwargs options);

// A loader of the templates of `folder`, which never follows a link out of it.
py::object template_loader(py::object folder);

// ---- the clock (clock.cpp) -----------------------------------------------------------------------

// The module attribute holding the seconds a rendering may run its template.
inline constexpr const char* kTemplateSecondsAttribute = "TEMPLATE_SECONDS";

// Sets the module's time limit and builds `TemplateTimeLimit`, the error the clock raises in a
// rendering thread that has run out of time.
void define_clock(py::module_& m);

// `body()`, the rendering of the template `name`, within the template time limit: a body that runs out of
// time raises TimeoutError, and so does one whose includer's time runs out meanwhile (the body then ends
// with the includer's error). With `sections_free` (the main template) the sections it renders are not
// its time (`as_section`). The package logger records the time it used at debug level.
py::object within_time_limit(py::handle name, const std::function<py::object()>& body,
                             bool sections_free = false);

// `body()`, the rendering of a section with its conversion to its includer's type. A section of the main
// template is none of its time, and neither is the call into the report's objects that renders it; once
// the main template's sections ran out of time (TimeoutError) for twice the limit in all, a section it
// renders raises TimeoutError at once instead, a quick call of the main template's.
py::object as_section(const std::function<py::object()>& body);

struct TemplateClock;

// A call from a template into the report's own objects (a method called or a member read), for as long as
// it lasts: the clock of the innermost rendering counts its time as the calls', free up to a share of the
// limit; a call of the main template's that renders a section is the section's time (`as_section`).
class ReportCall {
  public:
    ReportCall();
    // Ends a call that returned: raises `TemplateTimeLimit` when the rendering's time, or that of one it lies
    // in, is used up.
    void end();
    // Ends a call that raised, if `end` did not.
    ~ReportCall();
    ReportCall(const ReportCall&) = delete;
    ReportCall& operator=(const ReportCall&) = delete;

  private:
    bool finish();

    TemplateClock* clock_;
    std::size_t index_ = 0;
};

}  // namespace lantrel
