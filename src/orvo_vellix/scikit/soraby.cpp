// orvo_vellix.scikit.soraby: the data chapter of a scikit-learn report. Extends
// orvo3.brenlow.Orvo3DataInfo and replaces only its data-access hooks with pandas versions; reads
// the training, validation and test frames, the training target and the feature ranking.
//
// Column kinds follow the dtype: numbers (bool excepted) are numeric, datetimes and durations are
// dates, everything else (object, category, string, bool) is categorical. A statistic that does not
// apply to a kind stays empty, so no column (text, category, bool, all missing) fails a summary.
//
// Shift detection runs in the base constructor: per pair of datasets and feature, a decision tree
// that sees only that feature tells the rows of the two datasets apart, scored by the AUC on held-out
// rows. Categorical features are encoded (a missing value is a level of its own), numeric ones keep
// their missing values (the tree routes them), dates are read as seconds. The split comes from a
// generator of its own seeded 42, so the caller's NumPy random state is left untouched. A feature that
// cannot be assessed keeps a missing AUC, which the base lists as not evaluated.
#include "vellix/py.hpp"

#include "vellix/report_run.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace {

constexpr const char* kNotProvided = "{} data was not provided";
constexpr const char* kShiftOfColumn = "Detecting distribution shift of column '{}' between {}";
constexpr const char* kShiftFailed = "Could not assess the shift of feature '{}' between the datasets of {}";
constexpr const char* kColumnsMissing =
    "Features missing from one of the datasets of {} are not checked for shift: {}";
constexpr double kFitFraction = 0.8;
constexpr int kSeed = 42;
// At most this many shift trees grow at once: each holds its own copy of the rows and its nodes.
constexpr long kShiftThreads = 4;

// The statistics table's columns, in order.
constexpr const char* kStatsColumns[] = {"name", "type",   "min",  "mean",        "max",
                                         "std",  "unique", "mode", "freq of mode"};

py::module_ pandas() {
    return vellix::import("pandas");
}

py::module_ numpy() {
    return vellix::import("numpy");
}

py::object dtypes_api(const char* name) {
    return vellix::import_attr("pandas.api.types", name);
}

using vellix::table_name;

py::object format_named(py::object table, py::object config, const char* member) {
    return vellix::late(vellix::modules::utils, "format_table")(table, config,
                                                                "table_name"_a = table_name(member));
}

py::object nan() {
    return py::float_(std::numeric_limits<double>::quiet_NaN());
}

// ---- column kinds ---------------------------------------------------------------------------------------

bool is_time(py::handle dtype) {
    return vellix::truthy(dtypes_api("is_datetime64_any_dtype")(dtype)) ||
           vellix::truthy(dtypes_api("is_timedelta64_dtype")(dtype));
}

bool is_numeric(py::handle dtype) {
    return vellix::truthy(dtypes_api("is_numeric_dtype")(dtype)) &&
           !vellix::truthy(dtypes_api("is_bool_dtype")(dtype));
}

bool is_categorical(py::handle dtype) {
    return !is_numeric(dtype) && !is_time(dtype);
}

// ---- statistics ---------------------------------------------------------------------------------------

py::object mode(py::object x) {
    py::object counts = x.attr("value_counts")();
    if (py::len(counts) == 0) return py::none();
    return counts.attr("index")[py::int_(0)];
}

py::object freq_of_mode(py::object x) {
    py::object counts = x.attr("value_counts")();
    if (py::len(counts) == 0) return py::int_(0);
    return counts.attr("iloc")[py::int_(0)];
}

py::str get_col_type(py::object col_type) {
    std::string text = py::str(col_type);
    std::erase_if(text, [](char c) { return c >= '0' && c <= '9'; });
    if (text == "object") return py::str("str");
    if (text == "float") return py::str("real");
    return py::str(text);
}

py::object get_type(py::object frame, py::object column) {
    return vellix::late(vellix::modules::soraby, "ScikitDataInfo")
        .attr("get_col_type")(frame.attr("dtypes")[column]);
}

