"""The scikit-learn metrics object and the scikit-learn helpers, checked against scikit-learn, numpy and
pandas called directly."""
from types import SimpleNamespace
from unittest import mock

import numpy as np
import pandas as pd
import pytest
from sklearn import metrics as skm
from sklearn.compose import ColumnTransformer
from sklearn.ensemble import (HistGradientBoostingClassifier, HistGradientBoostingRegressor, RandomForestClassifier,
                              RandomForestRegressor)
from sklearn.inspection import permutation_importance
from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge, RidgeClassifier
from sklearn.neighbors import KNeighborsClassifier
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import FunctionTransformer, OneHotEncoder, OrdinalEncoder, StandardScaler
from threadpoolctl import threadpool_limits

from orvo_vellix.base.enums import ProblemType
from orvo_vellix.scikit import utils
from orvo_vellix.scikit.ulvane import ModelPerformance

METRICS = ["logloss", "auc", "mse", "rmse", "mae", "rmsle", "accuracy", "F1", "mcc"]


# ---- fixtures: small frames and fitted estimators, shared by the module ---------------------------------
@pytest.fixture(scope="module", autouse=True)
def one_thread():
    """The estimators are tiny: native thread pools only cost time when the tests run in parallel."""
    with threadpool_limits(1):
        yield


def make_frame(n, seed):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"a": rng.normal(size=n), "b": rng.uniform(0, 5, n),
                         "color": rng.choice(["red", "green", "blue"], n)})


def targets(frame, seed):
    rng = np.random.default_rng(seed)
    score = 1.5 * frame["a"] - 0.4 * frame["b"] + np.where(frame["color"] == "red", 1.0, 0.0)
    noisy = score + rng.normal(scale=0.8, size=len(frame))
    return {
        "binary01": pd.Series((noisy > -1).astype(int), name="y"),
        "text": pd.Series(np.where(noisy > -1, "yes", "no"), name="y"),
        "multi": pd.Series(np.digitize(noisy, [-2, -0.5]), name="y"),
        "regression": pd.Series(noisy, name="y"),
    }


def preprocessor():
    return ColumnTransformer([("num", StandardScaler(), ["a", "b"]), ("cat", OneHotEncoder(), ["color"])])


ESTIMATORS = {
    "logistic": lambda: LogisticRegression(max_iter=500),
    "forest": lambda: RandomForestClassifier(n_estimators=20, max_depth=4, random_state=0),
    "hgb": lambda: HistGradientBoostingClassifier(max_iter=20, random_state=0),
    "pipeline": lambda: Pipeline([("prep", preprocessor()), ("model", LogisticRegression(max_iter=500))]),
}
NUMERIC = ["a", "b"]  # the columns the estimators without a preprocessor see


@pytest.fixture(scope="module")
def data():
    train, test = make_frame(300, 1), make_frame(120, 2)
    return SimpleNamespace(train=train, test=test, y_train=targets(train, 3), y_test=targets(test, 4))


@pytest.fixture(scope="module")
def fitted(data):
    cache = {}

    def get(estimator, target):
        if (estimator, target) not in cache:
            columns = list(data.train.columns) if estimator == "pipeline" else NUMERIC
            model = ESTIMATORS[estimator]().fit(data.train[columns], data.y_train[target])
            cache[estimator, target] = (model, columns)
        return cache[estimator, target]

    return get


# ---- the metrics object against scikit-learn -------------------------------------------------------------
def expected_classification(model, x, y):
    """Every metric of a classifier, computed here from scikit-learn's own functions."""
    classes = list(model.classes_)
    pred, proba = model.predict(x), model.predict_proba(x)
    if len(classes) == 2:
        positive = np.asarray(y) == classes[1]
        auc = skm.roc_auc_score(positive, proba[:, 1])
        f1 = skm.f1_score(y, pred, pos_label=classes[1])
        codes_y, codes_p = positive.astype(int), (pred == classes[1]).astype(int)
    else:
        auc = skm.roc_auc_score(y, proba, multi_class="ovr")
        f1 = skm.f1_score(y, pred, average="macro")
        codes_y, codes_p = np.searchsorted(classes, y), np.searchsorted(classes, pred)
    mse = skm.mean_squared_error(codes_y, codes_p)
    return {"logloss": skm.log_loss(y, proba, labels=classes), "auc": auc, "mse": mse, "rmse": np.sqrt(mse),
            "mae": skm.mean_absolute_error(codes_y, codes_p),
            "rmsle": np.sqrt(skm.mean_squared_log_error(codes_y, codes_p)),
            "accuracy": skm.accuracy_score(y, pred), "F1": f1, "mcc": skm.matthews_corrcoef(y, pred)}


