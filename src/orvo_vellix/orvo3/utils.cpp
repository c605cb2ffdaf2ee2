// Helpers over Orvo-3 frames, models and metrics. Every cluster computation goes through the client's
// own frame, model and metrics members; only small results (counts, bin tables, one column of
// predictions) are brought to the local side as pandas objects.
#include "vellix/py.hpp"

#include "vellix/package/section.hpp"
#include "vellix/readable.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace {

// Display names of the platform's algorithms.
constexpr std::pair<const char*, const char*> kAlgoNames[] = {
    {"gbm", "Gradient Boosting Machine"},
    {"drf", "Distributed Random Forest"},
    {"glm", "Generalized Linear Model"},
    {"gam", "Generalized Additive Model"},
    {"stackedensemble", "Stacked Ensemble"},
    {"xgboost", "XGBoost"},
    {"deeplearning", "Deep Learning"},
    {"naivebayes", "Naive Bayes"},
    {"isolationforest", "Isolation Forest"},
    {"extendedisolationforest", "Extended Isolation Forest"},
    {"kmeans", "K-Means"},
    {"pca", "Principal Component Analysis"},
    {"glrm", "Generalized Low Rank Model"},
    {"rulefit", "RuleFit"},
    {"coxph", "Cox Proportional Hazards"},
    {"upliftdrf", "Uplift Distributed Random Forest"},
    {"adaboost", "AdaBoost"},
    {"anovaglm", "ANOVA GLM"},
    {"modelselection", "Model Selection"},
    {"psvm", "Support Vector Machine"},
};

// Algorithms whose variable importance comes from their trees.
constexpr const char* kTreeAlgos[] = {"gbm", "drf", "xgboost", "isolationforest", "upliftdrf"};

// User-guide pages of the algorithms.
constexpr const char* kDocsBase = "https://docs.orvo.ai/orvo/latest-stable/orvo-docs/data-science/";
constexpr const char* kVarimpAnchor = "#variable-importance";
constexpr const char* kDocsPages[][2] = {
    {"gbm", "gbm.html"},
    {"drf", "drf.html"},
    {"glm", "glm.html"},
    {"gam", "gam.html"},
    {"stackedensemble", "stacked-ensembles.html"},
    {"xgboost", "xgboost.html"},
    {"deeplearning", "deep-learning.html"},
    {"naivebayes", "naive-bayes.html"},
    {"isolationforest", "if.html"},
    {"rulefit", "rulefit.html"},
    {"upliftdrf", "upliftdrf.html"},
};

// Metric accessors per problem type, in the order of the score tables. Only names that the cluster's
// metrics objects and the scikit-learn performance objects both answer, since the sections of both
// model families score every listed name.
constexpr const char* kBinaryScores[] = {"auc", "logloss", "rmse", "mse", "F1", "accuracy", "mcc"};
constexpr const char* kMultinomialScores[] = {"logloss", "accuracy", "rmse", "mse"};
constexpr const char* kRegressionScores[] = {"rmse", "mse", "mae", "rmsle"};

// Metrics where a larger score is better; every other metric sorts smallest first.
constexpr const char* kLargerIsBetter[] = {"auc",       "aucpr",  "pr_auc",      "F1",  "F2",
                                           "F0point5",  "f1",     "accuracy",    "mcc", "r2",
                                           "precision", "recall", "specificity", "gini"};

// Parameters that name a column rather than hold a value.
constexpr const char* kColumnParams[] = {"response_column", "weights_column", "fold_column", "offset_column",
                                         "metalearner_fold_column"};

bool contains(std::string_view needle, const auto& haystack) {
    return std::find(std::begin(haystack), std::end(haystack), needle) != std::end(haystack);
}

using vellix::numpy;
using vellix::pandas;

bool is_pandas_frame(py::handle obj) {
    return vellix::isinstance_of(obj, "pandas", "DataFrame");
}

// The first column name of a frame.
py::object first_name(py::handle frame) {
    return py::list(frame.attr("columns"))[0];
}

