// orvo_vellix.orvo3.pellam: the model-tuning chapter of an Orvo-3 report. Extends
// base.context.ModelTuningInformationInterface; reads config.runtime["default_metric"],
// ["problem_type"] and ["response"], the alternative models and the validation and test frames.
//
// Two kinds of table describe the alternative models: their gridable parameters per algorithm
// family, and their scores per dataset ("train", "cross-validation", "valid", "test"). The
// scikit-learn section extends this class and builds its family tables through
// `create_tuning_tables`, which ranks the models of a family by the run's default metric.
//
// Ranking: scores are read as numbers. The models of a tuning table come largest score first,
// whatever the metric; the performance tables per dataset sort in the metric's own direction
// (`default_metric_sort_direction`), so their first row is the best model for loss metrics too. A
// missing or unreadable score sorts last and shows as an empty cell. A column belongs to a metric
// only when it names that metric exactly ("auc", "test auc", "valid_auc"), so "auc" never picks
// "aucpr" and "mse" never "rmse".
#include "vellix/py.hpp"

#include "vellix/readable.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace {

// Dataset names of the performance tables, in the order the tables are listed.
constexpr const char* kTrain = "train";
constexpr const char* kCrossValidation = "cross-validation";
constexpr const char* kValid = "valid";
constexpr const char* kTest = "test";
constexpr const char* kTableOrder[] = {kTrain, kCrossValidation, kValid, kTest};

// Descriptions of the algorithms, keyed by the platform's display name of each.
constexpr std::pair<const char*, const char*> kAlgoDescriptions[] = {
    {"Deep Learning",
     "Orvo\u2019s Deep Learning is based on a multi-layer feedforward artificial neural network that is "
     "trained with stochastic gradient descent using back-propagation."},
    {"Distributed Random Forest",
     "Distributed Random Forest (DRF) is a powerful classification and regression tool. When given a set of "
     "data, DRF generates a forest of classification or regression trees, rather than a single "
     "classification or regression tree. Each of these trees is a weak learner built on a subset of rows "
     "and columns. More trees will reduce the variance."},
    {"Generalized Linear Modeling",
     "Generalized Linear Models (GLM) estimate regression models for outcomes following exponential "
     "distributions."},
    {"Gradient Boosting Machine",
     "Gradient Boosting Machine (for Regression and Classification) is a forward learning ensemble method. "
     "The guiding heuristic is that good predictive results can be obtained through increasingly refined "
     "approximations. Orvo\u2019s GBM sequentially builds regression trees on all the features of the "
     "dataset "
     "in a fully distributed way - each tree is built in parallel."},
    {"XGBoost",
     "XGBoost is a supervised learning algorithm that implements a process called boosting to yield "
     "accurate models. Boosting refers to the ensemble learning technique of building many models "
     "sequentially, with each new model attempting to correct for the deficiencies in the previous model."},
    {"Stacked Ensemble",
     "Orvo\u2019s Stacked Ensemble method is a supervised ensemble machine learning algorithm that finds the "
     "optimal combination of a collection of prediction algorithms using a process called stacking. Like "
     "all supervised models in Orvo, Stacked Ensemble supports regression, binary classification, and "
     "multiclass classification."},
};

constexpr const char* kNotAMetric = "The default metric {} is not among the metrics of a {} problem: {}";

// Helpers and the client's names, bound on this module and read at call time.
using vellix::table_name;

// `collections.defaultdict(factory)`: a lookup of an absent key adds a new value and answers it.
py::object defaultdict(py::object factory) {
    return vellix::import_attr("collections", "defaultdict")(factory);
}

// ---- metric columns -------------------------------------------------------------------------------

bool is_separator(char c) {
    return c == ' ' || c == '_' || c == '-';
}

// The metric of `names` that `column` names: the column is the metric itself, or a dataset word and
// a separator followed by it ("test auc", "valid_auc"). The longest such name wins, so
// "test_rmse" is "rmse" and never "mse". Empty when the column names no metric.
std::string column_metric(const std::string& column, py::handle names) {
    std::string found;
    for (py::handle name : names) {
        const std::string metric = py::str(name);
        if (metric.empty() || metric.size() <= found.size()) continue;
        if (column == metric || (column.size() > metric.size() && column.ends_with(metric) &&
                                 is_separator(column[column.size() - metric.size() - 1])))
            found = metric;
    }
    return found;
}

