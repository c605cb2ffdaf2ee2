// Charts of the prediction statistics: min/max/mean/median per quantile bin, actual response rates per
// quantile, and actual against predicted rates (as probabilities and as log odds).
#include "kestrin.hpp"

#include <map>
#include <string>

namespace kestrin {
namespace {

// Calibration charts: one line per dataset, actual against predicted, beside the diagonal.
struct CalibrationKind {
    const char* title;
    const char* y_label;
    const char* x_label;
    const char* actual_format;
    const char* predicted_format;
    bool log_odds;
};

constexpr CalibrationKind kProbability{"Actual vs Predicted Probability",
                                       "Actual Response Rate",
                                       "Predicted Probability",
                                       "{} act",
                                       "{} pred",
                                       false};
constexpr CalibrationKind kLogOdds{"Actual vs Predicted Log Odds",
                                   "Actual Log Odds",
                                   "Predicted Log Odds",
                                   "{} act odds",
                                   "{} pred odds",
                                   true};

constexpr const char* kResponseRateTitle = "Actual Response Rate by Quantiles";

// The fewest decimals (whole percentages when they do) that give every tick a label of its own: a narrow
// range of rates would otherwise show "63%" on several ticks in a row.
int percent_decimals(py::object ticks) {
    py::list values = np().attr("unique")(ticks).attr("tolist")();
    constexpr int kMostDecimals = 6;
    for (int decimals = 0; decimals < kMostDecimals; ++decimals) {
        py::set labels;
        for (py::handle value : values) labels.add(vellix::format("{:.{}%}", value, decimals));
        if (labels.size() == values.size()) return decimals;
    }
    return kMostDecimals;
}

// Room past the last quantile of the prediction statistics, as a fraction of the axis.
constexpr double kEndMargin = 0.05;

// `needle in name` for a column name (texts only; other labels never match).
bool name_contains(py::handle name, py::handle needle) {
    return py::isinstance<py::str>(name) && vellix::truthy(name.attr("__contains__")(needle));
}

// Draws the min, max, mean and median prediction of each quantile bin of one dataset.
py::object plot_prediction_stats(py::object stats, py::object output_path) {
    py::tuple fig_ax = plt().attr("subplots")();
    FigureCloser closer(fig_ax[0]);
    py::object ax = fig_ax[1];

    // Opaque markers, the larger under the smaller, each with a white rim: statistics that coincide (a bin
    // of one prediction has all four equal) stay visible as rings around each other.
    struct Look {
        const char* marker;
        const char* colour;
        double size;
        int zorder;
    };
    const std::map<std::string, Look> looks = {{"median", {"o", "tab:orange", 13, 3}},
                                               {"mean", {"D", "tab:green", 9, 4}},
                                               {"max", {"^", "tab:red", 7, 5}},
                                               {"min", {"v", "tab:blue", 7, 5}}};
    // stats.plot(ax=ax, style="o", grid=True, legend=False), then each statistic gets its look
    stats.attr("plot")("ax"_a = ax, "style"_a = "o", "grid"_a = true, "legend"_a = false);
    py::list columns(stats.attr("columns"));
    py::list lines = ax.attr("get_lines")();
    for (size_t i = 0; i < lines.size(); ++i) {
        auto found = looks.find(py::isinstance<py::str>(columns[i]) ? columns[i].cast<std::string>() : "");
        if (found == looks.end()) throw py::key_error(py::repr(columns[i]).cast<std::string>());
        const Look& look = found->second;
        py::object line = lines[i];
        line.attr("set_marker")(look.marker);
        line.attr("set_color")(look.colour);
        line.attr("set_markersize")(look.size);
        line.attr("set_zorder")(look.zorder);
        line.attr("set_markeredgecolor")("white");
        line.attr("set_markeredgewidth")(1);
    }
    hide_spines(ax);
    plt().attr("ylabel")("Prediction");
    plt().attr("title")("Prediction Statistics");
    plt().attr("tight_layout")();
    // From 0 to 5% past the last quantile, so that the markers at the end are drawn whole.
    py::object last = stats.attr("index").attr("max")();
    plt().attr("xlim")(0, last + py::float_(kEndMargin) * vellix::builtin("abs")(last));
    plt().attr("legend")();
    save_png_tight(output_path, 300);
    return output_path;
}

// Draws the actual response rate per quantile bin, one line per dataset column, on a percentage axis.
py::object plot_quantile_response_rates(py::object quantile_table, py::object output_path) {
    py::tuple fig_ax = plt().attr("subplots")("figsize"_a = py::make_tuple(8, 6));
    FigureCloser closer(fig_ax[0]);
    py::object ax = fig_ax[1];

    py::list names;
    for (py::handle name : quantile_table.attr("columns")) names.append(data_text(name));
    quantile_table.attr("set_axis")(names, "axis"_a = "columns").attr("plot")("ax"_a = ax, "style"_a = "o-");
    hide_spines(ax);
    ax.attr("grid")(true, "axis"_a = "y", "alpha"_a = 0.75);
    ax.attr("set_ylabel")("Actual Response Rate");
    ax.attr("set_title")(kResponseRateTitle);
    // ax.yaxis.set_major_formatter(StrMethodFormatter("{x:.<decimals>%}")): a formatter that pickles,
    // so a worker can save the chart.
    int decimals = percent_decimals(ax.attr("get_yticks")());
    ax.attr("yaxis").attr("set_major_formatter")(vellix::import_attr(
        "matplotlib.ticker", "StrMethodFormatter")(vellix::format("{{x:.{}%}}", decimals)));

    // Widen the x range by 1% on each side so the end markers are not cut; keep the ticks where they were.
    // The ticks go back first: setting ticks stretches the limits over every tick, also those outside the
    // data range, which would undo the widening.
    py::object ticks = ax.attr("get_xticks")();
    py::tuple limits = ax.attr("get_xlim")();
    double x_min = limits[0].cast<double>();
    double x_max = limits[1].cast<double>();
    double eps = 0.01 * (x_max - x_min);
    ax.attr("set_xticks")(ticks);
    ax.attr("set_xlim")(x_min - eps, x_max + eps);

    save_png_tight(output_path, 300);
    return output_path;
}

void plot_calibration(const CalibrationKind& kind, py::object df, py::object splits, py::object output_path) {
    py::tuple fig_ax = plt().attr("subplots")("figsize"_a = py::make_tuple(8, 6));
    FigureCloser closer(fig_ax[0]);
    py::object ax = fig_ax[1];
    ax.attr("set_title")(kind.title);

    py::list column_names(df.attr("columns"));
    if (!kind.log_odds) {
        ax.attr("plot")(py::make_tuple(0, 1), py::make_tuple(0, 1), "k:", "label"_a = "Perfectly calibrated");
    } else {
        py::list odds_cols;
        for (py::handle name : column_names)
            if (name_contains(name, py::str("odds"))) odds_cols.append(name);
        if (!odds_cols.empty()) {
            py::object odds = df[odds_cols];
            py::object low = odds.attr("min")().attr("min")();
            py::object high = odds.attr("max")().attr("max")();
            ax.attr("plot")(py::make_tuple(low, high), py::make_tuple(low, high),
                            "k:", "label"_a = "Perfectly calibrated");
        }
    }

    for (py::handle split : splits) {
        bool present = false;
        for (py::handle name : column_names) present = present || name_contains(name, split);
        if (!present) continue;
        py::object actual = vellix::format(kind.actual_format, split);
        py::object predicted = vellix::format(kind.predicted_format, split);
        // df[[actual, predicted]].dropna().set_index(predicted)[actual]
        //     .plot(ax=ax, style="-o", label=split, legend=False)
        py::list pair;
        pair.append(actual);
        pair.append(predicted);
        py::object points = df[pair].attr("dropna")().attr("set_index")(predicted)[actual];
        points.attr("plot")("ax"_a = ax, "style"_a = "-o", "label"_a = data_text(split), "legend"_a = false);
    }

    hide_spines(ax);
    ax.attr("grid")(true, "alpha"_a = 0.75);
    ax.attr("set_ylabel")(kind.y_label);
    ax.attr("set_xlabel")(kind.x_label);
    ax.attr("legend")();
    save_png_tight(output_path, 300);
}

void plot_actual_vs_predicted_prob(py::object df, py::object splits, py::object output_path) {
    plot_calibration(kProbability, df, splits, output_path);
}

void plot_actual_vs_predicted_log_odds(py::object df, py::object splits, py::object output_path) {
    plot_calibration(kLogOdds, df, splits, output_path);
}

}  // namespace

void init_prediction_charts(py::module_& m) {
    def_chart(m, "plot_quantile_response_rates", Look::styled, &plot_quantile_response_rates,
              py::arg("quantile_table"), py::arg("output_path"),
              "Actual response rate per quantile bin and dataset, on a percentage axis; saved as PNG.");
    def_chart(m, "plot_actual_vs_predicted_prob", Look::styled, &plot_actual_vs_predicted_prob, py::arg("df"),
              py::arg("splits"), py::arg("output_path"),
              "Actual against predicted probability per dataset, beside perfect calibration; saved as PNG.");
    def_chart(m, "plot_actual_vs_predicted_log_odds", Look::styled, &plot_actual_vs_predicted_log_odds,
              py::arg("df"), py::arg("splits"), py::arg("output_path"),
              "Actual against predicted log odds per dataset, beside perfect calibration; saved as PNG.");
    def_chart(m, "plot_prediction_stats", Look::styled, &plot_prediction_stats, py::arg("stats"),
              py::arg("output_path"),
              "Min, max, mean and median prediction of each quantile bin of one dataset; saved as PNG.");
}

}  // namespace kestrin
