// Charts of a report run written to PNG in worker processes.
//
// For the time of a run, `ChartSaves` keeps a pool of worker processes (started by a fork server, so a
// worker never inherits the threads of OpenMP or BLAS pools the run may hold). A chart hands its
// figure to `save_in_worker`: the figure, with the drawing settings of the moment, is pickled and a
// worker writes the PNG while the run goes on. Outside a run, on a machine of one CPU, for a figure
// that does not pickle, and once the pool refuses work (a run during interpreter shutdown, from an
// `atexit` handler or a thread that outlives the main thread), the chart saves it itself, at once.
//
//     vellix::ChartSaves saves(config);             // the run: pool up, shut down however the run ends
//     if (!vellix::save_in_worker(fig, path, options)) fig.attr("savefig")(path, **options);
//     vellix::wait_for_charts_redrawing_failed();  // before anything reads the PNGs
//
// Whatever reads a PNG a chart wrote waits for the pending saves first. A save that failed in its
// worker is drawn again in this process; when that fails too, it is reported through `handle_exception`
// (and raised again under `hard_asserts`), as a failing chart is, and the run goes on. A save that
// failed leaves no file: a picture that shows it finds none and gives its placeholder.
//
// A chart whose last step before saving is `tight_layout()` may leave that step to the worker too
// (`Layout::tight`): the worker lays the figure out under the same settings, then saves it.
//
// A chart may also be drawn in a worker from start to end: `draw_in_worker` hands over a function of
// the chart module and its arguments; the worker calls it under the drawing settings of the moment,
// and it saves its own file. A caller that must know how such a chart ended waits for it with
// `wait_for_chart_without_redrawing` and draws it again itself, inside a `SavedHere` scope, when it
// failed.
//
// A chart that fails in this process, in its drawing or in a save made here (one CPU: no workers), is
// reported the same way when it is drawn with `draw_chart`, and leaves no file either:
//
//     vellix::draw_chart(config, kChartFailed, path, [&] { plot(path); }, FailureRecord{logger});
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "vellix/package/guard.hpp"

namespace vellix {

namespace py = pybind11;

// What the saving side does to the figure before it saves it.
enum class Layout { as_is, tight };

class ChartSaves {
  public:
    explicit ChartSaves(py::object config);
    ChartSaves(const ChartSaves&) = delete;
    ChartSaves& operator=(const ChartSaves&) = delete;
    // Drops the saves no worker has started, waits for the others and shuts the pool down; what goes
    // wrong on the way (an interrupt included) is reported as unraisable: the end of a run that failed.
    ~ChartSaves();

    // Waits for every pending save (as wait_for_charts_redrawing_failed() does) and shuts the pool down,
    // raising what goes wrong on the way (an interrupt included): the end of a run that went well. Later
    // charts are saved where they are drawn.
    void close();

    // Pickles `figure` and hands it to a worker; false when it does not pickle or the pool takes no more
    // work (nothing was sent).
    bool submit(py::handle figure, py::handle path, const py::dict& options, Layout layout = Layout::as_is);
    // Hands `recipe(*args, **kwargs)` (a function of the chart module that saves `path`) to a worker;
    // false when the arguments do not pickle or the pool takes no more work (nothing was sent).
    bool submit_recipe(const char* recipe, py::handle args, py::handle kwargs, py::handle path);
    // Waits for every pending save; one that failed in its worker is drawn again here (see the top of
    // the file).
    void wait_for_charts_redrawing_failed();
    // The same for the pending saves of the files `paths` names.
    void wait_for_charts_redrawing_failed(py::handle paths);
    // Waits for the pending saves of `path`, forgets them and says whether they all succeeded; a failure
    // is neither drawn again nor reported, and leaves no file.
    bool wait_for_chart_without_redrawing(py::handle path);
    // Whether a save of `path` was handed over and is not yet waited for.
    bool pending(py::handle path) const;

  private:
    // A save handed to a worker and not yet waited for.
    struct PendingSave {
        py::object future;            // the worker's concurrent.futures.Future
        std::string worker_function;  // the chart module's function that saves it, here as well on a retry
        py::object payload;           // the pickled contents that function is called with
        py::object path;              // the absolute path of the file it writes
    };

    // Pickles `contents` and hands them to `worker_function` of the chart module in a worker; false when
    // there is no pool, the path is not a file path, the contents do not pickle, or the pool refuses
    // work (from then on it is handed nothing more).
    bool hand_over(const char* worker_function, py::tuple contents, py::handle path);
    // Waits for `saves`, taken out of the pending ones; one that failed is drawn again here.
    void wait_for_charts_redrawing_failed(const std::vector<PendingSave>& saves);

