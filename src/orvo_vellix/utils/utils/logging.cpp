// The package logger, failure reports and the headless plotting set-up.
#include "utils.hpp"

namespace {

constexpr const char* kLoggerName = "orvo_vellix";
constexpr const char* kLogFormat = "%(asctime)s %(levelname)s %(name)s: %(message)s";

// The package logger itself, `logging.getLogger("orvo_vellix")`: bound once as DEFAULT_LOGGER, which
// every other module reads through `vellix::package_logger()`.
py::object package_logger_itself() {
    return vellix::import_attr("logging", "getLogger")(kLoggerName);
}

// A StreamHandler whose stream is always the current sys.stderr, so a run that swaps the standard
// streams (or a test capturing them) still receives the package's messages.
py::object make_stderr_handler_class(py::module_& m) {
    py::object stream_handler = vellix::import_attr("logging", "StreamHandler");
    vellix::Class handler(m, "_StderrHandler", py::make_tuple(stream_handler),
                          "Logging handler writing to the current standard error.");
    handler.def_property(
        "stream", [](py::object) -> py::object { return vellix::import_attr("sys", "stderr"); },
        [](py::object, py::object) { /* always the current sys.stderr */ },
        "The current sys.stderr; setting it changes nothing.");
    return handler.type();
}

void set_up_default_logger(py::module_& m) {
    py::object handler_class = make_stderr_handler_class(m);
    py::object logger = package_logger_itself();
    for (py::handle existing : logger.attr("handlers"))
        if (py::isinstance(existing, handler_class)) return;
    py::object handler = handler_class();
    handler.attr("setFormatter")(vellix::import_attr("logging", "Formatter")(kLogFormat));
    logger.attr("addHandler")(handler);
    logger.attr("setLevel")(vellix::import_attr("logging", "INFO"));
}

// Logs `message` at error level, followed by the traceback of `exc`, or of the exception being
// handled when `exc` is None. The logger is any object with `error(text)`.
void handle_exception(py::object message, py::object logger, py::object exc) {
    if (logger.is_none()) logger = vellix::package_logger();
    if (exc.is_none()) exc = vellix::import_attr("sys", "exc_info")()[py::int_(1)];
    py::str text(message);
    if (!exc.is_none()) {
        // "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
        py::object lines = vellix::import_attr("traceback", "format_exception")(
            py::type::of(exc), exc, py::getattr(exc, "__traceback__", py::none()));
        py::str trace = py::str("").attr("join")(lines).attr("rstrip")();
        text = vellix::format("{}\n{}", text, trace);
    }
    logger.attr("error")(text);
}

// pyplot for the charts. The backend stays the caller's (a notebook keeps its inline charts): a report
// run draws with the file-only backend for its own time only.
py::object matplotlib_import() {
    return vellix::import("matplotlib.pyplot");
}

}  // namespace

void register_logging(py::module_& m) {
    set_up_default_logger(m);
    m.attr("DEFAULT_LOGGER") = package_logger_itself();
    m.def("handle_exception", &handle_exception, py::arg("message"), py::arg("logger") = py::none(),
          py::arg("exc") = py::none(),
          "Log a caught failure with its traceback at error level; the caller decides whether to go on.");
    m.def("matplotlib_import", &matplotlib_import,
          "Import pyplot for the charts, leaving the caller's backend as it is.");
}