// `x.columns[0]` of an Orvo-3 frame made numeric: time columns become epoch milliseconds.
py::object numeric_column(py::handle x) {
    py::object name = first_name(x);
    if (x.attr("type")(name).cast<std::string>() == "time") return x.attr("asnumeric")();
    return py::reinterpret_borrow<py::object>(x);
}

// A value of a parameter mapping as shown in tables: references become their name.
py::object reference_name(py::handle value) {
    if (py::isinstance<py::dict>(value)) {
        py::dict ref = py::reinterpret_borrow<py::dict>(value);
        if (ref.contains("column_name")) return ref["column_name"];
        if (ref.contains("name")) return ref["name"];
    }
    return py::reinterpret_borrow<py::object>(value);
}

// ---- histograms and binning ---------------------------------------------------------------------

// (table with "breaks" and "count", alignment). One bar per distinct value when the values are few and
// spread apart (smallest gap over the range above `diff_thr`), else `bins` equal-width bins whose
// "breaks" are the left edges, closed by a row at the top edge with count 0. Time columns are
// binned in epoch milliseconds.
py::tuple hist_orvo(py::object x, int bins, py::object orvo, double diff_thr) {
    if (bins < 1) vellix::raise<vellix::ValueError>("The number of bins must be at least 1, got {}", bins);
    py::object pd = pandas();
    const bool is_time = x.attr("type")(first_name(x)).cast<std::string>() == "time";
    py::object values = numeric_column(x).attr("na_omit")();
    py::object distinct = values.attr("unique")();
    const auto n_distinct = py::tuple(distinct.attr("shape"))[0].cast<long>();
    auto table = [&](py::object breaks, py::object counts) {
        py::dict columns;
        columns["breaks"] = breaks;
        columns["count"] = counts;
        return pd.attr("DataFrame")(columns);
    };
    if (n_distinct == 0) return py::make_tuple(table(py::list(), py::list()), "center");
    if (n_distinct == 1) {
        py::list breaks, counts;
        breaks.append(distinct.attr("flatten")());
        counts.append(py::tuple(values.attr("shape"))[0]);
        return py::make_tuple(table(breaks, counts), "center");
    }
    constexpr long kMaxDiscrete = 50;
    // Dates are always binned: the date chart leaves out the closing row of the bin table.
    if (!is_time && n_distinct < kMaxDiscrete) {
        // Few distinct values: bring them over and measure their spacing.
        py::object levels = distinct.attr("as_data_frame")().attr("iloc")[py::make_tuple(vellix::whole(), 0)];
        py::object sorted = numpy().attr("sort")(levels.attr("to_numpy")("dtype"_a = "float64"));
        const double range = (sorted[py::int_(-1)].cast<double>() - sorted[py::int_(0)].cast<double>());
        const double gap = numpy().attr("diff")(sorted).attr("min")().cast<double>();
        if (range > 0 && gap / range > diff_thr) {
            // counts = values.table().as_data_frame()
            py::object counts = values.attr("table")().attr("as_data_frame")();
            py::object cols = counts.attr("columns");
            return py::make_tuple(table(counts[cols[py::int_(0)]].attr("to_numpy")("dtype"_a = "float64"),
                                        counts[cols[py::int_(1)]].attr("to_numpy")()),
                                  "center");
        }
    }
    const double low = values.attr("min")().cast<double>();
    const double high = values.attr("max")().cast<double>();
    py::list edges;
    for (int i = 0; i <= bins; ++i) edges.append(low + (high - low) * i / bins);
    // hist = values.hist(breaks=edges, plot=False).as_data_frame(): a first row with the lowest edge,
    // then one row per bin with its upper edge and count.
    py::object hist = values.attr("hist")("breaks"_a = edges, "plot"_a = false).attr("as_data_frame")();
    py::object counts = hist["counts"].attr("to_numpy")("dtype"_a = "float64");
    py::list left, heights;
    for (int i = 0; i < bins; ++i) {
        left.append(edges[i]);
        heights.append(counts[py::int_(i + 1)]);
    }
    left.append(edges[bins]);
    heights.append(0.0);
    return py::make_tuple(table(left, heights), "edge");
}

