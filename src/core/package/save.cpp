#include "vellix/package/save.hpp"

#include <cerrno>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "vellix/helpers.hpp"
#include "vellix/package/word.hpp"
#include "vellix/scope.hpp"

using namespace pybind11::literals;

namespace vellix {

namespace {

// The characters of a file's name that its temporary file's name carries: enough to tell whose it is,
// few enough that the temporary name fits wherever the file's own name fits.
constexpr Py_ssize_t kTempNameChars = 40;
// As long as what a scratch name holds after its prefix: the random part of tempfile's names and an
// ending such as ".tmp".
constexpr const char* kScratchEnding = "XXXXXXXX.tmp";
// The ending of a scratch entry while it is made: it is locked under this name before it takes its own,
// so that a clean-up in another process never finds it under its own name unheld.
constexpr const char* kMaking = ".pre";
// How often a scratch entry is made again when a clean-up in another process took it before it was
// locked (each time under a new random name).
constexpr int kMakingTries = 10;

constexpr const char* kNotWritable = "The {} cannot be written to '{}': {}";
constexpr const char* kNoFolder = "The {} cannot be written to '{}': {}. The folder '{}' does not exist.";
constexpr const char* kPictures = "report's pictures";
constexpr const char* kEarlierPicturesLeft =
    "The report is saved; the earlier report's pictures could not be removed from '{}': {}";
// The picture whose temporary file tells whether pictures can be written into a pictures folder.
constexpr const char* kProbedPicture = "picture.png";
constexpr const char* kKilledSaveLeft =
    "What a stopped save of the report left in '{}' could not be cleaned up: {}";
constexpr const char* kFolder = "folder";
constexpr const char* kDescriptorLink = "symbolic link to a process's file descriptor";
// The entries that stand for an open file descriptor of a process; with the folders of their path
// resolved, /dev/fd/N and /proc/self/fd/N read /proc/<pid>/fd/N.
constexpr const char* kDescriptorEntry =
    "/dev/(stdin|stdout|stderr)|/dev/fd/[0-9]+|/proc/(self|thread-self|[0-9]+)(/task/[0-9]+)?/fd/[0-9]+";
// How many links a path is followed through to see whether it leads to a descriptor: the kernel's own
// limit.
constexpr int kMostLinks = 40;
constexpr const char* kNotRegularFile = "The {} cannot be written to '{}': it is a {}, not a regular file{}";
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

// How the scratch entries of a save beside the entry `name` of `directory` are named, the only spelling
// of these names, for what makes them and what finds them again: "<prefix><token><ending>". The prefix
// is hidden and named after the entry, whole where the scratch name then fits the file system, else
// after its first kTempNameChars characters; the token is tempfile's random part (eight of a-z, 0-9 and
// "_"); the ending says what the entry is for (".tmp", ".new", ".old").
class ScratchNames {
  public:
    ScratchNames(py::handle directory, const py::str& name)
        : directory_(py::reinterpret_borrow<py::object>(directory)) {
        py::str whole = format(".{}.", name);
        whole_ = !name_too_long(directory, format("{}{}", whole, kScratchEnding));
        prefix_ = whole_ ? whole : py::str(format(".{}.", name[py::slice(0, kTempNameChars, 1)]));
    }

    // The prefix tempfile is given, and the folder of the entries.
    const py::str& prefix() const { return prefix_; }
    const py::object& directory() const { return directory_; }

    // Whether the names hold the entry's whole name: only then do they tell its scratch entries from
    // those of another entry.
    bool whole() const { return whole_; }

    // The path of the scratch entry with `token` and `ending`.
    py::str path(py::handle token, const char* ending) const {
        return os_path("join")(directory_, format("{}{}{}", prefix_, token, ending));
    }

    // The token of the scratch entry at `path` (a name of this form with `ending`), else None.
    py::object token_of(py::handle path, const char* ending) const {
        return token_in(pattern({ending}), os_path("basename")(path));
    }

