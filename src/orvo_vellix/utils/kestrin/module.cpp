// orvo_vellix.utils.kestrin: every chart of the report, as free functions that write PNG files.
#include "kestrin.hpp"

#include "vellix/package/chart_saves.hpp"

namespace kestrin {

namespace {

// Binds `from module import name` as a module attribute of the same name.
void bind_import(py::module_& m, const char* module, const char* name, const char* as = nullptr) {
    m.attr(as ? as : name) = vellix::import_attr(module, name);
}

}  // namespace
}  // namespace kestrin

PYBIND11_MODULE(kestrin, m) {
    m.doc() = "Charts of the report, written as PNG files.";

    // pyplot with the caller's backend: a report run switches to drawing into files for its own time.
    m.attr("plt") = vellix::late(vellix::modules::utils, "matplotlib_import")();
    m.attr("np") = vellix::numpy();
    m.attr("pd") = vellix::pandas();
    m.attr("sns") = vellix::import("seaborn");
    m.attr("cm") = vellix::import("matplotlib.cm");
    kestrin::bind_import(m, "matplotlib.dates", "date2num");
    kestrin::bind_import(m, "matplotlib.dates", "num2date");
    kestrin::bind_import(m, "matplotlib.font_manager", "FontProperties");
    kestrin::bind_import(m, "matplotlib.ticker", "FuncFormatter");
    kestrin::bind_import(m, "matplotlib.ticker", "MaxNLocator");
    m.attr("mdates") = vellix::import("matplotlib.dates");
    kestrin::bind_import(m, "itertools", "product");
    kestrin::bind_import(m, vellix::modules::utils, "get_unseen_value");
    kestrin::bind_import(m, vellix::modules::decorators, "set_plot_style");
    kestrin::bind_import(m, vellix::modules::orvo3_utils, "hist_orvo");

    m.attr("BLUE") = kestrin::blue();
    py::object font = m.attr("FontProperties")();
    font.attr("set_size")("small");
    m.attr("fontP") = font;

    // What the worker processes of a report run call to write the charts handed to them.
    m.attr("_chart_saves") = py::none();
    m.def("_save_pickled_figure", &vellix::save_pickled_figure, py::arg("payload"), py::arg("path"),
          "Save a figure pickled with its drawing settings and options as a PNG file (in a worker).");
    m.def("_draw_pickled_recipe", &vellix::draw_pickled_recipe, py::arg("payload"), py::arg("path"),
          "Draw and save a chart from a pickled chart function, its arguments and drawing settings (in a "
          "worker).");
    m.def("_start_chart_worker", &vellix::start_chart_worker,
          "Prepare a worker process of a report run's chart saving.");
    m.def(
        "_with_chart_workers",
        [](py::object config, py::object body) {
            vellix::ChartSaves saves(config);
            py::object result = body();
            saves.close();
            return result;
        },
        py::arg("config"), py::arg("body"),
        "body() with charts saved by worker processes as in a report run, every save waited for at the end.");

    // The charts, file by file, in the module's load order.
    kestrin::init_setup(m);
    kestrin::init_importance(m);
    kestrin::init_pdp(m);
    kestrin::init_performance(m);
    kestrin::init_tree(m);
    kestrin::init_diagnostics(m);
    kestrin::init_histograms(m);
    kestrin::init_prediction_charts(m);
    kestrin::init_histograms_orvo(m);
    kestrin::init_confusion(m);
    kestrin::init_isolation_forest(m);
}
