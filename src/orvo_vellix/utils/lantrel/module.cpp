// Renders the report's sub-templates, Word through docxtpl and Markdown through Jinja2, and converts
// each result to the type of the template that includes it.
//
// Every template is rendered in Jinja2's sandbox, and text that came out of a rendering is never
// rendered again: values from data appear in the report exactly as they are, in both directions
// of conversion.
//
// A rendered Word sub-template becomes a `SubDocument`, a Word part of the report's Word output
// (vellix/package/word.hpp), which also converts between the two types. What a template may read and
// call is the sandbox's (sandbox.cpp), how large one of its steps may be the bounds' (bounds.cpp), and how
// long it may run the clock's (clock.cpp).
#include "lantrel.hpp"

#include "vellix/markdown.hpp"
#include "vellix/package/package.hpp"
#include "vellix/package/word.hpp"

#include <string>

namespace {

constexpr const char* kOpeningMarker = "```vega";
constexpr const char* kClosingMarker = "```";
// From an opening marker to the first closing fence after it: the block's own.
constexpr const char* kVegaBlockPattern = R"(```vega[\s\S]*?```)";
constexpr int kOpeningLength = 7;
constexpr int kClosingLength = 3;

constexpr const char* kRenderingFailed = "Exception occurred during rendering {}:\n{}";

using vellix::builtin;

bool ends_with(const py::str& text, const py::str& suffix) {
    return vellix::truthy(text.attr("endswith")(suffix));
}

// The text after the last ".", or the whole path when it holds none.
py::str type_text(py::handle file) {
    return py::str(file).attr("rsplit")(".", 1)[py::int_(-1)];
}

// ---- values in Markdown templates ---------------------------------------------------------------
//
// A Markdown template prints a value from the data where it stands only once the whole text is
// rendered: until then a placeholder holds its place (U+E000, a random number of the environment, ":",
// the value's index, U+E001), and `vellix::place_values` then writes each value for the place it
// landed in (running text, a code span or fence, a vega chart block).

constexpr const char* kPlaceOpen = "\xee\x80\x80";
constexpr const char* kPlaceClose = "\xee\x80\x81";

std::string placeholder_open(py::object environment) {
    return std::string(kPlaceOpen) + py::str(environment.attr("_placing_key")).cast<std::string>() + ":";
}

// What a Markdown template prints for a value: template values, Markdown made by the report or the
// template, and what Jinja prints itself as they are; anything else a placeholder.
py::object place_markdown(py::object self, py::object value) {
    if (vellix::truthy(vellix::late(vellix::modules::utils, "places_as_is")(value))) return value;
    py::list placed = self.attr("_placed");
    placed.append(py::make_tuple(py::str(value),
                                 py::isinstance(value, vellix::late(vellix::modules::lantrel, "JsonText"))));
    return py::str(placeholder_open(self) + std::to_string(py::len(placed) - 1) + kPlaceClose);
}

// The rendered text of a Markdown template with each value written for where it stands.
py::str place_rendered(py::object environment, py::object rendered) {
    std::vector<vellix::PlacedValue> values;
    for (py::handle item : environment.attr("_placed"))
        values.push_back({vellix::utf8_text(item[py::int_(0)]), vellix::truthy(item[py::int_(1)])});
    const std::string text =
        vellix::place_values(vellix::utf8_text(rendered), placeholder_open(environment), kPlaceClose, values);
    return py::str(text.data(), text.size());
}

// `| safe`: the value's text placed as Markdown.
py::object markdown_safe(py::object self, py::object value) {
    if (vellix::truthy(vellix::late(vellix::modules::utils, "places_as_is")(value))) return value;
    return vellix::late(vellix::modules::utils, "MarkdownText")(py::str(value));
}

// `| e`, `| escape`: every value from the data is already printed as its literal text.
py::object markdown_escape(py::object self, py::object value) {
    return value;
}

// `| forceescape`: the text of any value, Markdown made by the report included, as its literal text.
py::object markdown_forceescape(py::object self, py::object value) {
    // str(value): an exact text, never the Markdown subclass.
    return builtin("str")(value);
}

// `| tojson`: JSON as Jinja2 writes it, placed as JSON in a chart block and as literal text elsewhere.
py::object markdown_tojson(py::object self, py::object value, py::object indent) {
    py::dict options(self.attr("policies")["json.dumps_kwargs"]);
    if (!indent.is_none()) options["indent"] = indent;
    py::object json = vellix::import_attr("jinja2.utils", "htmlsafe_json_dumps")(
        value, "dumps"_a = self.attr("policies")["json.dumps_function"], **options);
    return vellix::late(vellix::modules::lantrel, "JsonText")(py::str(json));
}

// A template of the Markdown environment: its rendering places the values it printed.
py::str render_markdown_template(py::object self, py::args args, py::kwargs kwargs) {
    py::object rendered = vellix::import_attr("jinja2", "Template").attr("render")(self, *args, **kwargs);
    return place_rendered(self.attr("environment"), rendered);
}

// A call from a Markdown template: what a macro or a block gives back is Markdown the template made,
// placed as it is.
py::object markdown_call(py::object self, py::object context, py::object obj, py::args args,
                         py::kwargs kwargs) {
    py::object result =
        lantrel::call_with(vellix::late(vellix::modules::lantrel, "ReportSandbox").attr("call"),
                           py::make_tuple(self, context, obj) + args, kwargs);
    if (!py::isinstance<py::str>(result) ||
        py::isinstance(result, vellix::import_attr("markupsafe", "Markup")))
        return result;
    py::object owner = py::getattr(obj, "__self__", obj);
    py::tuple template_made = py::make_tuple(vellix::import_attr("jinja2.runtime", "Macro"),
                                             vellix::import_attr("jinja2.runtime", "BlockReference"));
    if (!py::isinstance(obj, template_made) && !py::isinstance(owner, template_made)) return result;
    return vellix::late(vellix::modules::utils, "MarkdownText")(result);
}

// The sandbox of a Markdown template in `folder`: includes come from that folder, and every value
// from the data is printed as the text it is, for where it stands.
py::object markdown_environment(py::object folder) {
    py::kwargs options;
    options["loader"] = lantrel::template_loader(folder);
    py::object environment = vellix::late(vellix::modules::lantrel, "MarkdownSandbox")(**options);
    environment.attr("_placed") = py::list();
    environment.attr("_placing_key") =
        py::str(vellix::import_attr("secrets", "randbelow")(py::int_(1000000000000000000LL)));
    environment.attr("finalize") = environment.attr("place_markdown");
    environment.attr("template_class") = vellix::late(vellix::modules::lantrel, "MarkdownJinjaTemplate");
    py::object filters = environment.attr("filters");
    filters["safe"] = environment.attr("markdown_safe");
    filters["e"] = environment.attr("markdown_escape");
    filters["escape"] = environment.attr("markdown_escape");
    filters["forceescape"] = environment.attr("markdown_forceescape");
    filters["tojson"] = environment.attr("markdown_tojson");
    return environment;
}
// ---- rendering -----------------------------------------------------------------------------------

py::list parse_vega_charts(py::str text) {
    py::list blocks;
    if (!text.contains(kOpeningMarker)) return blocks;
    py::object findall = vellix::import_attr("re", "findall");
    py::str from_first =
        text[py::slice(py::int_(text.attr("index")(kOpeningMarker)), py::none(), py::none())];
    for (py::handle piece : from_first.attr("split")(kOpeningMarker)) {
        py::object candidate = py::str(kOpeningMarker) + py::reinterpret_borrow<py::object>(piece);
        for (py::handle block : findall(kVegaBlockPattern, candidate)) blocks.append(block);
    }
    return blocks;
}

py::str render_vega(py::str text, py::object config) {
    py::object vega_to_template_var = vellix::late(vellix::modules::utils, "vega_to_template_var");
    for (py::handle item : vellix::late(vellix::modules::lantrel, "parse_vega_charts")(text)) {
        py::str block = py::reinterpret_borrow<py::str>(item);
        const auto length = static_cast<long>(py::len(block));
        if (length < kOpeningLength || !vellix::truthy(block.attr("startswith")(kOpeningMarker)))
            vellix::raise<vellix::AssertionError>("vega charts should start with: ```vega");
        if (length < kOpeningLength + kClosingLength ||
            !vellix::truthy(block.attr("endswith")(kClosingMarker)))
            vellix::raise<vellix::AssertionError>("vega charts should end with: ```");
        py::object chart_content = block[py::slice(kOpeningLength, length - kClosingLength, 1)];
        py::object encoded = vega_to_template_var(config, chart_content);
        text = text.attr("replace")(block, encoded, 1);
    }
    return text;
}

py::object render_docx(py::object file, py::object context, py::object config) {
    py::object tpl = vellix::import_attr("docxtpl", "DocxTemplate")(file);
    tpl.attr("init_docx")();
    py::object document = tpl.attr("docx");
    vellix::word::take_own_relationships(document);
    py::list includers = vellix::late(vellix::modules::lantrel, vellix::word::kWordIncluders);
    includers.append(tpl);
    vellix::finally(
        [&] {
            tpl.attr("render")(context, "jinja_env"_a = lantrel::sandboxed_environment(py::kwargs()),
                               "autoescape"_a = true);
        },
        [&] { includers.attr("pop")(); });
    return vellix::word::part_of(tpl.attr("docx"), config);
}

py::str render_md(py::object file, py::object context, py::object config) {
    py::object environment = markdown_environment(vellix::os_path("dirname")(file));
    py::str rendered =
        environment.attr("get_template")(vellix::os_path("basename")(file)).attr("render")(context);
    return vellix::late(vellix::modules::lantrel, "render_vega")(rendered, config);
}

py::object render_any(py::object file, py::object context, py::object config) {
    py::str path(file);
    if (ends_with(path, vellix::output_type("DOC")))
        return vellix::late(vellix::modules::lantrel, "render_docx")(file, context, config);
    if (ends_with(path, vellix::output_type("MD")))
        return vellix::late(vellix::modules::lantrel, "render_md")(file, context, config);
    vellix::raise<vellix::ValueError>("Unsupported extension {}", type_text(file));
}

// ---- conversion ----------------------------------------------------------------------------------

py::object md_to_docx(py::object template_, py::object context, py::object config, py::object logger) {
    return vellix::word::from_markdown(template_, config, logger);
}

py::str docx_to_md(py::object template_, py::object context, py::object config) {
    // The converted text is taken as it is (no second template pass); only its charts are replaced.
    return vellix::late(vellix::modules::lantrel, "render_vega")(vellix::word::to_markdown(template_, config),
                                                                 config);
}

py::object convert_if_needed(py::object template_, py::object context, py::object config, py::object logger) {
    py::list last_two =
        config.attr("current_template_types")[py::slice(py::int_(-2), py::none(), py::none())];
    if (py::len(last_two) != 2)
        vellix::raise<vellix::ValueError>("not enough values to unpack (expected 2, got {})",
                                          py::len(last_two));
    py::object previous_type = last_two[0];
    py::object new_type = last_two[1];
    if (previous_type.equal(new_type)) return template_;
    if (previous_type.equal(vellix::output_type("DOC")))
        return vellix::late(vellix::modules::lantrel, "md_to_docx")(template_, context, config, logger);
    return vellix::late(vellix::modules::lantrel, "docx_to_md")(template_, context, config);
}

// The sub-template's path as a dotted name: below the sections folder when it lies there, path
// separators as periods. Never raises: the name only labels a failure being reported.
py::str dotted_name(py::object file, py::object config) {
    try {
        py::str path(file);
        py::str sep = vellix::import_attr("os", "sep");
        py::object root = py::getattr(config, "template_sections_path", py::none());
        if (py::isinstance<py::str>(root) && py::len(root) > 0 &&
            vellix::truthy(path.attr("startswith")(root))) {
            py::str rest = path[py::slice(py::int_(py::len(root)), py::none(), py::none())];
            if (vellix::truthy(root.attr("endswith")(sep)) || py::len(rest) == 0 ||
                vellix::truthy(rest.attr("startswith")(sep)))
                path = rest;
        }
        path = path.attr("replace")(sep, ".");
        if (vellix::truthy(path.attr("startswith")(".")))
            path = path[py::slice(py::int_(1), py::none(), py::none())];
        return path;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::repr(file);
    }
}

// Renders one sub-template and converts it to its includer's type. A failure is reported; it is
// raised again under `hard_asserts`, otherwise the section becomes "" and its dotted name is
// appended to `failures` when a list is given.
py::object render_template(py::object file, py::object context, py::object config, py::object logger,
                           py::object failures) {
    py::object stack = config.attr("current_template_types");
    stack.attr("append")(type_text(file));
    py::str name = dotted_name(file, config);
    auto message = [&](py::error_already_set& e) {
        return vellix::format(kRenderingFailed, name, py::str(e.value()));
    };
    return vellix::finally(
        [&] {
            return vellix::guarded(
                config, message,
                [&] {
                    return lantrel::as_section([&] {
                        py::object result = lantrel::within_time_limit(name, [&] {
                            return vellix::late(vellix::modules::lantrel, "render_any")(file, context,
                                                                                        config);
                        });
                        return vellix::late(vellix::modules::lantrel, "convert_if_needed")(result, context,
                                                                                           config, logger);
                    });
                },
                py::str(""), vellix::FailureRecord{logger, failures, name});
        },
        [&] { stack.attr("pop")(); });
}

}  // namespace

