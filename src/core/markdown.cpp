#include "vellix/markdown.hpp"

#include "vellix/helpers.hpp"

#include <algorithm>
#include <cctype>

namespace vellix {

namespace {

// Punctuation escaped wherever it stands ("@" opens a citation and an address a viewer links).
constexpr std::string_view kAlwaysEscaped = "\\`*[]<>&|~^${}#\"'@";

bool is_word_byte(unsigned char c) {
    return std::isalnum(c) != 0;
}

}  // namespace

// Line breaks and control characters as blanks (C0, DEL, C1, the line and paragraph separators);
// NUL dropped.
std::string single_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0) continue;
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (c < 0x20 || c == 0x7f) {
            out += ' ';
            continue;
        }
        // U+0080..U+009F: C2 80..C2 9F; U+2028 and U+2029: E2 80 A8 and E2 80 A9.
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            out += ' ';
            ++i;
            continue;
        }
        if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
             static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            out += ' ';
            i += 2;
            continue;
        }
        out += static_cast<char>(c);
    }
    return out;
}

namespace {

// The position of the punctuation of a list marker opening the text ("1.", "a)", "iv.", "(a"), or
// npos: digits, one letter or a roman numeral, then "." or ")" before a blank or the end.
std::size_t list_marker(std::string_view text) {
    if (text.empty()) return std::string_view::npos;
    if (text[0] == '(') return 0;
    std::size_t n = 0;
    while (n < text.size() && std::isdigit(static_cast<unsigned char>(text[n]))) ++n;
    if (n == 0) {
        while (n < text.size() && std::string_view("ivxlcdmIVXLCDM").find(text[n]) != std::string_view::npos)
            ++n;
        if (n == 0 && std::isalpha(static_cast<unsigned char>(text[0]))) n = 1;
    }
    if (n == 0 || n >= text.size() || (text[n] != '.' && text[n] != ')')) return std::string_view::npos;
    if (n + 1 < text.size() && text[n + 1] != ' ') return std::string_view::npos;
    return n;
}

}  // namespace

std::string markdown_literal(std::string_view text, MarkdownPlace place) {
    std::string line = single_line(text);
    // Blanks at the edges of running text show as nothing, but four of them open a code block and
    // two close a line.
    if (place == MarkdownPlace::text) {
        line.erase(0, line.find_first_not_of(' '));
        line.erase(line.find_last_not_of(' ') + 1);
    }
    const std::size_t first = line.find_first_not_of(' ');
    std::size_t marker = std::string::npos;
    if (place == MarkdownPlace::text && first != std::string::npos) {
        // A block marker opening a line: a list, a definition, a setext underline.
        if (std::string_view("-+:=").find(line[first]) != std::string_view::npos)
            marker = first;
        else if (const std::size_t at = list_marker(std::string_view(line).substr(first));
                 at != std::string::npos)
            marker = first + at;
    }
    std::string out;
    out.reserve(line.size() + line.size() / 4);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        const char before = i > 0 ? line[i - 1] : ' ';
        const char after = i + 1 < line.size() ? line[i + 1] : ' ';
        bool escape = kAlwaysEscaped.find(c) != std::string_view::npos || i == marker;
        // One or two underscores inside a word ("n__estimators") open no emphasis; at a word's edge, or
        // three in a row, they may.
        if (c == '_') {
            std::size_t start = i, end = i;
            while (start > 0 && line[start - 1] == '_') --start;
            while (end + 1 < line.size() && line[end + 1] == '_') ++end;
            escape = end - start >= 2 ||
                     !(start > 0 && is_word_byte(static_cast<unsigned char>(line[start - 1])) &&
                       end + 1 < line.size() && is_word_byte(static_cast<unsigned char>(line[end + 1])));
        }
        // Smart typography: "--" and "---" become dashes, "..." an ellipsis.
        if (c == '-' && (before == '-' || after == '-')) escape = true;
        if (c == '.' && (before == '.' || after == '.')) escape = true;
        // A viewer links a bare address ("http://...", "www.") and reads what follows it unescaped.
        if (c == ':' && line.compare(i + 1, 2, "//") == 0) escape = true;
        if (c == '.' && i >= 3 && (i == 3 || !is_word_byte(static_cast<unsigned char>(line[i - 4]))) &&
            (line.compare(i - 3, 3, "www") == 0 || line.compare(i - 3, 3, "WWW") == 0))
            escape = true;
        if (escape) out += '\\';
        out += c;
    }
    return out;
}

namespace {

// `str(value)` as UTF-8. A lone surrogate (ED A0..BF xx in this encoding) cannot be written as UTF-8:
// it shows as U+FFFD.
std::string utf8_text(py::handle value) {
    py::str text(value);
    py::bytes encoded = text.attr("encode")("utf-8", "surrogatepass");
    std::string raw = encoded;
    std::string clean;
    clean.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (static_cast<unsigned char>(raw[i]) == 0xed && i + 2 < raw.size() &&
            static_cast<unsigned char>(raw[i + 1]) >= 0xa0) {
            clean += "\xef\xbf\xbd";
            i += 2;
            continue;
        }
        clean += raw[i];
    }
    return clean;
}

py::str to_str(const std::string& text) {
    return py::str(text.data(), text.size());
}

}  // namespace

py::str markdown_literal(py::handle value, MarkdownPlace place) {
    return to_str(markdown_literal(std::string_view(utf8_text(value)), place));
}

py::str single_line(py::handle value) {
    return to_str(single_line(std::string_view(utf8_text(value))));
}

py::str shortened(py::handle value, std::size_t max_chars) {
    py::str text(value);
    if (py::len(text) <= max_chars) return text;
    // text[:max_chars - 1] + "…"
    py::str head =
        text[py::slice(py::int_(0), py::int_(std::max<std::size_t>(max_chars, 1) - 1), py::none())];
    return py::str(head + py::str("\xe2\x80\xa6"));  // U+2026, the ellipsis
}

}  // namespace vellix
