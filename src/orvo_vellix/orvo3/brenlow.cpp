// orvo_vellix.orvo3.brenlow: the data chapter of an Orvo-3 report. Extends
// base.context.DataInfoInterface; reads the training, validation and test frames, the model's response
// column and its feature ranking (orvo3.corvin, built here when the driver passes none).
//
// The constructor does the cluster work once: for every pair of datasets it trains, per column, a
// one-tree random forest that tells the two datasets apart by that column alone, and turns high AUCs
// into shift warnings and charts. Every other member computes from the stored frames when it is read.
// The scikit-learn data section derives from this class and replaces the data-access hooks, so every
// hook is reached through the instance.
#include "vellix/py.hpp"

#include "vellix/package/report_run.hpp"
#include "vellix/package/section.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "vellix/cluster.hpp"

namespace {

// The chapter's fixed texts.
constexpr const char* STRING_TYPE_ERROR = "Statistics unavailable for string columns";
// Stands in for the three count fields when counting a column's values raises a pandas
// ParserError; get_stats then keeps the row and shows this text in it.
constexpr const char* ENUM_TYPE_ERROR = "Statistics unavailable for text-based columns";
// The placeholders are filled in order by shift_info: first dataset, second dataset, column, AUC
// rounded to four digits. The text is also exported as a module attribute, so a change in the
// number of placeholders has to be matched there.
constexpr const char* SHIFT_WARNING =
    "Significant difference detected between {} and {} data distribution for feature <<<{}>>> (AUC: {}).";
constexpr const char* kTypeDifference = "Feature '{}' has different types: {} for {}";
// Filled with the pair label and the list of columns that shared_columns left out.
constexpr const char* kColumnsNotShared =
    "Features missing from one of the datasets of {} are not checked for shift: {}";
constexpr const char* kDetectingShift = "Detecting distribution shift between {}";
constexpr const char* kShiftOfColumn = "Detecting distribution shift of column '{}' between {}";
constexpr const char* kDrawingShiftCharts = "Drawing the distribution-shift charts";
// Raised from inside the cluster block of detect_shifts, so it ends that comparison after the
// frames noted so far have been handed over for removal.
constexpr const char* kSplitParts =
    "Splitting the rows of {} for shift detection gave {} frames instead of 2";
constexpr const char* kRemovalFailed = "Unable to remove the shift-detection objects of {} from the cluster";
constexpr const char* kStatsFailed = "unable to parse column '{}' in summary stats table";
constexpr const char* kNotProvided = "{} data was not provided";

// Dataset pairs, in the order they are compared.
constexpr const char* kTrainValid = "training and validation";
// These labels do double duty: they appear in log texts and they are the keys of _shifts, from
// which pair_names recovers the two dataset names. A label therefore needs exactly one " and " in
// it.
constexpr const char* kTrainTest = "training and test";
constexpr const char* kValidTest = "validation and test";

// The status column of the shift table, present only when some column could not be evaluated.
constexpr const char* kShiftStatus = "shift_status";
constexpr const char* kShiftDetected = "shift detected";
// Marks a column whose AUC came back as None or NaN, as opposed to one that was compared and
// stayed below the threshold, which gets no row in the shift table.
constexpr const char* kNotEvaluated = "not evaluated";

// Column classes of the two summary groups, in table order.
constexpr const char* kNumericClasses[] = {"numeric", "time"};
// Together with the numeric classes this decides which table a column lands in. A column whose
// class is in neither list shows up in no summary table, though its name still appears among the
// head labels.
constexpr const char* kCategoricalClasses[] = {"categorical", "string", "uuid"};
// Platform types whose statistics need no value counts (the numeric table shows none).
constexpr const char* kNumericTypes[] = {"int", "real", "time"};

// Taken out of the statistics for the categorical table, which leaves name, unique, mode and freq
// of mode.
constexpr const char* kNumericDropped[] = {"type", "min", "mean", "max", "std"};
// The fixed layout of the get_stats table. Reindexing to it also cuts the raw summary fields such
// as mins, maxs and sigma, which are there just to derive min, max and std.
constexpr const char* kStatsColumns[] = {"type", "min",    "mean", "max",
                                         "std",  "unique", "mode", "freq of mode"};

using vellix::ordered_dict;
using vellix::pandas;
using vellix::section::utils;

constexpr vellix::LateNames orvo3_utils{vellix::modules::orvo3_utils};

using vellix::table_name;
using vellix::section::format_named;

// Builds a fresh Python list on each call, so a caller may change the result without touching the
// constant array.
template <std::size_t N>
py::list text_list(const char* const (&texts)[N]) {
    py::list out;
    for (const char* text : texts) out.append(text);
    return out;
}

template <std::size_t N>
bool is_one_of(const std::string& value, const char* const (&choices)[N]) {
    for (const char* choice : choices)
        if (value == choice) return true;
    return false;
}

// An AUC that detection could not compute: None, or a number that is not a number.
bool not_evaluated(py::handle auc) {
    // None has to be caught before the conversion below, because float(None) raises a TypeError.
    if (auc.is_none()) return true;
    return std::isnan(py::float_(py::reinterpret_borrow<py::object>(auc)).cast<double>());
}

// `first, second = label.split(" and ")`
std::pair<py::object, py::object> pair_names(py::handle label) {
    // "training and test" gives ("training", "test"). A label without the separator gives one part
    // and a label with two separators gives three; both raise instead of naming a wrong dataset.
    py::list parts = py::str(label).attr("split")(" and ");
    if (py::len(parts) != 2)
        vellix::raise<vellix::ValueError>(
            "A dataset pair label names two datasets joined by ' and ', got {!r}", label);
    return {parts[0], parts[1]};
}

// ---------------------------------------------------------------------------------------------------
// Shift detection

// "enum" when a categorical or text type takes part, else "real".
py::str super_type(py::iterable types) {
    // One enum or string type decides the result: (int, enum) gives "enum". Without one, the
    // answer is "real" whatever the types are, so (int, real) and (time, int) both give "real".
    for (py::handle type : types) {
        const std::string name = py::str(type);
        if (name == "enum" || name == "string") return py::str("enum");
    }
    return py::str("real");
}

// Brings the columns whose types differ between `a` and `b` to their common type, in place, and
// answers the ids that the two frames had along the way.
py::set unite_column_types(py::object a, py::object b, py::list columns, py::object label,
                           py::object logger) {
    // Converting a column in place can leave the frame under another id. The ids are gathered in a
    // set so that the caller can have the earlier ones removed as well, and a repeated id counts
    // once.
    py::set frame_ids;
    py::object differences = ordered_dict();
    py::dict types_a = a.attr("types");
    py::dict types_b = b.attr("types");
    // The differences are worked out for both frames before either is changed. Converting while
    // comparing would let the second frame be measured against types that the first no longer has.
    for (py::handle column : columns) {
        // A column absent from one frame has no second type to compare with, so it is passed over
        // rather than raising a KeyError.
        if (!types_a.contains(column) || !types_b.contains(column)) continue;
        py::object type_a = types_a[column], type_b = types_b[column];
        if (type_a.equal(type_b)) continue;
        py::tuple pair = py::make_tuple(type_a, type_b);
        py::dict difference;
        difference["super"] = super_type(pair);
        difference["types"] = pair;
        differences[column] = difference;
    }
    // The braces copy references, not frames: the column assignments below act on the caller's own
    // objects.
    for (py::object frame : {a, b}) {
        frame_ids.add(frame.attr("frame_id"));
        for (py::handle item : differences.attr("items")()) {
            py::object column = item[py::int_(0)];
            py::object common = item[py::int_(1)]["super"];
            py::tuple pair = item[py::int_(1)]["types"];
            // The type is read afresh from the frame, since a differing column often needs
            // converting on one side alone. For int against real, the int side is converted and
            // logged, and the real side is skipped here; for int against time both sides are
            // converted.
            py::object current = frame[column].attr("types")[column];
            if (current.equal(common)) continue;
            py::str pair_text = vellix::format("('{}', '{}')", pair[0], pair[1]);
            logger.attr("warning")(vellix::format(kTypeDifference, column, pair_text, label));
            // super_type answers "real" or "enum" and nothing else, so one of the two branches
            // below applies. A new common type would need its own branch, or the column would be
            // logged but left as it is.
            const std::string target = py::str(common);
            if (target == "real")
                frame[column] = frame[column].attr("asnumeric")();
            else if (target == "enum")
                frame[column] = frame[column].attr("asfactor")();
            // Recorded after each assignment, because the id at this point may be gone again once
            // the next column is converted.
            frame_ids.add(frame.attr("frame_id"));
        }
    }
    return frame_ids;
}

// Where a failed removal of the shift-detection objects of `label` is logged: it loses nothing of what
// was computed.
vellix::RemovalLog removal_log(py::object logger, py::object label) {
    return {logger, vellix::format(kRemovalFailed, label)};
}

// The columns of `wanted` that both frames hold, in the order given; the others are named in a warning.
py::list shared_columns(py::object first, py::object second, py::object wanted, py::object logger,
                        py::object label) {
    // Both column lists are copied once up front, so the loop asks Python lists for membership
    // instead of reading the frames' columns for each wanted name.
    py::list in_first(first.attr("columns")), in_second(second.attr("columns"));
    py::list shared, missing;
    for (py::handle column : wanted) {
        if (in_first.contains(column) && in_second.contains(column))
            shared.append(column);
        else
            missing.append(column);
    }
    // One warning names the whole list of missing columns. The comparison goes on with the shared
    // ones, and an empty result makes detect_shifts return early.
    if (py::len(missing) > 0) logger.attr("warning")(vellix::format(kColumnsNotShared, label, missing));
    return shared;
}

// The AUC of a one-tree random forest that tells `shift_train`'s two datasets apart by `column` alone,
// validated on `shift_test`. The model is removed however the computation ends; NaN when it failed.
py::object column_auc(py::object orvo, py::object logger, py::object column, py::object target,
                      py::object shift_train, py::object shift_test, py::object label) {
    // Stays None until training has returned, which is how the cleanup step knows whether there is
    // a model to remove.
    py::object model = py::none();
    // The starting value doubles as the failure result: if anything below raises, the assignment
    // to auc is not reached and NaN is what the caller stores. not_evaluated recognises it later.
    py::object auc = py::float_(std::numeric_limits<double>::quiet_NaN());
    vellix::finally(
        [&] {
            try {
                py::object estimator =
                    orvo.attr("estimators")
                        .attr("OrvoRandomForestEstimator")("ntrees"_a = 1, "seed"_a = 1234);
                // The column is the sole predictor, so the AUC measures this column's difference
                // and nothing else. About 0.5 means the two datasets look alike in it; 1.0 means
                // the column separates them completely.
                py::list x;
                x.append(column);
                estimator.attr("train")("x"_a = x, "y"_a = target, "training_frame"_a = shift_train,
                                        "validation_frame"_a = shift_test);
                // Set before the AUC is read, so that a failure in reading the metrics still leads
                // to the removal of the trained model.
                model = estimator;
                // model._model_json["output"]["validation_metrics"].auc()
                auc = estimator.attr("_model_json")["output"]["validation_metrics"].attr("auc")();
            } catch (py::error_already_set& e) {
                // Ordinary errors cost one column its result and the loop over the columns goes
                // on. KeyboardInterrupt and SystemExit do not derive from Exception and are passed
                // on, so a user can still stop the run.
                if (!e.matches(PyExc_Exception)) throw;
                logger.attr("error")(e.value());
            }
        },
        [&] {
            // Runs after the result has been copied into auc, so removing the model takes nothing
            // away from the value returned.
            if (!model.is_none()) vellix::remove_from_cluster(orvo, model, removal_log(logger, label));
        });
    return auc;
}

// Puts the two frames on top of each other with a 1 or 0 label column, splits the stack into a
// fitting and a validation part, and asks column_auc how well each column predicts the label. The
// answer maps column to AUC; the frames in between are temporary and both input frames are left as
// they were.
py::object detect_shifts(py::object self, py::object orvo, py::object logger, py::object train,
                         py::object test, py::object columns, py::object label) {
    py::dict shift_auc;
    // Without a column list the comparison takes the columns found in both frames, in the order of
    // `train`. The constructor's path passes the model's original features instead.
    if (columns.is_none()) {
        py::list in_test(test.attr("col_names"));
        py::list common;
        for (py::handle column : train.attr("col_names"))
            if (in_test.contains(column)) common.append(column);
        columns = common;
    }
    py::list cols = shared_columns(train, test, columns, logger, label);
    // With nothing to compare, the empty dict is returned before any frame is made on the cluster.
    if (py::len(cols) == 0) return shift_auc;

    // The label column needs a name that none of the compared columns has. Passing the columns of
    // `train` is enough for that, since cols is a subset of them.
    py::object target = utils("get_unseen_value")(train.attr("columns"), "custom_target");
    py::list names;  // a new list: cols itself stays the compared columns
    for (py::handle column : cols) names.append(column);
    names.append(target);

    // Every frame made here is removed at the end, also when a step fails.
    vellix::on_cluster(orvo, removal_log(logger, label), [&](vellix::ClusterFrames& frames) {
        // new_train = train[cols].cbind(1); new_train.col_names = cols + [target]
        py::object new_train = frames.keep(train[cols].attr("cbind")(1));
        // The names are assigned by position: cbind put the constant label last, so the target has
        // to be the last of the names. Rows of `train` carry 1 and rows of `test` carry 0.
        new_train.attr("col_names") = names;
        // The frame is noted again after the change in place, as its id may no longer be the one
        // under which it was kept.
        frames.note(new_train);
        // Same columns in the same order as new_train, which the stacking below relies on.
        py::object new_test = frames.keep(test[cols].attr("cbind")(0));
        new_test.attr("col_names") = names;
        frames.note(new_test);

        // Has to come before rbind, which needs matching column types in both frames. The ids the
        // frames had before and between the conversions are handed to the cleanup here.
        for (py::handle id : unite_column_types(new_train, new_test, cols, label, logger)) frames.note_id(id);

        py::object new_data = frames.keep(new_train.attr("rbind")(new_test));
        // As a factor the label makes the forest a classifier. Left numeric, 0 and 1 would be
        // fitted as a regression, for which there is no AUC.
        new_data[target] = new_data[target].attr("asfactor")();
        frames.note(new_data);

        // Splitting happens once per pair, so the columns of a pair are judged on the same rows.
        // With 1000 rows in each dataset, about 1600 go to fitting and 400 to validation; the
        // fixed seed keeps the split the same from run to run.
        py::list parts(orvo3_utils("split_frame")(new_data, orvo, std::vector<double>{0.8}, "seed"_a = 1));
        if (py::len(parts) != 2) {
            // The parts are noted before raising, so that an unexpected number of them is still
            // cleaned up.
            for (py::handle part : parts) frames.note(part);
            vellix::raise<vellix::ValueError>(kSplitParts, label, py::len(parts));
        }
        py::object shift_train = parts[0], shift_test = parts[1];
        shift_train.attr("refresh")();
        shift_test.attr("refresh")();
        frames.note(shift_train);
        frames.note(shift_test);

        // Types are read from the stacked frame, after the conversion. A column that was string in
        // one dataset and enum in the other is enum by now and gets compared; one that is string
        // in both is skipped below.
        py::dict types = new_data.attr("types");
        py::object config = self.attr("_config");
        std::size_t done = 0;
        for (py::handle column : cols) {
            // The counter also moves for columns that are then skipped, so with 5 columns the
            // steps run from 0 to 4 whatever their types.
            vellix::report_step(config, logger, 1, done++, py::len(cols),
                                vellix::format(kShiftOfColumn, column, label));
            // A skipped text column gets no entry at all, not even NaN, so the shift table does
            // not list it as "not evaluated".
            if (py::str(types[column]).cast<std::string>() == "string") continue;
            shift_auc[column] = column_auc(orvo, logger, py::reinterpret_borrow<py::object>(column), target,
                                           shift_train, shift_test, label);
        }
    });
    return shift_auc;
}

// Produces the dict {pair label: {column: AUC}} that the other shift members read. A pair whose
// detection found no shared columns still has its entry, with an empty dict; a pair with an absent
// dataset has none.
py::object get_shifts(py::object self, py::object orvo) {
    py::dict shifts;
    py::object train = self.attr("_train");
    // Without training data there is nothing to compare against, not even validation with test,
    // and the empty dict leads to an empty list of warnings.
    if (train.is_none()) return shifts;
    // One column list serves every pair, so the results of the pairs can be read side by side.
    py::object columns = self.attr("_original_features")();
    py::object validation = self.attr("_validation"), test = self.attr("_test");
    py::object logger = self.attr("_logger");
    py::object detect = self.attr("detect_shifts");
    py::object config = self.attr("_config");
    // One progress step per pair of datasets, and one for the shift charts drawn afterwards.
    const std::size_t steps = (validation.is_none() ? 0 : 1) + (test.is_none() ? 0 : 1) +
                              (validation.is_none() || test.is_none() ? 0 : 1) + 1;
    // With validation and test data there are 1 + 1 + 1 pairs plus the charts, 4 steps numbered 0
    // to 3. With test data alone it is 0 + 1 + 0 + 1 = 2.
    std::size_t step = 0;
    auto pair = [&](py::object first, py::object second, const char* label) {
        vellix::report_step(config, logger, 0, step++, steps, vellix::format(kDetectingShift, label));
        shifts[label] = detect(orvo, logger, first, second, columns, label);
    };
    // The order of these calls fixes the order of _shifts, and through it the order of the
    // warnings and of the rows in the shift table.
    if (!validation.is_none()) pair(train, validation, kTrainValid);
    if (!test.is_none()) pair(train, test, kTrainTest);
    if (!validation.is_none() && !test.is_none()) pair(validation, test, kValidTest);
    return shifts;
}

// (counts, breaks) of one column's histogram, computed on the cluster.
py::tuple get_stats_data(py::object frame, py::object column) {
    // plot=False returns the histogram as a frame instead of drawing it. Rows lacking a count or a
    // break are dropped as a whole, which keeps the two results the same length.
    py::object hist = frame[column].attr("hist")("plot"_a = false).attr("as_data_frame")().attr("dropna")();
    return py::make_tuple(hist["counts"], hist["breaks"]);
}

py::object get_type(py::object frame, py::object column) {
    return frame.attr("types")[column];
}

// ---------------------------------------------------------------------------------------------------
// Shift information

py::object shift_info(py::object self) {
    // None means not built yet. An empty list is a finished result and is returned as such, so a
    // report without shifts does not go through the AUCs again. Callers share the one cached list
    // and must not change it.
    py::object cached = self.attr("_shift_info_cached");
    if (!cached.is_none()) return cached;
    py::list records;
    py::object config = self.attr("_config");
    py::object round = vellix::builtin("round");
    for (py::handle item : self.attr("_shifts").attr("items")()) {
        auto [first, second] = pair_names(item[py::int_(0)]);
        for (py::handle entry : item[py::int_(1)].attr("items")()) {
            py::object column = entry[py::int_(0)];
            py::object auc = entry[py::int_(1)];
            // Passing over these first matters for None, which would raise in the comparison
            // below. They are not lost: shift_table lists them with their own status.
            if (not_evaluated(auc)) continue;
            // The threshold itself counts as a shift: with a threshold of 0.8, an AUC of exactly
            // 0.8 is flagged and 0.7999 is not.
            if (!(auc >= config.attr("warning_shift_auc_threshold"))) continue;
            // round(float(auc), 4) shows as the shortest text that reads back: 0.85, 0.8, 1.0
            py::object shown = round(py::float_(auc), 4);
            // Take _shifts = {"training and test": {"age": 0.91234}} and a threshold of 0.8. The
            // record gets shift_col "age", first "training", second "test", and a warning that
            // ends in "feature <<<age>>> (AUC: 0.9123)."
            py::dict record;
            record["shift_col"] = column;
            record["shift_data_first"] = first;
            record["shift_data_second"] = second;
            record["shift_warning"] = vellix::format(SHIFT_WARNING, first, second, column, shown);
            // The type comes from the training frame for all pairs, validation against test
            // included. If the datasets store the column differently, this is the training side's
            // view.
            record["data_type"] = self.attr("get_type")(self.attr("_train"), column);
            records.append(record);
        }
    }
    self.attr("_shift_info_cached") = records;
    return records;
}

// The flagged columns, followed by those whose shift could not be evaluated (with a status column
// then, so they are not mistaken for shifted ones); None when there is neither.
py::object shift_table(py::object self) {
    // Two sources are joined: the cached warnings for the flagged columns, and the raw AUCs in
    // _shifts for those that shift_info passed over. A column below the threshold comes from
    // neither.
    py::object records = self.attr("_shift_info");
    py::list cols, firsts, seconds, statuses;
    if (!records.is_none()) {
        for (py::handle record : records) {
            cols.append(record["shift_col"]);
            firsts.append(record["shift_data_first"]);
            seconds.append(record["shift_data_second"]);
            // A status is collected for each row even though the column may not be shown, because
            // a DataFrame needs lists of equal length if it is.
            statuses.append(kShiftDetected);
        }
    }
    bool unevaluated = false;
    for (py::handle item : self.attr("_shifts").attr("items")()) {
        auto [first, second] = pair_names(item[py::int_(0)]);
        for (py::handle entry : item[py::int_(1)].attr("items")()) {
            if (!not_evaluated(entry[py::int_(1)])) continue;
            unevaluated = true;
            cols.append(entry[py::int_(0)]);
            firsts.append(first);
            seconds.append(second);
            statuses.append(kNotEvaluated);
        }
    }
    // The caller gets None rather than an empty table, so "nothing to show" can be told apart by a
    // simple check.
    if (py::len(cols) == 0) return py::none();
    py::dict columns;
    columns["shift_col"] = cols;
    columns["shift_data_first"] = firsts;
    columns["shift_data_second"] = seconds;
    // When every listed row is a detected shift the status would say the same thing throughout, so
    // the column is left out.
    if (unevaluated) columns[kShiftStatus] = statuses;
    return format_named(pandas().attr("DataFrame")(columns), self.attr("_config"),
                        "DATA_OVERVIEW_SHIFT_SUMMARY");
}

void shift_plots(py::object self) {
    py::object config = self.attr("_config");
    // The step after the pairs of datasets that shift detection compared.
    const std::size_t pairs = py::len(self.attr("_shifts"));
    vellix::report_step(config, self.attr("_logger"), 0, pairs, pairs + 1, py::str(kDrawingShiftCharts));
    // The histogram function is passed as the instance's own attribute, so a derived class that
    // replaces get_stats_data also changes what the charts are drawn from. Reading _shift_info
    // here is also what first fills its cache during construction.
    vellix::late(vellix::modules::data, "generate_shift_plots")(
        self.attr("_shift_info"), self.attr("get_stats_data"), self.attr("_train"), self.attr("_validation"),
        self.attr("_test"), config.attr("images_dir"), self.attr("_logger"), config.attr("hard_asserts"));
}

// The file stems of the shift charts asked for, one per shift record, in the order of their file names
// (the images folder's): a chart that failed is among them, and the chapter shows the missing picture for
// it.
py::list shift_images(py::object self) {
    py::object file = vellix::late(vellix::modules::data, "shift_chart_file");
    // A set, so that records leading to the same file name give one picture and not a repeated
    // one.
    py::set names;
    for (py::handle record : self.attr("_shift_info")) names.add(file(record));
    py::list stems;
    // Sorting is done on the full names, before the extension is cut, to follow the order of the
    // files themselves.
    for (py::handle name : vellix::builtin("sorted")(names)) {
        // splitext cuts the last extension alone: "a.b.png" becomes "a.b", so a dot within the
        // name survives.
        py::tuple parts = vellix::os_path("splitext")(name);
        stems.append(parts[0]);
    }
    return stems;
}

// ---------------------------------------------------------------------------------------------------
// Column statistics and dataset summaries

py::object get_stats(py::object frame, py::object logger) {
    // Builds one record per column from the platform's own summary, adds value counts where the
    // categorical table will need them, and turns the records into a table. A column that fails
    // costs its remaining fields, not the table.
    py::object summary = frame.attr("summary")(true);
    py::object parser_error = vellix::import_attr("pandas.errors", "ParserError");
    py::object records = ordered_dict();
    for (py::handle name_handle : summary) {
        py::object name = py::reinterpret_borrow<py::object>(name_handle);
        py::object record = py::none();
        // Writes the same text into the three count fields. It works on the current record, so it
        // may be called once that record is a dict, not while it is still None.
        auto fill = [&](py::object text) {
            record["unique"] = text;
            record["mode"] = text;
            record["freq of mode"] = text;
        };
        try {
            record = ordered_dict();
            record.attr("update")(summary[name]);
            // Stored before the fields below are derived. If one of them raises, the row stays in
            // the table with what it had by then, and the reindexing fills the rest with missing
            // values.
            records[name] = record;
            // The summary gives minimum and maximum as lists, of which the first entry is the
            // extreme value. An empty list raises here and ends up in the warning below.
            record["min"] = record["mins"][py::int_(0)];
            record["max"] = record["maxs"][py::int_(0)];
            record["std"] = record["sigma"];
            const std::string kind = py::str(frame.attr("type")(name));
            if (kind == "string") {
                // Text columns are not counted; the message takes the place of the counts.
                fill(py::str(STRING_TYPE_ERROR));
            } else if (!is_one_of(kind, kNumericTypes)) {
                // Only the categorical table shows them: numeric columns are not counted.
                py::object counts = orvo3_utils("get_value_counts")(frame, name);
                // The first row of the counts is taken as the mode, so they have to arrive with
                // the most frequent value first. Counts of a: 5 and b: 2 give unique 2, mode "a"
                // and frequency 5. With no values at all, mode and frequency stay missing instead
                // of raising on row 0.
                const std::size_t distinct = py::len(counts);
                record["unique"] = py::int_(distinct);
                if (distinct > 0) {
                    record["mode"] = counts.attr("index")[py::int_(0)];
                    record["freq of mode"] = counts.attr("iloc")[py::make_tuple(0, 0)];
                }
            }
        } catch (py::error_already_set& e) {
            // Tested first because ParserError is itself an Exception and would otherwise end in
            // the general warning, without the explaining text in the table.
            if (e.matches(parser_error)) {
                fill(py::str(ENUM_TYPE_ERROR));
            } else if (e.matches(PyExc_Exception)) {
                logger.attr("warning")(vellix::format(kStatsFailed, name));
            } else {
                // What is not an Exception, such as a keyboard interrupt, ends the whole summary.
                throw;
            }
        }
    }
    py::object pd = pandas();
    py::object table = pd.attr("DataFrame").attr("from_dict")(records, "orient"_a = "index");
    // Every column is there even when no record received its field.
    table = table.attr("reindex")("columns"_a = text_list(kStatsColumns));
    // The labels are assigned by position, so the rows have to be in the order of the records.
    // Naming the index "name" is what makes reset_index turn it into the "name" column that the
    // summaries select.
    table.attr("index") =
        pd.attr("Index")(py::list(records.attr("keys")()), "dtype"_a = "object", "name"_a = "name");
    return table.attr("reset_index")();
}

// The misspelt name is the published one: callers and subclasses use it as is.
py::list subset_colums(py::object frame, py::object col_type) {
    // Positions come back from the frame as numbers that need not be Python ints, and a list
    // accepts no float as an index, hence the conversion. On columns a, b, c the positions 0.0 and
    // 2.0 give a and c.
    py::list names(frame.attr("columns"));
    py::list out;
    for (py::handle position : frame.attr("columns_by_type")(col_type))
        out.append(names[py::int_(py::int_(py::reinterpret_borrow<py::object>(position)))]);
    return out;
}

template <std::size_t N>
py::list group_columns(py::object clz, py::object frame, const char* const (&classes)[N]) {
    // The result is ordered by class first and by position in the frame second: for the numeric
    // group, time columns follow the numeric ones wherever they stand in the frame.
    py::list group;
    for (const char* column_class : classes)
        for (py::handle name : clz.attr("subset_colums")(frame, column_class)) group.append(name);
    return group;
}

// How the summary shows a column's range: the whole numbers of an integer column as integers, the
// epoch milliseconds of a time column as dates, the timestamps of a pandas datetime column to the
// second ({"value_kinds": {name: kind}}, read by format_table).
py::dict value_kinds(py::object stats) {
    // The dict is put into attrs while still empty and filled afterwards; both names refer to the
    // same object, so the entries made below are seen through attrs.
    py::dict kinds;
    py::dict attrs;
    attrs["value_kinds"] = kinds;
    py::object columns = stats.attr("columns");
    // A statistics table without names or types cannot be matched to kinds. It gets the empty
    // mapping, not an error, so the result has the same shape in both cases.
    if (!vellix::truthy(columns.attr("__contains__")("name")) ||
        !vellix::truthy(columns.attr("__contains__")("type")))
        return attrs;
    py::list names = stats["name"].attr("tolist")();
    py::list types = stats["type"].attr("tolist")();
    for (std::size_t i = 0; i < py::len(names); ++i) {
        // A row whose statistics failed can hold a missing value here, which is a float and not a
        // text.
        if (!py::isinstance<py::str>(types[i])) continue;
        const std::string type = py::str(types[i]);
        // The prefixes cover the platform's "int" as well as sized type names such as "int64",
        // "uint8" and "Int64". A type like "real" or "float64" matches none of the branches and
        // gets no entry.
        if (type == "int" || type.rfind("int", 0) == 0 || type.rfind("uint", 0) == 0 ||
            type.rfind("Int", 0) == 0 || type.rfind("UInt", 0) == 0)
            kinds[names[i]] = "integer";
        else if (type == "time")
            kinds[names[i]] = "epoch_ms";
        else if (type.rfind("datetime", 0) == 0)
            kinds[names[i]] = "timestamp";
    }
    return attrs;
}

// Although bound as a static method it takes the class or instance as `clz` and reaches
// subset_colums and get_stats through it, so overrides apply. The keyword arguments go unchanged
// to get_stats, which is how the logger gets there.
py::object get_stats_dict_static(py::object clz, py::object frame, py::object config, py::object cols,
                                 py::kwargs kwargs) {
    if (frame.is_none()) return py::none();
    py::object result = ordered_dict();
    // A single name or a non-empty list narrows the frame. None and the empty list, the default,
    // both leave it with all its columns.
    if (py::isinstance<py::str>(cols) || (!cols.is_none() && vellix::truthy(cols))) frame = frame[cols];

    py::list numeric = group_columns(clz, frame, kNumericClasses);
    // A group without columns adds no key to the result, so readers have to test for the key, as
    // target_summary does.
    if (py::len(numeric) > 0) {
        py::object stats = clz.attr("get_stats")(frame[numeric], **kwargs);
        py::list kept;
        for (const char* name : {"name", "min", "mean", "max", "std"}) kept.append(name);
        py::object shown = stats[kept];
        // The kinds are derived from the full statistics because the shown selection no longer has
        // the type column. They are attached to the selection, since that is the table handed to
        // format_table.
        shown.attr("attrs") = value_kinds(stats);
        result["numeric_summary"] =
            utils("format_table")(shown, config, "float_format"_a = config.attr("float_format"),
                                  "table_name"_a = table_name("DATA_OVERVIEW_NUMERIC_SUMMARY"));
    }
    py::list categorical = group_columns(clz, frame, kCategoricalClasses);
    if (py::len(categorical) > 0) {
        py::object stats = clz.attr("get_stats")(frame[categorical], **kwargs);
        py::dict renamed;
        renamed["mode"] = "top";
        renamed["freq of mode"] = "freq of top value";
        // What remains after dropping and renaming is name, unique, top and freq of top value.
        // Dropping raises if one of the listed columns is absent, so a replacement for get_stats
        // has to deliver them too.
        stats = stats.attr("drop")("columns"_a = text_list(kNumericDropped))
                    .attr("rename")("columns"_a = renamed);
        result["categorical_summary"] = format_named(stats, config, "DATA_OVERVIEW_CATEGORICAL_SUMMARY");
    }
    py::dict head;
    // Read from the frame after it was narrowed, so the labels agree with the tables above.
    head["col_labels"] = py::list(frame.attr("columns"));
    result["data_head"] = head;
    return result;
}

py::object get_stats_dict(py::object self, py::object frame, py::object config, py::object cols) {
    // The instance is passed twice over: as the object the attribute is looked up on, and as the
    // `clz` argument, because a static method receives no self.
    return self.attr("_get_stats_dict")(self, frame, config, cols, "logger"_a = self.attr("_logger"));
}

py::object dataset_summary(py::object self, const char* attribute) {
    // The columns property limits the summary to the top features, and its None means no limit. An
    // absent dataset comes back as None.
    return self.attr("get_stats_dict")(self.attr(attribute), self.attr("_config"), self.attr("columns"));
}

// The target's table (numeric or categorical); None without a training frame or when the target is
// in neither group.
py::object target_summary(py::object self) {
    py::object train = self.attr("_train");
    if (train.is_none()) return py::none();
    py::object name = orvo3_utils("response_col")(self.attr("_model"));
    // Naming the target explicitly replaces the limit to the top features, among which the
    // response would not be found.
    py::object summary = self.attr("get_stats_dict")(train[name], self.attr("_config"), name);
    // A single column falls into one of the groups, so the first key present is its table. The
    // head labels in the same result are ignored.
    for (const char* key : {"numeric_summary", "categorical_summary"})
        if (vellix::truthy(summary.attr("__contains__")(key))) return summary[key];
    return py::none();
}

// ---------------------------------------------------------------------------------------------------
// Missing values, unseen levels and column types

py::object missing_count(py::object orvo_frame, py::object split_label, py::object config) {
    // The result has three forms that readers must tell apart: this text when the dataset is
    // absent, the integer 0 when nothing is missing, and otherwise a formatted table.
    if (orvo_frame.is_none()) return vellix::format(kNotProvided, split_label);
    py::object rows = orvo_frame.attr("shape")[py::int_(0)];
    py::object summary = orvo_frame.attr("summary")(true);
    py::list names, counts;
    for (py::handle name : summary) {
        names.append(name);
        counts.append(summary[name]["missing_count"]);
    }
    bool any_missing = false;
    for (py::handle count : counts) any_missing = any_missing || vellix::truthy(count);
    // Leaving here also keeps the division below meaningful: a frame without rows has no missing
    // values, so `rows` is not 0 further down.
    if (!any_missing) return py::int_(0);

    py::dict columns;
    columns["Column"] = names;
    columns["missing_count"] = counts;
    py::object table = pandas().attr("DataFrame")(columns);
    // Complete columns are dropped and the rest renumbered from 0. The fraction added next is the
    // count over all rows of the frame: 5 missing out of 200 gives 0.025, while 1 out of 10000
    // rounds to 0.0 and keeps its row.
    table = table[table["missing_count"].attr("__ne__")(0)].attr("reset_index")("drop"_a = true);
    // table.assign(missing_fraction=(table["missing_count"] / rows).astype(float).round(3))
    table = table.attr("assign")(
        "missing_fraction"_a =
            table["missing_count"].attr("__truediv__")(rows).attr("astype")("float").attr("round")(3));
    return format_named(table, config, "DATA_OVERVIEW_MISSING_SUMMARY");
}

py::object get_domain_dict(py::object orvo_frame) {
    py::object summary = orvo_frame.attr("summary")(true);
    py::object domains = ordered_dict();
    for (py::handle name : summary) {
        // The domain is None for a column without levels, so the result holds categorical columns
        // alone, in the frame's order.
        py::object domain = summary[name]["domain"];
        if (!domain.is_none()) domains[name] = domain;
    }
    return domains;
}

// The training levels of a column, asked whether they hold a level: by hashing, so that a column with a
// level per row takes linear time; a level that cannot be hashed (or a domain holding one) is looked up
// by equality in the levels as given, which is the same answer for every hashable level.
class LevelLookup {
  public:
    explicit LevelLookup(py::object levels) : levels_(std::move(levels)) {
        try {
            // A TypeError here means that some level cannot be hashed. The set then stays unset
            // and holds() uses equality for each query.
            hashed_ = py::set(levels_);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
        }
    }

