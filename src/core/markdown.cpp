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

namespace {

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

namespace {

constexpr Py_UCS4 kZeroWidthJoiner = 0x200d;

bool is_regional_indicator(Py_UCS4 c) {
    return c >= 0x1f1e6 && c <= 0x1f1ff;
}

bool is_skin_tone(Py_UCS4 c) {
    return c >= 0x1f3fb && c <= 0x1f3ff;
}

// Whether a cut between the code points `i - 1` and `i` of `text` leaves whole what a reader sees as one
// character: never before a combining mark (a variation selector is one), a skin tone or a zero-width
// joiner, nor after a joiner, nor between CR and LF, nor inside the pair of regional indicators that
// makes a flag.
bool breaks_before(PyObject* text, Py_ssize_t i) {
    const Py_UCS4 before = PyUnicode_ReadChar(text, i - 1), at = PyUnicode_ReadChar(text, i);
    if (before == '\r' && at == '\n') return false;
    if (before == kZeroWidthJoiner || at == kZeroWidthJoiner || is_skin_tone(at)) return false;
    if (is_regional_indicator(before) && is_regional_indicator(at)) {
        // Indicators pair from the left: the cut falls inside a flag after an odd run of them.
        Py_ssize_t run = 0;
        while (i - 1 - run >= 0 && is_regional_indicator(PyUnicode_ReadChar(text, i - 1 - run))) ++run;
        if (run % 2 == 1) return false;
    }
    if (at < 0x300) return true;  // no combining mark comes earlier
    PyObject* character = PyUnicode_FromOrdinal(static_cast<int>(at));
    if (character == nullptr) throw py::error_already_set();
    const auto kind =
        import_attr("unicodedata", "category")(py::reinterpret_steal<py::str>(character)).cast<std::string>();
    return kind.empty() || kind.front() != 'M';
}

}  // namespace

py::str shortened(py::handle value, std::size_t max_chars) {
    py::str text(value);
    if (py::len(text) <= max_chars) return text;
    // text[:cut] + "…", the cut moved back to where a character begins
    auto cut = static_cast<Py_ssize_t>(std::max<std::size_t>(max_chars, 1) - 1);
    while (cut > 0 && !breaks_before(text.ptr(), cut)) --cut;
    py::str head = text[py::slice(py::int_(0), py::int_(cut), py::none())];
    return py::str(head + py::str("\xe2\x80\xa6"));  // U+2026, the ellipsis
}

// ---- values placed by a template ------------------------------------------------------------------

namespace {

constexpr std::string_view kChartOpen = "```vega";
constexpr std::string_view kChartClose = "```";

struct Slot {
    std::size_t begin, end, index;
};

// The placeholders of `text` whose index is below `count`, in order.
std::vector<Slot> find_slots(std::string_view text, std::string_view open, std::string_view close,
                             std::size_t count) {
    std::vector<Slot> slots;
    std::size_t pos = text.find(open);
    while (pos != std::string_view::npos) {
        std::size_t i = pos + open.size();
        std::size_t index = 0, digits = 0;
        while (i < text.size() && digits < 18 && std::isdigit(static_cast<unsigned char>(text[i]))) {
            index = index * 10 + static_cast<std::size_t>(text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits > 0 && index < count && text.compare(i, close.size(), close) == 0) {
            slots.push_back({pos, i + close.size(), index});
            pos = text.find(open, i + close.size());
        } else {
            pos = text.find(open, pos + 1);
        }
    }
    return slots;
}

// `text` with its placeholders replaced by `texts`.
std::string substitute(std::string_view text, const std::vector<Slot>& slots,
                       const std::vector<std::string>& texts) {
    std::string out;
    std::size_t at = 0;
    for (const Slot& slot : slots) {
        out.append(text.substr(at, slot.begin - at));
        out += texts[slot.index];
        at = slot.end;
    }
    out.append(text.substr(at));
    return out;
}

std::size_t run_at(std::string_view text, std::size_t at, char mark) {
    std::size_t n = 0;
    while (at + n < text.size() && text[at + n] == mark) ++n;
    return n;
}

// The chart blocks as the renderer finds them: from each "```vega" to the first "```" after it and
// before the next "```vega".
std::vector<std::pair<std::size_t, std::size_t>> chart_blocks(std::string_view text) {
    std::vector<std::size_t> openings;
    for (std::size_t at = text.find(kChartOpen); at != std::string_view::npos;
         at = text.find(kChartOpen, at + kChartOpen.size()))
        openings.push_back(at);
    std::vector<std::pair<std::size_t, std::size_t>> blocks;
    for (std::size_t i = 0; i < openings.size(); ++i) {
        const std::size_t limit = i + 1 < openings.size() ? openings[i + 1] : text.size();
        const std::size_t close = text.find(kChartClose, openings[i] + kChartOpen.size());
        if (close != std::string_view::npos && close + kChartClose.size() <= limit)
            blocks.emplace_back(openings[i], close + kChartClose.size());
    }
    return blocks;
}

// A code span or fenced code block: its delimiters and the content between them.
struct Code {
    std::size_t open_at, open_length;
    std::size_t close_at, close_length;  // close_at npos: a fence the text never closes
    std::size_t begin, end;
    char mark;
    std::string prefix;  // a fence's indentation, given to the lines a value adds
};

// The fence run opening `line` (at most three blanks before it): its offset and length; length 0 for none.
std::pair<std::size_t, std::size_t> fence_run(std::string_view line) {
    std::size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    if (indent > 3 || indent >= line.size() || (line[indent] != '`' && line[indent] != '~')) return {0, 0};
    const std::size_t run = run_at(line, indent, line[indent]);
    if (run < 3) return {0, 0};
    return {indent, run};
}

// The code spans of one line outside fences. A line that may be a table row or raw HTML holds none:
// a value there is escaped as in running text.
void find_code_spans(std::string_view line, std::size_t offset, std::vector<Code>& spans) {
    if (line.find('|') != std::string_view::npos) return;
    const std::size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos && line[first] == '<') return;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == '\\' && i + 1 < line.size() && std::ispunct(static_cast<unsigned char>(line[i + 1]))) {
            i += 2;
            continue;
        }
        if (line[i] != '`') {
            ++i;
            continue;
        }
        const std::size_t n = run_at(line, i, '`');
        std::size_t close = std::string_view::npos;
        for (std::size_t j = line.find('`', i + n); j != std::string_view::npos;) {
            const std::size_t m = run_at(line, j, '`');
            if (m == n) {
                close = j;
                break;
            }
            j = line.find('`', j + m);
        }
        if (close == std::string_view::npos) {
            i += n;
            continue;
        }
        spans.push_back({offset + i, n, offset + close, n, offset + i + n, offset + close, '`', ""});
        i = close + n;
    }
}

