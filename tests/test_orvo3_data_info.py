"""The Orvo-3 data chapter: shift detection on the stand-in cluster, the shift warnings, table and
charts, the per-dataset summaries, missing values, unseen levels, column types and the dataset
comparison, checked against pandas computations on the same data."""
import math
import os
from types import SimpleNamespace

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from matplotlib.patches import Rectangle

from orvo_vellix.base.enums import ProblemType, TableName
from orvo_vellix.orvo3 import brenlow
from orvo_vellix.utils import data as vdata
from orvo_vellix.utils import utils as vutils
from recording import Recorder, as_frame, section_config

DataInfo = brenlow.Orvo3DataInfo
FEATURES = ["num", "shifted", "color", "when", "empty"]
PAIRS = ["training and validation", "training and test", "validation and test"]


class Features:
    """A feature-importance object that names fixed top features."""

    def __init__(self, names):
        self.names, self.calls = names, []

    def feature_names(self, top_n=None):
        self.calls.append(top_n)
        return list(self.names[:top_n])


def make_config(tmp_path, **settings):
    return section_config(tmp_path / "images", **settings)


@pytest.fixture(scope="module")
def cluster():
    import orvo

    orvo.reset()
    orvo.init("http://localhost:54321")
    yield orvo
    orvo.reset()


def make_pdf(rng, n, shift=0.0, extra_levels=()):
    """Numbers with missing values, a column shifted by `shift`, a category (a few rows of each
    `extra_levels` level), a date, free text, an all-missing column and a two-class label."""
    num = rng.normal(10, 2, n)
    num[rng.choice(n, 7, replace=False)] = np.nan
    color = rng.choice(["red", "green", "blue"], n).astype(object)
    at = 0
    for level, count in extra_levels:
        color[at:at + count] = level
        at += count
    return pd.DataFrame({
        "num": num,
        "shifted": rng.normal(shift, 1, n),
        "color": color,
        "when": pd.Timestamp("2022-01-01") + pd.to_timedelta(rng.integers(0, 500, n), unit="D"),
        "note": ["note {}".format(i) for i in range(n)],
        "empty": np.nan,
        "label": rng.choice(["no", "yes"], n),
    })


@pytest.fixture(scope="module")
def pdfs():
    rng = np.random.default_rng(21)
    return {"train": make_pdf(rng, 400),
            "valid": make_pdf(rng, 300, extra_levels=[("purple", 3)]),
            "test": make_pdf(rng, 300, shift=4.0, extra_levels=[("orange", 6), ("pink", 2)])}


@pytest.fixture(scope="module")
def frames(cluster, pdfs):
    return {name: cluster.OrvoFrame(pdf, destination_frame="di_" + name, column_types={"note": "string"})
            for name, pdf in pdfs.items()}


@pytest.fixture(scope="module")
def model(cluster, frames):
    from orvo.estimators import OrvoGradientBoostingEstimator

    gbm = OrvoGradientBoostingEstimator(ntrees=5, max_depth=2, seed=1, model_id="di_gbm")
    return gbm.train(x=FEATURES, y="label", training_frame=frames["train"])


@pytest.fixture(scope="module")
def built(cluster, frames, model, tmp_path_factory):
    """The section over all three frames, with what the cluster held before it was built."""
    before = (cluster.keyed_frames(), cluster.models())
    config = make_config(tmp_path_factory.mktemp("data_info"))
    logger = Recorder()
    section = DataInfo(cluster, config, model, logger, frames["train"], Features(FEATURES),
                       validation=frames["valid"], test=frames["test"])
    return SimpleNamespace(section=section, config=config, logger=logger, before=before)


@pytest.fixture
def tables(monkeypatch):
    """Every table handed to format_table, as the frame and keywords it was given."""
    calls = []

    def spy(df, config, **kwargs):
        value = SimpleNamespace(df=df.copy(), kwargs=kwargs)
        calls.append(value)
        return value

    monkeypatch.setattr(vutils, "format_table", spy)
    return calls


# ---- shift detection on the cluster ----------------------------------------------------------------
def test_shift_detection_flags_only_the_shifted_column(built):
    section = built.section
    assert list(section._shifts) == PAIRS
    for pair, aucs in section._shifts.items():
        assert list(aucs) == FEATURES  # the text column is not among the model's features
        flagged = [c for c, auc in aucs.items() if auc >= built.config.warning_shift_auc_threshold]
        assert flagged == ([] if pair == "training and validation" else ["shifted"])
    records = section._shift_info
    assert [(r["shift_col"], r["shift_data_first"], r["shift_data_second"]) for r in records] == [
        ("shifted", "training", "test"), ("shifted", "validation", "test")]
    auc = section._shifts["training and test"]["shifted"]
    assert records[0] == {
        "shift_col": "shifted", "shift_data_first": "training", "shift_data_second": "test",
        "shift_warning": "Significant difference detected between training and test data distribution for "
                         "feature <<<shifted>>> (AUC: {}).".format(round(auc, 4)),
        "data_type": "real"}
    assert section._shift_info is records


