"""The scikit-learn feature-importance chapter: the importance table built from the estimator's
importance (checked against the estimators' own importances and coefficients), its cache, the
formatted table, the bar chart, and the ranking that the other chapters read."""
import functools
import os

import numpy as np
import pandas as pd
import pytest
from matplotlib.patches import Rectangle
from sklearn.compose import make_column_transformer
from sklearn.ensemble import HistGradientBoostingClassifier, RandomForestClassifier, RandomForestRegressor
from sklearn.linear_model import LogisticRegression
from sklearn.neural_network import MLPClassifier
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler
from sklearn.svm import SVC

from orvo_vellix.base.enums import ProblemType
from orvo_vellix.orvo3.corvin import Orvo3FeatureImportance
from orvo_vellix.scikit import utils as skutils
from orvo_vellix.scikit.cossel import ScikitFeatureImportance
from recording import Recorder, section_config

make_config = functools.partial(section_config, problem_type=ProblemType.BINARY, response="y",
                                default_metric="auc", train_cols=["a", "b", "c"])

COLUMNS = ["Feature", "Native Importance", "Scaled Native Importance"]

pytestmark = pytest.mark.usefixtures("one_thread")


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    n = 160
    x = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "c": rng.normal(size=n),
                      "color": rng.choice(["red", "green", "blue"], n)})
    logit = 2.0 * x["a"] - 1.0 * x["b"] + np.where(x["color"] == "red", 1.0, 0.0)
    y = pd.Series((rng.random(n) < 1 / (1 + np.exp(-logit))).astype(int), name="y")
    return x, y, pd.Series(np.digitize(logit, [-1.0, 1.0]), name="y"), pd.Series(logit, name="y")


@pytest.fixture(scope="module")
def models(data):
    x, y, classes, score = data
    numeric = x[["a", "b", "c"]]
    encode = make_column_transformer((OneHotEncoder(), ["color"]), remainder=StandardScaler())
    return {
        "forest": RandomForestClassifier(n_estimators=10, max_depth=3, random_state=0).fit(numeric, y),
        "logistic": LogisticRegression().fit(numeric, y),
        "hist_gb": HistGradientBoostingClassifier(max_iter=10).fit(numeric, y),
        "svc": SVC().fit(numeric, y),
        "mlp": MLPClassifier(hidden_layer_sizes=(4,), solver="lbfgs", max_iter=500, random_state=0).fit(numeric, y),
        "pipeline": make_pipeline(encode, LogisticRegression()).fit(x, y),
        "multinomial": LogisticRegression(max_iter=500).fit(numeric, classes),
        "regression": RandomForestRegressor(n_estimators=10, max_depth=3, random_state=0).fit(numeric, score),
    }


@pytest.fixture
def stub_varimp(monkeypatch):
    """Replaces the estimator's importance by a fixed (feature, raw importance) frame, counting calls."""
    calls = []

    def install(result):
        def varimp(model, config, train, label):
            calls.append((model, config, train, label))
            return None if result is None else result.copy()

        monkeypatch.setattr(skutils, "varimp", varimp)
        return calls

    return install


def ranked(features, raw):
    """The expected importance table: absolute values, scaled to the largest, largest first."""
    absolute = np.abs(np.asarray(raw, dtype=float))
    scaled = absolute / absolute.max() if absolute.max() > 0 else np.zeros_like(absolute)
    order = np.argsort(-scaled, kind="stable")
    return pd.DataFrame({COLUMNS[0]: np.asarray(features)[order], COLUMNS[1]: absolute[order],
                         COLUMNS[2]: scaled[order]})


def check_table(table, expected):
    assert list(table.columns) == COLUMNS
    assert table["Feature"].tolist() == expected["Feature"].tolist()
    np.testing.assert_allclose(table[COLUMNS[1]], expected[COLUMNS[1]])
    np.testing.assert_allclose(table[COLUMNS[2]], expected[COLUMNS[2]])


