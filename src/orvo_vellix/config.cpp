// The run's configuration: settings, the loaded main template, the storage connector of the output
// location, the Markdown/Word converter and the run-time facts.
#include "vellix/py.hpp"

#include "vellix/package/word.hpp"
#include "vellix/template_access.hpp"
#include "vellix/word.hpp"

#include <string>
#include <utility>

namespace {

namespace access = vellix::template_access;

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
    d["template_dirs"] = py::none();                                       // None: [template_sections_path]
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

// The widest field and the most decimals a number of a table may be formatted with: a table cell
// shows at most a thousand characters.
constexpr int kMostNumberDigits = 1000;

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

// The path as text (a path of bytes decoded as the file system does).
py::str path_text(py::handle v) {
    return vellix::import_attr("os", "fsdecode")(v);
}
// A NUL ends a name for the operating system: no file is named by such a path.
bool holds_nul(py::handle v) {
    return vellix::truthy(path_text(v).attr("__contains__")(py::str("\0", 1)));
}
Check text_or_none(py::handle v) {
    return v.is_none() || is_text(v) ? Check::ok : Check::wrong_type;
}
// The output's path or address: the empty text writes to standard output.
Check output_or_none(py::handle v) {
    if (v.is_none()) return Check::ok;
    if (!is_text(v)) return Check::wrong_type;
    return holds_nul(v) ? Check::out_of_range : Check::ok;
}
// The empty path names no file: opening or creating it fails. A path of blanks only is taken for a
// mistake, never for the name of a file or folder to use.
bool is_blank_path(py::handle v) {
    return py::len(path_text(v).attr("strip")()) == 0;
}
Check filled_path(py::handle v) {
    if (!is_path(v)) return Check::wrong_type;
    return is_blank_path(v) || holds_nul(v) ? Check::out_of_range : Check::ok;
}
Check filled_path_or_none(py::handle v) {
    return v.is_none() ? Check::ok : filled_path(v);
}
// A folder the run creates and removes: never the empty path, the current folder, one above it or a
// root, which exist already (and would be removed with all they hold).
Check new_folder(py::handle v) {
    if (const Check found = filled_path(v); found != Check::ok) return found;
    py::str normal = vellix::os_path("normpath")(vellix::import_attr("os", "fspath")(v));
    py::str last = vellix::os_path("basename")(normal);
    if (last.equal(py::str(".")) || last.equal(py::str("..")) || py::len(last) == 0)
        return Check::out_of_range;
    return Check::ok;
}
Check paths_or_none(py::handle v) {
    if (v.is_none()) return Check::ok;
    if (!py::isinstance<py::list>(v) && !py::isinstance<py::tuple>(v)) return Check::wrong_type;
    for (py::handle item : v)
        if (!is_path(item)) return Check::wrong_type;
    // Without a folder no section template is found, and the report would come out empty.
    if (py::len(v) == 0) return Check::out_of_range;
    for (py::handle item : v)
        if (filled_path(item) != Check::ok) return Check::out_of_range;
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
// Whether a number's format spec asks for a width or a precision above kMostNumberDigits (every run of
// digits in it is one of them, or a fill character).
bool asks_too_many_digits(py::handle spec) {
    for (py::handle digits : vellix::import_attr("re", "findall")("[0-9]+", spec))
        if (vellix::builtin("int")(digits) > py::int_(kMostNumberDigits)) return true;
    return false;
}
Check pattern(py::handle v) {
    if (!is_text(v)) return Check::wrong_type;
    try {
        // Exactly one replacement field, and a positional one: "{}" or "{0}" with any format spec.
        py::list fields;
        py::object spec = py::none();
        for (py::handle piece : vellix::import_attr("string", "Formatter")().attr("parse")(v)) {
            if (piece[py::int_(1)].is_none()) continue;
            fields.append(piece[py::int_(1)]);
            spec = piece[py::int_(2)];
        }
        if (py::len(fields) != 1) return Check::out_of_range;
        // Checked before anything is formatted: a width of a billion makes a text of a billion.
        if (!spec.is_none() && asks_too_many_digits(spec)) return Check::out_of_range;
        v.attr("format")(0.5);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return Check::out_of_range;
    }
    return Check::ok;
}
// Counts and sizes are held in the platform's integers (sys.maxsize at most) where they are used.
bool fits_the_platform(py::handle v) {
    py::int_ value = vellix::builtin("int")(v);
    py::object largest = vellix::import_attr("sys", "maxsize");
    return value <= largest && value >= -largest - py::int_(1);
}
Check at_least(py::handle v, int least) {
    if (!is_integer(v)) return Check::wrong_type;
    if (!fits_the_platform(v)) return Check::out_of_range;
    return py::reinterpret_borrow<py::object>(v) >= py::int_(least) ? Check::ok : Check::out_of_range;
}
Check count(py::handle v) {
    return at_least(v, 0);
}
Check positive_count(py::handle v) {
    return at_least(v, 1);
}
Check integer_or_none(py::handle v) {
    if (v.is_none()) return Check::ok;
    if (!is_integer(v)) return Check::wrong_type;
    return fits_the_platform(v) ? Check::ok : Check::out_of_range;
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

// What the integer settings take: numbers the platform's integers hold.
constexpr const char* kCount = "an integer from 0 to sys.maxsize";
constexpr const char* kPositiveCount = "an integer from 1 to sys.maxsize";
constexpr const char* kHistFeatures = "an integer from 0 to sys.maxsize, a list of feature names or \"all\"";
constexpr const char* kIntegerOrNone = "an integer from -sys.maxsize - 1 to sys.maxsize, or None";
constexpr const char* kFilledPath = "a path that is not blank and holds no NUL";
constexpr const char* kFilledPathOrNone = "a path that is not blank and holds no NUL, or None";

// `recipes` takes whatever its reader takes.
constexpr Rule kRules[] = {
    {"output_path", output_or_none, "a text without NUL characters, or None"},
    {"progress_file_path", filled_path_or_none, kFilledPathOrNone},
    {"template_path", filled_path_or_none, kFilledPathOrNone},
    {"template_dirs", paths_or_none,
     "a non-empty list of folders, each a path that is not blank and holds no NUL, or None"},
    {"template_sections_path", filled_path, kFilledPath},
    {"sub_template_type", text_or_none, "a text or None"},
    {"main_template_type", template_type, "\"docx\", \"md\" or None"},
    {"hard_asserts", flag, "True or False"},
    {"images_dir", filled_path_or_none, kFilledPathOrNone},
    {"tables_dir", new_folder,
     "a path of a folder to create, not blank, \".\", \"..\" or a root, without NUL characters"},
    {"export_artifacts", flag, "True or False"},
    {"recipes", anything, ""},
    {"float_format", pattern,
     "a text with one positional field, such as \"{:.4f}\", its width and precision at most 1000"},
    {"num_features", count, kCount},
    {"plot_num_features", count, kCount},
    {"min_relative_importance", finite_number, "a finite number"},
    {"use_shapley", flag, "True or False"},
    {"hist_features", hist_features, kHistFeatures},
    {"mli_frame", frame_or_none, "None or a frame"},
    {"pdp_frame", frame_or_none, "None or a frame"},
    {"ice_frame", frame_or_none, "None or a frame"},
    {"num_ice_rows", count, kCount},
    {"pdp_num_bins", positive_count, kPositiveCount},
    {"pdp_out_of_range", count, kCount},
    {"cardinality_limit", count, kCount},
    {"vellix_pdp_feature_list", texts_or_none, "a list of feature names or None"},
    {"vellix_data_summary_col_num", integer_or_none, kIntegerOrNone},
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
    cls.def("new_subdoc", &new_subdoc, py::arg("docpath") = py::none(),
            "A sub-document of report assembly on the Word file `docpath`, or on a blank document.")
        .def(
            "render",
            [](py::object self, py::object context, py::object jinja_env, py::object autoescape) {
                if (jinja_env.is_none())
                    jinja_env = vellix::late(vellix::modules::lantrel, "sandboxed_environment")();
                py::object base = vellix::import_attr("docxtpl", "DocxTemplate");
                base.attr("render")(self, context, jinja_env, autoescape);
            },
            // Values are escaped unless the caller says otherwise: data never becomes Word XML.
            py::arg("context"), py::arg("jinja_env") = py::none(), py::arg("autoescape") = true,
            "Renders `context` into the document in the report's sandbox (or `jinja_env`), values escaped.");
    return cls.type();
}

// ---------------------------------------------------------------------------------------------
// The Markdown main template.

void define_markdown_template(py::module_& m) {
    vellix::Class md(m, "MarkdownTemplate", py::tuple(), "The main Markdown template of a report.");
    md.attr(access::kAttribute, py::str(access::kClosed))
        .def(
            "__init__",
            [](py::object self, py::object path, py::object config) {
                py::object env = vellix::late(vellix::modules::lantrel,
                                              "markdown_environment")(vellix::os_path("dirname")(path));
                self.attr("path") = path;
                self.attr("jinja_template") = env.attr("get_template")(vellix::os_path("basename")(path));
                self.attr("_config") = vellix::import_attr("weakref", "ref")(config);
            },
            py::arg("path"), py::arg("config"),
            "Loads the template at `path` in a sandbox that includes from its folder; keeps `config` weakly.")
        // Word sub-templates of a Markdown report: their sub-documents are only saved for conversion
        // to Markdown; template values rendered outside a Word part land on this blank document.
        .def(
            "get_docx",
            [](py::object self) -> py::object {
                py::dict state = self.attr("__dict__");
                if (!state.contains("docx")) state["docx"] = vellix::import_attr("docx", "Document")();
                return state["docx"];
            },
            "The blank Word document that template values rendered outside a Word part land on.")
        .def("new_subdoc", &new_subdoc, py::arg("docpath") = py::none(),
             "A sub-document of report assembly on the Word file `docpath`, or on a blank document.")
        .def(
            "render",
            [](py::object self, py::args args, py::kwargs kwargs) -> py::object {
                // Extra keywords of the Word call (autoescape) mean nothing for Markdown text.
                py::object context = args.empty() ? py::object(py::dict()) : py::object(args[0]);
                py::object text = self.attr("jinja_template").attr("render")(context);
                py::object config = self.attr("_config")();
                // Vega chart blocks of the main template become pictures, as in the sections.
                if (config.is_none()) return text;
                return vellix::late(vellix::modules::lantrel, "render_vega")(text, config);
            },
            "The Markdown text of the template rendered with `context`; chart blocks become pictures.");
}

// ---------------------------------------------------------------------------------------------
// The storage connector of the output location.

// A report without an output path goes to standard output: its connector is a local one without a
// file, which has nothing to check, and is never remote. It is made without detection, which refuses
// a missing location.
py::object standard_output_connector(py::object output_path, py::object main_template_type) {
    py::object cls = vellix::late(vellix::modules::ambrel, "StorageConnector");
    py::object connector = cls.attr("__new__")(cls);
    connector.attr("url") = output_path;
    connector.attr("_storage_type") = vellix::late(vellix::modules::ambrel, "StorageType").attr("LOCAL");
    connector.attr("storage") = py::none();
    connector.attr("storage_object_path") = py::none();
    connector.attr("main_template_type") = main_template_type;
    return connector;
}

py::object make_connector(py::object output_path, py::object main_template_type) {
    if (output_path.is_none() || !vellix::truthy(output_path))
        return standard_output_connector(output_path, main_template_type);
    return vellix::late(vellix::modules::ambrel, "StorageConnector")(output_path, main_template_type);
}

// ---------------------------------------------------------------------------------------------
// Config.

// What templates reach of the configuration: its settings and the run facts, read-only. Its
// converter, storage connector, loaded template and methods (which convert, push, save and write
// files) stay out of reach.
constexpr const char* kReadableRunState[] = {"runtime", "current_template_types"};

bool is_readable_config_member(py::handle name) {
    if (!py::isinstance<py::str>(name)) return false;
    for (const char* member : kReadableRunState)
        if (py::str(name).equal(py::str(member))) return true;
    return default_settings().contains(name);
}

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
    if (path.is_none() || !vellix::truthy(vellix::os_path("exists")(path)))
        vellix::raise<vellix::FileNotFoundError>("Main template not found: '{}'", path);
    // A FIFO or a device would be read without end, or not at all.
    if (!vellix::truthy(vellix::os_path("isfile")(path)))
        vellix::raise<vellix::ValueError>("Main template is not a regular file: '{}'", path);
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
    vellix::word::define_converter(m);

    m.def("rendering_part", &vellix::rendering_part, "The docx part docxtpl is rendering now, or None.");
    m.def("default_settings", &default_settings, "Every setting of Config with its default value.");

    vellix::Class config(m, "Config", py::tuple(), "Settings and shared state of one report run.");
    config.attr(access::kAttribute, py::str(access::kSettings))
        .def_static(access::kReadable, &is_readable_config_member, py::arg("name"),
                    "Whether templates may read this member: a setting or a run fact.")
        .def("__init__", &config_init,
             "Takes settings as keywords, each checked; the others keep their defaults. Raises TypeError "
             "for an unknown setting.")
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
