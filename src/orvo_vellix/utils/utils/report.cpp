// Word documents converted from Markdown: numbered lists shown as bullets.
#include "utils.hpp"

namespace {

constexpr const char* kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

py::str qn(const char* tag) {
    return vellix::format("{{{}}}{}", kW, tag);
}

// `element.xpath(query)` with the "w" prefix bound, through lxml itself (python-docx's elements
// override xpath without a namespaces argument).
py::list xpath(py::handle element, const py::str& query) {
    py::dict ns;
    ns["w"] = kW;
    return vellix::import_attr("lxml.etree", "_Element").attr("xpath")(element, query, "namespaces"_a = ns);
}

// Every numbered paragraph of `document` becomes a bulleted one, in place: the numbering
// definitions its paragraphs use get bullet levels.
void numbering_to_list(py::object document, py::object config) {
    py::object body = document.attr("element").attr("body");
    py::list num_ids = xpath(body, py::str(".//w:pPr/w:numPr/w:numId/@w:val"));
    if (py::len(num_ids) == 0) return;
    py::object numbering = document.attr("part").attr("numbering_part").attr("element");
    py::set abstract_ids;
    for (py::handle num_id : num_ids) {
        py::str query = vellix::format("./w:num[@w:numId='{}']/w:abstractNumId/@w:val", num_id);
        for (py::handle abstract_id : xpath(numbering, query)) abstract_ids.add(abstract_id);
    }
    for (py::handle abstract_id : abstract_ids) {
        py::str query = vellix::format("./w:abstractNum[@w:abstractNumId='{}']/w:lvl", abstract_id);
        for (py::handle level : xpath(numbering, query)) {
            py::object fmt = level.attr("find")(qn("numFmt"));
            if (!fmt.is_none()) fmt.attr("set")(qn("val"), "bullet");
            py::object text = level.attr("find")(qn("lvlText"));
            if (!text.is_none()) text.attr("set")(qn("val"), "\u2022");
        }
    }
}

}  // namespace

void register_report(py::module_& m) {
    m.def("numbering_to_list", &numbering_to_list, py::arg("document"), py::arg("config") = py::none(),
          "Show the numbered paragraphs of a Word document as bullets, in place.");
}
