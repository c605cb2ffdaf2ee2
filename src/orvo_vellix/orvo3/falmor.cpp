// orvo_vellix.orvo3.falmor: the final-model chapter of an Orvo-3 report. Extends
// base.context.FinalModelInterface; reads config.runtime["problem_type"], the model, its JSON
// description and the predictions record (orvo3.tamsel.Orvo3Predictions or its scikit-learn twin).
//
// The scoring history and, for binary models, the ROC, precision-recall, gains and lift charts of
// every split are drawn once, in the constructor, into config.images_dir and recorded in `_plots`.
// Everything else is computed anew whenever a template reads it.
//
// Hooks: the scikit-learn final-model section derives from this class and replaces the data access
// (`_final_model_string`, `_glm_in_final`, `_glm_coef`, `get_gains`, `set_scoring_history_plot`,
// `_confusion_matrix`, ...). `_score_datasets()` gives the score table's columns, one frame of scores
// per split; `get_final_model_scores` joins them into the table, so a section with other datasets
// replaces only that hook. Every member reaches the others through the instance, also from inside the
// constructor, so those replacements are in force while it runs.
//
// One failing chart or table is reported through handle_exception and leaves its placeholder (None,
// or the empty mapping where "nothing to show" is an empty mapping); under hard_asserts it raises. A
// chart whose drawing fails is recorded all the same: it leaves no file, and shows as the missing
// picture under its label.
#include "vellix/py.hpp"

#include "vellix/package/chart_saves.hpp"
#include "vellix/package/section.hpp"
#include "vellix/readable.hpp"

#include <algorithm>
#include <string>

