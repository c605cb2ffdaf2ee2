// orvo_vellix.calder: the command-line runner for reports on Orvo-3 models.
//
// `main` reads the command line, builds the run's configuration from a JSON settings text and hands
// keys and texts to `calder`, which connects the Orvo-3 client to the cluster, fetches the model and
// the frames by key and calls the package-level render entry. `render_vellix_using_keys` does the
// reverse for a library caller holding client objects.
//
// Standard output: while connecting, everything printed goes to standard error; during fetching and
// rendering the real standard output is back, so that a report written to standard output reaches it;
// afterwards standard output stays pointed at standard error for the rest of the process.
//
// Secrets stay out of messages: a connection failure names the URL without its user part and the
// cluster-manager settings with their secret values masked, and keeps the client's error only as a
// masked copy, so the chain the interpreter prints shows no secret either.
//
// The command line is checked before the cluster is reached: the settings, the report type against
// the output's ending and the output location. While `main` runs, SIGTERM ends the run as an
// interrupt does (status 143), so the run removes what it made.
#include "vellix/py.hpp"

#include "vellix/package/report_run.hpp"
#include "vellix/package/save.hpp"

namespace {

constexpr const char* kModule = vellix::modules::calder;

constexpr const char* kDescription =
    "Run Orvo Vellix.\nSpecify at lease one of the following arguments: (--orvo orvo_url| --orvo-conf "
    "orvo_config_json_str)";
constexpr const char* kVersionText = "Orvo Vellix version details: %s";
constexpr const char* kFailedToLoadConfig = "Failed to load config: \n";
constexpr const char* kCannotWriteReport = "Cannot write the report:";
constexpr const char* kNoClient =
    "The Orvo-3 client is not installed: the runner needs the Python module '{}'";
// Added where the output is a device or the like: naming /dev/stdout is not how standard output is asked for.
constexpr const char* kStandardOutputHint = "; without --output the report is written to standard output";

constexpr const char* kTeshConnectFailed =
    "Failed to connect to orvo using tesh configuration: \n'{}'\nWith exception {}";
constexpr const char* kUrlConnectFailed = "Failed to connect to orvo url: '{}' with exception {}";
constexpr const char* kNoConnection =
    "Provide either orvo connection url or orvo tesh config as string in valid json format";

py::object sys_attr(const char* name) {
    return vellix::import_attr("sys", name);
}

// ---------------------------------------------------------------------------------------------------
// Messages without secrets

// The cluster URL as a message may show it: without its user part (with or without a scheme) and
// without a query or fragment, where a token may travel.
py::str shown_url(py::handle url) {
    py::str text(url);
    if (vellix::truthy(text.attr("__contains__")("://")))
        text = vellix::without_userinfo(text);
    else if (vellix::truthy(text.attr("__contains__")("@")))
        text = text.attr("rsplit")("@", 1)[py::int_(1)];
    return vellix::import_attr("re", "split")("[?#]", text, 1)[py::int_(0)];
}

// The user part of the cluster URL ("alice:secret@", with or without a scheme) and its password, which
// a client error may quote in any form.
py::list url_secrets(py::handle url) {
    py::list secrets;
    py::str text(url);
    py::str rest = vellix::truthy(text.attr("__contains__")("://"))
                       ? py::str(text.attr("split")("://", 1)[py::int_(1)])
                       : text;
    rest = py::str(rest.attr("split")("/", 1)[py::int_(0)]);
    if (!vellix::truthy(rest.attr("__contains__")("@"))) return secrets;
    py::str userinfo = rest.attr("rsplit")("@", 1)[py::int_(0)];
    py::list parts = userinfo.attr("split")(":", 1);
    if (py::len(parts) == 2 && py::len(parts[1]) > 0) secrets.append(parts[1]);
    if (py::len(userinfo) > 0) secrets.append(userinfo);
    return secrets;
}

// Raises ValueError(message) caused by the caught client error `error`, which is never kept itself: its
// text, traceback or own causes may quote the secret. The cause is a plain Exception that names the
// client error's type and carries its text as `shown` and its traceback, so the interpreter prints
// the chain as it would, without the secret.
[[noreturn]] void raise_from(py::error_already_set& error, const py::str& message, const py::str& shown) {
    py::object type = py::type::of(error.value());
    py::str name = vellix::format("{}.{}", type.attr("__module__"), type.attr("__qualname__"));
    py::object cause = vellix::builtin("Exception")(vellix::format("{}: {}", name, shown));
    if (error.trace()) cause.attr("__traceback__") = error.trace();
    py::object raised = vellix::builtin("ValueError")(message);
    raised.attr("__cause__") = cause;
    raised.attr("__context__") = cause;
    vellix::raise_object(PyExc_ValueError, raised);
}

// ---------------------------------------------------------------------------------------------------
// Connection, fetching and the render call

py::object get_dataset(py::object orvo, py::object dataset_key) {
    if (dataset_key.is_none()) return py::none();
    return orvo.attr("get_frame")(dataset_key);
}

py::object get_key(py::object x) {
    if (x.is_none()) return py::none();
    return x.attr("frame_id");
}

void connect(py::object orvo, py::object orvo_url, py::object tesh_config_str) {
    if (vellix::truthy(tesh_config_str)) {
        py::list secrets;
        try {
            py::object parsed = vellix::import_attr("json", "loads")(tesh_config_str);
            secrets = vellix::secret_values(parsed);
            orvo.attr("connect")("config"_a = parsed);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::str shown = vellix::masked_text(py::str(e.value()), secrets);
            raise_from(e, vellix::format(kTeshConnectFailed, vellix::masked_text(tesh_config_str), shown),
                       shown);
        }
    } else if (vellix::truthy(orvo_url)) {
        try {
            orvo.attr("init")(orvo_url);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::str url(orvo_url);
            // The URL may have no scheme ("user:secret@host"), which the masking of URLs does not see.
            py::str shown = vellix::masked_text(py::str(e.value()).attr("replace")(url, shown_url(url)),
                                                url_secrets(url));
            raise_from(e, vellix::format(kUrlConnectFailed, shown_url(url), shown), shown);
        }
    } else {
        vellix::raise<vellix::ValueError>(kNoConnection);
    }
}

void calder(py::object orvo_url, py::object tesh_config_str, py::object model_key, py::object train_key,
            py::object valid_key, py::object test_key, py::object additional_test_keys,
            py::object alternative_model_keys, py::object config_str) {
    py::object orvo = vellix::import(vellix::modules::orvo);
    // Connecting prints to standard error, which stays in place when the connection fails.
    py::object std_out = vellix::set_stdout(sys_attr("stderr"));
    connect(orvo, orvo_url, tesh_config_str);
    vellix::set_stdout(std_out);

    // Fetching and rendering print to the real standard output, also where they fail.
    vellix::keeping_stdout([&] {
        py::module_ self = vellix::import(kModule);
        py::object model = orvo.attr("get_model")(model_key);
        py::object train = self.attr("get_dataset")(orvo, train_key);
        py::object valid = self.attr("get_dataset")(orvo, valid_key);
        py::object test = self.attr("get_dataset")(orvo, test_key);
        py::list additional;
        for (py::handle key : additional_test_keys) additional.append(self.attr("get_dataset")(orvo, key));
        py::list alternatives;
        for (py::handle key : alternative_model_keys) alternatives.append(orvo.attr("get_model")(key));

        py::dict settings = vellix::import_attr("json", "loads")(config_str);
        py::object config = vellix::late(vellix::modules::root, "Config")(**settings);
        vellix::late(vellix::modules::root, "render_vellix")(
            "orvo"_a = orvo, "config"_a = config, "model"_a = model, "train"_a = train, "valid"_a = valid,
            "test"_a = test, "additional_testsets"_a = additional, "alternative_models"_a = alternatives);
    });
    // After a good run, for the rest of the process.
    vellix::set_stdout(sys_attr("stderr"));
}

// The library entry for a caller holding client objects. Standard output is given back as it was,
// whether the report is written or the call fails.
void render_vellix_using_keys(py::object orvo, py::object tesh_config, py::object config, py::object model,
                              py::object train, py::object valid, py::object test,
                              py::object alternative_models) {
    py::object client = vellix::import(vellix::modules::orvo);
    py::module_ self = vellix::import(kModule);
    vellix::keeping_stdout([&] {
        py::object url = py::none();
        py::object settings_text = py::none();
        if (vellix::truthy(tesh_config))
            settings_text = vellix::import_attr("json", "dumps")(tesh_config);
        else
            url = client.attr("connection")().attr("base_url");
        py::object model_key = model.attr("model_id");
        py::object train_key = self.attr("get_key")(train);
        py::object valid_key = self.attr("get_key")(valid);
        py::object test_key = self.attr("get_key")(test);
        py::list alternative_keys;
        for (py::handle alternative : alternative_models)
            alternative_keys.append(alternative.attr("model_id"));
        py::object config_str = config.attr("serialize")();
        self.attr("calder")(url, settings_text, model_key, train_key, valid_key, test_key, py::list(),
                            alternative_keys, config_str);
    });
}

// ---------------------------------------------------------------------------------------------------
// Command line

py::object make_parser() {
    py::object argparse = vellix::import("argparse");
    py::object parser = argparse.attr("ArgumentParser")("description"_a = kDescription);
    parser.attr("add_argument")(
        "-v", "--version", "action"_a = "version",
        "version"_a = py::str(kVersionText).attr("__mod__")(vellix::import_attr(kModule, "VERSION")));
    parser.attr("add_argument")(
        "--output", "help"_a = "output path (optional), result will be returned in stdout if not set");
    py::object group = parser.attr("add_mutually_exclusive_group")("required"_a = true);
    group.attr("add_argument")("--orvo", "help"_a = "orvo url");
    group.attr("add_argument")("--orvo-conf", "help"_a = "orvo tesh configuration");
    parser.attr("add_argument")("--model", "required"_a = true, "help"_a = "model key");
    parser.attr("add_argument")("--train", "help"_a = "train key (optional)");
    parser.attr("add_argument")("--valid", "help"_a = "validation key (optional)");
    parser.attr("add_argument")("--test", "nargs"_a = "*", "help"_a = "list of test keys (optional)");
    parser.attr("add_argument")("--progress", "help"_a = "progress file (optional)");
    parser.attr("add_argument")("--alternative", "nargs"_a = "*", "default"_a = py::list(),
                                "help"_a = "alternative model keys (optional)");
    parser.attr("add_argument")("--conf", "help"_a = "config settings in json string (optional)");
    return parser;
}

// The configuration of the settings text: its object's entries as settings, with the output and
// progress options in place of whatever the text held under those keys. A text that cannot be used
// is reported on standard error (with secret values masked) and ends the process with status 1:
// running with other settings than the ones asked for would document the model wrongly.
py::object load_config(py::object args) {
    py::object config_cls = vellix::late(vellix::modules::root, "Config");
    py::object conf = args.attr("conf");
    py::object shown = conf;
    try {
        py::dict settings;
        if (!conf.is_none()) {
            py::object parsed = vellix::import_attr("json", "loads")(conf);
            shown = parsed;
            if (!py::isinstance<py::dict>(parsed))
                vellix::raise<vellix::TypeError>("The settings text must hold a JSON object, got {}",
                                                 py::type::of(parsed).attr("__name__"));
            settings = parsed;
        }
        settings["output_path"] = args.attr("output");
        settings["progress_file_path"] = args.attr("progress");
        return config_cls(**settings);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object shown_value =
            py::isinstance<py::str>(shown) ? py::object(vellix::masked_text(shown)) : vellix::masked(shown);
        py::print(py::str(kFailedToLoadConfig), shown_value, "file"_a = sys_attr("stderr"));
        py::print(vellix::masked_text(py::str(e.value()), vellix::secret_values(shown)),
                  "file"_a = sys_attr("stderr"));
        vellix::raise_object(PyExc_SystemExit, py::int_(1));
    }
}

// Before connecting to the cluster: the report type agrees with the output's ending, and the output
// location can take the report and the progress file's folder the progress file. Otherwise the reason
// goes to standard error and the process ends with status 1.
void check_output(py::object config) {
    try {
        config.attr("check_output_type")();
        py::object connector = config.attr("output_ambrel");
        py::object output = connector.attr("storage_object_path");
        if (!output.is_none() && !vellix::truthy(connector.attr("is_remote")))
            vellix::refuse_special_entry(output, "report", kStandardOutputHint);
        connector.attr("check_access")();
        py::object progress = config.attr("progress_file_path");
        if (!progress.is_none()) vellix::check_writable(progress, "progress file");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::print(py::str(kCannotWriteReport), vellix::masked_text(py::str(e.value())),
                  "file"_a = sys_attr("stderr"));
        vellix::raise_object(PyExc_SystemExit, py::int_(1));
    }
}

// Before anything else is read: the Orvo-3 client, without which the runner can do nothing. Its absence
// is told in one line on standard error and ends the process with status 1; a module the client itself
// misses is left to surface as it is.
void require_client() {
    try {
        vellix::import(vellix::modules::orvo);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ModuleNotFoundError) ||
            !py::str(vellix::modules::orvo).equal(py::getattr(e.value(), "name", py::none())))
            throw;
        py::print(vellix::format(kNoClient, vellix::modules::orvo), "file"_a = sys_attr("stderr"));
        vellix::raise_object(PyExc_SystemExit, py::int_(1));
    }
}