// One row per column: its type, range and spread (numbers and dates only), distinct values and the
// most frequent value with its count; missing values are skipped throughout.
py::object get_stats(py::object frame, py::kwargs) {
    py::object module = vellix::import(vellix::modules::soraby);
    py::object col_type = module.attr("ScikitDataInfo").attr("get_col_type");
    py::dict columns;
    for (const char* name : kStatsColumns) columns[name] = py::list();
    py::list names(frame.attr("columns"));
    for (std::size_t i = 0; i < names.size(); ++i) {
        py::object name = names[i];
        // frame.iloc[:, i]: by position, so that repeated column names each get their row
        py::object column =
            frame.attr("iloc")[py::make_tuple(vellix::whole(), i)];
        py::object dtype = column.attr("dtype");
        const bool ranged = !is_categorical(dtype);
        columns["name"].attr("append")(name);
        columns["type"].attr("append")(col_type(dtype));
        for (const char* statistic : {"min", "mean", "max", "std"})
            columns[statistic].attr("append")(ranged ? column.attr(statistic)("skipna"_a = true) : nan());
        columns["unique"].attr("append")(column.attr("nunique")());
        columns["mode"].attr("append")(module.attr("mode")(column));
        columns["freq of mode"].attr("append")(module.attr("freq_of_mode")(column));
    }
    return pandas().attr("DataFrame")(columns);
}

// ---- the section's hooks --------------------------------------------------------------------------------

py::object add_target_to_dataset(py::object input_data, py::object target_col) {
    if (input_data.is_none() || target_col.is_none()) return input_data;
    py::object out = input_data.attr("copy")();
    // The estimator pairs rows and labels by position, so the target goes in by position too.
    py::object values = py::len(target_col) == py::len(out) ? target_col.attr("to_numpy")() : target_col;
    out[target_col.attr("name")] = values;
    return out;
}

py::object original_features(py::object self) {
    return self.attr("_orig_features");
}

py::list subset_colums(py::object self, py::object frame, py::object col_type) {
    const std::string kind = py::str(col_type);
    py::list out;
    if (kind != "numeric" && kind != "categorical" && kind != "time") return out;
    py::object dtypes = frame.attr("dtypes");
    for (py::handle name : frame.attr("columns")) {
        py::object dtype = dtypes[name];
        if ((kind == "numeric" && is_numeric(dtype)) || (kind == "categorical" && is_categorical(dtype)) ||
            (kind == "time" && is_time(dtype)))
            out.append(name);
    }
    return out;
}

py::object missing_count(py::object frame, py::object split_label, py::object config) {
    if (frame.is_none()) return vellix::format(kNotProvided, split_label);
    py::list names, counts;
    for (py::handle name : frame.attr("columns")) names.append(name);
    py::object missing = frame.attr("isna")().attr("sum")();
    for (py::handle count : missing.attr("tolist")()) counts.append(count);
    py::dict columns;
    columns["Column"] = names;
    columns["missing_count"] = counts;
    py::object table = pandas().attr("DataFrame")(columns);
    // A frame without columns has no largest count: its (empty) table is shown.
    if (py::len(counts) > 0 && table["missing_count"].attr("max")().equal(py::int_(0))) return py::int_(0);
    return format_named(table, config, "DATA_OVERVIEW_MISSING_SUMMARY");
}

// Categorical columns only: each one's distinct present values, in order of first appearance.
py::object get_domain_dict(py::object frame) {
    py::dict domains;
    py::object dtypes = frame.attr("dtypes");
    for (py::handle name : frame.attr("columns")) {
        if (!is_categorical(dtypes[name])) continue;
        py::object present = frame[name].attr("dropna")();
        domains[name] = py::list(pandas().attr("unique")(present.attr("to_numpy")("dtype"_a = "object")));
    }
    return domains;
}

