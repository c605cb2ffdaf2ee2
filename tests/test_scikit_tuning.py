"""The alternative-models chapter of a scikit-learn report: one table per estimator class, its
settings and scores, checked against scores recomputed with scikit-learn."""
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.dummy import DummyRegressor
from sklearn.ensemble import HistGradientBoostingClassifier, RandomForestClassifier, RandomForestRegressor
from sklearn.linear_model import LinearRegression, LogisticRegression, RidgeClassifier
from sklearn.metrics import log_loss, mean_squared_error, roc_auc_score
from sklearn.neural_network import MLPClassifier
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC
from threadpoolctl import threadpool_limits

from orvo_vellix import Config
from orvo_vellix.base.enums import ProblemType, TableName
from orvo_vellix.orvo3 import utils as orvo3_utils
from orvo_vellix.scikit import ulvane
from orvo_vellix.scikit.trennick import ScikitModelTuningInformation
from recording import Recorder, as_frame, section_config


@pytest.fixture(scope="module", autouse=True)
def one_thread():
    """The estimators are tiny: native thread pools only cost time when the tests run in parallel."""
    with threadpool_limits(1):
        yield


@pytest.fixture(scope="module")
def binary():
    rng = np.random.default_rng(3)
    X = pd.DataFrame(rng.normal(size=(240, 3)), columns=["a", "b", "c"])
    y = pd.Series(np.where(X.a - 0.5 * X.b + rng.normal(size=240) > 0, "yes", "no"), name="y")
    split = {"train": slice(0, 120), "valid": slice(120, 180), "test": slice(180, 240)}
    return {name: (X.iloc[part].reset_index(drop=True), y.iloc[part].reset_index(drop=True))
            for name, part in split.items()}


@pytest.fixture(scope="module")
def binary_models(binary):
    """Logistic regressions (two settings of C), a forest, an SVC without probabilities and a third
    logistic regression: classes A, B, C, A in this order."""
    X, y = binary["train"]
    return [
        LogisticRegression(C=0.01).fit(X, y),
        RandomForestClassifier(n_estimators=5, max_depth=3, random_state=0).fit(X, y),
        SVC().fit(X, y),
        LogisticRegression(C=1.0).fit(X, y),
    ]


def section_on(frames, models, metric="auc", problem_type=ProblemType.BINARY, logger=None, **settings):
    valid, valid_label = frames["valid"] if frames.get("valid") else (None, None)
    test, test_label = frames["test"] if frames.get("test") else (None, None)
    config = section_config(problem_type=problem_type, response="y", default_metric=metric, **settings)
    return ScikitModelTuningInformation(config, models, valid, valid_label, test, test_label,
                                        logger or Recorder())


def recomputed(model, frame, metric):
    X, y = frame
    probability = model.predict_proba(X)[:, 1]
    truth = (y == "yes").to_numpy()
    return roc_auc_score(truth, probability) if metric == "auc" else log_loss(truth, probability)


@pytest.mark.parametrize("metric", ["auc", "logloss"])
def test_tables_per_class_rank_by_the_test_score_largest_first(binary, binary_models, metric):
    section = section_on(binary, binary_models, metric)
    tables = section._tuning_tables
    assert list(tables) == ["LogisticRegression", "RandomForestClassifier", "SVC"]
    assert all(t.table_name == TableName.MODEL_TUNING_TABLES for t in tables.values())

    logistic = as_frame(tables["LogisticRegression"], "Parameters")
    assert list(logistic.columns) == ["Model 1", "Model 2"]
    names = section._score_names
    assert names[-1] == metric
    # Only C differs between the two; then every score, validation first, default metric last.
    assert list(logistic.index) == ["C"] + ["validation " + n for n in names] + ["test " + n for n in names]
    test_scores = {m.C: recomputed(m, binary["test"], metric) for m in (binary_models[0], binary_models[3])}
    ranked = sorted(test_scores, key=test_scores.get, reverse=True)  # whatever the metric
    assert logistic.loc["C"].tolist() == ["{:.4f}".format(c) for c in ranked]
    assert logistic.loc["test " + metric].tolist() == ["{:.4f}".format(test_scores[c]) for c in ranked]
    model_of = {m.C: m for m in (binary_models[0], binary_models[3])}
    assert logistic.loc["validation " + metric].tolist() == [
        "{:.4f}".format(recomputed(model_of[c], binary["valid"], metric)) for c in ranked]

    # A single model keeps every setting, in name order.
    forest = as_frame(tables["RandomForestClassifier"], "Parameters")
    params = binary_models[1].get_params()
    assert list(forest.index[: len(params)]) == sorted(params)
    assert forest.loc["n_estimators", "Model 1"] == "5"
    assert forest.loc["max_samples", "Model 1"] == ""


