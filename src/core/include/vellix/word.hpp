// The XML of Word documents, with python-docx's namespace prefixes ("w:", "r:", ...).
#pragma once

#include <pybind11/pybind11.h>

#include "vellix/helpers.hpp"

namespace vellix {

namespace py = pybind11;

// `element.xpath(query)` with python-docx's prefixes bound, for lxml elements of any class
// (python-docx's own elements take no namespaces argument):
// lxml.etree.XPath(query, namespaces=docx.oxml.ns.nsmap)(element).
inline py::list word_xpath(py::handle element, py::handle query) {
    py::object nsmap = import_attr("docx.oxml.ns", "nsmap");
    return import_attr("lxml.etree", "XPath")(query, py::arg("namespaces") = nsmap)(element);
}
inline py::list word_xpath(py::handle element, const char* query) {
    return word_xpath(element, py::str(query));
}

// The qualified name of a prefixed tag: qn("w:val") is "{http://...wordprocessingml/2006/main}val".
inline py::str qn(const char* tag) {
    return import_attr("docx.oxml.ns", "qn")(tag);
}

}  // namespace vellix
