// Bin edges and per-bin aggregates over contiguous float64 buffers.
//
// Bins follow edges e0 <= e1 <= ... <= em (m bins). Bin b holds e(b) <= v < e(b + 1), and the outer
// bins are open: values below e0 count in bin 0, values at or above em in bin m - 1. Missing values
// (NaN) belong to no bin. With duplicate edges the zero-width bins between them stay empty.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace vellix::kernels {

// numpy.linspace(start, stop, num) with endpoint=True, value for value.
inline std::vector<double> linspace(double start, double stop, std::size_t num) {
    std::vector<double> out(num);
    if (num == 0) return out;
    if (num == 1) {
        out[0] = start;
        return out;
    }
    const double div = static_cast<double>(num - 1);
    const double delta = stop - start;
    const double step = delta / div;
    for (std::size_t i = 0; i < num; ++i) {
        const double y = step == 0 ? (static_cast<double>(i) / div) * delta : static_cast<double>(i) * step;
        out[i] = y + start;
    }
    out[num - 1] = stop;
    return out;
}

// The non-missing values of `x`, in their order.
inline std::vector<double> non_missing(std::span<const double> x) {
    std::vector<double> out;
    out.reserve(x.size());
    for (double v : x)
        if (!std::isnan(v)) out.push_back(v);
    return out;
}

namespace detail {

// Places the order statistics at the sorted positions `ranks` (ascending, unique) of values[lo, hi),
// selecting the middle rank first so each level of the recursion partitions disjoint ranges.
inline void select_ranks(std::vector<double>& values, std::size_t lo, std::size_t hi,
                         const std::size_t* ranks, std::size_t count) {
    while (count > 0) {
        const std::size_t mid = count / 2;
        const std::size_t r = ranks[mid];
        std::nth_element(values.begin() + lo, values.begin() + r, values.begin() + hi);
        select_ranks(values, lo, r, ranks, mid);
        lo = r + 1;
        ranks += mid + 1;
        count -= mid + 1;
    }
}

}  // namespace detail

// numpy.quantile(values, levels) with the default "linear" method. `values` holds no NaN and is
// reordered in place (partially sorted), so callers pass their own copy.
inline std::vector<double> quantiles_linear(std::vector<double>& values, std::span<const double> levels) {
    const std::size_t n = values.size();
    std::vector<double> out(levels.size(), std::numeric_limits<double>::quiet_NaN());
    if (n == 0) return out;
    std::vector<std::size_t> prev(levels.size()), next(levels.size());
    std::vector<double> gamma(levels.size());
    std::vector<std::size_t> ranks;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const double virtual_index = static_cast<double>(n - 1) * levels[i];
        double previous = std::floor(virtual_index);
        gamma[i] = virtual_index - previous;
        if (virtual_index >= static_cast<double>(n - 1)) {
            prev[i] = next[i] = n - 1;
        } else if (virtual_index < 0) {
            prev[i] = next[i] = 0;
        } else {
            prev[i] = static_cast<std::size_t>(previous);
            next[i] = prev[i] + 1;
        }
        ranks.push_back(prev[i]);
        ranks.push_back(next[i]);
    }
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    detail::select_ranks(values, 0, n, ranks.data(), ranks.size());
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const double a = values[prev[i]], b = values[next[i]], t = gamma[i];
        const double diff = b - a;
        // numpy's _lerp: interpolate from the nearer end.
        out[i] = t >= 0.5 ? b - diff * (1 - t) : a + diff * t;
    }
    return out;
}

// Bin of `v` among the ascending `edges` (at least two), outer bins open. `v` is not NaN.
inline std::size_t bin_of(std::span<const double> edges, double v) {
    const std::size_t bins = edges.size() - 1;
    const auto above = std::upper_bound(edges.begin() + 1, edges.end() - 1, v);
    const std::size_t b = static_cast<std::size_t>(above - (edges.begin() + 1));
    return std::min(b, bins - 1);
}

