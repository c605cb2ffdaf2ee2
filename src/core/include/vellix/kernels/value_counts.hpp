// The distinct values of a column and how often each occurs, as pandas counts them.
//
// The distinct present values come in order of first appearance, each with its number of
// occurrences; missing values (NaN) are skipped. Equality is numeric: 0.0 and -0.0 are one value,
// shown as whichever of the two came first. An open-addressing table keyed by the value's bits (both
// zeros as +0.0) gives each value its position in the output, so one pass over the column does it.
// The extremes come from the keys: a zero extreme is whichever zero came first, which need not be
// the zero another minimum would answer.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <variant>
#include <vector>

#include "vellix/kernels/parallel.hpp"

namespace vellix::kernels {

template <typename T>
struct ValueCounts {
    std::vector<T> keys;               // distinct present values, in order of first appearance
    std::vector<std::int64_t> counts;  // occurrences of each key
    std::int64_t top_count = 0;        // the largest count, 0 without values
    std::size_t top = 0;               // the first key with the largest count
    std::size_t keys_at_top = 0;       // how many keys reach the largest count
    T min{}, max{};                    // the smallest and largest key, when there are keys
};

namespace detail {

// The bits two equal values share: every zero as +0.0.
inline std::uint64_t key_bits(double v) {
    return v == 0.0 ? 0 : std::bit_cast<std::uint64_t>(v);
}

inline std::uint64_t key_bits(std::int64_t v) {
    return static_cast<std::uint64_t>(v);
}

inline bool is_missing(double v) {
    return std::isnan(v);
}

inline bool is_missing(std::int64_t) {
    return false;
}

// A 64-bit finaliser that spreads every input bit over the slot index.
inline std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

}  // namespace detail

namespace detail {

struct Slot {
    std::uint64_t bits = 0;
    std::uint64_t position = 0;  // 1 + the key's index; 0 for an empty slot
};

// The slot of `bits` in a table of mask + 1 slots (at most half of them in use): the key's own slot,
// or the empty one where it goes.
inline std::size_t probe(const std::vector<Slot>& slots, std::size_t mask, std::uint64_t bits,
                         std::uint64_t hash) {
    std::size_t i = hash & mask;
    while (slots[i].position != 0 && slots[i].bits != bits) i = (i + 1) & mask;
    return i;
}

// Keys and counts through one table over the whole column.
template <typename T>
void count_directly(std::span<const T> x, ValueCounts<T>& out) {
    std::vector<Slot> slots(std::bit_ceil(std::max<std::size_t>(16, 2 * x.size())));
    const std::size_t mask = slots.size() - 1;
    for (const T v : x) {
        if (is_missing(v)) continue;
        const std::uint64_t bits = key_bits(v);
        const std::size_t i = probe(slots, mask, bits, mix(bits));
        if (slots[i].position != 0) {
            ++out.counts[slots[i].position - 1];
            continue;
        }
        out.keys.push_back(v);
        out.counts.push_back(1);
        slots[i] = {bits, out.keys.size()};
    }
}

// The same for a long column, whose one table would be far larger than the caches: the present rows
// are first spread by the top bits of their hash over parts, each part keeping its rows in order, so
// every part is counted in a small table of its own. A key's first row within its part is its first
// row in the column; marking each key at that row and reading the marks in row order gives the keys
// in order of first appearance.
template <typename T>
void count_by_parts(std::span<const T> x, ValueCounts<T>& out) {
    constexpr int kPartBits = 8;
    constexpr std::size_t kParts = std::size_t{1} << kPartBits;
    const std::size_t n = x.size();
    auto part_of = [](std::uint64_t hash) { return static_cast<std::size_t>(hash >> (64 - kPartBits)); };
    std::vector<std::size_t> start(kParts + 1, 0);
    for (const T v : x)
        if (!is_missing(v)) ++start[part_of(mix(key_bits(v))) + 1];
    for (std::size_t p = 0; p < kParts; ++p) start[p + 1] += start[p];
    struct Entry {
        std::uint64_t bits;
        std::uint32_t row;
    };
    std::vector<Entry> entries(start[kParts]);
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t r = 0; r < n; ++r) {
        const T v = x[r];
        if (is_missing(v)) continue;
        const std::uint64_t bits = key_bits(v);
        entries[next[part_of(mix(bits))]++] = {bits, static_cast<std::uint32_t>(r)};
    }

    std::size_t largest = 0;
    for (std::size_t p = 0; p < kParts; ++p) largest = std::max(largest, start[p + 1] - start[p]);
    std::vector<Slot> slots(std::bit_ceil(std::max<std::size_t>(16, 2 * largest)));
    std::vector<std::uint32_t> mark(n, 0);  // 1 + the key's number at its first row; 0 elsewhere
    std::vector<std::int64_t> counts;       // per key, numbered part by part
    for (std::size_t p = 0; p < kParts; ++p) {
        const std::size_t size = start[p + 1] - start[p];
        const std::size_t mask = std::bit_ceil(std::max<std::size_t>(16, 2 * size)) - 1;
        const std::size_t first_key = counts.size();
        for (std::size_t e = start[p]; e < start[p + 1]; ++e) {
            const Entry entry = entries[e];
            const std::size_t i = probe(slots, mask, entry.bits, mix(entry.bits));
            if (slots[i].position != 0) {
                ++counts[first_key + slots[i].position - 1];
                continue;
            }
            counts.push_back(1);
            slots[i] = {entry.bits, counts.size() - first_key};
            mark[entry.row] = static_cast<std::uint32_t>(counts.size());
        }
        std::fill(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(mask + 1), Slot{});
    }
    out.keys.reserve(counts.size());
    out.counts.reserve(counts.size());
    for (std::size_t r = 0; r < n; ++r) {
        if (mark[r] == 0) continue;
        out.keys.push_back(x[r]);
        out.counts.push_back(counts[mark[r] - 1]);
    }
}

}  // namespace detail

// One column's value counts.
template <typename T>
requires std::same_as<T, double> || std::same_as<T, std::int64_t> ValueCounts<T> value_counts(
    std::span<const T> x) {
    ValueCounts<T> out;
    // Long columns are counted part by part; row numbers there are 32-bit.
    if (x.size() >= (std::size_t{1} << 15) && x.size() < std::numeric_limits<std::uint32_t>::max())
        detail::count_by_parts(x, out);
    else
        detail::count_directly(x, out);
    if (!out.keys.empty()) {
        const auto [low, high] = std::minmax_element(out.keys.begin(), out.keys.end());
        out.min = *low;
        out.max = *high;
    }
    for (std::size_t k = 0; k < out.counts.size(); ++k) {
        if (out.counts[k] > out.top_count) {
            out.top_count = out.counts[k];
            out.top = k;
            out.keys_at_top = 1;
        } else if (out.counts[k] == out.top_count) {
            ++out.keys_at_top;
        }
    }
    return out;
}

// A column of floats or of whole numbers, and its value counts.
using NumericColumn = std::variant<std::span<const double>, std::span<const std::int64_t>>;
using NumericCounts = std::variant<ValueCounts<double>, ValueCounts<std::int64_t>>;

// The value counts of several columns, each counted on one thread and the columns side by side.
inline std::vector<NumericCounts> value_counts_of_columns(const std::vector<NumericColumn>& columns) {
    std::vector<NumericCounts> out(columns.size());
    for_each_chunk(
        columns.size(),
        [&](std::size_t c, std::size_t, std::size_t) {
            std::visit([&](auto column) { out[c] = value_counts(column); }, columns[c]);
        },
        1);
    return out;
}

}  // namespace vellix::kernels
