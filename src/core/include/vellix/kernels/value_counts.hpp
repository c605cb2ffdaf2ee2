// The distinct values of a column and how often each occurs, as pandas counts them.
//
// The distinct present values come in order of first appearance, each with its number of
// occurrences; missing values (NaN) are skipped. Equality is numeric: 0.0 and -0.0 are one value,
// shown as whichever of the two came first. Open-addressing tables keyed by the value's bits (both
// zeros as +0.0) count the values; a long column is first spread over parts by hash, so that each
// part's table stays in the caches (see count_by_parts).
// The extremes are those of the present values: a zero extreme may be either zero.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <variant>
#include <vector>

#include "vellix/kernels/parallel.hpp"

namespace vellix::kernels {

template <typename T>
struct ValueCounts {
    // The distinct present values in order of first appearance and their counts; left empty by
    // value_counts_of_columns where no tie needs them (see there).
    std::vector<T> keys;
    std::vector<std::int64_t> counts;
    std::size_t distinct = 0;     // how many distinct present values
    std::int64_t top_count = 0;   // the largest count, 0 without values
    T top_key{};                  // the first value (in order of appearance) with that count
    std::size_t keys_at_top = 0;  // how many values reach that count
    T min{}, max{};               // the smallest and largest present value, when there is one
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

struct Slot {
    std::uint64_t bits = 0;
    std::uint64_t position = 0;  // 1 + the key's number; 0 for an empty slot
};

// The slot of `bits` in a table of mask + 1 slots (at most half of them in use): the key's own slot,
// or the empty one where it goes.
inline std::size_t probe(const std::vector<Slot>& slots, std::size_t mask, std::uint64_t bits) {
    std::size_t i = mix(bits) & mask;
    while (slots[i].position != 0 && slots[i].bits != bits) i = (i + 1) & mask;
    return i;
}

// The buffers of one count, kept by a thread from one column to the next: fresh pages cost a fault
// each, which adds up for columns of millions of rows.
struct CountScratch {
    std::vector<std::uint32_t> mark;   // 1 + the key's number at its first row; 0 elsewhere
    std::vector<std::int64_t> counts;  // per key, by number
    std::vector<std::uint8_t> part;    // the part of every row (long columns)
    std::vector<std::uint64_t> bits;   // the values of a group of parts, as key bits
    std::vector<std::uint32_t> rows;   // and their rows
    std::vector<Slot> slots;
};

// Every key's count (by number) and its number at its first row, through one table over the column.
template <typename T>
void count_directly(std::span<const T> x, CountScratch& scratch) {
    scratch.slots.assign(std::bit_ceil(std::max<std::size_t>(16, 2 * x.size())), Slot{});
    const std::size_t mask = scratch.slots.size() - 1;
    for (std::size_t r = 0; r < x.size(); ++r) {
        if (is_missing(x[r])) continue;
        const std::uint64_t bits = key_bits(x[r]);
        Slot& slot = scratch.slots[probe(scratch.slots, mask, bits)];
        if (slot.position != 0) {
            ++scratch.counts[slot.position - 1];
            continue;
        }
        scratch.counts.push_back(1);
        slot = {bits, scratch.counts.size()};
        scratch.mark[r] = static_cast<std::uint32_t>(scratch.counts.size());
    }
}

// The same for a long column, whose one table would be far larger than the caches: the present rows
// are spread by the top bits of their hash over parts, each part keeping its rows in order, so every
// part is counted in a small table of its own. A key's first row within its part is its first row in
// the column. The parts are gathered a group at a time, which bounds the buffers to a share of the
// column; parts and groups are counted in order, so the keys are numbered as in one pass.
template <typename T>
void count_by_parts(std::span<const T> x, CountScratch& scratch) {
    constexpr int kPartBits = 8;
    constexpr std::size_t kParts = std::size_t{1} << kPartBits, kGroups = 2,
                          kPartsPerGroup = kParts / kGroups;
    const std::size_t n = x.size();
    std::vector<std::size_t> start(kParts + 1, 0);
    scratch.part.resize(n);
    for (std::size_t r = 0; r < n; ++r) {
        if (is_missing(x[r])) continue;  // its part is never read
        const auto p = static_cast<std::uint8_t>(mix(key_bits(x[r])) >> (64 - kPartBits));
        scratch.part[r] = p;
        ++start[p + 1];
    }
    for (std::size_t p = 0; p < kParts; ++p) start[p + 1] += start[p];
    std::size_t largest = 0, largest_group = 0;
    for (std::size_t p = 0; p < kParts; ++p) largest = std::max(largest, start[p + 1] - start[p]);
    for (std::size_t g = 0; g < kGroups; ++g)
        largest_group = std::max(largest_group, start[(g + 1) * kPartsPerGroup] - start[g * kPartsPerGroup]);
    scratch.bits.resize(largest_group);
    scratch.rows.resize(largest_group);
    scratch.slots.assign(std::bit_ceil(std::max<std::size_t>(16, 2 * largest)), Slot{});

    std::vector<std::size_t> next(kParts);
    for (std::size_t g = 0; g < kGroups; ++g) {
        // The rows of the group's parts, in row order, with their values' bits.
        const std::size_t first_part = g * kPartsPerGroup, base = start[first_part];
        for (std::size_t p = first_part; p < first_part + kPartsPerGroup; ++p) next[p] = start[p] - base;
        for (std::size_t r = 0; r < n; ++r) {
            const std::size_t p = scratch.part[r];
            if (p / kPartsPerGroup != g || is_missing(x[r])) continue;
            const std::size_t at = next[p]++;
            scratch.bits[at] = key_bits(x[r]);
            scratch.rows[at] = static_cast<std::uint32_t>(r);
        }
        for (std::size_t p = first_part; p < first_part + kPartsPerGroup; ++p) {
            const std::size_t mask =
                std::bit_ceil(std::max<std::size_t>(16, 2 * (start[p + 1] - start[p]))) - 1;
            const std::size_t first_key = scratch.counts.size();
            for (std::size_t e = start[p] - base; e < start[p + 1] - base; ++e) {
                Slot& slot = scratch.slots[probe(scratch.slots, mask, scratch.bits[e])];
                if (slot.position != 0) {
                    ++scratch.counts[first_key + slot.position - 1];
                    continue;
                }
                scratch.counts.push_back(1);
                slot = {scratch.bits[e], scratch.counts.size() - first_key};
                scratch.mark[scratch.rows[e]] = static_cast<std::uint32_t>(scratch.counts.size());
            }
            std::fill(scratch.slots.begin(), scratch.slots.begin() + static_cast<std::ptrdiff_t>(mask + 1),
                      Slot{});
        }
    }
}

}  // namespace detail

// One column's value counts, its keys and counts included when `with_keys`, and otherwise only where a
// largest count shared by several keys that occur more than once has to be ranked.
template <typename T>
requires std::same_as<T, double> || std::same_as<T, std::int64_t> ValueCounts<T> value_counts(
    std::span<const T> x, detail::CountScratch& scratch, bool with_keys = true) {
    ValueCounts<T> out;
    const std::size_t n = x.size();
    if (n >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("too many rows to count");
    scratch.mark.assign(n, 0);
    scratch.counts.clear();
    scratch.counts.reserve(n);
    // Long columns are counted part by part.
    if (n >= (std::size_t{1} << 15))
        detail::count_by_parts(x, scratch);
    else
        detail::count_directly(x, scratch);

    const std::vector<std::int64_t>& counts = scratch.counts;
    out.distinct = counts.size();
    for (const std::int64_t count : counts) {
        if (count > out.top_count) {
            out.top_count = count;
            out.keys_at_top = 1;
        } else if (count == out.top_count) {
            ++out.keys_at_top;
        }
    }
    with_keys = with_keys || (out.keys_at_top > 1 && out.top_count > 1);
    if (with_keys) {
        out.keys.reserve(out.distinct);
        out.counts.reserve(out.distinct);
    }
    bool top_seen = false, any = false;
    for (std::size_t r = 0; r < n; ++r) {
        const T v = x[r];
        if (detail::is_missing(v)) continue;
        out.min = any ? std::min(out.min, v) : v;
        out.max = any ? std::max(out.max, v) : v;
        any = true;
        const std::uint32_t key = scratch.mark[r];
        if (key == 0) continue;
        const std::int64_t count = counts[key - 1];
        if (!top_seen && count == out.top_count) {
            out.top_key = v;
            top_seen = true;
        }
        if (with_keys) {
            out.keys.push_back(v);
            out.counts.push_back(count);
        }
    }
    return out;
}

template <typename T>
ValueCounts<T> value_counts(std::span<const T> x) {
    detail::CountScratch scratch;
    return value_counts(x, scratch);
}

// A column of floats or of whole numbers, and its value counts.
using NumericColumn = std::variant<std::span<const double>, std::span<const std::int64_t>>;
using NumericCounts = std::variant<ValueCounts<double>, ValueCounts<std::int64_t>>;

// The value counts of several columns, each counted on one thread and the columns side by side. Keys
// and counts are kept only where a largest count shared by several keys that occur more than once has
// to be ranked: when one key reaches it, it is `top_key`, and when every key occurs once, the keys are
// the present values themselves, in row order.
inline std::vector<NumericCounts> value_counts_of_columns(const std::vector<NumericColumn>& columns) {
    std::vector<NumericCounts> out(columns.size());
    // Every thread counts its columns in its own buffers; the workers' go with their threads, the
    // calling thread's are released before returning.
    auto scratch = []() -> detail::CountScratch& {
        thread_local detail::CountScratch buffers;
        return buffers;
    };
    struct Release {
        decltype(scratch)& of;
        ~Release() { of() = {}; }
    } release{scratch};
    for_each_chunk(
        columns.size(),
        [&](std::size_t c, std::size_t, std::size_t) {
            std::visit([&](auto column) { out[c] = value_counts(column, scratch(), false); }, columns[c]);
        },
        1);
    return out;
}

}  // namespace vellix::kernels