def test_nothing_is_left_on_the_cluster(built, cluster, tables):
    section = built.section
    for name in ["_train_summary", "_valid_summary", "_test_summary", "_target_summary", "_train_missing_df",
                 "_valid_missing_df", "_test_missing_df", "_col_type_counts_df", "_shift_table",
                 "get_data_dictionary"]:
        getattr(section, name)
    section.get_unseen_validation_categoricals()
    section.get_unseen_test_categoricals(2)
    section.get_data_comparison()
    assert (cluster.keyed_frames(), cluster.models()) == built.before


def test_shift_table_and_charts(built, tables):
    table = built.section._shift_table
    assert table.kwargs == {"table_name": TableName.DATA_OVERVIEW_SHIFT_SUMMARY}
    expected = pd.DataFrame({"shift_col": ["shifted", "shifted"], "shift_data_first": ["training", "validation"],
                             "shift_data_second": ["test", "test"]})
    pd.testing.assert_frame_equal(table.df, expected)
    images = built.config.images_dir
    assert sorted(os.listdir(images)) == ["shift_training_test_shifted.png", "shift_validation_test_shifted.png"]


# ---- shift records, table and charts from given AUCs ------------------------------------------------
@pytest.fixture
def drawn(monkeypatch):
    """The arguments of every generate_shift_plots call."""
    calls = []
    monkeypatch.setattr(vdata, "generate_shift_plots", lambda *args: calls.append(args))
    return calls


def preset(aucs, features=("age",), types=None):
    """A section class whose shift detection answers `aucs` per pair label."""
    def detect_shifts(self, orvo, logger, train, test, columns=None, label=""):
        self.detected.append((orvo, train, test, list(columns), label))
        return dict(aucs.get(label, {}))

    def original_features(self):
        self.asked += 1
        return list(features)

    def get_type(self, frame, column):
        return (types or {}).get(column, "real")

    def init(self, *args, **kwargs):
        self.detected, self.asked = [], 0
        DataInfo.__init__(self, *args, **kwargs)

    return type("Preset", (DataInfo,), {"__init__": init, "detect_shifts": detect_shifts,
                                        "_original_features": original_features, "get_type": get_type})


@pytest.mark.parametrize("auc, shown", [(0.8, "0.8"), (0.80001, "0.8"), (0.85, "0.85"), (1.0, "1.0"),
                                        (0.912349, "0.9123"), (0.79999, None)])
def test_shift_warning_at_and_around_the_threshold(tmp_path, drawn, auc, shown):
    cls = preset({"training and test": {"age": auc}})
    section = cls("client", make_config(tmp_path), "model", Recorder(), "train", Features([]), test="test")
    if shown is None:
        assert section._shift_info == [] and section._shift_table is None
    else:
        assert [r["shift_warning"] for r in section._shift_info] == [
            "Significant difference detected between training and test data distribution for feature "
            "<<<age>>> (AUC: {}).".format(shown)]
    assert len(drawn) == 1 and drawn[0][0] is section._shift_info


def test_shift_records_follow_pairs_and_keep_training_types(tmp_path, drawn, tables):
    aucs = {"training and validation": {"b": 0.9, "a": 0.95},
            "training and test": {"a": 0.1},
            "validation and test": {"c": 0.99}}
    cls = preset(aucs, features=["a", "b", "c"], types={"a": "enum", "b": "real", "c": "time"})
    config = make_config(tmp_path)
    logger = Recorder()
    section = cls("client", config, "model", logger, "train", Features([]), validation="valid", test="test")
    assert section.asked == 1
    assert [(d[1], d[2], d[4]) for d in section.detected] == [
        ("train", "valid", "training and validation"), ("train", "test", "training and test"),
        ("valid", "test", "validation and test")]
    assert all(d[0] == "client" and d[3] == ["a", "b", "c"] for d in section.detected)
    records = section._shift_info
    assert [(r["shift_col"], r["shift_data_first"], r["data_type"]) for r in records] == [
        ("b", "training", "real"), ("a", "training", "enum"), ("c", "validation", "time")]
    # the records are built once: a later threshold does not change them
    config.warning_shift_auc_threshold = 0.0
    assert section._shift_info is records and len(section._shift_table.df) == 3
    args = drawn[0]
    assert args[2:] == ("train", "valid", "test", config.images_dir, logger, config.hard_asserts)
    assert args[1] == section.get_stats_data


def test_unevaluated_columns_are_listed_as_such(tmp_path, drawn, tables):
    cls = preset({"training and test": {"a": 0.95, "b": float("nan"), "c": 0.5}}, features=["a", "b", "c"])
    section = cls(None, make_config(tmp_path), "model", Recorder(), "train", Features([]), test="test")
    assert [r["shift_col"] for r in section._shift_info] == ["a"]
    expected = pd.DataFrame({"shift_col": ["a", "b"], "shift_data_first": ["training", "training"],
                             "shift_data_second": ["test", "test"],
                             "shift_status": ["shift detected", "not evaluated"]})
    pd.testing.assert_frame_equal(section._shift_table.df, expected)


@pytest.mark.parametrize("present, pairs", [({}, []), ({"validation": "v"}, ["training and validation"]),
                                            ({"test": "t"}, ["training and test"])])
