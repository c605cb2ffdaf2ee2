"""The scikit-learn partial-dependence chapter: partial dependence and ICE curves of several estimators
checked against scikit-learn's brute-force partial dependence and the estimators' own answers for
single rows, the grid rules, the ICE rows, the hooks the inherited image loop calls, and the images."""
import os

import matplotlib.dates as mdates
import numpy as np
import pandas as pd
import pytest
from sklearn.compose import make_column_transformer
from sklearn.ensemble import (HistGradientBoostingClassifier, RandomForestClassifier,
                              RandomForestRegressor)
from sklearn.impute import SimpleImputer
from sklearn.inspection import partial_dependence
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.neural_network import MLPClassifier
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer, OneHotEncoder, StandardScaler
from sklearn.svm import SVC

from orvo_vellix import Config
from orvo_vellix.base.enums import ProblemType
from orvo_vellix.orvo3.quillan import Orvo3PartialDependence
from orvo_vellix.scikit import utils as skutils
from orvo_vellix.scikit.cossel import ScikitFeatureImportance
from orvo_vellix.scikit.galdric import ScikitPartialDependence
from orvo_vellix.scikit.hesper import ScikitPredictions
from date_ticks import assert_readable_date_labels
from recording import Recorder, section_config

FIXED = ["mean_response", "stddev_response", "std_error_mean_response", "oor"]
NUMERIC = ["x1", "count", "nineteen", "twenty", "const"]
NA = "<<Image Not Available>>"

pytestmark = pytest.mark.usefixtures("one_thread")


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(11)
    n = 120
    x = pd.DataFrame({
        "x1": rng.normal(size=n),
        "count": rng.integers(0, 5, n),                        # integers: evaluated in a float copy
        "nineteen": rng.integers(0, 19, n).astype(float),
        "twenty": np.arange(n) % 20 * 0.5,
        "const": 2.0,
    })
    x.loc[0, "nineteen"], x.loc[1, "nineteen"] = 0.0, 18.0
    score = 1.5 * x["x1"] + 0.4 * x["count"] - 0.05 * x["nineteen"] + rng.normal(scale=0.5, size=n)
    return x, pd.Series((score > 0.8).astype(int), name="y"), pd.Series(score, name="y")


def encoder():
    return make_column_transformer((OneHotEncoder(handle_unknown="ignore"), ["color"]), remainder=StandardScaler())


@pytest.fixture(scope="module")
def models(data):
    x, y, score = data
    text = x.assign(color=np.where(x["x1"] > 0, "red", "blue"))
    texts = y.map({0: "no", 1: "yes"})
    return {
        "forest": (RandomForestClassifier(n_estimators=8, max_depth=4, random_state=0).fit(x, y), x, y),
        "hist_gb": (HistGradientBoostingClassifier(max_iter=15).fit(x, y), x, y),
        "logistic": (LogisticRegression().fit(x, y), x, y),
        "svc": (SVC().fit(x, y), x, y),
        "mlp": (MLPClassifier(hidden_layer_sizes=(5,), solver="lbfgs", max_iter=300, random_state=0).fit(x, y), x, y),
        "pipeline": (make_pipeline(encoder(), LogisticRegression()).fit(text, y), text, y),
        "regressor": (RandomForestRegressor(n_estimators=8, max_depth=4, random_state=0).fit(x, score), x, score),
        "texts": (RandomForestClassifier(n_estimators=8, max_depth=4, random_state=0).fit(x, texts), x, texts),
    }


def make_config(tmp_path, frame, problem_type=ProblemType.BINARY, **settings):
    metric = "auc" if problem_type == ProblemType.BINARY else "rmse"
    return section_config(tmp_path, problem_type=problem_type, response="y", default_metric=metric,
                          train_cols=list(frame.columns), **settings)


def build(tmp_path, models, name, logger=None, fimp=None, validation=None, **settings):
    model, frame, label = models[name]
    problem = ProblemType.REGRESSION if name == "regressor" else ProblemType.BINARY
    config = make_config(tmp_path, frame, problem, **settings)
    logger = logger or Recorder()
    predictions = ScikitPredictions(model, frame, label, None, None, None, None, config, logger)
    if fimp is None:
        fimp = ScikitFeatureImportance(model, config, frame, label, logger)
    return ScikitPartialDependence(config, fimp, model, predictions, logger, frame, validation)


def response(model, rows):
    """The estimator's own answer: the positive class's probability, else its decision function, else
    its prediction."""
    if hasattr(model, "predict_proba"):
        return model.predict_proba(rows)[:, 1]
    if hasattr(model, "decision_function"):
        return model.decision_function(rows)
    return model.predict(rows)


def expected_pd(model, frame, feature, resolution):
    floats = frame.astype({feature: "float64"}) if frame[feature].dtype.kind in "iu" else frame
    result = partial_dependence(model, floats, [frame.columns.get_loc(feature)], method="brute",
                                percentiles=(0, 1), grid_resolution=resolution)
    return result["grid_values"][0], result["average"][0]


