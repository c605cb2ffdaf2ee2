// Text from data or a model placed in Markdown as the literal text it is.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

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
// which counts as one of them.
py::str shortened(py::handle value, std::size_t max_chars);

}  // namespace vellix