def test_only_pairs_of_present_datasets_are_compared(tmp_path, drawn, present, pairs):
    cls = preset({})
    section = cls("client", make_config(tmp_path), "model", Recorder(), "train", Features([]), **present)
    assert list(section._shifts) == pairs and section._shift_info == [] and section._shift_table is None
    assert len(drawn) == 1 and drawn[0][0] == []
    no_train = cls("client", make_config(tmp_path), "model", Recorder(), None, Features([]),
                   validation="v", test="t")
    assert no_train._shifts == {} and no_train.asked == 0 and no_train.detected == []


# ---- detect_shifts on the cluster ----------------------------------------------------------------
@pytest.fixture
def typed(cluster):
    rng = np.random.default_rng(3)
    n = 200

    def frame(text, **columns):
        return cluster.OrvoFrame(pd.DataFrame(columns), column_types={name: "string" for name in text})

    a = frame(["s", "both"], age=rng.integers(20, 60, n), s=rng.choice(["1", "2"], n), k=rng.choice(["x", "y"], n),
              both=["t{}".format(i) for i in range(n)], custom_target=rng.normal(size=n))
    b = frame(["both"], age=rng.normal(40, 5, n), s=rng.normal(size=n), k=rng.integers(0, 3, n),
              both=["u{}".format(i) for i in range(n)])
    return a, b


def test_detect_shifts_unites_types_and_skips_text(built, cluster, typed):
    a, b = typed
    assert (a.types["age"], a.types["s"], a.types["k"]) == ("int", "string", "enum")
    logger = Recorder()
    before = (cluster.keyed_frames(), cluster.models())
    aucs = built.section.detect_shifts(cluster, logger, a, b, None, "first and second")
    assert list(aucs) == ["age", "s", "k"]  # "both" is text in both frames; custom_target only in one
    assert all(0 <= v <= 1 for v in aucs.values())
    assert logger.warnings == [
        "Feature 'age' has different types: ('int', 'real') for first and second",
        "Feature 's' has different types: ('string', 'real') for first and second",
        "Feature 's' has different types: ('string', 'real') for first and second",
        "Feature 'k' has different types: ('enum', 'int') for first and second",
    ]
    assert logger.errors == []
    assert (cluster.keyed_frames(), cluster.models()) == before
    # the section's own frames are read, never changed
    assert a.types["age"] == "int" and b.types["k"] == "int" and b.types["s"] == "real"
    assert a.columns == ["age", "s", "k", "both", "custom_target"] and b.ncol == 4


def test_detect_shifts_names_columns_a_frame_lacks(built, cluster, typed):
    a, b = typed
    logger = Recorder()
    aucs = built.section.detect_shifts(cluster, logger, a, b, ["k", "custom_target", "nowhere"])
    assert list(aucs) == ["k"]
    assert logger.warnings[0] == ("Features missing from one of the datasets of  are not checked for shift: "
                                  "['custom_target', 'nowhere']")
    assert logger.warnings[1].endswith(" for ")


class FailingClient:
    """The stand-in client whose one-tree models fail for some columns or cannot be removed."""

    def __init__(self, cluster, fail_on=(), keep_models=False):
        self.cluster, self.fail_on, self.keep_models = cluster, set(fail_on), keep_models
        self.removed = []
        client = self

        class Forest(cluster.estimators.OrvoRandomForestEstimator):
            def train(self, x=None, **kwargs):
                if x[0] in client.fail_on:
                    raise cluster.OrvoValueError("cannot train on {}".format(x[0]))
                return super().train(x=x, **kwargs)

        self.estimators = SimpleNamespace(OrvoRandomForestEstimator=Forest)

    def remove(self, what):
        self.removed.append(what)
        if self.keep_models and not isinstance(what, list):
            raise self.cluster.OrvoResponseError("remove failed")
        self.cluster.remove(what)


def test_a_failing_column_is_not_evaluated_and_nothing_stays(built, cluster, frames):
    client = FailingClient(cluster, fail_on=["color"])
    logger = Recorder()
    before = (cluster.keyed_frames(), cluster.models())
    aucs = built.section.detect_shifts(client, logger, frames["train"], frames["test"], ["num", "color", "shifted"],
                                       "training and test")
    assert list(aucs) == ["num", "color", "shifted"]
    assert math.isnan(aucs["color"]) and aucs["shifted"] > 0.9
    assert [str(e) for e in logger.errors] == ["cannot train on color"]
    assert (cluster.keyed_frames(), cluster.models()) == before
    assert len([r for r in client.removed if not isinstance(r, list)]) == 2  # the two trained models


def test_a_failed_model_removal_keeps_the_auc(built, cluster, frames):
    client = FailingClient(cluster, keep_models=True)
    logger = Recorder()
    aucs = built.section.detect_shifts(client, logger, frames["train"], frames["test"], ["shifted"], "t and u")
    assert aucs["shifted"] > 0.9
    assert len(logger.errors) == 1 and "remove failed" in logger.errors[0]
    for model in [m for m in client.removed if not isinstance(m, list)]:
        cluster.remove(model)


