// orvo_vellix.utils.utils is built from several files; each registers its functions here.
#pragma once

#include "vellix/py.hpp"

// logging.cpp: DEFAULT_LOGGER, handle_exception, matplotlib_import
void register_logging(py::module_& m);
// names.cpp: custom_strip, get_unseen_value, sanitize_string_list, format_time
void register_names(py::module_& m);
// bins.cpp: get_bins, log_odds
void register_bins(py::module_& m);
// files.cpp: write_progress, save_rendered_template, copy_dir, get_full_report_path
void register_files(py::module_& m);
// tables.cpp: condense_table, create_multiple_tables
void register_tables(py::module_& m);
// template_values.cpp: table, picture, link and chart values, collect_images
void register_template_values(py::module_& m);
// presentation.cpp: the frame a table value shows, and whether its index is shown
py::object presented_frame(py::object df, py::object table_name);
bool shows_index(py::object df, bool requested);
// word_layout.cpp: lay_out_word
void register_word_layout(py::module_& m);
// Word body XML with its tables laid out for the page and styles of the config's main template.
py::str lay_out_tables_xml(const py::str& xml, py::object config);
// report.cpp: numbering_to_list
void register_report(py::module_& m);

// Whether `file` names a picture of the run's images folder (`config.images_dir`) that is not there: a
// chart whose drawing or saving failed, which shows as its placeholder, the empty text.
bool is_missing_chart(const py::str& file, py::object config);

// Writes `data` to a temporary file beside `path`, then renames it over `path`.
void write_atomically(py::object path, py::bytes data);