    // The scratch entries with one of `endings` in the directory, found in one listing, as (token, path)
    // in name order; none when it cannot be listed.
    std::vector<std::pair<py::object, py::str>> entries(std::initializer_list<const char*> endings) const {
        std::vector<std::pair<py::object, py::str>> found;
        py::object names;
        try {
            names = import_attr("os", "listdir")(directory_);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            return found;
        }
        // sorted(filter(form.fullmatch, names)): a folder may hold many other entries.
        py::object form = pattern(endings);
        for (py::handle entry : builtin("sorted")(builtin("filter")(form.attr("fullmatch"), names)))
            found.emplace_back(token_in(form, entry), os_path("join")(directory_, entry));
        return found;
    }

    // The tokens of the scratch entries with `ending` in the directory; none when it cannot be listed.
    py::list tokens(const char* ending) const {
        py::list found;
        for (const auto& entry : entries({ending})) found.append(entry.first);
        return found;
    }

  private:
    // The names of this form with one of `endings`, the token their group 1.
    py::object pattern(std::initializer_list<const char*> endings) const {
        py::module_ re = import("re");
        py::list alternatives;
        for (const char* ending : endings) alternatives.append(re.attr("escape")(ending));
        return re.attr("compile")(format("{}([a-z0-9_]{{8}})(?:{})", re.attr("escape")(prefix_),
                                         py::str("|").attr("join")(alternatives)));
    }

    static py::object token_in(const py::object& form, py::handle name) {
        py::object match = form.attr("fullmatch")(name);
        return match.is_none() ? py::object(py::none()) : py::object(match.attr("group")(1));
    }

