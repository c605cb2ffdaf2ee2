// Word documents converted from Markdown: numbered lists shown as bullets.
#include "utils.hpp"

#include "vellix/word.hpp"

namespace {

// Every numbered paragraph of `document` becomes a bulleted one, in place: the numbering
// definitions its paragraphs use get bullet levels.
void numbering_to_list(py::object document, py::object config) {
    py::object body = document.attr("element").attr("body");
    py::list num_ids = vellix::word_xpath(body, ".//w:pPr/w:numPr/w:numId/@w:val");
    if (py::len(num_ids) == 0) return;
    py::object numbering = document.attr("part").attr("numbering_part").attr("element");
    py::set abstract_ids;
    for (py::handle num_id : num_ids) {
        py::str query = vellix::format("./w:num[@w:numId='{}']/w:abstractNumId/@w:val", num_id);
        for (py::handle abstract_id : vellix::word_xpath(numbering, query)) abstract_ids.add(abstract_id);
    }
    for (py::handle abstract_id : abstract_ids) {
        py::str query = vellix::format("./w:abstractNum[@w:abstractNumId='{}']/w:lvl", abstract_id);
        for (py::handle level : vellix::word_xpath(numbering, query)) {
            py::object fmt = level.attr("find")(vellix::qn("w:numFmt"));
            if (!fmt.is_none()) fmt.attr("set")(vellix::qn("w:val"), "bullet");
            py::object text = level.attr("find")(vellix::qn("w:lvlText"));
            if (!text.is_none()) text.attr("set")(vellix::qn("w:val"), "\u2022");
        }
    }
}

}  // namespace

void register_report(py::module_& m) {
    m.def("numbering_to_list", &numbering_to_list, py::arg("document"), py::arg("config") = py::none(),
          "Show the numbered paragraphs of a Word document as bullets, in place.");
}
