"""Orvo-3 helpers on stand-in frames and models, checked against pandas, numpy and scikit-learn."""
import numpy as np
import pandas as pd
import pytest

from orvo_vellix.base import enums
from orvo_vellix.orvo3 import utils


# ---- histograms and bins --------------------------------------------------------------------------
def test_hist_orvo_bins_a_spread_column_like_numpy(orvo_client, orvo_mixed_frame, orvo_mixed_pdf):
    table, align = utils.hist_orvo(orvo_mixed_frame["num"], 10, orvo_client, 0.06)
    values = orvo_mixed_pdf["num"].dropna()
    counts, edges = np.histogram(values, bins=10)
    assert align == "edge" and list(table.columns) == ["breaks", "count"]
    np.testing.assert_allclose(table["breaks"], edges)  # left edges, then the closing top edge
    np.testing.assert_array_equal(table["count"], np.r_[counts, 0])


def test_hist_orvo_bins_dates_in_epoch_milliseconds(orvo_client, orvo_mixed_frame, orvo_mixed_pdf):
    table, align = utils.hist_orvo(orvo_mixed_frame["day"], 5, orvo_client, 0.06)
    millis = orvo_mixed_pdf["day"].astype("datetime64[ms]").astype("int64")
    counts, edges = np.histogram(millis, bins=5)
    assert align == "edge"
    np.testing.assert_allclose(table["breaks"], edges)
    np.testing.assert_array_equal(table["count"][:-1], counts)
    # a few far-apart dates are binned too, so that no date hides in the closing row
    few = orvo_client.OrvoFrame(pd.DataFrame({"d": pd.to_datetime(["2020-01-01", "2021-01-01", "2022-01-01"] * 2)}))
    table, align = utils.hist_orvo(few, 4, orvo_client, 0.06)
    assert align == "edge" and table["count"][:-1].sum() == 6 and table["count"].iloc[-1] == 0


@pytest.mark.parametrize(
    "values, breaks, counts",
    [
        ([1, 3, 3, 5, 5, 5, np.nan], [1.0, 3.0, 5.0], [1, 2, 3]),  # few values, far apart: one bar each
        ([4, 4, 4, np.nan], [4.0], [3]),  # a single distinct value: a single row
    ],
)
def test_hist_orvo_gives_one_bar_per_value_for_few_spread_values(orvo_client, values, breaks, counts):
    frame = orvo_client.OrvoFrame(pd.DataFrame({"x": values}))
    table, align = utils.hist_orvo(frame, 10, orvo_client, 0.06)
    assert align == "center"
    assert table["breaks"].tolist() == breaks and table["count"].tolist() == counts


@pytest.mark.parametrize("edges", [[0.2, 0.4, 0.6, 0.8], [0.8, 0.6, 0.4, 0.2], [0.0, 0.5, 0.5, 1.0]])
def test_bin_orvo_frame_numbers_rows_like_digitize(orvo_client, edges):
    # values on the edges, and next to them on both sides, among values anywhere
    near = np.array(edges)[:, None] + np.array([-1e-12, 0.0, 1e-12])
    values = np.concatenate([np.random.default_rng(1).random(50), near.ravel(), [-1.0, 2.0]])
    frame = orvo_client.OrvoFrame(pd.DataFrame({"p1": values}))
    binned = utils.bin_orvo_frame(frame, pd.Series(edges), orvo_client)
    assert binned.columns == ["p1"]
    np.testing.assert_array_equal(binned.as_data_frame()["p1"], np.digitize(values, edges))


def test_bin_orvo_frame_refuses_unordered_edges(orvo_client):
    frame = orvo_client.OrvoFrame(pd.DataFrame({"p1": [0.1, 0.5]}))
    with pytest.raises(ValueError, match="monotonically"):
        utils.bin_orvo_frame(frame, pd.Series([0.2, 0.6, 0.4]), orvo_client)


# ---- models ---------------------------------------------------------------------------------------
ProblemType = enums.ProblemType
FEATURES = ["x1", "x2", "color", "when"]


def test_model_names_links_and_categories(orvo_client, orvo_binary_gbm, orvo_binary_glm, orvo_stacked_ensemble):
    assert utils.get_algo_name(orvo_binary_gbm) == "Gradient Boosting Machine"
    assert utils.get_algo_name(orvo_binary_glm) == "Generalized Linear Model"
    assert utils.get_algo_name(orvo_stacked_ensemble) == "Stacked Ensemble"
    assert utils.url_varimp(orvo_client, orvo_binary_gbm).endswith("gbm.html#variable-importance")
    assert utils.url_varimp(orvo_client, orvo_binary_glm).endswith("glm.html")
    category = orvo_binary_gbm._model_json["output"]["model_category"]
    assert utils.get_problem_type(category) is ProblemType.BINARY
    assert utils.get_problem_type("Multinomial") is ProblemType.MULTINOMIAL
    assert utils.get_problem_type("Regression") is ProblemType.REGRESSION
    with pytest.raises(ValueError):
        utils.get_problem_type("Clustering")


