"""The predictions record of a scikit-learn report and the prediction statistics built from it."""
from collections import OrderedDict
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn import metrics as skm
from sklearn.linear_model import LinearRegression, LogisticRegression

from orvo_vellix.base.enums import ProblemType
from orvo_vellix.scikit.hesper import ScikitPredictions, get_stat_objects
from orvo_vellix.utils import predictions as statistics


@pytest.fixture(scope="module")
def frames():
    rng = np.random.default_rng(21)
    n = 400
    x = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n)})
    noisy = x["a"] - 0.5 * x["b"] + rng.normal(scale=0.7, size=n)
    y = {"text": pd.Series(np.where(noisy > 0, "yes", "no"), name="y"),
         "binary01": pd.Series((noisy > 0).astype(int), name="y"),
         "multi": pd.Series(np.digitize(noisy, [-0.7, 0.7]), name="y"),
         "regression": pd.Series(noisy, name="y")}
    parts = {"train": slice(0, 240), "valid": slice(240, 320), "test": slice(320, 400)}
    return SimpleNamespace(x={k: x.iloc[s] for k, s in parts.items()},
                           y={k: {t: v.iloc[s] for t, v in y.items()} for k, s in parts.items()})


@pytest.fixture(scope="module")
def models(frames):
    x, y = frames.x["train"], frames.y["train"]
    return {"text": LogisticRegression().fit(x, y["text"]),
            "binary01": LogisticRegression().fit(x, y["binary01"]),
            "multi": LogisticRegression(max_iter=500).fit(x, y["multi"]),
            "regression": LinearRegression().fit(x, y["regression"])}


RUN = {"text": (ProblemType.BINARY, "auc"), "binary01": (ProblemType.BINARY, "auc"),
       "multi": (ProblemType.MULTINOMIAL, "logloss"), "regression": (ProblemType.REGRESSION, "rmse")}


def make_config(target, hard_asserts=False):
    problem_type, metric = RUN[target]
    return SimpleNamespace(runtime={"problem_type": problem_type, "response": "y", "default_metric": metric},
                           hard_asserts=hard_asserts)


def record(frames, models, target, datasets=("train", "valid", "test")):
    args = []
    for name in ("train", "valid", "test"):
        present = name in datasets
        args += [frames.x[name] if present else None, frames.y[name][target] if present else None]
    return ScikitPredictions(models[target], *args, make_config(target), None)


# ---- the record ---------------------------------------------------------------------------------------------
@pytest.mark.parametrize("target", ["text", "multi", "regression"])
def test_record_scores_every_dataset_with_the_default_metric(frames, models, target):
    rec = record(frames, models, target)
    model = models[target]
    problem_type, metric = RUN[target]
    assert rec.problem_type == problem_type and rec.response == "y" and rec.default_metric == metric
    for name, attr in (("train", "train"), ("valid", "validation"), ("test", "test")):
        x, y = frames.x[name], frames.y[name][target]
        perf = getattr(rec, attr + "_performance")
        if target == "regression":
            np.testing.assert_allclose(getattr(rec, attr + "_predictions"), model.predict(x))
            expected = np.sqrt(skm.mean_squared_error(y, model.predict(x)))
        elif target == "multi":
            np.testing.assert_array_equal(getattr(rec, attr + "_predictions"), model.predict(x))
            expected = skm.log_loss(y, model.predict_proba(x), labels=model.classes_)
        else:
            np.testing.assert_allclose(getattr(rec, attr + "_predictions"), model.predict_proba(x)[:, 1])
            expected = skm.roc_auc_score(y == "yes", model.predict_proba(x)[:, 1])
        assert getattr(rec, attr + "_predictions") is (perf.probability if target == "text" else perf.prediction)
        np.testing.assert_array_equal(getattr(rec, attr + "_labels"), y.to_numpy())
        if attr != "train":
            assert getattr(rec, attr + "_score") == pytest.approx(expected)
    assert not hasattr(rec, "train_score")
    assert rec.cv_performance is None and rec.additional_testsets is None and rec.label_encoder is None
    assert rec.valid_cm_threshold() == 0.5 and rec.test_cm_threshold() == 0.5 and rec.cm_threshold(None) == 0.5


def test_record_of_training_data_alone(frames, models):
    rec = record(frames, models, "text", datasets=("train",))
    assert rec.train_performance is not None and rec.train_predictions is not None
    for attr in ("validation_performance", "test_performance", "validation_score", "test_score",
                 "validation_predictions", "test_predictions", "validation_labels", "test_labels"):
        assert getattr(rec, attr) is None, attr
    assert rec.valid_cm_threshold() == 0.5 and rec.test_cm_threshold() == 0.5
    x, y = frames.x["train"], frames.y["train"]["text"]
    assert rec.invalid_dataset(x, None) and rec.invalid_dataset(None, y) and not rec.invalid_dataset(x, y)


def test_labels_are_kept_when_the_dataset_cannot_be_scored(frames, models):
    y = frames.y["test"]["text"]
    rec = ScikitPredictions(models["text"], frames.x["train"], frames.y["train"]["text"], None, None, None, y,
                            make_config("text"), None)
    assert rec.test_performance is None and rec.test_score is None and rec.test_predictions is None
    np.testing.assert_array_equal(rec.test_labels, y.to_numpy())


