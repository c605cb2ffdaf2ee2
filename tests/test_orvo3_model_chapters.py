"""The Orvo-3 reproducibility, validation-strategy and parameters chapters, on stand-in models (a GBM
with cross-validation and early stopping, a GLM, a stacked ensemble, a model trained with a fold
column) and on parameter mappings given directly."""
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from orvo_vellix.base.enums import ProblemType, TableName
from orvo_vellix.orvo3 import larkow, morvent, tiverne
from recording import as_frame, section_config

FEATURES = ["x", "z", "color"]


@pytest.fixture(scope="module")
def cluster(orvo_cluster):
    return orvo_cluster


@pytest.fixture(scope="module")
def pdf():
    rng = np.random.default_rng(4)
    n = 240
    x = rng.normal(size=n)
    return pd.DataFrame({"x": x, "z": rng.uniform(size=n), "color": rng.choice(["red", "blue"], n),
                         "fold": rng.integers(0, 4, n),
                         "y": np.where(rng.random(n) < 1 / (1 + np.exp(-2 * x)), "yes", "no")})


@pytest.fixture(scope="module")
def frames(cluster, pdf):
    return {name: cluster.OrvoFrame(part, destination_frame=name)
            for name, part in (("train", pdf.iloc[:150]), ("valid", pdf.iloc[150:200]), ("blend", pdf.iloc[200:]))}


@pytest.fixture(scope="module")
def models(cluster, frames):
    from orvo.estimators import (OrvoGeneralizedLinearEstimator, OrvoGradientBoostingEstimator,
                                 OrvoRandomForestEstimator, OrvoStackedEnsembleEstimator)

    train, valid = frames["train"], frames["valid"]
    out = {
        "gbm": OrvoGradientBoostingEstimator(ntrees=4, max_depth=2, seed=7, nfolds=3, sample_rate=0.8,
                                             stopping_rounds=3, score_tree_interval=2, stopping_metric="logloss",
                                             keep_cross_validation_predictions=True, model_id="gbm_cv"),
        "glm": OrvoGeneralizedLinearEstimator(seed=1, nfolds=3, fold_assignment="Modulo",
                                              keep_cross_validation_predictions=True, model_id="glm_cv"),
        "fold_gbm": OrvoGradientBoostingEstimator(ntrees=3, seed=1, model_id="gbm_fold"),
        "drf": OrvoRandomForestEstimator(ntrees=3, seed=1, stopping_rounds=2, model_id="drf_auto"),
    }
    for name, estimator in out.items():
        fold = {"fold_column": "fold"} if name == "fold_gbm" else {}
        out[name] = estimator.train(x=FEATURES, y="y", training_frame=train,
                                    validation_frame=None if name in ("fold_gbm", "drf") else valid, **fold)
    out["ensemble"] = OrvoStackedEnsembleEstimator(
        base_models=[out["gbm"], out["glm"]], model_id="se_meta",
        metalearner_params={"stopping_rounds": 3, "stopping_tolerance": 0.01, "stopping_metric": "AUC"},
    ).train(y="y", training_frame=train)
    out["blended"] = OrvoStackedEnsembleEstimator(base_models=[out["gbm"], out["glm"]], model_id="se_blend").train(
        y="y", training_frame=train, blending_frame=frames["blend"])
    return out


@pytest.fixture
def config(tmp_path):
    return section_config(tmp_path / "images", output_path=str(tmp_path / "report.md"),
                          document_reproducibility=True, problem_type=ProblemType.BINARY, response="y",
                          default_metric="auc", frames=[])


# ---- model reproducibility ------------------------------------------------------------------------
def reproducibility(cluster, config, model, frames, valid=True):
    return tiverne.Orvo3ModelReproducibility(config, cluster, model, frames["train"],
                                             frames["valid"] if valid else None, frames["blend"])


