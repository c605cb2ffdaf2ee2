// Float64 views of array-likes and new numpy arrays from C++ vectors, for the wrappers of the numeric
// kernels. Include where arrays are handled, after "vellix/py.hpp".
#pragma once

#include <pybind11/numpy.h>

#include <cmath>
#include <span>
#include <vector>

#include "vellix/helpers.hpp"

namespace vellix {

using Float64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Read-only float64 view of a pandas series or array-like; numpy copies only when the dtype or the
// layout differ, never writing into the caller's buffer. Nullable pandas columns turn NA into NaN.
inline Float64Array as_float64(py::handle values) {
    if (py::hasattr(values, "to_numpy")) {
        // A numpy-backed column hands out its own buffer; only extension (nullable) columns need
        // the NA conversion, which copies.
        py::module_ np = import("numpy");
        if (py::isinstance(values.attr("dtype"), np.attr("dtype")))
            return Float64Array::ensure(values.attr("to_numpy")());
        return Float64Array::ensure(
            values.attr("to_numpy")(py::arg("dtype") = np.attr("float64"), py::arg("na_value") = NAN));
    }
    return Float64Array::ensure(values);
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

}  // namespace vellix