    py::object directory_;
    py::str prefix_;
    bool whole_ = false;
};

py::object strerror(int code) {
    return import_attr("os", "strerror")(code);
}

// What an entry of mode `mode` is when it is no regular file; None for a regular file.
py::object kind_of(py::handle mode) {
    py::module_ stat = import("stat");
    if (truthy(stat.attr("S_ISREG")(mode))) return py::none();
    for (const auto& [test, kind] : {std::pair{"S_ISDIR", kFolder}, std::pair{"S_ISCHR", "character device"},
                                     std::pair{"S_ISBLK", "block device"}, std::pair{"S_ISFIFO", "FIFO"},
                                     std::pair{"S_ISSOCK", "socket"}})
        if (truthy(stat.attr(test)(mode))) return py::str(kind);
    return py::str("special file");
}

// os.lstat(target) (with `follow`, os.stat), or None when there is nothing to be seen: the save's own
// checks then say why it cannot be made.
py::object stat_or_none(const py::str& target, bool follow) {
    try {
        return import_attr("os", follow ? "stat" : "lstat")(target);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return py::none();
    }
}

// Locks the entry open at `fd` for this process; false when another process holds it.
bool try_lock(py::handle fd) {
    py::module_ fcntl = import("fcntl");
    try {
        fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX").cast<int>() | fcntl.attr("LOCK_NB").cast<int>());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_BlockingIOError)) throw;
        return false;
    }
    return true;
}

// os.open(path, O_RDONLY | O_NOFOLLOW | `more`).
py::object open_here(py::handle path, const char* more) {
    py::module_ os = import("os");
    py::int_ flags(os.attr("O_RDONLY").cast<int>() | os.attr("O_NOFOLLOW").cast<int>() |
                   os.attr(more).cast<int>());
    return os.attr("open")(path, flags);
}

// A scratch entry of this process: its path, its random part, and a descriptor that holds its lock
// until it is closed (for a file, open for writing).
struct Held {
    py::str path;
    py::object token, fd;
};

// Removes the file at `path` (with `folder`, the empty folder); one already gone is no error.
void remove_entry(const py::str& path, bool folder) {
    try {
        import_attr("os", folder ? "rmdir" : "remove")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
}

// Makes the scratch entry named by `names` with `ending`: an empty file readable by its owner only, or
// with `folder` a private folder. It is made and locked under its name with kMaking and then takes its
// own, so that a clean-up in another process (remove_unheld) takes it only while it has that name and
// is not yet held; then another one is made. When it cannot take its own name (the disk fails), it is
// removed and the error raised: nothing is left under kMaking.
Held make_held(const ScratchNames& names, const char* ending, bool folder) {
    py::module_ os = import("os");
    for (int tries = 1;; ++tries) {
        py::str made;
        py::object fd = py::none();
        auto args = py::dict("dir"_a = names.directory(), "prefix"_a = names.prefix(), "suffix"_a = kMaking);
        if (folder) {
            made = import_attr("tempfile", "mkdtemp")(**args);
        } else {
            py::tuple opened = import_attr("tempfile", "mkstemp")(**args);
            fd = opened[0];
            made = opened[1];
        }
        std::optional<Held> held;
        finally(
            [&] {
                if (folder) {
                    try {
                        fd = open_here(made, "O_DIRECTORY");
                    } catch (py::error_already_set& e) {
                        // Removed by a clean-up before it was opened.
                        if (!e.matches(PyExc_FileNotFoundError) || tries == kMakingTries) throw;
                        return;
                    }
                }
                if (!try_lock(fd)) return;  // a clean-up holds it, and removes it
                py::object token = names.token_of(made, kMaking);
                py::str path = names.path(token, ending);
                try {
                    os.attr("rename")(made, path);
                } catch (py::error_already_set& e) {
                    // Removed by a clean-up before it was locked.
                    if (!e.matches(PyExc_FileNotFoundError) || tries == kMakingTries) throw;
                    return;
                }
                held = Held{path, token, fd};
            },
            [&] {
                if (held) return;
                // What did not take its own name goes, unless a clean-up took it already.
                finally([&] { remove_entry(made, folder); },
                        [&] {
                            if (!fd.is_none()) os.attr("close")(fd);
                        });
            });
        if (held) return *held;
        if (tries == kMakingTries) raise_object(PyExc_BlockingIOError, format("'{}' is in use", made));
    }
}

// Removes the scratch entry at `path` (with `folder` an empty folder, else a file) that a killed save
// or check left: one of the kind it makes, that no process holds. A link, an entry of another kind
// and an entry held by a save under way stay.
void remove_unheld(const py::str& path, bool folder) {
    py::module_ os = import("os");
    py::object st = stat_or_none(path, false);
    if (st.is_none() || !truthy(import_attr("stat", folder ? "S_ISDIR" : "S_ISREG")(st.attr("st_mode"))))
        return;
    py::object fd;
    try {
        fd = open_here(path, folder ? "O_DIRECTORY" : "O_NONBLOCK");
    } catch (py::error_already_set& e) {
        // Gone meanwhile, or no longer what it was.
        if (!e.matches(PyExc_OSError)) throw;
        return;
    }
    // Taken only when no save holds it: a save under way locks its own.
    finally(
        [&] {
            if (try_lock(fd)) remove_entry(path, folder);
        },
        [&] { os.attr("close")(fd); });
}

// What the entry at `target` is when the save would replace something that is no regular file; None
// when nothing is there or a regular file is. A symbolic link is replaced by the save, never followed:
// one to a regular file, or to nothing, is left to the save; one to a device, FIFO, socket or folder
// stands for that entry and is named as a link to it.
py::object special_entry(const py::str& target) {
    py::object st = stat_or_none(target, false);
    if (st.is_none()) return py::none();
    if (!truthy(import_attr("stat", "S_ISLNK")(st.attr("st_mode")))) return kind_of(st.attr("st_mode"));
    py::object pointed = stat_or_none(target, true);
    py::object kind = pointed.is_none() ? py::object(py::none()) : kind_of(pointed.attr("st_mode"));
    return kind.is_none() ? kind : py::object(format("symbolic link to a {}", kind));
}

// Whether `target` is, or leads through links to, an entry that stands for a file descriptor of a
// process (/dev/stdout, /dev/fd/N, /proc/<pid>/fd/N), whatever the descriptor names. Such a link to a
// regular file (standard output redirected to a file) would be replaced by the save, and the file
// left as it was.
bool leads_to_descriptor(const py::str& target) {
    py::object entry = import_attr("re", "compile")(kDescriptorEntry);
    py::object path = os_path("abspath")(target);
    for (int links = 0; links <= kMostLinks; ++links) {
        // The entry itself is looked at, the folders on its way resolved.
        path = os_path("join")(os_path("realpath")(os_path("dirname")(path)), os_path("basename")(path));
        if (!entry.attr("fullmatch")(path).is_none()) return true;
        if (!truthy(os_path("islink")(path))) return false;
        try {
            path = os_path("join")(os_path("dirname")(path), import_attr("os", "readlink")(path));
        } catch (py::error_already_set& e) {
            // Gone or changed meanwhile: the save's own checks say what is there.
            if (!e.matches(PyExc_OSError)) throw;
            return false;
        }
    }
    return false;
}

// Refuses, naming `what` and `target` (and adding `hint`), a save over an entry that is no regular
// file: a device, FIFO, socket or folder there, or a link to one, would be replaced by the report, and
// so would a link to a process's file descriptor. With `folders`, a folder itself is left to the save,
// whose rename over it fails.
void refuse_entry(const py::str& target, const char* what, bool folders, const char* hint = "") {
    if (leads_to_descriptor(target)) raise<ValueError>(kNotRegularFile, what, target, kDescriptorLink, hint);
    py::object kind = special_entry(target);
    if (kind.is_none() || (folders && kind.equal(py::str(kFolder)))) return;
    raise<ValueError>(kNotRegularFile, what, target, kind, hint);
}

// Refuses, naming `what` and `shown`, a file name `target` cannot have, or a folder in which its
// temporary file cannot be created; that file is removed at once.
void probe(const py::str& target, py::handle shown, const char* what) {
    py::object directory = os_path("dirname")(os_path("abspath")(target));
    // Said as such: tempfile's error would name the temporary file.
    if (!truthy(os_path("exists")(directory)))
        raise<ValueError>(kNoFolder, what, shown, strerror(ENOENT), os_path("dirname")(target));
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
    // Removed while it is held, so that no clean-up of another process takes it in between.
    finally([&] { import_attr("os", "remove")(made[1]); }, [&] { import_attr("os", "close")(made[0]); });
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

void remove_killed_temp_files(const py::str& target);

}  // namespace

py::tuple temp_file_beside(py::handle path) {
    py::str target = fspath(path);
    Held made =
        make_held(ScratchNames(os_path("dirname")(os_path("abspath")(target)), os_path("basename")(target)),
                  ".tmp", false);
    return py::make_tuple(made.fd, made.path);
}

void refuse_special_entry(py::handle path, const char* what, const char* hint) {
    refuse_entry(fspath(path), what, false, hint);
}

void check_writable(py::handle path, const char* what) {
    py::str target = fspath(path);
    refuse_entry(target, what, false);
    probe(target, target, what);
    remove_killed_temp_files(target);
}

namespace {

void remove_if_there(py::handle path) {
    if (truthy(os_path("lexists")(path))) import_attr("os", "remove")(path);
}

// Writes `data` to a temporary file beside `target`, with the mode `target` keeps or gets (see
// write_atomically), and gives its path with a descriptor that holds its lock, which the caller closes
// once the file is renamed or removed (None for a given `tmp`); nothing is left when the write fails.
// The file is `tmp` when given (created here, never through a link; a staging folder's lock holds it),
// else one temp_file_beside makes.
std::pair<py::object, py::object> write_beside(const py::str& target, const py::bytes& data,
                                               py::object tmp = py::none()) {
    py::object fd, lock = py::none();
    const bool held = tmp.is_none();
    if (held) {
        py::tuple made = temp_file_beside(target);
        fd = made[0];
        tmp = made[1];
    } else {
        py::module_ os = import("os");
        py::int_ flags(os.attr("O_WRONLY").cast<int>() | os.attr("O_CREAT").cast<int>() |
                       os.attr("O_EXCL").cast<int>() | os.attr("O_NOFOLLOW").cast<int>());
        fd = os.attr("open")(tmp, flags, 0600);
    }
    bool written = false;
    finally(
        [&] {
            // with os.fdopen(fd, "wb") as file: ...
            with(import_attr("os", "fdopen")(fd, "wb"), [&](py::object file) {
                // The lock lives while one descriptor of the file is open: this one outlasts the write.
                if (held) lock = import_attr("os", "dup")(file.attr("fileno")());
                file.attr("write")(data);
                file.attr("flush")();
                import_attr("os", "fsync")(file.attr("fileno")());
            });
            // The file is created readable by its owner only: a file that is replaced keeps its mode, a
            // new one gets the mode the user's umask gives.
            import_attr("os", "chmod")(tmp, mode_for(target));
            written = true;
        },
        [&] {
            if (written) return;
            finally([&] { remove_if_there(tmp); },
                    [&] {
                        if (!lock.is_none()) import_attr("os", "close")(lock);
                    });
        });
    return {tmp, lock};
}

// The scratch entries of one save of the Markdown report `target` with its pictures folder `folder`,
// all beside them and named after them with the save's own random part (`token`): the staging folder
// of the new pictures, made first and removed last; the report's temporary file, there until it is
// renamed over the report (or removed once a failed swap is undone); and the folder the pictures that
// leave `folder` are moved aside to, removed once the report is in place.
struct SaveScratch {
    py::str staging, report, aside;
};

SaveScratch scratch_of(const py::str& target, const py::str& folder, py::handle token) {
    py::object directory = os_path("dirname")(folder);
    ScratchNames pictures(directory, os_path("basename")(folder));
    ScratchNames report(directory, os_path("basename")(target));
    return {pictures.path(token, ".new"), report.path(token, ".tmp"), pictures.path(token, ".old")};
}

// Whether the entry at `path` is there and, seen without following a link, of the kind `test` of the
// stat module says ("S_ISDIR", "S_ISREG").
bool is_entry(const py::str& path, const char* test) {
    py::object st = stat_or_none(path, false);
    return !st.is_none() && truthy(import_attr("stat", test)(st.attr("st_mode")));
}

// Opens the folder `path` (never through a link) and locks it: the descriptor, which holds the lock
// until it is closed; None when another process holds it or it is gone.
py::object lock_folder(const py::str& path) {
    py::object fd;
    try {
        fd = open_here(path, "O_DIRECTORY");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        return py::none();
    }
    bool locked = false;
    finally([&] { locked = try_lock(fd); },
            [&] {
                if (!locked) import_attr("os", "close")(fd);
            });
    return locked ? fd : py::object(py::none());
}

// Finishes what the killed save `left` of the report beside `folder` left, from its staging folder
// (which no other process holds): while its temporary report is there, the report in place is the
// earlier one, and the pictures moved aside go back where it links them; otherwise the new report is in
// place, and they go (with `folder` when that leaves it empty, as the save does). Then the temporary
// report and the staging folder go, in this order, so that a run stopped here too decides the same.
void finish_killed_save(const py::str& folder, const SaveScratch& left) {
    py::module_ os = import("os");
    py::object held = lock_folder(left.staging);
    if (held.is_none()) return;  // a save under way in another process
    finally(
        [&] {
            const bool replaced = !is_entry(left.report, "S_ISREG");
            if (is_entry(left.aside, "S_ISDIR")) {
                if (replaced) {
                    import_attr("shutil", "rmtree")(left.aside);
                    if (is_entry(folder, "S_ISDIR") && py::len(os.attr("listdir")(folder)) == 0)
                        os.attr("rmdir")(folder);
                } else {
                    for (py::handle name : builtin("sorted")(os.attr("listdir")(left.aside))) {
                        if (!is_entry(folder, "S_ISDIR")) os.attr("mkdir")(folder);
                        os.attr("replace")(os_path("join")(left.aside, name), os_path("join")(folder, name));
                    }
                    os.attr("rmdir")(left.aside);
                }
            }
            if (!replaced) os.attr("remove")(left.report);
            import_attr("shutil", "rmtree")(left.staging);
        },
        [&] { os.attr("close")(held); });
}

// Restores or removes what saves of the report `target` that were killed in the middle (SIGKILL, a
// power cut) left beside it: only the scratch entries the save makes, found by its staging folders,
// each of the kind the save made it, and the empty files its check of `folder` makes there. Names too
// long to be held whole in the scratch names would not tell this report's entries from another's:
// they are left alone. A step that fails is logged and leaves the rest to a later save.
void finish_killed_saves(const py::str& target, const py::str& folder) {
    py::str directory = os_path("dirname")(folder);
    ScratchNames pictures(directory, os_path("basename")(folder));
    if (!pictures.whole() || !ScratchNames(directory, os_path("basename")(target)).whole()) return;
    py::module_ os = import("os");
    try {
        if (is_entry(folder, "S_ISDIR")) {
            ScratchNames probes(folder, py::str(kProbedPicture));
            for (const auto& [token, path] : probes.entries({".tmp", kMaking})) remove_unheld(path, false);
        }
        for (const auto& [token, path] : pictures.entries({kMaking})) remove_unheld(path, true);
        for (py::handle token : pictures.tokens(".new")) {
            SaveScratch left = scratch_of(target, folder, token);
            if (is_entry(left.staging, "S_ISDIR")) finish_killed_save(folder, left);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        package_logger().attr("error")(format(kKilledSaveLeft, directory, py::str(e.value())));
    }
}

// Removes the temporary files of the file `target` that checks and saves of it killed in the middle
// left beside it and no process holds: the empty file of a check, the whole new file of a save killed
// before its rename, and such files while they are made (kMaking). A Markdown report's own temporary
// file goes with its staging folder (finish_killed_saves). Names too long to be held whole in the
// scratch names are left alone, and a step that fails is logged and leaves the rest to a later save.
void remove_killed_temp_files(const py::str& target) {
    py::str directory = os_path("dirname")(os_path("abspath")(target));
    ScratchNames names(directory, os_path("basename")(target));
    if (!names.whole()) return;
    py::str folder = fspath(pictures_folder(target));
    ScratchNames pictures(os_path("dirname")(folder), os_path("basename")(folder));
    try {
        for (const auto& [token, path] : names.entries({".tmp", kMaking}))
            if (!truthy(os_path("lexists")(pictures.path(token, ".new")))) remove_unheld(path, false);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        package_logger().attr("error")(format(kKilledSaveLeft, directory, py::str(e.value())));
    }
}

// The names of the pictures in `folder` that the Markdown report at `report` links (as
// "<folder's name>/<picture>"): the pictures of the report the folder holds now. Empty when there is
// no such report or it cannot be read.
py::set linked_from_report(const py::str& report, const py::str& folder) {
    py::set names;
    if (!truthy(os_path("isfile")(report))) return names;
    py::bytes raw;
    try {
        raw = import_attr("pathlib", "Path")(report).attr("read_bytes")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return names;
    }
    py::str prefix = format("{}/", os_path("basename")(folder));
    const Py_ssize_t skip = py::len(prefix);
    for (py::handle link : word::linked_pictures(raw.attr("decode")("utf-8", "replace"))) {
        py::str target(link);
        if (!truthy(target.attr("startswith")(prefix))) continue;
        py::str name = target[py::slice(skip, py::len(target), 1)];
        // A picture of the folder itself, never a path out of it.
        if (py::len(name) == 0 || truthy(name.attr("__contains__")("/")) ||
            truthy(name.attr("__contains__")(import_attr("os", "sep"))) || name.equal(py::str(".")) ||
            name.equal(py::str("..")))
            continue;
        names.add(name);
    }
    return names;
}

// Puts the report written to scratch.report and the pictures in scratch.staging in place together: the
// pictures of `folder` with the names of the new ones, and the earlier report's pictures the new one
// does not use, are moved aside (to scratch.aside), the new pictures moved in and the report renamed
// over `target`. When a step fails, every step before it is undone and the folder and the report are as
// they were. What was moved aside is removed once the report is in place; other files of the folder
// stay.
void put_in_place(const py::str& target, const py::str& folder, const SaveScratch& scratch) {
    const py::str& staging = scratch.staging;
    py::module_ os = import("os");
    py::list names = builtin("sorted")(os.attr("listdir")(staging));
    py::set leaving = linked_from_report(target, folder);
    for (py::handle name : names) leaving.add(name);
    const bool had_folder = truthy(os_path("lexists")(folder));
    bool made_folder = false, done = false;
    py::object aside = py::none();
    std::vector<std::pair<py::object, py::object>> moves;  // (from, to), in order
    auto move = [&](py::object from, py::object to) {
        os.attr("rename")(from, to);
        moves.emplace_back(std::move(from), std::move(to));
    };
    finally(
        [&] {
            if (py::len(names) > 0 && !had_folder) {
                os.attr("mkdir")(folder);
                made_folder = true;
            }
            // A link planted there since the run's first check is refused, never written through.
            if (had_folder || made_folder) check_pictures_folder(folder);
            for (py::handle name : builtin("sorted")(leaving)) {
                py::object old = os_path("join")(folder, name);
                if (!had_folder || truthy(os_path("isdir")(old)) || !truthy(os_path("lexists")(old)))
                    continue;
                if (aside.is_none()) {
                    os.attr("mkdir")(scratch.aside, 0700);
                    aside = scratch.aside;
                }
                move(old, os_path("join")(aside, name));
            }
            for (py::handle name : names) move(os_path("join")(staging, name), os_path("join")(folder, name));
            os.attr("replace")(scratch.report, target);
            done = true;
        },
        [&] {
            if (done) return;
            for (auto it = moves.rbegin(); it != moves.rend(); ++it) os.attr("rename")(it->second, it->first);
            if (made_folder) os.attr("rmdir")(folder);
            if (!aside.is_none()) os.attr("rmdir")(aside);
        });
    // The report is in place: what it no longer shows goes.
    try {
        if (!aside.is_none()) import_attr("shutil", "rmtree")(aside);
        // A folder that held only the earlier report's pictures, now empty, goes too.
        if (!aside.is_none() && py::len(os.attr("listdir")(folder)) == 0) os.attr("rmdir")(folder);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        package_logger().attr("error")(format(kEarlierPicturesLeft, aside, py::str(e.value())));
    }
}

}  // namespace

void write_atomically(py::object path, py::bytes data, bool clean_up) {
    py::str target = import_attr("os", "fspath")(path);
    // Also checked here: such an entry may have been made there since the run's first check.
    refuse_entry(target, "file", true);
    if (clean_up) remove_killed_temp_files(target);
    auto [tmp, lock] = write_beside(target, data);
    // Once replaced, the temporary file is the target; otherwise it goes. Held until then.
    finally([&] { import_attr("os", "replace")(tmp, target); },
            [&] { finally([&] { remove_if_there(tmp); }, [&] { import_attr("os", "close")(lock); }); });
}

void save_with_pictures(py::object path, const std::function<py::bytes(py::str staging)>& write) {
    py::str target = fspath(path);
    refuse_entry(target, "report", false);
    py::str folder = fspath(pictures_folder(target));
    check_pictures_folder(folder);
    finish_killed_saves(target, folder);
    remove_killed_temp_files(target);
    // Held, from before it is found under its name until it is gone: a later save takes the scratch
    // entries of one that is not held for a killed save's.
    const Held made =
        make_held(ScratchNames(os_path("dirname")(folder), os_path("basename")(folder)), ".new", true);
    const py::str& staging = made.path;
    const SaveScratch scratch = scratch_of(target, folder, made.token);
    finally(
        [&] {
            write_beside(target, write(staging), scratch.report);
            finally([&] { put_in_place(target, folder, scratch); }, [&] { remove_if_there(scratch.report); });
        },
        [&] {
            finally(
                [&] {
                    if (truthy(os_path("lexists")(staging))) import_attr("shutil", "rmtree")(staging);
                },
                [&] { import_attr("os", "close")(made.fd); });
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
    probe(os_path("join")(path, kProbedPicture), path, kPictures);
}

}  // namespace vellix
