// Values that templates place: tables, pictures, links and vega charts. Each value shows as Word
// content when a Word template renders it (docxtpl asks for `__html__` under autoescape) and as
// Markdown text when a Markdown template renders it (`__str__`).
#include "utils.hpp"

#include "vellix/markdown.hpp"
#include "vellix/package/chart_saves.hpp"
#include "vellix/package/save.hpp"
#include "vellix/package/word.hpp"
#include "vellix/readable.hpp"
#include "vellix/word.hpp"

#include <algorithm>

namespace {

constexpr double kDefaultImageWidthMm = 150.0;
constexpr const char* kDefaultFloatFormat = "{:.4f}";
// Most characters a table cell shows: a longer text is cut and ends in "…". A value of a million
// characters would make its table, and the report's conversion, many times slower.
constexpr std::size_t kMaxCellChars = 1000;
// Vega charts are drawn at twice their size, their longer side at most this many pixels.
constexpr double kVegaScale = 2.0;
constexpr double kMaxVegaPixels = 4000.0;

// The type of the template being rendered: the top of the configuration's stack, else the main
// template's type.
py::str current_template_type(py::object config) {
    py::object types = py::getattr(config, "current_template_types", py::none());
    if (!types.is_none() && py::len(types) > 0) return py::str(types[py::int_(-1)]);
    py::object main_type = py::getattr(config, "main_template_type", py::none());
    return main_type.is_none() ? py::str("docx") : py::str(main_type);
}

// The docx part that is being rendered, else the main Word template's document part, else None.
py::object target_part(py::object self) {
    if (!py::module_::import("sys").attr("modules").contains("docx")) return py::none();
    py::object part = vellix::rendering_part();
    if (!part.is_none()) return part;
    py::object config = self.attr("_config");
    py::object tpl = py::getattr(config, "template", py::none());
    if (!tpl.is_none() && py::hasattr(tpl, "get_docx")) return tpl.attr("get_docx")().attr("part");
    return py::none();
}

// Text for Word XML: &, < and > escaped, and the control characters XML cannot hold dropped.
py::str xml_text(py::handle text) {
    py::str clean = vellix::import_attr("re", "sub")("[\\x00-\\x08\\x0b\\x0c\\x0e-\\x1f]", "", py::str(text));
    return vellix::import_attr("xml.sax.saxutils", "escape")(clean);
}

// One Word run, closing and reopening the run around it, as docxtpl's inline values do.
py::str inline_run(const py::str& inner) {
    return vellix::format("</w:t></w:r>{}<w:r><w:t xml:space=\"preserve\">", inner);
}

// A Markdown table cell: the literal text of the value, on one line.
py::str md_cell(py::handle text) {
    return vellix::markdown_literal(vellix::shortened(text, kMaxCellChars), vellix::MarkdownPlace::cell);
}

// A link target for Markdown: in angle brackets when it holds blanks or brackets.
py::str md_target(py::handle target) {
    py::str s(target);
    std::string t = s.cast<std::string>();
    if (t.find_first_of(" ()<>") != std::string::npos) {
        return vellix::format("<{}>", s.attr("replace")("<", "%3C").attr("replace")(">", "%3E"));
    }
    return s;
}

// ----- cell formatting -----

py::str format_cell(py::handle value, const py::str& float_format) {
    if (value.is_none()) return py::str("");
    if (py::isinstance<py::bool_>(value) || vellix::isinstance_of(value, "numpy", "bool_"))
        return py::str(value);
    py::module_ pd = vellix::pandas();
    // Missing values (NaN, NaT, NA) show as empty cells.
    if (vellix::truthy(pd.attr("api").attr("types").attr("is_scalar")(value)) &&
        vellix::truthy(pd.attr("isna")(value)))
        return py::str("");
    if (py::isinstance(value, vellix::import_attr("numbers", "Real")) &&
        !py::isinstance(value, vellix::import_attr("numbers", "Integral")))
        return float_format.attr("format")(value);
    if (py::isinstance<py::str>(value)) return py::str(value);
    // An object's text, without the memory address of a default object text.
    return vellix::without_addresses(py::str(value));
}

// ----- the table value -----

py::str table_markdown(py::object self) {
    py::list columns = self.attr("columns");
    py::list rows = self.attr("rows");
    if (py::len(columns) == 0) return py::str("");
    py::list lines;
    py::list header;
    for (py::handle c : columns) header.append(md_cell(c));
    std::vector<py::list> body;
    for (py::handle row : rows) {
        py::list cells;
        for (py::handle cell : row) cells.append(md_cell(cell));
        body.push_back(cells);
    }
    // A wide table's column widths follow the dashes of its rule line when converted to Word: give
    // each column room for its longest cell and for its header on at most two lines, never splitting
    // a word of the header.
    py::list rule;
    for (std::size_t i = 0; i < py::len(header); ++i) {
        std::size_t width = 3;
        py::str title(header[i]);
        for (py::handle word : title.attr("split")()) width = std::max(width, py::len(word));
        width = std::max(width, (py::len(title) + 1) / 2);
        for (const py::list& cells : body)
            if (i < py::len(cells)) width = std::max(width, py::len(cells[i]));
        // Two more for the cell's margins, which a short column needs as much as a long one.
        rule.append(py::str(std::string(width + 2, '-')));
    }
    lines.append(vellix::format("| {} |", py::str(" | ").attr("join")(header)));
    lines.append(vellix::format("|{}|", py::str("|").attr("join")(rule)));
    for (const py::list& cells : body)
        lines.append(vellix::format("| {} |", py::str(" | ").attr("join")(cells)));
    return vellix::format("\n{}\n", py::str("\n").attr("join")(lines));
}

py::str word_cell(py::handle text, bool bold) {
    const char* props = bold ? "<w:rPr><w:b/></w:rPr>" : "";
    return vellix::format(
        "<w:tc><w:tcPr><w:tcW w:w=\"0\" w:type=\"auto\"/></w:tcPr><w:p><w:pPr><w:spacing w:before=\"0\" "
        "w:after=\"0\"/></w:pPr><w:r>{}<w:t xml:space=\"preserve\">{}</w:t></w:r></w:p></w:tc>",
        props, xml_text(vellix::shortened(text, kMaxCellChars)));
}

// A Word table with a bold header row and single borders, followed by an empty paragraph (a table
// cell must end with one, and two tables in a row stay apart). Body-level XML: `{{p value }}`.
py::str table_word(py::object self) {
    py::list columns = self.attr("columns");
    py::list rows = self.attr("rows");
    if (py::len(columns) == 0) return py::str("<w:p/>");
    std::string xml =
        "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/><w:tblBorders>"
        "<w:top w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
        "<w:left w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
        "<w:bottom w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
        "<w:right w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
        "<w:insideH w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
        "<w:insideV w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
        "</w:tblBorders><w:tblLook w:val=\"04A0\" w:firstRow=\"1\" w:lastRow=\"0\" w:firstColumn=\"1\" "
        "w:lastColumn=\"0\" w:noHBand=\"0\" w:noVBand=\"1\"/></w:tblPr><w:tblGrid>";
    for (size_t i = 0; i < py::len(columns); ++i) xml += "<w:gridCol/>";
    xml += "</w:tblGrid><w:tr><w:trPr><w:tblHeader/></w:trPr>";
    for (py::handle c : columns) xml += word_cell(c, true).cast<std::string>();
    xml += "</w:tr>";
    for (py::handle row : rows) {
        xml += "<w:tr>";
        for (py::handle cell : row) xml += word_cell(cell, false).cast<std::string>();
        xml += "</w:tr>";
    }
    xml += "</w:tbl><w:p/>";
    return vellix::word::lay_out_tables_xml(py::str(xml), self.attr("_config"));
}

// Markdown while a Markdown template is being rendered, Word otherwise: the configuration's stack
// says which template is rendering now; a value without a configuration keeps its own type.
bool renders_markdown(py::object self) {
    py::object config = self.attr("_config");
    py::str type = config.is_none() ? py::str(self.attr("template_type")) : current_template_type(config);
    return type.equal(py::str("md"));
}

py::str table_str(py::object self) {
    if (renders_markdown(self)) return table_markdown(self);
    return table_word(self);
}

// ----- the picture value -----

py::str image_markdown(py::object self) {
    py::object path = self.attr("path");
    py::str alt = vellix::os_path("splitext")(vellix::os_path("basename")(path))[py::int_(0)];
    return vellix::format("![{}]({})", vellix::markdown_literal(alt, vellix::MarkdownPlace::cell),
                          md_target(path));
}

py::str image_word(py::object self) {
    py::object part = target_part(self);
    if (part.is_none()) return xml_text(image_markdown(self));
    py::object width = self.attr("width");
    py::object mm = vellix::import_attr("docx.shared", "Mm");
    py::object emu_width = mm(width.is_none() ? py::float_(kDefaultImageWidthMm) : width);
    // The picture is read now: a chart still being written must be there first.
    vellix::wait_for_charts_redrawing_failed(py::make_tuple(self.attr("path")));
    if (vellix::word::is_missing_chart(py::str(self.attr("path")), self.attr("_config")))
        return inline_run(vellix::format("<w:r><w:t xml:space=\"preserve\">{}</w:t></w:r>",
                                         xml_text(py::str(vellix::word::kImageNotAvailable))));
    py::object inline_xml =
        part.attr("new_pic_inline")(py::str(self.attr("path")), emu_width, py::none()).attr("xml");
    return inline_run(vellix::format("<w:r><w:drawing>{}</w:drawing></w:r>", inline_xml));
}

py::str image_str(py::object self) {
    if (renders_markdown(self)) return image_markdown(self);
    return image_word(self);
}

// ----- the link value -----

py::str link_markdown(py::object self) {
    py::str text = vellix::markdown_literal(self.attr("text"), vellix::MarkdownPlace::cell);
    return vellix::format("[{}]({})", text, md_target(self.attr("url")));
}

py::str link_word(py::object self) {
    py::object part = target_part(self);
    if (part.is_none()) return xml_text(link_markdown(self));
    py::object hyperlink = vellix::import_attr("docx.opc.constants", "RELATIONSHIP_TYPE").attr("HYPERLINK");
    py::object rid = part.attr("relate_to")(py::str(self.attr("url")), hyperlink, "is_external"_a = true);
    return inline_run(vellix::format(
        "<w:hyperlink r:id=\"{}\" w:history=\"1\"><w:r><w:rPr><w:rStyle w:val=\"Hyperlink\"/>"
        "<w:color w:val=\"0563C1\"/><w:u w:val=\"single\"/></w:rPr><w:t xml:space=\"preserve\">{}</w:t>"
        "</w:r></w:hyperlink>",
        rid, xml_text(self.attr("text"))));
}

py::str link_str(py::object self) {
    if (renders_markdown(self)) return link_markdown(self);
    return link_word(self);
}

// ----- the operations -----

py::object format_table(py::object df, py::object config, py::object table_name, py::object showindex,
                        py::object float_format) {
    if (float_format.is_none()) float_format = py::getattr(config, "float_format", py::none());
    py::str pattern = float_format.is_none() ? py::str(kDefaultFloatFormat) : py::str(float_format);
    df = presented_frame(df, table_name);
    const bool with_index = shows_index(df, vellix::truthy(showindex));

    py::list columns;
    if (with_index) {
        py::object index_name = df.attr("index").attr("name");
        columns.append(index_name.is_none() ? py::str("") : py::str(index_name));
    }
    for (py::handle c : df.attr("columns")) columns.append(py::str(c));

    py::list rows;
    // for index, values in zip(df.index, df.itertuples(index=False, name=None))
    py::object index = df.attr("index");
    py::object tuples = df.attr("itertuples")("index"_a = false, "name"_a = py::none());
    py::object pairs = vellix::builtin("zip")(index, tuples);
    for (py::handle pair : pairs) {
        py::list cells;
        if (with_index) cells.append(format_cell(pair[py::int_(0)], pattern));
        for (py::handle value : pair[py::int_(1)]) cells.append(format_cell(value, pattern));
        rows.append(cells);
    }
    return vellix::late(vellix::modules::utils, "TextWithTableValues")(columns, rows, table_name,
                                                                       current_template_type(config), config);
}

py::object image_path_to_template_var(py::object path, py::object config, py::object width) {
    return vellix::late(vellix::modules::utils, "ImageValue")(path, config, width,
                                                              current_template_type(config));
}

py::object url_to_template_var(py::object config, py::object url, py::object text) {
    if (text.is_none()) text = url;
    return vellix::late(vellix::modules::utils, "LinkValue")(url, text, config,
                                                             current_template_type(config));
}

// The scale at which a drawn vega chart is rasterised: twice its size, scaled down so that its longer
// side stays within kMaxVegaPixels (a chart in data may ask for any size; drawing it whole could
// take minutes and gigabytes).
double vega_scale(const py::str& svg) {
    py::object search = vellix::import_attr("re", "search");
    double longest = 0;
    for (const char* pattern : {R"(<svg\b[^>]*?\swidth="([0-9.]+))", R"(<svg\b[^>]*?\sheight="([0-9.]+))"}) {
        py::object found = search(pattern, svg);
        if (!found.is_none()) longest = std::max(longest, py::float_(found.attr("group")(1)).cast<double>());
    }
    if (longest * kVegaScale <= kMaxVegaPixels) return kVegaScale;
    return kMaxVegaPixels / longest;
}

// A vega or vega-lite chart ("-lite" right after the fence, or a vega-lite schema) drawn offline
// into images_dir; the Markdown picture that replaces the fenced block.
py::object vega_to_template_var(py::object config, py::object chart_content) {
    std::string content = py::str(chart_content).cast<std::string>();
    bool lite = content.rfind("-lite", 0) == 0;
    if (lite) content.erase(0, 5);
    py::object spec = vellix::import_attr("json", "loads")(py::str(content));
    if (py::isinstance<py::dict>(spec)) {
        py::dict d = spec;
        if (d.contains("$schema") && vellix::truthy(py::str(d["$schema"]).attr("__contains__")("vega-lite")))
            lite = true;
    }
    py::module_ vl = vellix::import("vl_convert");
    // Offline: a chart may not fetch data from anywhere.
    py::str svg = lite ? vl.attr("vegalite_to_svg")(spec, "allowed_base_urls"_a = py::list())
                       : vl.attr("vega_to_svg")(spec, "allowed_base_urls"_a = py::list());
    py::bytes png = vl.attr("svg_to_png")(svg, "scale"_a = vega_scale(svg));

    py::object images_dir = config.attr("images_dir");
    vellix::import_attr("os", "makedirs")(images_dir, "exist_ok"_a = true);
    py::bytes raw = py::str(chart_content).attr("encode")("utf-8", "surrogatepass");
    py::str digest = vellix::import_attr("hashlib", "sha256")(raw).attr("hexdigest")();
    py::str name = vellix::format("vega_{}.png", digest[py::slice(0, 12, 1)]);
    py::object path = vellix::os_path("join")(images_dir, name);
    // A link planted under that name is replaced, never written through.
    vellix::write_atomically(path, png);
    return vellix::late(vellix::modules::utils,
                        "MarkdownText")(vellix::format("![vega chart]({})", md_target(path)));
}

// Every picture of images_dir (top level) as an image value keyed by its file stem. `width_map`
// gives widths by stem: a number, or a mapping with "width".
py::dict collect_images(py::object config, py::object width_map) {
    py::dict out;
    py::object images_dir = config.attr("images_dir");
    if (!vellix::truthy(vellix::os_path("isdir")(images_dir))) return out;
    py::list names = vellix::builtin("sorted")(vellix::import_attr("os", "listdir")(images_dir));
    for (py::handle name : names) {
        py::tuple parts = vellix::os_path("splitext")(name);
        py::str stem(parts[0]);
        std::string ext = py::str(parts[1]).attr("lower")().cast<std::string>();
        if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".gif") continue;
        py::object width = py::none();
        if (!width_map.is_none() && vellix::truthy(width_map.attr("__contains__")(stem))) {
            width = width_map[stem];
            if (py::isinstance<py::dict>(width) || py::hasattr(width, "keys"))
                width = width.attr("get")("width", py::none());
        }
        out[stem] = image_path_to_template_var(vellix::os_path("join")(images_dir, name), config, width);
    }
    return out;
}

