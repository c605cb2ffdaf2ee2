// A decision tree given as nested mappings, drawn level by level: the root on top, each generation one
// unit lower at half the horizontal spacing of the one above.
#include "kestrin.hpp"

#include <algorithm>
#include <cmath>

namespace kestrin {
namespace {

constexpr double kMarkerSize = 15;
constexpr double kEdgeSize = 13;
constexpr double kMinWeight = 0.1;
constexpr double kMaxWeight = 0.8;

// Number of levels below and including `tree`; every child entry counts, also those that are not drawn.
long tree_depth(py::handle tree) {
    if (tree.is_none()) return 0;
    py::object children = tree["children"];
    if (py::len(children) == 0) vellix::raise<vellix::ValueError>("a tree node has an empty 'children' list");
    long deepest = 0;
    for (py::handle child : children) deepest = std::max(deepest, tree_depth(child));
    return 1 + deepest;
}

// Line width of an edge: the weight (0 to 1, not clipped) mapped onto 0.1-0.8, times 13.
double edge_width(py::handle weight) {
    double x = py::float_(py::reinterpret_borrow<py::object>(weight)).cast<double>();
    return (kMinWeight + (kMaxWeight - kMinWeight) * x) * kEdgeSize;
}

// Draws the node `tree` at (x, y), its edge up to the parent at (parent_x, y + 1), then its subtrees.
void plot_tree_recursive(py::object tree, double x, double y, double x_space, py::object parent_x) {
    if (tree.is_none()) return;
    py::module_ pyplot = plt();
    pyplot.attr("plot")(x, y, "o", "color"_a = blue(), "markersize"_a = kMarkerSize);
    if (tree.contains("name")) {
        pyplot.attr("text")(x, y + 0.1, data_text(py::str(tree["name"])), "ha"_a = "center");
    } else {
        pyplot.attr("text")(x, y - 0.15, data_text(py::str(tree["value"])), "ha"_a = "center");
    }
    if (vellix::truthy(parent_x)) {
        double px = parent_x.cast<double>();
        pyplot.attr("plot")(py::make_tuple(x, px), py::make_tuple(y, y + 1), "-", "color"_a = blue(),
                            "linewidth"_a = edge_width(tree["edgeweight"]), "alpha"_a = 0.5);
        double y_coeff = x < px ? -1.0 : 1.0;
        // An absent "edgein" gives None, which matplotlib shows as no text.
        pyplot.attr("text")((x + px) / 2, y + 0.5 + y_coeff * 0.05, data_text(tree.attr("get")("edgein")),
                            "ha"_a = "center");
    }
    // Subtrees are drawn through the module's binding, looked up at each call.
    // The first child entry goes left, the second right; further entries are not drawn.
    const double coefficients[2] = {-1.0, 1.0};
    std::size_t k = 0;
    for (py::handle child : tree["children"]) {
        if (k == 2) break;
        module_attr("plot_tree_recursive")(child, x + coefficients[k] * x_space / 2, y - 1, x_space / 2, x);
        ++k;
    }
}

py::object plot_tree(py::object tree, py::object path) {
    long depth = tree_depth(tree);
    py::object fig = plt().attr("figure")("figsize"_a = py::make_tuple(8, 6));
    FigureCloser closer;
    closer.arm(fig);
    plt().attr("axis")("off");
    for (py::handle ax : fig.attr("axes")) {
        ax.attr("get_xaxis")().attr("set_visible")(false);
        ax.attr("get_yaxis")().attr("set_visible")(false);
    }
    plt().attr("tight_layout")();
    // The root stands at half the leaf count of a full tree of this depth, with that same spacing.
    double root_x = std::ldexp(1.0, static_cast<int>(depth - 2));
    module_attr("plot_tree_recursive")(tree, root_x, depth, root_x, py::none());
    save_png_tight(path, 300);
    return path;
}

}  // namespace

KESTRIN_CHART(plot_tree_recursive, false, [](py::module_&) -> py::object {
    return py::cpp_function(&plot_tree_recursive, py::name("plot_tree_recursive"), py::arg("tree"),
                            py::arg("x"), py::arg("y"), py::arg("x_space"), py::arg("parent_x"));
});

KESTRIN_CHART(plot_tree, true, [](py::module_&) -> py::object {
    return py::cpp_function(&plot_tree, py::name("plot_tree"), py::arg("tree"), py::arg("path"));
});

}  // namespace kestrin
