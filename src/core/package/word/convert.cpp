// Markdown <-> Word: the converter the configuration holds as `converter` (pandoc, sandboxed, run
// file to file), and the two ways a section takes through it.
#include "vellix/py.hpp"

#include "vellix/child_process.hpp"
#include "vellix/package/chart_saves.hpp"
#include "vellix/package/word.hpp"
#include "vellix/template_access.hpp"
#include "vellix/word.hpp"

namespace {

// Scratch files of one conversion, in a fresh private folder of images_dir made for it alone: two
// conversions (or two runs sharing images_dir) never meet, and nothing planted in images_dir is
// written through.
constexpr const char* kScratchPrefix = "convert-";
constexpr const char* kTmpMarkdown = "section.md";
constexpr const char* kTmpWord = "section.docx";

constexpr const char* kNumberingFailed = "Failed to convert numbering to bullets: {}";

// A conversion is part of its section's rendering and gets the section's time limit (the rendering
// module's "TEMPLATE_SECONDS", read at each conversion): pandoc's Markdown reader takes time exponential
// in a run of unclosed brackets, and two dozen of them typed in a template would hold the report for
// hours.
constexpr const char* kTemplateSeconds = "TEMPLATE_SECONDS";
// The most memory pandoc's heap may take, in megabytes: the configuration module's "PANDOC_MEGABYTES",
// read at each conversion, handed to pandoc's runtime as `+RTS -M<megabytes>m -RTS`. Far above what a real
// section takes: the largest section of a default report on 460 columns peaks at 200 MB of the process's
// memory, a table of 20,000 rows at 525 MB, a picture of 20 MB at 360 MB.
constexpr const char* kMegabytesAttribute = "PANDOC_MEGABYTES";
constexpr long kPandocMegabytes = 4096;
// GHC's runtime ends a program whose heap reached its limit (+RTS -M) with this status.
constexpr int kHeapExhausted = 251;

constexpr const char* kToWord = "Word";
constexpr const char* kToMarkdown = "Markdown";
constexpr const char* kTimedOut = "The conversion of the section to {} ran longer than {:g} seconds";
constexpr const char* kOutOfMemory = "The conversion of the section to {} needed more than {} MB of memory";
constexpr const char* kPandocDied = "Pandoc died with exitcode \"{}\" during conversion: {}";

// `body(md_path, docx_path)` with both paths in a new scratch folder, removed however `body` ends.
template <typename Body>
py::object in_scratch(py::object config, Body&& body) {
    py::object scratch = vellix::import_attr("tempfile", "mkdtemp")("dir"_a = config.attr("images_dir"),
                                                                    "prefix"_a = kScratchPrefix);
    return vellix::finally(
        [&]() -> py::object {
            return body(vellix::os_path("join")(scratch, kTmpMarkdown),
                        vellix::os_path("join")(scratch, kTmpWord));
        },
        [&] { vellix::import_attr("shutil", "rmtree")(scratch, "ignore_errors"_a = true); });
}

// with open(path, "w", encoding="utf8") as handle: handle.write(text)
void write_text(py::handle path, py::handle text) {
    vellix::with(vellix::builtin("open")(path, "w", "encoding"_a = "utf8"),
                 [&](py::object handle) { handle.attr("write")(text); });
}

// A command-line argument as the file system spells it (`os.fsencode`), for a path of any name.
std::string argument(py::handle text) {
    return vellix::import_attr("os", "fsencode")(text).cast<std::string>();
}

// Runs pandoc with `arguments` and `input` on its standard input, converting to `target` (kToWord,
// kToMarkdown): within the section's time limit, its memory capped, killed with this process. pandoc is run
// directly, its arguments a list (no shell): pypandoc's own conversion call starts two more processes
// every time to list the formats pandoc knows, and waits without a limit.
void run_pandoc(const std::vector<std::string>& arguments, std::string_view input, const char* target) {
    const double seconds =
        py::float_(vellix::late(vellix::modules::lantrel, kTemplateSeconds)).cast<double>();
    const long megabytes = vellix::late(vellix::modules::config, kMegabytesAttribute).cast<long>();
    std::vector<std::string> command{argument(vellix::import_attr("pypandoc", "get_pandoc_path")()), "+RTS",
                                     vellix::format("-M{}m", megabytes).cast<std::string>(), "-RTS"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const vellix::ChildRun run = vellix::run_child(command, input, seconds);
    if (run.timed_out) vellix::raise<vellix::TimeoutError>(kTimedOut, target, seconds);
    if (run.returncode == kHeapExhausted)
        vellix::raise<vellix::RuntimeError>(kOutOfMemory, target, megabytes);
    if (run.returncode != 0)
        vellix::raise<vellix::RuntimeError>(kPandocDied, run.returncode,
                                            py::bytes(run.err).attr("decode")("utf-8", "replace"));
}

}  // namespace

namespace vellix::word {

void define_converter(py::module_& m) {
    vellix::Class conv(m, "Converter", py::tuple(),
                       "Converts report files between Markdown and Word with pandoc.");
    m.attr(kMegabytesAttribute) = py::int_(kPandocMegabytes);
    conv.attr(template_access::kAttribute, py::str(template_access::kClosed))
        .def(
            "__init__",
            [](py::object self, py::object config) {
                self.attr("_config") = vellix::import_attr("weakref", "ref")(config);
            },
            py::arg("config"), "Keeps the run's configuration weakly, for its images folder.")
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
                // PNG pictures reach pandoc as stand-ins that carry only what it reads of them (size and
                // resolution), and are put back into the Word file after: parsing and writing their data
                // as text would take most of a picture-heavy section's conversion.
                py::object config = self.attr("_config")();
                py::str text = vellix::read_text(md_path);
                py::dict stand_ins;
                if (!config.is_none())
                    text = self_contained(config, text, py::none(), py::str(""), stand_ins);
                extra.append("--sandbox");
                std::vector<std::string> arguments{"--from=markdown-implicit_figures-raw_attribute",
                                                   "--to=docx",
                                                   argument(vellix::format("--output={}", docx_path))};
                for (py::handle arg : extra) arguments.push_back(argument(arg));
                py::bytes input = text.attr("encode")("utf-8");
                run_pandoc(arguments, std::string_view(input), kToWord);
                restore_pictures(py::str(docx_path), stand_ins);
            },
            py::arg("md_path"), py::arg("docx_path"), py::arg("template_path") = py::none(),
            "Writes the Markdown file as a Word file, pictures embedded, pandoc sandboxed; styled after "
            "`template_path` when that is a .docx file.")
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
                // Pipe tables wherever the table allows it. The Word file goes by its absolute path, so that
                // a name starting with "-" is no option.
                run_pandoc(
                    {"--from=docx",
                     "--to=markdown-simple_tables-multiline_tables-grid_tables-link_attributes-raw_html",
                     argument(vellix::os_path("abspath")(docx_path)),
                     argument(vellix::format("--output={}", md_path)),
                     argument(vellix::format("--extract-media={}", media))},
                    "", kToMarkdown);
            },
            py::arg("docx_path"), py::arg("md_path"),
            "Writes the Word file as Markdown with pipe tables; its pictures go to a new folder below "
            "\"media\" of the images folder.");
}

