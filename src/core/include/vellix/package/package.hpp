// Names of the package that several of its modules look up: the package logger, the report types
// and what a report's file name ends in, and the removal of a local report stored elsewhere. How a
// local report is saved is in vellix/package/save.hpp.
#pragma once

#include <pybind11/pybind11.h>

#include "vellix/package/lookup.hpp"

namespace vellix {

namespace py = pybind11;

// The text of an `OutputType` member: "docx" for "DOC", "md" for "MD".
py::str output_type(const char* member);

// Whether `text` names a report file: it ends in ".docx" or ".md".
bool has_report_suffix(py::handle text);

// Deletes the local report file `path` once the report is stored elsewhere. A copy that cannot be
// deleted loses nothing: the failure is logged and the caller goes on.
void remove_local_report(py::handle path);

// A scikit-learn report shows every column name as text, while its model reads the names of the
// caller's frames (a tuple, a number). `note_own_column_names` records in `config.runtime` the name
// that each text stands for, from the given frames (None skipped); `with_own_column_names` gives the
// frame with those names put back, as the model is handed it (the frame itself when no name changes).
void note_own_column_names(py::handle config, py::handle frames);
py::object with_own_column_names(py::object frame, py::handle config);

}  // namespace vellix
