// orvo_vellix.orvo3.ostrin: the cluster-status table and the experiment-overview chapter of an Orvo-3
// report. `Orvo3ExperimentOverview` extends base.context.ExperimentOverviewInterface; it reads the
// model's training times (or the cluster's job table), the predictions record's default-metric scores
// and config.runtime["problem_type"]. The model-reproducibility chapter reads `cluster_status_df`.
//
// Addresses shown in the report keep no secret: the cluster URL and proxy are shown as scheme, host
// and port only, and an error text is cleared of URL user parts before it is logged.
#include "vellix/py.hpp"

#include "vellix/package/section.hpp"

#include "vellix/redact.hpp"

namespace {

// Rows of the cluster-status table, in their order.
constexpr const char* kUptime = "Orvo cluster uptime:";
constexpr const char* kTimezone = "Orvo cluster timezone:";
constexpr const char* kParsingTimezone = "Orvo data parsing timezone:";
constexpr const char* kVersion = "Orvo cluster version:";
// The build age and, for a build that is too old, the kTooOld mark share this row.
constexpr const char* kVersionAge = "Orvo cluster version age:";
constexpr const char* kName = "Orvo cluster name:";
constexpr const char* kTotalNodes = "Orvo cluster total nodes:";
constexpr const char* kFreeMemory = "Orvo cluster free memory:";
constexpr const char* kTotalCores = "Orvo cluster total cores:";
constexpr const char* kAllowedCores = "Orvo cluster allowed cores:";
constexpr const char* kStatus = "Orvo cluster status:";
constexpr const char* kUrl = "Orvo connection url:";
constexpr const char* kProxy = "Orvo connection proxy:";
constexpr const char* kSecurity = "Orvo internal security:";
constexpr const char* kExtensions = "Orvo API Extensions:";
constexpr const char* kPython = "Python version:";

constexpr const char* kLocked = "locked";
constexpr const char* kAcceptingMembers = "accepting new members";
// Begins with a comma because it is joined to the lock state: "locked, healthy".
constexpr const char* kHealthy = ", healthy";
// Filled by Python's % operator, so it takes %d, while the texts given to vellix::format take
// braces.
constexpr const char* kUnhealthy = ", %d nodes are not healthy";
constexpr const char* kTooOld = "!!!";

constexpr const char* kNoTimes =
    "Model does not contain *end_time* or *start_time*, using job *duration* instead";
constexpr const char* kJobFailed = "Getting job *end_time* failed with: {}\nDuration time unknown";
// Stands in for a number of seconds, so whatever takes the result of _duration has to accept this
// text as well.
constexpr const char* kUnknownTime = "unknown time";

constexpr const char* kValidationData = "Validation Data";
constexpr const char* kNoValidationData = "Validation Data not Provided";
constexpr const char* kTestData = "Test Data";
constexpr const char* kNoScore = "NA";

using vellix::table_name;

// ---- the cluster-status table -------------------------------------------------------------------

// How the report shows a cluster or proxy address: scheme, host and port, nothing else (no user,
// password, path or query). An address that does not parse loses at least its user part.
py::object shown_address(py::object address) {
    // None is returned unchanged, so a connection without a proxy shows None in its row.
    if (address.is_none()) return address;
    py::str text(address);
    // Decides how the text is handed to urlsplit, whether a scheme is put back in front, and which
    // fallback applies.
    const bool has_scheme = vellix::truthy(text.attr("__contains__")("://"));
    try {
        // urlsplit("//" + text) reads a bare "user:pw@host:port" as an authority.
        py::object parts = vellix::import_attr(
            "urllib.parse", "urlsplit")(has_scheme ? text : py::str(vellix::format("//{}", text)));
        py::object host = parts.attr("hostname");
        if (!host.is_none() && py::len(host) > 0) {
            std::string shown = py::str(host);
            // urlsplit gives an IPv6 host without its brackets. They are put back so that the port
            // stays distinct: "::1" with port 54321 is shown as "[::1]:54321".
            if (shown.find(':') != std::string::npos) shown = "[" + shown + "]";
            // Reading the port raises a ValueError when it is not a number or lies outside 0 to
            // 65535. The text built so far is then dropped and the fallbacks below take over.
            py::object port = parts.attr("port");
            if (!port.is_none()) shown += ":" + std::string(py::str(port));
            if (has_scheme) shown = std::string(py::str(parts.attr("scheme"))) + "://" + shown;
            return py::str(shown);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    // Reached when no host was found or parsing raised a ValueError.
    if (has_scheme) return vellix::without_userinfo(text);
    // Splits at the last "@" so that a password that itself contains one is removed whole:
    // "u:p@q@host" leaves "host".
    if (vellix::truthy(text.attr("__contains__")("@"))) return text.attr("rsplit")("@", 1)[py::int_(1)];
    return text;
}

// Refreshes the client's cluster information from "GET /3/Cloud" when it is older than the client's
// refresh interval, or was never retrieved.
void refresh_when_stale(py::object orvo, py::object cluster) {
    // None means never retrieved, and the expiry sum is skipped because None cannot be added to
    // the interval.
    py::object retrieved = cluster.attr("_retrieved_at");
    if (!retrieved.is_none()) {
        py::object expires = retrieved + cluster.attr("REFRESH_INTERVAL");
        // The comparison is strict. With a retrieval at 100 and an interval of 10, the information
        // is kept at 110 and fetched again just after.
        if (!(expires < vellix::import_attr("time", "time")())) return;
    }
    cluster.attr("_fill_from_orvocluster")(orvo.attr("api")("GET /3/Cloud"));
}

// Adds Python integers, so large memory totals cannot overflow a C++ type. No nodes gives 0, and a
// node without the key raises an error.
py::object node_sum(py::handle nodes, const char* key) {
    py::object total = py::int_(0);
    for (py::handle node : nodes) total = total + node[key];
    return total;
}

// Gathers the totals, status and version texts first, then adds the rows in display order.
py::object cluster_status_df(py::object orvo) {
    py::object cluster = orvo.attr("cluster")();
    // Has to come before the reads below, which take their values from this same cluster object.
    refresh_when_stale(orvo, cluster);

    py::object nodes = cluster.attr("nodes");
    py::object total_cores = node_sum(nodes, "num_cpus");
    py::object allowed_cores = node_sum(nodes, "cpus_allowed");
    py::object free_memory = node_sum(nodes, "free_mem");
    long unhealthy = 0;
    for (py::handle node : nodes)
        if (!vellix::truthy(node["healthy"])) ++unhealthy;

    py::str status(vellix::truthy(cluster.attr("locked")) ? kLocked : kAcceptingMembers);
    // The count is put into the text only when a node is unhealthy: an unlocked cluster with two
    // such nodes reads "accepting new members, 2 nodes are not healthy".
    py::str health =
        unhealthy == 0 ? py::str(kHealthy) : py::str(py::str(kUnhealthy).attr("__mod__")(unhealthy));
    status = py::str(status + health);

    // Each name is turned into text first because Python's join accepts strings only.
    py::list extension_names;
    for (py::handle name : cluster.attr("list_api_extensions")()) extension_names.append(py::str(name));
    py::str extensions = py::str(", ").attr("join")(extension_names);

    py::object shared_utils = orvo.attr("utils").attr("shared_utils");
    py::object version_info = vellix::import_attr("sys", "version_info");
    // The fourth item of sys.version_info is the release level, so a finished release reads like
    // "3.11.4 final". This is the Python running the report, not something read from the cluster.
    py::str python =
        py::str("%d.%d.%d %s")
            .attr("__mod__")(py::make_tuple(version_info[py::int_(0)], version_info[py::int_(1)],
                                            version_info[py::int_(2)], version_info[py::int_(3)]));

    // Each entry is an (attribute, value) pair, and the order of the calls below is the order of
    // the table's rows. Values may differ in type from row to row.
    py::list rows;
    auto row = [&](const char* attribute, py::object value) {
        rows.append(py::make_tuple(attribute, value));
    };
    row(kUptime, shared_utils.attr("get_human_readable_time")(cluster.attr("cloud_uptime_millis")));
    row(kTimezone, cluster.attr("cloud_internal_timezone"));
    row(kParsingTimezone, cluster.attr("datafile_parser_timezone"));
    row(kVersion, cluster.attr("version"));
    row(kVersionAge, vellix::format("{} {}", cluster.attr("build_age"),
                                    vellix::truthy(cluster.attr("build_too_old")) ? kTooOld : ""));
    row(kName, cluster.attr("cloud_name"));
    row(kTotalNodes, cluster.attr("cloud_size"));
    row(kFreeMemory, shared_utils.attr("get_human_readable_bytes")(free_memory));
    row(kTotalCores, py::str(total_cores));
    row(kAllowedCores, py::str(allowed_cores));
    row(kStatus, status);
    // The address and the proxy both go through shown_address, since either can carry a user name
    // and password. A new row that shows an address needs the same step.
    row(kUrl, shown_address(orvo.attr("connection")().attr("base_url")));
    row(kProxy, shown_address(orvo.attr("connection")().attr("proxy")));
    row(kSecurity, cluster.attr("internal_security_enabled"));
    row(kExtensions, extensions);
    row(kPython, python);

    py::list columns;
    columns.append("Attribute");
    columns.append("Value");
    return vellix::late(vellix::modules::ostrin, "pd").attr("DataFrame")(rows, "columns"_a = columns);
}

// Fetches cluster_status_df by its name in the module instead of calling the C++ function, so a
// replacement set on the module takes effect here.
py::object cluster_status(py::object orvo, py::object config) {
    py::object table = vellix::late(vellix::modules::ostrin, "cluster_status_df")(orvo);
    return vellix::late(vellix::modules::ostrin, "format_table")(
        table, config, "table_name"_a = table_name("EXPERIMENT_OVERVIEW_CLUSTER_STATUS"));
}

// ---- the experiment overview --------------------------------------------------------------------

void overview_init(py::object self, py::object orvo, py::object model, py::object config, py::object train,
                   py::object validation, py::object test, py::object predictions, py::object logger) {
    self.attr("_logger") = logger;
    self.attr("_config") = config;
    self.attr("_model") = model;
    self.attr("_train") = train;
    self.attr("_validation") = validation;
    self.attr("_test") = test;
    self.attr("_predictions") = predictions;
    self.attr("_orvo") = orvo;
    // Must stay last, because the method reads _orvo and _config from the instance. It queries the
    // cluster, so an error raised there makes the construction fail.
    self.attr("_cluster_status") = self.attr("cluster_status")();
}

// Each call builds a new table. The one kept at construction is served by _system_stats instead.
py::object overview_cluster_status(py::object self) {
    return vellix::late(vellix::modules::ostrin, "cluster_status")(self.attr("_orvo"), self.attr("_config"));
}

// Returns a new dict on each access, so a caller that changes it does not affect later reads.
py::dict internal_args(py::object) {
    py::dict args;
    args["check_distribution_shift"] = true;
    args["fold_reps"] = false;
    args["monotonicity_constraints"] = false;
    args["strategy"] = false;
    args["max_rows"] = py::none();
    args["only_first_fold_model"] = py::none();
    args["num_folds"] = py::none();
    args["ensemble_level"] = py::none();
    return args;
}

// A model time in milliseconds that was recorded: present and above 0.
bool recorded(py::handle millis) {
    // The None test has to come first, since Python raises a TypeError when None is ordered
    // against a number.
    return !millis.is_none() && millis > py::int_(0);
}

// Training time in seconds: from the model's own times, else from the cluster's job of the model,
// else "unknown time".
py::object duration(py::object self) {
    // Nothing is stored, so each call works the time out again. _experiment_duration and
    // _stage_info both call it, and a model without times logs its warning for each.
    py::object model = self.attr("_model");
    py::object logger = self.attr("_logger");
    py::object end = model.attr("end_time");
    if (recorded(end)) {
        py::object start = model.attr("start_time");
        // Milliseconds become seconds by true division, which keeps the fraction: start 1000 and
        // end 3500 give 2.5.
        if (recorded(start)) return (end - start).attr("__truediv__")(1000);
    }
    // Reached when either time is None or not above 0; one recorded time alone is not enough.
    logger.attr("warning")(kNoTimes);
    try {
        // get_job_table(orvo).set_index("name").loc[model.model_id, "duration"] / 1000
        py::object jobs = vellix::late(vellix::modules::ostrin, "get_job_table")(self.attr("_orvo"))
                              .attr("set_index")("name");
        // The tuple selects the row labelled with the model's id and the duration column. An id
        // that is not in the table raises a KeyError, which the handler below turns into "unknown
        // time".
        py::object millis = jobs.attr("loc")[py::make_tuple(model.attr("model_id"), "duration")];
        return millis.attr("__truediv__")(1000);
    } catch (py::error_already_set& e) {
        // Interrupts and exit requests are not derived from Exception and are passed on; any other
        // failure costs only the duration, not the chapter.
        if (!e.matches(PyExc_Exception)) throw;
        logger.attr("warning")(vellix::format(kJobFailed, vellix::without_userinfo(py::str(e.value()))));
        return py::str(kUnknownTime);
    }
}

// Hands format_time either seconds or the "unknown time" text, whichever _duration returns.
py::object experiment_duration(py::object self) {
    return vellix::late(vellix::modules::ostrin, "format_time")(self.attr("_duration")());
}

py::dict iteration_info(py::object) {
    py::dict info;
    info["actual_num_iterations"] = 1;
    info["expected_num_iterations"] = 1;
    info["stopping_reason"] = "Algorithm finished";
    return info;
}

py::object problem_type(py::object self) {
    return vellix::section::problem_type_of(self);
}

// The length is the raw result of _duration, not display text; the two model counts are fixed at
// 1.
py::dict stage_info(py::object self) {
    py::dict info;
    info["length"] = self.attr("_duration")();
    info["models"] = 1;
    info["expected_models"] = 1;
    return info;
}

bool valid_data(py::object self) {
    return !self.attr("_validation").is_none();
}

// Returns the table built by the constructor, so repeated reads show the same moment and do not
// ask the cluster again.
py::object system_stats(py::object self) {
    return self.attr("_cluster_status");
}

// A score as the overview shows it: rounded to three places, as Python rounds, or "NA".
py::str shown_score(py::object score) {
    if (score.is_none()) return py::str(kNoScore);
    // Trailing zeros are not added: 0.87654 shows as "0.877" and 0.9 as "0.9".
    return py::str(vellix::builtin("round")(score, 3));
}

// Labels and scores are appended in pairs, so both lists have two entries and line up by row. A
// missing validation score changes its label as well as its value, while a missing test score
// keeps the "Test Data" label and shows "NA".
py::object get_performance_table(py::object self) {
    py::object predictions = self.attr("_predictions");
    py::object validation_score = predictions.attr("validation_score");
    py::list labels, scores;
    labels.append(validation_score.is_none() ? kNoValidationData : kValidationData);
    scores.append(shown_score(validation_score));
    labels.append(kTestData);
    scores.append(shown_score(predictions.attr("test_score")));
    py::dict columns;
    columns["Dataset"] = labels;
    // The score column is headed by the metric's own name, so the heading changes with the
    // predictions record.
    columns[predictions.attr("default_metric")] = scores;
    py::object table = vellix::late(vellix::modules::ostrin, "pd").attr("DataFrame")(columns);
    return vellix::late(vellix::modules::ostrin, "format_table")(
        table, self.attr("_config"), "table_name"_a = table_name("EXPERIMENT_OVERVIEW_PERFORMANCE"));
}

// The class that the two-class metrics (AUC, F1, response rates) count as positive: the second of
// the model's classes. None for other problem types, or when the model does not name its classes.
py::object positive_class(py::object self) {
    if (!vellix::is_problem_type(self.attr("_problem_type"), "BINARY")) return py::none();
    py::object model = self.attr("_model");
    try {
        // The model's own classes_ attribute is preferred; labels from the utilities module is
        // called only when the model has no such attribute.
        py::object classes = py::hasattr(model, "classes_")
                                 ? py::object(model.attr("classes_"))
                                 : vellix::late(vellix::modules::orvo3_utils, "labels")(model);
        // Any count other than two gives None, which also keeps the index 1 below within range.
        if (classes.is_none() || py::len(classes) != 2) return py::none();
        // With classes "no" and "yes", in that order, the result is "yes".
        return py::str(classes[py::int_(1)]);
    } catch (py::error_already_set& e) {
        // A model that cannot name its classes leaves the sentence out; it never ends the chapter.
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// Goes through the _system_stats property, so it too returns the table from construction.
py::object get_system_stats_table(py::object self) {
    return self.attr("_system_stats");
}

}  // namespace

PYBIND11_MODULE(ostrin, m) {
    m.doc() = "The cluster-status table and the experiment-overview chapter of an Orvo-3 report.";

    // The functions above find these by name in this module when they run. labels is the
    // exception: positive_class takes it from the utilities module directly.
    m.attr("pd") = vellix::pandas();
    m.attr("TableName") = vellix::import_attr(vellix::modules::enums, "TableName");
    m.attr("get_job_table") = vellix::import_attr(vellix::modules::orvo3_utils, "get_job_table");
    m.attr("format_time") = vellix::import_attr(vellix::modules::utils, "format_time");
    m.attr("format_table") = vellix::import_attr(vellix::modules::utils, "format_table");

    // Registered on the module because cluster_status looks it up there by this name.
    m.def("cluster_status_df", &cluster_status_df, py::arg("orvo"),
          "The cluster's state as an Attribute/Value table of sixteen rows.");
    m.def("cluster_status", &cluster_status, py::arg("orvo"), py::arg("config"),
          "The cluster-status table, formatted for templates.");

    py::object base = vellix::import_attr(vellix::modules::context, "ExperimentOverviewInterface");
    vellix::Class cls(m, "Orvo3ExperimentOverview", py::make_tuple(base),
                      "The experiment-overview chapter of an Orvo-3 report.");
    // The argument names are matched to overview_init by position, so both lists must keep the
    // same order. Swapping two frames here would raise no error, since all of them are plain
    // Python objects.
    cls.def("__init__", &overview_init, py::arg("orvo"), py::arg("model"), py::arg("config"),
            py::arg("train"), py::arg("validation"), py::arg("test"), py::arg("predictions"),
            py::arg("logger"), "Keep the run's inputs and take the cluster status once.")
        .def("cluster_status", &overview_cluster_status, "The formatted cluster-status table.")
        .def_property_readonly("_internal_args", &internal_args, "Fixed switches of the chapter's template.")
        .def("_duration", &duration, "Training time in seconds, or \"unknown time\".")
        .def_property_readonly("_experiment_duration", &experiment_duration, "Training time as display text.")
        .def_property_readonly("_iteration_info", &iteration_info, "Fixed iteration facts.")
        .def_property_readonly("_problem_type", &problem_type, "The run's problem type.")
        .def_property_readonly("_stage_info", &stage_info, "Training time and model counts.")
        .def_property_readonly("_valid_data", &valid_data, "Whether a validation frame was given.")
        .def_property_readonly("positive_class", &positive_class,
                               "The class two-class metrics count as positive, or None.")
        .def_property_readonly("_system_stats", &system_stats,
                               "The cluster-status table taken at construction.")
        .def("get_performance_table", &get_performance_table,
             "The default metric on the validation and test data, formatted.")
        .def("get_system_stats_table", &get_system_stats_table, "The cluster-status table.");
}
