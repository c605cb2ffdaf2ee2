"""The Orvo-3 model-tuning chapter on a grid of stand-in models, checked against scores recomputed
with scikit-learn from the models' own predictions."""
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import log_loss, roc_auc_score

from orvo_vellix.base.enums import ProblemType, TableName
from orvo_vellix.orvo3 import pellam
from orvo_vellix.orvo3.pellam import Orvo3ModelTuningInformation
from recording import as_frame, section_config

FEATURES = ["x1", "x2", "color"]


@pytest.fixture(scope="module")
def cluster():
    import orvo

    orvo.reset()
    orvo.init("http://localhost:54321")
    yield orvo
    orvo.reset()


@pytest.fixture(scope="module")
def frames(cluster):
    rng = np.random.default_rng(5)
    n = 300
    x1, x2 = rng.normal(size=n), rng.uniform(0, 4, n)
    color = rng.choice(["red", "blue"], n)
    logit = 1.2 * x1 - 0.5 * x2 + np.where(color == "red", 0.8, 0.0)
    pdf = pd.DataFrame({"x1": x1, "x2": x2, "color": color,
                        "label": np.where(rng.random(n) < 1 / (1 + np.exp(-logit)), "yes", "no")})
    out = {name: cluster.OrvoFrame(part, destination_frame=name)
           for name, part in (("train", pdf.iloc[:180]), ("valid", pdf.iloc[180:240]), ("test", pdf.iloc[240:]))}
    out["unlabelled"] = cluster.OrvoFrame(pdf.iloc[240:].drop(columns="label"), destination_frame="unlabelled")
    return out


@pytest.fixture(scope="module")
def grid(cluster, frames):
    """Two cross-validated GBMs, a GLM without cross-validation, an XGBoost model, in this order."""
    from orvo.estimators import (OrvoGeneralizedLinearEstimator, OrvoGradientBoostingEstimator,
                                 OrvoXGBoostEstimator)

    def fit(estimator):
        return estimator.train(x=FEATURES, y="label", training_frame=frames["train"],
                               validation_frame=frames["valid"])

    return [
        fit(OrvoGradientBoostingEstimator(ntrees=4, max_depth=2, seed=1, nfolds=3, model_id="gbm_small")),
        fit(OrvoGeneralizedLinearEstimator(seed=1, model_id="glm")),
        fit(OrvoGradientBoostingEstimator(ntrees=12, max_depth=3, seed=1, nfolds=3, model_id="gbm_large")),
        fit(OrvoXGBoostEstimator(ntrees=6, seed=1, model_id="xgb")),
    ]


def make_config(tmp_path, default_metric="auc", problem_type=ProblemType.BINARY):
    return section_config(tmp_path / "images", output_path=str(tmp_path / "report.md"),
                          problem_type=problem_type, response="label", default_metric=default_metric)


def recomputed(model, frame, metric):
    """The model's score on `frame`, from its predictions."""
    pdf = frame.as_data_frame()
    probability = model.predict(frame).as_data_frame()["yes"].to_numpy()
    actual = (pdf["label"] == "yes").to_numpy()
    return roc_auc_score(actual, probability) if metric == "auc" else log_loss(actual, probability)


# ---- construction ---------------------------------------------------------------------------------
def test_score_names_end_with_the_default_metric(tmp_path):
    section = Orvo3ModelTuningInformation(make_config(tmp_path, "logloss"), [], None, None)
    others = [name for name in pellam.score_function_names(ProblemType.BINARY) if name != "logloss"]
    assert section._score_names == sorted(others) + ["logloss"]


@pytest.mark.parametrize("runtime, error", [
    ({"default_metric": "r2_made_up", "problem_type": ProblemType.BINARY}, ValueError),
    ({"problem_type": ProblemType.BINARY}, KeyError),
    ({"default_metric": "auc"}, KeyError),
])
def test_construction_refuses_an_unusable_runtime(tmp_path, runtime, error):
    config = make_config(tmp_path)
    config.runtime.clear()
    config.runtime.update(runtime)
    with pytest.raises(error):
        Orvo3ModelTuningInformation(config, [], None, None)


