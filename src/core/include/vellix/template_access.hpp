// How report templates may use the objects of a class, declared by the class itself: the template
// sandbox reads the declaration and needs to know none of the modules whose classes declare one.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace vellix::template_access {

namespace py = pybind11;

// The class attribute that holds the declaration, one of the values below. A class without one gets
// the sandbox's general rules.
constexpr const char* kAttribute = "_template_access";
// The package's own section objects: templates may also read their members with one leading underscore.
constexpr const char* kOwn = "own";
// Objects that read or write files or reach the network (the converter, storage connectors, main
// templates): templates call none of their members.
constexpr const char* kClosed = "closed";
// The configuration: closed, and templates read only the members that the class's static method
// kReadable accepts (its settings and run facts).
constexpr const char* kSettings = "settings";
constexpr const char* kReadable = "_template_readable";

// The class attribute that names the methods templates may call on the class's objects: a tuple of
// names, each class of the MRO adding its own. Templates call no other method of the package's
// objects; a listed name may start with one underscore (a static method is called as listed, without
// the object).
constexpr const char* kCallable = "_template_callable";

// Declares that templates may call the methods `names` of the objects of `cls` (and of its subclasses).
inline void allow_calls(py::handle cls, std::initializer_list<const char*> names) {
    py::tuple callable(names.size());
    std::size_t i = 0;
    for (const char* name : names) callable[i++] = py::str(name);
    py::setattr(cls, kCallable, callable);
}

// Whether the class `cls` (or a base of it) declares `access`.
inline bool declares(py::handle cls, const char* access) {
    py::object declared = py::getattr(cls, kAttribute, py::none());
    return py::isinstance<py::str>(declared) && declared.equal(py::str(access));
}

// The largest counts and sizes a template may pass to the members it calls: more than any report needs,
// few enough that one call ends in seconds.
constexpr long long kMostBins = 1000;
constexpr long long kMostFeatures = 100;
constexpr double kMostWidthMm = 1000.0;
constexpr double kMostFontSize = 100.0;

// A count a template passed as `argument`: a whole number from `least` to `most`, else a ValueError naming
// the argument. None stands for the member's default when `none_allowed`.
py::object count_argument(py::handle value, const char* argument, long long most, bool none_allowed = false,
                          long long least = 1);

// A size a template passed as `argument` (a width in millimetres, a font size in points): None (the
// member's default) or a number above 0 and at most `most`, else a ValueError naming the argument.
py::object size_argument(py::handle value, const char* argument, double most);

// A collection a template passed as `argument` (or one item of it), as a value whose length is known: the
// value itself when it has a length, else the list of what it yields, read up to one item past `most`
// (a value that is neither, such as a number, comes back as it is). More than `most` items is a ValueError
// naming the argument and what its items are (`items`, as "column names").
py::object collection_argument(py::handle value, const char* argument, long long most, const char* items);

}  // namespace vellix::template_access
