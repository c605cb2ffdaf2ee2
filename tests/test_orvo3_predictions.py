"""The Orvo-3 predictions record (performance, predictions, labels and thresholds per dataset) and the
prediction-statistics objects built from it, on stand-in models, checked against scikit-learn."""
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import mean_squared_error, roc_auc_score

from orvo_vellix import Config
from orvo_vellix.base.enums import ProblemType
from orvo_vellix.orvo3 import tamsel
from orvo_vellix.utils import predictions as stats
from recording import Recorder, section_config

Record = tamsel.Orvo3Predictions


def run_config(problem_type, response="y", metric="auc"):
    return section_config(problem_type=problem_type, response=response, default_metric=metric, frames=[])


@pytest.fixture(scope="module")
def cluster(orvo_cluster):
    return orvo_cluster


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    n = 300
    x1, x2 = rng.normal(size=n), rng.uniform(0, 4, n)
    p = 1 / (1 + np.exp(-(1.8 * x1 - 0.6 * (x2 - 2))))
    return pd.DataFrame({
        "x1": x1,
        "x2": x2,
        "y": np.where(rng.random(n) < p, "yes", "no"),
        "kind": rng.choice(["a", "b", "c"], n),
        "amount": 3 * x1 + x2 + rng.normal(scale=0.3, size=n),
    })


@pytest.fixture(scope="module")
def frames(cluster, data):
    """Training, validation and test frames, and the additional test frames: one with the id "test",
    one without the response column, one holding only the class "yes"."""
    parts = {"train": data.iloc[:150], "valid": data.iloc[150:210], "testset": data.iloc[210:270],
             "test": data.iloc[270:], "holdout": data.iloc[250:290],
             "only_yes": data.iloc[150:][data.y.iloc[150:] == "yes"].head(15)}
    out = {name: cluster.OrvoFrame(part, destination_frame=name) for name, part in parts.items()}
    out["no_response"] = cluster.OrvoFrame(data.iloc[270:].drop(columns=["y"]), destination_frame="no_response")
    return out


@pytest.fixture(scope="module")
def binary_model(frames):
    from orvo.estimators import OrvoGradientBoostingEstimator

    return OrvoGradientBoostingEstimator(ntrees=8, max_depth=2, seed=1, nfolds=3, model_id="tamsel_gbm").train(
        x=["x1", "x2"], y="y", training_frame=frames["train"], validation_frame=frames["valid"])


@pytest.fixture(scope="module")
def binary_record(frames, binary_model):
    config = run_config(ProblemType.BINARY)
    additional = [frames["test"], frames["no_response"], frames["holdout"]]
    record = Record(binary_model, frames["train"], frames["valid"], frames["testset"], config, additional)
    return SimpleNamespace(record=record, config=config, additional=additional)


def p_yes(model, frame):
    return model.predict(frame).as_data_frame()["yes"].to_numpy()


def is_yes(frame):
    return (frame.as_data_frame()["y"] == "yes").to_numpy()


# ---- the record ------------------------------------------------------------------------------------
def test_binary_record_scores_predicts_and_labels_every_dataset(binary_model, frames, binary_record):
    record = binary_record.record
    for split, frame in (("train", "train"), ("validation", "valid"), ("test", "testset")):
        expected_auc = roc_auc_score(is_yes(frames[frame]), p_yes(binary_model, frames[frame]))
        assert getattr(record, split + "_performance").auc() == pytest.approx(expected_auc)
        predictions = getattr(record, split + "_predictions").as_data_frame()
        assert list(predictions.columns) == ["yes"]
        np.testing.assert_allclose(predictions["yes"], p_yes(binary_model, frames[frame]))
        labels = getattr(record, split + "_labels").as_data_frame()
        assert list(labels["y"]) == list(frames[frame].as_data_frame()["y"])
    assert record.validation_score == pytest.approx(record.validation_performance.auc())
    assert record.test_score == pytest.approx(record.test_performance.auc())
    assert record.cv_performance.auc() == pytest.approx(binary_model.auc(xval=True))
    assert (record.problem_type, record.response, record.default_metric) == (ProblemType.BINARY, "y", "auc")
    assert record.label_encoder is None


