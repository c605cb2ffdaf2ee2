"""The Orvo-3 partial-dependence chapter: split points with out-of-range points, partial dependence and
ICE curves on a stand-in GBM checked against a partial dependence recomputed here from the model's
predictions, the combined PDP/histogram images, the feature selection and the per-feature images."""
import functools
import os

import numpy as np
import pandas as pd
import pytest
from PIL import Image

from orvo_vellix import Config
from orvo_vellix.base.enums import ProblemType
from orvo_vellix.orvo3 import quillan
from orvo_vellix.utils import kestrin
from orvo_vellix.utils import utils as vutils
from date_ticks import DATE_SPANS, assert_readable_date_labels
from recording import Recorder, section_config

make_config = functools.partial(section_config, problem_type=ProblemType.BINARY, response="label")

PD = quillan.Orvo3PartialDependence
FEATURES = ["x1", "count", "color", "when"]
NA = "<<Image Not Available>>"


class Importance:
    """A feature-importance object: fixed names, or a failure."""

    def __init__(self, names=(), originals=FEATURES, error=None):
        self.names, self.originals, self.error = list(names), list(originals), error
        self.asked = []

    @property
    def original_features(self):
        return list(self.originals)

    def feature_names(self, top_n=None):
        self.asked.append(top_n)
        if self.error:
            raise self.error
        return list(self.names)

    @property
    def _feature_importance(self):
        if self.error:
            raise self.error
        return pd.DataFrame({"Feature": self.names})


