/*
 * Builds a Python class in one go, namespace first and then the metaclass call, and adds methods
 * and properties to the finished type, so `type_` must be set before anything else is used.
 */
#include "vellix/class_builder.hpp"

#include "vellix/helpers.hpp"

namespace vellix {

py::object super(py::handle cls, py::handle self) {
    return builtin("super")(cls, self);
}

namespace {

// The most derived metaclass among the bases, as the `class` statement picks it.
py::object metaclass_of(const py::tuple& bases) {
    py::object meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    for (py::handle base : bases) {
        py::object candidate = py::type::of(base);
        // A candidate wins only when it derives from the one held: `type`, then a subclass of it,
        // gives the subclass.
        if (PyObject_IsSubclass(candidate.ptr(), meta.ptr()) == 1) meta = candidate;
    }
    return meta;
}

}  // namespace

Class::Class(py::handle scope, const char* name, py::tuple bases, const char* doc, py::dict ns) {
    if (bases.empty())
        bases = py::make_tuple(py::reinterpret_borrow<py::object>((PyObject*)&PyBaseObject_Type));
    // `ns` refers to the caller's dict, so these entries land in it and replace its own of the
    // same name.
    if (py::hasattr(scope, "__name__")) ns["__module__"] = scope.attr("__name__");
    ns["__qualname__"] = py::str(name);
    ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    type_ = metaclass_of(bases)(py::str(name), bases, ns);
    py::setattr(scope, name, type_);
}

void Class::as_plain_method(const py::cpp_function& fn) {
    // A method is an instancemethod around the builtin function that holds the record.
    py::handle self = PyCFunction_GET_SELF(py::detail::get_function(fn).ptr());
    // With the flag left set, pybind11 would look for a C++ instance behind `self` at each call,
    // which these objects lack.
    py::detail::function_record_ptr_from_PyObject(self.ptr())->is_constructor = false;
}

void Class::set_property(const char* name, py::handle fget, py::handle fset, const char* doc) {
    py::object property = builtin("property");
    py::setattr(type_, name,
                property(fget, fset, py::none(), doc ? py::object(py::str(doc)) : py::object(py::none())));
}

}  // namespace vellix