def test_additional_frames_keep_their_ids_and_get_keys_of_their_own(cluster, frames, binary_record):
    record = binary_record.record
    keys = ["test_additional_testset", "no_response", "holdout"]
    assert record.additional_testsets is binary_record.additional
    assert [frame.frame_id for frame in record.additional_testsets] == ["test", "no_response", "holdout"]
    assert cluster.get_frame("test") is not None
    for mapping in ("performance", "score", "predictions", "labels"):
        values = getattr(record, "additional_testsets_" + mapping)
        assert list(values) == keys
        assert values["no_response"] is None
    expected = roc_auc_score(is_yes(frames["test"]), p_yes(record._model, frames["test"]))
    assert record.additional_testsets_score["test_additional_testset"] == pytest.approx(expected)


def test_prediction_frames_are_listed_for_the_run_and_left_on_the_cluster(cluster, binary_record):
    listed = binary_record.config.runtime["frames"]
    # train, validation, test, and the two additional frames with a response column
    assert len(listed) == 5
    assert len({frame.frame_id for frame in listed}) == 5
    on_cluster = set(cluster.keyed_frames())
    assert {frame.frame_id for frame in listed} <= on_cluster


@pytest.mark.parametrize("additional", [None, []])
def test_no_additional_frames_means_no_mappings(binary_model, frames, additional):
    record = Record(binary_model, frames["train"], None, None, run_config(ProblemType.BINARY), additional)
    assert record.additional_testsets is None
    assert not any(name.startswith("additional_testsets_") for name in vars(record))
    assert record.test_performance is None and record.test_predictions is None and record.test_score is None


@pytest.mark.parametrize("ids, keys", [
    (["validation", "cross validation", "Test", "training"],
     ["validation_additional_testset", "cross validation_additional_testset", "Test_additional_testset",
      "training_additional_testset"]),
    (["test", "test_additional_testset"], ["test_additional_testset_2", "test_additional_testset"]),
    (["scorer", "other", "other"], ["scorer_additional_testset", "other", "other_2"]),
])
def test_additional_keys_never_collide(ids, keys):
    record = object.__new__(Record)
    record.additional_testsets = [SimpleNamespace(frame_id=frame_id) for frame_id in ids]
    record.set_additional_testset_frame_ids()
    assert record.additional_testsets_keys == keys
    assert [frame.frame_id for frame in record.additional_testsets] == ids


def test_validation_performance_follows_the_frame_and_the_stored_metrics(binary_model, frames):
    from orvo.estimators import OrvoGradientBoostingEstimator

    config = run_config(ProblemType.BINARY)
    # the validation frame cannot be scored: the metrics kept from training, never the training ones
    for validation in (None, frames["no_response"]):
        record = Record(binary_model, None, validation, None, config, None)
        assert record.validation_performance.auc() == pytest.approx(binary_model.auc(valid=True))
        assert record.validation_performance.auc() != pytest.approx(binary_model.auc(train=True))
        assert record.validation_score == pytest.approx(binary_model.auc(valid=True))
        assert record.validation_predictions is None and record.validation_labels is None

    # a model trained without validation data has no validation metrics, only predictions
    no_valid = OrvoGradientBoostingEstimator(ntrees=3, seed=1, model_id="tamsel_no_valid").train(
        x=["x1", "x2"], y="y", training_frame=frames["train"])
    record = Record(no_valid, frames["train"], frames["valid"], None, config, None)
    assert record.validation_performance is None and record.validation_score is None
    assert record.cv_performance is None
    assert record.validation_predictions is not None and record.validation_labels is not None


