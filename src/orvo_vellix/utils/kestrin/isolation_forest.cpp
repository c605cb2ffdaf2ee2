// Charts of isolation-forest scores: the lowest-scoring share of the samples is flagged as anomalies and
// the scores are drawn per sample, per flag (box or violin) or as a histogram.
#include "kestrin.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrin {
namespace {

constexpr double kLevels[3] = {0.25, 0.5, 0.75};
// Quartile labels start just right of a box or violin (0.8 wide, centred on its category).
constexpr double kBesideBox = 0.45;
// Room added to either side of the x range, in category units, for the labels of the outer groups.
constexpr double kLabelRoom = 0.35;
// Least distance between two quartile labels of a group, as a share of the y range.
constexpr double kLabelGap = 0.04;

// How many of `n` samples a contamination share flags: n x contamination, taken up to a whole sample
// (1.5 flags 2), with a small tolerance so that 30 x 0.1 = 3.0000000000000004 still flags 3.
long flagged_count(std::size_t n, double contamination) {
    double cut = static_cast<double>(n) * contamination;
    if (!(cut > 0)) return 0;
    long count = static_cast<long>(std::ceil(cut - 1e-9 * std::max(1.0, cut)));
    return std::min<long>(count, static_cast<long>(n));
}

// The scores in ascending order (missing last), as the columns "index" (the sample's label),
// "isolation_score" and "Anomaly" (true for the flagged lowest scores), rows numbered 0 to N - 1.
py::object score_table(py::object isolation_scores, py::object contamination) {
    py::object sorted = isolation_scores.attr("sort_values")("ascending"_a = true, "na_position"_a = "last");
    std::size_t n = py::len(sorted);
    py::dict columns;
    columns["index"] = sorted.attr("index").attr("to_numpy")();
    columns["isolation_score"] = sorted.attr("to_numpy")("dtype"_a = "float64");
    // np.arange(n) < k
    columns["Anomaly"] =
        np().attr("arange")(n).attr("__lt__")(flagged_count(n, contamination.cast<double>()));
    return pd().attr("DataFrame")(columns);
}

// Draws one chart on a new 5 x 5 inch figure and saves it; the figure is closed however drawing ends.
template <typename Draw>
void with_figure(py::object output_path, Draw&& draw) {
    py::object fig = plt().attr("figure")("figsize"_a = py::make_tuple(5, 5));
    FigureCloser closer(fig);
    draw();
    save_png_tight(output_path, 100);
}

void isolation_forest_scatter_plot(py::object isolation_scores, py::object contamination,
                                   py::object output_path) {
    py::object table = score_table(isolation_scores, contamination);
    with_figure(output_path, [&] {
        // vmin/vmax pin the flags to the ends of "bwr" even when every sample (or none) is flagged.
        plt().attr("scatter")(table["index"], table["isolation_score"], "c"_a = table["Anomaly"],
                              "cmap"_a = "bwr", "vmin"_a = 0, "vmax"_a = 1, "s"_a = 10, "edgecolors"_a = "k");
        plt().attr("xlabel")("Sample Index");
        plt().attr("ylabel")("Isolation Score");
    });
}

// Box or violin per flag, each group labelled with its quartiles. Only the groups that occur get a
// category, so the labels follow the groups in the order seaborn places them (False before True).
void plot_by_flag(const char* seaborn_chart, py::object isolation_scores, py::object contamination,
                  py::object output_path) {
    py::object table = score_table(isolation_scores, contamination);
    with_figure(output_path, [&] {
        py::object ax =
            vellix::late(vellix::modules::kestrin, "sns")
                .attr(seaborn_chart)("data"_a = table, "x"_a = "Anomaly", "y"_a = "isolation_score");
        ax.attr("set_xlabel")("Anomaly Category");
        ax.attr("set_ylabel")("Isolation Score");

        py::list levels;
        for (double level : kLevels) levels.append(level);
        py::object quantiles = table.attr("groupby")("Anomaly")["isolation_score"].attr("quantile")(levels);
        py::object round = vellix::builtin("round");
        // Quartiles closer than this share of the y range are moved apart upwards, so that their labels
        // do not cover each other.
        py::tuple ylim = ax.attr("get_ylim")();
        double min_gap = kLabelGap * (ylim[1].cast<double>() - ylim[0].cast<double>());

        py::list groups(quantiles.attr("index").attr("get_level_values")(0).attr("unique")());
        // The labels of each group stand on its outer side: left of the left group of two, right of the
        // right (or only) group, never in the gap between the groups.
        py::tuple xlim = ax.attr("get_xlim")();
        ax.attr("set_xlim")(xlim[0].cast<double>() - (groups.size() > 1 ? kLabelRoom : 0.0),
                            xlim[1].cast<double>() + kLabelRoom);
        for (std::size_t position = 0; position < groups.size(); ++position) {
            const bool left = groups.size() > 1 && position == 0;
            double previous = -std::numeric_limits<double>::infinity();
            for (double level : kLevels) {
                double value = quantiles.attr("loc")[py::make_tuple(groups[position], level)].cast<double>();
                double y = std::max(value, previous + min_gap);
                previous = y;
                // Beside the box (or violin), level with the quartile it names.
                ax.attr("text")(static_cast<double>(position) + (left ? -kBesideBox : kBesideBox), y,
                                py::str(round(value, 4)), "horizontalalignment"_a = left ? "right" : "left",
                                "verticalalignment"_a = "center", "size"_a = "x-small", "color"_a = "black",
                                "weight"_a = "semibold");
            }
        }
    });
}

void isolation_forest_box_plot(py::object isolation_scores, py::object contamination,
                               py::object output_path) {
    plot_by_flag("boxplot", isolation_scores, contamination, output_path);
}

void isolation_forest_violin_plot(py::object isolation_scores, py::object contamination,
                                  py::object output_path) {
    plot_by_flag("violinplot", isolation_scores, contamination, output_path);
}

// Histogram of the scores as given; bars that start below 0 are red.
void isolation_forest_histogram(py::object isolation_scores, py::object bins, py::object edge_color,
                                py::object output_path) {
    with_figure(output_path, [&] {
        py::tuple drawn = plt().attr("hist")(isolation_scores, "bins"_a = bins, "edgecolor"_a = edge_color);
        for (py::handle patch : drawn[2])
            if (patch.attr("get_x")().cast<double>() < 0) patch.attr("set_facecolor")("red");
        plt().attr("xlabel")("Isolation Scores");
        plt().attr("ylabel")("Frequency (Count)");
    });
}

}  // namespace