// Bin numbers counted from 1 as numpy's digitize gives them, computed on the cluster: for increasing
// edges the number of edges at or below the value, for decreasing edges the number above it.
// A missing value stays missing.
py::object bin_orvo_frame(py::object frame, py::object bins, py::object orvo) {
    std::vector<double> edges;
    for (py::handle e : numpy().attr("asarray")(bins, "dtype"_a = "float64").attr("tolist")())
        edges.push_back(e.cast<double>());
    if (edges.empty()) vellix::raise<vellix::ValueError>("bins must not be empty");
    bool increasing = true, decreasing = true;
    for (std::size_t i = 1; i < edges.size(); ++i) {
        increasing = increasing && edges[i] >= edges[i - 1];
        decreasing = decreasing && edges[i] <= edges[i - 1];
    }
    if (!increasing && !decreasing)
        vellix::raise<vellix::ValueError>("bins must be monotonically increasing or decreasing");
    py::object name = first_name(frame);
    py::object column = numeric_column(frame);
    // result = sum(column >= e for e in edges), or column < e for decreasing edges
    py::object result;
    for (double edge : edges) {
        py::object step = increasing ? column.attr("__ge__")(edge) : column.attr("__lt__")(edge);
        result =
            result.ptr() == nullptr ? step : result.attr("__add__")(step);  // the first step starts the sum
    }
    py::list names;
    names.append(name);
    result.attr("columns") = names;
    return result;
}

// ---- models -------------------------------------------------------------------------------------

py::str get_algo_name(py::object model) {
    const std::string algo = model.attr("algo").cast<std::string>();
    for (const auto& [code, name] : kAlgoNames)
        if (algo == code) return py::str(name);
    py::dict json = model.attr("_model_json");
    if (json.contains("algo_full_name")) return py::str(json["algo_full_name"]);
    return py::str(algo);
}

py::dict get_params_dict(py::object model) {
    py::object deepcopy = vellix::import_attr("copy", "deepcopy");
    py::dict out;
    for (auto [name, spec] : py::dict(model.attr("params"))) out[name] = deepcopy(spec["actual"]);
    return out;
}

py::dict model_params_type_dict(py::object model) {
    py::object deepcopy = vellix::import_attr("copy", "deepcopy");
    py::dict gridable, all;
    for (py::handle parameter : py::list(model.attr("_model_json")["parameters"])) {
        py::object name = parameter["name"];
        py::object value = deepcopy(parameter["actual_value"]);
        all[name] = value;
        if (vellix::truthy(parameter["gridable"])) gridable[name] = deepcopy(value);
    }
    py::dict out;
    out["gridable_dict"] = gridable;
    out["all_dict"] = all;
    return out;
}

// One "Parameter" column, then one column per mapping: the model name, numbered from 1 when
// `num_post_fix` is true. Parameters are listed in order of first appearance.
py::object model_parameters_table(py::object table, py::object model_name, bool num_post_fix) {
    py::list mappings;
    if (py::isinstance<py::dict>(table))
        mappings.append(table);
    else
        mappings = py::list(table);
    py::list names;
    py::set seen;
    for (py::handle mapping : mappings)
        for (auto item : py::dict(py::reinterpret_borrow<py::object>(mapping)))
            if (!seen.contains(item.first)) {
                seen.add(item.first);
                names.append(item.first);
            }
    py::dict columns;
    columns["Parameter"] = names;
    std::size_t index = 1;
    for (py::handle mapping : mappings) {
        py::dict params = py::reinterpret_borrow<py::dict>(mapping);
        py::list values;
        for (py::handle key : names) {
            // A parameter the model lacks reads empty; one it holds keeps its value for the table's
            // format, but a NaN reads "nan" (setting_cell), as in every table of settings.
            if (!params.contains(key)) {
                values.append(py::none());
                continue;
            }
            py::object value = reference_name(params[key]);
            if (py::isinstance<py::list>(value) || py::isinstance<py::dict>(value))
                values.append(vellix::parameter_text(key, value));
            else
                values.append(vellix::setting_cell(key, value));
        }
        py::str column = num_post_fix ? vellix::format("{} {}", model_name, index) : py::str(model_name);
        columns[column] = values;
        ++index;
    }
    return pandas().attr("DataFrame")(columns);
}