def test_temporary_frames_are_removed_when_detection_fails(built, cluster, frames, monkeypatch):
    from orvo_vellix.orvo3 import utils as orvo3_utils

    monkeypatch.setattr(orvo3_utils, "split_frame",
                        lambda frame, orvo, ratios, seed: tuple(frame.split_frame(ratios=[0.4, 0.3], seed=seed)))
    before = cluster.keyed_frames()
    with pytest.raises(ValueError, match="gave 3 frames instead of 2"):
        built.section.detect_shifts(cluster, Recorder(), frames["train"], frames["test"], ["num"], "a and b")
    assert cluster.keyed_frames() == before


# ---- histogram data and shift charts -------------------------------------------------------------
def test_get_stats_data_counts_every_present_value(frames, pdfs):
    counts, breaks = DataInfo.get_stats_data(frames["train"], "num")
    assert len(counts) == len(breaks) and counts.sum() == pdfs["train"]["num"].notna().sum()
    assert not counts.isna().any() and not breaks.isna().any()
    counts, breaks = DataInfo.get_stats_data(frames["test"], "color")
    expected = pdfs["test"]["color"].value_counts()
    assert dict(zip(breaks, counts)) == expected.to_dict()


def test_shift_charts_draw_both_histograms(frames, pdfs, tmp_path, saved):
    records = [{"shift_col": "color", "shift_data_first": "training", "shift_data_second": "test",
                "shift_warning": "", "data_type": "enum"}]
    logger = Recorder()
    vdata.generate_shift_plots(records, DataInfo.get_stats_data, frames["train"], None, frames["test"],
                               str(tmp_path / "img"), logger, False)
    assert [os.path.basename(s.path) for s in saved] == ["shift_training_test_color.png"]
    ax = saved[0].fig.axes[0]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["training data", "test data"]
    assert ax.get_xlabel() == "color"
    heights = [p.get_height() for p in ax.patches if isinstance(p, Rectangle)]
    train_counts = pdfs["train"]["color"].value_counts()
    test_counts = pdfs["test"]["color"].value_counts()
    expected = sorted(list(train_counts / train_counts.max()) + list(test_counts / test_counts.max()))
    np.testing.assert_allclose(sorted(heights), expected)
    assert os.path.exists(saved[0].path) and plt.get_fignums() == []


def test_a_failing_shift_chart_is_reported_and_the_next_drawn(frames, tmp_path, saved):
    records = [{"shift_col": "note", "shift_data_first": "training", "shift_data_second": "test"},
               {"shift_col": "num", "shift_data_first": "validation", "shift_data_second": "test"},
               {"shift_col": "shifted", "shift_data_first": "training", "shift_data_second": "test"}]
    logger = Recorder()
    vdata.generate_shift_plots(records, DataInfo.get_stats_data, frames["train"], None, frames["test"],
                               str(tmp_path), logger, False)
    assert [os.path.basename(s.path) for s in saved] == ["shift_training_test_shifted.png"]
    assert [e.splitlines()[0] for e in logger.errors] == [
        "Unable to draw the shift chart of feature 'note' between training and test data",
        "Unable to draw the shift chart of feature 'num' between validation and test data"]
    with pytest.raises(Exception):
        vdata.generate_shift_plots(records, DataInfo.get_stats_data, frames["train"], None, frames["test"],
                                   str(tmp_path), Recorder(), True)


# ---- summaries -----------------------------------------------------------------------------------
def test_dataset_summaries_match_pandas(built, pdfs, tables):
    summary = built.section._train_summary
    assert list(summary) == ["numeric_summary", "categorical_summary", "data_head"]
    assert summary["data_head"] == {"col_labels": list(pdfs["train"].columns)}
    pdf = pdfs["train"]
    numeric = summary["numeric_summary"]
    assert numeric.kwargs == {"float_format": built.config.float_format,
                              "table_name": TableName.DATA_OVERVIEW_NUMERIC_SUMMARY}
    # numeric columns in frame order, then the date (epoch milliseconds)
    values = pdf[["num", "shifted", "empty"]].assign(when=pdf["when"].astype("int64") / 1e6)
    expected = pd.DataFrame({"name": values.columns, "min": values.min().to_numpy(),
                             "mean": values.mean().to_numpy(), "max": values.max().to_numpy(),
                             "std": values.std().to_numpy()})
    pd.testing.assert_frame_equal(numeric.df.astype({c: float for c in ["min", "mean", "max", "std"]}),
                                  expected, check_dtype=False)
    categorical = summary["categorical_summary"]
    assert categorical.kwargs == {"table_name": TableName.DATA_OVERVIEW_CATEGORICAL_SUMMARY}
    assert list(categorical.df.columns) == ["name", "unique", "top", "freq of top value"]
    rows = categorical.df.set_index("name")
    assert list(rows.index) == ["color", "label", "note"]  # categorical columns, then text
    for column in ["color", "label"]:
        counts = pdf[column].value_counts()
        assert (rows.loc[column, "unique"], rows.loc[column, "top"], rows.loc[column, "freq of top value"]) == (
            len(counts), counts.index[0], counts.iloc[0])
    assert list(rows.loc["note"]) == [brenlow.STRING_TYPE_ERROR] * 3


DAY_MS = 86400 * 1000


