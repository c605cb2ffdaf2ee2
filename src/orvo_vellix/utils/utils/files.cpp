// Progress file, saving the rendered report, copying folders and report paths.
#include "utils.hpp"

#include "vellix/package/save.hpp"
#include "vellix/package/word.hpp"

namespace {

// ----- progress -----

// {"progress": 0.42, "status": "RUNNING"}, replaced atomically so a reader never sees half a file.
void write_progress(py::object path, py::object fraction, py::object status) {
    if (path.is_none()) return;
    py::dict record;
    record["progress"] = py::float_(fraction);
    record["status"] = py::hasattr(status, "value") ? py::str(status.attr("value")) : py::str(status);
    py::str text = vellix::import_attr("json", "dumps")(record);
    // Written again at every step of a run: what killed runs left beside it goes at the run's check.
    vellix::write_atomically(path, text.attr("encode")("utf-8"), false);
}

// ----- saving the report -----

py::bytes word_bytes(py::object config, py::object rendered) {
    // docxtpl renders in place: the rendered document is the template itself.
    py::object document =
        (!rendered.is_none() && py::hasattr(rendered, "save")) ? rendered : config.attr("template");
    py::object buffer = vellix::import_attr("io", "BytesIO")();
    document.attr("save")(buffer);
    return buffer.attr("getvalue")();
}

// Saves the rendered report: a Word report as .docx, a Markdown report as UTF-8 text with its
// pictures beside it (local file) or embedded (standard output, remote location). Without an output
// path the report goes to standard output and the result is None; otherwise the saved file's path.
py::object save_rendered_template(py::object config, py::object rendered, py::object logger) {
    if (logger.is_none()) logger = vellix::package_logger();
    const bool markdown = py::str(config.attr("main_template_type")).equal(py::str("md"));
    py::object output_path = config.attr("output_path");
    py::object sys = vellix::import("sys");

    if (output_path.is_none() || !vellix::truthy(output_path)) {
        if (markdown) {
            py::str text = vellix::word::self_contained(config, py::str(rendered), py::none(), py::str(""));
            sys.attr("stdout").attr("write")(text);
        } else {
            sys.attr("stdout").attr("buffer").attr("write")(word_bytes(config, rendered));
        }
        sys.attr("stdout").attr("flush")();
        logger.attr("info")(py::str("Report written to standard output"));
        return py::none();
    }

    // A report bound for a remote location is saved where its connector keeps the local copy.
    py::object connector = config.attr("output_ambrel");
    const bool remote = vellix::truthy(connector.attr("is_remote"));
    py::object path = remote ? py::object(connector.attr("local_copy_path")()) : output_path;
    if (markdown && remote) {
        py::str text = vellix::word::self_contained(config, py::str(rendered), py::none(), py::str(""));
        vellix::write_atomically(path, text.attr("encode")("utf-8"));
    } else if (markdown) {
        // Pictures go to "<report stem>_images" beside the report, linked relatively; they are put in
        // place together with the report.
        py::str link_prefix = vellix::os_path("basename")(vellix::pictures_folder(path));
        vellix::save_with_pictures(path, [&](py::str staging) -> py::bytes {
            py::str text = vellix::word::self_contained(config, py::str(rendered), staging, link_prefix);
            return text.attr("encode")("utf-8");
        });
    } else {
        vellix::write_atomically(path, word_bytes(config, rendered));
    }
    logger.attr("info")(vellix::format("Report saved to {}", path));
    return path;
}

py::object get_full_report_path(py::object report_path, py::object config) {
    if (report_path.is_none()) return py::none();
    return vellix::os_path("abspath")(report_path);
}

// Copies the content of `source` into the existing folder `destination`.
void copy_dir(py::object source, py::object destination) {
    vellix::import_attr("shutil", "copytree")(source, destination, "dirs_exist_ok"_a = true);
}

}  // namespace

void register_files(py::module_& m) {
    m.def("write_progress", &write_progress, py::arg("path"), py::arg("fraction"), py::arg("status"),
          "Record the run's progress as JSON {\"progress\": fraction, \"status\": status}; None path: "
          "nothing.");
    m.def("save_rendered_template", &save_rendered_template, py::arg("config"), py::arg("rendered"),
          py::arg("logger") = py::none(), "Save the rendered report; its path, or None for standard output.");
    m.def(
        "embed_pictures",
        [](py::object config, py::str text, py::object stand_ins) {
            if (!stand_ins.is_none() && !py::isinstance<py::dict>(stand_ins))
                vellix::raise<vellix::TypeError>("stand_ins must be a dict or None");
            return vellix::word::self_contained(config, text, py::none(), py::str(""), stand_ins);
        },
        py::arg("config"), py::arg("text"), py::arg("stand_ins") = py::none(),
        "Markdown text with every picture the report may carry embedded; other picture links as written. "
        "With a dict `stand_ins`, a PNG picture is embedded as a small stand-in of the same size and "
        "resolution, recorded in the dict for `restore_pictures`.");
    m.def("linked_pictures", &vellix::word::linked_pictures, py::arg("text"),
          "The local files that the picture links of Markdown text name.");
    m.def("restore_pictures", &vellix::word::restore_pictures, py::arg("path"), py::arg("stand_ins"),
          "Replace, in the Word file at `path`, every picture stored as one of `stand_ins` by the picture "
          "itself.");
    m.def("get_full_report_path", &get_full_report_path, py::arg("report_path"), py::arg("config"),
          "The absolute path of a saved report (None stays None).");
    m.def("copy_dir", &copy_dir, py::arg("source"), py::arg("destination"),
          "Copy a folder's content into an existing folder.");
    m.def("lay_out_word", &vellix::word::lay_out, py::arg("document"), py::arg("config") = py::none(),
          "Lay out a Word document for its reader, in place: table columns as wide as their longest word, "
          "table rows kept whole on one page, headings and lead-in paragraphs kept with what follows, "
          "pictures with short descriptions.");
}