def test_regression_and_multinomial_predictions_are_the_predict_column(frames, data):
    from orvo.estimators import OrvoGradientBoostingEstimator

    reg = OrvoGradientBoostingEstimator(ntrees=5, seed=1, model_id="tamsel_reg").train(
        x=["x1", "x2"], y="amount", training_frame=frames["train"])
    record = Record(reg, frames["train"], None, frames["testset"],
                    run_config(ProblemType.REGRESSION, "amount", "rmse"), None)
    predicted = record.test_predictions.as_data_frame()
    assert list(predicted.columns) == ["predict"]
    actual = frames["testset"].as_data_frame()["amount"]
    assert record.test_score == pytest.approx(np.sqrt(mean_squared_error(actual, predicted["predict"])))

    multi = OrvoGradientBoostingEstimator(ntrees=5, seed=1, model_id="tamsel_multi").train(
        x=["x1", "x2"], y="kind", training_frame=frames["train"])
    record = Record(multi, frames["train"], None, None, run_config(ProblemType.MULTINOMIAL, "kind", "logloss"), None)
    assert list(record.train_predictions.as_data_frame().columns) == ["predict"]
    assert set(record.train_predictions.as_data_frame()["predict"]) <= {"a", "b", "c"}


def test_record_fails_with_the_missing_runtime_entry(binary_model, frames):
    config = Config()
    config.runtime.update(problem_type=ProblemType.BINARY, response="y", default_metric="auc")
    with pytest.raises(KeyError, match="frames"):
        Record(binary_model, frames["train"], None, None, config, None)


# ---- thresholds ------------------------------------------------------------------------------------
class ThresholdModel:
    def __init__(self, thresholds):
        self.thresholds, self.calls = thresholds, []

    def find_threshold_by_max_metric(self, metric, **flags):
        self.calls.append((metric, flags))
        return dict(self.thresholds)


def threshold_record(problem_type, thresholds):
    record = object.__new__(Record)
    record._model, record.problem_type = ThresholdModel(thresholds), problem_type
    return record


@pytest.mark.parametrize("thresholds, method, expected", [
    ({"train": 0.3, "valid": 0.42, "xval": 0.5}, "valid_cm_threshold", {"validation": 0.42}),
    ({"train": 0.3, "valid": 0.42, "xval": 0.5}, "cv_cm_threshold", {"cross-validated": 0.5}),
    ({"train": 0.3, "valid": 0.42, "xval": 0.5}, "test_cm_threshold", {"validation": 0.42}),
    ({"train": 0.3, "valid": 0.0}, "test_cm_threshold", {"validation": 0.0}),
    ({"train": 0.3, "valid": None}, "test_cm_threshold", {"training": 0.3}),
    ({"train": 0.3}, "cv_cm_threshold", {"cross-validated": None}),
])
def test_binary_thresholds(thresholds, method, expected):
    record = threshold_record(ProblemType.BINARY, thresholds)
    assert getattr(record, method)() == expected
    assert record._model.calls == [("F1", {"train": True, "valid": True, "xval": True})]


@pytest.mark.parametrize("problem_type", [ProblemType.MULTINOMIAL, ProblemType.REGRESSION])
def test_thresholds_are_irrelevant_for_other_problems(problem_type):
    record = threshold_record(problem_type, {"valid": 0.4})
    for method in ("valid_cm_threshold", "cv_cm_threshold", "test_cm_threshold"):
        assert getattr(record, method)() == {"irrelevant": "argmax"}
    assert record.cm_threshold("valid") is not record.cm_threshold("valid")
    assert record._model.calls == []


def test_thresholds_of_a_stand_in_model(binary_model, binary_record):
    record = binary_record.record
    valid = binary_model.find_threshold_by_max_metric("F1", valid=True)
    assert record.valid_cm_threshold() == {"validation": valid}
    assert record.test_cm_threshold() == {"validation": valid}
    assert record.cv_cm_threshold() == {"cross-validated": binary_model.find_threshold_by_max_metric("F1", xval=True)}
    assert record.cm_threshold("train") == {None: binary_model.find_threshold_by_max_metric("F1", train=True)}


# ---- prediction-statistics objects -----------------------------------------------------------------
def test_statistics_on_the_cluster_keep_the_frames_in_dataset_order(cluster, binary_record):
    record = binary_record.record
    psi, pred_stats, rates = tamsel.get_stat_objects(record, binary_record.config, cluster, Recorder())
    assert isinstance(psi, stats.PopulationStabilityIndex)
    assert isinstance(pred_stats, stats.PredictionStatistics)
    assert isinstance(rates, stats.QuantileResponseRates)
    keys = ["Train", "Validation", "Test", "test_additional_testset", "holdout"]
    assert list(pred_stats.predictions) == keys and list(pred_stats.labels) == keys
    assert pred_stats.predictions["Test"] is record.test_predictions
    assert pred_stats.labels["holdout"] is record.additional_testsets_labels["holdout"]
    assert psi.predictions is pred_stats.predictions is rates.predictions
    assert rates.orvo is cluster