def ice_curve(model, frame, position, feature, grid):
    rows = pd.concat([frame.iloc[[position]]] * len(grid))
    rows[feature] = np.asarray(grid, dtype=float)
    return response(model, rows)


# ---- the computation ------------------------------------------------------------------------------
@pytest.mark.parametrize("name", ["forest", "hist_gb", "logistic", "svc", "mlp", "pipeline", "regressor"])
@pytest.mark.parametrize("feature", ["x1", "count"])
def test_pd_and_ice_agree_with_scikit_learn_for_every_kind_of_estimator(tmp_path, models, name, feature):
    model, frame, _ = models[name]
    section = build(tmp_path, models, name, num_ice_rows=4)
    pdp, is_numeric, is_date = section.process_pdp_df(feature, 10, 3)
    assert is_numeric is True and is_date is False

    resolution = 10 if frame[feature].nunique() >= 20 else frame[feature].nunique() + 1
    grid, average = expected_pd(model, frame, feature, resolution)
    rows = section._ice_rows
    assert list(pdp.columns) == [feature] + FIXED + [str(r) for r in rows]
    assert len(rows) >= 2 and rows == sorted(rows) and isinstance(pdp.index, pd.RangeIndex)
    np.testing.assert_allclose(pdp[feature], grid)
    np.testing.assert_allclose(pdp["mean_response"], average, rtol=1e-9, atol=1e-12)
    curves = [pdp[str(r)].to_numpy() for r in rows]
    for r, curve in zip(rows, curves):
        np.testing.assert_allclose(curve, ice_curve(model, frame, r, feature, grid), rtol=1e-9, atol=1e-12)
    if name != "regressor" or feature == "x1":
        assert any(not np.allclose(curves[0], other) for other in curves[1:]), "ICE curves of all rows alike"
    assert (pdp["stddev_response"] == 0).all() and (pdp["std_error_mean_response"] == 0).all()
    assert not pdp["oor"].any() and pdp["oor"].dtype == bool
    assert frame["count"].dtype.kind == "i"   # the caller's integer column is left as it is


@pytest.mark.parametrize("feature, bins, expected", [
    ("nineteen", 10, lambda column: np.sort(column.unique())),            # 19 values: all of them
    ("nineteen", 50, lambda column: np.sort(column.unique())),
    ("twenty", 10, lambda column: np.linspace(column.min(), column.max(), 10)),
    ("twenty", 30, lambda column: np.sort(column.unique())),               # fewer values than bins
    ("const", 10, lambda column: np.array([2.0])),
])
def test_grid_takes_every_value_below_twenty_else_the_resolution(tmp_path, models, feature, bins, expected):
    model, frame, _ = models["logistic"]
    section = build(tmp_path, models, "logistic", num_ice_rows=0)
    pdp = section.get_oor_pdps(feature, True, False, bins, 3)
    np.testing.assert_allclose(pdp[feature], expected(frame[feature]))
    resolution = bins if frame[feature].nunique() >= 20 else frame[feature].nunique() + 1
    np.testing.assert_allclose(pdp["mean_response"], expected_pd(model, frame, feature, resolution)[1])


def test_missing_values_are_left_out_of_the_grid_but_rows_with_them_are_averaged(tmp_path, data):
    x, y, _ = data
    holed = x.assign(x1=x["x1"].where(np.arange(len(x)) % 7 != 0))
    model = make_pipeline(SimpleImputer(), LogisticRegression()).fit(holed, y)
    config = make_config(tmp_path, holed, num_ice_rows=0)
    section = ScikitPartialDependence(config, ScikitFeatureImportance(model, config, holed, y, Recorder()), model,
                                      None, Recorder(), holed)
    pdp = section.get_oor_pdps("x1", True, False, 10, 3)
    present = holed["x1"].dropna()
    grid = np.linspace(present.min(), present.max(), 10)
    np.testing.assert_allclose(pdp["x1"], grid)
    expected = [response(model, holed.assign(x1=value)).mean() for value in grid]
    np.testing.assert_allclose(pdp["mean_response"], expected)


def test_a_feature_without_values_fails_with_its_name(tmp_path, data):
    x, y, _ = data
    empty = x.assign(x1=np.nan)
    model = make_pipeline(SimpleImputer(keep_empty_features=True), LogisticRegression()).fit(empty, y)
    config = make_config(tmp_path, empty, num_ice_rows=0)
    section = ScikitPartialDependence(config, object(), model, None, Recorder(), empty)
    with pytest.raises(ValueError, match="Feature x1 has no value to compute partial dependence at"):
        section.process_pdp_df("x1")


@pytest.mark.parametrize("settings, columns", [
    ({"num_ice_rows": 0}, []),
    ({"num_ice_rows": 1}, ["0"]),
    ({"ice_frame": "three rows"}, ["0", "1", "2"]),
    ({"ice_frame": "two rows"}, ["0", "1"]),   # two answers are not a binary classifier's two classes
])
def test_ice_columns_follow_the_ice_settings(tmp_path, models, settings, columns):
    model, frame, _ = models["forest"]
    if "ice_frame" in settings:
        settings = {"ice_frame": frame.iloc[[5, 9, 2][:len(columns)]]}
    section = build(tmp_path, models, "forest", **settings)
    pdp, _, _ = section.process_pdp_df("x1", 10, 7)
    assert list(pdp.columns) == ["x1"] + FIXED + columns
    assert isinstance(pdp.index, pd.RangeIndex)
    assert section._ice_rows == [int(c) for c in columns]
    source = settings["ice_frame"] if "ice_frame" in settings else frame
    for column in columns:
        np.testing.assert_allclose(pdp[column], ice_curve(model, source, int(column), "x1", pdp["x1"]))


