"""The Orvo-3 final-model chapter on stand-in models (binary GBM, GLM, DRF and stacked ensemble,
multinomial and regression GBMs): what templates read, checked against scikit-learn recomputations,
and the charts through the artists they leave."""
import os
from collections import OrderedDict
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import confusion_matrix, log_loss, mean_squared_error, roc_auc_score

from orvo_vellix.base.enums import ProblemType, TableName
from orvo_vellix.orvo3 import falmor, tamsel
from orvo_vellix.orvo3 import utils as orvo3_utils
from recording import Recorder, as_frame, section_config

Section = falmor.Orvo3FinalModel
KINDS = ["roc", "aucpr", "gains", "lift"]


# ---- fixtures --------------------------------------------------------------------------------------
@pytest.fixture(scope="module")
def images(tmp_path_factory):
    return str(tmp_path_factory.mktemp("images"))


def run_config(images, problem_type, response, metric, hard_asserts=False):
    return section_config(images, problem_type=problem_type, response=response, default_metric=metric,
                          frames=[], hard_asserts=hard_asserts)


@pytest.fixture(scope="module")
def frames(orvo_cluster):
    rng = np.random.default_rng(9)
    n = 320
    x1, x2 = rng.normal(size=n), rng.uniform(0, 4, n)
    p = 1 / (1 + np.exp(-(1.6 * x1 - 0.5 * (x2 - 2))))
    data = pd.DataFrame({
        "x1": x1, "x2": x2,
        "y": np.where(rng.random(n) < p, "yes", "no"),
        "kind": np.where(x1 > 0.5, "c", np.where(x2 > 2, "b", "a")),
        "amount": 2 * x1 + x2 + rng.normal(scale=0.5, size=n),
    })
    flip = rng.random(n) < 0.2
    data.loc[flip, "kind"] = rng.choice(["a", "b", "c"], flip.sum())
    parts = {"train": data.iloc[:160], "valid": data.iloc[160:220], "testset": data.iloc[220:280],
             "test": data.iloc[280:], "my set.v2": data.iloc[240:300]}
    return {name: orvo_cluster.OrvoFrame(part, destination_frame=name) for name, part in parts.items()}


def train(estimator, frames, y, valid=True, **params):
    from orvo import estimators

    model = getattr(estimators, estimator)(seed=1, **params)
    return model.train(x=["x1", "x2"], y=y, training_frame=frames["train"],
                       validation_frame=frames["valid"] if valid else None)


@pytest.fixture(scope="module")
def gbm(frames):
    return train("OrvoGradientBoostingEstimator", frames, "y", ntrees=6, max_depth=2, nfolds=3,
                 keep_cross_validation_predictions=True, monotone_constraints={"x1": 1}, model_id="fm_gbm")


@pytest.fixture(scope="module")
def glm(frames):
    return train("OrvoGeneralizedLinearEstimator", frames, "y", nfolds=3, keep_cross_validation_predictions=True,
                 model_id="fm_glm")


def build(orvo, images, model, frames, problem_type, response, metric, splits, additional=None, logger=None):
    config = run_config(images, problem_type, response, metric)
    record = tamsel.Orvo3Predictions(model, *(frames.get(s) if s in splits else None for s in ("train", "valid", "testset")),
                                     config, additional)
    return Section(orvo, config, model, record, logger or Recorder())


@pytest.fixture(scope="module")
def binary(orvo_cluster, images, frames, gbm):
    """A binary GBM with every split: training, cross-validation, validation, test and two additional
    test frames, one with the id "test"."""
    additional = [frames["test"], frames["my set.v2"]]
    return build(orvo_cluster, images, gbm, frames, ProblemType.BINARY, "y", "auc",
                 ("train", "valid", "testset"), additional)


@pytest.fixture(scope="module")
def multinomial(orvo_cluster, images, frames):
    model = train("OrvoGradientBoostingEstimator", frames, "kind", ntrees=5, max_depth=2, nfolds=3,
                  model_id="fm_multi")
    return build(orvo_cluster, images, model, frames, ProblemType.MULTINOMIAL, "kind", "logloss",
                 ("train", "valid", "testset"))


@pytest.fixture(scope="module")
def regression(orvo_cluster, images, frames):
    model = train("OrvoGradientBoostingEstimator", frames, "amount", valid=False, ntrees=5, model_id="fm_reg")
    return build(orvo_cluster, images, model, frames, ProblemType.REGRESSION, "amount", "rmse",
                 ("train", "testset"))


