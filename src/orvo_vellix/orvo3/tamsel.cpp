// orvo_vellix.orvo3.tamsel: what an Orvo-3 model does on each dataset of a report run. The record
// `Orvo3Predictions` scores the model on the training, validation, test and additional test frames,
// keeps its prediction and label columns (on the cluster) and answers the confusion-matrix
// thresholds; `get_stat_objects` turns a record into the three prediction-statistics objects.
//
// Reads config.runtime["problem_type"], ["response"] and ["default_metric"], and appends every
// prediction frame it creates to config.runtime["frames"]; the report run that built the record
// removes those frames. The caller's frames are never renamed: an additional test frame whose id
// would be mistaken for one of the report's own datasets is shown under a key of its own.
#include "vellix/py.hpp"

#include "vellix/package/section.hpp"

#include <algorithm>
#include <set>
#include <string>

namespace {

// Names the report gives its own datasets: in score tables and confusion matrices, in performance
// charts, and as keys of the prediction-statistics mappings. An additional test frame with one of
// these ids is shown as "<id>_additional_testset".
constexpr const char* kReservedKeys[] = {
    "validation", "cross validation", "test",  "train",      "cross_validation",
    "training",   "scorer",           "Train", "Validation", "Test"};
constexpr const char* kAdditionalSuffix = "_additional_testset";

constexpr const char* kLabelsEncoded = "Label {} transformed to {}";

// Keys of the prediction-statistics mappings (orvo_vellix.utils.predictions).
constexpr const char* kDatasetKeys[] = {"TRAIN_DATASET_KEY", "VALIDATION_DATASET_KEY", "TEST_DATASET_KEY"};

using vellix::ordered_dict;

bool is_binary(py::handle value) {
    return vellix::is_problem_type(value, "BINARY");
}

bool is_multinomial(py::handle value) {
    return vellix::is_problem_type(value, "MULTINOMIAL");
}

py::object runtime(py::handle config) {
    return config.attr("runtime");
}

// ---------------------------------------------------------------------------------------------------
// The record: validity, performance, scores

bool invalid_dataset(py::object self, py::object dataset) {
    if (dataset.is_none()) return true;
    return !dataset.attr("col_names").contains(self.attr("response"));
}

// Keys under which the additional test frames are shown, one per frame in list order: the frame id,
// unless it names one of the report's own datasets or an earlier frame already took it.
void set_additional_testset_frame_ids(py::object self) {
    std::vector<std::string> ids;
    for (py::handle frame : self.attr("additional_testsets")) ids.push_back(py::str(frame.attr("frame_id")));
    const std::set<std::string> reserved(std::begin(kReservedKeys), std::end(kReservedKeys));
    const std::set<std::string> all_ids(ids.begin(), ids.end());
    std::set<std::string> used;
    py::list keys;
    for (const std::string& id : ids) {
        std::string key = id;
        if (reserved.contains(id) || used.contains(id)) {
            const std::string stem = reserved.contains(id) ? id + kAdditionalSuffix : id;
            key = stem;
            for (int n = 2;
                 reserved.contains(key) || used.contains(key) || (key != id && all_ids.contains(key)); ++n)
                key = stem + "_" + std::to_string(n);
        }
        used.insert(key);
        keys.append(py::str(key));
    }
    self.attr("additional_testsets_keys") = keys;
}

// The model scored on the validation frame when the frame can be scored, else the validation
// metrics the model kept from training; None when the model was trained without validation data.
py::object get_valid_performance(py::object self) {
    py::object model = self.attr("_model");
    py::object stored = model.attr("_model_json")["output"].attr("get")("validation_metrics");
    if (stored.is_none()) return py::none();
    py::object validation = self.attr("_validation");
    if (!vellix::truthy(self.attr("invalid_dataset")(validation)))
        return model.attr("model_performance")("test_data"_a = validation);
    // model.model_performance(valid=True): never test_data=None, which answers the training metrics
    return model.attr("model_performance")("valid"_a = true);
}

py::object get_cv_performance(py::object self) {
    py::object model = self.attr("_model");
    py::object stored = model.attr("_model_json")["output"].attr("get")("cross_validation_metrics");
    if (stored.is_none()) return py::none();
    return model.attr("model_performance")("xval"_a = true);
}

py::object get_performance(py::object self, py::object dataset) {
    if (vellix::truthy(self.attr("invalid_dataset")(dataset))) return py::none();
    return self.attr("_model").attr("model_performance")("test_data"_a = dataset);
}

// (key, value) for every additional test frame, in list order, `value` made by the record's member
// `getter` from the frame.
py::object per_additional_frame(py::object self, const char* getter) {
    py::object result = ordered_dict();
    py::object get = self.attr(getter);
    py::object keys = self.attr("additional_testsets_keys");
    py::object frames = self.attr("additional_testsets");
    for (py::size_t i = 0; i < py::len(frames); ++i) result[keys[py::int_(i)]] = get(frames[py::int_(i)]);
    return result;
}

py::object get_additional_performance(py::object self) {
    return per_additional_frame(self, "get_performance");
}

py::object default_performance(py::object self, py::object performance_stats) {
    if (performance_stats.is_none()) return py::none();
    return performance_stats.attr(self.attr("default_metric"))();
}

py::object get_additional_default_performance(py::object self) {
    py::object result = ordered_dict();
    py::object score = self.attr("_default_performance");
    for (py::handle item : self.attr("additional_testsets_performance").attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        result[pair[0]] = score(pair[1]);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------
// The record: predictions and labels (one-column frames that stay on the cluster)

py::object get_labels(py::object self, py::object dataset) {
    if (vellix::truthy(self.attr("invalid_dataset")(dataset))) return py::none();
    return dataset[self.attr("response")];
}

py::object get_additional_labels(py::object self) {
    return per_additional_frame(self, "get_labels");
}

// (prediction frame, the column that holds the prediction): for a binary model the probability of
// the second class, the frame's last column; for other models "predict". The new frame is listed in
// config.runtime["frames"] at once, so the run removes it even when a later step fails.
py::object get_predictions_pair(py::object self, py::object dataset) {
    if (vellix::truthy(self.attr("invalid_dataset")(dataset))) return py::none();
    py::object frame = self.attr("_model").attr("predict")(dataset);
    runtime(self.attr("_config"))["frames"].attr("append")(frame);
    py::object target;
    if (is_binary(self.attr("problem_type"))) {
        py::list columns(frame.attr("columns"));
        target = columns[py::len(columns) - 1];
    } else {
        target = py::str("predict");
    }
    return py::make_tuple(frame, target);
}

py::object get_predictions(py::object self, py::object dataset) {
    if (vellix::truthy(self.attr("invalid_dataset")(dataset))) return py::none();
    py::object pair = self.attr("_get_predictions")(dataset);
    if (pair.is_none()) return py::none();
    py::tuple frame_and_target(pair);
    return frame_and_target[0][frame_and_target[1]];
}

py::object get_additional_predictions(py::object self) {
    return per_additional_frame(self, "get_predictions");
}

// ---------------------------------------------------------------------------------------------------
// The record: confusion-matrix thresholds

py::dict one_entry(py::object key, py::object value) {
    py::dict result;
    result[key] = value;
    return result;
}

// The cut-off of maximum F1 and the dataset it was chosen on; {"irrelevant": "argmax"} for models
// that are not binary. A test set takes the validation cut-off when there is one (0.0 included),
// else the training one.
py::dict cm_threshold(py::object self, py::object frame_key, py::object frame_name) {
    if (!is_binary(self.attr("problem_type"))) return one_entry(py::str("irrelevant"), py::str("argmax"));
    // model.find_threshold_by_max_metric("F1", train=True, valid=True, xval=True)
    py::object thresholds = self.attr("_model").attr("find_threshold_by_max_metric")(
        "F1", "train"_a = true, "valid"_a = true, "xval"_a = true);
    py::object get = thresholds.attr("get");
    if (frame_key.equal(py::str("test"))) {
        py::object valid = get("valid");
        if (!valid.is_none()) return one_entry(py::str("validation"), valid);
        return one_entry(py::str("training"), get("train"));
    }
    return one_entry(frame_name, get(frame_key));
}

py::object valid_cm_threshold(py::object self) {
    return self.attr("cm_threshold")("valid", "validation");
}

py::object cv_cm_threshold(py::object self) {
    return self.attr("cm_threshold")("xval", "cross-validated");
}

py::object test_cm_threshold(py::object self) {
    return self.attr("cm_threshold")("test");
}

// ---------------------------------------------------------------------------------------------------
// Construction

void predictions_init(py::object self, py::object model, py::object train, py::object validation,
                      py::object test, py::object config, py::object additional_testsets) {
    self.attr("_model") = model;
    self.attr("_train") = train;
    self.attr("_validation") = validation;
    self.attr("_test") = test;
    self.attr("_config") = config;
    self.attr("label_encoder") = py::none();
    py::object state = runtime(config);
    self.attr("problem_type") = state["problem_type"];
    self.attr("response") = state["response"];
    self.attr("default_metric") = state["default_metric"];

    self.attr("train_performance") = self.attr("get_performance")(train);
    self.attr("validation_performance") = self.attr("get_valid_performance")();
    self.attr("cv_performance") = self.attr("get_cv_performance")();
    self.attr("test_performance") = self.attr("get_performance")(test);
    self.attr("validation_score") = self.attr("_default_performance")(self.attr("validation_performance"));
    self.attr("test_score") = self.attr("_default_performance")(self.attr("test_performance"));

    for (const char* split : {"train", "validation", "test"}) {
        py::object frame = self.attr(("_" + std::string(split)).c_str());
        self.attr((std::string(split) + "_predictions").c_str()) = self.attr("get_predictions")(frame);
        self.attr((std::string(split) + "_labels").c_str()) = self.attr("get_labels")(frame);
    }

    if (!vellix::truthy(additional_testsets)) {
        self.attr("additional_testsets") = py::none();
        return;
    }
    self.attr("additional_testsets") = additional_testsets;
    self.attr("set_additional_testset_frame_ids")();
    self.attr("additional_testsets_performance") = self.attr("get_additional_performance")();
    self.attr("additional_testsets_score") = self.attr("get_additional_default_performance")();
    self.attr("additional_testsets_predictions") = self.attr("get_additional_predictions")();
    self.attr("additional_testsets_labels") = self.attr("get_additional_labels")();
}

// ---------------------------------------------------------------------------------------------------
// Prediction-statistics objects

// Whether some value of `values` is exactly a str (a subclass does not count).
bool has_text(py::handle values) {
    for (py::handle value : values)
        if (Py_TYPE(value.ptr()) == &PyUnicode_Type) return true;
    return false;
}

// The response's classes as the model knows them: the last of its "domains"; None when unknown.
py::object response_domain(py::object record) {
    py::object model = py::getattr(record, "_model", py::none());
    if (model.is_none()) return py::none();
    py::object description = py::getattr(model, "_model_json", py::none());
    if (description.is_none()) return py::none();
    py::object output = description.attr("get")("output");
    if (output.is_none()) return py::none();
    py::object domains = output.attr("get")("domains");
    if (!vellix::truthy(domains)) return py::none();
    return py::list(domains)[py::len(domains) - 1];
}

// Codes of `series` from the fitted `encoder`; missing labels stay missing (NaN), they are no class.
py::object encode(py::object encoder, py::object series) {
    py::object missing = series.attr("isna")();
    if (!vellix::truthy(missing.attr("any")())) return encoder.attr("transform")(series);
    py::module_ np = vellix::numpy();
    py::object codes = np.attr("full")(py::len(series), np.attr("nan"));
    py::object present = missing.attr("__invert__")().attr("to_numpy")();
    codes[present] = encoder.attr("transform")(series[present]);
    return codes;
}

// Turns the cluster columns into pandas series, in place. Text labels are coded by one encoder
// fitted on every dataset's labels together with `classes` (the model's classes, when known), so a
// class has the same code in every dataset, also where a dataset lacks some classes.
void convert_to_pandas(py::object preds, py::object labels, py::object logger, py::object classes) {
    py::list keys(preds.attr("keys")());
    py::list text_keys;
    for (py::handle key : keys) {
        preds[key] = preds[key].attr("as_data_frame")().attr("iloc")[py::make_tuple(vellix::whole(), 0)];
        labels[key] = labels[key].attr("as_data_frame")().attr("iloc")[py::make_tuple(vellix::whole(), 0)];
        if (has_text(labels[key].attr("unique")())) text_keys.append(key);
    }
    if (py::len(text_keys) == 0) return;

    py::module_ pd = vellix::pandas();
    py::list parts;
    for (py::handle key : text_keys) parts.append(labels[key].attr("dropna")());
    if (!classes.is_none()) parts.append(pd.attr("Series")(py::list(classes), "dtype"_a = "object"));
    py::object known = pd.attr("concat")(parts, "ignore_index"_a = true).attr("dropna")().attr("unique")();
    py::object encoder = vellix::import_attr("sklearn.preprocessing", "LabelEncoder")();
    encoder.attr("fit")(known);
    py::object names = encoder.attr("classes_").attr("tolist")();
    py::object codes = encoder.attr("transform")(encoder.attr("classes_")).attr("tolist")();
    for (py::handle key : text_keys) {
        labels[key] = encode(encoder, labels[key]);
        logger.attr("warning")(vellix::format(kLabelsEncoded, names, codes));
    }
}

py::tuple get_stat_objects(py::object record, py::object config, py::object orvo, py::object logger) {
    if (is_multinomial(record.attr("problem_type")))
        return py::make_tuple(py::none(), py::none(), py::none());

    py::object preds = ordered_dict();
    py::object labels = ordered_dict();
    constexpr const char* kSplits[] = {"train", "validation", "test"};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string split = kSplits[i];
        py::object predictions = record.attr((split + "_predictions").c_str());
        if (predictions.is_none()) continue;
        py::object key = vellix::late(vellix::modules::predictions, kDatasetKeys[i]);
        preds[key] = predictions;
        labels[key] = record.attr((split + "_labels").c_str());
    }
    if (!record.attr("additional_testsets").is_none()) {
        for (py::handle item : record.attr("additional_testsets_predictions").attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            if (!pair[1].is_none()) preds[pair[0]] = pair[1];
        }
        for (py::handle item : record.attr("additional_testsets_labels").attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            if (preds.contains(pair[0])) labels[pair[0]] = pair[1];
        }
    }

    if (orvo.is_none())
        vellix::late(vellix::modules::tamsel, "convert_to_pandas")(preds, labels, logger,
                                                                   "classes"_a = response_domain(record));

    py::object psi = py::none(), pred_stats = py::none(), response_rates = py::none();
    py::object kind = runtime(config)["problem_type"];
    const bool any = vellix::truthy(preds);
    if (!is_multinomial(kind) &&
        preds.contains(vellix::late(vellix::modules::predictions, "TRAIN_DATASET_KEY")))
        psi = vellix::late(vellix::modules::predictions, "PopulationStabilityIndex")(preds, labels, config,
                                                                                     orvo);
    if (!is_multinomial(kind) && any)
        pred_stats =
            vellix::late(vellix::modules::predictions, "PredictionStatistics")(preds, labels, config, orvo);
    if (is_binary(kind) && any)
        response_rates = vellix::late(vellix::modules::predictions, "QuantileResponseRates")(
            preds, labels, config, orvo, "logger"_a = logger);
    return py::make_tuple(psi, pred_stats, response_rates);
}

}  // namespace

PYBIND11_MODULE(tamsel, m) {
    m.doc() =
        "Per-dataset performance, predictions and thresholds of an Orvo-3 model, and its prediction "
        "statistics.";

    m.def("convert_to_pandas", &convert_to_pandas, py::arg("preds"), py::arg("labels"), py::arg("logger"),
          py::arg("classes") = py::none(),
          "Turns the cluster prediction and label columns into pandas series in place; codes text labels.");
    m.def("get_stat_objects", &get_stat_objects, py::arg("orvo_predictions"), py::arg("config"),
          py::arg("orvo"), py::arg("logger"),
          "The population stability index, prediction statistics and response rates of a record, or None "
          "each.");

    vellix::Class cls(m, "Orvo3Predictions", py::tuple(),
                      "Performance, predictions, labels and thresholds of an Orvo-3 model on each dataset.");
    cls.def("__init__", &predictions_init, py::arg("model"), py::arg("train"), py::arg("validation"),
            py::arg("test"), py::arg("config"), py::arg("additional_testsets"),
            "Keeps the model and the datasets; scores and predicts every dataset, the additional test sets "
            "included.")
        .def("invalid_dataset", &invalid_dataset, py::arg("dataset"),
             "True when the dataset is missing or lacks the response column.")
        .def("set_additional_testset_frame_ids", &set_additional_testset_frame_ids,
             "Chooses the key of every additional test frame; the frames keep their ids.")
        .def("get_valid_performance", &get_valid_performance, "The validation metrics, or None.")
        .def("get_cv_performance", &get_cv_performance, "The cross-validation metrics, or None.")
        .def("get_performance", &get_performance, py::arg("dataset"),
             "The model scored on a dataset, or None.")
        .def("get_additional_performance", &get_additional_performance,
             "The metrics of every additional test frame, by key.")
        .def("_default_performance", &default_performance, py::arg("performance_stats"),
             "The default metric of a metrics object, or None.")
        .def("get_additional_default_performance", &get_additional_default_performance,
             "The default metric of every additional test frame, by key.")
        .def("get_labels", &get_labels, py::arg("dataset"), "The response column of a dataset, or None.")
        .def("get_additional_labels", &get_additional_labels,
             "The response column of every additional test frame.")
        .def("get_predictions", &get_predictions, py::arg("dataset"),
             "The prediction column on a dataset, or None.")
        .def("get_additional_predictions", &get_additional_predictions,
             "The prediction column on every additional test frame.")
        .def("_get_predictions", &get_predictions_pair, py::arg("dataset"),
             "The new prediction frame of a dataset and the name of its prediction column, or None.")
        .def("cm_threshold", &cm_threshold, py::arg("frame_key"), py::arg("frame_name") = py::none(),
             "The confusion-matrix threshold as a one-entry dict naming where it was chosen.")
        .def("valid_cm_threshold", &valid_cm_threshold, "The threshold chosen on the validation metrics.")
        .def("cv_cm_threshold", &cv_cm_threshold, "The threshold chosen on the cross-validation metrics.")
        .def("test_cm_threshold", &test_cm_threshold, "The threshold a test set's confusion matrix uses.");
}