// The fenced code blocks and the code spans outside them, each in text order.
void find_code(std::string_view text, std::vector<Code>& fences, std::vector<Code>& spans) {
    std::size_t start = 0;
    bool in_fence = false;
    Code fence{};
    while (true) {
        const std::size_t newline = text.find('\n', start);
        const std::size_t stop = newline == std::string_view::npos ? text.size() : newline;
        std::string_view line = text.substr(start, stop - start);
        const auto [indent, run] = fence_run(line);
        if (in_fence) {
            if (run >= fence.open_length && line[indent] == fence.mark &&
                line.find_first_not_of(" \t\r", indent + run) == std::string_view::npos) {
                fence.close_at = start + indent;
                fence.close_length = run;
                fence.end = start;
                fences.push_back(fence);
                in_fence = false;
            }
        } else if (run > 0 &&
                   (line[indent] == '~' || line.find('`', indent + run) == std::string_view::npos)) {
            fence = {start + indent, run,  std::string_view::npos, 0,
                     stop,           stop, line[indent],           std::string(line.substr(0, indent))};
            fence.begin = newline == std::string_view::npos ? text.size() : newline + 1;
            in_fence = true;
        } else {
            find_code_spans(line, start, spans);
        }
        if (newline == std::string_view::npos) break;
        start = newline + 1;
    }
    if (in_fence) {
        fence.end = text.size();
        fences.push_back(fence);
    }
}

// The content of a JSON string holding `text`; a backtick as \u0060.
std::string json_string_content(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '`':
                out += "\\u0060";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xf];
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

// JSON text as it is, a backtick (only ever inside a JSON string) as \u0060.
std::string json_as_it_is(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '`')
            out += "\\u0060";
        else
            out += c;
    }
    return out;
}

// A value in a fenced block: its own lines kept (each given the fence's indentation), NUL dropped.
std::string fenced_text(std::string_view text, const std::string& prefix) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\0') continue;
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += '\n';
            out += prefix;
            continue;
        }
        out += c;
    }
    return out;
}

std::size_t longest_run(std::string_view text, char mark) {
    std::size_t longest = 0;
    for (std::size_t at = text.find(mark); at != std::string_view::npos;) {
        const std::size_t n = run_at(text, at, mark);
        longest = std::max(longest, n);
        at = text.find(mark, at + n);
    }
    return longest;
}

// The longest run of `mark` that opens a line of `text` (after blanks and quote markers).
std::size_t longest_line_run(std::string_view text, char mark) {
    std::size_t longest = 0, start = 0;
    while (start <= text.size()) {
        std::size_t at = text.find_first_not_of(" \t>", start);
        if (at == std::string_view::npos) break;
        const std::size_t newline = text.find('\n', start);
        if (newline == std::string_view::npos || at < newline)
            longest = std::max(longest, run_at(text, at, mark));
        if (newline == std::string_view::npos) break;
        start = newline + 1;
    }
    return longest;
}

