// The layout of Word content for its reader: table columns never narrower than the longest word they
// hold, table rows never broken across a page, headings and lead-in paragraphs kept on the page of what
// they introduce, a chart on the page of the table it follows, and pictures described in a few words
// rather than by their data.
//
// Text is measured in DejaVu Sans, the font word processors fall back to when the template's font is
// missing: it is wider than the usual body fonts, so what fits in it fits in them too.
#include "vellix/py.hpp"

#include "vellix/package/word.hpp"
#include "vellix/word.hpp"

#include <algorithm>
#include <numeric>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using vellix::qn;
using vellix::word_xpath;

constexpr int kTwipsPerPoint = 20;
constexpr int kEmuPerTwip = 635;
// A page's text width when the document does not give one: 6.5 inches.
constexpr int kDefaultTextWidth = 9360;
constexpr int kDefaultCellMargin = 108;
// The left and right margin of a smaller-set table's cells: 1 mm.
constexpr int kNarrowCellMargin = 57;
// Word's size for text whose styles give none.
constexpr int kDefaultHalfPoints = 20;
// The smallest type a table is set in, and the smallest it is set in before its long words are broken
// at their punctuation.
constexpr int kSmallestHalfPoints = 12;
constexpr int kSmallestWholeWordHalfPoints = 16;
// A word longer than this share of the text width is code-like text (a pipeline's description, a
// list of values): it may break after its punctuation whatever the table's size.
constexpr double kLongWordShare = 0.4;
// Measured widths are enlarged a little for rounding in the word processor.
constexpr double kWidthSlack = 1.02;
constexpr double kWidthSlackPoints = 0.5;
// Fonts are measured at this size and scaled.
constexpr double kMeasureSize = 100.0;
// A picture description longer than this is no description.
constexpr std::size_t kLongestDescription = 200;

// Where a long word may break: after these characters, marked with a zero-width space.
constexpr const char* kBreakAfter = R"(([,(\[{=/_.;:|\\]))";
constexpr const char* kZeroWidthSpace = "\u200b";
constexpr const char* kWordSeparators = "[\\s\u200b]+";

constexpr const char* kNumberPattern = R"(^[-+\u2212]?(\d[\d,]*(\.\d*)?|\.\d+)([eE][-+]?\d+)?%?$|^[-+]?inf$)";

// Children of a cell's properties that must come after "noWrap".
constexpr const char* kAfterNoWrap[] = {"w:tcMar", "w:textDirection", "w:tcFitText", "w:vAlign",
                                        "w:hideMark"};
// Children of a table's properties that must come after "tblCellMar", and after "tblW".
constexpr const char* kAfterCellMargins[] = {"w:tblLook", "w:tblCaption", "w:tblDescription"};
constexpr const char* kAfterTableWidth[] = {
    "w:jc",        "w:tblCellSpacing", "w:tblInd",  "w:tblBorders", "w:shd",
    "w:tblLayout", "w:tblCellMar",     "w:tblLook", "w:tblCaption", "w:tblDescription"};
// Children of a row's properties that come after "cantSplit".
constexpr const char* kAfterCantSplit[] = {
    "w:trHeight", "w:tblHeader", "w:tblCellSpacing", "w:jc", "w:hidden", "w:ins", "w:del", "w:trPrChange"};
// The most rows of a table kept on one page as a whole.
constexpr std::size_t kMostRowsKeptTogether = 15;
// A longer table starts with its header row and this many rows on one page, and ends with this many
// rows on the page of a picture that directly follows it.
constexpr std::size_t kLeastRowsTogether = 3;

py::object element(const char* tag) {
    return vellix::import_attr("docx.oxml", "OxmlElement")(tag);
}

// Inserts `child` into `parent` before the first child named in `later`, else at the end.
template <std::size_t N>
void insert_in_order(py::handle parent, py::object child, const char* const (&later)[N]) {
    for (const char* tag : later) {
        py::list found = word_xpath(parent, vellix::format("./{}", tag));
        if (py::len(found) > 0) {
            found[0].attr("addprevious")(child);
            return;
        }
    }
    parent.attr("append")(child);
}