def test_reproducibility_of_a_gbm(cluster, config, models, frames):
    section = reproducibility(cluster, config, models["gbm"], frames)
    assert section.reproducible is True and section.repro_section is True
    config.document_reproducibility = False
    assert section.repro_section is False and section.reproducible is True
    for name in ("glm", "ensemble"):
        other = reproducibility(cluster, config, models[name], frames)
        assert other.reproducible is None and other.repro_section is False
    assert tiverne.Orvo3ModelReproducibility.code_example() == section.code_example() == \
        "orvo.frame(frame.key)['frames'][0]['checksum']"


def test_checksums_of_the_training_and_validation_frames(cluster, config, models, frames):
    expected = {label: cluster.frame(frames[key].key)["frames"][0]["checksum"]
                for label, key in (("training dataset", "train"), ("validation dataset", "valid"))}
    assert list(reproducibility(cluster, config, models["gbm"], frames).hash.items()) == list(expected.items())
    assert reproducibility(cluster, config, models["gbm"], frames, valid=False).hash == {
        "training dataset": expected["training dataset"]}
    no_train = tiverne.Orvo3ModelReproducibility(config, cluster, models["gbm"], None, None, None)
    assert no_train.hash is False


def test_parameter_tables_of_a_gbm(cluster, config, models, frames):
    section = reproducibility(cluster, config, models["gbm"], frames)
    params = models["gbm"].actual_params
    table = section.model_params
    assert table.table_name == TableName.MODEL_REPRODUCIBILITY_MODEL_PARAMETERS
    shown = dict(as_frame(table).values.tolist())
    assert list(shown) == [p for p in params if p not in ("training_frame", "validation_frame")]
    assert shown["model_id"] == "gbm_cv" and shown["response_column"] == "y"
    assert shown["ntrees"] == "4" and shown["weights_column"] == "None"

    early = as_frame(section.early_stopping_params)
    assert early.values.tolist() == [[name, str(params[name])] for name in params if name in (
        "score_tree_interval", "stopping_rounds", "stopping_tolerance", "stopping_metric")]
    sampling = as_frame(section.model_sampling_params)
    assert sampling.columns.tolist() == ["Model Sampling Parameter", "Value"]
    assert sampling["Model Sampling Parameter"].tolist() == [p for p in params if "sampl" in p] + ["seed"]
    assert sampling.values.tolist()[-1] == ["seed", "7"]
    assert section.sampling_enabled is True  # sample_rate 0.8


@pytest.mark.parametrize("params, reproducible, sampling", [
    ({"stopping_rounds": 0, "score_tree_interval": 0, "sample_rate": 1.0, "seed": 1}, True, False),
    ({"stopping_rounds": 3, "score_tree_interval": 0, "sample_rate": 1, "seed": 1}, False, False),
    ({"stopping_rounds": 3, "score_tree_interval": 5, "sample_rate_per_class": None, "seed": 3}, True, False),
    ({"stopping_rounds": -1, "score_tree_interval": 5, "sample_rate_per_class": [1.0, 0.5], "seed": 1}, False, True),
    ({"stopping_rounds": None, "score_tree_interval": None, "col_sample_rate": 0.7, "seed": 1}, True, True),
    ({"stopping_rounds": 0, "score_tree_interval": 0, "seed": 0.5}, True, False),  # the seed never counts
    ({"stopping_rounds": 0, "score_tree_interval": 0, "sample_rate_per_class": [1.0, 1], "seed": 1}, True, False),
])
def test_reproducibility_verdict_and_sampling_flag(cluster, config, models, frames, monkeypatch,
                                                   params, reproducible, sampling):
    monkeypatch.setattr(tiverne, "get_params_dict", lambda model: dict(params))
    section = reproducibility(cluster, config, models["gbm"], frames)
    assert section.reproducible is reproducible and section.sampling_enabled is sampling
    assert as_frame(section.model_sampling_params)["Model Sampling Parameter"].tolist()[-1] == "seed"