// ----- values in Markdown templates -----

// Whether a Markdown template places `value` as it is: template values (tables, pictures, links),
// Markdown the report or the template made (a rendered section, a macro, text marked with `safe`),
// and None, truth values, numbers and Jinja's undefined values, which Jinja prints itself.
bool places_as_is(py::handle value) {
    if (value.is_none() || py::isinstance<py::bool_>(value)) return true;
    py::module_ m = vellix::import(vellix::modules::utils);
    py::tuple made = py::make_tuple(
        m.attr("MarkdownText"), m.attr("TextWithTableValues"), m.attr("ImageValue"), m.attr("LinkValue"),
        vellix::import_attr("jinja2", "Undefined"), vellix::import_attr("numbers", "Number"));
    return py::isinstance(value, made);
}

// What a Markdown template prints for a value in running text: the value itself when it is placed as
// it is, otherwise the literal text of `str(value)`.
py::object markdown_value(py::object value) {
    if (places_as_is(value)) return value;
    return vellix::markdown_literal(value);
}

vellix::Class define_value_class(py::module_& m, const char* name, const char* doc,
                                 py::str (*to_str)(py::object), py::str (*to_word)(py::object),
                                 py::str (*to_markdown)(py::object)) {
    vellix::Class cls(m, name, py::tuple(), doc);
    cls.def("__str__", to_str)
        .def("__html__", to_word)
        .def("markdown", to_markdown, "The value as Markdown text.")
        .def("word_xml", to_word, "The value as Word XML for the template being rendered.");
    return cls;
}

}  // namespace

