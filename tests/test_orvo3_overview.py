"""The Orvo-3 cluster-status table, experiment overview, experiment record and version chapter, on a
stand-in cluster whose connection URL and proxy carry a user and password."""
import sys
import time
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import roc_auc_score

from orvo_vellix.base.enums import ProblemType, TableName
from orvo_vellix.orvo3 import jorlen, nolvan, ostrin, tamsel
from recording import Recorder, as_frame, section_config

SECRETS = ("admin", "s3cret", "proxyuser", "pr0xy")
URL = "http://admin:s3cret@localhost:54321/cluster?token=abc"
PROXY = "http://proxyuser:pr0xy@proxy.example:3128"


@pytest.fixture(scope="module")
def cluster(orvo_cluster):
    orvo_cluster.init(URL, proxy=PROXY)
    return orvo_cluster


@pytest.fixture(scope="module")
def frames(cluster):
    rng = np.random.default_rng(2)
    n = 200
    x = rng.normal(size=n)
    pdf = pd.DataFrame({"x": x, "z": rng.uniform(size=n),
                        "y": np.where(rng.random(n) < 1 / (1 + np.exp(-2 * x)), "yes", "no")})
    return {name: cluster.OrvoFrame(part, destination_frame=name)
            for name, part in (("train", pdf.iloc[:120]), ("valid", pdf.iloc[120:160]), ("test", pdf.iloc[160:]))}


@pytest.fixture(scope="module")
def gbm(cluster, frames):
    from orvo.estimators import OrvoGradientBoostingEstimator

    return OrvoGradientBoostingEstimator(ntrees=5, max_depth=2, seed=1, model_id="overview_gbm").train(
        x=["x", "z"], y="y", training_frame=frames["train"], validation_frame=frames["valid"])


@pytest.fixture
def config(tmp_path):
    return section_config(tmp_path / "images", output_path=str(tmp_path / "report.md"),
                          problem_type=ProblemType.BINARY, response="y", default_metric="auc", frames=[])


@pytest.fixture
def fresh_cloud(cluster):
    """The cluster reply goes back to the stand-in's own after the test."""
    yield cluster
    cluster._state["cloud"] = {}
    cluster.cluster()._fill_from_orvocluster(cluster.api("GET /3/Cloud"))


def status(orvo):
    return dict(ostrin.cluster_status_df(orvo).itertuples(index=False, name=None))


# ---- cluster status -------------------------------------------------------------------------------
@pytest.mark.parametrize("healthy, suffix", [
    ([True, True], ", healthy"),
    ([True, False, True], ", 1 nodes are not healthy"),
    ([False, False, True], ", 2 nodes are not healthy"),
    ([], ", healthy"),
])
def test_cluster_status_sums_the_nodes_and_counts_the_unhealthy(fresh_cloud, healthy, suffix):
    cpus, allowed, free = [8, 4, 2][:len(healthy)], [6, 4, 1][:len(healthy)], [2**30, 2**31, 2**32][:len(healthy)]
    nodes = [fresh_cloud.cloud_node(i, healthy=h, num_cpus=c, cpus_allowed=a, free_mem=f)
             for i, (h, c, a, f) in enumerate(zip(healthy, cpus, allowed, free))]
    fresh_cloud.set_cloud(nodes=nodes, locked=False, api_extensions=["Amazon S3", "XGBoost"], build_too_old=False)
    fresh_cloud.cluster()._retrieved_at = 0  # stale: the next table asks the cluster again
    table = ostrin.cluster_status_df(fresh_cloud)
    assert table.columns.tolist() == ["Attribute", "Value"] and table.index.tolist() == list(range(16))
    rows = dict(table.itertuples(index=False, name=None))
    assert rows["Orvo cluster total nodes:"] == len(healthy)
    assert rows["Orvo cluster total cores:"] == str(sum(cpus))
    assert rows["Orvo cluster allowed cores:"] == str(sum(allowed))
    assert rows["Orvo cluster free memory:"] == fresh_cloud.utils.shared_utils.get_human_readable_bytes(sum(free))
    assert rows["Orvo cluster status:"] == "accepting new members" + suffix
    assert rows["Orvo API Extensions:"] == "Amazon S3, XGBoost"
    assert rows["Orvo cluster version age:"] == "1 month "
    assert rows["Python version:"] == "{}.{}.{} {}".format(*sys.version_info[:4])


