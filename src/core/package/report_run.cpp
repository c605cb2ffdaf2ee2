#include "vellix/package/report_run.hpp"

#include <algorithm>
#include <cmath>

#include "vellix/cluster.hpp"
#include "vellix/helpers.hpp"
#include "vellix/package/chart_saves.hpp"
#include "vellix/package/lookup.hpp"
#include "vellix/package/save.hpp"
#include "vellix/package/section.hpp"
#include "vellix/parked.hpp"
#include "vellix/scope.hpp"

namespace vellix {

// The progress of one run. The run keeps it in a capsule on the configuration (under kProgressHook,
// for the time of the run), where the sections, built as separate modules, find it.
struct RunProgress {
    py::object path;
    double written = 0.0;
    std::size_t chapter = 0, chapters = 1;
    // The chapter's steps under way, outermost first: (done, total) per level.
    std::vector<std::pair<std::size_t, std::size_t>> steps;
};

namespace {

constexpr const char* kProgressHook = "_run_progress";
constexpr const char* kCapsuleName = "vellix.RunProgress";
// The part of the progress range that building the chapters takes; rendering takes the rest, up to
// kMaxRunning (1.0 marks the end of the run).
constexpr double kBuildShare = 0.5;
constexpr double kMaxRunning = 0.99;
constexpr const char* kProgressFailed = "Unable to write the progress file {}: {}";
constexpr const char* kBuildingChapter = "Building the {} chapter";
constexpr const char* kStatisticsCount = "expected three statistics objects, got {}";
// The status a process killed by SIGTERM reports: 128 + the signal's number.
constexpr int kTerminatedStatus = 128 + 15;
// Name prefix of the private scratch folder of a run without images_dir.
constexpr const char* kScratchPrefix = "vellix-images-";
// Where the process keeps the lock that runs take turns by (an attribute of the utils module).
constexpr const char* kRunTurn = "_report_run_turn";

constexpr const char* kImagesDirExists =
    "The Vellix cannot be rendered in a directory that already contains a directory called 'images'. "
    "Please remove the already existing 'images' directory or specify a different location to save the "
    "Vellix.";

// The display settings of the package's pictures.
py::dict image_meta_data() {
    py::dict logo;
    logo["width"] = 40;
    logo["align"] = "right";
    logo["html"] = true;
    py::dict meta;
    meta["Orvo_Logo"] = logo;
    return meta;
}

void write_progress(const py::object& config, double fraction, const char* status) {
    py::object member = late(modules::enums, "Status").attr(status);
    late(modules::utils, "write_progress")(config.attr("progress_file_path"), fraction, member);
}

bool exists(py::handle path) {
    // os.path.lexists: a dangling link is an entry too.
    return truthy(os_path("lexists")(path));
}

// Records `fraction` as RUNNING when it moves the progress on by at least a hundredth: never backwards,
// never 1.0, and not a write per column of a wide frame. A progress file that cannot be written costs
// a warning, never the report.
void advance(RunProgress& progress, double fraction) {
    // The small tolerance keeps 0.29 from reading 28.999... hundredths.
    const double shown = std::floor(std::min(fraction, kMaxRunning) * 100.0 + 1e-9) / 100.0;
    if (shown <= progress.written) return;
    progress.written = shown;
    try {
        py::object running = late(modules::enums, "Status").attr("RUNNING");
        late(modules::utils, "write_progress")(progress.path, shown, running);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        package_logger().attr("warning")(format(kProgressFailed, progress.path, py::str(e.value())));
    }
}

// Where the run stands: the chapters done, then the share of the current chapter its steps cover.
double chapter_fraction(const RunProgress& progress) {
    double within = 0.0, scale = 1.0;
    for (const auto& [done, total] : progress.steps) {
        scale /= static_cast<double>(total);
        within += scale * static_cast<double>(done);
    }
    return kBuildShare * (static_cast<double>(progress.chapter) + std::clamp(within, 0.0, 1.0)) /
           static_cast<double>(progress.chapters);
}

// The progress of the run that `config` belongs to, or nullptr outside a run.
RunProgress* progress_of(py::handle config) {
    return parked<RunProgress>(config, kProgressHook, kCapsuleName);
}

// Runs in one process take turns: pyplot's figures, the chart workers, standard output and the SIGTERM
// handler belong to the process, not to a run. A run started while another thread's run is under way
// waits for it to end (the wait gives the interpreter to the running one and gives way to an interrupt);
// a run inside a run, on the same thread, goes ahead.
class RunTurn {
  public:
    RunTurn() = default;
    RunTurn(const RunTurn&) = delete;
    RunTurn& operator=(const RunTurn&) = delete;
    ~RunTurn() {
        if (lock_.is_none()) return;
        try {
            lock_.attr("release")();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("while ending the report run's turn");
        }
    }

