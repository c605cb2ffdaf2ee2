// Binning by edges and per-bin aggregates over contiguous float64 buffers.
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

#include "vellix/kernels/parallel.hpp"

namespace vellix::kernels {

// Number of entries of the ascending `sorted` that are <= v, without data-dependent branches (the
// comparisons compile to conditional moves, so random data cost no mispredictions).
inline std::size_t count_at_or_below(std::span<const double> sorted, double v) {
    if (sorted.empty()) return 0;
    const double* base = sorted.data();
    std::size_t n = sorted.size();
    while (n > 1) {
        const std::size_t half = n / 2;
        base = base[half] <= v ? base + half : base;
        n -= half;
    }
    return static_cast<std::size_t>(base - sorted.data()) + (*base <= v ? 1 : 0);
}

// Counts the sorted boundaries at or below a value in constant time: a grid of equal cells over the
// boundaries' finite range records, per cell, the smallest and largest count any value near it can
// have (one cell of slack either side absorbs rounding), so most values read their count straight from
// their cell and the rest walk the few boundaries in between.
class Binner {
  public:
    static constexpr std::size_t kCells = 4096;

    explicit Binner(std::vector<double> sorted) : sorted_(std::move(sorted)) {
        const double inf = std::numeric_limits<double>::infinity();
        double a = inf, b = -inf;
        for (double s : sorted_) {
            if (!std::isfinite(s)) continue;
            a = std::min(a, s);
            b = std::max(b, s);
        }
        if (!(a < b)) return;
        const double width = (b - a) / static_cast<double>(kCells);
        if (!(width > 0) || !std::isfinite(1 / width)) return;
        start_ = a;
        scale_ = 1 / width;
        cells_.resize(kCells);
        for (std::size_t c = 0; c < kCells; ++c) {
            const double left = c == 0 ? -inf : a + (static_cast<double>(c) - 1) * width;
            const double right = c + 1 == kCells ? inf : a + (static_cast<double>(c) + 2) * width;
            cells_[c] = {static_cast<std::uint32_t>(count_at_or_below(sorted_, left)),
                         static_cast<std::uint32_t>(count_at_or_below(sorted_, right))};
        }
    }

    // Number of boundaries <= v; `v` is not NaN.
    std::size_t operator()(double v) const {
        if (cells_.empty()) return count_at_or_below(sorted_, v);
        double position = (v - start_) * scale_;
        position = std::min(std::max(position, 0.0), static_cast<double>(kCells - 1));
        return resolve(cells_[static_cast<std::size_t>(position)], v);
    }

    static constexpr std::uint32_t kMissing = 0xFFFFFFFFu;
    static constexpr std::size_t kBlock = 512;

    // Counts for x[0, n) (n <= kBlock) into `out`, kMissing for NaN. The cells of the whole block are
    // located first, in a loop the compiler vectorises.
    void count_block(const double* x, std::size_t n, std::uint32_t* out) const {
        if (cells_.empty()) {
            for (std::size_t i = 0; i < n; ++i)
                out[i] =
                    x[i] == x[i] ? static_cast<std::uint32_t>(count_at_or_below(sorted_, x[i])) : kMissing;
            return;
        }
        std::int32_t cell[kBlock];
        const double top = static_cast<double>(kCells - 1);
        for (std::size_t i = 0; i < n; ++i) {
            double position = (x[i] - start_) * scale_;
            position = position >= 0 ? position : 0;  // NaN lands in cell 0
            position = position <= top ? position : top;
            cell[i] = static_cast<std::int32_t>(position);
        }
        for (std::size_t i = 0; i < n; ++i) {
            const double v = x[i];
            out[i] = v == v
                         ? static_cast<std::uint32_t>(resolve(cells_[static_cast<std::size_t>(cell[i])], v))
                         : kMissing;
        }
    }

  private:
    struct Cell {
        std::uint32_t lo, hi;
    };

    std::size_t resolve(Cell cell, double v) const {
        std::size_t count = cell.lo;
        while (count < cell.hi && sorted_[count] <= v) ++count;
        return count;
    }

    std::vector<double> sorted_;
    std::vector<Cell> cells_;
    double start_ = 0, scale_ = 0;
};

// The bins of ascending `edges` (at least two), outer bins open: the bin of v is the number of inner
// edges at or below it.
inline Binner edge_binner(std::span<const double> edges) {
    return Binner(std::vector<double>(edges.begin() + 1, edges.end() - 1));
}

// Bin of `v` among the ascending `edges` (at least two), outer bins open. `v` is not NaN.
inline std::size_t bin_of(std::span<const double> edges, double v) {
    return count_at_or_below(edges.subspan(1, edges.size() - 2), v);
}

// Calls fn(bin, i) for every non-missing x[i] with i in [begin, end), in order.
template <typename Fn>
void for_each_binned(std::span<const double> x, std::size_t begin, std::size_t end, const Binner& binner,
                     Fn&& fn) {
    std::uint32_t bins[Binner::kBlock];
    for (std::size_t start = begin; start < end; start += Binner::kBlock) {
        const std::size_t n = std::min(Binner::kBlock, end - start);
        binner.count_block(x.data() + start, n, bins);
        for (std::size_t i = 0; i < n; ++i)
            if (bins[i] != Binner::kMissing) fn(bins[i], start + i);
    }
}

// Number of non-missing values per bin.
inline std::vector<std::int64_t> count_per_bin(std::span<const double> x, std::span<const double> edges) {
    const std::size_t m = edges.size() - 1;
    const Binner binner = edge_binner(edges);
    std::vector<std::vector<std::int64_t>> parts(chunk_count(x.size()), std::vector<std::int64_t>(m, 0));
    for_each_chunk(x.size(), [&](std::size_t c, std::size_t begin, std::size_t end) {
        std::int64_t* counts = parts[c].data();
        for_each_binned(x, begin, end, binner, [&](std::uint32_t b, std::size_t) { ++counts[b]; });
    });
    std::vector<std::int64_t> counts(m, 0);
    for (const auto& part : parts)
        for (std::size_t b = 0; b < m; ++b) counts[b] += part[b];
    return counts;
}

// Rows, summed labels and summed predictions per bin of the prediction, over the rows whose
// prediction and label are both present.
struct RateTotals {
    std::vector<std::int64_t> count;
    std::vector<double> label_sum;
    std::vector<double> pred_sum;

    explicit RateTotals(std::size_t bins = 0) : count(bins, 0), label_sum(bins, 0.0), pred_sum(bins, 0.0) {}

    std::size_t bins() const { return count.size(); }

    void add(const RateTotals& other) {
        for (std::size_t b = 0; b < bins(); ++b) {
            count[b] += other.count[b];
            label_sum[b] += other.label_sum[b];
            pred_sum[b] += other.pred_sum[b];
        }
    }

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
    const std::size_t n = std::min(pred.size(), label.size());
    const Binner binner = edge_binner(edges);
    std::vector<RateTotals> parts(chunk_count(n), RateTotals(edges.size() - 1));
    for_each_chunk(n, [&](std::size_t c, std::size_t begin, std::size_t end) {
        RateTotals& part = parts[c];
        for_each_binned(pred, begin, end, binner, [&](std::uint32_t b, std::size_t i) {
            const double y = label[i];
            if (std::isnan(y)) return;
            ++part.count[b];
            part.label_sum[b] += y;
            part.pred_sum[b] += pred[i];
        });
    });
    RateTotals totals(edges.size() - 1);
    for (const RateTotals& part : parts) totals.add(part);
    return totals;
}

}  // namespace vellix::kernels