def test_cluster_status_refreshes_only_stale_information(fresh_cloud):
    requests = fresh_cloud.connection().requests
    info = fresh_cloud.cluster()
    fresh_cloud.set_cloud(locked=True, build_too_old=True, api_extensions=[])
    info._fill_from_orvocluster(fresh_cloud.api("GET /3/Cloud"))
    info._retrieved_at = time.time() + 60  # fresh
    asked = len(requests)
    rows = status(fresh_cloud)
    assert len(requests) == asked
    assert rows["Orvo cluster status:"].startswith("locked")
    assert rows["Orvo cluster version age:"] == "1 month !!!" and rows["Orvo API Extensions:"] == ""

    fresh_cloud.set_cloud(locked=False)
    info._retrieved_at = time.time() - 10 * info.REFRESH_INTERVAL
    rows = status(fresh_cloud)
    assert requests[asked:] == ["GET /3/Cloud"]
    assert rows["Orvo cluster status:"].startswith("accepting new members")

    info._retrieved_at = None  # never retrieved counts as stale
    status(fresh_cloud)
    assert requests[asked:] == ["GET /3/Cloud"] * 2


def test_cluster_address_shows_scheme_host_and_port_only(cluster, config):
    rows = status(cluster)
    assert rows["Orvo connection url:"] == "http://localhost:54321"
    assert rows["Orvo connection proxy:"] == "http://proxy.example:3128"
    table = ostrin.cluster_status(cluster, config)
    assert table.table_name == TableName.EXPERIMENT_OVERVIEW_CLUSTER_STATUS
    text = str(table)
    assert "localhost:54321" in text and not any(secret in text for secret in SECRETS)


@pytest.mark.parametrize("address, shown", [
    (None, None),
    ("https://u:p@[::1]:8443/x", "https://[::1]:8443"),
    ("u:p@proxy:3128", "proxy:3128"),
    ("file:///var/cluster", "file:///var/cluster"),
])
def test_other_proxy_forms_lose_their_user_part(cluster, monkeypatch, address, shown):
    monkeypatch.setattr(cluster.connection(), "proxy", address)
    assert status(cluster)["Orvo connection proxy:"] == shown


# ---- experiment overview --------------------------------------------------------------------------
@pytest.fixture
def record(gbm, frames, config):
    return tamsel.Orvo3Predictions(gbm, frames["train"], frames["valid"], frames["test"], config, [])


def overview(cluster, model, config, record, validation=None, logger=None):
    return ostrin.Orvo3ExperimentOverview(cluster, model, config, None, validation, None, record,
                                          logger or Recorder())


def test_overview_takes_the_cluster_status_once(cluster, gbm, config, record):
    requests = cluster.connection().requests
    cluster.cluster()._retrieved_at = 0
    asked = len(requests)
    section = overview(cluster, gbm, config, record)
    assert requests[asked:] == ["GET /3/Cloud"]
    assert section.get_system_stats_table() is section._system_stats is section._cluster_status
    assert len(requests) == asked + 1
    assert as_frame(section._system_stats)["Attribute"].tolist() == ostrin.cluster_status_df(cluster)[
        "Attribute"].tolist()


def test_performance_table_shows_the_records_scores(cluster, gbm, frames, config, record):
    table = overview(cluster, gbm, config, record).get_performance_table()
    assert table.table_name == TableName.EXPERIMENT_OVERVIEW_PERFORMANCE
    shown = as_frame(table)
    probability = gbm.predict(frames["valid"]).as_data_frame()["yes"]
    expected = roc_auc_score(frames["valid"].as_data_frame()["y"] == "yes", probability)
    assert shown.columns.tolist() == ["Dataset", "auc"]
    assert shown.values.tolist()[0] == ["Validation Data", str(round(expected, 3))]


@pytest.mark.parametrize("validation_score, test_score, rows", [
    (None, 2 / 3, [["Validation Data not Provided", "NA"], ["Test Data", "0.667"]]),
    (0.5, None, [["Validation Data", "0.5"], ["Test Data", "NA"]]),
])
def test_performance_table_without_a_score(cluster, gbm, config, validation_score, test_score, rows):
    fake = SimpleNamespace(validation_score=validation_score, test_score=test_score, default_metric="logloss")
    shown = as_frame(overview(cluster, gbm, config, fake).get_performance_table())
    assert shown.columns.tolist() == ["Dataset", "logloss"] and shown.values.tolist() == rows


def test_duration_from_the_models_own_times(cluster, config, record):
    logger = Recorder()
    model = SimpleNamespace(end_time=1_500_000, start_time=1_000_000, model_id="m")
    section = overview(cluster, model, config, record, logger=logger)
    assert section._duration() == 500.0 and section._stage_info["length"] == 500.0
    assert section._experiment_duration == ostrin.format_time(500.0)
    assert logger.texts() == []


