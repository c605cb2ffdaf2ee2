// A decision tree given as nested mappings, drawn level by level: the root on top, each generation one
// unit lower. Every leaf gets one unit of width and a node stands over the width of its leaves, so a
// lopsided tree spreads where its leaves are; the texts then shrink until no two on a row run together.
#include "kestrin.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <vector>

namespace kestrin {
namespace {

constexpr double kMarkerSize = 15;
constexpr double kEdgeSize = 13;
constexpr double kMinWeight = 0.1;
constexpr double kMaxWeight = 0.8;
// Texts shrink to no less than this fraction of their size; below it they could not be read anyway.
constexpr double kMinTextScale = 0.35;
// The figure is 8 x 6 inches, wider where the texts of a row need room (up to kMaxWidth inches) and
// taller where the levels need room for their names (below the labels of the edges above them).
constexpr double kWidth = 8;
constexpr double kHeight = 6;
constexpr double kMaxWidth = 24;
// Node names wrap into lines of about this many characters.
constexpr std::size_t kNameWidth = 16;
// Height of a line of text, in multiples of the font size.
constexpr double kLineHeight = 1.25;
// Gap in points between a node's circle and its name above it or its value below it.
constexpr double kTextGap = 2;

// A split name in lines of about `width` characters, broken after a space, "_", "/", "-" or ".": feature
// names are often one long word joined by underscores. A part longer than a line keeps a line of its own.
py::str wrap_name(const std::string& name, std::size_t width) {
    std::vector<std::string> parts(1);
    for (char c : name) {
        parts.back() += c;
        if (c == ' ' || c == '_' || c == '/' || c == '-' || c == '.') parts.emplace_back();
    }
    std::string text, line;
    for (const std::string& part : parts) {
        if (!line.empty() && line.size() + part.size() > width) {
            while (!line.empty() && line.back() == ' ') line.pop_back();
            text += line + "\n";
            line.clear();
        }
        line += part;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return py::str(text + line);
}

// The name of the split node `tree` as it is shown: on one line and cut when long, then wrapped.
py::str node_name(py::handle tree) {
    return wrap_name(py::str(shown_text(py::str(tree["name"]))).cast<std::string>(), kNameWidth);
}

// Most lines any wrapped node name of `tree` takes.
long name_lines(py::handle tree) {
    if (tree.is_none()) return 0;
    long lines = 0;
    if (tree.contains("name")) {
        py::str name = node_name(tree);
        lines = 1 + static_cast<long>(py::int_(name.attr("count")("\n")).cast<long>());
    }
    for (py::handle child : tree["children"]) lines = std::max(lines, name_lines(child));
    return lines;
}

// `pyplot`'s data coordinates moved by (dx, dy) points.
py::object shifted(py::module_& pyplot, double dx, double dy) {
    return vellix::import_attr("matplotlib.transforms", "offset_copy")(
        pyplot.attr("gca")().attr("transData"), "fig"_a = pyplot.attr("gcf")(), "x"_a = dx, "y"_a = dy,
        "units"_a = "points");
}

// Number of levels below and including `tree`; every child entry counts, also those that are not drawn.
long tree_depth(py::handle tree) {
    if (tree.is_none()) return 0;
    py::object children = tree["children"];
    if (py::len(children) == 0) vellix::raise<vellix::ValueError>("a tree node has an empty 'children' list");
    long deepest = 0;
    for (py::handle child : children) deepest = std::max(deepest, tree_depth(child));
    return 1 + deepest;
}

// The first two entries of a node's "children" (the left and right subtree), None where there is none.
std::array<py::object, 2> sides(py::handle tree) {
    std::array<py::object, 2> both = {py::none(), py::none()};
    std::size_t k = 0;
    for (py::handle child : tree["children"]) {
        if (k == 2) break;
        both[k++] = py::reinterpret_borrow<py::object>(child);
    }
    return both;
}

// Units of width a subtree takes: one for a node without subtrees, else the sum of its two sides, where
// a missing side keeps one unit so that a lone subtree still stands to its side.
long leaf_slots(py::handle tree) {
    if (tree.is_none()) return 1;
    auto [left, right] = sides(tree);
    if (left.is_none() && right.is_none()) return 1;
    return leaf_slots(left) + leaf_slots(right);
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
    // Names stand above their circle and leaf values below it, clear of the circle at any scale.
    const double clear = kMarkerSize / 2 + kTextGap;
    if (tree.contains("name")) {
        pyplot.attr("text")(x, y, sanitize_str(node_name(tree)), "ha"_a = "center", "va"_a = "bottom",
                            "multialignment"_a = "center", "transform"_a = shifted(pyplot, 0, clear));
    } else {
        pyplot.attr("text")(x, y, data_text(py::str(tree["value"])), "ha"_a = "center", "va"_a = "top",
                            "transform"_a = shifted(pyplot, 0, -clear));
    }
    if (vellix::truthy(parent_x)) {
        double px = parent_x.cast<double>();
        pyplot.attr("plot")(py::make_tuple(x, px), py::make_tuple(y, y + 1), "-", "color"_a = blue(),
                            "linewidth"_a = edge_width(tree["edgeweight"]), "alpha"_a = 0.5);
        // The edge's label stands beside the middle of the edge, on its outer side and lifted off the line:
        // left of an edge rising to the right, right of one rising to the left.
        double side = x < px ? -1.0 : 1.0;
        py::object beside = shifted(pyplot, 3 * side, 2);
        // An absent "edgein" gives None, which matplotlib shows as no text.
        pyplot.attr("text")((x + px) / 2, y + 0.5, data_text(tree.attr("get")("edgein")),
                            "ha"_a = side < 0 ? "right" : "left", "va"_a = "bottom", "transform"_a = beside);
    }
    // The node spans x - x_space to x + x_space; its left and right subtree share that span in proportion
    // to their leaf slots. Subtrees are drawn through the module's binding, looked up at each call; the
    // first child entry goes left, the second right, further entries are not drawn.
    auto [left, right] = sides(tree);
    double unit = 2 * x_space / static_cast<double>(leaf_slots(left) + leaf_slots(right));
    double left_half = unit * static_cast<double>(leaf_slots(left)) / 2;
    double right_half = unit * static_cast<double>(leaf_slots(right)) / 2;
    const double centres[2] = {x - x_space + left_half, x + x_space - right_half};
    const double halves[2] = {left_half, right_half};
    std::size_t k = 0;
    for (py::handle child : tree["children"]) {
        if (k == 2) break;
        vellix::late(vellix::modules::kestrin, "plot_tree_recursive")(child, centres[k], y - 1, halves[k], x);
        ++k;
    }
}

// The factor (at most 1) by which every text of `ax` would shrink so that no two texts on the same row
// (same y) run into each other. Widths are measured as drawn, beside their anchors.
double text_scale(py::object fig, py::object ax) {
    struct Placed {
        double anchor, left_reach, right_reach;
    };
    py::object renderer = fig.attr("canvas").attr("get_renderer")();
    fig.attr("canvas").attr("draw")();
    std::map<double, std::vector<Placed>> rows;
    py::list texts = ax.attr("texts");
    for (py::handle text : texts) {
        if (py::len(text.attr("get_text")()) == 0) continue;
        py::tuple position = text.attr("get_position")();
        py::object at = text.attr("get_transform")().attr("transform")(position);
        double anchor = at[py::int_(0)].cast<double>();
        py::object extent = text.attr("get_window_extent")(renderer);
        rows[position[1].cast<double>()].push_back(
            {anchor, anchor - extent.attr("x0").cast<double>(), extent.attr("x1").cast<double>() - anchor});
    }
    double pad = 2 * fig.attr("dpi").cast<double>() / 72;  // 2 points between neighbours
    double scale = 1.0;
    for (auto& [y, row] : rows) {
        std::sort(row.begin(), row.end(),
                  [](const Placed& a, const Placed& b) { return a.anchor < b.anchor; });
        for (std::size_t i = 1; i < row.size(); ++i) {
            double reach = row[i - 1].right_reach + row[i].left_reach;
            double room = row[i].anchor - row[i - 1].anchor - pad;
            if (reach > 0) scale = std::min(scale, std::max(room, 0.0) / reach);
        }
    }
    return scale;
}

// Widens the figure as far as the texts of its most crowded row need (up to kMaxWidth), then shrinks every
// text by one factor for the rest; never grows them.
void fit_texts(py::object fig, py::object ax) {
    double scale = text_scale(fig, ax);
    if (scale >= 1.0) return;
    const double width = fig.attr("get_figwidth")().cast<double>();
    const double wider = std::min(kMaxWidth, width / scale);
    if (wider > width) {
        fig.attr("set_figwidth")(wider);
        scale = text_scale(fig, ax);
        if (scale >= 1.0) return;
    }
    // Small type is not exactly proportional to its size (glyphs snap to pixels): measured again after
    // each shrink, until the rows fit or the texts are as small as they may get.
    double applied = 1.0;
    for (int round = 0; round < 4 && scale < 1.0 && applied > kMinTextScale; ++round) {
        const double step = std::max(scale, kMinTextScale / applied);
        applied *= step;
        for (py::handle text : ax.attr("texts"))
            text.attr("set_fontsize")(text.attr("get_fontsize")().cast<double>() * step);
        scale = text_scale(fig, ax);
    }
}

py::object plot_tree(py::object tree, py::object path) {
    long depth = tree_depth(tree);
    // A level is twice as high as a name block over its circle: the name then ends below the middle of
    // the edges above it, where their labels stand.
    const double font = plt().attr("rcParams")["font.size"].cast<double>();
    const double name_block =
        kMarkerSize / 2 + kTextGap + static_cast<double>(name_lines(tree)) * kLineHeight * font;
    const double level = 2 * (name_block + kTextGap) / 72;
    py::object fig = plt().attr("figure")(
        "figsize"_a = py::make_tuple(kWidth, std::max(kHeight, level * static_cast<double>(depth + 1))));
    FigureCloser closer(fig);
    plt().attr("axis")("off");
    for (py::handle ax : fig.attr("axes")) {
        ax.attr("get_xaxis")().attr("set_visible")(false);
        ax.attr("get_yaxis")().attr("set_visible")(false);
    }
    plt().attr("tight_layout")();
    // The root spans the leaf slots of the whole tree, one unit each, and stands in their middle.
    double root_x = tree.is_none() ? 0.25 : static_cast<double>(leaf_slots(tree)) / 2;
    vellix::late(vellix::modules::kestrin, "plot_tree_recursive")(tree, root_x, depth, root_x, py::none());
    py::object ax = plt().attr("gca")();
    ax.attr("set_xlim")(0, 2 * root_x);
    fit_texts(fig, ax);
    save_png_tight(path, 300);
    return path;
}

}  // namespace

void init_tree(py::module_& m) {
    def_chart(m, "plot_tree_recursive", Look::plain, &plot_tree_recursive, py::arg("tree"), py::arg("x"),
              py::arg("y"), py::arg("x_space"), py::arg("parent_x"),
              "Draws a tree node, the edge up to its parent and its subtrees on the current axes.");
    def_chart(m, "plot_tree", Look::styled, &plot_tree, py::arg("tree"), py::arg("path"),
              "A decision tree, node by node with labelled edges; saved as PNG.");
}

}  // namespace kestrin