    bool holds(py::handle level) const {
        if (hashed_) {
            // The C call answers 1 for found, 0 for not found and -1 with a Python error set. That
            // pending error has to be cleared before the next Python call, which would otherwise
            // run with an exception already raised.
            const int found = PySet_Contains(hashed_->ptr(), level.ptr());
            if (found >= 0) return found == 1;
            vellix::clear_error_of(PyExc_TypeError);
        }
        return vellix::truthy(levels_.attr("__contains__")(level));
    }

  private:
    py::object levels_;
    std::optional<py::set> hashed_;
};

py::object get_unseen_domain(py::object self, py::object train, py::object new_frame, py::object config,
                             py::object top_n) {
    // Compares the levels that each frame declares, then looks up how often the new ones occur.
    // The result maps column to table and leaves out columns without unseen levels; an empty dict
    // thus means that nothing new was found.
    py::object train_domains = self.attr("get_domain_dict")(train);
    py::object new_domains = self.attr("get_domain_dict")(new_frame);
    py::object result = ordered_dict();
    for (py::handle item : new_domains.attr("items")()) {
        py::object column = item[py::int_(0)];
        // A column that has no levels in the training data, because it is absent or of another
        // type there, offers nothing to compare with and is skipped.
        if (!vellix::truthy(train_domains.attr("__contains__")(column))) continue;
        const LevelLookup known(train_domains[column]);
        // Levels are compared in their own type but kept as text, in the order of the new frame's
        // domain.
        py::list unseen;
        for (py::handle level : item[py::int_(1)])
            if (!known.holds(level)) unseen.append(py::str(level));
        if (py::len(unseen) == 0) continue;
        // counts.iloc[:, :1] with the levels as text, reindexed by the unseen levels: a level the
        // counts lack occurs 0 times
        py::object counts = orvo3_utils("get_value_counts")(new_frame, column);
        counts = counts.attr("iloc")[py::make_tuple(vellix::whole(), py::slice(0, 1, 1))];
        // The unseen levels were collected as text, so the index has to be text as well. Otherwise
        // a level 3 would not match "3" and would be reported with frequency 0.
        counts.attr("index") = counts.attr("index").attr("map")(py::type::of(py::str()));
        // Reindexing both picks and completes: with counts a: 7 and c: 2 and the unseen levels c
        // and d, the table holds c with 2 and d with 0, and the known level a disappears.
        py::object table = counts.attr("reindex")(unseen, "fill_value"_a = 0).attr("reset_index")();
        table.attr("columns") = py::make_tuple("Feature", "Frequency");
        // mergesort is stable, so levels of equal frequency keep their domain order and the table
        // comes out the same on each run.
        table = table.attr("sort_values")("Frequency", "ascending"_a = false, "kind"_a = "mergesort");
        // Cut after sorting, so top_n keeps the most frequent levels. None keeps them all.
        if (!top_n.is_none()) table = table.attr("head")(top_n);
        table = table.attr("reset_index")("drop"_a = true);
        result[column] = format_named(table, config, "DATA_OVERVIEW_UNSEEN_SUMMARY");
    }
    return result;
}

py::object unseen_of(py::object self, const char* attribute, py::object top_n) {
    py::object train = self.attr("_train");
    py::object other = self.attr(attribute);
    // None says that a dataset is absent, whereas an empty dict from get_unseen_domain says that
    // both were compared and agree.
    if (train.is_none() || other.is_none()) return py::none();
    return self.attr("get_unseen_domain")(train, other, self.attr("_config"), top_n);
}

py::object col_type_counts(py::object self) {
    py::object train = self.attr("_train");
    if (train.is_none()) return py::none();
    py::object summary = train.attr("summary")(true);
    py::list names, types;
    for (py::handle name : summary) {
        names.append(name);
        types.append(summary[name]["type"]);
    }
    py::dict columns;
    // The "count" column starts out holding the column names. Counting them per group replaces the
    // names by numbers, which is why the name fits after the grouping and not before.
    columns["count"] = names;
    columns["type"] = types;
    // frame.groupby("type")["count"].count().reset_index(): one row per type, types in text order
    py::object table = pandas().attr("DataFrame")(columns);
    table = table.attr("groupby")("type")["count"].attr("count")().attr("reset_index")();
    return format_named(table, self.attr("_config"), "DATA_OVERVIEW_COLTYPES_SUMMARY");
}

// ---------------------------------------------------------------------------------------------------
// Dataset comparison and data dictionary

py::str comparison_string(py::object self) {
    const bool validation = !self.attr("_validation").is_none();
    const bool test = !self.attr("_test").is_none();
    if (validation && test) return py::str("train, validation, and test data");
    if (validation) return py::str("train and validation data");
    if (test) return py::str("train and test data");
    // Reached with training data alone; the text then names no particular second dataset.
    return py::str("train data and another dataset");
}

py::object get_data_comparison(py::object self) {
    py::list labels, rows, cols;
    for (auto [label, attribute] :
         {std::pair{"train", "_train"}, std::pair{"validation", "_validation"}, std::pair{"test", "_test"}}) {
        py::object frame = self.attr(attribute);
        // Absent datasets get no row, so the table has as many rows as there are datasets present.
        if (frame.is_none()) continue;
        py::object shape = frame.attr("shape");
        labels.append(label);
        rows.append(shape[py::int_(0)]);
        cols.append(shape[py::int_(1)]);
    }
    py::dict columns;
    columns["data"] = labels;
    columns["rows"] = rows;
    columns["cols"] = cols;
    return format_named(pandas().attr("DataFrame")(columns), self.attr("_config"),
                        "DATA_OVERVIEW_DATA_COMPARISON");
}

py::object get_data_dictionary(py::object self) {
    py::object train = self.attr("_train");
    if (train.is_none()) return py::none();
    py::list names(train.attr("columns"));
    // One blank per training column, used for both empty columns of the table. The lengths have to
    // agree with the names, or the DataFrame constructor raises.
    py::list empty;
    for (std::size_t i = 0; i < py::len(names); ++i) empty.append(py::str(""));
    py::dict columns;
    columns["Feature Name"] = names;
    columns["Data Type"] = empty;
    columns["Description"] = empty;
    return format_named(pandas().attr("DataFrame")(columns), self.attr("_config"),
                        "DATA_OVERVIEW_DATA_DICTIONARY");
}

// ---------------------------------------------------------------------------------------------------
// The section object

void data_info_init(py::object self, py::object orvo, py::object config, py::object model, py::object logger,
                    py::object train, py::object final_features, py::object validation, py::object test) {
    // The attributes come before the work at the end because that work reads them: get_shifts uses
    // the logger, the config and the three frames, and _original_features uses the model. Moving
    // _get_shifts up would end in an AttributeError.
    self.attr("_logger") = logger;
    self.attr("_config") = config;
    self.attr("_model") = model;
    self.attr("_train") = train;
    if (final_features.is_none())
        final_features = vellix::late(vellix::modules::corvin, "Orvo3FeatureImportance")(model, config, train,
                                                                                         orvo, logger);
    self.attr("_final_features") = final_features;
    self.attr("_validation") = validation;
    self.attr("_test") = test;
    // Compares the dataset pairs right away, while the cluster connection passed in is at hand;
    // `orvo` itself is not kept on the instance.
    self.attr("_shifts") = self.attr("_get_shifts")(orvo);
    // The cache has to exist before the charts are drawn, since shift_plots reads _shift_info,
    // which looks at it first. It comes after _shifts because it is built from that.
    self.attr("_shift_info_cached") = py::none();
    self.attr("_shift_plots")();
}

// The top features the summaries are limited to, or None for every column.
py::object summary_columns(py::object self) {
    py::object n = self.attr("_config").attr("vellix_data_summary_col_num");
    // Unset, zero and negative numbers all mean no limit. With 20, the summaries are restricted to
    // the names that the feature ranking returns for 20.
    if (n.is_none() || !(n > py::int_(0))) return py::none();
    py::object final_features = self.attr("_final_features");
    if (final_features.is_none()) return py::none();
    return final_features.attr("feature_names")(n);
}

py::object train_ncols(py::object self) {
    py::object train = self.attr("_train");
    // A missing training frame counts as 0 columns, so readers get a number in both cases.
    if (train.is_none()) return py::int_(0);
    return train.attr("ncols");
}

py::dict sampling_desc(py::object) {
    py::dict desc;
    desc["downsampled"] = false;
    return desc;
}

}  // namespace