def test_parameter_values_read_as_python_writes_them_with_secrets_masked(cluster, config, models, frames,
                                                                        monkeypatch):
    params = {"ntrees": 50, "rate": 1.0, "none": None, "hidden": [10, 20], "sample_rate_per_class": [1.0, 0.5],
              "api_key": "k-123", "export_path": "https://user:pw@store.example/models", "seed": 7}
    monkeypatch.setattr(tiverne, "get_params_dict", lambda model: dict(params))
    section = reproducibility(cluster, config, models["gbm"], frames)
    shown = dict(as_frame(section.model_params).values.tolist())
    expected = {name: str(value) for name, value in params.items()}
    expected.update(api_key="***", export_path="https://store.example/models")
    assert shown == expected
    assert shown["hidden"] == "[10, 20]" and shown["none"] == "None" and shown["rate"] == "1.0"
    sampling = as_frame(section.model_sampling_params).values.tolist()
    assert sampling == [["sample_rate_per_class", "[1.0, 0.5]"], ["seed", "7"]]


def test_sampling_flag_judges_the_shown_sampling_parameters(cluster, config, models, frames):
    class Shown(tiverne.Orvo3ModelReproducibility):
        rows = []

        def _model_sampling_params(self):
            return pd.DataFrame(self.rows, columns=["Model Sampling Parameter", "Value"])

    section = Shown(config, cluster, models["gbm"], frames["train"], None, None)  # its own sample_rate is 0.8
    for rows, sampling in [([["sample_rate", "0.8"], ["seed", "7"]], True),
                           ([["sample_rate", "1.0"], ["seed", "0.5"]], False),
                           ([["col_sample_rate", "None"], ["seed", "7"]], False)]:
        Shown.rows = rows
        assert section.sampling_enabled is sampling


@pytest.mark.parametrize("leader, sizes, kind", [(0, 1, "single-node"), (1, 3, "multi-node")])
def test_cluster_layout(cluster, config, models, frames, leader, sizes, kind):
    nodes = [cluster.cloud_node(i, cpus_allowed=2 + i) for i in range(sizes)]
    cluster.set_cloud(nodes=nodes, node_idx=leader)
    cluster.cluster()._fill_from_orvocluster(cluster.api("GET /3/Cloud"))
    try:
        section = reproducibility(cluster, config, models["gbm"], frames)
        assert section.cluster_type == kind
        configuration = section.cluster_configuration
        assert configuration.table_name == TableName.MODEL_REPRODUCIBILITY_CLUSTER_CONFIGURATION
        assert as_frame(configuration).values.tolist() == [["Total Nodes", str(sizes)],
                                                            ["Total Allowed Cores", str(sum(n["cpus_allowed"] for n in nodes))]]
        order = as_frame(section.node_order)
        assert order.columns.tolist() == ["Node Index", "Cluster Leader", "Node IP"]
        assert order["Cluster Leader"].tolist() == [str(i == leader) for i in range(sizes)]
        assert order["Node IP"].tolist() == [n["ip_port"] for n in nodes]
    finally:
        cluster._state["cloud"] = {}
        cluster.cluster()._fill_from_orvocluster(cluster.api("GET /3/Cloud"))


# ---- validation strategy --------------------------------------------------------------------------
def strategy(cluster, config, model, frames, valid=None):
    return morvent.Orvo3ValidStrat(cluster, model, frames["train"], valid, config).valid_strat


def test_gbm_with_folds_and_early_stopping(cluster, config, models, frames):
    result = strategy(cluster, config, models["gbm"], frames, frames["valid"])
    assert list(result)[:7] == ["nfolds", "fold_assignment", "fold_column", "valid_used", "blending_frame",
                                "method", "frame"]
    assert result["nfolds"] == 3 and result["method"] == "n_folds" and result["frame"] is None
    assert "shape" not in result and result["fold_assignment"] == "random splits"
    assert result["early_stopping"] is True and result["stopping_rounds"] == 3
    assert result["stopping_tolerance"] == pytest.approx(0.001) and result["stopping_metric"] == "logloss"
    assert (result["ineq_str"], result["ineq_sign"]) == ("is greater than or equal to", "+")