def test_duration_from_the_job_table(cluster, config, record):
    cluster.record_job("Gradient Boosting Machine", "timeless", 12_345)
    logger = Recorder()
    section = overview(cluster, SimpleNamespace(end_time=0, start_time=0, model_id="timeless"), config, record,
                       logger=logger)
    assert section._duration() == pytest.approx(12.345)
    assert logger.texts() == ["Model does not contain *end_time* or *start_time*, using job *duration* instead"]


def test_unknown_duration_warns_without_secrets(cluster, config, record, monkeypatch):
    def failing(orvo):
        raise RuntimeError("cannot reach {}/3/Jobs".format(URL))

    monkeypatch.setattr(ostrin, "get_job_table", failing)
    logger = Recorder()
    section = overview(cluster, SimpleNamespace(end_time=None, start_time=5, model_id="m"), config, record,
                       logger=logger)
    assert section._stage_info == {"length": "unknown time", "models": 1, "expected_models": 1}
    assert section._experiment_duration == ostrin.format_time("unknown time")
    assert len(logger.texts()) == 4  # both warnings, on each of the two reads
    assert logger.texts()[1].startswith("Getting job *end_time* failed with: cannot reach http://localhost:54321")
    assert logger.texts()[1].endswith("\nDuration time unknown")
    assert not any(secret in text for text in logger.texts() for secret in SECRETS)


def test_fixed_members(cluster, gbm, frames, config, record):
    section = overview(cluster, gbm, config, record, validation=frames["valid"])
    assert section._valid_data is True and overview(cluster, gbm, config, record)._valid_data is False
    assert section._problem_type is ProblemType.BINARY
    assert section._iteration_info == {"actual_num_iterations": 1, "expected_num_iterations": 1,
                                       "stopping_reason": "Algorithm finished"}
    assert list(section._internal_args.items()) == [
        ("check_distribution_shift", True), ("fold_reps", False), ("monotonicity_constraints", False),
        ("strategy", False), ("max_rows", None), ("only_first_fold_model", None), ("num_folds", None),
        ("ensemble_level", None)]
    assert section._duration() == pytest.approx((gbm.end_time - gbm.start_time) / 1000)


def test_subclass_replaces_the_cluster_status(gbm, config, record):
    class Local(ostrin.Orvo3ExperimentOverview):
        def cluster_status(self):
            return "local machine"

    section = Local(None, gbm, config, None, None, None, record, Recorder())
    assert section.get_system_stats_table() == "local machine"


# ---- experiment record and versions ---------------------------------------------------------------
@pytest.mark.parametrize("test, valid", [(None, pd.Series([], dtype=float)), (0, None), (False, None),
                                         (None, None)])
def test_experiment_record_flags_each_dataset_by_identity(test, valid):
    record = SimpleNamespace(test_score=None, test_predictions=test, validation_predictions=valid)
    experiment = nolvan.Orvo3Experiment(predictions=record)
    for flag, predictions in ((experiment.test_predictions_path, test), (experiment.valid_predictions_path, valid)):
        assert flag is True if predictions is not None else flag == ""
    assert experiment.test_score is None


def test_experiment_record_reads_the_record_at_each_access(record):
    experiment = nolvan.Orvo3Experiment(record)
    assert experiment.test_score == record.test_score and experiment.test_predictions_path is True
    record.test_predictions = None
    assert experiment.test_predictions_path == ""


def test_version_table_shows_the_version_read_at_construction(cluster, config, monkeypatch):
    version = cluster.__version__
    versions = jorlen.Orvo3VersionInfo(cluster, config)
    monkeypatch.setattr(cluster, "__version__", "9.9")
    table = versions.version_info
    assert table.table_name == TableName.EXPERIMENT_OVERVIEW_VERSION
    assert as_frame(table).values.tolist() == [["Orvo-3", version]]
    assert table.columns == ["Package", "Version Number"]
    assert versions.package_name == "Orvo-3"


def test_a_refused_connection_is_reported_without_secrets(orvo_client, monkeypatch):
    import orvo_vellix
    from orvo_vellix import calder

    monkeypatch.setattr(orvo_vellix, "render_vellix", lambda **kwargs: pytest.fail("nothing is rendered"))
    monkeypatch.setattr(sys, "stdout", sys.stdout)  # the runner sends output to standard error
    orvo_client.refuse_connections("Connection refused")
    with pytest.raises(ValueError) as failed:
        calder.calder(URL, None, "m", None, None, None, [], [], "{}")
    text = str(failed.value)
    assert "Connection refused" in text and "localhost:54321" in text
    assert not any(secret in text for secret in ("s3cret", "admin:"))
    # The client's own error names the URL as given: it is kept as the cause only with the secret removed.
    cause = str(failed.value.__cause__)
    assert "OrvoConnectionError" in cause and "Connection refused" in cause and "s3cret" not in cause
