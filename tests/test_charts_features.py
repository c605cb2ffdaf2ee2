"""Chart module set-up, label helpers, feature-importance bars, column histograms and the
partial-dependence chart.

Charts close their figures; the `saved` fixture (a spy on Figure.savefig) keeps each saved figure so its
artists can be read."""
import unicodedata
from decimal import Decimal

import matplotlib.colors as mcolors
import matplotlib.dates as mdates
import matplotlib.pyplot as plt
import matplotlib.text as mtext
from matplotlib.backends.backend_agg import FigureCanvasAgg
import numpy as np
import pandas as pd
import pytest
from matplotlib.patches import Rectangle
from PIL import Image

import orvo_vellix.utils.kestrin as kestrin
from date_ticks import DATE_SPANS, assert_readable_date_labels

BLUE = (0.16696655132641292, 0.48069204152249134, 0.7291503267973857)

LOAD_ORDER = [
    # labels and bar widths
    "wrap_text", "sanitize_str", "label_limit", "get_bar_width", "relative_diff", "get_bar_width_date",
    "feature_importance_plot", "pdp_plot",
    # performance curves
    "plot_performance", "plot_roc_curve", "plot_aucpr_curve", "plot_lift", "plot_gains", "plot_act_vs_pred",
    "plot_gini",
    "plot_tree_recursive", "plot_tree",
    # diagnostics
    "plot_validation_schema", "plot_iteration_scores", "plot_shift_distributions", "plot_klime_global",
    # histograms of pandas columns
    "get_datetime_str_format", "plot_numeric_hist", "plot_categorical_hist", "plot_numeric_discrete_hist",
    "plot_date_hist", "plot_histogram", "pandas_hist_plots",
    # prediction statistics
    "plot_quantile_response_rates", "plot_actual_vs_predicted_prob", "plot_actual_vs_predicted_log_odds",
    "plot_prediction_stats",
    # histograms of cluster columns
    "plot_categorical_hist_orvo", "plot_numeric_hist_orvo", "plot_date_hist_orvo", "orvo_hist_plots",
    "get_datetime_str_format_orvo",
    "plot_cm",
    "isolation_forest_scatter_plot", "isolation_forest_box_plot", "isolation_forest_violin_plot",
    "isolation_forest_histogram",
]
STYLED = {
    "feature_importance_plot", "pdp_plot", "plot_histogram", "plot_performance", "plot_tree",
    "plot_validation_schema", "plot_iteration_scores", "plot_shift_distributions", "plot_klime_global",
    "plot_quantile_response_rates", "plot_actual_vs_predicted_prob", "plot_actual_vs_predicted_log_odds",
    "plot_prediction_stats", "plot_gini", "plot_cm", "isolation_forest_scatter_plot", "isolation_forest_box_plot",
    "isolation_forest_violin_plot", "isolation_forest_histogram",
}


pytestmark = pytest.mark.usefixtures("no_figure_left_open")


def bars(ax):
    return [p for p in ax.patches if isinstance(p, Rectangle)]


def tick_texts(labels):
    return [t.get_text() for t in labels]


def assert_png_at_300_dpi(call, path, figsize=None):
    assert call.path == str(path) and call.kwargs["format"] == "png" and call.kwargs["dpi"] == 300
    with Image.open(path) as image:
        assert image.format == "PNG"
        if figsize is not None:
            assert image.size == (round(figsize[0] * 300), round(figsize[1] * 300))


# ---------------------------------------------------------------- module set-up and label helpers


def test_module_binds_every_chart_in_load_order_and_styles_the_chart_entries():
    chart_set = set(LOAD_ORDER)
    bound = [name for name in vars(kestrin) if name in chart_set]
    assert bound == LOAD_ORDER
    assert kestrin.BLUE == BLUE and isinstance(kestrin.BLUE, tuple)
    assert kestrin.fontP.get_size() == pytest.approx(plt.rcParams["font.size"] * 0.833, abs=0.01)
    from orvo_vellix.utils.decorators import set_plot_style

    styled_type = type(set_plot_style(style="default", font="sans-serif")(lambda: None))
    for name in LOAD_ORDER:
        assert isinstance(getattr(kestrin, name), styled_type) == (name in STYLED), name


@pytest.mark.parametrize(
    "text, width, expected",
    [
        ("a bb ccc", 4, "a bb\nccc"),
        ("a bb ccc", 3, "a\nbb\nccc"),
        ("abcd ef", 4, "abcd\nef"),
        ("x supercalifragilistic y", 5, "x\nsupercalifragilistic\ny"),
        ("  a \n\tb  ", 10, "a b"),
        ("été où ça", 6, "été où\nça"),  # lengths in characters
        ("a\u00a0b c", 3, "a b\nc"),  # any white space separates words
        ("", 5, ""),
        (" \t\n", 5, ""),
    ],
)
def test_wrap_text_fills_lines_greedily_and_never_breaks_words(text, width, expected):
    assert kestrin.wrap_text(text, width) == expected


def test_sanitize_str_replaces_dollars_and_passes_false_values_through():
    assert kestrin.sanitize_str("a$$b$") == "a__b_"
    assert kestrin.sanitize_str("plain") == "plain"
    empty = ""
    assert kestrin.sanitize_str(empty) is empty
    assert kestrin.sanitize_str(None) is None


@pytest.mark.parametrize(
    "labels, kind, kwargs, expected",
    [
        (["abcdefghij", "abcdefghi"], "str", {}, ["abcdefg...", "abcdefghi"]),
        (["True", "False"], "bool", {"limit": 5}, ["True", "Fa..."]),
        ([456, 12, -500], "int", {"num_limit": 100}, ["4.56E+2", 12, -500]),
        ([500], "int", {}, [500]),
        ([345.678, 3.146], "real", {"num_limit": 100}, ["3.46E+2", "3.15"]),
        ([1.6e12], "datetime64", {}, ["1.60E+12"]),
        (["x", 1], "other", {}, ["x", 1]),
    ],
)
def test_label_limit_shortens_labels_by_kind(labels, kind, kwargs, expected):
    given = list(labels)
    result = kestrin.label_limit(labels, kind, **kwargs)
    assert result == expected and result is not labels and labels == given


def test_label_limit_exponent_notation_rounds_the_exact_decimal_value():
    value = 1.005e5  # not exactly representable: its exact value decides the rounding
    assert kestrin.label_limit([value], "real", num_limit=100) == ["{:.2E}".format(Decimal(float("%.2f" % value)))]


# ---------------------------------------------------------------- bar widths and date formats


@pytest.mark.parametrize(
    "values, ratio, width",
    [
        ([0, 1, 10], 0.1, 0.8),
        ([0, 0.5, 2], 0.25, 0.4),
        ([3, 1, 2, 2], 0.5, 0.8),
        ([7, 7], 1, 0.8),
        ([1.0, np.nan, 3.0, 1.0], 1.0, 1.6),  # missing values take no part in the gaps
        ([np.nan, np.nan], 1, 0.8),
    ],
)
def test_spacing_ratio_and_bar_width_come_from_the_smallest_gap(values, ratio, width):
    x = pd.Series(values, dtype="float64")
    assert kestrin.relative_diff(x) == pytest.approx(ratio)
    assert kestrin.get_bar_width(x) == pytest.approx(width)


def test_bar_width_of_text_is_fixed_and_date_width_follows_the_smallest_gap():
    assert kestrin.get_bar_width(pd.Series(["a", "b", "c"])) == 0.8
    days = pd.Series(pd.to_datetime(["2020-01-01", "2020-01-02", "2020-01-05"]))
    assert kestrin.get_bar_width_date(days) == pytest.approx(0.92)
    assert kestrin.get_bar_width_date(pd.Series(pd.to_datetime(["2020-01-01"]))) == pytest.approx(0.92)
    with_gap = pd.Series(pd.to_datetime(["2020-01-01", None, "2020-01-03"]))
    assert kestrin.get_bar_width_date(with_gap) == pytest.approx(0.92 * 2)