def test_ice_rows_come_from_select_rows_with_the_section_logger(tmp_path, models, monkeypatch):
    calls = []

    def select_rows(predictions, n_rows, logger):
        calls.append((predictions, n_rows, logger))
        return [40, 3, 17]

    monkeypatch.setattr(skutils, "select_rows", select_rows)
    logger = Recorder()
    section = build(tmp_path, models, "forest", logger=logger, num_ice_rows=3)
    pdp, _, _ = section.process_pdp_df("x1")
    assert calls == [(section._predictions.train_predictions, 3, logger)]
    assert section._ice_rows == [3, 17, 40] and list(pdp.columns)[-3:] == ["3", "17", "40"]
    assert len(pdp) == 10


def test_ice_frame_repeats_the_row_at_every_distinct_value(tmp_path, data):
    x, y, _ = data
    frame = pd.DataFrame({"f": [2.0, np.nan, 1.0, 2.0], "g": [1, 2, 3, 4]}, index=[10, 11, 12, 13])
    section = ScikitPartialDependence(make_config(tmp_path, frame), object(), None, None, Recorder(), frame)
    row = frame.iloc[[3]]
    ice = section.get_ice_frame(row, "f")
    assert list(ice.index) == [13, 13, 13] and list(ice.columns) == ["f", "g"]
    np.testing.assert_array_equal(ice["f"], [2.0, np.nan, 1.0])
    assert ice["g"].tolist() == [4, 4, 4] and row["f"].tolist() == [2.0]


# ---- the object and its hooks ---------------------------------------------------------------------
def test_keeps_its_arguments_and_builds_a_ranking_only_when_none_is_given(tmp_path, models):
    model, frame, label = models["forest"]
    config, logger = make_config(tmp_path, frame), Recorder()
    given = object()
    section = ScikitPartialDependence(config, given, model, "record", logger, frame, "valid", "test")
    assert isinstance(section, Orvo3PartialDependence) and section._fimp is given
    assert (section._config, section._model, section._predictions, section._logger, section._train) == (
        config, model, "record", logger, frame)
    assert (section._validation, section._test) == ("valid", "test")
    assert section._ice_rows is None and section._orvo is None and section.pdp_selection is None

    own = ScikitPartialDependence(config, None, model, "record", logger, frame)
    assert isinstance(own._fimp, ScikitFeatureImportance) and own._fimp._label is None
    assert own._fimp._model is model and own._fimp._train is frame and own._validation is None


def test_hooks_filter_nothing_skip_nothing_and_read_the_training_columns(tmp_path, models):
    model, frame, _ = models["forest"]
    section = build(tmp_path, models, "forest")
    mixed = pd.DataFrame({"n": [1], "t": ["a"], "d": [pd.Timestamp("2020-01-01")]})
    assert section.filter_text_features(mixed) == ["n", "t", "d"]
    assert section.get_cardinality(frame=frame, feature_name="x1") == 0
    assert section.original_features() is section._config.runtime["train_cols"]
    subset = section.subset_frame(frame, [4, 1])
    assert list(subset.index) == [4, 1] and list(subset.columns) == list(frame.columns)


# ---- what templates read besides the images -------------------------------------------------------
@pytest.mark.parametrize("name, labels, classification", [
    ("forest", [0, 1], True), ("texts", ["no", "yes"], True), ("pipeline", [0, 1], True),
    ("regressor", None, False),
])
def test_experiment_facts_give_the_estimators_classes(tmp_path, models, name, labels, classification):
    experiment = build(tmp_path, models, name)._experiment
    assert experiment == {"parameters": {"is_classification": classification}, "labels": labels}
    assert labels is None or [type(label) for label in experiment["labels"]] == [type(labels[0])] * 2


@pytest.mark.usefixtures("no_figure_left_open")
@pytest.mark.parametrize("name, label", [("forest", 1), ("forest", 0), ("texts", "yes")])
def test_a_histogram_of_one_class_shows_the_training_rows_with_that_label(tmp_path, models, saved, name, label):
    _, frame, labels = models[name]
    logger = Recorder()
    record = build(tmp_path, models, name, logger=logger).get_histogram_plot("x1", label)
    assert record["rendered_image"] != NA and os.path.exists(record["absolute_path"]) and logger.errors == []
    rows = frame["x1"][labels.to_numpy() == label]
    bars = saved[-1].fig.axes[0].patches
    counts, _ = np.histogram(rows, bins=len(bars))
    assert [bar.get_height() for bar in bars] == counts.tolist() and len(rows) < len(frame)


