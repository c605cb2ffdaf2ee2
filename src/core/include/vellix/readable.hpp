// Settings of a model as a person reads them in a report cell: one line of text for any value,
// secrets masked.
//
//     vellix::parameter_text(0.5)                  -> 0.5
//     vellix::parameter_text(["a", 1])             -> a, 1
//     vellix::parameter_text((100,))               -> (100,)
//     vellix::parameter_text(np.int64(3))          -> 3
//     vellix::parameter_text(LogisticRegression()) -> LogisticRegression()
//     vellix::parameter_text(numpy.mean)           -> numpy.mean
//     vellix::parameter_text({"api_token": "x"})   -> {'api_token': '***'}
//
// `setting_str` writes a setting as the interpreter does instead, secrets masked alike:
//
//     vellix::setting_str("cols", ["a", 1])        -> ['a', 1]
//     vellix::setting_str("api_token", "x")        -> ***
//
// `setting_cell` keeps the value for a table that formats its cells itself (`format_table`):
//
//     vellix::setting_cell("C", 1.0)               -> 1.0 (a float)
//     vellix::setting_cell("missing_values", nan)  -> nan (a text)
//
// Header-only: included by the sections that table an estimator's settings.
#pragma once

#include <pybind11/pybind11.h>

#include "vellix/helpers.hpp"
#include "vellix/redact.hpp"

#include <cmath>

namespace vellix {

namespace py = pybind11;

// What a cell reads that holds a statistic the report cannot state in its unit: the spread of dates
// further apart than a pandas duration holds (about 292 years), say.
inline constexpr const char* kNotAvailable = "NA";

namespace detail {

// `re.sub(pattern, replacement, text)`.
inline py::str re_sub(const char* pattern, const char* replacement, py::handle text) {
    return import_attr("re", "sub")(pattern, replacement, text);
}

}  // namespace detail

// The text without the memory addresses of default object texts ("<function f at 0x7f..>" reads
// "<function f>"), so equal objects read alike from run to run and from table to table.
inline py::str without_addresses(py::handle text) {
    return detail::re_sub(R"( at 0x[0-9A-Fa-f]+)", "", py::str(text));
}

namespace detail {

// One line, without memory addresses.
inline py::str one_line(py::handle text) {
    return without_addresses(re_sub(R"(\s*\n\s*)", " ", py::str(text)));
}

// A scikit-learn style estimator: an object (not a class) that answers its settings.
inline bool is_estimator(py::handle value) {
    return !py::isinstance<py::type>(value) && py::hasattr(value, "get_params") &&
           PyCallable_Check(py::getattr(value, "get_params").ptr());
}

inline py::dict estimator_params(py::handle value) {
    // value.get_params(deep=False)
    return py::dict(value.attr("get_params")(py::arg("deep") = false));
}

inline bool is_secret_entry(py::handle key, py::handle value) {
    return is_secret_name(key) && !value.is_none();
}

// Whether the value's text would show a secret: a mapping entry or an estimator setting named like
// one, at any depth of mappings, lists, tuples and estimators.
inline bool holds_secret(py::handle value) {
    if (py::isinstance<py::dict>(value)) {
        for (auto item : py::reinterpret_borrow<py::dict>(value))
            if (is_secret_entry(item.first, item.second) || holds_secret(item.second)) return true;
        return false;
    }
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        for (py::handle item : value)
            if (holds_secret(item)) return true;
        return false;
    }
    if (is_estimator(value)) return holds_secret(estimator_params(value));
    return false;
}

// What `text()` gives; "<Class object>" for a value that cannot describe itself (its text or its
// settings raise).
template <typename Text>
auto or_class_name(py::handle value, Text text) -> decltype(text()) {
    try {
        return text();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return format("<{} object>", py::type::of(value).attr("__qualname__"));
    }
}

}  // namespace detail