@pytest.mark.parametrize("estimator", list(ESTIMATORS))
@pytest.mark.parametrize("target", ["binary01", "text", "multi"])
def test_classifier_metrics_agree_with_scikit_learn(data, fitted, estimator, target):
    model, columns = fitted(estimator, target)
    perf = utils.get_performance(model, data.test[columns], data.y_test[target], mock.Mock())
    expected = expected_classification(model, data.test[columns], data.y_test[target])
    for name in METRICS:
        assert getattr(perf, name)() == pytest.approx(expected[name], rel=1e-9), name
    assert list(perf.classes) == list(model.classes_)
    if target == "multi":
        assert perf.fprs is None and perf.tprs is None
        assert np.asarray(perf.probability).shape == (len(data.test), 3)
    else:
        positive = np.asarray(data.y_test[target]) == model.classes_[1]
        fpr, tpr, _ = skm.roc_curve(positive, model.predict_proba(data.test[columns])[:, 1])
        np.testing.assert_allclose(perf.fprs, fpr)
        np.testing.assert_allclose(perf.tprs, tpr)


def test_regression_metrics_agree_with_scikit_learn(data):
    x = data.train[NUMERIC]
    for model in (LinearRegression(), RandomForestRegressor(n_estimators=10, random_state=0)):
        model.fit(x, data.y_train["regression"])
        y = data.y_test["regression"]
        pred = model.predict(data.test[NUMERIC])
        perf = utils.get_performance(model, data.test[NUMERIC], y, None)
        assert perf.mse() == pytest.approx(skm.mean_squared_error(y, pred))
        assert perf.rmse() == pytest.approx(np.sqrt(skm.mean_squared_error(y, pred)))
        assert perf.mae() == pytest.approx(skm.mean_absolute_error(y, pred))
        # the targets hold negative values: no logarithmic error
        assert (y < 0).any() and perf.rmsle() is None
        assert [perf.logloss(), perf.auc(), perf.accuracy(), perf.F1(), perf.mcc()] == [None] * 5
        assert perf.probability is None and perf.fprs is None and len(perf.classes) == 0
    shifted = ModelPerformance(pred - pred.min() + 1, None, y - y.min() + 1, [])
    assert shifted.rmsle() == pytest.approx(np.sqrt(skm.mean_squared_log_error(y - y.min() + 1, pred - pred.min() + 1)))


def test_a_test_set_lacking_a_class_is_still_scored(data, fitted):
    model, columns = fitted("forest", "multi")
    y = data.y_test["multi"]
    keep = (y != 2).to_numpy()
    x, y = data.test[columns][keep], y[keep]
    perf = utils.get_performance(model, x, y, None)
    proba = model.predict_proba(x)
    assert perf.logloss() == pytest.approx(skm.log_loss(y, proba, labels=[0, 1, 2]))
    per_class = [skm.roc_auc_score(y == c, proba[:, c]) for c in (0, 1)]
    assert perf.auc() == pytest.approx(np.mean(per_class))
    assert perf.F1() == pytest.approx(skm.f1_score(y, model.predict(x), average="macro"))


@pytest.mark.parametrize("target", ["text", "binary01", "multi"])
def test_rows_without_a_label_are_left_out_of_the_metrics(data, fitted, target):
    model, columns = fitted("logistic", target)
    x, y = data.test[columns], data.y_test[target].astype(object)
    y.iloc[[0, 5, 9]] = None
    perf = utils.get_performance(model, x, y, None)
    keep = y.notna().to_numpy()
    expected = expected_classification(model, x[keep], y[keep].astype(data.y_test[target].dtype))
    for name in METRICS:
        assert getattr(perf, name)() == pytest.approx(expected[name], rel=1e-9), name
    assert perf.label is y and len(perf.prediction) == len(y)
    if target != "multi":
        positive = y[keep].to_numpy() == model.classes_[1]
        fpr, _, _ = skm.roc_curve(positive, model.predict_proba(x[keep])[:, 1])
        np.testing.assert_allclose(perf.fprs, fpr)


