// Git output locations: recognition, the access token, and the helper that checks a repository,
// commits a report to its default branch and fetches a file from it.
//
// A Git location is a repository URL ending in ".git" (https, ssh, scp-like "user@host:path" or file)
// followed by the path of the file inside the repository:
//     https://example.com/team/reports.git/models/final.docx
// Git always runs from an argument list, never through a shell; the token reaches git through its
// credential mechanism from an environment variable of the child process, so it appears in no URL,
// command line, message or file.
#include "vellix/py.hpp"

#include "vellix/package/package.hpp"

namespace {

// Environment variable holding the personal access token.
constexpr const char* kTokenVariable = "GIT_PERSONAL_ACCESS_TOKEN";
// Environment variable through which the token reaches the credential helper of a git child process.
constexpr const char* kHelperTokenVariable = "VELLIX_GIT_TOKEN";
// Identity of report commits when git has none configured.
constexpr const char* kCommitName = "orvo_vellix";
constexpr const char* kCommitEmail = "orvo_vellix@localhost";

// Repository part (up to and including the first ".git" that ends a path segment) and file part.
constexpr const char* kLocationPattern =
    R"((?P<repo>(?:(?:https?|ssh|file)://|[A-Za-z0-9][\w.-]*@[\w.-]+:).+?\.git)(?:/(?P<path>.*))?)";

py::object location_pattern() {
    return vellix::late(vellix::modules::git_helper, "_LOCATION_PATTERN");
}

// The URL without the user part of its address ("user:password@", "token@"): a token belongs in the
// environment, not in a location that is logged, shown in messages and kept in the configuration.
// An ssh address keeps its login name, which is no secret and which ssh needs; its password goes.
py::str without_userinfo(const py::str& url) {
    py::str clean = vellix::without_userinfo(url);
    if (clean.equal(url)) return url;
    // "ssh://git:secret@host/..." -> "ssh://git@host/..."
    if (vellix::truthy(url.attr("startswith")("ssh://")))
        clean = vellix::import_attr("re", "sub")(R"(^(ssh://[^:@/\s]*)(?::[^\s/]*)?@)", "\\1@", url);
    vellix::package_logger().attr("warning")(vellix::format(
        "The user part of the Git location is ignored; give the access token in the environment variable {}.",
        kTokenVariable));
    return clean;
}

// (repository URL, path inside the repository) of a Git location; ValueError for anything else.
std::pair<py::str, py::str> split_location(py::handle location) {
    py::object match =
        PyUnicode_Check(location.ptr()) ? location_pattern().attr("fullmatch")(location) : py::none();
    if (match.is_none()) {
        vellix::raise<vellix::ValueError>(
            "{} is not a Git location: expected a repository URL ending in .git followed by a file path.",
            py::repr(location));
    }
    py::object path = match.attr("group")("path");
    return {py::str(match.attr("group")("repo")), path.is_none() ? py::str("") : py::str(path)};
}

// The non-empty segments of a path inside the repository; ".." and ".git" would leave the work tree
// or write into the repository's own data.
py::list repository_segments(const py::str& inner_path) {
    py::list segments;
    for (py::handle segment : inner_path.attr("split")("/")) {
        std::string text = py::str(segment);
        if (text.empty() || text == ".") continue;
        if (text == ".." || text == ".git") {
            vellix::raise<vellix::ValueError>("The path {} must stay inside the repository.", inner_path);
        }
        segments.append(segment);
    }
    return segments;
}

// Refuses a path in the clone that passes through a symbolic link: a tracked link may point out of
// the work tree, and writing or reading through it would touch a file outside the repository.
void refuse_links(py::handle work_tree, const py::list& segments, const py::str& inner_path) {
    py::object here = py::reinterpret_borrow<py::object>(work_tree);
    for (py::handle segment : segments) {
        here = vellix::os_path("join")(here, segment);
        if (vellix::truthy(vellix::os_path("islink")(here))) {
            vellix::raise<vellix::ValueError>(
                "The path {} passes through the symbolic link {} in the repository.", inner_path, segment);
        }
    }
}

// --- running git ---------------------------------------------------------------------------------

// Options that hand the token to git through a credential helper reading it from the environment.
py::list credential_options(py::handle token, const py::str& repo_url) {
    py::list options;
    if (token.is_none()) return options;
    bool has_user = !vellix::import_attr("urllib.parse", "urlsplit")(repo_url).attr("username").is_none() ||
                    !vellix::truthy(repo_url.attr("__contains__")("://"));
    std::string fields = has_user ? "printf 'password=%s\\n' \"$" + std::string(kHelperTokenVariable) + "\""
                                  : "printf 'username=x-access-token\\npassword=%s\\n' \"$" +
                                        std::string(kHelperTokenVariable) + "\"";
    options.append("-c");
    options.append("credential.helper=");  // no other helper answers for this call
    options.append("-c");
    options.append(py::str("credential.helper=!f() { test \"$1\" = get && " + fields + "; }; f"));
    return options;
}

struct GitResult {
    int returncode;
    py::str output;
};

// Runs `git <options> <args>` in `cwd` without a shell; git never prompts.
GitResult run_git(py::handle self, const py::str& repo_url, py::list args, py::object cwd = py::none()) {
    py::object token = self.attr("_token");
    py::dict env(vellix::import_attr("os", "environ"));
    env["GIT_TERMINAL_PROMPT"] = "0";
    if (!token.is_none()) env[kHelperTokenVariable] = token;
    py::list command;
    command.append("git");
    for (py::handle option : credential_options(token, repo_url)) command.append(option);
    for (py::handle arg : args) command.append(arg);
    py::module_ subprocess = vellix::import("subprocess");
    // subprocess.run(command, cwd=cwd, env=env, stdin=DEVNULL, capture_output=True, text=True)
    py::object done =
        subprocess.attr("run")(command, "cwd"_a = cwd, "env"_a = env, "stdin"_a = subprocess.attr("DEVNULL"),
                               "capture_output"_a = true, "text"_a = true);
    py::str output = py::str(done.attr("stderr")).attr("strip")();
    if (!vellix::truthy(output)) output = py::str(done.attr("stdout")).attr("strip")();
    return {done.attr("returncode").cast<int>(), output};
}

// ["clone", "--quiet", ...] from texts and Python objects alike.
template <typename... Args>
py::list git_args(Args&&... items) {
    py::list args;
    (args.append(std::forward<Args>(items)), ...);
    return args;
}

// Shallow clone of the default branch into a new folder under `scratch`.
py::object clone(py::handle self, const py::str& repo_url, py::handle scratch) {
    py::object work_tree = vellix::os_path("join")(scratch, "repository");
    GitResult done =
        run_git(self, repo_url, git_args("clone", "--quiet", "--depth", "1", "--", repo_url, work_tree));
    if (done.returncode != 0) {
        vellix::raise<vellix::RuntimeError>("Could not clone the Git repository {}: {}", repo_url,
                                            done.output);
    }
    return work_tree;
}

// Runs `body(work_tree)` on a shallow clone in a new scratch folder, which is removed however `body`
// ends.
template <typename Body>
void in_clone(py::handle self, const py::str& repo_url, Body&& body) {
    py::object rmtree = vellix::import_attr("shutil", "rmtree");
    py::object scratch = vellix::import_attr("tempfile", "mkdtemp")("prefix"_a = "vellix-git-");
    vellix::finally([&] { body(clone(self, repo_url, scratch)); },
                    [&] { rmtree(scratch, "ignore_errors"_a = true); });
}

// `-c user.name=... -c user.email=...` when git has no identity of its own for the work tree.
py::list identity_options(py::handle self, const py::str& repo_url, py::handle work_tree) {
    py::list options;
    for (const auto& [key, fallback] :
         {std::pair{"user.name", kCommitName}, std::pair{"user.email", kCommitEmail}}) {
        GitResult found = run_git(self, repo_url, git_args("config", "--get", py::str(key)),
                                  py::reinterpret_borrow<py::object>(work_tree));
        if (found.returncode == 0) continue;
        options.append("-c");
        options.append(vellix::format("{}={}", key, fallback));
    }
    return options;
}

// --- module functions ----------------------------------------------------------------------------

// (is Git, Git path). The Git path is the location without the user part of its URL.
py::tuple git_url_checker(py::object url) {
    if (!PyUnicode_Check(url.ptr()) || location_pattern().attr("fullmatch")(url).is_none()) {
        return py::make_tuple(false, url);
    }
    py::str location = without_userinfo(py::str(url));
    vellix::package_logger().attr("info")(vellix::format("Given output_path is a Git location {}", location));
    return py::make_tuple(true, location);
}

py::object get_git_personal_access_token() {
    return vellix::import_attr("os", "environ").attr("get")(kTokenVariable);
}

// --- GitHelper -----------------------------------------------------------------------------------

void check_storage_access(py::object self, py::object path) {
    auto [repo_url, inner_path] = split_location(path);
    GitResult done = run_git(self, repo_url, git_args("ls-remote", "--quiet", "--", repo_url));
    if (done.returncode != 0) {
        vellix::raise<vellix::ValueError>(
            "The git repository specified with the {} does not exist or inaccessible.\n{}", py::str(path),
            done.output);
    }
    vellix::package_logger().attr("info")("Git repository exists and accessible!!!");
}

// Commits the report on the default branch and pushes it; gives the location of the stored file.
// The local report is deleted only once the push has been accepted.
py::str push(py::object self, py::object report_path, py::object path) {
    auto [repo_url, inner_path] = split_location(path);
    py::list segments = repository_segments(inner_path);
    if (!vellix::has_report_suffix(inner_path)) segments.append(vellix::os_path("basename")(report_path));
    py::str file_in_repo = py::str("/").attr("join")(segments);
    py::str location = vellix::format("{}/{}", repo_url, file_in_repo);

    py::module_ os = vellix::import("os");
    in_clone(self, repo_url, [&](py::object work_tree) {
        refuse_links(work_tree, segments, file_in_repo);
        py::object target = vellix::os_path("join")(work_tree, *segments);
        os.attr("makedirs")(vellix::os_path("dirname")(target), "exist_ok"_a = true);
        vellix::import_attr("shutil", "copyfile")(report_path, target);

        GitResult added = run_git(self, repo_url, git_args("add", "--", file_in_repo), work_tree);
        if (added.returncode != 0)
            vellix::raise<vellix::RuntimeError>("Could not stage {}: {}", file_in_repo, added.output);
        // `git diff --cached --quiet` exits 0 when the remote already holds exactly this report.
        GitResult unchanged = run_git(self, repo_url, git_args("diff", "--cached", "--quiet"), work_tree);
        if (unchanged.returncode != 0) {
            py::list commit = identity_options(self, repo_url, work_tree);
            for (py::handle arg :
                 git_args("commit", "--quiet", "-m", vellix::format("Add report {}", file_in_repo)))
                commit.append(arg);
            GitResult committed = run_git(self, repo_url, commit, work_tree);
            if (committed.returncode != 0) {
                vellix::raise<vellix::RuntimeError>("Could not commit {}: {}", file_in_repo,
                                                    committed.output);
            }
            GitResult pushed =
                run_git(self, repo_url, git_args("push", "--quiet", "origin", "HEAD"), work_tree);
            if (pushed.returncode != 0) {
                vellix::raise<vellix::RuntimeError>(
                    "The push of {} to {} was rejected: {}. The report is kept at {}.", file_in_repo,
                    repo_url, pushed.output, report_path);
            }
        }
    });

    vellix::package_logger().attr("info")(vellix::format("Push to Git Successful!!! {}", location));
    vellix::remove_local_report(report_path);
    return location;
}

// Copies the location's file into the existing directory `cache_path` and gives the local path.
py::object pull(py::object self, py::object cache_path, py::object path) {
    auto [repo_url, inner_path] = split_location(path);
    py::list segments = repository_segments(inner_path);
    if (py::len(segments) == 0) {
        vellix::raise<vellix::ValueError>("The Git location {} names no file to fetch.", py::str(path));
    }
    py::object local_path = vellix::os_path("join")(cache_path, segments[py::len(segments) - 1]);
    vellix::package_logger().attr("info")(
        vellix::format("Downloading custom template {} to {}", py::str(path), local_path));
    in_clone(self, repo_url, [&](py::object work_tree) {
        refuse_links(work_tree, segments, inner_path);
        py::object source = vellix::os_path("join")(work_tree, *segments);
        if (!vellix::truthy(vellix::os_path("isfile")(source))) {
            vellix::raise<vellix::FileNotFoundError>("{} does not exist in the Git repository {}", inner_path,
                                                     repo_url);
        }
        vellix::import_attr("shutil", "copyfile")(source, local_path);
    });
    return local_path;
}

}  // namespace