@pytest.fixture(scope="module")
def drf(orvo_cluster, images, frames):
    model = train("OrvoRandomForestEstimator", frames, "y", valid=False, ntrees=4, max_depth=3, model_id="fm_drf")
    return build(orvo_cluster, images, model, frames, ProblemType.BINARY, "y", "auc", ("train",))


@pytest.fixture(scope="module")
def stacked(orvo_cluster, images, frames, gbm, glm):
    from orvo.estimators import OrvoStackedEnsembleEstimator

    model = OrvoStackedEnsembleEstimator(base_models=[gbm, glm], model_id="fm_se").train(
        y="y", training_frame=frames["train"])
    return build(orvo_cluster, images, model, frames, ProblemType.BINARY, "y", "auc", ("train",))


def p_yes(model, frame):
    return model.predict(frame).as_data_frame()["yes"].to_numpy()


def actual(frame, column="y"):
    return frame.as_data_frame()[column]


# ---- charts drawn by the constructor -----------------------------------------------------------------
def test_binary_charts_cover_every_split_with_files_of_their_own(binary, images):
    plots = binary._plots
    assert list(plots) == ["scoring_history"] + KINDS
    splits = ["train", "cross_validation", "validation", "test", "test_additional_testset", "my set.v2"]
    files = set()
    for kind in KINDS:
        entry = plots[kind]
        assert list(entry["images"]) == splits
        for split in splits:
            relative = entry[split + "_relative_path"]
            name = os.path.basename(relative)
            assert relative == os.path.join("./images", name)
            assert entry["images"][split] == name[: -len(".png")]
            assert os.path.isfile(os.path.join(images, name))
            files.add(name)
    # the additional set named "test" and the one with a blank and a dot overwrite nothing
    assert len(files) == len(KINDS) * len(splits)
    assert plots["roc"]["images"]["test"] == "roc_test"
    assert plots["roc"]["details"].count("incorrect positive predictions") == 1
    assert plots["gains"]["desc"] == "Cumulative Gain" and plots["lift"]["desc"] == "Cumulative Lift"


@pytest.mark.parametrize("section, kinds", [("multinomial", ["scoring_history"]),
                                            ("regression", ["scoring_history"]),
                                            ("drf", ["scoring_history"] + KINDS),
                                            ("stacked", KINDS)])
def test_chart_kinds_per_problem(section, kinds, request):
    plots = request.getfixturevalue(section)._plots
    assert list(plots) == kinds
    if section in ("drf", "stacked"):  # training data only; an ensemble has no scoring history
        assert all(list(plots[kind]["images"]) == ["train"] for kind in KINDS)


def test_roc_and_precision_recall_charts_hold_the_curves(binary, frames, gbm, saved):
    performance = binary._predictions.test_performance
    expected_auc = round(roc_auc_score(actual(frames["testset"]) == "yes", p_yes(gbm, frames["testset"])), 4)
    assert binary.get_auc_plot(performance, "test") == "roc_test.png"
    ax = saved[-1].fig.axes[0]
    x, y = ax.get_lines()[0].get_data()
    np.testing.assert_allclose(x, performance.fprs)
    np.testing.assert_allclose(y, performance.tprs)
    assert ax.get_title() == "Test"
    assert [t.get_text() for t in ax.texts] == ["AUC: {}".format(expected_auc)]

    assert binary.get_aucpr_plot(performance, "cross_validation") == "precision_recall_curve_cross_validation.png"
    ax = saved[-1].fig.axes[0]
    scores = performance._metric_json["thresholds_and_metric_scores"]
    x, y = ax.get_lines()[0].get_data()
    np.testing.assert_allclose(x, scores["recall"])
    np.testing.assert_allclose(y, scores["precision"])
    assert ax.get_title() == "Cross_validation"


@pytest.mark.parametrize("method, column", [("get_gains_plot", "cumulative_capture_rate"),
                                            ("get_lift_plot", "cumulative_lift")])
def test_gains_and_lift_charts_hold_the_client_table(binary, saved, method, column):
    performance = binary._predictions.train_performance
    gains = performance.gains_lift().as_data_frame()
    getattr(binary, method)(performance, "train")
    x, y = saved[-1].fig.axes[0].get_lines()[0].get_data()
    np.testing.assert_allclose(x, gains["cumulative_data_fraction"])
    np.testing.assert_allclose(y, gains[column])


