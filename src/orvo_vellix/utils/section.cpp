// The section tree behind `section.render("name")` in report templates: a pre-scan of the section
// names the templates call, the positions that turn rendered sections into progress, the lookup of
// sub-template files in the template folders, and the rendering of each section with the shared
// context.
#include "vellix/py.hpp"

#include "vellix/package/package.hpp"
#include "vellix/package/report_run.hpp"
#include "vellix/template_access.hpp"

#include <algorithm>
#include <string>

namespace {

// `section.render("name"` or `section.render('name'`, also at the end of a longer word; the name is
// made of ASCII letters, digits, blanks, periods, hyphens and underscores.
constexpr const char* kSectionCallPattern = R"(section\.render\(['"]([a-zA-Z0-9 ._\-]+)['"])";

constexpr const char* kNotAvailable = "N/A";

// How deep sections may include sections, in the pre-scan walk and in rendering; a template that
// includes itself stops here instead of exhausting the interpreter.
constexpr int kMaxNesting = 20;

constexpr const char* kSkippedSection = "Skipped section {} ({}/{})";
constexpr const char* kRenderingSection = "Rendering section {} ({}/{})";
constexpr const char* kDynamicSection = "Rendering dynamic subsection {}";
constexpr const char* kSectionNotFound = "Section '{}' was not found";
constexpr const char* kNotRegularFile = "Section template is not a regular file: '{}'";
constexpr const char* kFoundElsewhere = "Template '{}' found in '{}'";
constexpr const char* kPrescanFailed = "Failed to estimate number of template sections: '{}'";
constexpr const char* kUnexpectedTemplate = "Unexpected sub-template: '{}'";
constexpr const char* kProgressFailed = "Failed to write the progress file {}: {}";
constexpr const char* kFailedSections = "Sections left empty because they failed: {}";

constexpr double kMaxRunningProgress = 0.99;

// The largest table a template may build with `section.table`: far more than any report needs (the
// widest table the report makes itself has a row for each column of the data and a dozen columns), few
// enough that formatting it ends in seconds.
constexpr long long kMostTableColumns = 1000;
constexpr long long kMostTableCells = 100'000;
constexpr const char* kTooManyCells = "data must be a table of at most {} cells, got {} rows of {}";

// A section name that the pre-scan could have found: only these names are looked up, so a name can
// never climb out of the template folders.
bool is_section_name(py::handle name) {
    if (!py::isinstance<py::str>(name)) return false;
    std::string text = name.cast<std::string>();
    if (text.empty()) return false;
    for (unsigned char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == ' ' || c == '.' || c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

// Whether `path`, with links resolved, lies inside `directory`.
bool lies_inside(py::handle path, py::handle directory) {
    py::object real_dir = vellix::os_path("realpath")(directory);
    py::object real_path = vellix::os_path("realpath")(path);
    py::object common = vellix::os_path("commonpath")(py::make_tuple(real_dir, real_path));
    return common.equal(real_dir) && real_path.not_equal(real_dir);
}

bool path_exists(py::handle path) {
    return vellix::truthy(vellix::os_path("exists")(path));
}

// Whether `path`, links resolved, is a regular file: only such a template is ever opened. A FIFO would
// be waited on without end, a device such as /dev/zero read until memory runs out.
bool is_regular_file(py::handle path) {
    return vellix::truthy(vellix::os_path("isfile")(path));
}

// ---- pre-scan ------------------------------------------------------------------------------------

// The body paragraphs' text, each after one blank.
py::str get_text(py::object doc) {
    std::string text;
    for (py::handle paragraph : doc.attr("paragraphs")) {
        text += " ";
        text += py::str(paragraph.attr("text")).cast<std::string>();
    }
    return py::str(text);
}

py::list get_sections(py::object text) {
    return vellix::import_attr("re", "findall")(kSectionCallPattern, text);
}

// A Word template with its document loaded, or the text of a Markdown template.
py::object load_template(py::object file) {
    py::str path(file);
    if (vellix::truthy(path.attr("endswith")(vellix::output_type("DOC")))) {
        py::object tpl = vellix::import_attr("docxtpl", "DocxTemplate")(file);
        // docxtpl reads the document only when it renders; the scan reads its paragraphs now.
        tpl.attr("init_docx")();
        return tpl;
    }
    if (vellix::truthy(path.attr("endswith")(vellix::output_type("MD")))) {
        return vellix::read_text(file);
    }
    vellix::raise<vellix::ValueError>(kUnexpectedTemplate, file);
}

// ---- LookupTable ---------------------------------------------------------------------------------

void lookup_init(py::object self, py::object section_list, py::object logger) {
    py::list names(section_list);
    self.attr("size") = py::int_(py::len(names));
    py::dict sections;
    py::dict sorted;
    self.attr("sections") = sections;
    self.attr("sorted") = sorted;
    self.attr("_logger") = logger;
    std::size_t position = 0;
    for (py::handle name : names) {
        py::int_ idx(++position);
        if (!sections.contains(name)) sections[name] = py::list();
        sections[name].cast<py::list>().append(idx);
        sorted[idx] = name;
    }
}

py::object lookup_index(py::object self, py::object section) {
    py::dict sections = self.attr("sections");
    py::list pending = sections.contains(section) ? sections[section].cast<py::list>() : py::list();
    if (py::len(pending) == 0) return py::str(kNotAvailable);
    py::object idx = pending.attr("pop")(0);
    self.attr("_remove_previous_sections")(idx);
    self.attr("sections")[section] = pending;
    return idx;
}

void lookup_remove_previous_sections(py::object self, py::object idx) {
    py::dict sorted = self.attr("sorted");
    const long long current = idx.cast<long long>();
    // A snapshot of the pending positions, ascending; the loop deletes from `sorted`.
    py::list keys = vellix::builtin("sorted")(sorted.attr("keys")());
    for (py::handle key : keys) {
        if (key.cast<long long>() >= current) continue;
        py::object skipped = sorted[key];
        self.attr("_logger").attr("info")(vellix::format(kSkippedSection, skipped, key, self.attr("size")));
        self.attr("_remove_previous_section_occurrences")(skipped, key);
        sorted.attr("pop")(key);
    }
    sorted.attr("pop")(idx);
}

void lookup_remove_previous_section_occurrences(py::object self, py::object section, py::object idx) {
    py::dict sections = self.attr("sections");
    py::list pending = sections.contains(section) ? sections[section].cast<py::list>() : py::list();
    const long long limit = idx.cast<long long>();
    while (py::len(pending) > 0 && pending[0].cast<long long>() <= limit) pending.attr("pop")(0);
    sections[section] = pending;
}

// ---- Section -------------------------------------------------------------------------------------

py::object section_logger(py::object self) {
    py::object logger = self.attr("_logger");
    return logger.is_none() ? vellix::package_logger() : logger;
}

void log_info(py::object self, py::handle message) {
    section_logger(self).attr("info")(message);
}
void log_warning(py::object self, py::handle message) {
    section_logger(self).attr("warning")(message);
}

// Runs `body` one nesting level deeper, counted in the instance attribute `counter`.
template <typename F>
py::object nested(py::object self, const char* counter, const char* what, py::handle name, F&& body) {
    py::dict state = self.attr("__dict__");
    const int depth = state.contains(counter) ? state[counter].cast<int>() : 0;
    if (depth >= kMaxNesting) {
        vellix::raise_object(
            PyExc_RecursionError,
            vellix::format("{} '{}' is nested more than {} levels deep", what, name, kMaxNesting));
    }
    state[counter] = py::int_(depth + 1);
    return vellix::finally([&] { return py::object(body()); }, [&] { state[counter] = py::int_(depth); });
}

void section_init(py::object self, py::object config, py::object logger, py::object progress_file_path) {
    self.attr("_context") = py::none();
    self.attr("_config") = config;
    self.attr("_logger") = logger;
    self.attr("_progress_file_path") = progress_file_path;
    self.attr("sections") = py::none();
    self.attr("_failed_sections") = py::list();
    self.attr("set_sections")();
}

void set_sections(py::object self) {
    py::list names;
    try {
        names = py::list(self.attr("get_all_sections")());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_warning(self, vellix::format(kPrescanFailed, py::str(e.value())));
        names = py::list();
    }
    py::object lookup_table = vellix::late(vellix::modules::section, "LookupTable");
    self.attr("sections") = lookup_table(names, section_logger(self));
}

py::list get_all_sections(py::object self, py::object template_) {
    py::object scanned = template_;
    if (scanned.is_none()) scanned = load_template(self.attr("_config").attr("template_path"));
    // A Word template handed in unread: docxtpl opens its document only on demand.
    if (py::hasattr(scanned, "init_docx") && py::getattr(scanned, "docx", py::none()).is_none())
        scanned.attr("init_docx")();
    py::object text = py::hasattr(scanned, "paragraphs") ? py::object(get_text(scanned)) : scanned;
    py::list found;
    for (py::handle name : get_sections(text)) {
        found.append(name);
        py::object file = self.attr("get_subtemplate_file")(name, "log"_a = false);
        if (file.is_none() || !is_regular_file(file)) continue;
        py::object nested_names = nested(self, "_scan_depth", "Section", name,
                                         [&] { return self.attr("get_all_sections")(load_template(file)); });
        for (py::handle nested_name : nested_names) found.append(nested_name);
    }
    return found;
}

void set_context(py::object self, py::object context) {
    self.attr("_context") = context;
}

py::tuple file_extension(py::object self) {
    if (py::object(self.attr("_config").attr("sub_template_type")).equal(vellix::output_type("DOC")))
        return py::make_tuple(".docx", ".md");
    return py::make_tuple(".md", ".docx");
}

py::object find_sub_template_extension(py::object self, py::object template_path, bool log) {
    py::tuple extensions = self.attr("file_extension")();
    py::object candidate = template_path + py::object(extensions[0]);
    if (path_exists(candidate)) return candidate;
    py::object alternative = template_path + py::object(extensions[1]);
    if (log) {
        log_info(self, py::str("File ") + py::str(candidate) + py::str(" does not exist"));
        log_info(self, py::str("Trying alternative file ") + py::str(alternative));
    }
    if (path_exists(alternative)) return alternative;
    if (log) log_info(self, py::str("Alternative file ") + py::str(alternative) + py::str(" does not exist"));
    return py::none();
}

py::tuple find_sub_template_location(py::object self, py::object template_description, bool log) {
    py::tuple not_found = py::make_tuple(py::none(), py::none());
    if (!is_section_name(template_description)) return not_found;
    py::object config = self.attr("_config");
    py::object sections_path = config.attr("template_sections_path");
    py::object join = vellix::os_path("join");
    py::list parts = template_description.attr("split")(".");
    for (py::handle directory : config.attr("template_dirs")) {
        py::object simple_path = join(directory, template_description);
        py::object nested_path = join(directory, *parts);
        const bool in_sections_path = py::str(directory).equal(sections_path);
        for (py::object candidate : {simple_path, nested_path}) {
            const bool log_candidate = log && in_sections_path && candidate.equal(nested_path);
            py::object file = self.attr("find_sub_template_extension")(candidate, log_candidate);
            // A file reached through a link out of the template folder is not a section.
            if (!file.is_none() && lies_inside(file, directory))
                return py::make_tuple(file, py::reinterpret_borrow<py::object>(directory));
        }
    }
    return not_found;
}

py::object get_subtemplate_file(py::object self, py::object x, bool log) {
    if (log) {
        py::object sections = self.attr("sections");
        py::object idx = sections.attr("index")(x);
        if (idx.equal(py::str(kNotAvailable))) {
            log_info(self, vellix::format(kDynamicSection, x));
        } else {
            py::object size = sections.attr("size");
            py::str message = vellix::format(kRenderingSection, x, idx, size);
            py::object fraction =
                vellix::builtin("round")(py::float_(idx.cast<double>() / size.cast<double>()), 2);
            self.attr("_progress_callback")("msg"_a = message, "progress"_a = fraction);
            log_info(self, message);
        }
    }
    py::tuple location = self.attr("find_sub_template_location")(x, log);
    py::object file = location[0];
    py::object directory = location[1];
    if (log && !file.is_none() &&
        py::str(directory).not_equal(self.attr("_config").attr("template_sections_path"))) {
        log_info(self, vellix::format(kFoundElsewhere, x, directory));
    }
    return file;
}

// A section that cannot be rendered at all: `message` is logged at `level`, raised under `hard_asserts`,
// and otherwise the section is counted as failed and leaves no trace in the report.
py::object section_left_out(py::object self, py::object x, py::str message, const char* level) {
    section_logger(self).attr(level)(message);
    if (vellix::truthy(self.attr("_config").attr("hard_asserts")))
        vellix::raise<vellix::ValueError>("{}", message);
    self.attr("_failed_sections").attr("append")(x);
    return py::str("");
}

py::object section_render(py::object self, py::object x, py::kwargs kwargs) {
    return nested(self, "_render_depth", "Section", x, [&]() -> py::object {
        py::object file = self.attr("get_subtemplate_file")(x);
        if (file.is_none()) return section_left_out(self, x, vellix::format(kSectionNotFound, x), "warning");
        if (!is_regular_file(file))
            return section_left_out(self, x, vellix::format(kNotRegularFile, file), "error");
        py::dict context;
        context.attr("update")(self.attr("_context"));
        context.attr("update")(kwargs);
        py::list failures;
        py::object render_template = vellix::late(vellix::modules::lantrel, "render_template");
        py::object result = render_template(file, context, self.attr("_config"), self.attr("_logger"),
                                            "failures"_a = failures);
        if (py::len(failures) > 0) self.attr("_failed_sections").attr("append")(x);
        // A section rendered to Markdown is placed as it is, never escaped as data.
        if (py::isinstance<py::str>(result))
            return vellix::late(vellix::modules::utils, "MarkdownText")(result);
        return result;
    });
}

// Whether `value` is a text, which a table takes as one cell.
bool is_text(py::handle value) {
    return py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value);
}

// The number of cells a row of a table's data makes, or a column of it given as a mapping's value.
long long row_cells(py::handle row) {
    if (is_text(row)) return 1;
    return std::max<long long>(vellix::length_if_any(row).value_or(1), 1);
}

// The data a template passed to `section.table`, refused past kMostTableCells cells (counted before the
// table is built, and at least as many as the columns in each row). Data or rows that are read only by
// iterating them come back read, as lists.
py::object table_data(py::object data, long long columns) {
    namespace access = vellix::template_access;
    auto refuse_past = [&](long long rows, long long width) {
        if (rows * std::max(width, columns) > kMostTableCells)
            vellix::raise<vellix::ValueError>(kTooManyCells, kMostTableCells, rows, std::max(width, columns));
    };
    // An array or frame knows its shape.
    py::object shape = py::getattr(data, "shape", py::none());
    if (py::isinstance<py::tuple>(shape) && py::len(shape) > 0) {
        long long rows = shape[py::int_(0)].cast<long long>();
        long long width = 1;
        for (std::size_t i = 1; i < py::len(shape); ++i) width *= shape[py::int_(i)].cast<long long>();
        refuse_past(rows, width);
        return data;
    }
    // A mapping holds the columns: its keys name them, its values hold the rows (pandas takes only values
    // with a length, or single values).
    if (py::isinstance(data, vellix::import_attr("collections.abc", "Mapping"))) {
        const auto width = static_cast<long long>(py::len(data));
        refuse_past(1, width);
        long long rows = 1;
        for (py::handle key : data) {
            rows = std::max(rows, row_cells(data[key]));
            refuse_past(rows, width);
        }
        return data;
    }
    py::object rows = access::collection_argument(data, "data", kMostTableCells, "rows");
    if (is_text(rows) || !vellix::length_if_any(rows)) return rows;
    refuse_past(static_cast<long long>(py::len(rows)), 1);
    py::list read;
    long long width = 1;
    bool changed = false;
    for (py::handle row : rows) {
        py::object kept = is_text(row) ? py::reinterpret_borrow<py::object>(row)
                                       : access::collection_argument(row, "data", kMostTableCells, "cells");
        changed = changed || !kept.is(row);
        width = std::max(width, row_cells(kept));
        refuse_past(static_cast<long long>(py::len(rows)), width);
        read.append(kept);
    }
    return changed ? py::object(read) : rows;
}

py::object section_table(py::object self, py::object columns, py::object data) {
    columns = vellix::template_access::collection_argument(columns, "columns", kMostTableColumns, "names");
    const Py_ssize_t width = is_text(columns) ? 1 : vellix::length_if_any(columns).value_or(0);
    data = table_data(data, width);
    py::object frame = vellix::pandas("DataFrame")(data, "columns"_a = columns);
    return vellix::late(vellix::modules::utils, "format_table")(frame, self.attr("_config"));
}

py::object section_link(py::object self, py::object text, py::object url) {
    return vellix::late(vellix::modules::utils, "url_to_template_var")(self.attr("_config"), url, text);
}

// Records the fraction done, kept below the 1.0 that marks the end of the run. A progress file
// that cannot be written costs a warning, never the report.
void progress_callback(py::object self, py::object msg, py::object progress) {
    // Inside a report run the run places the rendering's share in the whole run's progress.
    if (vellix::report_rendering(self.attr("_config"), py::float_(progress).cast<double>())) return;
    py::object fraction = progress;
    if (py::float_(kMaxRunningProgress) < progress) fraction = py::float_(kMaxRunningProgress);
    py::object path = self.attr("_progress_file_path");
    try {
        py::object running = vellix::late(vellix::modules::enums, "Status").attr("RUNNING");
        vellix::late(vellix::modules::utils, "write_progress")(path, fraction, running);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_warning(self, vellix::format(kProgressFailed, path, py::str(e.value())));
    }
}

// The sections that failed or were missing and so render as empty text, logged once as a
// warning; called by the driver when the report is done.
py::list report_failures(py::object self) {
    py::list failed(self.attr("_failed_sections"));
    if (py::len(failed) > 0) {
        py::list names;
        for (py::handle name : failed) names.append(py::str(name));
        log_warning(self, vellix::format(kFailedSections, py::str(", ").attr("join")(names)));
    }
    return failed;
}

}  // namespace

PYBIND11_MODULE(section, m) {
    m.doc() = "Section lookup, pre-scan and progress of report templates.";

    m.def("get_text", &get_text, py::arg("doc"),
          "Text of a Word document's body paragraphs, each after a blank.");
    m.def("get_sections", &get_sections, py::arg("text"),
          "Section names called in a template text, in order.");
    m.def("load_template", &load_template, py::arg("file"),
          "A Word template (document loaded) or the text of a Markdown template.");

    vellix::Class lookup(m, "LookupTable", py::tuple(),
                         "Positions of the pre-scanned section names; each render takes its next one.");
    lookup
        .def("__init__", &lookup_init, py::arg("section_list"), py::arg("logger"),
             "Numbers the pre-scanned section names from 1, in order; skipped ones are logged to `logger`.")
        .def("index", &lookup_index, py::arg("section"),
             "The next position of `section`, every earlier pending position dropped; \"N/A\" for a section "
             "not pre-scanned.")
        .def("_remove_previous_sections", &lookup_remove_previous_sections, py::arg("idx"),
             "Drops, with a log line each, every pending position before `idx`, and `idx` itself.")
        .def("_remove_previous_section_occurrences", &lookup_remove_previous_section_occurrences,
             py::arg("section"), py::arg("idx"), "Drops the positions of `section` up to `idx`.");

    vellix::Class section(m, "Section", py::tuple(), "The sections that report templates render by name.");
    vellix::template_access::allow_calls(section.type(), {"render", "table", "link"});
    section.attr(vellix::template_access::kAttribute, py::str(vellix::template_access::kOwn))
        .def("__init__", &section_init, py::arg("config"), py::arg("logger"),
             py::arg("progress_file_path") = py::none(),
             "Keeps the configuration, the logger and the progress file, and pre-scans the main template.")
        .def("set_sections", &set_sections,
             "Pre-scans the sections the templates call into the lookup table; a failed scan leaves it empty "
             "with a warning.")
        .def("get_all_sections", &get_all_sections, py::arg("template") = py::none(),
             "Every section name that `template` (default: the main template) and its sub-templates call, "
             "in order.")
        .def("set_context", &set_context, py::arg("context"),
             "Sets the values every section is rendered with.")
        .def("file_extension", &file_extension,
             "The file endings to look for, the sub-template type's first: (\".docx\", \".md\") or the "
             "reverse.")
        .def("find_sub_template_extension", &find_sub_template_extension, py::arg("template_path"),
             py::arg("log"),
             "The path with the first ending that names an existing file, or None; the misses logged when "
             "`log`.")
        .def("find_sub_template_location", &find_sub_template_location, py::arg("template_description"),
             py::arg("log"),
             "(file, template folder) of a section name, as \"a.b\" or folders \"a/b\", searched through the "
             "template folders; (None, None) when none holds it.")
        .def("get_subtemplate_file", &get_subtemplate_file, py::arg("x"), py::arg("log") = true,
             "The sub-template file of section `x`, or None; when `log`, records the section's turn in the "
             "progress.")
        .def("render", &section_render, py::arg("x"),
             "Renders section `x` with the context and extra keywords; a missing section renders as empty "
             "text and is recorded (raises under hard_asserts).")
        .def(
            "table", &section_table, py::arg("columns"), py::arg("data"),
            "A formatted table of `data` rows under `columns`; at most 1000 columns and 100000 cells, else a "
            "ValueError naming the argument.")
        .def("link", &section_link, py::arg("text"), py::arg("url"), "A link template value showing `text`.")
        .def("_progress_callback", &progress_callback, py::arg("msg"), py::arg("progress"),
             "Records the fraction done (at most 0.99); a progress file that cannot be written costs a "
             "warning.")
        .def("report_failures", &report_failures,
             "The sections that failed or were missing, logged once as a warning.");
}
