// The run's configuration: settings, the loaded main template, the storage connector of the output
// location, the Markdown/Word converter and the run-time facts.
#include "vellix/py.hpp"

#include <string>
#include <utility>

namespace {

// Settings that hold a frame of the cluster; JSON cannot carry them.
constexpr const char* kFrameSettings[] = {"mli_frame", "pdp_frame", "ice_frame"};

// The folder "templates" beside this module, links resolved.
py::str templates_dir() {
    py::object file = vellix::late(vellix::modules::config, "__file__");
    py::object here = vellix::os_path("dirname")(vellix::os_path("realpath")(file));
    return vellix::os_path("join")(here, "templates");
}

// Every setting with its default, in the order they are documented and serialized.
py::dict default_settings() {
    py::str templates = templates_dir();
    py::dict d;
    d["output_path"] = py::none();
    d["progress_file_path"] = py::none();
    d["template_path"] = vellix::os_path("join")(templates, "main.docx");  // or main.md, by the output
    d["template_dirs"] = py::none();  // None: [template_sections_path]
    d["template_sections_path"] = vellix::os_path("join")(templates, "sections");
    d["sub_template_type"] = py::str("md");
    d["main_template_type"] = py::none();  // None: from the ending of template_path
    d["hard_asserts"] = py::bool_(false);
    d["images_dir"] = py::none();  // None: a fresh private folder that each run makes and removes
    d["tables_dir"] = py::str("tables");
    d["export_artifacts"] = py::bool_(false);
    d["recipes"] = py::none();
    d["float_format"] = py::str("{:.4f}");
    d["num_features"] = py::int_(20);
    d["plot_num_features"] = py::int_(20);
    d["min_relative_importance"] = py::float_(0.0);
    d["use_shapley"] = py::bool_(false);
    d["hist_features"] = py::int_(10);
    d["mli_frame"] = py::none();
    d["pdp_frame"] = py::none();
    d["ice_frame"] = py::none();
    d["num_ice_rows"] = py::int_(10);
    d["pdp_num_bins"] = py::int_(20);
    d["pdp_out_of_range"] = py::int_(3);
    d["cardinality_limit"] = py::int_(25);
    d["vellix_pdp_feature_list"] = py::none();
    d["vellix_data_summary_col_num"] = py::int_(-1);
    d["warning_shift_auc_threshold"] = py::float_(0.8);
    d["document_reproducibility"] = py::bool_(true);
    return d;
}

// ---------------------------------------------------------------------------------------------
// What each setting accepts.

enum class Check { ok, wrong_type, out_of_range };

bool is_text(py::handle v) {
    return py::isinstance<py::str>(v);
}
bool is_path(py::handle v) {
    return is_text(v) || py::isinstance(v, vellix::import_attr("os", "PathLike"));
}
bool is_integer(py::handle v) {
    return !py::isinstance<py::bool_>(v) && py::isinstance(v, vellix::import_attr("numbers", "Integral"));
}
bool is_list_of_texts(py::handle v) {
    if (!py::isinstance<py::list>(v) && !py::isinstance<py::tuple>(v)) return false;
    for (py::handle item : v)
        if (!is_text(item)) return false;
    return true;
}

Check text_or_none(py::handle v) {
    return v.is_none() || is_text(v) ? Check::ok : Check::wrong_type;
}
Check path(py::handle v) {
    return is_path(v) ? Check::ok : Check::wrong_type;
}
Check path_or_none(py::handle v) {
    return v.is_none() || is_path(v) ? Check::ok : Check::wrong_type;
}
Check paths_or_none(py::handle v) {
    if (v.is_none()) return Check::ok;
    if (!py::isinstance<py::list>(v) && !py::isinstance<py::tuple>(v)) return Check::wrong_type;
    for (py::handle item : v)
        if (!is_path(item)) return Check::wrong_type;
    return Check::ok;
}
Check template_type(py::handle v) {
    if (v.is_none()) return Check::ok;
    if (!is_text(v)) return Check::wrong_type;
    std::string t = py::str(v);
    return t == "docx" || t == "md" ? Check::ok : Check::out_of_range;
}
Check flag(py::handle v) {
    return py::isinstance<py::bool_>(v) ? Check::ok : Check::wrong_type;
}
Check pattern(py::handle v) {
    if (!is_text(v)) return Check::wrong_type;
    try {
        // Exactly one replacement field, and a positional one: "{}" or "{0}" with any format spec.
        py::list fields;
        for (py::handle piece : vellix::import_attr("string", "Formatter")().attr("parse")(v))
            if (!piece[py::int_(1)].is_none()) fields.append(piece[py::int_(1)]);
        if (py::len(fields) != 1) return Check::out_of_range;
        v.attr("format")(0.5);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return Check::out_of_range;
    }
    return Check::ok;
}
Check count(py::handle v) {
    if (!is_integer(v)) return Check::wrong_type;
    return py::reinterpret_borrow<py::object>(v) >= py::int_(0) ? Check::ok : Check::out_of_range;
}
Check integer_or_none(py::handle v) {
    return v.is_none() || is_integer(v) ? Check::ok : Check::wrong_type;
}
Check number(py::handle v) {
    const bool real =
        !py::isinstance<py::bool_>(v) && py::isinstance(v, vellix::import_attr("numbers", "Real"));
    return real ? Check::ok : Check::wrong_type;
}
Check finite_number(py::handle v) {
    if (number(v) != Check::ok) return Check::wrong_type;
    return vellix::truthy(vellix::import_attr("math", "isfinite")(v)) ? Check::ok : Check::out_of_range;
}
// A frame of whichever kind the report entry works on (it checks the kind): anything with columns and a
// shape, never a class.
Check frame_or_none(py::handle v) {
    if (v.is_none()) return Check::ok;
    const bool frame_like = !PyType_Check(v.ptr()) && py::hasattr(v, "columns") && py::hasattr(v, "shape");
    return frame_like ? Check::ok : Check::wrong_type;
}
Check texts_or_none(py::handle v) {
    return v.is_none() || is_list_of_texts(v) ? Check::ok : Check::wrong_type;
}
Check hist_features(py::handle v) {
    if (is_text(v)) return py::str(v).equal(py::str("all")) ? Check::ok : Check::out_of_range;
    if (is_integer(v)) return count(v);
    return is_list_of_texts(v) ? Check::ok : Check::wrong_type;
}
Check anything(py::handle) {
    return Check::ok;
}

struct Rule {
    const char* name;
    Check (*check)(py::handle);
    const char* expected;
};

// `recipes` takes whatever its reader takes.
constexpr Rule kRules[] = {
    {"output_path", text_or_none, "a text or None"},
    {"progress_file_path", path_or_none, "a path or None"},
    {"template_path", path_or_none, "a path"},
    {"template_dirs", paths_or_none, "a list of folders or None"},
    {"template_sections_path", path, "a path"},
    {"sub_template_type", text_or_none, "a text or None"},
    {"main_template_type", template_type, "\"docx\", \"md\" or None"},
    {"hard_asserts", flag, "True or False"},
    {"images_dir", path_or_none, "a path or None"},
    {"tables_dir", path, "a path"},
    {"export_artifacts", flag, "True or False"},
    {"recipes", anything, ""},
    {"float_format", pattern, "a text with one positional field, such as \"{:.4f}\""},
    {"num_features", count, "an integer of at least 0"},
    {"plot_num_features", count, "an integer of at least 0"},
    {"min_relative_importance", finite_number, "a finite number"},
    {"use_shapley", flag, "True or False"},
    {"hist_features", hist_features, "an integer of at least 0, a list of feature names or \"all\""},
    {"mli_frame", frame_or_none, "None or a frame"},
    {"pdp_frame", frame_or_none, "None or a frame"},
    {"ice_frame", frame_or_none, "None or a frame"},
    {"num_ice_rows", count, "an integer of at least 0"},
    {"pdp_num_bins", count, "an integer of at least 0"},
    {"pdp_out_of_range", count, "an integer of at least 0"},
    {"cardinality_limit", count, "an integer of at least 0"},
    {"vellix_pdp_feature_list", texts_or_none, "a list of feature names or None"},
    {"vellix_data_summary_col_num", integer_or_none, "an integer or None"},
    {"warning_shift_auc_threshold", finite_number, "a finite number"},
    {"document_reproducibility", flag, "True or False"},
};

// Raises TypeError for a value of the wrong type and ValueError for one out of range, naming the
// setting and what it takes.
void check_setting(py::handle name, py::handle value) {
    for (const Rule& rule : kRules) {
        if (!py::str(name).equal(py::str(rule.name))) continue;
        const Check found = rule.check(value);
        if (found == Check::wrong_type)
            vellix::raise<vellix::TypeError>("Setting '{}' must be {}, got {!r}", name, rule.expected,
                                             vellix::masked(value));
        if (found == Check::out_of_range)
            vellix::raise<vellix::ValueError>("Setting '{}' must be {}, got {!r}", name, rule.expected,
                                              vellix::masked(value));
        return;
    }
}

// "md" for a path ending in "md", "docx" otherwise.
py::str type_of_path(py::handle path) {
    if (!path.is_none() && vellix::truthy(py::str(path).attr("endswith")("md"))) return py::str("md");
    return py::str("docx");
}

// The report type an output location names by its ending (".md" or ".docx", any case), or None.
py::object type_of_output(py::handle output_path) {
    if (!py::isinstance<py::str>(output_path)) return py::none();
    py::str lower = py::str(output_path).attr("lower")();
    if (vellix::truthy(lower.attr("endswith")(".md"))) return py::str("md");
    if (vellix::truthy(lower.attr("endswith")(".docx"))) return py::str("docx");
    return py::none();
}

// The package's main template of a report type.
py::str package_template(const py::str& type) {
    return vellix::os_path("join")(templates_dir(), vellix::format("main.{}", type));
}

constexpr const char* kTypeMismatch =
    "output_path '{}' names a {} report, but the main template '{}' makes a {} report: give an output_path "
    "ending in '.{}', or a {} template_path";

const char* type_name(const py::str& type) {
    return type.equal(py::str("md")) ? "Markdown" : "Word";
}

// Makes the report type agree with the output location before any work. A main template the
// configuration chose itself (template_path not given) follows the output's ending, also when
// output_path was changed since; a template the user chose that makes the other type is refused.
void config_check_output_type(py::object self) {
    py::object wanted = type_of_output(self.attr("output_path"));
    if (wanted.is_none()) return;
    py::dict state = self.attr("__dict__");
    py::object chosen =
        state.contains("_chosen_template") ? py::object(state["_chosen_template"]) : py::none();
    if (!chosen.is_none() && py::object(self.attr("template_path")).equal(chosen)) {
        py::str path = package_template(py::str(wanted));
        self.attr("template_path") = path;
        self.attr("main_template_type") = wanted;
        state["_chosen_template"] = path;
        return;
    }
    py::str type(self.attr("main_template_type"));
    if (type.equal(wanted)) return;
    vellix::raise<vellix::ValueError>(kTypeMismatch, vellix::masked(self.attr("output_path")),
                                      type_name(py::str(wanted)), self.attr("template_path"), type_name(type),
                                      type, type_name(py::str(wanted)));
}

// ---------------------------------------------------------------------------------------------
// Word parts and sub-documents of the main template.

// The document part that docxtpl is rendering right now: the innermost `render_xml_part` frame on
// the stack (a sub-template rendered inside the main one is innermost). None outside rendering.
py::object rendering_part() {
    py::object frame = vellix::import_attr("sys", "_getframe")(0);
    while (!frame.is_none()) {
        if (py::str(frame.attr("f_code").attr("co_name")).equal(py::str("render_xml_part"))) {
            py::dict locals = frame.attr("f_locals");
            if (locals.contains("part")) return locals["part"];
        }
        frame = frame.attr("f_back");
    }
    return py::none();
}

// A new Word sub-document of a main template, on a blank document or on the Word file `docpath`.
// Report assembly owns the sub-document class (it carries pictures, links, lists and styles into
// the document that places it); it is imported on first use so that loading the configuration
// imports neither it nor python-docx.
py::object new_subdoc(py::object self, py::object docpath) {
    py::object document_class = vellix::import_attr("docx", "Document");
    py::object document = docpath.is_none() ? document_class() : document_class(docpath);
    return vellix::late(vellix::modules::lantrel, "SubDocument")(document, self);
}

// The main Word template: docxtpl's template, rendered in a sandbox, whose `new_subdoc()` gives a
// sub-document of report assembly. Built on first use so that loading the configuration does not import
// docxtpl.
py::object word_template_class(py::module_ m) {
    if (py::hasattr(m, "WordTemplate")) return m.attr("WordTemplate");
    vellix::Class cls(m, "WordTemplate", py::make_tuple(vellix::import_attr("docxtpl", "DocxTemplate")),
                      "The main Word template of a report.");
    cls.def("new_subdoc", &new_subdoc, py::arg("docpath") = py::none())
        .def(
            "render",
            [](py::object self, py::object context, py::object jinja_env, py::object autoescape) {
                if (jinja_env.is_none())
                    jinja_env = vellix::late(vellix::modules::config, "sandboxed_environment")();
                py::object base = vellix::import_attr("docxtpl", "DocxTemplate");
                base.attr("render")(self, context, jinja_env, autoescape);
            },
            // Values are escaped unless the caller says otherwise: data never becomes Word XML.
            py::arg("context"), py::arg("jinja_env") = py::none(), py::arg("autoescape") = true);
    return cls.type();
}

// The classes of the package's own section objects, whose template-facing members may begin with one
// underscore: the section tree and every chapter (the subclasses of the base.context interfaces).
// Looked up once and kept on this module.
py::tuple own_section_types() {
    py::module_ m = vellix::import(vellix::modules::config);
    if (py::hasattr(m, "_OWN_SECTION_TYPES")) return m.attr("_OWN_SECTION_TYPES");
    py::list types;
    types.append(vellix::late(vellix::modules::section, "Section"));
    py::module_ context = vellix::import(vellix::modules::context);
    for (auto item : py::dict(context.attr("__dict__"))) {
        py::handle value = item.second;
        if (PyType_Check(value.ptr()) && py::str(value.attr("__module__")).equal(context.attr("__name__")))
            types.append(value);
    }
    py::tuple result(types);
    m.attr("_OWN_SECTION_TYPES") = result;
    return result;
}

// What templates reach of the configuration: its settings and the run facts, read-only. Its
// converter, storage connector, loaded template and methods (which convert, push, save and write
// files) stay out of reach.
constexpr const char* kReadableRunState[] = {"runtime", "current_template_types"};

bool is_config(py::handle obj) {
    return py::isinstance(obj, vellix::late(vellix::modules::config, "Config"));
}

bool is_readable_config_member(py::handle name) {
    if (!py::isinstance<py::str>(name)) return false;
    for (const char* member : kReadableRunState)
        if (py::str(name).equal(py::str(member))) return true;
    return default_settings().contains(name);
}

// The objects whose members templates never call: the configuration and what it holds (converter,
// storage connectors, main templates) and rendered Word sub-documents (which save files).
py::tuple io_types() {
    py::module_ m = vellix::import(vellix::modules::config);
    if (py::hasattr(m, "_IO_TYPES")) return m.attr("_IO_TYPES");
    py::tuple types = py::make_tuple(m.attr("Config"), m.attr("Converter"), m.attr("LocalConnector"),
                                     m.attr("MarkdownTemplate"), vellix::import_attr("docxtpl", "DocxTemplate"),
                                     vellix::late(vellix::modules::lantrel, "SubDocument"),
                                     vellix::late(vellix::modules::ambrel, "StorageConnector"));
    m.attr("_IO_TYPES") = types;
    return types;
}

// Whether a template may read `attr` of `obj`: never a dunder member nor one of Jinja2's internal
// ones; a member with one leading underscore only on the package's own section objects; of the
// configuration only its settings and run facts; nothing of a rendered Word sub-document (templates
// place it whole). Anything else (third-party objects, the storage objects) keeps its underscored
// members, and what they lead to, out of reach.
bool is_safe_attribute(py::object self, py::object obj, py::object attr, py::object value) {
    py::str name(attr);
    if (vellix::truthy(name.attr("startswith")("__"))) return false;
    if (vellix::truthy(name.attr("startswith")("_")) && !py::isinstance(obj, own_section_types()))
        return false;
    if (is_config(obj) && !is_readable_config_member(attr)) return false;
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

py::object sandbox_getattr(py::object self, py::object obj, py::object attribute) {
    py::object base = vellix::import_attr("jinja2.sandbox", "SandboxedEnvironment");
    return read_only(obj, base.attr("getattr")(self, obj, attribute));
}

py::object sandbox_getitem(py::object self, py::object obj, py::object argument) {
    py::object base = vellix::import_attr("jinja2.sandbox", "SandboxedEnvironment");
    return read_only(obj, base.attr("getitem")(self, obj, argument));
}

// Modules whose functions and classes templates may call: Python's value types, Jinja2's own helpers
// (loops, macros, namespaces) and this package.
constexpr const char* kCallableModules[] = {"builtins", "jinja2", "markupsafe", "collections", "orvo_vellix"};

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
        if (vellix::truthy(py::str(base.attr("__module__")).attr("startswith")("orvo_vellix.")))
            return true;
    return false;
}

// The class that defines `name` for instances of `cls`, or None.
py::object defining_class(py::handle cls, py::handle name) {
    for (py::handle base : cls.attr("__mro__"))
        if (base.attr("__dict__").contains(name)) return py::reinterpret_borrow<py::object>(base);
    return py::none();
}

// Whether a template may call `obj`. Templates compute nothing outside the report: they call the
// methods of Python's values (texts, lists, mappings), Jinja2's helpers and the package's own section
// objects and template values; never a member of the configuration, its converter or storage, or a
// sub-document, and nothing of a third-party object (a frame, a model, the cluster client), whose
// methods may write files or reach the network.
bool is_safe_callable(py::object self, py::object obj) {
    py::object base = vellix::import_attr("jinja2.sandbox", "SandboxedEnvironment");
    if (!vellix::truthy(base.attr("is_safe_callable")(self, obj))) return false;
    // The sandbox's own wrapper of `str.format` stands for the method it wraps.
    if (vellix::truthy(vellix::import_attr("inspect", "isfunction")(obj))) {
        py::object wrapped = py::getattr(obj, "__wrapped__", py::none());
        if (!wrapped.is_none() && !wrapped.is(obj)) return is_safe_callable(self, wrapped);
    }
    if (PyType_Check(obj.ptr()))
        return is_own_class(obj) ? !vellix::truthy(py::module_::import("builtins").attr("issubclass")(obj, io_types()))
                                 : in_callable_module(py::getattr(obj, "__module__", py::none()));
    py::object owner = py::getattr(obj, "__self__", py::none());
    const bool bound = !owner.is_none() && !py::isinstance(owner, vellix::import_attr("types", "ModuleType")) &&
                       !py::str(py::type::of(owner).attr("__module__")).equal(py::str("pybind11_builtins"));
    if (!bound) {
        // A function, or an object called as one (a macro, a loop).
        if (vellix::truthy(vellix::import_attr("inspect", "isroutine")(obj)))
            return in_callable_module(py::getattr(obj, "__module__", py::none()));
        owner = obj;
    }
    if (py::isinstance(owner, io_types())) return false;
    py::object cls = py::type::of(owner);
    if (is_own_class(cls)) return true;
    py::object name = bound ? py::getattr(obj, "__name__", py::none()) : py::object(py::str("__call__"));
    py::object definer = name.is_none() ? py::object(cls) : defining_class(cls, name);
    if (definer.is_none()) definer = cls;
    return in_callable_module(definer.attr("__module__"));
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

py::object template_loader(py::object folder) {
    py::module_ m = vellix::import(vellix::modules::config);
    if (!py::hasattr(m, "FolderLoader")) {
        vellix::Class cls(m, "FolderLoader", py::make_tuple(vellix::import_attr("jinja2", "FileSystemLoader")),
                          "Loads templates from one folder, never through a link out of it.");
        cls.def("get_source", &folder_template_source, py::arg("environment"), py::arg("template"));
    }
    return m.attr("FolderLoader")(folder);
}

// A call from a template. In a Markdown template, what a macro or a block gives back is Markdown the
// template made: it is placed as it is.
py::object sandbox_call(py::object self, py::object context, py::object obj, py::args args, py::kwargs kwargs) {
    py::object base = vellix::import_attr("jinja2.sandbox", "SandboxedEnvironment");
    py::object result = base.attr("call")(self, context, obj, *args, **kwargs);
    if (!vellix::truthy(py::getattr(self, "markdown", py::bool_(false))) || !py::isinstance<py::str>(result) ||
        py::isinstance(result, vellix::import_attr("markupsafe", "Markup")))
        return result;
    py::object owner = py::getattr(obj, "__self__", obj);
    py::tuple template_made = py::make_tuple(vellix::import_attr("jinja2.runtime", "Macro"),
                                             vellix::import_attr("jinja2.runtime", "BlockReference"));
    if (!py::isinstance(obj, template_made) && !py::isinstance(owner, template_made)) return result;
    return vellix::late(vellix::modules::utils, "MarkdownText")(result);
}

// A Jinja2 sandbox in which templates may read the single-underscore members of the sections, but
// never dunder members, and may call only what `is_safe_callable` allows.
py::object sandboxed_environment(py::kwargs kwargs) {
    py::module_ m = vellix::import(vellix::modules::config);
    if (!py::hasattr(m, "ReportSandbox")) {
        py::object base = vellix::import_attr("jinja2.sandbox", "SandboxedEnvironment");
        vellix::Class cls(m, "ReportSandbox", py::make_tuple(base),
                          "Sandboxed Jinja2 environment of the report.");
        cls.def("is_safe_attribute", &is_safe_attribute, py::arg("obj"), py::arg("attr"), py::arg("value"))
            .def("is_safe_callable", &is_safe_callable, py::arg("obj"))
            .def("getattr", &sandbox_getattr, py::arg("obj"), py::arg("attribute"))
            .def("getitem", &sandbox_getitem, py::arg("obj"), py::arg("argument"))
            .def("call", &sandbox_call, py::arg("context"), py::arg("obj"));
    }
    return m.attr("ReportSandbox")(**kwargs);
}

// The sandbox of a Markdown template in `folder`: includes come from that folder, and every value
// is printed as `markdown_value` places it (data as its literal text).
py::object markdown_environment(py::object folder) {
    py::kwargs options;
    options["loader"] = template_loader(folder);
    options["finalize"] = vellix::late(vellix::modules::utils, "markdown_value");
    py::object environment = sandboxed_environment(options);
    environment.attr("markdown") = py::bool_(true);
    return environment;
}

// ---------------------------------------------------------------------------------------------
// The Markdown main template.

void define_markdown_template(py::module_& m) {
    vellix::Class md(m, "MarkdownTemplate", py::tuple(), "The main Markdown template of a report.");
    md.def(
          "__init__",
          [](py::object self, py::object path, py::object config) {
              py::object env = markdown_environment(vellix::os_path("dirname")(path));
              self.attr("path") = path;
              self.attr("jinja_template") = env.attr("get_template")(vellix::os_path("basename")(path));
              self.attr("_config") = vellix::import_attr("weakref", "ref")(config);
          },
          py::arg("path"), py::arg("config"))
        // Word sub-templates of a Markdown report: their sub-documents are only saved for conversion
        // to Markdown; template values rendered outside a Word part land on this blank document.
        .def("get_docx",
             [](py::object self) -> py::object {
                 py::dict state = self.attr("__dict__");
                 if (!state.contains("docx")) state["docx"] = vellix::import_attr("docx", "Document")();
                 return state["docx"];
             })
        .def("new_subdoc", &new_subdoc, py::arg("docpath") = py::none())
        .def("render", [](py::object self, py::args args, py::kwargs kwargs) -> py::object {
            // Extra keywords of the Word call (autoescape) mean nothing for Markdown text.
            py::object context = args.empty() ? py::object(py::dict()) : py::object(args[0]);
            py::object text = self.attr("jinja_template").attr("render")(context);
            py::object config = self.attr("_config")();
            // Vega chart blocks of the main template become pictures, as in the sections.
            if (config.is_none()) return text;
            return vellix::late(vellix::modules::lantrel, "render_vega")(text, config);
        });
}

// ---------------------------------------------------------------------------------------------
// Markdown <-> Word conversion with pandoc.

void define_converter(py::module_& m) {
    vellix::Class conv(m, "Converter", py::tuple(),
                       "Converts report files between Markdown and Word with pandoc.");
    conv.def(
            "__init__",
            [](py::object self, py::object config) {
                self.attr("_config") = vellix::import_attr("weakref", "ref")(config);
            },
            py::arg("config"))
        .def(
            "convert_md_to_docx",
            [](py::object self, py::object md_path, py::object docx_path, py::object template_path) {
                py::list extra;
                if (!template_path.is_none() &&
                    vellix::truthy(py::str(template_path).attr("endswith")(".docx"))) {
                    extra.append("--reference-doc");
                    extra.append(py::str(template_path));
                }
                // The pictures the report may carry (from images_dir and the main template's folder)
                // travel embedded in the text; pandoc, sandboxed, reads nothing else: no local file and
                // no URL that a picture link names. Raw Word XML in the text stays text.
                py::object config = self.attr("_config")();
                py::str text = vellix::read_text(md_path);
                if (!config.is_none())
                    text = vellix::late(vellix::modules::utils, "embed_pictures")(config, text);
                extra.append("--sandbox");
                vellix::import_attr("pypandoc", "convert_text")(
                    text, "docx", "format"_a = "markdown-implicit_figures-raw_attribute",
                    "outputfile"_a = py::str(docx_path), "extra_args"_a = extra);
            },
            py::arg("md_path"), py::arg("docx_path"), py::arg("template_path") = py::none())
        .def(
            "convert_docx_to_md",
            [](py::object self, py::object docx_path, py::object md_path) {
                py::object config = self.attr("_config")();
                // Outside a run images_dir may be None (each run makes its own).
                py::object images_dir = config.is_none() ? py::none() : py::object(config.attr("images_dir"));
                py::object base = images_dir.is_none()
                                      ? vellix::os_path("dirname")(vellix::os_path("abspath")(md_path))
                                      : images_dir;
                // Every conversion extracts its pictures into a folder of its own below "media": pandoc
                // gives the pictures of each document the same names.
                py::object media_root = vellix::os_path("join")(base, "media");
                vellix::import_attr("os", "makedirs")(media_root, "exist_ok"_a = true);
                py::object media = vellix::import_attr("tempfile", "mkdtemp")("dir"_a = media_root);
                py::list extra;
                extra.append(vellix::format("--extract-media={}", media));
                // Pipe tables wherever the table allows it.
                vellix::import_attr("pypandoc", "convert_file")(
                    py::str(docx_path),
                    "markdown-simple_tables-multiline_tables-grid_tables-link_attributes-raw_html",
                    "format"_a = "docx", "outputfile"_a = py::str(md_path), "extra_args"_a = extra);
            },
            py::arg("docx_path"), py::arg("md_path"));
}

// ---------------------------------------------------------------------------------------------
// The storage connector of a report that goes to standard output (no output path).

void define_local_connector(py::module_& m) {
    vellix::Class local(m, "LocalConnector", py::tuple(),
                        "Connector of a local report file or of standard output: nothing to check or push.");
    local
        .def(
            "__init__",
            [](py::object self, py::object url, py::object main_template_type) {
                self.attr("url") = url;
                self.attr("_storage_type") =
                    vellix::late(vellix::modules::ambrel, "StorageType").attr("LOCAL");
                self.attr("storage") = py::none();
                self.attr("storage_object_path") = url;
                self.attr("main_template_type") = main_template_type;
            },
            py::arg("url"), py::arg("main_template_type"))
        .def_property_readonly("temp_filename",
                               [](py::object self) { return self.attr("storage_object_path"); })
        .def_property_readonly(
            "is_remote", [](py::object) { return false; }, "Always False: the report stays here.")
        .def("check_access", [](py::object) {})
        .def(
            "push", [](py::object, py::object) {}, py::arg("report_path"))
        .def("pull", [](py::object, py::object) { return py::none(); }, py::arg("cache_path"));
}

py::object make_connector(py::object output_path, py::object main_template_type) {
    if (output_path.is_none() || !vellix::truthy(output_path))
        return vellix::late(vellix::modules::config, "LocalConnector")(output_path, main_template_type);
    return vellix::late(vellix::modules::ambrel, "StorageConnector")(output_path, main_template_type);
}

// ---------------------------------------------------------------------------------------------
// Config.

void config_init(py::object self, py::kwargs settings) {
    py::dict defaults = default_settings();
    for (auto item : settings) {
        if (!defaults.contains(item.first))
            vellix::raise<vellix::TypeError>("Config() got an unexpected setting '{}'", item.first);
        check_setting(item.first, item.second);
    }
    for (auto item : defaults) {
        py::object value = settings.contains(item.first) ? py::object(settings[item.first])
                                                         : py::reinterpret_borrow<py::object>(item.second);
        py::setattr(self, item.first, value);
    }
    if (self.attr("template_dirs").is_none()) {
        py::list dirs;
        dirs.append(self.attr("template_sections_path"));
        self.attr("template_dirs") = dirs;
    } else {
        self.attr("template_dirs") = py::list(self.attr("template_dirs"));
    }
    // Without a template_path the package's main template of the output's type (Word when the output
    // names none), unless main_template_type names the type.
    const bool template_given =
        settings.contains("template_path") && !py::object(settings["template_path"]).is_none();
    if (!template_given) {
        py::object type = self.attr("main_template_type");
        if (type.is_none()) type = type_of_output(self.attr("output_path"));
        if (type.is_none()) type = py::str("docx");
        self.attr("template_path") = package_template(py::str(type));
        if (self.attr("main_template_type").is_none())
            self.attr("__dict__")["_chosen_template"] = self.attr("template_path");
    }
    if (self.attr("main_template_type").is_none())
        self.attr("main_template_type") = type_of_path(self.attr("template_path"));

    self.attr("template") = py::none();
    py::list types;
    types.append(self.attr("main_template_type"));
    self.attr("current_template_types") = types;
    self.attr("runtime") = py::dict();
    self.attr("converter") = vellix::late(vellix::modules::config, "Converter")(self);
}

py::str config_serialize(py::object self) {
    // NaN and infinities are no JSON: json.dumps(..., allow_nan=False) refuses them.
    py::object dumps = vellix::import_attr("functools", "partial")(vellix::import_attr("json", "dumps"),
                                                                   "allow_nan"_a = false);
    py::dict out;
    for (auto item : default_settings()) {
        py::str name(item.first);
        py::object value = self.attr(name);
        for (const char* frame_setting : kFrameSettings) {
            if (name.equal(py::str(frame_setting)) && !value.is_none())
                vellix::raise<vellix::ValueError>(
                    "Setting '{}' holds a frame, which the JSON form of the configuration cannot carry; "
                    "set it to None before serializing",
                    name);
        }
        try {
            dumps(value);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
            vellix::raise<vellix::ValueError>("Setting '{}' cannot be written as JSON: {}", name, e.value());
        }
        out[name] = value;
    }
    return dumps(out);
}

void config_load_template(py::object self) {
    py::object path = self.attr("template_path");
    if (path.is_none() || !vellix::truthy(vellix::os_path("isfile")(path)))
        vellix::raise<vellix::FileNotFoundError>("Main template not found: '{}'", path);
    py::module_ m = vellix::import(vellix::modules::config);
    py::object type = self.attr("main_template_type");
    if (py::str(type).equal(py::str("md")))
        self.attr("template") = m.attr("MarkdownTemplate")(path, self);
    else
        self.attr("template") = word_template_class(m)(path);
    py::list types;
    types.append(type);
    self.attr("current_template_types") = types;
}

// The connector of `output_path`, made on first use and made again when the output path or the
// template type changed since.
py::object config_output_ambrel(py::object self) {
    py::dict state = self.attr("__dict__");
    py::tuple key = py::make_tuple(self.attr("output_path"), self.attr("main_template_type"));
    if (state.contains("_output_ambrel") && py::object(state["_output_ambrel_key"]).equal(key))
        return state["_output_ambrel"];
    py::object connector = make_connector(self.attr("output_path"), self.attr("main_template_type"));
    state["_output_ambrel"] = connector;
    state["_output_ambrel_key"] = key;
    return connector;
}

void config_set_output_ambrel(py::object self, py::object connector) {
    py::dict state = self.attr("__dict__");
    state["_output_ambrel"] = connector;
    state["_output_ambrel_key"] = py::make_tuple(self.attr("output_path"), self.attr("main_template_type"));
}

py::str config_repr(py::object self) {
    py::list parts;
    for (auto item : default_settings()) {
        // Secrets stay hidden at any depth; URLs (the output location's too) lose their user part.
        py::object value = vellix::masked(self.attr(py::str(item.first)));
        parts.append(vellix::format("{}={!r}", item.first, value));
    }
    return vellix::format("Config({})", py::str(", ").attr("join")(parts));
}

}  // namespace

PYBIND11_MODULE(config, m) {
    m.doc() = "Configuration of a report run.";

    define_markdown_template(m);
    define_converter(m);
    define_local_connector(m);

    m.def("rendering_part", &rendering_part, "The docx part docxtpl is rendering now, or None.");
    m.def("default_settings", &default_settings, "Every setting of Config with its default value.");
    m.def("sandboxed_environment", &sandboxed_environment,
          "A sandboxed Jinja2 environment in which templates may read single-underscore members.");
    m.def("markdown_environment", &markdown_environment, py::arg("folder"),
          "The sandbox of a Markdown template in `folder`: data printed as its literal text.");

    vellix::Class config(m, "Config", py::tuple(), "Settings and shared state of one report run.");
    config.def("__init__", &config_init)
        .def("serialize", &config_serialize,
             "The settings as JSON text; Config(**json.loads(text)) restores them.")
        .def("check_output_type", &config_check_output_type,
             "Make the report type agree with the ending of output_path; refuse a template that disagrees.")
        .def("load_template", &config_load_template,
             "Load the main template at template_path into `template`.")
        .def_property("output_ambrel", &config_output_ambrel, &config_set_output_ambrel,
                      "Storage connector of output_path.")
        .def("__repr__", &config_repr);
}
