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
// rows. Categorical features that the tree reads as numbers (numbers stored as text) are those numbers;
// the others are coded by their place among the sorted levels of both datasets (a missing value is a
// level of its own); numeric ones keep their missing values (the tree routes them), dates are read as
// seconds. The split comes from a
// generator of its own seeded 42, so the caller's NumPy random state is left untouched. The tree is
// scikit-learn's DecisionTreeClassifier(random_state=42); its held-out probabilities follow from the
// sorted fitting values alone, so the core's one-column tree kernel computes them without growing it
// (same numbers, to the last bit). A feature that cannot be assessed keeps a missing AUC, which the base
// lists as not evaluated; its error goes to `logger.error` as it is.
#include "vellix/py.hpp"

#include "vellix/package/report_run.hpp"
#include "vellix/package/section.hpp"

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vellix/arrays.hpp"
#include "vellix/kernels/kernels.hpp"
#include "vellix/readable.hpp"

namespace {

namespace kernels = vellix::kernels;

constexpr const char* kNotProvided = "{} data was not provided";
constexpr const char* kShiftOfColumn = "Detecting distribution shift of column '{}' between {}";
constexpr const char* kColumnsMissing =
    "Features missing from one of the datasets of {} are not checked for shift: {}";
constexpr double kFitFraction = 0.8;
constexpr int kSeed = 42;

// The statistics table's columns, in order.
constexpr const char* kStatsColumns[] = {"name", "type",   "min",  "mean",        "max",
                                         "std",  "unique", "mode", "freq of mode"};

using vellix::numpy;
using vellix::pandas;

py::object dtypes_api(const char* name) {
    return vellix::import_attr("pandas.api.types", name);
}

using vellix::table_name;
using vellix::section::format_named;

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

// The most frequent present value and its count, read off a series' value counts: (None, 0) without values.
std::pair<py::object, py::object> top_count(py::object x) {
    py::object counts = x.attr("value_counts")();
    if (py::len(counts) == 0) return {py::none(), py::int_(0)};
    return {counts.attr("index")[py::int_(0)], counts.attr("iloc")[py::int_(0)]};
}

py::object mode(py::object x) {
    return top_count(x).first;
}

py::object freq_of_mode(py::object x) {
    return top_count(x).second;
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

// A float64 or int64 column, read where it lies (a copy only for a strided one), with its value
// counts once they are made.
struct CountedColumn {
    py::array values;
    kernels::NumericColumn span;
    kernels::NumericCounts counts;
};

template <typename T>
std::optional<CountedColumn> read_counted(py::object column) {
    auto values =
        py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(column.attr("to_numpy")());
    // The kernel numbers rows in 32 bits; a longer column is left to pandas.
    if (!values || static_cast<std::size_t>(values.size()) >= std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    CountedColumn out;
    out.span = std::span<const T>(values.data(), static_cast<std::size_t>(values.size()));
    out.values = values;
    return out;
}

// The column's values when its dtype is numpy's float64 or int64, the two the native counts stand for;
// nothing for every other dtype (extension dtypes included), which pandas counts itself.
std::optional<CountedColumn> countable(py::object column, py::object dtype) {
    if (!py::isinstance(dtype, numpy().attr("dtype"))) return std::nullopt;
    const std::string kind = py::str(dtype);
    if (kind == "float64") return read_counted<double>(column);
    if (kind == "int64") return read_counted<std::int64_t>(column);
    return std::nullopt;
}

// The most frequent present value and its count from a column's counts, as `top_count` reads them
// off pandas' value counts (numpy scalars, or (None, 0) without values). A largest count shared by
// several values is left to pandas' own sort of the counts, which ranks the counts alone: the first
// entry of pandas.Series(counts).sort_values(ascending=False) names the key that value_counts() puts
// first. When every value occurs once, the keys are the column's present values in row order.
template <typename T>
std::pair<py::object, py::object> top_of_counts(const kernels::ValueCounts<T>& counts,
                                                std::span<const T> values) {
    if (counts.distinct == 0) return {py::none(), py::int_(0)};
    py::module_ np = numpy();
    py::object scalar = np.attr(std::same_as<T, double> ? "float64" : "int64");
    if (counts.keys_at_top == 1) return {scalar(counts.top_key), np.attr("int64")(counts.top_count)};
    const bool all_once = counts.top_count == 1;
    py::object numbers = all_once ? np.attr("ones")(counts.distinct, "dtype"_a = "int64")
                                  : py::object(vellix::to_array(counts.counts));
    py::object sorted = pandas().attr("Series")(numbers).attr("sort_values")("ascending"_a = false);
    const auto at = sorted.attr("index")[py::int_(0)].template cast<std::size_t>();
    py::object top = sorted.attr("iloc")[py::int_(0)];
    if (!all_once) return {scalar(counts.keys[at]), top};
    std::size_t seen = 0;
    for (const T v : values) {
        if (kernels::detail::is_missing(v)) continue;
        if (seen++ == at) return {scalar(v), top};
    }
    vellix::raise<vellix::ValueError>("The counted column has fewer values than it had counted");
}

// The column's min or max from its keys, as pandas answers it (a numpy scalar); nothing where pandas
// is asked instead: for the other statistics, without present values (pandas answers NaN then) and for
// a zero extreme, since 0.0 and -0.0 are one key but pandas' minimum may answer either.
py::object native_extreme(const kernels::NumericCounts& counts, std::string_view statistic) {
    if (statistic != "min" && statistic != "max") return {};
    return std::visit(
        [&]<typename T>(const kernels::ValueCounts<T>& native) -> py::object {
            if (native.distinct == 0) return {};
            const T value = statistic == "min" ? native.min : native.max;
            if constexpr (std::same_as<T, double>) {
                if (value == 0.0) return {};
                return numpy().attr("float64")(value);
            } else {
                return numpy().attr("int64")(value);
            }
        },
        counts);
}

// A statistic of a number or date column as pandas gives it. Dates further apart than a pandas
// duration holds (Timestamp.min and Timestamp.max, 584 years) have a spread pandas cannot give
// (it raises "overflow in timedelta operation"): it reads NA, and the column's other statistics stay.
py::object ranged_statistic(py::object column, const char* statistic) {
    try {
        return column.attr(statistic)("skipna"_a = true);
    } catch (py::error_already_set& e) {
        if (std::string_view(statistic) != "std" || !e.matches(PyExc_ValueError) ||
            !is_time(column.attr("dtype")))
            throw;
        return py::str(vellix::kNotAvailable);
    }
}

// One row per column: its type, range and spread (numbers and dates only), distinct values and the
// most frequent value with its count; missing values are skipped throughout. Float64 and int64
// columns are counted natively, side by side without the GIL, to the same numbers as pandas'
// nunique() and value_counts(); every other column by pandas.
py::object get_stats(py::object frame, py::kwargs) {
    py::object module = vellix::import(vellix::modules::soraby);
    py::object col_type = module.attr("ScikitDataInfo").attr("get_col_type");
    py::dict columns;
    for (const char* name : kStatsColumns) columns[name] = py::list();
    py::list names(frame.attr("columns"));
    const std::size_t n = names.size();

    // frame.iloc[:, i]: by position, so that repeated column names each get their row
    std::vector<py::object> series(n);
    std::vector<std::optional<CountedColumn>> counted(n);
    std::vector<kernels::NumericColumn> spans;
    for (std::size_t i = 0; i < n; ++i) {
        series[i] = frame.attr("iloc")[py::make_tuple(vellix::whole(), i)];
        counted[i] = countable(series[i], series[i].attr("dtype"));
        if (counted[i]) spans.push_back(counted[i]->span);
    }
    std::vector<kernels::NumericCounts> counts;
    {
        py::gil_scoped_release release;
        counts = kernels::value_counts_of_columns(spans);
    }
    for (std::size_t i = 0, k = 0; i < n; ++i)
        if (counted[i]) counted[i]->counts = std::move(counts[k++]);

    for (std::size_t i = 0; i < n; ++i) {
        py::object column = series[i];
        py::object dtype = column.attr("dtype");
        const bool ranged = !is_categorical(dtype);
        columns["name"].attr("append")(names[i]);
        columns["type"].attr("append")(col_type(dtype));
        for (const char* statistic : {"min", "mean", "max", "std"}) {
            py::object value = counted[i] ? native_extreme(counted[i]->counts, statistic) : py::object();
            if (!value) value = ranged ? ranged_statistic(column, statistic) : nan();
            columns[statistic].attr("append")(value);
        }
        py::object unique;
        std::pair<py::object, py::object> top;
        if (counted[i]) {
            std::visit(
                [&]<typename T>(const kernels::ValueCounts<T>& native) {
                    unique = py::int_(native.distinct);
                    top = top_of_counts(native, std::get<std::span<const T>>(counted[i]->span));
                },
                counted[i]->counts);
        } else {
            unique = column.attr("nunique")();
            // mode(column) and freq_of_mode(column), from one count of the values
            top = top_count(column);
        }
        columns["unique"].attr("append")(unique);
        columns["mode"].attr("append")(top.first);
        columns["freq of mode"].attr("append")(top.second);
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

// The misspelt name is the published one: callers and subclasses use it as is.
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

// A text column as the tree reads it, when it can: scikit-learn's input check turns each value into a
// float32 (numbers stored as text become those numbers, a missing value stays missing) for the tree's fit
// and predict alike. Nothing when a value does not read as a number, or reads as one beyond float32's
// range, which the tree refuses.
std::optional<py::object> read_as_numbers(py::object column) {
    py::module_ np = numpy();
    py::object check_array = vellix::import_attr("sklearn.utils", "check_array");
    // The keyword that lets missing values through was renamed in scikit-learn 1.6.
    py::object parameters = vellix::import_attr("inspect", "signature")(check_array).attr("parameters");
    py::dict options;
    options["dtype"] = np.attr("float32");
    options[parameters.contains("ensure_all_finite") ? "ensure_all_finite" : "force_all_finite"] = false;
    py::object read;
    try {
        // a value beyond float32 becomes infinite, refused below rather than warned about
        vellix::with(np.attr("errstate")("over"_a = "ignore"),
                     [&](py::object) { read = check_array(column.attr("to_frame")(), **options); });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError))
            throw;
        return std::nullopt;
    }
    if (vellix::truthy(np.attr("isinf")(read).attr("any")())) return std::nullopt;
    return read.attr("ravel")().attr("astype")("float64");
}

// The rows of a text column matched to its distinct texts: each row's code, in order of first
// appearance, -1 for a missing value (any value that is not text), and the texts themselves.
struct TextLevels {
    std::vector<std::int64_t> codes;
    py::list levels;
};

// pandas matches the rows to their texts by hashing, fast, but its table of texts reads a text only up
// to a NUL and takes lone surrogates for one another; where a text holds either, the rows are matched
// by Python's own equality of the texts instead.
TextLevels text_levels(py::object text) {
    TextLevels out;
    py::list values = text.attr("tolist")();
    bool exact = false;
    for (py::handle value : values)
        if (PyUnicode_Check(value.ptr()) && kernels::holds_nul_or_surrogate(vellix::text_view(value))) {
            exact = true;
            break;
        }
    if (!exact) {
        // codes, levels = pandas.factorize(text): codes in order of first appearance, -1 for missing
        py::tuple factorized = pandas().attr("factorize")(text);
        auto codes =
            py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(factorized[0]);
        if (!codes) throw py::error_already_set();
        out.codes.assign(codes.data(), codes.data() + codes.size());
        out.levels = factorized[1].attr("tolist")();
        return out;
    }
    py::dict code_of;
    out.codes.reserve(values.size());
    for (py::handle value : values) {
        if (!PyUnicode_Check(value.ptr())) {
            out.codes.push_back(-1);
            continue;
        }
        PyObject* known = PyDict_GetItemWithError(code_of.ptr(), value.ptr());
        if (known == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (known != nullptr) {
            out.codes.push_back(py::handle(known).cast<std::int64_t>());
            continue;
        }
        const auto code = static_cast<std::int64_t>(out.levels.size());
        code_of[value] = code;
        out.levels.append(value);
        out.codes.push_back(code);
    }
    return out;
}

// Each value's rank among the distinct texts of a column, missing values ranked after them all, as
// float64: only the distinct texts are sorted, in Python's order of text.
py::object level_ranks(py::object text) {
    // The list of levels holds the texts while the kernel reads them where they lie.
    const TextLevels matched = text_levels(text);
    const std::vector<kernels::TextView> views = vellix::text_views(matched.levels);
    std::vector<double> ranks;
    {
        py::gil_scoped_release release;
        ranks = kernels::ranked_codes(views, matched.codes);
    }
    return vellix::to_array(ranks);
}

// A column's values as text, a missing value kept missing: pandas' astype(str), which reads bytes as
// UTF-8. Bytes that are not UTF-8 are taken by their text form, str(value), as any other object is.
py::object as_text(py::object column) {
    py::object present = column.attr("notna")();
    try {
        return column.attr("astype")("str").attr("where")(present);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
    }
    py::list values = column.attr("tolist")();
    for (std::size_t i = 0; i < values.size(); ++i) {
        py::handle value = values[i];
        if (!PyBytes_Check(value.ptr())) continue;
        PyObject* decoded = PyUnicode_FromEncodedObject(value.ptr(), "utf-8", "strict");
        if (decoded != nullptr) {
            Py_DECREF(decoded);
            continue;
        }
        vellix::clear_error_of(PyExc_UnicodeDecodeError);
        // str(value): the text form, b'...' with its escapes
        PyObject* shown = PyObject_Str(value.ptr());
        if (shown == nullptr) throw py::error_already_set();
        values[i] = py::reinterpret_steal<py::object>(shown);
    }
    py::object text = pandas().attr("Series")(values, "index"_a = column.attr("index"), "dtype"_a = "object");
    return text.attr("astype")("str").attr("where")(present);
}

// One column as numbers a tree can split: text as the tree reads it, or else as the rank of its level
// among the sorted levels of both datasets (missing values a level of their own, after the others), so
// that a level's code does not depend on the dataset or row it first appears in; dates as seconds;
// numbers as they are (missing values stay missing).
py::object tree_values(py::object column) {
    py::object dtype = column.attr("dtype");
    py::module_ np = numpy();
    if (is_categorical(dtype)) {
        if (std::optional<py::object> numbers = read_as_numbers(column)) return *numbers;
        return level_ranks(as_text(column));
    }
    if (vellix::truthy(dtypes_api("is_timedelta64_dtype")(dtype)))
        return column.attr("dt").attr("total_seconds")().attr("to_numpy")("dtype"_a = "float64");
    if (is_time(dtype)) {
        py::object moments = pandas().attr("to_datetime")(column, "utc"_a = true);
        py::object epoch = pandas().attr("Timestamp")(0, "tz"_a = "UTC");
        return moments.attr("__sub__")(epoch).attr("dt").attr("total_seconds")().attr("to_numpy")(
            "dtype"_a = "float64");
    }
    return column.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = np.attr("nan"));
}

// The AUC of held-out scores, from their counts per distinct score: scikit-learn's roc_auc_score over one
// weighted row per score and dataset builds the same curve, point for point, as over the rows themselves
// (its cumulative counts are whole numbers either way), so the area is the same to the last bit.
py::object auc_of_counts(const kernels::ScoreCounts& counts) {
    std::vector<double> truth, scores, weights;
    for (std::size_t i = 0; i < counts.scores.size(); ++i) {
        for (const auto& [label, weight] :
             {std::pair{1.0, counts.first[i]}, std::pair{0.0, counts.second[i]}}) {
            if (weight == 0.0) continue;
            truth.push_back(label);
            scores.push_back(counts.scores[i]);
            weights.push_back(weight);
        }
    }
    return vellix::import_attr("sklearn.metrics", "roc_auc_score")(
        vellix::to_array(truth), vellix::to_array(scores), "sample_weight"_a = vellix::to_array(weights));
}

// The columns to check: those asked for, or else the ones both frames hold, in the first frame's order.
py::list shift_columns(py::object train, py::object test, py::object columns) {
    py::list names;
    if (columns.is_none()) {
        py::list in_test(test.attr("columns"));
        for (py::handle name : train.attr("columns"))
            if (in_test.contains(name)) names.append(name);
        return names;
    }
    for (py::handle name : columns) names.append(name);
    return names;
}

// The columns one of the frames lacks, named in one warning; they are not checked.
py::list columns_missing(py::object train, py::object test, const py::list& names, py::object logger,
                         py::object label) {
    py::list absent;
    py::list train_columns(train.attr("columns")), test_columns(test.attr("columns"));
    for (py::handle name : names)
        if (!train_columns.contains(name) || !test_columns.contains(name)) absent.append(name);
    if (py::len(absent) > 0) logger.attr("warning")(vellix::format(kColumnsMissing, label, absent));
    return absent;
}

// The rows of the first dataset (class 1) followed by those of the second (class 0), in an order drawn by
// a generator of our own; the tree fits on the first kFitFraction of them and scores the rest.
struct ShiftSplit {
    std::size_t first = 0, fit_size = 0;
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> order;

    std::span<const std::int64_t> rows() const {
        return {order.data(), static_cast<std::size_t>(order.size())};
    }
};

ShiftSplit shift_split(std::size_t first, std::size_t second) {
    ShiftSplit split;
    const std::size_t n = first + second;
    split.first = first;
    split.fit_size = static_cast<std::size_t>(static_cast<double>(n) * kFitFraction);
    split.order =
        numpy().attr("random").attr("RandomState")(kSeed).attr("permutation")(n).attr("astype")("int64");
    return split;
}

// What became of one column: the error met while reading it, or the tree's held-out scores counted per
// score, or the kernel's failure.
struct ColumnShift {
    std::optional<py::error_already_set> error;
    py::object values;
    std::span<const double> read;  // the values, while `values` holds them
    bool ready = false;            // read, to be scored
    kernels::ScoreCounts counts;
    std::string failure;
    bool both_datasets = false;
};

// Reads the columns [start, stop) of `names` as the tree sees them, the first frame's rows then the
// second's; an error is kept for the column's turn. The columns in `absent` are skipped.
std::vector<ColumnShift> read_columns(py::object train, py::object test, const py::list& names,
                                      const py::list& absent, std::size_t start, std::size_t stop) {
    std::vector<ColumnShift> shifts(stop - start);
    for (std::size_t c = start; c < stop; ++c) {
        py::object name = names[c];
        if (absent.contains(name)) continue;
        ColumnShift& shift = shifts[c - start];
        try {
            // pandas.concat([train[name], test[name]], ignore_index=True)
            py::object column =
                pandas().attr("concat")(py::make_tuple(train[name], test[name]), "ignore_index"_a = true);
            vellix::Float64Array values = vellix::as_float64(tree_values(column));
            shift.read = vellix::span_of(values);
            shift.values = values;
            shift.ready = true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            shift.error = std::move(e);
        }
    }
    return shifts;
}

// Scores every column read, side by side without the GIL: its tree's held-out scores counted per score,
// or the kernel's failure.
void score_columns(std::vector<ColumnShift>& shifts, const ShiftSplit& split) {
    const std::span<const std::int64_t> rows = split.rows();
    py::gil_scoped_release release;
    kernels::for_each_chunk(
        shifts.size(),
        [&](std::size_t c, std::size_t, std::size_t) {
            ColumnShift& shift = shifts[c];
            if (!shift.ready) return;
            try {
                const kernels::ShiftScores held_out =
                    kernels::one_column_tree_scores(shift.read, split.first, rows, split.fit_size);
                shift.both_datasets = std::ranges::find(held_out.labels, 1) != held_out.labels.end() &&
                                      std::ranges::find(held_out.labels, 0) != held_out.labels.end();
                shift.counts = kernels::count_per_score(held_out);
            } catch (const std::exception& e) {
                shift.failure = e.what();
            }
        },
        1);
}

// The AUC of one column, or NaN when it could not be assessed: the error then goes to `logger.error` as
// it is, and is raised again under hard_asserts.
py::object column_auc(ColumnShift& shift, py::object logger, py::object config) {
    shift.values = py::none();
    try {
        if (shift.error) throw std::move(*shift.error);
        if (!shift.failure.empty()) vellix::raise<vellix::ValueError>("{}", shift.failure);
        // Both datasets must stand among the held-out rows for an AUC to exist.
        if (!shift.both_datasets)
            vellix::raise<vellix::ValueError>(
                "The held-out rows hold a single dataset; no AUC can be computed");
        return auc_of_counts(shift.counts);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        logger.attr("error")(e.value());
        if (vellix::truthy(config.attr("hard_asserts"))) throw;
        return nan();
    }
}

py::object detect_shifts(py::object self, py::object dummy, py::object logger, py::object train,
                         py::object test, py::object columns, py::object label) {
    const py::list names = shift_columns(train, test, columns);
    const py::list absent = columns_missing(train, test, names, logger, label);
    const ShiftSplit split = shift_split(py::len(train), py::len(test));

    // Columns are read a few at a time (the Python part), then their trees are scored side by side
    // without the GIL; each answer or failure is taken in column order, so the result, the logged
    // failures and a raise under hard_asserts are those of one column after another.
    py::object config = self.attr("_config");
    py::dict result;
    const std::size_t count = names.size(), batch = kernels::usable_cpus();
    for (std::size_t start = 0; start < count; start += batch) {
        const std::size_t stop = std::min(count, start + batch);
        std::vector<ColumnShift> shifts = read_columns(train, test, names, absent, start, stop);
        score_columns(shifts, split);
        for (std::size_t c = start; c < stop; ++c) {
            py::object name = names[c];
            vellix::report_step(config, logger, 1, c, count, vellix::format(kShiftOfColumn, name, label));
            result[name] = absent.contains(name) ? nan() : column_auc(shifts[c - start], logger, config);
        }
    }
    return result;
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
    if (is_time(values.attr("dtype"))) numbers = tree_values(values);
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
                // Unhashable; any other failure of `__hash__` propagates.
                vellix::clear_error_of(PyExc_TypeError);
                containers = true;
                break;
            }
        }
        if (!containers) continue;
        if (out.is(frame)) out = frame.attr("copy")();
        out.attr("isetitem")(i, column.attr("map")(vellix::builtin("str"), "na_action"_a = "ignore"));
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