// ---- measuring -----------------------------------------------------------------------------------

class Measure {
  public:
    // Width in points of `text` at `half_points`, in DejaVu Sans (bold or not): the sum of its
    // characters' advances. Word processors kern only where a run asks for it (LibreOffice draws "To"
    // apart as its own advances say), so a width measured with the font's kerning pairs is too narrow.
    double width(const py::str& text, bool bold, int half_points) {
        auto& cache = bold ? bold_cache_ : regular_cache_;
        std::string key = text.cast<std::string>();
        auto found = cache.find(key);
        double at_measure_size;
        if (found != cache.end()) {
            at_measure_size = found->second;
        } else {
            at_measure_size = 0.0;
            for (py::handle character : text) at_measure_size += advance(py::str(character), bold);
            cache.emplace(std::move(key), at_measure_size);
        }
        return at_measure_size * half_points / 2.0 / kMeasureSize * kWidthSlack + kWidthSlackPoints;
    }

  private:
    // The advance of one character at the measuring size, unhinted.
    double advance(const py::str& character, bool bold) {
        auto& cache = bold ? bold_advances_ : regular_advances_;
        std::string key = character.cast<std::string>();
        auto found = cache.find(key);
        if (found != cache.end()) return found->second;
        py::object& font = bold ? bold_ : regular_;
        if (!font) font = load(bold);
        // font.load_char(ord(character), flags=LoadFlags.NO_HINTING).linearHoriAdvance / 65536
        py::object glyph = font.attr("load_char")(
            vellix::builtin("ord")(character),
            "flags"_a = vellix::import_attr("matplotlib.ft2font", "LoadFlags").attr("NO_HINTING"));
        const double value = py::float_(glyph.attr("linearHoriAdvance")).cast<double>() / 65536.0;
        cache.emplace(std::move(key), value);
        return value;
    }

    static py::object load(bool bold) {
        py::object font_manager = vellix::import("matplotlib.font_manager");
        py::object properties = font_manager.attr("FontProperties")("family"_a = "DejaVu Sans",
                                                                    "weight"_a = bold ? "bold" : "normal");
        py::object font =
            vellix::import_attr("matplotlib.ft2font", "FT2Font")(font_manager.attr("findfont")(properties));
        font.attr("set_size")(kMeasureSize, 72);
        return font;
    }

    py::object regular_, bold_;
    std::unordered_map<std::string, double> regular_cache_, bold_cache_, regular_advances_, bold_advances_;
};

// ---- styles --------------------------------------------------------------------------------------

// A document's styles, each property looked up once: a table asks the same few of every cell.
class Styles {
  public:
    explicit Styles(py::object element) : element(std::move(element)) {}

    // The first `path` found along the style `style_id` and the styles it is based on.
    py::object property(py::object style_id, const char* path) {
        if (style_id.is_none()) return py::none();
        std::string key = py::str(style_id).cast<std::string>() + '\n' + path;
        auto found = cache_.find(key);
        if (found != cache_.end()) return found->second;
        py::object value = look_up(style_id, path);
        cache_.emplace(std::move(key), value);
        return value;
    }

    py::object element;

  private:
    py::object look_up(py::object style_id, const char* path) {
        for (int depth = 0; depth < 20 && !style_id.is_none(); ++depth) {
            py::object style = element.attr("get_by_id")(style_id);
            if (style.is_none()) break;
            py::list found = word_xpath(style, path);
            if (py::len(found) > 0) return found[0];
            py::list based = word_xpath(style, "./w:basedOn/@w:val");
            style_id = py::len(based) > 0 ? py::object(based[0]) : py::object(py::none());
        }
        return py::none();
    }

    std::unordered_map<std::string, py::object> cache_;
};

py::object style_property(Styles& styles, py::object style_id, const char* path) {
    return styles.property(std::move(style_id), path);
}