// The response column's name, from a model or from its `params` mapping.
py::object response_col(py::object x) {
    py::object params = py::hasattr(x, "params") && !py::isinstance<py::dict>(x) ? x.attr("params") : x;
    py::object response = params["response_column"];
    if (py::isinstance<py::dict>(response) && py::dict(response).contains("actual"))
        response = response["actual"];
    return reference_name(response);
}

py::object parameter_actual(py::object model, const char* name) {
    py::dict params = model.attr("params");
    if (!params.contains(name)) return py::none();
    return reference_name(params[name]["actual"]);
}

py::object get_weights_col(py::object model) {
    return parameter_actual(model, "weights_column");
}

py::object labels(py::object model) {
    py::dict output = model.attr("_model_json")["output"];
    py::list names = output["names"];
    py::object response = response_col(model);
    py::list domains = output["domains"];
    for (std::size_t i = 0; i < names.size(); ++i)
        if (py::object(names[i]).equal(response)) {
            py::object domain = domains[i];
            return domain.is_none() ? py::none() : py::object(py::list(domain));
        }
    return py::none();
}

// Predictor names: the model's input names without the response and the special columns, limited
// to the columns of `frame` when one is given.
py::list original_features(py::object model, py::object frame) {
    py::dict output = model.attr("_model_json")["output"];
    py::set special;
    for (const char* name : kColumnParams) {
        py::object value = parameter_actual(model, name);
        if (!value.is_none()) special.add(value);
    }
    py::object columns = frame.is_none() ? py::none() : py::object(py::list(frame.attr("columns")));
    py::list out;
    for (py::handle name : py::list(output["names"])) {
        if (special.contains(name)) continue;
        if (!columns.is_none() && !py::list(columns).contains(name)) continue;
        out.append(name);
    }
    return out;
}

py::str url_varimp(py::object orvo, py::object model) {
    const std::string algo = model.attr("algo").cast<std::string>();
    for (const auto& page : kDocsPages)
        if (algo == page[0]) {
            std::string url = std::string(kDocsBase) + page[1];
            if (contains(algo, kTreeAlgos)) url += kVarimpAnchor;
            return py::str(url);
        }
    return py::str(std::string(kDocsBase) + "variable-importance.html");
}

// ---- metrics ------------------------------------------------------------------------------------

std::string problem_type_value(py::handle problem_type) {
    if (py::hasattr(problem_type, "value")) return py::str(problem_type.attr("value"));
    return py::str(problem_type);
}

py::list score_function_names(py::object problem_type) {
    const std::string kind = problem_type_value(problem_type);
    py::list out;
    auto fill = [&](const auto& names) {
        for (const char* name : names) out.append(name);
    };
    if (kind == "binary")
        fill(kBinaryScores);
    else if (kind == "multinomial")
        fill(kMultinomialScores);
    else if (kind == "regression")
        fill(kRegressionScores);
    else
        vellix::raise<vellix::ValueError>("Unknown problem type: {}", problem_type);
    return out;
}

// A threshold metric answers [[threshold, value]]; its score is the value.
py::object unwrap_score(py::object score) {
    if (py::isinstance<py::list>(score) && py::len(score) > 0) {
        py::object first = py::list(score)[0];
        if (py::isinstance<py::list>(first) && py::len(first) == 2) return py::list(first)[1];
    }
    return score;
}

py::list get_function_name_scores(py::object prediction, py::iterable function_names) {
    py::list out;
    for (py::handle name : function_names) out.append(unwrap_score(prediction.attr(name)()));
    return out;
}