PYBIND11_MODULE(git_helper, m) {
    m.doc() = "Git output locations: recognition, access token and transfers.";
    m.attr("_LOCATION_PATTERN") = vellix::import_attr("re", "compile")(kLocationPattern);

    m.def("git_url_checker", &git_url_checker, py::arg("url"),
          "Tell whether a location is a Git location and give its Git path.");
    m.def("get_git_personal_access_token", &get_git_personal_access_token,
          "The access token for Git locations from the environment, or None.");

    vellix::Class helper(m, "GitHelper", py::tuple(), "Checks, pushes to and pulls from Git repositories.");
    helper
        .def(
            "__init__", [](py::object self, py::object token) { self.attr("_token") = token; },
            py::arg("token"), "Keeps the access token (or None) for the transfers.")
        .def("__repr__", [](py::object self) { return py::str("GitHelper()"); })
        .def("check_storage_access", &check_storage_access, py::arg("storage_object_path"),
             "Raises ValueError unless the location's repository answers.")
        .def("push", &push, py::arg("report_path"), py::arg("remote_output_path"),
             "Commits the report at the location on the default branch and pushes it; deletes the local "
             "report once the push is accepted and gives the stored file's location.")
        .def("pull", &pull, py::arg("cache_path"), py::arg("remote_object_path"),
             "Copies the location's file into the folder `cache_path`; its local path.");
}