void register_template_values(py::module_& m) {
    define_value_class(
        m, "TextWithTableValues",
        "A table for templates: a Word table (place it with {{p value }}) or a Markdown pipe table.",
        &table_str, &table_word, &table_markdown)
        .def(
            "__init__",
            [](py::object self, py::object columns, py::object rows, py::object table_name,
               py::object template_type, py::object config) {
                self.attr("columns") = py::list(columns);
                self.attr("rows") = py::list(rows);
                self.attr("table_name") = table_name;
                self.attr("template_type") = template_type;
                self.attr("_config") = config;
            },
            py::arg("columns"), py::arg("rows"), py::arg("table_name") = py::none(),
            py::arg("template_type") = "docx", py::arg("config") = py::none(),
            "Keeps the column names, the rows of cells, the table's identifier, the template type and the "
            "configuration.");

    define_value_class(m, "ImageValue",
                       "A picture for templates: inline in Word ({{ value }}), ![..](..) in Markdown.",
                       &image_str, &image_word, &image_markdown)
        .def(
            "__init__",
            [](py::object self, py::object path, py::object config, py::object width,
               py::object template_type) {
                self.attr("path") = py::str(path);
                self.attr("_config") = config;
                self.attr("width") = width;
                self.attr("template_type") = template_type;
            },
            py::arg("path"), py::arg("config"), py::arg("width") = py::none(),
            py::arg("template_type") = "docx",
            "Keeps the picture's path, the configuration, the width in millimetres and the template type.");

    define_value_class(m, "LinkValue",
                       "A hyperlink for templates: a Word hyperlink ({{ value }}) or [text](url).", &link_str,
                       &link_word, &link_markdown)
        .def(
            "__init__",
            [](py::object self, py::object url, py::object text, py::object config,
               py::object template_type) {
                self.attr("url") = py::str(url);
                self.attr("text") = py::str(text);
                self.attr("_config") = config;
                self.attr("template_type") = template_type;
            },
            py::arg("url"), py::arg("text"), py::arg("config") = py::none(),
            py::arg("template_type") = "docx",
            "Keeps the address, the shown text, the configuration and the template type.");

    vellix::Class(m, "MarkdownText", py::make_tuple(vellix::builtin("str")),
                  "Markdown the report made itself, such as a rendered section: placed as it is.");
    m.def("places_as_is", &places_as_is, py::arg("value"),
          "Whether a Markdown template places the value as it is (template values, Markdown made by the "
          "report or the template, numbers).");
    m.def("markdown_value", &markdown_value, py::arg("value"),
          "What a Markdown template prints for a value: data as its literal text, template values as "
          "themselves.");

    m.def("format_table", &format_table, py::arg("df"), py::arg("config"), py::arg("table_name") = py::none(),
          py::arg("showindex") = false, py::arg("float_format") = py::none(),
          "A data frame as a table value for the template being rendered.");
    m.def("image_path_to_template_var", &image_path_to_template_var, py::arg("path"), py::arg("config"),
          py::arg("width") = py::none(), "A picture file as an image value; `width` in millimetres.");
    m.def("url_to_template_var", &url_to_template_var, py::arg("config"), py::arg("url"),
          py::arg("text") = py::none(), "A hyperlink value; the text defaults to the URL.");
    m.def("vega_to_template_var", &vega_to_template_var, py::arg("config"), py::arg("chart_content"),
          "The Markdown picture of a vega or vega-lite chart, drawn into images_dir.");
    m.def("collect_images", &collect_images, py::arg("config"), py::arg("width_map") = py::none(),
          "The pictures of images_dir as image values keyed by file stem.");
}