def test_an_auc_of_one_is_labelled_one_point_zero(binary, saved):
    performance = SimpleNamespace(tprs=[0.0, 1.0, 1.0], fprs=[0.0, 0.0, 1.0], auc=lambda: 1)
    binary.get_auc_plot(performance, "train")
    assert [t.get_text() for t in saved[-1].fig.axes[0].texts] == ["AUC: 1.0"]


def test_scoring_history_charts_the_logloss_series(binary, gbm, saved, images):
    history = gbm.score_history()
    binary.set_scoring_history_plot()
    ax = saved[-1].fig.axes[0]
    drawn = {line.get_label(): line.get_ydata() for line in ax.get_lines()}
    assert list(drawn) == ["training_logloss", "validation_logloss"]
    for name, values in drawn.items():
        np.testing.assert_allclose(values, history[name])
    np.testing.assert_allclose(ax.get_lines()[0].get_xdata(), history["number_of_trees"])
    assert ax.get_ylabel() == "logloss"
    assert binary._plots["scoring_history"]["images"] == {"validation": "scoring_history"}
    assert os.path.isfile(os.path.join(images, "scoring_history.png"))


def bare_section(history, problem_type=ProblemType.BINARY, hard_asserts=False, images=None):
    section = object.__new__(Section)
    section._model = SimpleNamespace(score_history=lambda: history)
    section._config = run_config(images, problem_type, "y", "auc", hard_asserts)
    section._logger = Recorder()
    section._plot_dict = OrderedDict()
    return section


@pytest.mark.parametrize("history, problem_type, lines, y_label", [
    (pd.DataFrame({"number_of_trees": [1, 2], "training_rmse": [3.0, 2.0], "training_mae": [2.0, 1.0]}),
     ProblemType.REGRESSION, ["training_rmse"], "rmse"),
    (pd.DataFrame({"iterations": [0, 1, 2], "objective": [0.9, 0.5, 0.4], "validation_logloss": [1, 1, 1]}),
     ProblemType.BINARY, ["objective"], "objective"),
])
def test_scoring_history_series_are_recorded_under_one_key(history, problem_type, lines, y_label, saved, tmp_path):
    section = bare_section(history, problem_type, images=str(tmp_path))
    section.set_scoring_history_plot()
    ax = saved[-1].fig.axes[0]
    assert [line.get_label() for line in ax.get_lines()] == lines
    assert ax.get_ylabel() == y_label
    # Under "validation" also when no validation series is drawn.
    assert section._plots["scoring_history"]["images"] == {"validation": "scoring_history"}


@pytest.mark.parametrize("history", [
    pd.DataFrame({"objective": [0.9, 0.5]}),                     # no "iterations"
    pd.DataFrame({"training_logloss": [0.9, 0.5]}),              # no "number_of_trees"
])
def test_an_unusable_scoring_history_gives_a_warning_and_no_entry(history, tmp_path):
    section = bare_section(history, images=str(tmp_path))
    section.set_scoring_history_plot()
    assert section._plots == {}
    assert section._logger.lines == [("warning", "Could not generate scoring history plot.")]


def unreadable_history():
    raise ConnectionError("no history")


@pytest.mark.parametrize("read, error", [
    (lambda: pd.DataFrame({"number_of_trees": [1, 2], 7: [0.5, 0.4]}), TypeError),  # a label that is not text
    (unreadable_history, ConnectionError),  # reading the history fails: the chapter still goes on
])
def test_a_failing_scoring_history_is_reported_or_raised_under_hard_asserts(tmp_path, read, error):
    section = bare_section(None, images=str(tmp_path))
    section._model = SimpleNamespace(score_history=read)
    section.set_scoring_history_plot()
    assert section._plots == {}
    level, text = section._logger.lines[0]
    assert level == "error" and text.startswith("Exception occurred when creating score history plot: ")
    section._config.hard_asserts = True
    with pytest.raises(error):
        section.set_scoring_history_plot()