def fake_record(problem_type, present, text_labels=True):
    """A record holding local stand-ins of cluster columns for the datasets in `present`."""
    rng = np.random.default_rng(5)

    class Column:
        def __init__(self, values, name):
            self.frame = pd.DataFrame({name: values})

        def as_data_frame(self):
            return self.frame

    record = SimpleNamespace(problem_type=problem_type, additional_testsets=None)
    for split in ("train", "validation", "test"):
        if split in present:
            labels = rng.choice(["no", "yes"] if text_labels else [0, 1], 30)
            setattr(record, split + "_predictions", Column(rng.random(30), "p"))
            setattr(record, split + "_labels", Column(labels, "y"))
        else:
            setattr(record, split + "_predictions", None)
            setattr(record, split + "_labels", None)
    return record


@pytest.mark.parametrize("problem_type, present, built", [
    (ProblemType.BINARY, ("train", "validation", "test"), (True, True, True)),
    (ProblemType.BINARY, ("validation",), (False, True, True)),
    (ProblemType.BINARY, (), (False, False, False)),
    (ProblemType.REGRESSION, ("train", "test"), (True, True, False)),
    (ProblemType.MULTINOMIAL, ("train", "test"), (False, False, False)),
])
def test_which_statistics_objects_are_built(problem_type, present, built):
    record = fake_record(problem_type, present, text_labels=problem_type != ProblemType.REGRESSION)
    result = tamsel.get_stat_objects(record, run_config(problem_type), None, Recorder())
    assert tuple(obj is not None for obj in result) == built


def test_multinomial_reads_no_predictions():
    record = SimpleNamespace(problem_type=ProblemType.MULTINOMIAL)  # no prediction attributes at all
    assert tamsel.get_stat_objects(record, run_config(ProblemType.MULTINOMIAL), None, Recorder()) == (None,) * 3


def test_text_labels_get_one_code_per_class_in_every_dataset(frames, binary_model):
    """A test set that holds only "yes" codes it as training does, not as 0."""
    config = run_config(ProblemType.BINARY)
    record = Record(binary_model, frames["train"], None, frames["only_yes"], config, [frames["holdout"]])
    logger = Recorder()
    _, pred_stats, _ = tamsel.get_stat_objects(record, config, None, logger)
    labels = pred_stats.labels
    for key, frame in (("Train", "train"), ("Test", "only_yes"), ("holdout", "holdout")):
        np.testing.assert_array_equal(labels[key], is_yes(frames[frame]).astype(int))
        np.testing.assert_allclose(pred_stats.predictions[key], p_yes(binary_model, frames[frame]))
    assert set(labels["Test"]) == {1}
    assert logger.texts() == ["Label ['no', 'yes'] transformed to [0, 1]"] * 3


def test_convert_to_pandas_keeps_numbers_and_missing_labels():
    record = fake_record(ProblemType.BINARY, ("train", "test"), text_labels=False)
    preds = {"Train": record.train_predictions, "Test": record.test_predictions}
    labels = {"Train": record.train_labels, "Test": record.test_labels}
    logger = Recorder()
    tamsel.convert_to_pandas(preds, labels, logger)
    assert isinstance(labels["Train"], pd.Series) and isinstance(preds["Test"], pd.Series)
    assert logger.texts() == []

    text = pd.DataFrame({"y": ["yes", None, "no", "yes"]})
    labels = {"Test": SimpleNamespace(as_data_frame=lambda: text)}
    preds = {"Test": SimpleNamespace(as_data_frame=lambda: pd.DataFrame({"p": [0.9, 0.5, 0.1, 0.8]}))}
    tamsel.convert_to_pandas(preds, labels, logger, classes=["no", "yes"])
    np.testing.assert_array_equal(labels["Test"], [1, np.nan, 0, 1])
    assert logger.texts() == ["Label ['no', 'yes'] transformed to [0, 1]"]
