// Where the finished report goes: a Git location, an S3 location, a local file, or standard output.
#include "vellix/py.hpp"

#include "vellix/package/package.hpp"
#include "vellix/package/save.hpp"
#include "vellix/template_access.hpp"

namespace {

constexpr const char* kNotSpecified = "Given output_path/URL is not specified.";
// The missing folder is named after the fixed text, which ends in a line break and 20 blanks.
constexpr const char* kNotValid =
    "\n                    Given output_path/URL is not valid or supported.\n\n"
    "                    If given output_path points to a local storage, ensure the directory is valid "
    "and accessible.\n                    "
    "The folder '{}' does not exist.";
constexpr const char* kFolderIsFile = "The folder of output_path is a file, not a folder: '{}'";
constexpr const char* kOutputIsFolder =
    "output_path names a folder, not a report file: '{}'; give a path ending in '.docx' or '.md'";
constexpr const char* kReportNameFormat = "Experiment_Report_%Y-%m-%d-%H-%M-%S";

// Name prefix of the private folder that holds the local copy of a remote report.
constexpr const char* kRemoteCopyPrefix = "vellix-report-";

py::object storage_type(const char* member) {
    return vellix::late(vellix::modules::ambrel, "StorageType").attr(member);
}

// The S3 key pair, or an error saying where it was looked for.
py::tuple s3_credentials() {
    py::object pair = vellix::late(vellix::modules::halvik, "get_aws_credentials_from_env")();
    if (!pair.is_none()) return pair;
    py::object credentials_file =
        vellix::os_path("join")(vellix::os_path("expanduser")("~"), ".aws/credentials");
    vellix::raise<vellix::ValueError>(
        "No S3 credentials found: looked for the section [default] of the shared credentials file {}, "
        "then for the environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY.",
        credentials_file);
}

// Refuses a local report path whose folder is missing or no folder, or that names a folder itself.
// Nothing is created on disk.
void check_local_path(py::handle url) {
    py::object directory = vellix::os_path("dirname")(url);
    if (vellix::truthy(directory) && !vellix::truthy(vellix::os_path("exists")(directory)))
        vellix::raise<vellix::ValueError>(kNotValid, directory);
    if (vellix::truthy(directory) && !vellix::truthy(vellix::os_path("isdir")(directory)))
        vellix::raise<vellix::ValueError>(kFolderIsFile, directory);
    if (vellix::truthy(vellix::os_path("isdir")(url)))
        vellix::raise<vellix::ValueError>(kOutputIsFolder, url);
}

void init(py::object self, py::object url, py::object main_template_type) {
    self.attr("url") = url;
    self.attr("_storage_type") = py::none();
    self.attr("storage") = py::none();
    self.attr("storage_object_path") = py::none();
    self.attr("main_template_type") = main_template_type;
    self.attr("detect_storage")();
}

void detect_storage(py::object self) {
    py::object url = self.attr("url");
    py::tuple git = vellix::late(vellix::modules::git_helper, "git_url_checker")(url);
    py::tuple s3 = vellix::late(vellix::modules::halvik, "s3_url_checker")(url);

    // A report without an output path goes to standard output, without a connector of this kind.
    if (url.is_none() || !vellix::truthy(url)) vellix::raise<vellix::ValueError>(kNotSpecified);

    if (vellix::truthy(git[0])) {
        py::module_ git_helper = vellix::import(vellix::modules::git_helper);
        self.attr("storage") =
            git_helper.attr("GitHelper")(git_helper.attr("get_git_personal_access_token")());
        self.attr("storage_object_path") = git[1];
        self.attr("_storage_type") = storage_type("GIT");
    } else if (vellix::truthy(s3[0])) {
        py::tuple keys = s3_credentials();
        self.attr("storage") = vellix::late(vellix::modules::halvik, "S3Helper")(keys[0], keys[1]);
        self.attr("storage_object_path") = s3[1];
        self.attr("_storage_type") = storage_type("S3");
    } else {
        check_local_path(url);
        self.attr("storage_object_path") = url;
        self.attr("_storage_type") = storage_type("LOCAL");
    }
}

// The report's file name: the location's own ".docx"/".md" name, else one stamped with the UTC time.
py::str get_temp_file_name(py::object self, py::object url, py::object template_type) {
    if (!PyUnicode_Check(url.ptr())) {
        vellix::raise<vellix::TypeError>("url must be str, got {}", py::type::of(url).attr("__name__"));
    }
    py::str text(url);
    py::object kind = self.attr("_storage_type").attr("value");
    if (vellix::has_report_suffix(text)) {
        py::str name = text.attr("rpartition")("/")[py::int_(2)];
        vellix::package_logger().attr("info")(vellix::format(
            "Given {} URL ends with a file name, using same filename {} to render the Vellix.", kind, name));
        return name;
    }
    py::module_ datetime = vellix::import("datetime");
    // datetime.now(timezone.utc).strftime(...)
    py::str stamp = datetime.attr("datetime")
                        .attr("now")(datetime.attr("timezone").attr("utc"))
                        .attr("strftime")(kReportNameFormat);
    py::str name =
        vellix::format("{}{}", stamp, template_type.equal(vellix::output_type("MD")) ? ".md" : ".docx");
    vellix::package_logger().attr("info")(
        vellix::format("Given {} URL ends without a filename, using filename {}", kind, name));
    return name;
}

py::object temp_filename(py::object self) {
    if (py::object(self.attr("_storage_type")).is(storage_type("LOCAL")))
        return self.attr("storage_object_path");
    return self.attr("get_temp_file_name")(self.attr("storage_object_path"), self.attr("main_template_type"));
}

// Whether the report goes to a remote location (S3 or Git): it is then saved as a local copy first and
// pushed.
bool is_remote(py::object self) {
    return !py::object(self.attr("_storage_type")).equal(storage_type("LOCAL"));
}

// Where the local copy of a remote report is written: a file of the report's name in a private folder
// of its own, never over a file of the working directory that happens to share its name. `push`
// removes the folder once the transfer has taken the copy away.
py::object local_copy_path(py::object self) {
    py::object folder = vellix::import_attr("tempfile", "mkdtemp")("prefix"_a = kRemoteCopyPrefix);
    return vellix::os_path("join")(folder, vellix::os_path("basename")(self.attr("temp_filename")));
}

// Removes the private folder of a remote report's local copy once the transfer has taken the copy
// away; any other folder, or one that still holds something, stays.
void remove_copy_folder(py::handle report_path) {
    py::object folder = vellix::os_path("dirname")(vellix::os_path("abspath")(report_path));
    py::str name = vellix::os_path("basename")(folder);
    py::object temp_root = vellix::os_path("realpath")(vellix::import_attr("tempfile", "gettempdir")());
    if (!vellix::truthy(name.attr("startswith")(kRemoteCopyPrefix)) ||
        !vellix::os_path("realpath")(vellix::os_path("dirname")(folder)).equal(temp_root))
        return;
    try {
        // os.rmdir refuses a folder that is not empty.
        vellix::import_attr("os", "rmdir")(folder);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

void push(py::object self, py::object report_path) {
    self.attr("storage").attr("push")(report_path, self.attr("storage_object_path"));
    remove_copy_folder(report_path);
}

}  // namespace

PYBIND11_MODULE(ambrel, m) {
    m.doc() = "The storage connector that sends a finished report to its location.";
    // The names this module works with must exist when it loads.
    for (const auto& [module, name] :
         {std::pair{vellix::modules::enums, "OutputType"},
          std::pair{vellix::modules::utils, "DEFAULT_LOGGER"},
          std::pair{vellix::modules::git_helper, "git_url_checker"},
          std::pair{vellix::modules::git_helper, "get_git_personal_access_token"},
          std::pair{vellix::modules::git_helper, "GitHelper"},
          std::pair{vellix::modules::halvik, "s3_url_checker"},
          std::pair{vellix::modules::halvik, "get_aws_credentials_from_env"},
          std::pair{vellix::modules::halvik, "S3Helper"}}) {
        if (!py::hasattr(vellix::import(module), name)) {
            vellix::raise_object(PyExc_ImportError,
                                 vellix::format("cannot import name {!r} from {!r}", name, module));
        }
    }

    py::list members;
    for (const auto& [member, value] :
         {std::pair{"GIT", "git"}, std::pair{"S3", "s3"}, std::pair{"LOCAL", "local"}})
        members.append(py::make_tuple(member, value));
    // Enum("StorageType", [...], module=__name__, qualname="StorageType")
    m.attr("StorageType") = vellix::import_attr("enum", "Enum")(
        "StorageType", members, "module"_a = m.attr("__name__"), "qualname"_a = "StorageType");
    m.attr("StorageType").attr("__doc__") = "Kind of location a report goes to: Git, S3 or local.";

    vellix::Class connector(m, "StorageConnector", py::tuple(),
                            "Detects the kind of an output location and forwards transfers to its storage.");
    connector.attr(vellix::template_access::kAttribute, py::str(vellix::template_access::kClosed))
        .def("__init__", &init, py::arg("url"), py::arg("main_template_type"),
             "Keeps the output location and the main template's type, and detects the storage at once.")
        .def("detect_storage", &detect_storage,
             "Reads the location: a Git or S3 helper with the credentials from the environment, else a "
             "local file (checked).")
        .def("get_temp_file_name", &get_temp_file_name, py::arg("url"), py::arg("template_type") = py::none(),
             "The report's file name: the location's own .docx or .md name, else one stamped with the UTC "
             "time and ending as `template_type`.")
        .def_property_readonly("temp_filename", &temp_filename,
                               "The local path of a local report; the report's file name for a remote one.")
        .def_property_readonly("is_remote", &is_remote, "Whether the report goes to an S3 or Git location.")
        .def("local_copy_path", &local_copy_path,
             "A fresh private path for the local copy of a remote report; push removes its folder.")
        .def(
            "check_access",
            [](py::object self) {
                // A local file is checked again (its folder may have gone since the location was read),
                // and then as far as it can be before the report is made: whether the file can be
                // created there, and for a Markdown report its pictures folder beside it.
                if (self.attr("storage").is_none()) {
                    py::object path = self.attr("storage_object_path");
                    if (path.is_none()) return;
                    check_local_path(path);
                    vellix::check_writable(path);
                    if (py::str(self.attr("main_template_type")).equal(vellix::output_type("MD")))
                        vellix::check_pictures_folder(vellix::pictures_folder(path));
                    return;
                }
                self.attr("storage").attr("check_storage_access")(self.attr("storage_object_path"));
            },
            "Raises unless the report can be written to its location: the remote storage answers, or the "
            "local file can be created (and a Markdown report's pictures folder is no link).")
        .def("push", &push, py::arg("report_path"),
             "Sends the saved report to the remote location and removes its private copy folder once empty.")
        .def(
            "pull",
            [](py::object self, py::object cache_path) {
                return self.attr("storage").attr("pull")(cache_path, self.attr("storage_object_path"));
            },
            py::arg("cache_path"), "Fetches the report from its remote location into `cache_path`.");
}
