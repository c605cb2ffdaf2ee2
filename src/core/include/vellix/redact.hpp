// Secrets kept out of what a person reads: logs, messages and reports.
#pragma once

#include <pybind11/pybind11.h>

namespace vellix {

namespace py = pybind11;

// What a person reads in place of a secret, everywhere one is masked.
inline constexpr const char* kMask = "***";

// `text` with the user part ("user:password@", "token@") of every URL in it removed:
// "https://user:p#w@host:8080/x" gives "https://host:8080/x".
py::str without_userinfo(py::handle text);

// Whether a setting or parameter named `name` holds a secret: its name mentions a password,
// passphrase, secret, token (not a tokenizer), credential, API key, access key, private key or
// authorization.
bool is_secret_name(py::handle name);

// A copy of `value` in which every mapping entry whose key names a secret shows `kMask` instead, at
// any depth of mappings and lists; texts elsewhere lose the user part of their URLs. Anything else
// is given back as it is.
py::object masked(py::handle value);

// The non-empty texts held under keys that name a secret, in `value` at any depth of mappings, lists
// and tuples: what must be cut out of a message that may quote them (an error of a client that was
// handed those settings).
py::list secret_values(py::handle value);

// `text` as a message may show it: the quoted values under quoted secret keys ("password": "x") masked,
// also in text that does not parse as JSON, the given `secrets` replaced by `kMask` wherever they stand,
// and the user parts of URLs removed.
py::str masked_text(py::handle text, const py::list& secrets = py::list());

}  // namespace vellix