def test_a_scoring_history_chart_that_fails_in_its_drawing_keeps_its_entry_and_leaves_no_file(tmp_path,
                                                                                             monkeypatch):
    from orvo_vellix.utils import kestrin

    def written_in_part(*args, **kwargs):
        with open(args[5], "wb") as file:
            file.write(b"\x89PNG\r\n\x1a\n" + bytes(20))
        raise ValueError("cannot be drawn")

    monkeypatch.setattr(kestrin, "plot_performance", written_in_part)
    section = bare_section(pd.DataFrame({"number_of_trees": [1, 2], "training_logloss": [0.9, 0.5]}),
                           images=str(tmp_path))
    section.set_scoring_history_plot()
    # shown under its title as the missing picture
    assert section._plots["scoring_history"]["images"] == {"validation": "scoring_history"}
    assert not os.path.exists(tmp_path / "scoring_history.png")
    assert [(level, text.splitlines()[0]) for level, text in section._logger.lines] == [
        ("error", "Exception occurred when creating score history plot: cannot be drawn")]
    section._config.hard_asserts = True
    with pytest.raises(ValueError, match="cannot be drawn"):
        section.set_scoring_history_plot()


def test_a_failing_chart_leaves_its_split_out_and_raises_under_hard_asserts(orvo_cluster, images, frames, gbm):
    class FailingTest(Section):
        def get_gains(self, performance):
            if performance is self._predictions.test_performance:
                raise ValueError("no gains table")
            return super().get_gains(performance)

    logger = Recorder()
    config = run_config(images, ProblemType.BINARY, "y", "auc")
    full = tamsel.Orvo3Predictions(gbm, frames["train"], None, frames["testset"], config, None)
    record = SimpleNamespace(train_performance=full.train_performance, cv_performance=None,
                             validation_performance=None, test_performance=full.test_performance,
                             additional_testsets=None)
    section = FailingTest(orvo_cluster, config, gbm, record, logger)
    assert list(section._plots["gains"]["images"]) == ["train"]
    assert list(section._plots["roc"]["images"]) == ["train", "test"]
    assert [text.splitlines()[0] for level, text in logger.lines if level == "error"] == [
        "Failed to draw the gains chart of the test data", "Failed to draw the lift chart of the test data"]
    config.hard_asserts = True
    with pytest.raises(ValueError, match="no gains table"):
        FailingTest(orvo_cluster, config, gbm, record, Recorder())


def test_without_aucpr_on_the_metrics_there_is_no_precision_recall_chart(orvo_cluster, images, frames):
    from orvo.quirks import older_client

    model = older_client(train("OrvoGradientBoostingEstimator", frames, "y", ntrees=3, model_id="fm_old"),
                         without_aucpr=True)
    section = build(orvo_cluster, images, model, frames, ProblemType.BINARY, "y", "auc", ("train",))
    assert list(section._plots) == ["scoring_history", "roc", "gains", "lift"]


# ---- confusion matrices ------------------------------------------------------------------------------
def cm_counts(value):
    frame = as_frame(value)
    return frame.iloc[:-1, 1:-2].astype(float).to_numpy()


def test_binary_confusion_matrices_agree_with_scikit_learn(binary, frames, gbm, saved):
    cms = binary._confusion_matrix
    assert list(cms) == ["validation", "cross validation", "test", "test_additional_testset", "my set.v2"]
    valid_threshold = gbm.find_threshold_by_max_metric("F1", valid=True)
    for split, frame in (("validation", "valid"), ("test", "testset"), ("test_additional_testset", "test"),
                         ("my set.v2", "my set.v2")):
        entry = cms[split]
        assert list(entry) == ["image", "cm", "info"]
        assert entry["info"][1:] == ("validation", "{:.4f}".format(valid_threshold), split)
        expected = confusion_matrix(actual(frames[frame]) == "yes", p_yes(gbm, frames[frame]) >= valid_threshold)
        np.testing.assert_array_equal(cm_counts(entry["cm"]), expected)
        assert as_frame(entry["cm"]).columns.tolist() == ["Labels", "no", "yes", "Error", "Rate"]
        assert entry["cm"].table_name == TableName.FINAL_MODEL_CONFUSION_MATRIX
        assert entry["image"].width == 140 and os.path.isfile(entry["image"].path)
    assert cms["test_additional_testset"]["info"][0] == "Additional Test (test_additional_testset) Confusion Matrix"
    assert cms["cross validation"]["info"][:2] == ("Cross-Validation Confusion Matrix", "cross-validated")
    assert len({entry["image"].path for entry in cms.values()}) == len(cms)
    # the heat maps show the counts alone, without the totals, errors and rates
    heat_maps = [s.fig.axes[0].images[0].get_array() for s in saved]
    for heat_map, entry in zip(heat_maps, cms.values()):
        np.testing.assert_array_equal(heat_map, cm_counts(entry["cm"]))


