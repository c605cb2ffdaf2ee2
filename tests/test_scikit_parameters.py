"""The parameters chapter of a scikit-learn report: every setting of the estimator as one line of
text, secrets masked, never a failure on a value's kind."""
import functools
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator
from sklearn.ensemble import HistGradientBoostingClassifier, RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.neural_network import MLPClassifier
from sklearn.pipeline import Pipeline, make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC
from threadpoolctl import threadpool_limits

from orvo_vellix.base import context
from orvo_vellix.base.enums import ProblemType, TableName
from orvo_vellix.scikit.yarrel import ScikitParametersInformation
from recording import section_config

make_config = functools.partial(section_config, problem_type=ProblemType.BINARY, response="y",
                                default_metric="auc")


def rows(model, config=None):
    table = ScikitParametersInformation(model, config or make_config()).get_user_defined_parameters()
    assert table.columns == ["Parameter Name", "Parameter Value"]
    assert table.table_name == TableName.PARAMETER_INFO_USER_DEFINED
    return table.rows


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.default_rng(2)
    X = pd.DataFrame(rng.normal(size=(80, 3)), columns=["a", "b", "c"])
    y = (X.a + rng.normal(size=80) > 0).astype(int)
    models = {
        "forest": RandomForestClassifier(n_estimators=4, max_depth=2, random_state=0),
        "hgb": HistGradientBoostingClassifier(max_iter=3, categorical_features=None),
        "logistic": LogisticRegression(C=0.5, class_weight={0: 1, 1: 2}),
        "svc": SVC(kernel="poly", gamma=np.float64(0.25)),
        "mlp": MLPClassifier(hidden_layer_sizes=(5, 3), max_iter=20, random_state=np.random.RandomState(0)),
        "pipeline": make_pipeline(StandardScaler(), LogisticRegression()),
    }
    with threadpool_limits(1), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for model in models.values():
            model.fit(X, y)
    return models


@pytest.mark.parametrize("name", ["forest", "hgb", "logistic", "svc", "mlp", "pipeline"])
def test_every_setting_shows_in_the_order_the_estimator_keeps_them(fitted, name):
    model = fitted[name]
    before = dict(vars(model))
    shown = rows(model)
    params = model.get_params(deep=False)
    # The estimator's own order of its settings, none of its fitted results or private state.
    assert [n for n, _ in shown] == [n for n in vars(model) if n in params]
    assert all(not n.endswith("_") and not n.startswith("_") for n, _ in shown)
    for n, text in shown:
        assert isinstance(text, str) and "\n" not in text and " at 0x" not in text
        value = params[n]
        if value is None or isinstance(value, (bool, int, float, str)):
            assert text == str(value)
    assert rows(model) == shown
    assert vars(model).keys() == before.keys() and all(vars(model)[k] is v for k, v in before.items())


def test_values_of_other_kinds_read_as_python_writes_them(fitted):
    shown = dict(rows(fitted["mlp"]))
    assert shown["hidden_layer_sizes"] == "(5, 3)"
    assert shown["random_state"] == "RandomState(MT19937)"
    assert dict(rows(fitted["logistic"]))["class_weight"] == "{0: 1, 1: 2}"
    assert dict(rows(fitted["svc"]))["gamma"] == "0.25"
    steps = dict(rows(fitted["pipeline"]))["steps"]
    assert steps == "('standardscaler', StandardScaler()), ('logisticregression', LogisticRegression())"


class Holder(BaseEstimator):
    """An estimator with one setting of any kind, a private attribute and a fitted result."""

    def __init__(self, value=None):
        self.value = value

    def fit(self):
        self._cache = object()
        self.result_ = (1, 2)
        return self


def sample(x):
    return x


@pytest.mark.parametrize("value, text", [
    (None, "None"), (True, "True"), (100, "100"), (0.5, "0.5"), (1e-5, "1e-05"),
    (["a", 1], "a, 1"), ([], ""), ((100,), "(100,)"), ((), "()"), ({"k": (1, "v")}, "{'k': (1, 'v')}"),
    (np.int64(3), "3"), (np.float32(0.5), "0.5"), (np.bool_(False), "False"),
    (np.array([1, 2, 3]), "[1 2 3]"), (np.array([[1, 2], [3, 4]]), "[[1 2] [3 4]]"),
    (LogisticRegression(C=2.0), "LogisticRegression(C=2.0)"), (StandardScaler, "sklearn.preprocessing._data.StandardScaler"),
    (np.mean, "numpy.mean"), (sample, __name__ + ".sample"), (len, "len"),
    ([np.int64(1), (2,)], "1, (2,)"), ({1, 2}, "{1, 2}"),
])
def test_a_setting_of_any_kind_becomes_one_line_of_text(value, text):
    assert rows(Holder(value).fit()) == [["value", text]]


