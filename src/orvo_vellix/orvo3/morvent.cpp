// orvo_vellix.orvo3.morvent: the validation-strategy chapter of an Orvo-3 report. Extends
// base.context.ValidationStrategy; reads the model's parameters, algorithm, stopping rounds and
// description, and, for a blending frame, that frame from the cluster.
//
// `valid_strat` gives the chapter's template one mapping: how the model was validated (n folds or a
// frame), how folds were assigned, and whether early stopping was in force with its rounds,
// tolerance and metric. A setting that is None (folds, stopping rounds) counts as not used, and a
// blending frame that cannot be found counts as not used.
#include "vellix/py.hpp"

#include <algorithm>
#include <cctype>

namespace {

// valid_strat compares the method with kNotNFolds to decide whether a validating frame has to be
// named, so these two values steer the flow as well as being shown to the template.
constexpr const char* kNFolds = "n_folds";
constexpr const char* kNotNFolds = "not_n_folds";
constexpr const char* kValidationFrame = "a validation dataset";
constexpr const char* kBlendingFrame = "a blending frame dataset";
constexpr const char* kTrainingFrame = "the original training dataset";
constexpr const char* kUnavailable = "Unavailable";

// The braces take the column name: a fold column "site" reads as 'fold_column' set to 'site'.
constexpr const char* kFoldColumnSplits =
    "splits the model developer specified with 'fold_column' set to '{}'";
constexpr const char* kRandomSplits = "random splits";
constexpr const char* kStratifiedSplits = "target-based stratified splits";
constexpr const char* kModuloSplits = "module-based splits";

constexpr const char* kAutoMetric = "'auto' (default {} metric)";

// Stopping metrics by the direction in which they improve.
constexpr const char* kLessIsBest[] = {"logloss", "mse", "rmse", "mae", "rmsle", "deviance"};
// Entries of both metric lists are in lower case because ineq_info lowers the metric before it
// compares; an entry with a capital would never match.
constexpr const char* kMoreIsBest[] = {"auc", "aucpr"};
// These wordings describe the change that ends training, so they run against the direction of
// improvement: a logloss, where less is best, stops when it "is greater than or equal to" the
// earlier value.
constexpr const char* kGreaterOrEqual = "is greater than or equal to";
constexpr const char* kLessOrEqual = "is less than or equal to";
constexpr const char* kNoImprovement = "doesn't show improvement compared to";

// Algorithms whose early stopping counts scoring rounds.
constexpr const char* kRoundStopped[] = {"gbm", "drf", "xgboost", "deeplearning"};

// get_params_dict(model).get(name, fallback): every read asks the model again.
py::object parameter(py::handle model, const char* name, py::object fallback = py::none()) {
    // The fallback applies only when the name is absent. A parameter that is present with the
    // value None comes back as None, which is why callers that need a number also pass the result
    // through count.
    return vellix::late(vellix::modules::morvent, "get_params_dict")(model).attr("get")(name, fallback);
}

// A count that is None is not used: 0.
py::object count(py::object value) {
    return value.is_none() ? py::object(py::int_(0)) : value;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes of non-ASCII text would give where char is signed.
std::string lower(py::handle text) {
    std::string s = py::str(text);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Taking the array by reference keeps its length, so lists of different sizes work without a
// separate count. The comparison is between std::string and text, not between pointers.
template <typename Names>
bool listed(const std::string& name, const Names& names) {
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

void strat_init(py::object self, py::object orvo, py::object model, py::object train, py::object valid,
                py::object config) {
    self.attr("_orvo") = orvo;
    self.attr("_model") = model;
    self.attr("_train") = train;
    self.attr("_valid") = valid;
    self.attr("_config") = config;
}

// Starts the mapping that the later steps fill in. A stacked ensemble keeps its fold settings
// under metalearner_ names; they are stored here under the plain keys, so the fold steps need not
// know which kind of model they serve.
py::dict valid_info(py::object model) {
    const bool ensemble = py::str(model.attr("algo")).cast<std::string>() == "stackedensemble";
    py::object fold_column = parameter(model, ensemble ? "metalearner_fold_column" : "fold_column");
    // A fold column that is set arrives as a mapping and is reduced to its column name. An unset
    // one stays falsy and is passed on as it is.
    if (vellix::truthy(fold_column)) fold_column = fold_column["column_name"];
    py::dict info;
    // The result must be a number, since valid_method and valid_fold_assign compare it with 1 and
    // Python raises a TypeError when None is ordered against an int.
    info["nfolds"] = count(parameter(model, ensemble ? "metalearner_nfolds" : "nfolds", py::int_(0)));
    info["fold_assignment"] = parameter(model, ensemble ? "metalearner_fold_assignment" : "fold_assignment");
    info["fold_column"] = fold_column;
    info["valid_used"] = model.attr("_model_json")["output"].attr("get")("validation_metrics");
    info["blending_frame"] = parameter(model, "blending_frame");
    return info;
}

// A fold column is enough by itself, because nfolds can still be 0 then: 0 folds with column
// "site" gives n_folds, and so does nfolds 5 without a column, while nfolds 1 without a column
// gives not_n_folds. The mapping is changed in place and also returned.
py::dict valid_method(py::dict valid_dict) {
    if (py::object(valid_dict["nfolds"]) > py::int_(1) || vellix::truthy(valid_dict["fold_column"])) {
        valid_dict["method"] = kNFolds;
        // valid_strat skips the frame step for folds, so the frame key is set here; the shape key
        // is left out on this path.
        valid_dict["frame"] = py::none();
    } else {
        valid_dict["method"] = kNotNFolds;
    }
    return valid_dict;
}

py::object get_shape(py::object x) {
    if (x.is_none()) return py::str(kUnavailable);
    return x.attr("shape");
}

// The blending frame on the cluster, or None when the model names none or the cluster no longer
// holds it.
py::object blending_frame(py::object self) {
    py::object reference = parameter(self.attr("_model"), "blending_frame");
    if (!vellix::truthy(reference)) return py::none();
    // A mapping is reduced to its name, and any other value serves as the key itself. A mapping
    // without a name yields None and ends the search.
    py::object key = py::isinstance<py::dict>(reference) ? reference.attr("get")("name") : reference;
    if (key.is_none()) return py::none();
    try {
        return self.attr("_orvo").attr("get_frame")(key);
    } catch (py::error_already_set& e) {
        // Ordinary Python errors count as a frame that is not there. KeyboardInterrupt and
        // SystemExit do not derive from Exception, so they still pass through to the caller.
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// The first match wins: validation metrics, then a blending frame that can be fetched, then the
// training data. A model with both validation metrics and a blending frame is therefore reported
// as validated on the validation dataset, and the cluster is not asked.
py::dict valid_strat_frame(py::object self, py::dict valid_dict) {
    if (vellix::truthy(valid_dict["valid_used"])) {
        valid_dict["frame"] = kValidationFrame;
        // get_shape is reached through self, so a Python subclass can replace it. It turns a None
        // frame into "Unavailable" instead of failing on a missing attribute.
        valid_dict["shape"] = self.attr("get_shape")(self.attr("_valid"));
        return valid_dict;
    }
    if (vellix::truthy(valid_dict["blending_frame"])) {
        py::object frame = blending_frame(self);
        if (!frame.is_none()) {
            valid_dict["frame"] = kBlendingFrame;
            valid_dict["shape"] = self.attr("get_shape")(frame);
            return valid_dict;
        }
    }
    // Also reached when a blending frame was named but could not be fetched.
    valid_dict["frame"] = kTrainingFrame;
    valid_dict["shape"] = self.attr("get_shape")(self.attr("_train"));
    return valid_dict;
}

// Replaces the raw assignment with display text. The fold column is tested first because it
// overrides whatever assignment the model names, and the fold count is then taken from the
// training frame instead of the parameter.
py::dict valid_fold_assign(py::object self, py::dict valid_dict) {
    py::object assignment = valid_dict["fold_assignment"];
    // Uses Python equality, so an assignment of None simply compares as unequal to each text.
    auto is = [&](const char* text) { return assignment.equal(py::str(text)); };
    if (vellix::truthy(valid_dict["fold_column"])) {
        py::object fold_col_name = valid_dict["fold_column"];
        valid_dict["fold_assignment"] = vellix::format(kFoldColumnSplits, fold_col_name);
        valid_dict["nfolds"] =
            vellix::late(vellix::modules::morvent, "fold_col_num_folds")(self.attr("_train"), fold_col_name);
    } else if (is("AUTO") || is("Random")) {
        valid_dict["fold_assignment"] = kRandomSplits;
    } else if (is("Stratified")) {
        valid_dict["fold_assignment"] = kStratifiedSplits;
    } else if (is("Modulo")) {
        valid_dict["fold_assignment"] = kModuloSplits;
    } else if (py::object(valid_dict["nfolds"]) > py::int_(1)) {
        valid_dict["fold_assignment"] = kRandomSplits;
    }
    return valid_dict;
}

// Stores the metric in the mapping and returns the same value. For "AUTO" the metric is derived
// from the model category, through the problem type's value, and wrapped in the 'auto' wording.
py::object stopping_metric(py::object self, py::dict valid_dict) {
    py::object model = self.attr("_model");
    valid_dict["stopping_metric"] = parameter(model, "stopping_metric");
    if (py::object(valid_dict["stopping_metric"]).equal(py::str("AUTO"))) {
        py::object category = model.attr("_model_json")["output"]["model_category"];
        py::object problem_type = vellix::late(vellix::modules::morvent, "get_problem_type")(category);
        valid_dict["stopping_metric"] = vellix::format(kAutoMetric, problem_type.attr("value"));
    }
    return valid_dict["stopping_metric"];
}

// Metric names compare without regard to case: "AUC" improves upwards as "auc" does.
py::dict ineq_info(py::dict valid_dict) {
    // The early_stopping key must already be set, since reading a missing key raises a KeyError.
    // When it is falsy, both inequality keys are still written, as None.
    if (!vellix::truthy(valid_dict["early_stopping"])) {
        valid_dict["ineq_str"] = py::none();
        valid_dict["ineq_sign"] = py::none();
        return valid_dict;
    }
    const std::string metric = lower(valid_dict["stopping_metric"]);
    if (listed(metric, kLessIsBest)) {
        valid_dict["ineq_str"] = kGreaterOrEqual;
        valid_dict["ineq_sign"] = "+";
    } else if (listed(metric, kMoreIsBest)) {
        valid_dict["ineq_str"] = kLessOrEqual;
        // The sign goes with the wording: for "AUC" the pair is "is less than or equal to" and
        // "-".
        valid_dict["ineq_sign"] = "-";
    } else {
        // The wrapped 'auto' text from stopping_metric is in neither list, so it gets this
        // wording, which takes no direction.
        valid_dict["ineq_str"] = kNoImprovement;
        valid_dict["ineq_sign"] = "+/-";
    }
    return valid_dict;
}

// A stacked ensemble stops early when its metalearner does: the metalearner's parameters (a JSON
// text) carry the stopping rounds, tolerance and metric.
py::dict ensemble_early_stopping(py::object self, py::dict valid_dict, py::object model) {
    // Set before the first return so that the key exists even when the metalearner has no
    // parameters.
    valid_dict["early_stopping"] = false;
    py::object meta = parameter(model, "metalearner_params");
    if (!vellix::truthy(meta)) return valid_dict;
    py::dict params = py::isinstance<py::dict>(meta) ? py::dict(meta)
                                                     : py::dict(vellix::import_attr("json", "loads")(meta));
    // Copied before the rounds are tested, so the three keys are present, perhaps as None, even
    // when early stopping turns out not to be in force.
    for (const char* key : {"stopping_rounds", "stopping_tolerance", "stopping_metric"})
        valid_dict[key] = params.attr("get")(key);
    py::object rounds = count(valid_dict["stopping_rounds"]);
    if (rounds > py::int_(0)) {
        valid_dict["early_stopping"] = true;
        return self.attr("_ineq_info")(valid_dict);
    }
    return valid_dict;
}

// Branches by algorithm. For glm the early_stopping parameter is passed on as it is, without
// rounds or inequality texts. An algorithm outside all the branches gets the mapping back
// unchanged, with no early_stopping key.
py::dict valid_early_stopping(py::object self, py::dict valid_dict, py::object model) {
    const std::string algo = py::str(model.attr("algo"));
    if (algo == "glm") {
        valid_dict["early_stopping"] = parameter(model, "early_stopping");
        return valid_dict;
    }
    if (algo == "stackedensemble") return ensemble_early_stopping(self, valid_dict, model);
    if (!listed(algo, kRoundStopped)) return valid_dict;

    // Rounds can be found in the parameters or on the model object, and the larger number wins: 0
    // in the parameters and 5 on the model give 5. Both go through count first so that None can be
    // compared.
    py::object stop_rounds_parms = count(parameter(model, "stopping_rounds"));
    py::object stop_rounds_set = count(model.attr("stopping_rounds"));
    py::object stopping_rounds = stop_rounds_set > stop_rounds_parms ? stop_rounds_set : stop_rounds_parms;
    if (stopping_rounds.equal(py::int_(0))) {
        valid_dict["early_stopping"] = false;
    } else {
        // This flag and the metric must be in place before _ineq_info runs below, because it reads
        // both.
        valid_dict["early_stopping"] = true;
        valid_dict["stopping_rounds"] = stopping_rounds;
        valid_dict["stopping_tolerance"] = parameter(model, "stopping_tolerance");
        valid_dict["stopping_metric"] = self.attr("_stopping_metric")(valid_dict);
    }
    return self.attr("_ineq_info")(valid_dict);
}

// The order matters: _valid_info creates the keys, _valid_method sets the method tested next, and
// the fold step reads nfolds and fold_column from the same mapping. Each access to the property
// builds a new mapping and runs the whole chain again.
py::object valid_strat(py::object self) {
    py::object valid_dict = self.attr("_valid_info")(self.attr("_model"));
    valid_dict = self.attr("_valid_method")(valid_dict);
    if (py::object(valid_dict["method"]).equal(py::str(kNotNFolds)))
        valid_dict = self.attr("_valid_strat_frame")(valid_dict);
    valid_dict = self.attr("_valid_fold_assign")(valid_dict);
    return self.attr("_valid_early_stopping")(valid_dict, self.attr("_model"));
}

}  // namespace

PYBIND11_MODULE(morvent, m) {
    m.doc() = "The validation-strategy chapter of an Orvo-3 report.";

    // The functions above look these helpers up by name in this module, so each name has to stay
    // in this list.
    for (const char* name : {"get_params_dict", "fold_col_num_folds", "get_problem_type"})
        m.attr(name) = vellix::import_attr(vellix::modules::orvo3_utils, name);

    py::object base = vellix::import_attr(vellix::modules::context, "ValidationStrategy");
    vellix::Class cls(m, "Orvo3ValidStrat", py::make_tuple(base),
                      "The validation-strategy chapter of an Orvo-3 report.");
    // The steps are registered under the names that valid_strat and the others call through self,
    // so a Python subclass can override a single step. Renaming one here breaks those calls.
    cls.def("__init__", &strat_init, py::arg("orvo"), py::arg("model"), py::arg("train"), py::arg("valid"),
            py::arg("config"), "Keep the client, the model and its frames.")
        .def_property_readonly("valid_strat", &valid_strat, "How the model was validated, for the template.")
        .def_static("_valid_info", &valid_info, py::arg("model"),
                    "Folds, fold column and frames of the model.")
        .def_static("_valid_method", &valid_method, py::arg("valid_dict"),
                    "Whether folds or a frame validated.")
        .def_static("get_shape", &get_shape, py::arg("x"), "A frame's shape, or \"Unavailable\".")
        .def("_valid_strat_frame", &valid_strat_frame, py::arg("valid_dict"), "The frame that validated.")
        .def("_valid_fold_assign", &valid_fold_assign, py::arg("valid_dict"), "How folds were assigned.")
        .def("_valid_early_stopping", &valid_early_stopping, py::arg("valid_dict"), py::arg("model"),
             "Early stopping and its settings.")
        .def("_stopping_metric", &stopping_metric, py::arg("valid_dict"), "The stopping metric as shown.")
        .def_static("_ineq_info", &ineq_info, py::arg("valid_dict"),
                    "How the stopping metric must change for training to stop.");
}