def test_multinomial_confusion_matrix_is_the_argmax_one(multinomial, frames):
    model = multinomial._model
    entry = multinomial._confusion_matrix["test"]
    assert entry["info"] == ("Test Confusion Matrix", "irrelevant", "argmax", "test")
    predicted = model.predict(frames["testset"]).as_data_frame()["predict"]
    expected = confusion_matrix(actual(frames["testset"], "kind"), predicted, labels=["a", "b", "c"])
    np.testing.assert_array_equal(cm_counts(entry["cm"]), expected)
    assert as_frame(entry["cm"])["Labels"].tolist() == ["a", "b", "c", "Total"]


def test_a_missing_threshold_shows_unavailable_and_uses_the_default_matrix(binary):
    record = binary._predictions
    performance = record.validation_performance
    stand_in = SimpleNamespace(validation_performance=performance, test_performance=None, additional_testsets=None,
                               valid_cm_threshold=lambda: {"validation": None})
    section = object.__new__(Section)
    section.__dict__.update(binary.__dict__, _predictions=stand_in, _model=SimpleNamespace(_model_json={"output": {}}))
    entry = section._confusion_matrix["validation"]
    assert entry["info"][1:3] == ("validation", "unavailable")
    default = performance.confusion_matrix().table.as_data_frame()
    np.testing.assert_array_equal(cm_counts(entry["cm"]), default.iloc[:-1, 1:-2].astype(float).to_numpy())
    assert section.format_threshold({"validation": 0.0}) == "0.0000"


# ---- score and cross-validation tables -----------------------------------------------------------------
def test_binary_score_table_agrees_with_scikit_learn(binary, frames, gbm):
    scores = as_frame(binary.get_final_model_scores()).set_index("scorer")
    assert scores.columns.tolist() == ["training", "validation", "cross validation", "test",
                                       "test_additional_testset", "my set.v2"]
    assert scores.index.tolist() == ["AUC", "LOGLOSS", "RMSE", "MSE", "F1", "ACCURACY", "MCC"]
    for column, frame in (("training", "train"), ("validation", "valid"), ("test", "testset"),
                          ("test_additional_testset", "test")):
        y, p = actual(frames[frame]) == "yes", p_yes(gbm, frames[frame])
        assert float(scores.loc["AUC", column]) == pytest.approx(roc_auc_score(y, p), abs=1e-4)
        assert float(scores.loc["LOGLOSS", column]) == pytest.approx(log_loss(y, p), abs=1e-4)
        assert float(scores.loc["MSE", column]) == pytest.approx(mean_squared_error(y, p), abs=1e-4)


@pytest.mark.parametrize("section, column, frame, response", [("multinomial", "test", "testset", "kind"),
                                                              ("regression", "test", "testset", "amount")])
def test_other_score_tables_agree_with_scikit_learn(section, column, frame, response, frames, request):
    section = request.getfixturevalue(section)
    scores = as_frame(section.get_final_model_scores()).set_index("scorer")
    assert scores.columns[0] == "training"
    predicted = section._model.predict(frames[frame]).as_data_frame()
    if response == "kind":
        expected = log_loss(actual(frames[frame], response), predicted[["a", "b", "c"]].to_numpy(), labels=["a", "b", "c"])
        assert float(scores.loc["LOGLOSS", column]) == pytest.approx(expected, abs=1e-4)
    else:
        expected = mean_squared_error(actual(frames[frame], response), predicted["predict"])
        assert float(scores.loc["RMSE", column]) == pytest.approx(np.sqrt(expected), abs=1e-4)
        assert "cross validation" not in scores.columns and "validation" not in scores.columns


def test_scores_without_training_performance_keep_the_other_columns(binary):
    record = binary._predictions
    stand_in = SimpleNamespace(train_performance=None, validation_performance=record.validation_performance,
                               test_performance=None, additional_testsets=None)
    section = object.__new__(Section)
    section.__dict__.update(binary.__dict__, _predictions=stand_in)
    scores = as_frame(section.get_final_model_scores()).set_index("scorer")
    assert scores.columns.tolist() == ["training", "validation", "cross validation"]
    assert (scores["training"] == "").all()
    assert float(scores.loc["AUC", "validation"]) == pytest.approx(record.validation_performance.auc(), abs=1e-4)


