// The run of a whole report, shared by the report entries of both model families.
//
// `run_report` prepares the scratch folders, lets the entry build its sections and the template
// context, renders the main template, saves the report, records the outcome in the progress file,
// pushes the report to a remote location, and removes what the run created, in every case:
//
//     return vellix::run_report(config, [&](vellix::ReportRun& run) {
//         run.expect_chapters(2);
//         c.data_info = run.chapter("data", [&] { return ... ; });
//         ... the other sections ...
//         return run.finish(c, __file__ of the entry's module, {[&] { return ...pdp...; }, ...});
//     });
//
// Before any work the run checks that the report type agrees with the output's ending and that the
// output location can take the report. The scratch folder is a fresh private folder when the user set
// no `images_dir`; a folder the user named must not exist yet. The run never writes into, nor removes,
// a folder it did not create.
//
// Progress: the first half of the progress file's range is shared out among the chapters the entry
// builds (`chapter`), and a chapter's long computations move it within its share (`report_step`); the
// second half follows the rendering of the template's sections (`report_rendering`). SUCCESS is written
// once the report is saved and, for a remote location, stored; any failure ends with FAIL.
//
// SIGTERM takes the path of an interrupt: when the run is in the main thread and the process has the
// default handler, the signal raises SystemExit(143) for the time of the run, so everything the run
// made is removed and FAIL recorded before the process ends; a handler the caller installed is left
// alone.
//
// Runs in one process take turns: a run started while another thread's run is under way waits for it
// to end (pyplot, the chart workers, standard output and the SIGTERM handler are the process's); a run
// inside a run, on the same thread, goes ahead. An interrupt while a run waits ends it with FAIL.
//
// Chapters may start their work before rendering: once the entry has built them, every chapter object
// in the context whose class has a member `prepare_images` (kPrepareMember) and names, in its class
// attribute `_chapter` (kChapterAttribute), the sub-template that shows it, is asked to prepare when the
// main template shows that sub-template (the partial-dependence chapter computes its curves there, and
// the chart workers draw its images while the chapters before it render).
//
// While the run lasts, everything printed goes to standard error; the real standard output is given
// back just before the report is saved, so that a report without an output path reaches it alone.
// pyplot draws with the file-only backend for the time of the run, and the caller's backend and open
// figures are as they were at its end (see FileOnlyBackend).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vellix {

namespace py = pybind11;

struct RunProgress;

// The member a chapter class offers to start its work before rendering, and the class attribute that
// names the sub-template showing the chapter.
inline constexpr const char* kPrepareMember = "prepare_images";
inline constexpr const char* kChapterAttribute = "_chapter";

struct ReportChapters;

// The chapters that end the build and differ between the model families, made by `ReportRun::finish`.
// A maker that ends in `.attr(...)` says `[&]() -> py::object`: an attribute accessor handed back would
// read an object already gone.
struct ClosingChapters {
    // The partial-dependence chapter; not made for a multinomial problem.
    std::function<py::object()> partial_dependence;
    // The population stability index, the prediction statistics and the response rates: a sequence of
    // exactly three objects, any of them None.
    std::function<py::object()> statistics;
    // The validation strategy (the context's "valid_strat") and the reproducibility chapter.
    std::function<py::object()> valid_strat, model_reproducibility;
};

class ReportRun {
  public:
    ReportRun(py::object config, py::object logger) : config(std::move(config)), logger(std::move(logger)) {}

    // Copies the package's pictures ("templates/images" of the package, found from the folder of the
    // entry module's file `module_file`) into the images folder and gives the context value `images`.
    py::object package_images(py::handle module_file);

    // Clean-up of the entry's own (cluster objects, say), run after the report is saved or the run
    // failed, before the scratch folders are removed.
    void on_cleanup(std::function<void()> cleanup) { cleanups_.push_back(std::move(cleanup)); }

    // A list for the frames on the cluster `orvo` that live as long as the run: whatever is appended to
    // it (frames, or frame ids) is removed with one call by the run's clean-up, however the run ends.
    py::list frames_until_the_end(py::object orvo);

    // The number of chapters the entry builds through `chapter`, each an equal share of the build's
    // part of the progress.
    void expect_chapters(std::size_t count) { chapters_ = count == 0 ? 1 : count; }

    // Builds one chapter: logs its start at INFO, moves the progress to the start of its share, and
    // gives what `make` gives.
    template <typename Make>
    py::object chapter(const char* name, Make&& make) {
        begin_chapter(name);
        py::object built = make();
        ++chapter_;
        return built;
    }

    // Ends the build the same way for both model families, in this order: the package pictures
    // (`package_images(module_file)`), the partial-dependence chapter unless config.runtime
    // ["problem_type"] is MULTINOMIAL, the prediction statistics (a ValueError unless there are exactly
    // three), the generation time, the run's Section object, the validation strategy, the
    // reproducibility chapter and the recipes. Gives the template context of `chapters`.
    py::dict finish(ReportChapters& chapters, py::handle module_file, const ClosingChapters& closing);

    py::object config;
    py::object logger;

  private:
    friend py::object run_report(py::object, const std::function<py::dict(ReportRun&)>&);
    void begin_chapter(const char* name);
    // Keeps the run's progress on the configuration, where the chapters' steps find it.
    void track_progress();
    // The entry's own clean-ups, the last added first: a failing one is logged and the others still run.
    void run_cleanups();
    std::vector<std::function<void()>> cleanups_;
    std::shared_ptr<RunProgress> progress_;
    std::size_t chapter_ = 0, chapters_ = 1;
};

// Reports the start of step `done` (counted from 0) of `total` of a long computation of a chapter
// under construction: logs `message` at INFO through `logger` (the package logger for None) and, inside
// a report run, moves the progress within the chapter's share. Steps nest: a step of `level` 1 divides
// the current step of level 0, and a new step of a level ends the steps below it. Outside a run only
// the log line is written.
//
//     for each pair i:        vellix::report_step(config, logger, 0, i, pairs, "Detecting shift ...");
//         for each column j:  vellix::report_step(config, logger, 1, j, columns, "... column 'x'");
void report_step(py::handle config, py::handle logger, std::size_t level, std::size_t done, std::size_t total,
                 const py::str& message);

// Records that `fraction` of the template's sections is rendered; false outside a report run (the
// caller then records its progress itself).
bool report_rendering(py::handle config, double fraction);

// SIGTERM raises SystemExit(143) from now on, so that a terminated run cleans up as an interrupted
// one: always when `always`, otherwise only in the main thread of a process with the default
// handler. Gives the handler to restore with `restore_sigterm`, or None when nothing was installed.
py::object catch_sigterm(bool always);
void restore_sigterm(py::handle previous);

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

// Refuses a frame setting (mli_frame, pdp_frame, ice_frame) that holds anything but None or an
// instance of `frame_type`, the frames of the entry's kind, named `kind` in the TypeError.
void check_frame_settings(py::handle config, py::handle frame_type, const char* kind);

// Refuses (ValueError) a training frame without rows: the report would have nothing to show.
void check_training_rows(py::handle train);

// `frame`, or None when it holds no rows: a validation or test frame without rows counts as not given.
// Leaving one out is logged as a warning through `logger`, naming it as `what` ("validation", "test").
py::object rows_or_none(py::object frame, const char* what, py::handle logger);

// Runs a report from `config`; `build` makes the template context. Gives the full local report path,
// or what the storage connector's `push` gives for a remote location. Any failure, an interrupt
// included, records FAIL in the progress file and reaches the caller unchanged.
py::object run_report(py::object config, const std::function<py::dict(ReportRun&)>& build);

}  // namespace vellix