# ---- the importance table -------------------------------------------------------------------------
def test_is_an_orvo3_feature_importance_that_keeps_its_arguments(data, models):
    x, y = data[:2]
    config, logger = make_config(), Recorder()
    section = ScikitFeatureImportance(models["forest"], config, x, y, logger)
    assert isinstance(section, Orvo3FeatureImportance)
    assert section._model is models["forest"] and section._config is config and section._train is x
    assert section._label is y and section._logger is logger
    assert section._orvo is None and section._ftr_imp_cached is None and section._plots == {}
    by_keyword = ScikitFeatureImportance(model=models["forest"], config=config, train=x, label=None, logger=logger)
    assert by_keyword._label is None


@pytest.mark.parametrize("name, raw", [
    ("forest", lambda m: m.feature_importances_),
    ("logistic", lambda m: m.coef_.ravel()),
    ("multinomial", lambda m: np.abs(m.coef_).mean(axis=0)),   # one row of coefficients per class
    ("regression", lambda m: m.feature_importances_),
])
def test_table_ranks_the_estimators_own_importance(data, models, name, raw):
    x, y = data[:2]
    numeric = x[["a", "b", "c"]]
    section = ScikitFeatureImportance(models[name], make_config(), numeric, y, Recorder())
    check_table(section._feature_importance, ranked(["a", "b", "c"], raw(models[name])))


def test_pipeline_importance_names_the_training_columns(data, models):
    x, y = data[:2]
    config = make_config(train_cols=list(x.columns))
    table = ScikitFeatureImportance(models["pipeline"], config, x, y, Recorder())._feature_importance
    coef = models["pipeline"][-1].coef_.ravel()
    names = models["pipeline"][:-1].get_feature_names_out()
    # the encoded levels of one column add up their absolute coefficients
    by_column = {"color": np.abs(coef[[n.startswith("onehotencoder__") for n in names]]).sum()}
    for column in ("a", "b", "c"):
        by_column[column] = coef[list(names).index("remainder__" + column)]
    check_table(table, ranked(list(by_column), list(by_column.values())))
    assert table[COLUMNS[2]].iloc[0] == 1.0


@pytest.mark.parametrize("name", ["hist_gb", "svc", "mlp"])
def test_estimators_without_importance_are_ranked_by_their_labels_or_not_at_all(data, models, name):
    x, y = data[:2]
    numeric = x[["a", "b", "c"]]
    table = ScikitFeatureImportance(models[name], make_config(), numeric, y, Recorder())._feature_importance
    assert sorted(table["Feature"]) == ["a", "b", "c"] and table[COLUMNS[2]].max() == 1.0
    assert table[COLUMNS[2]].is_monotonic_decreasing
    logger = Recorder()
    unlabelled = ScikitFeatureImportance(models[name], make_config(), numeric, None, logger)
    assert unlabelled._feature_importance is None
    assert logger.warnings == ["variable importance is not available for the {} algorithm".format(
        type(models[name]).__name__)]


@pytest.mark.parametrize("features, raw", [
    (["a", "b", "c"], [2.0, -4.0, 1.0]),          # sign dropped: b first
    (["only"], [-0.3]),                            # a single feature scales to 1
    (["a", "b", "c"], [0.5, 2.0, 0.5]),            # ties keep varimp's order
])
def test_table_takes_absolute_values_scales_to_the_largest_and_sorts(stub_varimp, features, raw):
    stub_varimp(pd.DataFrame({"name": features, "value": raw}))
    table = ScikitFeatureImportance(object(), make_config(), None, None, Recorder())._feature_importance
    check_table(table, ranked(features, raw))


def test_all_zero_importances_give_zeros_and_a_table_saying_they_rank_nothing(stub_varimp, monkeypatch):
    stub_varimp(pd.DataFrame({"name": ["a", "b", "c"], "value": [0.0, -0.0, 0.0]}))
    logger = Recorder()
    section = ScikitFeatureImportance(LogisticRegression(), make_config(), None, None, logger)
    table = section._feature_importance
    assert table["Feature"].tolist() == ["a", "b", "c"]
    assert table[COLUMNS[2]].tolist() == [0.0, 0.0, 0.0]
    value = section.get_feature_importance_formatted()
    assert value.columns == ["Model Type: LogisticRegression"]
    assert value.rows == [["Feature Importance is Uninformative: every feature has an importance of 0"]]
    assert value.table_name == "table_feature_importance"
    assert logger.warnings == ["variable importance of the LogisticRegression algorithm is 0 for every "
                               "feature: it does not rank the features"]