py::object col_type_counts(py::object self) {
    py::object counts = self.attr("_train").attr("dtypes").attr("value_counts")();
    py::list types, numbers;
    for (py::handle dtype : counts.attr("index")) {
        py::str text(dtype);
        types.append(text.equal(py::str("object")) ? py::str("string") : text);
    }
    for (py::handle count : counts.attr("tolist")()) numbers.append(count);
    py::dict columns;
    columns["type"] = types;
    columns["count"] = numbers;
    return format_named(pandas().attr("DataFrame")(columns), self.attr("_config"),
                        "DATA_OVERVIEW_COLTYPES_SUMMARY");
}

py::object target_summary(py::object self) {
    py::object name = self.attr("target_name");
    py::dict columns;
    columns[name] = self.attr("_train_label").attr("to_numpy")();
    py::object frame = pandas().attr("DataFrame")(columns);
    py::object summary = self.attr("get_stats_dict")(frame, self.attr("_config"));
    return py::iter(summary.attr("values")()).attr("__next__")();
}

py::object train_ncols(py::object self) {
    py::object train = self.attr("_train");
    if (train.is_none()) return py::int_(0);
    return py::int_(py::len(train.attr("columns")));
}

py::object target_name(py::object self) {
    return self.attr("_train_label").attr("name");
}

// ---- shift detection ------------------------------------------------------------------------------------

// One column of the comparison frame as numbers a tree can split: categories as codes (missing values a
// code of their own), dates as seconds, numbers as they are (missing values stay missing).
py::object tree_input(py::object column) {
    py::object dtype = column.attr("dtype");
    py::module_ np = numpy();
    py::object values;
    if (is_categorical(dtype)) {
        // pandas.factorize(column.astype(str).where(column.notna()), use_na_sentinel=False)
        py::object text = column.attr("astype")("str").attr("where")(column.attr("notna")());
        values = pandas().attr("factorize")(text, "use_na_sentinel"_a = false)[py::int_(0)].attr("astype")(
            "float64");
    } else if (vellix::truthy(dtypes_api("is_timedelta64_dtype")(dtype))) {
        values = column.attr("dt").attr("total_seconds")().attr("to_numpy")("dtype"_a = "float64");
    } else if (is_time(dtype)) {
        py::object moments = pandas().attr("to_datetime")(column, "utc"_a = true);
        py::object epoch = pandas().attr("Timestamp")(0, "tz"_a = "UTC");
        values = moments.attr("__sub__")(epoch).attr("dt").attr("total_seconds")().attr("to_numpy")(
            "dtype"_a = "float64");
    } else {
        values = column.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = np.attr("nan"));
    }
    return values.attr("reshape")(-1, 1);
}

// The AUC of a tree that tells the rows of the two datasets apart by one column.
py::object column_auc(py::object column, py::object membership, py::object fit, py::object held_out) {
    py::object features = tree_input(column);
    py::object tree = vellix::import_attr("sklearn.tree", "DecisionTreeClassifier")("random_state"_a = kSeed);
    tree.attr("fit")(features[fit], membership[fit]);
    py::object scores = tree.attr("predict_proba")(
        features[held_out])[py::make_tuple(vellix::whole(), 1)];
    py::object truth = membership[held_out];
    // Both datasets must stand among the held-out rows for an AUC to exist.
    if (py::len(numpy().attr("unique")(truth)) < 2)
        vellix::raise<vellix::ValueError>("The held-out rows hold a single dataset; no AUC can be computed");
    return vellix::import_attr("sklearn.metrics", "roc_auc_score")(truth, scores);
}