void init_isolation_forest(py::module_& m) {
    def_chart(m, "isolation_forest_scatter_plot", Look::styled, &isolation_forest_scatter_plot,
              py::arg("isolation_scores"), py::arg("contamination") = 0.1,
              py::arg("output_path") = py::none(),
              "Isolation score of each sample, the flagged anomalies in red; saved as PNG.");
    def_chart(m, "isolation_forest_box_plot", Look::styled, &isolation_forest_box_plot,
              py::arg("isolation_scores"), py::arg("contamination") = 0.1,
              py::arg("output_path") = py::none(),
              "Box of the isolation scores per anomaly flag, labelled with its quartiles; saved as PNG.");
    def_chart(m, "isolation_forest_violin_plot", Look::styled, &isolation_forest_violin_plot,
              py::arg("isolation_scores"), py::arg("contamination") = 0.1,
              py::arg("output_path") = py::none(),
              "Violin of the isolation scores per anomaly flag, labelled with its quartiles; saved as PNG.");
    def_chart(m, "isolation_forest_histogram", Look::styled, &isolation_forest_histogram,
              py::arg("isolation_scores"), py::arg("bins") = 20, py::arg("edge_color") = "black",
              py::arg("output_path") = py::none(),
              "Histogram of the isolation scores, bars below 0 in red; saved as PNG.");
}

}  // namespace kestrin