    py::object config_;
    py::object executor_ = py::none();
    py::object previous_ = py::none();  // the saver active before this one
    bool refused_ = false;              // the pool refused a save: it gets no more
    std::vector<PendingSave> pending_;
};

// While it lives, charts are drawn and saved where they are drawn, with or without a running report.
class SavedHere {
  public:
    SavedHere();
    SavedHere(const SavedHere&) = delete;
    SavedHere& operator=(const SavedHere&) = delete;
    ~SavedHere();

  private:
    py::object saver_;
};

// For the time of a report run, pyplot draws with matplotlib's file-only backend (Agg): no chart opens a
// window or shows in a notebook. At the run's end, however it ends, the caller's backend comes back as it
// was: `matplotlib.get_backend()`, the raw `backend` setting (unresolved when the caller chose none, so
// that pyplot still picks one at its next figure) and `backend_fallback`. The figures the caller has open
// are set aside for the time of the run, so that no chart draws into them and no backend switch closes
// them, and are put back in their order (the current one stays current); the figures the run leaves open
// are closed. A run inside a run does the same with the outer run's Agg and figures.
//
//     vellix::FileOnlyBackend backend;
//     vellix::finally([&] { backend.take(); ...draw... }, [&] { backend.give_back(); });
class FileOnlyBackend {
  public:
    FileOnlyBackend() = default;
    FileOnlyBackend(const FileOnlyBackend&) = delete;
    FileOnlyBackend& operator=(const FileOnlyBackend&) = delete;

    // Sets the caller's backend and figures aside and switches to Agg.
    void take();
    // Gives back what `take` set aside; nothing when it set nothing aside.
    void give_back();

  private:
    bool taken_ = false;
    py::object backend_, fallback_, default_backend_;  // the raw settings, as `take` found them
    py::object backend_class_ = py::none();  // pyplot's set-up backend; None before its first figure
    py::object figures_ = py::none();        // the caller's figure managers by number, in order
};

// The number of worker processes for the CPUs this process may use: none for one CPU.
std::size_t chart_workers();

// Hands pyplot figure `figure`, to be saved as `savefig(path, format="png", **options)` (after
// `tight_layout()` for Layout::tight), to the running report's workers; false when the caller is to lay
// it out and save it itself.
bool save_in_worker(py::handle figure, py::handle path, const py::dict& options,
                    Layout layout = Layout::as_is);

// Hands `recipe(*args, **kwargs)`, a function of the chart module that draws a chart and saves it to
// `path`, to the running report's workers; false when the caller is to draw it itself.
bool draw_in_worker(const char* recipe, py::handle args, py::handle kwargs, py::handle path);

// Waits for every pending chart save of the running report, drawing again here what failed in its
// worker; nothing outside a run.
void wait_for_charts_redrawing_failed();
// The same for the pending saves of the files `paths` (an iterable of paths) names: what one reader
// reads.
void wait_for_charts_redrawing_failed(py::handle paths);

// Waits for the running report's pending saves of `path`; false when one failed, which is left to the
// caller (see ChartSaves::wait_for_chart_without_redrawing). True outside a run and when nothing of
// `path` is pending.
bool wait_for_chart_without_redrawing(py::handle path);

// Whether the running report has a save of `path` under way (its file may not exist yet).
bool chart_pending(py::handle path);

// A chart of `path` failed: the saves of it still under way are waited for and dropped, and whatever the
// file holds (a part of the picture, or an earlier chart) goes, so that a picture that shows it finds none.
void discard_failed_chart(py::handle path);

// Draws one chart of the report with `draw`, which writes `path` (or hands it to the workers). A failure
// is reported as `guarded` reports it and raised again under hard_asserts (`settings`: the run's settings
// or the bare flag); otherwise the chart leaves no file, shows as its placeholder, and the caller goes on
// as for a drawn chart.
template <typename Settings, typename Message, typename Draw>
void draw_chart(Settings&& settings, Message&& message, py::handle path, Draw&& draw,
                const FailureRecord& record = {}) {
    py::object drawn = guarded(
        std::forward<Settings>(settings), std::forward<Message>(message),
        [&] {
            draw();
            return py::bool_(true);
        },
        py::bool_(false), record);
    if (!truthy(drawn)) discard_failed_chart(path);
}

// The workers' side: the figure, drawing settings, savefig options and layout pickled by `submit`, laid
// out as asked and saved to `path`.
void save_pickled_figure(py::bytes payload, py::object path);

// The workers' side of `draw_in_worker`: the chart module's function named in the payload, called with
// its arguments under the drawing settings pickled with them.
void draw_pickled_recipe(py::bytes payload, py::object path);

// Prepares a worker process: scheduled below the run's own process, matplotlib's file-only backend, and
// ending on its own when the run's process is gone (killed or crashed while the worker waits).
void start_chart_worker();

}  // namespace vellix