py::object from_markdown(py::object markdown, py::object config, py::object logger) {
    // Markdown without text converts to a body without content: the same empty sub-document, without
    // starting pandoc.
    if (!vellix::truthy(py::str(markdown).attr("strip")())) {
        py::object empty = vellix::import_attr("docx", "Document")();
        py::object body = empty.attr("element").attr("body");
        for (py::handle child : py::list(body.attr("getchildren")()))
            if (!py::str(child.attr("tag")).equal(vellix::qn("w:sectPr"))) body.attr("remove")(child);
        return part_of(empty, config);
    }
    return in_scratch(config, [&](py::object md_path, py::object docx_path) {
        write_text(md_path, markdown);
        // The conversion reads the section's pictures: those still being written come first. Charts of
        // other sections may go on being drawn.
        vellix::wait_for_charts_redrawing_failed(linked_pictures(py::str(markdown)));
        config.attr("converter").attr("convert_md_to_docx")(md_path, docx_path, config.attr("template_path"));
        // The converted document is taken as it is: its text came out of a rendering already.
        py::object converted = vellix::import_attr("docx", "Document")(docx_path);
        add_missing_styles(converted);
        py::object docx = part_of(converted, config);
        try {
            vellix::late(vellix::modules::utils, "numbering_to_list")(docx.attr("subdocx"), config);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (!logger.is_none())
                logger.attr("warning")(vellix::format(kNumberingFailed, py::str(e.value())));
        }
        lay_out(docx.attr("subdocx"), config);
        return docx;
    });
}

py::str to_markdown(py::object sub_document, py::object config) {
    // Underlined link text would come out as "[[text]{.underline}](url)": a link is plain in Markdown.
    for (py::handle underline : vellix::word_xpath(sub_document.attr("subdocx").attr("element").attr("body"),
                                                   ".//w:hyperlink//w:rPr/w:u"))
        underline.attr("getparent")().attr("remove")(underline);
    return in_scratch(config, [&](py::object md_path, py::object docx_path) -> py::object {
        sub_document.attr("save")(docx_path);
        config.attr("converter").attr("convert_docx_to_md")(docx_path, md_path);
        return vellix::read_text(md_path);
    });
}

}  // namespace vellix::word
