// The report's Word output, in one place (src/core/package/word/): the Markdown/Word converter that the
// configuration holds as `converter`, the pictures that travel with a report's Markdown (and the small
// stand-ins pandoc is handed for them), the sub-documents a Word template places, and the layout of
// Word content for its reader.
//
// A Markdown section that a Word template includes goes in through `from_markdown` and comes out as
// the finished Word part; the modules only register what Python sees of it.
#pragma once

#include <pybind11/pybind11.h>

namespace vellix::word {

namespace py = pybind11;

// ---- the entries ----------------------------------------------------------------------------------

// Rendered Markdown as the finished Word part: converted by `config.converter` in a scratch folder of
// `config.images_dir`, given pandoc's missing styles, its numbered lists shown as bullets (through
// `utils.numbering_to_list`; a failure of that is a warning to `logger`, when there is one) and laid
// out for its reader. A sub-document of `config.template`.
py::object from_markdown(py::object markdown, py::object config, py::object logger);

// The Markdown text `config.converter` makes of a Word part (a sub-document), its links plain.
py::str to_markdown(py::object sub_document, py::object config);

// A rendered Word document as a Word part: a new sub-document of `config.template` holding it, its
// pictures read once so that one that cannot be read fails here.
py::object part_of(py::object document, py::object config);

// Renames every relationship of the document's main part to the sub-document prefix, so that what a
// template value creates in it later stays apart from the document's own.
void take_own_relationships(py::object document);

// pandoc refers to styles of its own ("Table", "Compact", "First Paragraph", "Hyperlink", ...) and leaves
// them undefined when the main template lacks them; word processors then lay converted tables out one
// cell per line. The missing ones are added to the converted document from pandoc's reference document.
void add_missing_styles(py::object converted);

// ---- what the modules register --------------------------------------------------------------------

// The class `Converter` in `m` (the configuration's module): Markdown <-> Word with pandoc.
void define_converter(py::module_& m);

// The class `SubDocument` in `m` (report assembly's module): a Word part that carries its pictures,
// links, lists and styles into the document that places it.
void define_sub_document(py::module_& m);

// The attribute of report assembly's module that lists the Word sub-templates being rendered, innermost
// last: a sub-document is placed in the innermost one's part (else in the main template's).
inline constexpr const char* kWordIncluders = "_word_includers";

// ---- pictures of Markdown text --------------------------------------------------------------------

// What a report shows in place of a picture that is not there: a chart whose drawing or saving failed.
inline constexpr const char* kImageNotAvailable = "<<Image Not Available>>";

// Rewrites every picture link of `text` that names a picture the report may carry (from the images
// folder or the main template's folder): embedded as a data URI when `folder` is None (PNG pictures as
// stand-ins when `stand_ins` is a dict), otherwise copied into `folder` and linked as
// "<link_prefix>/<name>". A link to a chart of the images folder that is not there becomes the text
// kImageNotAvailable.
py::str self_contained(py::object config, py::str text, py::object folder, py::str link_prefix,
                       py::object stand_ins = py::none());

// The local files that the picture links of Markdown `text` name, whether they exist yet or not.
py::list linked_pictures(py::str text);

// Puts the pictures back into the Word file at `path` where the converter stored their stand-ins.
void restore_pictures(py::object path, py::dict stand_ins);

// Whether `file` names a picture of the run's images folder (`config.images_dir`) that is not there: a
// chart whose drawing or saving failed, which shows as its placeholder, kImageNotAvailable.
bool is_missing_chart(const py::str& file, py::object config);

// ---- layout ---------------------------------------------------------------------------------------

// Lays a Word document out for its reader, in place: table columns as wide as their longest word, table
// rows kept whole on one page, headings and lead-in paragraphs kept with what follows, a table kept with
// the chart directly after it, pictures with short descriptions.
void lay_out(py::object document, py::object config);

// Word body XML with its tables laid out for the page and styles of the config's main template, their
// rows kept whole on one page.
py::str lay_out_tables_xml(const py::str& xml, py::object config);

}  // namespace vellix::word
