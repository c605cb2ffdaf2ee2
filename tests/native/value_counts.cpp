// The value-counts kernel, reachable from Python so the test suite can hold its keys and counts
// against pandas'.
#include "vellix/py.hpp"

#include "vellix/arrays.hpp"
#include "vellix/kernels/value_counts.hpp"

namespace {

template <typename T>
py::tuple counts_of(py::array_t<T, py::array::c_style | py::array::forcecast> values) {
    vellix::kernels::ValueCounts<T> out;
    {
        py::gil_scoped_release release;
        out = vellix::kernels::value_counts(
            std::span<const T>(values.data(), static_cast<std::size_t>(values.size())));
    }
    return py::make_tuple(vellix::to_array(out.keys), vellix::to_array(out.counts), out.top_count,
                          out.top_key, out.keys_at_top, out.distinct);
}

}  // namespace

PYBIND11_MODULE(value_counts, m) {
    m.def("float64", &counts_of<double>, py::arg("values"),
          "(keys, counts, top count, top key, keys at the top count, distinct keys) of float64 values.");
    m.def("int64", &counts_of<std::int64_t>, py::arg("values"), "The same for int64 values.");
}