@pytest.mark.parametrize("start, unit_ms, units, tz, to_days", [
    # times of day to the millisecond over about 200 days
    ("2013-03-01 00:00:00.5", 1, 200 * DAY_MS, None, False),
    ("2013-03-01 00:00:00.5", 1, 200 * DAY_MS, "Europe/Berlin", False),  # kept in UTC on the cluster
    # whole hours over a day and a half
    ("2013-03-01", 3600 * 1000, 36, None, False),
    # midnights over a year and a half: the dates keep to days
    ("2022-01-01", DAY_MS, 500, None, True),
], ids=["milliseconds", "milliseconds zoned", "hours", "days"])
def test_a_time_column_reads_to_the_second_and_its_spread_in_days_hours_and_minutes(tmp_path, cluster, start,
                                                                                     unit_ms, units, tz, to_days):
    from fractions import Fraction

    rng = np.random.default_rng(3)
    when = pd.Series(pd.Timestamp(start, tz=tz) + pd.to_timedelta(rng.integers(0, units, 300) * unit_ms, unit="ms"))
    when.iloc[[2, 9, 40]] = pd.NaT
    pdf = pd.DataFrame({"when": when, "x": rng.normal(size=300)})
    frame = cluster.OrvoFrame(pdf)
    config = make_config(tmp_path)
    summary = DataInfo._get_stats_dict(DataInfo, frame, config, None, logger=Recorder())
    cluster.remove(frame)
    shown = as_frame(summary["numeric_summary"], "name")

    # from the epoch milliseconds of the present timestamps, in UTC; halves rounded to even
    present = when.dropna()
    if tz is not None:
        present = present.dt.tz_convert("UTC").dt.tz_localize(None)
    ms = [int(v) for v in present.astype("datetime64[ms]").astype("int64")]

    def stamp(milliseconds):
        if to_days:
            return pd.Timestamp(round(Fraction(milliseconds, DAY_MS)), unit="D").strftime("%Y-%m-%d")
        return pd.Timestamp(round(Fraction(milliseconds, 1000)), unit="s").strftime("%Y-%m-%d %H:%M:%S")

    assert shown.loc["when", "min"] == stamp(min(ms))
    assert shown.loc["when", "max"] == stamp(max(ms))
    assert shown.loc["when", "mean"] == stamp(Fraction(sum(ms), len(ms)))
    minutes = round(np.std(np.asarray(ms, dtype=float), ddof=1) / 60e3)
    assert shown.loc["when", "std"] == "{} days {:02d}:{:02d}".format(minutes // 1440, minutes % 1440 // 60,
                                                                     minutes % 60)
    # the numbers of another column read as they always have
    for stat in ("min", "mean", "max", "std"):
        assert shown.loc["x", stat] == config.float_format.format(getattr(pdf["x"], stat)())


def test_a_time_column_at_both_ends_of_pandas_range_keeps_the_summary_and_its_spread_reads_na(tmp_path, cluster):
    from datetime import datetime, timedelta
    from fractions import Fraction

    when = pd.Series([pd.Timestamp.min, pd.Timestamp.max, pd.Timestamp("2013-03-01 10:00"), pd.NaT])
    pdf = pd.DataFrame({"when": when, "x": [0.5, 1.5, 2.0, 4.0]})
    frame = cluster.OrvoFrame(pdf)
    config = make_config(tmp_path)
    summary = DataInfo._get_stats_dict(DataInfo, frame, config, None, logger=Recorder())
    cluster.remove(frame)
    shown = as_frame(summary["numeric_summary"], "name")

    # the cluster's epoch milliseconds, rounded to the second (halves to even) through Python's datetime,
    # which reaches past pandas' range
    ms = [int(v) for v in when.dropna().astype("datetime64[ms]").astype("int64")]

    def stamp(milliseconds):
        seconds = round(Fraction(milliseconds, 1000))
        return (datetime(1970, 1, 1) + timedelta(seconds=seconds)).strftime("%Y-%m-%d %H:%M:%S")

    assert shown.loc["when", "min"] == stamp(min(ms)) == "1677-09-21 00:12:43"
    assert shown.loc["when", "max"] == stamp(max(ms)) == "2262-04-11 23:47:17"
    assert shown.loc["when", "mean"] == stamp(Fraction(sum(ms), len(ms)))
    assert shown.loc["when", "std"] == "NA"
    for stat in ("min", "mean", "max", "std"):
        assert shown.loc["x", stat] == config.float_format.format(getattr(pdf["x"], stat)())


def test_numeric_columns_are_not_counted(built, frames, monkeypatch):
    from orvo_vellix.orvo3 import utils as orvo3_utils

    counted = []
    real = orvo3_utils.get_value_counts
    monkeypatch.setattr(orvo3_utils, "get_value_counts", lambda f, c: counted.append(c) or real(f, c))
    stats = DataInfo.get_stats(frames["train"], Recorder())
    assert counted == ["color", "label"]
    assert list(stats.columns) == ["name", "type", "min", "mean", "max", "std", "unique", "mode", "freq of mode"]
    assert stats.set_index("name").loc[["num", "when"], "unique"].isna().all()


