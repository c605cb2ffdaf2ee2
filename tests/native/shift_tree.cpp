// The one-column tree kernel and the ranking of text levels, reachable from Python so the test suite can
// hold the held-out scores against scikit-learn's tree and the ranks against Python's order of text.
#include "vellix/py.hpp"

#include "vellix/arrays.hpp"
#include "vellix/kernels/shift_tree.hpp"
#include "vellix/kernels/text_ranks.hpp"

PYBIND11_MODULE(shift_tree, m) {
    m.def(
        "held_out_scores",
        [](py::object values, std::size_t first_rows,
           py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> order, std::size_t fit_size) {
            vellix::Float64Array x = vellix::as_float64(values);
            vellix::kernels::ShiftScores out;
            {
                py::gil_scoped_release release;
                out = vellix::kernels::one_column_tree_scores(
                    vellix::span_of(x), first_rows, {order.data(), static_cast<std::size_t>(order.size())},
                    fit_size);
            }
            return vellix::to_array(out.scores);
        },
        py::arg("values"), py::arg("first_rows"), py::arg("order"), py::arg("fit_size"));
    m.def(
        "ranked_codes",
        [](py::list levels, py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> codes) {
            const std::vector<vellix::kernels::TextView> views = vellix::text_views(levels);
            std::vector<double> out;
            {
                py::gil_scoped_release release;
                out = vellix::kernels::ranked_codes(views,
                                                    {codes.data(), static_cast<std::size_t>(codes.size())});
            }
            return vellix::to_array(out);
        },
        py::arg("levels"), py::arg("codes"));
}
