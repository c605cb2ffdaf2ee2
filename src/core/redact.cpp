#include "vellix/redact.hpp"

#include "vellix/helpers.hpp"

namespace vellix {

namespace {

// "scheme://" then the authority up to its last "@" (a password may hold "@" or "#").
constexpr const char* kUserinfoPattern = R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^\s/]*@)";
constexpr const char* kSecretNamePattern =
    R"((password|passwd|passphrase|secret|token(?!i[sz])|credential|api[_\-]?key|access[_\-]?key|private[_\-]?key|authorization))";
constexpr const char* kMask = "***";

}  // namespace

py::str without_userinfo(py::handle text) {
    return import_attr("re", "sub")(kUserinfoPattern, "\\1", py::str(text));
}

bool is_secret_name(py::handle name) {
    if (!py::isinstance<py::str>(name)) return false;
    py::object flags = import_attr("re", "IGNORECASE");
    return !import_attr("re", "search")(kSecretNamePattern, name, flags).is_none();
}

py::object masked(py::handle value) {
    if (py::isinstance<py::dict>(value)) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            out[item.first] = is_secret_name(item.first) && !item.second.is_none() ? py::str(kMask)
                                                                                   : masked(item.second);
        }
        return out;
    }
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        py::list out;
        for (py::handle item : value) out.append(masked(item));
        if (py::isinstance<py::tuple>(value)) return py::tuple(out);
        return out;
    }
    if (py::isinstance<py::str>(value)) return without_userinfo(value);
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace vellix