def test_metric_summary_keeps_the_metrics_the_object_answers():
    class Partial:
        def auc(self):
            return 0.75

        @property
        def rmse(self):
            raise RuntimeError("not computed")

    frame = falmor.make_metric_summary_frame(Partial(), "test", ProblemType.BINARY)
    assert frame.columns.tolist() == ["test"] and frame.index.tolist() == ["AUC"]
    assert frame.loc["AUC", "test"] == 0.75


def test_cross_validation_table_keeps_the_scored_metrics_rounded(binary, gbm):
    summary = gbm.cross_validation_metrics_summary().as_data_frame().set_index("")
    cv = binary.format_cv_perf_table()
    assert cv.columns.tolist() == ["metric", "cv mean", "std. error", "cv_1", "cv_2", "cv_3"]
    assert cv["metric"].tolist() == [n for n in summary.index if n in orvo3_utils.score_function_names(ProblemType.BINARY)]
    assert {"F1", "mcc", "auc"} <= set(cv["metric"])
    for _, row in cv.iterrows():
        source = summary.loc[row["metric"]]
        assert row["cv mean"] == round(float(source["mean"]), 4)
        assert row["cv_2"] == round(float(source["cv_2_valid"]), 4)
    tables = binary.cv_perf_dict
    assert list(tables) == [0] and tables[0].columns == cv.columns.tolist()


def test_no_cross_validation_gives_no_cv_tables(regression):
    assert regression.format_cv_perf_table() is None
    assert regression.cv_perf_dict == {}


# ---- description, parameters and coefficients ------------------------------------------------------------
def test_identity_of_the_models(binary, multinomial, regression, stacked, gbm):
    assert (binary._final_model_string, binary._final_model_type) == ("Gradient Boosting Machine", "single model")
    assert (binary._base_model_string, binary._num_ensemble_models, binary._num_folds) == (None, 0, 3)
    assert (binary._num_classes, multinomial._num_classes, regression._num_classes) == (2, 3, 0)
    assert (stacked._final_model_type, stacked._base_model_string, stacked._num_ensemble_models) == (
        "stacked ensemble", ["gbm", "glm"], 2)
    assert binary._details == {"detailed_params": ""} and binary._ensemble_txt_content == ""
    assert binary._ensemble_json == {} and binary._ensemble_json is not binary._ensemble_json
    assert binary.doc_url_varimp.url == orvo3_utils.url_varimp(None, gbm)
    assert binary.doc_shap_url.url == "https://shap.readthedocs.io/en/latest/"


def test_base_models_of_an_older_client_come_from_the_parameters(orvo_cluster, frames, gbm, glm):
    from orvo.estimators import OrvoStackedEnsembleEstimator
    from orvo.quirks import older_client

    model = OrvoStackedEnsembleEstimator(base_models=[glm, gbm], model_id="fm_se_old").train(
        y="y", training_frame=frames["train"])
    older_client(model, base_models_type_error=True)
    with pytest.raises(TypeError):
        model.base_models
    section = object.__new__(Section)
    section._model, section._orvo = model, orvo_cluster
    assert section._base_model_string == ["glm", "gbm"]


@pytest.mark.parametrize("algo, kind", [("naivebayes", "unsupervised single model"),
                                        ("isofor", "unsupervised single model"),
                                        ("kmeans", "unsupervised single model"),
                                        ("aggregator", "preprocessing single model"),
                                        ("StackedEnsemble", "single model"), ("drf", "single model")])
def test_kind_of_model(algo, kind):
    section = object.__new__(Section)
    section._model = SimpleNamespace(algo=algo)
    assert section._final_model_type == kind


def test_parameter_tables_of_a_gbm(binary, gbm):
    overview = binary._final_model_desc
    assert list(overview) == ["overview", "base_learners"] and overview["base_learners"] == {}
    rows = as_frame(overview["overview"]).set_index("Parameter")
    gridable = {p["name"] for p in gbm._model_json["parameters"] if p["gridable"]}
    dropped = {"tweedie_power", "quantile_alpha", "huber_alpha"}
    assert set(rows.index) == (gridable - dropped) | {"model_id"}
    assert rows.loc["model_id"].iloc[0] == "fm_gbm"
    appendix = as_frame(binary._final_model_appdx)
    assert appendix.columns.tolist() == ["Model Parameters (Complete List)", "Values"]
    assert {"training_frame", "validation_frame"}.isdisjoint(appendix.iloc[:, 0]) and "nfolds" in set(appendix.iloc[:, 0])
    assert as_frame(binary.monotonicity_constraints).values.tolist() == [["x1", "1"]]
    early = as_frame(binary._glm_early_stop_tbl)
    assert early.values.tolist() == [["early_stopping", "unavailable"], ["max_active_predictors", "unavailable"]]
    assert binary._is_dart_booster is None


