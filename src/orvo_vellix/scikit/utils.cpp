// orvo_vellix.scikit.utils: what a scikit-learn report needs of a fitted estimator and its pandas
// data: the run-time facts, one metrics object per dataset, the confusion matrix in the Orvo-3
// layout, a linear model's coefficients, feature importance and the rows that get ICE curves.
//
// Pipelines: the importances and coefficients are those of the final step, over the columns that
// the preceding steps hand it (scikit-learn's `get_feature_names_out`). Feature importance maps
// those columns back to the training columns they come from ("cat__color_red" counts for "color"),
// so that the importance table names the columns of the training frame.
#include "vellix/py.hpp"

#include "vellix/package/package.hpp"
#include "vellix/package/section.hpp"
#include "vellix/threads.hpp"

#include <cmath>
#include <map>
#include <string>

namespace {

constexpr const char* kScoringFailed = "Could not score the {} estimator on a dataset of {} rows";
constexpr const char* kProbabilitiesFailed =
    "Could not compute the class probabilities of the {} estimator; the metrics that need them are left out";
constexpr const char* kLengthMismatch = "The dataset has {} labels but the estimator gave {} predictions";
constexpr const char* kDuplicateNames =
    "Column names must stay distinct as text, but {!r} names several columns";
constexpr const char* kSeveralCoefficientRows =
    "The {} estimator has one row of coefficients per class ({} rows); a coefficient table needs one row";
constexpr const char* kNoPredictions = "No training predictions to choose ICE rows from";

// Default metric per problem type, when the estimator gives class probabilities and when not.
constexpr const char* kBinaryMetric = "auc";
constexpr const char* kMultinomialMetric = "logloss";
constexpr const char* kClassMetricWithoutProbabilities = "accuracy";
constexpr const char* kRegressionMetric = "rmse";

// Permutation importance: at most this many training rows, shuffled this many times.
constexpr long kPermutationRows = 1000;
constexpr int kPermutationRepeats = 5;
constexpr int kSeed = 42;

using vellix::numpy;
using vellix::pandas;

py::str class_name(py::handle obj) {
    return py::str(py::type::of(obj).attr("__name__"));
}

// The estimator's classes as a list, or None for an estimator without classes (a regressor). A
// pipeline answers through its final step.
py::object classes_of(py::handle model) {
    py::object classes = py::getattr(model, "classes_", py::none());
    return classes.is_none() ? classes : py::object(py::list(classes));
}

bool is_pipeline(py::handle model) {
    return vellix::isinstance_of(model, "sklearn.pipeline", "Pipeline");
}

// ---- run-time facts -------------------------------------------------------------------------------

void set_runtime_properties(py::object config, py::object model, py::object label_name,
                            py::object train_cols) {
    py::object classes = classes_of(model);
    const bool probabilities = py::hasattr(model, "predict_proba");
    py::object runtime = config.attr("runtime");
    if (classes.is_none()) {
        runtime["problem_type"] = vellix::problem_type("REGRESSION");
        runtime["default_metric"] = kRegressionMetric;
    } else if (py::len(classes) > 2) {
        runtime["problem_type"] = vellix::problem_type("MULTINOMIAL");
        runtime["default_metric"] = probabilities ? kMultinomialMetric : kClassMetricWithoutProbabilities;
    } else {
        runtime["problem_type"] = vellix::problem_type("BINARY");
        runtime["default_metric"] = probabilities ? kBinaryMetric : kClassMetricWithoutProbabilities;
    }
    runtime["response"] = label_name;
    runtime["train_cols"] = py::list(train_cols);
}

// The frame with text column names; the caller's frame is left as it is.
py::object col_names_2_str(py::object frame) {
    if (frame.is_none()) return frame;
    py::list names;
    bool all_text = true;
    py::set seen;
    for (py::handle name : frame.attr("columns")) {
        all_text = all_text && py::isinstance<py::str>(name);
        py::str text(name);
        if (seen.contains(text)) vellix::raise<vellix::ValueError>(kDuplicateNames, text);
        seen.add(text);
        names.append(text);
    }
    if (all_text) return frame;
    // frame.set_axis(names, axis=1): a new frame
    return frame.attr("set_axis")(names, "axis"_a = 1);
}

// The class along the type's method order that defines `name`, or None.
py::object defining_class(py::handle obj, const char* name) {
    for (py::handle cls : py::type::of(obj).attr("__mro__"))
        if (py::cast<py::dict>(cls.attr("__dict__")).contains(name))
            return py::reinterpret_borrow<py::object>(cls);
    return py::none();
}

// ---- metrics objects ------------------------------------------------------------------------------

// The probabilities for the metrics object: the positive class's column for two classes, every
// column otherwise; None when the estimator cannot give them (reported, raised under hard_asserts).
py::object class_probabilities(py::object model, py::object dataset, std::size_t n_classes, py::object logger,
                               bool hard_asserts) {
    return vellix::guarded(hard_asserts, vellix::format(kProbabilitiesFailed, class_name(model)),
                           [&]() -> py::object {
                               vellix::NativeThreads threads(py::len(dataset));
                               py::object probability = model.attr("predict_proba")(dataset);
                               if (n_classes != 2) return probability;
                               // probability[:, 1]
                               return probability[py::make_tuple(vellix::whole(), 1)];
                           },
                           py::none(), {logger});
}

// Whether the model's `predict` is, by scikit-learn's own code, the class of the largest `predict_proba`
// column (single-output forests, single trees and histogram gradient boosting classifiers, also at the end
// of a pipeline): then the predictions are read off the probabilities instead of being computed again.
bool predicts_by_largest_probability(py::handle model) {
    py::object estimator = py::reinterpret_borrow<py::object>(model);
    if (is_pipeline(model)) {
        py::object pipeline = vellix::import_attr("sklearn.pipeline", "Pipeline");
        if (!defining_class(model, "predict").is(pipeline) ||
            !defining_class(model, "predict_proba").is(pipeline))
            return false;
        estimator = vellix::final_step(model);
    }
    if (!py::getattr(estimator, "n_outputs_", py::int_(1)).equal(py::int_(1))) return false;
    const std::pair<const char*, const char*> owners[] = {
        {"sklearn.ensemble._forest", "ForestClassifier"},
        {"sklearn.tree._classes", "DecisionTreeClassifier"},
        {"sklearn.ensemble._hist_gradient_boosting.gradient_boosting", "HistGradientBoostingClassifier"}};
    py::object predict = defining_class(estimator, "predict"),
               proba = defining_class(estimator, "predict_proba");
    for (const auto& [module, name] : owners) {
        py::object owner = vellix::import_attr(module, name);
        if (predict.is(owner) && proba.is(owner)) return true;
    }
    return false;
}

py::object get_performance(py::object model, py::object dataset, py::object labels, py::object logger,
                           bool hard_asserts) {
    if (dataset.is_none() || labels.is_none()) return py::none();
    py::str message = vellix::format(kScoringFailed, class_name(model), py::len(dataset));
    return vellix::guarded(
        hard_asserts, message,
        [&]() -> py::object {
            py::object classes = classes_of(model);
            py::object prediction, all_probabilities = py::none();
            if (!classes.is_none() && predicts_by_largest_probability(model)) {
                // model.classes_.take(numpy.argmax(probabilities, axis=1), axis=0), as its predict does
                vellix::NativeThreads threads(py::len(dataset));
                all_probabilities = model.attr("predict_proba")(dataset);
                prediction =
                    model.attr("classes_")
                        .attr("take")(numpy().attr("argmax")(all_probabilities, "axis"_a = 1), "axis"_a = 0);
            } else {
                vellix::NativeThreads threads(py::len(dataset));
                prediction = model.attr("predict")(dataset);
            }
            if (py::len(prediction) != py::len(labels))
                vellix::raise<vellix::ValueError>(kLengthMismatch, py::len(labels), py::len(prediction));
            py::object probability = py::none();
            if (classes.is_none())
                classes = py::list();
            else if (!all_probabilities.is_none())
                // probability[:, 1] for two classes
                probability = py::len(classes) == 2
                                  ? py::object(all_probabilities[py::make_tuple(vellix::whole(), 1)])
                                  : all_probabilities;
            else if (py::hasattr(model, "predict_proba"))
                probability = class_probabilities(model, dataset, py::len(classes), logger, hard_asserts);
            return vellix::late(vellix::modules::ulvane, "ModelPerformance")(prediction, probability, labels,
                                                                             classes);
        },
        py::none(), {logger});
}

// ---- confusion matrix -----------------------------------------------------------------------------

// "wrong / total" with thousands separators.
py::str rate_text(long long wrong, long long total) {
    return vellix::format("{:,} / {:,}", wrong, total);
}

// Rows of actual classes, columns of predicted classes, then the row's error share and its rate;
// a closing "Total" row over all rows. The misspelt name is the published one: callers use it as is.
py::object get_orvo_stlye_cm(py::object classes, py::object cm) {
    py::list labels(classes);
    const auto counts = py::cast<std::vector<std::vector<long long>>>(
        numpy().attr("asarray")(cm, "dtype"_a = "int64").attr("tolist")());
    const std::size_t n = labels.size();
    if (counts.size() != n)
        vellix::raise<vellix::ValueError>("A confusion matrix of {} classes needs {} rows, got {}", n, n,
                                          counts.size());
    py::list rows;
    std::vector<long long> column_totals(n, 0);
    long long all = 0, all_wrong = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (counts[i].size() != n)
            vellix::raise<vellix::ValueError>("A confusion matrix of {} classes needs {} columns, got {}", n,
                                              n, counts[i].size());
        py::list row;
        row.append(labels[i]);
        long long total = 0;
        for (std::size_t j = 0; j < n; ++j) {
            row.append(counts[i][j]);
            total += counts[i][j];
            column_totals[j] += counts[i][j];
        }
        const long long wrong = total - counts[i][i];
        row.append(total ? static_cast<double>(wrong) / static_cast<double>(total) : 0.0);
        row.append(rate_text(wrong, total));
        rows.append(row);
        all += total;
        all_wrong += wrong;
    }
    py::list total_row;
    total_row.append("Total");
    for (long long count : column_totals) total_row.append(count);
    total_row.append(all ? static_cast<double>(all_wrong) / static_cast<double>(all) : 0.0);
    total_row.append(rate_text(all_wrong, all));
    rows.append(total_row);
    py::list columns;
    columns.append("");
    for (py::handle label : labels) columns.append(label);
    columns.append("Error");
    columns.append("Rate");
    return pandas("DataFrame")(rows, "columns"_a = columns);
}

