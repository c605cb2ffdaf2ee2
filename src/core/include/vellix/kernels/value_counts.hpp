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

// One column's value counts.
template <typename T>
requires std::same_as<T, double> || std::same_as<T, std::int64_t> ValueCounts<T> value_counts(
    std::span<const T> x) {
    struct Slot {
        std::uint64_t bits = 0;
        std::uint64_t position = 0;  // 1 + the key's index; 0 for an empty slot
    };
    ValueCounts<T> out;
    // At most half the slots in use keeps the probes short; the table never grows.
    std::vector<Slot> slots(std::bit_ceil(std::max<std::size_t>(1024, 2 * x.size())));
    const std::size_t mask = slots.size() - 1;
    auto slot_of = [&](T v) { return detail::mix(detail::key_bits(v)) & mask; };
    // The slot of a value some rows ahead is fetched while this one is probed: the table is far
    // larger than the caches, so each probe would otherwise wait for memory.
    constexpr std::size_t kAhead = 16;
    const std::size_t n = x.size();
    for (std::size_t r = 0; r < n; ++r) {
        if (r + kAhead < n) __builtin_prefetch(&slots[slot_of(x[r + kAhead])]);
        const T v = x[r];
        if (detail::is_missing(v)) continue;
        const std::uint64_t bits = detail::key_bits(v);
        std::size_t i = slot_of(v);
        while (slots[i].position != 0 && slots[i].bits != bits) i = (i + 1) & mask;
        if (slots[i].position != 0) {
            ++out.counts[slots[i].position - 1];
            continue;
        }
        out.keys.push_back(v);
        out.counts.push_back(1);
        slots[i] = {bits, out.keys.size()};
    }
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
