// The sandbox every template of the report runs in: what a template may read, call and change, and the
// files it may include. How large one of its steps may be is bounds.cpp's.
//
// Templates are code written by the report's users. The sandbox keeps them to the report: they read
// the report's objects and the settings, and call only what the report gives them.
#include "lantrel.hpp"

#include "vellix/template_access.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lantrel {

namespace {

using vellix::builtin;

namespace access = vellix::template_access;

constexpr const char* kNotCallable = "{} is not safely callable";

// The module attribute `name`, made by `make()` on first use and kept on the module (the classes it holds
// are imported only once a template runs).
template <typename Make>
py::object kept(const char* name, Make&& make) {
    py::module_ m = vellix::import(vellix::modules::lantrel);
    if (!py::hasattr(m, name)) m.attr(name) = make(m);
    return m.attr(name);
}

// The configuration, which declares the members templates may read.
bool is_config(py::handle obj) {
    return access::declares(py::type::of(obj), access::kSettings);
}

// Whether templates call no member of the class `cls`: the configuration and what it holds (converter,
// storage connectors, main templates), which declare it, and Word templates and rendered Word
// sub-documents (which save files).
bool is_closed_class(py::handle cls) {
    if (access::declares(cls, access::kClosed) || access::declares(cls, access::kSettings)) return true;
    py::object io_classes = kept("_IO_TYPES", [](py::module_& m) {
        return py::make_tuple(vellix::import_attr("docxtpl", "DocxTemplate"), m.attr("SubDocument"));
    });
    return vellix::truthy(builtin("issubclass")(cls, io_classes));
}

bool is_module(py::handle obj) {
    return py::isinstance(obj, vellix::import_attr("types", "ModuleType"));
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

// `body()`, a call into the report's own objects, on the time the clock gives such calls (clock.cpp): the
// template stops when it returns with the section's time used up.
template <typename F>
py::object as_report_call(F&& body) {
    ReportCall call;
    py::object result = body();
    call.end();
    return result;
}

// What a template made itself, the only values it may change (see "what a template may change").
bool made_by_template(py::object environment, py::handle obj);
bool changes_what_it_did_not_make(py::object environment, py::handle obj);
void check_change(py::object environment, py::handle function);
void note_if_fresh(py::object environment, const py::object& result);

// ---- what a template may read -------------------------------------------------------------------

// The classes of what no template reads: a module (and through it any function or class), a Jinja2
// environment, template or loader (each compiles or renders templates outside this sandbox, or reads
// files), the interpreter's code objects, frames and tracebacks, and the process's logging (loggers and
// handlers, their filters and lists, the manager that holds every logger and its placeholders): a change
// there reaches every later run in the process.
py::object unreadable_classes() {
    return kept("_UNREADABLE_TYPES", [](py::module_&) {
        py::module_ types = vellix::import("types");
        py::module_ logging = vellix::import("logging");
        return py::make_tuple(types.attr("ModuleType"), jinja2("Environment"), jinja2("Template"),
                              jinja2("BaseLoader"), types.attr("CodeType"), types.attr("FrameType"),
                              types.attr("TracebackType"), logging.attr("Filterer"), logging.attr("Manager"),
                              logging.attr("PlaceHolder"), logging.attr("LoggerAdapter"));
    });
}

// Whether a template may not read `value`, a member or item of `obj`: a member of a module, or a value no
// template reads or a member of one (a logger a template met in a list it read still keeps its members).
bool is_unreadable(py::handle obj, py::handle value) {
    return is_module(obj) || py::isinstance(obj, unreadable_classes()) ||
           py::isinstance(value, unreadable_classes());
}

// Whether a template may read `attr` of `obj`: never a member of a module, nor a value no template reads;
// never a dunder member nor one of Jinja2's internal ones; a member with one leading underscore only on
// the package's own section objects; of the configuration only its settings and run facts; nothing of a
// rendered Word sub-document (templates place it whole). Anything else (third-party objects, the storage
// objects) keeps its underscored members, and what they lead to, out of reach.
bool is_safe_attribute(py::object self, py::object obj, py::object attr, py::object value) {
    if (is_unreadable(obj, value)) return false;
    py::str name(attr);
    if (vellix::truthy(name.attr("startswith")("__"))) return false;
    if (vellix::truthy(name.attr("startswith")("_")) && !access::declares(py::type::of(obj), access::kOwn))
        return false;
    if (is_config(obj) && !vellix::truthy(py::type::of(obj).attr(access::kReadable)(attr))) return false;
    if (py::isinstance(obj, vellix::late(vellix::modules::lantrel, "SubDocument"))) return false;
    return !vellix::truthy(jinja2("is_internal_attribute")(obj, attr));
}

// A list or mapping of the configuration as templates see it: a tuple or a read-only mapping, and so is every
// list or mapping it holds (the run facts hold the list of frames the run removes at its end).
py::object frozen(py::object value) {
    if (py::isinstance<py::list>(value)) {
        py::list items;
        for (py::handle item : value) items.append(frozen(py::reinterpret_borrow<py::object>(item)));
        return py::tuple(items);
    }
    if (py::isinstance<py::dict>(value)) {
        py::dict items;
        for (auto [key, item] : py::reinterpret_borrow<py::dict>(value))
            items[key] = frozen(py::reinterpret_borrow<py::object>(item));
        return vellix::import_attr("types", "MappingProxyType")(items);
    }
    return value;
}

// A setting's list or mapping as templates see it: a tuple or a read-only mapping, all the way down.
py::object read_only(py::object obj, py::object value) {
    return is_config(obj) ? frozen(value) : value;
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
        [value](py::object, py::args args, py::kwargs kwargs) { return call_with(value, args, kwargs); },
        py::name(name.c_str()));
    return vellix::import_attr("types", "MethodType")(call, obj);
}

py::object without_adding_keys(py::object self, py::object value);
bool is_format_map(py::handle obj);
std::string callable_name(py::handle obj);

// `list.sort` as a template reads it: a sort whose `key` the template may call itself. The list calls its
// key on its own, where the sandbox never sees the call.
py::object guarded_sort(py::object self, py::object value) {
    py::object owner = py::getattr(value, "__self__", py::none());
    if (!PyCFunction_Check(value.ptr()) || !PyList_Check(owner.ptr()) ||
        !py::str("sort").equal(py::getattr(value, "__name__", py::none())))
        return value;
    py::cpp_function sort(
        [self, value, owner](py::object, py::args args, py::kwargs kwargs) {
            py::object key = kwargs.contains("key") ? py::object(kwargs["key"]) : py::none();
            if (!key.is_none() && !vellix::truthy(self.attr("is_safe_callable")(key)))
                refuse(vellix::format(kNotCallable, callable_name(key)));
            // `format_map` as the key reads each item by key, as `format_map(item)` in the template does.
            if (is_format_map(key))
                key = py::cpp_function(
                    [self, key](py::object item) { return key(without_adding_keys(self, item)); });
            // The text the sort compares is counted before it compares any: in the items, or in the keys
            // as the sort makes them.
            if (key.is_none())
                check_sort_keys(owner, "sort");
            else
                kwargs["key"] = counting_key(key, "sort");
            return call_with(value, args, kwargs);
        },
        py::name("sort"));
    return vellix::import_attr("types", "MethodType")(sort, owner);
}

// A value read by a template: refused when it is a member of a module or a value no template reads (Jinja2
// gives an item, and a member it falls back to, without asking is_safe_attribute).
py::object template_read(py::object self, py::object obj, py::object name, py::object value) {
    if (is_unreadable(obj, value)) return self.attr("unsafe_undefined")(obj, name);
    return read_only(obj, as_listed_method(obj, name, guarded_sort(self, value)));
}

// Whether `obj` is a `collections.defaultdict` the template did not make: reading an absent key would add it.
bool is_given_defaultdict(py::object self, py::handle obj) {
    return py::isinstance(obj, vellix::import_attr("collections", "defaultdict")) &&
           !made_by_template(self, obj);
}

// What a template reads under the absent `key` of a defaultdict it did not make: the value the dict's factory
// makes, which the dict would otherwise keep. None when `key` is there, is no key, or the dict has no
// factory: the read goes on as Jinja2's.
std::optional<py::object> absent_default(py::handle obj, py::handle key) {
    if (PyObject_Hash(key.ptr()) == -1) {
        // An unhashable key is no key of a mapping; Jinja2 reads it as it would.
        vellix::clear_error_of(PyExc_TypeError);
        return std::nullopt;
    }
    py::object factory = obj.attr("default_factory");
    if (factory.is_none() || py::reinterpret_borrow<py::dict>(obj).contains(key)) return std::nullopt;
    return factory();
}

// The item `key` of the defaultdict a `DefaultView` stands for, read as a template reads it: the default for
// an absent key, which the dict does not keep; a KeyError when it has no factory.
py::object default_view_item(py::object self, py::object key) {
    py::object given = self.attr("__dict__")["_given"];
    if (std::optional<py::object> value = absent_default(given, key)) return *value;
    PyObject* item = PyDict_GetItemWithError(given.ptr(), key.ptr());
    if (item == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(item);
}

// `value`, or a read-only view of it when it is a defaultdict the template did not make: what Python and
// Jinja2 read by item in C, where the sandbox never sees the read (`'%(k)s' % d`, `'{k}'.format_map(d)`),
// then adds no key to it.
py::object without_adding_keys(py::object self, py::object value) {
    if (!is_given_defaultdict(self, value)) return value;
    return vellix::late(vellix::modules::lantrel, "DefaultView")(value);
}

// A member or item of `obj` as Jinja2 reads it (`read` is its getattr or getitem). A read from one of the
// report's own objects may compute (a property), and is timed as a call into them.
py::object sandbox_read(py::object self, const char* read, py::object obj, py::object key) {
    py::object base = jinja2("SandboxedEnvironment");
    // Jinja2 reads a member a defaultdict lacks as its item.
    if (is_given_defaultdict(self, obj) && (std::string_view(read) == "getitem" || !py::hasattr(obj, key)))
        if (std::optional<py::object> value = absent_default(obj, key))
            return template_read(self, obj, key, *value);
    if (!is_own_class(py::type::of(obj)))
        return template_read(self, obj, key, base.attr(read)(self, obj, key));
    py::object value = as_report_call([&] { return base.attr(read)(self, obj, key); });
    return template_read(self, obj, key, value);
}

py::object sandbox_getattr(py::object self, py::object obj, py::object attribute) {
    return sandbox_read(self, "getattr", obj, attribute);
}

py::object sandbox_getitem(py::object self, py::object obj, py::object argument) {
    return sandbox_read(self, "getitem", obj, argument);
}

// ---- what a template may call --------------------------------------------------------------------
//
// A template calls only what is listed here: the methods the package's classes list for templates, the
// methods of Python's plain values, and Jinja2's runtime helpers. Nothing else of Python's builtins, of
// Jinja2 or of any module is callable.

// Python's plain values, whose methods templates call: texts, numbers, lists, tuples, mappings (the
// package hands out ordered and default dicts, and the configuration read-only mappings), sets, ranges,
// dates and times, and Markup.
py::object plain_value_classes() {
    return kept("_PLAIN_VALUE_TYPES", [](py::module_&) {
        py::list classes;
        for (const char* name :
             {"str", "int", "float", "complex", "bool", "list", "tuple", "dict", "set", "frozenset", "range"})
            classes.append(builtin(name));
        py::dict empty;
        for (const char* view : {"keys", "values", "items"}) classes.append(py::type::of(empty.attr(view)()));
        classes.append(vellix::import_attr("types", "MappingProxyType"));
        for (const char* name : {"OrderedDict", "defaultdict"})
            classes.append(vellix::import_attr("collections", name));
        for (const char* name : {"date", "datetime", "time", "timedelta", "timezone"})
            classes.append(vellix::import_attr("datetime", name));
        classes.append(vellix::import_attr("markupsafe", "Markup"));
        return py::tuple(classes);
    });
}

// Jinja2's runtime helpers that templates call: macros (and `caller`), loops (`loop.cycle`,
// `loop.changed`, a recursive `loop(...)`), blocks (`self.name()`, `super()`), cyclers and joiners, and an
// undefined value (whose call raises Jinja2's own error).
py::object template_helper_classes() {
    return kept("_TEMPLATE_HELPER_TYPES", [](py::module_&) {
        py::list classes;
        for (Jinja2 name : {Jinja2("Macro"), Jinja2("LoopContext"), Jinja2("BlockReference"),
                            Jinja2("Undefined"), Jinja2("Cycler"), Jinja2("Joiner")})
            classes.append(jinja2(name));
        return py::tuple(classes);
    });
}

// Whether the class `definer`, which defines a method, is one whose methods templates call.
bool defines_callable_methods(py::handle definer) {
    return plain_value_classes().contains(definer) || template_helper_classes().contains(definer);
}

// Whether `obj` is one of the environment's own globals (`range`, `dict`, `lipsum`, `cycler`, `joiner`,
// `namespace`).
bool is_environment_global(py::object self, py::handle obj) {
    for (py::handle value : self.attr("globals").attr("values")())
        if (value.is(obj)) return true;
    return false;
}

// Whether `obj` is a static method of a plain value's class (`str.maketrans`).
bool is_plain_static_method(py::handle obj) {
    py::object name = py::getattr(obj, "__name__", py::none());
    if (!py::isinstance<py::str>(name)) return false;
    for (py::handle cls : plain_value_classes()) {
        py::object member = cls.attr("__dict__").attr("get")(name);
        if (py::isinstance(member, builtin("staticmethod")) && py::object(member.attr("__func__")).is(obj))
            return true;
    }
    return false;
}

// Whether `obj` is the sandbox's own wrapper of `str.format` or `str.format_map` (Jinja2's, made when a
// template reads the method), which stands for the method it wraps.
bool is_format_wrapper(py::handle obj) {
    if (!PyFunction_Check(obj.ptr())) return false;
    py::object wrapper_code = kept("_FORMAT_WRAPPER_CODE", [](py::module_&) {
        py::object code = py::none();
        py::object wrap = jinja2("SandboxedEnvironment").attr("wrap_str_format");
        for (py::handle constant : wrap.attr("__code__").attr("co_consts"))
            if (py::isinstance(constant, vellix::import_attr("types", "CodeType")) &&
                py::str(constant.attr("co_name")).equal(py::str("wrapper")))
                code = py::reinterpret_borrow<py::object>(constant);
        return code;
    });
    return !wrapper_code.is_none() && py::object(obj.attr("__code__")).is(wrapper_code);
}

// Whether `obj` is the sandbox's wrapper of `str.format_map`, which reads its argument by key.
bool is_format_map(py::handle obj) {
    return is_format_wrapper(obj) && py::str("format_map").equal(py::getattr(obj, "__name__", py::none()));
}

// How a refused call names what it would have called: a method by its class and name (`DataFrame.fillna`,
// `list.append`), a function or class by its qualified name, any other object by its class. Never its repr,
// which may show the data it holds (a frame's rows) or a memory address.
std::string callable_name(py::handle obj) {
    auto text = [](py::handle value) { return std::string(py::str(value)); };
    try {
        py::object owner = py::getattr(obj, "__self__", py::none());
        py::object name = py::getattr(obj, "__name__", py::none());
        if (!owner.is_none() && !is_module(owner) && py::isinstance<py::str>(name)) {
            py::handle cls = PyType_Check(owner.ptr()) ? owner : py::handle(py::type::of(owner));
            return text(cls.attr("__qualname__")) + "." + text(name);
        }
        py::object qualified = py::getattr(obj, "__qualname__", py::none());
        if (py::isinstance<py::str>(qualified)) return text(qualified);
    } catch (py::error_already_set& e) {
        // An object whose members compute may fail to tell; its class names it.
        if (!e.matches(PyExc_Exception)) throw;
    }
    return text(py::type::of(obj).attr("__qualname__"));
}

// Whether a template may call `obj`: (a) a method that the class of one of the package's objects lists
// (`template_access::kCallable`), (b) a method of a plain value (also one a package class inherits from one:
// a rendered section is a text), (c) one of Jinja2's runtime helpers or the environment's globals. Nothing
// else: no other class or function (builtins, Jinja2's environments, templates and loaders, a module's
// function), no member of the configuration, its converter or storage, or a sub-document, and no method
// of a third-party object (a frame, a model, the cluster client): those may write files, read them or reach
// the network.
bool is_safe_callable(py::object self, py::object obj) {
    py::object base = jinja2("SandboxedEnvironment");
    if (!vellix::truthy(base.attr("is_safe_callable")(self, obj))) return false;
    if (is_format_wrapper(obj)) return vellix::truthy(self.attr("is_safe_callable")(obj.attr("__wrapped__")));
    if (is_environment_global(self, obj)) return true;
    if (PyType_Check(obj.ptr())) return false;
    py::object owner = py::getattr(obj, "__self__", py::none());
    const bool bound = !owner.is_none() && !is_module(owner) &&
                       !py::str(py::type::of(owner).attr("__module__")).equal(py::str("pybind11_builtins"));
    if (!bound) {
        // A function, or an object called as one (a macro, a loop).
        if (vellix::truthy(vellix::import_attr("inspect", "isroutine")(obj)))
            return is_plain_static_method(obj);
        owner = obj;
    }
    // A method bound to a class (a class method) belongs to that class.
    py::object cls = PyType_Check(owner.ptr()) ? owner : py::object(py::type::of(owner));
    if (is_closed_class(cls)) return false;
    py::object name = py::str("__call__");
    if (bound) {
        name = py::getattr(obj, "__name__", py::none());
        if (!py::isinstance<py::str>(name) || vellix::truthy(name.attr("startswith")("__"))) return false;
        if (changes_what_it_did_not_make(self, obj)) return false;
        if (is_own_class(cls) && listed_callable(cls, name)) return true;
        if (vellix::truthy(name.attr("startswith")("_"))) return false;
    }
    py::object definer = defining_class(cls, name);
    return !definer.is_none() && defines_callable_methods(definer);
}

// A call from a template. A call into the report's own objects runs on the time the clock gives such calls
// (clock.cpp), and the template stops when it returns with the section's time used up.
py::object sandbox_call(py::object self, py::object context, py::object obj, py::args args,
                        py::kwargs kwargs) {
    check_change(self, obj);
    py::list positional(args);
    py::dict keywords(kwargs);
    check_call(obj, positional, keywords);
    // Jinja2's own check would name the callable by its repr.
    if (!vellix::truthy(self.attr("is_safe_callable")(obj)))
        refuse(vellix::format(kNotCallable, callable_name(obj)));
    if (is_format_map(obj) && py::len(positional) == 1)
        positional[0] = without_adding_keys(self, positional[0]);
    // context.call(obj, *positional, **keywords)
    py::object call = context.attr("call");
    py::object all_positional = py::make_tuple(obj) + py::tuple(positional);
    py::object owner = py::getattr(obj, "__self__", obj);
    py::object result;
    if (!is_module(owner) && is_own_class(py::type::of(owner)))
        result = as_report_call([&] { return call_with(call, all_positional, keywords); });
    else
        result = call_with(call, all_positional, keywords);
    note_if_fresh(self, result);
    return result;
}

// ---- what a template may change ------------------------------------------------------------------
//
// A template changes only the lists, mappings and sets it made itself: those its literals make (`[]`, `{}`,
// and the constants Jinja2 folds them into), the lists `+`, `*` and the list-making filters give, and those
// a call gives it that nothing else holds (`dict(a=1)`, `'a b'.split()`, a copy). Every other container it
// meets belongs to the report, its caller or the process (a model's list of trees, a frame's `attrs`, the
// recipes, the section's own lists), and the methods that change a container in place are refused on it. The
// environment notes what its templates made by identity, and keeps each value alive while it is noted so that
// no other object takes its identity; values nothing else holds any more are let go from time to time.

constexpr const char* kMadeAttribute = "_made_by_template";
constexpr const char* kPruneAttribute = "_made_prune_at";
constexpr Py_ssize_t kFirstPrune = 1024;

constexpr const char* kChangesWhatItDidNotMake =
    "`{}.{}` of a value the template did not make is not safely callable: a template may change only the "
    "lists, mappings and sets it made itself";

// Jinja2's filters that always give a new list (`| reverse` when it cannot give an iterator).
constexpr const char* kListMakingFilters[] = {"list", "sort", "dictsort", "groupby", "reverse"};

// Whether calling the method `name` of `obj` changes `obj` in place: Jinja2's list of the methods that
// change a list, mapping, set or deque, and the two it leaves out.
bool changes_in_place(py::handle obj, py::handle name) {
    if (vellix::truthy(jinja2("modifies_known_mutable")(obj, name))) return true;
    if (py::str("intersection_update").equal(name))
        return py::isinstance(obj, vellix::import_attr("collections.abc", "MutableSet"));
    if (py::str("move_to_end").equal(name))
        return py::isinstance(obj, vellix::import_attr("collections", "OrderedDict"));
    return false;
}

// Whether `obj` is a container whose methods may change it: a list, mapping, set or deque.
bool is_changeable_container(py::handle obj) {
    for (const char* name : {"MutableSequence", "MutableMapping", "MutableSet"})
        if (py::isinstance(obj, vellix::import_attr("collections.abc", name))) return true;
    return py::isinstance(obj, vellix::import_attr("collections", "deque"));
}

// Whether the environment noted `obj` as made by its templates.
bool made_by_template(py::object environment, py::handle obj) {
    py::object made = py::getattr(environment, kMadeAttribute, py::none());
    if (!py::isinstance<py::dict>(made)) return false;
    PyObject* noted =
        PyDict_GetItemWithError(made.ptr(), py::int_(reinterpret_cast<std::uintptr_t>(obj.ptr())).ptr());
    if (noted == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return noted == obj.ptr();
}

// Lets go of the noted values that only the note still holds.
void let_go_of_unheld(py::dict& made) {
    py::list unheld;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(made.ptr(), &position, &key, &value))
        if (Py_REFCNT(value) == 1) unheld.append(py::handle(key));
    for (py::handle id : unheld)
        if (PyDict_DelItem(made.ptr(), id.ptr()) < 0) throw py::error_already_set();
}

// Notes `value` as made by the environment's template; with `deep`, also the containers it holds (a
// constant, every part of which the template made).
void note_made(py::object environment, py::handle value, bool deep) {
    const bool container = PyList_Check(value.ptr()) || PyDict_Check(value.ptr()) ||
                           PyAnySet_Check(value.ptr()) || is_changeable_container(value);
    if (container) {
        py::dict made = environment.attr(kMadeAttribute);
        made[py::int_(reinterpret_cast<std::uintptr_t>(value.ptr()))] = value;
        const Py_ssize_t prune_at =
            py::getattr(environment, kPruneAttribute, py::int_(kFirstPrune)).cast<Py_ssize_t>();
        if (py::len(made) >= static_cast<std::size_t>(prune_at)) {
            let_go_of_unheld(made);
            environment.attr(kPruneAttribute) =
                py::int_(std::max(kFirstPrune, 2 * static_cast<Py_ssize_t>(py::len(made))));
        }
    }
    if (!deep) return;
    if (PyDict_Check(value.ptr())) {
        for (auto [key, item] : py::reinterpret_borrow<py::dict>(value)) note_made(environment, item, true);
    } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()) || PyAnySet_Check(value.ptr())) {
        for (py::handle item : value) note_made(environment, item, true);
    }
}