@pytest.mark.parametrize("label, message", [
    ("maybe", "No training row has the label 'maybe'"),
    ("1", "No training row has the label '1'"),  # a text is not the integer class
    (1, "The training labels are not known"),
])
def test_a_histogram_of_a_class_without_training_rows_is_reported_and_left_empty(tmp_path, models, label,
                                                                                    message):
    logger = Recorder()
    section = build(tmp_path, models, "forest", logger=logger)
    if message.startswith("The training labels"):
        section._predictions = None
    record = section.get_histogram_plot("x1", label)
    assert record["rendered_image"] == NA and not os.path.exists(record["absolute_path"])
    assert len(logger.errors) == 1 and logger.errors[0].startswith("Histogram computation failed for x1")
    assert message in logger.errors[0]


def test_a_text_feature_is_evaluated_and_drawn_at_its_levels(tmp_path, models, saved):
    model, frame, _ = models["pipeline"]
    section = build(tmp_path, models, "pipeline", num_ice_rows=2, vellix_pdp_feature_list=["color"])
    pdp, is_numeric, _ = section.process_pdp_df("color", 10, 3)
    assert is_numeric is False and pdp["color"].tolist() == ["blue", "red"]
    expected = [response(model, frame.assign(color=level)).mean() for level in ("blue", "red")]
    np.testing.assert_allclose(pdp["mean_response"], expected)
    images = section.get_nmb_pdp_ice_plots(include_histograms=False)
    assert images["color"]["rendered_image"] != NA
    ax = saved[-1].fig.axes[0]
    assert [t.get_text() for t in ax.get_xticklabels()] == ["blue", "red"]


@pytest.mark.usefixtures("no_figure_left_open")
def test_a_nullable_boolean_feature_is_computed_and_drawn_with_its_histogram(tmp_path, data, saved):
    x, y, _ = data
    flag = pd.array(x["x1"].to_numpy() > 0.3, dtype="boolean")
    flag[[2, 5, 11]] = pd.NA
    frame = x.assign(flag=flag)
    model = HistGradientBoostingClassifier(max_iter=15, random_state=0).fit(frame, y)
    config = make_config(tmp_path, frame, num_ice_rows=2, vellix_pdp_feature_list=["flag"])
    logger = Recorder()
    section = ScikitPartialDependence(config, ScikitFeatureImportance(model, config, frame, y, logger), model,
                                      ScikitPredictions(model, frame, y, None, None, None, None, config, logger),
                                      logger, frame)
    images = section.get_nmb_pdp_ice_plots()
    assert images["flag"]["rendered_image"] != NA and logger.errors == []
    pdp, is_numeric, _ = section.process_pdp_df("flag", 10, 3)
    assert is_numeric and pdp["flag"].tolist() == [False, True]
    expected = [response(model, frame.assign(flag=pd.array([value] * len(frame), dtype="boolean"))).mean()
                for value in (False, True)]
    np.testing.assert_allclose(pdp["mean_response"], expected)
    chart, histogram = saved[-1].fig.axes[:2]
    (curve,) = [line for line in chart.get_lines() if line.get_label() == "PDP"]
    np.testing.assert_allclose(curve.get_ydata(), expected)
    counts = frame["flag"].value_counts()
    assert sorted(p.get_height() for p in histogram.patches) == sorted([counts[False], counts[True]])


# ---- the images -----------------------------------------------------------------------------------
@pytest.mark.usefixtures("no_figure_left_open")
def test_images_of_the_top_features_with_their_curves(tmp_path, models, saved):
    model, frame, _ = models["forest"]
    section = build(tmp_path, models, "forest", num_ice_rows=3, plot_num_features=2)
    images = section.get_nmb_pdp_ice_plots()
    top = section._fimp.feature_names(2)
    assert list(images) == top and section.pdp_selection == "top"
    for feature in top:
        record = images[feature]
        assert record["desc"] == "PDP for feature {}".format(feature)
        assert record["absolute_path"] == str(tmp_path / "pdp_orvo3_{}.png".format(feature))
        assert record["rendered_image"] != NA and os.path.exists(record["absolute_path"])
    ax = saved[-1].fig.axes[0]
    pdp, _, _ = section.process_pdp_df(top[-1], 20, 3)
    marks = {line.get_label(): line for line in ax.get_lines()}
    np.testing.assert_allclose(marks["PDP"].get_ydata(), pdp["mean_response"])
    assert sorted(label for label in marks if label.startswith("ICE row")) == sorted(
        "ICE row {}".format(r) for r in section._ice_rows)
    assert len(saved[-1].fig.axes) >= 2   # the histogram under the curves

    # a second request finds the images again without computing them
    count = len(saved)
    assert section.get_nmb_pdp_ice_plots()[top[0]]["absolute_path"] == images[top[0]]["absolute_path"]
    assert len(saved) == count


def test_feature_lists_all_user_and_empty(tmp_path, models):
    section = build(tmp_path, models, "logistic", num_ice_rows=0, vellix_pdp_feature_list=[])
    assert section.get_nmb_pdp_ice_plots() == {} and section.pdp_selection is None
    section = build(tmp_path, models, "logistic", num_ice_rows=0, vellix_pdp_feature_list="all")
    assert list(section.get_nmb_pdp_ice_plots(include_histograms=False)) == NUMERIC
    assert section.pdp_selection == "all"