// Number of non-missing values per bin.
inline std::vector<std::int64_t> count_per_bin(std::span<const double> x, std::span<const double> edges) {
    std::vector<std::int64_t> counts(edges.size() - 1, 0);
    for (double v : x)
        if (!std::isnan(v)) ++counts[bin_of(edges, v)];
    return counts;
}

struct BinSummary {
    std::int64_t count = 0;
    double min = std::numeric_limits<double>::quiet_NaN();
    double max = std::numeric_limits<double>::quiet_NaN();
    double mean = std::numeric_limits<double>::quiet_NaN();
    double median = std::numeric_limits<double>::quiet_NaN();
};

// Count, minimum, maximum, mean and median of the non-missing values of every bin. The values are
// gathered bin by bin into one scratch buffer (counting sort on the bin), so each bin's median is a
// selection within its own slice.
inline std::vector<BinSummary> summarize_per_bin(std::span<const double> x, std::span<const double> edges) {
    const std::size_t bins = edges.size() - 1;
    const std::vector<std::int64_t> counts = count_per_bin(x, edges);
    std::vector<std::size_t> start(bins + 1, 0);
    for (std::size_t b = 0; b < bins; ++b) start[b + 1] = start[b] + static_cast<std::size_t>(counts[b]);
    std::vector<double> gathered(start[bins]);
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (double v : x)
        if (!std::isnan(v)) gathered[fill[bin_of(edges, v)]++] = v;

    std::vector<BinSummary> out(bins);
    for (std::size_t b = 0; b < bins; ++b) {
        const auto first = gathered.begin() + static_cast<std::ptrdiff_t>(start[b]);
        const auto last = gathered.begin() + static_cast<std::ptrdiff_t>(start[b + 1]);
        const std::size_t n = start[b + 1] - start[b];
        BinSummary& s = out[b];
        s.count = counts[b];
        if (n == 0) continue;
        double lo = *first, hi = *first, sum = 0;
        for (auto it = first; it != last; ++it) {
            lo = std::min(lo, *it);
            hi = std::max(hi, *it);
            sum += *it;
        }
        s.min = lo;
        s.max = hi;
        s.mean = sum / static_cast<double>(n);
        const auto middle = first + static_cast<std::ptrdiff_t>(n / 2);
        std::nth_element(first, middle, last);
        if (n % 2 == 1) {
            s.median = *middle;
        } else {
            const double below = *std::max_element(first, middle);
            s.median = (below + *middle) / 2;
        }
    }
    return out;
}

// Rows, positive labels and summed predictions per bin of the prediction, for the rows whose
// prediction and label are both present.
struct RateTotals {
    std::vector<std::int64_t> count;
    std::vector<double> label_sum;
    std::vector<double> pred_sum;

    explicit RateTotals(std::size_t bins = 0) : count(bins, 0), label_sum(bins, 0.0), pred_sum(bins, 0.0) {}

    std::size_t bins() const { return count.size(); }

    // Bin `from` joins bin `into`; bin `from` disappears.
    void merge(std::size_t from, std::size_t into) {
        count[into] += count[from];
        label_sum[into] += label_sum[from];
        pred_sum[into] += pred_sum[from];
        count.erase(count.begin() + static_cast<std::ptrdiff_t>(from));
        label_sum.erase(label_sum.begin() + static_cast<std::ptrdiff_t>(from));
        pred_sum.erase(pred_sum.begin() + static_cast<std::ptrdiff_t>(from));
    }
};

inline RateTotals rate_totals(std::span<const double> pred, std::span<const double> label,
                              std::span<const double> edges) {
    RateTotals totals(edges.size() - 1);
    const std::size_t n = std::min(pred.size(), label.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double p = pred[i], y = label[i];
        if (std::isnan(p) || std::isnan(y)) continue;
        const std::size_t b = bin_of(edges, p);
        ++totals.count[b];
        totals.label_sum[b] += y;
        totals.pred_sum[b] += p;
    }
    return totals;
}

// Population stability contribution of one bin: (tst - trn) * ln(tst / trn).
inline double psi_term(double tst, double trn) {
    return (tst - trn) * std::log(tst / trn);
}

}  // namespace vellix::kernels
