#include "vellix/package/package.hpp"

#include <cerrno>

#include "vellix/helpers.hpp"
#include "vellix/package/lookup.hpp"
#include "vellix/scope.hpp"

using namespace pybind11::literals;

namespace vellix {

namespace {

// The characters of a file's name that its temporary file's name carries: enough to tell whose it is,
// few enough that the temporary name fits wherever the file's own name fits.
constexpr Py_ssize_t kTempNameChars = 40;

constexpr const char* kNotWritable = "The {} cannot be written to '{}': {}";
constexpr const char* kPictures = "report's pictures";
constexpr const char* kPicturesFolderIsLink =
    "The report's pictures folder '{}' is a symbolic link; pictures are not written through a link: "
    "remove it or give another output_path";
constexpr const char* kPicturesFolderIsFile =
    "The report's pictures folder '{}' is not a folder: remove it or give another output_path";

py::str fspath(py::handle path) {
    return import_attr("os", "fspath")(path);
}

// Whether `name` is longer than the file system of `directory` allows; false when it does not say.
bool name_too_long(py::handle directory, py::handle name) {
    py::object limit;
    try {
        limit = import_attr("os", "pathconf")(directory, "PC_NAME_MAX");
    } catch (py::error_already_set& e) {
        // No such query on this platform, or no answer for this folder.
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_AttributeError))
            throw;
        return false;
    }
    return py::len(import_attr("os", "fsencode")(name)) > limit.cast<Py_ssize_t>();
}

py::object strerror(int code) {
    return import_attr("os", "strerror")(code);
}

// Refuses, naming `what` and `shown`, a file name `target` cannot have, or a folder in which its
// temporary file cannot be created; that file is removed at once.
void probe(const py::str& target, py::handle shown, const char* what) {
    py::object directory = os_path("dirname")(os_path("abspath")(target));
    if (name_too_long(directory, os_path("basename")(target)))
        raise<ValueError>(kNotWritable, what, shown, strerror(ENAMETOOLONG));
    py::tuple made;
    try {
        made = temp_file_beside(target);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::object reason = e.value().attr("strerror");
        py::str text =
            format(kNotWritable, what, shown, reason.is_none() ? py::str(e.value()) : py::str(reason));
        py::raise_from(e, PyExc_ValueError, text.cast<std::string>().c_str());
        throw py::error_already_set();
    }
    import_attr("os", "close")(made[0]);
    import_attr("os", "remove")(made[1]);
}

// The mode of the regular file `target` when it exists (a link is replaced, never followed), else
// 0666 less the process's umask.
int mode_for(const py::str& target) {
    try {
        py::object st = import_attr("os", "lstat")(target);
        if (truthy(import_attr("stat", "S_ISREG")(st.attr("st_mode"))))
            return import_attr("stat", "S_IMODE")(st.attr("st_mode")).cast<int>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    // os.umask answers only by setting: set it and put it back at once.
    py::object umask = import_attr("os", "umask")(0);
    import_attr("os", "umask")(umask);
    return 0666 & ~umask.cast<int>();
}

}  // namespace

py::str output_type(const char* member) {
    return late(modules::enums, "OutputType").attr(member);
}

bool has_report_suffix(py::handle text) {
    return truthy(text.attr("endswith")(py::make_tuple(".docx", ".md")));
}

void remove_local_report(py::handle path) {
    try {
        py::module_ os = import("os");
        if (truthy(os_path("isfile")(path))) os.attr("remove")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        package_logger().attr("error")(e.value());
    }
}

py::tuple temp_file_beside(py::handle path) {
    py::str target = fspath(path);
    py::object directory = os_path("dirname")(os_path("abspath")(target));
    py::str name = os_path("basename")(target);
    py::str kept = name[py::slice(0, kTempNameChars, 1)];
    return import_attr("tempfile", "mkstemp")(
        py::arg("dir") = directory, py::arg("prefix") = format(".{}.", kept), py::arg("suffix") = ".tmp");
}

void check_writable(py::handle path, const char* what) {
    py::str target = fspath(path);
    probe(target, target, what);
}

// Writes `data` to a temporary file beside `path` and renames it over `path`: the target is
// either the old file or the complete new one.
void write_atomically(py::object path, py::bytes data) {
    py::str target = import_attr("os", "fspath")(path);
    py::tuple made = temp_file_beside(target);
    py::object fd = made[0];
    py::object tmp = made[1];
    finally(
        [&] {
            // with os.fdopen(fd, "wb") as file: ...
            with(import_attr("os", "fdopen")(fd, "wb"), [&](py::object file) {
                file.attr("write")(data);
                file.attr("flush")();
                import_attr("os", "fsync")(file.attr("fileno")());
            });
            // mkstemp creates the file readable by its owner only: a file that is replaced keeps its
            // mode, a new one gets the mode the user's umask gives.
            import_attr("os", "chmod")(tmp, mode_for(target));
            import_attr("os", "replace")(tmp, target);
        },
        // Once replaced, the temporary file is the target; otherwise it goes.
        [&] {
            if (truthy(os_path("exists")(tmp))) import_attr("os", "remove")(tmp);
        });
}

py::object pictures_folder(py::handle report_path) {
    py::object stem = os_path("splitext")(os_path("basename")(report_path))[py::int_(0)];
    return os_path("join")(os_path("dirname")(os_path("abspath")(report_path)), format("{}_images", stem));
}

void check_pictures_folder(py::handle folder) {
    py::str path = fspath(folder);
    if (truthy(os_path("islink")(path))) raise<ValueError>(kPicturesFolderIsLink, path);
    if (!truthy(os_path("lexists")(path))) {
        // The folder is made beside the report: its name must fit there.
        if (name_too_long(os_path("dirname")(path), os_path("basename")(path)))
            raise<ValueError>(kNotWritable, kPictures, path, strerror(ENAMETOOLONG));
        return;
    }
    if (!truthy(os_path("isdir")(path))) raise<ValueError>(kPicturesFolderIsFile, path);
    // Pictures are written into it as the report is: a file created there first.
    probe(os_path("join")(path, "picture.png"), path, kPictures);
}

// The key of config.runtime under which each text column name maps to the name it stands for.
constexpr const char* kOwnColumnNames = "own_column_names";

void note_own_column_names(py::handle config, py::handle frames) {
    py::dict own;
    for (py::handle frame : frames) {
        if (frame.is_none()) continue;
        for (py::handle name : frame.attr("columns")) {
            if (py::isinstance<py::str>(name)) continue;
            py::str text(name);
            // The first frame that names a column decides what its text stands for.
            if (!own.contains(text)) own[text] = name;
        }
    }
    config.attr("runtime")[kOwnColumnNames] = own;
}

py::object with_own_column_names(py::object frame, py::handle config) {
    if (frame.is_none() || !isinstance_of(frame, "pandas", "DataFrame")) return frame;
    py::object runtime = py::getattr(config, "runtime", py::none());
    if (!py::isinstance<py::dict>(runtime)) return frame;
    py::object own = runtime.attr("get")(kOwnColumnNames);
    if (!py::isinstance<py::dict>(own) || py::len(own) == 0) return frame;
    py::dict names_of = own;
    py::list names;
    bool changed = false;
    for (py::handle name : frame.attr("columns")) {
        if (py::isinstance<py::str>(name) && names_of.contains(name)) {
            names.append(names_of[name]);
            changed = true;
        } else {
            names.append(name);
        }
    }
    if (!changed) return frame;
    // pandas.Index(names): names that are all tuples make a MultiIndex again.
    return frame.attr("set_axis")(pandas("Index")(names), "axis"_a = 1);
}

}  // namespace vellix
