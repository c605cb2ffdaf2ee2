// orvo_vellix.scikit.galdric: the partial-dependence chapter of a scikit-learn report. Extends
// orvo3.quillan.Orvo3PartialDependence and keeps its feature selection, image loop, charts and file
// names; replaces only data access and computation. Reads the fitted estimator, the training frame
// (or config.mli_frame), the rows of config.ice_frame or rows chosen from the predictions record's
// train_predictions, and config.runtime["train_cols"].
//
// Partial dependence and ICE curves come from sklearn.inspection.partial_dependence, always by the
// brute method on the estimator's own response (a classifier's probability where it has one, else
// its decision function; a regressor's prediction): every ICE curve is then the estimator's answer
// for that one row, and the scale is the same whatever the estimator's class. The grid is made from
// the non-missing values of the feature: its distinct values when there are fewer than the
// resolution (fewer than 20 always gives them all), else evenly spaced points from the smallest to
// the largest; timestamps alike, handed to the model in the column's own type and time zone, and periods
// (months, quarters, ...) in their own type, spread by their numbers. The PDP rows and
// every ICE curve are evaluated on that same grid. For tree models (scikit.tree_dependence) the same numbers
// come from one walk per row and tree; anything that walk does not answer exactly goes to scikit-learn.
//
// A feature is drawn as a curve (along a date axis when it holds timestamps or periods, these at their
// first instants), or at its levels when it
// holds text; there are no out-of-range points and no deviation band. The caller's frames are never changed:
// an integer feature is evaluated in a copy that holds it as floating point, as scikit-learn asks.
#include "vellix/py.hpp"

#include "vellix/package/package.hpp"
#include "vellix/package/report_run.hpp"
#include "vellix/package/section.hpp"
#include "vellix/threads.hpp"