py::object paragraph_style_id(py::handle paragraph) {
    py::list found = word_xpath(paragraph, "./w:pPr/w:pStyle/@w:val");
    if (py::len(found) > 0) return found[0];
    return py::str("Normal");
}

// The size of a paragraph's text in half-points, as its style and the document defaults give it.
int style_half_points(Styles& styles, py::handle paragraph) {
    py::object size = style_property(styles, paragraph_style_id(paragraph), "./w:rPr/w:sz/@w:val");
    if (size.is_none()) {
        py::list defaults = word_xpath(styles.element, "./w:docDefaults/w:rPrDefault/w:rPr/w:sz/@w:val");
        if (py::len(defaults) > 0) size = defaults[0];
    }
    return size.is_none() ? kDefaultHalfPoints : py::int_(size).cast<int>();
}

bool style_is_heading(Styles& styles, py::handle paragraph) {
    if (py::len(word_xpath(paragraph, "./w:pPr/w:outlineLvl")) > 0) return true;
    if (!style_property(styles, paragraph_style_id(paragraph), "./w:pPr/w:outlineLvl").is_none()) return true;
    py::object name = style_property(styles, paragraph_style_id(paragraph), "./w:name/@w:val");
    return !name.is_none() && vellix::truthy(py::str(name).attr("lower")().attr("startswith")("heading"));
}

// The text width of the document's last section in twips.
int text_width(py::object document) {
    try {
        py::object section = document.attr("sections")[py::int_(-1)];
        py::object page = section.attr("page_width");
        py::object left = section.attr("left_margin");
        py::object right = section.attr("right_margin");
        if (page.is_none() || left.is_none() || right.is_none()) return kDefaultTextWidth;
        const long long emu = page.cast<long long>() - left.cast<long long>() - right.cast<long long>();
        return emu > 0 ? static_cast<int>(emu / kEmuPerTwip) : kDefaultTextWidth;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return kDefaultTextWidth;
    }
}

// ---- tables --------------------------------------------------------------------------------------

struct Cell {
    py::object element;
    std::size_t column = 0;
    std::size_t span = 1;
    bool bold = false;
    std::vector<py::str> paragraphs;
};

py::str node_text(py::handle paragraph) {
    py::list pieces;
    for (py::handle node : word_xpath(paragraph, ".//w:t | .//w:tab | .//w:br")) {
        if (py::str(node.attr("tag")).equal(qn("w:t")))
            pieces.append(node.attr("text").is_none() ? py::str("") : py::str(node.attr("text")));
        else
            pieces.append(" ");
    }
    return py::str("").attr("join")(pieces);
}

bool is_on(py::handle toggle) {
    py::object value = toggle.attr("get")(qn("w:val"));
    if (value.is_none()) return true;
    std::string text = py::str(value).cast<std::string>();
    return text != "0" && text != "false" && text != "off";
}

bool any_on(const py::list& toggles) {
    for (py::handle toggle : toggles)
        if (is_on(toggle)) return true;
    return false;
}

// Whether a cell's text is bold, in any of its runs: their own formatting, their paragraph's style, or
// the first-row formatting of the table's style.
bool cell_is_bold(Styles& styles, py::handle table, py::handle tc, bool header) {
    if (any_on(word_xpath(tc, ".//w:r/w:rPr/w:b"))) return true;
    for (py::handle paragraph : word_xpath(tc, "./w:p")) {
        py::object bold = style_property(styles, paragraph_style_id(paragraph), "./w:rPr/w:b");
        if (!bold.is_none() && is_on(bold)) return true;
    }
    py::list table_style = word_xpath(table, "./w:tblPr/w:tblStyle/@w:val");
    if (!header || py::len(table_style) == 0) return false;
    py::object bold = style_property(styles, table_style[0], "./w:tblStylePr[@w:type='firstRow']/w:rPr/w:b");
    return !bold.is_none() && is_on(bold);
}

