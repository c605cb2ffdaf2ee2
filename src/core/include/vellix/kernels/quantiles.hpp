// Quantiles as numpy computes them by default ("linear" method), and evenly spaced values.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "vellix/kernels/binning.hpp"
#include "vellix/kernels/parallel.hpp"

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

// Count, minimum and maximum of the non-missing values.
struct Extent {
    std::size_t count = 0;
    double min = std::numeric_limits<double>::quiet_NaN();
    double max = std::numeric_limits<double>::quiet_NaN();
};

inline Extent extent(std::span<const double> x) {
    std::vector<Extent> parts(chunk_count(x.size()));
    for_each_chunk(x.size(), [&](std::size_t c, std::size_t begin, std::size_t end) {
        Extent e;
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (std::size_t i = begin; i < end; ++i) {
            const double v = x[i];
            if (std::isnan(v)) continue;
            ++e.count;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        if (e.count) e.min = lo, e.max = hi;
        parts[c] = e;
    });
    Extent all;
    for (const Extent& e : parts) {
        if (!e.count) continue;
        all.min = all.count ? std::min(all.min, e.min) : e.min;
        all.max = all.count ? std::max(all.max, e.max) : e.max;
        all.count += e.count;
    }
    return all;
}

namespace detail {

// Places the order statistics at the sorted positions `ranks` (ascending, unique) of values[lo, hi),
// selecting the middle rank first so each level of the recursion partitions disjoint ranges.
inline void select_ranks(std::vector<double>& values, std::size_t lo, std::size_t hi,
                         const std::size_t* ranks, std::size_t count) {
    while (count > 0) {
        const std::size_t mid = count / 2;
        const std::size_t r = ranks[mid];
        std::nth_element(values.begin() + static_cast<std::ptrdiff_t>(lo),
                         values.begin() + static_cast<std::ptrdiff_t>(r),
                         values.begin() + static_cast<std::ptrdiff_t>(hi));
        select_ranks(values, lo, r, ranks, mid);
        lo = r + 1;
        ranks += mid + 1;
        count -= mid + 1;
    }
}

// The values at sorted positions `ranks` (ascending, unique) of the non-missing values of `x`, by
// copying them all and selecting.
inline std::vector<double> order_statistics_by_copy(std::span<const double> x,
                                                    const std::vector<std::size_t>& ranks) {
    std::vector<double> values;
    values.reserve(x.size());
    for (double v : x)
        if (!std::isnan(v)) values.push_back(v);
    select_ranks(values, 0, values.size(), ranks.data(), ranks.size());
    std::vector<double> out;
    for (std::size_t r : ranks) out.push_back(values[r]);
    return out;
}

inline std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The same order statistics in one pass over `x`: a sorted random sample brackets every wanted rank
// with a value interval that holds it with near certainty; the pass counts the values below each
// interval and gathers those inside, and a selection within the gathered values finishes the job.
// Should a bracket miss (or the sample be unusable), the plain copy-and-select answers.
inline std::vector<double> order_statistics(std::span<const double> x, std::size_t present,
                                            const std::vector<std::size_t>& ranks) {
    if (present < (std::size_t{1} << 16) || ranks.empty()) return order_statistics_by_copy(x, ranks);
    const std::size_t wanted = std::min<std::size_t>(std::size_t{1} << 16, present / 16);

    std::vector<double> sample;
    sample.reserve(wanted);
    std::uint64_t state = 0x5EED;
    for (std::size_t tries = 0; sample.size() < wanted && tries < 4 * wanted; ++tries) {
        const double v = x[splitmix64(state) % x.size()];
        if (!std::isnan(v)) sample.push_back(v);
    }
    if (sample.size() < wanted) return order_statistics_by_copy(x, ranks);
    std::sort(sample.begin(), sample.end());

    // Brackets [lo, hi] per rank, merged where they overlap; `owner[k]` is the bracket of rank k.
    const double inf = std::numeric_limits<double>::infinity();
    const double s = static_cast<double>(wanted);
    std::vector<double> lo, hi;
    std::vector<std::size_t> owner;
    for (std::size_t r : ranks) {
        const double f = static_cast<double>(r) / static_cast<double>(present - 1);
        const double j = f * (s - 1);
        const double margin = 4 * std::sqrt(s * f * (1 - f)) + 8;
        const double a = j - margin < 0 ? -inf : sample[static_cast<std::size_t>(j - margin)];
        const double b = j + margin >= s - 1 ? inf : sample[static_cast<std::size_t>(j + margin) + 1];
        if (!lo.empty() && a <= hi.back()) {
            hi.back() = std::max(hi.back(), b);
        } else {
            lo.push_back(a);
            hi.push_back(b);
        }
        owner.push_back(lo.size() - 1);
    }
    const std::size_t brackets = lo.size();

    // Boundaries lo0, just-above-hi0, lo1, ...: an odd count at or below a value puts it inside a
    // bracket, an even one in the gap before the next.
    std::vector<double> boundaries;
    for (std::size_t k = 0; k < brackets; ++k) {
        boundaries.push_back(lo[k]);
        if (hi[k] < inf) boundaries.push_back(std::nextafter(hi[k], inf));
    }
    const Binner binner(boundaries);

    // Per chunk: values in each gap (below a bracket, above the previous one) and inside each bracket.
    const std::size_t chunks = chunk_count(x.size());
    std::vector<std::vector<std::size_t>> gaps(chunks, std::vector<std::size_t>(brackets + 1, 0));
    std::vector<std::vector<std::vector<double>>> inside(chunks, std::vector<std::vector<double>>(brackets));
    for_each_chunk(x.size(), [&](std::size_t c, std::size_t begin, std::size_t end) {
        std::size_t* gap = gaps[c].data();
        std::vector<double>* within = inside[c].data();
        for_each_binned(x, begin, end, binner, [&](std::uint32_t count, std::size_t i) {
            if (count % 2 == 1) {
                within[count / 2].push_back(x[i]);
            } else {
                ++gap[count / 2];
            }
        });
    });
    std::vector<std::vector<double>> gathered(brackets);
    std::vector<std::size_t> below(brackets, 0);
    std::size_t running = 0;
    for (std::size_t k = 0; k < brackets; ++k) {
        std::size_t size = 0;
        for (std::size_t c = 0; c < chunks; ++c) {
            running += gaps[c][k];
            size += inside[c][k].size();
        }
        below[k] = running;
        gathered[k].reserve(size);
        for (std::size_t c = 0; c < chunks; ++c) {
            gathered[k].insert(gathered[k].end(), inside[c][k].begin(), inside[c][k].end());
            std::vector<double>().swap(inside[c][k]);
        }
        running += size;
    }

    std::vector<std::vector<std::size_t>> local(brackets);
    for (std::size_t i = 0; i < ranks.size(); ++i) {
        const std::size_t k = owner[i];
        if (ranks[i] < below[k] || ranks[i] >= below[k] + gathered[k].size())
            return order_statistics_by_copy(x, ranks);
        local[k].push_back(ranks[i] - below[k]);
    }
    for_each_chunk(
        brackets,
        [&](std::size_t k, std::size_t, std::size_t) {
            select_ranks(gathered[k], 0, gathered[k].size(), local[k].data(), local[k].size());
        },
        1);
    std::vector<double> out;
    for (std::size_t i = 0; i < ranks.size(); ++i)
        out.push_back(gathered[owner[i]][ranks[i] - below[owner[i]]]);
    return out;
}

// The value of `rank` among `values`, the order statistics at the sorted `ranks`.
inline double value_at_rank(const std::vector<std::size_t>& ranks, const std::vector<double>& values,
                            std::size_t rank) {
    return values[static_cast<std::size_t>(std::lower_bound(ranks.begin(), ranks.end(), rank) -
                                           ranks.begin())];
}

}  // namespace detail

// numpy.quantile(non-missing values of x, levels) with the default "linear" method; NaN for every
// level when no value is present. `x` is only read.
inline std::vector<double> quantiles_linear(std::span<const double> x, std::span<const double> levels) {
    const std::size_t n = extent(x).count;
    std::vector<double> out(levels.size(), std::numeric_limits<double>::quiet_NaN());
    if (n == 0) return out;
    std::vector<std::size_t> prev(levels.size()), next(levels.size());
    std::vector<double> gamma(levels.size());
    std::vector<std::size_t> ranks;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const double virtual_index = static_cast<double>(n - 1) * levels[i];
        const double previous = std::floor(virtual_index);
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
    const std::vector<double> values = detail::order_statistics(x, n, ranks);
    auto at = [&](std::size_t rank) { return detail::value_at_rank(ranks, values, rank); };
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const double a = at(prev[i]), b = at(next[i]), t = gamma[i];
        const double diff = b - a;
        // numpy's _lerp: interpolate from the nearer end.
        out[i] = t >= 0.5 ? b - diff * (1 - t) : a + diff * t;
    }
    return out;
}

}  // namespace vellix::kernels
