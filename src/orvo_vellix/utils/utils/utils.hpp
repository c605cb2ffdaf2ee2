// orvo_vellix.utils.utils is built from several files; each registers its functions here.
#pragma once

#include "vellix/py.hpp"

// logging.cpp: DEFAULT_LOGGER, handle_exception, matplotlib_import
void register_logging(py::module_& m);
// names.cpp: custom_strip, get_unseen_value, sanitize_string_list, format_time
void register_names(py::module_& m);
// bins.cpp: get_bins, log_odds
void register_bins(py::module_& m);
// files.cpp: write_progress, save_rendered_template, copy_dir, get_full_report_path, and the Word
// output's embed_pictures, linked_pictures, restore_pictures and lay_out_word
void register_files(py::module_& m);
// tables.cpp: condense_table, create_multiple_tables
void register_tables(py::module_& m);
// template_values.cpp: table, picture, link and chart values, collect_images
void register_template_values(py::module_& m);
// presentation.cpp: the frame a table value shows, and whether its index is shown
py::object presented_frame(py::object df, py::object table_name);
bool shows_index(py::object df, bool requested);
// report.cpp: numbering_to_list
void register_report(py::module_& m);