namespace {

// Fixed texts of the chapter.
constexpr const char* kRocTitle = "Receiver Operating Characteristic Curve";
// Adjacent string literals are joined with nothing between them, so each piece of a long text has
// to carry its own trailing space; without it two words would run together in the report.
constexpr const char* kRocDetails =
    "This plot shows the Receiver Operating Characteristic Curve. The area under this curve is called the "
    "AUC. The True Positive Rate (TPR) is the relative fraction of correct positive predictions, and the "
    "False "
    "Positive Rate (FPR) is the relative fraction of incorrect positive predictions. Each point corresponds "
    "to "
    "a classification threshold (e.g., YES if probability >= 0.3 else NO). For each threshold, there is a "
    "unique confusion matrix that represents the balance between TPR and FPR. In general, the most useful "
    "operating points are in the top left corner.";
constexpr const char* kAucprTitle = "Precision-Recall Curve";
constexpr const char* kAucprDetails =
    "This model metric is used to evaluate how well a binary classification model is able to distinguish "
    "between precision recall pairs or points. These values are obtained using different thresholds on a "
    "probabilistic or other continuous-output classifier.";
constexpr const char* kGainsTitle = "Cumulative Gain";
constexpr const char* kGainsDetails =
    "This plot shows the cumulative gains. For example, \"What fraction of all observations of the positive "
    "target class are in the top predicted 1%, 2%, 10%, etc. (cumulative)?\" The gains at 100% are 1.0 by "
    "definition.";
constexpr const char* kLiftTitle = "Cumulative Lift";
constexpr const char* kLiftDetails =
    "This chart shows the cumulative lift. For example, \"How many times more observations of the positive "
    "target class are in the top predicted 1%, 2%, 10%, etc. (cumulative) compared to selecting observations "
    "randomly?\" By definition, the Lift at 100% is 1.0.";
constexpr const char* kScoringHistoryTitle = "Scoring History";
constexpr const char* kScoringHistoryDetails =
    "The scoring history plot shows a model's performance at each iteration point. Typically, the "
    "performance will be worse at the beginning (the left side of the graph) and then improve as the model "
    "training completes and accuracy improves.";
constexpr const char* kScoringHistoryFile = "scoring_history.png";
constexpr const char* kScoringHistoryUnusable = "Could not generate scoring history plot.";
// Filled with the Python error's value. The guard around the whole scoring-history step and the
// drawing step inside it both use this text.
constexpr const char* kScoringHistoryFailed = "Exception occurred when creating score history plot: {}";

constexpr const char* kRocLabel = "AUC: {}";
constexpr const char* kAucprLabel = "AUCPR: {}";
constexpr const char* kFpr = "False Positive Rate";
constexpr const char* kTpr = "True Positive Rate";
constexpr const char* kRecall = "Recall";
constexpr const char* kPrecision = "Precision";
// This name and the two below it are columns looked up in the frame that `get_gains` returns, not
// display texts. A replacement of `get_gains` has to deliver a frame with the same column names.
constexpr const char* kDataFraction = "cumulative_data_fraction";
constexpr const char* kCaptureRate = "cumulative_capture_rate";
constexpr const char* kCumulativeLift = "cumulative_lift";
// Folder part of the `..._relative_path` entries in `_plots`. It is joined with the full file
// name, while the `images` entries hold the name without its extension.
constexpr const char* kRelativeImages = "./images";

constexpr const char* kValidationCm = "Validation Confusion Matrix";
constexpr const char* kCrossValidationCm = "Cross-Validation Confusion Matrix";
constexpr const char* kTestCm = "Test Confusion Matrix";
constexpr const char* kAdditionalCm = "Additional Test ({}) Confusion Matrix";
constexpr const char* kThresholdUnavailable = "unavailable";

constexpr const char* kShapUrl = "https://shap.readthedocs.io/en/latest/";
// Compared with `_final_model_string` in `remove_dict_keys`, so it has to match the display name
// of the algorithm to the letter. If the two differ, the settings of unused GBM distributions stay
// in the parameter tables.
constexpr const char* kGbmName = "Gradient Boosting Machine";
constexpr const char* kUnavailable = "unavailable";
// Assigned by position to the appendix frame, which therefore has to have exactly two columns: the
// parameter first, its value second.
constexpr const char* kAppendixColumns[] = {"Model Parameters (Complete List)", "Values"};
constexpr int kCvColumnsPerTable = 13;
// Default row count of the coefficient table's getter. A property read passes nothing but the
// object, so this is the count the report gets.
constexpr int kCoefficientRows = 10;

// What the report says when one chart or table could not be made.
constexpr const char* kChartFailed = "Failed to draw the {} chart of the {} data";
constexpr const char* kCmChartFailed = "Failed to draw the confusion matrix chart {}";
constexpr const char* kConfusionMatrixFailed = "Failed to build the confusion matrix of the {} data";
constexpr const char* kScoresFailed = "Failed to build the final model's score table";
constexpr const char* kCvTablesFailed = "Failed to build the final model's cross-validation tables";
constexpr const char* kParametersFailed = "Failed to build the final model's parameter table";
constexpr const char* kAppendixFailed = "Failed to build the final model's parameter appendix";
constexpr const char* kConstraintsFailed = "Failed to build the final model's monotonicity constraints table";
constexpr const char* kEarlyStoppingFailed = "Failed to build the final model's early-stopping table";
constexpr const char* kCoefficientsFailed = "Failed to build the final model's coefficient table";

// Kinds of model by algorithm, for the description; anything else is a single model.
constexpr const char* kUnsupervised[] = {"kmeans", "naivebayes", "pca", "glrm", "isofor"};
constexpr const char* kPreprocessing[] = {"word2vec", "aggregator"};

using vellix::ordered_dict;
using vellix::pandas;
using vellix::section::config_of;
using vellix::section::images_path;
using vellix::section::utils;

constexpr vellix::LateNames orvo3_utils{vellix::modules::orvo3_utils};
constexpr vellix::LateNames chart{vellix::modules::kestrin};

using vellix::table_name;
using vellix::section::format_named;

// Draws one chart of the section into `path` with `draw`; a chart that fails is reported to the section's
// logger and leaves no file (see vellix::draw_chart).
template <typename Message, typename Draw>
void draw_chart(py::handle self, Message&& message, py::handle path, Draw&& draw) {
    // `message` is either a finished text or a function that makes one from the error. It is
    // forwarded, so a caller that passes a named function keeps it and can use it again.
    vellix::draw_chart(config_of(self), std::forward<Message>(message), path, std::forward<Draw>(draw),
                       vellix::FailureRecord{vellix::section::logger_of(self)});
}

// Python equality against a plain string, so a model whose `algo` is None or some other type
// simply does not match.
bool algo_is(py::handle model, const char* algo) {
    return py::object(model.attr("algo")).equal(py::str(algo));
}

// Taking the names as `const auto&` keeps the array type, which the range-for needs to know the
// length; as a `const char**` the list could not be walked this way.
bool algo_in(py::handle model, const auto& names) {
    for (const char* name : names)
        if (algo_is(model, name)) return true;
    return false;
}

// "{prefix}{split}.png" with the split made safe for a file name. Distinct splits get distinct names
// (custom_strip adds a hash of the original to any name it had to change), so an additional test set
// named like one of the standard splits never overwrites that split's chart.
py::str chart_file_name(const char* prefix, py::handle split) {
    py::object stem = utils("custom_strip")(split);
    return py::str(std::string(prefix) + py::str(stem).cast<std::string>() + ".png");
}

// The file name without its ".png" extension; a name with any other ending stays whole.
py::str file_stem(py::handle file_name) {
    // The length is tested first because `size() - 4` is unsigned and would wrap for a shorter
    // name, making `compare` throw. "scoring_history.png" has 19 characters and is cut to the 15
    // of "scoring_history".
    std::string text = py::str(file_name);
    if (text.size() >= 4 && text.compare(text.size() - 4, 4, ".png") == 0) text.resize(text.size() - 4);
    return py::str(text);
}

// "train" -> "Train", "cross_validation" -> "Cross_validation": the chart's title.
py::object holdout_title(py::handle split) {
    // Python's `capitalize` also lowers everything after the first letter, so an additional test
    // set named "Q3_Holdout" is titled "Q3_holdout".
    return py::str(split).attr("capitalize")();
}

// "AUC: 0.9" / "AUC: 1.0": the score rounded to four places, written as Python writes a float.
py::str score_label(const char* pattern, py::object score) {
    // The score is turned into a Python float before rounding, so 0.912345 gives "AUC: 0.9123" and
    // an integer 1 gives "AUC: 1.0". A score of None raises TypeError here, before the caller has
    // begun to draw.
    py::object rounded = vellix::builtin("round")(py::float_(score), 4);
    return vellix::format(pattern, rounded);
}

// ---------------------------------------------------------------------------------------------------
// Metric summaries (module function)

// One column named `label`: the score of every metric of the problem type that `prediction` answers,
// rows labelled with the metric name in upper case.
py::object make_metric_summary_frame(py::object prediction, py::object label, py::object problem_type) {
    // Works in two passes: the first finds the metrics this object has, the second asks for their
    // scores. A `prediction` of None has none of the metric methods, so it gives a frame without
    // rows that still carries the column `label`.
    py::list kept;
    for (py::handle name : orvo3_utils("score_function_names")(problem_type)) {
        // Reading the attribute is the test. An error derived from Exception means the metric is
        // not answered; anything else, such as KeyboardInterrupt, is passed on.
        try {
            py::getattr(prediction, name);
            kept.append(name);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    // Scores and row labels are matched by position alone, so the scores have to come back one per
    // kept name and in the same order.
    py::list scores = orvo3_utils("get_function_name_scores")(prediction, kept);
    py::list index;
    // `get_final_model_scores` looks its rows up by the same upper-case spelling. Changing the
    // case here without changing it there would leave the score table without rows.
    for (py::handle name : kept) index.append(py::str(name).attr("upper")());
    py::dict data;
    data[label] = scores;
    return pandas("DataFrame")(data, "index"_a = index);
}

// ---------------------------------------------------------------------------------------------------
// The model's identity

py::object final_model_string(py::object self) {
    return orvo3_utils("get_algo_name")(self.attr("_model"));
}

// Asks the client for one model per key. The order and any repeated keys carry over, so the result
// lines up with the ensemble's own list.
py::list algos_of(py::object orvo, py::iterable keys) {
    py::list names;
    for (py::handle key : keys) names.append(orvo.attr("get_model")(key).attr("algo"));
    return names;
}

// Algorithms of a stacked ensemble's base models, in ensemble order; None for other models. A client
// whose `base_models` cannot be read (TypeError) is asked through the model's actual parameters.
py::object base_model_string(py::object self) {
    py::object model = self.attr("_model");
    if (!algo_is(model, "stackedensemble")) return py::none();
    py::object orvo = self.attr("_orvo");
    // A TypeError raised part of the way through loses nothing: the list being filled lives inside
    // `algos_of`, and the second way starts a new one.
    try {
        return algos_of(orvo, model.attr("base_models"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
    }
    py::object actual = model.attr("actual_params");
    // The entries here are mappings rather than keys, so the name of each is taken out before the
    // models are looked up.
    py::list keys;
    for (py::handle base : actual["base_models"]) keys.append(base["name"]);
    return algos_of(orvo, keys);
}

py::str final_model_type(py::object self) {
    py::object model = self.attr("_model");
    // The ensemble test and the two lists share no algorithm, so the order of these checks does
    // not affect the answer.
    if (algo_is(model, "stackedensemble")) return py::str("stacked ensemble");
    if (algo_in(model, kUnsupervised)) return py::str("unsupervised single model");
    if (algo_in(model, kPreprocessing)) return py::str("preprocessing single model");
    return py::str("single model");
}

py::object num_folds(py::object self) {
    // Read by subscript, so a model whose parameters lack `nfolds` raises here; there is no
    // fallback as in `params_get`.
    return orvo3_utils("get_params_dict")(self.attr("_model"))["nfolds"];
}

py::int_ num_ensemble_models(py::object self) {
    py::object model = self.attr("_model");
    // Returns before the parameters are read, because `base_models` is looked up by subscript
    // below and is expected of an ensemble alone.
    if (!algo_is(model, "stackedensemble")) return py::int_(0);
    py::object params = orvo3_utils("get_params_dict")(model);
    py::list names;
    for (py::handle base : params["base_models"]) names.append(base["name"]);
    return py::int_(py::len(names));
}

py::object problem_type(py::object self) {
    return vellix::section::problem_type_of(self);
}

py::int_ num_classes(py::object self) {
    py::object model = self.attr("_model");
    // `names` and `domains` run in parallel, so the response's position in one finds its classes
    // in the other. With names ["age", "city", "label"] and domains [None, ["a", "b", "c"], ["no",
    // "yes"]], the response "label" is at position 2 and has 2 classes. A response missing from
    // `names` raises.
    py::object response = orvo3_utils("response_col")(model.attr("params"));
    py::object output = model.attr("_model_json")["output"];
    py::object position = output["names"].attr("index")(response);
    py::object domain = output["domains"][position];
    // A numeric column has no domain. The truth test comes first because taking the length of None
    // would raise.
    return py::int_(vellix::truthy(domain) ? py::len(domain) : 0);
}

py::dict details(py::object) {
    py::dict out;
    // The key is present with an empty text, so a reader can look it up without testing for it
    // first.
    out["detailed_params"] = "";
    return out;
}

py::dict ensemble_json(py::object) {
    return py::dict();
}

py::str ensemble_txt_content(py::object) {
    return py::str("");
}

py::object plots(py::object self) {
    // Hands out the mapping itself, not a copy. The constructor creates it as `_plot_dict`, and
    // the drawing methods add their entries by writing into what this property returns, so
    // returning a copy would lose every chart.
    return self.attr("_plot_dict");
}

py::object doc_url_varimp(py::object self) {
    py::object url = orvo3_utils("url_varimp")(self.attr("_orvo"), self.attr("_model"));
    return utils("url_to_template_var")(config_of(self), url);
}

py::object doc_shap_url(py::object self) {
    return utils("url_to_template_var")(config_of(self), kShapUrl);
}

// ---------------------------------------------------------------------------------------------------
// Parameter tables

py::object params_get(py::object self, const char* name, py::object fallback) {
    // The fallback stands in for a missing name only. A parameter that is present with the value
    // None comes back as None, so callers have to allow for both.
    return orvo3_utils("get_params_dict")(self.attr("_model")).attr("get")(name, fallback);
}

// A parameter of the model, or the run's problem type in lower case when the model reports none.
py::object parameter_or_problem_type(py::object self, const char* name) {
    // Missing and None are treated alike here, which is why None is the fallback asked for.
    py::object value = params_get(self, name, py::none());
    if (!value.is_none()) return value;
    py::object kind = self.attr("_problem_type");
    // The problem type may be an enum member or a plain value: `value` is used where it exists,
    // the object itself otherwise. A member whose value is "REGRESSION" gives "regression".
    return py::str(py::getattr(kind, "value", kind)).attr("lower")();
}

py::object glm_family(py::object self) {
    return parameter_or_problem_type(self, "family");
}

py::object gbm_distribution(py::object self) {
    return parameter_or_problem_type(self, "distribution");
}

py::object glm_in_final(py::object self) {
    // The algorithm comes from the JSON description held by the section, not from the model
    // object. The answer has three states, but None and False are both falsy, so the truth tests
    // in `remove_dict_keys` and `glm_coef` treat an ensemble like any other model that is not a
    // GLM.
    py::object algo = self.attr("_orig_model_json")["algo"];
    if (algo.equal(py::str("glm"))) return py::bool_(true);
    if (algo.equal(py::str("stackedensemble"))) return py::none();
    return py::bool_(false);
}

// The parameters without those that do not apply to the model: the frames, r2_stopping, and the
// settings of the GLM families and GBM distributions that the model does not use.
py::object remove_dict_keys(py::object self, py::object parm_dict) {
    // These three go whatever the algorithm; the branches below add the settings that the model's
    // family or distribution leaves without effect.
    std::vector<std::string> dropped = {"training_frame", "validation_frame", "r2_stopping"};
    // At most one branch runs. A GLM of family "tweedie" loses `theta` and keeps both tweedie
    // settings; a GBM with distribution "huber" loses `tweedie_power` and `quantile_alpha` and
    // keeps `huber_alpha`. When no family is reported, the problem type takes its place, matches
    // none of these names, and all the special settings go.
    if (vellix::truthy(self.attr("_glm_in_final"))) {
        const std::string family = py::str(self.attr("glm_family")());
        if (family != "negativebinomial") dropped.push_back("theta");
        if (family != "tweedie") {
            dropped.push_back("tweedie_variance_power");
            dropped.push_back("tweedie_link_power");
        }
    } else if (py::object(self.attr("_final_model_string")).equal(py::str(kGbmName))) {
        const std::string distribution = py::str(self.attr("gbm_distribution")());
        if (distribution != "tweedie") dropped.push_back("tweedie_power");
        if (distribution != "quantile") dropped.push_back("quantile_alpha");
        if (distribution != "huber") dropped.push_back("huber_alpha");
    }
    // The result is a new mapping in the order of the old one, and the mapping passed in stays
    // unchanged.
    py::dict out;
    for (py::handle key : parm_dict) {
        // The type test has to come first, since casting a key that is not text to a C++ string
        // would throw. Such a key is kept.
        const bool drop = py::isinstance<py::str>(key) &&
                          std::find(dropped.begin(), dropped.end(), key.cast<std::string>()) != dropped.end();
        if (!drop) out[key] = parm_dict[key];
    }
    return out;
}

// The model's parameters of one set ("gridable_dict" or "all_dict") as a two-column frame.
py::object parameter_frame(py::object self, const char* which) {
    py::object model = self.attr("_model");
    py::object params = orvo3_utils("model_params_type_dict")(model)[which];
    // The id is added before the filter runs, and no rule in `remove_dict_keys` drops it, so it
    // appears in the tunable set as well as in the complete one.
    params["model_id"] = model.attr("model_id");
    // Called by keyword, so a derived class that replaces `remove_dict_keys` has to keep the
    // parameter name `parm_dict`.
    py::object kept = self.attr("remove_dict_keys")("parm_dict"_a = params);
    // The helper takes a list of parameter sets; the final model is passed as a list of one.
    py::list tables;
    tables.append(kept);
    return orvo3_utils("model_parameters_table")(
        "table"_a = tables, "model_name"_a = self.attr("_final_model_string"), "num_post_fix"_a = false);
}

py::dict final_model_desc(py::object self) {
    // Fetched outside the guard, so a section without usable settings raises instead of being
    // reported as a failed table.
    py::object config = config_of(self);
    py::dict out;
    out["overview"] = vellix::section::guarded(self, kParametersFailed, [&] {
        return utils("format_table")(parameter_frame(self, "gridable_dict"), config,
                                     "table_name"_a = table_name("FINAL_MODEL_PARAMETERS"));
    });
    // Set outside the guarded step, so both keys exist even when the parameter table failed and
    // "overview" holds None.
    out["base_learners"] = py::dict();
    return out;
}

py::object final_model_appdx(py::object self) {
    py::object config = config_of(self);
    return vellix::section::guarded(self, kAppendixFailed, [&] {
        py::object frame = parameter_frame(self, "all_dict");
        // Replaces the headings by position. pandas raises when the count is not two, and the
        // guard then reports the appendix as failed.
        frame.attr("columns") = py::make_tuple(kAppendixColumns[0], kAppendixColumns[1]);
        return format_named(frame, config, "FINAL_MODEL_PARAMETERS_APPDX");
    });
}

py::object monotonicity_constraints(py::object self) {
    py::object config = config_of(self);
    return vellix::section::guarded(
        self, kConstraintsFailed,
        [&]() -> py::object {
            // The default covers a model without the attribute; the truth test below it covers
            // None and an empty mapping. All three end in the same empty mapping that a failure
            // leaves, but without a report.
            py::object constraints = py::getattr(self.attr("_model"), "monotone_constraints", py::none());
            if (!vellix::truthy(constraints)) return py::dict();
            // The two lists are filled in step, so row i of both columns belongs to one feature:
            // {"age": 1, "income": -1} becomes the rows age, 1 and income, -1.
            py::list features, values;
            for (py::handle item : constraints.attr("items")()) {
                features.append(item[py::int_(0)]);
                values.append(item[py::int_(1)]);
            }
            py::dict columns;
            columns["Feature"] = features;
            columns["Constraint"] = values;
            return utils("format_table")(pandas("DataFrame")(columns), config,
                                         "table_name"_a = table_name("FINAL_MODEL_MONOTONICITY_CONSTRAINTS"));
        },
        py::dict());
}

py::object glm_early_stop_tbl(py::object self) {
    py::object config = config_of(self);
    return vellix::section::guarded(self, kEarlyStoppingFailed, [&] {
        py::list names, values;
        for (const char* name : {"early_stopping", "max_active_predictors"}) {
            names.append(name);
            // A parameter the model does not have shows as "unavailable". One that is present with
            // None is handed to the cell formatter as None.
            values.append(vellix::setting_cell(py::str(name), params_get(self, name, py::str(kUnavailable))));
        }
        py::dict columns;
        columns["GLM Parameters"] = names;
        // The object dtype keeps the cells as they are. Left to infer a type, pandas could turn an
        // integer that stands beside a float into a float.
        columns["Values"] = pandas("Series")(values, "dtype"_a = "object");
        return utils("format_table")(pandas("DataFrame")(columns), config,
                                     "table_name"_a = table_name("FINAL_MODEL_EARLY_STOPPING"));
    });
}

py::object is_dart_booster(py::object self) {
    // Gives None instead of False, so test the result for truth rather than comparing it with
    // False. A model without a `booster` parameter takes the same way out.
    if (params_get(self, "booster", py::none()).equal(py::str("dart"))) return py::bool_(true);
    return py::none();
}

// ---------------------------------------------------------------------------------------------------
// GLM coefficients

// The coefficient table, largest absolute coefficient first; None when the model is no GLM.
py::object glm_coef(py::object self) {
    // Both coefficient tables come through here, so this one test decides that a model other than
    // a GLM shows neither of them.
    if (!vellix::truthy(self.attr("_glm_in_final"))) return py::none();
    // The table inside the description has to be a client table object with `as_data_frame`. A
    // description decoded from plain JSON text would not do for a GLM.
    py::object table = self.attr("_orig_model_json")["output"]["coefficients_table"].attr("as_data_frame")();
    return vellix::largest_first(table, "coefficients");
}

py::object glm_coef_table_orvo(py::object self, int num_rows) {
    py::object config = config_of(self);
    return vellix::section::guarded(self, kCoefficientsFailed, [&]() -> py::object {
        // Called through the instance, so a derived class that replaces `_glm_coef` changes this
        // table and the appendix together. None means there is nothing to show and is returned
        // without a report.
        py::object coefficients = self.attr("_glm_coef")();
        if (coefficients.is_none()) return py::none();
        // The rows arrive with the largest absolute coefficient first, so the head holds the
        // strongest ones. A model with fewer than `num_rows` coefficients shows all it has.
        return utils("format_table")(coefficients.attr("head")(num_rows), config,
                                     "table_name"_a = table_name("FINAL_MODEL_GLM_COEF"));
    });
}

// Every coefficient, for the appendix: the table alone.
py::object glm_coef_appdx_orvo(py::object self) {
    py::object config = config_of(self);
    return vellix::section::guarded(self, kCoefficientsFailed, [&]() -> py::object {
        py::object coefficients = self.attr("_glm_coef")();
        if (coefficients.is_none()) return py::none();
        return format_named(coefficients, config, "FINAL_MODEL_GLM_COEF_APPDX");
    });
}

py::object glm_coef_table(py::object self) {
    // Reading this property runs the getter of `_glm_coef_table_orvo` with its default row count
    // and formats the table again on each read.
    return self.attr("_glm_coef_table_orvo");
}

py::object glm_coef_appdx(py::object self) {
    return self.attr("_glm_coef_appdx_orvo");
}

// ---------------------------------------------------------------------------------------------------
// Confusion matrices

py::object first_key(py::handle mapping) {
    // An empty mapping raises StopIteration, here and in `first_value`. Both take the first pair
    // in iteration order, so on an unchanged mapping the key and the value belong together.
    return py::iter(mapping).attr("__next__")();
}

py::object first_value(py::handle mapping) {
    return py::iter(mapping.attr("values")()).attr("__next__")();
}

// The confusion matrix of one metrics object with a first column "Labels": the actual classes, then
// the totals row. A binary matrix without a threshold is the client's default one (maximum F1).
py::object get_cm(py::object self, py::object stats, py::object threshold) {
    if (vellix::is_problem_type(self.attr("_problem_type"), "BINARY")) {
        // None is not passed on as a threshold; the argument is left out so that the client uses
        // its own default.
        py::object cm = threshold.is_none() ? stats.attr("confusion_matrix")()
                                            : stats.attr("confusion_matrix")("thresholds"_a = threshold);
        // For a binary model the client returns an object that wraps the table, so `.table` comes
        // first. The other branch gets the table directly.
        py::object frame = cm.attr("table").attr("as_data_frame")();
        py::dict renamed;
        // The class names already stand in a column whose heading is empty; renaming it gives both
        // branches the same first column, which `cm_info` relies on.
        renamed[""] = "Labels";
        return frame.attr("rename")("columns"_a = renamed);
    }
    // Outside binary problems the threshold is ignored, and the frame has no column naming its
    // rows, so one is built from the column headings.
    py::object frame = stats.attr("confusion_matrix")().attr("as_data_frame")();
    py::list columns(frame.attr("columns"));
    py::list labels;
    // The last two columns are not classes. Columns A, B, C, Error, Rate give the labels A, B, C
    // and then "Total", four labels for three class rows and the totals row. Writing `i + 2 < len`
    // avoids the unsigned wrap that `len - 2` would have with fewer than two columns.
    for (py::size_t i = 0; i + 2 < py::len(columns); ++i) labels.append(columns[i]);
    labels.append("Total");
    py::dict first;
    first["Labels"] = labels;
    py::list parts;
    parts.append(pandas("DataFrame")(first));
    parts.append(frame);
    // With axis=1 pandas pairs rows by index, not by position. The labels are numbered from 0, so
    // the client's frame has to be numbered the same way; otherwise rows would be padded with
    // missing values.
    return pandas("concat")(parts, "axis"_a = 1);
}

// Draws the class-by-class counts (no totals row, no "Labels", "Error" and "Rate" columns).
py::object cm_info(py::object self, py::object cm, py::object filename) {
    py::object path = images_path(self, filename);
    // Signed lengths, so the subtractions below cannot wrap around on an empty frame.
    const auto rows = static_cast<Py_ssize_t>(py::len(cm));
    const auto columns = static_cast<Py_ssize_t>(py::len(cm.attr("columns")));
    // The slices are half-open. A binary matrix has 3 rows and the 5 columns Labels, no, yes,
    // Error, Rate; rows 0 to 1 and columns 1 to 2 remain, a 2 by 2 block. Three classes give 4
    // rows and 6 columns, of which a 3 by 3 block remains.
    py::object counts =
        cm.attr("iloc")[py::make_tuple(py::slice(0, rows - 1, 1), py::slice(1, columns - 2, 1))];
    draw_chart(self, vellix::format(kCmChartFailed, filename), path,
               [&] { chart("plot_cm")("output_path"_a = path, "cm"_a = counts); });
    // Runs whether or not the drawing succeeded, because `draw_chart` deals with a failed drawing
    // itself.
    return utils("image_path_to_template_var")(path, config_of(self), "width"_a = 140);
}

py::object get_cm_dict_values(py::object self, py::object performance, py::object split_string,
                              py::object info, py::object threshold) {
    // One frame serves both the picture and the table, so the two cannot disagree. The picture
    // drops the totals and error columns in `cm_info`; the table shows them.
    py::object frame = self.attr("get_cm")(performance, threshold);
    py::object image = self.attr("_cm_info")(frame, chart_file_name("cm_", split_string));
    py::object table = utils("format_table")(frame, config_of(self),
                                             "table_name"_a = table_name("FINAL_MODEL_CONFUSION_MATRIX"));
    py::object out = ordered_dict();
    out["image"] = image;
    out["cm"] = table;
    out["info"] = info;
    return out;
}

// The threshold of a threshold mapping as display text: "argmax" as it stands, "unavailable" when
// there is none, a number through config.float_format.
py::object format_threshold(py::object self, py::object threshold_dict) {
    // Text is tested first because a numeric format could not take it, then None, and what is left
    // is a number. With a float format of "{:.4f}", 0.41237 becomes "0.4124".
    py::object value = first_value(threshold_dict);
    if (py::isinstance<py::str>(value)) return value;
    if (value.is_none()) return py::str(kThresholdUnavailable);
    return config_of(self).attr("float_format").attr("format")(value);
}

// One split's entry of `_confusion_matrix`, stored under `split`; a split that fails is reported and
// left out.
void add_cm(py::object self, py::object out, py::object split, py::object title, py::object performance,
            const char* threshold_property) {
    py::object entry = vellix::section::guarded(self, vellix::format(kConfusionMatrixFailed, split), [&] {
        // Read by attribute name inside the guard, so a threshold that cannot be fetched costs
        // this split alone and a derived class's property is used.
        py::object thresholds = self.attr(threshold_property);
        // The tuple holds, in this order, the title, the name under which the threshold is filed,
        // the threshold as text, and the split. Readers depend on the positions.
        py::tuple info =
            py::make_tuple(title, first_key(thresholds), self.attr("format_threshold")(thresholds), split);
        // The matrix gets the raw threshold; the formatted text is for display. When the raw value
        // is None, the text says "unavailable" while a binary matrix uses the client's default
        // threshold.
        return self.attr("get_cm_dict_values")(performance, split, info, first_value(thresholds));
    });
    if (!entry.is_none()) out[split] = entry;
}

py::object confusion_matrix(py::object self) {
    py::object out = ordered_dict();
    py::object record = self.attr("_predictions");
    py::object validation = record.attr("validation_performance");
    if (!validation.is_none())
        add_cm(self, out, py::str("validation"), py::str(kValidationCm), validation, "valid_cm_threshold");
    // Asked with `get`, so a model trained without cross-validation, whose description may lack
    // the key, passes through as None and is skipped.
    py::object cv = self.attr("_model").attr("_model_json")["output"].attr("get")("cross_validation_metrics");
    if (vellix::truthy(cv))
        add_cm(self, out, py::str("cross validation"), py::str(kCrossValidationCm), cv, "cv_cm_threshold");
    py::object test = record.attr("test_performance");
    if (!test.is_none()) add_cm(self, out, py::str("test"), py::str(kTestCm), test, "test_cm_threshold");
    // The performance objects are read only after the record is known to have additional sets.
    if (!record.attr("additional_testsets").is_none()) {
        for (py::handle item : record.attr("additional_testsets_performance").attr("items")()) {
            py::object key = item[py::int_(0)];
            // Additional sets have no threshold of their own: they are cut at the test split's,
            // which keeps their matrices comparable with the test matrix.
            add_cm(self, out, key, vellix::format(kAdditionalCm, key), item[py::int_(1)],
                   "test_cm_threshold");
        }
    }
    return out;
}

py::object valid_cm_threshold(py::object self) {
    // The record offers this mapping through a method. Calling it here, as the two properties
    // below do for theirs, lets `add_cm` read any of them by name as a plain attribute.
    return self.attr("_predictions").attr("valid_cm_threshold")();
}

py::object cv_cm_threshold(py::object self) {
    return self.attr("_predictions").attr("cv_cm_threshold")();
}

py::object test_cm_threshold(py::object self) {
    return self.attr("_predictions").attr("test_cm_threshold")();
}

// ---------------------------------------------------------------------------------------------------
// Score tables

// The score table's columns, one per split in column order: each the split's scores by upper-case
// metric name (make_metric_summary_frame). The training column always stands, scored or not; the other
// splits only where the run has them.
py::list score_datasets(py::object self) {
    py::object record = self.attr("_predictions");
    py::object kind = self.attr("_problem_type");
    // Fetched from the Python module by name instead of being called directly in C++, so a
    // function put in its place in the module is used.
    py::object summary = vellix::late(vellix::modules::falmor, "make_metric_summary_frame");

    py::object train = record.attr("train_performance");
    py::object validation = record.attr("validation_performance");
    // Read by subscript, so the key has to exist. An empty value leaves the column out.
    py::object cv = self.attr("_model").attr("_model_json")["output"]["cross_validation_metrics"];
    py::object test = record.attr("test_performance");

    py::list columns;
    // Added without a test: with no training performance the summary is a column without rows, and
    // the left join later shows it as empty.
    columns.append(summary(train, "training", kind));
    if (vellix::truthy(validation)) columns.append(summary(validation, "validation", kind));
    if (vellix::truthy(cv)) columns.append(summary(cv, "cross validation", kind));
    if (vellix::truthy(test)) columns.append(summary(test, "test", kind));
    if (vellix::truthy(record.attr("additional_testsets"))) {
        for (py::handle item : record.attr("additional_testsets_performance").attr("items")())
            columns.append(summary(item[py::int_(1)], item[py::int_(0)], kind));
    }
    return columns;
}

// Scores per metric (rows) and split (columns, from `_score_datasets`). The rows are every metric of
// the problem type that at least one split answers, so a split without scores (no training
// performance, say) shows an empty column instead of taking the other splits' rows with it.
py::object get_final_model_scores(py::object self) {
    py::object config = config_of(self);
    return vellix::section::guarded(self, kScoresFailed, [&] {
        py::list columns(self.attr("_score_datasets")());
        // Called inside the guard, so an error while the splits are being scored is reported as a
        // failed score table.
        py::list rows;
        for (py::handle name : orvo3_utils("score_function_names")(self.attr("_problem_type"))) {
            py::object upper = py::str(name).attr("upper")();
            // One split that has the metric is enough, and the break keeps the row from being
            // added twice. If training answers AUC and LOGLOSS and validation only AUC, both rows
            // stand and validation's LOGLOSS is missing. Row order follows the problem type's
            // metric list, not the splits.
            for (py::handle column : columns)
                if (vellix::truthy(column.attr("index").attr("__contains__")(upper))) {
                    rows.append(upper);
                    break;
                }
        }
        // Starts as a frame with rows and no columns. Each left join adds one split while keeping
        // these rows and their order, and fills in a missing value where the split has no such
        // metric.
        py::object scores = pandas("DataFrame")("index"_a = pandas("Index")(rows, "dtype"_a = "object"));
        for (py::handle column : columns) scores = scores.attr("join")(column, "how"_a = "left");
        // The index is named before it is turned into a column; without that step pandas would
        // head the column "index".
        scores = scores.attr("rename_axis")("scorer").attr("reset_index")();
        return format_named(scores, config, "FINAL_MODEL_PERFORMANCE");
    });
}

// The model's cross-validation summary: metric names as the client writes them, "cv mean",
// "std. error" and one "cv_<fold>" column per fold, rounded to four places; None without one.
py::object format_cv_perf_table(py::object self) {
    py::object summary = self.attr("_model").attr("cross_validation_metrics_summary")();
    if (summary.is_none()) return py::none();
    py::object table = summary.attr("as_data_frame")();
    py::dict renamed;
    renamed[""] = "metric";
    renamed["mean"] = "cv mean";
    renamed["sd"] = "std. error";
    table = table.attr("rename")("columns"_a = renamed);
    py::list names;
    for (py::handle column : table.attr("columns")) {
        std::string name = py::str(column);
        // Fold columns lose their ending, so "cv_1_valid" (10 characters) becomes "cv_1". The
        // length test guards the unsigned subtraction, as in `file_stem`.
        if (name.size() >= 6 && name.compare(name.size() - 6, 6, "_valid") == 0) name.resize(name.size() - 6);
        names.append(py::str(name));
    }
    // Headings are replaced by position. The list has one name per column, including those that
    // needed no change, so the lengths agree.
    table.attr("columns") = names;
    py::object metrics = orvo3_utils("score_function_names")(self.attr("_problem_type"));
    // Compares the client's own spelling with the metric list, before any change of case. Rows for
    // metrics that do not belong to the problem type disappear here.
    table = table[table["metric"].attr("isin")(metrics)];
    // pd.concat([table.iloc[:, :1], table.iloc[:, 1:].astype("float64").round(4)], axis=1)
    py::object all_rows = vellix::whole();
    // The metric names are split off because converting the whole frame to float64 would fail on
    // text. Both parts come from the same filtered frame and share its index, so joining them side
    // by side restores the rows, with 0.123456 now 0.1235.
    py::list parts;
    parts.append(
        table.attr("iloc")[py::make_tuple(all_rows, py::slice(py::none(), py::int_(1), py::none()))]);
    parts.append(table.attr("iloc")[py::make_tuple(all_rows, py::slice(py::int_(1), py::none(), py::none()))]
                     .attr("astype")("float64")
                     .attr("round")(4));
    return pandas("concat")(parts, "axis"_a = 1);
}

py::object cv_perf_dict(py::object self) {
    py::object config = config_of(self);
    return vellix::section::guarded(
        self, kCvTablesFailed,
        [&]() -> py::object {
            py::object table = self.attr("format_cv_perf_table")();
            // A model without a summary gives the same empty mapping as a failure, but nothing is
            // reported.
            if (table.is_none()) return py::dict();
            return utils("create_multiple_tables")("orig_table"_a = table,
                                                   "num_cols_per_table"_a = kCvColumnsPerTable,
                                                   "template_formatted"_a = true, "config"_a = config);
        },
        py::dict());
}

// ---------------------------------------------------------------------------------------------------
// Performance charts

py::object get_gains(py::object, py::object performance) {
    // Asked through the instance by both the gains and the lift chart, so a replacement that
    // returns a frame with the same columns feeds both. None means the split gets neither chart.
    py::object table = performance.attr("gains_lift")();
    if (table.is_none()) return py::none();
    return table.attr("as_data_frame")();
}

py::object get_auc_plot(py::object self, py::object performance, py::object split_label) {
    py::object tprs = performance.attr("tprs");
    py::object fprs = performance.attr("fprs");
    // None tells `set_performance_plots` that there is no curve for this split, and the split is
    // then left out without a report.
    if (tprs.is_none()) return py::none();
    // Made before `draw_chart` starts. An error in `auc()` therefore reaches the guard in
    // `set_performance_plots` and the split is left out, whereas an error inside the drawing is
    // handled there and the file name is still returned.
    py::str label = score_label(kRocLabel, performance.attr("auc")());
    py::dict columns;
    columns[kFpr] = fprs;
    columns[kTpr] = tprs;
    py::str file_name = chart_file_name("roc_", split_label);
    py::object path = images_path(self, file_name);
    draw_chart(self, vellix::format(kChartFailed, "roc", split_label), path, [&] {
        chart("plot_roc_curve")(pandas("DataFrame")(columns), kFpr, kTpr, holdout_title(split_label), path,
                                label);
    });
    // The bare file name, not the path: the caller needs it both for the relative path and for the
    // key of the image.
    return file_name;
}

// Drawn when the metrics object has a precision-recall AUC and a "precision" column of thresholds.
py::object get_aucpr_plot(py::object self, py::object performance, py::object split_label) {
    // Used purely as a test; the attribute is fetched again for the label. An object without this
    // metric counts as having no curve, not as a failure.
    try {
        py::getattr(performance, "aucpr");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
    // Recall and precision are read from the same threshold table, so entry i of both belongs to
    // one threshold and the points of the curve pair up.
    py::object table = performance.attr("_metric_json")["thresholds_and_metric_scores"];
    py::object recall = table["recall"];
    py::object precision = table["precision"];
    if (precision.is_none()) return py::none();
    py::str label = score_label(kAucprLabel, performance.attr("aucpr")());
    py::dict columns;
    columns[kPrecision] = precision;
    columns[kRecall] = recall;
    py::str file_name = chart_file_name("precision_recall_curve_", split_label);
    py::object path = images_path(self, file_name);
    draw_chart(self, vellix::format(kChartFailed, "aucpr", split_label), path, [&] {
        chart("plot_aucpr_curve")(pandas("DataFrame")(columns), kRecall, kPrecision,
                                  holdout_title(split_label), path, label);
    });
    return file_name;
}

py::object gains_or_lift_plot(py::object self, py::object performance, py::object split_label,
                              const char* kind, const char* prefix, const char* plot, const char* column) {
    // Both charts use the same frame and the same horizontal axis and differ in the column drawn.
    // If the first 10% of the rows hold 40% of the positives, the capture rate there is 0.4 and
    // the lift 0.4 / 0.1 = 4.
    py::object table = self.attr("get_gains")(performance);
    if (table.is_none()) return py::none();
    py::str file_name = chart_file_name(prefix, split_label);
    py::object path = images_path(self, file_name);
    draw_chart(self, vellix::format(kChartFailed, kind, split_label), path,
               [&] { chart(plot)(table, kDataFraction, column, holdout_title(split_label), path); });
    return file_name;
}

py::object get_gains_plot(py::object self, py::object performance, py::object split_label) {
    return gains_or_lift_plot(self, performance, split_label, "gains", "gains_", "plot_gains", kCaptureRate);
}

py::object get_lift_plot(py::object self, py::object performance, py::object split_label) {
    return gains_or_lift_plot(self, performance, split_label, "lift", "lift_", "plot_lift", kCumulativeLift);
}

// Draws one kind of chart for every split with a performance object and records the drawn files.
// A chart whose drawing fails is recorded all the same (the drawing member reports it and its file is
// gone); a split whose drawing member fails before it draws is reported and left out. The other splits
// and kinds are drawn.
void set_performance_plots(py::object self, py::object plot_function, py::object performance_name,
                           py::object performance_description, py::object performance_details) {
    py::object record = self.attr("_predictions");
    py::list performances, labels;
    // The left name is read from the predictions record; the right one is the label used in file
    // names, titles and the keys of `_plots`. Here it is "cross_validation" with an underscore,
    // while the confusion matrices and score table say "cross validation".
    const char* splits[][2] = {{"train_performance", "train"},
                               {"cv_performance", "cross_validation"},
                               {"validation_performance", "validation"},
                               {"test_performance", "test"}};
    for (const auto& [attribute, label] : splits) {
        // Performances and labels are filled in step, and the loop below pairs them by position,
        // so an addition to one list needs its counterpart in the other. Missing performances are
        // added too and skipped later.
        performances.append(record.attr(attribute));
        labels.append(label);
    }
    if (vellix::truthy(record.attr("additional_testsets"))) {
        for (py::handle item : record.attr("additional_testsets_performance").attr("items")()) {
            labels.append(item[py::int_(0)]);
            performances.append(item[py::int_(1)]);
        }
    }

    py::object plot_dict = self.attr("_plots");
    for (py::size_t i = 0; i < py::len(labels); ++i) {
        py::object performance = performances[i];
        py::object label = labels[i];
        if (!vellix::truthy(performance)) continue;
        // The guard sits inside the loop, so an error costs one split and the loop goes on to the
        // next. `plot_function` is called with the performance and the label by position.
        py::object file_name =
            vellix::section::guarded(self, vellix::format(kChartFailed, performance_name, label),
                                     [&] { return plot_function(performance, label); });
        // Covers both a split that has nothing to draw and one whose drawing member failed; either
        // way no entry is written for it.
        if (!vellix::truthy(file_name)) continue;
        // The entry is created with the first file, so a kind of chart that no split could provide
        // has no key in `_plots`. A later call with the same name adds to the existing entry,
        // whose description and details stay.
        py::object entry = plot_dict.attr("get")(performance_name);
        if (entry.is_none()) {
            entry = py::dict("desc"_a = performance_description, "details"_a = performance_details,
                             "images"_a = ordered_dict());
        }
        // For the label "train" and the file "roc_train.png" this sets the key
        // "train_relative_path" to the file under ./images, and the next statement sets
        // images["train"] to "roc_train".
        entry[vellix::format("{}_relative_path", label)] =
            vellix::os_path("join")(kRelativeImages, file_name);
        entry["images"][label] = file_stem(file_name);
        // Needed for a newly made entry, which is not yet part of the mapping; for an existing one
        // it stores the same object again.
        plot_dict[performance_name] = entry;
    }
}

// ---------------------------------------------------------------------------------------------------
// Scoring history

// The history's columns to draw: (metric, x column, y column or columns).
py::tuple scoring_history_series(py::object self, py::object history) {
    py::list columns(history.attr("columns"));
    // A history with an "objective" column is drawn by that column against the iterations,
    // whatever the problem type.
    if (columns.contains("objective")) return py::make_tuple("objective", "iterations", "objective");
    py::str metric(vellix::is_problem_type(self.attr("_problem_type"), "REGRESSION") ? "rmse" : "logloss");
    // Python's `in` applied to text, so the test looks for the metric anywhere in the heading:
    // "training_rmse" and "validation_rmse" both match "rmse" and are drawn as two lines.
    py::object contains = vellix::import_attr("operator", "contains");
    py::list wanted;
    for (py::handle column : columns)
        if (vellix::truthy(contains(column, metric))) wanted.append(column);
    return py::make_tuple(metric, "number_of_trees", wanted);
}

void set_scoring_history_plot(py::object self) {
    // Takes the error and builds the text from its value. It is passed to the guard and to
    // `draw_chart`, so a failure reads the same wherever it happens.
    auto message = [](py::error_already_set& e) { return vellix::format(kScoringHistoryFailed, e.value()); };
    vellix::section::guarded(self, message, [&]() -> py::object {
        py::object history = self.attr("_model").attr("score_history")();
        if (history.is_none()) return py::none();
        py::tuple series = scoring_history_series(self, history);
        py::object metric = series[0], x = series[1], y = series[2];
        py::list columns(history.attr("columns"));
        // Checks that the columns chosen exist before anything is drawn. `y` is a single name for
        // the objective and a list for the other metrics, hence the two branches.
        bool usable = columns.contains(x);
        if (py::isinstance<py::list>(y)) {
            for (py::handle name : y) usable = usable && columns.contains(name);
        } else {
            usable = usable && columns.contains(y);
        }
        // An unusable history is a warning rather than an error, and `_plots` gets no
        // "scoring_history" entry.
        if (!usable) {
            self.attr("_logger").attr("warning")(kScoringHistoryUnusable);
            return py::none();
        }
        py::object path = images_path(self, py::str(kScoringHistoryFile));
        draw_chart(self, message, path, [&] {
            chart("plot_performance")(history, x, y, kScoringHistoryTitle, "-o", path, "label"_a = py::none(),
                                      "y_label"_a = metric);
        });
        py::dict images;
        // Always under "validation", whichever series were drawn.
        images["validation"] = file_stem(py::str(kScoringHistoryFile));
        // Replaces the whole entry, so calling the method again does not accumulate images as
        // `set_performance_plots` does.
        self.attr("_plots")["scoring_history"] = py::dict(
            "desc"_a = kScoringHistoryTitle, "details"_a = kScoringHistoryDetails, "images"_a = images);
        return py::none();
    });
}

// ---------------------------------------------------------------------------------------------------
// Construction

void final_model_init(py::object self, py::object orvo, py::object config, py::object model,
                      py::object predictions, py::object logger, py::object model_json) {
    // All the attributes are set before the first chart is drawn. The drawing methods read the
    // logger, settings, model, record and chart mapping from the object, so moving a drawing call
    // up would make it fail on a missing attribute.
    self.attr("_logger") = logger;
    self.attr("_orvo") = orvo;
    self.attr("_config") = config;
    self.attr("_model") = model;
    self.attr("_orig_model_json") = model_json;
    // A description passed by the caller wins. Without one the model's own is used if it has one;
    // otherwise the attribute stays None and reading the algorithm from it raises.
    if (model_json.is_none() && py::hasattr(model, "_model_json"))
        self.attr("_orig_model_json") = model.attr("_model_json");
    self.attr("_predictions") = predictions;
    // Has to exist before the first drawing call, because `_plots` has no storage of its own and
    // returns this mapping.
    self.attr("_plot_dict") = ordered_dict();

    self.attr("set_scoring_history_plot")();
    // The four curves below need a positive and a negative class, so other problem types end here
    // with the scoring history as their one chart.
    if (!vellix::is_problem_type(self.attr("_problem_type"), "BINARY")) return;
    // The drawing method is fetched from the instance and passed on already bound, so a derived
    // class's version is the one called for each split.
    self.attr("set_performance_plots")(self.attr("get_auc_plot"), "roc", kRocTitle, kRocDetails);
    self.attr("set_performance_plots")(self.attr("get_aucpr_plot"), "aucpr", kAucprTitle, kAucprDetails);
    self.attr("set_performance_plots")(self.attr("get_gains_plot"), "gains", kGainsTitle, kGainsDetails);
    self.attr("set_performance_plots")(self.attr("get_lift_plot"), "lift", kLiftTitle, kLiftDetails);
}

}  // namespace

PYBIND11_MODULE(falmor, m) {
    m.doc() = "The final-model chapter of an Orvo-3 report.";

    // `score_datasets` fetches this function from the module under this name, so renaming it here
    // would break the score table.
    m.def("make_metric_summary_frame", &make_metric_summary_frame, py::arg("prediction"), py::arg("label"),
          py::arg("problem_type"), "The scores of one performance object: one column, a row per metric.");

    py::object base = vellix::import_attr(vellix::modules::context, "FinalModelInterface");
    vellix::Class cls(m, "Orvo3FinalModel", py::make_tuple(base),
                      "The final-model chapter of an Orvo-3 report: description, parameters, coefficients, "
                      "confusion matrices, scores and performance charts.");
    cls.def("__init__", &final_model_init, py::arg("orvo"), py::arg("config"), py::arg("model"),
            py::arg("predictions"), py::arg("logger"), py::arg("model_json") = py::none(),
            "Keep the model and the predictions record; draw the scoring history and the performance charts.")
        .def_property_readonly("_final_model_string", &final_model_string, "Display name of the algorithm.")
        .def_property_readonly("_base_model_string", &base_model_string,
                               "Algorithms of a stacked ensemble's base models, or None.")
        .def_property_readonly("_final_model_type", &final_model_type, "The kind of model.")
        .def_property_readonly("_num_folds", &num_folds, "Number of cross-validation folds.")
        .def_property_readonly("_num_ensemble_models", &num_ensemble_models,
                               "Number of base models; 0 unless a stacked ensemble.")
        .def_property_readonly("_final_model_desc", &final_model_desc,
                               "The table of the tunable parameters, and the (empty) base learners.")
        .def_property_readonly("_glm_in_final", &glm_in_final,
                               "True for a GLM, None for a stacked ensemble, False otherwise.");
    // The top-coefficient table's getter takes the number of rows; read as a property it shows 10.
    py::cpp_function coef_getter(&glm_coef_table_orvo, py::name("_glm_coef_table_orvo"), py::arg("self"),
                                 py::arg("num_rows") = kCoefficientRows);
    // Built with Python's own `property` so that the getter keeps its second argument. Code that
    // wants another length can call the property's `fget` with the object and a number, such as
    // 25.
    cls.attr(
        "_glm_coef_table_orvo",
        vellix::builtin("property")(coef_getter, py::none(), py::none(),
                                    "The largest coefficients of a GLM, formatted; None for other models."));
    cls.def_property_readonly("_glm_coef_appdx_orvo", &glm_coef_appdx_orvo,
                              "Every coefficient of a GLM, formatted; None for other models.")
        .def_property_readonly("_glm_coef_table", &glm_coef_table, "The top-coefficient table.")
        .def_property_readonly("_glm_coef_appdx", &glm_coef_appdx, "The coefficient appendix table.")
        .def_property_readonly("_problem_type", &problem_type, "The run's problem type.")
        .def_property_readonly("_num_classes", &num_classes,
                               "Number of classes of the response; 0 for numbers.")
        .def("get_cm", &get_cm, py::arg("stats"), py::arg("threshold"),
             "The confusion-matrix frame of one metrics object.")
        .def("get_cm_dict_values", &get_cm_dict_values, py::arg("performance"), py::arg("split_string"),
             py::arg("info"), py::arg("threshold"),
             "One split's confusion-matrix image, table and description.")
        .def_property_readonly("_confusion_matrix", &confusion_matrix, "The confusion matrix of every split.")
        .def("format_threshold", &format_threshold, py::arg("threshold_dict"),
             "The threshold of a threshold mapping as display text.")
        .def_property_readonly("_details", &details, "Further details (none).")
        .def_property_readonly("_ensemble_json", &ensemble_json, "An empty mapping.")
        .def_property_readonly("_ensemble_txt_content", &ensemble_txt_content, "An empty text.")
        .def_property_readonly("_plots", &plots, "The drawn charts by kind.")
        .def_property_readonly("doc_url_varimp", &doc_url_varimp, "Link to the user guide of the algorithm.")
        .def_property_readonly("doc_shap_url", &doc_shap_url, "Link to the SHAP documentation.")
        .def("format_cv_perf_table", &format_cv_perf_table, "The cross-validation summary, cleaned; or None.")
        .def_property_readonly("cv_perf_dict", &cv_perf_dict, "The cross-validation summary as tables.")
        .def("get_final_model_scores", &get_final_model_scores, "The score table of every split.")
        .def("_score_datasets", &score_datasets, "The score table's columns: one frame of scores per split.")
        .def("get_gains", &get_gains, py::arg("performance"),
             "The gains/lift table of a metrics object, or None.")
        .def("get_auc_plot", &get_auc_plot, py::arg("performance"), py::arg("split_label"),
             "Draws a split's ROC curve; its file name, or None.")
        .def("get_aucpr_plot", &get_aucpr_plot, py::arg("performance"), py::arg("split_label"),
             "Draws a split's precision-recall curve; its file name, or None.")
        .def("get_gains_plot", &get_gains_plot, py::arg("performance"), py::arg("split_label"),
             "Draws a split's cumulative gains; its file name, or None.")
        .def("get_lift_plot", &get_lift_plot, py::arg("performance"), py::arg("split_label"),
             "Draws a split's cumulative lift; its file name, or None.")
        .def("set_performance_plots", &set_performance_plots, py::arg("plot_function"),
             py::arg("performance_name"), py::arg("performance_description"),
             py::arg("performance_details") = py::none(),
             "Draws one kind of chart for every split and records it.")
        .def("set_scoring_history_plot", &set_scoring_history_plot,
             "Draws the scoring history and records it.")
        .def("_cm_info", &cm_info, py::arg("cm"), py::arg("filename"), "Draws a confusion matrix's counts.")
        .def("_glm_coef", &glm_coef, "The GLM's coefficients, largest first; None for other models.")
        .def_property_readonly("valid_cm_threshold", &valid_cm_threshold, "The validation threshold mapping.")
        .def_property_readonly("cv_cm_threshold", &cv_cm_threshold, "The cross-validation threshold mapping.")
        .def_property_readonly("test_cm_threshold", &test_cm_threshold, "The test threshold mapping.")
        .def_property_readonly("monotonicity_constraints", &monotonicity_constraints,
                               "The monotonicity constraints table, or an empty mapping.")
        .def_property_readonly("_is_dart_booster", &is_dart_booster, "True for a DART booster, else None.")
        .def_property_readonly("_glm_early_stop_tbl", &glm_early_stop_tbl, "The GLM early-stopping table.")
        .def_property_readonly("_final_model_appdx", &final_model_appdx, "Every parameter of the model.")
        .def("glm_family", &glm_family, "The GLM family, else the problem type.")
        .def("gbm_distribution", &gbm_distribution, "The GBM distribution, else the problem type.")
        .def("remove_dict_keys", &remove_dict_keys, py::arg("parm_dict"),
             "The parameters without those that do not apply to the model.");
}
