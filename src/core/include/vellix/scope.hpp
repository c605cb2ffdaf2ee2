// Clean-up that runs however a computation ends.
//
//     // try: return body()  finally: cleanup()
//     auto result = vellix::finally([&] { return body(); }, [&] { cleanup(); });
//
//     // try: first()  finally: try: second()  finally: third()
//     vellix::every_step(first, second, third);
//
//     // saved = sys.stdout; try: return body()  finally: sys.stdout = saved
//     auto result = vellix::keeping_stdout([&] { return body(); });
//
//     // with cm as value: return body(value)
//     py::object result = vellix::with(cm, [&](py::object value) { return body(value); });
//
// When the body fails and the clean-up fails too, the body's error is the one that propagates; the
// clean-up's error is reported as unraisable (`sys.unraisablehook`), so it is never lost and never
// hides the error that matters.
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>

#include "vellix/helpers.hpp"

namespace vellix {

namespace py = pybind11;

namespace detail {

// Runs `cleanup` while another error is on its way out; a Python error of the clean-up is reported
// as unraisable.
template <typename Cleanup>
void cleanup_quietly(Cleanup& cleanup) noexcept {
    try {
        cleanup();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("while cleaning up after an error");
    } catch (...) {
        // A C++ error of the clean-up has nothing to report it to; the body's error goes on.
    }
}

inline py::object or_none(const py::object& o) {
    return o ? o : py::object(py::none());
}

// `body()`, with the Python exceptions that C++ code throws (`throw py::value_error(...)`, a failed
// `cast`) turned into the Python error they stand for, so that callers see one kind of error.
template <typename Body>
decltype(auto) python_errors(Body& body) {
    try {
        return body();
    } catch (const py::builtin_exception& e) {
        e.set_error();
        throw py::error_already_set();
    }
}

}  // namespace detail

// `try: return body() finally: cleanup()`. A failing clean-up after a good body raises its error.
template <typename Body, typename Cleanup>
auto finally(Body&& body, Cleanup&& cleanup) -> std::invoke_result_t<Body&> {
    using Result = std::invoke_result_t<Body&>;
    if constexpr (std::is_void_v<Result>) {
        try {
            body();
        } catch (...) {
            detail::cleanup_quietly(cleanup);
            throw;
        }
        cleanup();
    } else {
        Result result = [&]() -> Result {
            try {
                return body();
            } catch (...) {
                detail::cleanup_quietly(cleanup);
                throw;
            }
        }();
        cleanup();
        return result;
    }
}

// Runs the steps in order, each however the ones before it end (`try: first() finally: try: second()
// finally: ...`): the earliest failure propagates, and later ones are reported as unraisable.
template <typename Step, typename... Rest>
void every_step(Step&& step, Rest&&... rest) {
    if constexpr (sizeof...(Rest) == 0)
        step();
    else
        finally(step, [&] { every_step(rest...); });
}

// `body()`, with the interpreter's standard output given back as it was before, however body ends.
template <typename Body>
auto keeping_stdout(Body&& body) -> std::invoke_result_t<Body&> {
    py::object saved = import_attr("sys", "stdout");
    return finally(body, [&] { set_stdout(saved); });
}

// `with cm as value: return body(value)`. `__exit__` receives the body's real error (type, value,
// traceback), also for a Python exception thrown from C++ (`py::value_error`); when it answers true
// the error is suppressed and the result is None (py::object bodies; other result types cannot stand
// for "nothing", so their error propagates) or nothing (void bodies). An error of `__exit__` on the
// error path is reported as unraisable and the body's error propagates; on the good path it
// propagates.
template <typename Body>
auto with(py::object cm, Body&& body) -> std::invoke_result_t<Body&, py::object> {
    using Result = std::invoke_result_t<Body&, py::object>;
    py::object exit = cm.attr("__exit__");
    py::object value = cm.attr("__enter__")();
    auto run = [&]() -> Result { return body(value); };
    // Whether `__exit__` suppresses the error `e`.
    auto suppresses = [&](py::error_already_set& e) -> bool {
        try {
            return truthy(
                exit(detail::or_none(e.type()), detail::or_none(e.value()), detail::or_none(e.trace())));
        } catch (py::error_already_set& exit_error) {
            exit_error.discard_as_unraisable("while leaving a context after an error");
            return false;
        }
    };
    // Any other C++ error has no Python counterpart yet: the context is left as after a clean exit.
    auto leave = [&] { exit(py::none(), py::none(), py::none()); };
    if constexpr (std::is_void_v<Result>) {
        try {
            detail::python_errors(run);
        } catch (py::error_already_set& e) {
            if (suppresses(e)) return;
            throw;
        } catch (...) {
            detail::cleanup_quietly(leave);
            throw;
        }
        leave();
    } else {
        bool suppressed = false;
        Result result = [&]() -> Result {
            try {
                return detail::python_errors(run);
            } catch (py::error_already_set& e) {
                suppressed = suppresses(e);
                if constexpr (std::is_convertible_v<py::none, Result>) {
                    if (suppressed) return py::none();
                }
                throw;
            } catch (...) {
                detail::cleanup_quietly(leave);
                throw;
            }
        }();
        if (!suppressed) leave();
        return result;
    }
}

}  // namespace vellix
