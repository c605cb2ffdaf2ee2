// orvo_vellix.utils.data: the distribution-shift charts of a report's data chapter, one per shift
// warning, drawn from the histograms that the data section's `get_stats_data` gives for the two
// datasets of the warning. The data chapter finds each chart by `shift_chart_file`; a chart that fails
// leaves no file, and the chapter shows the missing picture in its place.
#include "vellix/py.hpp"

#include "vellix/package/chart_saves.hpp"

namespace {

constexpr const char* kChartFailed = "Unable to draw the shift chart of feature '{}' between {} and {} data";
constexpr const char* kNoDataset = "No {} data to draw the shift of feature '{}' from";
constexpr const char* kDatasetLabel = "{} data";
constexpr const char* kChartFile = "shift_{}_{}_{}.png";

// The frame a shift record names: "training", "validation" or "test".
py::object dataset(py::object name, py::object column, py::object train, py::object valid, py::object test) {
    const std::string key = py::str(name);
    py::object frame = py::none();
    if (key == "training")
        frame = train;
    else if (key == "validation")
        frame = valid;
    else if (key == "test")
        frame = test;
    if (frame.is_none()) vellix::raise<vellix::ValueError>(kNoDataset, name, column);
    return frame;
}

// The file name of the shift chart of one shift record.
py::str shift_chart_file(py::object record) {
    py::object strip = vellix::late(vellix::modules::utils, "custom_strip");
    return vellix::format(kChartFile, strip(record["shift_data_first"]), strip(record["shift_data_second"]),
                          strip(record["shift_col"]));
}

// Draws the two histograms of one shift record over each other into `path`.
void draw_shift(py::object record, py::object get_stats_data, py::object train, py::object valid,
                py::object test, py::object path) {
    py::object column = record["shift_col"];
    py::object first = record["shift_data_first"];
    py::object second = record["shift_data_second"];
    py::tuple reference = get_stats_data(dataset(first, column, train, valid, test), column);
    py::tuple compared = get_stats_data(dataset(second, column, train, valid, test), column);
    vellix::late(vellix::modules::kestrin, "plot_shift_distributions")(
        reference[0], reference[1], compared[0], compared[1], column, vellix::format(kDatasetLabel, first),
        vellix::format(kDatasetLabel, second), path);
}

// One chart per shift record. A chart that fails is reported, leaves no file, and the next one is
// drawn; under `hard_asserts` the failure is raised again.
void generate_shift_plots(py::object shift_info, py::object get_stats_data, py::object train,
                          py::object valid, py::object test, py::object images_dir, py::object logger,
                          py::object hard_asserts) {
    if (shift_info.is_none() || py::len(shift_info) == 0) return;
    vellix::import_attr("os", "makedirs")(images_dir, "exist_ok"_a = true);
    const bool hard = vellix::truthy(hard_asserts);
    for (py::handle item : shift_info) {
        py::object record = py::reinterpret_borrow<py::object>(item);
        auto message = [&](py::error_already_set&) {
            py::object get = py::getattr(record, "get", py::none());
            auto field = [&](const char* key) { return get.is_none() ? py::object(py::none()) : get(key); };
            return vellix::format(kChartFailed, field("shift_col"), field("shift_data_first"),
                                  field("shift_data_second"));
        };
        py::object path = vellix::guarded(
            hard, message, [&] { return vellix::os_path("join")(images_dir, shift_chart_file(record)); },
            py::none(), vellix::FailureRecord{logger});
        if (path.is_none()) continue;
        vellix::draw_chart(
            hard, message, path, [&] { draw_shift(record, get_stats_data, train, valid, test, path); },
            vellix::FailureRecord{logger});
    }
}

}  // namespace

PYBIND11_MODULE(data, m) {
    m.doc() = "The distribution-shift charts of a report's data chapter.";
    m.def("generate_shift_plots", &generate_shift_plots, py::arg("shift_info"), py::arg("get_stats_data"),
          py::arg("train"), py::arg("valid"), py::arg("test"), py::arg("images_dir"), py::arg("logger"),
          py::arg("hard_asserts") = false,
          "Draw one shift chart per shift record into images_dir; a failing chart is reported.");
    m.def("shift_chart_file", &shift_chart_file, py::arg("record"),
          "The file name of the shift chart of one shift record.");
}
