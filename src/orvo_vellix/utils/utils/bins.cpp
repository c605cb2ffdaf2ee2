// Bin edges and log odds for the prediction statistics.
#include <pybind11/numpy.h>

#include <cmath>
#include <limits>
#include <span>

#include "utils.hpp"
#include "vellix/arrays.hpp"
#include "vellix/cluster.hpp"
#include "vellix/kernels/kernels.hpp"

namespace {

namespace kernels = vellix::kernels;

// Rejects counts below 1 while the number is still signed: cast to size_t first, -1 would become a
// huge count and pass for valid.
std::size_t checked_bin_count(py::handle n_bins) {
    const long long n = py::cast<long long>(n_bins);
    if (n < 1) vellix::raise<vellix::ValueError>("The number of bins must be at least 1, got {}", n_bins);
    return static_cast<std::size_t>(n);
}

// The index is the default one, so edge i sits at label i and bin i lies between labels i and i +
// 1.
py::object edges_series(const std::vector<double>& edges) {
    return vellix::pandas("Series")(vellix::to_array(edges));
}

// One level more than there are bins, both ends included: 4 bins give 0, 0.25, 0.5, 0.75, 1, so
// the outer edges are the column's minimum and maximum.
std::vector<double> quantile_levels(std::size_t bins) {
    return kernels::linspace(0.0, 1.0, bins + 1);
}

// Edges of a local column: numpy's linear quantiles of the non-missing values, or evenly spaced from
// their minimum to their maximum.
std::vector<double> local_edges(py::handle values, std::size_t bins, bool quantile) {
    // `x` only views the memory of `array`, so `array` must outlive every use of it.
    vellix::Float64Array array = vellix::as_float64(values);
    std::span<const double> x = vellix::span_of(array);
    std::vector<double> edges;
    bool empty = false;
    {
        // No Python object may be touched in this block. An empty column is therefore only flagged
        // here and reported once the GIL is held again.
        py::gil_scoped_release release;
        const kernels::Extent present = kernels::extent(x);
        empty = present.count == 0;
        if (!empty && quantile) {
            const std::vector<double> levels = quantile_levels(bins);
            // Ties can repeat an edge: 1, 1, 1, 5 in 2 bins gives 1, 1, 5.
            edges = kernels::quantiles_linear(x, levels);
        } else if (!empty) {
            // Minimum 2 and maximum 10 in 4 bins give 2, 4, 6, 8, 10; a constant column gives
            // equal edges.
            edges = kernels::linspace(present.min, present.max, bins + 1);
        }
    }
    if (empty) vellix::raise<vellix::ValueError>("Cannot compute bin edges: there are no values to bin");
    return edges;
}

// Edges of a one-column cluster frame, computed on the cluster: only the edges travel.
std::vector<double> cluster_edges(py::handle frame, std::size_t bins, bool quantile, py::handle orvo) {
    std::vector<double> edges;
    if (quantile) {
        const std::vector<double> levels = quantile_levels(bins);
        edges =
            vellix::on_cluster(py::reinterpret_borrow<py::object>(orvo), [&](vellix::ClusterFrames& frames) {
                // frame.quantile(prob=levels, combine_method="interpolate"): one row per level, the
                // column's quantile beside it
                py::object result = frames.keep(
                    frame.attr("quantile")("prob"_a = py::cast(levels), "combine_method"_a = "interpolate"));
                // Column 0 holds the levels, so position 1 is read, and the result leaves the
                // callback as plain doubles.
                py::object table = result.attr("as_data_frame")();
                py::object column = table.attr("iloc")[py::make_tuple(vellix::whole(), 1)];
                return py::cast<std::vector<double>>(column.attr("tolist")());
            });
    } else {
        const double lo = py::cast<double>(frame.attr("min")());
        const double hi = py::cast<double>(frame.attr("max")());
        edges = kernels::linspace(lo, hi, bins + 1);
    }
    // There is no count of present values here as in `local_edges`; a NaN among the edges signals
    // a column without values and leads to the same error.
    for (double e : edges)
        if (std::isnan(e))
            vellix::raise<vellix::ValueError>("Cannot compute bin edges: there are no values to bin");
    return edges;
}

// `orvo` decides what `values` must be: a one-column cluster frame when given, a local column when
// None. Any `bin_type` other than "quantile" selects evenly spaced edges.
py::object get_bins(py::object values, py::object n_bins, py::object bin_type, py::object orvo) {
    const std::size_t bins = checked_bin_count(n_bins);
    const bool quantile = py::str(bin_type).cast<std::string>() == "quantile";
    if (!orvo.is_none()) return edges_series(cluster_edges(values, bins, quantile, orvo));
    return edges_series(local_edges(values, bins, quantile));
}

// log(p / (1 - p)); infinite at 0 and 1, NaN outside [0, 1] and for NaN.
double log_odds(double rate, py::object logger) {
    if (std::isnan(rate) || rate < 0 || rate > 1) return std::numeric_limits<double>::quiet_NaN();
    if (rate == 0) return -std::numeric_limits<double>::infinity();
    // Answered before the formula, which would divide by zero here.
    if (rate == 1) return std::numeric_limits<double>::infinity();
    // A rate of 0.5 gives 0, and 0.8 gives log(4), about 1.386.
    return std::log(rate / (1 - rate));
}

}  // namespace

void register_bins(py::module_& m) {
    m.def("get_bins", &get_bins, py::arg("values"), py::arg("n_bins"), py::arg("bin_type") = "quantile",
          py::arg("orvo") = py::none(),
          "Ascending bin edges of `values` (n_bins + 1 of them) as a pandas Series labelled 0, 1, 2, ...");
    m.def("log_odds", &log_odds, py::arg("rate"), py::arg("logger") = py::none(),
          "log(rate / (1 - rate)); -inf at 0 and +inf at 1.");
}
