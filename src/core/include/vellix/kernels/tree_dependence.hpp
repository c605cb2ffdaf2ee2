// Partial dependence and individual curves of tree ensembles, by one walk per row and tree.
//
// Setting one feature of a row to each of G grid values and predicting every copy visits, in every
// tree, the same nodes until the first split on that feature. One walk per row and tree therefore
// follows the row's own values wherever a split reads another column, and both branches only where a
// split reads one of the feature's columns, carrying along the grid values that go each way; each
// leaf reached adds its values to the grid values that reached it. The cost is rows x trees x (depth +
// leaves reached) instead of rows x grid x trees x depth.
//
// The answer for one row and grid value is the ensemble's raw sum exactly as its own prediction loop
// forms it: a start value per output, then every tree's `scale * leaf value` added in tree order, then
// one division (the number of trees of an averaging forest, else 1). Rows are independent, so the
// answer does not depend on how rows are split among threads. Compile without floating-point
// contraction (-ffp-contract=off): `acc += scale * v` must round the product before the sum.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "vellix/kernels/parallel.hpp"

namespace vellix::kernels {

// Element i of a strided buffer of T (a field of an array of records), read without alignment needs.
template <typename T>
struct Strided {
    const std::byte* base = nullptr;
    std::ptrdiff_t stride = sizeof(T);

    T operator[](std::size_t i) const {
        T v;
        std::memcpy(&v, base + static_cast<std::ptrdiff_t>(i) * stride, sizeof(T));
        return v;
    }
};

// A tree of the classic layout: per node its children (left == -1 at a leaf), split column,
// threshold and side for missing values; `values` holds `outputs` values per node, `value_stride`
// apart, added to outputs first_output, first_output + 1, ...
//
// The walk reads the nodes from `packed`, a copy `pack()` makes of the fields it needs, 24 bytes a node
// instead of the fitted tree's wider records: a left child, stored next to its parent, is then mostly
// in the cache line already read.
struct ThresholdTree {
    Strided<std::int64_t> left, right, feature;
    Strided<double> threshold;
    Strided<std::uint8_t> missing_left;
    // false: a missing value is compared like any other (and so goes right), as the boosting stages'
    // own prediction loop does.
    bool routes_missing = true;
    const double* values = nullptr;
    std::size_t value_stride = 1;
    std::size_t outputs = 1;
    std::size_t first_output = 0;
    double scale = 1.0;
    std::size_t nodes = 0;

    struct Node {
        double threshold;
        std::int32_t left, right, feature;
        std::uint8_t missing_left;
    };
    std::vector<Node> packed;

    bool is_leaf(std::size_t node) const { return packed[node].left == -1; }
    std::size_t left_of(std::size_t node) const { return static_cast<std::size_t>(packed[node].left); }
    std::size_t right_of(std::size_t node) const { return static_cast<std::size_t>(packed[node].right); }
    std::size_t column(std::size_t node) const { return static_cast<std::size_t>(packed[node].feature); }
    double leaf_value(std::size_t node, std::size_t j) const { return values[node * value_stride + j]; }

    template <typename X>
    bool goes_left(std::size_t node, X x) const {
        const Node& n = packed[node];
        if (routes_missing && std::isnan(x)) return n.missing_left != 0;
        return static_cast<double>(x) <= n.threshold;
    }