struct Edit {
    std::size_t at, length;
    std::string text;
};

// Where each slot stands: the index of the code element of `codes` holding it, or -1.
std::vector<long> holders(const std::vector<Slot>& slots, const std::vector<Code>& codes) {
    std::vector<long> out(slots.size(), -1);
    std::size_t c = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        while (c < codes.size() && codes[c].end < slots[i].end) ++c;
        if (c < codes.size() && codes[c].begin <= slots[i].begin) out[i] = static_cast<long>(c);
    }
    return out;
}

}  // namespace

std::string place_values(std::string_view text, std::string_view open, std::string_view close,
                         const std::vector<PlacedValue>& values) {
    // What each value stands for, placeholders of earlier values in it replaced by their texts.
    std::vector<std::string> texts(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        texts[i] = substitute(values[i].text, find_slots(values[i].text, open, close, i), texts);

    const std::vector<Slot> slots = find_slots(text, open, close, values.size());
    if (slots.empty()) return std::string(text);
    std::vector<Code> fences, spans;
    find_code(text, fences, spans);
    const auto charts = chart_blocks(text);
    const std::vector<long> in_fence = holders(slots, fences);
    const std::vector<long> in_span = holders(slots, spans);

    std::vector<Edit> edits;
    std::vector<std::vector<std::size_t>> fence_slots(fences.size()), span_slots(spans.size());
    std::size_t chart = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const Slot& slot = slots[i];
        const PlacedValue& value = values[slot.index];
        const std::string& value_text = texts[slot.index];
        while (chart < charts.size() && charts[chart].second < slot.end) ++chart;
        std::string placed;
        if (chart < charts.size() && charts[chart].first <= slot.begin) {
            placed = value.json ? json_as_it_is(value_text) : json_string_content(value_text);
        } else if (in_fence[i] >= 0) {
            placed = fenced_text(value_text, fences[in_fence[i]].prefix);
            fence_slots[in_fence[i]].push_back(edits.size());
        } else if (in_span[i] >= 0) {
            placed = single_line(value_text);
            span_slots[in_span[i]].push_back(edits.size());
        } else {
            placed = markdown_literal(std::string_view(value_text), MarkdownPlace::text);
        }
        edits.push_back({slot.begin, slot.end - slot.begin, std::move(placed)});
    }

    // The content of a code element as it will read.
    auto content = [&](const Code& code, const std::vector<std::size_t>& own) {
        std::string out;
        std::size_t at = code.begin;
        for (std::size_t e : own) {
            out.append(text.substr(at, edits[e].at - at));
            out += edits[e].text;
            at = edits[e].at + edits[e].length;
        }
        out.append(text.substr(at, code.end - at));
        return out;
    };
    std::vector<Edit> delimiters;
    // A code span whose values hold backticks gets longer backticks than any run inside it, and a
    // blank inside them where a backtick would touch them.
    for (std::size_t s = 0; s < spans.size(); ++s) {
        const auto& own = span_slots[s];
        if (std::none_of(own.begin(), own.end(),
                         [&](std::size_t e) { return edits[e].text.find('`') != std::string::npos; }))
            continue;
        const std::string inside = content(spans[s], own);
        const std::size_t length = std::max(spans[s].open_length, longest_run(inside, '`') + 1);
        const bool pad = !inside.empty() && (inside.front() == '`' || inside.back() == '`');
        const std::string run(length, '`');
        delimiters.push_back({spans[s].open_at, spans[s].open_length, pad ? run + " " : run});
        delimiters.push_back({spans[s].close_at, spans[s].close_length, pad ? " " + run : run});
    }
    // A fence whose values bring a line that could close it gets a longer fence.
    for (std::size_t f = 0; f < fences.size(); ++f) {
        if (fence_slots[f].empty()) continue;
        const std::size_t run = longest_line_run(content(fences[f], fence_slots[f]), fences[f].mark);
        if (run < fences[f].open_length) continue;
        const std::string longer(std::max(run + 1, fences[f].close_length), fences[f].mark);
        delimiters.push_back({fences[f].open_at, fences[f].open_length, longer});
        if (fences[f].close_at != std::string_view::npos)
            delimiters.push_back({fences[f].close_at, fences[f].close_length, longer});
    }
    edits.insert(edits.end(), delimiters.begin(), delimiters.end());
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });

    std::string out;
    out.reserve(text.size() + text.size() / 4);
    std::size_t at = 0;
    for (const Edit& edit : edits) {
        out.append(text.substr(at, edit.at - at));
        out += edit.text;
        at = edit.at + edit.length;
    }
    out.append(text.substr(at));
    return out;
}

}  // namespace vellix