namespace {

constexpr const char* kBaseName = "Orvo3PartialDependence";

// Below this many distinct values a feature is evaluated at each of them.
constexpr long kDistinctGrid = 20;

constexpr const char* kNoValues = "Feature {} has no value to compute partial dependence at";
constexpr const char* kDatesTooFarApart =
    "Feature {} spans {} to {}, longer than pandas measures between two dates (about 292 years): its partial "
    "dependence is not computed";
constexpr const char* kNoTrainingLabels =
    "The training labels are not known: no histogram of the rows of label {!r}";
constexpr const char* kNoLabelledRows = "No training row has the label {!r}";
constexpr const char* kLevelsLeftOut = "{}, at its {} most frequent of {} levels (the others are left out)";
// The features whose rarest levels were left out, with how many levels were kept and how many there are.
constexpr const char* kLevelNotes = "_pdp_level_notes";
// While the images are drawn: the tree walk's prepared PDP frame, shared by the features.
constexpr const char* kPreparedRows = "_pdp_prepared_rows";

constexpr const char* kMeanResponse = "mean_response";
constexpr const char* kStddevResponse = "stddev_response";
constexpr const char* kStdErrorMeanResponse = "std_error_mean_response";
constexpr const char* kOor = "oor";

using vellix::numpy;
using vellix::pandas;
using vellix::section::config_of;

// Whether a column's values are instants: timestamps, or periods (drawn at their first instants).
bool holds_dates(py::handle column) {
    return vellix::holds_timestamps(column) || vellix::holds_periods(column);
}

// The grid of a column: its sorted distinct non-missing values when there are fewer than
// `resolution` of them, else `resolution` evenly spaced points from the smallest to the largest.
// Timestamps are ordered as numbers are, and their grid holds timestamps of the column's own type and
// time zone; periods alike, the points evenly spread being the periods nearest them. Levels that are not
// numbers have no points between them: the `resolution` most frequent, sorted, and the count of levels is
// noted for the caption.
py::object grid_of(py::object self, py::object column, py::object feature, py::object resolution) {
    const bool periods = vellix::holds_periods(column);
    const bool dates = holds_dates(column);
    py::object present = column.attr("dropna")();
    // Timestamps stay timestamps of the column's type: numpy would make those in a time zone plain objects.
    py::object distinct = dates ? present.attr("drop_duplicates")().attr("sort_values")().attr("array")
                                : numpy().attr("unique")(present.attr("to_numpy")());
    const py::ssize_t n = py::len(distinct);
    if (n == 0) vellix::raise<vellix::ValueError>(kNoValues, feature);
    if (dates) {
        // The dates between the first and the last, on the grid and along the chart's curve, are spaced by
        // their difference: beyond a pandas duration, pandas raises or spaces them wrongly.
        py::object first = distinct[py::int_(0)], last = distinct[py::int_(n - 1)];
        try {
            last - first;
        } catch (py::error_already_set& e) {
            if (!vellix::beyond_pandas_range(e)) throw;
            // A limit of the report: the base section shows the reason in place of the chart.
            vellix::raise_object(vellix::late(vellix::modules::quillan, "PartialDependenceSkipped"),
                                 vellix::format(kDatesTooFarApart, feature, first, last));
        }
    }
    if (py::int_(n) < resolution) return distinct;
    if (periods) {
        // Periods evenly spread by their numbers (months since 1970, say), each the one nearest:
        // pandas.arrays.PeriodArray(numpy.rint(numpy.linspace(first, last, resolution)), dtype=column.dtype)
        py::module_ np = numpy();
        py::object spread =
            np.attr("linspace")(distinct[py::int_(0)].attr("ordinal"),
                                distinct[py::int_(n - 1)].attr("ordinal"), "num"_a = resolution);
        py::object ordinals = np.attr("rint")(spread).attr("astype")("int64");
        return vellix::import_attr("pandas.arrays", "PeriodArray")(ordinals,
                                                                   "dtype"_a = column.attr("dtype"));
    }
    if (dates) {
        // pandas.date_range(first, last, periods=resolution), as the column's type
        py::object spaced =
            pandas("date_range")(distinct[py::int_(0)], distinct[py::int_(n - 1)], "periods"_a = resolution);
        return spaced.attr("astype")(column.attr("dtype")).attr("array");
    }
    if (!vellix::truthy(vellix::import_attr("pandas.api.types", "is_numeric_dtype")(column.attr("dtype")))) {
        py::object counts = column.attr("value_counts")("sort"_a = true);
        py::object kept = counts.attr("index")[py::slice(py::int_(0), resolution, py::none())];
        // Only where levels were left out does the caption say so.
        if (resolution < py::int_(n)) self.attr(kLevelNotes)[feature] = py::make_tuple(resolution, n);
        return numpy().attr("sort")(kept.attr("to_numpy")("dtype"_a = "object"));
    }
    // numpy.linspace(distinct[0], distinct[-1], num=resolution)
    return numpy().attr("linspace")(distinct[py::int_(0)], distinct[py::int_(n - 1)], "num"_a = resolution);
}

// `frame`, or a copy holding the column at `position` as float64 when it holds integers, which
// scikit-learn refuses for partial dependence.
py::object with_float_feature(py::object frame, py::object position) {
    py::object column = frame.attr("iloc")[py::make_tuple(vellix::whole(), position)];
    const std::string kind = py::str(column.attr("dtype").attr("kind"));
    if (kind != "i" && kind != "u") return frame;
    py::object copy = frame.attr("copy")("deep"_a = false);
    copy.attr("isetitem")(position, column.attr("astype")("float64"));
    return copy;
}

// sklearn.inspection.partial_dependence(model, data, percentiles=(0, 1), custom_values={position: grid},
// method="brute", **kwargs), as (response of the first output, grid values). `prepared` (a dict, or None)
// keeps the tree walk's prepared rows of `data` from one feature to the next.
std::pair<py::object, py::object> partial_dependence(py::object model, py::object data, py::object position,
                                                     py::object grid, const py::dict& kwargs,
                                                     py::object prepared) {
    py::object evaluated = with_float_feature(data, position);
    // A copy made for this feature alone is prepared for it alone.
    if (!evaluated.is(data)) prepared = py::none();
    data = evaluated;
    // Tree models: the same numbers from one walk per row and tree.
    py::object walked = vellix::late(vellix::modules::tree_dependence, "average")(
        model, data, position, grid, "prepared"_a = prepared, **kwargs);
    if (!walked.is_none()) return {walked[py::int_(0)], walked[py::int_(1)]};
    py::dict custom;
    custom[position] = grid;
    vellix::NativeThreads threads(py::len(data));
    py::object result = vellix::import_attr("sklearn.inspection", "partial_dependence")(
        model, data, "percentiles"_a = py::make_tuple(0, 1), "custom_values"_a = custom, "method"_a = "brute",
        **kwargs);
    py::object average = result["average"];
    py::object values = result["grid_values"];
    return {average[py::int_(0)], values[py::int_(0)]};
}

// The same request with kind="individual": each row's own response at every grid point, one row of the
// answer per row of `rows`. scikit-learn takes an answer for exactly two rows for a binary classifier's two
// classes, so two rows are asked with a copy of the first, whose answer is left out.
py::object individual_curves(py::object model, py::object rows, py::object position, py::object grid,
                             const py::dict& kwargs) {
    const py::ssize_t count = py::len(rows);
    py::object asked = rows;
    if (count == 2) asked = rows.attr("iloc")[py::cast(std::vector<int>{0, 1, 0})];
    asked = with_float_feature(asked, position);
    py::object walked =
        vellix::late(vellix::modules::tree_dependence, "individual")(model, asked, position, grid, **kwargs);
    if (!walked.is_none()) return walked[py::slice(0, count, 1)];
    py::dict custom;
    custom[position] = grid;
    vellix::NativeThreads threads(py::len(asked));
    py::object result = vellix::import_attr("sklearn.inspection", "partial_dependence")(
        model, asked, "percentiles"_a = py::make_tuple(0, 1), "custom_values"_a = custom,
        "method"_a = "brute", "kind"_a = "individual", **kwargs);
    return result["individual"][py::int_(0)][py::slice(0, count, 1)];
}

// ---------------------------------------------------------------------------------------------------

void partial_dependence_init(py::object self, py::object config, py::object final_features, py::object model,
                             py::object predictions, py::object logger, py::object train,
                             py::object validation, py::object test) {
    self.attr("_logger") = logger;
    self.attr("_config") = config;
    if (final_features.is_none())
        final_features = vellix::late(vellix::modules::cossel, "ScikitFeatureImportance")(
            model, config, train, py::none(), logger);
    self.attr("_fimp") = final_features;
    self.attr("_model") = model;
    self.attr("_predictions") = predictions;
    self.attr("_train") = train;
    self.attr("_validation") = validation;
    self.attr("_test") = test;
    self.attr("_ice_rows") = py::none();
    self.attr("_orvo") = py::none();
    self.attr("pdp_selection") = py::none();
    self.attr(kLevelNotes) = py::dict();
}

// A caption says where a feature's rarest levels were left out; called by the base section once the
// images of the records are drawn.
void add_level_notes(py::object self, py::object result) {
    py::dict notes = self.attr(kLevelNotes);
    for (auto item : notes) {
        if (!vellix::truthy(result.attr("__contains__")(item.first))) continue;
        py::object record = result[item.first];
        py::tuple counts = py::reinterpret_borrow<py::tuple>(item.second);
        record["desc"] = vellix::format(kLevelsLeftOut, record["desc"], counts[0], counts[1]);
    }
}

// The images of the base section. While they are drawn, the PDP frame as the model reads it is prepared
// once for all features.
py::object generate_all_images(py::object self, py::object feature_names, py::object plot_name,
                               py::object info_dict, py::object description, py::object include_histograms) {
    py::object base = vellix::late(vellix::modules::quillan, kBaseName);
    self.attr(kPreparedRows) = py::dict();
    return vellix::finally(
        [&] {
            return base.attr("_generate_all_images")(self, feature_names, plot_name, info_dict, description,
                                                     include_histograms);
        },
        [&] { py::delattr(self, kPreparedRows); });
}

// `ice_row` repeated once per distinct value of the feature in the PDP frame (in order of first
// appearance, a missing value counting as one), the feature set to those values; every copy keeps
// the row's index label.
py::object get_ice_frame(py::object self, py::object ice_row, py::object feature) {
    py::object values = pandas("unique")(self.attr("available_pdp_frame")[feature]);
    // ice_row.iloc[[0] * len(values)].copy()
    py::object repeats = numpy().attr("zeros")(py::len(values), "dtype"_a = "intp");
    py::object result = ice_row.attr("iloc")[repeats].attr("copy")();
    // result[feature] = values, into a new column array of the copy
    result.attr("isetitem")(result.attr("columns").attr("get_loc")(feature), values);
    return result;
}

py::object compute_pd_and_ice(py::object self, py::object oor, py::kwargs kwargs) {
    py::object feature = py::list(kwargs["features"])[0];
    py::object frame = self.attr("available_pdp_frame");
    py::object column = frame[feature];

    const long n = column.attr("nunique")("dropna"_a = true).cast<long>();
    if (n < kDistinctGrid) kwargs["grid_resolution"] = py::int_(n + 1);
    py::object position = frame.attr("columns").attr("get_loc")(feature);
    py::list features;
    features.append(position);
    kwargs["features"] = features;

    // Without a resolution, scikit-learn's own default.
    py::object grid = grid_of(self, column, feature, vellix::kwarg(kwargs, "grid_resolution", py::int_(100)));
    py::object model = self.attr("_model");
    // The estimator reads the rows under the column names it knows, positions are the same.
    py::object config = config_of(self);
    auto [response, values] =
        partial_dependence(model, vellix::with_own_column_names(frame, config), position, grid, kwargs,
                           py::getattr(self, kPreparedRows, py::none()));

    py::module_ np = numpy();
    const py::ssize_t points = py::len(response);
    py::dict columns;
    // The timestamps and periods asked for, in the column's type; scikit-learn hands those in a time zone
    // and periods back as objects.
    columns[feature] = holds_dates(column) ? grid : values;
    columns[kMeanResponse] = response;
    columns[kStddevResponse] = np.attr("zeros")(points, "dtype"_a = "int64");
    columns[kStdErrorMeanResponse] = np.attr("zeros")(points, "dtype"_a = "int64");
    columns[kOor] = np.attr("zeros")(points, "dtype"_a = "bool");
    py::object result = pandas("DataFrame")(columns);

    py::object ice = self.attr("available_ice_frame");
    if (ice.is_none()) return result;

    // Every ICE curve from one request on the same grid as the PDP rows: per grid point the estimator
    // answers for all ICE rows at once.
    const py::ssize_t count = py::len(ice);
    if (count == 0) return result;
    py::list rows(self.attr("_ice_rows"));
    py::object curves =
        individual_curves(model, vellix::with_own_column_names(ice, config), position, grid, kwargs);
    for (py::ssize_t i = 0; i < count; ++i)
        result[py::str(rows[static_cast<std::size_t>(i)])] = curves[py::int_(i)];
    return result;
}

py::object get_oor_pdps(py::object self, py::object feature, py::object, py::object, py::object num_nbins,
                        py::object oor) {
    py::list features;
    features.append(feature);
    return self.attr("compute_pd_and_ice")(oor, "grid_resolution"_a = num_nbins, "features"_a = features);
}

// Numeric and boolean features are drawn as curves, timestamps and periods as curves along a date axis; a
// text feature (a pipeline encodes it) is drawn at its levels, as the chart cannot lay text out along a
// numeric axis.
py::tuple process_pdp_df(py::object self, py::object feature_name, py::object num_nbins, py::object oor) {
    py::object column = self.attr("available_pdp_frame")[feature_name];
    const bool is_numeric =
        vellix::truthy(vellix::import_attr("pandas.api.types", "is_numeric_dtype")(column.attr("dtype")));
    const bool is_date = holds_dates(column);
    py::object frame = self.attr("get_oor_pdps")(feature_name, is_numeric, is_date, num_nbins, oor);
    return py::make_tuple(frame, is_numeric, is_date);
}

py::object original_features(py::object self) {
    return config_of(self).attr("runtime")["train_cols"];
}

py::list filter_text_features(py::object, py::object frame) {
    return py::list(frame.attr("columns"));
}

py::int_ get_cardinality(py::object, py::object, py::object) {
    return py::int_(0);
}

// What the mean response is the mean of: scikit-learn answers with a classifier's probability where it
// has one (of the second class of two, of the first class of more), else its decision function.
py::str pdp_response_label(py::object self) {
    py::object model = self.attr("_model");
    if (!vellix::truthy(vellix::import_attr("sklearn.base", "is_classifier")(model)))
        return py::str("Mean prediction");
    if (!py::hasattr(model, "predict_proba")) return py::str("Mean decision function");
    py::list classes(model.attr("classes_"));
    return vellix::format("Mean predicted probability of {}", classes[classes.size() == 2 ? 1 : 0]);
}

// The estimator's classes as it holds them; None for a regressor.
py::object model_labels(py::object self) {
    py::object classes = py::getattr(self.attr("_model"), "classes_", py::none());
    if (classes.is_none()) return py::none();
    return numpy().attr("asarray")(classes).attr("tolist")();
}

// The values of a feature's histogram. The training frame holds the features alone, so the rows of one
// class are the training rows whose training label (the predictions record's, row for row) equals
// `label`; without a label, the feature's column in the PDP frame.
py::object histogram_values(py::object self, py::object feature, py::object label) {
    if (label.is_none())
        return vellix::late(vellix::modules::quillan, kBaseName)
            .attr("_histogram_values")(self, feature, label);
    py::object labels = py::getattr(self.attr("_predictions"), "train_labels", py::none());
    if (labels.is_none()) vellix::raise<vellix::ValueError>(kNoTrainingLabels, label);
    py::object train = self.attr("_train");
    py::object rows = vellix::equals_each(labels, label);
    if (!vellix::truthy(rows.attr("any")())) vellix::raise<vellix::ValueError>(kNoLabelledRows, label);
    // train[feature].iloc[rows]
    return train[feature].attr("iloc")[rows];
}

// The estimator's answers on the training frame: its decision function where it has one (a classifier
// without probabilities), else its predictions.
py::object own_answers(py::object self) {
    py::object model = self.attr("_model");
    py::object train = vellix::with_own_column_names(self.attr("_train"), config_of(self));
    vellix::NativeThreads threads(py::len(train));
    if (py::hasattr(model, "decision_function")) return model.attr("decision_function")(train);
    return model.attr("predict")(train);
}

// The rows are chosen along the training predictions; a record without them (a two-class estimator
// without probabilities has none) leaves the choice to the estimator's own answers.
py::object select_rows(py::object self, py::object predictions, py::object n_rows) {
    if (predictions.is_none() && !self.attr("_train").is_none()) predictions = own_answers(self);
    return vellix::late(vellix::modules::scikit_utils, "select_rows")(predictions, n_rows,
                                                                      self.attr("_logger"));
}

py::object subset_frame(py::object, py::object frame, py::object indices) {
    return frame.attr("iloc")[py::list(indices)];
}

}  // namespace