def test_a_metric_the_estimator_cannot_give_reads_na(binary, binary_models):
    svc = as_frame(section_on(binary, binary_models)._tuning_tables["SVC"], "Parameters")
    for split in ("validation", "test"):
        assert svc.loc[split + " auc", "Model 1"] == "NA"
        assert svc.loc[split + " logloss", "Model 1"] == "NA"
        X, y = binary[split if split == "test" else "valid"]
        accuracy = (binary_models[2].predict(X) == y).mean()
        assert svc.loc[split + " accuracy", "Model 1"] == "{:.4f}".format(accuracy)


# A classifier without probabilities under the same class name as scikit-learn's.
class LogisticRegressionNoProba(RidgeClassifier):
    pass


LogisticRegressionNoProba.__name__ = "LogisticRegression"


def test_same_class_name_shares_a_table_and_missing_scores_rank_last(binary, binary_models):
    X, y = binary["train"]
    stranger = LogisticRegressionNoProba().fit(X, y)
    # Trained on two columns: it cannot be scored on the report's frames at all.
    narrow = LogisticRegression(C=5.0).fit(X[["a", "b"]], y)
    logger = Recorder()
    section = section_on(binary, [stranger, binary_models[0], narrow, binary_models[3]], logger=logger)
    assert list(section._tuning_tables) == ["LogisticRegression"]
    table = as_frame(section._tuning_tables["LogisticRegression"], "Parameters")
    assert list(table.columns) == ["Model 1", "Model 2", "Model 3", "Model 4"]
    auc = table.loc["test auc"].tolist()
    # The two real logistic regressions first, best first; the rest have no AUC and come last, in the
    # caller's order: the one without probabilities reads NA, the one that could not be scored is empty.
    expected = sorted(recomputed(m, binary["test"], "auc") for m in (binary_models[0], binary_models[3]))[::-1]
    assert auc == ["{:.4f}".format(v) for v in expected] + ["NA", ""]
    # The model that could not be scored has empty score cells and its failure was reported.
    assert (table.loc[table.index.str.startswith(("validation ", "test ")), "Model 4"] == "").all()
    assert table.loc["C", "Model 4"] == "5.0000"
    assert any("LogisticRegression" in text for text in logger.errors)


def test_a_setting_one_model_lacks_reads_empty(binary, binary_models):
    X, y = binary["train"]
    # One class name, two sets of settings: a ridge classifier has "alpha", a logistic regression "C".
    models = [LogisticRegressionNoProba(alpha=2.0).fit(X, y), binary_models[0]]
    table = as_frame(section_on({}, models)._tuning_tables["LogisticRegression"], "Parameters")
    assert table.loc["alpha"].tolist() == ["2.0000", ""]
    assert table.loc["C"].tolist() == ["", "0.0100"]
    assert not table.isin(["nan", "None"]).any().any()


def test_numbers_rank_numerically_not_as_text():
    rng = np.random.default_rng(1)
    X = pd.DataFrame({"a": rng.normal(size=50)})
    y = pd.Series(rng.normal(size=50), name="y")
    # Constant predictions 9.5 and 10.25 away from a zero-mean target: RMSE near 9.5 and 10.25.
    models = [DummyRegressor(strategy="constant", constant=c).fit(X, y) for c in (10.25, 9.5)]
    frames = {"test": (X, y)}
    section = section_on(frames, models, "rmse", ProblemType.REGRESSION, float_format="{:.2f}")
    table = as_frame(section._tuning_tables["DummyRegressor"], "Parameters")
    rmse = [np.sqrt(mean_squared_error(y, np.full(50, c))) for c in (10.25, 9.5)]
    assert rmse[1] < 10 < rmse[0]
    assert table.loc["constant"].tolist() == ["10.25", "9.50"]
    assert table.loc["test rmse"].tolist() == ["{:.2f}".format(v) for v in rmse]
    assert not any(index.startswith("validation") for index in table.index)