std::vector<Cell> table_cells(py::handle table, Styles& styles) {
    std::vector<Cell> cells;
    std::size_t row_number = 0;
    for (py::handle row : word_xpath(table, "./w:tr")) {
        const bool header = row_number++ == 0 || py::len(word_xpath(row, "./w:trPr/w:tblHeader")) > 0;
        std::size_t column = 0;
        for (py::handle tc : word_xpath(row, "./w:tc")) {
            Cell cell;
            cell.element = py::reinterpret_borrow<py::object>(tc);
            py::list span = word_xpath(tc, "./w:tcPr/w:gridSpan/@w:val");
            cell.span = py::len(span) > 0 ? std::max(1, py::int_(span[0]).cast<int>()) : 1;
            cell.column = column;
            cell.bold = cell_is_bold(styles, table, tc, header);
            column += cell.span;
            for (py::handle paragraph : word_xpath(tc, "./w:p"))
                cell.paragraphs.push_back(node_text(paragraph));
            cells.push_back(std::move(cell));
        }
    }
    return cells;
}

int table_cell_margins(Styles& styles, py::handle table) {
    int total = 0;
    for (const char* side : {"left", "right"}) {
        py::str own = vellix::format("./w:tblPr/w:tblCellMar/w:{}/@w:w", side);
        py::list found = word_xpath(table, own);
        py::object margin = py::len(found) > 0 ? py::object(found[0]) : py::object(py::none());
        if (margin.is_none()) {
            py::list style = word_xpath(table, "./w:tblPr/w:tblStyle/@w:val");
            if (py::len(style) > 0) {
                std::string path = std::string("./w:tblPr/w:tblCellMar/w:") + side + "/@w:w";
                margin = style_property(styles, style[0], path.c_str());
            }
        }
        total += margin.is_none() ? kDefaultCellMargin : py::int_(margin).cast<int>();
    }
    return total;
}

// The type size a table of `columns` columns starts from (0: its style's own).
int starting_half_points(std::size_t columns) {
    if (columns > 12) return 12;
    if (columns > 10) return 14;
    if (columns > 7) return 16;
    return 0;
}

struct ColumnNeeds {
    std::vector<double> least, wanted;  // points, margins excluded
};

class TableLayout {
  public:
    TableLayout(py::handle table, Styles& styles, int available, Measure& measure)
        : table_(table),
          styles_(styles),
          available_(available),
          measure_(measure),
          split_(vellix::import_attr("re", "compile")(kWordSeparators).attr("split")),
          number_(vellix::import_attr("re", "compile")(kNumberPattern)) {
        cells_ = table_cells(table, styles);
        columns_ = py::len(word_xpath(table, "./w:tblGrid/w:gridCol"));
        for (const Cell& cell : cells_) columns_ = std::max(columns_, cell.column + cell.span);
        py::list first = word_xpath(table, ".//w:tc/w:p");
        base_ = py::len(first) > 0 ? style_half_points(styles, first[0]) : kDefaultHalfPoints;
        own_margins_ = table_cell_margins(styles, table);
    }

    // Whole words at the largest size that holds them; else the table turned so that its columns
    // become rows, when it has more columns than rows; else its words broken at their punctuation;
    // else the smallest size.
    void lay_out() {
        if (columns_ == 0 || cells_.empty()) return;
        break_words_longer_than(kLongWordShare * available_ / kTwipsPerPoint, base_);
        if (fits(false, false)) return;
        if (transpose() && fits(false, false)) return;
        break_words_longer_than(0.0, base_);
        fits(true, true);
    }

  private:
    int starting_size() const {
        const int wide = starting_half_points(columns_);
        return wide > 0 ? std::min(wide, base_) : base_;
    }