    // Children and split columns inside the tree and the row; then the packed copy of the nodes.
    bool valid(std::size_t columns) {
        constexpr std::int64_t most = INT32_MAX;
        if (nodes > static_cast<std::size_t>(most)) return false;
        for (std::size_t i = 0; i < nodes; ++i) {
            if (left[i] == -1) continue;
            const std::int64_t l = left[i], r = right[i], f = feature[i];
            if (l < 0 || r < 0 || static_cast<std::size_t>(l) >= nodes ||
                static_cast<std::size_t>(r) >= nodes || f < 0 || static_cast<std::size_t>(f) >= columns ||
                f > most)
                return false;
        }
        packed.resize(nodes);
        for (std::size_t i = 0; i < nodes; ++i) {
            const bool leaf = left[i] == -1;
            packed[i] = {threshold[i], leaf ? -1 : static_cast<std::int32_t>(left[i]),
                         leaf ? -1 : static_cast<std::int32_t>(right[i]),
                         leaf ? 0 : static_cast<std::int32_t>(feature[i]), missing_left[i]};
        }
        return true;
    }
};

// A tree of the histogram boosting layout: records with a leaf flag, a numeric threshold or a
// categorical split (categories going left in a bitset of 8 words per split; categories seen in
// fitting in a bitset per categorical column), and a side for missing values and unknown categories.
struct HistogramTree {
    Strided<double> value;
    Strided<std::int64_t> feature;
    Strided<double> threshold;
    Strided<std::uint8_t> missing_left, leaf, categorical;
    Strided<std::uint32_t> left, right, bitset;
    const std::uint32_t* left_categories = nullptr;  // splits x 8
    std::size_t splits = 0;
    const std::uint32_t* known_categories = nullptr;  // categorical columns x 8
    std::size_t known = 0;
    const std::uint32_t* known_row = nullptr;  // per column: its row of known_categories
    std::size_t first_output = 0;
    std::size_t nodes = 0;
    static constexpr std::size_t outputs = 1;
    static constexpr double scale = 1.0;

    bool is_leaf(std::size_t node) const { return leaf[node] != 0; }
    std::size_t left_of(std::size_t node) const { return left[node]; }
    std::size_t right_of(std::size_t node) const { return right[node]; }
    std::size_t column(std::size_t node) const { return static_cast<std::size_t>(feature[node]); }
    double leaf_value(std::size_t node, std::size_t) const { return value[node]; }

    // A category as the prediction loop reads it: the value truncated to a byte through a 32-bit
    // integer, as the compiled cast does on this platform.
    static std::uint8_t category(double x) {
        if (!(x < 2147483648.0)) return 0;
        return static_cast<std::uint8_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(x)));
    }
    static bool in_bitset(const std::uint32_t* row, std::uint8_t c) { return (row[c / 32] >> (c % 32)) & 1u; }

    bool goes_left(std::size_t node, double x) const {
        const bool missing = missing_left[node] != 0;
        if (std::isnan(x)) return missing;
        if (categorical[node] != 0) {
            if (x < 0) return missing;
            const std::uint8_t c = category(x);
            if (in_bitset(left_categories + 8 * bitset[node], c)) return true;
            if (in_bitset(known_categories + 8 * known_row[column(node)], c)) return false;
            return missing;
        }
        return x <= threshold[node];
    }

    bool valid(std::size_t columns) {
        for (std::size_t i = 0; i < nodes; ++i) {
            if (is_leaf(i)) continue;
            const std::int64_t f = feature[i];
            if (left[i] >= nodes || right[i] >= nodes || f < 0 || static_cast<std::size_t>(f) >= columns)
                return false;
            if (categorical[i] != 0 && (bitset[i] >= splits || known_row == nullptr || known_row[f] >= known))
                return false;
        }
        return true;
    }
};

// Rows (row-major, n x m) and the feature: the columns it owns (slot[c] is the position of column c
// among them, or -1) and, per grid point, the values of those columns (points x width).
template <typename X>
struct DependenceInput {
    const X* rows = nullptr;
    std::size_t n = 0, m = 0;
    std::vector<int> slot;
    const X* grid = nullptr;
    std::size_t points = 0, width = 0;
};

// Where answer (point, row, output) goes: data[point * point_stride + row * row_stride + output *
// output_stride]; start values per output and the final divisor.
struct DependenceOutput {
    double* data = nullptr;
    std::size_t outputs = 1;
    std::ptrdiff_t point_stride = 0, row_stride = 0, output_stride = 0;
    std::vector<double> start;
    double divisor = 1.0;
};