@pytest.mark.parametrize("undefined", [float("nan"), np.float32("nan")])
def test_a_score_that_is_not_a_number_reads_na_and_ranks_last(monkeypatch, undefined):
    rng = np.random.default_rng(1)
    X = pd.DataFrame({"a": rng.normal(size=50)})
    y = pd.Series(rng.normal(size=50), name="y")
    real = ulvane.mean_squared_error

    def undefined_for_the_first(truth, predicted, **kwargs):  # the constant 10.25 would rank first
        return undefined if np.all(np.asarray(predicted) == 10.25) else real(truth, predicted, **kwargs)

    monkeypatch.setattr(ulvane, "mean_squared_error", undefined_for_the_first)
    models = [DummyRegressor(strategy="constant", constant=c).fit(X, y) for c in (10.25, 0.5, 9.5)]
    section = section_on({"test": (X, y)}, models, "rmse", ProblemType.REGRESSION, float_format="{:.2f}")
    table = as_frame(section._tuning_tables["DummyRegressor"], "Parameters")
    assert table.loc["constant"].tolist() == ["9.50", "0.50", "10.25"]
    assert table.loc["test rmse"].tolist()[2] == table.loc["test mse"].tolist()[2] == "NA"


def test_without_frames_only_settings_in_the_callers_order(binary, binary_models):
    section = section_on({}, [binary_models[3], binary_models[0]])
    table = as_frame(section._tuning_tables["LogisticRegression"], "Parameters")
    assert list(table.index) == ["C"]
    assert table.loc["C"].tolist() == ["1.0000", "0.0100"]


def test_settings_read_as_the_values_the_estimators_hold():
    models = [MLPClassifier(hidden_layer_sizes=[7, 3], alpha=1.0, random_state=0),
              MLPClassifier(hidden_layer_sizes=(4,), alpha=0.5, random_state=None)]
    table = as_frame(section_on({}, models)._tuning_tables["MLPClassifier"], "Parameters")
    assert list(table.index) == ["alpha", "hidden_layer_sizes", "random_state"]
    assert table.loc["alpha"].tolist() == ["{:.4f}".format(1.0), "{:.4f}".format(0.5)]
    assert table.loc["hidden_layer_sizes"].tolist() == ["[7, 3]", "(4,)"]
    assert table.loc["random_state"].tolist() == ["0", ""]


def test_equal_settings_leave_the_score_rows_only(binary):
    X, y = binary["train"]
    models = [LogisticRegression().fit(X, y), LogisticRegression().fit(X.iloc[:60], y.iloc[:60])]
    table = as_frame(section_on(binary, models)._tuning_tables["LogisticRegression"], "Parameters")
    assert all(name.startswith(("validation ", "test ")) for name in table.index)


def test_secret_settings_are_masked(binary):
    X, y = binary["train"]

    class Keyed(LogisticRegression):
        def __init__(self, C=1.0, api_token=None):
            super().__init__(C=C)
            self.api_token = api_token

    models = [Keyed(C=c, api_token="tok-{}".format(c)).fit(X, y) for c in (0.5, 2.0)]
    table = as_frame(section_on({}, models)._tuning_tables["Keyed"], "Parameters")
    # Both masked alike, so the token is no difference between the models either.
    assert list(table.index) == ["C"]
    single = as_frame(section_on({}, models[:1])._tuning_tables["Keyed"], "Parameters")
    assert single.loc["api_token", "Model 1"] == "***"
    assert "tok" not in repr(single.values.tolist())


class Unreadable(LogisticRegression):
    def get_params(self, deep=True):
        raise RuntimeError("settings unavailable")


def test_a_class_whose_table_fails_is_reported_and_left_out(binary, binary_models):
    logger = Recorder()
    unreadable = LogisticRegression().fit(*binary["train"])
    unreadable.__class__ = Unreadable
    models = [unreadable, binary_models[1]]
    assert list(section_on(binary, models, logger=logger)._tuning_tables) == ["RandomForestClassifier"]
    assert any("Unreadable" in text and "settings unavailable" in text for text in logger.errors)
    with pytest.raises(RuntimeError, match="settings unavailable"):
        section_on(binary, models, hard_asserts=True)._tuning_tables


