/*
 * Replaces secrets in nested values and in text with a fixed mask. One name test decides which
 * dictionary entries are secret, both when a masked copy is built and when the secret strings
 * themselves are collected. The collected strings can then be blanked out of free text that
 * repeats them outside any named entry. Login details inside URLs are cut from strings on both the
 * value path and the text path.
 */
#include "vellix/redact.hpp"

#include <string>

#include "vellix/helpers.hpp"

namespace vellix {

namespace {

// "scheme://" then the authority up to its last "@" (a password may hold "@" or "#").
constexpr const char* kUserinfoPattern = R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^\s/]*@)";
// The words that mark a name as a secret's: the one list behind both patterns below.
constexpr const char* kSecretWords =
    R"(password|passwd|passphrase|secret|token(?!i[sz])|credential|api[_\-]?key|access[_\-]?key|private[_\-]?key|authorization)";

std::string secret_name_pattern() {
    return std::string("(") + kSecretWords + ")";
}

// A quoted value under a quoted key that names a secret.
std::string secret_entry_pattern() {
    // Group 1 keeps the key, the colon and the spacing, so a substitution changes the value alone.
    // The value part steps over backslash escapes: "a\"b" is matched to its real closing quote.
    return std::string(R"(("[^"]*(?:)") + kSecretWords + R"re()[^"]*"\s*:\s*)"(?:[^"\\]|\\.)*")re";
}

}  // namespace

py::str without_userinfo(py::handle text) {
    return import_attr("re", "sub")(kUserinfoPattern, "\\1", py::str(text));
}

bool is_secret_name(py::handle name) {
    // Keys that are not strings, such as numbers, never name a secret.
    if (!py::isinstance<py::str>(name)) return false;
    py::object flags = import_attr("re", "IGNORECASE");
    return !import_attr("re", "search")(secret_name_pattern(), name, flags).is_none();
}

py::object masked(py::handle value) {
    if (py::isinstance<py::dict>(value)) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            // A secret name masks its whole value, a nested dict or list included; None stays
            // visible as unset.
            out[item.first] =
                is_secret_name(item.first) && !item.second.is_none() ? py::str(kMask) : masked(item.second);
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

py::list secret_values(py::handle value) {
    py::list out;
    if (py::isinstance<py::dict>(value)) {
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            // Empty strings are left out: replacing "" in a text would put the mask between all
            // its characters.
            if (is_secret_name(item.first) && py::isinstance<py::str>(item.second) &&
                py::len(item.second) > 0)
                out.append(item.second);
            else
                for (py::handle found : secret_values(item.second)) out.append(found);
        }
    } else if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        for (py::handle item : value)
            for (py::handle found : secret_values(item)) out.append(found);
    }
    return out;
}

py::str masked_text(py::handle text, const py::list& secrets) {
    py::str shown =
        import_attr("re", "sub")(secret_entry_pattern(), format("\\1\"{}\"", kMask), py::str(text),
                                 py::arg("flags") = import_attr("re", "IGNORECASE"));
    for (py::handle secret : secrets) shown = shown.attr("replace")(secret, kMask);
    return without_userinfo(shown);
}

}  // namespace vellix