// ---- coefficients and importance ------------------------------------------------------------------

// The names of the `count` columns that the final step sees: the output of a pipeline's preceding
// steps, else the estimator's own input names, else (for an estimator alone) the training columns
// the driver recorded. None when none of these has the right length.
py::object known_input_names(py::object model, py::object config, std::size_t count) {
    std::vector<py::object> candidates;
    const bool pipeline = is_pipeline(model) && py::len(model.attr("steps")) > 1;
    if (pipeline) {
        try {
            // model[:-1].get_feature_names_out()
            py::object head = model[py::slice(py::none(), py::int_(-1), py::none())];
            candidates.push_back(head.attr("get_feature_names_out")());
        } catch (py::error_already_set& e) {
            // A step without output names: the final step's own names, if any, are the next best.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    candidates.push_back(py::getattr(vellix::final_step(model), "feature_names_in_", py::none()));
    py::object runtime = py::getattr(config, "runtime", py::none());
    if (!pipeline && !runtime.is_none()) candidates.push_back(runtime.attr("get")("train_cols"));
    for (const py::object& names : candidates) {
        if (names.is_none() || py::len(names) != count) continue;
        py::list out;
        for (py::handle name : names) out.append(py::str(name));
        return out;
    }
    return py::none();
}

// As above, with "x0", "x1", ... when the names cannot be told.
py::list input_names(py::object model, py::object config, std::size_t count) {
    py::object known = known_input_names(model, config, count);
    if (!known.is_none()) return known;
    py::list out;
    for (std::size_t i = 0; i < count; ++i) out.append(vellix::format("x{}", i));
    return out;
}

// The coefficients of a single-row linear model as a flat float array.
py::object single_row_coefficients(py::object estimator) {
    py::object coef = numpy().attr("asarray")(estimator.attr("coef_"), "dtype"_a = "float64");
    if (coef.attr("ndim").cast<int>() == 1) return coef;
    const long rows = py::tuple(coef.attr("shape"))[0].cast<long>();
    if (rows != 1) vellix::raise<vellix::ValueError>(kSeveralCoefficientRows, class_name(estimator), rows);
    return coef.attr("ravel")();
}

bool is_simple_glm(py::object model) {
    py::object estimator = vellix::final_step(model);
    const std::string module = py::str(py::type::of(estimator).attr("__module__"));
    if (module.rfind("sklearn.linear_model", 0) != 0) return false;
    py::object coef = py::getattr(estimator, "coef_", py::none());
    if (coef.is_none()) return false;
    py::object array = numpy().attr("asarray")(coef);
    return array.attr("ndim").cast<int>() == 1 || py::tuple(array.attr("shape"))[0].cast<long>() == 1;
}

// Feature and coefficient of a linear model, its intercept first when it fits one.
py::object glm_varimp(py::object model, py::object config) {
    py::object estimator = vellix::final_step(model);
    py::object coef = single_row_coefficients(estimator);
    py::list names = input_names(model, config, py::len(coef));
    py::list features, values;
    py::object intercept = py::getattr(estimator, "intercept_", py::none());
    if (!intercept.is_none() && vellix::truthy(py::getattr(estimator, "fit_intercept", py::bool_(true)))) {
        py::object flat = numpy().attr("ravel")(intercept);
        if (py::len(flat) == 1) {
            features.append("Intercept");
            values.append(py::float_(flat[py::int_(0)]));
        }
    }
    for (py::handle name : names) features.append(name);
    for (py::handle value : coef.attr("tolist")()) values.append(value);
    py::dict columns;
    columns["Feature"] = features;
    columns["Coefficient"] = values;
    return pandas("DataFrame")(columns);
}

// The training column that a column handed to the final step comes from: the column of that name,
// or the longest training column that, followed by "_", starts it; a transformer's "name__" prefix
// is looked past. The name itself when it matches no training column.
py::str original_column(const std::string& name, const std::vector<std::string>& originals) {
    const std::size_t cut = name.find("__");
    const std::string rest = cut == std::string::npos ? name : name.substr(cut + 2);
    std::string best;
    for (const std::string& original : originals) {
        if (name == original || rest == original) return py::str(original);
        if (rest.size() > original.size() && rest.compare(0, original.size(), original) == 0 &&
            rest[original.size()] == '_' && original.size() > best.size())
            best = original;
    }
    return py::str(best.empty() ? name : best);
}

// One row per training column: a column fed to the final step alone keeps its value, several
// columns from one training column add up their absolute values.
std::pair<py::list, py::list> map_to_training_columns(py::list names, py::object values,
                                                      py::object originals) {
    std::vector<std::string> known;
    for (py::handle name : originals) known.push_back(py::str(name));
    std::vector<std::string> order;
    std::map<std::string, std::vector<double>> groups;
    const auto numbers = py::cast<std::vector<double>>(values.attr("tolist")());
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const std::string original = original_column(py::str(names[i]), known);
        if (!groups.contains(original)) order.push_back(original);
        groups[original].push_back(numbers[i]);
    }
    py::list features, importances;
    for (const std::string& original : order) {
        const std::vector<double>& group = groups[original];
        double value = group.front();
        if (group.size() > 1) {
            value = 0;
            for (double v : group) value += std::abs(v);
        }
        features.append(py::str(original));
        importances.append(value);
    }
    return {features, importances};
}

// Importances the final step computed itself: tree importances, or the coefficients of a linear
// model (their mean absolute value over the classes when there is a row per class). None otherwise.
py::object native_importance(py::object estimator) {
    py::module_ np = numpy();
    py::object importances = py::getattr(estimator, "feature_importances_", py::none());
    if (!importances.is_none()) return np.attr("asarray")(importances, "dtype"_a = "float64").attr("ravel")();
    py::object coef = py::getattr(estimator, "coef_", py::none());
    if (coef.is_none()) return py::none();
    py::object array = np.attr("asarray")(coef, "dtype"_a = "float64");
    if (array.attr("ndim").cast<int>() == 2 && py::tuple(array.attr("shape"))[0].cast<long>() > 1)
        return np.attr("abs")(array).attr("mean")("axis"_a = 0);
    return array.attr("ravel")();
}

py::object importance_frame(py::list features, py::object importances) {
    py::dict columns;
    columns["Feature"] = features;
    columns["Importance"] = py::list(importances);
    return pandas("DataFrame")(columns);
}

// The metric of the model's `score` where it is scikit-learn's own: the accuracy (classifiers) or R²
// (regressors) of the model's predictions, also through a pipeline. None for any other score.
py::object plain_score_metric(py::handle model) {
    py::object estimator = py::reinterpret_borrow<py::object>(model);
    if (is_pipeline(model)) {
        py::object pipeline = vellix::import_attr("sklearn.pipeline", "Pipeline");
        if (!defining_class(model, "score").is(pipeline) || !defining_class(model, "predict").is(pipeline))
            return py::none();
        estimator = vellix::final_step(model);
    }
    py::object owner = defining_class(estimator, "score");
    if (owner.is(vellix::import_attr("sklearn.base", "ClassifierMixin")))
        return vellix::import_attr("sklearn.metrics", "accuracy_score");
    if (owner.is(vellix::import_attr("sklearn.base", "RegressorMixin")))
        return vellix::import_attr("sklearn.metrics", "r2_score");
    return py::none();
}

// permutation_importance(model, x, y, n_repeats=kPermutationRepeats, random_state=kSeed).importances_mean,
// scored from one predict over every permuted frame at once: the same shuffles (each column's own
// generator, seeded from one draw of the seed, its shuffles applied one on top of the other), each
// frame's score the metric of its own rows' predictions, the same subtractions and means.
py::object batched_permutation_importance(py::object model, py::object x, py::object y, py::object metric) {
    py::module_ np = numpy();
    const long n = py::len(x);
    py::list names(x.attr("columns"));
    py::object state = np.attr("random").attr("RandomState")(kSeed);
    py::object seed =
        state.attr("randint")(py::int_(np.attr("iinfo")(np.attr("int32")).attr("max")) + py::int_(1));
    py::list frames;
    frames.append(x);
    for (std::size_t c = 0; c < names.size(); ++c) {
        py::object generator = np.attr("random").attr("RandomState")(seed);
        py::object shuffled = np.attr("arange")(n);
        py::object permuted = x.attr("copy")();
        for (int repeat = 0; repeat < kPermutationRepeats; ++repeat) {
            generator.attr("shuffle")(shuffled);
            // column = permuted.iloc[shuffled, c]; column.index = permuted.index; permuted.isetitem(c,
            // column): by position, as pandas sets a column of MultiIndex columns by its tuple through a
            // chained assignment
            py::object column = permuted.attr("iloc")[py::make_tuple(shuffled, c)];
            column.attr("index") = permuted.attr("index");
            permuted.attr("isetitem")(c, column);
            frames.append(permuted.attr("copy")());
        }
    }
    py::object stacked = pandas("concat")(frames, "ignore_index"_a = true);
    py::object predicted = [&] {
        vellix::NativeThreads threads(py::len(stacked));
        return model.attr("predict")(stacked);
    }();
    py::list scores;
    for (std::size_t k = 0; k < frames.size(); ++k)
        scores.append(metric(
            y,
            predicted[py::slice(static_cast<py::ssize_t>(k) * n, static_cast<py::ssize_t>(k + 1) * n, 1)]));
    py::object baseline = scores[0];
    py::object permuted_scores =
        np.attr("array")(scores[py::slice(1, static_cast<py::ssize_t>(frames.size()), 1)])
            .attr("reshape")(static_cast<py::ssize_t>(names.size()), kPermutationRepeats);
    return np.attr("mean")(baseline - permuted_scores, "axis"_a = 1);
}

// Mean drop of the estimator's own score when one training column is shuffled, on at most
// kPermutationRows rows chosen by a generator of its own (the caller's random state is untouched).
// Where the score is scikit-learn's own accuracy or R², the shuffled frames are scored from one batched
// predict, with scikit-learn's numbers; any other score goes through permutation_importance.
py::object permutation_varimp(py::object model, py::object config, py::object train, py::object label) {
    py::module_ np = numpy();
    const long n = py::len(train);
    py::object rows = np.attr("arange")(n);
    if (n > kPermutationRows) {
        py::object rng = np.attr("random").attr("default_rng")(kSeed);
        rows = np.attr("sort")(rng.attr("choice")(n, "size"_a = kPermutationRows, "replace"_a = false));
    }
    // The estimator reads the rows under the column names it knows; the table names them as text.
    py::object x = vellix::with_own_column_names(train.attr("iloc")[rows], config);
    py::object y = np.attr("asarray")(label)[rows];
    py::object metric = plain_score_metric(model);
    py::object importances;
    if (!metric.is_none() && vellix::truthy(x.attr("columns").attr("is_unique"))) {
        importances = batched_permutation_importance(model, x, y, metric);
    } else {
        // permutation_importance(model, x, y, n_repeats=5, random_state=42)
        vellix::NativeThreads threads(py::len(x));
        py::object result = vellix::import_attr("sklearn.inspection", "permutation_importance")(
            model, x, y, "n_repeats"_a = kPermutationRepeats, "random_state"_a = kSeed);
        importances = result.attr("importances_mean");
    }
    py::list features;
    for (py::handle name : train.attr("columns")) features.append(py::str(name));
    return importance_frame(features, importances.attr("tolist")());
}

py::object varimp(py::object model, py::object config, py::object train, py::object label) {
    const bool can_permute = !train.is_none() && !label.is_none();
    py::object importances = native_importance(vellix::final_step(model));
    if (importances.is_none())
        return can_permute ? permutation_varimp(model, config, train, label) : py::none();
    if (!is_pipeline(model))
        return importance_frame(input_names(model, config, py::len(importances)),
                                importances.attr("tolist")());
    // A pipeline whose steps do not tell their output columns: its importances cannot be traced back
    // to the training columns, the permuted training columns can.
    py::object names = known_input_names(model, config, py::len(importances));
    if (names.is_none() && can_permute) return permutation_varimp(model, config, train, label);
    if (names.is_none()) names = input_names(model, config, py::len(importances));
    py::object originals = train.is_none()
                               ? py::object(config.attr("runtime").attr("get")("train_cols", py::list()))
                               : py::object(train.attr("columns"));
    auto [features, values] = map_to_training_columns(names, importances, originals);
    return importance_frame(features, values);
}

// ---- ICE rows -------------------------------------------------------------------------------------

// Rows spread evenly over the sorted training predictions (the probability of the positive class,
// a regressor's numbers, or class labels in their sorted order).
py::object select_rows(py::object predictions, py::object n_rows, py::object logger) {
    if (predictions.is_none()) {
        (logger.is_none() ? vellix::package_logger() : logger).attr("warning")(kNoPredictions);
        return py::list();
    }
    py::module_ np = numpy();
    py::object values = np.attr("asarray")(predictions);
    if (values.attr("ndim").cast<int>() == 2) values = values[py::make_tuple(vellix::whole(), -1)];
    const std::string kind = py::str(values.attr("dtype").attr("kind"));
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f") {
        // codes = pandas.factorize(values, sort=True)[0]; missing values (-1) sort nowhere
        py::object codes = pandas("factorize")(values, "sort"_a = true)[py::int_(0)];
        values = np.attr("where")(codes.attr("__lt__")(0), np.attr("nan"), codes);
    }
    return vellix::late(vellix::modules::orvo3_utils, "select_rows")(values, n_rows);
}

}  // namespace