// The value as Python writes it inside a container (texts quoted), on one line.
inline py::str readable(py::handle value) {
    using namespace detail;
    if (py::isinstance<py::str>(value)) return py::repr(without_userinfo(value));
    if (py::isinstance<py::dict>(value)) {
        py::list entries;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            py::str shown =
                is_secret_entry(item.first, item.second) ? py::repr(py::str(kMask)) : readable(item.second);
            entries.append(format("{}: {}", readable(item.first), shown));
        }
        return format("{{{}}}", py::str(", ").attr("join")(entries));
    }
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        py::list items;
        for (py::handle item : value) items.append(readable(item));
        py::str inner = py::str(", ").attr("join")(items);
        if (py::isinstance<py::list>(value)) return format("[{}]", inner);
        return format(py::len(items) == 1 ? "({},)" : "({})", inner);
    }
    if (is_estimator(value) && holds_secret(value)) {
        // scikit-learn's own text would show the secret: every setting, the secret ones masked.
        py::list settings;
        for (auto item : estimator_params(value)) {
            py::str shown =
                is_secret_entry(item.first, item.second) ? py::repr(py::str(kMask)) : readable(item.second);
            settings.append(format("{}={}", py::str(item.first), shown));
        }
        return format("{}({})", py::type::of(value).attr("__name__"), py::str(", ").attr("join")(settings));
    }
    // A function, method or class by its dotted name: numpy.mean, sklearn.svm.SVC.
    if (PyCallable_Check(value.ptr()) && py::hasattr(value, "__qualname__")) {
        py::object module = py::getattr(value, "__module__", py::none());
        py::str name(value.attr("__qualname__"));
        if (module.is_none() || py::str(module).equal(py::str("builtins"))) return name;
        return format("{}.{}", module, name);
    }
    return one_line(py::str(value));
}

// A setting as a report cell shows it: a number, truth value, None or text in its own text form; a
// list as its items joined with ", "; anything else (tuples, mappings, arrays, numpy scalars,
// estimators, functions, random generators, ...) by `readable`. Never fails on a value's type.
inline py::str parameter_text(py::handle value) {
    if (value.is_none() || py::isinstance<py::bool_>(value) || py::isinstance<py::int_>(value) ||
        py::isinstance<py::float_>(value))
        return py::str(value);
    if (py::isinstance<py::str>(value)) return without_userinfo(value);
    if (py::isinstance<py::list>(value)) {
        py::list items;
        for (py::handle item : value)
            items.append(py::isinstance<py::list>(item) ? readable(item) : parameter_text(item));
        return py::str(", ").attr("join")(items);
    }
    return readable(value);
}

// The cell of the setting `name`: `kMask` for a secret, else `parameter_text`. A value that cannot
// describe itself (its text or its settings raise) reads "<Class object>".
inline py::str parameter_text(py::handle name, py::handle value) {
    if (detail::is_secret_entry(name, value)) return py::str(kMask);
    return detail::or_class_name(value, [&] { return parameter_text(value); });
}

// The value of the setting `name` with its secrets masked, otherwise the value itself: `kMask` for a
// secret, the masked text (`readable`) of a value holding one at any depth, and for anything else
// the value with the user part of its URLs removed (`masked`).
inline py::object masked_setting(py::handle name, py::handle value) {
    if (detail::is_secret_entry(name, value)) return py::str(kMask);
    if (detail::holds_secret(value)) return readable(value);
    return masked(value);
}

// The cell of the setting `name` as the interpreter writes the value (`str`: None reads "None", a list
// keeps its brackets), its secrets masked, without memory addresses. A value whose text raises reads
// "<Class object>".
inline py::str setting_str(py::handle name, py::handle value) {
    return detail::or_class_name(value,
                                 [&] { return without_addresses(py::str(masked_setting(name, value))); });
}

// The setting `name` for a cell that `format_table` writes: the value itself, its secrets masked
// (`masked_setting`), so that a number takes the table's float format and a list keeps its brackets.
// Two values stand as their text instead: a floating-point NaN (an imputer's `missing_values`), which
// the table would show as an empty cell, as if the model had no such setting, and a value whose text
// raises ("<Class object>").
inline py::object setting_cell(py::handle name, py::handle value) {
    if ((py::isinstance<py::float_>(value) || isinstance_of(value, "numpy", "floating")) &&
        std::isnan(py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>()))
        return py::str(value);
    py::object shown = masked_setting(name, value);
    return detail::or_class_name(value, [&] {
        static_cast<void>(py::str(shown));  // raises for a value that cannot write itself
        return shown;
    });
}

}  // namespace vellix
