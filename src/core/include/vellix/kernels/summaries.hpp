// Count, minimum, maximum, mean and median of the values of every bin.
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
#include "vellix/kernels/quantiles.hpp"

namespace vellix::kernels {

struct BinSummary {
    std::int64_t count = 0;
    double min = std::numeric_limits<double>::quiet_NaN();
    double max = std::numeric_limits<double>::quiet_NaN();
    double mean = std::numeric_limits<double>::quiet_NaN();
    double median = std::numeric_limits<double>::quiet_NaN();
};

// One binning pass gives each bin's count, extremes and sum. The bins are consecutive ranges of the
// sorted values, so a bin's median is an order statistic of all values, at the rank of its middle:
// one further pass finds every bin's median at once, without gathering the bins' values.
inline std::vector<BinSummary> summarize_per_bin(std::span<const double> x, std::span<const double> edges) {
    const std::size_t m = edges.size() - 1;
    const Binner binner = edge_binner(edges);
    const double inf = std::numeric_limits<double>::infinity();
    struct ChunkTotals {
        std::vector<std::int64_t> count;
        std::vector<double> min, max, sum;
    };
    std::vector<ChunkTotals> parts(chunk_count(x.size()));
    for_each_chunk(x.size(), [&](std::size_t c, std::size_t begin, std::size_t end) {
        ChunkTotals part{std::vector<std::int64_t>(m, 0), std::vector<double>(m, inf),
                         std::vector<double>(m, -inf), std::vector<double>(m, 0.0)};
        for_each_binned(x, begin, end, binner, [&](std::uint32_t b, std::size_t i) {
            const double v = x[i];
            ++part.count[b];
            part.min[b] = std::min(part.min[b], v);
            part.max[b] = std::max(part.max[b], v);
            part.sum[b] += v;
        });
        parts[c] = std::move(part);
    });

    std::vector<BinSummary> out(m);
    std::vector<double> sums(m, 0.0);
    for (const ChunkTotals& part : parts) {
        for (std::size_t b = 0; b < m; ++b) {
            if (part.count[b] == 0) continue;
            BinSummary& s = out[b];
            s.min = s.count ? std::min(s.min, part.min[b]) : part.min[b];
            s.max = s.count ? std::max(s.max, part.max[b]) : part.max[b];
            s.count += part.count[b];
            sums[b] += part.sum[b];
        }
    }

    std::vector<std::size_t> ranks;
    std::size_t below = 0;
    for (std::size_t b = 0; b < m; ++b) {
        const auto n = static_cast<std::size_t>(out[b].count);
        if (n == 0) continue;
        out[b].mean = sums[b] / static_cast<double>(n);
        ranks.push_back(below + (n - 1) / 2);
        ranks.push_back(below + n / 2);
        below += n;
    }
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    const std::vector<double> values = detail::order_statistics(x, below, ranks);
    auto at = [&](std::size_t rank) { return detail::value_at_rank(ranks, values, rank); };
    below = 0;
    for (std::size_t b = 0; b < m; ++b) {
        const auto n = static_cast<std::size_t>(out[b].count);
        if (n == 0) continue;
        const double lower = at(below + (n - 1) / 2), upper = at(below + n / 2);
        out[b].median = n % 2 == 1 ? lower : (lower + upper) / 2;
        below += n;
    }
    return out;
}

}  // namespace vellix::kernels