@pytest.fixture(scope="module")
def pdf():
    rng = np.random.default_rng(21)
    n = 90
    x1 = rng.normal(size=n)
    color = rng.choice(["red", "green", "blue"], n)
    logit = 1.4 * x1 + np.where(color == "red", 0.8, -0.2)
    return pd.DataFrame({
        "x1": np.where(rng.random(n) < 0.05, np.nan, x1),
        "count": rng.integers(0, 5, n),
        "color": color,
        "when": pd.Timestamp("2022-01-01") + pd.to_timedelta(rng.integers(0, 500, n), unit="D"),
        "note": ["n{}".format(i) for i in range(n)],
        "w": rng.choice([1.0, 3.0], n),
        "label": (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(int),
    })


TYPES = {"note": "string", "label": "enum"}


@pytest.fixture(scope="module")
def train(orvo_cluster, pdf):
    return orvo_cluster.OrvoFrame(pdf, destination_frame="pd_train", column_types=TYPES)


@pytest.fixture(scope="module")
def model(orvo_cluster, train):
    from orvo.estimators import OrvoGradientBoostingEstimator

    return OrvoGradientBoostingEstimator(ntrees=10, max_depth=3, seed=1, model_id="pd_gbm").train(
        x=FEATURES, y="label", training_frame=train, weights_column="w")


@pytest.fixture(scope="module")
def predictions(orvo_cluster, model, train):
    frame = model.predict(train)
    probability = frame[frame.columns[-1]]

    class Record:
        train_predictions = probability

    yield Record()
    orvo_cluster.remove(frame)


def section(config, model, train, predictions, orvo_cluster, fimp=None, logger=None, cls=PD, **frames):
    return cls(config, fimp if fimp is not None else Importance(), model, predictions, orvo_cluster,
               logger or Recorder(), train, **frames)


# ---- the partial dependence computed independently ------------------------------------------------
def scores(orvo_cluster, model, pdf):
    frame = orvo_cluster.OrvoFrame(pdf, column_types=TYPES)
    predicted = model.predict(frame)
    values = predicted.as_data_frame().iloc[:, -1].to_numpy(dtype="float64")
    orvo_cluster.remove([frame, predicted])
    return values


def fixed(pdf, feature, value):
    out = pdf.copy()
    if feature == "when":
        value = pd.NaT if pd.isna(value) else pd.Timestamp(value)
        out[feature] = pd.Series([value] * len(out), dtype="datetime64[ns]")
    elif feature == "color":
        out[feature] = pd.Series([None if pd.isna(value) else value] * len(out), dtype=object)
    else:
        out[feature] = value
    return out


def expected_pd(orvo_cluster, model, pdf, feature, splits):
    means = []
    for split in splits:
        means.append(np.average(scores(orvo_cluster, model, fixed(pdf, feature, split)), weights=pdf["w"]))
    return np.asarray(means)


def expected_splits(values, num_nbins, oor):
    present = pd.Series(values).dropna().to_numpy(dtype="float64")
    distinct = np.unique(present)
    if num_nbins >= len(distinct):
        inside, spread = distinct, (np.std(distinct, ddof=1) if len(distinct) > 1 else 0.0)
    else:
        inside = np.linspace(present.min(), present.max(), num_nbins)
        spread = np.std(inside)
    if spread == 0 or len(inside) == 1:
        spread = 1.0
    low = [inside[0] - (oor - i) * spread for i in range(max(oor, 0))]
    high = [inside[-1] + (i + 1) * spread for i in range(max(oor, 0))]
    return np.r_[low, inside, high], [True] * len(low) + [False] * len(inside) + [True] * len(high)


# ---- split points ---------------------------------------------------------------------------------
@pytest.mark.parametrize(
    "values, num_nbins, oor",
    [
        ([1, 2, 4, 4, np.nan], 10, 3),  # distinct values, sample spread
        (list(np.linspace(0, 100, 11)), 5, 2),  # evenly spaced points, population spread
        ([3, 3, 7, 7, 7, 9], 3, 1),  # exactly num_nbins distinct values: those values
        ([3, 3, 7, 7, 9, 10], 3, 1),  # one more: evenly spaced
        ([2, 5, 9], 1, 3),  # one in-range point, spread 1
        ([6, 6, np.nan], 10, 3),  # a single value
        ([1, 2, 4], 10, 0),  # no out-of-range point
    ],
)
def test_bins_extend_the_in_range_points_by_oor_spreads(orvo_cluster, values, num_nbins, oor):
    frame = orvo_cluster.OrvoFrame(pd.DataFrame({"v": values}))
    before = orvo_cluster.keyed_frames()
    bins = PD.get_bins(frame, "v", num_nbins, oor, orvo_cluster)
    points, flags = expected_splits(values, num_nbins, oor)
    assert list(bins.columns) == ["bins", "oor"]
    np.testing.assert_allclose(bins["bins"], points)
    assert bins["oor"].tolist() == flags
    assert orvo_cluster.keyed_frames() == before
    orvo_cluster.remove(frame)


def test_worked_example_of_the_distinct_values():
    points, _ = expected_splits([1, 2, 4], 10, 3)
    np.testing.assert_allclose(points, [-3.58, -2.06, -0.53, 1, 2, 4, 5.53, 7.06, 8.58], atol=0.01)


def test_bins_of_a_column_without_values_say_so(orvo_cluster):
    frame = orvo_cluster.OrvoFrame(pd.DataFrame({"v": [np.nan, np.nan]}, dtype="float64"))
    with pytest.raises(ValueError, match="Feature v has no value"):
        PD.get_bins(frame, "v", 10, 3, orvo_cluster)
    orvo_cluster.remove(frame)


# ---- partial dependence and ICE -----------------------------------------------------------------------
@pytest.mark.parametrize("feature", ["x1", "count", "color", "when"])
def test_pd_and_ice_match_the_models_predictions(tmp_path, orvo_cluster, model, train, pdf, predictions, feature):
    config = make_config(tmp_path, num_ice_rows=3)
    logger = Recorder()
    pd_section = section(config, model, train, predictions, orvo_cluster, logger=logger)
    keyed, types = orvo_cluster.keyed_frames(), dict(train.types)

    frame, is_numeric, is_date = pd_section.process_pdp_df(feature, 6, 2)

    assert is_date == (feature == "when") and bool(is_numeric) == (feature in ("x1", "count"))
    assert list(frame.columns[:3]) == [feature, "mean_response", "stddev_response"]
    rows = pd_section._ice_rows
    assert len(rows) == 3 and rows == sorted(rows)
    assert list(frame.columns[-4:]) == [str(r) for r in rows] + ["oor"]
    if feature == "color":
        levels = sorted(pdf["color"].unique())
        assert frame["color"].iloc[:-1].tolist() == levels and pd.isna(frame["color"].iloc[-1])
        assert frame["oor"].tolist() == [False] * 3 + [True]
        splits = levels + [None]
    else:
        raw = pdf[feature].astype("int64") // 10**6 if feature == "when" else pdf[feature]
        points, flags = expected_splits(raw, 6, 2)
        values = frame[feature].astype("int64") // 10**6 if feature == "when" else frame[feature]
        np.testing.assert_allclose(values, points, rtol=1e-9)
        assert frame["oor"].tolist() == flags
        splits = pd.to_datetime(points, unit="ms") if feature == "when" else points
        if feature == "when":
            assert str(frame["when"].dtype).startswith("datetime64")
    np.testing.assert_allclose(frame["mean_response"], expected_pd(orvo_cluster, model, pdf, feature, splits))
    for row in rows:  # ICE: the row alone, with the feature fixed at each split
        single = pdf.iloc[[row]].reset_index(drop=True)
        expected = [scores(orvo_cluster, model, fixed(single, feature, s))[0] for s in splits]
        np.testing.assert_allclose(frame[str(row)], expected)
    assert logger.errors == []
    # the caller's frames are as they were: no converted column, nothing left on the cluster
    assert train.types == types and orvo_cluster.keyed_frames() == keyed


def test_failing_ice_row_keeps_the_pd_and_earlier_curves(tmp_path, orvo_cluster, model, train, predictions):
    class Flaky:
        def __init__(self):
            self.single_rows = 0

        def __getattr__(self, name):
            return getattr(model, name)

        def partial_plot(self, data, **kwargs):
            if data.nrow == 1:
                self.single_rows += 1
                if self.single_rows == 3:
                    raise orvo_cluster.OrvoResponseError("row refused")
            return model.partial_plot(data, **kwargs)

    logger = Recorder()
    keyed = orvo_cluster.keyed_frames()
    pd_section = section(make_config(tmp_path, num_ice_rows=4), Flaky(), train, predictions, orvo_cluster, logger=logger)
    frame, _, _ = pd_section.process_pdp_df("x1", 5, 1)
    rows = [str(r) for r in pd_section._ice_rows]
    assert list(frame.columns) == ["x1", "mean_response", "stddev_response", "std_error_mean_response"] + rows[:2] + ["oor"]
    assert len(logger.errors) == 1 and logger.errors[0].startswith("Failed while generating ICE: ")
    assert "row refused" in logger.errors[0]
    assert orvo_cluster.keyed_frames() == keyed


def test_failing_row_choice_means_no_ice_curves(tmp_path, orvo_cluster, model, train, predictions):
    class NoRows(PD):
        def select_rows(self, predictions, n_rows):
            raise RuntimeError("no predictions")

    logger = Recorder()
    config = make_config(tmp_path, num_ice_rows=3, vellix_pdp_feature_list=["count"], cardinality_limit=10)
    pd_section = section(config, model, train, predictions, orvo_cluster, logger=logger, cls=NoRows)
    images = pd_section.get_nmb_pdp_ice_plots(include_histograms=False)
    assert pd_section._ice_rows is None  # never chosen
    assert os.path.exists(images["count"]["absolute_path"])
    assert logger.errors == ["Failed while generating ICE: no predictions"]


def test_missing_weights_column_is_dropped_from_the_requests(tmp_path, orvo_cluster, model, pdf, predictions):
    unweighted = orvo_cluster.OrvoFrame(pdf.drop(columns="w"), column_types=TYPES)
    config = make_config(tmp_path, num_ice_rows=0, mli_frame=unweighted)
    pd_section = section(config, model, unweighted, predictions, orvo_cluster)
    frame, _, _ = pd_section.process_pdp_df("count", 10, 0)
    splits = sorted(pdf["count"].unique())
    plain = [scores(orvo_cluster, model, fixed(pdf, "count", s)).mean() for s in splits]
    np.testing.assert_allclose(frame["mean_response"], plain)
    assert list(frame.columns) == ["count", "mean_response", "stddev_response", "std_error_mean_response", "oor"]
    orvo_cluster.remove(unweighted)


# ---- PDP frame and ICE rows -------------------------------------------------------------------------
def test_pdp_frame_is_the_mli_frame_or_the_training_frame(tmp_path, orvo_cluster, model, train, pdf, predictions):
    config = make_config(tmp_path)
    pd_section = section(config, model, train, predictions, orvo_cluster)
    assert pd_section.available_pdp_frame is train
    config.mli_frame = train[:10, :]
    assert pd_section.available_pdp_frame is config.mli_frame
    config.mli_frame = pdf
    with pytest.raises(ValueError, match=r"^Config 'mli_frame' parameter must be an OrvoFrame, but got "
                                         r"<class 'pandas.core.frame.DataFrame'> instead\.$"):
        pd_section.available_pdp_frame
    assert section(make_config(tmp_path), model, None, predictions, orvo_cluster).available_pdp_frame is None


def test_ice_rows_from_the_predictions_or_the_configured_frame(tmp_path, orvo_cluster, model, train, pdf, predictions):
    class Chosen(PD):
        def select_rows(self, predictions, n_rows):
            self.asked = n_rows
            return [17, 4, 9, 4]

    config = make_config(tmp_path, num_ice_rows=3)
    pd_section = section(config, model, train, predictions, orvo_cluster, cls=Chosen)
    ice = pd_section.available_ice_frame
    assert pd_section._ice_rows == [4, 9, 17] and pd_section.asked == 3
    np.testing.assert_allclose(ice.as_data_frame()["count"], pdf["count"].iloc[[4, 9, 17]])

    config.num_ice_rows = 1
    ice = pd_section.available_ice_frame
    assert pd_section._ice_rows == [0] and ice.nrow == 1
    config.num_ice_rows = 0
    assert pd_section.available_ice_frame is None and pd_section._ice_rows == []

    config.ice_frame = train[:5, :]
    assert pd_section.available_ice_frame is config.ice_frame and pd_section._ice_rows == [0, 1, 2, 3, 4]
    config.ice_frame = pdf
    with pytest.raises(ValueError, match="Config 'ice_frame' parameter must be an OrvoFrame, but got "):
        pd_section.available_ice_frame
    assert pd_section._ice_rows == [0, 1, 2, 3, 4]


def test_ice_rows_of_a_multinomial_model_span_its_predicted_classes(tmp_path, orvo_cluster, train):
    from orvo.estimators import OrvoGradientBoostingEstimator

    model = OrvoGradientBoostingEstimator(ntrees=5, max_depth=3, seed=1, model_id="pd_colors").train(
        x=["x1", "count"], y="color", training_frame=train)
    predicted = model.predict(train)

    class Record:
        train_predictions = predicted["predict"]

    config = make_config(tmp_path, num_ice_rows=4)
    config.runtime.update(problem_type=ProblemType.MULTINOMIAL, response="color")
    pd_section = section(config, model, train, Record(), orvo_cluster)
    try:
        ice = pd_section.available_ice_frame
        labels = Record.train_predictions.as_data_frame()["predict"]
        assert ice.nrow == len(pd_section._ice_rows) == 4
        classes = sorted(set(labels))
        assert len(classes) > 1
        chosen = set(labels.iloc[pd_section._ice_rows])
        assert classes[0] in chosen and classes[-1] in chosen
    finally:
        orvo_cluster.remove([predicted, model])


def test_frame_rules_follow_a_derived_sections_pandas_frames(tmp_path, model, pdf):
    config = make_config(tmp_path, num_ice_rows=1, mli_frame=pdf.head(10))
    pd_section = section(config, model, pdf, None, None)
    assert pd_section.available_pdp_frame is config.mli_frame
    ice = pd_section.available_ice_frame
    pd.testing.assert_frame_equal(ice, pdf.iloc[[0]])
    assert pd_section._ice_rows == [0]


@pytest.mark.parametrize(
    "problem_type, classification",
    [(ProblemType.BINARY, True), (ProblemType.MULTINOMIAL, True), (ProblemType.REGRESSION, False), ("ranking", None)],
)
def test_experiment_facts(tmp_path, orvo_cluster, model, train, predictions, problem_type, classification):
    config = make_config(tmp_path)
    config.runtime["problem_type"] = problem_type
    fimp = Importance()
    pd_section = section(config, model, train, predictions, orvo_cluster, fimp=fimp)
    assert pd_section._pdp_response_label() == {
        ProblemType.BINARY: "Mean predicted probability of 1", ProblemType.REGRESSION: "Mean prediction"}.get(
        problem_type, "Mean response")
    assert pd_section._fimp is fimp and pd_section._ice_rows is None and pd_section.pdp_selection is None
    assert pd_section._individual_rows is None and pd_section._max_runtime_seconds == 5
    if classification is None:
        with pytest.raises(ValueError, match="^ranking is not implemented$"):
            pd_section._experiment
        return
    assert pd_section._experiment == {"parameters": {"is_classification": classification}, "labels": ["0", "1"]}


def test_without_importance_object_one_is_built_from_the_sections_arguments(tmp_path, orvo_cluster, model, train,
                                                                            predictions):
    from orvo_vellix.orvo3.corvin import Orvo3FeatureImportance

    config, logger = make_config(tmp_path), Recorder()
    pd_section = PD(config, None, model, predictions, orvo_cluster, logger, train)
    fimp = pd_section._fimp
    assert isinstance(fimp, Orvo3FeatureImportance)
    assert (fimp._model, fimp._config, fimp._train, fimp._orvo, fimp._logger) == (model, config, train, orvo_cluster, logger)
    assert fimp._ftr_imp_cached is None  # nothing computed yet


# ---- images ---------------------------------------------------------------------------------------
@pytest.mark.usefixtures("no_figure_left_open")
def test_images_with_and_without_histograms(tmp_path, orvo_cluster, model, train, predictions, saved):
    keyed = orvo_cluster.keyed_frames()
    config = make_config(tmp_path, num_ice_rows=2, vellix_pdp_feature_list=["x1", "color"], cardinality_limit=200)
    pd_section = section(config, model, train, predictions, orvo_cluster)
    images = pd_section.get_nmb_pdp_ice_plots()

    assert list(images) == ["x1", "color"] and pd_section.pdp_selection == "user"
    for name, record in images.items():
        path = str(tmp_path / "pdp_orvo3_{}.png".format(vutils.custom_strip(name)))
        assert record["desc"] == "PDP for feature {}".format(name) and record["absolute_path"] == path
        # placed at the image record's own width, 180 mm
        assert record["rendered_image"].path == path and record["rendered_image"].width == 180
        with Image.open(path) as image:
            assert image.size == (2400, 2100)
    fig = saved[0].fig
    pdp_ax, hist_ax = fig.axes[0], fig.axes[-1]
    assert pdp_ax.get_title() == "Out of range PDP/ICE of column x1"
    assert hist_ax.get_title() == "Histogram of column x1"
    # the row of missing values is the flagged point of a categorical feature
    assert saved[1].fig.axes[0].get_title() == "Out of range PDP/ICE of column color"
    levels = ["blue", "green", "red", ".missing(NA)"]
    color_pdp, color_hist = saved[1].fig.axes[0], saved[1].fig.axes[-1]
    assert [t.get_text() for t in color_pdp.get_xticklabels()] == levels
    # the histogram below holds the same levels at the same places, the missing values without rows
    assert [t.get_text() for t in color_hist.get_xticklabels()] == levels
    assert list(color_hist.get_xticks()) == list(color_pdp.get_xticks())
    assert pdp_ax.get_ylabel() == color_pdp.get_ylabel() == "Mean predicted probability of 1"
    assert orvo_cluster.keyed_frames() == keyed

    # an existing image is reused, also when histograms are not asked for
    class Counting(PD):
        def process_pdp_df(self, *args):
            raise AssertionError("computed again")

    again = section(config, model, train, predictions, orvo_cluster, cls=Counting).get_nmb_pdp_ice_plots(
        include_histograms=False)
    assert {k: v["absolute_path"] for k, v in again.items()} == {k: v["absolute_path"] for k, v in images.items()}
    assert all(v["rendered_image"].width == 180 for v in again.values())

    config.images_dir = str(tmp_path / "plain")
    os.makedirs(config.images_dir)
    config.num_ice_rows = 0
    plain = section(config, model, train, predictions, orvo_cluster).get_nmb_pdp_ice_plots(include_histograms=False)
    with Image.open(plain["x1"]["absolute_path"]) as image:
        assert image.size == (2400, 1800)
    fig = saved[-1].fig
    assert len(fig.axes) == 1 and fig.axes[0].get_title() == ""


@pytest.mark.usefixtures("no_figure_left_open")
def test_residual_title_comes_from_the_flag_not_the_path(tmp_path, orvo_cluster, model, train, predictions, saved):
    config = make_config(tmp_path)
    pd_section = section(config, model, train, predictions, orvo_cluster)
    x = pd.Series([1.0, 2.0, 3.0], name="x1")
    args = dict(x=x, pdp_mean=pd.Series([0.1, 0.2, 0.3]), pdp_stddev=pd.Series([0.01] * 3), ice_y=None,
                is_numeric=True, is_date=False, out_of_range=pd.Series([True, False, True]),
                plot_out_of_range=True, include_hist=True, label=None, feature="x1")
    pd_section._pdp_plot(path=str(tmp_path / "residual_pdp.png"), **args)
    assert saved[-1].fig.axes[0].get_title() == "Out of range PDP of column x1"
    pd_section._pdp_plot(path=str(tmp_path / "pdp.png"), residual=True, **args)
    assert saved[-1].fig.axes[0].get_title() == "Residual Out of range PDP of column x1"


@pytest.mark.usefixtures("no_figure_left_open")
@pytest.mark.parametrize("tz", [None, "Europe/Berlin"], ids=["naive", "zoned"])
@pytest.mark.parametrize("span", list(DATE_SPANS))
def test_a_date_feature_is_labelled_alike_on_its_pdp_and_the_histogram_below(tmp_path, orvo_cluster, saved, span,
                                                                              tz):
    from orvo.estimators import OrvoGradientBoostingEstimator

    rng = np.random.default_rng(3)
    when = DATE_SPANS[span](tz)
    order = when.rank().fillna(0).to_numpy()
    rows = pd.DataFrame({"when": when, "x1": rng.normal(size=len(when)), "w": 1.0,
                         "label": (order + rng.normal(scale=10, size=len(when)) > len(when) / 2).astype(int)})
    frame = orvo_cluster.OrvoFrame(rows, column_types={"label": "enum"})
    model = OrvoGradientBoostingEstimator(ntrees=5, max_depth=2, seed=1).train(
        x=["when", "x1"], y="label", training_frame=frame, weights_column="w")
    scored = model.predict(frame)

    class Record:
        train_predictions = scored[scored.columns[-1]]

    config = make_config(tmp_path, num_ice_rows=0, vellix_pdp_feature_list=["when"])
    logger = Recorder()
    images = section(config, model, frame, Record(), orvo_cluster, logger=logger).get_nmb_pdp_ice_plots()
    orvo_cluster.remove([scored, model, frame])
    assert logger.errors == [] and images["when"]["rendered_image"] != NA
    fig = saved[-1].fig
    chart, histogram = fig.axes[0], fig.axes[-1]
    assert histogram.get_title() == "Histogram of column when"
    assert sum(p.get_height() for p in histogram.patches) == when.notna().sum()
    # one range and one set of ticks, labelled as the cluster keeps the instants: in UTC
    assert chart.get_xlim() == histogram.get_xlim()
    assert list(chart.get_xticks()) == list(histogram.get_xticks())
    assert assert_readable_date_labels(fig, chart, None) == assert_readable_date_labels(fig, histogram, None)


@pytest.mark.usefixtures("no_figure_left_open")
def test_a_date_feature_at_both_ends_of_pandas_range_gives_a_plain_reason(tmp_path, orvo_cluster):
    from orvo.estimators import OrvoGradientBoostingEstimator

    rng = np.random.default_rng(5)
    when = pd.Series(pd.Timestamp("2013-01-01") + pd.to_timedelta(rng.integers(0, 90, 40), unit="D"))
    when.iloc[[0, 1]] = [pd.Timestamp.min, pd.Timestamp.max]
    rows = pd.DataFrame({"when": when, "x1": rng.normal(size=40), "label": rng.integers(0, 2, 40)})
    frame = orvo_cluster.OrvoFrame(rows, column_types={"label": "enum"})
    model = OrvoGradientBoostingEstimator(ntrees=3, max_depth=2, seed=1).train(
        x=["when", "x1"], y="label", training_frame=frame)
    config = make_config(tmp_path, num_ice_rows=0, vellix_pdp_feature_list=["when", "x1"])
    logger = Recorder()
    images = section(config, model, frame, None, orvo_cluster, logger=logger).get_nmb_pdp_ice_plots()
    orvo_cluster.remove([model, frame])
    reason = ("Feature when would be evaluated at dates beyond those pandas holds (1677-09-21 to 2262-04-11): "
              "its partial dependence is not computed")
    # A limit of the report, not a failure: the reason stands in the report and the log warns of it.
    assert images["when"]["rendered_image"] == "<<" + reason + ".>>"
    assert os.path.exists(images["x1"]["absolute_path"])
    assert logger.errors == [] and logger.warnings == [reason]


def test_skip_texts_and_a_failing_feature(tmp_path, orvo_cluster, model, train, predictions):
    class Failing(PD):
        def process_pdp_df(self, feature_name, *args):
            if feature_name == "count":
                raise RuntimeError("no partial dependence")
            return super().process_pdp_df(feature_name, *args)

    logger = Recorder()
    config = make_config(tmp_path, num_ice_rows=0, vellix_pdp_feature_list=["x1", "count", "color"],
                         cardinality_limit=2)  # "color" has 3 levels
    pd_section = section(config, model, train, predictions, orvo_cluster, logger=logger, cls=Failing)
    images = pd_section.get_nmb_pdp_ice_plots()
    assert images["color"]["rendered_image"] == (
        "<<The Partial Dependence Plot (PDP) for feature color was skipped because PDPs are not available for "
        "features with more than 2 unique values.>>")
    # A numeric feature is drawn over bins, however many distinct values it holds.
    assert os.path.exists(images["x1"]["absolute_path"])
    assert images["count"]["rendered_image"] == NA
    config.cardinality_limit = 5
    images = pd_section.get_nmb_pdp_ice_plots()
    assert os.path.exists(images["color"]["absolute_path"])
    failures = [e for e in logger.errors if e.startswith("Partial Dependence computation failed")]
    assert len(failures) == 2 and failures[0].startswith(
        "Partial Dependence computation failed with exception no partial dependence for count")
    # A failed feature is only reported, also under hard_asserts.
    config.hard_asserts = True
    assert pd_section.get_nmb_pdp_ice_plots()["count"]["rendered_image"] == NA
    assert logger.errors[-1].startswith("Partial Dependence computation failed with exception no partial dependence")


def test_string_features_are_skipped_or_filtered(tmp_path, orvo_cluster, model, train, predictions):
    config = make_config(tmp_path, vellix_pdp_feature_list=["note", "color"], cardinality_limit=1000, num_ice_rows=0)
    pd_section = section(config, model, train, predictions, orvo_cluster)
    assert list(pd_section.get_nmb_pdp_ice_plots()) == ["color"]  # the text filter leaves "note" out
    records = pd_section._generate_all_images(["note"], pd_section._pdp_plot_name, {"info": ""},
                                              "PDP {info}for feature {feature}", False)
    assert records["note"]["rendered_image"].endswith("of type string. Try converting feature to factor type.>>")


# ---- feature selection ------------------------------------------------------------------------------
@pytest.mark.parametrize(
    "configured, selection, expected, error",
    [
        (None, "top", ["color", "x1"], False),
        ("all", "all", FEATURES, False),
        ([], None, [], False),
        (["count", "x1"], "user", ["count", "x1"], False),
        (("x1",), None, [], True),
        ("All", None, [], True),
        (3, None, [], True),
    ],
)
def test_feature_selection(tmp_path, orvo_cluster, model, train, predictions, monkeypatch, configured, selection,
                           expected, error):
    drawn = []
    monkeypatch.setattr(PD, "_generate_pdp_and_ice_plots", lambda self, f, name, *args: drawn.append(name))
    logger = Recorder()
    fimp = Importance(names=["color", "x1"])
    config = make_config(tmp_path, vellix_pdp_feature_list=configured, cardinality_limit=1000)
    pd_section = section(config, model, train, predictions, orvo_cluster, fimp=fimp, logger=logger)
    result = pd_section.get_nmb_pdp_ice_plots(top_n=2)
    assert isinstance(result, dict) and list(result) == expected and drawn == expected
    assert pd_section.pdp_selection == selection
    assert fimp.asked == ([2] if configured is None else [])  # the ranking is read only when needed
    assert logger.errors == (
        ["Unexpected input for pdp_feature_list Config parameter. The pdp_feature_list expect [None, 'all', [], "
         "or list with feature string names] but got {}".format(configured)] if error else [])
    assert config.vellix_pdp_feature_list == configured


@pytest.mark.parametrize("top_n, refused", [(0, False), (100, False), (-1, True), (101, True)])
def test_top_n_from_a_template_is_passed_on_within_bounds(tmp_path, orvo_cluster, model, train, predictions,
                                                          monkeypatch, top_n, refused):
    monkeypatch.setattr(PD, "_generate_pdp_and_ice_plots", lambda self, *args: None)
    # An importance object asked for no feature names none: every original feature is drawn.
    fimp = Importance(names=[])
    pd_section = section(make_config(tmp_path, cardinality_limit=1000), model, train, predictions,
                         orvo_cluster, fimp=fimp)
    if refused:
        with pytest.raises(ValueError, match="^top_n must be a whole number from 0 to 100"):
            pd_section.get_nmb_pdp_ice_plots(top_n=top_n)
        assert fimp.asked == []
    else:
        assert list(pd_section.get_nmb_pdp_ice_plots(top_n=top_n)) == FEATURES
        assert fimp.asked == [top_n] and pd_section.pdp_selection == "all"


def test_failing_importance_switches_the_selection_off_without_touching_the_config(
        tmp_path, orvo_cluster, model, train, predictions, monkeypatch):
    monkeypatch.setattr(PD, "_generate_pdp_and_ice_plots", lambda self, *args: None)
    logger = Recorder()
    fimp = Importance(error=RuntimeError("ranking failed"))
    config = make_config(tmp_path, cardinality_limit=1000)
    pd_section = section(config, model, train, predictions, orvo_cluster, fimp=fimp, logger=logger)

    # the selection itself: no ranking means every original feature
    assert list(pd_section.get_nmb_pdp_ice_plots()) == FEATURES and pd_section.pdp_selection == "all"
    assert len(logger.errors) == 1 and "Failed to compute feature importance with: 'ranking failed'" in logger.errors[0]

    logger.errors.clear()
    assert pd_section.get_feature_importance() is None
    assert logger.errors == ["Failed to compute feature importance with: 'ranking failed'"]
    assert logger.warnings == [
        "Feature importance is unavailable, specify Partial Dependence Plot features in the `Config` if you wish "
        "to see Partial Dependence Plots in the generated document."]
    assert config.vellix_pdp_feature_list is None
    assert pd_section.get_nmb_pdp_ice_plots() == {}

    config.vellix_pdp_feature_list = ["x1"]
    other = section(config, model, train, predictions, orvo_cluster, fimp=fimp, logger=Recorder())
    assert other.get_feature_importance() is None and other._logger.warnings == []
    config.hard_asserts = True
    with pytest.raises(RuntimeError, match="ranking failed"):
        other.get_feature_importance()
    config.vellix_pdp_feature_list = None
    with pytest.raises(RuntimeError, match="ranking failed"):
        section(config, model, train, predictions, orvo_cluster, fimp=fimp).get_nmb_pdp_ice_plots()


def test_feature_importance_is_handed_over(tmp_path, orvo_cluster, model, train, predictions):
    fimp = Importance(names=["x1"])
    logger = Recorder()
    pd_section = section(make_config(tmp_path), model, train, predictions, orvo_cluster, fimp=fimp, logger=logger)
    assert pd_section.get_feature_importance()["Feature"].tolist() == ["x1"]
    assert logger.errors == logger.warnings == []


def test_no_pdp_frame_gives_an_empty_mapping(tmp_path, orvo_cluster, model, predictions):
    pd_section = section(make_config(tmp_path, vellix_pdp_feature_list=["x1"]), model, None, predictions, orvo_cluster)
    assert pd_section.get_nmb_pdp_ice_plots() == {}


# ---- histograms for templates -------------------------------------------------------------------------
@pytest.mark.usefixtures("no_figure_left_open")
def test_histogram_of_one_target_class(tmp_path, orvo_cluster, model, train, pdf, predictions, saved, monkeypatch):
    calls = []
    real = kestrin.plot_histogram

    def spy(x, **kwargs):
        calls.append((x.as_data_frame(), kwargs))
        return real(x, **kwargs)

    monkeypatch.setattr(kestrin, "plot_histogram", spy)
    keyed = orvo_cluster.keyed_frames()
    config = make_config(tmp_path, cardinality_limit=4)
    pd_section = section(config, model, train, predictions, orvo_cluster)
    record = pd_section.get_histogram_plot("count", label=1, width=50)
    assert record["absolute_path"] == str(tmp_path / "count_hist__target_1.png")
    assert record["desc"] == "Histogram for feature count_target_1"
    assert record["rendered_image"].width == 50
    shown, kwargs = calls[0]
    assert shown["count"].tolist() == pdf.loc[pdf["label"] == 1, "count"].tolist()
    # Numbers keep their tick labels however many distinct values they hold.
    assert kwargs["hide_ticks"] is False and kwargs["close_fig"] is True
    assert pd_section.get_histogram_plot("count", label=1, width=70)["rendered_image"].width == 70
    assert len(calls) == 1  # drawn once

    plain = pd_section.get_histogram_plot("when")
    assert plain["absolute_path"] == str(tmp_path / "when_hist_.png") and calls[1][1]["is_date"] is True
    config.cardinality_limit = 2
    pd_section.get_histogram_plot("color")
    assert calls[2][1]["hide_ticks"] is True  # 3 levels > 2
    assert orvo_cluster.keyed_frames() == keyed


def test_failing_histogram_keeps_the_placeholder_whatever_hard_asserts_says(tmp_path, orvo_cluster, model, train, predictions, monkeypatch):
    def broken(x, **kwargs):
        raise RuntimeError("no bars")

    monkeypatch.setattr(kestrin, "plot_histogram", broken)
    logger = Recorder()
    config = make_config(tmp_path)
    pd_section = section(config, model, train, predictions, orvo_cluster, logger=logger)
    record = pd_section.get_histogram_plot("x1")
    assert record["rendered_image"] == NA and not os.path.exists(record["absolute_path"])
    assert len(logger.errors) == 1 and logger.errors[0].startswith("Histogram computation failed for x1 with exception no bars")
    config.hard_asserts = True
    assert pd_section.get_histogram_plot("x1")["rendered_image"] == NA
    assert len(logger.errors) == 2


def test_labels_and_info_reach_file_names_through_custom_strip(tmp_path, orvo_cluster, model, train, predictions):
    pd_section = section(make_config(tmp_path), model, train, predictions, orvo_cluster)
    fields = {"info": "../x"}
    path = pd_section._get_plot_path("{feature}_hist_{info}.png", fields, "a/b")
    assert fields["feature"] == vutils.custom_strip("a/b")
    assert os.path.dirname(path) == str(tmp_path)
    assert os.path.basename(path) == "{}_hist_{}.png".format(vutils.custom_strip("a/b"), vutils.custom_strip("../x"))


# ---- stand-in behaviour the section relies on -----------------------------------------------------------
def test_standin_compares_levels_with_numbers_by_text_and_names_a_missing_weights_column(orvo_cluster, model, train, pdf):
    kept = train[train["label"] == 1]
    assert kept.nrow == int((pdf["label"] == 1).sum())
    assert train[train["label"] != 1].nrow == int((pdf["label"] != 1).sum())
    with pytest.raises(orvo_cluster.OrvoValueError, match="Column nope does not exist in the frame"):
        model.partial_plot(train, cols=["x1"], weight_column="nope", plot=False)