PYBIND11_MODULE(brenlow, m) {
    m.doc() = "The data chapter of an Orvo-3 report: summaries, missing values, unseen levels and shift.";
    // The texts are made readable from Python under their C++ names, so a derived class can use
    // the same wording.
    m.attr("STRING_TYPE_ERROR") = STRING_TYPE_ERROR;
    m.attr("ENUM_TYPE_ERROR") = ENUM_TYPE_ERROR;
    m.attr("SHIFT_WARNING") = SHIFT_WARNING;

    m.def("super_type", &super_type, py::arg("types"), "The common type of differing column types.");
    m.def("unite_column_types", &unite_column_types, py::arg("a"), py::arg("b"), py::arg("columns"),
          py::arg("label"), py::arg("logger"),
          "Give differing columns of two frames their common type, in place; the frame ids they had.");

    // The base class is fetched while this module is being imported, so the module that defines it
    // must be importable by then.
    py::object base = vellix::late(vellix::modules::context, "DataInfoInterface");
    vellix::Class cls(m, "Orvo3DataInfo", py::make_tuple(base), "The data chapter of an Orvo-3 report.");
    // The self argument is not named in the argument lists below. Default values such as the empty
    // list for `cols` are created once, at import, and shared between calls, so a method must not
    // modify them.
    cls.def("__init__", &data_info_init, py::arg("orvo"), py::arg("config"), py::arg("model"),
            py::arg("logger"), py::arg("train"), py::arg("final_features"),
            py::arg("validation") = py::none(), py::arg("test") = py::none(),
            "Keeps the model and the datasets (feature importance computed when `final_features` is None), "
            "measures the shifts between the datasets and draws their charts.")
        .def_static("get_stats_data", &get_stats_data, py::arg("frame"), py::arg("column"),
                    "(counts, breaks) of one column's histogram.")
        .def("detect_shifts", &detect_shifts, py::arg("orvo"), py::arg("logger"), py::arg("train"),
             py::arg("test"), py::arg("columns") = py::none(), py::arg("label") = "",
             "Per column, the AUC with which that column alone tells the two frames apart.")
        .def_static("get_stats", &get_stats, py::arg("frame"), py::arg("logger"),
                    "The statistics table of a frame, one row per column.")
        .def_static("_get_stats_dict", &get_stats_dict_static, py::arg("clz"), py::arg("frame"),
                    py::arg("config"), py::arg("cols") = py::list(),
                    "The numeric and categorical summaries of a frame.")
        .def_static("missing_count", &missing_count, py::arg("orvo_frame"), py::arg("split_label"),
                    py::arg("config"),
                    "The missing-values table of a frame, 0 without any, or the not-provided text.")
        .def_static("get_domain_dict", &get_domain_dict, py::arg("orvo_frame"),
                    "The levels of every categorical column of a frame.")
        .def("get_unseen_domain", &get_unseen_domain, py::arg("train"), py::arg("new"), py::arg("config"),
             py::arg("top_n") = py::none(), "Per categorical column, the levels of `new` that `train` lacks.")
        .def_static("subset_colums", &subset_colums, py::arg("frame"), py::arg("col_type"),
                    "The names of a frame's columns of one column class.")
        .def("get_stats_dict", &get_stats_dict, py::arg("frame"), py::arg("config"),
             py::arg("cols") = py::list(), "The numeric and categorical summaries of a frame.")
        .def(
            "_original_features",
            [](py::object self) {
                // Works from the model as well as the training frame, and goes through the
                // instance's stored values, so it can be called once the constructor has set both.
                return orvo3_utils("original_features")(self.attr("_model"), self.attr("_train"));
            },
            "The model's original features: the columns compared for shift.")
        .def("_get_shifts", &get_shifts, py::arg("orvo"),
             "Shift detection for every pair of datasets present.")
        .def_property_readonly("_col_type_counts_df", &col_type_counts,
                               "The number of training columns per type.")
        .def_property_readonly("_comparison_string", &comparison_string, "The datasets the chapter compares.")
        .def_property_readonly("_shift_table", &shift_table, "The shifted columns, or None.")
        .def_property_readonly(
            "_shift_strings", [](py::object) { return py::none(); }, "Always None.")
        .def_static("get_type", &get_type, py::arg("frame"), py::arg("column"),
                    "The type name of one column.")
        .def_property_readonly("_shift_info", &shift_info, "The shift warnings, built once.")
        .def("_shift_plots", &shift_plots, "Draw the shift charts.")
        .def_property_readonly("_shift_images", &shift_images,
                               "The file stems of the shift charts, one per shift warning, by file name.")
        .def_property_readonly("_sampling_desc", &sampling_desc, "The data were not downsampled.")
        .def_property_readonly(
            "_train_missing_df",
            [](py::object self) {
                return self.attr("missing_count")(self.attr("_train"), "Train", self.attr("_config"));
            },
            "Missing values of the training data.")
        .def_property_readonly(
            "_valid_missing_df",
            [](py::object self) {
                // The label becomes part of the text for an absent dataset, here "Validation data
                // was not provided".
                return self.attr("missing_count")(self.attr("_validation"), "Validation",
                                                  self.attr("_config"));
            },
            "Missing values of the validation data.")
        .def_property_readonly(
            "_test_missing_df",
            [](py::object self) {
                return self.attr("missing_count")(self.attr("_test"), "Test", self.attr("_config"));
            },
            "Missing values of the test data.")
        .def(
            "get_unseen_validation_categoricals",
            [](py::object self, py::object top_n) { return unseen_of(self, "_validation", top_n); },
            py::arg("top_n") = py::none(), "Levels of the validation data unseen in training, or None.")
        .def(
            "get_unseen_test_categoricals",
            [](py::object self, py::object top_n) { return unseen_of(self, "_test", top_n); },
            py::arg("top_n") = py::none(), "Levels of the test data unseen in training, or None.")
        .def_property_readonly("_target_summary", &target_summary, "The target column's summary table.")
        .def_property_readonly(
            "_train_summary", [](py::object self) { return dataset_summary(self, "_train"); },
            "Summaries of the training data.")
        .def_property_readonly(
            "_valid_summary", [](py::object self) { return dataset_summary(self, "_validation"); },
            "Summaries of the validation data, or None.")
        .def_property_readonly(
            "_test_summary", [](py::object self) { return dataset_summary(self, "_test"); },
            "Summaries of the test data, or None.")
        .def_property_readonly("columns", &summary_columns, "The top features the summaries show, or None.")
        .def_property_readonly("train_ncols", &train_ncols, "The number of training columns.")
        .def("get_data_comparison", &get_data_comparison, "Rows and columns of every dataset.")
        .def_property_readonly(
            "target_name", [](py::object self) { return orvo3_utils("response_col")(self.attr("_model")); },
            "The response column's name.")
        .def_property_readonly("get_data_dictionary", &get_data_dictionary,
                               "A blank data dictionary of the training columns.");
}