// `environment.template_made(value, deep)`, which the compiled template calls on each list or mapping its
// literals make: notes it and gives it back.
py::object template_made(py::object self, py::object value, bool deep) {
    note_made(self, value, deep);
    return value;
}

// A value a call gave the template: noted as its own when it is a container nothing else holds.
void note_if_fresh(py::object environment, const py::object& result) {
    if (Py_REFCNT(result.ptr()) == 1 && is_changeable_container(result))
        note_made(environment, result, false);
}

// Whether `obj` is a method that would change a container the template did not make.
bool changes_what_it_did_not_make(py::object environment, py::handle obj) {
    py::object owner = py::getattr(obj, "__self__", py::none());
    if (owner.is_none() || PyType_Check(owner.ptr()) || is_module(owner)) return false;
    py::object name = py::getattr(obj, "__name__", py::none());
    return py::isinstance<py::str>(name) && changes_in_place(owner, name) &&
           !made_by_template(environment, owner);
}

// Refuses `function` when it is a method that would change a container the template did not make.
void check_change(py::object environment, py::handle function) {
    if (changes_what_it_did_not_make(environment, function))
        refuse(vellix::format(kChangesWhatItDidNotMake,
                              py::type::of(function.attr("__self__")).attr("__name__"),
                              function.attr("__name__")));
}