@pytest.mark.parametrize(
    "dates, expected",
    [
        (["2019-01-01", "2020-01-01"], "%Y"),
        (["2019-01-01", "2019-03-01"], "%Y-%m"),
        (["2019-01-01", "2019-01-02"], "%Y-%m-%d"),
        (["2019-01-01", "2019-01-01 03:00"], "%Y-%m-%d %H:%M"),
        (["2019-01-01", "2019-01-01 00:05"], "%Y-%m-%d %H:%M"),
        (["2019-01-01", "2019-01-01 00:00:01"], "%Y-%m-%d %H:%M:%S"),
        (["2019-01-01", None, "2020-01-01"], "%Y"),  # a missing date says nothing about precision
        ([], "%Y"),
    ],
)
def test_date_label_pattern_is_the_most_compact_that_fits(dates, expected, orvo_client):
    stamps = pd.Series(pd.to_datetime(dates, format="ISO8601"), dtype="datetime64[ns]")
    assert kestrin.get_datetime_str_format(stamps) == expected
    frame = orvo_client.OrvoFrame(pd.DataFrame({"d": stamps}), column_types={"d": "time"})
    assert kestrin.get_datetime_str_format_orvo(frame) == expected


# ---------------------------------------------------------------- feature importance


def importance_table():
    return pd.DataFrame(
        {
            "feature": ["a$b", "b", "c", "d"],
            "gain": [0.001, 1.0, 0.0, -0.002],
            "local": [0.5, -2.0, 0.0, 0.1],
        },
        index=[10, 11, 12, 13],
    )


def test_feature_importance_bars_keep_small_values_visible_and_leave_the_callers_table_alone(saved, tmp_path):
    df = importance_table()
    original = df.copy()
    pattern = str(tmp_path / "fi_{suffix}.png")
    result = kestrin.feature_importance_plot(df, "gain", "feature", "Gain", None, pattern)

    assert result == str(tmp_path / "fi_all.png")
    pd.testing.assert_frame_equal(df, original)
    call = saved[-1]
    assert_png_at_300_dpi(call, result, figsize=(8, 0.4 * 4 + 1))
    ax = call.fig.axes[0]
    floor = 1.0 / 265
    expected = pd.Series(
        [np.sign(v) * max(abs(v), floor) if v != 0 else 0.0 for v in original["gain"]], index=original["feature"]
    ).sort_values(ascending=False)
    drawn = sorted(bars(ax), key=lambda b: -b.get_y())
    assert [b.get_width() for b in drawn] == pytest.approx(list(expected))
    assert [b.get_y() + b.get_height() / 2 for b in drawn] == pytest.approx([4, 3, 2, 1])
    assert all(mcolors.same_color(b.get_facecolor(), BLUE) for b in drawn)
    labels = dict(zip(ax.get_yticks(), tick_texts(ax.get_yticklabels())))
    assert [labels[y] for y in [4, 3, 2, 1]] == [name.replace("$", "_") for name in expected.index]
    assert ax.get_legend() is None and ax.get_xlabel() == "Gain"


def test_feature_importance_local_bars_share_the_floor_and_sit_under_their_global_bars(saved, tmp_path):
    df = importance_table()
    result = kestrin.feature_importance_plot(
        df, "gain", "feature", "Gain", 2, str(tmp_path / "fi_{suffix}.png"), feature_name_local="local",
        plt_args={"height": 0.6},
    )
    assert result == str(tmp_path / "fi_top_2.png")
    ax = saved[-1].fig.axes[0]
    floor = 2.0 / 265  # the local column holds the largest magnitude
    top = df.sort_values("gain", ascending=False).head(2)
    glob, loc = bars(ax)[:2], bars(ax)[2:]
    assert [b.get_width() for b in glob] == pytest.approx([np.sign(v) * max(abs(v), floor) for v in top["gain"]])
    assert [b.get_width() for b in loc] == pytest.approx([np.sign(v) * max(abs(v), floor) for v in top["local"]])
    assert [b.get_height() for b in glob + loc] == pytest.approx([0.6] * 4)
    centres = [b.get_y() + b.get_height() / 2 for b in glob + loc]
    assert centres == pytest.approx([4, 2, 4 - 0.6, 2 - 0.6])
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["gain", "local"]
    assert loc[0].get_alpha() == 0.2


def test_feature_importance_legend_and_axis_label_show_dollar_signs_as_underscores(saved, tmp_path):
    df = importance_table().rename(columns={"gain": "gain $", "local": "local $"})
    kestrin.feature_importance_plot(df, "gain $", "feature", "Gain $", None, str(tmp_path / "fi_{suffix}.png"),
                                    feature_name_local="local $")
    ax = saved[-1].fig.axes[0]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["gain _", "local _"]
    assert ax.get_xlabel() == "Gain _"
    assert list(df.columns) == ["feature", "gain $", "local $"]


def test_feature_importance_without_sorting_draws_rows_in_their_given_order(saved, tmp_path):
    df = importance_table().iloc[[2, 0, 3, 1]]  # index labels out of order
    kestrin.feature_importance_plot(df, "gain", "feature", "Gain", 0, str(tmp_path / "fi_{suffix}.png"), sort=False)
    ax = saved[-1].fig.axes[0]
    top_down = [b for b in sorted(bars(ax), key=lambda b: -b.get_y())]
    floor = 1.0 / 265
    assert [b.get_width() for b in top_down] == pytest.approx(
        [np.sign(v) * max(abs(v), floor) if v else 0.0 for v in df["gain"]]
    )
    assert sorted(b.get_y() + b.get_height() / 2 for b in top_down) == pytest.approx([1, 2, 3, 4])


@pytest.mark.parametrize("scale", [1.0, 1e-7])
def test_feature_importance_offset_shifts_the_tick_values(saved, tmp_path, scale):
    df = pd.DataFrame({"feature": ["p", "q", "r"], "gain": [0.2 * scale, -0.2 * scale, 0.1 * scale]})
    kestrin.feature_importance_plot(
        df, "gain", "feature", "Gain", None, str(tmp_path / "fi_{suffix}.png"), offset=0.5 * scale
    )
    ax = saved[-1].fig.axes[0]
    locs = ax.get_xticks()
    texts = tick_texts(ax.get_xticklabels())
    assert len(texts) == len(locs) > 0
    assert [float(t) for t in texts] == pytest.approx([loc + 0.5 * scale for loc in locs], rel=1e-6, abs=1e-12)


def test_feature_importance_names_are_wrapped_and_tall_names_enlarge_the_figure(saved, tmp_path):
    long_name = " ".join(["word{}".format(i) for i in range(30)])  # wraps to more than three lines
    df = pd.DataFrame({"feature": [long_name, "short"], "gain": [2.0, 1.0]})
    kestrin.feature_importance_plot(df, "gain", "feature", "Gain", None, str(tmp_path / "fi.png"))
    call = saved[-1]
    (wrapped,) = [t for t in tick_texts(call.fig.axes[0].get_yticklabels()) if "word0" in t]
    lines = wrapped.split("\n")
    assert len(lines) > 3 and all(len(line) <= 40 for line in lines) and " ".join(lines) == long_name
    assert_png_at_300_dpi(call, str(tmp_path / "fi.png"), figsize=(8, 0.4 * 2 * 2 + 1))


def test_feature_importance_rejects_a_bar_option_it_sets_itself_and_closes_its_figure(tmp_path):
    df = importance_table()
    with pytest.raises(TypeError):
        kestrin.feature_importance_plot(df, "gain", "feature", "Gain", None, str(tmp_path / "fi.png"),
                                        plt_args={"color": "red"})


# ---------------------------------------------------------------- column histograms

RNG = np.random.default_rng(3)
NUMBERS = RNG.normal(50, 10, 400)
FEW = RNG.integers(0, 5, 120).astype("float64")
WORDS = ["b"] * 5 + ["a"] * 3 + ["c"] * 2 + [None]
FLAGS = [True, False, True, True]
DAYS = pd.Timestamp("2021-01-01") + pd.to_timedelta(RNG.integers(0, 365, 200), unit="D")


