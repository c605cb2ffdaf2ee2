// orvo_vellix.scikit.wendrel: the final-model chapter of a scikit-learn report. Extends
// orvo3.falmor.Orvo3FinalModel and replaces only its hooks: the model's name, kind and parameter
// table, the linear model's coefficients, the datasets of the score table (`_score_datasets`) and the
// confusion matrices. Reads config.runtime["problem_type"] and the predictions record
// (scikit.hesper.ScikitPredictions), whose metrics objects are scikit.ulvane.ModelPerformance.
//
// An estimator has no scoring history and no gains table: those hooks give nothing, so the base
// draws only the ROC curves of a two-class run. The confusion matrices count the estimator's own
// predicted labels (its `predict`); a regressor has none.
#include "vellix/py.hpp"

#include "vellix/package/section.hpp"

#include "vellix/readable.hpp"

namespace {

// Fixed texts of the chapter.
constexpr const char* kSingleModel = "single model";
constexpr const char* kTypeRow = "Type";
constexpr const char* kDescColumns[] = {"Model Attribute", "Value"};
constexpr const char* kCoefColumns[] = {"Feature", "Coefficient"};
constexpr const char* kCmTitle = "{} Confusion Matrix";
// The matrices count the classes the estimator's own `predict` gives, whose rule was learnt on the
// training data; no threshold of ours is applied.
constexpr const char* kCmChosenOn = "training";
constexpr const char* kCmThreshold = "of the estimator's predict";
constexpr const char* kAppendixColumns[] = {"Model Parameters (Complete List)", "Values"};

// Datasets of the score table and the confusion matrices: attribute of the predictions record, the
// score column and the confusion-matrix name.
constexpr const char* kDatasets[][3] = {
    {"train_performance", "training", "train"},
    {"validation_performance", "validation", "validation"},
    {"test_performance", "test", "test"},
};

// What the report says when one table could not be made.
constexpr const char* kParametersFailed = "Failed to build the final model's parameter table";
constexpr const char* kAppendixFailed = "Failed to build the final model's parameter appendix";
constexpr const char* kConfusionMatrixFailed = "Failed to build the confusion matrix of the {} data";

using vellix::ordered_dict;
using vellix::pandas;
using vellix::section::config_of;
using vellix::section::utils;

constexpr vellix::LateNames scikit_utils{vellix::modules::scikit_utils};

using vellix::table_name;

py::str class_name(py::handle obj) {
    return py::str(py::type::of(obj).attr("__name__"));
}

// ---- scores -------------------------------------------------------------------------------------------

// One column named `label`: the score of every metric of the problem type that `prediction` answers
// (the Orvo-3 chapter's summary), rows labelled with the metric name in upper case; a metric that
// gives no value has no row.
py::object make_metric_summary_frame(py::object prediction, py::object label, py::object problem_type) {
    py::object frame =
        vellix::late(vellix::modules::falmor, "make_metric_summary_frame")(prediction, label, problem_type);
    // frame.loc[frame[label].notna().to_numpy()]
    return frame.attr("loc")[frame[label].attr("notna")().attr("to_numpy")()];
}

// The score table's columns, one per dataset with a metrics object; the training column always
// stands, scored or not. A metric without a value has no row in its column.
py::list score_datasets(py::object self) {
    py::object record = self.attr("_predictions");
    py::object kind = self.attr("_problem_type");
    py::object summary = vellix::late(vellix::modules::wendrel, "make_metric_summary_frame");
    py::list columns;
    for (const auto& dataset : kDatasets) {
        py::object performance = record.attr(dataset[0]);
        if (performance.is_none() && columns.size() > 0) continue;
        columns.append(summary(performance, dataset[1], kind));
    }
    return columns;
}

// ---- the model ----------------------------------------------------------------------------------------

py::str final_model_string(py::object self) {
    return class_name(self.attr("_model"));
}

py::object base_model_string(py::object) {
    return py::none();
}

py::str final_model_type(py::object) {
    return py::str(kSingleModel);
}

py::object num_folds(py::object) {
    return py::none();
}

py::int_ num_ensemble_models(py::object) {
    return py::int_(0);
}

// The estimator's settings: its plain instance attributes (neither fitted, ending in "_", nor
// private, starting with "_"), as text, after a first row naming its class.
py::object parameter_table(py::object self) {
    py::object model = self.attr("_model");
    py::list names, values;
    names.append(kTypeRow);
    values.append(class_name(model));
    for (auto item : py::dict(vellix::builtin("vars")(model))) {
        const std::string name = py::str(item.first);
        if (name.empty() || name.front() == '_' || name.back() == '_') continue;
        names.append(py::str(item.first));
        values.append(vellix::setting_str(item.first, item.second));
    }
    py::dict columns;
    columns[kDescColumns[0]] = names;
    columns[kDescColumns[1]] = values;
    return pandas("DataFrame")(columns);
}

py::dict final_model_desc(py::object self) {
    py::object config = config_of(self);
    py::dict out;
    out["overview"] = vellix::section::guarded(self, kParametersFailed, [&] {
        return utils("format_table")(parameter_table(self), config,
                                     "table_name"_a = table_name("FINAL_MODEL_PARAMETERS"));
    });
    out["base_learners"] = py::dict();
    return out;
}

py::object glm_in_final(py::object self) {
    return scikit_utils("is_simple_glm")(self.attr("_model"));
}

py::int_ num_classes(py::object self) {
    py::object classes = py::getattr(self.attr("_model"), "classes_", py::none());
    return py::int_(classes.is_none() ? 0 : py::len(classes));
}

// The coefficients of a linear model, largest in absolute value first; None for other models.
py::object glm_coef(py::object self) {
    if (!vellix::truthy(self.attr("_glm_in_final"))) return py::none();
    py::object table = scikit_utils("glm_varimp")(self.attr("_model"), config_of(self));
    table.attr("columns") = py::make_tuple(kCoefColumns[0], kCoefColumns[1]);
    return vellix::largest_first(table, kCoefColumns[1]);
}

py::object get_gains(py::object, py::object) {
    return py::none();
}

void set_scoring_history_plot(py::object) {}

// An estimator names no GLM family and no GBM distribution: the run's problem type in lower case, as
// the Orvo-3 chapter gives for a model that names none.
py::object problem_type_text(py::object self) {
    py::object kind = self.attr("_problem_type");
    return py::str(py::getattr(kind, "value", kind)).attr("lower")();
}

// An estimator is not cross-validated: no cross-validation tables.
py::object format_cv_perf_table(py::object) {
    return py::none();
}

// Every parameter of the estimator as scikit-learn lists them (`get_params(deep=True)`), those of
// its steps included; a step itself is left out, its parameters stand on their own rows.
py::object final_model_appdx(py::object self) {
    py::object config = config_of(self);
    return vellix::section::guarded(self, kAppendixFailed, [&] {
        py::object model = self.attr("_model");
        py::list names, values;
        for (auto item : py::dict(model.attr("get_params")("deep"_a = true))) {
            py::handle value = item.second;
            if (py::hasattr(value, "get_params") && !py::isinstance<py::type>(value)) continue;
            names.append(py::str(item.first));
            values.append(vellix::setting_str(item.first, value));
        }
        py::dict columns;
        columns[kAppendixColumns[0]] = names;
        columns[kAppendixColumns[1]] = values;
        return utils("format_table")(pandas("DataFrame")(columns), config,
                                     "table_name"_a = table_name("FINAL_MODEL_PARAMETERS_APPDX"));
    });
}

// ---- confusion matrices -------------------------------------------------------------------------------

py::object cm_entry(py::object self, py::object performance, const char* dataset) {
    py::object classes = py::list(performance.attr("classes"));
    // Rows without a true label are not counted: label[notna(label)], prediction[notna(label)]
    py::module_ np = vellix::numpy();
    py::object label = np.attr("asarray")(performance.attr("label"));
    py::object prediction = np.attr("asarray")(performance.attr("prediction"));
    py::object labelled = pandas("notna")(label);
    // Numbers with every row labelled are counted as they are, without copies of the two columns.
    const std::string kind = py::str(label.attr("dtype").attr("kind"));
    if (kind.find_first_of("biuf") == std::string::npos || !vellix::truthy(labelled.attr("all")())) {
        label = pandas("Series")(label[labelled]).attr("infer_objects")().attr("to_numpy")();
        prediction = prediction[labelled];
    }
    // confusion_matrix(label, prediction, labels=classes)
    py::object counts =
        vellix::import_attr("sklearn.metrics", "confusion_matrix")(label, prediction, "labels"_a = classes);
    py::object table = scikit_utils("get_orvo_stlye_cm")(classes, counts);
    py::object image = self.attr("_cm_info")(table, vellix::format("cm_{}.png", dataset));
    // table.columns = [str(c) for c in table.columns]
    py::list names;
    for (py::handle column : table.attr("columns")) names.append(py::str(column));
    table.attr("columns") = names;
    py::object formatted = utils("format_table")(table, config_of(self),
                                                 "table_name"_a = table_name("FINAL_MODEL_CONFUSION_MATRIX"));
    py::str title = vellix::format(kCmTitle, py::str(dataset).attr("capitalize")());
    py::object entry = ordered_dict();
    entry["image"] = image;
    entry["cm"] = formatted;
    entry["info"] = py::make_tuple(title, kCmChosenOn, kCmThreshold, dataset);
    return entry;
}

// The confusion matrix of every dataset with a metrics object; none for a regressor. A dataset whose
// matrix fails is reported and left out.
py::dict confusion_matrix(py::object self) {
    py::dict out;
    if (vellix::is_problem_type(self.attr("_problem_type"), "REGRESSION")) return out;
    py::object record = self.attr("_predictions");
    for (const auto& dataset : kDatasets) {
        py::object performance = record.attr(dataset[0]);
        if (performance.is_none()) continue;
        py::object entry = vellix::section::guarded(self, vellix::format(kConfusionMatrixFailed, dataset[2]),
                                                    [&] { return cm_entry(self, performance, dataset[2]); });
        if (!entry.is_none()) out[dataset[2]] = entry;
    }
    return out;
}

void final_model_init(py::object self, py::object config, py::object model, py::object predictions,
                      py::object logger, py::object train, py::object valid, py::object test) {
    // The base constructor calls the hooks, so the frames are in place before it runs.
    self.attr("_train") = train;
    self.attr("_valid") = valid;
    self.attr("_test") = test;
    py::object cls = vellix::late(vellix::modules::wendrel, "ScikitFinalModel");
    vellix::super(cls, self).attr("__init__")(py::none(), config, model, predictions, logger);
}

}  // namespace

