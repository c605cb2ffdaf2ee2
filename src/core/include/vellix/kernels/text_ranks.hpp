// Codes of text levels by their place in the sorted order of the levels, the order Python gives str:
// code point by code point, a text before every longer text it begins.
//
// A text is read where it lies, as its code points stored 1, 2 or 4 bytes each (the layouts of a
// Python str), so no text is copied or encoded and any code point (a lone surrogate too) compares by its
// number. Only the levels are sorted; the rows carry a level's index, or a negative code when missing.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <vector>

namespace vellix::kernels {

// One text: `length` code points at `data`, each `width` (1, 2 or 4) bytes wide.
struct TextView {
    const void* data = nullptr;
    std::size_t length = 0;
    unsigned width = 1;
};

namespace detail {

inline std::uint32_t code_point(const TextView& text, std::size_t i) {
    switch (text.width) {
        case 1:
            return static_cast<const std::uint8_t*>(text.data)[i];
        case 2:
            return static_cast<const std::uint16_t*>(text.data)[i];
        default:
            return static_cast<const std::uint32_t*>(text.data)[i];
    }
}

// Negative when `a` comes before `b`, positive when after, 0 when they are equal.
inline int text_compare(const TextView& a, const TextView& b) {
    const std::size_t common = std::min(a.length, b.length);
    if (a.width == 1 && b.width == 1) {
        // bytes compare as unsigned values, which is the code points' order
        const int sign = common == 0 ? 0 : std::memcmp(a.data, b.data, common);
        if (sign != 0) return sign;
    } else {
        for (std::size_t i = 0; i < common; ++i) {
            const std::uint32_t x = code_point(a, i), y = code_point(b, i);
            if (x != y) return x < y ? -1 : 1;
        }
    }
    return a.length < b.length ? -1 : (a.length > b.length ? 1 : 0);
}

// The first 16 bytes of the text's code points written as UTF-8 (a surrogate as UTF-8 writes any number
// below 0x110000), as two big-endian numbers, zero-padded. UTF-8 keeps the code points' order byte by
// byte, so a smaller key means an earlier text; equal keys leave the order to the whole texts.
struct PrefixKey {
    std::uint64_t high = 0, low = 0;
    auto operator<=>(const PrefixKey&) const = default;
};

inline PrefixKey prefix_key(const TextView& text) {
    PrefixKey key;
    unsigned bytes = 0;
    auto put = [&](std::uint32_t byte) {
        if (bytes >= 16) return;
        std::uint64_t& half = bytes < 8 ? key.high : key.low;
        half |= static_cast<std::uint64_t>(byte & 0xffu) << (8 * (7 - bytes % 8));
        ++bytes;
    };
    for (std::size_t i = 0; i < text.length && bytes < 16; ++i) {
        const std::uint32_t c = code_point(text, i);
        if (c < 0x80) {
            put(c);
        } else if (c < 0x800) {
            put(0xc0 | c >> 6);
            put(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            put(0xe0 | c >> 12);
            put(0x80 | ((c >> 6) & 0x3f));
            put(0x80 | (c & 0x3f));
        } else {
            put(0xf0 | c >> 18);
            put(0x80 | ((c >> 12) & 0x3f));
            put(0x80 | ((c >> 6) & 0x3f));
            put(0x80 | (c & 0x3f));
        }
    }
    return key;
}

}  // namespace detail

// Whether a text holds a NUL or a surrogate code point: hash tables that read texts as C strings of UTF-8
// stop at a NUL and cannot encode a lone surrogate, so they may take such a text for another.
inline bool holds_nul_or_surrogate(const TextView& text) {
    if (text.width == 1) return text.length > 0 && std::memchr(text.data, 0, text.length) != nullptr;
    for (std::size_t i = 0; i < text.length; ++i) {
        const std::uint32_t c = detail::code_point(text, i);
        if (c == 0 || (c >= 0xd800 && c <= 0xdfff)) return true;
    }
    return false;
}

// For each row's level code (an index into `levels`, negative for a missing value), the level's rank among
// the sorted levels, as a double; a missing value ranks after every level (`levels.size()`). Levels that
// are equal keep their order among themselves.
inline std::vector<double> ranked_codes(std::span<const TextView> levels,
                                        std::span<const std::int64_t> codes) {
    for (const TextView& text : levels)
        if (text.width != 1 && text.width != 2 && text.width != 4)
            throw std::invalid_argument("a text's code points must be 1, 2 or 4 bytes wide");
    // Most comparisons are settled by the keys, side by side in memory; only equal keys read the texts.
    struct Keyed {
        detail::PrefixKey key;
        std::size_t index;
    };
    std::vector<Keyed> order(levels.size());
    for (std::size_t i = 0; i < levels.size(); ++i) order[i] = {detail::prefix_key(levels[i]), i};
    std::ranges::sort(order, [&](const Keyed& a, const Keyed& b) {
        if (a.key != b.key) return a.key < b.key;
        const int sign = detail::text_compare(levels[a.index], levels[b.index]);
        return sign != 0 ? sign < 0 : a.index < b.index;
    });
    std::vector<double> rank(levels.size());
    for (std::size_t r = 0; r < order.size(); ++r) rank[order[r].index] = static_cast<double>(r);
    const auto missing = static_cast<double>(levels.size());
    std::vector<double> out(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const std::int64_t code = codes[i];
        if (code >= static_cast<std::int64_t>(levels.size()))
            throw std::out_of_range("a level code beyond the levels");
        out[i] = code < 0 ? missing : rank[static_cast<std::size_t>(code)];
    }
    return out;
}

}  // namespace vellix::kernels