def expected_bars(kind, values, frame):
    """(positions, heights) that the histogram must show, from numpy/pandas counts."""
    s = pd.Series(values)
    if kind == "numeric":
        counts, edges = np.histogram(s.dropna(), bins=10)
        return (edges[:-1] + edges[1:]) / 2, counts
    if kind in ("few", "single"):  # one bar per value, on the cluster too (few values, wide spacing)
        counts = s.value_counts().sort_index()
        return list(counts.index), list(counts)
    if kind == "categorical":
        counts = s.value_counts()
        if frame:
            return list(counts.sort_index().index) + [".missing(NA)"], list(counts.sort_index()) + [1]
        return list(counts.index), list(counts)
    if kind == "boolean":
        counts = s.value_counts().sort_index()
        if frame:
            return [str(v) for v in counts.index], list(counts)
        return [int(v) for v in counts.index], list(counts)
    if kind == "date":
        return None, [len(s.dropna())]
    return [], []


@pytest.mark.parametrize("on_cluster", [False, True], ids=["pandas", "frame"])
@pytest.mark.parametrize(
    "kind, values",
    [
        ("numeric", NUMBERS),
        ("few", FEW),
        ("categorical", WORDS),
        ("categorical", pd.Categorical(WORDS)),
        ("categorical", pd.array(WORDS, dtype="string")),
        ("boolean", FLAGS),
        ("date", DAYS),
        ("all_missing", [np.nan] * 6),
        ("single", [0.0] * 4),
        ("single", [-3.0] * 4),
    ],
)
def test_histogram_of_each_column_kind(saved, tmp_path, orvo_client, on_cluster, kind, values):
    s = pd.Series(values, name="col$1")
    path = tmp_path / "hist.png"
    if on_cluster:
        on_frame = s.astype(object).where(s.notna(), None) if s.dtype == "string" else s  # pd.NA as None
        column = orvo_client.OrvoFrame(pd.DataFrame({"col$1": on_frame}))
        result = kestrin.plot_histogram(column, output_path=str(path), orvo=orvo_client, is_date=kind == "date")
        assert column.columns == ["col$1"]  # the frame on the cluster keeps its name
    else:
        result = kestrin.plot_histogram(s, output_path=str(path))
        assert s.name == "col$1"
    assert result == str(path)
    call = saved[-1]
    assert_png_at_300_dpi(call, path, figsize=(8, 6))
    ax = call.fig.axes[0]
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("col_1", "Frequency")
    drawn = [b for b in bars(ax) if b.get_height() > 0]
    positions, heights = expected_bars(kind, values, on_cluster)
    if kind == "date":
        assert sum(b.get_height() for b in drawn) == heights[0] and len(drawn) >= 5
        low, high = ax.get_xlim()
        shown = [t.get_text() for t, loc in zip(ax.get_xticklabels(), ax.get_xticks()) if low <= loc <= high]
        assert shown and all(pd.Timestamp(t).year == 2021 or pd.Timestamp(t).year == 2022 for t in shown)
        return
    if kind == "numeric" and on_cluster:
        assert sum(b.get_height() for b in drawn) == len(values) and len(drawn) >= 8
        return
    assert [b.get_height() for b in drawn] == pytest.approx(heights)
    if kind in ("categorical", "boolean"):
        assert ax.xaxis.get_ticks_position() in ("none", "unknown")  # no tick marks under the bars
    if kind == "categorical" or (kind == "boolean" and on_cluster):
        assert tick_texts(ax.get_xticklabels()) == [str(p) for p in positions]
    else:
        assert [b.get_x() + b.get_width() / 2 for b in drawn] == pytest.approx(positions)
    if kind in ("few", "single", "boolean") and not on_cluster:  # one bar and one tick per value
        assert [b.get_width() for b in drawn] == pytest.approx([0.8] * len(drawn))
        assert list(ax.get_xticks()) == pytest.approx(positions)


def many_levels(n_levels, missing=0):
    """Levels with 30 distinct counts (60 down to 31), then levels seen once; the last one is named
    "Others". Rows shuffled."""
    names = ["lvl{:04d}".format(i) for i in range(n_levels - 1)] + ["Others"]
    counts = [60 - i for i in range(min(n_levels, 30))] + [1] * max(n_levels - 30, 0)
    values = np.repeat(np.array(names, dtype=object), counts)
    values = np.concatenate([values, np.array([None] * missing, dtype=object)])
    return pd.Series(np.random.default_rng(5).permutation(values), name="level")


@pytest.mark.parametrize("on_cluster", [False, True], ids=["pandas", "frame"])
@pytest.mark.parametrize("n_levels, missing", [(20, 0), (40, 0), (1000, 0), (40, 3)])
def test_histogram_of_many_categories_draws_the_most_frequent_and_one_bar_for_the_rest(
        saved, tmp_path, orvo_client, on_cluster, n_levels, missing):
    s = many_levels(n_levels, missing)
    counts = s.value_counts()
    shown = 20 - (1 if missing and on_cluster else 0)
    if len(counts) <= shown:  # every level; the cluster's count table lists them by name
        counts = counts.sort_index() if on_cluster else counts
        labels, heights = list(counts.index), list(counts)
    else:
        others = "Others_1" if "Others" in counts.index else "Others"
        labels = list(counts.index[:shown - 1]) + [others]
        heights = list(counts.iloc[:shown - 1]) + [counts.iloc[shown - 1:].sum()]
    if missing and on_cluster:
        labels, heights = labels + [".missing(NA)"], heights + [missing]
    if on_cluster:
        frame = orvo_client.OrvoFrame(pd.DataFrame({"level": s}), column_types={"level": "enum"})
        kestrin.plot_histogram(frame, output_path=str(tmp_path / "h.png"), orvo=orvo_client)
    else:
        kestrin.plot_histogram(s, output_path=str(tmp_path / "h.png"))
    ax = saved[-1].fig.axes[0]
    assert tick_texts(ax.get_xticklabels()) == labels
    assert [b.get_height() for b in bars(ax)] == heights
    # each turned label ends under its own bar
    assert {(t.get_rotation(), t.get_horizontalalignment()) for t in ax.get_xticklabels()} == {(45, "right")}


@pytest.mark.parametrize(
    "column, positions, heights",
    [
        (pd.Series([3, 1, 2, 2, None], dtype="Int64"), [1, 2, 3], [1, 2, 1]),
        (pd.Series([None, None], dtype="Int64"), [], []),
        (pd.Series([1.5, None, 2.5, 1.5], dtype="Float64"), [1.5, 2.5], [2, 1]),
    ],
)
def test_histogram_of_nullable_numbers_draws_one_bar_per_present_value(column, positions, heights):
    fig = plt.figure()
    ax = plt.subplot(1, 1, 1)
    kestrin.pandas_hist_plots(column, None, 0.06, ax)
    assert [b.get_x() + b.get_width() / 2 for b in bars(ax)] == pytest.approx(positions)
    assert [b.get_height() for b in bars(ax)] == heights
    plt.close(fig)


@pytest.mark.parametrize(
    "values",
    [[1, 2, 2, 10, 10, 10], [1.5, None, 2.5, 1.5, 4.0], [3, 0.5, 3, None, 1]],
    ids=["integers", "floats with a gap", "integers and floats"],
)
def test_histogram_of_numbers_held_as_objects_draws_them_at_their_values(saved, tmp_path, values):
    kestrin.plot_histogram(pd.Series(values, dtype=object, name="n"), output_path=str(tmp_path / "h.png"))
    counts = pd.Series(values, dtype="float64").value_counts().sort_index()
    ax = saved[-1].fig.axes[0]
    assert [b.get_x() + b.get_width() / 2 for b in bars(ax)] == pytest.approx(list(counts.index))
    assert [b.get_height() for b in bars(ax)] == list(counts)
    assert list(ax.get_xticks()) == pytest.approx(list(counts.index))


def test_histogram_of_durations_bins_their_length_in_days():
    fig = plt.figure()
    ax = plt.subplot(1, 1, 1)
    days = RNG.integers(0, 100, 200)
    kestrin.pandas_hist_plots(pd.Series(pd.to_timedelta(days, unit="D")), None, 0.06, ax)
    counts, _ = np.histogram(days.astype(float), bins=10)
    assert [b.get_height() for b in bars(ax)] == list(counts)
    plt.close(fig)


