// orvo_vellix.orvo3.vellix: the report entry for models on an Orvo-3 cluster, re-exported by the
// package root as `orvo_vellix.render_vellix` (the command-line runner calls it).
//
// It fills the run facts the Orvo-3 sections read ("problem_type", "response", "default_metric",
// "frames"), builds one section object per chapter, places them in the template context under the
// same keys as the scikit-learn report, and renders, saves and stores the report through the shared
// report run. The prediction frames the sections made on the cluster are removed when the run ends,
// whether it succeeded or failed; the caller's model and frames are left as they were.
#include "vellix/py.hpp"

#include "vellix/package/report_run.hpp"
#include "vellix/package/section.hpp"

namespace {

namespace modules = vellix::modules;

// The chapters built through the run's `chapter`, which share out the build's part of the progress.
constexpr std::size_t kLongChapters = 8;

// The run's default metric by problem type: a method of the cluster's metrics objects.
constexpr const char* kBinaryMetric = "auc";
constexpr const char* kMultinomialMetric = "logloss";
constexpr const char* kRegressionMetric = "rmse";

// Fills the run facts that the Orvo-3 sections read before any of them is built; the sections list the
// prediction frames they make in `frames`.
void fill_runtime(py::object config, py::object model, py::list frames) {
    py::object category = model.attr("_model_json")["output"]["model_category"];
    py::object problem = vellix::late(modules::orvo3_utils, "get_problem_type")(category);
    py::dict runtime = config.attr("runtime");
    runtime["problem_type"] = problem;
    runtime["response"] = vellix::late(modules::orvo3_utils, "response_col")(model);
    if (vellix::is_problem_type(problem, "BINARY"))
        runtime["default_metric"] = kBinaryMetric;
    else if (vellix::is_problem_type(problem, "MULTINOMIAL"))
        runtime["default_metric"] = kMultinomialMetric;
    else
        runtime["default_metric"] = kRegressionMetric;
    runtime["frames"] = frames;
}

py::object render_vellix(py::object orvo, py::object config, py::object model, py::object train,
                         py::object valid, py::object test, py::object additional_testsets,
                         py::object alternative_models) {
    py::list additional = additional_testsets.is_none() ? py::list() : py::list(additional_testsets);
    py::list alternatives = alternative_models.is_none() ? py::list() : py::list(alternative_models);

    // The client's frame type; a client without one leaves the frames' kind to the sections.
    py::object frame_type = py::getattr(orvo, "OrvoFrame", py::none());
    if (!frame_type.is_none()) vellix::check_frame_settings(config, frame_type, "an Orvo-3 frame");
    return vellix::run_report(config, [&](vellix::ReportRun& run) {
        py::object logger = run.logger;
        vellix::ReportChapters c;
        c.config = config;
        // A frame without rows: no training data is refused before any chapter is built, and
        // validation or test data without rows is left out.
        vellix::check_training_rows(train);
        valid = vellix::rows_or_none(valid, "validation", logger);
        test = vellix::rows_or_none(test, "test", logger);
        py::list kept;
        for (py::handle frame : additional) {
            py::object given = py::reinterpret_borrow<py::object>(frame);
            if (given.is_none() || !vellix::rows_or_none(given, "additional test", logger).is_none())
                kept.append(given);
        }
        additional = kept;
        fill_runtime(config, model, run.frames_until_the_end(orvo));

        run.expect_chapters(kLongChapters);
        c.predictions = run.chapter("predictions", [&] {
            return vellix::late(modules::tamsel, "Orvo3Predictions")(model, train, valid, test, config,
                                                                     additional);
        });
        c.final_features = run.chapter("feature importance", [&] {
            return vellix::late(modules::corvin, "Orvo3FeatureImportance")(model, config, train, orvo,
                                                                           logger);
        });
        c.data_info = run.chapter("data", [&] {
            return vellix::late(modules::brenlow, "Orvo3DataInfo")(orvo, config, model, logger, train,
                                                                   c.final_features, valid, test);
        });
        c.final_model = run.chapter("final model", [&] {
            return vellix::late(modules::falmor, "Orvo3FinalModel")(orvo, config, model, c.predictions,
                                                                    logger);
        });
        c.model_tuning = run.chapter("model tuning", [&] {
            return vellix::late(modules::pellam, "Orvo3ModelTuningInformation")(config, alternatives, valid,
                                                                                test);
        });
        c.params = vellix::late(modules::larkow, "Orvo3ParametersInformation")(model, config);
        c.experiment = vellix::late(modules::nolvan, "Orvo3Experiment")(c.predictions);
        c.experiment_overview = run.chapter("experiment overview", [&] {
            return vellix::late(modules::ostrin, "Orvo3ExperimentOverview")(orvo, model, config, train, valid,
                                                                            test, c.predictions, logger);
        });
        py::object versions = vellix::late(modules::jorlen, "Orvo3VersionInfo")(orvo, config);
        c.version_info = versions.attr("version_info");
        c.package_name = versions.attr("package_name");

        vellix::ClosingChapters closing;
        closing.partial_dependence = [&] {
            return vellix::late(modules::quillan, "Orvo3PartialDependence")(
                config, c.final_features, model, c.predictions, orvo, logger, train, valid, test);
        };
        closing.statistics = [&] {
            return vellix::late(modules::tamsel, "get_stat_objects")(c.predictions, config, orvo, logger);
        };
        closing.valid_strat = [&]() -> py::object {
            return vellix::late(modules::morvent, "Orvo3ValidStrat")(orvo, model, train, valid, config)
                .attr("valid_strat");
        };
        closing.model_reproducibility = [&] {
            return vellix::late(modules::tiverne, "Orvo3ModelReproducibility")(config, orvo, model, train,
                                                                               valid, test);
        };
        return run.finish(c, vellix::late(modules::orvo3_vellix, "__file__"), closing);
    });
}

}  // namespace

PYBIND11_MODULE(vellix, m) {
    m.doc() = "The report entry for models on an Orvo-3 cluster.";
    m.def("render_vellix", &render_vellix, py::kw_only(), py::arg("orvo"), py::arg("config"),
          py::arg("model"), py::arg("train") = py::none(), py::arg("valid") = py::none(),
          py::arg("test") = py::none(), py::arg("additional_testsets") = py::none(),
          py::arg("alternative_models") = py::none(),
          "Render, save and store the report of an Orvo-3 model; gives the local report path, or None for "
          "a remote location.");
}