py::object detect_shifts(py::object self, py::object dummy, py::object logger, py::object train,
                         py::object test, py::object columns, py::object label) {
    py::module_ np = numpy();
    if (columns.is_none()) {
        py::list shared;
        py::list in_test(test.attr("columns"));
        for (py::handle name : train.attr("columns"))
            if (in_test.contains(name)) shared.append(name);
        columns = shared;
    }
    py::dict result;
    py::list present, absent;
    py::list train_columns(train.attr("columns")), test_columns(test.attr("columns"));
    for (py::handle name : columns) {
        if (train_columns.contains(name) && test_columns.contains(name))
            present.append(name);
        else
            absent.append(name);
    }
    if (py::len(absent) > 0) logger.attr("warning")(vellix::format(kColumnsMissing, label, absent));

    // Rows of the first dataset (membership 1), then of the second (0); split by a generator of our own.
    py::object stacked = pandas()
                             .attr("concat")(py::make_tuple(train[present], test[present]))
                             .attr("reset_index")("drop"_a = true);
    const long first = py::len(train), n = first + py::len(test);
    py::object membership = np.attr("concatenate")(py::make_tuple(
        np.attr("ones")(first, "dtype"_a = "int64"), np.attr("zeros")(n - first, "dtype"_a = "int64")));
    py::object order = np.attr("random").attr("RandomState")(kSeed).attr("permutation")(n);
    const long fit_size = static_cast<long>(static_cast<double>(n) * kFitFraction);
    py::object fit = order[py::slice(0, fit_size, 1)];
    py::object held_out = order[py::slice(py::int_(fit_size), py::none(), py::none())];

    // The columns' trees are independent, and scikit-learn grows a tree without holding the GIL, so they
    // grow side by side on a few threads. Each answer (or failure) is read back in column order, so the
    // result, the logged failures and a raise under hard_asserts are those of one column after another.
    py::object config = self.attr("_config");
    py::object cpus = vellix::import_attr("os", "cpu_count")();
    const long workers = std::clamp(cpus.is_none() ? 1L : cpus.cast<long>(), 1L, kShiftThreads);
    py::object pool = vellix::import_attr("concurrent.futures", "ThreadPoolExecutor")("max_workers"_a = workers);
    return vellix::finally(
        [&]() -> py::object {
            py::dict pending;
            for (py::handle name : columns) {
                if (absent.contains(name)) continue;
                py::object column = stacked[name];
                pending[name] = pool.attr("submit")(py::cpp_function(
                    [column, membership, fit, held_out] { return column_auc(column, membership, fit, held_out); }));
            }
            std::size_t done = 0;
            for (py::handle name : columns) {
                vellix::report_step(config, logger, 1, done++, py::len(columns),
                                    vellix::format(kShiftOfColumn, name, label));
                if (absent.contains(name)) {
                    result[name] = nan();
                    continue;
                }
                py::object future = pending[name];
                result[name] = vellix::guarded(
                    config, vellix::format(kShiftFailed, name, label),
                    [&] { return py::object(future.attr("result")()); }, nan(), vellix::FailureRecord{logger});
            }
            return result;
        },
        [&] { pool.attr("shutdown")("wait"_a = true, "cancel_futures"_a = true); });
}

// (counts, edges) of a numeric or date column's histogram over its present values; (counts, labels)
// of a categorical column, one bar per level.
py::tuple get_stats_data(py::object frame, py::object column) {
    py::object values = frame[column].attr("dropna")();
    if (is_categorical(values.attr("dtype"))) {
        py::object counts = values.attr("astype")("str").attr("value_counts")().attr("sort_index")();
        return py::make_tuple(counts.attr("to_numpy")(), py::list(counts.attr("index")));
    }
    py::object numbers = values;
    if (is_time(values.attr("dtype"))) numbers = tree_input(values).attr("ravel")();
    return numpy().attr("histogram")(numbers);
}

// The frame with every object column that holds unhashable values (lists, dicts, arrays) as the
// text of its values, missing values kept: such a column is summarised like any text column. The
// frame itself when it holds none (or is None); otherwise a copy.
py::object with_text_for_containers(py::object frame) {
    if (frame.is_none()) return frame;
    py::object out = frame;
    py::object dtypes = frame.attr("dtypes");
    for (std::size_t i = 0; i < py::len(dtypes); ++i) {
        if (!py::str(dtypes.attr("iloc")[py::int_(i)]).equal(py::str("object"))) continue;
        py::object column = frame.attr("iloc")[py::make_tuple(vellix::whole(), i)];
        bool containers = false;
        for (py::handle value : column.attr("to_numpy")()) {
            if (PyObject_Hash(value.ptr()) == -1) {
                PyErr_Clear();
                containers = true;
                break;
            }
        }
        if (!containers) continue;
        if (out.is(frame)) out = frame.attr("copy")();
        out.attr("isetitem")(i, column.attr("map")(vellix::import_attr("builtins", "str"), "na_action"_a = "ignore"));
    }
    return out;
}

