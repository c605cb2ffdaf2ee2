"""The Orvo-3 client stand-in answers like the platform, checked against pandas, numpy and
scikit-learn computations on the same data."""
import gc
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn import metrics as skm

TESTS_DIR = os.path.dirname(__file__)


# ---- frames ---------------------------------------------------------------------------------------
def test_frame_keeps_types_and_content(orvo_mixed_frame, orvo_mixed_pdf):
    frame = orvo_mixed_frame
    assert frame.types == {
        "num": "real", "count": "int", "color": "enum", "day": "time",
        "note": "string", "const": "real", "target": "enum", "fold": "int",
    }
    assert frame.shape == orvo_mixed_pdf.shape and frame.columns == list(orvo_mixed_pdf.columns)
    back = frame.as_data_frame()
    pd.testing.assert_frame_equal(back[["num", "count", "color", "day", "note", "fold"]],
                                  orvo_mixed_pdf[["num", "count", "color", "day", "note", "fold"]],
                                  check_dtype=False)
    assert frame.columns_by_type("numeric") == [0.0, 1.0, 5.0, 7.0]
    assert frame.columns_by_type("time") == [3.0] and frame.columns_by_type("string") == [4.0]
    assert frame["color"].nlevels() == [3] and frame["num"].isnumeric() == [True]
    # time columns hold epoch milliseconds on the cluster
    assert frame["day"].min() == orvo_mixed_pdf["day"].min().value / 1e6


def test_one_column_members_match_pandas(orvo_mixed_frame, orvo_mixed_pdf):
    frame, pdf = orvo_mixed_frame, orvo_mixed_pdf
    table = frame["count"].asfactor().table().as_data_frame().set_index("count")["Count"]
    pd.testing.assert_series_equal(table.sort_index(), pdf["count"].value_counts().sort_index(),
                                   check_names=False, check_dtype=False)
    assert frame["num"].isna().sum() == 3
    present = frame[~frame["num"].isna()]
    assert present.nrow == 57
    assert frame["color"].unique().as_data_frame()["color"].tolist() == sorted(pdf["color"].unique())
    assert frame["const"].unique().flatten() == 1.0
    for part, expected in [("month", pdf["day"].dt.month), ("day", pdf["day"].dt.day),
                           ("year", pdf["day"].dt.year), ("hour", pdf["day"].dt.hour)]:
        got = getattr(frame["day"], part)().as_data_frame()["day"]
        np.testing.assert_array_equal(got.to_numpy(), expected.to_numpy())
    which = (frame["count"] == 1).which().as_data_frame()["which"].to_numpy()
    np.testing.assert_array_equal(which, np.flatnonzero(pdf["count"].to_numpy() == 1))
    assert not frame["day"].second().which()  # no seconds part anywhere: an empty, false result
    frame_copy = frame["num"]
    frame_copy.columns = ["renamed"]
    assert frame_copy.columns == ["renamed"] and frame.columns[0] == "num"


def test_group_by_aggregates_match_pandas(orvo_client):
    rng = np.random.default_rng(3)
    pdf = pd.DataFrame({"bin": rng.integers(1, 5, 80), "label": rng.integers(0, 2, 80), "value": rng.random(80)})
    frame = orvo_client.OrvoFrame(pdf)
    got = frame.group_by("bin").sum().mean().count().get_frame().as_data_frame()
    assert list(got.columns) == ["bin", "sum_label", "sum_value", "mean_label", "mean_value", "nrow"]
    grouped = pdf.groupby("bin")
    np.testing.assert_allclose(got["sum_value"], grouped["value"].sum())
    np.testing.assert_allclose(got["mean_label"], grouped["label"].mean())
    np.testing.assert_array_equal(got["nrow"], grouped.size())
    # a categorical label aggregates its level codes: the mean is the share of the second level
    labelled = frame.cbind(orvo_client.OrvoFrame(pd.DataFrame({"cls": np.where(pdf["label"] == 1, "yes", "no")})))
    rates = labelled[["bin", "cls"]].group_by("bin").mean().get_frame().as_data_frame()
    np.testing.assert_allclose(rates["mean_cls"], grouped["label"].mean())
    stats = frame[["value", "bin"]].group_by("bin").min().max().mean().median().get_frame().as_data_frame()
    assert list(stats.columns) == ["bin", "min_value", "max_value", "mean_value", "median_value"]
    np.testing.assert_allclose(stats["median_value"], grouped["value"].median())