py::str format_float(py::object x, py::object config) {
    const bool is_number = (py::isinstance<py::float_>(x) || py::isinstance<py::int_>(x) ||
                            vellix::isinstance_of(x, "numpy", "number")) &&
                           !py::isinstance<py::bool_>(x);
    if (!is_number) return x.is_none() ? py::str("") : py::str(x);
    if (std::isnan(x.cast<double>())) return py::str("NA");
    return config.attr("float_format").attr("format")(x);
}

bool default_metric_sort_direction(py::object metric) {
    return !contains(py::str(metric).cast<std::string>(), kLargerIsBetter);
}

py::object get_problem_type(py::object model_category) {
    std::string category = py::str(model_category);
    std::transform(category.begin(), category.end(), category.begin(), ::tolower);
    if (category == "binomial") return vellix::problem_type("BINARY");
    if (category == "multinomial" || category == "ordinal") return vellix::problem_type("MULTINOMIAL");
    if (category == "regression") return vellix::problem_type("REGRESSION");
    vellix::raise<vellix::ValueError>("Unsupported model category: {}", model_category);
}

// ---- frames -------------------------------------------------------------------------------------

// Counts per distinct value, most frequent first; for an Orvo-3 frame counted on the cluster.
py::object get_value_counts(py::object frame, py::object column) {
    if (is_pandas_frame(frame)) {
        py::object counts = frame[column].attr("value_counts")();
        return counts.attr("to_frame")("Count");
    }
    // table = frame[column].asfactor().table().as_data_frame()
    py::object table = frame[column].attr("asfactor")().attr("table")().attr("as_data_frame")();
    py::object counts = table.attr("set_index")(column);
    if (frame.attr("type")(column).cast<std::string>() == "enum") {
        counts.attr("index") = counts.attr("index").attr("astype")(py::type::of(py::str()));
    }
    py::object count_col = py::list(counts.attr("columns"))[0];
    counts = counts.attr("sort_values")(count_col, "ascending"_a = false, "kind"_a = "mergesort");
    counts.attr("index").attr("name") = column;
    return counts;
}

py::object split_frame(py::object frame, py::object orvo, py::object ratios, py::object seed) {
    py::list parts = frame.attr("split_frame")("ratios"_a = ratios, "seed"_a = seed);
    return py::tuple(parts);
}

long get_cardinality(py::object frame, py::object feature_name) {
    if (is_pandas_frame(frame)) return frame[feature_name].attr("nunique")().cast<long>();
    py::object distinct = frame[feature_name].attr("na_omit")().attr("unique")();
    return py::tuple(distinct.attr("shape"))[0].cast<long>();
}

py::list filter_text_features(py::object frame) {
    py::list out;
    if (is_pandas_frame(frame)) {
        for (py::handle name : frame.attr("columns")) out.append(name);
        return out;
    }
    py::dict types = frame.attr("types");
    for (py::handle name : py::list(frame.attr("columns")))
        if (types[name].cast<std::string>() != "string") out.append(name);
    return out;
}

// ICE rows: `n_rows` rows spread evenly over the sorted predictions, from the lowest to the highest.
// Class labels (a multinomial model's predictions) are sorted as labels; missing ones are left out.
py::list select_rows(py::object predictions, long n_rows) {
    py::object np = numpy();
    py::object values;
    if (is_pandas_frame(predictions) || !py::hasattr(predictions, "as_data_frame"))
        values = np.attr("asarray")(predictions).attr("ravel")();
    else
        values = predictions.attr("as_data_frame")().attr("iloc")[py::make_tuple(vellix::whole(), 0)].attr(
            "to_numpy")();
    const std::string kind = py::str(values.attr("dtype").attr("kind"));
    if (kind == "b" || kind == "i" || kind == "u" || kind == "f") {
        values = values.attr("astype")("float64");
    } else {
        // codes = pandas.factorize(values, sort=True)[0]; a missing label has the code -1
        py::object codes = vellix::pandas("factorize")(values, "sort"_a = true)[py::int_(0)];
        values = np.attr("where")(codes.attr("__lt__")(0), np.attr("nan"), codes);
    }
    py::object present = np.attr("flatnonzero")(np.attr("isfinite")(values));
    py::object order = present[np.attr("argsort")(values[present], "kind"_a = "mergesort")];
    const long n = py::len(order);
    py::list out;
    if (n == 0 || n_rows <= 0) return out;
    if (n_rows >= n) {
        for (py::handle i : np.attr("sort")(order).attr("tolist")()) out.append(i);
        return out;
    }
    std::set<long> chosen;
    for (long k = 0; k < n_rows; ++k) {
        const long at = n_rows == 1 ? 0 : std::lround(static_cast<double>(k) * (n - 1) / (n_rows - 1));
        chosen.insert(order[py::int_(at)].cast<long>());
    }
    for (long i : chosen) out.append(i);
    return out;
}