def test_histogram_of_a_few_evenly_spaced_numbers_switches_to_bins_at_the_spacing_threshold():
    for count, expected_bars_drawn, width in [(17, 17, 0.8), (18, 10, None)]:
        fig = plt.figure()
        ax = plt.subplot(1, 1, 1)
        kestrin.pandas_hist_plots(pd.Series(np.arange(count, dtype=float)), None, 0.06, ax)
        assert len(bars(ax)) == expected_bars_drawn
        if width:
            assert {round(b.get_width(), 9) for b in bars(ax)} == {width}
        plt.close(fig)


def test_histogram_follows_the_category_order_of_the_chart_above_and_joins_the_x_ranges(saved, tmp_path):
    fig = plt.figure(figsize=(8, 7))
    top = plt.subplot(2, 1, 1)
    top.bar(["b", "a", "z"], [1, 2, 3])
    top.set_xlim(-1, 4)
    path = tmp_path / "both.png"
    kestrin.plot_histogram(pd.Series(list("aabbbc"), name="cat"), subplot=(2, 1, 2), fig=fig, output_path=str(path))
    call = saved[-1]
    assert call.fig is fig and len(fig.axes) == 2
    bottom = fig.axes[1]
    assert tick_texts(bottom.get_xticklabels()) == ["b", "a"]
    assert [b.get_height() for b in bars(bottom)] == [3, 2]
    assert top.get_xlim() == bottom.get_xlim() == pytest.approx((-1, 4))


@pytest.mark.parametrize("order", [["False", "True"], ["0.5", "x"], []])
def test_boolean_histogram_under_a_chart_whose_ticks_match_no_value_does_not_fail(order):
    fig = plt.figure()
    top = plt.subplot(2, 1, 1)
    top.set_xticks(range(len(order)), order)
    kestrin.plot_histogram(pd.Series([True, False, True], name="flag"), subplot=(2, 1, 2), fig=fig)
    assert plt.get_fignums() == []


def test_histogram_options_style_the_axes(saved, tmp_path):
    s = pd.Series(["alpha_long", "beta", "alpha_long"], name="c$")
    kestrin.plot_histogram(s, output_path=str(tmp_path / "h.png"), title="T$1", set_font_size=10)
    ax = saved[-1].fig.axes[0]
    assert ax.get_title() == "T_1"
    assert ax.xaxis.label.get_fontsize() == 10
    assert ax.xaxis.get_ticklabels()[0].get_fontsize() == 8
    assert all(t.get_rotation() == 45 for t in ax.get_xticklabels())

    kestrin.plot_histogram(pd.Series([1.0, 2.0, 2.0], name="n"), output_path=str(tmp_path / "h2.png"),
                           hide_ticks=True, title="")
    ax = saved[-1].fig.axes[0]
    assert len(ax.get_yticks()) == 0
    assert set(tick_texts(ax.get_xticklabels())) <= {""}
    assert all(t.get_rotation() == 0 for t in ax.get_xticklabels())


def test_date_histogram_labels_are_turned_and_right_aligned(saved, tmp_path):
    s = pd.Series(pd.date_range("2020-01-01", periods=60, freq="D"), name="when")
    kestrin.plot_histogram(s, output_path=str(tmp_path / "d.png"), is_date=True)
    ax = saved[-1].fig.axes[0]
    labels = ax.get_xticklabels()
    assert all(t.get_rotation() == 45 and t.get_horizontalalignment() == "right" for t in labels)
    visible = [t.get_text() for t, loc in zip(labels, ax.get_xticks()) if ax.get_xlim()[0] <= loc <= ax.get_xlim()[1]]
    assert all(pd.Timestamp(t) for t in visible)
    assert sum(b.get_height() for b in bars(ax)) == 60


# Years stand side by side under a histogram: they lean forward under a column's (dates and periods alike),
# back from their left ends under a frame's on the cluster.
@pytest.mark.parametrize("kind, rotation, align", [("dates", 30, "center"), ("periods", 30, "center"),
                                                   ("frame", 315, "left")])
def test_date_labels_that_stand_side_by_side_lean(saved, tmp_path, orvo_client, kind, rotation, align):
    years = pd.Series(pd.to_datetime(["2001-06-01", "2005-01-01", "2010-01-01", "2019-01-01"] * 3), name="when")
    x = {"dates": years, "periods": years.dt.to_period("Y"),
         "frame": orvo_client.OrvoFrame(pd.DataFrame({"when": years}))}[kind]
    kestrin.plot_histogram(x, output_path=str(tmp_path / "d.png"), is_date=True,
                           orvo=orvo_client if kind == "frame" else None)
    ax = saved[-1].fig.axes[0]
    assert {len(t.get_text()) for t in ax.get_xticklabels()} == {4}
    assert {(t.get_rotation(), t.get_horizontalalignment()) for t in ax.get_xticklabels()} == {(rotation, align)}


# Fewer than 50 periods get a bar each, at its first instant: equal-width bins over 24 months would hold two
# or three months each and make uniform data look seasonal. More periods are binned as dates are.
@pytest.mark.parametrize("freq, count, drawn", [("M", 24, 24), ("Q", 7, 7), ("D", 49, 49), ("D", 50, 10)])
def test_periods_get_one_bar_each_when_few(saved, tmp_path, freq, count, drawn):
    periods = pd.period_range("2020-01-01", periods=count, freq=freq)
    s = pd.Series(list(periods.repeat(3)) + [pd.NaT], dtype=periods.dtype, name="when")
    kestrin.plot_histogram(s, output_path=str(tmp_path / "p.png"), is_date=True)
    fig = saved[-1].fig
    ax = fig.axes[0]
    found = sorted(bars(ax), key=lambda b: b.get_x())
    assert len(found) == drawn and sum(b.get_height() for b in found) == 3 * count
    if drawn == count:
        assert [b.get_height() for b in found] == [3] * count
        centres = [b.get_x() + b.get_width() / 2 for b in found]
        np.testing.assert_allclose(centres, mdates.date2num(periods.start_time))
    assert_readable_date_labels(fig, ax, None)


def test_histogram_without_path_writes_nothing_and_can_leave_its_figure_open(saved):
    assert kestrin.plot_histogram(pd.Series([1.0, 2.0], name="n")) is None
    assert saved == []
    kestrin.plot_histogram(pd.Series([1.0, 2.0], name="n"), close_fig=False)
    assert len(plt.get_fignums()) == 1
    plt.close("all")


def test_a_failing_chart_closes_only_the_figures_it_created(tmp_path):
    mine = plt.figure()
    with pytest.raises(AttributeError):
        kestrin.plot_histogram(pd.Series([1.0], name=5))  # a name that is not text
    assert plt.get_fignums() == [mine.number]
    with pytest.raises(AttributeError):
        kestrin.pdp_plot(pd.Series([1.0, 1.0], name=5), None, None, None, None)
    assert plt.get_fignums() == [mine.number]
    plt.close(mine)


def test_frame_category_histogram_uses_an_unseen_label_for_missing_values(saved, tmp_path, orvo_client):
    s = pd.Series([".missing(NA)", "a", "a", None, None], name="c")
    frame = orvo_client.OrvoFrame(pd.DataFrame({"c": s}), column_types={"c": "enum"})
    kestrin.plot_histogram(frame, output_path=str(tmp_path / "c.png"), orvo=orvo_client)
    ax = saved[-1].fig.axes[0]
    labels = tick_texts(ax.get_xticklabels())
    assert labels[:2] == [".missing(NA)", "a"] and labels[2] not in labels[:2]
    assert [b.get_height() for b in bars(ax)] == [1, 2, 2]