void run_command_line() {
    py::object parser = make_parser();
    py::object args = parser.attr("parse_args")();
    require_client();
    py::object config = load_config(args);
    check_output(config);
    py::object config_str = config.attr("serialize")();
    py::object tests = args.attr("test");
    py::object test_key = py::none();
    py::list additional;
    if (!tests.is_none() && py::len(tests) > 0) {
        test_key = tests[py::int_(0)];
        additional = py::list(tests[py::slice(1, py::len(tests), 1)]);
    }
    vellix::import_attr(kModule, "calder")(args.attr("orvo"), args.attr("orvo_conf"), args.attr("model"),
                                           args.attr("train"), args.attr("valid"), test_key, additional,
                                           args.attr("alternative"), config_str);
}

void main_entry() {
    // A terminated run cleans up as an interrupted one: scratch folders, progress, cluster frames. The
    // process's handler is back when main returns (to a caller that runs it in-process).
    py::object previous = vellix::catch_sigterm(true);
    vellix::finally([&] { run_command_line(); }, [&] { vellix::restore_sigterm(previous); });
}

}  // namespace

PYBIND11_MODULE(calder, m) {
    m.doc() = "Command-line runner for reports on Orvo-3 models.";

    // The package root's names the runner relies on must exist when it loads.
    py::module_ root = vellix::import(vellix::modules::root);
    m.attr("VERSION") = root.attr("__version__");
    root.attr("Config");
    root.attr("render_vellix");

    m.def("get_dataset", &get_dataset, py::arg("orvo"), py::arg("dataset_key"),
          "The frame of the key on the cluster, or None for a None key.");
    m.def("get_key", &get_key, py::arg("x"), "The frame's key, or None for None.");
    m.def("calder", &calder, py::arg("orvo_url"), py::arg("tesh_config_str"), py::arg("model_key"),
          py::arg("train_key"), py::arg("valid_key"), py::arg("test_key"), py::arg("additional_test_keys"),
          py::arg("alternative_model_keys"), py::arg("config_str"),
          "Connect to the cluster, fetch the model and frames by key and render the report.");
    m.def("render_vellix_using_keys", &render_vellix_using_keys, py::arg("orvo"), py::arg("tesh_config"),
          py::arg("config"), py::arg("model"), py::arg("train"), py::arg("valid"), py::arg("test"),
          py::arg("alternative_models"), "Render the report of client objects through their keys.");
    m.def("main", &main_entry, "Run the command line.");
}