long fold_col_num_folds(py::object train, py::object fold_col) {
    py::object distinct = train[fold_col].attr("na_omit")().attr("unique")();
    return py::tuple(distinct.attr("shape"))[0].cast<long>();
}

// Feature names of an importance table mapped to original features ("color.red" counts for "color"),
// most important first, each once, at most `top_n` of them. `orig_features` is any sequence of names
// (a list, or the pandas Index of the training columns).
py::list top_n_imp_features(py::object fimp_df, py::object feature_col, py::object orig_features,
                            py::object importance_col, py::object top_n) {
    py::object ranked =
        fimp_df.attr("sort_values")(importance_col, "ascending"_a = false, "kind"_a = "mergesort");
    std::vector<std::string> originals;
    for (py::handle f : orig_features) originals.push_back(py::str(f));
    py::list out;
    std::set<std::string> taken;
    const long limit = top_n.is_none() ? -1 : top_n.cast<long>();
    for (py::handle feature : ranked[feature_col].attr("tolist")()) {
        if (limit >= 0 && static_cast<long>(out.size()) >= limit) break;
        const std::string name = py::str(feature);
        std::string match;
        for (const auto& original : originals) {
            if (name == original) {
                match = original;
                break;
            }
            if (name.size() > original.size() && name.compare(0, original.size(), original) == 0 &&
                name[original.size()] == '.' && original.size() > match.size())
                match = original;
        }
        if (match.empty() || taken.contains(match)) continue;
        taken.insert(match);
        out.append(py::str(match));
    }
    return out;
}

// ---- cluster ------------------------------------------------------------------------------------

py::object get_job_table(py::object orvo) {
    py::dict reply = orvo.attr("api")("GET /3/Jobs");
    py::list names, durations, descriptions, statuses;
    for (py::handle job : py::list(reply["jobs"])) {
        names.append(job["dest"]["name"]);
        durations.append(job["msec"]);
        descriptions.append(job["description"]);
        statuses.append(job["status"]);
    }
    py::dict columns;
    columns["name"] = names;
    columns["duration"] = durations;
    columns["description"] = descriptions;
    columns["status"] = statuses;
    return pandas().attr("DataFrame")(columns);
}

py::str get_generated_time() {
    // datetime.now().strftime(...)
    return vellix::import_attr("datetime", "datetime").attr("now")().attr("strftime")("%Y-%m-%d %H:%M:%S");
}

}  // namespace

