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

// A row's place when it fits the tree rather than being held out.
inline constexpr std::uint32_t kFitting = 0xffffffffu;

// Each row's place among the held-out rows order[fit_size, n), or kFitting.
inline std::vector<std::uint32_t> held_out_places(std::span<const std::int64_t> order, std::size_t fit_size) {
    const std::size_t n = order.size();
    std::vector<std::uint32_t> place(n, kFitting);
    for (std::size_t p = fit_size; p < n; ++p) {
        const std::int64_t i = order[p];
        if (i < 0 || static_cast<std::size_t>(i) >= n || place[static_cast<std::size_t>(i)] != kFitting)
            throw std::invalid_argument("The split is not a permutation of the rows");
        place[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(p - fit_size);
    }
    return place;
}

// The rows as float32 keys, read once in row order (in sequence, not in the split's random order).
struct KeyedRows {
    std::vector<std::uint64_t> fitting;   // each fitting value's key, its class in the lowest bit
    std::vector<std::uint64_t> held_out;  // each held-out value's key, its place in the lowest 32 bits
    std::vector<std::uint32_t> held_out_missing;  // the places of held-out missing values
    double missing[2] = {0.0, 0.0};               // fitting rows with a missing value, per class
};

// Reads the values the way the tree sees them; each held-out row's class goes to labels[place].
inline KeyedRows keyed_rows(std::span<const double> values, std::size_t first_rows,
                            const std::vector<std::uint32_t>& place, std::vector<std::uint8_t>& labels) {
    const std::size_t n = values.size(), held = labels.size();
    KeyedRows rows;
    rows.fitting.reserve(n - held);
    rows.held_out.reserve(held);
    for (std::size_t i = 0; i < n; ++i) {
        const float v = static_cast<float>(values[i]);
        if (std::isinf(v))
            throw std::invalid_argument("The column holds an infinite value or one too large for float32");
        const unsigned label = i < first_rows ? 1u : 0u;
        const std::uint32_t at = place[i];
        if (at == kFitting) {
            if (std::isnan(v))
                rows.missing[label] += 1.0;
            else
                rows.fitting.push_back((std::uint64_t{float_key(v)} << 1) | label);
        } else {
            labels[at] = static_cast<std::uint8_t>(label);
            if (std::isnan(v))
                rows.held_out_missing.push_back(at);
            else
                rows.held_out.push_back((std::uint64_t{float_key(v)} << 32) | at);
        }
    }
    return rows;
}

// A run of sorted fitting values that no neighbour gap separates, with its rows per class.
struct Block {
    float lo, hi;
    double count[2];
};

// Sorts the fitting keys and groups their values into blocks, in ascending order.
inline std::vector<Block> fitting_blocks(std::vector<std::uint64_t>& fitting) {
    radix_sort(fitting, 0, 33);
    std::vector<Block> blocks;
    for (std::uint64_t k : fitting) {
        const float v = key_float(static_cast<std::uint32_t>(k >> 1));
        const unsigned label = static_cast<unsigned>(k & 1u);
        // float + float stays float: the tree adds the threshold in float32.
        const float reach = blocks.empty() ? 0.0f : blocks.back().hi + kFeatureThreshold;
        if (blocks.empty() || !(v <= reach)) blocks.push_back(Block{v, v, {0.0, 0.0}});
        blocks.back().hi = v;
        blocks.back().count[label] += 1.0;
    }
    return blocks;
}

// A tree fitted on rows of a single class cannot tell the datasets apart.
inline void require_both_classes(const std::vector<Block>& blocks, const double (&missing)[2]) {
    double total[2] = {missing[0], missing[1]};
    for (const Block& b : blocks) total[0] += b.count[0], total[1] += b.count[1];
    if (total[0] == 0.0 || total[1] == 0.0)
        throw std::invalid_argument("The fitting rows hold a single dataset; the tree has a single class");
}

// The class counts of any run of neighbouring blocks, from running sums over them.
class BlockCounts {
  public:
    explicit BlockCounts(const std::vector<Block>& blocks)
        : below0_(blocks.size() + 1, 0.0), below1_(blocks.size() + 1, 0.0) {
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            below0_[i + 1] = below0_[i] + blocks[i].count[0];
            below1_[i + 1] = below1_[i] + blocks[i].count[1];
        }
    }
    // Rows of class 0 and class 1 in the blocks [a, b).
    double zeros(std::size_t a, std::size_t b) const { return below0_[b] - below0_[a]; }
    double ones(std::size_t a, std::size_t b) const { return below1_[b] - below1_[a]; }

  private:
    std::vector<double> below0_, below1_;
};