def test_without_importance_every_training_column_is_drawn(tmp_path, models):
    model, frame, label = models["svc"]
    config = make_config(tmp_path, frame, num_ice_rows=0)
    predictions = ScikitPredictions(model, frame, label, None, None, None, None, config, Recorder())
    # a ranking of its own, without labels: an SVC then has no importance
    section = ScikitPartialDependence(config, None, model, predictions, Recorder(), frame)
    assert section._fimp.feature_names() == []
    images = section.get_nmb_pdp_ice_plots(include_histograms=False)
    assert list(images) == NUMERIC and section.pdp_selection == "all"
    assert all(record["rendered_image"] != NA for record in images.values())


def test_without_training_predictions_the_estimators_answers_choose_the_ice_rows(tmp_path, models, monkeypatch):
    model, frame, _ = models["svc"]
    section = build(tmp_path, models, "svc", num_ice_rows=3)
    assert section._predictions.train_predictions is None
    chosen = []
    original = skutils.select_rows

    def select_rows(predictions, n_rows, logger):
        chosen.append(np.asarray(predictions))
        return original(predictions, n_rows, logger)

    monkeypatch.setattr(skutils, "select_rows", select_rows)
    pdp = section.process_pdp_df("x1")[0]
    np.testing.assert_allclose(chosen[0], model.decision_function(frame))
    assert len(section._ice_rows) == 3 and list(pdp.columns)[5:] == [str(r) for r in section._ice_rows]


def test_a_chosen_feature_missing_from_the_validation_frame_is_skipped_with_a_warning(tmp_path, models):
    model, frame, _ = models["logistic"]
    logger = Recorder()
    section = build(tmp_path, models, "logistic", logger=logger, validation=frame.drop(columns=["count"]),
                    num_ice_rows=0, vellix_pdp_feature_list=["x1", "count", "nope"])
    images = section.get_nmb_pdp_ice_plots(include_histograms=False)
    assert list(images) == ["x1"] and images["x1"]["rendered_image"] != NA
    assert logger.warnings == [
        "Feature count is not a column of the validation frame: its partial dependence is skipped",
        "Feature nope is not a column of the validation frame: its partial dependence is skipped"]


def test_a_failing_feature_keeps_the_placeholder_whatever_hard_asserts_says(tmp_path, models):
    logger = Recorder()
    section = build(tmp_path, models, "forest", logger=logger, ice_frame=[[1, 2]],
                    vellix_pdp_feature_list=["x1", "count"])
    images = section.get_nmb_pdp_ice_plots(include_histograms=False)
    assert [images[f]["rendered_image"] for f in ("x1", "count")] == [NA, NA]
    assert len(logger.errors) == 2 and "Partial Dependence computation failed with exception" in logger.errors[0]
    assert "Config 'ice_frame' parameter must be an OrvoFrame" in logger.errors[0]

    logger = Recorder()
    section = build(tmp_path, models, "forest", logger=logger, ice_frame=[[1, 2]], hard_asserts=True,
                    vellix_pdp_feature_list=["x1"])
    assert section.get_nmb_pdp_ice_plots()["x1"]["rendered_image"] == NA
    assert "Config 'ice_frame' parameter must be an OrvoFrame" in logger.errors[0]


def test_a_pdp_frame_of_another_type_reaches_the_caller(tmp_path, models):
    section = build(tmp_path, models, "forest", mli_frame=[[1, 2]], vellix_pdp_feature_list=["x1"])
    with pytest.raises(ValueError, match="Config 'mli_frame' parameter must be"):
        section.get_nmb_pdp_ice_plots()


def test_pd_is_computed_on_the_configured_pdp_frame(tmp_path, models):
    model, frame, _ = models["logistic"]
    part = frame.iloc[:40]
    section = build(tmp_path, models, "logistic", mli_frame=part, num_ice_rows=0)
    pdp = section.process_pdp_df("x1")[0]
    grid, average = expected_pd(model, part, "x1", 10)
    np.testing.assert_allclose(pdp["x1"], grid)
    np.testing.assert_allclose(pdp["mean_response"], average)


# ---- text features with many levels ---------------------------------------------------------------
@pytest.fixture(scope="module")
def many_levels(data):
    x, y, _ = data
    rng = np.random.default_rng(5)
    weights = 1 / np.arange(1, 41)
    names = ["city {:02d}".format(i) for i in range(40)]
    cities = np.concatenate([names, rng.choice(names, len(x) - 40, p=weights / weights.sum())])
    frame = x.assign(color=cities)
    return make_pipeline(encoder(), LogisticRegression()).fit(frame, y), frame, y


