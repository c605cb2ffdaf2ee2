// orvo_vellix.scikit.vellix: the report entry for a fitted scikit-learn estimator, re-exported as
// `orvo_vellix.scikit.render_vellix`.
//
// It converts the frames' column names to text (the sections show text; the estimator is handed its
// frames with their own names, noted in config.runtime), fills the run facts, builds one section
// object per chapter in a fixed order, places them in the template context and renders, saves and
// stores the report through the shared report run, which also prepares and removes the scratch
// folders and records progress. The caller's frames are never changed.
#include "vellix/py.hpp"

#include "vellix/package/package.hpp"
#include "vellix/package/report_run.hpp"

namespace {

namespace modules = vellix::modules;

// The chapters built through the run's `chapter`, which share out the build's part of the progress.
constexpr std::size_t kLongChapters = 8;

py::object render_vellix(py::object config, py::object model, py::object train, py::object train_label,
                         py::object valid, py::object valid_label, py::object test, py::object test_label,
                         py::object alternative_models) {
    vellix::check_frame_settings(config, vellix::pandas("DataFrame"), "a pandas DataFrame");
    return vellix::run_report(config, [&](vellix::ReportRun& run) {
        py::object logger = run.logger;
        vellix::ReportChapters c;
        c.config = config;
        // A frame without rows: no training data is refused before any chapter is built, and
        // validation or test data without rows is left out with its labels.
        vellix::check_training_rows(train);
        valid = vellix::rows_or_none(valid, "validation", logger);
        if (valid.is_none()) valid_label = py::none();
        test = vellix::rows_or_none(test, "test", logger);
        if (test.is_none()) test_label = py::none();
        vellix::note_own_column_names(config, py::make_tuple(train, valid, test));
        py::object col_names_2_str = vellix::late(modules::scikit_utils, "col_names_2_str");
        py::object train_frame = col_names_2_str(train);
        py::object valid_frame = col_names_2_str(valid);
        py::object test_frame = col_names_2_str(test);
        vellix::late(modules::scikit_utils, "set_runtime_properties")(config, model, train_label.attr("name"),
                                                                      train_frame.attr("columns"));

        run.expect_chapters(kLongChapters);
        c.predictions = run.chapter("predictions", [&] {
            return vellix::late(modules::hesper, "ScikitPredictions")(model, train_frame, train_label,
                                                                      valid_frame, valid_label, test_frame,
                                                                      test_label, config, logger);
        });
        c.final_features = run.chapter("feature importance", [&] {
            return vellix::late(modules::cossel, "ScikitFeatureImportance")(model, config, train_frame,
                                                                            train_label, logger);
        });
        c.data_info = run.chapter("data", [&] {
            return vellix::late(modules::soraby, "ScikitDataInfo")(
                config, model, logger, train_frame, train_label, c.final_features, valid_frame, test_frame);
        });
        c.final_model = run.chapter("final model", [&] {
            return vellix::late(modules::wendrel, "ScikitFinalModel")(config, model, c.predictions, logger,
                                                                      train_frame, valid_frame, test_frame);
        });
        // None means no alternative models; a list is handed on as the caller gave it.
        py::object alternatives = alternative_models.is_none() ? py::list() : alternative_models;
        c.model_tuning = run.chapter("model tuning", [&] {
            return vellix::late(modules::trennick, "ScikitModelTuningInformation")(
                config, alternatives, valid_frame, valid_label, test_frame, test_label, logger);
        });
        c.params = vellix::late(modules::yarrel, "ScikitParametersInformation")(model, config);
        c.experiment = vellix::late(modules::nolvan, "Orvo3Experiment")(c.predictions);
        c.experiment_overview = run.chapter("experiment overview", [&] {
            return vellix::late(modules::ebbron, "ScikitExperimentOverview")(
                model, config, train_frame, valid_frame, test_frame, c.predictions, logger);
        });
        py::object versions = vellix::late(modules::ivesk, "ScikitVersionInfo")(config);
        c.version_info = versions.attr("version_info");
        c.package_name = versions.attr("package_name");

        vellix::ClosingChapters closing;
        closing.partial_dependence = [&] {
            return vellix::late(modules::galdric, "ScikitPartialDependence")(
                config, c.final_features, model, c.predictions, logger, train_frame, valid_frame, test_frame);
        };
        closing.statistics = [&] {
            return vellix::late(modules::hesper, "get_stat_objects")(c.predictions, config, logger);
        };
        closing.valid_strat = [&]() -> py::object {
            return vellix::late(modules::kilnor, "ScikitValidStrat")(model, train_frame, valid_frame, config)
                .attr("valid_strat");
        };
        closing.model_reproducibility = [&] {
            return vellix::late(modules::merrow, "Orvo3ModelReproducibility")(
                config, py::none(), model, train_frame, valid_frame, test_frame);
        };
        return run.finish(c, vellix::late(modules::scikit_vellix, "__file__"), closing);
    });
}

}  // namespace

PYBIND11_MODULE(vellix, m) {
    m.doc() = "The report entry for fitted scikit-learn estimators.";
    // One empty list, made once: every call without alternative models hands this same list on.
    m.def("render_vellix", &render_vellix, py::arg("config"), py::arg("model"), py::arg("train"),
          py::arg("train_label"), py::arg("valid") = py::none(), py::arg("valid_label") = py::none(),
          py::arg("test") = py::none(), py::arg("test_label") = py::none(),
          py::arg("alternative_models") = py::list(),
          "Render, save and store the report of a fitted scikit-learn estimator; gives the full local "
          "report path, or None for a remote location.");
}