def test_a_two_class_dataset_holding_one_class_has_no_roc_curve():
    perf = ModelPerformance(np.array(["no", "yes", "no"]), np.array([0.2, 0.7, 0.1]), np.array(["no"] * 3),
                            ["no", "yes"])
    assert perf.fprs is None and perf.tprs is None and perf.auc() is None
    assert perf.accuracy() == pytest.approx(2 / 3)
    assert perf.logloss() == pytest.approx(skm.log_loss(["no"] * 3, [0.2, 0.7, 0.1], labels=["no", "yes"]))


_rng = np.random.default_rng(7)
_y200 = _rng.integers(0, 2, 200)
AUC_CASES = {
    # label, probability of the positive class, classes
    "continuous": (_y200, _rng.random(200), [0, 1]),
    "ties": (_y200, np.round(_rng.random(200), 1), [0, 1]),
    "all scores tied": (_y200, np.full(200, 0.3), [0, 1]),
    "text": (np.where(_y200 == 1, "yes", "no"), _rng.random(200), ["no", "yes"]),
    "bool": (_y200.astype(bool), _rng.random(200), [False, True]),
    "float": (_y200.astype(float), np.round(_rng.random(200), 2), [0.0, 1.0]),
    "uint8": (_y200.astype(np.uint8), _rng.random(200), [0, 1]),
    "missing labels": (np.array([0, None, 1, 1, None, 0, 1], dtype=object),
                       np.array([0.2, 0.9, 0.6, 0.6, 0.1, 0.6, 0.7]), [0, 1]),
    "two rows": (np.array([1, 0]), np.array([0.4, 0.4]), [0, 1]),
    "one tie decides": (np.array([0, 0, 1, 1]), np.array([0.1, 0.5, 0.5, 0.9]), [0, 1]),
    "one class missing": (np.ones(5, dtype=int), np.linspace(0, 1, 5), [0, 1]),
    "one row": (np.array(["yes"]), np.array([0.8]), ["no", "yes"]),
}


@pytest.mark.parametrize("case", list(AUC_CASES))
def test_two_class_auc_is_roc_auc_score_to_the_last_bit(case, monkeypatch):
    label, scores, classes = AUC_CASES[case]
    prediction = np.asarray(classes, dtype=object)[(scores >= 0.5).astype(int)]
    keep = pd.notna(label)
    flags = pd.Series(label[keep]).infer_objects().to_numpy() == classes[1]
    expected = skm.roc_auc_score(flags, scores[keep]) if 0 < flags.sum() < len(flags) else None
    perf = ModelPerformance(prediction, scores, label, classes)
    got = perf.auc()
    if expected is None:
        assert got is None and perf.fprs is None
    else:
        assert got == expected and type(got) is type(expected)
    # A rebound metric function is the one asked; so is scikit-learn when the inputs were replaced.
    from orvo_vellix.scikit import ulvane
    asked = []
    monkeypatch.setattr(ulvane, "roc_auc_score",
                        lambda y, s, **kw: asked.append(np.asarray(y)) or skm.roc_auc_score(y, s, **kw))
    again = perf.auc()
    assert (again is None) if expected is None else (again == expected and len(asked) == 1)
    if expected is not None:
        np.testing.assert_array_equal(asked[0], flags)
        monkeypatch.undo()
        perf.label = np.where(pd.notna(label), label, classes[0])  # the missing labels become negatives
        full = np.asarray(perf.label, dtype=object) == classes[1]
        assert perf.auc() == skm.roc_auc_score(full.astype(bool), scores)


