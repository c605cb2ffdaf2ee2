// The core helpers, reachable from Python so the test suite can drive them with its own context
// managers, bodies and clean-ups.
#include "vellix/py.hpp"

#include "vellix/arrays.hpp"
#include "vellix/cluster.hpp"
#include "vellix/kernels/parallel.hpp"
#include "vellix/markdown.hpp"
#include "vellix/package/section.hpp"

// Forwards Python arguments to the C++ helpers, with little logic of its own. Where a helper takes
// C++ callables, a lambda wraps the Python one, so an exception raised there passes through the
// helper as `py::error_already_set`. Other bindings throw a C++ exception instead, to drive the
// same helpers down that path. The cluster bindings work the other way round as well: they hand
// Python a function that calls back into C++ state living only as long as the call.
PYBIND11_MODULE(core_helpers, m) {
    m.def(
        "finally_",
        [](py::object body, py::object cleanup) {
            return vellix::finally([&] { return body(); }, [&] { cleanup(); });
        },
        py::arg("body"), py::arg("cleanup"));
    // The body lambda has no return statement, so the helper is instantiated with a void body.
    // What the Python body answers is dropped and the caller gets None.
    m.def(
        "finally_void",
        [](py::object body, py::object cleanup) { vellix::finally([&] { body(); }, [&] { cleanup(); }); },
        py::arg("body"), py::arg("cleanup"));
    m.def(
        "with_",
        [](py::object cm, py::object body) {
            return vellix::with(cm, [&](py::object value) { return body(value); });
        },
        py::arg("cm"), py::arg("body"));
    m.def(
        "with_void",
        [](py::object cm, py::object body) { vellix::with(cm, [&](py::object value) { body(value); }); },
        py::arg("cm"), py::arg("body"));
    // A body that fails in C++ the way pybind11 code does: `throw py::value_error(message)`.
    m.def(
        "with_cpp_error",
        [](py::object cm, std::string message) {
            // The return type must be spelled out: a lambda that only throws would be deduced as
            // void, and this case is meant to exercise a body that returns an object.
            // `py::value_error` is a C++ exception, not a `py::error_already_set`, until pybind11
            // translates it.
            return vellix::with(cm, [&](py::object) -> py::object { throw py::value_error(message); });
        },
        py::arg("cm"), py::arg("message"));
    m.def(
        "guarded",
        [](py::object config, py::object message, py::object body, py::object placeholder, py::object logger,
           py::object failures, py::object name) {
            vellix::FailureRecord record{logger, failures, name};
            // A callable message is wrapped so that it receives the Python exception object,
            // `e.value()`, and can build its text from the failure. A plain str is not callable,
            // so it takes the second return and is passed on as it is.
            if (PyCallable_Check(message.ptr()))
                return vellix::guarded(
                    config, [&](py::error_already_set& e) { return message(e.value()); },
                    [&] { return body(); }, placeholder, record);
            return vellix::guarded(
                config, message, [&] { return body(); }, placeholder, record);
        },
        py::arg("config"), py::arg("message"), py::arg("body"), py::arg("placeholder") = py::none(),
        py::arg("logger") = py::none(), py::arg("failures") = py::none(), py::arg("name") = py::none());
    m.def(
        "guarded_cpp_error",
        [](py::object config, std::string message) {
            // No failure record is passed here, unlike in `guarded`, and the placeholder is fixed,
            // so a caller can tell "placeholder" from a result of the body.
            return vellix::guarded(
                config, "failed", [&]() -> py::object { throw py::value_error(message); },
                py::str("placeholder"));
        },
        py::arg("config"), py::arg("message"));
    m.def(
        "guarded_flag",
        [](bool hard_asserts, py::object body, py::object logger) {
            // Passes a bool where `guarded` passes a config object. The record is given its logger
            // only; its remaining fields keep their defaults.
            return vellix::guarded(
                hard_asserts, "failed", [&] { return body(); }, py::str("placeholder"),
                vellix::FailureRecord{logger});
        },
        py::arg("hard_asserts"), py::arg("body"), py::arg("logger") = py::none());
    m.def(
        "section_guarded",
        [](py::object self, py::object message, py::object body, bool report_only) {
            // The two calls differ only in the trailing `report_only` argument, so the Python flag
            // picks between them at run time.
            if (report_only)
                return vellix::section::guarded(
                    self, message, [&] { return body(); }, py::str("placeholder"),
                    vellix::section::report_only);
            return vellix::section::guarded(
                self, message, [&] { return body(); }, py::str("placeholder"));
        },
        py::arg("self"), py::arg("message"), py::arg("body"), py::arg("report_only") = false);
    m.def("section_images_path", &vellix::section::images_path, py::arg("self"), py::arg("file_name"));
    m.def("section_problem_type", &vellix::section::problem_type_of, py::arg("self"));
    // Taking `member` as a std::string keeps the characters alive while the helper reads them
    // through `c_str()`.
    m.def(
        "is_problem_type",
        [](py::object value, std::string member) { return vellix::is_problem_type(value, member.c_str()); },
        py::arg("value"), py::arg("member"));
    m.def("pandas", [] { return vellix::pandas(); });
    m.def("numpy", [] { return vellix::numpy(); });
    m.def(
        "builtin", [](std::string name) { return vellix::builtin(name.c_str()); }, py::arg("name"));
    m.def(
        "late",
        [](std::string module, std::string name) { return vellix::late(module.c_str(), name.c_str()); },
        py::arg("module"), py::arg("name"));
    m.def("package_logger", &vellix::package_logger);
    m.def(
        "as_float64", [](py::object values) -> py::object { return vellix::as_float64(values); },
        py::arg("values"));
    m.def(
        "column_float64",
        [](py::object frame, py::object column) -> py::object {
            return vellix::column_float64(frame, column);
        },
        py::arg("frame"), py::arg("column"));
    // Keeps every frame `body(make)` makes through `make(data)`; answers what `body` answers.
    m.def(
        "on_cluster",
        [](py::object orvo, py::object body) {
            // `make` holds `frames` and `orvo` by reference, so it is valid only while this call
            // runs. A body must not store it and call it later. Each call builds an OrvoFrame from
            // the data and returns what `keep` gives back.
            return vellix::on_cluster(orvo, [&](vellix::ClusterFrames& frames) {
                py::cpp_function make(
                    [&](py::object data) { return frames.keep(orvo.attr("OrvoFrame")(data)); });
                return py::object(body(make));
            });
        },
        py::arg("orvo"), py::arg("body"));
    // Keeps every frame `body(keep)` hands to `keep`; with a logger, a failed removal is logged there
    // under `what`.
    m.def(
        "keep_on_cluster",
        [](py::object orvo, py::object body, py::object logger, py::object what) {
            // One lambda serves both calls below, so the body runs the same way with or without a
            // removal log. `keep` refers to `frames`, so like `make` above it must not outlive the
            // call.
            auto run = [&](vellix::ClusterFrames& frames) {
                py::cpp_function keep([&](py::object frame) { return frames.keep(frame); });
                return py::object(body(keep));
            };
            // `what` matters only together with a logger: with the default None it is ignored and
            // the overload without a removal log is used.
            if (logger.is_none()) return vellix::on_cluster(orvo, run);
            return vellix::on_cluster(orvo, vellix::RemovalLog{logger, what}, run);
        },
        py::arg("orvo"), py::arg("body"), py::arg("logger") = py::none(), py::arg("what") = "");
    m.def("truthy", &vellix::truthy, py::arg("obj"));
    m.def("shortened", &vellix::shortened, py::arg("value"), py::arg("max_chars"));
    // The threads the kernels run a pass of `chunks` chunks on.
    m.def("kernel_threads", &vellix::kernels::chunk_threads, py::arg("chunks"));
}
