// The XML of Word documents, with python-docx's namespace prefixes ("w:", "r:", ...), and the part docxtpl
// is rendering.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>

#include "vellix/helpers.hpp"

namespace vellix {

namespace py = pybind11;

// `element.xpath(query)` with python-docx's prefixes bound, for lxml elements of any class
// (python-docx's own elements take no namespaces argument):
// lxml.etree.XPath(query, namespaces=docx.oxml.ns.nsmap)(element).
// Each query is compiled once per module and kept for the life of the process: laying out a table
// asks the same few queries of every cell.
inline py::list word_xpath(py::handle element, py::handle query) {
    // Never destroyed: the compiled queries would outlive the interpreter's shutdown otherwise.
    static auto* compiled = new std::unordered_map<std::string, py::object>();
    std::string key = py::str(query).cast<std::string>();
    auto found = compiled->find(key);
    if (found == compiled->end()) {
        py::object nsmap = import_attr("docx.oxml.ns", "nsmap");
        py::object xpath = import_attr("lxml.etree", "XPath")(query, py::arg("namespaces") = nsmap);
        found = compiled->emplace(std::move(key), std::move(xpath)).first;
    }
    return found->second(element);
}
inline py::list word_xpath(py::handle element, const char* query) {
    return word_xpath(element, py::str(query));
}

// The qualified name of a prefixed tag: qn("w:val") is "{http://...wordprocessingml/2006/main}val".
inline py::str qn(const char* tag) {
    return import_attr("docx.oxml.ns", "qn")(tag);
}

// The document part that docxtpl is rendering right now: the innermost `render_xml_part` frame on
// the stack (a sub-template rendered inside the main one is innermost). None outside rendering.
inline py::object rendering_part() {
    py::object frame = import_attr("sys", "_getframe")(0);
    while (!frame.is_none()) {
        if (py::str(frame.attr("f_code").attr("co_name")).equal(py::str("render_xml_part"))) {
            py::dict locals = frame.attr("f_locals");
            if (locals.contains("part")) return locals["part"];
        }
        frame = frame.attr("f_back");
    }
    return py::none();
}

}  // namespace vellix