@pytest.mark.parametrize("label, positive", [
    (np.array([0, 1, 2, 1], dtype=np.uint8), 1), (np.array([0, 1, 255], dtype=np.uint8), -1),
    (np.array([0, 1, 255], dtype=np.uint8), 300), (np.array([0.0, 1.0, np.nan]), 1.0),
    (np.array([0.0, 1.0, np.nan]), 1), (np.array([0, 1, 1]), True), (np.array([True, False]), 2),
    (np.array([True, False]), np.int64(1)), (np.array([1, 2, 2**62]), np.float64(2.0**62)),
    (np.array(["1", "2"]), 1), (np.array([1, 2]), "1"), (np.array([2**53 + 1, 1]), float(2**53)),
    (np.array([2.0**53, 1.0]), 2**53 + 1), (np.array([2.0**53, 1.0]), 2**53), (np.array([0.5, 1.0]), -1),
    (np.array([1.0, 0.0], dtype=np.float32), np.int64(1)), (np.array([1.0, 0.0]), np.uint64(2**64 - 1)),
])
def test_the_positive_class_is_found_as_python_compares_the_labels(label, positive, monkeypatch):
    from orvo_vellix.scikit import ulvane
    asked = []
    monkeypatch.setattr(ulvane, "roc_auc_score", lambda y, s, **kw: asked.append(np.asarray(y)) or 0.5)
    scores = np.linspace(0, 1, len(label))
    present = label[pd.notna(label)]  # a row without a label is left out
    expected = np.array([value == positive for value in present.tolist()], dtype=bool)
    perf = ModelPerformance(label, scores, label, [object(), positive])
    result = perf.auc()
    if expected.any() and not expected.all():
        assert result == 0.5
        np.testing.assert_array_equal(asked[0], expected)
    else:
        assert result is None and not asked


def test_without_probabilities_only_the_probability_metrics_are_missing():
    y, pred = np.array([0, 1, 1, 0, 1]), np.array([0, 1, 0, 0, 1])
    perf = ModelPerformance(pred, None, y, [0, 1])
    assert perf.NA is None and perf.fprs is None and perf.tprs is None
    assert perf.logloss() is None and perf.auc() is None
    assert perf.accuracy() == skm.accuracy_score(y, pred) and perf.F1() == skm.f1_score(y, pred)
    assert perf.rmse() == pytest.approx(np.sqrt(skm.mean_squared_error(y, pred)))
    # three classes with probabilities: no ROC curve, but the probability metrics are computed
    proba = np.array([[0.6, 0.3, 0.1], [0.2, 0.5, 0.3], [0.1, 0.2, 0.7]])
    three = ModelPerformance(np.array([0, 1, 2]), proba, np.array([0, 1, 2]), [0, 1, 2])
    assert three.fprs is None and three.logloss() == pytest.approx(skm.log_loss([0, 1, 2], proba))
    with pytest.raises(TypeError):
        ModelPerformance(pred, None, y, None)
    with pytest.raises(AttributeError):
        perf.r2()


# ---- building metrics objects ----------------------------------------------------------------------------
class Unreliable:
    """A two-class estimator whose probabilities or predictions fail."""

    classes_ = np.array([0, 1])

    def __init__(self, fail_predict=False):
        self.fail_predict = fail_predict

    def predict(self, x):
        if self.fail_predict:
            raise RuntimeError("predict broke")
        return np.zeros(len(x), dtype=int)

    def predict_proba(self, x):
        raise RuntimeError("predict_proba broke")


def test_get_performance_gives_none_without_data_or_labels(data, fitted):
    model, columns = fitted("logistic", "binary01")
    assert utils.get_performance(model, None, data.y_test["binary01"], None) is None
    assert utils.get_performance(model, data.test[columns], None, None) is None


def test_failing_probabilities_leave_the_other_metrics(data):
    logger = mock.Mock()
    x, y = data.test[NUMERIC], data.y_test["binary01"]
    perf = utils.get_performance(Unreliable(), x, y, logger)
    assert perf.probability is None and perf.auc() is None
    assert perf.accuracy() == skm.accuracy_score(y, np.zeros(len(x)))
    assert logger.error.call_count == 1 and "predict_proba broke" in logger.error.call_args[0][0]
    with pytest.raises(RuntimeError, match="predict_proba broke"):
        utils.get_performance(Unreliable(), x, y, logger, hard_asserts=True)


@pytest.mark.parametrize("case", ["failing predict", "labels of another length"])
def test_a_dataset_that_cannot_be_scored_is_reported_and_left_out(data, case):
    x, y = data.test[NUMERIC], data.y_test["binary01"]
    model = Unreliable(fail_predict=True) if case == "failing predict" else LinearRegression().fit(x, y)
    labels = y if case == "failing predict" else y.iloc[:-1]
    logger = mock.Mock()
    assert utils.get_performance(model, x, labels, logger) is None
    assert logger.error.call_count == 1 and not logger.warning.called
    with pytest.raises((RuntimeError, ValueError)):
        utils.get_performance(model, x, labels, logger, hard_asserts=True)


