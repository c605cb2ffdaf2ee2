// orvo_vellix.scikit.trennick: the alternative-models chapter of a scikit-learn report. Extends
// orvo3.pellam.Orvo3ModelTuningInformation: the base ranks and formats one table per estimator
// class (`create_tuning_tables`); this class gathers the rows from the alternative estimators
// themselves, their settings (`get_params()`) and their scores on the validation and test frames
// (scikit.utils.get_performance, whose metrics objects are scikit.ulvane.ModelPerformance).
//
// Cells: every setting as the value the estimator holds, shown by `format_table` (a secret one
// masked; None stays empty), every score as its `float_format` text, so the base ranks the models by
// the numbers these texts hold, largest first. A score the estimator could not give (a metric without
// class probabilities) reads "NA"; a split it could not be scored on at all, while others of its class
// were, leaves its cells empty. Both rank last. A class whose table cannot be built is reported and left out;
// the others stay.
//
// A scikit-learn report has no per-split performance tables of the alternative models, so those
// members answer empty tables.
#include "vellix/py.hpp"

#include "vellix/package/package.hpp"
#include "vellix/package/section.hpp"

#include <algorithm>
#include <cmath>

namespace {

// Split word, frame attribute and label attribute, in the order the score rows are listed.
constexpr const char* kSplits[][3] = {
    {"validation", "_validation", "_validation_label"},
    {"test", "_test", "_test_label"},
};
constexpr const char* kScoreKey = "{} {}";
constexpr const char* kNoScore = "NA";
constexpr const char* kFamilyFailed = "Failed to build the tuning table of the {} models";

void tuning_init(py::object self, py::object config, py::object alternative_models, py::object validation,
                 py::object validation_label, py::object test, py::object test_label, py::object logger) {
    py::object cls = vellix::late(vellix::modules::trennick, "ScikitModelTuningInformation");
    vellix::super(cls, self).attr("__init__")(config, alternative_models, validation, test);
    self.attr("_logger") = logger;
    self.attr("_validation") = validation;
    self.attr("_validation_label") = validation_label;
    self.attr("_test") = test;
    self.attr("_test_label") = test_label;
}

// ---- rows of the tuning tables --------------------------------------------------------------------

// A score as its cell shows it: the configured float text, or "NA" when the metric gave none.
py::str score_text(py::handle score, py::handle config) {
    if (score.is_none()) return py::str(kNoScore);
    py::object number = py::reinterpret_borrow<py::object>(score);
    if ((py::isinstance<py::float_>(score) || vellix::isinstance_of(score, "numpy", "floating")) &&
        std::isnan(py::float_(number).cast<double>()))
        return py::str(kNoScore);
    return config.attr("float_format").attr("format")(score);
}

// The estimator's scores per split that gave a result: split word -> [(key, text), ...].
py::dict split_scores(py::object self, py::handle model) {
    py::object config = self.attr("_config");
    py::object names = self.attr("_score_names");
    py::object logger = self.attr("_logger");
    py::object get_performance = vellix::late(vellix::modules::scikit_utils, "get_performance");
    py::object scores_of = vellix::late(vellix::modules::orvo3_utils, "get_function_name_scores");
    py::dict out;
    for (const auto& [split, frame, label] : kSplits) {
        // get_performance(model, frame, label, logger, hard_asserts=config.hard_asserts)
        py::object dataset = vellix::with_own_column_names(self.attr(frame), config);
        py::object performance = get_performance(model, dataset, self.attr(label), logger,
                                                 "hard_asserts"_a = config.attr("hard_asserts"));
        if (performance.is_none()) continue;
        py::list scores = scores_of("prediction"_a = performance, "function_names"_a = names);
        py::list cells;
        const std::size_t n = std::min(py::len(scores), py::len(names));
        for (std::size_t i = 0; i < n; ++i)
            cells.append(py::make_tuple(vellix::format(kScoreKey, split, names[py::int_(i)]),
                                        score_text(scores[i], config)));
        out[split] = cells;
    }
    return out;
}

// The rows of one estimator class: each model's settings, then its scores on every split it was
// scored on, validation first. A split a model could not be scored on adds no key: its cells stay
// empty and the model ranks after those that have a score.
py::list family_rows(py::object self, py::handle models) {
    py::list rows;
    for (py::handle model : models) {
        py::dict row(model.attr("get_params")());
        py::dict per_split = split_scores(self, model);
        for (const auto& [split, frame, label] : kSplits) {
            py::str word(split);
            if (per_split.contains(word))
                for (py::handle cell : per_split[word]) row[cell[py::int_(0)]] = cell[py::int_(1)];
        }
        rows.append(row);
    }
    return rows;
}

py::dict tuning_tables(py::object self) {
    // The alternative models per class name, classes in the order they first occur.
    py::dict families;
    for (py::handle model : self.attr("_alternative_models")) {
        py::str family(py::type::of(model).attr("__name__"));
        if (!families.contains(family)) families[family] = py::list();
        families[family].attr("append")(model);
    }
    py::dict out;
    for (auto item : families) {
        py::object family = py::reinterpret_borrow<py::object>(item.first);
        py::object table = vellix::section::guarded(self, vellix::format(kFamilyFailed, family), [&] {
            py::dict one;
            one[family] = family_rows(self, item.second);
            return py::object(self.attr("create_tuning_tables")(one)[family]);
        });
        if (!table.is_none()) out[family] = table;
    }
    return out;
}

py::dict perf_tables(py::object) {
    return py::dict();
}

// The base's alternative-model overview gathers its rows here: none for estimators.
py::dict perf_by_model_type(py::object) {
    return py::dict();
}

py::int_ num_tuning_models(py::object self) {
    return py::int_(py::len(self.attr("_alternative_models")));
}

py::str alt_model_desc(py::object) {
    return py::str("");
}

}  // namespace

PYBIND11_MODULE(trennick, m) {
    m.doc() = "The alternative-models chapter of a scikit-learn report.";

    m.attr("Orvo3ModelTuningInformation") =
        vellix::import_attr(vellix::modules::pellam, "Orvo3ModelTuningInformation");
    vellix::import(vellix::modules::scikit_utils);

    vellix::Class cls(
        m, "ScikitModelTuningInformation", py::make_tuple(m.attr("Orvo3ModelTuningInformation")),
        "The alternative-models chapter of a scikit-learn report: settings and scores per estimator "
        "class.");
    cls.def("__init__", &tuning_init, py::arg("config"), py::arg("alternative_models"), py::arg("validation"),
            py::arg("validation_label"), py::arg("test"), py::arg("test_label"), py::arg("logger"),
            "Keep the alternative estimators, the frames and their labels; nothing is scored yet.")
        .def_property_readonly("_tuning_tables", &tuning_tables,
                               "Formatted table per estimator class: settings that differ, then scores, "
                               "largest default-metric score first.")
        .def_property_readonly("_perf_tables", &perf_tables, "A new empty mapping: no per-split tables.")
        .def_property_readonly("_num_tuning_models", &num_tuning_models, "Number of alternative models.")
        .def_property_readonly(
            "_tuning_algos", [](py::object) { return py::none(); }, "Always None.")
        .def_property_readonly(
            "_target_tuning", [](py::object) { return py::none(); }, "Always None.")
        .def_static("_alt_model_desc", &alt_model_desc, py::arg("model"), "The empty text: no description.")
        .def("perf_by_model_type", &perf_by_model_type,
             "A new empty mapping, so the inherited alternative-model overview is an empty table.");
}
