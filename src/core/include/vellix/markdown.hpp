// Text from data or a model placed in Markdown as the literal text it is.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

namespace vellix {

namespace py = pybind11;

// Where a literal stands: in running text (it may open a line) or in a pipe-table cell.
enum class MarkdownPlace { text, cell };

// `text` (UTF-8) escaped so that neither pandoc's Markdown reader nor a CommonMark viewer reads
// structure into it: the ASCII punctuation that opens emphasis, links, pictures, raw HTML, entities,
// headings, tables, code, math, super- and subscripts, attributes and smart dashes, quotes and
// ellipses is backslash-escaped, as is a list or block marker that would open a line. Line breaks and
// other control characters become blanks and NUL characters are dropped, so the literal stays on its
// line.
std::string markdown_literal(std::string_view text, MarkdownPlace place = MarkdownPlace::text);

// The same for any Python value, through `str(value)`; a text that is not valid UTF-8 (lone
// surrogates) shows U+FFFD for what cannot be encoded.
py::str markdown_literal(py::handle value, MarkdownPlace place = MarkdownPlace::text);

// `text` (UTF-8) on one line, as a literal stays on its line: line breaks and other control characters
// become blanks and NUL characters are dropped. The rule for text from data or a model wherever it is
// shown, charts included.
std::string single_line(std::string_view text);

// The same for any Python value, through `str(value)` (lone surrogates as U+FFFD).
py::str single_line(py::handle value);

// `str(value)` of at most `max_chars` characters (at least 1): a longer text is cut and ends in "…",
// which counts as one of them. The cut never parts a letter from its combining marks, an emoji from its
// skin tone, a sequence joined by zero-width joiners, the two halves of a flag, nor CR from LF.
py::str shortened(py::handle value, std::size_t max_chars);

// The UTF-8 text of `str(value)`, a lone surrogate as U+FFFD.
std::string utf8_text(py::handle value);

// A value a Markdown template placed, held aside until the text around it is known.
struct PlacedValue {
    std::string text;   // UTF-8
    bool json = false;  // JSON the template made of a value (Jinja2's `tojson`)
};

// `text` with every placeholder `<open><index><close>` replaced by `values[index]`, written for where it
// stands, so that it shows as the text it is and opens or closes nothing around it:
// - inside a vega chart block (from "```vega" to the next "```") as the content of a JSON string, or
//   as the JSON it is; a backtick as \u0060, so the value never ends the block;
// - inside a code span or a fenced code block as it is (Markdown reads nothing there); a code span
//   keeps to its line, and the backticks of a span or fence grow when the value holds as many;
// - anywhere else as its literal text (`markdown_literal`).
// A value's text may hold placeholders of earlier values (a block the template assigned); they stand
// for those values' texts. A placeholder with an index out of range is left as it is.
std::string place_values(std::string_view text, std::string_view open, std::string_view close,
                         const std::vector<PlacedValue>& values);

}  // namespace vellix
