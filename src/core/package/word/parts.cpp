// The Word parts of a report: a rendered Word sub-template, or converted Markdown, as a sub-document
// of the main template. When the including Word template inserts it, the pictures, hyperlinks, list
// numbering and styles that its body refers to are carried into the including document. To tell its
// own relationships apart from those that template values (pictures, links) created directly in the
// main document, every relationship of a sub-document is renamed to carry the prefix "vxrId" before it
// renders.
#include "vellix/py.hpp"

#include "vellix/package/word.hpp"
#include "vellix/word.hpp"

#include <algorithm>
#include <string>

namespace {

constexpr const char* kRelationshipsNs =
    "{http://schemas.openxmlformats.org/officeDocument/2006/relationships}";
constexpr const char* kOwnRelationshipPrefix = "vxrId";
constexpr const char* kImageRelationship =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";

using vellix::builtin;
using vellix::qn;
using vellix::word_xpath;
using vellix::word::kWordIncluders;

py::str next_own_relationship_id(py::object rels) {
    for (long long k = 1;; ++k) {
        py::str candidate = vellix::format("{}{}", kOwnRelationshipPrefix, k);
        if (!rels.contains(candidate)) return candidate;
    }
}

py::str add_relationship(py::object part, py::handle reltype, py::handle target, bool is_external) {
    py::object rels = part.attr("rels");
    py::str r_id = next_own_relationship_id(rels);
    rels.attr("add_relationship")(reltype, target, r_id, is_external);
    return r_id;
}

// Rewrites every relationship attribute of `element` and its descendants through `mapping`.
void remap_relationship_ids(py::object element, py::dict mapping) {
    for (py::handle node : element.attr("iter")("*")) {
        py::list attributes = node.attr("attrib").attr("items")();
        for (py::handle item : attributes) {
            py::str name = item[py::int_(0)];
            py::object value = item[py::int_(1)];
            if (vellix::truthy(name.attr("startswith")(kRelationshipsNs)) && mapping.contains(value))
                node.attr("set")(name, mapping[value]);
        }
    }
}

// The relationship of `source_rel`, recreated in `part`: hyperlinks and other external targets,
// and pictures (added to the target package once per distinct image). None for other kinds.
py::object carry_relationship(py::object source_rel, py::object part) {
    py::object reltype = source_rel.attr("reltype");
    if (vellix::truthy(source_rel.attr("is_external")))
        return add_relationship(part, reltype, source_rel.attr("target_ref"), true);
    if (reltype.equal(py::str(kImageRelationship))) {
        py::object blob = source_rel.attr("target_part").attr("blob");
        py::object image_part =
            part.attr("package").attr("get_or_add_image_part")(vellix::import_attr("io", "BytesIO")(blob));
        return add_relationship(part, reltype, image_part, false);
    }
    return py::none();
}

void carry_relationships(py::object document, py::object body, py::object part) {
    py::object rels = document.attr("part").attr("rels");
    py::dict mapping;
    for (py::handle node : body.attr("iter")("*")) {
        for (py::handle value : node.attr("attrib").attr("values")()) {
            if (mapping.contains(value) || !rels.contains(value)) continue;
            py::object carried = carry_relationship(rels[value], part);
            if (!carried.is_none()) mapping[value] = carried;
        }
    }
    if (py::len(mapping) > 0) remap_relationship_ids(body, mapping);
}

// A copy of the list definition `num_id` of `source` in `target`; its new id, or None when the
// source holds no such list.
py::object carry_list(py::object source, py::object target, long long num_id) {
    py::object deepcopy = vellix::import_attr("copy", "deepcopy");
    py::list nums = word_xpath(source, vellix::format("./w:num[@w:numId=\"{}\"]", num_id));
    if (py::len(nums) == 0) return py::none();
    py::object num = nums[0];
    py::list abstract_ids = word_xpath(num, "./w:abstractNumId/@w:val");
    if (py::len(abstract_ids) == 0) return py::none();
    py::list abstracts =
        word_xpath(source, vellix::format("./w:abstractNum[@w:abstractNumId=\"{}\"]", abstract_ids[0]));
    if (py::len(abstracts) == 0) return py::none();

    long long new_abstract_id = 0;
    for (py::handle existing : word_xpath(target, "./w:abstractNum/@w:abstractNumId"))
        new_abstract_id = std::max(new_abstract_id, builtin("int")(existing).cast<long long>() + 1);
    py::object abstract = deepcopy(abstracts[0]);
    abstract.attr("set")(qn("w:abstractNumId"), py::str(std::to_string(new_abstract_id)));
    // Word joins lists that share an nsid; the copy is a list of its own.
    for (py::handle nsid : word_xpath(abstract, "./w:nsid")) abstract.attr("remove")(nsid);
    // Schema order: every abstractNum before the first num.
    py::list first_num = word_xpath(target, "./w:num | ./w:numIdMacAtCleanup");
    if (py::len(first_num) > 0)
        first_num[0].attr("addprevious")(abstract);
    else
        target.attr("append")(abstract);

    py::object new_num = target.attr("add_num")(new_abstract_id);
    for (py::handle override_ : word_xpath(num, "./w:lvlOverride"))
        new_num.attr("append")(deepcopy(override_));
    return new_num.attr("numId");
}

// Points every list reference (w:numPr/w:numId) in `element` at a copy of its list in the including
// document. `mapping` keeps the copies made so far, so that the body and the styles it uses (a
// paragraph style such as "List Number" may carry its own numbering) share them.
void carry_numbering(py::object document, py::object element, py::object document_part, py::dict mapping) {
    py::list references = word_xpath(element, ".//w:numPr/w:numId");
    if (py::len(references) == 0) return;
    py::object source = document.attr("part").attr("numbering_part").attr("element");
    py::object target = document_part.attr("numbering_part").attr("element");
    py::object val = qn("w:val");
    for (py::handle reference : references) {
        py::object num_id = reference.attr("get")(val);
        if (num_id.is_none() || num_id.equal(py::str("0"))) continue;
        if (!mapping.contains(num_id))
            mapping[num_id] = carry_list(source, target, py::int_(num_id).cast<long long>());
        py::object new_id = mapping[num_id];
        if (!new_id.is_none()) reference.attr("set")(val, py::str(new_id));
    }
}

void carry_style(py::object document, py::object document_part, py::dict numbering, py::handle style_id) {
    py::object source = document.attr("styles").attr("element");
    py::object target = document_part.attr("styles").attr("element");
    if (!target.attr("get_by_id")(style_id).is_none()) return;
    py::object style = source.attr("get_by_id")(style_id);
    if (style.is_none()) return;
    py::object copy = vellix::import_attr("copy", "deepcopy")(style);
    // The including document keeps its own default styles.
    copy.attr("attrib").attr("pop")(qn("w:default"), py::none());
    carry_numbering(document, copy, document_part, numbering);
    target.attr("append")(copy);
    for (py::handle related : word_xpath(style, "./w:basedOn/@w:val | ./w:link/@w:val | ./w:next/@w:val"))
        carry_style(document, document_part, numbering, related);
}

void carry_styles(py::object document, py::object body, py::object document_part, py::dict numbering) {
    py::list ids = word_xpath(body, ".//w:pStyle/@w:val | .//w:rStyle/@w:val | .//w:tblStyle/@w:val");
    for (py::handle style_id : py::set(ids)) carry_style(document, document_part, numbering, style_id);
}

// The part of the Word template that is inserting a sub-document right now: the innermost Word
// sub-template being rendered, else the main template.
py::object including_part(py::object sub_document) {
    py::list includers = vellix::late(vellix::modules::lantrel, kWordIncluders);
    py::object tpl =
        py::len(includers) > 0 ? py::object(includers[py::int_(-1)]) : sub_document.attr("template");
    if (tpl.is_none()) return py::none();
    py::object part = py::getattr(tpl, "current_rendering_part", py::none());
    if (!part.is_none()) return part;
    py::object docx = py::getattr(tpl, "docx", py::none());
    if (docx.is_none() || !py::hasattr(docx, "part")) return py::none();
    return docx.attr("part");
}

// ---- the sub-document's members ------------------------------------------------------------------

void sub_document_init(py::object self, py::object subdocx, py::object template_) {
    self.attr("subdocx") = subdocx;
    self.attr("template") = template_;
}

void sub_document_save(py::object self, py::object path) {
    self.attr("subdocx").attr("save")(path);
}

// The body's XML for docxtpl to place, with what it refers to carried into the including document.
py::str sub_document_xml(py::object self) {
    py::object document = self.attr("subdocx");
    py::object body = vellix::import_attr("copy", "deepcopy")(document.attr("element").attr("body"));
    for (py::handle sect_pr : word_xpath(body, "./w:sectPr")) body.attr("remove")(sect_pr);
    py::object part = including_part(self);
    if (!part.is_none()) {
        carry_relationships(document, body, part);
        // Lists and styles live with the including package's document part, also when the
        // sub-document is placed in a header or footer.
        py::object document_part = part.attr("package").attr("main_document_part");
        py::dict numbering;
        carry_numbering(document, body, document_part, numbering);
        carry_styles(document, body, document_part, numbering);
    }
    py::object tostring = vellix::import_attr("lxml.etree", "tostring");
    std::string xml;
    for (py::handle child : body) xml += tostring(child, "encoding"_a = "unicode").cast<std::string>();
    return py::str(xml);
}

// Members of the Word document itself (add_paragraph, tables, ...), as docxtpl's sub-documents offer.
py::object sub_document_getattr(py::object self, py::str name) {
    py::dict state = self.attr("__dict__");
    if (vellix::truthy(name.attr("startswith")("__")) || !state.contains("subdocx"))
        vellix::raise<vellix::AttributeError>("'SubDocument' object has no attribute '{}'", name);
    return state["subdocx"].attr(name);
}

// Reads every picture the document's body shows as the including document will when it places them,
// so that a picture that cannot be read fails this section, not the whole report.
void check_pictures(py::object document) {
    py::object from_blob = vellix::import_attr("docx.image.image", "Image").attr("from_blob");
    py::object rels = document.attr("part").attr("rels");
    py::set checked;
    for (py::handle node : document.attr("element").attr("body").attr("iter")("*")) {
        for (py::handle value : node.attr("attrib").attr("values")()) {
            if (checked.contains(value) || !rels.contains(value)) continue;
            checked.add(value);
            py::object rel = rels[value];
            py::object reltype = rel.attr("reltype");
            if (vellix::truthy(rel.attr("is_external")) || !reltype.equal(py::str(kImageRelationship)))
                continue;
            from_blob(rel.attr("target_part").attr("blob"));
        }
    }
}

// The styles of pandoc's own reference document, read once.
py::object pandoc_reference_styles() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> reference;
    return reference
        .call_once_and_store_result([] {
            py::list command;
            command.append(vellix::import_attr("pypandoc", "get_pandoc_path")());
            command.append("--print-default-data-file");
            command.append("reference.docx");
            py::bytes data =
                vellix::import_attr("subprocess", "run")(command, "capture_output"_a = true, "check"_a = true)
                    .attr("stdout");
            return vellix::import_attr("docx", "Document")(vellix::import_attr("io", "BytesIO")(data));
        })
        .get_stored();
}

}  // namespace