# ---- performance tables ---------------------------------------------------------------------------
@pytest.mark.parametrize("metric, best_first", [("auc", max), ("logloss", min)])
def test_perf_tables_rank_every_split_best_model_first(tmp_path, grid, frames, metric, best_first):
    section = Orvo3ModelTuningInformation(make_config(tmp_path, metric), grid, frames["valid"], frames["test"])
    tables = section.create_perf_tables()
    assert list(tables) == ["train", "cross-validation", "valid", "test"]
    # Only the cross-validated GBMs have a cross-validation table.
    assert sorted(tables["cross-validation"]["model_id"]) == ["gbm_large", "gbm_small"]
    for split in ("train", "valid", "test"):
        table = tables[split]
        assert list(table.columns) == ["model_id"] + section._score_names
        assert table.columns[-1] == metric
        expected = {m.model_id: recomputed(m, frames[split], metric) for m in grid}
        assert dict(zip(table["model_id"], table[metric])) == pytest.approx(expected)
        ranked = sorted(expected, key=expected.get, reverse=best_first is max)
        assert table["model_id"].tolist() == ranked
        # Row labels are the gathering positions: GBMs first (the first algorithm), then GLM, XGBoost.
        assert dict(zip(table["model_id"], table.index)) == {"gbm_small": 0, "gbm_large": 1, "glm": 2, "xgb": 3}


def test_perf_by_model_type_groups_rows_by_algorithm_and_split(tmp_path, grid, frames):
    section = Orvo3ModelTuningInformation(make_config(tmp_path), grid, frames["valid"], frames["test"])
    grouping = section.perf_by_model_type()
    assert list(grouping) == ["gbm", "glm", "xgboost"]
    assert list(grouping["gbm"]) == ["train", "valid", "cross-validation", "test"]
    assert list(grouping["glm"]) == ["train", "valid", "test"]
    assert [row[0] for row in grouping["gbm"]["valid"]] == ["gbm_small", "gbm_large"]
    assert grouping["glm"]["test"][0][-1] == pytest.approx(recomputed(grid[1], frames["test"], "auc"))


def test_formatted_tables_and_overview(tmp_path, grid, frames):
    section = Orvo3ModelTuningInformation(make_config(tmp_path), grid, frames["valid"], frames["test"])
    perf = section._perf_tables
    assert list(perf) == ["train", "cross-validation", "valid", "test"]
    assert all(t.table_name == TableName.MODEL_TUNING_PERFORMANCE for t in perf.values())
    valid = as_frame(perf["valid"])
    assert valid.columns[0] == "model_id" and len(valid) == 4

    overview = section._alt_overview_perf_tables
    assert overview.table_name == TableName.MODEL_TUNING_ALTERNATIVE_MODELS_PERFORMANCE
    # The GLM and XGBoost models were not cross-validated: that column goes.
    assert overview.columns == ["model_id", "train_auc", "valid_auc", "test_auc"]
    shown = as_frame(overview).set_index("model_id")
    for model in grid:
        for split in ("train", "valid", "test"):
            expected = "{:.4f}".format(recomputed(model, frames[split], "auc"))
            assert shown.loc[model.model_id, split + "_auc"] == expected


@pytest.mark.parametrize("valid_key, test_key, splits", [
    ("unlabelled", "test", ["train", "cross-validation", "test"]),
    ("valid", "unlabelled", ["train", "cross-validation", "valid"]),
    (None, None, ["train", "cross-validation"]),
])
def test_frames_without_the_response_give_no_split(tmp_path, grid, frames, valid_key, test_key, splits):
    section = Orvo3ModelTuningInformation(make_config(tmp_path), grid, frames.get(valid_key), frames.get(test_key))
    assert list(section._perf_tables) == splits
    assert section._alt_overview_perf_tables.columns == ["model_id"] + [
        s + "_auc" for s in ("train", "valid", "test") if s in splits]