    // Lays the table out at the largest size from its starting size down to the smallest one at which
    // its words fit; at the smallest size whatever happens when `last_resort`.
    bool fits(bool broken, bool last_resort) {
        const int start = broken ? std::min(starting_size(), kSmallestWholeWordHalfPoints) : starting_size();
        const int smallest = broken ? kSmallestHalfPoints : std::min(start, kSmallestWholeWordHalfPoints);
        for (int size = start; size >= smallest; size -= 2) {
            const int margins = size < base_ ? 2 * kNarrowCellMargin : own_margins_;
            ColumnNeeds needs = column_needs(size);
            double least = std::accumulate(needs.least.begin(), needs.least.end(), 0.0) * kTwipsPerPoint +
                           static_cast<double>(margins) * columns_;
            if (least <= available_ || (last_resort && size == smallest)) {
                apply(size, margins, needs);
                return true;
            }
        }
        return false;
    }

    // Turns a table of more columns than rows and no merged cells: its columns become rows, the
    // header row its first column. False when the table is left as it is.
    bool transpose() {
        py::object table = py::reinterpret_borrow<py::object>(table_);
        py::list rows = word_xpath(table, "./w:tr");
        if (py::len(rows) == 0 || py::len(rows) >= columns_) return false;
        for (const Cell& cell : cells_)
            if (cell.span != 1) return false;
        std::vector<py::list> matrix;
        for (py::handle row : rows) {
            matrix.push_back(word_xpath(row, "./w:tc"));
            if (py::len(matrix.back()) != columns_) return false;
        }
        py::list first_row_properties = word_xpath(rows[0], "./w:trPr");
        for (py::handle row : rows) table.attr("remove")(row);
        for (std::size_t j = 0; j < columns_; ++j) {
            py::object row = element("w:tr");
            if (j == 0 && py::len(first_row_properties) > 0) row.attr("append")(first_row_properties[0]);
            for (const py::list& cells : matrix) row.attr("append")(cells[j]);
            table.attr("append")(row);
        }
        cells_ = table_cells(table_, styles_);
        columns_ = py::len(rows);
        return true;
    }

    std::vector<py::str> words(const py::str& text) {
        std::vector<py::str> out;
        for (py::handle word : split_(text))
            if (py::len(word) > 0) out.push_back(py::reinterpret_borrow<py::str>(word));
        return out;
    }

    ColumnNeeds column_needs(int size) {
        ColumnNeeds needs{std::vector<double>(columns_, 0.0), std::vector<double>(columns_, 0.0)};
        for (const Cell& cell : cells_) {
            if (cell.span != 1) continue;
            for (const py::str& text : cell.paragraphs) {
                for (const py::str& word : words(text))
                    needs.least[cell.column] =
                        std::max(needs.least[cell.column], measure_.width(word, cell.bold, size));
                needs.wanted[cell.column] =
                    std::max(needs.wanted[cell.column], measure_.width(text, cell.bold, size));
            }
        }
        for (std::size_t i = 0; i < columns_; ++i)
            needs.wanted[i] = std::max(needs.wanted[i], needs.least[i]);
        return needs;
    }

    // Marks break opportunities after the punctuation of every word wider than `points` at `size`.
    void break_words_longer_than(double points, int size) {
        py::object sub = vellix::import_attr("re", "sub");
        bool changed = false;
        for (Cell& cell : cells_) {
            for (py::handle node : word_xpath(cell.element, ".//w:t")) {
                py::object text = node.attr("text");
                if (text.is_none()) continue;
                py::list rebuilt;
                bool node_changed = false;
                // Separators are kept: re.split with a group returns them between the words.
                for (py::handle piece : vellix::import_attr("re", "split")("([\\s\u200b]+)", text)) {
                    py::str word = py::reinterpret_borrow<py::str>(piece);
                    if (py::len(word) > 1 && py::len(split_(word)) == 1 &&
                        number_.attr("match")(word).is_none() &&
                        measure_.width(word, cell.bold, size) > points) {
                        py::str marked = sub(kBreakAfter, py::str("\\1") + py::str(kZeroWidthSpace), word);
                        // No mark at the word's end: the next word starts after a separator anyway.
                        marked = marked.attr("rstrip")(kZeroWidthSpace);
                        node_changed = node_changed || !marked.equal(word);
                        rebuilt.append(marked);
                    } else {
                        rebuilt.append(word);
                    }
                }
                if (node_changed) {
                    node.attr("text") = py::str("").attr("join")(rebuilt);
                    changed = true;
                }
            }
        }
        if (!changed) return;
        for (Cell& cell : cells_) {
            cell.paragraphs.clear();
            for (py::handle paragraph : word_xpath(cell.element, "./w:p"))
                cell.paragraphs.push_back(node_text(paragraph));
        }
    }