PYBIND11_MODULE(lantrel, m) {
    m.doc() = "Rendering of Word and Markdown sub-templates and conversion between the two.";

    // The names the module relies on must import when it loads.
    vellix::import_attr("docxtpl", "DocxTemplate");
    lantrel::import_jinja2_names();
    vellix::late(vellix::modules::enums, "OutputType");
    for (const char* name :
         {"numbering_to_list", "vega_to_template_var", "handle_exception", "MarkdownText", "places_as_is"})
        vellix::late(vellix::modules::utils, name);

    m.attr(vellix::word::kWordIncluders) = py::list();
    lantrel::define_clock(m);
    lantrel::define_sandbox(m);
    vellix::Class(m, "MarkdownSandbox", py::make_tuple(m.attr("ReportSandbox")),
                  "The sandbox of a Markdown template: each value printed as its literal text, for where it "
                  "stands.")
        .def("call", &markdown_call, py::arg("context"), py::arg("obj"),
             "A call from a template; Markdown a macro or block gives back is placed as it is.")
        .def("place_markdown", &place_markdown, py::arg("value"),
             "What a Markdown template prints for a value: data as a placeholder until the text is known.")
        .def("markdown_safe", &markdown_safe, py::arg("value"),
             "`| safe` in Markdown: the text placed as Markdown.")
        .def("markdown_escape", &markdown_escape, py::arg("value"),
             "`| e` in Markdown: the value, which is printed as its literal text anyway.")
        .def("markdown_forceescape", &markdown_forceescape, py::arg("value"),
             "`| forceescape` in Markdown: the value's text, printed as literal text.")
        .def("markdown_tojson", &markdown_tojson, py::arg("value"), py::arg("indent") = py::none(),
             "`| tojson` in Markdown: JSON, placed as it is only in a chart block.");
    vellix::Class(m, "JsonText", py::make_tuple(builtin("str")),
                  "JSON a Markdown template made of a value: the JSON it is in a chart block, elsewhere its "
                  "literal text.");
    vellix::Class(m, "MarkdownJinjaTemplate", py::make_tuple(vellix::import_attr("jinja2", "Template")),
                  "A Jinja2 template of a Markdown report.")
        .def("render", &render_markdown_template,
             "The rendered text, each value written for where it stands.");

    m.def("sandboxed_environment", &lantrel::sandboxed_environment,
          "A sandboxed Jinja2 environment in which templates may read single-underscore members.");
    m.def("markdown_environment", &markdown_environment, py::arg("folder"),
          "The sandbox of a Markdown template in `folder`: data printed as its literal text.");
    m.def("render_any", &render_any, py::arg("file"), py::arg("context"), py::arg("config"),
          "Render a sub-template as Word or Markdown by its path's ending.");
    m.def("render_docx", &render_docx, py::arg("file"), py::arg("context"), py::arg("config"),
          "Render a Word sub-template; the result is a SubDocument.");
    m.def("render_md", &render_md, py::arg("file"), py::arg("context"), py::arg("config"),
          "Render a Markdown sub-template; vega chart blocks are replaced.");
    m.def("parse_vega_charts", &parse_vega_charts, py::arg("text"),
          "The vega chart blocks of a text, in order.");
    m.def("render_vega", &render_vega, py::arg("text"), py::arg("config"),
          "Replace each vega chart block by its template value.");
    m.def(
        "render_main_template",
        [](py::object render) {
            return lantrel::within_time_limit(
                py::str("main"), [&] { return render(); }, true);
        },
        py::arg("render"),
        "`render()`, the rendering of the main template, within the template time limit; the sections it "
        "renders, each timed on its own, are not its time.");
    m.def("render_template", &render_template, py::arg("file"), py::arg("context"), py::arg("config"),
          py::arg("logger") = py::none(), py::arg("failures") = py::none(),
          "Render a sub-template and convert it to the type of the including template.");
    m.def("convert_if_needed", &convert_if_needed, py::arg("template"), py::arg("context"), py::arg("config"),
          py::arg("logger") = py::none(), "Convert a rendered sub-template to its includer's type.");
    m.def("md_to_docx", &md_to_docx, py::arg("template"), py::arg("context"), py::arg("config"),
          py::arg("logger") = py::none(), "Convert rendered Markdown to a Word sub-document.");
    m.def("docx_to_md", &docx_to_md, py::arg("template"), py::arg("context"), py::arg("config"),
          "Convert a Word sub-document to Markdown text.");

    vellix::word::define_sub_document(m);
}
