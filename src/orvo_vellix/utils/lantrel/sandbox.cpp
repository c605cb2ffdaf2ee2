// The sandbox every template of the report runs in: what a template may read and call, and the
// operators and sizes it may use.
//
// Templates are code written by the report's users. The sandbox keeps them to the report: they read
// the report's objects and the settings, and call only what the report gives them.
#include "lantrel.hpp"

#include "vellix/template_access.hpp"

#include <cmath>
#include <string>
#include <string_view>

namespace lantrel {

namespace {

using vellix::builtin;

namespace access = vellix::template_access;

// The configuration, which declares the members templates may read.
bool is_config(py::handle obj) {
    return access::declares(py::type::of(obj), access::kSettings);
}

// Whether templates call no member of the class `cls`: the configuration and what it holds (converter,
// storage connectors, main templates), which declare it, and Word templates and rendered Word
// sub-documents (which save files).
bool is_closed_class(py::handle cls) {
    if (access::declares(cls, access::kClosed) || access::declares(cls, access::kSettings)) return true;
    py::module_ m = vellix::import(vellix::modules::lantrel);
    if (!py::hasattr(m, "_IO_TYPES"))
        m.attr("_IO_TYPES") =
            py::make_tuple(vellix::import_attr("docxtpl", "DocxTemplate"), m.attr("SubDocument"));
    return vellix::truthy(builtin("issubclass")(cls, m.attr("_IO_TYPES")));
}

// Whether a template may read `attr` of `obj`: never a dunder member nor one of Jinja2's internal
// ones; a member with one leading underscore only on the package's own section objects; of the
// configuration only its settings and run facts; nothing of a rendered Word sub-document (templates
// place it whole). Anything else (third-party objects, the storage objects) keeps its underscored
// members, and what they lead to, out of reach.
bool is_safe_attribute(py::object self, py::object obj, py::object attr, py::object value) {
    py::str name(attr);
    if (vellix::truthy(name.attr("startswith")("__"))) return false;
    if (vellix::truthy(name.attr("startswith")("_")) && !access::declares(py::type::of(obj), access::kOwn))
        return false;
    if (is_config(obj) && !vellix::truthy(py::type::of(obj).attr(access::kReadable)(attr))) return false;
    if (py::isinstance(obj, vellix::late(vellix::modules::lantrel, "SubDocument"))) return false;
    return !vellix::truthy(vellix::import_attr("jinja2.sandbox", "is_internal_attribute")(obj, attr));
}

// A setting's list or mapping as templates see it: a tuple or a read-only mapping.
py::object read_only(py::object obj, py::object value) {
    if (!is_config(obj)) return value;
    if (py::isinstance<py::list>(value)) return py::tuple(value);
    if (py::isinstance<py::dict>(value)) return vellix::import_attr("types", "MappingProxyType")(value);
    return value;
}

// Modules whose functions and classes templates may call: Python's value types and Jinja2's own helpers
// (loops, macros, namespaces).
constexpr const char* kCallableModules[] = {"builtins", "jinja2", "markupsafe", "collections"};

bool in_callable_module(py::handle module) {
    if (!py::isinstance<py::str>(module)) return false;
    std::string name = py::str(module);
    for (std::string_view root : kCallableModules)
        if (name == root || (name.size() > root.size() && name.compare(0, root.size(), root) == 0 &&
                             name[root.size()] == '.'))
            return true;
    return false;
}

// Whether `cls` is (or derives from) one of this package's classes.
bool is_own_class(py::handle cls) {
    for (py::handle base : cls.attr("__mro__"))
        if (vellix::truthy(py::str(base.attr("__module__")).attr("startswith")("orvo_vellix."))) return true;
    return false;
}

// The class that defines `name` for instances of `cls`, or None.
py::object defining_class(py::handle cls, py::handle name) {
    for (py::handle base : cls.attr("__mro__"))
        if (base.attr("__dict__").contains(name)) return py::reinterpret_borrow<py::object>(base);
    return py::none();
}

// Whether `cls` or a base of it lists the method `name` as one templates may call.
bool listed_callable(py::handle cls, py::handle name) {
    for (py::handle base : cls.attr("__mro__")) {
        py::object listed = base.attr("__dict__").attr("get")(access::kCallable);
        if (py::isinstance<py::tuple>(listed) && listed.contains(name)) return true;
    }
    return false;
}

// Whether a template may call `obj`. Templates compute nothing outside the report: they call the
// methods of Python's values (texts, lists, mappings), Jinja2's helpers, and of the package's own
// objects only the methods their class lists (`template_access::kCallable`: what the report's templates
// may read or call), never another one whose name starts with an underscore. Nothing of the configuration,
// its converter or storage, a sub-document, a package function or class, or a third-party object (a frame, a
// model, the cluster client) is callable: those may write files, read them or reach the network.
bool is_safe_callable(py::object self, py::object obj) {
    py::object base = vellix::import_attr("jinja2.sandbox", "SandboxedEnvironment");
    if (!vellix::truthy(base.attr("is_safe_callable")(self, obj))) return false;
    // The sandbox's own wrapper of `str.format` stands for the method it wraps.
    if (vellix::truthy(vellix::import_attr("inspect", "isfunction")(obj))) {
        py::object wrapped = py::getattr(obj, "__wrapped__", py::none());
        if (!wrapped.is_none() && !wrapped.is(obj)) return is_safe_callable(self, wrapped);
    }
    if (PyType_Check(obj.ptr()))
        return !is_own_class(obj) && in_callable_module(py::getattr(obj, "__module__", py::none()));
    py::object owner = py::getattr(obj, "__self__", py::none());
    const bool bound = !owner.is_none() &&
                       !py::isinstance(owner, vellix::import_attr("types", "ModuleType")) &&
                       !py::str(py::type::of(owner).attr("__module__")).equal(py::str("pybind11_builtins"));
    if (!bound) {
        // A function, or an object called as one (a macro, a loop).
        if (vellix::truthy(vellix::import_attr("inspect", "isroutine")(obj)))
            return in_callable_module(py::getattr(obj, "__module__", py::none()));
        owner = obj;
    }
    // A method bound to a class (a class method) belongs to that class.
    py::object cls = PyType_Check(owner.ptr()) ? owner : py::object(py::type::of(owner));
    if (is_closed_class(cls)) return false;
    py::object name = py::str("__call__");
    if (bound) {
        name = py::getattr(obj, "__name__", py::none());
        if (!py::isinstance<py::str>(name) || vellix::truthy(name.attr("startswith")("__"))) return false;
        if (is_own_class(cls) && listed_callable(cls, name)) return true;
        if (vellix::truthy(name.attr("startswith")("_"))) return false;
    }
    // What is left are the methods of Python's values, also those a package class inherits from one
    // (a rendered section is a text).
    py::object definer = defining_class(cls, name);
    if (definer.is_none()) definer = cls;
    return !is_own_class(definer) && in_callable_module(definer.attr("__module__"));
}

// A static method that the object's class lists for templates, as a method bound to the object: the
// sandbox judges a call by the object its method is bound to, and a static method is bound to none.
py::object as_listed_method(py::handle obj, py::handle attribute, py::object value) {
    if (!py::isinstance<py::str>(attribute) || PyType_Check(obj.ptr())) return value;
    py::object cls = py::type::of(obj);
    if (!is_own_class(cls) || !listed_callable(cls, attribute)) return value;
    py::object definer = defining_class(cls, attribute);
    if (definer.is_none() ||
        !py::isinstance(definer.attr("__dict__")[attribute], vellix::builtin("staticmethod")))
        return value;
    std::string name = py::str(attribute);
    py::cpp_function call(
        [value](py::object, py::args args, py::kwargs kwargs) { return value(*args, **kwargs); },
        py::name(name.c_str()));
    return vellix::import_attr("types", "MethodType")(call, obj);
}

py::object sandbox_getattr(py::object self, py::object obj, py::object attribute) {
    py::object base = vellix::import_attr("jinja2.sandbox", "SandboxedEnvironment");
    return read_only(obj, as_listed_method(obj, attribute, base.attr("getattr")(self, obj, attribute)));
}

py::object sandbox_getitem(py::object self, py::object obj, py::object argument) {
    py::object base = vellix::import_attr("jinja2.sandbox", "SandboxedEnvironment");
    return read_only(obj, as_listed_method(obj, argument, base.attr("getitem")(self, obj, argument)));
}

// Jinja2's file loader, which refuses a template whose path, links resolved, lies outside the folder
// it was found in: a link in the template folder never brings in a file from elsewhere.
py::object folder_template_source(py::object self, py::object environment, py::object name) {
    py::object pieces = vellix::import_attr("jinja2.loaders", "split_template_path")(name);
    py::object join = vellix::import_attr("posixpath", "join");
    for (py::handle folder : self.attr("searchpath")) {
        py::object file = join(folder, *pieces);
        if (!vellix::truthy(vellix::os_path("isfile")(file))) continue;
        py::object real_folder = vellix::os_path("realpath")(folder);
        py::object real_file = vellix::os_path("realpath")(file);
        py::object common = vellix::os_path("commonpath")(py::make_tuple(real_folder, real_file));
        if (!common.equal(real_folder))
            vellix::raise_object(vellix::import_attr("jinja2", "TemplateNotFound"),
                                 vellix::format("{!r} lies outside the template folder {!r}", name, folder));
        break;
    }
    return vellix::import_attr("jinja2", "FileSystemLoader").attr("get_source")(self, environment, name);
}

// ---- operators that make large values in one step ------------------------------------------------
//
// The time limit cannot stop one operation in C: a power of a whole number or a text repeated a billion
// times runs to its end, taking minutes or all the memory. The sandbox computes `*` and `**` itself and
// refuses one whose result would be larger than any report needs, before it is made. Jinja2 computes
// these operators only when the template runs, never while it compiles.

// The most items (characters of a text) `*` may repeat a text or sequence to.
constexpr Py_ssize_t kMostRepeatedItems = 10'000'000;
// The most bits a whole number made by `*` or `**` may have (about 30,000 decimal digits; a number of
// this size takes a few milliseconds).
constexpr long kMostNumberBits = 100'000;

constexpr const char* kTooManyItems =
    "The template's `*` would repeat a text or sequence to {} items; a template may make at most {} in one "
    "step";
constexpr const char* kNumberTooLarge =
    "The template's `{}` would make a whole number of more than {} bits, larger than a template may make in "
    "one step";

[[noreturn]] void refuse_operation(py::str message) {
    vellix::raise_object(vellix::import_attr("jinja2.exceptions", "SecurityError"), message);
}

long bit_length(py::handle number) {
    return builtin("abs")(number).attr("bit_length")().cast<long>();
}

// `sequence * times` when it repeats a text or sequence (Python repeats what has a repeat slot by a whole
// number): refused past kMostRepeatedItems items.
void check_repetition(py::handle sequence, py::handle times) {
    PySequenceMethods* methods = Py_TYPE(sequence.ptr())->tp_as_sequence;
    if (methods == nullptr || methods->sq_repeat == nullptr || !PyIndex_Check(times.ptr())) return;
    // A count past the index range stands as the largest index; Python refuses it itself.
    const Py_ssize_t count = PyNumber_AsSsize_t(times.ptr(), nullptr);
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    const Py_ssize_t length = PyObject_Length(sequence.ptr());
    if (length == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (count > 0 && length > kMostRepeatedItems / count)
        refuse_operation(
            vellix::format(kTooManyItems, py::int_(length) * py::int_(count), kMostRepeatedItems));
}

// About the number of bits of `left * right` or `left ** right` of two whole numbers; 0 for other values.
double result_bits(std::string_view operation, py::handle left, py::handle right) {
    if (!PyLong_Check(left.ptr()) || !PyLong_Check(right.ptr())) return 0;
    if (operation == "*") return static_cast<double>(bit_length(left) + bit_length(right));
    // A power of 0, 1 or -1, or to an exponent below 2, is no larger than its base (or a float).
    if (bit_length(left) < 2 || !(py::int_(1) < py::reinterpret_borrow<py::object>(right))) return 0;
    // |left| ** right has right * log2(|left|) bits: past the bound for any exponent of more than 62 bits.
    if (bit_length(right) > 62) return HUGE_VAL;
    const double log2 = vellix::import_attr("math", "log2")(builtin("abs")(left)).cast<double>();
    return static_cast<double>(right.cast<long long>()) * log2;
}

// A binary operator the sandbox computes itself (`intercepted_binops`).
py::object sandbox_call_binop(py::object self, py::object context, py::str operation, py::object left,
                              py::object right) {
    const std::string name = operation;
    if (name == "*") {
        check_repetition(left, right);
        check_repetition(right, left);
    }
    if ((name == "*" || name == "**") &&
        result_bits(name, left, right) > static_cast<double>(kMostNumberBits))
        refuse_operation(vellix::format(kNumberTooLarge, operation, kMostNumberBits));
    py::object base = vellix::import_attr("jinja2.sandbox", "SandboxedEnvironment");
    return base.attr("call_binop")(self, context, operation, left, right);
}

// A call from a template. A call into the report's own objects runs on the report's time.
py::object sandbox_call(py::object self, py::object context, py::object obj, py::args args,
                        py::kwargs kwargs) {
    py::object base = vellix::import_attr("jinja2.sandbox", "SandboxedEnvironment");
    py::object owner = py::getattr(obj, "__self__", obj);
    if (!py::isinstance(owner, vellix::import_attr("types", "ModuleType")) &&
        is_own_class(py::type::of(owner))) {
        ReportCall call;
        return base.attr("call")(self, context, obj, *args, **kwargs);
    }
    return base.attr("call")(self, context, obj, *args, **kwargs);
}

}  // namespace

void define_sandbox(py::module_& m) {
    vellix::Class loader(m, "FolderLoader", py::make_tuple(vellix::import_attr("jinja2", "FileSystemLoader")),
                         "Loads templates from one folder, never through a link out of it.");
    loader.def("get_source", &folder_template_source, py::arg("environment"), py::arg("template"),
               "The template's source, file name and up-to-date check; a link out of the folder is refused.");

    py::object base = vellix::import_attr("jinja2.sandbox", "SandboxedEnvironment");
    py::dict ns;
    ns["intercepted_binops"] = py::frozenset(py::make_tuple("*", "**"));
    vellix::Class cls(m, "ReportSandbox", py::make_tuple(base), "Sandboxed Jinja2 environment of the report.",
                      ns);
    cls.def("is_safe_attribute", &is_safe_attribute, py::arg("obj"), py::arg("attr"), py::arg("value"),
            "Whether a template may read this member: never a dunder, an underscored one only of the "
            "package's sections, of the configuration only its settings and run facts.")
        .def("is_safe_callable", &is_safe_callable, py::arg("obj"), "Whether a template may call this.")
        .def("getattr", &sandbox_getattr, py::arg("obj"), py::arg("attribute"),
             "A member read by a template; a setting's list or mapping comes back read-only.")
        .def("getitem", &sandbox_getitem, py::arg("obj"), py::arg("argument"),
             "An item read by a template; a setting's list or mapping comes back read-only.")
        .def("call_binop", &sandbox_call_binop, py::arg("context"), py::arg("operator"), py::arg("left"),
             py::arg("right"),
             "`*` and `**` of a template; one that would make a value too large is refused.")
        .def("call", &sandbox_call, py::arg("context"), py::arg("obj"),
             "A call from a template; a call into the report's objects runs on the report's time.");
}

py::object sandboxed_environment(py::kwargs options) {
    return vellix::late(vellix::modules::lantrel, "ReportSandbox")(**options);
}

py::object template_loader(py::object folder) {
    return vellix::late(vellix::modules::lantrel, "FolderLoader")(folder);
}

}  // namespace lantrel