    void take() {
        py::object lock = the_process_lock();
        lock.attr("acquire")();
        lock_ = lock;
    }

    bool held() const { return !lock_.is_none(); }

  private:
    // One lock for the process. The core is linked into every module, so it is kept in a module they
    // all share; `setdefault` keeps the first one made when two threads get here at once.
    static py::object the_process_lock() {
        py::object made = import_attr("threading", "RLock")();
        return import(modules::utils).attr("__dict__").attr("setdefault")(kRunTurn, made);
    }

    py::object lock_ = py::none();
};

// The chapters of the context that can start their work before rendering do so when the template
// shows them: the sub-templates the main template calls are the keys of the Section's lookup table.
void prepare_shown_chapters(const py::dict& context, const py::object& section) {
    py::object table = py::getattr(section, "sections", py::none());
    py::object names = table.is_none() ? py::object(py::none()) : py::getattr(table, "sections", py::none());
    if (!py::isinstance<py::dict>(names)) return;
    py::dict shown = py::reinterpret_borrow<py::dict>(names);
    for (auto item : context) {
        py::object type = py::type::of(item.second);
        if (!py::hasattr(type, kPrepareMember)) continue;
        py::object chapter = py::getattr(type, kChapterAttribute, py::none());
        if (!chapter.is_none() && shown.contains(chapter)) item.second.attr(kPrepareMember)();
    }
}

}  // namespace

void ReportRun::begin_chapter(const char* name) {
    logger.attr("info")(format(kBuildingChapter, name));
    if (!progress_) return;
    progress_->chapter = chapter_;
    progress_->chapters = chapters_;
    progress_->steps.clear();
    advance(*progress_, chapter_fraction(*progress_));
}

void report_step(py::handle config, py::handle logger, std::size_t level, std::size_t done, std::size_t total,
                 const py::str& message) {
    py::object log = logger.is_none() ? package_logger() : py::reinterpret_borrow<py::object>(logger);
    log.attr("info")(message);
    RunProgress* progress = progress_of(config);
    if (progress == nullptr || total == 0 || level > progress->steps.size()) return;
    progress->steps.resize(level + 1);
    progress->steps[level] = {std::min(done, total), total};
    advance(*progress, chapter_fraction(*progress));
}

bool report_rendering(py::handle config, double fraction) {
    RunProgress* progress = progress_of(config);
    if (progress == nullptr) return false;
    advance(*progress, kBuildShare + (kMaxRunning - kBuildShare) * std::clamp(fraction, 0.0, 1.0));
    return true;
}

void check_frame_settings(py::handle config, py::handle frame_type, const char* kind) {
    for (const char* name : {"mli_frame", "pdp_frame", "ice_frame"}) {
        py::object value = config.attr(name);
        if (value.is_none() || py::isinstance(value, frame_type)) continue;
        raise<TypeError>("Setting '{}' must be None or {}, got {}", name, kind,
                         py::type::of(value).attr("__name__"));
    }
}

namespace {
constexpr const char* kNoTrainingRows = "The training frame has no rows";
constexpr const char* kFrameLeftOut = "The {} frame has no rows; the report leaves it out";

bool has_no_rows(py::handle frame) {
    return py::int_(frame.attr("shape")[py::int_(0)]).equal(py::int_(0));
}
}  // namespace

void check_training_rows(py::handle train) {
    if (!train.is_none() && has_no_rows(train)) raise<ValueError>(kNoTrainingRows);
}

py::object rows_or_none(py::object frame, const char* what, py::handle logger) {
    if (frame.is_none() || !has_no_rows(frame)) return frame;
    logger.attr("warning")(format(kFrameLeftOut, what));
    return py::none();
}

py::object catch_sigterm(bool always) {
    py::module_ signal = import("signal");
    py::module_ threading = import("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return py::none();
    py::object previous = signal.attr("getsignal")(signal.attr("SIGTERM"));
    if (!always && !previous.is(signal.attr("SIG_DFL"))) return py::none();
    py::cpp_function handler(
        [](py::handle, py::handle) { raise_object(PyExc_SystemExit, py::int_(kTerminatedStatus)); },
        py::arg("signum"), py::arg("frame"));
    signal.attr("signal")(signal.attr("SIGTERM"), handler);
    return previous.is_none() ? py::object(signal.attr("SIG_DFL")) : previous;
}

void restore_sigterm(py::handle previous) {
    if (previous.is_none()) return;
    py::module_ signal = import("signal");
    signal.attr("signal")(signal.attr("SIGTERM"), previous);
}

py::dict report_context(const ReportChapters& c) {
    py::dict context;
    context["final_model"] = c.final_model;
    context["data_info"] = c.data_info;
    context["params"] = c.params;
    context["experiment"] = c.experiment;
    context["experiment_overview"] = c.experiment_overview;
    context["model_tuning"] = c.model_tuning;
    context["images"] = c.images;
    context["version_info"] = c.version_info;
    context["final_features"] = c.final_features;
    context["generated_on"] = c.generated_on;
    context["generated_by"] = "User";
    context["section"] = c.section;
    context["pdp"] = c.pdp;
    context["response_rates"] = c.response_rates;
    context["psi"] = c.psi;
    context["pred_stats"] = c.pred_stats;
    context["user_defined_individuals"] = false;
    context["package_name"] = c.package_name;
    context["config"] = c.config;
    context["valid_strat"] = c.valid_strat;
    context["predictions"] = c.predictions;
    context["model_reproducibility"] = c.model_reproducibility;
    context["recipes"] = c.recipes;
    c.section.attr("set_context")(context);
    return context;
}

py::object ReportRun::package_images(py::handle module_file) {
    py::object here = os_path("dirname")(os_path("realpath")(module_file));
    py::object images = os_path("join")(here, "..", "templates", "images");
    // Copying a tree gives its root the source folder's mode; the scratch folder keeps its own (a
    // run's private folder stays private).
    py::object target = config.attr("images_dir");
    // The pictures are listed from the folder: the charts still being written come first.
    wait_for_charts_redrawing_failed();
    py::object mode = import_attr("stat", "S_IMODE")(import_attr("os", "stat")(target).attr("st_mode"));
    late(modules::utils, "copy_dir")(images, target);
    import_attr("os", "chmod")(target, mode);
    return late(modules::utils, "collect_images")(config, py::arg("width_map") = image_meta_data());
}

py::dict ReportRun::finish(ReportChapters& c, py::handle module_file, const ClosingChapters& closing) {
    c.images = package_images(module_file);
    c.pdp = py::none();
    if (!is_problem_type(config.attr("runtime")["problem_type"], "MULTINOMIAL"))
        c.pdp = chapter("partial dependence", closing.partial_dependence);
    py::tuple stats = chapter("prediction statistics", closing.statistics);
    if (py::len(stats) != 3) raise<ValueError>(kStatisticsCount, py::len(stats));

    c.generated_on = late(modules::orvo3_utils, "get_generated_time")();
    c.section = late(modules::section, "Section")(config, logger, config.attr("progress_file_path"));
    c.valid_strat = closing.valid_strat();
    c.model_reproducibility = closing.model_reproducibility();
    c.recipes = late(modules::recipes, "RecipesStore")(config.attr("recipes"), config, logger);

    c.psi = stats[0];
    c.pred_stats = stats[1];
    c.response_rates = stats[2];
    return report_context(c);
}

py::list ReportRun::frames_until_the_end(py::object orvo) {
    py::list frames;
    on_cleanup([orvo, frames] {
        ClusterFrames made(orvo);
        for (py::handle frame : frames) {
            if (py::hasattr(frame, "frame_id"))
                made.note(frame);
            else
                made.note_id(frame);
        }
        made.remove();
        frames.attr("clear")();
    });
    return frames;
}

namespace {

// Nothing is worked on before the report type and the output location are known to be usable, and a
// folder the user named for the pictures does not exist yet; then the main template is loaded. Gives
// the output's storage connector.
py::object check_before_work(const py::object& config, const py::object& images_setting,
                             const py::object& logger) {
    config.attr("check_output_type")();
    py::object connector = config.attr("output_ambrel");
    if (truthy(connector.attr("is_remote")))
        logger.attr("info")(
            format("Checking whether {} exists and accessible", connector.attr("storage_object_path")));
    connector.attr("check_access")();
    if (!images_setting.is_none() && exists(images_setting)) raise<ValueError>(kImagesDirExists);
    config.attr("load_template")();
    return connector;
}

// The pictures folder (a private scratch folder when the user named none) and, when artifacts are
// exported, the tables folder; each is listed in `artifacts` as soon as it exists.
void make_scratch_folders(const py::object& config, const py::object& images_setting, py::list& artifacts) {
    if (images_setting.is_none()) {
        py::object scratch = import_attr("tempfile", "mkdtemp")("prefix"_a = kScratchPrefix);
        artifacts.append(scratch);
        config.attr("images_dir") = scratch;
    } else {
        import_attr("os", "mkdir")(images_setting);
        artifacts.append(images_setting);
    }
    if (truthy(config.attr("export_artifacts"))) {
        import_attr("os", "mkdir")(config.attr("tables_dir"));
        artifacts.append(config.attr("tables_dir"));
    }
}

// A Word template is rendered with autoescape, a Markdown one with the context alone; both within the
// template time limit, which ends a loop in the template that never ends.
py::object render_main_template(const py::object& config, const py::dict& context) {
    py::object type = config.attr("main_template_type");
    py::cpp_function render([&]() -> py::object {
        if (type.equal(late(modules::enums, "OutputType").attr("DOC")))
            return config.attr("template").attr("render")(context, py::arg("autoescape") = true);
        return config.attr("template").attr("render")(context);
    });
    return late(modules::lantrel, "render_main_template")(render);
}

// Saves the report and, for a remote location, stores it there. Gives the full local report path, or
// what the connector's `push` gives.
py::object save_and_deliver(const py::object& config, const py::object& rendered, const py::object& connector,
                            const py::object& logger) {
    py::object report_path = late(modules::utils, "save_rendered_template")(config, rendered, logger);
    report_path = late(modules::utils, "get_full_report_path")(report_path, config);
    if (!truthy(connector.attr("is_remote"))) return report_path;
    logger.attr("info")(format("Uploading {} to {}", report_path, connector.attr("storage_object_path")));
    return connector.attr("push")(report_path);
}

void remove_folders(const py::list& artifacts) {
    for (py::handle path : artifacts)
        if (exists(path)) import_attr("shutil", "rmtree")(path);
}

}  // namespace

void ReportRun::track_progress() {
    // The capsule does not own the progress: the run does, and removes the capsule when it ends.
    progress_ = std::make_shared<RunProgress>();
    progress_->path = config.attr("progress_file_path");
    park(config, kProgressHook, kCapsuleName, progress_.get());
}

void ReportRun::run_cleanups() {
    for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it) {
        try {
            (*it)();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            late(modules::utils, "handle_exception")("Failed to clean up after the report", logger,
                                                     py::arg("exc") = e.value());
        }
    }
}

py::object run_report(py::object config, const std::function<py::dict(ReportRun&)>& build) {
    RunTurn turn;
    FileOnlyBackend backend;
    py::list artifacts;
    ReportRun run(config, py::none());
    py::object previous_sigterm = catch_sigterm(false);
    // Read once the run has its turn (a run under way changes both): standard output, and images_dir
    // as the user left it, where None stands for the run's own private folder.
    py::object std_out, images_setting;

    auto body = [&]() -> py::object {
        turn.take();
        // Charts draw into files only, whatever the caller's pyplot shows its own figures with.
        backend.take();
        std_out = import_attr("sys", "stdout");
        images_setting = config.attr("images_dir");
        set_stdout(import_attr("sys", "stderr"));
        run.logger = package_logger();
        // A progress file that cannot be written is refused as such, before it is first written.
        py::object progress = config.attr("progress_file_path");
        if (!progress.is_none()) check_writable(progress, "progress file");
        write_progress(config, 0.0, "RUNNING");

        py::object connector = check_before_work(config, images_setting, run.logger);
        make_scratch_folders(config, images_setting, artifacts);
        // Charts are written by worker processes until the run ends, however it ends.
        ChartSaves charts(config);
        run.track_progress();

        py::dict context = build(run);
        py::object section = context["section"];
        charts.wait_for_charts_redrawing_failed();
        prepare_shown_chapters(context, section);
        advance(*run.progress_, kBuildShare);
        py::object rendered = render_main_template(config, context);
        // The workers end here, so that an interrupt while they do ends the run as well.
        charts.close();
        section.attr("report_failures")();

        set_stdout(std_out);
        py::object result = save_and_deliver(config, rendered, connector, run.logger);
        // Success only once the report is where it was asked to go.
        write_progress(config, 1.0, "SUCCESS");
        return result;
    };

    // The entry's own clean-up first (cluster objects): a failing step is logged and the others still
    // run. Then the caller's chart backend and figures, the folders this run created, the settings and
    // standard output as they were, and the SIGTERM handler the process had.
    auto restore = [&] {
        if (turn.held()) {
            unpark(config, kProgressHook);
            config.attr("images_dir") = images_setting;
            set_stdout(std_out);
        }
        restore_sigterm(previous_sigterm);
    };
    auto cleanup = [&] {
        every_step([&] { run.run_cleanups(); }, [&] { backend.give_back(); },
                   [&] { remove_folders(artifacts); }, restore);
    };

    return finally(
        [&]() -> py::object {
            try {
                return body();
            } catch (...) {
                // Every failure, an interrupt or a termination included, is recorded before it reaches
                // the caller; a progress file that cannot take the record costs a warning and never
                // hides the failure.
                try {
                    write_progress(config, 1.0, "FAIL");
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    package_logger().attr("warning")(
                        format(kProgressFailed, config.attr("progress_file_path"), py::str(e.value())));
                }
                throw;
            }
        },
        cleanup);
}

}  // namespace vellix