@pytest.mark.usefixtures("no_figure_left_open")
def test_a_text_feature_with_many_levels_is_drawn_at_its_most_frequent_levels(tmp_path, many_levels, saved):
    model, frame, label = many_levels
    logger = Recorder()
    section = build(tmp_path, {"text": many_levels}, "text", logger=logger, num_ice_rows=2,
                    vellix_pdp_feature_list=["color", "x1"])
    images = section.get_nmb_pdp_ice_plots()
    assert logger.errors == []
    assert images["color"]["rendered_image"] != NA
    assert images["color"]["desc"] == ("PDP for feature color, at its 20 most frequent of 40 levels "
                                       "(the others are left out)")
    assert images["x1"]["desc"] == "PDP for feature x1"
    kept = sorted(frame["color"].value_counts().index[:20])
    pdp, is_numeric, _ = section.process_pdp_df("color", 20, 3)
    assert is_numeric is False and pdp["color"].tolist() == kept
    expected = [response(model, frame.assign(color=level)).mean() for level in kept]
    np.testing.assert_allclose(pdp["mean_response"], expected)
    chart = [call.fig for call in saved if "color" in str(call.path)][-1].axes[0]
    assert [t.get_text() for t in chart.get_xticklabels()] == kept
    assert chart.get_ylabel() == "Mean predicted probability of 1"


def test_a_text_feature_with_as_many_levels_as_the_grid_holds_is_drawn_at_all_of_them(tmp_path, data):
    x, y, _ = data
    names = ["city {:02d}".format(i) for i in range(20)]
    frame = x.assign(color=[names[i % 20] for i in range(len(x))])
    fitted = make_pipeline(encoder(), LogisticRegression()).fit(frame, y), frame, y
    section = build(tmp_path, {"text": fitted}, "text", num_ice_rows=0, vellix_pdp_feature_list=["color"])
    images = section.get_nmb_pdp_ice_plots()
    # no level is left out, and the caption does not say one is
    assert images["color"]["desc"] == "PDP for feature color"
    pdp, is_numeric, _ = section.process_pdp_df("color", 20, 3)
    assert is_numeric is False and pdp["color"].tolist() == names


@pytest.mark.parametrize("name, label", [("forest", "Mean predicted probability of 1"),
                                         ("svc", "Mean decision function"), ("regressor", "Mean prediction")])
def test_the_y_axis_says_what_is_averaged(tmp_path, models, name, label):
    assert build(tmp_path, models, name)._pdp_response_label() == label


# ---- images prepared before the section renders ---------------------------------------------------
def test_prepared_images_are_what_the_default_call_gives_and_only_it_takes_them(tmp_path, many_levels,
                                                                                 monkeypatch):
    sections = {"text": many_levels}
    settings = dict(num_ice_rows=2, vellix_pdp_feature_list=["color", "x1"])
    for folder in ("plain", "prepared"):
        (tmp_path / folder).mkdir()
    expected = build(tmp_path / "plain", sections, "text", **settings).get_nmb_pdp_ice_plots()
    section = build(tmp_path / "prepared", sections, "text", **settings)
    runs = []
    original = type(section)._generate_all_images
    monkeypatch.setattr(type(section), "_generate_all_images",
                        lambda self, *args: runs.append(args) or original(self, *args))

    section.prepare_images()
    assert len(runs) == 1
    prepared = section.get_nmb_pdp_ice_plots()
    assert len(runs) == 1
    # the same records, level note included, apart from the folder each run drew into
    def shown(records, folder):
        return [(k, v["desc"], str(v["rendered_image"]).replace(str(folder), "")) for k, v in records.items()]

    assert shown(prepared, tmp_path / "prepared") == shown(expected, tmp_path / "plain")
    assert all(str(tmp_path / "prepared") in str(v["rendered_image"]) for v in prepared.values())
    assert "most frequent of 40 levels" in prepared["color"]["desc"]
    # taken once; other arguments never take them
    section.get_nmb_pdp_ice_plots()
    section.prepare_images()
    other = section.get_nmb_pdp_ice_plots(include_histograms=False)
    assert len(runs) == 4 and "_pdp_prepared_images" in vars(section)
    # a call computed while prepared records wait keeps its own level notes
    assert "most frequent of 40 levels" in other["color"]["desc"]


def test_a_failing_preparation_is_left_to_the_sections_own_call(tmp_path, models):
    section = build(tmp_path, models, "forest", mli_frame=[[1, 2]], vellix_pdp_feature_list=["x1"])
    section.prepare_images()
    assert "_pdp_prepared_images" not in vars(section) and "_pdp_unsettled" not in vars(section)
    with pytest.raises(ValueError, match="Config 'mli_frame' parameter must be"):
        section.get_nmb_pdp_ice_plots()


# ---- timestamps -----------------------------------------------------------------------------------
def hour_and_month(frame, dtype):
    """The pipeline's reading of the timestamps: hour and month, -1 where missing. It refuses timestamps
    of any other type or time zone than those it was fitted on."""
    when = frame["when"]
    if str(when.dtype) != dtype:
        raise TypeError("timestamps of {} handed over as {}".format(dtype, when.dtype))
    return frame.drop(columns="when").assign(hour=when.dt.hour.fillna(-1), month=when.dt.month.fillna(-1))


