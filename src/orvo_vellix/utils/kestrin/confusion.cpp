// The confusion matrix as a heat map, with each cell's count written in a contrasting colour.
#include "kestrin.hpp"

namespace kestrin {
namespace {

void plot_cm(py::object output_path, py::object cm, py::object include_values, py::object xticks_rotation,
             py::object values_format, py::object cmap) {
    py::tuple fig_ax = plt().attr("subplots")();
    FigureCloser closer(fig_ax[0]);
    py::object ax = fig_ax[1];

    py::object values = cm.attr("values");
    py::list labels;
    for (py::handle label : cm.attr("columns")) labels.append(data_text(label));
    auto n = py::len(cm.attr("index"));

    py::object image = ax.attr("imshow")(values, "interpolation"_a = "nearest", "cmap"_a = cmap);
    // Text colours from both ends of the map: light squares get the dark end, dark squares the light end.
    py::object low_end = image.attr("cmap")(0);
    py::object high_end = image.attr("cmap")(256);

    if (vellix::truthy(include_values)) {
        double threshold = (values.attr("max")().cast<double>() + values.attr("min")().cast<double>()) / 2.0;
        // format(value, values_format): with "0", 12 reads "12" and 12.0 reads "12.0".
        py::object format = vellix::builtin("format");
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                py::object value = values[py::make_tuple(i, j)];
                py::object color = value.cast<double>() < threshold ? high_end : low_end;
                ax.attr("text")(j, i, format(value, values_format), "ha"_a = "center", "va"_a = "center",
                                "color"_a = color);
            }
        }
    }

    fig_ax[0].attr("colorbar")(image, "ax"_a = ax);
    py::object ticks = np().attr("arange")(n);
    ax.attr("set")("xticks"_a = ticks, "yticks"_a = ticks, "xticklabels"_a = labels, "yticklabels"_a = labels,
                   "ylabel"_a = "True label", "xlabel"_a = "Predicted label");
    ax.attr("set_ylim")(static_cast<double>(n) - 0.5, -0.5);
    plt().attr("setp")(ax.attr("get_xticklabels")(), "rotation"_a = xticks_rotation);
    save_png_tight(output_path, 300);
}

}  // namespace

void init_confusion(py::module_& m) {
    // The colour map is taken once, when the module loads, and shared by every call that leaves it out.
    py::object blues = plt().attr("get_cmap")("Blues");
    def_chart(m, "plot_cm", Look::styled, &plot_cm, py::arg("output_path"), py::arg("cm"),
              py::arg("include_values") = true, py::arg("xticks_rotation") = "horizontal",
              py::arg("values_format") = "0", py::arg("cmap") = blues,
              "The confusion matrix as a heat map, each cell with its count; saved as PNG.");
}

}  // namespace kestrin