def test_combining_and_sampling_frames(orvo_client, orvo_mixed_frame, orvo_mixed_pdf):
    frame, pdf = orvo_mixed_frame, orvo_mixed_pdf
    assert frame.na_omit().nrow == pdf.dropna().shape[0]
    joined = frame["num"].cbind([frame["num"], frame["count"]])
    assert joined.columns == ["num", "num0", "count"]
    assert frame["num"].cbind(1).columns == ["num", "C2"]
    stacked = frame[["num", "color"]].rbind(frame[["num", "color"]])
    assert stacked.nrow == 2 * len(pdf)
    quant = frame["num"].quantile(prob=[0.25, 0.5]).as_data_frame()
    np.testing.assert_allclose(quant["numQuantiles"], np.quantile(pdf["num"].dropna(), [0.25, 0.5]))
    first, second = frame.split_frame(ratios=[0.8], seed=1)
    assert first.nrow + second.nrow == len(pdf) and first.nrow > second.nrow
    again = frame.split_frame(ratios=[0.8], seed=1)[0]
    pd.testing.assert_frame_equal(again.as_data_frame(), first.as_data_frame())
    # categorical levels stay with the column through row selections, as domains do
    rare = orvo_client.OrvoFrame(pd.DataFrame({"c": ["a"] * 9 + ["b"]}))
    only_a = rare[rare["c"] == "a"]
    assert only_a.nrow == 9 and only_a["c"].nlevels() == [2]
    assert only_a.summary(True)["c"]["domain"] == ["a", "b"]


def test_only_keyed_frames_outlive_their_handles(orvo_client, orvo_mixed_frame):
    keyed = orvo_client.keyed_frames()
    derived = orvo_mixed_frame["num"].isna()
    derived_id = derived.frame_id
    assert derived_id in orvo_client.STORE.frames and derived_id not in keyed
    del derived
    gc.collect()
    assert derived_id not in orvo_client.STORE.frames
    parts = orvo_mixed_frame.split_frame(ratios=[0.5], seed=2)
    assert orvo_client.keyed_frames() == keyed | {p.frame_id for p in parts}
    orvo_client.remove([parts[0], parts[1].frame_id])
    assert orvo_client.keyed_frames() == keyed
    with pytest.raises(orvo_client.OrvoResponseError) as error:
        parts[0].nrow
    assert "not found" in error.value.args[0].msg


def test_frame_identity_checksum_and_renaming(orvo_client, orvo_mixed_pdf):
    frame = orvo_client.OrvoFrame(orvo_mixed_pdf, destination_frame="train")
    same = orvo_client.OrvoFrame(orvo_mixed_pdf.copy(), destination_frame="train_copy")
    other = orvo_client.OrvoFrame(orvo_mixed_pdf.assign(num=orvo_mixed_pdf["num"] + 1))
    checksum = orvo_client.frame("train")["frames"][0]["checksum"]
    assert checksum == orvo_client.frame("train_copy")["frames"][0]["checksum"]
    assert checksum != orvo_client.frame(other.frame_id)["frames"][0]["checksum"]
    frame.frame_id = "renamed"
    assert frame.key == "renamed" and orvo_client.get_frame("renamed").shape == same.shape
    with pytest.raises(orvo_client.OrvoResponseError):
        orvo_client.get_frame("train")


def test_cluster_information_and_connection(orvo_client):
    cluster = orvo_client.cluster()
    assert cluster is orvo_client.cluster()
    assert cluster.cloud_size == len(cluster.nodes) == 1
    assert {"num_cpus", "cpus_allowed", "free_mem", "healthy", "ip_port"} <= set(cluster.nodes[0])
    cluster._fill_from_orvocluster(orvo_client.api("GET /3/Cloud"))
    assert orvo_client.connection().requests.count("GET /3/Cloud") == 2
    assert orvo_client.connection().base_url == "http://localhost:54321"
    orvo_client.connect(config={"connect_params": {"url": "http://other:54321"}})
    assert orvo_client.connection().base_url == "http://other:54321"
    for bad in ({}, "http://other:54321"):
        with pytest.raises(orvo_client.OrvoError):
            orvo_client.connect(config=bad)
    with pytest.raises(orvo_client.OrvoError):
        orvo_client.init("not a url")
    shared = orvo_client.utils.shared_utils
    assert shared.get_human_readable_bytes(3 * 1024**3) == "3 GB"
    assert shared.get_human_readable_time(61_500) == "1 min 1.500 secs"