def test_record_passes_hard_asserts_to_the_builder(frames, models, monkeypatch):
    calls = []
    monkeypatch.setattr("orvo_vellix.scikit.utils.get_performance",
                        lambda *args, **kwargs: calls.append((args, kwargs)))
    config = make_config("text", hard_asserts=True)
    rec = ScikitPredictions(models["text"], frames.x["train"], frames.y["train"]["text"], None, None, None, None,
                            config, "logger")
    assert [c[1] for c in calls] == [{"hard_asserts": True}] * 3
    assert calls[0][0][0] is models["text"] and calls[0][0][1] is frames.x["train"] and calls[0][0][3] == "logger"
    assert rec.train_performance is None


def test_record_without_a_runtime_fact_fails(frames, models):
    config = make_config("text")
    del config.runtime["default_metric"]
    with pytest.raises(KeyError):
        ScikitPredictions(models["text"], frames.x["train"], frames.y["train"]["text"], None, None, None, None,
                          config, None)


# ---- prediction statistics -------------------------------------------------------------------------------
def stub(problem_type, **datasets):
    """A record whose datasets have the given predictions (and labels [0, 1])."""
    fields = {"problem_type": problem_type}
    for name in ("train", "validation", "test"):
        present = name in datasets
        fields[name + "_predictions"] = datasets.get(name)
        fields[name + "_labels"] = np.array([0, 1]) if present else None
    return SimpleNamespace(**fields)


@pytest.mark.parametrize(
    "problem_type, datasets, built",
    [
        (ProblemType.BINARY, ("train", "validation", "test"), (True, True, True)),
        (ProblemType.BINARY, ("validation",), (False, True, False)),
        (ProblemType.REGRESSION, ("train", "test"), (True, True, False)),
        (ProblemType.REGRESSION, ("test",), (False, True, False)),
        (ProblemType.BINARY, (), (False, False, False)),
        (ProblemType.MULTINOMIAL, ("train", "validation", "test"), (False, False, False)),
    ],
)
def test_stat_objects_exist_by_problem_type_and_data(problem_type, datasets, built):
    rec = stub(problem_type, **{name: np.array([0.2, 0.7]) for name in datasets})
    config = SimpleNamespace(runtime={"problem_type": problem_type})
    objects = get_stat_objects(rec, config, "logger")
    kinds = (statistics.PopulationStabilityIndex, statistics.PredictionStatistics,
             statistics.QuantileResponseRates)
    assert tuple(obj is not None for obj in objects) == built
    keys = [{"train": "Train", "validation": "Validation", "test": "Test"}[name] for name in datasets]
    present = [obj for obj in objects if obj is not None]
    for obj, kind in zip(objects, kinds):
        if obj is not None:
            assert type(obj) is kind and obj.orvo is None and obj.weights is None
            assert list(obj.predictions) == keys and list(obj.labels) == keys
            assert obj.predictions is present[0].predictions and obj.labels is present[0].labels
    if objects[2] is not None:
        assert objects[2]._logger == "logger"


def test_multinomial_record_does_not_read_the_configuration():
    assert get_stat_objects(stub(ProblemType.MULTINOMIAL, train=np.array([1, 2])), None, None) == (None, None, None)


def test_a_dataset_without_actual_values_is_left_out():
    rec = stub(ProblemType.REGRESSION, train=np.array([0.2, 0.7]), test=np.array([0.1, 0.3]))
    rec.train_labels = None
    psi, stats, rates = get_stat_objects(rec, SimpleNamespace(runtime={"problem_type": ProblemType.REGRESSION}), None)
    assert psi is None and list(stats.predictions) == ["Test"] and list(stats.labels) == ["Test"]


def test_text_labels_give_the_response_rates_of_zero_one_labels(frames, models):
    """"yes"/"no" labels are counted as 1/0 for the positive class "yes"; missing labels stay missing."""
    text, numeric = record(frames, models, "text"), record(frames, models, "binary01")
    text.test_labels = text.test_labels.astype(object)
    text.test_labels[:3] = None
    numeric.test_labels = numeric.test_labels.astype(float)
    numeric.test_labels[:3] = np.nan
    (_, _, rates_text), (_, _, rates_numeric) = (get_stat_objects(r, r._config, None) for r in (text, numeric))
    for key in ("Train", "Validation", "Test"):
        np.testing.assert_array_equal(rates_text.labels[key], rates_numeric.labels[key])
        np.testing.assert_allclose(rates_text.predictions[key], rates_numeric.predictions[key])
    combined_text = statistics.QuantileResponseRates.compute_all_rates(
        rates_text.predictions, rates_text.labels, 5, None, None)[0]
    combined_numeric = statistics.QuantileResponseRates.compute_all_rates(
        rates_numeric.predictions, rates_numeric.labels, 5, None, None)[0]
    pd.testing.assert_frame_equal(combined_text, combined_numeric)