@pytest.mark.parametrize("levels", [[".missing(NA)", "a", "b"], ["a", "b", ".missing(NA)"]])
def test_frame_histogram_under_a_category_pdp_keeps_the_missing_values_level_in_place(orvo_client, levels):
    frame = orvo_client.OrvoFrame(pd.DataFrame({"c": list("aabbb")}), column_types={"c": "enum"})
    fig = plt.figure(figsize=(8, 7))
    x = pd.Series(levels, name="c")
    kestrin.pdp_plot(x, pd.Series([0.2, 0.4, 0.3]), None, None, None, subplot=(2, 1, 1), fig=fig, close_fig=False)
    kestrin.plot_histogram(frame, subplot=(2, 1, 2), fig=fig, orvo=orvo_client, close_fig=True)
    top, bottom = fig.axes
    assert tick_texts(bottom.get_xticklabels()) == tick_texts(top.get_xticklabels()) == levels
    heights = {label: bar.get_height() for label, bar in zip(levels, bars(bottom))}
    assert heights == {".missing(NA)": 0, "a": 2, "b": 3}
    assert list(bottom.get_xticks()) == list(top.get_xticks())


def test_frame_counts_of_numeric_levels_are_in_numeric_order_with_missing_values_last(orvo_client):
    frame = orvo_client.OrvoFrame(pd.DataFrame({"n": [10, 2, 2, 1, None]}), column_types={"n": "int"})
    fig = plt.figure()
    kestrin.plot_categorical_hist_orvo(frame, None)
    ax = plt.gca()
    assert tick_texts(ax.get_xticklabels()) == ["1", "2", "10", ".missing(NA)"]
    assert [b.get_height() for b in bars(ax)] == [1, 2, 1, 1]
    plt.close(fig)


def test_frame_category_order_keeps_listed_labels_only(orvo_client):
    frame = orvo_client.OrvoFrame(pd.DataFrame({"c": list("aabbbc") + [None]}))
    fig = plt.figure()
    ax = plt.subplot(1, 1, 1)
    kestrin.orvo_hist_plots(frame, ["b", "z", "a", "b"], False, 0.06, ax, orvo_client)
    assert [b.get_height() for b in bars(ax)] == [3, 2, 3]
    assert ax.xaxis.get_ticks_position() in ("none", "unknown")
    plt.close(fig)


@pytest.mark.parametrize("values", [NUMBERS, DAYS], ids=["numbers", "dates"])
def test_frame_binned_histogram_draws_ten_bars_inside_the_range_of_the_values(orvo_client, values):
    s = pd.Series(values, name="v")
    is_date = s.dtype.kind == "M"
    fig = plt.figure()
    ax = plt.subplot(1, 1, 1)
    kestrin.orvo_hist_plots(orvo_client.OrvoFrame(pd.DataFrame({"v": s})), None, is_date, 0.06, ax, orvo_client)
    low, high = (mdates.date2num(s.min()), mdates.date2num(s.max())) if is_date else (s.min(), s.max())
    drawn = bars(ax)
    assert len(drawn) == 10 and sum(b.get_height() for b in drawn) == len(s)
    assert min(b.get_x() for b in drawn) == pytest.approx(low)
    assert max(b.get_x() + b.get_width() for b in drawn) <= high
    assert ax.get_xlim()[1] < high + 0.05 * (high - low)  # no empty bin beyond the largest value
    plt.close(fig)


def test_frame_single_value_histogram_gets_a_thin_bar_beside_zero(orvo_client):
    for value, xlim in [(4.0, (0, 6.0)), (-2.0, (-3.0, 0)), (0.0, (-1, 1))]:
        frame = orvo_client.OrvoFrame(pd.DataFrame({"v": [value] * 3}))
        fig = plt.figure()
        kestrin.plot_numeric_hist_orvo(frame, 0.06, orvo_client)
        ax = plt.gca()
        (bar,) = bars(ax)
        assert bar.get_height() == 3 and bar.get_x() + bar.get_width() / 2 == pytest.approx(value)
        assert bar.get_width() == pytest.approx(abs(value) * 0.1 if value else 0.1)
        assert ax.get_xlim() == pytest.approx(xlim)
        plt.close(fig)


# ---------------------------------------------------------------- partial dependence


def grid():
    x = pd.Series([1.0, 2.0, 3.0, 4.0, 5.0], name="feat$")
    mean = pd.Series([1.0, 2.0, 1.5, 3.0, 2.0])
    sd = pd.Series([0.1, 0.2, 0.1, 0.3, 0.2])
    ice = pd.DataFrame({7: [3.0, 4.0, 3.0, 2.0, 3.0], 3: [0.0, 1.0, 2.0, 1.0, 1.0]})
    return x, mean, sd, ice


def lines_by_label(ax):
    return {line.get_label(): line for line in ax.get_lines()}


def test_pdp_chart_draws_points_curves_band_and_ice_rows(saved, tmp_path):
    x, mean, sd, ice = grid()
    path = str(tmp_path / "pdp.png")
    assert kestrin.pdp_plot(x, mean, sd, ice, path, title="T$") == path
    assert x.name == "feat$"
    call = saved[-1]
    assert_png_at_300_dpi(call, path, figsize=(8, 7))
    ax = call.fig.axes[0]
    assert ax.get_title() == "T_" and ax.get_xlabel() == "feat_"
    lines = lines_by_label(ax)
    assert list(lines["PDP"].get_ydata()) == list(mean) and lines["PDP"].get_marker() == "o"
    # ICE rows by ascending mean: row 3 (mean 1) first
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["PDP", "ICE row 3", "ICE row 7"]
    curves = [line for line in ax.get_lines() if len(line.get_xdata()) == 300]
    assert len(curves) == 2 + 1 + 2  # ICE curves, PDP curve, band edges
    pdp_curve = [c for c in curves if mcolors.same_color(c.get_color(), BLUE)][0]
    from scipy.interpolate import pchip_interpolate

    grid_x = np.linspace(1, 5, 300)
    assert pdp_curve.get_ydata() == pytest.approx(pchip_interpolate(x, mean, grid_x))
    assert len(ax.collections) == 1  # the filled band
    assert isinstance(ax.xaxis.get_major_locator(), plt.MaxNLocator)


@pytest.mark.parametrize("numeric", [True, False], ids=["curves", "categories"])
def test_pdp_mean_is_drawn_above_ice_rows_that_look_apart(saved, tmp_path, numeric):
    n = 12
    x = pd.Series(np.arange(5.0) if numeric else list("abcde"), name="f")
    mean = pd.Series([0.3, 0.4, 0.5, 0.45, 0.6])
    ice = pd.DataFrame({i: mean + 0.01 * i for i in range(n)})
    kestrin.pdp_plot(x, mean, mean * 0.1, ice, str(tmp_path / "p.png"), y_label="Mean prediction$")
    ax = saved[-1].fig.axes[0]
    assert ax.get_ylabel() == "Mean prediction_"
    points = [line for line in ax.get_lines() if line.get_label().startswith("ICE row")]
    looks = {(mcolors.to_hex(line.get_color()), line.get_marker()) for line in points}
    assert len(points) == n and len(looks) == n
    assert not any(mcolors.same_color(line.get_color(), BLUE) for line in points)
    pdp = lines_by_label(ax)["PDP"]
    ice_curves = [line for line in ax.get_lines()
                  if len(line.get_xdata()) == 300 and line.get_zorder() < 9 and line.get_alpha() != 0.1]
    assert pdp.get_zorder() > max(line.get_zorder() for line in points)
    if numeric:
        (mean_curve,) = [line for line in ax.get_lines() if mcolors.same_color(line.get_color(), BLUE)
                         and len(line.get_xdata()) == 300]
        assert len(ice_curves) == n
        assert mean_curve.get_zorder() > max(line.get_zorder() for line in ice_curves)
        assert mean_curve.get_linewidth() > 2 * max(line.get_linewidth() for line in ice_curves)
        assert len({(mcolors.to_hex(c.get_color()), c.get_linestyle()) for c in ice_curves}) == n
    else:
        assert ax.containers[0].lines[2][0].get_zorder() > max(line.get_zorder() for line in points)