PYBIND11_MODULE(utils, m) {
    m.doc() = "Helpers that adapt a fitted scikit-learn estimator and its pandas data to the report.";

    m.def("set_runtime_properties", &set_runtime_properties, py::arg("config"), py::arg("model"),
          py::arg("label_name"), py::arg("train_cols"),
          "Record the problem type, response, default metric and training columns in config.runtime.");
    m.def("col_names_2_str", &col_names_2_str, py::arg("frame"),
          "The frame with text column names; None passes through.");
    m.def("get_performance", &get_performance, py::arg("model"), py::arg("dataset"), py::arg("labels"),
          py::arg("logger") = py::none(), py::arg("hard_asserts") = false,
          "The ModelPerformance of the estimator on a dataset, or None without data or when scoring fails.");
    m.def("get_orvo_stlye_cm", &get_orvo_stlye_cm, py::arg("classes"), py::arg("cm"),
          "A confusion matrix in the Orvo-3 layout: class rows with error and rate, and a total row.");
    m.def("glm_varimp", &glm_varimp, py::arg("model"), py::arg("config"),
          "Feature and coefficient of a linear model, its intercept first.");
    m.def("is_simple_glm", &is_simple_glm, py::arg("model"),
          "Whether the estimator is a linear model with one row of coefficients.");
    m.def("varimp", &varimp, py::arg("model"), py::arg("config"), py::arg("train"), py::arg("label"),
          "Feature and raw importance per training column, or None when none can be computed.");
    m.def("select_rows", &select_rows, py::arg("predictions"), py::arg("n_rows"),
          py::arg("logger") = py::none(), "Positions of the training rows that get ICE curves.");
}
