// Float64 views of array-likes and new numpy arrays from C++ vectors, for the wrappers of the numeric
// kernels. Include where arrays are handled, after "vellix/py.hpp".
#pragma once

#include <pybind11/numpy.h>

#include <cmath>
#include <span>
#include <vector>

#include "vellix/helpers.hpp"
#include "vellix/kernels/text_ranks.hpp"

namespace vellix {

using Float64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

namespace detail {
// Raises a TypeError naming what could not be read as numbers, with numpy's own reason chained.
[[noreturn]] inline void not_numbers(py::handle values) {
    py::object reason = py::none();
    try {
        numpy().attr("asarray")(values, py::arg("dtype") = "float64");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        reason = e.value();
    }
    py::object dtype = py::getattr(values, "dtype", py::none());
    py::str what = dtype.is_none() ? py::str(py::type::of(values).attr("__name__"))
                                   : format("{} of dtype {}", py::type::of(values).attr("__name__"), dtype);
    py::str message = format("expected numeric values, got {}{}", what,
                             reason.is_none() ? py::str("") : format(": {}", reason));
    PyErr_SetObject(PyExc_TypeError, message.ptr());
    if (!reason.is_none()) {
        // raise TypeError(...) from reason
        py::error_already_set error;
        PyException_SetCause(error.value().ptr(), reason.inc_ref().ptr());
        throw error;
    }
    throw py::error_already_set();
}
}  // namespace detail

// Read-only float64 view of a pandas series or array-like; numpy copies only when the dtype or the
// layout differ, never writing into the caller's buffer. Nullable pandas columns turn NA into NaN.
// Values that cannot become float64 (text, objects) raise TypeError naming what was given.
inline Float64Array as_float64(py::handle values) {
    py::object converted;
    if (py::hasattr(values, "to_numpy")) {
        // A numpy-backed column hands out its own buffer; only extension (nullable) columns need
        // the NA conversion, which copies.
        py::module_ np = numpy();
        if (py::isinstance(values.attr("dtype"), np.attr("dtype"))) {
            converted = Float64Array::ensure(values.attr("to_numpy")());
        } else {
            try {
                converted = Float64Array::ensure(values.attr("to_numpy")(
                    py::arg("dtype") = np.attr("float64"), py::arg("na_value") = NAN));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                detail::not_numbers(values);
            }
        }
    } else {
        converted = Float64Array::ensure(values);
    }
    // `ensure` answers a null array, with the error cleared, when numpy cannot convert.
    if (!converted) detail::not_numbers(values);
    return py::reinterpret_borrow<Float64Array>(converted);
}

// `as_float64(frame[column])`.
inline Float64Array column_float64(py::handle frame, py::handle column) {
    return as_float64(frame[column]);
}

inline std::span<const double> span_of(const Float64Array& array) {
    return {array.data(), static_cast<std::size_t>(array.size())};
}

// A new numpy array holding `values`.
template <typename T>
py::array_t<T> to_array(const std::vector<T>& values) {
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// A view of the code points of a text, where they lie, valid while the text lives. A value that is not
// a str raises TypeError.
inline kernels::TextView text_view(py::handle value) {
    PyObject* text = value.ptr();
    if (!PyUnicode_Check(text)) raise<TypeError>("expected text, got {!r}", value);
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text) != 0) throw py::error_already_set();
#endif
    return {PyUnicode_DATA(text), static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)),
            static_cast<unsigned>(PyUnicode_KIND(text))};
}

// Views of the code points of a list's texts, where they lie, for the text kernels: the list holds the
// texts, so the views stay valid while it lives unchanged. A value that is not a str raises TypeError.
inline std::vector<kernels::TextView> text_views(const py::list& texts) {
    std::vector<kernels::TextView> views(texts.size());
    for (std::size_t i = 0; i < views.size(); ++i)
        views[i] = text_view(PyList_GET_ITEM(texts.ptr(), static_cast<Py_ssize_t>(i)));
    return views;
}

}  // namespace vellix
