"""The experiment-overview chapter of a scikit-learn report: the local machine table and the fixed
members a template reads."""
import functools
import types

import pandas as pd
import psutil
import pytest
from sklearn.linear_model import LogisticRegression

from orvo_vellix.base import context
from orvo_vellix.base.enums import ProblemType, TableName
from orvo_vellix.scikit import ebbron
from orvo_vellix.scikit.ebbron import ScikitExperimentOverview
from recording import Recorder, section_config

make_config = functools.partial(section_config, problem_type=ProblemType.BINARY, response="y",
                                default_metric="auc")


def predictions(validation_score=0.81234, test_score=0.7):
    return types.SimpleNamespace(validation_score=validation_score, test_score=test_score, default_metric="auc")


def build(config=None, validation=None, logger=None, record=None):
    train = pd.DataFrame({"a": [1, 2, 3]})
    return ScikitExperimentOverview(LogisticRegression(), config or make_config(), train, validation, train,
                                    record or predictions(), logger or Recorder())


class FakeMachine:
    """psutil's two calls, answering fixed values and counting the queries."""

    def __init__(self, cores, total):
        self.cores, self.total, self.queries = cores, total, 0

    def cpu_count(self):
        self.queries += 1
        return self.cores

    def virtual_memory(self):
        return types.SimpleNamespace(total=self.total, available=0)


@pytest.mark.parametrize("cores, total, memory", [
    (8, 17_179_869_184, "17.18 GB"),
    (16, 16_000_000_000, "16.0 GB"),
    (None, 8_589_934_592, "8.59 GB"),
])
def test_machine_table_in_decimal_gigabytes(monkeypatch, cores, total, memory):
    machine = FakeMachine(cores, total)
    monkeypatch.setattr(ebbron, "psutil", machine)
    table = build().get_system_stats_table()
    assert table.table_name == TableName.EXPERIMENT_OVERVIEW_CLUSTER_STATUS
    assert table.columns == ["CPU cores", "Memory size"]
    assert table.rows == [["" if cores is None else str(cores), memory]]
    assert memory == "{} GB".format(round(total / 1e9, 2))


def test_machine_table_describes_this_machine_and_is_taken_once_per_object(monkeypatch):
    overview = build()
    assert overview._system_stats.rows == [[str(psutil.cpu_count()),
                                            "{} GB".format(round(psutil.virtual_memory().total / 1e9, 2))]]
    machine = FakeMachine(4, 2e9)
    monkeypatch.setattr(ebbron, "psutil", machine)
    first, second = build(), build()
    assert machine.queries == 2
    assert first._system_stats is not second._system_stats
    # A later call reads the machine again and leaves the kept table alone.
    kept = first._system_stats
    assert first.cluster_status().rows == [["4", "2.0 GB"]] and first._system_stats is kept


def test_a_machine_that_cannot_be_read_leaves_no_table_but_the_chapter(monkeypatch):
    class Broken:
        def cpu_count(self):
            raise OSError("no /proc")

    monkeypatch.setattr(ebbron, "psutil", Broken())
    logger = Recorder()
    overview = build(logger=logger)
    assert overview._system_stats is None and overview.get_system_stats_table() is None
    assert any("no /proc" in text for text in logger.errors)
    with pytest.raises(OSError, match="no /proc"):
        build(config=make_config(hard_asserts=True))


def test_fixed_members():
    overview = build()
    assert isinstance(overview, context.ExperimentOverviewInterface)
    args = overview._internal_args
    assert list(args.items()) == [
        ("check_distribution_shift", True), ("valid_data_name", None), ("fold_reps", False),
        ("monotonicity_constraints", False), ("strategy", False), ("max_rows", None),
        ("only_first_fold_model", None), ("num_folds", None), ("ensemble_level", None)]
    args["strategy"] = True
    assert overview._internal_args["strategy"] is False
    assert overview._duration() == "unknown time"
    assert overview._stage_info == {"length": "unknown time", "models": 1, "expected_models": 1}
    assert overview._iteration_info["stopping_reason"] == "Algorithm finished"
    assert overview._problem_type == ProblemType.BINARY
    assert overview._orvo is None


@pytest.mark.parametrize("validation, valid_data", [(None, False), (pd.DataFrame({"a": [1]}), True)])
def test_validation_frame_and_performance_table(validation, valid_data):
    record = predictions(validation_score=None if validation is None else 0.81234)
    overview = build(validation=validation, record=record)
    assert overview._valid_data is valid_data
    table = overview.get_performance_table()
    assert table.columns == ["Dataset", "auc"]
    first = ["Validation Data not Provided", "NA"] if validation is None else ["Validation Data", "0.812"]
    assert table.rows == [first, ["Test Data", "0.7"]]


def test_constructor_takes_seven_values_by_position_or_keyword():
    config, logger, record = make_config(), Recorder(), predictions()
    train = pd.DataFrame({"a": [1]})
    model = LogisticRegression()
    by_name = ScikitExperimentOverview(model=model, config=config, train=train, validation=None, test=None,
                                       predictions=record, logger=logger)
    assert by_name._model is model and by_name._config is config and by_name._train is train
    assert by_name._predictions is record and by_name._logger is logger and by_name._test is None
    with pytest.raises(TypeError):
        ScikitExperimentOverview(model, config, train, None, None, record)