def test_summaries_keep_the_top_features_and_none_for_absent_datasets(cluster, frames, model, tmp_path, tables,
                                                                       drawn):
    features = Features(["shifted", "color"])
    config = make_config(tmp_path, vellix_data_summary_col_num=2)
    section = DataInfo(cluster, config, model, Recorder(), frames["train"], features)
    assert section.columns == ["shifted", "color"] and features.calls == [2]
    summary = section._train_summary
    assert summary["data_head"] == {"col_labels": ["shifted", "color"]}
    assert list(summary["numeric_summary"].df["name"]) == ["shifted"]
    assert section._valid_summary is None and section._test_summary is None
    for setting in [0, -1, None]:
        config.vellix_data_summary_col_num = setting
        assert section.columns is None
    assert section._train_summary["data_head"]["col_labels"] == list(frames["train"].columns)


def test_target_summary_is_one_row_of_its_group(built, pdfs, tables, cluster, frames, tmp_path, drawn):
    target = built.section._target_summary
    counts = pdfs["train"]["label"].value_counts()
    assert target.kwargs["table_name"] == TableName.DATA_OVERVIEW_CATEGORICAL_SUMMARY
    assert target.df.to_dict("records") == [{"name": "label", "unique": 2, "top": counts.index[0],
                                             "freq of top value": counts.iloc[0]}]
    from orvo.estimators import OrvoGradientBoostingEstimator

    regression = OrvoGradientBoostingEstimator(ntrees=2, seed=1, model_id="di_reg").train(
        x=["num", "color"], y="shifted", training_frame=frames["train"])
    try:
        section = DataInfo(cluster, make_config(tmp_path), regression, Recorder(), frames["train"], Features([]))
        table = section._target_summary
        assert table.kwargs["table_name"] == TableName.DATA_OVERVIEW_NUMERIC_SUMMARY
        shifted = pdfs["train"]["shifted"]
        np.testing.assert_allclose(table.df.iloc[0, 1:].astype(float),
                                   [shifted.min(), shifted.mean(), shifted.max(), shifted.std()])
        assert section.target_name == "shifted"
    finally:
        cluster.remove(regression)


class FakeFrame:
    """A frame whose summary and types are given."""

    def __init__(self, summary, types):
        self._summary, self._types = summary, types

    def summary(self, return_data):
        return self._summary

    def type(self, name):
        return self._types[name]


def test_column_statistics_survive_failing_columns(monkeypatch):
    from orvo_vellix.orvo3 import utils as orvo3_utils

    def counts(frame, column):
        if column == "code":
            raise pd.errors.ParserError("bad level")
        if column == "blank":
            return pd.DataFrame({"Count": []}, index=pd.Index([], name=column))
        return pd.DataFrame({"Count": [3, 1]}, index=pd.Index(["a", "b"], name=column))

    monkeypatch.setattr(orvo3_utils, "get_value_counts", counts)
    summary = {"code": {"type": "enum", "mins": [0.0], "maxs": [1.0], "mean": 0.5, "sigma": 0.1},
               "broken": {"type": "enum", "mean": 0.25, "sigma": 0.2},
               "cat": {"type": "enum", "mins": [0.0], "maxs": [1.0], "mean": 0.3, "sigma": 0.4},
               "blank": {"type": "enum", "mins": [np.nan], "maxs": [np.nan], "mean": np.nan, "sigma": np.nan}}
    logger = Recorder()
    stats = DataInfo.get_stats(FakeFrame(summary, {n: "enum" for n in summary}), logger).set_index("name")
    assert list(stats.loc["code", ["unique", "mode", "freq of mode"]]) == [brenlow.ENUM_TYPE_ERROR] * 3
    assert logger.warnings == ["unable to parse column 'broken' in summary stats table"]
    assert stats.loc["broken", "type"] == "enum" and stats.loc["broken", "mean"] == 0.25
    assert stats.loc[["broken"], ["min", "max", "unique", "mode"]].isna().all(axis=None)
    assert list(stats.loc["cat", ["unique", "mode", "freq of mode"]]) == [2, "a", 3]
    assert stats.loc["blank", "unique"] == 0 and stats.loc[["blank"], ["mode", "freq of mode"]].isna().all(axis=None)


# ---- missing values, unseen levels, column types ------------------------------------------------
def test_missing_values_match_pandas(built, pdfs, tables):
    table = built.section._train_missing_df
    assert table.kwargs == {"table_name": TableName.DATA_OVERVIEW_MISSING_SUMMARY}
    pdf = pdfs["train"]
    missing = pdf.isna().sum()
    missing = missing[missing > 0]
    expected = pd.DataFrame({"Column": missing.index, "missing_count": missing.to_numpy(),
                             "missing_fraction": (missing / len(pdf)).round(3).to_numpy()})
    pd.testing.assert_frame_equal(table.df, expected, check_dtype=False)


def test_missing_values_of_a_complete_or_absent_frame(cluster, tmp_path, tables):
    config = make_config(tmp_path)
    complete = cluster.OrvoFrame(pd.DataFrame({"a": [1, 2], "b": ["x", "y"]}))
    assert DataInfo.missing_count(complete, "Train", config) == 0
    assert DataInfo.missing_count(cluster.OrvoFrame(pd.DataFrame()), "Train", config) == 0
    assert DataInfo.missing_count(None, "Validation", config) == "Validation data was not provided"
    few = cluster.OrvoFrame(pd.DataFrame({"a": [1, 2, 3], "b": [None, 1, 2], "c": [1, 2, 3],
                                          "d": [np.nan] * 3, "e": ["x", "y", "z"]}))
    pd.testing.assert_frame_equal(DataInfo.missing_count(few, "Train", config).df, pd.DataFrame(
        {"Column": ["b", "d"], "missing_count": [1, 3], "missing_fraction": [0.333, 1.0]}))