def test_parameters_as_plain_mappings(orvo_binary_gbm):
    params = utils.get_params_dict(orvo_binary_gbm)
    assert list(params) == list(orvo_binary_gbm.params)
    assert params["training_frame"]["name"] == "train" and params["response_column"]["column_name"] == "label"
    assert params["nfolds"] == 3 and params["stopping_rounds"] == 0 and isinstance(params["seed"], int)
    params["nfolds"] = "3"  # callers write text forms back: the model must not change
    assert utils.get_params_dict(orvo_binary_gbm)["nfolds"] == 3
    types = utils.model_params_type_dict(orvo_binary_gbm)
    assert set(types["gridable_dict"]) < set(types["all_dict"]) == set(params)
    assert types["gridable_dict"]["ntrees"] == 15 and "training_frame" not in types["gridable_dict"]
    types["all_dict"]["model_id"] = "changed"
    assert utils.model_params_type_dict(orvo_binary_gbm)["all_dict"]["model_id"]["name"] == "gbm_binary"


def test_model_parameters_table_layouts():
    one = utils.model_parameters_table(table=[{"ntrees": 5, "frame": {"name": "train"}}], model_name="GBM",
                                       num_post_fix=False)
    assert one.columns.tolist() == ["Parameter", "GBM"]
    assert one.values.tolist() == [["ntrees", 5], ["frame", "train"]]
    two = utils.model_parameters_table([{"a": 1, "model_id": "m1"}, {"model_id": "m2", "b": [1, 2]}], "drf")
    assert two.columns.tolist() == ["Parameter", "drf 1", "drf 2"]
    assert two["Parameter"].tolist() == ["a", "model_id", "b"]
    assert two["drf 2"].tolist() == [None, "m2", "1, 2"]


def test_response_labels_weights_and_features(orvo_client, orvo_binary_gbm, orvo_binary_frames):
    from orvo.estimators import OrvoRandomForestEstimator

    assert utils.response_col(orvo_binary_gbm) == utils.response_col(orvo_binary_gbm.params) == "label"
    assert utils.labels(orvo_binary_gbm) == ["no", "yes"]
    assert utils.get_weights_col(orvo_binary_gbm) is None
    assert utils.original_features(orvo_binary_gbm, orvo_binary_frames["train"]) == FEATURES
    weighted = OrvoRandomForestEstimator(ntrees=3, seed=1).train(
        x=["x1", "color"], y="x2", training_frame=orvo_binary_frames["train"], weights_column="w")
    assert utils.get_weights_col(weighted) == "w" and utils.labels(weighted) is None
    assert utils.response_col(weighted) == "x2"
    assert utils.original_features(weighted, orvo_binary_frames["train"]) == ["x1", "color"]


def test_scores_by_accessor_name_match_scikit_learn(orvo_binary_gbm, orvo_binary_frames):
    from sklearn import metrics as skm

    names = utils.score_function_names(ProblemType.BINARY)
    assert names is not utils.score_function_names(ProblemType.BINARY)  # a new list every call
    valid = orvo_binary_frames["valid"]
    perf = orvo_binary_gbm.model_performance(test_data=valid)
    scores = dict(zip(names, utils.get_function_name_scores(perf, names)))
    p1 = orvo_binary_gbm.predict(valid).as_data_frame()["yes"].to_numpy()
    y = (valid.as_data_frame()["label"] == "yes").to_numpy().astype(int)
    assert scores["auc"] == pytest.approx(skm.roc_auc_score(y, p1))
    assert scores["logloss"] == pytest.approx(skm.log_loss(y, p1))
    assert scores["F1"] == pytest.approx(max(skm.f1_score(y, p1 >= t) for t in np.unique(p1)))
    assert all(isinstance(v, float) for v in scores.values())
    assert utils.get_function_name_scores(prediction=perf, function_names=()) == []


@pytest.mark.parametrize(
    "problem_type, default, response",
    [(ProblemType.BINARY, "auc", "label"), (ProblemType.MULTINOMIAL, "logloss", "color"),
     (ProblemType.REGRESSION, "rmse", "x2")])
def test_every_listed_metric_is_answered_for_its_problem_type(orvo_client, orvo_binary_frames, problem_type,
                                                              default, response):
    from orvo.estimators import OrvoRandomForestEstimator

    names = utils.score_function_names(problem_type)
    assert default in names
    # scikit-learn performance objects answer these accessors only, and their sections score every name
    assert set(names) <= {"logloss", "auc", "mse", "rmse", "mae", "rmsle", "accuracy", "F1", "mcc"}
    model = OrvoRandomForestEstimator(ntrees=5, seed=2).train(
        x=[c for c in FEATURES if c != response], y=response, training_frame=orvo_binary_frames["train"])
    category = model._model_json["output"]["model_category"]
    assert utils.get_problem_type(category) is problem_type
    perf = model.model_performance(test_data=orvo_binary_frames["test"])
    scores = utils.get_function_name_scores(perf, names)
    assert len(scores) == len(names) and all(isinstance(v, float) for v in scores)


@pytest.mark.parametrize("metric, ascending", [("auc", False), ("aucpr", False), ("r2", False),
                                               ("logloss", True), ("rmse", True), ("mean_per_class_error", True)])