def test_a_classifier_without_probabilities_gives_none_for_them(data):
    model = RidgeClassifier().fit(data.train[NUMERIC], data.y_train["text"])
    perf = utils.get_performance(model, data.test[NUMERIC], data.y_test["text"], None)
    assert perf.probability is None and perf.auc() is None
    assert perf.F1() == pytest.approx(skm.f1_score(data.y_test["text"], model.predict(data.test[NUMERIC]),
                                                   pos_label="yes"))


# ---- run-time facts ------------------------------------------------------------------------------------------
@pytest.mark.parametrize(
    "make, target, problem_type, metric",
    [
        (lambda: LogisticRegression(), "text", ProblemType.BINARY, "auc"),
        (lambda: LogisticRegression(max_iter=500), "multi", ProblemType.MULTINOMIAL, "logloss"),
        (lambda: Ridge(), "regression", ProblemType.REGRESSION, "rmse"),
        (lambda: RidgeClassifier(), "text", ProblemType.BINARY, "accuracy"),
        (lambda: RidgeClassifier(), "multi", ProblemType.MULTINOMIAL, "accuracy"),
    ],
)
def test_runtime_properties_choose_a_metric_that_applies(data, config, make, target, problem_type, metric):
    model = make().fit(data.train[NUMERIC], data.y_train[target])
    utils.set_runtime_properties(config, model, "y", pd.Index(NUMERIC))
    assert config.runtime["problem_type"] == problem_type
    assert config.runtime["default_metric"] == metric
    assert config.runtime["response"] == "y" and config.runtime["train_cols"] == NUMERIC
    perf = utils.get_performance(model, data.test[NUMERIC], data.y_test[target], None)
    assert getattr(perf, metric)() is not None


def test_col_names_2_str_names_columns_as_text_without_touching_the_input():
    assert utils.col_names_2_str(None) is None
    frame = pd.DataFrame({0: [1, 2], "a": [3, 4], 2.5: [5, 6]})
    named = utils.col_names_2_str(frame)
    assert list(named.columns) == ["0", "a", "2.5"] and list(frame.columns) == [0, "a", 2.5]
    np.testing.assert_array_equal(named.to_numpy(), frame.to_numpy())
    text = pd.DataFrame({"a": [1]})
    assert utils.col_names_2_str(text) is text
    with pytest.raises(ValueError, match="'1' names several columns"):
        utils.col_names_2_str(pd.DataFrame([[1, 2]], columns=[1, "1"]))


# ---- confusion matrix, coefficients, importance ---------------------------------------------------------
@pytest.mark.parametrize("classes", [["no", "yes"], [0, 1, 2]])
def test_orvo_style_confusion_matrix_adds_errors_rates_and_totals(classes):
    rng = np.random.default_rng(5)
    y, pred = rng.choice(classes, 50), rng.choice(classes, 50)
    cm = skm.confusion_matrix(y, pred, labels=classes)
    table = utils.get_orvo_stlye_cm(classes, cm)
    assert list(table.columns) == [""] + classes + ["Error", "Rate"]
    assert list(table[""]) == classes + ["Total"]
    counts = table[classes].to_numpy()
    np.testing.assert_array_equal(counts[:-1], cm)
    np.testing.assert_array_equal(counts[-1], cm.sum(axis=0))
    wrong = cm.sum(axis=1) - np.diag(cm)
    np.testing.assert_allclose(table["Error"][:-1], wrong / cm.sum(axis=1))
    assert table["Error"].iloc[-1] == pytest.approx(1 - np.trace(cm) / cm.sum())
    assert list(table["Rate"]) == ["{} / {}".format(w, t) for w, t in zip(wrong, cm.sum(axis=1))] + [
        "{} / {}".format(cm.sum() - np.trace(cm), cm.sum())]


@pytest.mark.parametrize(
    "make, target, simple",
    [
        (lambda: LinearRegression(), "regression", True),
        (lambda: LogisticRegression(), "text", True),
        (lambda: Pipeline([("scale", StandardScaler()), ("model", Ridge())]), "regression", True),
        (lambda: LogisticRegression(max_iter=500), "multi", False),  # a row of coefficients per class
        (lambda: RandomForestClassifier(n_estimators=5, random_state=0), "binary01", False),
    ],
    ids=["linear", "logistic", "pipeline", "multinomial", "forest"],
)
def test_is_simple_glm_accepts_single_row_linear_models(data, make, target, simple):
    model = make().fit(data.train[NUMERIC], data.y_train[target])
    assert utils.is_simple_glm(model) is simple


