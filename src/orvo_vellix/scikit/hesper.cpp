// orvo_vellix.scikit.hesper: the predictions record of a scikit-learn report and the prediction
// statistics built from it. Reads config.runtime["problem_type"], ["response"] and
// ["default_metric"]; scores the estimator through scikit.utils.get_performance.
//
// The record carries the attribute names of the Orvo-3 record, so the sections read either family
// alike: per dataset the metrics object, the predictions and the actual values, and the default
// metric's score on the validation and the test data. Everything is computed once, when the record
// is built.
#include "vellix/py.hpp"

#include "vellix/package/package.hpp"
#include "vellix/package/section.hpp"

namespace {

// The confusion matrices count the estimator's own predicted labels: for two classes, those at a
// probability of 0.5.
constexpr double kThreshold = 0.5;

// Dataset order of the statistics: attribute prefix of the record and key of the statistics.
constexpr std::pair<const char*, const char*> kDatasets[] = {
    {"train", "TRAIN_DATASET_KEY"},
    {"validation", "VALIDATION_DATASET_KEY"},
    {"test", "TEST_DATASET_KEY"},
};

using vellix::is_problem_type;

using vellix::ordered_dict;

// ---- the predictions record -----------------------------------------------------------------------

bool invalid_dataset(py::object self, py::object dataset, py::object label) {
    return dataset.is_none() || label.is_none();
}

py::object get_performance(py::object self, py::object dataset, py::object label) {
    // get_performance(model, dataset, label, logger, hard_asserts=config.hard_asserts), the dataset
    // with the column names the estimator knows
    py::object config = self.attr("_config");
    return vellix::late(vellix::modules::scikit_utils, "get_performance")(
        self.attr("_model"), vellix::with_own_column_names(dataset, config), label, self.attr("_logger"),
        "hard_asserts"_a = config.attr("hard_asserts"));
}

py::object default_performance(py::object self, py::object performance_stats) {
    if (performance_stats.is_none()) return py::none();
    return performance_stats.attr(self.attr("default_metric"))();
}

py::object get_labels(py::object self, py::object label) {
    if (label.is_none()) return py::none();
    return label.attr("values");
}

py::object get_predictions(py::object self, py::object performance) {
    if (performance.is_none()) return py::none();
    if (is_problem_type(self.attr("problem_type"), "BINARY")) return performance.attr("probability");
    return performance.attr("prediction");
}

double cm_threshold(py::object self, py::object dataset) {
    return kThreshold;
}

py::object valid_cm_threshold(py::object self) {
    return self.attr("cm_threshold")(self.attr("_validation"));
}

py::object test_cm_threshold(py::object self) {
    return self.attr("cm_threshold")(self.attr("_test"));
}

void predictions_init(py::object self, py::object model, py::object train, py::object train_label,
                      py::object validation, py::object validation_label, py::object test,
                      py::object test_label, py::object config, py::object logger) {
    self.attr("_logger") = logger;
    self.attr("_model") = model;
    self.attr("_train") = train;
    self.attr("_validation") = validation;
    self.attr("_test") = test;
    self.attr("_config") = config;
    self.attr("label_encoder") = py::none();
    py::object runtime = config.attr("runtime");
    self.attr("problem_type") = runtime["problem_type"];
    self.attr("response") = runtime["response"];
    self.attr("default_metric") = runtime["default_metric"];

    py::object get_performance = self.attr("get_performance");
    self.attr("train_performance") = get_performance(self.attr("_train"), train_label);
    self.attr("validation_performance") = get_performance(self.attr("_validation"), validation_label);
    self.attr("test_performance") = get_performance(self.attr("_test"), test_label);

    self.attr("validation_score") = self.attr("_default_performance")(self.attr("validation_performance"));
    self.attr("cv_performance") = py::none();
    self.attr("test_score") = self.attr("_default_performance")(self.attr("test_performance"));

    py::object get_predictions = self.attr("get_predictions"), get_labels = self.attr("get_labels");
    self.attr("train_predictions") = get_predictions(self.attr("train_performance"));
    self.attr("train_labels") = get_labels(train_label);
    self.attr("validation_predictions") = get_predictions(self.attr("validation_performance"));
    self.attr("validation_labels") = get_labels(validation_label);
    self.attr("test_predictions") = get_predictions(self.attr("test_performance"));
    self.attr("test_labels") = get_labels(test_label);
    self.attr("additional_testsets") = py::none();
}

// ---- prediction statistics ------------------------------------------------------------------------

// The positive class of a two-class record, from the classes of any of its metrics objects; None
// when no metrics object tells.
py::object positive_class(py::object record) {
    for (const char* name : {"train_performance", "validation_performance", "test_performance"}) {
        py::object performance = py::getattr(record, name, py::none());
        if (performance.is_none()) continue;
        py::object classes = py::getattr(performance, "classes", py::none());
        if (!classes.is_none() && py::len(classes) == 2) return py::list(classes)[1];
    }
    return py::none();
}

// Two-class actual values as the statistics count them: 1.0 for the positive class, 0.0 for the
// other, missing values kept missing. Text labels ("no"/"yes") thereby compare with the
// probabilities of the positive class as 0/1 labels do.
py::object as_response(py::object labels, py::object positive) {
    py::module_ np = vellix::numpy();
    py::object values = np.attr("asarray")(labels);
    py::object hits = vellix::equals_each(values, positive).attr("astype")("float64");
    // numpy.where(pandas.isna(values), nan, hits)
    py::object missing = vellix::pandas("isna")(values);
    return np.attr("where")(missing, np.attr("nan"), hits);
}

py::tuple get_stat_objects(py::object predictions, py::object config, py::object logger) {
    if (is_problem_type(predictions.attr("problem_type"), "MULTINOMIAL"))
        return py::make_tuple(py::none(), py::none(), py::none());
    py::module_ statistics = vellix::import(vellix::modules::predictions);
    const bool binary = is_problem_type(predictions.attr("problem_type"), "BINARY");
    py::object positive = binary ? positive_class(predictions) : py::none();

    // A dataset enters when it has both predictions and actual values.
    py::object preds = ordered_dict(), labels = ordered_dict();
    for (const auto& [prefix, key_name] : kDatasets) {
        py::object values = predictions.attr((std::string(prefix) + "_predictions").c_str());
        py::object actual = predictions.attr((std::string(prefix) + "_labels").c_str());
        if (values.is_none() || actual.is_none()) continue;
        py::object key = statistics.attr(key_name);
        preds[key] = values;
        labels[key] = positive.is_none() ? actual : as_response(actual, positive);
    }

    // Each test reads the run's problem type anew.
    auto runtime_type_is = [&](const char* member) {
        return is_problem_type(config.attr("runtime")["problem_type"], member);
    };
    py::object train_key = statistics.attr("TRAIN_DATASET_KEY");
    const bool has_train = vellix::truthy(preds.attr("__contains__")(train_key));
    py::object psi = py::none(), stats = py::none(), rates = py::none();
    if (!runtime_type_is("MULTINOMIAL") && has_train)
        psi = statistics.attr("PopulationStabilityIndex")(preds, labels, config, py::none());
    if (!runtime_type_is("MULTINOMIAL") && py::len(preds) > 0)
        stats = statistics.attr("PredictionStatistics")(preds, labels, config, py::none());
    if (runtime_type_is("BINARY") && has_train)
        rates =
            statistics.attr("QuantileResponseRates")(preds, labels, config, py::none(), "logger"_a = logger);
    return py::make_tuple(psi, stats, rates);
}

}  // namespace