def test_missing_importances_come_last_in_varimps_order(stub_varimp):
    stub_varimp(pd.DataFrame({"name": ["a", "b", "c", "d"], "value": [np.nan, 1.0, np.nan, 4.0]}))
    table = ScikitFeatureImportance(object(), make_config(), None, None, Recorder())._feature_importance
    assert table["Feature"].tolist() == ["d", "b", "a", "c"]
    np.testing.assert_allclose(table[COLUMNS[2]], [1.0, 0.25, np.nan, np.nan])


def test_a_varimp_result_without_two_columns_raises(stub_varimp):
    stub_varimp(pd.DataFrame({"name": ["a"], "value": [1.0], "extra": [2.0]}))
    with pytest.raises(ValueError):
        ScikitFeatureImportance(object(), make_config(), None, None, Recorder())._feature_importance


def test_importance_is_kept_once_found_and_asked_again_while_missing(stub_varimp, data, models):
    x, y = data[:2]
    calls = stub_varimp(pd.DataFrame({"name": ["a"], "value": [1.0]}))
    config = make_config()
    section = ScikitFeatureImportance(models["forest"], config, x, y, Recorder())
    first = section._feature_importance
    assert section._feature_importance is first and section._ftr_imp_cached is first
    assert len(calls) == 1
    assert calls[0][0] is models["forest"] and calls[0][1] is config and calls[0][2] is x and calls[0][3] is y
    assert section._ftr_imp() is not first and len(calls) == 2

    before = len(stub_varimp(None))
    logger = Recorder()
    missing = ScikitFeatureImportance(SVC(), config, x, None, logger)
    assert missing._feature_importance is None and missing._feature_importance is None
    assert len(calls) - before == 2 and missing._ftr_imp_cached is None
    assert logger.warnings == ["variable importance is not available for the SVC algorithm"] * 2


# ---- members the other chapters read --------------------------------------------------------------
def test_training_columns_histograms_and_constant_members(data, models):
    x, y = data[:2]
    config = make_config(train_cols=["a", "b", "c"])
    section = ScikitFeatureImportance(models["forest"], config, x[["a", "b", "c"]], y, Recorder())
    assert section.original_features is config.runtime["train_cols"] and section._original_features == 3
    first, second = section.histogram_plots(), section.histogram_plots(10, 12, True)
    assert first == {} and second == {} and first is not second
    assert section._has_shapley() is False
    assert section.get_num_original_features_used() == 0 and section.get_transformation_category() is None


def test_feature_names_rank_training_columns_only(stub_varimp):
    stub_varimp(pd.DataFrame({"name": ["a", "zz", "b", "c"], "value": [1.0, 9.0, -3.0, 0.5]}))
    section = ScikitFeatureImportance(object(), make_config(plot_num_features=2), None, None, Recorder())
    assert section.feature_names() == ["b", "a"]
    assert section.feature_names(top_n=5) == ["b", "a", "c"]
    stranger = ScikitFeatureImportance(object(), make_config(train_cols=["p", "q"]), None, None, Recorder())
    assert stranger.feature_names() == []
    # the table still shows the features
    assert stranger.get_feature_importance_formatted().rows[0][0] == "zz"


# ---- the chapter's table and chart ----------------------------------------------------------------
@pytest.mark.parametrize("num_features, minimum, shown", [
    (2, 0.0, ["b", "a", "Others"]),
    (3, 0.0, ["b", "a", "c", "Others"]),
    (5, 0.3, ["b", "a"]),  # no rest to sum up
    (3, 0.2, ["b", "a", "c"]),  # the rest ("d", 0.1) is not above the minimum
])
def test_formatted_table_shows_the_leading_features_above_the_minimum(stub_varimp, num_features, minimum, shown):
    stub_varimp(pd.DataFrame({"name": ["a", "b", "c", "d"], "value": [2.0, -4.0, 1.0, 0.4]}))
    config = make_config(num_features=num_features, min_relative_importance=minimum)
    value = ScikitFeatureImportance(object(), config, None, None, Recorder()).get_feature_importance_formatted()
    assert value.columns == COLUMNS and value.table_name == "table_feature_importance"
    assert [row[0] for row in value.rows] == shown
    expected = ranked(["a", "b", "c", "d"], [2.0, -4.0, 1.0, 0.4])
    if shown[-1] == "Others":
        others = expected[COLUMNS[1]].iloc[len(shown) - 1:].sum()
        assert float(value.rows[-1][1]) == pytest.approx(others, abs=1e-4)