@pytest.mark.parametrize("x", [[2013], [2013, 2013], [0.25]], ids=["one point", "repeated", "fraction"])
def test_pdp_of_a_constant_feature_spans_one_unit_around_its_value(saved, tmp_path, x):
    x = pd.Series(x, name="year")
    kestrin.pdp_plot(x, pd.Series([0.5] * len(x)), None, None, str(tmp_path / "p.png"))
    ax = saved[-1].fig.axes[0]
    assert ax.get_xlim() == pytest.approx((x[0] - 1, x[0] + 1))
    assert tick_texts(ax.get_xticklabels()) == ["{:g}".format(x[0])]


def test_pdp_curve_tolerates_missing_and_repeated_grid_values(saved, tmp_path):
    x = pd.Series([1.0, 2.0, 2.0, np.nan, 4.0, 5.0], name="f")
    mean = pd.Series([1.0, 2.0, 2.0, 9.0, np.nan, 3.0])
    kestrin.pdp_plot(x, mean, None, None, str(tmp_path / "p.png"))
    ax = saved[-1].fig.axes[0]
    assert len(lines_by_label(ax)["PDP"].get_xdata()) == 6  # every grid point is kept
    curve = [line for line in ax.get_lines() if len(line.get_xdata()) == 300][0]
    finite = np.isfinite(curve.get_ydata())
    assert finite.any() and np.allclose(curve.get_ydata()[0], 1.0)
    assert np.nanmax(curve.get_ydata()) <= 3.0 + 1e-9  # monotone pieces through 1, 2, 3 only


@pytest.mark.parametrize("plot_out_of_range", [False, True])
def test_pdp_out_of_range_points_are_marked_or_dropped(saved, tmp_path, plot_out_of_range):
    x, mean, sd, ice = grid()
    flags = pd.Series([False, False, False, False, True])
    kestrin.pdp_plot(x, mean, sd, None, str(tmp_path / "p.png"), out_of_range=flags,
                     plot_out_of_range=plot_out_of_range)
    ax = saved[-1].fig.axes[0]
    lines = lines_by_label(ax)
    assert list(lines["PDP"].get_xdata()) == [1.0, 2.0, 3.0, 4.0]
    assert len(lines["Out of range PDP"].get_xdata()) == (1 if plot_out_of_range else 0)
    assert lines["Out of range PDP"].get_marker() == "D" and lines["PDP"].get_zorder() == 10
    assert (ax.get_legend() is not None) == plot_out_of_range


def test_pdp_with_all_flags_false_behaves_as_without_flags(saved, tmp_path):
    x, mean, sd, ice = grid()
    kestrin.pdp_plot(x, mean, sd, None, str(tmp_path / "p.png"), out_of_range=pd.Series([False] * 5))
    ax = saved[-1].fig.axes[0]
    assert "Out of range PDP" not in lines_by_label(ax) and ax.get_legend() is None


@pytest.mark.parametrize("x", [pd.Series([1.0, 2.0, 3.0, 4.0, 5.0]), pd.Series(list("abcde"))], ids=["numbers", "categories"])
def test_pdp_spread_of_probabilities_stays_between_0_and_1(saved, tmp_path, x):
    mean = pd.Series([0.02, 0.1, 0.5, 0.9, 0.98])
    sd = pd.Series([0.15] * 5)
    kestrin.pdp_plot(x.rename("p"), mean, sd, None, str(tmp_path / "p.png"))
    ax = saved[-1].fig.axes[0]
    low, high = np.clip(mean - sd, 0, 1), np.clip(mean + sd, 0, 1)
    if x.dtype == object:  # error bars from the clipped ends
        segments = ax.containers[0].lines[2][0].get_segments()
        assert [s[0][1] for s in segments] == pytest.approx(list(low))
        assert [s[1][1] for s in segments] == pytest.approx(list(high))
        return
    (band,) = ax.collections
    ys = np.concatenate([path.vertices[:, 1] for path in band.get_paths()])
    assert ys.min() == pytest.approx(0) and ys.max() == pytest.approx(1)
    edges = [line for line in ax.get_lines() if line.get_alpha() == 0.1]
    at_knots = [np.interp(x, line.get_xdata(), line.get_ydata()) for line in edges]
    np.testing.assert_allclose(at_knots, [low, high], atol=1e-4)  # read between grid points


@pytest.mark.parametrize(
    "x, rotated",
    [(np.arange(0, 9001, 1000), False), (np.arange(10000, 90001, 10000), True)],
    ids=["4-digit ticks, 5-digit ones beyond the limits", "5-digit ticks"],
)
def test_pdp_tick_labels_turn_only_for_wide_visible_labels(saved, tmp_path, x, rotated):
    x = pd.Series(x, dtype="float64", name="amount")
    kestrin.pdp_plot(x, pd.Series(np.linspace(0.2, 0.6, len(x))), None, None, str(tmp_path / "p.png"))
    ax = saved[-1].fig.axes[0]
    low, high = ax.get_xlim()
    visible = [t.get_text() for t, at in zip(ax.get_xticklabels(), ax.get_xticks()) if low <= at <= high]
    assert (max(len(t) for t in visible) > 4) == rotated
    assert {t.get_rotation() for t in ax.get_xticklabels()} == {45 if rotated else 0}


@pytest.mark.parametrize("dtype", ["object", "category"])
def test_pdp_of_categories_draws_error_bars_without_tick_marks(saved, tmp_path, dtype):
    x = pd.Series(["red", "green", "blue"], name="colour", dtype=dtype)
    mean = pd.Series([0.2, 0.5, 0.4])
    sd = pd.Series([0.05, 0.1, 0.02])
    kestrin.pdp_plot(x, mean, sd, None, str(tmp_path / "p.png"))
    ax = saved[-1].fig.axes[0]
    assert tick_texts(ax.get_xticklabels()) == ["red", "green", "blue"]
    assert ax.xaxis.get_ticks_position() in ("none", "unknown")
    assert len(ax.containers) == 1  # the error bars
    segments = ax.containers[0].lines[2][0].get_segments()
    assert [seg[1][1] - seg[0][1] for seg in segments] == pytest.approx(list(2 * sd))


def test_pdp_on_a_date_grid_smooths_over_timestamps(saved, tmp_path):
    x = pd.Series(pd.date_range("2020-01-01", periods=4, freq="MS"), name="month")
    mean = pd.Series([1.0, 3.0, 2.0, 4.0])
    kestrin.pdp_plot(x, mean, None, None, str(tmp_path / "p.png"), is_numeric=False, is_date=True)
    ax = saved[-1].fig.axes[0]
    curve = [line for line in ax.get_lines() if len(line.get_xdata()) == 300][0]
    assert curve.get_ydata()[0] == pytest.approx(1.0) and curve.get_ydata()[-1] == pytest.approx(4.0)
    assert not isinstance(ax.xaxis.get_major_locator(), plt.MaxNLocator)


@pytest.mark.parametrize(
    "ice_of, legend",
    [
        (lambda ice: ice.iloc[:, :0], ["PDP"]),
        (lambda ice: ice.iloc[:, :1].set_axis(["$a^$"], axis=1), ["PDP", "ICE row _a^_"]),
    ],
    ids=["no ICE row", "dollar in an ICE row name"],
)
def test_pdp_legend_names_the_pdp_and_each_ice_row(saved, tmp_path, ice_of, legend):
    x, mean, sd, ice = grid()
    kestrin.pdp_plot(x, mean, sd, ice_of(ice), str(tmp_path / "p.png"))
    ax = saved[-1].fig.axes[0]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == legend
    ice_lines = [line for line in ax.get_lines() if line.get_label().startswith("ICE")]
    assert len(ice_lines) == len(legend) - 1


class Interrupted:
    """A value whose first conversion is interrupted, as by Ctrl+C while a chart converts it; it converts
    to 1 afterwards, so a chart that swallowed the interrupt would go on."""

    def __init__(self):
        self.interrupted = False

    def __int__(self):
        if not self.interrupted:
            self.interrupted = True
            raise KeyboardInterrupt
        return 1

    __index__ = __int__

    def __float__(self):
        return float(self.__int__())


