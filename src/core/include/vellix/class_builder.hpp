// Builds real Python classes from C++ at import time.
//
// A class made here is an ordinary Python type: it is created by calling its bases' metaclass with a
// namespace, keeps instance state in the instance __dict__, and its methods are cpp_functions bound
// as instance methods. A C++ class in another module or a Python class in a test can derive from it,
// and an overridden member takes effect inside the inherited ones as long as those call it through
// `self.attr("name")(...)`.
//
//     vellix::Class base(m, "Base");
//     base.def("__init__", [](py::object self, py::object x) { self.attr("x") = x; }, py::arg("x"))
//         .def_property_readonly("double", [](py::object self) { return self.attr("x") * py::int_(2); });
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>
#include <utility>

namespace vellix {

namespace py = pybind11;

// `super(cls, self)`.
py::object super(py::handle cls, py::handle self);

class Class {
  public:
    // Creates the class `name` in `scope` (a module) with `bases` (default: object), the docstring
    // `doc` and the class attributes already in `ns`. The class is bound in `scope` at once.
    Class(py::handle scope, const char* name, py::tuple bases = py::tuple(), const char* doc = nullptr,
          py::dict ns = py::dict());

    const py::object& type() const { return type_; }

    // An instance method; `f` takes `py::object self` first.
    template <typename F, typename... Extra>
    Class& def(const char* name, F&& f, const Extra&... extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), py::is_method(type_), extra...);
        // pybind11 takes a function named "__init__" for the constructor of a C++ type; the
        // initialiser of a Python-level class runs as an ordinary method, and keeps its name for
        // error texts and help().
        if (std::string_view(name) == "__init__") as_plain_method(fn);
        py::setattr(type_, name, fn);
        return *this;
    }

    // `name = property(getter)`; `getter` takes `py::object self`.
    template <typename G>
    Class& def_property_readonly(const char* name, G&& getter, const char* doc = nullptr) {
        py::cpp_function fget(std::forward<G>(getter), py::name(name));
        set_property(name, fget, py::none(), doc);
        return *this;
    }

    // `name = property(getter, setter)`; `setter` takes `py::object self, py::object value`.
    template <typename G, typename S>
    Class& def_property(const char* name, G&& getter, S&& setter, const char* doc = nullptr) {
        py::cpp_function fget(std::forward<G>(getter), py::name(name));
        py::cpp_function fset(std::forward<S>(setter), py::name(name));
        set_property(name, fget, fset, doc);
        return *this;
    }

    // `name = staticmethod(f)`.
    template <typename F, typename... Extra>
    Class& def_static(const char* name, F&& f, const Extra&... extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
        py::setattr(type_, name, py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr())));
        return *this;
    }

    // `name = classmethod(f)`; `f` takes `py::object cls` first.
    template <typename F, typename... Extra>
    Class& def_classmethod(const char* name, F&& f, const Extra&... extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
        py::setattr(type_, name, py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr())));
        return *this;
    }

    // A plain class attribute.
    Class& attr(const char* name, py::handle value) {
        py::setattr(type_, name, value);
        return *this;
    }

  private:
    static void as_plain_method(const py::cpp_function& fn);
    void set_property(const char* name, py::handle fget, py::handle fset, const char* doc);

    py::object type_;
};

}  // namespace vellix
