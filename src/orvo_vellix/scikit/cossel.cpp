// orvo_vellix.scikit.cossel: the feature-importance chapter of a scikit-learn report, and the ranking
// of features that the data-information and partial-dependence chapters read. Extends
// orvo3.corvin.Orvo3FeatureImportance and replaces only its data: the importance comes from
// scikit.utils.varimp on the fitted estimator and the training frame, the training columns from
// config.runtime["train_cols"]. There are never Shapley values and there are no histograms.
//
// The importance table ("Feature", "Native Importance", "Scaled Native Importance", largest first) is
// obtained once and kept; "no importance" is never kept, so a later read asks the estimator again.
// When every importance is 0 the table holds zeros and the chapter's table says that it ranks
// nothing: the section replaces the base's `_no_importance_table()` hook, and the base formats
// whichever table it gives.
#include "vellix/py.hpp"

#include "vellix/package/section.hpp"

namespace {

constexpr const char* kBaseName = "Orvo3FeatureImportance";

// The chapter's fixed texts.
constexpr const char* kNotAvailable = "variable importance is not available for the {} algorithm";
constexpr const char* kModelTypeHeader = "Model Type: {}";
constexpr const char* kImportanceUnavailable = "Feature Importance is Unavailable";
constexpr const char* kImportanceUninformative =
    "Feature Importance is Uninformative: every feature has an importance of 0";
constexpr const char* kAllZero =
    "variable importance of the {} algorithm is 0 for every feature: it does not rank the features";

using vellix::section::config_of;

py::str model_class_name(py::handle self) {
    return py::str(py::type::of(self.attr("_model")).attr("__name__"));
}

py::list table_columns(py::handle self) {
    py::list names;
    for (const char* constant : {"FEATURE_COL", "NATIVE_ABS_COL", "NATIVE_REL_COL"})
        names.append(self.attr(constant));
    return names;
}

// Whether the table has importances and all of them are 0.
bool all_zero(py::handle self, py::object table) {
    py::object absolute = table[self.attr("NATIVE_ABS_COL")];
    return py::len(absolute) > 0 && vellix::truthy(absolute.attr("eq")(0).attr("all")());
}

// ---------------------------------------------------------------------------------------------------

void feature_importance_init(py::object self, py::object model, py::object config, py::object train,
                             py::object label, py::object logger) {
    vellix::super(vellix::late(vellix::modules::cossel, "ScikitFeatureImportance"), self)
        .attr("__init__")(model, config, train, py::none(), logger);
    self.attr("_label") = label;
}

// A new importance table from varimp's (feature, raw importance) frame, largest absolute importance
// first; None when the estimator offers none.
py::object ftr_imp(py::object self) {
    py::object raw = vellix::late(vellix::modules::scikit_utils, "varimp")(
        self.attr("_model"), config_of(self), self.attr("_train"), self.attr("_label"));
    if (raw.is_none()) return raw;

    py::object feature_col = self.attr("FEATURE_COL");
    py::object abs_col = self.attr("NATIVE_ABS_COL");
    py::object rel_col = self.attr("NATIVE_REL_COL");
    py::list names;
    names.append(feature_col);
    names.append(abs_col);
    py::object absolute = raw.attr("set_axis")(names, "axis"_a = 1)[abs_col].attr("abs")();
    // Scaled to the largest; all zeros stay zeros (0 / 0 would make every row "not a number").
    py::object largest = absolute.attr("max")();
    py::object scaled = vellix::truthy(largest.attr("__gt__")(0))
                            ? py::object(absolute / largest)
                            : absolute.attr("where")(absolute.attr("ne")(0), 0.0);
    // table = pd.DataFrame({FEATURE_COL: raw.iloc[:, 0], NATIVE_ABS_COL: absolute, NATIVE_REL_COL: scaled})
    py::dict columns;
    columns[feature_col] = raw.attr("iloc")[py::make_tuple(vellix::whole(), 0)];
    columns[abs_col] = absolute;
    columns[rel_col] = scaled;
    py::object table = vellix::pandas("DataFrame")(columns);
    return table.attr("sort_values")(rel_col, "ascending"_a = false, "kind"_a = "stable",
                                     "na_position"_a = "last");
}

py::object feature_importance(py::object self) {
    py::object cached = self.attr("_ftr_imp_cached");
    if (!cached.is_none()) return cached;
    py::object table = self.attr("_ftr_imp")();
    if (table.is_none()) {
        self.attr("_logger").attr("warning")(vellix::format(kNotAvailable, model_class_name(self)));
        return table;
    }
    table.attr("columns") = table_columns(self);
    self.attr("_ftr_imp_cached") = table;
    return table;
}

py::int_ original_features_count(py::object self) {
    return py::int_(py::len(config_of(self).attr("runtime")["train_cols"]));
}

py::object original_features(py::object self) {
    return config_of(self).attr("runtime")["train_cols"];
}

// No histograms: a new empty mapping whatever the template passes, since nothing is drawn.
py::object histogram_plots(py::object, py::object, py::object, py::object) {
    return py::dict();
}

// One column "Model Type: <estimator class>" with a single cell, without row numbers.
py::object one_cell_table(py::object self, const char* text) {
    py::dict columns;
    columns[vellix::format(kModelTypeHeader, model_class_name(self))] = py::make_tuple(text);
    return vellix::pandas("DataFrame")(columns);
}

// Nothing to rank: no importance (one cell saying that it is unavailable), or an importance of 0 for
// every feature (one cell saying that it ranks nothing, and a warning); None otherwise.
py::object no_importance_table(py::object self) {
    py::object table = self.attr("_feature_importance");
    if (table.is_none()) return one_cell_table(self, kImportanceUnavailable);
    if (!all_zero(self, table)) return py::none();
    self.attr("_logger").attr("warning")(vellix::format(kAllZero, model_class_name(self)));
    return one_cell_table(self, kImportanceUninformative);
}

}  // namespace

PYBIND11_MODULE(cossel, m) {
    m.doc() = "The feature-importance chapter of a scikit-learn report.";

    py::object base = vellix::late(vellix::modules::corvin, kBaseName);
    vellix::Class cls(m, "ScikitFeatureImportance", py::make_tuple(base),
                      "The feature-importance chapter of a scikit-learn report: the estimator's importance, "
                      "ranked, tabled and charted.");
    cls.def("__init__", &feature_importance_init, py::arg("model"), py::arg("config"), py::arg("train"),
            py::arg("label"), py::arg("logger"),
            "Keep the estimator, settings, frame and labels; nothing is computed.")
        .def("_ftr_imp", &ftr_imp, "A new importance table from the estimator, or None without importance.")
        .def_property_readonly("_feature_importance", &feature_importance,
                               "The importance table, obtained once and kept; None without importance.")
        .def_property_readonly("_original_features", &original_features_count, "Number of training columns.")
        .def_property_readonly("original_features", &original_features,
                               "The training columns, config.runtime[\"train_cols\"].")
        .def("histogram_plots", &histogram_plots, py::arg("width") = 75, py::arg("set_font_size") = 22,
             py::arg("target") = false, "A new empty mapping: the chapter has no histograms.")
        .def("_no_importance_table", &no_importance_table,
             "The one-cell table saying why nothing is ranked; None when the importance ranks features.");
}