def test_without_importance_the_table_says_so_and_there_is_no_chart(tmp_path, data, models):
    x = data[0]
    section = ScikitFeatureImportance(models["svc"], make_config(tmp_path), x[["a", "b", "c"]], None, Recorder())
    value = section.get_feature_importance_formatted()
    assert value.columns == ["Model Type: SVC"] and value.rows == [["Feature Importance is Unavailable"]]
    assert section.get_original_feature_importance_plot() == "" and section.get_plot() == ""
    assert section.feature_names() == [] and os.listdir(tmp_path) == []


@pytest.mark.usefixtures("no_figure_left_open")
@pytest.mark.parametrize("case", ["constant target", "a minimum above every feature"])
def test_a_chart_with_no_bar_to_draw_says_so(tmp_path, saved, data, models, case):
    x = data[0][["a", "b", "c"]]
    if case == "constant target":
        model, label, minimum = RandomForestRegressor(n_estimators=5, random_state=0), pd.Series(1.0, x.index), 0.0
        model.fit(x, label)
        assert not model.feature_importances_.any()
    else:
        model, label, minimum = models["forest"], data[1], 1.0
    logger = Recorder()
    section = ScikitFeatureImportance(model, make_config(tmp_path, min_relative_importance=minimum), x, label, logger)
    value = section.get_original_feature_importance_plot()
    assert logger.errors == []
    assert value.path == str(tmp_path / "final_feature_importance_all.png") and os.path.exists(value.path)
    texts = [text.get_text() for text in saved[-1].fig.axes[0].texts]
    assert texts == ["No feature importance to draw: every importance is 0, missing or not above the minimum"]
    assert len(saved[-1].fig.axes[0].patches) == 0


@pytest.mark.usefixtures("no_figure_left_open")
def test_chart_draws_the_scaled_importance_of_the_leading_features(tmp_path, saved, data, models):
    x, y = data[:2]
    config = make_config(tmp_path, plot_num_features=2, min_relative_importance=0.0)
    section = ScikitFeatureImportance(models["forest"], config, x[["a", "b", "c"]], y, Recorder())
    value = section.get_original_feature_importance_plot()
    assert value.path == str(tmp_path / "final_feature_importance_all.png") and os.path.exists(value.path)
    expected = ranked(["a", "b", "c"], models["forest"].feature_importances_)
    ax = saved[-1].fig.axes[0]
    assert [t.get_text() for t in ax.get_yticklabels()] == expected["Feature"].iloc[:2].tolist() + ["Others"]
    bars = [p.get_width() for p in ax.containers[0] if isinstance(p, Rectangle)]
    np.testing.assert_allclose(bars, list(expected[COLUMNS[2]].iloc[:2]) + [expected[COLUMNS[2]].iloc[2]])
    assert [c.get_label() for c in ax.containers] == ["Scaled Native Importance"]


def test_a_failing_table_is_reported_and_raises_under_hard_asserts(stub_varimp, monkeypatch):
    from orvo_vellix.utils import utils as vutils

    stub_varimp(pd.DataFrame({"name": ["a"], "value": [1.0]}))

    def broken(*args, **kwargs):
        raise RuntimeError("no table today")

    monkeypatch.setattr(vutils, "format_table", broken)
    logger = Recorder()
    assert ScikitFeatureImportance(object(), make_config(), None, None, logger).get_feature_importance_formatted() is None
    assert logger.errors and "Failed to build the feature importance table" in logger.errors[0]
    with pytest.raises(RuntimeError, match="no table today"):
        ScikitFeatureImportance(object(), make_config(hard_asserts=True), None, None,
                                Recorder()).get_feature_importance_formatted()