PYBIND11_MODULE(utils, m) {
    m.doc() = "Helpers over Orvo-3 frames, models and metrics.";

    m.def("hist_orvo", &hist_orvo, py::arg("x"), py::arg("bins") = 10, py::arg("orvo") = py::none(),
          py::arg("diff_thr") = 0.06,
          "Histogram of a one-column cluster frame: a (table of \"breaks\" and \"count\", bar alignment) "
          "pair; one bar per value when the values are few and spread apart, else `bins` equal bins.");
    m.def("get_algo_name", &get_algo_name, py::arg("model"), "Display name of the model's algorithm.");
    m.def("get_params_dict", &get_params_dict, py::arg("model"),
          "The model's parameters: name to a copy of the actual value.");
    m.def("model_params_type_dict", &model_params_type_dict, py::arg("model"),
          "The model's parameter values: the gridable ones (\"gridable_dict\") and all (\"all_dict\").");
    m.def("model_parameters_table", &model_parameters_table, py::arg("table"), py::arg("model_name"),
          py::arg("num_post_fix") = true,
          "A frame of one \"Parameter\" column and a column per parameter mapping, headed by the model name "
          "(numbered from 1 when `num_post_fix`); references shown by name.");
    m.def("response_col", &response_col, py::arg("x"),
          "The response column's name, from a model or its parameter mapping.");
    m.def("score_function_names", &score_function_names, py::arg("problem_type"),
          "The metric names scored for a problem type; raises ValueError for an unknown one.");
    m.def("get_function_name_scores", &get_function_name_scores, py::arg("prediction"),
          py::arg("function_names"),
          "The score of each named metric of a metrics object; a threshold metric gives its value.");
    m.def("url_varimp", &url_varimp, py::arg("orvo"), py::arg("model"),
          "Link to the user guide of the model's algorithm (its importance section for tree models).");
    m.def("bin_orvo_frame", &bin_orvo_frame, py::arg("frame"), py::arg("bins"), py::arg("orvo"),
          "Bin numbers of a one-column cluster frame against monotonic edges, as numpy's digitize numbers "
          "them, computed on the cluster; missing values stay missing.");
    m.def("get_value_counts", &get_value_counts, py::arg("frame"), py::arg("column"),
          "A frame of counts per distinct value of a column, most frequent first; a cluster frame is counted "
          "on the cluster.");
    m.def("original_features", &original_features, py::arg("model"), py::arg("frame") = py::none(),
          "The model's predictor names without the response and special columns, limited to the columns of "
          "`frame` when given.");
    m.def("split_frame", &split_frame, py::arg("frame"), py::arg("orvo"),
          py::arg("ratios") = std::vector<double>{0.8}, py::arg("seed") = 1,
          "The parts of a cluster frame split by `ratios` with `seed`, as a tuple.");
    m.def("get_cardinality", &get_cardinality, py::arg("frame"), py::arg("feature_name"),
          "Number of distinct present values of a column.");
    m.def("filter_text_features", &filter_text_features, py::arg("frame"),
          "Column names of a cluster frame without its string columns; every column of a pandas frame.");
    m.def("labels", &labels, py::arg("model"),
          "The class labels of the model's response, or None for a numeric response.");
    m.def("get_weights_col", &get_weights_col, py::arg("model"), "The weights column's name, or None.");
    m.def("select_rows", &select_rows, py::arg("predictions"), py::arg("n_rows"),
          "Positions, ascending, of `n_rows` rows spread evenly over the predictions sorted lowest to "
          "highest; missing predictions left out.");
    m.def("top_n_imp_features", &top_n_imp_features, py::kw_only(), py::arg("fimp_df"),
          py::arg("feature_col"), py::arg("orig_features"), py::arg("importance_col"),
          py::arg("top_n") = py::none(),
          "The original features of an importance table (\"color.red\" counts for \"color\"), most important "
          "first, each once, at most `top_n`.");
    m.def("format_float", &format_float, py::arg("x"), py::arg("config"),
          "A number in the configured float format; \"NA\" for NaN, \"\" for None, other values as text.");
    m.def("default_metric_sort_direction", &default_metric_sort_direction, py::arg("metric"),
          "True when a smaller value of the metric is better (sort ascending).");
    m.def("get_job_table", &get_job_table, py::arg("orvo"),
          "The cluster's jobs as a frame: name, duration, description and status.");
    m.def("fold_col_num_folds", &fold_col_num_folds, py::arg("train"), py::arg("fold_col"),
          "Number of folds: the distinct present values of the fold column.");
    m.def("get_problem_type", &get_problem_type, py::arg("model_category"),
          "The problem type of a model category; raises ValueError for an unsupported one.");
    m.def("get_generated_time", &get_generated_time, "The current local time as \"YYYY-MM-DD HH:MM:SS\".");
}