PYBIND11_MODULE(galdric, m) {
    m.doc() = "The partial-dependence chapter of a scikit-learn report.";

    py::object base = vellix::late(vellix::modules::quillan, kBaseName);
    vellix::Class cls(m, "ScikitPartialDependence", py::make_tuple(base),
                      "The partial-dependence chapter of a scikit-learn report: PDP and ICE images computed "
                      "by scikit-learn.");
    cls.def("__init__", &partial_dependence_init, py::arg("config"), py::arg("final_features"),
            py::arg("model"), py::arg("predictions"), py::arg("logger"), py::arg("train"),
            py::arg("validation") = py::none(), py::arg("test") = py::none(),
            "Keep the run's settings, estimator and frames; build a feature ranking when none is given.")
        .def("_generate_all_images", &generate_all_images, py::arg("feature_names"), py::arg("plot_name"),
             py::arg("info_dict"), py::arg("description"), py::arg("include_histograms"),
             "The base section's images, computed on the PDP frame prepared once for all features.")
        .def("_add_image_notes", &add_level_notes, py::arg("records"),
             "Captions name the levels left out of a feature's chart.")
        .def("_pdp_response_label", &pdp_response_label, "The y-axis title of the PDP charts.")
        .def("_model_labels", &model_labels, "The estimator's classes; None for a regressor.")
        .def("_histogram_values", &histogram_values, py::arg("feature_name"), py::arg("label"),
             "The values of a feature's histogram; of one class, the training rows with that label.")
        .def(
            vellix::kPrepareMember, [](py::object self) { self.attr("_prepare_images")(); },
            "Compute the partial dependence and hand its images to the run's workers now; "
            "get_nmb_pdp_ice_plots() takes the result.")
        .def("get_ice_frame", &get_ice_frame, py::arg("ice_row"), py::arg("feature"),
             "One row repeated at every distinct value of the feature.")
        .def("compute_pd_and_ice", &compute_pd_and_ice, py::arg("oor"),
             "The PDP frame of one feature, with one ICE column per ICE row.")
        .def("get_oor_pdps", &get_oor_pdps, py::arg("feature"), py::arg("is_numeric"), py::arg("is_date"),
             py::arg("num_nbins") = 10, py::arg("oor") = 3, "The PDP frame of one feature at a resolution.")
        .def("process_pdp_df", &process_pdp_df, py::arg("feature_name"), py::arg("num_nbins") = 10,
             py::arg("oor") = 3,
             "The PDP frame of one feature, and whether it is numeric and whether it holds dates.")
        .def("original_features", &original_features, "The training columns, config.runtime[\"train_cols\"].")
        .def("filter_text_features", &filter_text_features, py::arg("frame"),
             "All column names of a frame: no feature is left out as text.")
        .def("get_cardinality", &get_cardinality, py::arg("frame"), py::arg("feature_name"),
             "0: no feature is skipped for its number of values.")
        .def("select_rows", &select_rows, py::arg("predictions"), py::arg("n_rows"),
             "Positions of the training rows that get ICE curves.")
        .def("subset_frame", &subset_frame, py::arg("frame"), py::arg("indices"),
             "The rows of a frame at positions, all columns.");
}
