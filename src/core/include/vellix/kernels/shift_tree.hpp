// The held-out class fractions of scikit-learn's DecisionTreeClassifier with its default settings
// (gini, best splits, no depth or leaf limits), fitted on one column with two classes, computed
// without growing the tree.
//
// Such a tree sees the fitting values as float32, sorted. Two neighbouring values are separable when
// the upper one exceeds the lower one plus 1e-7 (added in float32); a run of values that no neighbour
// gap separates is a "block". Every split falls between two blocks, at the threshold
// lower/2 + upper/2 (in double), and sends `value <= threshold` left. A node becomes a leaf only when it
// is pure (gini 0) or holds a single block: the only other stop, a best split whose improvement is
// below -2.2e-16, cannot happen, since gini never worsens by a split and the rounding error of its
// computed improvement stays below that bound. So, whichever order the splits come in:
// - a held-out value gets the class fraction of the block whose interval holds it, the intervals
//   bounded by the thresholds between neighbouring blocks (neighbouring pure blocks of one class may
//   share a leaf, which answers the same fraction);
// - missing fitting values travel together; the node holding them splits until it is pure or holds
//   nothing else (a split sending only them right has the threshold +inf, so no value follows them), so
//   a held-out missing value gets their class fraction;
// - without missing fitting values, a held-out missing value goes, at every node, to the child that
//   received more fitting rows (the right one on a tie): only that one path depends on which split is
//   best, and it is followed here with the tree's own arithmetic, first best split winning.
//
// Fractions are `class-1 count / node count` in double, as the tree stores them, so the results are
// bitwise the tree's `predict_proba(...)[:, 1]`.
#pragma once

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vellix::kernels {

namespace detail {

// Two sorted float32 neighbours closer than this are never split apart.
inline constexpr float kFeatureThreshold = 1e-7f;
// Nodes of at most this impurity are pure; a split improving by less than minus this is refused.
inline constexpr double kTreeEpsilon = DBL_EPSILON;

// An order-preserving unsigned key of a float that is not NaN.
inline std::uint32_t float_key(float v) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

inline float key_float(std::uint32_t key) {
    return std::bit_cast<float>((key & 0x80000000u) ? (key & 0x7fffffffu) : ~key);
}

// Sorts `keys` by their bits [from_bit, to_bit), stably, 11 bits a pass.
inline void radix_sort(std::vector<std::uint64_t>& keys, unsigned from_bit, unsigned to_bit) {
    constexpr unsigned kBits = 11;
    std::vector<std::uint64_t> spare(keys.size());
    std::vector<std::size_t> start(std::size_t{1} << kBits);
    for (unsigned shift = from_bit; shift < to_bit; shift += kBits) {
        const std::uint64_t mask = (std::uint64_t{1} << std::min(kBits, to_bit - shift)) - 1;
        std::fill(start.begin(), start.end(), 0);
        for (std::uint64_t k : keys) ++start[(k >> shift) & mask];
        std::size_t below = 0;
        for (std::size_t& s : start) below += std::exchange(s, below);
        for (std::uint64_t k : keys) spare[start[(k >> shift) & mask]++] = k;
        keys.swap(spare);
    }
}

// 1 - (c0² + c1²) / n², summed in the tree's order.
inline double gini(double c0, double c1) {
    double sq = 0.0;
    sq += c0 * c0;
    sq += c1 * c1;
    const double n = c0 + c1;
    return 1.0 - sq / (n * n);
}

}  // namespace detail

struct ShiftScores {
    std::vector<double> scores;        // per held-out row, in the order given
    std::vector<std::uint8_t> labels;  // 1: a row of the first dataset
};

// `values` holds the rows of the first dataset (positions below `first_rows`, class 1) followed by those of
// the second (class 0). The tree is fitted on the rows at order[0, fit_size) and scores the rows at
// order[fit_size, n). Raises std::invalid_argument where the tree could not be fitted or used: no row
// to fit on, an infinite value (also one too large for float32), fitting rows of a single class.
inline ShiftScores one_column_tree_scores(std::span<const double> values, std::size_t first_rows,
                                          std::span<const std::int64_t> order, std::size_t fit_size) {
    using detail::kFeatureThreshold;
    const std::size_t n = values.size();
    if (order.size() != n || fit_size > n || first_rows > n)
        throw std::invalid_argument("The split does not match the rows");
    if (fit_size == 0) throw std::invalid_argument("There are no rows to fit the tree on");
    const std::size_t held = n - fit_size;
    constexpr std::uint32_t kFitting = 0xffffffffu;
    if (held >= kFitting) throw std::invalid_argument("Too many held-out rows");

    // Each row's place among the held-out rows, or kFitting; then one pass in row order (the values are
    // read in sequence, not in the split's random order).
    std::vector<std::uint32_t> place(n, kFitting);
    for (std::size_t p = fit_size; p < n; ++p) {
        const std::int64_t i = order[p];
        if (i < 0 || static_cast<std::size_t>(i) >= n || place[static_cast<std::size_t>(i)] != kFitting)
            throw std::invalid_argument("The split is not a permutation of the rows");
        place[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(p - fit_size);
    }
    ShiftScores out;
    out.scores.resize(held);
    out.labels.resize(held);
    // Fitting values: each one's key with its class in the lowest bit. Held-out values: each one's key
    // with its place in the lowest 32 bits; the missing ones by place.
    std::vector<std::uint64_t> keyed, places;
    std::vector<std::uint32_t> missing_places;
    keyed.reserve(fit_size);
    places.reserve(held);
    double missing[2] = {0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i) {
        const float v = static_cast<float>(values[i]);
        if (std::isinf(v))
            throw std::invalid_argument("The column holds an infinite value or one too large for float32");
        const unsigned label = i < first_rows ? 1u : 0u;
        const std::uint32_t at = place[i];
        if (at == kFitting) {
            if (std::isnan(v))
                missing[label] += 1.0;
            else
                keyed.push_back((std::uint64_t{detail::float_key(v)} << 1) | label);
        } else {
            out.labels[at] = static_cast<std::uint8_t>(label);
            if (std::isnan(v))
                missing_places.push_back(at);
            else
                places.push_back((std::uint64_t{detail::float_key(v)} << 32) | at);
        }
    }
    detail::radix_sort(keyed, 0, 33);

    struct Block {
        float lo, hi;
        double count[2];
    };
    std::vector<Block> blocks;
    for (std::uint64_t k : keyed) {
        const float v = detail::key_float(static_cast<std::uint32_t>(k >> 1));
        const unsigned label = static_cast<unsigned>(k & 1u);
        // float + float stays float: the tree adds the threshold in float32.
        const float reach = blocks.empty() ? 0.0f : blocks.back().hi + kFeatureThreshold;
        if (blocks.empty() || !(v <= reach)) blocks.push_back(Block{v, v, {0.0, 0.0}});
        blocks.back().hi = v;
        blocks.back().count[label] += 1.0;
    }
    double total[2] = {missing[0], missing[1]};
    for (const Block& b : blocks) total[0] += b.count[0], total[1] += b.count[1];
    if (total[0] == 0.0 || total[1] == 0.0)
        throw std::invalid_argument("The fitting rows hold a single dataset; the tree has a single class");

    const std::size_t nb = blocks.size();
    std::vector<double> thresholds(nb > 0 ? nb - 1 : 0), fractions(nb);
    for (std::size_t i = 0; i + 1 < nb; ++i)
        thresholds[i] = static_cast<double>(blocks[i].hi) / 2.0 + static_cast<double>(blocks[i + 1].lo) / 2.0;
    for (std::size_t i = 0; i < nb; ++i)
        fractions[i] = blocks[i].count[1] / (blocks[i].count[0] + blocks[i].count[1]);

    const bool fit_missing = missing[0] + missing[1] > 0.0;
    // The score of a held-out missing value (computed only when one is met).
    double missing_score = std::numeric_limits<double>::quiet_NaN();
    bool missing_known = false;
    auto score_missing = [&]() -> double {
        if (missing_known) return missing_score;
        missing_known = true;
        if (fit_missing) return missing_score = missing[1] / (missing[0] + missing[1]);
        // The path of the larger children, split by split as the tree chooses them.
        std::vector<double> below0(nb + 1, 0.0), below1(nb + 1, 0.0);
        for (std::size_t i = 0; i < nb; ++i) {
            below0[i + 1] = below0[i] + blocks[i].count[0];
            below1[i + 1] = below1[i] + blocks[i].count[1];
        }
        const double all = static_cast<double>(fit_size);
        std::size_t a = 0, b = nb;
        double impurity = detail::gini(below0[nb], below1[nb]);
        for (;;) {
            const double c0 = below0[b] - below0[a], c1 = below1[b] - below1[a], size = c0 + c1;
            if (size < 2.0 || impurity <= detail::kTreeEpsilon || b - a < 2) break;
            double best = -std::numeric_limits<double>::infinity();
            std::size_t cut = b;
            for (std::size_t k = a + 1; k < b; ++k) {
                const double l0 = below0[k] - below0[a], l1 = below1[k] - below1[a];
                const double r0 = c0 - l0, r1 = c1 - l1;
                const double proxy = -((r0 + r1) * detail::gini(r0, r1)) - ((l0 + l1) * detail::gini(l0, l1));
                if (proxy > best) best = proxy, cut = k;
            }
            const double l0 = below0[cut] - below0[a], l1 = below1[cut] - below1[a];
            const double r0 = c0 - l0, r1 = c1 - l1, left = l0 + l1, right = r0 + r1;
            const double left_impurity = detail::gini(l0, l1), right_impurity = detail::gini(r0, r1);
            const double improvement =
                (size / all) * (impurity - (right / size * right_impurity) - (left / size * left_impurity));
            if (improvement + detail::kTreeEpsilon < 0.0) break;
            if (left > right)
                b = cut, impurity = left_impurity;
            else
                a = cut, impurity = right_impurity;
        }
        const double c1 = below1[b] - below1[a];
        return missing_score = c1 / (c1 + below0[b] - below0[a]);
    };

    // Held-out values in ascending order, walked along the blocks' intervals.
    for (std::uint32_t at : missing_places) out.scores[at] = score_missing();
    if (nb == 0) {
        // Every fitting value is missing: the root is the only leaf.
        for (std::uint64_t k : places) out.scores[k & 0xffffffffu] = missing[1] / (missing[0] + missing[1]);
        return out;
    }
    detail::radix_sort(places, 32, 64);
    std::size_t block = 0;
    for (std::uint64_t k : places) {
        const double x = detail::key_float(static_cast<std::uint32_t>(k >> 32));
        while (block + 1 < nb && !(x <= thresholds[block])) ++block;
        out.scores[k & 0xffffffffu] = fractions[block];
    }
    return out;
}

// Held-out rows counted per distinct score, highest score first: scores[i] was given to first[i] rows of
// the first dataset and second[i] rows of the second.
struct ScoreCounts {
    std::vector<double> scores, first, second;
};

inline ScoreCounts count_per_score(const ShiftScores& held_out) {
    std::unordered_map<double, std::pair<double, double>> counts;
    for (std::size_t i = 0; i < held_out.scores.size(); ++i) {
        auto& [first, second] = counts[held_out.scores[i]];
        (held_out.labels[i] ? first : second) += 1.0;
    }
    std::vector<double> scores;
    scores.reserve(counts.size());
    for (const auto& entry : counts) scores.push_back(entry.first);
    std::sort(scores.begin(), scores.end(), std::greater<>());
    ScoreCounts out;
    for (double s : scores) {
        out.scores.push_back(s);
        out.first.push_back(counts[s].first);
        out.second.push_back(counts[s].second);
    }
    return out;
}

}  // namespace vellix::kernels