void data_info_init(py::object self, py::object config, py::object model, py::object logger, py::object train,
                    py::object train_label, py::object final_features, py::object validation,
                    py::object test) {
    // The base constructor runs shift detection, which reads these.
    self.attr("_train_label") = train_label;
    self.attr("_orig_features") = py::list(train.attr("columns"));
    train = self.attr("add_target_to_dataset")(with_text_for_containers(train), train_label);
    validation = with_text_for_containers(validation);
    test = with_text_for_containers(test);
    py::object cls = vellix::late(vellix::modules::soraby, "ScikitDataInfo");
    vellix::super(cls, self).attr("__init__")(py::none(), config, model, logger, train, final_features,
                                              "validation"_a = validation, "test"_a = test);
}

}  // namespace

PYBIND11_MODULE(soraby, m) {
    m.doc() =
        "The data chapter of a scikit-learn report: summaries, missing values, unseen levels and shift.";

    m.def("mode", &mode, py::arg("x"), "The most frequent present value of a series, or None.");
    m.def("freq_of_mode", &freq_of_mode, py::arg("x"),
          "How often the most frequent value occurs; 0 without values.");

    py::object base = vellix::import_attr(vellix::modules::brenlow, "Orvo3DataInfo");
    vellix::Class cls(m, "ScikitDataInfo", py::make_tuple(base),
                      "The data chapter of a scikit-learn report, over pandas frames.");
    cls.def(
           "__init__", &data_info_init, py::arg("config"), py::arg("model"), py::arg("logger"),
           py::arg("train"), py::arg("train_label"), py::arg("final_features"),
           py::arg("validation") = py::none(), py::arg("test") = py::none(),
           "Keep the target and the training features, then build the Orvo-3 chapter over the pandas frames.")
        .def_static("add_target_to_dataset", &add_target_to_dataset, py::arg("input_data"),
                    py::arg("target_col"),
                    "A copy of the frame with the target as a column; the frame itself without either.")
        .def_static("get_col_type", &get_col_type, py::arg("col_type"), "The type name of a dtype.")
        .def_static("get_type", &get_type, py::arg("frame"), py::arg("column"),
                    "The type name of one column.")
        .def_static("get_stats", &get_stats, py::arg("frame"),
                    "The statistics table of a frame, a row per column.")
        .def("_original_features", &original_features, "The training features, without the target.")
        .def(
            "detect_shifts", &detect_shifts, py::arg("dummy"), py::arg("logger"), py::arg("train"),
            py::arg("test"), py::arg("columns") = py::none(), py::arg("label") = "",
            "The AUC per feature of a tree telling the two frames apart; NaN where it could not be assessed.")
        .def_static("missing_count", &missing_count, py::arg("frame"), py::arg("split_label"),
                    py::arg("config"),
                    "The missing values per column, 0 without any, or a text without the frame.")
        .def_static("get_stats_data", &get_stats_data, py::arg("frame"), py::arg("column"),
                    "The histogram of one column: counts and edges, or counts and levels.")
        .def_property_readonly("_col_type_counts_df", &col_type_counts,
                               "The number of training columns per dtype.")
        .def_static("get_domain_dict", &get_domain_dict, py::arg("frame"),
                    "The present levels of every categorical column.")
        .def("subset_colums", &subset_colums, py::arg("frame"), py::arg("col_type"),
             "The columns of one kind: numeric, categorical or time.")
        .def_property_readonly("_target_summary", &target_summary, "The training target's summary table.")
        .def_property_readonly("train_ncols", &train_ncols,
                               "The number of training columns, the target included.")
        .def_property_readonly("target_name", &target_name, "The target column's name.");
}