namespace vellix::word {

void take_own_relationships(py::object document) {
    py::object part = document.attr("part");
    py::object rels = part.attr("rels");
    py::dict renamed;
    py::list ids = py::list(rels.attr("keys")());
    for (py::handle r_id : ids) {
        if (vellix::truthy(r_id.attr("startswith")(kOwnRelationshipPrefix))) continue;
        py::object rel = rels[r_id];
        const bool is_external = vellix::truthy(rel.attr("is_external"));
        py::object target = is_external ? rel.attr("target_ref") : rel.attr("target_part");
        rels.attr("pop")(r_id);
        rels.attr("related_parts").attr("pop")(r_id, py::none());
        renamed[r_id] = add_relationship(part, rel.attr("reltype"), target, is_external);
    }
    if (py::len(renamed) > 0) remap_relationship_ids(part.attr("element"), renamed);
}

py::object part_of(py::object document, py::object config) {
    check_pictures(document);
    take_own_relationships(document);
    py::object sub_document = config.attr("template").attr("new_subdoc")();
    sub_document.attr("subdocx") = document;
    return sub_document;
}

void add_missing_styles(py::object converted) {
    py::list used = word_xpath(converted.attr("element").attr("body"),
                               ".//w:pStyle/@w:val | .//w:rStyle/@w:val | .//w:tblStyle/@w:val");
    py::object styles = converted.attr("styles").attr("element");
    py::list missing;
    for (py::handle style_id : py::set(used))
        if (styles.attr("get_by_id")(style_id).is_none()) missing.append(style_id);
    if (py::len(missing) == 0) return;
    py::object reference = pandoc_reference_styles();
    py::dict numbering;
    for (py::handle style_id : missing) carry_style(reference, converted.attr("part"), numbering, style_id);
}

void define_sub_document(py::module_& m) {
    vellix::Class sub_document(m, "SubDocument", py::tuple(),
                               "A rendered Word sub-template, placed by the including Word template.");
    sub_document
        .def("__init__", &sub_document_init, py::arg("subdocx"), py::arg("template") = py::none(),
             "Keeps the python-docx document and the template that includes it.")
        .def("save", &sub_document_save, py::arg("path"), "Saves the document as a Word file at `path`.")
        .def("__getattr__", &sub_document_getattr, py::arg("name"))
        .def("__html__", &sub_document_xml)
        .def("__str__", &sub_document_xml);
}

}  // namespace vellix::word