class _WithoutAuc:
    """A metrics object that has no AUC."""

    def __init__(self, metrics):
        self._metrics = metrics

    def __getattr__(self, name):
        return getattr(self._metrics, name)

    def auc(self):
        return None


class _NoValidationAuc:
    """A model whose performance on `valid` has no AUC."""

    def __init__(self, model, valid):
        self._model, self._valid = model, valid

    def __getattr__(self, name):
        return getattr(self._model, name)

    def model_performance(self, test_data):
        metrics = self._model.model_performance(test_data=test_data)
        return _WithoutAuc(metrics) if test_data is self._valid else metrics


def test_a_missing_score_sorts_last_shows_empty_and_drops_its_overview_column(tmp_path, grid, frames):
    models = list(grid)
    models[1] = _NoValidationAuc(grid[1], frames["valid"])
    for metric in ("auc", "logloss"):
        section = Orvo3ModelTuningInformation(make_config(tmp_path, metric), models, frames["valid"],
                                              frames["test"])
        table = section.create_perf_tables()["valid"]
        if metric == "auc":
            assert table["model_id"].tolist()[-1] == "glm" and np.isnan(table["auc"].tolist()[-1])
            assert as_frame(section._perf_tables["valid"])["auc"].tolist()[-1] == ""
            assert section._alt_overview_perf_tables.columns == ["model_id", "train_auc", "test_auc"]
        else:
            # Other metrics are untouched: the GLM keeps its rank by log loss.
            assert not table["logloss"].isna().any()


# ---- comparison tables of tuning rows ---------------------------------------------------------------
@pytest.fixture
def section(tmp_path):
    return Orvo3ModelTuningInformation(make_config(tmp_path, "auc"), [], None, None)


def comparison(section, rows):
    table = section.create_tuning_tables({"family": rows})["family"]
    assert table.table_name == TableName.MODEL_TUNING_TABLES
    return as_frame(table).set_index("Parameters")


@pytest.mark.parametrize("metric, scores, order", [
    # texts compare as numbers: 10.25 is above 9.50
    ("auc", ["9.50", "10.25", "0.75"], [1, 0, 2]),
    ("logloss", ["9.50", "10.25", "0.75"], [1, 0, 2]),  # largest first for a loss too
    ("auc", [0.7, None, 0.9], [2, 0, 1]),  # missing last
    ("logloss", [0.2, float("nan"), 0.5], [2, 0, 1]),
])
def test_tuning_tables_rank_models_largest_default_metric_first(tmp_path, metric, scores, order):
    section = Orvo3ModelTuningInformation(make_config(tmp_path, metric), [], None, None)
    rows = [{"depth": i, "test " + metric: score} for i, score in enumerate(scores)]
    shown = comparison(section, rows)
    assert list(shown.columns) == ["Model 1", "Model 2", "Model 3"]
    assert shown.loc["depth"].tolist() == [str(i) for i in order]
    expected = ["" if pd.isna(scores[i]) else pellam.format_float(scores[i], section._config) for i in order]
    assert shown.loc["test " + metric].tolist() == expected


def test_tuning_tables_prefer_the_test_score_of_the_exact_metric(tmp_path):
    section = Orvo3ModelTuningInformation(make_config(tmp_path, "mse", ProblemType.REGRESSION), [], None, None)
    rows = [
        {"alpha": 1, "validation mse": 1.0, "test rmse": 1.0, "test mse": 3.0},
        {"alpha": 2, "validation mse": 2.0, "test rmse": 9.0, "test mse": 1.0},
    ]
    assert section.get_default_score_col(pd.DataFrame(rows)) == "test mse"
    assert section.get_score_cols(pd.DataFrame(rows)) == ["validation mse", "test rmse", "test mse"]
    assert comparison(section, rows).loc["alpha"].tolist() == ["1", "2"]  # the larger test mse first
    # Without a test score the first column of the metric ranks.
    rows = [{"alpha": a, "validation mse": v} for a, v in ((1, 1.0), (2, 2.0))]
    assert comparison(section, rows).loc["alpha"].tolist() == ["2", "1"]
    # Without the metric the models keep their order.
    rows = [{"alpha": a, "validation rmse": v} for a, v in ((1, 1.0), (2, 2.0))]
    assert comparison(section, rows).loc["alpha"].tolist() == ["1", "2"]


