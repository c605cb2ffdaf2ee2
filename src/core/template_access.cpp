// The bounds of what templates pass to the members they call.
#include "vellix/template_access.hpp"

#include "vellix/helpers.hpp"

#include <cmath>

namespace vellix::template_access {

namespace {

constexpr const char* kNotACount = "{} must be a whole number from {} to {}, got {}";
constexpr const char* kNotASize = "{} must be a number above 0 and at most {:g}, got {}";
constexpr const char* kTooManyItems = "{} must be a collection of at most {} {}, got {}{}";

// A whole number, never a truth value or a number with a fraction.
bool is_whole_number(py::handle value) {
    return !py::isinstance<py::bool_>(value) && PyIndex_Check(value.ptr());
}

// The value as the error shows it: its representation, shortened when long.
py::object shown(py::handle value) {
    return import_attr("reprlib", "repr")(value);
}

bool is_real_number(py::handle value) {
    if (py::isinstance<py::bool_>(value)) return false;
    return PyIndex_Check(value.ptr()) || PyFloat_Check(value.ptr()) ||
           py::isinstance(value, import_attr("numbers", "Real"));
}

}  // namespace

py::object count_argument(py::handle value, const char* argument, long long most, bool none_allowed,
                          long long least) {
    if (none_allowed && value.is_none()) return py::none();
    if (is_whole_number(value)) {
        py::int_ count = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
        if (!count) throw py::error_already_set();
        if (count >= py::int_(least) && count <= py::int_(most)) return count;
    }
    raise<ValueError>(kNotACount, argument, least, most, shown(value));
}

py::object size_argument(py::handle value, const char* argument, double most) {
    if (value.is_none()) return py::none();
    if (is_real_number(value)) {
        // A number too large for a float is out of bounds like any other.
        const double size = PyFloat_AsDouble(value.ptr());
        if (size == -1.0 && PyErr_Occurred()) {
            clear_error_of(PyExc_OverflowError);
        } else if (std::isfinite(size) && size > 0 && size <= most) {
            return py::reinterpret_borrow<py::object>(value);
        }
    }
    raise<ValueError>(kNotASize, argument, most, shown(value));
}

py::object collection_argument(py::handle value, const char* argument, long long most, const char* items) {
    py::object collection = py::reinterpret_borrow<py::object>(value);
    std::optional<Py_ssize_t> known = length_if_any(value);
    Py_ssize_t length = known.value_or(0);
    if (!known) {
        if (!PyIter_Check(value.ptr()) && !py::isinstance(value, import_attr("collections.abc", "Iterable")))
            return collection;
        // itertools.islice(value, most + 1): never more than one item past the bound is read.
        collection = py::list(import_attr("itertools", "islice")(value, most + 1));
        length = static_cast<Py_ssize_t>(py::len(collection));
        if (length > most) raise<ValueError>(kTooManyItems, argument, most, items, length, " or more");
    }
    if (length > most) raise<ValueError>(kTooManyItems, argument, most, items, length, "");
    return collection;
}

}  // namespace vellix::template_access
