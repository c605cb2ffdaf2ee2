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

}  // namespace vellix