# ---- models and metrics ---------------------------------------------------------------------------
FEATURES = ["x1", "x2", "color", "when"]


def _truth(frame):
    return (frame.as_data_frame()["label"] == "yes").astype(int).to_numpy()


def test_binary_metrics_match_scikit_learn(orvo_binary_gbm, orvo_binary_frames):
    valid = orvo_binary_frames["valid"]
    perf = orvo_binary_gbm.model_performance(test_data=valid)
    p1 = orvo_binary_gbm.predict(valid).as_data_frame()["yes"].to_numpy()
    y = _truth(valid)
    assert perf.auc() == pytest.approx(skm.roc_auc_score(y, p1))
    assert perf.aucpr() == pytest.approx(skm.average_precision_score(y, p1))
    assert perf.logloss() == pytest.approx(skm.log_loss(y, p1))
    assert perf.rmse() == pytest.approx(np.sqrt(skm.mean_squared_error(y, p1)))
    # the maximum-F1 threshold is the best cut among the predicted values
    best = max(np.unique(p1), key=lambda t: skm.f1_score(y, p1 >= t))
    threshold, f1 = perf.F1()[0]
    assert f1 == pytest.approx(skm.f1_score(y, p1 >= best)) and threshold == pytest.approx(best)
    cm = perf.confusion_matrix(thresholds=0.5).table.as_data_frame()
    assert list(cm.columns) == ["", "no", "yes", "Error", "Rate"] and cm[""].tolist() == ["no", "yes", "Total"]
    np.testing.assert_array_equal(cm[["no", "yes"]].to_numpy()[:2], skm.confusion_matrix(y, p1 >= 0.5))
    scores = perf._metric_json["thresholds_and_metric_scores"]
    for t, tpr, fpr in zip(scores["threshold"], perf.tprs, perf.fprs):
        positive = p1 >= t - 1e-12  # the predictions travel as text: allow for their last digit
        assert tpr == pytest.approx(skm.recall_score(y, positive))
        assert fpr == pytest.approx(1 - skm.recall_score(1 - y, ~positive))
    assert scores["recall"] == perf.tprs and scores["precision"] is not None
    gains = perf.gains_lift().as_data_frame()
    assert gains["cumulative_capture_rate"].iloc[-1] == pytest.approx(1.0)
    assert gains["cumulative_lift"].iloc[-1] == pytest.approx(1.0)


def test_regression_and_multinomial_metrics_match_scikit_learn(orvo_client, orvo_binary_frames):
    from orvo.estimators import OrvoGeneralizedLinearEstimator, OrvoRandomForestEstimator

    train, valid = orvo_binary_frames["train"], orvo_binary_frames["valid"]
    reg = OrvoGeneralizedLinearEstimator(seed=1).train(x=["x1", "color"], y="x2", training_frame=train)
    perf = reg.model_performance(test_data=valid)
    y, pred = valid.as_data_frame()["x2"], reg.predict(valid).as_data_frame()["predict"]
    assert perf.rmse() == pytest.approx(np.sqrt(skm.mean_squared_error(y, pred)))
    assert perf.mae() == pytest.approx(skm.mean_absolute_error(y, pred))
    assert perf.r2() == pytest.approx(skm.r2_score(y, pred))
    multi = OrvoRandomForestEstimator(ntrees=10, seed=3).train(x=["x1", "x2"], y="color", training_frame=train)
    perf = multi.model_performance(test_data=valid)
    probs = multi.predict(valid).as_data_frame()[["blue", "green", "red"]].to_numpy()
    actual = valid.as_data_frame()["color"].map({"blue": 0, "green": 1, "red": 2}).to_numpy()
    assert perf.logloss() == pytest.approx(skm.log_loss(actual, probs, labels=[0, 1, 2]))
    assert perf.mean_per_class_error() == pytest.approx(1 - skm.balanced_accuracy_score(actual, probs.argmax(axis=1)))
    cm = perf.confusion_matrix().as_data_frame()
    assert list(cm.columns) == ["blue", "green", "red", "Error", "Rate"] and len(cm) == 4
    np.testing.assert_array_equal(cm[["blue", "green", "red"]].to_numpy()[:3],
                                  skm.confusion_matrix(actual, probs.argmax(axis=1)))


