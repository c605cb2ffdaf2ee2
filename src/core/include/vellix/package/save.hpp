// How a local report, its pictures and the progress file are saved: written beside their place under
// scratch names, then renamed over it, so that a reader sees the earlier file or the whole new one; and
// the checks that refuse, before any work, a place a save cannot use. What a killed save left is
// restored or removed by a later save of the same report.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace vellix {

namespace py = pybind11;

// The temporary file that a report or picture is written to before it is renamed over `path`: a new,
// empty file beside `path`, readable by its owner only, whose name fits wherever the name of `path`
// fits. Gives (open file descriptor, path of the file). The descriptor holds the file's lock, taken
// before the file has its name, until it is closed: a later save removes the temporary files of its
// file that no process holds, which a killed one left.
py::tuple temp_file_beside(py::handle path);

// Refuses, with a ValueError naming `what` ("report", "progress file") and `path` and ending in `hint`,
// an entry at `path` that a save would replace although it is no regular file: a device, FIFO, socket
// or folder, or a symbolic link to one, and a path that is or leads through links to a file descriptor
// of a process (/dev/stdout, /dev/fd/N, /proc/<pid>/fd/N), whatever the descriptor names. Another
// link to a regular file, or to nothing, is replaced by the save, never followed, and passes.
void refuse_special_entry(py::handle path, const char* what, const char* hint = "");

// Refuses, with a ValueError naming `what` ("report", "progress file") and `path`, a file that cannot
// be saved at `path` the way reports are: an entry there that is no regular file (a device, FIFO,
// socket or folder, which the save would replace, or a link to one; a link to a process's file
// descriptor, see refuse_special_entry), a name longer than its file system allows, a folder that does
// not exist, or one in which no file can be created (read-only, not permitted). The check creates the
// save's temporary file beside `path` and removes it at once; `path` itself is not touched. The
// temporary files of `path` that killed checks and saves left and no process holds are removed.
void check_writable(py::handle path, const char* what = "report");

// Writes `data` to a temporary file beside `path` (see temp_file_beside), then renames it over
// `path`: the target is either the old file or the complete new one. A file that is replaced keeps its
// mode, a new one gets the mode the user's umask gives; a link at `path` is replaced, never followed.
// A device, FIFO or socket at `path`, or a link to one or to a folder or to a process's file
// descriptor, is refused with a ValueError and nothing is written; over a folder the rename fails
// (OSError) and nothing is left. With `clean_up`, the temporary files of `path` that killed checks and
// saves left and no process holds are removed first; a file written many times in a run (the progress
// file) leaves that to the run's check_writable, since finding them lists the whole folder.
void write_atomically(py::object path, py::bytes data, bool clean_up = true);

// Saves the local Markdown report at `path` and its pictures folder (pictures_folder(path)) together.
// `write(staging)` writes the report's pictures into `staging`, a new private folder beside the
// pictures folder, and gives the report's bytes. Then the pictures of the folder that the new ones
// replace, and the pictures the earlier report at `path` linked and the new one does not, are moved
// aside, the new ones moved in and the report renamed over `path`; what was moved aside is removed once
// the report is in place, and files of the folder no report linked stay. When anything fails (`write`,
// no room left, a step of the swap), every step is undone: the report and its folder are left exactly
// as they were. An entry at `path` that refuse_special_entry refuses, and a pictures folder
// `check_pictures_folder` refuses, are refused first. Then what saves of `path` killed in the middle of
// the swap left beside it is restored (the report in place is still the earlier one) or removed (the
// new one is), as are the temporary files of killed checks: see README. The staging folder is locked
// before it has the name a clean-up in another process finds it by.
void save_with_pictures(py::object path, const std::function<py::bytes(py::str staging)>& write);

// The folder "<report name without its ending>_images" beside the local Markdown report at
// `report_path`, which holds the report's pictures.
py::object pictures_folder(py::handle report_path);

// Refuses, with a ValueError naming it, a pictures folder that cannot take a report's pictures: a
// symbolic link (pictures are never written through a link into another folder), an entry that is no
// folder, a name too long, or an existing folder in which no file can be created.
void check_pictures_folder(py::handle folder);

}  // namespace vellix