// Compiles a list or mapping literal (`visit` of Jinja2's code generator) as
// `environment.template_made(...)`.
void compile_made(py::object self, py::object node, py::object frame, const char* visit, bool deep) {
    self.attr("write")("environment.template_made(");
    jinja2("CodeGenerator").attr(visit)(self, node, frame);
    self.attr("write")(deep ? ", True)" : ", False)");
}

void compile_list(py::object self, py::object node, py::object frame) {
    compile_made(self, node, frame, "visit_List", false);
}

void compile_dict(py::object self, py::object node, py::object frame) {
    compile_made(self, node, frame, "visit_Dict", false);
}

// A filter: the new list one of kListMakingFilters gives is the template's own.
void compile_filter(py::object self, py::object node, py::object frame) {
    for (const char* name : kListMakingFilters)
        if (py::str(name).equal(node.attr("name")))
            return compile_made(self, node, frame, "visit_Filter", false);
    jinja2("CodeGenerator").attr("visit_Filter")(self, node, frame);
}

// A constant: one Jinja2 folded from literals holds only what the template made.
void compile_const(py::object self, py::object node, py::object frame) {
    py::object value = node.attr("value");
    if (PyList_Check(value.ptr()) || PyDict_Check(value.ptr()) || PyTuple_Check(value.ptr()) ||
        PyAnySet_Check(value.ptr()))
        return compile_made(self, node, frame, "visit_Const", true);
    jinja2("CodeGenerator").attr("visit_Const")(self, node, frame);
}