@pytest.mark.parametrize("algo", ["gbm", "drf", "glm"])
@pytest.mark.parametrize("response", ["label", "x2"])
def test_contributions_add_up_to_the_raw_prediction(orvo_client, orvo_binary_frames, algo, response):
    from orvo import estimators

    cls = {"gbm": estimators.OrvoGradientBoostingEstimator, "drf": estimators.OrvoRandomForestEstimator,
           "glm": estimators.OrvoGeneralizedLinearEstimator}[algo]
    x = [c for c in FEATURES if c != response]
    model = cls(seed=5, **({} if algo == "glm" else {"ntrees": 8})).train(
        x=x, y=response, training_frame=orvo_binary_frames["train"])
    test = orvo_binary_frames["test"]
    contributions = model.predict_contributions(test).as_data_frame()
    assert list(contributions.columns) == x + ["BiasTerm"]
    total = contributions.sum(axis=1).to_numpy()
    predictions = model.predict(test).as_data_frame()
    if response == "x2":
        expected = predictions["predict"].to_numpy()
    elif algo == "drf":
        expected = predictions["yes"].to_numpy()  # forests explain the probability itself
    else:
        expected = np.log(predictions["yes"] / predictions["no"]).to_numpy()  # log-odds
    np.testing.assert_allclose(total, expected, rtol=1e-6, atol=1e-6)
    assert contributions["BiasTerm"].nunique() == 1


def test_partial_dependence_recomputed_by_hand(orvo_client, orvo_binary_gbm, orvo_binary_frames):
    test = orvo_binary_frames["test"]
    splits = [3.0, -1.0, 0.5]  # the result keeps the order given
    table = orvo_binary_gbm.partial_plot(test, cols=["x1"], plot=False, user_splits={"x1": splits},
                                         include_na=True)[0].as_data_frame()
    assert list(table.columns[:3]) == ["x1", "mean_response", "stddev_response"]
    assert table["x1"].iloc[:3].tolist() == splits and np.isnan(table["x1"].iloc[3])
    base = test.as_data_frame()
    for row, value in enumerate(splits + [np.nan]):
        probe = orvo_client.OrvoFrame(base.assign(x1=value))
        p1 = orvo_binary_gbm.predict(probe).as_data_frame()["yes"]
        assert table["mean_response"].iloc[row] == pytest.approx(p1.mean())
        assert table["stddev_response"].iloc[row] == pytest.approx(p1.std())
    levels = orvo_binary_gbm.partial_plot(test, cols=["color"], plot=False, nbins=3,
                                          user_splits={"color": ["red", "blue"]})[0].as_data_frame()
    assert levels["color"].tolist() == ["red", "blue"]


def test_model_description_and_cross_validation(orvo_client, orvo_binary_gbm, orvo_binary_frames):
    model = orvo_binary_gbm
    output = model._model_json["output"]
    assert output["names"] == FEATURES + ["label"] and output["domains"][-1] == ["no", "yes"]
    assert output["domains"][FEATURES.index("color")] == ["blue", "green", "red"]
    assert output["model_category"] == "Binomial" and model._model_json["algo_full_name"] == "Gradient Boosting Machine"
    assert model.params["response_column"]["actual"]["column_name"] == "label"
    assert model.actual_params["training_frame"]["name"] == "train" and model.actual_params["nfolds"] == 3
    assert model.stopping_rounds == 0 and model.end_time >= model.start_time > 0
    summary = model.cross_validation_metrics_summary().as_data_frame()
    assert list(summary.columns) == ["", "mean", "sd", "cv_1_valid", "cv_2_valid", "cv_3_valid"]
    holdout = model.cross_validation_holdout_predictions().as_data_frame()["yes"]
    y = _truth(orvo_binary_frames["train"])
    assert model.model_performance(xval=True).auc() == pytest.approx(skm.roc_auc_score(y, holdout))
    auc_row = summary.set_index("").loc["auc"]
    assert auc_row["mean"] == pytest.approx(auc_row[["cv_1_valid", "cv_2_valid", "cv_3_valid"]].mean())
    thresholds = model.find_threshold_by_max_metric("F1", train=True, valid=True, xval=True)
    assert set(thresholds) == {"train", "valid", "xval"}
    assert thresholds["valid"] == model.model_performance(valid=True).find_threshold_by_max_metric("f1")
    varimp = model.varimp(use_pandas=True)
    assert list(varimp.columns) == ["variable", "relative_importance", "scaled_importance", "percentage"]
    assert sorted(varimp["variable"]) == sorted(FEATURES) and varimp["percentage"].sum() == pytest.approx(1)
    history = model.score_history()
    assert {"number_of_trees", "training_logloss", "validation_logloss"} <= set(history.columns)
    assert model.auc() == output["training_metrics"].auc()