def test_tuning_tables_keep_only_the_parameters_that_differ(section):
    rows = [
        {"b": 1, "same": "x", "Zeta": 1, "missing": 3, "valid auc": 0.9, "test auc": 0.8},
        {"b": 1.0, "same": "x", "Zeta": 2, "valid auc": 0.7, "test auc": 0.6},
    ]
    shown = comparison(section, rows)
    # 1 and 1.0 differ as text, "" and 3 differ; rows in character order, capitals first; scores last
    assert shown.index.tolist() == ["Zeta", "b", "missing", "valid auc", "test auc"]
    assert shown.loc["missing"].tolist() == ["3", ""]
    assert shown.loc["b"].tolist() == ["1", "1.0000"]  # 1.0 is a float


def sample(x):
    return x


@pytest.mark.parametrize("value, text", [
    (1.0, "1.0000"), (3, "3"), ([7, 3], "[7, 3]"), ((7, 3), "(7, 3)"), ("lbfgs", "lbfgs"), (None, ""),
    # a setting that is NaN (an imputer's missing_values) is a value, unlike a setting the model lacks
    (float("nan"), "nan"), (np.float32("nan"), "nan"),
    (sample, "<function sample>"), ([sample], "[<function sample>]"),
])
def test_parameter_cells_show_the_values_the_rows_held(section, value, text):
    rows = [{"p": value, "test auc": 0.9}, {"p": "other", "test auc": 0.8}, {"test auc": 0.7}]
    assert comparison(section, rows).loc["p"].tolist() == [text, "other", ""]


def test_a_single_model_keeps_every_parameter(section):
    shown = comparison(section, [{"b": 1, "a": None, "test auc": 0.5}])
    assert list(shown.columns) == ["Model 1"]
    assert shown.index.tolist() == ["a", "b", "test auc"]
    assert shown["Model 1"].tolist() == ["", "1", "0.5000"]


def test_models_alike_without_scores_give_a_header_only_table(section):
    table = section.create_tuning_tables({"family": [{"a": 1}, {"a": 1}]})["family"]
    assert table.columns == ["Parameters", "Model 1", "Model 2"] and table.rows == []
    empty = {}
    assert section.create_tuning_tables(empty) is empty and empty == {}


# ---- gridable parameters --------------------------------------------------------------------------
def test_tuning_tables_group_gridable_parameters_by_family(tmp_path, grid, frames):
    models = [grid[0], grid[1], grid[2]]  # GBM, GLM, GBM
    section = Orvo3ModelTuningInformation(make_config(tmp_path), models, None, None)
    tables = section._tuning_tables
    assert list(tables) == ["Gradient Boosting Machine", "Generalized Linear Modeling"]
    gbm = tables["Gradient Boosting Machine"]
    assert gbm.table_name == TableName.MODEL_TUNING_HYPERPARAMETERS
    shown = as_frame(gbm).set_index(gbm.columns[0])
    assert shown.shape[1] == 2  # the first and the third model, in this order
    assert shown.loc["model_id"].tolist() == ["gbm_small", "gbm_large"]
    gridable = [p["name"] for p in grid[0]._model_json["parameters"] if p["gridable"]]
    assert sorted(shown.index) == sorted(gridable + ["model_id"])
    assert shown.loc["ntrees"].tolist() == ["4", "12"]
    every = section.get_model_parms()
    assert len(as_frame(every["Gradient Boosting Machine"])) == len(grid[0]._model_json["parameters"])
    with pytest.raises(KeyError):
        section.get_model_parms("no_such_filter")