    void apply(int size, int margins, const ColumnNeeds& needs) {
        // Each column gets the room of its longest word; what the page has left goes to the columns
        // whose text would wrap, in proportion to what they lack.
        std::vector<double> widths(columns_);
        double least = 0, wanted = 0;
        for (std::size_t i = 0; i < columns_; ++i) {
            least += needs.least[i] * kTwipsPerPoint + margins;
            wanted += needs.wanted[i] * kTwipsPerPoint + margins;
        }
        const double spare = std::max(0.0, available_ - least);
        const double lacking = wanted - least;
        for (std::size_t i = 0; i < columns_; ++i) {
            const double lo = needs.least[i] * kTwipsPerPoint + margins;
            const double hi = needs.wanted[i] * kTwipsPerPoint + margins;
            widths[i] = wanted <= available_ || lacking <= 0 ? hi : lo + spare * (hi - lo) / lacking;
        }
        std::vector<int> twips(columns_);
        for (std::size_t i = 0; i < columns_; ++i) twips[i] = static_cast<int>(widths[i] + 0.999);

        py::object table = py::reinterpret_borrow<py::object>(table_);
        py::object grid = table.attr("find")(qn("w:tblGrid"));
        if (grid.is_none()) {
            grid = element("w:tblGrid");
            table.attr("tblPr").attr("addnext")(grid);
        }
        for (py::handle col : word_xpath(grid, "./w:gridCol")) grid.attr("remove")(col);
        for (int width : twips) {
            py::object col = element("w:gridCol");
            col.attr("set")(qn("w:w"), std::to_string(width));
            grid.attr("append")(col);
        }
        py::object twips_length = vellix::import_attr("docx.shared", "Twips");
        for (Cell& cell : cells_) {
            int width = 0;
            for (std::size_t i = cell.column; i < std::min(columns_, cell.column + cell.span); ++i)
                width += twips[i];
            cell.element.attr("width") = twips_length(width);
        }
        py::object properties = table.attr("tblPr");
        for (py::handle old : word_xpath(properties, "./w:tblW")) properties.attr("remove")(old);
        py::object table_width = element("w:tblW");
        table_width.attr("set")(qn("w:w"), std::to_string(std::accumulate(twips.begin(), twips.end(), 0)));
        table_width.attr("set")(qn("w:type"), "dxa");
        insert_in_order(properties, table_width, kAfterTableWidth);
        properties.attr("get_or_add_tblLayout")().attr("set")(qn("w:type"), "fixed");

        if (size < base_) {
            set_cell_margins(properties, margins / 2);
            py::object pt = vellix::import_attr("docx.shared", "Pt");
            for (const Cell& cell : cells_)
                for (py::handle run : word_xpath(cell.element, ".//w:r"))
                    run.attr("get_or_add_rPr")().attr("sz_val") = pt(size / 2.0);
        }
    }

    static void set_cell_margins(py::object properties, int each_side) {
        for (py::handle old : word_xpath(properties, "./w:tblCellMar")) properties.attr("remove")(old);
        py::object margins = element("w:tblCellMar");
        for (const char* side : {"w:left", "w:right"}) {
            py::object margin = element(side);
            margin.attr("set")(qn("w:w"), std::to_string(each_side));
            margin.attr("set")(qn("w:type"), "dxa");
            margins.attr("append")(margin);
        }
        insert_in_order(properties, margins, kAfterCellMargins);
    }