def test_unseen_levels_match_pandas(built, pdfs, tables):
    section = built.section
    unseen = section.get_unseen_test_categoricals()
    assert list(unseen) == ["color"]
    table = unseen["color"]
    assert table.kwargs == {"table_name": TableName.DATA_OVERVIEW_UNSEEN_SUMMARY}
    known = set(pdfs["train"]["color"])
    counts = pdfs["test"]["color"].value_counts()
    counts = counts[[level not in known for level in counts.index]]
    assert list(table.df.columns) == ["Feature", "Frequency"]
    assert list(zip(table.df["Feature"], table.df["Frequency"])) == list(zip(counts.index, counts))
    assert list(section.get_unseen_test_categoricals(top_n=1)["color"].df["Feature"]) == ["orange"]
    assert list(section.get_unseen_validation_categoricals()["color"].df["Feature"]) == ["purple"]


def test_unseen_levels_absent_from_the_counts_count_zero(built, cluster, tmp_path, tables):
    train = cluster.OrvoFrame(pd.DataFrame({"c": ["a", "b"] * 5, "n": range(10)}))
    full = cluster.OrvoFrame(pd.DataFrame({"c": ["a", "z", "q", "q"] * 3, "n": ["1", "2", "3", "4"] * 3}))
    new = full[full["c"] != "z"]  # "z" stays a level of the column but no row holds it
    unseen = built.section.get_unseen_domain(train, new, make_config(tmp_path))
    assert list(unseen) == ["c"]  # "n" has levels only in the new frame
    assert unseen["c"].df.to_dict("records") == [{"Feature": "q", "Frequency": 6}, {"Feature": "z", "Frequency": 0}]
    assert built.section.get_unseen_domain(train, train, make_config(tmp_path)) == {}


def test_column_types_are_counted_per_type(built, frames, tables):
    table = built.section._col_type_counts_df
    assert table.kwargs == {"table_name": TableName.DATA_OVERVIEW_COLTYPES_SUMMARY}
    expected = pd.Series(frames["train"].types).value_counts().sort_index()
    assert table.df.to_dict("list") == {"type": list(expected.index), "count": list(expected)}


# ---- comparison, dictionary and small members ---------------------------------------------------
@pytest.mark.parametrize("present, text, rows", [
    ((), "train data and another dataset", ["train"]),
    (("test",), "train and test data", ["train", "test"]),
    (("validation",), "train and validation data", ["train", "validation"]),
    (("validation", "test"), "train, validation, and test data", ["train", "validation", "test"]),
])
def test_dataset_comparison(frames, pdfs, tmp_path, tables, drawn, present, text, rows):
    given = {"validation": frames["valid"], "test": frames["test"]}
    cls = preset({label: {} for label in PAIRS})
    section = cls(None, make_config(tmp_path), "model", Recorder(), frames["train"], Features([]),
                  **{k: given[k] for k in present})
    assert section._comparison_string == text
    table = section.get_data_comparison()
    assert table.kwargs == {"table_name": TableName.DATA_OVERVIEW_DATA_COMPARISON}
    shapes = {"train": pdfs["train"].shape, "validation": pdfs["valid"].shape, "test": pdfs["test"].shape}
    assert table.df.to_dict("list") == {"data": rows, "rows": [shapes[r][0] for r in rows],
                                        "cols": [shapes[r][1] for r in rows]}


def test_data_dictionary_and_small_members(built, pdfs, tables):
    section = built.section
    dictionary = section.get_data_dictionary
    assert dictionary.kwargs == {"table_name": TableName.DATA_OVERVIEW_DATA_DICTIONARY}
    assert dictionary.df.to_dict("list") == {"Feature Name": list(pdfs["train"].columns),
                                             "Data Type": [""] * 7, "Description": [""] * 7}
    assert section.train_ncols == 7 and section.target_name == "label"
    assert section._shift_strings is None
    desc = section._sampling_desc
    desc["downsampled"] = True
    assert section._sampling_desc == {"downsampled": False}


def test_a_section_without_training_frame_answers_without_failing(tmp_path, tables, drawn):
    cls = preset({})
    config = make_config(tmp_path, vellix_data_summary_col_num=None)
    section = cls(None, config, "model", Recorder(), None, Features(["a"]), validation="v")
    assert section.train_ncols == 0 and section.columns is None
    assert section._train_summary is None and section._target_summary is None
    assert section._train_missing_df == "Train data was not provided"
    assert section.get_unseen_validation_categoricals() is None
    assert section._col_type_counts_df is None and section.get_data_dictionary is None
    assert section._shift_table is None