@pytest.mark.parametrize("undefined", [float("nan"), np.float32("nan")])
def test_a_parameter_that_is_nan_reads_nan_as_in_scikit_learn_tables(binary, monkeypatch, undefined):
    types, params = orvo3_utils.model_params_type_dict, orvo3_utils.get_params_dict
    monkeypatch.setattr(orvo3_utils, "model_params_type_dict",
                        lambda model: {key: {**value, "tolerance": undefined} for key, value in types(model).items()})
    monkeypatch.setattr(orvo3_utils, "get_params_dict", lambda model: {**params(model), "early_stopping": undefined})
    overview = as_frame(binary._final_model_desc["overview"], "Parameter")
    appendix = as_frame(binary._final_model_appdx, "Model Parameters (Complete List)")
    early = as_frame(binary._glm_early_stop_tbl, "GLM Parameters")
    assert overview.loc["tolerance"].tolist() == appendix.loc["tolerance"].tolist() == ["nan"]
    assert early["Values"].tolist() == ["nan", "unavailable"]
    assert overview.loc["model_id"].tolist() == ["fm_gbm"]


def test_glm_coefficients_largest_first(images, glm):
    section = object.__new__(Section)
    section.__dict__.update(_model=glm, _orig_model_json=glm._model_json, _logger=Recorder(),
                            _config=run_config(images, ProblemType.BINARY, "y", "auc"))
    coefficients = glm._model_json["output"]["coefficients_table"].as_data_frame()
    expected = coefficients.iloc[np.argsort(-coefficients["coefficients"].abs().to_numpy(), kind="stable")]
    top, appendix = as_frame(section._glm_coef_table), as_frame(section._glm_coef_appdx)
    assert top["names"].tolist() == expected["names"].tolist()[:10]
    assert appendix["names"].tolist() == expected["names"].tolist()
    assert section._glm_coef_appdx.table_name == TableName.FINAL_MODEL_GLM_COEF_APPDX
    assert as_frame(type(section)._glm_coef_table_orvo.fget(section, num_rows=1))["names"].tolist() == expected["names"].tolist()[:1]
    assert as_frame(section._glm_early_stop_tbl).values.tolist() == [["early_stopping", "True"], ["max_active_predictors", "-1"]]
    assert section.monotonicity_constraints == {}
    assert section._glm_in_final is True


def test_non_glm_models_have_no_coefficients(binary, stacked):
    assert binary._glm_coef_table is None and binary._glm_coef_appdx is None and binary._glm_in_final is False
    assert stacked._glm_coef_table is None and stacked._glm_in_final is None


def test_a_dart_booster(frames):
    model = train("OrvoXGBoostEstimator", frames, "y", valid=False, ntrees=3, booster="dart", model_id="fm_dart")
    section = object.__new__(Section)
    section._model = model
    assert section._is_dart_booster is True


class Filtered(Section):
    """Parameter filtering with the model facts given, replaced through the hooks."""

    def __init__(self, glm, name, family=None, distribution=None):
        self._facts = (glm, name, family, distribution)

    @property
    def _glm_in_final(self):
        return self._facts[0]

    @property
    def _final_model_string(self):
        return self._facts[1]

    def glm_family(self):
        return self._facts[2]

    def gbm_distribution(self):
        return self._facts[3]


SPECIAL = ["theta", "tweedie_variance_power", "tweedie_link_power", "tweedie_power", "quantile_alpha", "huber_alpha"]


@pytest.mark.parametrize("facts, kept", [
    ((True, "GLM", "tweedie"), ["tweedie_variance_power", "tweedie_link_power", "tweedie_power", "quantile_alpha",
                                "huber_alpha"]),
    ((True, "GLM", "negativebinomial"), ["theta", "tweedie_power", "quantile_alpha", "huber_alpha"]),
    ((True, "GLM", "gaussian"), ["tweedie_power", "quantile_alpha", "huber_alpha"]),
    ((False, "Gradient Boosting Machine", None, "huber"), ["theta", "tweedie_variance_power", "tweedie_link_power",
                                                           "huber_alpha"]),
    ((False, "Gradient Boosting Machine", None, "gaussian"), ["theta", "tweedie_variance_power", "tweedie_link_power"]),
    ((None, "Stacked Ensemble", None, "huber"), SPECIAL),
])
def test_parameters_that_do_not_apply_are_dropped(facts, kept):
    params = {name: 1 for name in ["training_frame", "ntrees"] + SPECIAL + ["validation_frame", "r2_stopping"]}
    before = dict(params)
    result = Filtered(*facts).remove_dict_keys(parm_dict=params)
    assert list(result) == ["ntrees"] + kept
    assert params == before