@pytest.fixture(scope="module", params=[None, "Europe/Berlin"], ids=["naive", "zoned"])
def dated(request, data):
    x, _, _ = data
    rng = np.random.default_rng(7)
    start = pd.Timestamp("2013-03-01", tz=request.param).as_unit("ns")
    when = pd.Series(start + pd.to_timedelta(rng.integers(0, 200 * 86400, len(x)), unit="s"))
    when.iloc[[3, 7, 11]] = pd.NaT
    frame = pd.DataFrame({"x1": x["x1"], "when": when})
    y = pd.Series(((when.dt.hour.fillna(0) >= 12) ^ (frame["x1"] > 0.5)).astype(int), name="y")
    reading = FunctionTransformer(hour_and_month, kw_args={"dtype": str(when.dtype)})
    model = make_pipeline(reading, RandomForestClassifier(n_estimators=8, max_depth=4, random_state=0))
    return model.fit(frame, y), frame, y, request.param


def at_stamp(frame, stamps):
    """`frame` with the timestamp column set to `stamps` (one for all rows, or one per row)."""
    rows = frame.copy()
    rows["when"] = pd.Series(stamps, index=rows.index, dtype=frame["when"].dtype) if len(stamps) > 1 else stamps[0]
    return rows


@pytest.mark.parametrize("few", [False, True], ids=["range", "few distinct"])
def test_a_timestamp_feature_is_evaluated_over_its_range_at_timestamps_of_its_own_type(tmp_path, dated, few):
    model, frame, y, tz = dated
    if few:
        # five distinct days and the missing ones: evaluated at those days
        days = pd.date_range("2013-04-01", periods=5, freq="D", tz=tz).as_unit("ns")
        frame = frame.assign(when=pd.Series(days[np.arange(len(frame)) % 5], index=frame.index))
        frame.loc[[3, 7, 11], "when"] = pd.NaT
    section = build(tmp_path, {"dated": (model, frame, y)}, "dated", num_ice_rows=3)
    pdp, is_numeric, is_date = section.process_pdp_df("when", 10, 3)
    assert is_numeric is False and is_date is True
    present = frame["when"].dropna()
    grid = days if few else pd.date_range(present.min(), present.max(), periods=10)
    assert pdp["when"].dtype == frame["when"].dtype
    assert pdp["when"].tolist() == list(grid)

    # brute force: every row at each grid timestamp, the responses averaged; the rows' own curves
    expected = [response(model, at_stamp(frame, [stamp])).mean() for stamp in grid]
    np.testing.assert_allclose(pdp["mean_response"], expected)
    assert len(section._ice_rows) == 3
    for row in section._ice_rows:
        rows = pd.concat([frame.iloc[[row]]] * len(grid))
        np.testing.assert_allclose(pdp[str(row)], response(model, at_stamp(rows, list(grid))))


# ---- periods ---------------------------------------------------------------------------------------
def month_numbers(frame):
    """The pipeline's reading of the periods: their month counts since 1970, -1 where missing. It refuses
    anything but months."""
    when = frame["when"]
    if str(when.dtype) != "period[M]":
        raise TypeError("months handed over as {}".format(when.dtype))
    return frame.assign(when=[p.ordinal if pd.notna(p) else -1 for p in when])


@pytest.fixture(scope="module")
def monthly(data):
    x, _, _ = data
    rng = np.random.default_rng(9)
    when = pd.Series(pd.period_range("2011-01", periods=40, freq="M")[rng.integers(0, 40, len(x))])
    when.iloc[[3, 7]] = pd.NaT
    frame = pd.DataFrame({"x1": x["x1"], "when": when})
    y = pd.Series(((when.dt.month.fillna(0) > 6) ^ (frame["x1"] > 0.5)).astype(int), name="y")
    model = make_pipeline(FunctionTransformer(month_numbers),
                          RandomForestClassifier(n_estimators=8, max_depth=4, random_state=0))
    return model.fit(frame, y), frame, y


@pytest.mark.parametrize("few", [False, True], ids=["range", "few distinct"])
def test_a_period_feature_is_evaluated_at_periods_of_its_own_type(tmp_path, monthly, few):
    model, frame, y = monthly
    if few:
        months = pd.period_range("2012-03", periods=5, freq="M")
        frame = frame.assign(when=pd.Series(months[np.arange(len(frame)) % 5], index=frame.index))
        frame.loc[[3, 7], "when"] = pd.NaT
    section = build(tmp_path, {"monthly": (model, frame, y)}, "monthly", num_ice_rows=3)
    pdp, is_numeric, is_date = section.process_pdp_df("when", 10, 3)
    assert is_numeric is False and is_date is True
    present = frame["when"].dropna()
    # the distinct months, or ten months evenly spread from the first to the last
    ordinals = np.rint(np.linspace(present.min().ordinal, present.max().ordinal, 10)).astype(int)
    grid = list(months) if few else [pd.Period(ordinal=o, freq="M") for o in ordinals]
    assert pdp["when"].dtype == frame["when"].dtype
    assert pdp["when"].tolist() == grid

    # brute force: every row at each grid month, the responses averaged; the rows' own curves
    expected = [response(model, frame.assign(when=pd.Series([month] * len(frame), index=frame.index,
                                                             dtype=frame["when"].dtype))).mean()
                for month in grid]
    np.testing.assert_allclose(pdp["mean_response"], expected)
    for row in section._ice_rows:
        rows = pd.concat([frame.iloc[[row]]] * len(grid)).assign(when=pd.array(grid, dtype=frame["when"].dtype))
        np.testing.assert_allclose(pdp[str(row)], response(model, rows))