@pytest.mark.parametrize(
    "draw",
    [
        lambda: kestrin.plot_categorical_hist(pd.Series([1, 2, 2]), [Interrupted(), 1]),
        lambda: kestrin.pdp_plot(pd.Series([Interrupted()] * 2), pd.Series([1.0, 2.0]), None, None, None,
                                 is_numeric=True),
    ],
    ids=["histogram order", "pdp grid"],
)
def test_an_interrupt_while_a_chart_converts_values_is_not_swallowed(draw):
    plt.figure()
    try:
        with pytest.raises(KeyboardInterrupt):
            draw()
    finally:
        plt.close("all")


@pytest.mark.parametrize(
    "draw",
    [
        lambda values, path: kestrin.plot_histogram(pd.Series(values + values[:1], name="band"), output_path=path),
        lambda values, path: kestrin.pdp_plot(pd.Series(values, name="band"), pd.Series([1.0, 2.0]), None, None,
                                              path),
    ],
    ids=["histogram", "pdp"],
)
def test_category_values_with_dollar_signs_are_shown_as_written(saved, tmp_path, draw):
    values = ["$5-$10", "$a^$"]  # the second is not valid math text
    draw(values, str(tmp_path / "c.png"))
    ax = saved[-1].fig.axes[0]
    assert sorted(t.get_text() for t in ax.get_xticklabels()) == values
    assert plt.rcParams["text.parse_math"]


def test_pdp_rejects_wrong_arguments_with_a_type_error():
    x, mean, sd, ice = grid()
    with pytest.raises(TypeError, match="pdp_plot"):
        kestrin.pdp_plot(x, mean)
    with pytest.raises(TypeError, match="pdp_plot"):
        kestrin.pdp_plot(x, mean, sd, ice, None, colour="red")
    with pytest.raises(TypeError, match="pdp_plot"):  # the axis title is given by keyword only
        kestrin.pdp_plot(x, mean, sd, ice, None, None, None, None, False, (1, 1, 1), None, None, True, "y")


def test_pdp_without_path_writes_nothing_and_keeps_a_given_figure_open(saved):
    x, mean, sd, ice = grid()
    fig = plt.figure()
    assert kestrin.pdp_plot(x, mean, sd, ice, "", fig=fig, close_fig=False) == ""
    assert saved == [] and plt.get_fignums() == [fig.number]
    plt.close(fig)


def test_partial_dependence_section_figure_holds_the_chart_and_the_histogram(saved, tmp_path):
    x, mean, sd, ice = grid()
    fig = plt.figure(figsize=(8, 7))
    kestrin.pdp_plot(x, mean, sd, ice, None, subplot=(2, 1, 1), fig=fig, close_fig=False, plot_out_of_range=True)
    assert saved == [] and plt.get_fignums() == [fig.number]
    column = pd.Series(RNG.normal(3, 1, 300), name="feat$")
    path = tmp_path / "pdp_hist.png"
    assert kestrin.plot_histogram(column, subplot=(2, 1, 2), fig=fig, output_path=str(path)) == str(path)
    (call,) = saved
    assert call.fig is fig
    assert_png_at_300_dpi(call, path, figsize=(8, 7))
    top, bottom = fig.axes
    assert "PDP" in lines_by_label(top) and sum(b.get_height() for b in bars(bottom)) == 300
    assert top.get_xlim() == pytest.approx(bottom.get_xlim())
    low, high = bottom.get_xlim()
    assert low <= min(column.min(), 1.0) and high >= max(column.max(), 5.0)


# ---- texts of the data on charts: one line, cut when long, apart on the axis ------------------------------
def one_line(text):
    """Text as the literal-text rule shows it: NUL dropped, a line break or any other control character a
    blank."""
    text = text.replace("\x00", "").replace("\r\n", "\n")
    return "".join(" " if unicodedata.category(c) == "Cc" or c in "\u2028\u2029" else c for c in text)


def cut(text, most):
    return text if len(text) <= most else text[:most - 1] + "\u2026"


def pdp_over_histogram(levels, name, column, path, title=None):
    """The partial-dependence section's figure for a category feature: the chart over the column's histogram."""
    x = pd.Series(levels, name=name)
    mean = pd.Series(np.linspace(0.2, 0.6, len(levels)))
    ice = pd.DataFrame({"row\r\n7": mean + 0.05, "row 9": mean - 0.05})
    fig = plt.figure(figsize=(8, 7))
    kestrin.pdp_plot(x, mean, mean * 0.1, ice, None, subplot=(2, 1, 1), title=title, fig=fig, close_fig=False,
                     y_label="Mean predicted probability of 1")
    kestrin.plot_histogram(column, subplot=(2, 1, 2), fig=fig, output_path=str(path), title="Histogram\x07")
    return fig


def test_texts_of_the_data_stand_on_one_line_on_charts(saved, tmp_path):
    levels = ["a\nb", "c\x00d", "e\rf\x85", "g\u2028h"]
    column = pd.Series(levels * 3 + ["a\nb"], name="kind\r\nof\x00\tthing")
    fig = pdp_over_histogram(levels, column.name, column, tmp_path / "p.png", title="PDP of kind\nof thing")
    top, bottom = fig.axes
    for ax in (top, bottom):
        assert tick_texts(ax.get_xticklabels()) == [one_line(t) for t in levels]
        assert ax.get_xlabel() == one_line(column.name) == "kind of thing"
    assert (top.get_title(), bottom.get_title()) == ("PDP of kind of thing", "Histogram ")
    assert tick_texts(top.get_legend().get_texts())[1:] == ["ICE row row 9", "ICE row row 7"]
    # the counts under the levels they belong to
    assert [b.get_height() for b in bars(bottom)] == list(column.value_counts()[levels])

    name = "alpha beta\ngamma\x00 delta " * 3
    kestrin.feature_importance_plot(pd.DataFrame({"feature": [name, "b"], "gain": [2.0, 1.0]}), "gain", "feature",
                                    "Gain", None, str(tmp_path / "fi.png"))
    (wrapped,) = [t for t in tick_texts(saved[-1].fig.axes[0].get_yticklabels()) if t.startswith("alpha")]
    # wrapped into lines of words, none of them broken by the data's own line breaks
    assert " ".join(wrapped.split("\n")) == " ".join(one_line(name).split())
    for call in saved:
        texts = [t.get_text() for t in call.fig.findobj(mtext.Text)]
        assert not [t for t in texts if any(unicodedata.category(c) == "Cc" and c != "\n" for c in t)]


def test_long_texts_of_the_data_are_cut_on_charts(saved, tmp_path):
    long_level = "".join(chr(ord("a") + i % 26) for i in range(10 ** 6))
    levels = [long_level, long_level[::-1], "short"]
    column = pd.Series(levels[:1] * 2 + levels[1:2] * 5 + levels[2:] * 3, name=long_level)
    fig = pdp_over_histogram(levels, long_level, column, tmp_path / "p.png", title=long_level)
    top, bottom = fig.axes
    for ax in (top, bottom):
        assert tick_texts(ax.get_xticklabels()) == [cut(t, 24) for t in levels]
        assert ax.get_xlabel() == cut(long_level, 100)
    assert top.get_title() == cut(long_level, 100)
    # two levels that read alike once cut keep their own counts
    assert [b.get_height() for b in bars(bottom)] == [2, 5, 3]
    with Image.open(tmp_path / "p.png") as image:
        assert image.size == (2400, 2100)


AIRPORTS = ["ATL", "LAX", "ORD", "DFW", "DEN", "JFK", "SFO", "SEA", "LAS", "MCO", "EWR", "CLT", "PHX", "IAH",
            "MIA", "BOS", "MSP", "FLL", "DTW", "PHL"]