def test_family_and_distribution_fall_back_to_the_problem_type(binary, gbm):
    assert binary.gbm_distribution() == gbm.params["distribution"]["actual"] == "bernoulli"
    assert binary.glm_family() == "binary"  # a GBM has no family
    section = object.__new__(Section)
    section.__dict__.update(binary.__dict__, _model=SimpleNamespace(params={}))
    assert section.gbm_distribution() == "binary"


def test_template_facing_tables_are_reported_and_left_empty_when_they_fail(binary):
    section = object.__new__(Section)
    logger = Recorder()
    section.__dict__.update(binary.__dict__, _model=SimpleNamespace(algo="gbm", monotone_constraints=5),
                            _logger=logger)
    assert section._final_model_desc["overview"] is None
    assert section._final_model_appdx is None and section.monotonicity_constraints == {}
    assert section.cv_perf_dict == {} and section.get_final_model_scores() is None
    assert len([level for level, _ in logger.lines if level == "error"]) == 5


class PlantedFailure(Exception):
    pass


def planted(*args, **kwargs):
    raise PlantedFailure("planted")


class FailingConstraints:
    def __bool__(self):
        return True

    items = planted


# Each chapter table or chart a template reads, the hook made to fail under it, what it leaves and what
# it reports: one failure never ends the report, unless hard_asserts asks for it.
GUARDED = [
    ("scores", lambda s: s.get_final_model_scores(), {"_score_datasets": planted}, None,
     ["Failed to build the final model's score table"]),
    ("parameters", lambda s: s._final_model_desc["overview"], {"remove_dict_keys": planted}, None,
     ["Failed to build the final model's parameter table"]),
    ("appendix", lambda s: s._final_model_appdx, {"remove_dict_keys": planted}, None,
     ["Failed to build the final model's parameter appendix"]),
    ("cross-validation", lambda s: s.cv_perf_dict, {"format_cv_perf_table": planted}, {},
     ["Failed to build the final model's cross-validation tables"]),
    ("coefficients", lambda s: s._glm_coef_table, {"_glm_coef": planted}, None,
     ["Failed to build the final model's coefficient table"]),
    ("coefficient appendix", lambda s: s._glm_coef_appdx, {"_glm_coef": planted}, None,
     ["Failed to build the final model's coefficient table"]),
    ("constraints", lambda s: s.monotonicity_constraints,
     {"_model": SimpleNamespace(monotone_constraints=FailingConstraints())}, {},
     ["Failed to build the final model's monotonicity constraints table"]),
    ("confusion matrices", lambda s: dict(s._confusion_matrix), {"get_cm_dict_values": planted}, {},
     lambda s: ["Failed to build the confusion matrix of the {} data".format(split) for split in
                ["validation", "cross validation", "test"] + list(s._predictions.additional_testsets_performance)]),
]


@pytest.mark.parametrize("read, planting, placeholder, messages", [case[1:] for case in GUARDED],
                         ids=[case[0] for case in GUARDED])
@pytest.mark.parametrize("hard_asserts", [False, True])
def test_a_failing_chapter_table_is_reported_and_left_out_or_raised_under_hard_asserts(
        binary, images, read, planting, placeholder, messages, hard_asserts):
    messages = messages(binary) if callable(messages) else messages
    hooks = {name: value for name, value in planting.items() if callable(value)}
    section = object.__new__(type("Planted", (Section,), hooks))
    logger = Recorder()
    section.__dict__.update(binary.__dict__, _logger=logger,
                            _config=run_config(images, ProblemType.BINARY, "y", "auc", hard_asserts),
                            **{name: value for name, value in planting.items() if not callable(value)})
    if hard_asserts:
        with pytest.raises(PlantedFailure):
            read(section)
        assert [text.splitlines()[0] for text in logger.errors] == messages[:1]
    else:
        assert read(section) == placeholder
        assert [text.splitlines()[0] for text in logger.errors] == messages