// Where the tree splits the node holding the blocks [a, b): the first cut of the best impurity proxy.
inline std::size_t best_cut(const BlockCounts& counts, std::size_t a, std::size_t b) {
    const double c0 = counts.zeros(a, b), c1 = counts.ones(a, b);
    double best = -std::numeric_limits<double>::infinity();
    std::size_t cut = b;
    for (std::size_t k = a + 1; k < b; ++k) {
        const double l0 = counts.zeros(a, k), l1 = counts.ones(a, k);
        const double r0 = c0 - l0, r1 = c1 - l1;
        const double proxy = -((r0 + r1) * gini(r0, r1)) - ((l0 + l1) * gini(l0, l1));
        if (proxy > best) best = proxy, cut = k;
    }
    return cut;
}

// The class fraction of the leaf a held-out missing value reaches when no fitting value is missing: the
// path of the larger children, split by split as the tree chooses them.
inline double larger_children_fraction(const std::vector<Block>& blocks, std::size_t fit_size) {
    const BlockCounts counts(blocks);
    const double all = static_cast<double>(fit_size);
    std::size_t a = 0, b = blocks.size();
    double impurity = gini(counts.zeros(0, b), counts.ones(0, b));
    for (;;) {
        const double c0 = counts.zeros(a, b), c1 = counts.ones(a, b), size = c0 + c1;
        if (size < 2.0 || impurity <= kTreeEpsilon || b - a < 2) break;
        const std::size_t cut = best_cut(counts, a, b);
        const double l0 = counts.zeros(a, cut), l1 = counts.ones(a, cut);
        const double r0 = c0 - l0, r1 = c1 - l1, left = l0 + l1, right = r0 + r1;
        const double left_impurity = gini(l0, l1), right_impurity = gini(r0, r1);
        const double improvement =
            (size / all) * (impurity - (right / size * right_impurity) - (left / size * left_impurity));
        if (improvement + kTreeEpsilon < 0.0) break;
        if (left > right)
            b = cut, impurity = left_impurity;
        else
            a = cut, impurity = right_impurity;
    }
    const double c1 = counts.ones(a, b);
    return c1 / (c1 + counts.zeros(a, b));
}

// The score of a held-out missing value: the class fraction of the missing fitting values when there are
// any (they end in a leaf that is pure or holds them alone).
inline double missing_value_score(const std::vector<Block>& blocks, const double (&missing)[2],
                                  std::size_t fit_size) {
    if (missing[0] + missing[1] > 0.0) return missing[1] / (missing[0] + missing[1]);
    return larger_children_fraction(blocks, fit_size);
}

// Scores the held-out values: in ascending order, walked along the blocks' intervals, each interval
// bounded by the thresholds between neighbouring blocks.
inline void score_present_values(const std::vector<Block>& blocks, std::vector<std::uint64_t>& held_out,
                                 std::vector<double>& scores) {
    const std::size_t nb = blocks.size();
    std::vector<double> thresholds(nb - 1), fractions(nb);
    for (std::size_t i = 0; i + 1 < nb; ++i)
        thresholds[i] = static_cast<double>(blocks[i].hi) / 2.0 + static_cast<double>(blocks[i + 1].lo) / 2.0;
    for (std::size_t i = 0; i < nb; ++i)
        fractions[i] = blocks[i].count[1] / (blocks[i].count[0] + blocks[i].count[1]);
    radix_sort(held_out, 32, 64);
    std::size_t block = 0;
    for (std::uint64_t k : held_out) {
        const double x = key_float(static_cast<std::uint32_t>(k >> 32));
        while (block + 1 < nb && !(x <= thresholds[block])) ++block;
        scores[k & 0xffffffffu] = fractions[block];
    }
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
    const std::size_t n = values.size();
    if (order.size() != n || fit_size > n || first_rows > n)
        throw std::invalid_argument("The split does not match the rows");
    if (fit_size == 0) throw std::invalid_argument("There are no rows to fit the tree on");
    const std::size_t held = n - fit_size;
    if (held >= detail::kFitting) throw std::invalid_argument("Too many held-out rows");

    const std::vector<std::uint32_t> place = detail::held_out_places(order, fit_size);
    ShiftScores out;
    out.scores.resize(held);
    out.labels.resize(held);
    detail::KeyedRows rows = detail::keyed_rows(values, first_rows, place, out.labels);
    const std::vector<detail::Block> blocks = detail::fitting_blocks(rows.fitting);
    detail::require_both_classes(blocks, rows.missing);

    if (!rows.held_out_missing.empty()) {
        const double score = detail::missing_value_score(blocks, rows.missing, fit_size);
        for (std::uint32_t at : rows.held_out_missing) out.scores[at] = score;
    }
    if (blocks.empty()) {
        // Every fitting value is missing: the root is the only leaf.
        const double root = rows.missing[1] / (rows.missing[0] + rows.missing[1]);
        for (std::uint64_t k : rows.held_out) out.scores[k & 0xffffffffu] = root;
        return out;
    }
    detail::score_present_values(blocks, rows.held_out, out.scores);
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
