// orvo_vellix.scikit.vellix: the report entry for a fitted scikit-learn estimator, re-exported as
// `orvo_vellix.scikit.render_vellix`.
//
// It converts the frames' column names to text, fills the run facts, builds one section object per
// chapter in a fixed order, places them in the template context and renders, saves and stores the
// report through the shared report run, which also prepares and removes the scratch folders and
// records progress. The caller's frames are never changed.
#include "vellix/py.hpp"

#include "vellix/report_run.hpp"

namespace {

namespace modules = vellix::modules;

constexpr const char* kModule = "orvo_vellix.scikit.vellix";

py::object render_vellix(py::object config, py::object model, py::object train, py::object train_label,
                         py::object valid, py::object valid_label, py::object test, py::object test_label,
                         py::object alternative_models) {
    return vellix::run_report(config, [&](vellix::ReportRun& run) {
        py::object logger = run.logger;
        py::object col_names_2_str = vellix::late(modules::scikit_utils, "col_names_2_str");
        py::object train_frame = col_names_2_str(train);
        py::object valid_frame = col_names_2_str(valid);
        py::object test_frame = col_names_2_str(test);
        vellix::late(modules::scikit_utils, "set_runtime_properties")(config, model, train_label.attr("name"),
                                                                      train_frame.attr("columns"));

        py::object predictions = vellix::late(modules::hesper, "ScikitPredictions")(
            model, train_frame, train_label, valid_frame, valid_label, test_frame, test_label, config, logger);
        py::object final_features = vellix::late(modules::cossel, "ScikitFeatureImportance")(
            model, config, train_frame, train_label, logger);
        py::object data_info = vellix::late(modules::soraby, "ScikitDataInfo")(
            config, model, logger, train_frame, train_label, final_features, valid_frame, test_frame);
        py::object final_model = vellix::late(modules::wendrel, "ScikitFinalModel")(
            config, model, predictions, logger, train_frame, valid_frame, test_frame);
        py::object model_tuning = vellix::late(modules::trennick, "ScikitModelTuningInformation")(
            config, alternative_models, valid_frame, valid_label, test_frame, test_label, logger);
        py::object params = vellix::late(modules::yarrel, "ScikitParametersInformation")(model, config);
        py::object experiment = vellix::late(modules::nolvan, "Orvo3Experiment")(predictions);
        py::object experiment_overview = vellix::late(modules::ebbron, "ScikitExperimentOverview")(
            model, config, train_frame, valid_frame, test_frame, predictions, logger);
        py::object versions = vellix::late(modules::ivesk, "ScikitVersionInfo")(config);
        py::object version_info = versions.attr("version_info");
        py::object package_name = versions.attr("package_name");

        py::object images = run.package_images(vellix::late(kModule, "__file__"));

        py::object pdp = py::none();
        py::object multinomial = vellix::late(modules::enums, "ProblemType").attr("MULTINOMIAL");
        if (!py::object(py::dict(config.attr("runtime"))["problem_type"]).equal(multinomial))
            pdp = vellix::late(modules::galdric, "ScikitPartialDependence")(
                config, final_features, model, predictions, logger, train_frame, valid_frame, test_frame);
        py::tuple stats = py::tuple(vellix::late(modules::hesper, "get_stat_objects")(predictions, config, logger));
        if (py::len(stats) != 3) vellix::raise<vellix::ValueError>("expected three statistics objects, got {}", py::len(stats));

        py::object generated_on = vellix::late(modules::orvo3_utils, "get_generated_time")();
        py::object section =
            vellix::late(modules::section, "Section")(config, logger, config.attr("progress_file_path"));
        py::object valid_strat = vellix::late(modules::kilnor, "ScikitValidStrat")(model, train_frame, valid_frame,
                                                                                  config)
                                     .attr("valid_strat");
        py::object reproducibility = vellix::late(modules::merrow, "Orvo3ModelReproducibility")(
            config, py::none(), model, train_frame, valid_frame, test_frame);
        py::object recipes =
            vellix::late(modules::recipes, "RecipesStore")(config.attr("recipes"), config, logger);

        py::dict context;
        context["final_model"] = final_model;
        context["data_info"] = data_info;
        context["params"] = params;
        context["experiment"] = experiment;
        context["experiment_overview"] = experiment_overview;
        context["model_tuning"] = model_tuning;
        context["images"] = images;
        context["version_info"] = version_info;
        context["final_features"] = final_features;
        context["generated_on"] = generated_on;
        context["generated_by"] = "User";
        context["section"] = section;
        context["pdp"] = pdp;
        context["response_rates"] = stats[2];
        context["psi"] = stats[0];
        context["pred_stats"] = stats[1];
        context["user_defined_individuals"] = false;
        context["package_name"] = package_name;
        context["config"] = config;
        context["valid_strat"] = valid_strat;
        context["predictions"] = predictions;
        context["model_reproducibility"] = reproducibility;
        context["recipes"] = recipes;
        section.attr("set_context")(context);
        return context;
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