PYBIND11_MODULE(hesper, m) {
    m.doc() = "The predictions record of a scikit-learn report and its prediction statistics.";

    vellix::Class cls(m, "ScikitPredictions", py::tuple(),
                      "Per-dataset metrics, predictions and actual values of a scikit-learn estimator.");
    cls.def("__init__", &predictions_init, py::arg("model"), py::arg("train"), py::arg("train_label"),
            py::arg("validation"), py::arg("validation_label"), py::arg("test"), py::arg("test_label"),
            py::arg("config"), py::arg("logger"), "Score the estimator on every dataset given, once.")
        .def("invalid_dataset", &invalid_dataset, py::arg("dataset"), py::arg("label"),
             "Whether the dataset or its labels are missing.")
        .def("get_performance", &get_performance, py::arg("dataset"), py::arg("label"),
             "The metrics object of the estimator on a dataset, or None.")
        .def("_default_performance", &default_performance, py::arg("performance_stats"),
             "The default metric's value of a metrics object, or None without one.")
        .def("get_labels", &get_labels, py::arg("label"), "The actual values of a label series, or None.")
        .def("get_predictions", &get_predictions, py::arg("performance"),
             "Probabilities of the positive class for two classes, predicted values otherwise; None without "
             "data.")
        .def("cm_threshold", &cm_threshold, py::arg("dataset"), "The confusion matrices' threshold: 0.5.")
        .def("valid_cm_threshold", &valid_cm_threshold, "The validation data's confusion-matrix threshold.")
        .def("test_cm_threshold", &test_cm_threshold, "The test data's confusion-matrix threshold.");

    m.def("get_stat_objects", &get_stat_objects, py::arg("predictions"), py::arg("config"), py::arg("logger"),
          "The population stability index, prediction statistics and quantile response rates of a run, or "
          "None for those that do not apply.");
}