def test_sort_direction_puts_the_best_score_first(metric, ascending):
    assert utils.default_metric_sort_direction(metric) is ascending


@pytest.mark.parametrize("names", [list, tuple, pd.Index, np.array, pd.Series],
                         ids=["list", "tuple", "Index", "array", "Series"])
def test_top_features_map_expanded_names_to_original_features(names):
    # The driver hands over the training columns, a pandas Index.
    originals = names(["x1", "x2", "color"])
    table = pd.DataFrame({"Feature": ["color.red", "x1", "color.green", "unknown", "x2"],
                          "Scaled Native Importance": [0.9, 1.0, 0.8, 0.95, 0.1]})
    ranked = utils.top_n_imp_features(fimp_df=table, feature_col="Feature", orig_features=originals,
                                      importance_col="Scaled Native Importance", top_n=2)
    assert ranked == ["x1", "color"]
    everything = utils.top_n_imp_features(fimp_df=table, feature_col="Feature", orig_features=originals,
                                          importance_col="Scaled Native Importance", top_n=None)
    assert everything == ["x1", "color", "x2"]


# ---- frames ---------------------------------------------------------------------------------------
@pytest.mark.parametrize("column", ["num", "count", "color", "day", "note", "const"])
def test_cardinality_counts_distinct_present_values(orvo_mixed_frame, orvo_mixed_pdf, column):
    expected = orvo_mixed_pdf[column].nunique()
    assert utils.get_cardinality(orvo_mixed_frame, column) == expected
    assert utils.get_cardinality(frame=orvo_mixed_pdf, feature_name=column) == expected


@pytest.mark.parametrize("column", ["count", "color", "target", "const"])
def test_value_counts_most_frequent_first(orvo_mixed_frame, orvo_mixed_pdf, column):
    got = utils.get_value_counts(orvo_mixed_frame, column)
    expected = orvo_mixed_pdf[column].value_counts()
    assert got.iloc[:, 0].tolist() == sorted(got.iloc[:, 0], reverse=True)
    labels = [str(v) for v in expected.index] if column in ("color", "target") else list(expected.index)
    assert dict(zip(got.index, got.iloc[:, 0])) == dict(zip(labels, expected.tolist()))
    from_pandas = utils.get_value_counts(orvo_mixed_pdf, column)
    assert from_pandas.iloc[:, 0].tolist() == expected.tolist()


def test_frame_helpers(orvo_client, orvo_mixed_frame, orvo_mixed_pdf):
    assert list(utils.filter_text_features(orvo_mixed_frame)) == [c for c in orvo_mixed_pdf.columns if c != "note"]
    assert utils.fold_col_num_folds(orvo_mixed_frame, "fold") == 3
    first, second = utils.split_frame(orvo_mixed_frame, orvo_client, [0.8], seed=1)
    assert first.nrow + second.nrow == len(orvo_mixed_pdf) and first.columns == orvo_mixed_frame.columns


def test_select_rows_spreads_over_the_sorted_predictions(orvo_client):
    values = np.random.default_rng(4).permutation(np.linspace(0, 1, 21))
    frame = orvo_client.OrvoFrame(pd.DataFrame({"p": values}))
    rows = sorted(utils.select_rows(frame, 5))
    assert sorted(values[rows]) == pytest.approx([0.0, 0.25, 0.5, 0.75, 1.0])
    assert sorted(utils.select_rows(frame, 50)) == list(range(21))


@pytest.mark.parametrize("labels, n_rows, chosen", [
    (["b", "a", "c", "b", "a", "c"], 2, {"a", "c"}),  # the first and the last label in their order
    (["b", "a", None, "c"], 5, {"a", "b", "c"}),  # a missing label is never chosen
])
def test_select_rows_orders_class_labels(orvo_client, labels, n_rows, chosen):
    frame = orvo_client.OrvoFrame(pd.DataFrame({"predict": labels}))
    for predictions in (frame, pd.Series(labels)):
        rows = list(utils.select_rows(predictions, n_rows))
        assert {labels[r] for r in rows} == chosen and len(rows) == len(chosen)


# ---- formatting and the cluster ------------------------------------------------------------------
class _Config:
    float_format = "{:.3f}"


@pytest.mark.parametrize("value, text", [(0.12345, "0.123"), (2, "2.000"), (float("nan"), "NA"), ("", ""),
                                         ("n/a", "n/a"), (None, "")])
def test_format_float(value, text):
    assert utils.format_float(value, _Config()) == text


def test_job_table_has_the_training_jobs(orvo_client, orvo_binary_gbm):
    jobs = utils.get_job_table(orvo_client).set_index("name")
    duration = orvo_binary_gbm.end_time - orvo_binary_gbm.start_time
    assert jobs.loc["gbm_binary", "duration"] == pytest.approx(duration, abs=2)


def test_generated_time_is_now():
    stamp = pd.Timestamp(utils.get_generated_time())
    assert abs(pd.Timestamp.now() - stamp) < pd.Timedelta(minutes=1)