def test_glm_varimp_lists_the_intercept_and_each_coefficient(data, config):
    model = LinearRegression().fit(data.train[NUMERIC], data.y_train["regression"])
    table = utils.glm_varimp(model, config)
    assert list(table.columns) == ["Feature", "Coefficient"]
    assert list(table["Feature"]) == ["Intercept"] + NUMERIC
    np.testing.assert_allclose(table["Coefficient"], np.r_[model.intercept_, model.coef_])
    model = Pipeline([("prep", preprocessor()), ("model", LogisticRegression(max_iter=500))])
    model.fit(data.train, data.y_train["text"])
    table = utils.glm_varimp(model, config)
    assert list(table["Feature"]) == ["Intercept"] + list(model[:-1].get_feature_names_out())
    np.testing.assert_allclose(table["Coefficient"], np.r_[model[-1].intercept_, model[-1].coef_[0]])
    with pytest.raises(ValueError, match="one row of coefficients per class"):
        utils.glm_varimp(LogisticRegression(max_iter=500).fit(data.train[NUMERIC], data.y_train["multi"]), config)


def test_varimp_gives_native_importances(data, fitted, config):
    forest, columns = fitted("forest", "text")
    table = utils.varimp(forest, config, data.train[columns], data.y_train["text"])
    assert list(table.columns) == ["Feature", "Importance"] and list(table["Feature"]) == NUMERIC
    np.testing.assert_allclose(table["Importance"], forest.feature_importances_)
    logistic, _ = fitted("logistic", "multi")
    table = utils.varimp(logistic, config, data.train[columns], data.y_train["multi"])
    np.testing.assert_allclose(table["Importance"], np.abs(logistic.coef_).mean(axis=0))


def test_varimp_maps_pipeline_columns_back_to_training_columns(data, fitted, config):
    model, columns = fitted("pipeline", "text")
    table = utils.varimp(model, config, data.train[columns], data.y_train["text"])
    coef = dict(zip(model[:-1].get_feature_names_out(), model[-1].coef_[0]))
    assert list(table["Feature"]) == ["a", "b", "color"]
    expected = [coef["num__a"], coef["num__b"],
                sum(abs(coef["cat__color_" + c]) for c in ("blue", "green", "red"))]
    np.testing.assert_allclose(table["Importance"], expected)


def test_varimp_permutes_a_pipeline_whose_steps_do_not_name_their_columns(data, config):
    model = Pipeline([("array", FunctionTransformer(np.asarray)),
                      ("model", RandomForestClassifier(n_estimators=10, random_state=0))])
    x, y = data.train[NUMERIC], data.y_train["text"]
    model.fit(x, y)
    table = utils.varimp(model, config, x, y)
    expected = permutation_importance(model, x, y.to_numpy(), n_repeats=5, random_state=42)
    assert list(table["Feature"]) == NUMERIC
    np.testing.assert_allclose(table["Importance"], expected.importances_mean)


def test_varimp_permutes_when_the_estimator_has_no_importance(data, fitted, config):
    model, columns = fitted("hgb", "binary01")
    state = np.random.get_state()
    table = utils.varimp(model, config, data.train[columns], data.y_train["binary01"])
    after = np.random.get_state()
    assert state[0] == after[0] and np.array_equal(state[1], after[1]) and state[2:] == after[2:]
    expected = permutation_importance(model, data.train[columns], data.y_train["binary01"].to_numpy(),
                                      n_repeats=5, random_state=42)
    assert list(table["Feature"]) == columns
    np.testing.assert_allclose(table["Importance"], expected.importances_mean)
    assert utils.varimp(model, config, data.train[columns], None) is None


class BalancedHGB(HistGradientBoostingClassifier):
    """A classifier whose score is not scikit-learn's plain accuracy."""

    def score(self, X, y, sample_weight=None):
        return skm.balanced_accuracy_score(y, self.predict(X))


def ordinal_hgb(regression=False):
    encode = ColumnTransformer([("cat", OrdinalEncoder(encoded_missing_value=np.nan), ["color"])],
                               remainder="passthrough", verbose_feature_names_out=False)
    model = (HistGradientBoostingRegressor if regression else HistGradientBoostingClassifier)(
        max_iter=15, categorical_features=[0], random_state=0)
    return Pipeline([("encode", encode), ("model", model)])