def test_fixed_members_and_no_alternative_models(binary, binary_models):
    empty = section_on(binary, [])
    assert empty._tuning_tables == {} and empty._num_tuning_models == 0
    assert empty._tuning_algos is None and empty._target_tuning is None
    first = empty._perf_tables
    first["x"] = 1
    assert empty._perf_tables == {}

    section = section_on(binary, binary_models)
    assert section._num_tuning_models == 4
    assert section._perf_tables == {}
    assert section._alt_model_desc("XGBoost") == "" and section._alt_model_desc(binary_models[0]) == ""
    # The overview of alternative models has no scikit-learn form: an empty table, never a failure.
    overview = section._alt_overview_perf_tables
    assert overview.columns == [] and overview.rows == []


def test_initialiser_keeps_the_callers_objects(binary, binary_models):
    (valid, valid_label), (test, test_label) = binary["valid"], binary["test"]
    config = section_config(problem_type=ProblemType.BINARY, response="y", default_metric="auc")
    logger = Recorder()
    section = ScikitModelTuningInformation(config, binary_models, valid, valid_label, test, test_label, logger)
    assert section._alternative_models is binary_models and section._config is config
    assert section._valid is valid and section._validation is valid and section._test is test
    assert section._validation_label is valid_label and section._test_label is test_label
    assert section._logger is logger and section._default_metric == "auc"
    others = sorted(n for n in orvo3_utils.score_function_names(ProblemType.BINARY) if n != "auc")
    assert section._score_names == others + ["auc"]
    with pytest.raises(KeyError):
        ScikitModelTuningInformation(Config(), [], None, None, None, None, logger)


@pytest.fixture(scope="module")
def multiclass_and_regression():
    rng = np.random.default_rng(11)
    X = pd.DataFrame(rng.normal(size=(150, 3)), columns=["a", "b", "c"])
    kind = pd.Series(np.array(["low", "mid", "high"])[np.digitize(X.a + 0.3 * rng.normal(size=150), [-0.5, 0.5])],
                     name="y")
    amount = pd.Series(3 * X.a - X.b + rng.normal(size=150), name="y")
    return X, kind, amount


@pytest.mark.parametrize("problem", ["multinomial", "regression"])
def test_every_estimator_kind_gets_its_table(multiclass_and_regression, problem):
    X, kind, amount = multiclass_and_regression
    train, test = slice(0, 100), slice(100, 150)
    if problem == "multinomial":
        label, metric, problem_type = kind, "logloss", ProblemType.MULTINOMIAL
        models = [RandomForestClassifier(n_estimators=5, random_state=0),
                  HistGradientBoostingClassifier(max_iter=5), LogisticRegression(),
                  MLPClassifier(hidden_layer_sizes=(4,), max_iter=300, random_state=0),
                  make_pipeline(StandardScaler(), SVC(probability=True, random_state=0))]
    else:
        label, metric, problem_type = amount, "rmse", ProblemType.REGRESSION
        models = [RandomForestRegressor(n_estimators=5, random_state=0), LinearRegression(),
                  make_pipeline(StandardScaler(), LinearRegression())]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for model in models:
            model.fit(X.iloc[train], label.iloc[train])
    frames = {"test": (X.iloc[test], label.iloc[test])}
    section = section_on(frames, models, metric, problem_type)
    tables = section._tuning_tables
    assert list(tables) == list(dict.fromkeys(type(m).__name__ for m in models))
    for model in models:
        table = as_frame(tables[type(model).__name__], "Parameters")
        assert list(table.columns) == ["Model 1"]
        assert [i for i in table.index if i.startswith("test ")] == ["test " + n for n in section._score_names]
        Xt, yt = frames["test"]
        if problem == "multinomial":
            expected = log_loss(yt, model.predict_proba(Xt), labels=model.classes_)
        else:
            expected = np.sqrt(mean_squared_error(yt, model.predict(Xt)))
        assert table.loc["test " + metric, "Model 1"] == "{:.4f}".format(expected)
    steps = as_frame(tables["Pipeline"], "Parameters").loc["steps", "Model 1"]
    assert "StandardScaler()" in steps and "\n" not in steps