def test_default_object_texts_lose_their_addresses():
    shown = rows(Holder(functools.partial(sample, 2)).fit())[0][1]
    assert shown.startswith("functools.partial(<function") and "sample" in shown and "0x" not in shown
    assert rows(Holder(lambda x: x).fit())[0][1].endswith("<lambda>")


class Mute:
    def __repr__(self):
        raise RuntimeError("no text")


def test_a_value_that_cannot_describe_itself_reads_as_its_class():
    unreadable = Unreadable()
    assert rows(Holder(Mute()).fit()) == [["value", "<Mute object>"]]
    assert rows(Holder([unreadable]).fit()) == [["value", "<list object>"]]
    assert rows(Holder(unreadable).fit()) == [["value", "<Unreadable object>"]]


class Keyed(BaseEstimator):
    def __init__(self, api_token=None, password=None, endpoint=None, options=None, inner=None, token_count=1):
        self.api_token = api_token
        self.password = password
        self.endpoint = endpoint
        self.options = options
        self.inner = inner
        self.token_count = token_count


def test_secrets_are_masked_at_any_depth():
    model = Keyed(api_token="tok-1", password=None, endpoint="https://ann:pw1@example.com/api",
                  options={"client_secret": "s-2", "retries": 3}, inner=Pipeline([("k", Keyed(api_token="tok-3"))]),
                  token_count=5)
    shown = dict(rows(model))
    assert shown["api_token"] == "***"
    assert shown["password"] == "None"
    assert shown["endpoint"] == "https://example.com/api"
    assert shown["options"] == "{'client_secret': '***', 'retries': 3}"
    assert "tok-3" not in shown["inner"] and "***" in shown["inner"] and shown["inner"].startswith("Pipeline(")
    assert "\n" not in shown["inner"]
    text = repr(shown)
    assert not any(secret in text for secret in ("tok-1", "pw1", "s-2", "tok-3"))


def test_an_object_without_get_params_shows_its_public_unfitted_attributes():
    class Plain:
        def __init__(self):
            self.depth = 3
            self._seen = (1,)
            self.weights_ = np.ones(2)
            self.layers = (4, 2)

    assert rows(Plain()) == [["depth", "3"], ["layers", "(4, 2)"]]


def test_an_estimator_of_fitted_results_only_gives_an_empty_table():
    class Bare(BaseEstimator):
        pass

    bare = Bare()
    bare.classes_ = np.array([0, 1])
    assert rows(bare) == []


class Unreadable(BaseEstimator):
    def get_params(self, deep=True):
        raise RuntimeError("settings unavailable")


def test_a_table_that_cannot_be_built_is_reported_and_left_empty(caplog):
    section = ScikitParametersInformation(Unreadable(), make_config())
    with caplog.at_level("ERROR", logger="orvo_vellix"):
        assert section.get_user_defined_parameters() is None
    assert "settings unavailable" in caplog.text
    with pytest.raises(RuntimeError, match="settings unavailable"):
        ScikitParametersInformation(Unreadable(), make_config(hard_asserts=True)).get_user_defined_parameters()


def test_inherited_members(fitted):
    config = make_config()
    section = ScikitParametersInformation(fitted["logistic"], config)
    assert isinstance(section, context.ParametersInformationInterface)
    assert section._model is fitted["logistic"] and section._config is config
    assert section._time_series_recipe is False and section._problem_type == ProblemType.BINARY
    assert section._params["target_col"] == "y" and section._params["is_classification"] is True
    assert section._config_overrides == {"time_series_recipe": False}
    assert section.get_internal_parameters_table() == {"col_labels": "", "tbl_contents": ""}
    with pytest.raises(TypeError):
        ScikitParametersInformation(fitted["logistic"])