PYBIND11_MODULE(wendrel, m) {
    m.doc() = "The final-model chapter of a scikit-learn report.";

    m.def("make_metric_summary_frame", &make_metric_summary_frame, py::arg("prediction"), py::arg("label"),
          py::arg("problem_type"),
          "The scores of one metrics object: one column, a row per metric with a value.");

    py::object base = vellix::import_attr(vellix::modules::falmor, "Orvo3FinalModel");
    vellix::Class cls(m, "ScikitFinalModel", py::make_tuple(base),
                      "The final-model chapter of a scikit-learn report: parameters, coefficients, scores, "
                      "confusion matrices and ROC curves.");
    cls.def("__init__", &final_model_init, py::arg("config"), py::arg("model"), py::arg("predictions"),
            py::arg("logger"), py::arg("train"), py::arg("valid"), py::arg("test"),
            "Keep the frames, then build the Orvo-3 chapter over the estimator and the predictions record.")
        .def_property_readonly("_final_model_string", &final_model_string, "The estimator's class name.")
        .def_property_readonly("_base_model_string", &base_model_string, "None: no base models.")
        .def_property_readonly("_final_model_type", &final_model_type, "The kind of model: a single model.")
        .def_property_readonly("_num_folds", &num_folds, "None: no cross-validation.")
        .def_property_readonly("_num_ensemble_models", &num_ensemble_models, "0: no ensemble.")
        .def_property_readonly("_final_model_desc", &final_model_desc,
                               "The table of the estimator's settings, and the (empty) base learners.")
        .def_property_readonly("_glm_in_final", &glm_in_final,
                               "Whether the estimator is a linear model whose coefficients are tabled.")
        .def_property_readonly("_num_classes", &num_classes,
                               "Number of the estimator's classes; 0 for a regressor.")
        .def("_score_datasets", &score_datasets, "The score table's columns: a frame of scores per dataset.")
        .def("get_gains", &get_gains, py::arg("performance"), "None: an estimator has no gains table.")
        .def("set_scoring_history_plot", &set_scoring_history_plot,
             "Nothing: an estimator has no scoring history.")
        .def_property_readonly("_confusion_matrix", &confusion_matrix,
                               "The confusion matrix of every dataset; empty for a regressor.")
        .def("format_cv_perf_table", &format_cv_perf_table, "None: an estimator is not cross-validated.")
        .def_property_readonly("_final_model_appdx", &final_model_appdx,
                               "Every parameter of the estimator and its steps, formatted.")
        .def("_glm_coef", &glm_coef, "The linear model's coefficients, largest first; None for other models.")
        .def("glm_family", &problem_type_text, "The run's problem type: an estimator names no GLM family.")
        .def("gbm_distribution", &problem_type_text,
             "The run's problem type: an estimator names no GBM distribution.");
}
