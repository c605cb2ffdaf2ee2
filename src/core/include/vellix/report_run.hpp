// The run of a whole report, shared by the report entries of both model families.
//
// `run_report` prepares the scratch folders, lets the entry build its sections and the template
// context, renders the main template, saves the report, records the outcome in the progress file,
// pushes the report to a remote location, and removes what the run created, in every case:
//
//     return vellix::run_report(config, [&](vellix::ReportRun& run) {
//         ... build the sections ...
//         py::object images = run.package_images(__file__ of the entry's module);
//         ... build the context ...
//         return context;   // with the run's Section object under "section"
//     });
//
// While the run lasts, everything printed goes to standard error; the real standard output is given
// back just before the report is saved, so that a report without an output path reaches it alone.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <vector>

namespace vellix {

namespace py = pybind11;

class ReportRun {
  public:
    ReportRun(py::object config, py::object logger) : config(std::move(config)), logger(std::move(logger)) {}

    // Copies the package's pictures ("templates/images" of the package, found from the folder of the
    // entry module's file `module_file`) into the images folder and gives the context value `images`.
    py::object package_images(py::handle module_file);

    // Clean-up of the entry's own (cluster objects, say), run after the report is saved or the run
    // failed, before the scratch folders are removed.
    void on_cleanup(std::function<void()> cleanup) { cleanups_.push_back(std::move(cleanup)); }

    py::object config;
    py::object logger;

  private:
    friend py::object run_report(py::object, const std::function<py::dict(ReportRun&)>&);
    std::vector<std::function<void()>> cleanups_;
};

// The chapter objects of a report, as the template context holds them.
struct ReportChapters {
    py::object final_model, data_info, params, experiment, experiment_overview, model_tuning, images,
        version_info, final_features, generated_on, section, pdp, package_name, config, valid_strat,
        predictions, model_reproducibility, recipes;
    // The population stability index, the prediction statistics and the response rates, any of them None.
    py::object psi, pred_stats, response_rates;
};

// The template context of a report: the chapters under their fixed keys, in their fixed order, with
// "generated_by" "User" and "user_defined_individuals" false; handed to the run's Section object too.
py::dict report_context(const ReportChapters& chapters);

// Runs a report from `config`; `build` makes the template context. Gives the full local report path,
// or what the storage connector's `push` gives for a remote location. Any failure, an interrupt
// included, records FAIL in the progress file and reaches the caller unchanged.
py::object run_report(py::object config, const std::function<py::dict(ReportRun&)>& build);

}  // namespace vellix