def test_hooks_are_reached_through_the_instance(cluster, frames, model, tmp_path, tables, drawn):
    class Section(DataInfo):
        def subset_colums(self, frame, col_type):
            return {"numeric": ["shifted"], "categorical": ["color"]}.get(col_type, [])

        @staticmethod
        def get_stats(frame, logger=None):
            return pd.DataFrame({"name": frame.columns, "type": "t", "min": 0, "mean": 0, "max": 0, "std": 0,
                                 "mode": "m", "freq of mode": 1, "extra": "e"})

        @staticmethod
        def missing_count(frame, split_label, config):
            return "missing of " + split_label

        def get_domain_dict(self, frame):
            return {"color": ["red"] if frame is frames["train"] else ["red", "new"]}

    section = Section(cluster, make_config(tmp_path), model, Recorder(), frames["train"], Features([]))
    summary = section._train_summary
    assert list(summary["numeric_summary"].df["name"]) == ["shifted"]
    assert list(summary["categorical_summary"].df.columns) == ["name", "top", "freq of top value", "extra"]
    assert section._test_missing_df == "missing of Test"
    unseen = section.get_unseen_domain(frames["train"], frames["test"], section._config)
    assert unseen["color"].df.to_dict("records") == [{"Feature": "new", "Frequency": 0}]


def test_the_section_builds_its_own_feature_ranking(cluster, frames, model, tmp_path, tables, drawn):
    config = make_config(tmp_path, vellix_data_summary_col_num=2, use_shapley=False)
    config.runtime.update(problem_type=ProblemType.BINARY, response="label")
    section = DataInfo(cluster, config, model, Recorder(), frames["train"], None)
    importance = model.varimp(use_pandas=True)
    ranked = importance.sort_values(importance.columns[2], ascending=False, kind="mergesort")
    assert section.columns == list(ranked.iloc[:, 0])[:2]


def test_unseen_levels_of_pandas_frames_are_counted_by_their_text(tmp_path, tables, drawn):
    class Section(preset({}, features=[])):
        def get_domain_dict(self, frame):
            return {"g": sorted(frame["g"].unique())}

    section = Section(None, make_config(tmp_path), "model", Recorder(), pd.DataFrame({"g": [1, 2]}), Features([]))
    unseen = section.get_unseen_domain(pd.DataFrame({"g": [1, 2]}), pd.DataFrame({"g": [1, 3, 3, 4]}),
                                       section._config)
    assert unseen["g"].df.to_dict("records") == [{"Feature": "3", "Frequency": 2}, {"Feature": "4", "Frequency": 1}]


class CountedLevel(str):
    """A level that counts how often it is compared for equality."""
    comparisons = 0
    __hash__ = str.__hash__

    def __eq__(self, other):
        CountedLevel.comparisons += 1
        return str.__eq__(self, other)


@pytest.mark.parametrize("unhashable", [False, True], ids=["levels", "a domain with an unhashable level"])
def test_unseen_levels_are_found_by_hashing_not_by_comparing_every_pair(tmp_path, tables, drawn, unhashable):
    """An ID-like column has a level per row: looking each new level up among all training levels one by
    one takes quadratic time. The levels found are those a plain membership test finds."""
    known = [CountedLevel("id-%d" % i) for i in range(600)] + ([["a list"]] if unhashable else [])
    new = [CountedLevel("id-%d" % i) for i in range(0, 600, 3)] + [CountedLevel("new-%d" % i) for i in range(600)]
    train_frame, new_frame = pd.DataFrame({"g": ["x"]}), pd.DataFrame({"g": [str(v) for v in new] + ["new-7"]})

    class Section(preset({}, features=[])):
        def get_domain_dict(self, frame):
            return {"g": known if frame is train_frame else new}

    section = Section(None, make_config(tmp_path), "model", Recorder(), train_frame, Features([]))
    CountedLevel.comparisons = 0
    unseen = section.get_unseen_domain(train_frame, new_frame, section._config)
    comparisons = CountedLevel.comparisons
    expected = [str(v) for v in new if v not in known]
    assert unseen["g"].df.to_dict("records") == (
        [{"Feature": "new-7", "Frequency": 2}]
        + [{"Feature": v, "Frequency": 1} for v in expected if v != "new-7"])
    if not unhashable:
        assert comparisons < 10 * len(new)  # one by one: over 400,000


def test_shift_charts_of_pandas_histograms_span_their_bins(tmp_path, saved):
    rng = np.random.default_rng(8)
    train, test = pd.DataFrame({"x": rng.normal(0, 1, 200)}), pd.DataFrame({"x": rng.normal(1, 2, 150)})
    records = [{"shift_col": "x", "shift_data_first": "training", "shift_data_second": "test"}]
    vdata.generate_shift_plots(records, lambda frame, column: np.histogram(frame[column]), train, None, test,
                               str(tmp_path), Recorder(), True)
    bars = [p for p in saved[0].fig.axes[0].patches if isinstance(p, Rectangle)]
    for frame, drawn_bars in [(train, bars[:10]), (test, bars[10:])]:
        counts, edges = np.histogram(frame["x"])
        np.testing.assert_allclose([b.get_x() for b in drawn_bars], edges[:-1])
        np.testing.assert_allclose([b.get_width() for b in drawn_bars], np.diff(edges))
        np.testing.assert_allclose([b.get_height() for b in drawn_bars], counts / counts.max())
