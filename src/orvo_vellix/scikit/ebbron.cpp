// orvo_vellix.scikit.ebbron: the experiment-overview chapter of a scikit-learn report. Extends
// orvo3.ostrin.Orvo3ExperimentOverview and replaces three members: the template switches, the
// training duration (an estimator does not record it) and the system table, which describes the
// machine the report is made on (processor count and memory, read through psutil) instead of a
// cluster. The base reads the predictions record's scores and config.runtime["problem_type"].
#include "vellix/py.hpp"

#include "vellix/package/section.hpp"

namespace {

constexpr const char* kUnknownTime = "unknown time";
constexpr const char* kCpuColumn = "CPU cores";
constexpr const char* kMemoryColumn = "Memory size";
constexpr const char* kMemoryText = "{} GB";
constexpr const char* kMachineFailed = "Failed to describe the machine the report is made on";

// Decimal gigabytes.
constexpr double kBytesPerGigabyte = 1e9;

void overview_init(py::object self, py::object model, py::object config, py::object train,
                   py::object validation, py::object test, py::object predictions, py::object logger) {
    // No Orvo-3 client in a scikit-learn run.
    py::object cls = vellix::late(vellix::modules::ebbron, "ScikitExperimentOverview");
    vellix::super(cls, self).attr("__init__")(py::none(), model, config, train, validation, test, predictions,
                                              logger);
}

// The base's switches with "valid_data_name" second: set so that the templates leave out what only
// another kind of experiment has.
py::dict internal_args(py::object) {
    py::dict args;
    args["check_distribution_shift"] = true;
    args["valid_data_name"] = py::none();
    args["fold_reps"] = false;
    args["monotonicity_constraints"] = false;
    args["strategy"] = false;
    args["max_rows"] = py::none();
    args["only_first_fold_model"] = py::none();
    args["num_folds"] = py::none();
    args["ensemble_level"] = py::none();
    return args;
}

py::str duration(py::object) {
    return py::str(kUnknownTime);
}

// One row: the logical processor count (None when psutil cannot tell) and the total memory in
// decimal gigabytes rounded to two places, as Python writes the number ("16.0 GB", "17.18 GB").
py::object cluster_status(py::object self) {
    py::object config = self.attr("_config");
    return vellix::section::guarded(self, kMachineFailed, [&] {
        py::object psutil = vellix::late(vellix::modules::ebbron, "psutil");
        py::object cores = psutil.attr("cpu_count")();
        py::object gigabytes =
            py::float_(psutil.attr("virtual_memory")().attr("total")) / py::float_(kBytesPerGigabyte);
        // round(total / 1e9, 2): Python's rounding of the stored number, ties to even.
        py::object rounded = vellix::builtin("round")(gigabytes, 2);
        py::dict columns;
        columns[kCpuColumn] = py::make_tuple(cores);
        columns[kMemoryColumn] = py::make_tuple(vellix::format(kMemoryText, rounded));
        py::object frame = vellix::late(vellix::modules::ebbron, "pd").attr("DataFrame")(columns);
        return vellix::late(vellix::modules::ebbron, "format_table")(
            frame, config, "table_name"_a = vellix::table_name("EXPERIMENT_OVERVIEW_CLUSTER_STATUS"));
    });
}

}  // namespace

PYBIND11_MODULE(ebbron, m) {
    m.doc() = "The experiment-overview chapter of a scikit-learn report.";

    m.attr("pd") = vellix::pandas();
    m.attr("psutil") = vellix::import("psutil");
    m.attr("TableName") = vellix::import_attr(vellix::modules::enums, "TableName");
    m.attr("Orvo3ExperimentOverview") =
        vellix::import_attr(vellix::modules::ostrin, "Orvo3ExperimentOverview");
    m.attr("format_table") = vellix::import_attr(vellix::modules::utils, "format_table");

    vellix::Class cls(m, "ScikitExperimentOverview", py::make_tuple(m.attr("Orvo3ExperimentOverview")),
                      "The experiment-overview chapter of a scikit-learn report.");
    cls.def("__init__", &overview_init, py::arg("model"), py::arg("config"), py::arg("train"),
            py::arg("validation"), py::arg("test"), py::arg("predictions"), py::arg("logger"),
            "Keep the run's inputs and describe the machine once.")
        .def_property_readonly("_internal_args", &internal_args, "Fixed switches of the chapter's template.")
        .def("_duration", &duration, "\"unknown time\": an estimator does not record its training time.")
        .def("cluster_status", &cluster_status,
             "The formatted table of the machine's processor count and memory; None when it could not be "
             "read.");
}