namespace detail {
struct Pending {
    std::size_t node, begin, end;
};
}  // namespace detail

// Adds the leaf values one tree gives `row` at every grid point to acc (points x outputs).
template <typename X, typename Tree>
void walk_tree(const DependenceInput<X>& in, const Tree& tree, const X* row, std::size_t outputs, double* acc,
               std::vector<std::uint32_t>& order, std::vector<detail::Pending>& pending) {
    // `order` is any permutation of the grid points; each walk only reorders it.
    std::size_t node = 0, b = 0, e = in.points;
    pending.clear();
    for (;;) {
        if (tree.is_leaf(node)) {
            for (std::size_t j = 0; j < tree.outputs; ++j) {
                const double v = tree.scale * tree.leaf_value(node, j);
                double* slot = acc + tree.first_output + j;
                for (std::size_t p = b; p < e; ++p) slot[order[p] * outputs] += v;
            }
            if (pending.empty()) return;
            node = pending.back().node;
            b = pending.back().begin;
            e = pending.back().end;
            pending.pop_back();
            continue;
        }
        const std::size_t c = tree.column(node);
        const int s = in.slot[c];
        if (s < 0) {
            node = tree.goes_left(node, row[c]) ? tree.left_of(node) : tree.right_of(node);
            continue;
        }
        std::uint32_t* mid = std::partition(order.data() + b, order.data() + e, [&](std::uint32_t g) {
            return tree.goes_left(node, in.grid[g * in.width + static_cast<std::size_t>(s)]);
        });
        const std::size_t split = static_cast<std::size_t>(mid - order.data());
        if (split == b) {
            node = tree.right_of(node);
        } else if (split == e) {
            node = tree.left_of(node);
        } else {
            pending.push_back({tree.right_of(node), split, e});
            node = tree.left_of(node);
            e = split;
        }
    }
}

// Fills `out` for every row and grid point. `trees` in the order the ensemble adds them. Within a
// chunk of rows the trees are the outer loop, so that each tree's nodes stay in cache while the chunk
// walks it; every answer still receives its trees' values in tree order.
template <typename X, typename Tree>
void tree_dependence(const DependenceInput<X>& in, std::span<const Tree> trees, const DependenceOutput& out,
                     std::size_t chunk = 1024) {
    const std::size_t points = in.points, outputs = out.outputs, width = points * outputs;
    if (in.n == 0 || points == 0) return;
    for_each_chunk(
        in.n,
        [&](std::size_t, std::size_t begin, std::size_t end) {
            std::vector<std::uint32_t> order(points);
            for (std::size_t g = 0; g < points; ++g) order[g] = static_cast<std::uint32_t>(g);
            std::vector<detail::Pending> pending;
            std::vector<double> acc((end - begin) * width);
            for (std::size_t i = begin; i < end; ++i)
                for (std::size_t g = 0; g < points; ++g)
                    for (std::size_t k = 0; k < outputs; ++k)
                        acc[(i - begin) * width + g * outputs + k] = out.start[k];
            for (const Tree& tree : trees)
                for (std::size_t i = begin; i < end; ++i)
                    walk_tree(in, tree, in.rows + i * in.m, outputs, acc.data() + (i - begin) * width, order,
                              pending);
            for (std::size_t i = begin; i < end; ++i)
                for (std::size_t g = 0; g < points; ++g)
                    for (std::size_t k = 0; k < outputs; ++k)
                        out.data[static_cast<std::ptrdiff_t>(g) * out.point_stride +
                                 static_cast<std::ptrdiff_t>(i) * out.row_stride +
                                 static_cast<std::ptrdiff_t>(k) * out.output_stride] =
                            acc[(i - begin) * width + g * outputs + k] / out.divisor;
        },
        chunk);
}

}  // namespace vellix::kernels
