// orvo_vellix.orvo3.quillan: the partial-dependence chapter of an Orvo-3 report. Extends
// base.context.PartialDependenceInterface; reads config.runtime["problem_type"] and ["response"],
// the feature-importance section's ranking, and computes partial dependence and ICE curves on the
// cluster, on config.mli_frame (or the training frame) and the rows of config.ice_frame (or rows
// chosen from the training predictions).
//
// Numeric and date features are evaluated at split points that reach beyond the observed range on
// both sides; categorical features at their levels and at a missing value. Each feature gives one
// PNG in images_dir, optionally with its histogram below the curves; an image that already exists is
// reused for the rest of the run.
//
// The caller's frames are never changed: a date column is turned into epoch milliseconds in a frame
// of the section's own, and every frame a member makes on the cluster is removed before it returns,
// however it ends. Hooks (the scikit-learn section replaces the data access) are called through the
// instance, static ones included.
#include "vellix/py.hpp"

#include "vellix/package/chart_saves.hpp"
#include "vellix/package/report_run.hpp"
#include "vellix/package/section.hpp"
#include "vellix/package/word.hpp"
#include "vellix/template_access.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "vellix/cluster.hpp"
#include "vellix/parked.hpp"

namespace {

constexpr const char* kClassName = "Orvo3PartialDependence";

// File names and descriptions.
constexpr const char* kPdpPlotName = "pdp_orvo3_{info}{feature}.png";
constexpr const char* kHistPlotName = "{feature}_hist_{info}.png";
constexpr const char* kHistInfo = "_target_{}";
constexpr const char* kHistDescription = "Histogram for feature {}{}";
constexpr const char* kPdpDescription = "PDP {info}for feature {feature}";
constexpr const char* kCardinalitySkip =
    "<<The Partial Dependence Plot (PDP) for feature {} was skipped because PDPs are not available for "
    "features with more than {} unique values.>>";
// A feature left out by a limit of the report (not a failure): the reason, raised as the error below, is
// logged as a warning and shown in the report in place of the image.
constexpr const char* kSkippedError = "PartialDependenceSkipped";
constexpr const char* kLimitSkip = "<<{}.>>";
constexpr const char* kStringSkip =
    "<<The Partial Dependence Plot (PDP) for feature {} was skipped because PDPs are not available for "
    "features of type string. Try converting feature to factor type.>>";

// Messages.
constexpr const char* kNotImplemented = "{} is not implemented";
constexpr const char* kMliFrameType =
    "Config 'mli_frame' parameter must be an OrvoFrame, but got {} instead.";
constexpr const char* kIceFrameType =
    "Config 'ice_frame' parameter must be an OrvoFrame, but got {} instead.";
constexpr const char* kIceFailed = "Failed while generating ICE: {}";
constexpr const char* kNoValues = "Feature {} has no value to compute partial dependence at";
constexpr const char* kDatesBeyondPandas =
    "Feature {} would be evaluated at dates beyond those pandas holds (1677-09-21 to 2262-04-11): its "
    "partial "
    "dependence is not computed";
constexpr const char* kHistFailed = "Histogram computation failed for {} with exception {}";
constexpr const char* kUnsupportedPdp = "Unsupported type of PDP selected: {}";
constexpr const char* kIceNotImplemented = "_generate_ice_plots is not implemented";
constexpr const char* kPdpFailed = "Partial Dependence computation failed with exception {} for {}";
constexpr const char* kImportanceFailed = "Failed to compute feature importance with: '{}'";
constexpr const char* kImportanceUnavailable =
    "Feature importance is unavailable, specify Partial Dependence Plot features in the `Config` if you "
    "wish to see Partial Dependence Plots in the generated document.";
constexpr const char* kFeatureNotInFrame =
    "Feature {} is not a column of the {} frame: its partial dependence is skipped";
constexpr const char* kUnexpectedFeatureList =
    "Unexpected input for pdp_feature_list Config parameter. The pdp_feature_list expect [None, 'all', [], "
    "or list with feature string names] but got {}";

// Set when the importance failed and no feature list is configured: the selection is off for the
// rest of the run. The run's Config is the caller's and is left as it is.
constexpr const char* kSelectionOff = "_pdp_selection_off";
// While set (true), generate_all_images leaves the images its workers draw to `_settle_images`, and
// keeps what that needs under kUnsettled.
constexpr const char* kSettleLater = "_pdp_settle_later";
constexpr const char* kUnsettled = "_pdp_unsettled";
constexpr const char* kUnsettledCapsule = "vellix.UnsettledImages";
// The records `_prepare_images` made, for the section's first get_nmb_pdp_ice_plots() with the defaults.
constexpr const char* kPreparedImages = "_pdp_prepared_images";
// The sub-template that shows the chapter.
constexpr const char* kChapter = "partial_dependence";

constexpr const char* kMeanResponse = "mean_response";
constexpr const char* kStddevResponse = "stddev_response";
constexpr const char* kOor = "oor";

using vellix::ordered_dict;
using vellix::pandas;
using vellix::section::config_of;
namespace access = vellix::template_access;
using vellix::section::utils;

constexpr vellix::LateNames orvo3_utils{vellix::modules::orvo3_utils};

bool is_pandas_frame(py::handle frame) {
    return vellix::isinstance_of(frame, "pandas", "DataFrame");
}

// Whether the column `name` holds dates: the platform's type "time", or a pandas datetime column of a
// derived section's frame.
bool is_time(py::handle frame, py::handle name) {
    if (is_pandas_frame(frame))
        return vellix::truthy(
            vellix::import_attr("pandas.api.types", "is_datetime64_any_dtype")(frame[name]));
    return frame.attr("type")(name).equal(py::str("time"));
}

// Whether the feature holds categories: only then is its number of distinct values a reason to skip
// its partial dependence or hide its histogram's tick labels. A numeric or date feature is drawn over
// bins, however many distinct values it has.
bool is_categorical(py::handle frame, py::handle name) {
    if (is_pandas_frame(frame)) {
        py::object column = frame[name];
        py::module_ types = vellix::import("pandas.api.types");
        return vellix::truthy(types.attr("is_bool_dtype")(column)) ||
               !(vellix::truthy(types.attr("is_numeric_dtype")(column)) ||
                 vellix::truthy(types.attr("is_datetime64_any_dtype")(column)));
    }
    py::str type(frame.attr("type")(name));
    return type.equal(py::str("enum")) || type.equal(py::str("string"));
}

py::object error_text(py::error_already_set& error) {
    return py::str(error.value());
}

// A frame of the section's own with the date column `name` as epoch milliseconds; `frame` is left as
// it is.
py::object with_numeric_dates(vellix::ClusterFrames& scratch, py::object frame, py::object name) {
    // copy = frame[frame.columns]; copy[name] = copy[name].asnumeric()
    py::object copy = scratch.keep(frame[py::list(frame.attr("columns"))]);
    py::object column = scratch.keep(copy[name]);
    copy[name] = scratch.keep(column.attr("asnumeric")());
    scratch.note(copy);  // the changed copy has an id of its own
    return copy;
}

// ---------------------------------------------------------------------------------------------------
// Section object, PDP frame and ICE rows

void partial_dependence_init(py::object self, py::object config, py::object final_features, py::object model,
                             py::object predictions, py::object orvo, py::object logger, py::object train,
                             py::object validation, py::object test) {
    self.attr("_logger") = logger;
    self.attr("_config") = config;
    if (final_features.is_none())
        final_features = vellix::late(vellix::modules::corvin, "Orvo3FeatureImportance")(model, config, train,
                                                                                         orvo, logger);
    self.attr("_fimp") = final_features;
    self.attr("_model") = model;
    self.attr("_predictions") = predictions;
    self.attr("_train") = train;
    self.attr("_validation") = validation;
    self.attr("_test") = test;
    self.attr("_ice_rows") = py::none();
    self.attr("_orvo") = orvo;
    self.attr("pdp_selection") = py::none();
    self.attr(kSelectionOff) = false;
}

py::object get_problem_type(py::object self) {
    return vellix::section::problem_type_of(self);
}

bool is_classification(py::object self) {
    py::object kind = self.attr("_problem_type");
    if (vellix::is_problem_type(kind, "BINARY")) return true;
    if (vellix::is_problem_type(kind, "MULTINOMIAL")) return true;
    if (vellix::is_problem_type(kind, "REGRESSION")) return false;
    vellix::raise<vellix::ValueError>(kNotImplemented, kind);
}

py::dict experiment(py::object self) {
    py::dict parameters;
    parameters["is_classification"] = self.attr("_is_classification");
    py::dict out;
    out["parameters"] = parameters;
    out["labels"] = self.attr("_model_labels")();
    return out;
}

py::object model_labels(py::object self) {
    return orvo3_utils("labels")(self.attr("_model"));
}

bool is_frame_like(py::handle value, py::handle train) {
    return py::isinstance(value, py::type::of(train));
}

py::object available_pdp_frame(py::object self) {
    py::object mli = config_of(self).attr("mli_frame");
    py::object train = self.attr("_train");
    if (mli.is_none()) return train;
    if (!train.is_none() && is_frame_like(mli, train)) return mli;
    vellix::raise<vellix::ValueError>(kMliFrameType, py::type::of(mli));
}

py::object select_rows(py::object, py::object predictions, py::object n_rows) {
    return orvo3_utils("select_rows")(predictions, n_rows);
}

py::object subset_frame(py::object, py::object frame, py::object indices) {
    // frame[indices, :]
    return frame[py::make_tuple(indices, vellix::whole())];
}

// Positions ascending, each once.
py::list sorted_positions(py::object positions) {
    py::list sorted = vellix::builtin("sorted")(positions);
    py::list out;
    py::set seen;
    for (py::handle position : sorted) {
        if (seen.contains(position)) continue;
        seen.add(position);
        out.append(position);
    }
    return out;
}

py::object available_ice_frame(py::object self) {
    py::object config = config_of(self);
    py::object ice = config.attr("ice_frame");
    py::object train = self.attr("_train");
    py::object frame;
    py::list rows;
    if (ice.is_none()) {
        py::object count = config.attr("num_ice_rows");
        if (vellix::truthy(count.attr("__lt__")(1))) {
            frame = py::none();
        } else if (vellix::truthy(count.attr("__lt__")(2))) {
            // train[0, :] (train.iloc[[0]] for a derived section's pandas frame)
            if (is_pandas_frame(train))
                frame = train.attr("iloc")[py::cast(std::vector<int>{0})];
            else
                frame = train[py::make_tuple(0, vellix::whole())];
            rows.append(0);
        } else {
            py::object chosen =
                self.attr("select_rows")(self.attr("_predictions").attr("train_predictions"), count);
            rows = sorted_positions(chosen);
            frame = self.attr("subset_frame")(train, rows);
        }
    } else if (is_frame_like(ice, train)) {
        frame = ice;
        const py::ssize_t n = py::tuple(ice.attr("shape"))[0].cast<py::ssize_t>();
        for (py::ssize_t i = 0; i < n; ++i) rows.append(i);
    } else {
        vellix::raise<vellix::ValueError>(kIceFrameType, py::type::of(ice));
    }
    self.attr("_ice_rows") = rows;
    return frame;
}

py::object get_cardinality(py::object, py::object frame, py::object feature_name) {
    return orvo3_utils("get_cardinality")(frame, feature_name);
}

// ---------------------------------------------------------------------------------------------------
// Partial dependence and ICE

// Split points of a numeric column: the in-range values (its distinct values when there are at most
// `num_nbins`, else `num_nbins` evenly spaced points from its minimum to its maximum), with `oor`
// points beyond each end, one spread apart.
py::object get_bins(py::object frame, py::object feature, py::object num_nbins, py::object oor,
                    py::object orvo) {
    return vellix::on_cluster(orvo, [&](vellix::ClusterFrames& scratch) -> py::object {
        py::object column = scratch.keep(scratch.keep(frame[feature]).attr("na_omit")());
        py::object distinct = scratch.keep(column.attr("unique")());
        const long count = py::tuple(distinct.attr("shape"))[0].cast<long>();
        if (count == 0) vellix::raise<vellix::ValueError>(kNoValues, feature);

        py::module_ np = vellix::numpy();
        py::object values, spread;
        if (vellix::truthy(num_nbins.attr("__ge__")(count))) {
            py::object fetched = distinct.attr("as_data_frame")();
            py::object first = fetched.attr("iloc")[py::make_tuple(vellix::whole(), 0)];
            values = np.attr("sort")(first.attr("to_numpy")("dtype"_a = "float64"));
            // A single value has no sample spread; it gets the unit spread below.
            spread =
                count > 1 ? py::object(np.attr("std")(values, "ddof"_a = 1)) : py::object(py::float_(0.0));
        } else {
            values = np.attr("linspace")(py::float_(column.attr("min")()), py::float_(column.attr("max")()),
                                         num_nbins);
            spread = np.attr("std")(values, "ddof"_a = 0);
        }
        const std::vector<double> in_range = values.cast<std::vector<double>>();
        double s = spread.cast<double>();
        if (s == 0 || in_range.size() == 1) s = 1;
        const long points = std::max(oor.cast<long>(), 0L);

        std::vector<double> bins;
        py::list flags;
        for (long i = 0; i < points; ++i) {
            bins.push_back(in_range.front() - static_cast<double>(points - i) * s);
            flags.append(true);
        }
        for (double value : in_range) {
            bins.push_back(value);
            flags.append(false);
        }
        for (long i = 0; i < points; ++i) {
            bins.push_back(in_range.back() + static_cast<double>(i + 1) * s);
            flags.append(true);
        }
        py::dict columns;
        columns["bins"] = np.attr("asarray")(bins, "dtype"_a = "float64");
        columns[kOor] = np.attr("asarray")(flags, "dtype"_a = "bool");
        return pandas("DataFrame")(columns);
    });
}

// The first table of a partial-dependence request, as a pandas frame.
py::object partial_dependence(py::object model, py::object data, const py::kwargs& kwargs) {
    py::object tables = model.attr("partial_plot")(data, "plot"_a = false, **kwargs);
    return tables[py::int_(0)].attr("as_data_frame")();
}

// The frame a request runs on: date columns of the feature are asked in epoch milliseconds, like the
// split points.
py::object request_frame(vellix::ClusterFrames& scratch, py::object frame, const py::kwargs& kwargs) {
    if (!kwargs.contains("cols")) return frame;
    py::list cols(kwargs["cols"]);
    if (cols.empty() || !is_time(frame, cols[0])) return frame;
    return with_numeric_dates(scratch, frame, cols[0]);
}

void attach_ice(py::object self, py::object& result, py::object key, vellix::ClusterFrames& scratch,
                const py::kwargs& kwargs) {
    py::object config = config_of(self);
    py::object ice = self.attr("available_ice_frame");
    if (ice.is_none()) return;
    // Rows chosen from the training frame are the section's own; a configured ICE frame is the caller's.
    if (!ice.is(config.attr("ice_frame"))) scratch.keep(ice);
    py::list rows(self.attr("_ice_rows"));
    py::object model = self.attr("_model");
    result = result.attr("set_index")(key);
    const py::ssize_t n = py::tuple(ice.attr("shape"))[0].cast<py::ssize_t>();
    for (py::ssize_t i = 0; i < n; ++i) {
        // ice[i, :]
        py::object row = scratch.keep(ice[py::make_tuple(i, vellix::whole())]);
        py::object table = partial_dependence(model, request_frame(scratch, row, kwargs), kwargs);
        py::object curve = table.attr("iloc")[py::make_tuple(vellix::whole(), py::slice(0, 2, 1))];
        py::list names;
        names.append(key);
        names.append(py::str(rows[static_cast<std::size_t>(i)]));
        curve = curve.attr("set_axis")(names, "axis"_a = 1).attr("set_index")(key);
        result = result.attr("join")(curve, "how"_a = "left");
    }
    result = result.attr("reset_index")();
}

py::object compute_pd_and_ice(py::object self, py::object oor, py::kwargs kwargs) {
    return vellix::on_cluster(self.attr("_orvo"), [&](vellix::ClusterFrames& scratch) {
        py::object data = request_frame(scratch, self.attr("available_pdp_frame"), kwargs);
        py::object result = partial_dependence(self.attr("_model"), data, kwargs);
        py::object key = py::list(result.attr("columns"))[0];

        py::list flags;
        if (oor.is_none()) {
            const py::ssize_t n = py::len(result);
            for (py::ssize_t i = 0; i < n; ++i) flags.append(i + 1 == n);
        } else {
            flags = py::list(oor);
        }

        try {
            attach_ice(self, result, key, scratch, kwargs);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            self.attr("_logger").attr("error")(vellix::format(kIceFailed, error_text(e)));
            if (!py::list(result.attr("columns")).contains(key)) result = result.attr("reset_index")();
        }
        py::dict oor_column;
        oor_column[kOor] = vellix::numpy().attr("asarray")(flags, "dtype"_a = "bool");
        return result.attr("assign")(**oor_column);
    });
}

// Refuses split points of a date column (epoch milliseconds) that pandas holds no timestamp for: its
// chart reads them as timestamps. A column holding Timestamp.min or Timestamp.max has such points, and
// one spanning centuries has them beyond its range.
void within_pandas_dates(py::object points, py::object feature) {
    py::object stamp = pandas("Timestamp");
    const double first = stamp.attr("min").attr("value").cast<double>() / 1e6;
    const double last = stamp.attr("max").attr("value").cast<double>() / 1e6;
    for (double point : points.attr("tolist")().cast<std::vector<double>>())
        if (!(point >= first && point <= last))
            vellix::raise_object(vellix::late(vellix::modules::quillan, kSkippedError),
                                 vellix::format(kDatesBeyondPandas, feature));
}

py::object get_oor_pdps(py::object self, py::object feature, py::object is_numeric, py::object is_date,
                        py::object num_nbins, py::object oor) {
    py::object frame = self.attr("available_pdp_frame");
    py::object weights = orvo3_utils("get_weights_col")(self.attr("_model"));
    if (!weights.is_none() && !py::list(frame.attr("columns")).contains(weights)) weights = py::none();

    py::list cols;
    cols.append(feature);
    return vellix::on_cluster(self.attr("_orvo"), [&](vellix::ClusterFrames& scratch) -> py::object {
        py::dict splits;
        if (!vellix::truthy(is_numeric) && !vellix::truthy(is_date)) {
            py::object column = scratch.keep(frame[feature]);
            py::object nbins = py::list(column.attr("nlevels")())[0];
            py::object factor = scratch.keep(column.attr("asfactor")());
            py::object levels = scratch.keep(factor.attr("table")()).attr("as_data_frame")()[feature];
            py::list texts;
            for (py::handle level : levels) texts.append(py::str(level));
            splits[feature] = texts;
            return self.attr("compute_pd_and_ice")(py::none(), "cols"_a = cols, "weight_column"_a = weights,
                                                   "nbins"_a = nbins, "user_splits"_a = splits,
                                                   "include_na"_a = true);
        }
        // A date column's split points are epoch milliseconds, taken from a converted copy of the column.
        py::object source =
            vellix::truthy(is_date) ? scratch.keep(scratch.keep(frame[feature]).attr("asnumeric")()) : frame;
        py::object bins = self.attr("get_bins")(source, feature, num_nbins, oor, self.attr("_orvo"));
        if (vellix::truthy(is_date)) within_pandas_dates(bins["bins"], feature);
        splits[feature] = bins["bins"].attr("tolist")();
        return self.attr("compute_pd_and_ice")(bins[kOor], "cols"_a = cols, "weight_column"_a = weights,
                                               "user_splits"_a = splits, "include_na"_a = false);
    });
}

py::tuple process_pdp_df(py::object self, py::object feature_name, py::object num_nbins, py::object oor) {
    py::object frame = self.attr("available_pdp_frame");
    py::object is_numeric = vellix::on_cluster(self.attr("_orvo"), [&](vellix::ClusterFrames& scratch) {
        return py::object(py::list(scratch.keep(frame[feature_name]).attr("isnumeric")())[0]);
    });
    const bool is_date = is_time(frame, feature_name);
    py::object result = self.attr("get_oor_pdps")(feature_name, is_numeric, is_date, num_nbins, oor);

    py::list names(result.attr("columns"));
    names[0] = feature_name;
    result = result.attr("set_axis")(names, "axis"_a = 1);
    if (is_date) {
        py::dict converted;
        converted[feature_name] = pandas("to_datetime")(result[feature_name], "unit"_a = "ms");
        result = result.attr("assign")(**converted);
    }
    return py::make_tuple(result, is_numeric, is_date);
}

// ---------------------------------------------------------------------------------------------------
// Images

// The image path of `feature_name`: `x` filled from `format_dict` in images_dir. Every value reaches
// the file name through custom_strip; "feature" is written into the caller's mapping.
py::str get_plot_path(py::object self, py::object x, py::object format_dict, py::object feature_name) {
    py::object strip = utils("custom_strip");
    format_dict["feature"] = strip(feature_name);
    py::dict fields;
    for (py::handle key : format_dict) {
        py::object value = format_dict[key];
        if (!py::str(key).equal(py::str("feature")) && vellix::truthy(py::str(value))) value = strip(value);
        fields[key] = value;
    }
    py::object name = x.attr("format")(**fields);
    return vellix::section::images_path(self, name);
}

py::tuple get_existing_plot_dict(py::object self, py::object path, py::object desc, py::object width) {
    py::dict record;
    record["desc"] = desc;
    record["absolute_path"] = path;
    record["rendered_image"] = vellix::word::kImageNotAvailable;
    // A chart a worker process is still writing counts as drawn.
    if (!vellix::truthy(vellix::os_path("exists")(path)) && !vellix::chart_pending(path))
        return py::make_tuple(record, false);
    record["rendered_image"] = utils("image_path_to_template_var")(path, config_of(self), width);
    return py::make_tuple(record, true);
}

py::object hist_plot(py::object self, py::object feature_name, py::object label, py::object plot_path,
                     py::object subplot, py::object title, py::object fig, py::object is_date,
                     py::object set_font_size, py::object hide_ticks) {
    py::object orvo = self.attr("_orvo");
    return vellix::on_cluster(orvo, [&](vellix::ClusterFrames& scratch) {
        py::object column;
        if (orvo.is_none()) {
            // Pandas frames: the values come from the section's hook.
            column = self.attr("_histogram_values")(feature_name, label);
        } else if (label.is_none()) {
            column = scratch.keep(self.attr("available_pdp_frame")[feature_name]);
        } else {
            // rows = frame[[feature, target]]; column = rows[rows[target] == label][feature]
            py::object frame = self.attr("available_pdp_frame");
            py::object target = config_of(self).attr("runtime")["response"];
            py::list names;
            names.append(feature_name);
            names.append(target);
            py::object rows = scratch.keep(frame[names]);
            py::object mask = scratch.keep(scratch.keep(rows[target]).attr("__eq__")(label));
            column = scratch.keep(scratch.keep(rows[mask])[feature_name]);
        }
        return py::object(vellix::late(vellix::modules::kestrin, "plot_histogram")(
            column, "subplot"_a = subplot, "output_path"_a = plot_path, "title"_a = title, "fig"_a = fig,
            "close_fig"_a = fig.is_none(), "is_date"_a = is_date, "orvo"_a = self.attr("_orvo"),
            "set_font_size"_a = set_font_size, "hide_ticks"_a = hide_ticks));
    });
}

// A failed image or histogram of one feature is only reported (`vellix::section::report_only`): it
// leaves its placeholder and is never raised again, whatever hard_asserts says.

py::object get_histogram_plot(py::object self, py::object feature_name, py::object label, py::object width,
                              py::object set_font_size) {
    width = access::size_argument(width, "width", access::kMostWidthMm);
    set_font_size = access::size_argument(set_font_size, "set_font_size", access::kMostFontSize);
    py::object config = config_of(self);
    py::str info = label.is_none() ? py::str("") : vellix::format(kHistInfo, label);
    py::dict format_dict;
    format_dict["info"] = info;
    py::object path = self.attr("_get_plot_path")(kHistPlotName, format_dict, feature_name);
    py::object desc = vellix::format(kHistDescription, feature_name, info);
    // The caller's width on every lookup, also for an image drawn earlier in the run.
    py::tuple found = self.attr("_get_existing_plot_dict")(path, desc, "width"_a = width);
    py::object train = self.attr("_train");
    const bool is_date = is_time(train, feature_name);
    py::object limit = config.attr("cardinality_limit");
    py::object cardinality = self.attr("get_cardinality")("frame"_a = train, "feature_name"_a = feature_name);
    const bool hide_ticks =
        is_categorical(train, feature_name) && vellix::truthy(cardinality.attr("__gt__")(limit));
    if (vellix::truthy(found[1])) return found[0];
    return vellix::section::guarded(
        self,
        [&](py::error_already_set& e) { return vellix::format(kHistFailed, feature_name, error_text(e)); },
        [&] {
            self.attr("_hist_plot")(feature_name, label, path, "title"_a = py::none(), "is_date"_a = is_date,
                                    "set_font_size"_a = set_font_size, "hide_ticks"_a = hide_ticks);
            py::tuple drawn = self.attr("_get_existing_plot_dict")(path, desc, "width"_a = width);
            return py::object(drawn[0]);
        },
        found[0], vellix::section::report_only);
}

py::str pdp_title(py::object ice_y, py::object out_of_range, py::object plot_out_of_range,
                  py::object residual, py::object label, py::object feature) {
    std::string title = "PDP";
    if (!ice_y.is_none()) title += "/ICE";
    if (vellix::truthy(plot_out_of_range) && !out_of_range.is_none() &&
        vellix::truthy(out_of_range.attr("any")()))
        title = "Out of range " + title;
    if (vellix::truthy(residual)) title = "Residual " + title;
    py::str out = vellix::format("{} of column {}", title, feature);
    if (!label.is_none()) out = vellix::format("{} where target is {}", out, label);
    return out;
}

// The y-axis title of the PDP charts: what the mean response is the mean of.
py::str pdp_response_label(py::object self) {
    py::object kind = self.attr("_problem_type");
    if (vellix::is_problem_type(kind, "REGRESSION")) return py::str("Mean prediction");
    if (vellix::is_problem_type(kind, "BINARY")) {
        py::object levels = orvo3_utils("labels")(self.attr("_model"));
        if (!levels.is_none() && py::len(levels) == 2)
            return vellix::format("Mean predicted probability of {}", py::list(levels)[1]);
        return py::str("Mean predicted probability of the positive class");
    }
    return py::str("Mean response");
}

// Whether a feature's PDP image can be drawn whole in a worker process: pandas data, and the histogram
// below it (when there is one) drawn as this class draws it.
bool whole_in_worker(py::object self, bool with_hist) {
    if (!self.attr("_orvo").is_none()) return false;
    if (!with_hist) return true;
    py::object own = vellix::late(vellix::modules::quillan, kClassName).attr("_hist_plot");
    return py::object(py::type::of(self).attr("_hist_plot")).is(own);
}

// The values the histogram of a feature shows, from pandas frames (what _hist_plot and the chart's
// worker take): the feature's column in the PDP frame, of the rows of one target class when `label` is
// given. A derived section whose frames hold no target column replaces it.
py::object histogram_values(py::object self, py::object feature, py::object label) {
    py::object frame = self.attr("available_pdp_frame");
    if (label.is_none()) return frame[feature];
    py::object target = config_of(self).attr("runtime")["response"];
    py::list names;
    names.append(feature);
    names.append(target);
    py::object rows = frame[names];
    return rows[rows[target].attr("__eq__")(label)][feature];
}

py::object pdp_plot(py::object self, py::object x, py::object pdp_mean, py::object pdp_stddev,
                    py::object ice_y, py::object path, py::object is_numeric, py::object is_date,
                    py::object out_of_range, py::object plot_out_of_range, py::object include_hist,
                    py::object label, py::object feature, py::object residual) {
    py::object plt = vellix::import("matplotlib.pyplot");
    const bool with_hist = vellix::truthy(include_hist);
    py::dict chart("x"_a = x, "pdp_mean"_a = pdp_mean, "pdp_stddev"_a = pdp_stddev, "ice_y"_a = ice_y,
                   "path"_a = path, "is_numeric"_a = is_numeric, "is_date"_a = is_date,
                   "out_of_range"_a = out_of_range, "plot_out_of_range"_a = plot_out_of_range,
                   "y_label"_a = self.attr("_pdp_response_label")());
    py::object hist_title = py::none();
    if (with_hist) {
        chart["path"] = py::none();
        chart["subplot"] = py::make_tuple(2, 1, 1);
        chart["title"] = pdp_title(ice_y, out_of_range, plot_out_of_range, residual, label, feature);
        hist_title = vellix::format("Histogram of column {}", feature);
        if (!label.is_none()) hist_title = vellix::format("{} where target is {}", hist_title, label);
    }
    // In a report run, a worker draws and saves the whole image while this process goes on.
    if (vellix::truthy(path) && whole_in_worker(self, with_hist)) {
        // The worker writes where this process means, whatever folder it works in.
        py::object target = vellix::os_path("abspath")(path);
        py::dict handed = vellix::builtin("dict")(chart);
        py::object histogram = py::none();
        if (with_hist)
            histogram = py::dict("x"_a = self.attr("_histogram_values")(feature, label),
                                 "subplot"_a = py::make_tuple(2, 1, 2), "output_path"_a = target,
                                 "title"_a = hist_title, "close_fig"_a = false, "is_date"_a = is_date);
        else
            handed["path"] = target;
        if (vellix::draw_in_worker("_pdp_chart", py::make_tuple(handed, histogram), py::dict(), target))
            return path;
    }
    py::object fig = plt.attr("figure")("figsize"_a = py::make_tuple(8, with_hist ? 7 : 6));
    chart["fig"] = fig;
    chart["close_fig"] = false;
    return vellix::finally(
        [&]() -> py::object {
            py::object drawn = vellix::late(vellix::modules::kestrin, "pdp_plot")(**chart);
            if (!with_hist) return drawn;
            return self.attr("_hist_plot")(feature, label, path, "subplot"_a = py::make_tuple(2, 1, 2),
                                           "title"_a = hist_title, "fig"_a = fig, "is_date"_a = is_date);
        },
        [&] { plt.attr("close")(fig); });
}

// Categorical points as the texts the chart's category axis takes: the levels as text, and the row of
// missing values under the label the histograms give missing values.
py::object category_points(py::object x) {
    py::object isna = pandas("isna");
    py::list present;
    for (py::handle value : x)
        if (!vellix::truthy(isna(value))) present.append(py::str(value));
    py::object missing = utils("get_unseen_value")(present, ".missing(NA)");
    py::list texts;
    for (py::handle value : x)
        texts.append(vellix::truthy(isna(value)) ? missing : py::object(py::str(value)));
    return pandas("Series")(texts, "index"_a = x.attr("index"), "name"_a = x.attr("name"),
                            "dtype"_a = "object");
}

void generate_pdp_plots(py::object self, py::object feature_name, py::object include_histograms,
                        py::object info_dict) {
    py::object config = config_of(self);
    py::tuple processed = self.attr("process_pdp_df")(feature_name, config.attr("pdp_num_bins"),
                                                      config.attr("pdp_out_of_range"));
    py::object frame = processed[0];
    py::list columns(frame.attr("columns"));
    py::object name = feature_name;
    if (!columns.contains(name)) name = py::str(feature_name).attr("lower")();
    py::object x = frame[name];
    if (!vellix::truthy(processed[1]) && !vellix::truthy(processed[2])) x = category_points(x);
    py::object path = self.attr("_get_plot_path")(self.attr("_pdp_plot_name"), info_dict, name);

    // No rows chosen (none asked for, or their choice failed): no ICE curves.
    py::object chosen = self.attr("_ice_rows");
    py::list ice_columns;
    if (!chosen.is_none())
        for (py::handle row : chosen) {
            py::str column(row);
            if (columns.contains(column)) ice_columns.append(column);
        }
    py::object ice_y = ice_columns.empty() ? py::object(py::none()) : py::object(frame[ice_columns]);

    py::object info = info_dict["info"];
    if (!info.equal(py::str(""))) vellix::raise<vellix::ValueError>(kUnsupportedPdp, info);
    self.attr("_pdp_plot")("x"_a = x, "pdp_mean"_a = frame[kMeanResponse],
                           "pdp_stddev"_a = frame[kStddevResponse], "ice_y"_a = ice_y, "path"_a = path,
                           "is_numeric"_a = processed[1], "is_date"_a = processed[2],
                           "out_of_range"_a = frame[kOor], "plot_out_of_range"_a = true,
                           "include_hist"_a = include_histograms, "label"_a = py::none(), "feature"_a = name);
}

void generate_ice_plots(py::object, py::object, py::object, py::object, py::object) {
    vellix::raise<vellix::ValueError>(kIceNotImplemented);
}

void generate_pdp_and_ice_plots(py::object self, py::object feature, py::object feature_name,
                                py::object include_histograms, py::object info_dict) {
    if (vellix::truthy(info_dict.attr("__contains__")("row")))
        self.attr("_generate_ice_plots")(feature, feature_name, include_histograms, info_dict);
    else
        self.attr("_generate_pdp_plots")(feature_name, include_histograms, info_dict);
}

// dict(mapping): a new shallow copy (py::dict(obj) would share a dict).
py::object copy_of(py::handle mapping) {
    return vellix::builtin("dict")(mapping);
}

// An image the loop of generate_all_images drew or handed to a worker, and how to draw it again.
struct DrawnImage {
    py::object name, path, desc;
    std::function<py::object(py::object)> draw;  // draw(self): None, or why the feature is left out
};

// The records of generate_all_images whose images are still being drawn by the run's workers.
struct UnsettledImages {
    py::object result;
    std::vector<DrawnImage> drawn;
};

// Images handed to the run's workers are waited for here; one that failed there is drawn again in
// this process, and fails as any image of this section does.
py::object settle_images(py::object self, UnsettledImages& images) {
    for (DrawnImage& image : images.drawn) {
        if (vellix::chart_pending(image.path) && !vellix::wait_for_chart_without_redrawing(image.path)) {
            vellix::SavedHere here;
            image.draw(self);
        }
        py::tuple record = self.attr("_get_existing_plot_dict")(image.path, image.desc);
        images.result[image.name] = record[0];
    }
    self.attr("_add_image_notes")(images.result);
    return images.result;
}

py::object generate_all_images(py::object self, py::object feature_names, py::object plot_name,
                               py::object info_dict, py::object description, py::object include_histograms) {
    py::object result = ordered_dict();
    py::object frame = self.attr("available_pdp_frame");
    if (frame.is_none()) return result;
    py::object config = config_of(self);
    py::object train = self.attr("_train");
    std::vector<DrawnImage> drawn;

    for (py::handle handle : feature_names) {
        py::object name = py::reinterpret_borrow<py::object>(handle);
        py::dict fields(copy_of(info_dict));
        fields["feature"] = name;
        py::object desc = description.attr("format")(**fields);
        py::object path = self.attr("_get_plot_path")(plot_name, copy_of(info_dict), name);
        py::tuple found = self.attr("_get_existing_plot_dict")(path, desc);
        py::object record = found[0];

        py::object limit = config.attr("cardinality_limit");
        py::object count = self.attr("get_cardinality")("frame"_a = frame, "feature_name"_a = name);
        if (is_categorical(frame, name) && vellix::truthy(count.attr("__gt__")(limit))) {
            record["rendered_image"] = vellix::format(kCardinalitySkip, name, limit);
            result[name] = record;
            continue;
        }
        if (py::hasattr(train, "type") && train.attr("type")(name).equal(py::str("string"))) {
            record["rendered_image"] = vellix::format(kStringSkip, name);
            result[name] = record;
            continue;
        }
        if (vellix::truthy(found[1])) {
            result[name] = record;
            continue;
        }
        // The closure holds no reference to the section: the records left to settle may wait on it.
        auto draw = [name, include_histograms, info_dict](py::object section) {
            return vellix::section::guarded(
                section,
                [&](py::error_already_set& e) { return vellix::format(kPdpFailed, error_text(e), name); },
                [&]() -> py::object {
                    try {
                        section.attr("_generate_pdp_and_ice_plots")(name, name, include_histograms,
                                                                    copy_of(info_dict));
                    } catch (py::error_already_set& e) {
                        if (!e.matches(vellix::late(vellix::modules::quillan, kSkippedError))) throw;
                        py::str reason = error_text(e);
                        section.attr("_logger").attr("warning")(reason);
                        return reason;
                    }
                    return py::none();
                },
                py::none(), vellix::section::report_only);
        };
        py::object skipped = draw(self);
        if (!skipped.is_none()) {
            record["rendered_image"] = vellix::format(kLimitSkip, skipped);
            result[name] = record;
            continue;
        }
        result[name] = record;  // its place among the features; the record follows below
        drawn.push_back({name, path, desc, draw});
    }
    // Asked to, the section goes on while the workers draw: `_settle_images` waits for them later.
    if (vellix::truthy(py::getattr(self, kSettleLater, py::bool_(false)))) {
        vellix::park(self, kUnsettled, kUnsettledCapsule,
                     std::make_unique<UnsettledImages>(UnsettledImages{result, std::move(drawn)}));
        return result;
    }
    UnsettledImages images{result, std::move(drawn)};
    return settle_images(self, images);
}

// The records that generate_all_images left to settle, settled; None when there are none.
py::object settle_left_images(py::object self) {
    std::optional<UnsettledImages> images =
        vellix::take_parked<UnsettledImages>(self, kUnsettled, kUnsettledCapsule);
    if (!images) return py::none();
    return settle_images(self, *images);
}

// Computes the partial dependence of the section's features and hands their images to the run's
// workers, who draw them while the report goes on; the section's own call of get_nmb_pdp_ice_plots()
// then takes these records. A failure here is dropped: that call computes again and reports it.
void prepare_images(py::object self) {
    py::dict state = self.attr("__dict__");
    if (state.contains(kPreparedImages)) return;
    self.attr(kSettleLater) = true;
    try {
        py::object result = vellix::finally([&] { return self.attr("get_nmb_pdp_ice_plots")(); },
                                            [&] { self.attr(kSettleLater) = false; });
        self.attr(kPreparedImages) = result;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vellix::unpark(self, kUnsettled);
    }
}

py::object original_features(py::object self) {
    return orvo3_utils("original_features")(self.attr("_model"), self.attr("_train"));
}

py::object filter_text_features(py::object, py::object features) {
    return orvo3_utils("filter_text_features")(features);
}

py::object get_feature_importance(py::object self) {
    try {
        return self.attr("_fimp").attr("_feature_importance");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object logger = self.attr("_logger");
        py::object config = config_of(self);
        logger.attr("error")(vellix::format(kImportanceFailed, error_text(e)));
        if (vellix::truthy(config.attr("hard_asserts"))) throw;
        if (config.attr("vellix_pdp_feature_list").is_none()) {
            self.attr(kSelectionOff) = true;
            logger.attr("warning")(kImportanceUnavailable);
        }
        return py::none();
    }
}

py::object get_nmb_pdp_plots(py::object self, py::object top_n, py::object info,
                             py::object include_histograms) {
    py::object config = config_of(self);
    py::object fimp = self.attr("_fimp");
    py::object originals = fimp.attr("original_features");
    py::object configured = config.attr("vellix_pdp_feature_list");
    if (configured.is_none() && vellix::truthy(py::getattr(self, kSelectionOff, py::bool_(false))))
        return ordered_dict();

    // The ranking is asked for only when no list is configured; without it every feature is drawn.
    py::list important;
    if (configured.is_none())
        important = vellix::section::guarded(
            self, [&](py::error_already_set& e) { return vellix::format(kImportanceFailed, error_text(e)); },
            [&] { return py::list(fimp.attr("feature_names")(top_n)); }, py::list());

    // Only a list itself counts, not a tuple or a subclass.
    const bool is_list = PyList_CheckExact(configured.ptr()) != 0;
    py::list features;
    if (configured.is_none() && !important.empty()) {
        self.attr("pdp_selection") = "top";
        features = important;
    } else if ((py::isinstance<py::str>(configured) && configured.equal(py::str("all"))) ||
               configured.is_none()) {
        self.attr("pdp_selection") = "all";
        features = py::list(originals);
    } else if (is_list && py::len(configured) == 0) {
        return ordered_dict();
    } else if (is_list) {
        features = py::list(configured);
        self.attr("pdp_selection") = "user";
    } else {
        self.attr("_logger").attr("error")(vellix::format(kUnexpectedFeatureList, configured));
        return ordered_dict();
    }

    py::object frame = self.attr("_validation");
    const char* frame_name = "validation";
    if (frame.is_none()) {
        frame = self.attr("_train");
        frame_name = "training";
    }
    if (!frame.is_none()) {
        // A chosen name that the frame lacks is skipped with a warning; the others keep their images.
        py::list columns(frame.attr("columns"));
        py::list present;
        for (py::handle name : features) {
            if (columns.contains(name))
                present.append(name);
            else
                self.attr("_logger").attr("warning")(vellix::format(kFeatureNotInFrame, name, frame_name));
        }
        features = present;
        if (!present.empty())
            features = vellix::on_cluster(self.attr("_orvo"), [&](vellix::ClusterFrames& scratch) {
                return py::list(self.attr("filter_text_features")(scratch.keep(frame[present])));
            });
    }
    py::dict info_dict;
    info_dict["info"] = info;
    return self.attr("_generate_all_images")(features, self.attr("_pdp_plot_name"), info_dict,
                                             kPdpDescription, include_histograms);
}

py::object get_nmb_pdp_ice_plots(py::object self, py::object top_n, py::object include_histograms) {
    // 0 asks the importance object for no feature, which leaves every feature to be drawn.
    top_n = access::count_argument(top_n, "top_n", access::kMostFeatures, true, 0);
    // The records `_prepare_images` made are taken once, by the call with the defaults.
    py::dict state = self.attr("__dict__");
    if (state.contains(kPreparedImages) && top_n.is_none() && include_histograms.is(py::bool_(true))) {
        py::object result = state.attr("pop")(kPreparedImages);
        self.attr("_settle_images")();
        return result;
    }
    return self.attr("_get_nmb_pdp_plots")(top_n, "", include_histograms);
}

}  // namespace

