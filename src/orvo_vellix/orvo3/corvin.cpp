// orvo_vellix.orvo3.corvin: the feature-importance chapter of an Orvo-3 report. Extends
// base.context.FeatureImportanceInterface; reads config.runtime["problem_type"], the model's own
// variable importance (or its metalearner's, for a stacked ensemble) and, when the settings allow it,
// the model's Shapley contributions on config.mli_frame or the training frame.
//
// The importance table is the one costly result: it is computed on first use and kept for the
// object's life, and the data-information and partial-dependence sections read the same object.
// "No importance" (None) is never kept, so a later read asks the model again.
//
// Hooks: `_feature_importance` and `original_features` are the data the rest reads;
// `_no_importance_table()` is the table shown instead of the ranking when there is nothing to rank (None
// when there is). The scikit-learn section replaces those three and `histogram_plots`, and inherits
// everything else. Every member reaches the others through the instance.
#include "vellix/py.hpp"

#include "vellix/cluster.hpp"
#include "vellix/package/section.hpp"
#include "vellix/template_access.hpp"

namespace {

constexpr const char* kClassName = "Orvo3FeatureImportance";

// Columns of the importance tables; members read them through the instance.
constexpr const char* SHAPLEY_ABS_COL = "Shapley";
constexpr const char* SHAPLEY_REL_COL = "Relative Shapley";
constexpr const char* SHAPLEY_BIAS_COL = "BiasTerm";
constexpr const char* NATIVE_ABS_COL = "Native Importance";
constexpr const char* NATIVE_REL_COL = "Scaled Native Importance";
constexpr const char* NATIVE_PERC_COL = "Percentage";
constexpr const char* FEATURE_COL = "Feature";

// The chapter's fixed texts.
constexpr const char* kMetalearnerFailed =
    "Unable to generate variable importance for this stacked ensemble's metalearner";
constexpr const char* kShapleyFailed = "Could not generate Shapley values: '{}'";
constexpr const char* kBadHistFeatures =
    "Unable to read `hist_features` configuration parameter, using default `hist_features` value ({}) "
    "instead.";
constexpr const char* kModelTypeHeader = "Model Type: {}";
constexpr const char* kImportanceUnavailable = "Feature Importance is Unavailable";
constexpr const char* kOthers = "Others";
constexpr const char* kPlotFileName = "final_feature_importance_{suffix}.png";
constexpr const char* kHistFileName = "{}_hist.png";
constexpr long kDefaultHistFeatures = 10;

constexpr const char* kTableFailed = "Failed to build the feature importance table";
constexpr const char* kPlotFailed = "Failed to draw the feature importance chart";
constexpr const char* kHistogramFailed = "Failed to draw the histogram of feature {}";

py::object col(py::handle self, const char* constant) {
    return self.attr(constant);
}

using vellix::section::config_of;
using vellix::section::images_path;

// ---------------------------------------------------------------------------------------------------
// Ranking

void feature_importance_init(py::object self, py::object model, py::object config, py::object train,
                             py::object orvo, py::object logger) {
    // super(Orvo3FeatureImportance, self).__init__()
    vellix::super(vellix::late(vellix::modules::corvin, kClassName), self).attr("__init__")();
    self.attr("_logger") = logger;
    self.attr("_model") = model;
    self.attr("_config") = config;
    self.attr("_train") = train;
    self.attr("_plots") = py::dict();
    self.attr("_orvo") = orvo;
    self.attr("_ftr_imp_cached") = py::none();
}

// Mean absolute Shapley contribution per feature, indexed by feature, largest first. The two frames
// made on the cluster are removed as soon as the means are read, also when reading them fails.
py::object get_shap_feature_importance(py::object self) {
    py::object frame = config_of(self).attr("mli_frame");
    if (frame.is_none()) frame = self.attr("_train");
    py::object orvo = self.attr("_orvo");
    py::object model = self.attr("_model");

    py::list names, means;
    vellix::on_cluster(orvo, [&](vellix::ClusterFrames& frames) {
        py::object contributions = frames.keep(model.attr("predict_contributions")(frame));
        names = py::list(contributions.attr("col_names"));
        py::object absolute = frames.keep(contributions.attr("abs")());
        means = py::list(absolute.attr("mean")());
    });

    py::dict columns;
    columns[col(self, "FEATURE_COL")] = names;
    columns[col(self, "SHAPLEY_ABS_COL")] = means;
    // table = pd.DataFrame(columns).set_index(FEATURE_COL).drop(SHAPLEY_BIAS_COL)
    py::object table = vellix::pandas("DataFrame")(columns)
                           .attr("set_index")(col(self, "FEATURE_COL"))
                           .attr("drop")(col(self, "SHAPLEY_BIAS_COL"));
    py::object shapley = table[col(self, "SHAPLEY_ABS_COL")];
    // table = table.assign(**{SHAPLEY_REL_COL: shapley / shapley.max()})
    py::dict relative;
    relative[col(self, "SHAPLEY_REL_COL")] = shapley / shapley.attr("max")();
    table = table.attr("assign")(**relative);
    return table.attr("sort_values")(col(self, "SHAPLEY_REL_COL"), "ascending"_a = false,
                                     "kind"_a = "stable");
}

// "Could not generate Shapley values: '<server message>'", or the error's own text when it carries no
// server message.
void warn_shapley_failed(py::object self, py::error_already_set& error) {
    py::object logger = self.attr("_logger");
    try {
        py::object message = py::tuple(error.value().attr("args"))[0].attr("msg");
        logger.attr("warning")(vellix::format(kShapleyFailed, message));
        return;
    } catch (py::error_already_set& inner) {
        if (!inner.matches(PyExc_Exception)) throw;
    }
    logger.attr("warning")(vellix::format(kShapleyFailed, py::str(error.value())));
}

// A stacked ensemble has no importance of its own: its metalearner's ranks the base models. None
// when there is no metalearner, or when it cannot be reached (no client, say).
py::object metalearner_importance(py::object self) {
    py::object model = self.attr("_model");
    try {
        if (!py::hasattr(model, "metalearner")) return py::none();
        py::object name = model.attr("metalearner")()["name"];
        py::object metalearner = self.attr("_orvo").attr("get_model")(name);
        return metalearner.attr("varimp")("use_pandas"_a = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        self.attr("_logger").attr("warning")(kMetalearnerFailed);
        return py::none();
    }
}

py::object feature_importance(py::object self) {
    py::object cached = self.attr("_ftr_imp_cached");
    if (!cached.is_none()) return cached;

    py::object config = config_of(self);
    py::object raw = self.attr("_model").attr("varimp")("use_pandas"_a = true);
    bool shapley = !vellix::is_problem_type(config.attr("runtime")["problem_type"], "MULTINOMIAL") &&
                   vellix::truthy(config.attr("use_shapley"));
    if (raw.is_none()) {
        raw = metalearner_importance(self);
        shapley = false;
    }
    // Neither the model nor a metalearner has importance: nothing to rank, and nothing kept.
    if (raw.is_none()) return py::none();

    py::list names;
    for (const char* constant : {"FEATURE_COL", "NATIVE_ABS_COL", "NATIVE_REL_COL", "NATIVE_PERC_COL"})
        names.append(col(self, constant));
    // The client's frame stays as it is: table = raw.set_axis(names, axis=1).drop(columns=PERC)
    py::object table =
        raw.attr("set_axis")(names, "axis"_a = 1).attr("drop")("columns"_a = col(self, "NATIVE_PERC_COL"));

    if (shapley) {
        try {
            py::object shap = self.attr("get_shap_feature_importance")();
            // native.set_index(FEATURE_COL).join(shap, how="left").reset_index()
            py::object joined = table.attr("set_index")(col(self, "FEATURE_COL"))
                                    .attr("join")(shap, "how"_a = "left")
                                    .attr("reset_index")();
            if (vellix::truthy(self.attr("_has_shapley")(joined))) table = joined;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            warn_shapley_failed(self, e);
        }
    }
    self.attr("_ftr_imp_cached") = table;
    return table;
}

bool has_shapley(py::object self, py::object ftr_imp) {
    py::object table = ftr_imp.is_none() ? py::object(self.attr("_feature_importance")) : ftr_imp;
    if (table.is_none()) return false;
    py::object rel = col(self, "SHAPLEY_REL_COL");
    if (!vellix::truthy(table.attr("columns").attr("__contains__")(rel))) return false;
    return !vellix::truthy(table[rel].attr("isna")().attr("any")());
}

py::object original_features(py::object self) {
    return vellix::late(vellix::modules::orvo3_utils, "original_features")(self.attr("_model"),
                                                                           self.attr("_train"));
}

// Counted from the helper, not from the hook: a subclass's `original_features` leaves it unchanged.
py::int_ original_features_count(py::object self) {
    return py::int_(py::len(original_features(self)));
}

py::object top_n(py::object self) {
    return config_of(self).attr("plot_num_features");
}

py::object feature_names(py::object self, py::object count) {
    if (count.is_none()) count = self.attr("_top_n");
    py::object table = self.attr("_feature_importance");
    py::object originals = self.attr("original_features");
    if (table.is_none()) return py::list();
    py::object feature_col = col(self, "FEATURE_COL");
    if (!vellix::truthy(table[feature_col].attr("isin")(originals).attr("any")())) return py::list();
    return vellix::late(vellix::modules::orvo3_utils, "top_n_imp_features")(
        "fimp_df"_a = table, "feature_col"_a = feature_col, "orig_features"_a = originals,
        "importance_col"_a = col(self, "NATIVE_REL_COL"), "top_n"_a = count);
}

// The leading `count` rows by the ranking column ("Relative Shapley" with complete Shapley values,
// else "Scaled Native Importance"), then one row summing up the rest; of these only the rows whose
// "Scaled Native Importance" exceeds min_relative_importance stay, the aggregate row included.
py::object subset_feature_importance(py::object self, py::object count) {
    py::object table = self.attr("_feature_importance");
    py::object feature_col = col(self, "FEATURE_COL");
    py::object label = vellix::late(vellix::modules::utils, "get_unseen_value")(table[feature_col], kOthers);
    py::object indexed = table.attr("set_index")(feature_col);
    py::object ranking = vellix::truthy(self.attr("_has_shapley")()) ? col(self, "SHAPLEY_REL_COL")
                                                                     : col(self, "NATIVE_REL_COL");
    py::object condensed = vellix::late(vellix::modules::utils, "condense_table")(
        "tbl"_a = indexed, "top_n"_a = count, "importance_col"_a = ranking, "differ_sign"_a = false,
        "sort_by_abs"_a = false, "ascending"_a = false, "others_all_str"_a = label);
    py::object minimum = config_of(self).attr("min_relative_importance");
    py::object kept = condensed[condensed[col(self, "NATIVE_REL_COL")].attr("__gt__")(minimum)];
    return kept.attr("reset_index")();
}

// ---------------------------------------------------------------------------------------------------
// Table, chart and histograms

bool is_integer_setting(py::handle value) {
    // bool derives from int, but True is no feature count.
    return py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value);
}

py::object hist_features(py::object self) {
    py::object setting = config_of(self).attr("hist_features");
    if (is_integer_setting(setting)) return self.attr("feature_names")("top_n"_a = setting);
    if (py::isinstance<py::list>(setting)) {
        py::object originals = self.attr("original_features");
        py::list names;
        for (py::handle name : setting)
            if (vellix::truthy(originals.attr("__contains__")(name))) names.append(name);
        return names;
    }
    if (py::isinstance<py::str>(setting) && setting.equal(py::str("all")))
        return self.attr("original_features");
    py::object names = self.attr("feature_names")("top_n"_a = kDefaultHistFeatures);
    self.attr("_logger").attr("warning")(vellix::format(kBadHistFeatures, kDefaultHistFeatures));
    return names;
}

// The table shown in place of the ranking when there is nothing to rank: one cell under "Model Type:
// <algorithm>" saying that the importance is unavailable; None when there is importance.
py::object no_importance_table(py::object self) {
    if (!self.attr("_feature_importance").is_none()) return py::none();
    py::dict columns;
    columns[vellix::format(kModelTypeHeader, self.attr("_model").attr("algo"))] =
        py::make_tuple(kImportanceUnavailable);
    return vellix::pandas("DataFrame")(columns);
}

py::object get_feature_importance_formatted(py::object self) {
    py::object config = config_of(self);
    return vellix::section::guarded(self, kTableFailed, [&]() -> py::object {
        py::object format_table = vellix::late(vellix::modules::utils, "format_table");
        py::object name = vellix::table_name("FEATURE_IMPORTANCE_TABLE");
        py::object unranked = self.attr("_no_importance_table")();
        if (!unranked.is_none())
            return format_table(unranked, config, "showindex"_a = false, "table_name"_a = name);
        py::object subset = self.attr("_subset_feature_importance")(config.attr("num_features"));
        return format_table(subset, config, "showindex"_a = true, "table_name"_a = name);
    });
}

py::object get_plot(py::object self, py::object count) {
    py::object config = config_of(self);
    return vellix::section::guarded(
        self, kPlotFailed,
        [&]() -> py::object {
            if (self.attr("_feature_importance").is_none()) return py::str("");
            py::object subset = self.attr("_subset_feature_importance")(count);
            py::object bars = col(self, "NATIVE_REL_COL");
            py::object lighter = py::none();
            if (vellix::truthy(self.attr("_has_shapley")())) {
                bars = col(self, "SHAPLEY_REL_COL");
                lighter = col(self, "NATIVE_REL_COL");
            }
            py::dict plt_args("align"_a = "edge", "height"_a = 0.6);
            py::object path = vellix::late(vellix::modules::kestrin, "feature_importance_plot")(
                "df"_a = subset, "importance_col"_a = bars, "feature_name_col"_a = col(self, "FEATURE_COL"),
                "feature_name_local"_a = lighter, "x_label"_a = col(self, "NATIVE_REL_COL"),
                "num_features"_a = py::none(), "path"_a = images_path(self, py::str(kPlotFileName)),
                "sort"_a = false, "plt_args"_a = plt_args);
            return vellix::late(vellix::modules::utils, "image_path_to_template_var")(path, config);
        },
        py::str(""));
}

py::object get_feature_importance_plot(py::object self) {
    return self.attr("get_plot")(config_of(self).attr("plot_num_features"));
}

py::object get_original_feature_importance_plot(py::object self) {
    return self.attr("get_feature_importance_plot")();
}

// One histogram per feature, computed on the cluster by the chart. A feature whose histogram fails is
// reported and keeps the empty image value; the other features are drawn.
py::object histogram_plots(py::object self, py::object width, py::object set_font_size, py::object target) {
    namespace access = vellix::template_access;
    width = access::size_argument(width, "width", access::kMostWidthMm);
    set_font_size = access::size_argument(set_font_size, "set_font_size", access::kMostFontSize);
    py::object out = vellix::ordered_dict();
    py::object train = self.attr("_train");
    if (train.is_none()) return out;
    py::object config = config_of(self);

    py::list features;
    if (vellix::truthy(target))
        features.append(vellix::late(vellix::modules::orvo3_utils, "response_col")(self.attr("_model")));
    else
        features = self.attr("hist_features")();

    for (py::handle handle : features) {
        py::object feature = py::reinterpret_borrow<py::object>(handle);
        out[feature] = vellix::section::guarded(
            self, [&](py::error_already_set&) { return vellix::format(kHistogramFailed, feature); },
            [&] {
                py::object file_name = vellix::format(
                    kHistFileName, vellix::late(vellix::modules::utils, "custom_strip")(feature));
                py::object column = train[feature];
                const bool is_date = column.attr("type")(feature).equal(py::str("time"));
                py::object path = vellix::late(vellix::modules::kestrin, "plot_histogram")(
                    "x"_a = column, "subplot"_a = py::make_tuple(1, 1, 1),
                    "output_path"_a = images_path(self, file_name), "title"_a = py::none(),
                    "fig"_a = py::none(), "diff_thr"_a = 0.06, "close_fig"_a = true, "is_date"_a = is_date,
                    "orvo"_a = self.attr("_orvo"), "set_font_size"_a = set_font_size, "hide_ticks"_a = false);
                return vellix::late(vellix::modules::utils, "image_path_to_template_var")(
                    "path"_a = path, "config"_a = config, "width"_a = width);
            },
            py::str(""));
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(corvin, m) {
    m.doc() = "The feature-importance chapter of an Orvo-3 report.";

    py::dict ns;
    ns["SHAPLEY_ABS_COL"] = SHAPLEY_ABS_COL;
    ns["SHAPLEY_REL_COL"] = SHAPLEY_REL_COL;
    ns["SHAPLEY_BIAS_COL"] = SHAPLEY_BIAS_COL;
    ns["NATIVE_ABS_COL"] = NATIVE_ABS_COL;
    ns["NATIVE_REL_COL"] = NATIVE_REL_COL;
    ns["NATIVE_PERC_COL"] = NATIVE_PERC_COL;
    ns["FEATURE_COL"] = FEATURE_COL;

    py::object base = vellix::import_attr(vellix::modules::context, "FeatureImportanceInterface");
    vellix::Class cls(
        m, kClassName, py::make_tuple(base),
        "The feature-importance chapter of an Orvo-3 report: ranking, table, chart and histograms.", ns);
    cls.def("__init__", &feature_importance_init, py::arg("model"), py::arg("config"), py::arg("train"),
            py::arg("orvo"), py::arg("logger"), "Keep the model, settings and frame; nothing is computed.")
        .def("get_shap_feature_importance", &get_shap_feature_importance,
             "Mean absolute Shapley contribution per feature, with its share of the largest.")
        .def_property_readonly("_feature_importance", &feature_importance,
                               "The importance table, computed once and kept; None without importance.")
        .def_property_readonly("_original_features", &original_features_count, "Number of original features.")
        .def_property_readonly("original_features", &original_features, "The model's original feature names.")
        .def_property_readonly("_top_n", &top_n, "The plot_num_features setting.")
        .def("hist_features", &hist_features, "The features that get histograms.")
        .def("feature_names", &feature_names, py::arg("top_n") = py::none(),
             "The most important original features, most important first.")
        .def("_has_shapley", &has_shapley, py::arg("ftr_imp") = py::none(),
             "Whether the table (default: the importance table) has a complete Relative Shapley column.")
        .def("_subset_feature_importance", &subset_feature_importance, py::arg("top_n"),
             "The top rows of the importance table and one row summing up the rest.")
        .def("_no_importance_table", &no_importance_table,
             "The one-cell table shown when there is nothing to rank, or None when there is.")
        .def("get_feature_importance_formatted", &get_feature_importance_formatted,
             "The importance table for templates, or a table saying that it is unavailable.")
        .def(
            "get_num_original_features_used", [](py::object) { return 0; }, "Always 0.")
        .def(
            "get_num_transformed_features_used", [](py::object) { return 0; }, "Always 0.")
        .def(
            "get_num_transformed_features_survived", [](py::object) { return 0; }, "Always 0.")
        .def(
            "get_transformation_category", [](py::object, py::object, py::object) { return py::none(); },
            py::arg("string") = "", py::arg("nrows") = 10, "Always None.")
        .def("get_feature_importance_plot", &get_feature_importance_plot,
             "The importance chart of plot_num_features features.")
        .def("get_plot", &get_plot, py::arg("top_n") = py::none(),
             "The importance chart as an image value, or \"\" without importance.")
        .def("get_original_feature_importance_plot", &get_original_feature_importance_plot,
             "The same chart as get_feature_importance_plot.")
        .def("histogram_plots", &histogram_plots, py::arg("width") = 75, py::arg("set_font_size") = 22,
             py::arg("target") = false, "Histogram image per feature, in feature order.");
}
