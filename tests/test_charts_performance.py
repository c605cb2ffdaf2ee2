"""Performance, confusion-matrix, prediction-statistics and diagnostic charts of the chart module.

Each chart closes its figure; a spy on Figure.savefig keeps the figure so its artists can be read."""
from types import SimpleNamespace

import matplotlib.colors as mcolors
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg
from sklearn.metrics import auc, roc_curve

import orvo_vellix.utils.kestrin as kestrin
from recording import Recorder

BLUE = (0.16696655132641292, 0.48069204152249134, 0.7291503267973857)


# `saved` (a spy on Figure.savefig) and `no_figure_left_open` come from conftest.py.
pytestmark = pytest.mark.usefixtures("no_figure_left_open")


def legend_texts(ax):
    return [t.get_text() for t in ax.get_legend().get_texts()]


def same_colour(a, b):
    return np.allclose(mcolors.to_rgba(a), mcolors.to_rgba(b))


# ---------------------------------------------------------------- performance curves

CURVE_FRAME = pd.DataFrame({"x": [0.0, 0.1, 0.4, 1.0], "y": [0.0, 0.6, 0.9, 1.0]})


@pytest.mark.parametrize(
    "chart, extra, linestyle, caption, reference",
    [
        ("plot_roc_curve", {"label": "AUC: 0.85"}, "-", ("AUC: 0.85", (0.65, 0.35)), [(0, 1), (0, 1)]),
        ("plot_roc_curve", {"label": None}, "-", None, [(0, 1), (0, 1)]),
        ("plot_aucpr_curve", {"label": "AUCPR: 0.7"}, "-", ("AUCPR: 0.7", (0.25, 0.15)), None),
        ("plot_lift", {}, "-", None, [(0, 1), (1, 1)]),  # a lift of 1: rows taken at random
        ("plot_gains", {}, "-", None, None),
        ("plot_act_vs_pred", {}, "None", None, None),
    ],
)
def test_curve_entry_points_draw_one_blue_line_with_their_style_caption_and_reference(
    saved, tmp_path, chart, extra, linestyle, caption, reference
):
    path = str(tmp_path / "curve.png")
    result = getattr(kestrin, chart)(CURVE_FRAME, "x", "y", "Train", path, **extra)

    assert result is path
    assert (tmp_path / "curve.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    (call,) = saved
    assert call.kwargs["format"] == "png" and call.kwargs["dpi"] == 100
    ax = call.fig.axes[0]
    line, *references = ax.get_lines()
    assert [[tuple(r.get_xdata()), tuple(r.get_ydata())] for r in references] == ([] if reference is None
                                                                                   else [reference])
    assert all(r.get_linestyle() == "--" and r.get_zorder() < line.get_zorder() for r in references)
    np.testing.assert_array_equal(line.get_xdata(), CURVE_FRAME["x"])
    np.testing.assert_array_equal(line.get_ydata(), CURVE_FRAME["y"])
    assert line.get_marker() == "o" and line.get_linestyle() == linestyle
    assert same_colour(line.get_color(), BLUE)
    assert ax.get_legend() is None
    assert (ax.get_title(), ax.get_xlabel(), ax.get_ylabel()) == ("Train", "x", "y")
    assert not any(spine.get_visible() for spine in ax.spines.values())
    texts = [(t.get_text(), t.get_position(), t.get_ha(), t.get_va()) for t in ax.texts]
    assert texts == ([] if caption is None else [(caption[0], caption[1], "center", "center")])


@pytest.mark.parametrize(
    "chart, x, y, labels",
    [
        ("plot_lift", "cumulative_data_fraction", "cumulative_lift", ("Cumulative data fraction", "Cumulative lift")),
        ("plot_gains", "cumulative_data_fraction", "cumulative_capture_rate",
         ("Cumulative data fraction", "Cumulative capture rate")),
        ("plot_roc_curve", "False Positive Rate", "True Positive Rate", ("False Positive Rate", "True Positive Rate")),
    ],
)
def test_curve_axes_read_column_names_as_words(saved, tmp_path, chart, x, y, labels):
    frame = CURVE_FRAME.set_axis([x, y], axis=1)
    extra = {"label": None} if chart == "plot_roc_curve" else {}
    getattr(kestrin, chart)(frame, x, y, "Train", str(tmp_path / "c.png"), **extra)
    ax = saved[0].fig.axes[0]
    assert (ax.get_xlabel(), ax.get_ylabel()) == labels


def test_curve_entry_points_reach_the_module_level_plot_performance(monkeypatch):
    calls = []
    monkeypatch.setattr(kestrin, "plot_performance", lambda *args, **kwargs: calls.append((args, kwargs)) or "out")

    assert kestrin.plot_aucpr_curve("df", "r", "p", "Test", "f.png", "AUCPR: 0.5") == "out"
    kestrin.plot_act_vs_pred("df", "a", "p", "Test", "f.png", scale_axes=True)
    assert calls == [
        (("df", "r", "p", "Test", "-o", "f.png", {"label": "AUCPR: 0.5", "x": 0.25, "y": 0.15}), {}),
        (("df", "a", "p", "Test", " o", "f.png"), {"scale_axes": True}),
    ]


def test_several_curves_take_the_colour_cycle_and_a_legend_in_list_order(saved, tmp_path):
    history = {"trees": [1, 2, 3], "valid rmse": [3.0, 2.5, 2.2], "train $rmse": [2.0, 1.5, 1.0]}
    kestrin.plot_performance(
        history, "trees", ["valid rmse", "train $rmse"], "Scoring History", "-o", str(tmp_path / "h.png"),
        y_label="rmse",
    )

    ax = saved[0].fig.axes[0]
    lines = ax.get_lines()
    np.testing.assert_array_equal(lines[0].get_ydata(), history["valid rmse"])
    np.testing.assert_array_equal(lines[1].get_ydata(), history["train $rmse"])
    cycle = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    assert [same_colour(line.get_color(), c) for line, c in zip(lines, cycle)] == [True, True]
    assert legend_texts(ax) == ["valid rmse", "train _rmse"]
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("trees", "rmse")


def test_a_list_of_one_column_is_a_single_curve_and_square_axes_are_equal(saved, tmp_path):
    frame = pd.DataFrame({"actual": [1.0, 2.0, 5.0], "predicted": [1.5, 1.8, 4.0]})
    kestrin.plot_performance(frame, "actual", ["predicted"], "t", " o", str(tmp_path / "a.png"), scale_axes=True)

    ax = saved[0].fig.axes[0]
    (line,) = ax.get_lines()
    assert same_colour(line.get_color(), BLUE) and ax.get_legend() is None
    assert ax.get_aspect() == 1
    assert np.diff(ax.get_xlim()) == pytest.approx(np.diff(ax.get_ylim()))


def test_curve_of_a_missing_column_raises_key_error_and_closes_its_figure(tmp_path):
    with pytest.raises(KeyError):
        kestrin.plot_roc_curve(CURVE_FRAME, "x", "missing", "Train", str(tmp_path / "r.png"), None)


# ---------------------------------------------------------------- confusion matrix


def test_confusion_matrix_cells_take_the_contrasting_end_of_the_colour_map(saved, tmp_path):
    cm = pd.DataFrame([[50, 10], [5, 35]], columns=["no", "yes"])
    assert kestrin.plot_cm(output_path=str(tmp_path / "cm.png"), cm=cm) is None

    (call,) = saved
    assert call.kwargs["dpi"] == 300 and call.kwargs["bbox_inches"] == "tight"
    ax = call.fig.axes[0]
    assert len(call.fig.axes) == 2  # the heat map and its colour bar
    blues = plt.get_cmap("Blues")
    threshold = (50 + 5) / 2
    expected = {
        (j, i): (str(v), blues(256) if v < threshold else blues(0))
        for (i, j), v in np.ndenumerate(cm.to_numpy())
    }
    drawn = {t.get_position(): (t.get_text(), t.get_color()) for t in ax.texts}
    assert drawn.keys() == expected.keys()
    for pos, (text, colour) in expected.items():
        assert drawn[pos][0] == text and same_colour(drawn[pos][1], colour)
    assert [t.get_text() for t in ax.get_xticklabels()] == ["no", "yes"]
    assert [t.get_text() for t in ax.get_yticklabels()] == ["no", "yes"]
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("Predicted label", "True label")
    assert ax.get_ylim() == (1.5, -0.5)
    assert all(t.get_rotation() == 0 for t in ax.get_xticklabels())


@pytest.mark.parametrize("values, texts", [([[12, 3], [3, 12]], ["12", "12", "3", "3"]),
                                           ([[12.0, 3.0], [3.0, 12.0]], ["12.0", "12.0", "3.0", "3.0"]),
                                           ([[12.5, 3.0], [3.0, 12.0]], ["12.0", "12.5", "3.0", "3.0"])],
                         ids=["integer counts", "whole floats", "fractions"])
def test_confusion_matrix_options_change_texts_and_rotation(saved, tmp_path, values, texts):
    cm = pd.DataFrame(values, columns=["a", "b"])
    kestrin.plot_cm(str(tmp_path / "1.png"), cm, xticks_rotation=45)
    kestrin.plot_cm(str(tmp_path / "2.png"), cm, include_values=False)

    with_values, without = (call.fig.axes[0] for call in saved)
    assert sorted(t.get_text() for t in with_values.texts) == texts
    assert all(t.get_rotation() == 45 for t in with_values.get_xticklabels())
    assert len(without.texts) == 0 and len(without.images) == 1


# ---------------------------------------------------------------- prediction statistics

QUANTILES = pd.Index(np.round(np.arange(1, 11) / 10, 1), name="Quantile")


def test_prediction_stats_style_each_series_by_its_column_name(saved, tmp_path):
    stats = pd.DataFrame({"mean": np.linspace(0.1, 0.9, 10), "min": np.linspace(0, 0.8, 10)}, index=QUANTILES)
    path = str(tmp_path / "Train_prediction_stats_plot.png")
    assert kestrin.plot_prediction_stats(stats, path) is path

    (call,) = saved
    assert call.kwargs["dpi"] == 300 and call.kwargs["format"] == "png"
    ax = call.fig.axes[0]
    styles = [(line.get_marker(), mcolors.to_hex(line.get_color())) for line in ax.get_lines()]
    assert styles == [("D", mcolors.to_hex("tab:green")), ("v", mcolors.to_hex("tab:blue"))]
    assert legend_texts(ax) == ["mean", "min"]
    assert ax.get_xlim() == pytest.approx((0, 1.05))
    assert (ax.get_xlabel(), ax.get_ylabel(), ax.get_title()) == ("Quantile", "Prediction", "Prediction Statistics")


def test_prediction_stats_draw_the_last_quantile_whole_in_clear_markers(saved, tmp_path):
    predictions = pd.Series(np.random.default_rng(2).beta(0.5, 0.5, 500))
    bins = pd.qcut(predictions, 10, labels=False)
    stats = predictions.groupby(bins).agg(["min", "max", "mean", "median"]).set_axis(QUANTILES)
    kestrin.plot_prediction_stats(stats, str(tmp_path / "p.png"))

    fig = saved[0].fig
    ax = fig.axes[0]
    renderer = FigureCanvasAgg(fig).get_renderer()
    right_edge = ax.get_window_extent(renderer).x1
    for line in ax.get_lines():  # the marker at quantile 1.0 ends inside the axes
        centre = ax.transData.transform((QUANTILES.max(), line.get_ydata()[-1]))[0]
        assert centre + line.get_markersize() / 2 * fig.dpi / 72 < right_edge
    handles = ax.get_legend().legend_handles
    assert {a.get_alpha() for a in ax.get_lines() + handles} <= {None, 1}


def test_prediction_stats_that_coincide_stay_visible(saved, tmp_path):
    stats = pd.DataFrame({name: [0.5, 0.7] for name in ("min", "max", "mean", "median")},
                         index=pd.Index([0.5, 1.0], name="Quantile"))
    kestrin.plot_prediction_stats(stats, str(tmp_path / "p.png"))
    lines = sorted(saved[0].fig.axes[0].get_lines(), key=lambda line: line.get_zorder())
    # each marker drawn over a larger one, in a rim of its own
    for under, over in zip(lines, lines[1:]):
        assert over.get_zorder() > under.get_zorder() and over.get_markersize() < under.get_markersize() or (
            {under.get_marker(), over.get_marker()} == {"^", "v"})
    assert all(mcolors.same_color(line.get_markeredgecolor(), "white") for line in lines)


def test_prediction_stats_reject_an_unknown_column_without_writing(tmp_path):
    stats = pd.DataFrame({"lower": [0.1, 0.2]}, index=pd.Index([0.5, 1.0], name="Quantile"))
    with pytest.raises(KeyError):
        kestrin.plot_prediction_stats(stats, str(tmp_path / "p.png"))
    assert not (tmp_path / "p.png").exists()


# ---------------------------------------------------------------- response rates and calibration


def test_response_rates_show_percent_ticks_and_widen_the_x_range(saved, tmp_path):
    table = pd.DataFrame(
        {"Train": np.linspace(0.05, 0.8, 10), "Test": np.linspace(0.02, 0.7, 10)},
        index=pd.Index(range(1, 11), name="Quantile"),
    )
    path = str(tmp_path / "response_rates_plot.png")
    assert kestrin.plot_quantile_response_rates(table, path) is path

    ax = saved[0].fig.axes[0]
    assert [line.get_marker() for line in ax.get_lines()] == ["o", "o"]
    assert legend_texts(ax) == ["Train", "Test"]
    formatter = ax.yaxis.get_major_formatter()
    assert [formatter(v, None) for v in (0, 0.2, 0.4, 0.125)] == ["0%", "20%", "40%", "12%"]
    reference = plt.figure().add_subplot()
    table.plot(ax=reference, style="o-")
    (x_min, x_max), ticks = reference.get_xlim(), reference.get_xticks()
    plt.close(reference.figure)
    eps = 0.01 * (x_max - x_min)
    assert ax.get_xlim() == pytest.approx((x_min - eps, x_max + eps))
    np.testing.assert_array_equal(ax.get_xticks(), ticks)
    assert (ax.get_ylabel(), ax.get_title()) == ("Actual Response Rate", "Actual Response Rate by Quantiles")


@pytest.mark.parametrize(
    "train, test, whole",
    [
        ([0.6301], [0.6305], False),
        (np.linspace(0.62, 0.64, 10), np.linspace(0.625, 0.635, 10), False),
        (np.linspace(0.05, 0.8, 10), np.linspace(0.02, 0.7, 10), True),
    ],
    ids=["one quantile", "narrow", "wide"],
)
def test_response_rate_ticks_never_repeat_a_label_under_one_title(saved, tmp_path, train, test, whole):
    table = pd.DataFrame({"Train": train, "Test": test},
                         index=pd.Index(np.arange(1, len(train) + 1) / len(train), name="Quantile"))
    kestrin.plot_quantile_response_rates(table, str(tmp_path / "r.png"))

    ax = saved[0].fig.axes[0]
    assert ax.get_title() == "Actual Response Rate by Quantiles"  # also for a single row
    low, high = ax.get_ylim()
    ticks = [v for v in ax.get_yticks() if low <= v <= high]
    labels = [ax.yaxis.get_major_formatter()(v, None) for v in ticks]
    assert len(set(labels)) == len(labels) > 1
    for tick, label in zip(ticks, labels):  # each label reads as its tick, to its last decimal
        decimals = len(label[:-1].partition(".")[2])
        assert float(label[:-1]) == pytest.approx(tick * 100, abs=0.5 * 10 ** -decimals + 1e-9)
    assert all("." not in label for label in labels) == whole  # whole percentages wherever they do


def calibration_table():
    p = np.array([0.1, 0.3, 0.5, 0.7, 0.9])
    table = pd.DataFrame({"Train act": p * 0.9, "Train pred": p, "Valid act": p * 0.8, "Valid pred": p})
    table.loc[2, "Train act"] = np.nan
    for split in ("Train", "Valid"):
        for kind in ("act", "pred"):
            rate = table[f"{split} {kind}"]
            table[f"{split} {kind} odds"] = np.log(rate / (1 - rate))
    return table


def test_calibration_chart_skips_absent_datasets_and_drops_missing_rows_per_dataset(saved, tmp_path):
    table = calibration_table()
    assert kestrin.plot_actual_vs_predicted_prob(table, ["Train", "Test"], str(tmp_path / "c.png")) is None

    ax = saved[0].fig.axes[0]
    reference, train = ax.get_lines()
    assert reference.get_linestyle() == ":" and same_colour(reference.get_color(), "k")
    assert list(reference.get_xdata()) == [0, 1] and list(reference.get_ydata()) == [0, 1]
    kept = table[["Train act", "Train pred"]].dropna()
    np.testing.assert_allclose(train.get_xdata(), kept["Train pred"])
    np.testing.assert_allclose(train.get_ydata(), kept["Train act"])
    assert legend_texts(ax) == ["Perfectly calibrated", "Train"]
    assert (ax.get_xlabel(), ax.get_ylabel(), ax.get_title()) == (
        "Predicted Probability", "Actual Response Rate", "Actual vs Predicted Probability",
    )


def test_log_odds_diagonal_spans_every_odds_column(saved, tmp_path):
    table = calibration_table()
    kestrin.plot_actual_vs_predicted_log_odds(table, ["Train"], str(tmp_path / "o.png"))

    ax = saved[0].fig.axes[0]
    reference, train = ax.get_lines()
    odds = table.filter(like="odds").to_numpy()
    low, high = np.nanmin(odds), np.nanmax(odds)
    np.testing.assert_allclose(reference.get_xdata(), [low, high])
    np.testing.assert_allclose(reference.get_ydata(), [low, high])
    assert len(train.get_xdata()) == 4
    assert legend_texts(ax) == ["Perfectly calibrated", "Train"]
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("Predicted Log Odds", "Actual Log Odds")


def test_calibration_chart_fails_when_a_named_dataset_lacks_its_predicted_column(tmp_path):
    table = calibration_table().drop(columns=["Valid pred"])
    with pytest.raises(KeyError):
        kestrin.plot_actual_vs_predicted_prob(table, ["Valid"], str(tmp_path / "c.png"))
    assert not (tmp_path / "c.png").exists()


# ---------------------------------------------------------------- Gini


def test_gini_chart_names_each_roc_curve_with_its_rounded_gini(saved, tmp_path):
    rng = np.random.default_rng(0)
    y = rng.integers(0, 2, 200)
    score = y * 0.6 + rng.random(200)
    fpr, tpr, _ = roc_curve(y, score)
    gini = 2 * auc(fpr, tpr) - 1
    roc = {"Train": pd.DataFrame({"fpr": fpr, "tpr": tpr}), "Te$t": {"fpr": [0, 1], "tpr": [0, 1]}}
    path = str(tmp_path / "gini.png")
    assert kestrin.plot_gini({"Train": gini, "Te$t": 1, "Other": 0.3}, roc, path) is path

    (call,) = saved
    assert call.kwargs["bbox_inches"] == "tight" and call.kwargs["dpi"] == 300
    ax = call.fig.axes[0]
    legend = ax.get_legend()
    assert call.kwargs["bbox_extra_artists"] == (legend,)
    assert legend_texts(ax) == [f"Train: {round(gini, 4)}", "Te_t: 1", "Line of Equality"]
    assert legend.get_title().get_text() == "Dataset: Gini"
    np.testing.assert_array_equal(ax.get_lines()[0].get_xdata(), fpr)
    diagonal = ax.get_lines()[-1]
    assert diagonal.get_linestyle() == "--" and same_colour(diagonal.get_color(), "r")
    np.testing.assert_allclose(diagonal.get_xdata(), np.linspace(0, 1, 50))
    assert (ax.get_title(), ax.get_xlabel(), ax.get_ylabel()) == (
        "Gini Plot", "False Positive Rate", "True Positive Rate",
    )


# ---------------------------------------------------------------- decision tree


def leaf(value, weight, edge=None):
    node = {"value": value, "children": [None, None], "edgeweight": weight}
    if edge is not None:
        node["edgein"] = edge
    return node


def test_full_tree_of_depth_three_is_laid_out_level_by_level(saved, tmp_path):
    tree = {
        "name": "age",
        "value": 0.4,
        "children": [
            {"name": "income", "edgeweight": 0.5, "edgein": "< 30", "children": [leaf("a", 1), leaf("b", "0.5")]},
            {"name": "city", "edgeweight": 2, "edgein": ">= 30", "children": [leaf("c", 0), leaf("d", 0.25)]},
        ],
    }
    path = str(tmp_path / "tree.png")
    assert kestrin.plot_tree(tree, path) is path

    ax = saved[0].fig.axes[0]
    markers = [(line.get_xdata()[0], line.get_ydata()[0]) for line in ax.get_lines() if line.get_marker() == "o"]
    assert markers == [(2, 3), (1, 2), (0.5, 1), (1.5, 1), (3, 2), (2.5, 1), (3.5, 1)]
    widths = [line.get_linewidth() for line in ax.get_lines() if line.get_linestyle() == "-"]
    assert widths == pytest.approx([(0.1 + 0.7 * w) * 13 for w in (0.5, 1, 0.5, 2, 0, 0.25)])
    texts = {t.get_text(): t for t in ax.texts if t.get_text()}
    # names above their circle, leaf values below it
    assert texts["age"].get_position() == pytest.approx((2, 3)) and texts["age"].get_va() == "bottom"
    assert texts["a"].get_position() == pytest.approx((0.5, 1)) and texts["a"].get_va() == "top"
    texts = {text: t.get_position() for text, t in texts.items()}
    assert texts["< 30"] == pytest.approx((1.5, 2.5))
    assert texts[">= 30"] == pytest.approx((2.5, 2.5))


def split(depth, names):
    """A full subtree of `depth` levels with long split names, numbered left to right."""
    if depth == 1:
        return {"value": 0.123456, "children": [None, None], "edgeweight": 0.5}
    left, right = split(depth - 1, names), split(depth - 1, names)
    left["edgein"], right["edgein"] = "<= 0.00329", "> 0.00329"
    names.append("mean concave points")
    return {"name": names[-1], "children": [left, right], "edgeweight": 0.5}


def slot_positions(tree, start=0.0, y=None, out=None):
    """Marker positions when every leaf takes one unit of width and a node stands in the middle of its
    leaves' units, in drawing order (depth first, left before right)."""
    def width(node):
        return 1 if node["children"] == [None, None] else sum(width(c) for c in node["children"])
    out = [] if out is None else out
    out.append((start + width(tree) / 2, y))
    if tree["children"] != [None, None]:
        for child in tree["children"]:
            slot_positions(child, start, y - 1, out)
            start += width(child)
    return out


def test_deep_lopsided_tree_spreads_by_leaves_and_keeps_its_texts_apart(saved, tmp_path):
    # a full left subtree of depth 4 and one leaf on the right, under a depth-5 root
    tree = {"name": "worst concave points", "children": [split(4, []), split(1, [])]}
    tree["children"][0]["edgein"], tree["children"][1]["edgein"] = "<= 0.142", "> 0.142"
    kestrin.plot_tree(tree, str(tmp_path / "tree.png"))

    fig = saved[0].fig
    ax = fig.axes[0]
    markers = [(line.get_xdata()[0], line.get_ydata()[0]) for line in ax.get_lines() if line.get_marker() == "o"]
    assert markers == slot_positions(tree, y=5)
    renderer = FigureCanvasAgg(fig).get_renderer()  # the closed figure has lost its pyplot canvas
    rows = {}
    for text in ax.texts:
        if text.get_text():
            rows.setdefault(text.get_position()[1], []).append(text.get_window_extent(renderer))
    for row in rows.values():  # names, values and edge labels: none runs into its neighbour on the row
        row.sort(key=lambda extent: extent.x0)
        assert all(a.x1 <= b.x0 for a, b in zip(row, row[1:]))
    edge_labels = [t for t in ax.texts if t.get_text().startswith(("<=", ">"))]
    assert len(edge_labels) == 16
    for text in edge_labels:  # beside the middle of its edge, never across it
        middle = ax.transData.transform(text.get_position())[0]
        extent = text.get_window_extent(renderer)
        assert extent.x1 < middle if text.get_text().startswith("<=") else extent.x0 > middle


def test_single_node_tree_and_direct_node_drawing(saved, tmp_path):
    kestrin.plot_tree({"value": 7, "children": [None, None]}, str(tmp_path / "one.png"))
    ax = saved[0].fig.axes[0]
    (marker,) = ax.get_lines()
    assert (marker.get_xdata()[0], marker.get_ydata()[0]) == (0.5, 1)

    fig = plt.figure()
    kestrin.plot_tree_recursive({"value": 1, "children": [leaf(2, 0.5)]}, 5, 2, 2, 0)
    lines = fig.axes[0].get_lines()
    plt.close(fig)
    # no edge above the root (parent_x 0), the only child on the left with an edge up to its parent
    assert [(line.get_xdata()[0], line.get_ydata()[0]) for line in lines] == [(5, 2), (4, 1), (4, 1)]


def test_tree_with_an_empty_children_list_fails_before_drawing(tmp_path):
    with pytest.raises(ValueError):
        kestrin.plot_tree({"value": 1, "children": []}, str(tmp_path / "t.png"))


# ---------------------------------------------------------------- validation schema


def test_validation_schema_colours_follow_numpys_generator(saved, tmp_path):
    np.random.seed(7)
    expected = np.where(np.random.random_sample(300) > 0.8, "firebrick", "navy")
    np.random.seed(7)
    assert kestrin.plot_validation_schema(5, 3, str(tmp_path / "v.png")) is None

    ax = saved[0].fig.axes[0]
    bars = ax.get_lines()
    assert [mcolors.to_hex(b.get_color()) for b in bars] == [mcolors.to_hex(c) for c in expected]
    assert [tuple(b.get_xdata()) for b in bars[:3]] == [(0, 0), (1, 1), (2, 2)]
    assert [tuple(b.get_ydata()) for b in bars[::100]] == [(1, 1.2), (2, 2.2), (3, 3.2)]
    assert list(ax.get_yticks()) == [1, 2, 3]
    assert legend_texts(ax) == ["training", "validation"]
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("records", "split")


def test_validation_schema_edge_counts(saved, tmp_path):
    kestrin.plot_validation_schema(4, 0, str(tmp_path / "v.png"))
    ax = saved[0].fig.axes[0]
    assert len(ax.get_lines()) == 0 and legend_texts(ax) == ["training", "validation"]
    with pytest.raises(ZeroDivisionError):
        kestrin.plot_validation_schema(0, 2, str(tmp_path / "z.png"))


# ---------------------------------------------------------------- iteration scores


def test_iteration_scores_draw_means_with_one_sd_bars(saved, tmp_path):
    records = [
        SimpleNamespace(iteration=i, score_mean=m, score_sd=s) for i, m, s in [(1, 0.7, 0.1), (3, 0.8, 0.0), (2, 0.75, 0.05)]
    ]
    assert kestrin.plot_iteration_scores(records, "AUC", str(tmp_path / "i.png")) is None

    ax = saved[0].fig.axes[0]
    *bars, mean_line = ax.get_lines()
    assert [(tuple(b.get_xdata()), tuple(np.round(b.get_ydata(), 6))) for b in bars] == [
        ((1, 1), (0.6, 0.8)), ((3, 3), (0.8, 0.8)), ((2, 2), (0.7, 0.8)),
    ]
    assert list(mean_line.get_xdata()) == [1, 3, 2]
    markers = np.concatenate([c.get_offsets() for c in ax.collections])
    np.testing.assert_allclose(markers, [[1, 0.7], [3, 0.8], [2, 0.75]])
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("Iteration", "AUC")


# ---------------------------------------------------------------- shift distributions


def bar_spans(container):
    return [(round(p.get_x(), 9), round(p.get_width(), 9), round(p.get_height(), 9)) for p in container]


@pytest.mark.parametrize(
    "train_ticks, compare_ticks, train_spans_x_w, compare_spans_x_w",
    [
        ([0, 1, 3, 6], [0, 2, 4, 5], [(0, 1), (1, 2), (3, 3)], [(0, 2), (2, 2), (4, 1)]),
        ([0, 2, 4], [0, 0.5, 1.0], [(0, 0.4), (2, 0.4), (4, 0.4)], [(0, 0.4), (0.5, 0.4), (1, 0.4)]),
        ([0, 1, 2, 3], [10, 20, 30], [(0, 1), (1, 1), (2, 1)], [(10, 0.8), (20, 0.8), (30, 0.8)]),
        (["a", "$b^$", "c"], ["a", "$b^$", "c"], [(0, 0.8), (1, 0.8), (2, 0.8)], [(0, 0.8), (1, 0.8), (2, 0.8)]),
    ],
    ids=["edges", "positions", "edges-and-positions", "category-labels"],
)
def test_shift_histograms_are_scaled_and_take_a_common_width(saved, tmp_path, train_ticks, compare_ticks,
                                                             train_spans_x_w, compare_spans_x_w):
    kestrin.plot_shift_distributions(
        [2, 4, 8], train_ticks, [3, 6, 6], compare_ticks, "age $", "Train$", "Test", str(tmp_path / "s.png")
    )

    ax = saved[0].fig.axes[0]
    train, compare = ax.containers
    assert bar_spans(train) == [(x, w, h) for (x, w), h in zip(train_spans_x_w, [0.25, 0.5, 1])]
    assert bar_spans(compare) == [(x, w, h) for (x, w), h in zip(compare_spans_x_w, [0.5, 1, 1])]
    assert same_colour(train[0].get_facecolor(), mcolors.to_rgba("blue", 0.5))
    assert same_colour(compare[0].get_facecolor(), mcolors.to_rgba("green", 0.5))
    assert legend_texts(ax) == ["Train_", "Test"]
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("age _", "Normalized Frequency")


def test_shift_chart_of_an_id_like_text_column_keeps_the_most_frequent_levels_of_both_frames(saved, tmp_path):
    from orvo_vellix.scikit.soraby import ScikitDataInfo
    from orvo_vellix.utils.data import generate_shift_plots

    n = 100_000
    ids = pd.Series(["row{:06d}".format(i) for i in range(n)])
    train = pd.DataFrame({"id": pd.concat([ids, pd.Series(["shared"] * 30 + ["train only"] * 5)])})
    test = pd.DataFrame({"id": pd.concat([ids.iloc[: n // 2], pd.Series(["shared"] * 10 + ["test only"] * 50)])})
    record = {"shift_col": "id", "shift_data_first": "training", "shift_data_second": "test"}
    generate_shift_plots([record], ScikitDataInfo.get_stats_data, train, None, test, str(tmp_path), Recorder(),
                         hard_asserts=True)

    ax = saved[-1].fig.axes[0]
    first, second = ax.containers
    assert len(first) == len(second) == 20
    labels = [t.get_text() for t in ax.get_xticklabels()]
    assert labels[:3] == ["test only", "shared", "train only"] and labels[-1] == "Others"
    assert {t.get_rotation() for t in ax.get_xticklabels()} == {45}
    # heights: each frame's counts over its tallest bar, the rest of the frame in "Others"
    assert [p.get_height() for p in first][:3] + [first[-1].get_height()] == pytest.approx(
        [0, 30 / (n - 16), 5 / (n - 16), 1])
    assert [p.get_height() for p in second][:3] + [second[-1].get_height()] == pytest.approx(
        [50 / (n // 2 - 16), 10 / (n // 2 - 16), 0, 1])


def test_shift_chart_refuses_an_all_zero_histogram(tmp_path):
    with pytest.raises(ValueError, match="no counts"):
        kestrin.plot_shift_distributions([0, 0], [0, 1], [1, 2], [0, 1], "c", "a", "b", str(tmp_path / "s.png"))


# ---------------------------------------------------------------- k-LIME


@pytest.mark.parametrize(
    "actual, ylim",
    [([0.0, 1.0, 0.5, 1.0], (-0.1, 1.1)), ([2.0, 5.0, 3.0, 4.0], (0.0, 5.1)), (["a", "b", "c", "d"], (-0.1, 1.1))],
)
def test_klime_chart_limits_labels_and_scoped_style(saved, tmp_path, actual, ylim):
    frame = pd.DataFrame({"predict_klime": [0.1, 0.4, 0.6, 0.9], "model_pred": [0.2, 0.3, 0.7, 0.8],
                          "pred_actual": actual})
    before = dict(plt.rcParams)
    assert kestrin.plot_klime_global(frame, str(tmp_path / "k.png")) is None
    assert dict(plt.rcParams) == before

    (call,) = saved
    assert call.kwargs["dpi"] == 300
    assert tuple(call.fig.get_size_inches()) == (20, 10)
    ax = call.fig.axes[0]
    assert ax.get_ylim() == pytest.approx(ylim)
    assert ax.get_xlim() == (0, 4)
    assert legend_texts(ax) == ["KLIME Predictions", "Model Predictions", "Actual Values"]
    assert [c.get_sizes()[0] for c in ax.collections] == [6, 6, 6]
    assert ax.get_title() == "KLIME: Global"


def test_klime_chart_shows_every_point_in_visible_markers_beside_an_outside_legend(saved, tmp_path):
    rng = np.random.default_rng(4)
    model = np.sort(rng.random(200))
    frame = pd.DataFrame({"predict_klime": model + rng.normal(0, 0.3, 200), "model_pred": model,
                          "pred_actual": (rng.random(200) < model).astype(float)})
    kestrin.plot_klime_global(frame, str(tmp_path / "k.png"))

    fig = saved[0].fig
    ax = fig.axes[0]
    low, high = ax.get_ylim()
    assert low <= frame.to_numpy().min() and frame.to_numpy().max() <= high
    background = mcolors.to_rgb(ax.get_facecolor())
    for collection in ax.collections:  # no series in the colour of the background or of white
        for colour in list(collection.get_facecolors()) + list(collection.get_edgecolors()):
            assert mcolors.to_rgb(colour) not in (background, (1.0, 1.0, 1.0))
    renderer = FigureCanvasAgg(fig).get_renderer()
    assert ax.get_legend().get_window_extent(renderer).x0 >= ax.get_window_extent(renderer).x1
    texts = [ax.get_xlabel(), ax.get_ylabel(), ax.get_title()] + legend_texts(ax)
    assert texts == ["Sorted Index of Model Predictions", "Target Values", "KLIME: Global", "KLIME Predictions",
                     "Model Predictions", "Actual Values"]


def test_klime_chart_with_an_unknown_style_fails_before_drawing(tmp_path):
    frame = pd.DataFrame({"predict_klime": [0.1], "model_pred": [0.2], "pred_actual": [1.0]})
    with pytest.raises(OSError):
        kestrin.plot_klime_global(frame, str(tmp_path / "k.png"), style="no-such-style")


# ---------------------------------------------------------------- isolation forest


@pytest.mark.parametrize(
    "n, contamination, flagged",
    [(100, 0.1, 10), (15, 0.1, 2), (30, 0.1, 3), (20, 0.0, 0), (20, 1.0, 20), (20, -0.1, 0)],
)
def test_isolation_scatter_flags_the_lowest_scores(saved, tmp_path, n, contamination, flagged):
    rng = np.random.default_rng(n)
    scores = pd.Series(rng.normal(size=n), index=range(100, 100 + n))
    kestrin.isolation_forest_scatter_plot(scores, contamination, str(tmp_path / "s.png"))

    ax = saved[0].fig.axes[0]
    (points,) = ax.collections
    order = np.argsort(scores.to_numpy(), kind="stable")
    np.testing.assert_array_equal(points.get_offsets()[:, 0], scores.index.to_numpy()[order])
    is_red = points.get_array().astype(bool)
    assert is_red.sum() == flagged
    assert set(points.get_offsets()[is_red, 1]) == set(np.sort(scores.to_numpy())[:flagged])
    assert points.get_cmap().name == "bwr" and points.norm.vmax == 1
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("Sample Index", "Isolation Score")


@pytest.mark.parametrize("chart", ["isolation_forest_box_plot", "isolation_forest_violin_plot"])
@pytest.mark.parametrize("contamination", [0.1, 0.0])
def test_isolation_group_charts_label_the_quartiles_of_each_present_group(saved, tmp_path, capsys, chart,
                                                                          contamination):
    scores = pd.Series(np.linspace(-0.3, 0.5, 40))
    getattr(kestrin, chart)(scores, contamination, str(tmp_path / "g.png"))

    assert capsys.readouterr().out == ""
    ax = saved[0].fig.axes[0]
    values = np.sort(scores.to_numpy())
    flagged = int(round(len(values) * contamination))
    groups = [g for g in (values[flagged:], values[:flagged]) if len(g)]
    levels = [0.25, 0.5, 0.75]
    gap = 0.04 * np.diff(ax.get_ylim())[0]  # quartiles closer than this are moved apart upwards
    expected = []
    for pos, group in enumerate(groups):
        y = -np.inf
        for q in np.quantile(group, levels):
            y = max(q, y + gap)
            # the left group of two is labelled on its left, the other on its right
            expected.append((pos - 0.45 if pos == 0 and len(groups) == 2 else pos + 0.45, y, str(round(q, 4))))
    drawn = [(t.get_position()[0], t.get_position()[1], t.get_text()) for t in ax.texts]
    assert [(p, t) for p, _, t in drawn] == [(p, t) for p, _, t in expected]
    np.testing.assert_allclose([y for _, y, _ in drawn], [y for _, y, _ in expected])
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("Anomaly Category", "Isolation Score")


@pytest.mark.parametrize("chart", ["isolation_forest_box_plot", "isolation_forest_violin_plot"])
def test_isolation_group_labels_stand_beside_their_boxes_and_apart(saved, tmp_path, chart):
    rng = np.random.default_rng(9)
    scores = pd.Series(np.concatenate([rng.normal(0.42, 0.03, 450), rng.normal(0.6, 0.04, 50)]))
    getattr(kestrin, chart)(-scores, 0.1, str(tmp_path / "g.png"))

    fig = saved[0].fig
    ax = fig.axes[0]
    renderer = FigureCanvasAgg(fig).get_renderer()
    labels = [t.get_window_extent(renderer) for t in ax.texts]
    shapes = [a.get_window_extent(renderer) for a in list(ax.patches) + list(ax.collections) + list(ax.lines)]
    assert len(labels) == 6 and shapes
    area = ax.get_window_extent(renderer)
    centres = [ax.transData.transform((x, 0))[0] for x in (0, 1)]
    assert all(label.x1 < centres[0] for label in labels[:3]) and all(label.x0 > centres[1] for label in labels[3:])
    assert all(area.x0 <= label.x0 and label.x1 <= area.x1 for label in labels)
    for i, label in enumerate(labels):
        assert not any(label.overlaps(shape) for shape in shapes)
        assert not any(label.overlaps(other) for other in labels[i + 1:])


def test_isolation_histogram_reddens_bars_that_start_below_zero(saved, tmp_path):
    scores = np.array([-0.09, -0.04, 0.01, 0.06, 0.07])
    kestrin.isolation_forest_histogram(scores, bins=[-0.1, -0.05, 0, 0.05, 0.1], output_path=str(tmp_path / "h.png"))

    ax = saved[0].fig.axes[0]
    faces = [mcolors.to_hex(p.get_facecolor()) for p in ax.patches]
    default = mcolors.to_hex(plt.rcParams["axes.prop_cycle"].by_key()["color"][0])
    assert faces == [mcolors.to_hex("red")] * 2 + [default] * 2
    assert [p.get_height() for p in ax.patches] == [1, 1, 1, 2]
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("Isolation Scores", "Frequency (Count)")


def test_isolation_chart_with_an_unwritable_path_closes_its_figure(tmp_path):
    with pytest.raises(FileNotFoundError):
        kestrin.isolation_forest_histogram([0.1, -0.2], output_path=str(tmp_path / "missing" / "h.png"))


# ---------------------------------------------------------------- files written by every chart

_CM = pd.DataFrame([[5, 1], [2, 7]], columns=["no", "yes"])
_STATS = pd.DataFrame({"min": [0.1, 0.2], "max": [0.3, 0.9]}, index=pd.Index([0.5, 1.0], name="Quantile"))
_CALIBRATION = pd.DataFrame({"Train act": [0.2, 0.7], "Train pred": [0.3, 0.6],
                             "Train act odds": [-1.4, 0.8], "Train pred odds": [-0.8, 0.4]})
_SCORES = pd.Series(np.linspace(-0.2, 0.3, 20))


@pytest.mark.parametrize(
    "chart, args, dpi, returns_path",
    [
        ("plot_cm", lambda p: (p, _CM), 300, False),
        ("plot_prediction_stats", lambda p: (_STATS, p), 300, True),
        ("plot_quantile_response_rates", lambda p: (_STATS, p), 300, True),
        ("plot_actual_vs_predicted_prob", lambda p: (_CALIBRATION, ["Train"], p), 300, False),
        ("plot_actual_vs_predicted_log_odds", lambda p: (_CALIBRATION, ["Train"], p), 300, False),
        ("plot_gini", lambda p: ({"Train": 0.5}, {"Train": {"fpr": [0, 1], "tpr": [0, 1]}}, p), 300, True),
        ("plot_tree", lambda p: (leaf("root", 1), p), 300, True),
        ("plot_klime_global", lambda p: (pd.DataFrame({"predict_klime": [0.1], "model_pred": [0.2],
                                                       "pred_actual": [1.0]}), p), 300, False),
        ("plot_validation_schema", lambda p: (3, 2, p), 100, False),
        ("plot_iteration_scores", lambda p: ([SimpleNamespace(iteration=1, score_mean=0.5, score_sd=0.1)], "AUC", p),
         100, False),
        ("plot_shift_distributions", lambda p: ([1, 2], [0, 1], [2, 1], [0, 1], "age", "Train", "Test", p), 100,
         False),
        ("isolation_forest_scatter_plot", lambda p: (_SCORES, 0.1, p), 100, False),
        ("isolation_forest_box_plot", lambda p: (_SCORES, 0.1, p), 100, False),
        ("isolation_forest_violin_plot", lambda p: (_SCORES, 0.1, p), 100, False),
        ("isolation_forest_histogram", lambda p: (_SCORES, 20, "black", p), 100, False),
    ],
)
def test_each_chart_writes_one_png_at_its_resolution_and_prints_nothing(saved, tmp_path, capsys, chart, args, dpi,
                                                                       returns_path):
    path = str(tmp_path / "chart.jpg")  # the file is PNG whatever the extension says
    result = getattr(kestrin, chart)(*args(path))

    assert result is (path if returns_path else None)
    (call,) = saved
    assert (call.path, call.kwargs["format"], call.kwargs["dpi"], call.kwargs["bbox_inches"]) == (
        path, "png", dpi, "tight")
    assert call.kwargs["pil_kwargs"] == {"compress_level": 1}
    assert (tmp_path / "chart.jpg").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert capsys.readouterr().out == ""


def test_full_tree_of_depth_seven_with_long_names_keeps_every_text_apart_and_off_the_circles(saved, tmp_path):
    names = iter(["od280/od315_of_diluted_wines", "alcalinity_of_ash", "mean concave points",
                  "proanthocyanins", "color_intensity", "worst fractal dimension"] * 20)

    def full(depth):
        if depth == 1:
            return {"value": 0.123, "children": [None, None], "edgeweight": 0.5}
        left, right = full(depth - 1), full(depth - 1)
        left["edgein"], right["edgein"] = "<= 92.8", "> 92.8"
        return {"name": next(names), "children": [left, right], "edgeweight": 0.5}

    kestrin.plot_tree(full(7), str(tmp_path / "tree.png"))
    fig = saved[0].fig
    ax = fig.axes[0]
    renderer = FigureCanvasAgg(fig).get_renderer()
    texts = [t.get_window_extent(renderer) for t in ax.texts if t.get_text()]
    assert len(texts) == 63 + 64 + 126
    for i, a in enumerate(texts):
        assert not any(a.overlaps(b) for b in texts[i + 1:])
    circles = []
    for line in ax.get_lines():
        if line.get_marker() == "o":
            x, y = ax.transData.transform((line.get_xdata()[0], line.get_ydata()[0]))
            r = line.get_markersize() / 2 * fig.dpi / 72
            circles.append((x - r, y - r, x + r, y + r))
    for a in texts:
        assert not any(a.x0 < x1 and x0 < a.x1 and a.y0 < y1 and y0 < a.y1 for x0, y0, x1, y1 in circles)