    py::handle table_;
    Styles& styles_;
    double available_;
    Measure& measure_;
    py::object split_, number_;
    std::vector<Cell> cells_;
    std::size_t columns_ = 0;
    int base_ = kDefaultHalfPoints;
    int own_margins_ = 2 * kDefaultCellMargin;
};

// A number never breaks inside its cell.
void keep_numbers_on_one_line(py::handle table) {
    py::object number = vellix::import_attr("re", "compile")(kNumberPattern);
    for (py::handle cell : word_xpath(table, ".//w:tc")) {
        py::str text = py::str("").attr("join")(word_xpath(cell, ".//w:t/text()")).attr("strip")();
        if (number.attr("match")(text).is_none()) continue;
        py::object properties = cell.attr("get_or_add_tcPr")();
        if (py::len(word_xpath(properties, "./w:noWrap")) > 0) continue;
        insert_in_order(properties, element("w:noWrap"), kAfterNoWrap);
    }
}

// Word has no "keep with next" for a table: a row keeps with what follows it when the paragraphs of
// its cells do.
void keep_row_with_next(py::handle row) {
    for (py::handle paragraph : word_xpath(row, "./w:tc/w:p"))
        paragraph.attr("get_or_add_pPr")().attr("keepNext_val") = true;
}

// Every row stays whole on one page (Word's "do not split row"): a row whose first cell wraps never
// starts at the foot of a page and ends on the next. A row taller than a page still flows on from a
// new page, so nothing is cut off. A short table (a confusion matrix, a few scores) stays whole too:
// each of its rows keeps with the next, so it never breaks after its first rows. A longer table
// never starts at a page's foot with its header and one or two rows: they keep with the next rows.
void keep_rows_whole(py::handle table) {
    py::list rows = word_xpath(table, "./w:tr");
    const std::size_t count = py::len(rows);
    const std::size_t kept = count <= kMostRowsKeptTogether ? count - 1 : kLeastRowsTogether;
    for (std::size_t i = 0; i < count; ++i) {
        py::object row = rows[i];
        py::object properties = row.attr("get_or_add_trPr")();
        // one already there is replaced: switched off ("w:val" 0), it would let the row split
        for (py::handle old : word_xpath(properties, "./w:cantSplit")) properties.attr("remove")(old);
        insert_in_order(properties, element("w:cantSplit"), kAfterCantSplit);
        if (i < kept) keep_row_with_next(row);
    }
}

// A table keeps with the picture directly after it (its chart): a short table as a whole, a longer one
// with its last rows, so that the chart stands on the page of its table, never alone above the next
// table's caption.
void keep_table_with_next(py::handle table) {
    py::list rows = word_xpath(table, "./w:tr");
    const std::size_t count = py::len(rows);
    const std::size_t first = count <= kMostRowsKeptTogether ? 0 : count - kLeastRowsTogether;
    for (std::size_t i = first; i < count; ++i) keep_row_with_next(rows[i]);
}

// ---- the operations ------------------------------------------------------------------------------

bool is_picture_paragraph(py::handle paragraph) {
    return py::len(word_xpath(paragraph, ".//w:drawing | .//w:pict")) > 0 &&
           !vellix::truthy(node_text(paragraph).attr("strip")());
}

bool is_table(py::handle block) {
    return py::str(block.attr("tag")).equal(qn("w:tbl"));
}

