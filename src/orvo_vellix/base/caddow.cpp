// The package's own exception types.
#include "vellix/py.hpp"

namespace {

// "Orvo3 version being used = '<version>\n\n<message>'."
py::str construct_message(py::object orvo_version, py::object message) {
    // Both values become text through Python's format() with an empty spec, so None reads "None"
    // and a version object prints as its own text. Version 3.1 with message "no frame" gives
    // "Orvo3 version being used = '3.1\n\nno frame'."
    py::object fmt = vellix::builtin("format");
    return py::str("Orvo3 version being used = '{}\n\n{}'.").format(fmt(orvo_version, ""), fmt(message, ""));
}

}  // namespace

PYBIND11_MODULE(caddow, m) {
    m.doc() = "Exception types of the report system.";
    // PyExc_Exception is a borrowed pointer; borrowing adds a reference that this object's
    // destructor can give back.
    py::object exception = py::reinterpret_borrow<py::object>(PyExc_Exception);

    vellix::Class base(m, "VellixException", py::make_tuple(exception), "Base of the package's own errors.");
    // The lambda captures the type because super() called from C++ has no enclosing class to infer
    // and must be told it.
    py::object base_type = base.type();
    base.def(
        "__init__",
        [base_type](py::object self, py::object message) {
            self.attr("message") = message;
            vellix::super(base_type, self).attr("__init__")(message);
        },
        py::arg("message"), "Keeps `message` as the error's message.");

    vellix::Class version(m, "Orvo3VersionNotSupported", py::make_tuple(base_type),
                          "A problem with the Orvo-3 client library in use.");
    py::object version_type = version.type();
    version
        .def(
            "__init__",
            [version_type](py::object self, py::object orvo_version, py::object message) {
                // The version must be stored before the next line, since the message builder reads
                // it back from self.
                self.attr("orvo_version") = orvo_version;
                // Looked up under the name Python gives a private __construct_message of this
                // class, so a subclass's own __construct_message does not replace it. The base
                // constructor then stores this same headed text in message again.
                self.attr("message") = self.attr("_Orvo3VersionNotSupported__construct_message")(message);
                vellix::super(version_type, self).attr("__init__")(self.attr("message"));
            },
            py::arg("orvo_version"), py::arg("message"),
            "Keeps the client version in use and a message headed by it.")
        .def(
            "_Orvo3VersionNotSupported__construct_message",
            [](py::object self, py::object message) {
                return construct_message(self.attr("orvo_version"), message);
            },
            py::arg("message"), "`message` headed by the client version in use.")
        .def("__str__", [](py::object self) -> py::str {
            // Read at call time, so a message reassigned after construction is the one shown. The
            // constructor's headed text is never empty, so the fallback serves a message later set
            // to something falsy.
            py::object message = self.attr("message");
            if (vellix::truthy(message))
                return vellix::format("Error related to Orvo3 dependency.\n{}", message);
            return py::str("Orvo3VersionNotSupported has been raised.");
        });
}
