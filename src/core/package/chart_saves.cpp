#include "vellix/package/chart_saves.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include "vellix/parked.hpp"
#include "vellix/py.hpp"
#include "vellix/threads.hpp"

namespace vellix {

namespace {

// Where the running report's saver is found by the chart module's saves (a capsule, None outside a run).
constexpr const char* kActiveSaver = "_chart_saves";
constexpr const char* kCapsuleName = "vellix.ChartSaves";
// More workers than this gain nothing on the report's few dozen charts and cost memory.
constexpr std::size_t kMaxWorkers = 8;
constexpr const char* kSaveFailed = "Failed to save the chart {}";
// How much lower than the run's own process a worker is scheduled.
constexpr int kWorkerNiceness = 10;
// The status a worker ends with when the run's process is gone.
constexpr int kRunGoneStatus = 1;

py::module_ chart_module() {
    return import(modules::kestrin);
}

ChartSaves* active_saver() {
    return parked<ChartSaves>(chart_module(), kActiveSaver, kCapsuleName);
}

py::object absolute(py::handle path) {
    return os_path("abspath")(path);
}

// The drawing settings of the moment, as a plain dict; the backend stays the worker's own. The raw
// entries are copied, so no setting is resolved on the way.
py::dict drawing_settings() {
    py::object params = import_attr("matplotlib", "rcParams");
    py::dict settings = py::reinterpret_steal<py::dict>(PyDict_Copy(params.ptr()));
    if (!settings) throw py::error_already_set();
    if (settings.contains("backend")) settings.attr("pop")("backend");
    return settings;
}

// Ends this worker process as soon as the run's process is gone, however it ended (killed, out of
// memory, crashed). An idle worker waits for its next chart on a queue whose writing end it holds
// itself, and keeps the fork server's pipe open the same way: without this it would never learn that
// the run is over, and neither would the fork server, which ends once its workers are gone.
// `sentinel` is multiprocessing's pipe from the run's process, which reads as ended when it is gone.
void end_with_the_run(int sentinel) {
    std::thread([sentinel] {
        pollfd watched{sentinel, POLLIN, 0};
        while (poll(&watched, 1, -1) < 0 && errno == EINTR) {
        }
        // A sentinel that is no open file says nothing of the run: the worker goes on.
        if ((watched.revents & (POLLIN | POLLHUP | POLLERR)) != 0) _exit(kRunGoneStatus);
    }).detach();
}

// A save of `path` failed: whatever the file holds (a picture written in part, or one an earlier save
// wrote) is not the chart, and goes, so that nothing shows it.
void discard_failed_save(py::handle path) {
    try {
        import_attr("os", "remove")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
}

// A setting as matplotlib stores it: reading rcParams["backend"] would resolve an unset backend. Null
// when there is none.
py::object stored_setting(py::handle params, const char* key) {
    PyObject* value = PyDict_GetItemWithError(params.ptr(), py::str(key).ptr());
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
}

// Puts back a setting read by `stored_setting`, as it was (not validated again, not resolved).
void store_setting(py::handle params, const char* key, const py::object& value) {
    if (value && PyDict_SetItem(params.ptr(), py::str(key).ptr(), value.ptr()) != 0)
        throw py::error_already_set();
}

// matplotlib.pyplot when something imported it, else None: importing it is left to the charts.
py::object loaded_pyplot() {
    return import_attr("sys", "modules").attr("get")("matplotlib.pyplot");
}

// pyplot's figure managers by number, the current one last.
py::object pyplot_figures() {
    return import_attr("matplotlib._pylab_helpers", "Gcf").attr("figs");
}

}  // namespace

void FileOnlyBackend::take() {
    // A run inside a run sets aside, and gives back, what the outer one draws with: Agg and its figures.
    py::module_ matplotlib = import("matplotlib");
    py::object params = matplotlib.attr("rcParams");
    backend_ = stored_setting(params, "backend");
    fallback_ = stored_setting(params, "backend_fallback");
    default_backend_ = stored_setting(matplotlib.attr("rcParamsDefault"), "backend");
    py::object pyplot = loaded_pyplot();
    backend_class_ = pyplot.is_none() ? py::none() : py::getattr(pyplot, "_backend_mod", py::none());
    py::object figures = pyplot_figures();
    figures_ = figures.attr("copy")();
    // From here on whatever happens is given back.
    taken_ = true;
    figures.attr("clear")();
    matplotlib.attr("use")("Agg");
}

void FileOnlyBackend::give_back() {
    if (!std::exchange(taken_, false)) return;
    py::module_ matplotlib = import("matplotlib");
    every_step(
        [&] {
            py::object pyplot = loaded_pyplot();
            if (pyplot.is_none()) return;
            // Only the run's figures are there now.
            pyplot.attr("close")("all");
            if (!backend_class_.is_none() && py::isinstance<py::str>(backend_)) {
                pyplot.attr("switch_backend")(backend_);
            } else {
                // pyplot had set up no backend yet: it sets up the caller's at its next figure, as it
                // would have without the run (resolving an unset one then).
                pyplot.attr("_backend_mod") = backend_class_;
            }
        },
        [&] {
            py::object params = matplotlib.attr("rcParams");
            store_setting(params, "backend", backend_);
            store_setting(params, "backend_fallback", fallback_);
            store_setting(matplotlib.attr("rcParamsDefault"), "backend", default_backend_);
        },
        [&] { pyplot_figures().attr("update")(std::exchange(figures_, py::none())); });
}

std::size_t chart_workers() {
    const std::size_t cpus = usable_cpus();
    if (cpus <= 1) return 0;
    // The run's own process draws the next chart while the workers write the ones before.
    return std::min(cpus - 1, kMaxWorkers);
}

ChartSaves::ChartSaves(py::object config) : config_(std::move(config)) {
    const std::size_t workers = chart_workers();
    if (workers > 0) {
        try {
            py::object context = import_attr("multiprocessing", "get_context")("forkserver");
            // The fork server loads the chart module once; each worker then starts with it in memory.
            py::list preload;
            preload.append(modules::kestrin);
            context.attr("set_forkserver_preload")(preload);
            executor_ = import_attr("concurrent.futures", "ProcessPoolExecutor")(
                "max_workers"_a = workers, "mp_context"_a = context,
                "initializer"_a = late(modules::kestrin, "_start_chart_worker"));
            // Started now, the fork server loads the chart module while the run goes on, and the first
            // chart handed over finds it ready instead of waiting for the imports.
            import_attr("multiprocessing.forkserver", "ensure_running")();
        } catch (py::error_already_set& e) {
            // Without a fork server (another platform) every chart is saved where it is drawn.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    py::module_ charts = chart_module();
    previous_ = py::getattr(charts, kActiveSaver, py::none());
    charts.attr(kActiveSaver) = py::capsule(this, kCapsuleName);
}

ChartSaves::~ChartSaves() {
    try {
        finally(
            [&] {
                py::object executor = std::exchange(executor_, py::none());
                if (!executor.is_none())
                    executor.attr("shutdown")("wait"_a = true, "cancel_futures"_a = true);
            },
            [&] {
                pending_.clear();
                // A run inside a run hands the charts back to the outer one.
                chart_module().attr(kActiveSaver) = previous_;
            });
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("while shutting down the chart workers");
    }
}

void ChartSaves::close() {
    wait_for_charts_redrawing_failed();
    // Later charts are saved where they are drawn.
    py::object executor = std::exchange(executor_, py::none());
    if (!executor.is_none()) executor.attr("shutdown")("wait"_a = true);
}

bool ChartSaves::submit(py::handle figure, py::handle path, const py::dict& options, Layout layout) {
    // The options travel with the figure: artists they name (a legend to keep inside the box) stay the
    // figure's own.
    return hand_over("_save_pickled_figure",
                     py::make_tuple(figure, drawing_settings(), options, layout == Layout::tight), path);
}

bool ChartSaves::submit_recipe(const char* recipe, py::handle args, py::handle kwargs, py::handle path) {
    return hand_over("_draw_pickled_recipe",
                     py::make_tuple(py::str(recipe), args, kwargs, drawing_settings()), path);
}

bool ChartSaves::hand_over(const char* worker_function, py::tuple contents, py::handle path) {
    if (executor_.is_none() || refused_) return false;
    if (!py::isinstance<py::str>(path) && !py::isinstance(path, import_attr("os", "PathLike"))) return false;
    py::object payload;
    try {
        payload = import_attr("pickle", "dumps")(contents, -1);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    py::object target = absolute(path);
    // A file written twice ends as the later chart drew it.
    if (pending(target)) wait_for_charts_redrawing_failed();
    // A worker started now would run the caller's main script first (that is how multiprocessing
    // prepares it), and a script that runs a report without a `__main__` guard would run it again there:
    // the workers start under a bare main module.
    py::dict loaded = import_attr("sys", "modules");
    py::object main = loaded["__main__"];
    loaded["__main__"] = import_attr("types", "ModuleType")("__main__");
    py::object future;
    try {
        future = finally(
            [&] {
                return executor_.attr("submit")(late(modules::kestrin, worker_function), payload, target);
            },
            [&] { loaded["__main__"] = main; });
    } catch (py::error_already_set& e) {
        // A pool that takes no more work (the interpreter is shutting down, or the pool broke): this
        // chart and the later ones are drawn where they are made; the saves handed over before are
        // still waited for.
        if (!e.matches(PyExc_RuntimeError)) throw;
        refused_ = true;
        return false;
    }
    pending_.push_back({future, worker_function, payload, target});
    return true;
}

void ChartSaves::wait_for_charts_redrawing_failed() {
    wait_for_charts_redrawing_failed(std::exchange(pending_, {}));
}

void ChartSaves::wait_for_charts_redrawing_failed(py::handle paths) {
    py::set targets;
    for (py::handle path : paths) targets.add(absolute(path));
    std::vector<PendingSave> saves, kept;
    for (PendingSave& save : pending_)
        (targets.contains(save.path) ? saves : kept).push_back(std::move(save));
    pending_ = std::move(kept);
    wait_for_charts_redrawing_failed(saves);
}

void ChartSaves::wait_for_charts_redrawing_failed(const std::vector<PendingSave>& saves) {
    for (const PendingSave& save : saves) {
        try {
            save.future.attr("result")();
            continue;
        } catch (py::error_already_set& e) {
            // A worker that failed, or a pool that broke: the chart is drawn once more here.
            if (!e.matches(PyExc_Exception)) throw;
        }
        py::object saved = guarded(
            config_, format(kSaveFailed, save.path),
            [&] {
                SavedHere here;
                late(modules::kestrin, save.worker_function.c_str())(save.payload, save.path);
                return py::bool_(true);
            },
            py::bool_(false));
        if (!truthy(saved)) discard_failed_save(save.path);
    }
}

bool ChartSaves::wait_for_chart_without_redrawing(py::handle path) {
    py::object target = absolute(path);
    std::vector<PendingSave> kept;
    bool succeeded = true;
    // By index: a wait lets other threads run, and a chart they hand over grows the list.
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (!pending_[i].path.equal(target)) {
            kept.push_back(pending_[i]);
            continue;
        }
        try {
            pending_[i].future.attr("result")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            succeeded = false;
        }
    }
    pending_ = std::move(kept);
    if (!succeeded) discard_failed_save(target);
    return succeeded;
}

bool ChartSaves::pending(py::handle path) const {
    py::object target = absolute(path);
    return std::ranges::any_of(pending_, [&](const PendingSave& save) { return save.path.equal(target); });
}

SavedHere::SavedHere() {
    py::module_ charts = chart_module();
    saver_ = py::getattr(charts, kActiveSaver, py::none());
    charts.attr(kActiveSaver) = py::none();
}

SavedHere::~SavedHere() {
    try {
        chart_module().attr(kActiveSaver) = saver_;
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("while handing the charts back to the report's workers");
    }
}

bool save_in_worker(py::handle figure, py::handle path, const py::dict& options, Layout layout) {
    ChartSaves* saves = active_saver();
    return saves != nullptr && saves->submit(figure, path, options, layout);
}

bool draw_in_worker(const char* recipe, py::handle args, py::handle kwargs, py::handle path) {
    ChartSaves* saves = active_saver();
    return saves != nullptr && saves->submit_recipe(recipe, args, kwargs, path);
}

void wait_for_charts_redrawing_failed() {
    if (ChartSaves* saves = active_saver()) saves->wait_for_charts_redrawing_failed();
}

void wait_for_charts_redrawing_failed(py::handle paths) {
    if (ChartSaves* saves = active_saver()) saves->wait_for_charts_redrawing_failed(paths);
}

bool wait_for_chart_without_redrawing(py::handle path) {
    ChartSaves* saves = active_saver();
    return saves == nullptr || saves->wait_for_chart_without_redrawing(path);
}

bool chart_pending(py::handle path) {
    ChartSaves* saves = active_saver();
    return saves != nullptr && saves->pending(path);
}

void discard_failed_chart(py::handle path) {
    // An earlier chart of the same file, still being written, would otherwise take its place.
    wait_for_chart_without_redrawing(path);
    discard_failed_save(path);
}

void save_pickled_figure(py::bytes payload, py::object path) {
    py::tuple loaded = import_attr("pickle", "loads")(payload);
    py::object figure = loaded[0];
    py::dict options = loaded[2];
    const bool lay_out = truthy(loaded[3]);
    finally(
        [&] {
            with(import_attr("matplotlib", "rc_context")(loaded[1]), [&](py::object) {
                if (lay_out) figure.attr("tight_layout")();
                figure.attr("savefig")(path, "format"_a = "png", **options);
            });
        },
        [&] {
            // An unpickled pyplot figure joins this process's pyplot; it leaves it again.
            py::dict modules = import_attr("sys", "modules");
            if (modules.contains("matplotlib.pyplot")) import_attr("matplotlib.pyplot", "close")(figure);
        });
}

void draw_pickled_recipe(py::bytes payload, py::object /*path: among the recipe's own arguments*/) {
    py::tuple loaded = import_attr("pickle", "loads")(payload);
    py::object recipe = late(modules::kestrin, loaded[0].cast<std::string>().c_str());
    py::tuple args = loaded[1];
    py::dict kwargs = loaded[2];
    with(import_attr("matplotlib", "rc_context")(loaded[3]), [&](py::object) { recipe(*args, **kwargs); });
}

void start_chart_worker() {
    // The run's own process is the one the report waits for: a worker takes the CPU time it leaves.
    try {
        import_attr("os", "nice")(kWorkerNiceness);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    // multiprocessing.parent_process(): the run's process, None where the caller is no such worker.
    py::object run = import_attr("multiprocessing", "parent_process")();
    if (!run.is_none()) end_with_the_run(run.attr("sentinel").cast<int>());
    import_attr("os", "environ")["MPLBACKEND"] = "Agg";
    import_attr("matplotlib", "use")("Agg");
    import("matplotlib.pyplot");
}

}  // namespace vellix