def test_a_parameter_one_model_lacks_reads_empty_in_its_family_table(tmp_path, monkeypatch):
    def model(model_id, **params):
        return SimpleNamespace(model_id=model_id, params=params, _model_json={"algo_full_name": "Forest"})

    models = [model("m1", ntrees=4, max_depth=3, sample_rate=0.5, stopping="auto"), model("m2", ntrees=12)]
    monkeypatch.setattr(pellam, "model_params_type_dict",
                        lambda m: {"gridable_dict": dict(m.params), "all_dict": dict(m.params)})
    table = Orvo3ModelTuningInformation(make_config(tmp_path), models, None, None)._tuning_tables["Forest"]
    shown = as_frame(table).set_index(table.columns[0])
    assert shown.loc["ntrees"].tolist() == ["4", "12"]
    for name, value in (("max_depth", "3"), ("sample_rate", "0.5"), ("stopping", "auto")):
        assert shown.loc[name].tolist() == [value, ""], name


@pytest.mark.parametrize("undefined", [float("nan"), np.float32("nan")])
def test_a_parameter_that_is_nan_reads_nan_unlike_one_a_model_lacks(tmp_path, monkeypatch, undefined):
    models = [SimpleNamespace(model_id=model_id, params=params, _model_json={"algo_full_name": "Forest"})
              for model_id, params in (("m1", {"ntrees": 4, "tolerance": undefined}), ("m2", {"ntrees": 12}))]
    monkeypatch.setattr(pellam, "model_params_type_dict",
                        lambda m: {"gridable_dict": dict(m.params), "all_dict": dict(m.params)})
    table = Orvo3ModelTuningInformation(make_config(tmp_path), models, None, None)._tuning_tables["Forest"]
    shown = as_frame(table).set_index(table.columns[0])
    assert shown.loc["tolerance"].tolist() == ["nan", ""]
    assert shown.loc["ntrees"].tolist() == ["4", "12"]


def test_no_alternative_models_gives_empty_members(tmp_path, frames):
    section = Orvo3ModelTuningInformation(make_config(tmp_path), [], frames["valid"], frames["test"])
    assert dict(section._tuning_tables) == {} and dict(section._perf_tables) == {}
    assert dict(section.perf_by_model_type()) == {} and dict(section.create_perf_tables()) == {}
    overview = section._alt_overview_perf_tables
    assert overview.columns == [] and overview.rows == []
    assert section._num_tuning_models == 0
    assert section._tuning_algos is None and section._target_tuning is None


@pytest.mark.parametrize("name, start", [
    ("XGBoost", "XGBoost is a supervised"),
    ("Deep Learning", "Orvo\u2019s Deep Learning"),
    ("Stacked Ensemble", "Orvo\u2019s Stacked Ensemble"),
    ("Generalized Linear Modeling", "Generalized Linear Models (GLM)"),
    ("xgboost", None),
    ("Naive Bayes", None),
    (None, None),
])
def test_alt_model_desc(name, start):
    text = Orvo3ModelTuningInformation._alt_model_desc(name)
    assert text is None if start is None else text.startswith(start)


def test_stacked_ensemble_description_is_spelled_right():
    assert "Stacked Ensemble supports" in Orvo3ModelTuningInformation._alt_model_desc(model="Stacked Ensemble")


def test_subclass_hooks_are_honoured(tmp_path, grid, frames):
    class OnlyTrain(Orvo3ModelTuningInformation):
        def perf_by_model_type(self):
            grouping = super().perf_by_model_type()
            for splits in grouping.values():
                for split in [s for s in splits if s != "train"]:
                    del splits[split]
            return grouping

    section = OnlyTrain(make_config(tmp_path), grid, frames["valid"], frames["test"])
    assert list(section._perf_tables) == ["train"]
    assert section._alt_overview_perf_tables.columns == ["model_id", "train_auc"]