@pytest.mark.usefixtures("no_figure_left_open")
def test_a_period_feature_is_drawn_on_a_date_axis_over_its_histogram(tmp_path, monthly, saved):
    model, frame, y = monthly
    logger = Recorder()
    section = build(tmp_path, {"monthly": (model, frame, y)}, "monthly", logger=logger, num_ice_rows=2,
                    vellix_pdp_feature_list=["when"])
    images = section.get_nmb_pdp_ice_plots()
    assert logger.errors == [] and images["when"]["rendered_image"] != NA
    fig = saved[-1].fig
    chart, histogram = fig.axes[:2]
    # the mean response at the first instant of each grid month
    pdp, _, _ = section.process_pdp_df("when", section._config.pdp_num_bins, 3)
    (points,) = [line for line in chart.get_lines() if line.get_label() == "PDP"]
    np.testing.assert_allclose(mdates.date2num(points.get_xdata()), mdates.date2num(pdp["when"].dt.start_time))
    np.testing.assert_allclose(points.get_ydata(), pdp["mean_response"])
    # every present month counted below, under the same range and ticks
    assert sum(p.get_height() for p in histogram.patches) == frame["when"].notna().sum()
    assert chart.get_xlim() == histogram.get_xlim()
    assert assert_readable_date_labels(fig, chart, None) == assert_readable_date_labels(fig, histogram, None)


@pytest.mark.usefixtures("no_figure_left_open")
@pytest.mark.parametrize("few", [False, True], ids=["range", "few distinct"])
def test_timestamps_at_both_ends_of_pandas_range_give_a_plain_reason(tmp_path, dated, few):
    model, frame, y, tz = dated
    # (ahead of UTC, pandas holds no wall time as late as Timestamp.max)
    low, high = (pd.Timestamp.min, pd.Timestamp.max) if tz is None else (
        pd.Timestamp.min.tz_localize("UTC").tz_convert(tz),
        (pd.Timestamp.max - pd.Timedelta(hours=2)).tz_localize("UTC").tz_convert(tz))
    when = frame["when"].copy() if not few else pd.Series(pd.NaT, index=frame.index, dtype=frame["when"].dtype)
    when.iloc[[0, 1]] = [low, high]
    frame = frame.assign(when=when)
    logger = Recorder()
    section = build(tmp_path, {"dated": (model, frame, y)}, "dated", logger=logger, num_ice_rows=2,
                    vellix_pdp_feature_list=["when", "x1"])
    reason = "Feature when spans {} to {}, longer than pandas measures between two dates (about 292 years): " \
             "its partial dependence is not computed".format(low, high)
    with pytest.raises(ValueError) as raised:
        section.process_pdp_df("when", 10, 3)
    assert str(raised.value) == reason
    images = section.get_nmb_pdp_ice_plots()
    # A limit of the report, not a failure: the reason stands in the report and the log warns of it.
    assert images["when"]["rendered_image"] == "<<" + reason + ".>>"
    assert os.path.exists(images["x1"]["absolute_path"])
    assert logger.errors == [] and logger.warnings == [reason]


@pytest.mark.usefixtures("no_figure_left_open")
def test_a_timestamp_feature_is_drawn_on_a_date_axis_over_its_histogram(tmp_path, dated, saved):
    model, frame, y, tz = dated
    logger = Recorder()
    section = build(tmp_path, {"dated": (model, frame, y)}, "dated", logger=logger, num_ice_rows=2,
                    vellix_pdp_feature_list=["when"])
    images = section.get_nmb_pdp_ice_plots()
    assert logger.errors == [] and images["when"]["rendered_image"] != NA
    assert images["when"]["desc"] == "PDP for feature when"
    fig = saved[-1].fig
    chart, histogram = fig.axes[:2]
    # the mean response at the grid timestamps, placed at those instants
    pdp, _, _ = section.process_pdp_df("when", section._config.pdp_num_bins, 3)
    (points,) = [line for line in chart.get_lines() if line.get_label() == "PDP"]
    np.testing.assert_allclose(mdates.date2num(points.get_xdata()), mdates.date2num(pdp["when"]))
    np.testing.assert_allclose(points.get_ydata(), pdp["mean_response"])
    # the histogram counts every present timestamp in ten bins under the same range and the same ticks
    assert len(histogram.patches) == 10
    assert sum(p.get_height() for p in histogram.patches) == frame["when"].notna().sum()
    assert chart.get_xlim() == histogram.get_xlim()
    low, high = chart.get_xlim()
    assert low <= mdates.date2num(frame["when"].min()) and mdates.date2num(frame["when"].max()) <= high
    assert assert_readable_date_labels(fig, chart, tz) == assert_readable_date_labels(fig, histogram, tz)