def test_fold_column_counts_its_folds(cluster, config, models, frames, pdf):
    result = strategy(cluster, config, models["fold_gbm"], frames)
    assert result["method"] == "n_folds" and result["fold_column"] == "fold"
    assert result["fold_assignment"] == "splits the model developer specified with 'fold_column' set to 'fold'"
    assert result["nfolds"] == pdf["fold"].iloc[:150].nunique()
    assert result["early_stopping"] is False and result["ineq_str"] is None and "stopping_rounds" not in result


def test_glm_reports_its_own_early_stopping(cluster, config, models, frames):
    result = strategy(cluster, config, models["glm"], frames)
    assert result["fold_assignment"] == "module-based splits" and result["early_stopping"] is True
    assert "ineq_str" not in result and "stopping_rounds" not in result


def test_drf_with_the_automatic_metric(cluster, config, models, frames):
    result = strategy(cluster, config, models["drf"], frames)
    assert result["method"] == "not_n_folds" and result["frame"] == "the original training dataset"
    assert result["shape"] == frames["train"].shape and result["fold_assignment"] == "random splits"  # "AUTO"
    assert result["stopping_metric"] == "'auto' (default binary metric)"
    assert result["ineq_sign"] == "+/-" and result["ineq_str"] == "doesn't show improvement compared to"


def test_stacked_ensembles(cluster, config, models, frames):
    result = strategy(cluster, config, models["ensemble"], frames)
    # The metalearner stops early after 3 rounds: the text agrees with its rounds.
    assert (result["stopping_rounds"], result["stopping_tolerance"], result["stopping_metric"]) == (3, 0.01, "AUC")
    assert result["early_stopping"] is True and result["ineq_sign"] == "-"  # "AUC" improves upwards
    assert result["nfolds"] == 0 and result["fold_assignment"] is None and result["fold_column"] is None

    blended = strategy(cluster, config, models["blended"], frames)
    assert blended["early_stopping"] is False and "stopping_rounds" not in blended and "ineq_str" not in blended
    assert blended["frame"] == "a blending frame dataset" and blended["shape"] == frames["blend"].shape


def test_a_blending_frame_gone_from_the_cluster_is_not_used(cluster, config, models, frames, pdf):
    key = models["blended"].actual_params["blending_frame"]["name"]
    cluster.remove(key)
    try:
        result = strategy(cluster, config, models["blended"], frames)
        assert result["frame"] == "the original training dataset" and result["shape"] == frames["train"].shape
    finally:
        frames["blend"] = cluster.OrvoFrame(pdf.iloc[200:], destination_frame="blend")


def fake_model(algo, params, stopping_rounds=None, category="Regression", validation_metrics=None):
    return SimpleNamespace(algo=algo, stopping_rounds=stopping_rounds, params=params,
                           _model_json={"output": {"model_category": category,
                                                   "validation_metrics": validation_metrics}})


@pytest.mark.parametrize("algo, params, member, expected", [
    ("drf", {"stopping_rounds": 2, "stopping_metric": "mse"}, 5, {"stopping_rounds": 5, "ineq_sign": "+"}),
    ("xgboost", {"stopping_rounds": 5, "stopping_metric": "AUC"}, 2, {"stopping_rounds": 5, "ineq_sign": "-"}),
    ("deeplearning", {"stopping_rounds": None, "stopping_metric": "AUTO"}, None,
     {"early_stopping": False, "ineq_sign": None}),
    ("gbm", {"stopping_rounds": 1, "stopping_metric": "AUTO"}, None,
     {"stopping_metric": "'auto' (default regression metric)", "ineq_sign": "+/-"}),
    ("kmeans", {"nfolds": None}, None, {"nfolds": 0, "method": "not_n_folds"}),
    ("gbm", {"nfolds": 4, "fold_assignment": "Stratified", "stopping_rounds": 0}, None,
     {"fold_assignment": "target-based stratified splits"}),
    ("gbm", {"nfolds": 4, "fold_assignment": None, "stopping_rounds": 0}, None, {"fold_assignment": "random splits"}),
])
def test_validation_strategy_cases(cluster, config, frames, monkeypatch, algo, params, member, expected):
    monkeypatch.setattr(morvent, "get_params_dict", lambda model: dict(model.params))
    result = strategy(cluster, config, fake_model(algo, params, member), frames)
    assert {key: result.get(key, "absent") for key in expected} == expected
    if algo == "kmeans":
        assert "early_stopping" not in result