@pytest.mark.parametrize(
    "levels, all_drawn",
    [
        (AIRPORTS, True),
        (["{}{}".format(a, i) for i in range(3) for a in AIRPORTS], False),
        (["Department of Transportation, region {}".format(i) for i in range(12)], True),
    ],
    ids=["20 airport codes", "60 codes", "12 long names"],
)
def test_category_labels_of_a_pdp_stand_apart_and_leave_the_axis_titles_whole(saved, tmp_path, levels,
                                                                                  all_drawn):
    rng = np.random.default_rng(5)
    column = pd.Series(rng.choice(levels, 2000), name="origin")
    fig = pdp_over_histogram(levels, "origin", column, tmp_path / "p.png")
    canvas = FigureCanvasAgg(fig)
    canvas.draw()
    renderer = canvas.get_renderer()
    page = fig.bbox
    top, bottom = fig.axes
    assert [b.get_height() for b in bars(bottom)] == list(column.value_counts()[levels])
    for ax in (top, bottom):
        drawn = [t for t in ax.get_xticklabels() if t.get_visible() and t.get_text()]
        assert (len(drawn) == len(levels)) == all_drawn and len(drawn) >= len(levels) // 3
        # turned alike, neighbours stand a line of text apart across the turn
        assert {t.get_rotation() for t in drawn} == {45}
        places = [ax.transData.transform((t.get_position()[0], 0))[0] for t in drawn]
        line = max(renderer.get_text_width_height_descent(t.get_text(), t.get_fontproperties(), False)[1]
                   for t in drawn)
        assert min(np.diff(places)) * np.sin(np.radians(45)) >= line
        for text in drawn + [ax.yaxis.label, ax.xaxis.label]:
            box = text.get_window_extent(renderer)
            assert page.x0 <= box.x0 and box.x1 <= page.x1 and page.y0 <= box.y0 and box.y1 <= page.y1


# ---------------------------------------------------------------- dates on the axis
SPANS = {
    # timestamps to the second over most of a year (across the change to summer time); whole days over
    # three days; hours over 30 hours
    "seconds over a year": lambda tz: pd.date_range("2013-01-01 00:00:01", periods=8000, freq="h", tz=tz),
    "days": lambda tz: pd.date_range("2013-01-01", periods=3, freq="D", tz=tz).repeat(5),
    "hours": lambda tz: pd.date_range("2013-01-01", periods=30, freq="h", tz=tz),
}


@pytest.mark.parametrize("tz", [None, "Europe/Berlin"], ids=["naive", "zoned"])
@pytest.mark.parametrize("span", list(SPANS))
def test_a_date_histogram_labels_its_ticks_apart_in_the_columns_time_zone(saved, tmp_path, span, tz):
    column = pd.Series(SPANS[span](tz), name="when")
    column.iloc[[1, 4]] = pd.NaT
    kestrin.plot_histogram(column, output_path=str(tmp_path / "d.png"), is_date=True)
    fig = saved[-1].fig
    (ax,) = fig.axes
    assert_readable_date_labels(fig, ax, tz)
    assert sum(b.get_height() for b in bars(ax)) == column.notna().sum()
    # ten bins from the first timestamp to the last, each bar 0.9 of its bin and centred in it
    edges = np.linspace(mdates.date2num(column.min()), mdates.date2num(column.max()), 11)
    np.testing.assert_allclose(sorted(b.get_x() for b in bars(ax)), edges[:-1] + 0.05 * np.diff(edges))


@pytest.mark.parametrize("tz", [None, "Europe/Berlin"], ids=["naive", "zoned"])
@pytest.mark.parametrize("span", list(SPANS))
def test_a_frame_date_histogram_labels_its_ticks_apart_in_utc(saved, tmp_path, orvo_client, span, tz):
    # The cluster keeps instants as epoch milliseconds, without a time zone: they are read in UTC.
    column = pd.Series(SPANS[span](tz), name="when")
    column.iloc[[1, 4]] = pd.NaT
    frame = orvo_client.OrvoFrame(pd.DataFrame({"when": column}))
    kestrin.plot_histogram(frame, output_path=str(tmp_path / "d.png"), orvo=orvo_client, is_date=True)
    fig = saved[-1].fig
    (ax,) = fig.axes
    assert_readable_date_labels(fig, ax, None)
    assert sum(b.get_height() for b in bars(ax)) == column.notna().sum()


@pytest.mark.parametrize("on_cluster", [False, True], ids=["pandas", "frame"])
@pytest.mark.parametrize("span", list(DATE_SPANS))
def test_date_labels_stay_apart_at_a_large_font(saved, tmp_path, orvo_client, span, on_cluster):
    # The feature-importance chapter draws its histograms with 22-point axis titles.
    column = DATE_SPANS[span](None)
    x = orvo_client.OrvoFrame(pd.DataFrame({"when": column})) if on_cluster else column
    kestrin.plot_histogram(x, output_path=str(tmp_path / "d.png"), set_font_size=22, is_date=True,
                           orvo=orvo_client if on_cluster else None)
    fig = saved[-1].fig
    (ax,) = fig.axes
    assert_readable_date_labels(fig, ax, None)


@pytest.mark.parametrize("on_cluster", [False, True], ids=["pandas", "frame"])
@pytest.mark.parametrize("font", [None, 22])
def test_a_date_histogram_reaching_past_pandas_timestamps_is_labelled_in_years(saved, tmp_path, orvo_client, font,
                                                                                on_cluster):
    from datetime import datetime

    from date_ticks import drawn_x_labels

    column = pd.Series([pd.Timestamp.min, pd.Timestamp.max, pd.Timestamp("2013-01-01"), pd.NaT], name="when")
    x = orvo_client.OrvoFrame(pd.DataFrame({"when": column})) if on_cluster else column
    kestrin.plot_histogram(x, output_path=str(tmp_path / "d.png"), set_font_size=font, is_date=True,
                           orvo=orvo_client if on_cluster else None)
    ax = saved[-1].fig.axes[0]
    assert sum(b.get_height() for b in bars(ax)) == 3
    # the bars stand where the timestamps are, from 1677 to 2262
    low, high = ax.get_xlim()
    assert low <= mdates.date2num(datetime(1677, 9, 21)) and high >= mdates.date2num(datetime(2262, 4, 11))
    assert min(b.get_x() for b in bars(ax)) < mdates.date2num(datetime(1690, 1, 1))
    drawn = drawn_x_labels(ax)
    texts = [label.get_text() for _, label in drawn]
    assert len(texts) >= 2 and len(set(texts)) == len(texts)
    for at, text in zip((at for at, _ in drawn), texts):
        assert mdates.date2num(datetime.strptime(text, "%Y")) == pytest.approx(at, abs=1e-6)

# Columns of timestamps from seconds to centuries, off the calendar's grid: three a second or a minute
# apart, a few minutes ten seconds apart, nine an hour apart, and so on up to five centuries.
SWEEP = {
    "seconds": (3, "s"), "a minute apart": (3, "min"), "a few minutes": (30, "10s"), "hours": (9, "h"),
    "a day and a half": (36, "h"), "days": (20, "D"), "months": (20, "30D"), "years": (20, "365D"),
    "decades": (20, "3650D"), "centuries": (11, "18250D"),
}


def sweep_column(span):
    periods, step = SWEEP[span]
    start = "1700-01-01 03:16:54" if span in ("decades", "centuries") else "2013-01-01 03:16:54"
    return pd.Series(pd.date_range(start, periods=periods, freq=step), name="when")


@pytest.mark.parametrize("chart, font", [("histogram", None), ("histogram", 22), ("frame histogram", None),
                                         ("frame histogram", 22), ("pdp", None)])
@pytest.mark.parametrize("span", list(SWEEP))
def test_date_labels_name_their_ticks_apart_at_every_span(saved, tmp_path, orvo_client, span, chart, font):
    column = sweep_column(span)
    path = str(tmp_path / "d.png")
    if chart == "pdp":
        kestrin.pdp_plot(column, pd.Series(np.linspace(0.2, 0.6, len(column))), None, None, path, is_date=True)
    elif chart == "frame histogram":
        kestrin.plot_histogram(orvo_client.OrvoFrame(pd.DataFrame({"when": column})), output_path=path,
                               set_font_size=font, is_date=True, orvo=orvo_client)
    else:
        kestrin.plot_histogram(column, output_path=path, set_font_size=font, is_date=True)
    fig = saved[-1].fig
    assert_readable_date_labels(fig, fig.axes[0], None)