// A binary operator the sandbox computes itself (`intercepted_binops`), once bounds.cpp allows it: `+` only
// to note the lists it makes as the template's own.
py::object sandbox_call_binop(py::object self, py::object context, py::str operation, py::object left,
                              py::object right) {
    check_operation(operation, left, right);
    // `%` of a text reads a mapping by key in C.
    if (py::str("%").equal(operation) && PyUnicode_Check(left.ptr()))
        right = without_adding_keys(self, right);
    py::object result =
        jinja2("SandboxedEnvironment").attr("call_binop")(self, context, operation, left, right);
    // A list joined with `+` or repeated with `*` is a new one, the template's own.
    note_if_fresh(self, result);
    return result;
}

// ---- what a template may include -----------------------------------------------------------------

// Jinja2's file loader, which refuses a template whose path, links resolved, lies outside the folder
// it was found in: a link in the template folder never brings in a file from elsewhere.
py::object folder_template_source(py::object self, py::object environment, py::object name) {
    py::object pieces = jinja2("split_template_path")(name);
    py::object join = vellix::import_attr("posixpath", "join");
    for (py::handle folder : self.attr("searchpath")) {
        py::object file = join(folder, *pieces);
        if (!vellix::truthy(vellix::os_path("isfile")(file))) continue;
        py::object real_folder = vellix::os_path("realpath")(folder);
        py::object real_file = vellix::os_path("realpath")(file);
        py::object common = vellix::os_path("commonpath")(py::make_tuple(real_folder, real_file));
        if (!common.equal(real_folder))
            vellix::raise_object(jinja2("TemplateNotFound"),
                                 vellix::format("{!r} lies outside the template folder {!r}", name, folder));
        break;
    }
    return jinja2("FileSystemLoader").attr("get_source")(self, environment, name);
}

