// The pieces of the rendering module that its files share: the sandbox every template runs in
// (sandbox.cpp, and bounds.cpp for how large one of its steps may be) and the clock that limits how long a
// section's template may run (clock.cpp). The module file renders, converts and registers.
#pragma once

#include "vellix/py.hpp"

#include <cstddef>
#include <functional>
#include <string_view>

namespace lantrel {

// ---- the sandbox (sandbox.cpp) -------------------------------------------------------------------

// Builds the module's `ReportSandbox` class (a Jinja2 sandbox that lets templates read and call only
// what the report gives them) and its template loader class.
void define_sandbox(py::module_& m);

// A new sandbox environment with Jinja2's keyword options `options`.
py::object sandboxed_environment(py::kwargs options);

// A loader of the templates of `folder`, which never follows a link out of it.
py::object template_loader(py::object folder);

// The names of Jinja2 the sandbox relies on, `from module import name`. About half of them are not Jinja2's
// documented API (its filters' and tests' functions, its code generator, the helpers of its sandbox), which
// is why pyproject.toml keeps Jinja2 below its next minor release; each is imported when the module loads, so
// a Jinja2 without one fails the import rather than a report.
struct Jinja2Name {
    const char* module;
    const char* name;
};

inline constexpr Jinja2Name kJinja2Names[] = {
    {"jinja2", "BaseLoader"},
    {"jinja2", "Environment"},
    {"jinja2", "FileSystemLoader"},
    {"jinja2", "Template"},
    {"jinja2", "TemplateNotFound"},
    {"jinja2.compiler", "CodeGenerator"},
    {"jinja2.exceptions", "SecurityError"},
    {"jinja2.filters", "do_dictsort"},
    {"jinja2.filters", "do_int"},
    {"jinja2.filters", "do_round"},
    {"jinja2.filters", "do_sort"},
    {"jinja2.filters", "do_urlize"},
    {"jinja2.filters", "make_attrgetter"},
    {"jinja2.filters", "make_multi_attrgetter"},
    {"jinja2.filters", "sync_do_groupby"},
    {"jinja2.filters", "sync_do_unique"},
    {"jinja2.loaders", "split_template_path"},
    {"jinja2.runtime", "BlockReference"},
    {"jinja2.runtime", "LoopContext"},
    {"jinja2.runtime", "Macro"},
    {"jinja2.runtime", "Undefined"},
    {"jinja2.sandbox", "SandboxedEnvironment"},
    {"jinja2.sandbox", "is_internal_attribute"},
    {"jinja2.sandbox", "modifies_known_mutable"},
    {"jinja2.tests", "test_divisibleby"},
    {"jinja2.utils", "Cycler"},
    {"jinja2.utils", "Joiner"},
    {"jinja2.utils", "pass_environment"},
    {"jinja2.utils", "pass_eval_context"},
};

// One of kJinja2Names, given by its name: a name missing from the table does not compile.
class Jinja2 {
  public:
    consteval Jinja2(const char* name) : entry_(find(name)) {}
    const Jinja2Name& entry() const { return entry_; }

  private:
    static consteval Jinja2Name find(std::string_view name) {
        for (const Jinja2Name& entry : kJinja2Names)
            if (name == entry.name) return entry;
        throw "not one of kJinja2Names";
    }

    Jinja2Name entry_;
};

// `from module import name` of one of kJinja2Names: `jinja2("do_sort")`.
inline py::object jinja2(Jinja2 name) {
    return vellix::import_attr(name.entry().module, name.entry().name);
}

// Imports every name of kJinja2Names (the module does when it loads).
inline void import_jinja2_names() {
    for (const Jinja2Name& entry : kJinja2Names) vellix::import_attr(entry.module, entry.name);
}

// `function(*args, **kwargs)` of a tuple `args` and a mapping `kwargs`, as Python makes the call. pybind11's
// `**` checks each keyword against every one before it, in time growing with the square of their number, and
// a template may pass a hundred thousand.
inline py::object call_with(py::handle function, py::handle args, py::handle kwargs) {
    PyObject* result = PyObject_Call(function.ptr(), args.ptr(), kwargs.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Refuses what a template asked for: raises Jinja2's SecurityError with `message`.
[[noreturn]] inline void refuse(py::handle message) {
    vellix::raise_object(jinja2("SecurityError"), message);
}

// ---- how large one step may be (bounds.cpp) ------------------------------------------------------

// Refuses `left <operation> right` of the operators the sandbox computes itself (`*`, `**`, `//`, `%`) when
// it would make or divide a value larger than a template may in one step.
void check_operation(const std::string& operation, py::handle left, py::handle right);

// Refuses a call a template makes that would take too long in one step: `int.from_bytes` of too many
// bytes, a mapping or set built or grown from too many keys, a scan (`count`, `index`, `remove`) of a list
// or tuple holding too much to compare. An iterator among `args` is read here, and what
// it gave is passed on in its place.
void check_call(py::handle function, py::list& args, py::dict& kwargs);

// `left <op> right <op> ...`, a comparison (or chain of them) of a template, computed as Python does; a
// comparison that would scan a list or tuple holding too much to compare is refused. `rest` alternates
// Jinja2's names of the comparisons (`eq`, `in`, ...) and their right operands, each after the first given
// as a function that computes it, so that a chain computes each operand once, left to right, and stops at
// the first comparison that fails.
py::object compare(py::object environment, py::object left, py::args rest);

// Compiles a comparison (`visit_Compare` of Jinja2's code generator) as a call of the environment's
// `compare`.
void compile_compare(py::object self, py::object node, py::object frame);

// Refuses a sort of `keys` that hold too much text (`step` names the sort in the message).
void check_sort_keys(py::handle keys, const char* step);

// `key`, refusing the sort once the keys it gave hold too much text: a sort calls its key on every item
// before it compares any.
py::object counting_key(py::object key, const char* step);

// Gives a new sandbox environment the bounded versions of Jinja2's filters and tests that would otherwise
// take too long in one step.
void bound_filters_and_tests(py::object environment);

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