// A score cell as a number: numbers as they are, numeric texts read, anything else missing.
double score_number(py::handle cell) {
    constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();
    if (cell.is_none() || py::isinstance<py::bool_>(cell)) return kMissing;
    if (py::isinstance<py::float_>(cell) || py::isinstance<py::int_>(cell) ||
        vellix::isinstance_of(cell, "numpy", "number"))
        return py::float_(py::reinterpret_borrow<py::object>(cell)).cast<double>();
    if (py::isinstance<py::str>(cell)) {
        try {
            return py::float_(py::reinterpret_borrow<py::object>(cell)).cast<double>();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    return kMissing;
}

// Row positions of `frame` ordered by the numbers in `column`, smallest first when `ascending`;
// missing scores last, equal scores in their current order.
std::vector<std::size_t> score_order(py::handle frame, py::handle column, bool ascending) {
    std::vector<double> values;
    for (py::handle cell : frame[column].attr("tolist")()) values.push_back(score_number(cell));
    std::vector<std::size_t> order(values.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const double x = values[a], y = values[b];
        if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
        return ascending ? x < y : x > y;
    });
    return order;
}

// `frame.iloc[order]`: the rows in the given order, each keeping its label.
py::object take_rows(py::handle frame, const std::vector<std::size_t>& order) {
    py::list positions;
    for (std::size_t i : order) positions.append(i);
    return frame.attr("iloc")[positions];
}

bool sorts_ascending(py::handle metric) {
    // default_metric_sort_direction(metric)
    return vellix::truthy(vellix::late(vellix::modules::pellam, "default_metric_sort_direction")(metric));
}

// ---- the tuning tables ----------------------------------------------------------------------------

void tuning_init(py::object self, py::object config, py::object alternative_models, py::object valid,
                 py::object test) {
    py::object runtime = config.attr("runtime");
    self.attr("_alternative_models") = alternative_models;
    self.attr("_config") = config;
    self.attr("_default_metric") = runtime["default_metric"];
    self.attr("_problem_type") = runtime["problem_type"];
    self.attr("_valid") = valid;
    self.attr("_test") = test;

    // Every other metric of the problem type in text order, then the default metric last.
    py::object default_metric = self.attr("_default_metric");
    py::list names(vellix::late(vellix::modules::pellam, "score_function_names")(self.attr("_problem_type")));
    if (!names.contains(default_metric))
        vellix::raise<vellix::ValueError>(kNotAMetric, default_metric, self.attr("_problem_type"), names);
    names.attr("remove")(default_metric);
    names.attr("sort")();
    names.append(default_metric);
    self.attr("_score_names") = names;
}

py::list get_score_cols(py::object self, py::object df) {
    py::object names = self.attr("_score_names");
    py::list out;
    for (py::handle column : df.attr("columns"))
        if (!column_metric(py::str(column), names).empty()) out.append(column);
    return out;
}

py::object get_default_score_col(py::object self, py::object df) {
    const std::string metric = py::str(self.attr("_default_metric"));
    py::object names = self.attr("_score_names");
    py::object first = py::none();
    for (py::handle column : df.attr("columns")) {
        const std::string name = py::str(column);
        if (column_metric(name, names) != metric) continue;
        if (name.find("test") != std::string::npos) return py::reinterpret_borrow<py::object>(column);
        if (first.is_none()) first = py::reinterpret_borrow<py::object>(column);
    }
    return first;
}

// One frame of a family's rows: one row per mapping, one column per key in order of first
// appearance. A key a row lacks, or holds None, reads as the empty text; every other cell keeps
// its value as given (an object frame, so 1 stays 1 next to a missing cell).
py::object rows_frame(py::handle rows) {
    py::list columns;
    py::set seen;
    for (py::handle row : rows)
        for (py::handle key : row)
            if (!seen.contains(key)) {
                seen.add(key);
                columns.append(key);
            }
    py::dict data;
    for (py::handle column : columns) {
        py::list cells;
        for (py::handle row : rows) {
            py::object cell = row.attr("get")(column);
            cells.append(cell.is_none() ? py::str("") : cell);
        }
        data[column] = cells;
    }
    return vellix::late(vellix::modules::pellam, "pd")
        .attr("DataFrame")(data, "columns"_a = columns, "dtype"_a = "object");
}

py::object tuning_table(py::object self, py::object rows) {
    py::object config = self.attr("_config");
    py::object frame = rows_frame(rows);
    const std::size_t n_models = py::len(rows);

    // Largest score first, also for a loss.
    py::object sort_by = self.attr("get_default_score_col")(frame);
    if (!sort_by.is_none() && vellix::truthy(frame.attr("columns").attr("__contains__")(sort_by)))
        frame = take_rows(frame, score_order(frame, sort_by, false));

    py::list score_cols(self.attr("get_score_cols")(frame));
    py::list param_cols;
    for (py::handle column : frame.attr("columns"))
        if (!score_cols.contains(column)) param_cols.append(column);

    // Parameters that all models of the family share say nothing about the choice between them. The
    // cells compare as text, secrets masked, so two secrets are no difference either.
    if (n_models > 1) {
        py::list varying;
        for (py::handle column : param_cols) {
            py::set texts;
            for (py::handle cell : frame[column].attr("tolist")())
                texts.add(vellix::setting_str(column, cell));
            if (py::len(texts) > 1) varying.append(column);
        }
        param_cols = varying;
    }
    param_cols = vellix::builtin("sorted")(param_cols);

    // Columns become the table's rows: the kept parameters, then the scores.
    py::list row_names, cells_per_column;
    for (py::handle column : param_cols) {
        row_names.append(column);
        // The values the rows held, a secret masked.
        py::list shown;
        for (py::handle cell : frame[column].attr("tolist")())
            shown.append(vellix::setting_cell(column, cell));
        cells_per_column.append(shown);
    }
    py::object format_float = vellix::late(vellix::modules::pellam, "format_float");
    for (py::handle column : score_cols) {
        row_names.append(column);
        py::list shown;
        for (py::handle cell : frame[column].attr("tolist")()) {
            const bool missing = py::isinstance<py::float_>(cell) && std::isnan(cell.cast<double>());
            shown.append(missing ? py::str("") : format_float(cell, config));
        }
        cells_per_column.append(shown);
    }
    py::dict table;
    table["Parameters"] = row_names;
    for (std::size_t model = 0; model < n_models; ++model) {
        py::list cells;
        for (py::handle column_cells : cells_per_column) cells.append(column_cells[py::int_(model)]);
        table[vellix::format("Model {}", model + 1)] = cells;
    }
    py::object df =
        vellix::late(vellix::modules::pellam, "pd").attr("DataFrame")(table, "dtype"_a = "object");
    return vellix::late(vellix::modules::pellam, "format_table")(
        df, config, "table_name"_a = table_name("MODEL_TUNING_TABLES"));
}

py::object create_tuning_tables(py::object self, py::object tables) {
    for (py::handle family : py::list(tables.attr("keys")()))
        tables[family] = tuning_table(self, tables[family]);
    return tables;
}

py::object create_grid_tables(py::object self, py::object tables) {
    py::object config = self.attr("_config");
    for (py::handle family : py::list(tables.attr("keys")())) {
        // model_parameters_table(params_of_family, family)
        py::object frame =
            vellix::late(vellix::modules::pellam, "model_parameters_table")(tables[family], family);
        tables[family] = vellix::late(vellix::modules::pellam, "format_table")(
            frame, config, "table_name"_a = table_name("MODEL_TUNING_HYPERPARAMETERS"));
    }
    return tables;
}

py::object get_model_parms(py::object self, py::object parm_filter) {
    py::object grouping = defaultdict(vellix::builtin("list"));
    py::object params_of = vellix::late(vellix::modules::pellam, "model_params_type_dict");
    for (py::handle model : self.attr("_alternative_models")) {
        py::object params = params_of(model)[parm_filter];
        params["model_id"] = model.attr("model_id");
        grouping[model.attr("_model_json")["algo_full_name"]].attr("append")(params);
    }
    return self.attr("create_grid_tables")(grouping);
}

py::object tuning_tables(py::object self) {
    return self.attr("get_model_parms")("parm_filter"_a = "gridable_dict");
}

py::int_ num_tuning_models(py::object self) {
    return py::int_(py::len(self.attr("_alternative_models")));
}

// ---- the performance tables -----------------------------------------------------------------------

// The model's performance on `frame` when the frame holds the response to score against.
bool can_score(py::handle frame, py::handle response) {
    return !frame.is_none() && py::list(frame.attr("columns")).contains(response);
}

py::object perf_by_model_type(py::object self) {
    py::object ordered_dict = vellix::import_attr("collections", "OrderedDict");
    py::object grouping = defaultdict(ordered_dict);
    py::object names = self.attr("_score_names");
    py::object valid = self.attr("_valid");
    py::object test = self.attr("_test");
    py::object response = self.attr("_config").attr("runtime")["response"];
    py::object scores_of = vellix::late(vellix::modules::pellam, "get_function_name_scores");

    for (py::handle item : self.attr("_alternative_models")) {
        py::object model = py::reinterpret_borrow<py::object>(item);
        py::object algorithm = model.attr("algo");
        // The model itself answers its training scores.
        std::vector<std::pair<py::object, const char*>> splits{{model, kTrain}};
        py::object xval = model.attr("_model_json")["output"]["cross_validation_metrics"];
        if (can_score(valid, response))
            splits.emplace_back(model.attr("model_performance")("test_data"_a = valid), kValid);
        if (vellix::truthy(xval)) splits.emplace_back(xval, kCrossValidation);
        if (can_score(test, response))
            splits.emplace_back(model.attr("model_performance")("test_data"_a = test), kTest);

        py::object per_split = grouping[algorithm];
        for (const auto& [source, split] : splits) {
            py::list row;
            row.append(model.attr("model_id"));
            for (py::handle score : scores_of(source, names)) row.append(score);
            py::object rows = per_split.attr("get")(split, py::list());
            rows.attr("append")(row);
            per_split[py::str(split)] = rows;
        }
    }
    return grouping;
}

py::object create_perf_tables(py::object self) {
    py::object pd = vellix::late(vellix::modules::pellam, "pd");
    py::object grouping = self.attr("perf_by_model_type")();
    py::object metric = self.attr("_default_metric");
    const bool ascending = sorts_ascending(metric);

    py::list columns;
    columns.append("model_id");
    for (py::handle name : self.attr("_score_names")) columns.append(name);

    // Rows per split, algorithm by algorithm, models in their order.
    py::dict rows_per_split;
    for (py::handle per_split : grouping.attr("values")())
        for (py::handle item : per_split.attr("items")()) {
            py::object split = item[py::int_(0)];
            if (!rows_per_split.contains(split)) rows_per_split[split] = py::list();
            for (py::handle row : item[py::int_(1)]) rows_per_split[split].attr("append")(row);
        }

    py::object tables = defaultdict(pd.attr("DataFrame"));
    for (const char* split : kTableOrder) {
        py::str key(split);
        if (!rows_per_split.contains(key)) continue;
        py::object frame = pd.attr("DataFrame")(rows_per_split[key], "columns"_a = columns);
        tables[key] = take_rows(frame, score_order(frame, metric, ascending));
    }
    return tables;
}

py::object perf_tables(py::object self) {
    py::object tables = self.attr("create_perf_tables")();
    py::object config = self.attr("_config");
    for (py::handle split : py::list(tables.attr("keys")()))
        tables[split] = vellix::late(vellix::modules::pellam, "format_table")(
            tables[split], config, "table_name"_a = table_name("MODEL_TUNING_PERFORMANCE"));
    return tables;
}

py::object alt_overview_perf_tables(py::object self) {
    py::object pd = vellix::late(vellix::modules::pellam, "pd");
    py::object config = self.attr("_config");
    py::object tables = self.attr("create_perf_tables")();
    py::object metric = self.attr("_default_metric");
    py::object frame;
    if (!vellix::truthy(tables.attr("__contains__")(kTrain))) {
        // No alternative model: an empty table.
        frame = pd.attr("DataFrame")();
    } else {
        // Columns side by side, matched by the tables' row labels (the order the rows were gathered);
        // a split that some model lacks leaves missing cells and its column goes.
        py::dict columns;
        columns["model_id"] = tables[kTrain]["model_id"];
        for (const char* split : {kTrain, kCrossValidation, kValid, kTest})
            columns[vellix::format("{}_{}", split, metric)] = tables[split].attr("get")(metric);
        frame = pd.attr("DataFrame")(columns).attr("dropna")("axis"_a = 1, "how"_a = "any");
    }
    return vellix::late(vellix::modules::pellam, "format_table")(
        frame, config, "table_name"_a = table_name("MODEL_TUNING_ALTERNATIVE_MODELS_PERFORMANCE"));
}

py::object alt_model_desc(py::object model) {
    if (!py::isinstance<py::str>(model)) return py::none();
    const std::string name = model.cast<std::string>();
    for (const auto& [algo, description] : kAlgoDescriptions)
        if (name == algo) return py::str(description);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(pellam, m) {
    m.doc() = "The model-tuning chapter of an Orvo-3 report.";

    m.attr("pd") = vellix::pandas();
    m.attr("TableName") = vellix::import_attr(vellix::modules::enums, "TableName");
    for (const char* name :
         {"score_function_names", "format_float", "model_params_type_dict", "model_parameters_table",
          "get_function_name_scores", "default_metric_sort_direction"})
        m.attr(name) = vellix::import_attr(vellix::modules::orvo3_utils, name);
    m.attr("format_table") = vellix::import_attr(vellix::modules::utils, "format_table");

    py::object base = vellix::import_attr(vellix::modules::context, "ModelTuningInformationInterface");
    vellix::Class cls(
        m, "Orvo3ModelTuningInformation", py::make_tuple(base),
        "The model-tuning chapter of an Orvo-3 report: the alternative models' parameters and scores.");
    cls.def("__init__", &tuning_init, py::arg("config"), py::arg("alternative_models"), py::arg("valid"),
            py::arg("test"), "Keep the run's alternative models and frames; no model is touched.")
        .def("get_score_cols", &get_score_cols, py::arg("df"), "The columns of `df` that hold a score.")
        .def("get_default_score_col", &get_default_score_col, py::arg("df"),
             "The default metric's column to rank by, its test score first, or None.")
        .def("create_tuning_tables", &create_tuning_tables, py::arg("tables"),
             "Replace each family's rows by its formatted comparison table, best model first.")
        .def_property_readonly("_perf_tables", &perf_tables, "Formatted performance table per dataset.")
        .def_property_readonly("_alt_overview_perf_tables", &alt_overview_perf_tables,
                               "Formatted default-metric scores of every alternative model across datasets.")
        .def("perf_by_model_type", &perf_by_model_type, "Score rows per algorithm and dataset.")
        .def("create_perf_tables", &create_perf_tables, "Performance frame per dataset, best model first.")
        .def("create_grid_tables", &create_grid_tables, py::arg("tables"),
             "Replace each family's parameter mappings by its formatted parameter table.")
        .def("get_model_parms", &get_model_parms, py::arg("parm_filter") = "all_dict",
             "Formatted parameter table per algorithm family.")
        .def_property_readonly("_tuning_tables", &tuning_tables,
                               "Formatted table of the gridable parameters per algorithm family.")
        .def_static("_alt_model_desc", &alt_model_desc, py::arg("model"),
                    "Description of an algorithm given by its display name, or None.")
        .def_property_readonly("_num_tuning_models", &num_tuning_models, "Number of alternative models.")
        .def_property_readonly(
            "_tuning_algos", [](py::object) { return py::none(); }, "Always None.")
        .def_property_readonly(
            "_target_tuning", [](py::object) { return py::none(); }, "Always None.");
}