PYBIND11_MODULE(quillan, m) {
    m.doc() = "The partial-dependence chapter of an Orvo-3 report.";

    py::object base = vellix::import_attr(vellix::modules::context, "PartialDependenceInterface");
    vellix::Class(m, kSkippedError, py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_ValueError)),
                  "A feature's partial dependence left out by a limit of the report, not by a failure; its "
                  "text is the reason the report gives.");
    vellix::Class cls(
        m, kClassName, py::make_tuple(base),
        "The partial-dependence chapter of an Orvo-3 report: PDP and ICE images of selected features.");
    cls.def("__init__", &partial_dependence_init, py::arg("config"), py::arg("final_features"),
            py::arg("model"), py::arg("predictions"), py::arg("orvo"), py::arg("logger"), py::arg("train"),
            py::arg("validation") = py::none(), py::arg("test") = py::none(),
            "Keep the run's settings, model and frames; nothing is computed.")
        .attr(vellix::kChapterAttribute, py::str(kChapter))
        .def_property_readonly("_problem_type", &get_problem_type, "The run's problem type.")
        .def_property_readonly("_is_classification", &is_classification,
                               "Whether the problem is a classification.")
        .def_property_readonly("_experiment", &experiment, "Whether the model classifies, and its labels.")
        .def("_model_labels", &model_labels,
             "The class labels of the model's response; None for a numeric response.")
        .def_property_readonly(
            "_individual_rows", [](py::object) { return py::none(); }, "Always None.")
        .def_property_readonly(
            "_max_runtime_seconds", [](py::object) { return 5; }, "Always 5.")
        .def_property_readonly(
            "_pdp_plot_name", [](py::object) { return py::str(kPdpPlotName); },
            "File-name pattern of the partial-dependence images.")
        .def("_get_plot_path", &get_plot_path, py::arg("x"), py::arg("format_dict"), py::arg("feature_name"),
             "The image path of a feature in images_dir.")
        .def("_get_existing_plot_dict", &get_existing_plot_dict, py::arg("path"), py::arg("desc"),
             py::arg("width") = 180, "The image record of a path, and whether the image exists.")
        .def_static("get_bins", &get_bins, py::arg("frame"), py::arg("feature"), py::arg("num_nbins"),
                    py::arg("oor"), py::arg("orvo"),
                    "Split points of a numeric column with out-of-range points.")
        .def("compute_pd_and_ice", &compute_pd_and_ice, py::arg("oor"),
             "Partial dependence and ICE curves of one request, with out-of-range flags.")
        .def("get_oor_pdps", &get_oor_pdps, py::arg("feature"), py::arg("is_numeric"), py::arg("is_date"),
             py::arg("num_nbins") = 10, py::arg("oor") = 3, "Partial dependence and ICE of one feature.")
        .def("process_pdp_df", &process_pdp_df, py::arg("feature_name"), py::arg("num_nbins") = 10,
             py::arg("oor") = 3, "The PDP/ICE frame of one feature, and whether it is numeric and a date.")
        .def("_hist_plot", &hist_plot, py::arg("feature_name"), py::arg("label"), py::arg("plot_path"),
             py::arg("subplot") = py::make_tuple(1, 1, 1), py::arg("title") = py::none(),
             py::arg("fig") = py::none(), py::arg("is_date") = false, py::arg("set_font_size") = py::none(),
             py::arg("hide_ticks") = false, "Histogram of a feature, optionally of one target class.")
        .def("_histogram_values", &histogram_values, py::arg("feature_name"), py::arg("label"),
             "The values of a feature's histogram from pandas frames, optionally of one target class.")
        .def("get_histogram_plot", &get_histogram_plot, py::arg("feature_name"),
             py::arg("label") = py::none(), py::arg("width") = py::none(),
             py::arg("set_font_size") = py::none(), "The image record of a feature's histogram.")
        .def("_pdp_response_label", &pdp_response_label, "The y-axis title of the PDP charts.")
        .def("_pdp_plot", &pdp_plot, py::arg("x"), py::arg("pdp_mean"), py::arg("pdp_stddev"),
             py::arg("ice_y"), py::arg("path"), py::arg("is_numeric"), py::arg("is_date"),
             py::arg("out_of_range"), py::arg("plot_out_of_range"), py::arg("include_hist"), py::arg("label"),
             py::arg("feature"), py::arg("residual") = false,
             "One partial-dependence image, optionally with the histogram below.")
        .def("_generate_pdp_plots", &generate_pdp_plots, py::arg("feature_name"),
             py::arg("include_histograms"), py::arg("info_dict"),
             "Compute and draw the partial-dependence image of one feature.")
        .def("_generate_ice_plots", &generate_ice_plots, py::arg("feature"), py::arg("feature_name"),
             py::arg("include_histograms"), py::arg("info_dict"), "Not implemented: always raises.")
        .def("_generate_pdp_and_ice_plots", &generate_pdp_and_ice_plots, py::arg("feature"),
             py::arg("feature_name"), py::arg("include_histograms"), py::arg("info_dict"),
             "Draw the image of one feature.")
        .def("_generate_all_images", &generate_all_images, py::arg("feature_names"), py::arg("plot_name"),
             py::arg("info_dict"), py::arg("description"), py::arg("include_histograms"),
             "Image record per feature, drawing what is missing.")
        .def(
            "_add_image_notes", [](py::object, py::object) {}, py::arg("records"),
            "What a derived section adds to the captions of image records whose images are drawn; "
            "nothing here.")
        .def("_prepare_images", &prepare_images,
             "Compute the partial dependence and hand its images to the run's workers now; the next "
             "get_nmb_pdp_ice_plots() with the defaults takes the result.")
        .def("_settle_images", &settle_left_images,
             "The image records that _generate_all_images left to settle while `_prepare_images` ran, "
             "once their images are drawn; None when none are left.")
        .def("original_features", &original_features, "The model's original feature names.")
        .def("filter_text_features", &filter_text_features, py::arg("features"),
             "The columns of a frame that get images.")
        .def("get_cardinality", &get_cardinality, py::arg("frame"), py::arg("feature_name"),
             "Number of distinct values of a column.")
        .def("get_feature_importance", &get_feature_importance,
             "The feature-importance table, or None when it cannot be had.")
        .def("_get_nmb_pdp_plots", &get_nmb_pdp_plots, py::arg("top_n"), py::arg("info"),
             py::arg("include_histograms"), "Image record per selected feature.")
        .def("get_nmb_pdp_ice_plots", &get_nmb_pdp_ice_plots, py::arg("top_n") = py::none(),
             py::arg("include_histograms") = true,
             "Partial-dependence image record per selected feature; the records _prepare_images made, "
             "when asked for with the defaults.")
        .def_property_readonly("available_pdp_frame", &available_pdp_frame,
                               "The frame partial dependence is computed on.")
        .def("select_rows", &select_rows, py::arg("predictions"), py::arg("n_rows"),
             "Positions of the training rows that get ICE curves.")
        .def("subset_frame", &subset_frame, py::arg("frame"), py::arg("indices"),
             "The rows of a frame at positions.")
        .def_property_readonly("available_ice_frame", &available_ice_frame,
                               "The frame whose rows get ICE curves, or None.");
}