def test_glm_and_stacked_ensemble_specifics(orvo_client, orvo_binary_glm, orvo_stacked_ensemble, orvo_binary_frames):
    coefs = orvo_binary_glm._model_json["output"]["coefficients_table"].as_data_frame()
    assert list(coefs.columns) == ["names", "coefficients", "standardized_coefficients"]
    assert coefs["names"].tolist() == ["Intercept", "x1", "x2", "color.green", "color.red", "when"]
    assert orvo_binary_glm.score_history().columns.tolist()[-2:] == ["negative_log_likelihood", "objective"]
    se = orvo_stacked_ensemble
    assert se.base_models == ["gbm_binary", "glm_binary"]
    assert [m["name"] for m in se.actual_params["base_models"]] == ["gbm_binary", "glm_binary"]
    assert se.varimp() is None and not hasattr(orvo_binary_glm, "metalearner")
    meta = orvo_client.get_model(se.metalearner()["name"])
    assert sorted(meta.varimp(use_pandas=True)["variable"]) == ["gbm_binary", "glm_binary"]
    assert 0.5 < se.model_performance(test_data=orvo_binary_frames["test"]).auc() <= 1


def test_predictions_are_keyed_until_removed(orvo_client, orvo_binary_gbm, orvo_binary_frames):
    before = orvo_client.keyed_frames()
    predictions = orvo_binary_gbm.predict(orvo_binary_frames["test"])
    assert predictions.columns == ["predict", "no", "yes"] and predictions.type("predict") == "enum"
    assert orvo_client.keyed_frames() == before | {predictions.frame_id}
    orvo_client.remove([predictions])
    orvo_client.remove(orvo_binary_gbm)
    assert orvo_client.keyed_frames() == before and "gbm_binary" not in orvo_client.models()
    with pytest.raises(orvo_client.OrvoResponseError):
        orvo_client.get_model("gbm_binary")


def test_a_second_process_finds_the_cluster_kept_in_a_folder(orvo_client, tmp_path, orvo_binary_frames):
    from orvo.estimators import OrvoGradientBoostingEstimator

    url = "file://" + str(tmp_path / "cluster")
    orvo_client.init(url)
    train = orvo_client.OrvoFrame(orvo_binary_frames["train"].as_data_frame(), destination_frame="shared_train")
    model = OrvoGradientBoostingEstimator(ntrees=5, seed=1, model_id="shared_gbm").train(
        x=FEATURES, y="label", training_frame=train)
    script = (
        "import orvo\n"
        "orvo.init({!r})\n"
        "frame = orvo.get_frame('shared_train')\n"
        "model = orvo.get_model('shared_gbm')\n"
        "print(frame.shape[0], round(model.model_performance(test_data=frame).auc(), 12))\n"
    ).format(url)
    env = dict(os.environ, PYTHONPATH=TESTS_DIR)
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.split() == [str(train.nrow), str(round(model.model_performance(test_data=train).auc(), 12))]


def test_fold_column_and_weights(orvo_client, orvo_binary_frames):
    from orvo.estimators import OrvoGeneralizedLinearEstimator

    train, test = orvo_binary_frames["train"], orvo_binary_frames["test"]
    model = OrvoGeneralizedLinearEstimator(seed=1).train(x=FEATURES, y="label", training_frame=train,
                                                         fold_column="fold", weights_column="w")
    summary = model.cross_validation_metrics_summary().as_data_frame()
    assert [c for c in summary.columns if c.startswith("cv_")] == ["cv_1_valid", "cv_2_valid", "cv_3_valid", "cv_4_valid"]
    assert model.actual_params["fold_column"]["column_name"] == "fold"
    assert "fold" not in model._model_json["output"]["names"] and "w" not in model._model_json["output"]["names"]
    perf = model.model_performance(test_data=test)
    p1 = model.predict(test).as_data_frame()["yes"]
    weights = test.as_data_frame()["w"]
    assert perf.auc() == pytest.approx(skm.roc_auc_score(_truth(test), p1, sample_weight=weights))
    assert perf.logloss() == pytest.approx(skm.log_loss(_truth(test), p1, sample_weight=weights))