def test_validation_frame_without_its_frame_is_unavailable(cluster, config, frames, monkeypatch):
    monkeypatch.setattr(morvent, "get_params_dict", lambda model: dict(model.params))
    model = fake_model("glm", {"early_stopping": None}, validation_metrics=object())
    result = strategy(cluster, config, model, frames)
    assert result["frame"] == "a validation dataset" and result["shape"] == "Unavailable"
    assert result["early_stopping"] is None


# ---- parameters -----------------------------------------------------------------------------------
def test_user_defined_parameters_of_a_stacked_ensemble(config, models):
    model = models["ensemble"]
    params = model.actual_params
    table = larkow.Orvo3ParametersInformation(model, config).get_user_defined_parameters()
    assert table.table_name == TableName.PARAMETER_INFO_USER_DEFINED
    shown = as_frame(table)
    assert shown.columns.tolist() == ["Parameter Name", "Parameter Value"]
    values = dict(shown.values.tolist())
    assert list(values) == [p for p in params if p not in ("training_frame", "validation_frame")]
    assert values["model_id"] == "se_meta" and values["response_column"] == "y"
    assert values["base_models"] == "gbm_cv, glm_cv"
    assert values["metalearner_params"] == params["metalearner_params"]  # the JSON text as given


def test_user_defined_parameters_show_every_type_and_leave_the_mapping_alone(config, monkeypatch):
    params = {"ntrees": 50, "rate": 0.5, "flag": True, "none": None, "hidden": [10, 20], "one": [3], "empty": [],
              "pair": (1, 2), "training_frame": {"name": "train"}, "fold_column": {"column_name": "fold"}}
    original = {key: value for key, value in params.items()}
    monkeypatch.setattr(larkow, "get_params_dict", lambda model: params)
    shown = as_frame(larkow.Orvo3ParametersInformation(None, config).get_user_defined_parameters())
    assert shown.values.tolist() == [["ntrees", "50"], ["rate", "0.5"], ["flag", "True"], ["none", "None"],
                                     ["hidden", "10, 20"], ["one", "3"], ["empty", ""], ["pair", "(1, 2)"],
                                     ["fold_column", "fold"]]
    assert params == original


@pytest.mark.parametrize("problem_type, classification", [
    (ProblemType.BINARY, True), (ProblemType.MULTINOMIAL, True), (ProblemType.REGRESSION, False), (None, "absent")])
def test_parameter_settings(config, problem_type, classification):
    config.runtime.update(problem_type=problem_type, response=None)
    section = larkow.Orvo3ParametersInformation(model=None, config=config)
    settings = section._params
    assert settings.get("is_classification", "absent") == classification
    assert list(settings)[:9] == ["time_unit", "num_gap_periods", "num_prediction_periods", "time_col", "target_col",
                                  "accuracy", "time", "interpretability", "config_overrides"]
    assert settings["target_col"] is None and section._time_series_recipe is False
    section._config_overrides["time_series_recipe"] = True
    assert section._config_overrides == {"time_series_recipe": False}
    assert section.get_config_overrides_table() == section.get_internal_parameters_table() == {
        "col_labels": "", "tbl_contents": ""}