@pytest.mark.parametrize("make, target, columns, missing", [
    (lambda: HistGradientBoostingClassifier(max_iter=15, random_state=0), "binary01", NUMERIC, True),
    (lambda: HistGradientBoostingClassifier(max_iter=15, random_state=0), "multi", NUMERIC, False),
    (lambda: HistGradientBoostingRegressor(max_iter=15, random_state=0), "regression", NUMERIC, True),
    (ordinal_hgb, "text", ["a", "color", "b"], True),
    (lambda: ordinal_hgb(regression=True), "regression", ["color", "a", "b"], True),
    (lambda: Pipeline([("prep", preprocessor()), ("model", KNeighborsClassifier())]), "multi", ["a", "b", "color"],
     False),
    (lambda: BalancedHGB(max_iter=15, random_state=0), "text", NUMERIC, False),
], ids=["hgb", "hgb multiclass", "hgb regressor", "pipeline with categories", "pipeline regressor",
        "pipeline knn", "own score"])
def test_permutation_importances_are_scikit_learns_to_the_last_bit(data, config, make, target, columns, missing):
    x = data.train[columns].copy()
    if missing:  # every seventh row misses its first column
        x.loc[x.index[::7], columns[0]] = None
    y = data.y_train[target]
    model = make().fit(x, y)
    table = utils.varimp(model, config, x, y)
    expected = permutation_importance(model, x, y.to_numpy(), n_repeats=5, random_state=42)
    assert list(table["Feature"]) == columns
    np.testing.assert_array_equal(table["Importance"].to_numpy(), expected.importances_mean, strict=True)


def test_varimp_permutes_a_bounded_sample_of_a_large_frame(config, monkeypatch):
    rng = np.random.default_rng(9)
    x = pd.DataFrame({"a": rng.normal(size=3000), "b": rng.normal(size=3000)})
    y = (x["a"] > 0).astype(int)
    model = HistGradientBoostingClassifier(max_iter=10, random_state=0).fit(x, y)
    calls = []
    predict = type(model).predict

    def spy(estimator, features):
        calls.append(len(features))
        return predict(estimator, features)

    monkeypatch.setattr(type(model), "predict", spy)
    table = utils.varimp(model, config, x, y)
    # one predict over the sample as it is and shuffled five times per column
    assert calls == [1000 * (1 + 5 * 2)]
    assert table["Importance"].iloc[0] > table["Importance"].iloc[1]


# ---- ICE rows ------------------------------------------------------------------------------------------------
def test_select_rows_spreads_rows_over_the_sorted_predictions():
    rng = np.random.default_rng(3)
    values = rng.random(200)
    rows = sorted(utils.select_rows(values, 5, None))
    assert len(rows) == 5 and len(set(rows)) == 5
    assert values[rows].min() == values.min() and values[rows].max() == values.max()
    # class labels: one row of the first and one of the last class in their sorted order
    labels = np.array(["b", "a", "c"] * 20)
    rows = utils.select_rows(labels, 3, None)
    assert {labels[r] for r in rows} == {"a", "b", "c"}


def test_select_rows_without_predictions_warns_and_chooses_none():
    logger = mock.Mock()
    assert list(utils.select_rows(None, 5, logger)) == []
    assert logger.warning.call_count == 1 and not logger.error.called


@pytest.mark.parametrize("make", [
    lambda: RandomForestClassifier(n_estimators=10, random_state=0),
    lambda: HistGradientBoostingClassifier(max_iter=10, random_state=0),
    lambda: ordinal_hgb(),
    lambda: Pipeline([("prep", preprocessor()), ("model", LogisticRegression(max_iter=500))]),
], ids=["forest", "hgb", "pipeline hgb", "pipeline logistic"])
@pytest.mark.parametrize("target", ["binary01", "text", "multi"])
def test_performance_predictions_are_the_estimators_own(data, make, target):
    columns = ["a", "b", "color"] if isinstance(make(), Pipeline) else NUMERIC
    model = make().fit(data.train[columns], data.y_train[target])
    x = data.test[columns]
    expected, proba = model.predict(x), model.predict_proba(x)
    perf = utils.get_performance(model, x, data.y_test[target], mock.Mock())
    np.testing.assert_array_equal(perf.prediction, expected, strict=True)
    np.testing.assert_array_equal(perf.probability, proba[:, 1] if proba.shape[1] == 2 else proba, strict=True)