// Headings, the paragraphs that lead into a table or a picture or end in a colon, and the tables that
// a picture directly follows stay on the page of what follows.
void keep_with_next(py::object document) {
    Styles styles(document.attr("styles").attr("element"));
    py::list blocks;  // tables, picture paragraphs and paragraphs with text, in order
    for (py::handle child : document.attr("element").attr("body")) {
        py::str tag = py::str(child.attr("tag"));
        if (tag.equal(qn("w:tbl")) ||
            (tag.equal(qn("w:p")) &&
             (is_picture_paragraph(child) || vellix::truthy(node_text(child).attr("strip")()))))
            blocks.append(child);
    }
    for (std::size_t i = 0; i < py::len(blocks); ++i) {
        py::object block = blocks[i];
        const bool last = i + 1 == py::len(blocks);
        const bool before_table = !last && is_table(blocks[i + 1]);
        const bool before_picture = !last && is_picture_paragraph(blocks[i + 1]);
        if (is_table(block)) {
            if (before_picture) keep_table_with_next(block);
            continue;
        }
        if (is_picture_paragraph(block)) continue;
        // a lead-in such as "Checksums of the data:" stays with what it introduces, whatever that is
        const bool introduces = vellix::truthy(node_text(block).attr("rstrip")().attr("endswith")(":"));
        if (!before_table && !before_picture && !introduces && !style_is_heading(styles, block)) continue;
        py::object properties = block.attr("get_or_add_pPr")();
        properties.attr("keepNext_val") = true;
        properties.attr("keepLines_val") = true;
    }
}

bool is_description(const py::object& text) {
    return py::len(text) <= kLongestDescription && !vellix::truthy(py::str(text).attr("startswith")("data:"));
}

// Every picture is described by its own short description (the alt text a picture was given, such as
// its file's stem), never by its data or a long text.
void describe_pictures(py::object document) {
    for (py::handle frame :
         word_xpath(document.attr("element").attr("body"), ".//wp:inline | .//wp:anchor")) {
        py::list own = word_xpath(frame, "./wp:docPr/@descr");
        py::str description("");
        if (py::len(own) > 0 && is_description(own[0])) description = own[0];
        for (py::handle node : word_xpath(frame, "./wp:docPr | .//pic:cNvPr")) {
            for (const char* name : {"descr", "title"}) {
                py::object value = node.attr("get")(name);
                if (value.is_none() || is_description(value)) continue;
                if (std::string(name) == "descr" && py::len(description) > 0)
                    node.attr("set")(name, description);
                else
                    node.attr("attrib").attr("pop")(name);
            }
        }
    }
}

// The main Word template's document, whose page the report's tables share; None without one.
py::object main_document(py::object config) {
    if (config.is_none()) return py::none();
    py::object tpl = py::getattr(config, "template", py::none());
    if (tpl.is_none() || !py::hasattr(tpl, "get_docx")) return py::none();
    try {
        py::object main = tpl.attr("get_docx")();
        return py::hasattr(main, "sections") ? main : py::none();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

void lay_out_tables(py::handle root, py::object style_element, int available) {
    Measure measure;
    Styles styles(std::move(style_element));
    for (py::handle table : word_xpath(root, ".//w:tbl")) {
        keep_numbers_on_one_line(table);
        TableLayout(table, styles, available, measure).lay_out();
        // after the layout, which may have turned the table into new rows
        keep_rows_whole(table);
    }
}

}  // namespace

namespace vellix::word {

void lay_out(py::object document, py::object config) {
    // The page is the main template's when there is one; the styles are the document's own.
    py::object main = main_document(config);
    lay_out_tables(document.attr("element").attr("body"), document.attr("styles").attr("element"),
                   text_width(main.is_none() ? document : main));
    keep_with_next(document);
    describe_pictures(document);
}

py::str lay_out_tables_xml(const py::str& xml, py::object config) {
    py::object main = main_document(config);
    if (main.is_none()) main = vellix::import_attr("docx", "Document")();
    py::object body = vellix::import_attr("docx.oxml", "parse_xml")(
        vellix::format("<w:body {}>{}</w:body>", vellix::import_attr("docx.oxml.ns", "nsdecls")("w"), xml));
    lay_out_tables(body, main.attr("styles").attr("element"), text_width(main));
    py::object tostring = vellix::import_attr("lxml.etree", "tostring");
    std::string out;
    for (py::handle child : body) out += tostring(child, "encoding"_a = "unicode").cast<std::string>();
    return py::str(out);
}

}  // namespace vellix::word