// ---- the sandbox ---------------------------------------------------------------------------------

// A new sandbox: Jinja2's, with the filters and tests bounds.cpp bounds.
void sandbox_init(py::object self, py::args args, py::kwargs kwargs) {
    jinja2("SandboxedEnvironment").attr("__init__")(self, *args, **kwargs);
    bound_filters_and_tests(self);
    // What the environment's templates made themselves (see note_made).
    self.attr(kMadeAttribute) = py::dict();
}

}  // namespace

void define_sandbox(py::module_& m) {
    vellix::Class loader(m, "FolderLoader", py::make_tuple(jinja2("FileSystemLoader")),
                         "Loads templates from one folder, never through a link out of it.");
    loader.def("get_source", &folder_template_source, py::arg("environment"), py::arg("template"),
               "The template's source, file name and up-to-date check; a link out of the folder is refused.");

    vellix::Class compiler(
        m, "TemplateCompiler", py::make_tuple(jinja2("CodeGenerator")),
        "Jinja2's code generator, which has the environment note the lists and mappings a template's "
        "literals make, and compute its comparisons.");
    compiler
        .def("visit_List", &compile_list, py::arg("node"), py::arg("frame"),
             "A list literal, noted as the template's own.")
        .def("visit_Dict", &compile_dict, py::arg("node"), py::arg("frame"),
             "A mapping literal, noted as the template's own.")
        .def("visit_Filter", &compile_filter, py::arg("node"), py::arg("frame"),
             "A filter; the new list a list-making filter gives is noted as the template's own.")
        .def("visit_Compare", &compile_compare, py::arg("node"), py::arg("frame"),
             "A comparison, computed by the environment, which refuses a scan of too much.")
        .def("visit_Const", &compile_const, py::arg("node"), py::arg("frame"),
             "A constant; a container folded from literals is noted as the template's own, with all it "
             "holds.");

    vellix::Class view(m, "DefaultView", py::tuple(),
                       "A defaultdict a template did not make, as formatting reads it by key: an absent key "
                       "gives the default and is not added.");
    view.def(
            "__init__", [](py::object self, py::object given) { self.attr("__dict__")["_given"] = given; },
            py::arg("given"), "Stands for `given`.")
        .def("__getitem__", &default_view_item, py::arg("key"),
             "The item, or the default for an absent key, which the dict does not keep.")
        .def(
            "__iter__", [](py::object self) { return py::iter(self.attr("__dict__")["_given"]); },
            "The dict's keys.")
        .def(
            "__len__", [](py::object self) { return py::len(self.attr("__dict__")["_given"]); },
            "The dict's length.")
        .def(
            "__repr__", [](py::object self) { return py::repr(self.attr("__dict__")["_given"]); },
            "The dict's repr, as `%s` shows it.");

    py::object base = jinja2("SandboxedEnvironment");
    py::dict ns;
    ns["intercepted_binops"] = py::frozenset(py::make_tuple("+", "*", "**", "//", "%"));
    ns["code_generator_class"] = compiler.type();
    vellix::Class cls(m, "ReportSandbox", py::make_tuple(base), "Sandboxed Jinja2 environment of the report.",
                      ns);
    cls.def("is_safe_attribute", &is_safe_attribute, py::arg("obj"), py::arg("attr"), py::arg("value"),
            "Whether a template may read this member: never a module's member, a module, a Jinja2 "
            "environment, template or loader, a code or frame object, nor a dunder; an underscored one only "
            "of the package's sections, of the configuration only its settings and run facts.")
        .def("is_safe_callable", &is_safe_callable, py::arg("obj"),
             "Whether a template may call this: a member its class lists, a plain value's method or a Jinja2 "
             "helper.")
        .def("getattr", &sandbox_getattr, py::arg("obj"), py::arg("attribute"),
             "A member read by a template; a setting's list or mapping comes back read-only, and a read of "
             "the report's objects is timed as a call into them.")
        .def("getitem", &sandbox_getitem, py::arg("obj"), py::arg("argument"),
             "An item read by a template; a setting's list or mapping comes back read-only.")
        .def("call_binop", &sandbox_call_binop, py::arg("context"), py::arg("operator"), py::arg("left"),
             py::arg("right"),
             "`*`, `**`, `//` and `%` of a template; one that would make or divide a value too large is "
             "refused.")
        .def("call", &sandbox_call, py::arg("context"), py::arg("obj"),
             "A call from a template; a call into the report's objects runs on the time the clock gives such "
             "calls. A method that would change a container the template did not make is refused.")
        .def("compare", &compare, py::arg("left"),
             "A comparison or chain of them; one that would scan a list or tuple holding too much to compare "
             "is "
             "refused.")
        .def("template_made", &template_made, py::arg("value"), py::arg("deep") = false,
             "Notes a list or mapping a template's literal made as the template's own, and gives it back.");
    cls.def("__init__", &sandbox_init,
            "A sandbox whose filters and tests bound the whole numbers they make.");
}

py::object sandboxed_environment(py::kwargs options) {
    return vellix::late(vellix::modules::lantrel, "ReportSandbox")(**options);
}

py::object template_loader(py::object folder) {
    return vellix::late(vellix::modules::lantrel, "FolderLoader")(folder);
}

}  // namespace lantrel
