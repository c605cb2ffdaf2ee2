"""The whole report of an Orvo-3 model, through the runner and the package's render entry, on the
stand-in cluster with the default templates: what the reader finds, and what is left behind."""
import json
import os

import docx
import numpy as np
import pandas as pd
import pytest

import orvo_vellix
from orvo_vellix import Config, calder

TEMPLATES = os.path.join(os.path.dirname(os.path.realpath(orvo_vellix.__file__)), "templates")


@pytest.fixture(scope="module")
def cluster(orvo_cluster):
    rng = np.random.default_rng(3)
    n = 300
    frame = pd.DataFrame({"x1": rng.normal(size=n), "x2": rng.uniform(0, 10, n), "cat": rng.choice(list("abc"), n)})
    frame["label"] = np.where(frame.x1 + 0.2 * frame.x2 + rng.normal(size=n) > 1, "yes", "no")
    frames = {name: orvo_cluster.OrvoFrame(part.reset_index(drop=True), destination_frame=name)
              for name, part in (("train", frame.iloc[:180]), ("valid", frame.iloc[180:240]),
                                 ("test", frame.iloc[240:]))}
    model = orvo_cluster.estimators.OrvoGradientBoostingEstimator(ntrees=10, model_id="gbm", seed=1)
    model.train(x=["x1", "x2", "cat"], y="label", training_frame=frames["train"], validation_frame=frames["valid"])
    alternative = orvo_cluster.estimators.OrvoRandomForestEstimator(ntrees=5, model_id="drf", seed=1)
    alternative.train(x=["x1", "x2", "cat"], y="label", training_frame=frames["train"])
    return orvo_cluster


@pytest.mark.parametrize("main", ["main.md", "main.docx"])
def test_runner_renders_the_whole_report_and_leaves_the_cluster_as_it_was(tmp_path, cluster, main, monkeypatch,
                                                                         caplog):
    from orvo_vellix.utils import utils

    before = sorted(cluster.ls()["key"])
    out = tmp_path / ("report." + main.split(".")[1])
    progress = tmp_path / "progress.json"
    written = []
    real_write_progress = utils.write_progress
    # Each write with the step logged last before it.
    monkeypatch.setattr(utils, "write_progress", lambda path, fraction, status: written.append(
        (fraction, caplog.messages[-1] if caplog.messages else "")) or real_write_progress(path, fraction, status))
    caplog.set_level("INFO", logger="orvo_vellix")
    # The Markdown report is asked for by the output's ending alone, with the run's own scratch folder.
    settings = {} if main == "main.md" else dict(template_path=os.path.join(TEMPLATES, main),
                                                 images_dir=str(tmp_path / "images"))
    config = Config(output_path=str(out), progress_file_path=str(progress), **settings)
    calder.calder("http://localhost:54321", None, "gbm", "train", "valid", "test", [], ["drf"], config.serialize())

    # Progress moves while the data chapter detects shift, column by column, and never goes back.
    fractions = [fraction for fraction, _ in written]
    assert fractions == sorted(fractions) and fractions[-1] == 1.0
    assert any(0 < fraction < 0.5 and step.startswith("Detecting distribution shift of column")
               for fraction, step in written)
    assert "Detecting distribution shift of column 'x2' between training and validation" in caplog.messages

    if main == "main.md":
        text = out.read_text(encoding="utf-8")
    else:
        text = "\n".join(p.text for p in docx.Document(str(out)).paragraphs)
    for marker in ["Experiment overview", "This report documents a binary model built with Orvo-3",
                   "Data", "Validation strategy", "Parameters", "Final model", "Gradient Boosting Machine",
                   "Confusion matrices", "Feature importance", "Partial dependence", "Prediction statistics",
                   "Population stability index", "Alternative models", "Software versions"]:
        assert marker in text, marker
    assert "None" not in text.replace("None |", "").replace("| None", "")
    if main == "main.md":
        # The scoring history is shown from its record, without a dataset caption.
        history = text.split("#### Scoring History", 1)[1].split("####", 1)[0]
        assert "scoring_history" in history and " data:" not in history
    assert json.loads(progress.read_text()) == {"progress": 1.0, "status": "SUCCESS"}
    assert not (tmp_path / "images").exists()
    assert sorted(cluster.ls()["key"]) == before  # the prediction frames of the run are gone


def test_failed_run_removes_its_prediction_frames(tmp_path, cluster, monkeypatch):
    from orvo_vellix.orvo3 import tamsel

    before = sorted(cluster.keyed_frames())
    created = []
    real = tamsel.Orvo3Predictions

    def recording(*args):
        record = real(*args)
        created.extend(frame.frame_id for frame in args[4].runtime["frames"])
        raise RuntimeError("chapter failed")

    monkeypatch.setattr(tamsel, "Orvo3Predictions", recording)
    config = Config(output_path=str(tmp_path / "r.md"), images_dir=str(tmp_path / "images"),
                    template_path=os.path.join(TEMPLATES, "main.md"))
    with pytest.raises(RuntimeError, match="chapter failed"):
        orvo_vellix.render_vellix(orvo=cluster, config=config, model=cluster.get_model("gbm"),
                                  train=cluster.get_frame("train"), valid=cluster.get_frame("valid"),
                                  test=cluster.get_frame("test"))
    assert created and not set(created) & set(cluster.keyed_frames())
    assert sorted(cluster.keyed_frames()) == before
    assert not (tmp_path / "images").exists()


def test_frames_without_rows_are_refused_for_training_and_left_out_for_testing(tmp_path, cluster, monkeypatch,
                                                                                 caplog):
    from orvo_vellix.orvo3 import tamsel

    class Built(Exception):
        """Ends the run once the first chapter has seen its frames."""

    seen = []

    def predictions(model, train, valid, test, config, additional):
        seen.append((train, valid, test, list(additional)))
        raise Built()

    monkeypatch.setattr(tamsel, "Orvo3Predictions", predictions)
    empty = cluster.OrvoFrame(cluster.get_frame("test").as_data_frame().iloc[:0], destination_frame="no_rows")
    config = Config(output_path=str(tmp_path / "r.md"), progress_file_path=str(tmp_path / "p.json"))
    render = dict(orvo=cluster, config=config, model=cluster.get_model("gbm"))
    try:
        with pytest.raises(ValueError, match="^The training frame has no rows$"):
            orvo_vellix.render_vellix(train=empty, valid=cluster.get_frame("valid"), **render)
        assert seen == [] and json.loads((tmp_path / "p.json").read_text())["status"] == "FAIL"
        with pytest.raises(Built):
            orvo_vellix.render_vellix(train=cluster.get_frame("train"), valid=empty, test=empty,
                                      additional_testsets=[cluster.get_frame("test"), empty, None], **render)
        (train, valid, test, additional), = seen
        assert train.frame_id == "train" and valid is None and test is None
        assert [None if frame is None else frame.frame_id for frame in additional] == ["test", None]
        assert [m for m in caplog.messages if "has no rows" in m] == [
            f"The {name} frame has no rows; the report leaves it out" for name in ("validation", "test", "additional test")]
    finally:
        cluster.remove(empty)
    assert not os.path.exists(tmp_path / "r.md")


def test_a_failed_removal_of_the_prediction_frames_is_logged_and_the_report_kept(tmp_path, cluster, caplog):
    config = Config(output_path=str(tmp_path / "r.md"), progress_file_path=str(tmp_path / "p.json"),
                    template_path=os.path.join(TEMPLATES, "main.md"))
    refused = []

    class Client:
        """The stand-in client, unable to remove the run's prediction frames."""

        def __getattr__(self, name):
            return getattr(cluster, name)

        def remove(self, what, cascade=True):
            listed = {frame.frame_id for frame in config.runtime.get("frames", [])}
            if isinstance(what, list) and listed & set(what):
                refused.extend(what)
                raise cluster.OrvoResponseError("cluster unreachable")
            return cluster.remove(what, cascade)

    try:
        path = orvo_vellix.render_vellix(orvo=Client(), config=config, model=cluster.get_model("gbm"),
                                         train=cluster.get_frame("train"), test=cluster.get_frame("test"))
        assert "Prediction statistics" in open(path, encoding="utf-8").read()
        assert json.loads((tmp_path / "p.json").read_text()) == {"progress": 1.0, "status": "SUCCESS"}
        assert refused and "Failed to clean up after the report" in caplog.text
        assert "cluster unreachable" in caplog.text
    finally:
        cluster.remove(refused)


def test_recipes_store_keeps_the_runs_recipes_config_and_logger(tmp_path, cluster, monkeypatch):
    from orvo_vellix.utils import section as section_module
    from orvo_vellix.utils import utils as vellix_utils

    seen = {}

    def set_context(self, context):
        seen.update(context)
        raise RuntimeError("stop before rendering")

    monkeypatch.setattr(section_module.Section, "set_context", set_context)
    recipes = {"recipe": "kept"}
    config = Config(output_path=str(tmp_path / "r.md"), images_dir=str(tmp_path / "images"), recipes=recipes,
                    template_path=os.path.join(TEMPLATES, "main.md"))
    with pytest.raises(RuntimeError, match="stop before rendering"):
        orvo_vellix.render_vellix(orvo=cluster, config=config, model=cluster.get_model("gbm"),
                                  train=cluster.get_frame("train"), test=cluster.get_frame("test"))
    store = seen["recipes"]
    assert store.recipes is recipes and store.config is config and store.logger is vellix_utils.DEFAULT_LOGGER


@pytest.mark.parametrize("count", [2, 4])
def test_statistics_other_than_three_end_the_run_and_leave_the_cluster_as_it_was(tmp_path, cluster, monkeypatch,
                                                                                  count):
    from orvo_vellix.orvo3 import tamsel

    before = sorted(cluster.keyed_frames())
    monkeypatch.setattr(tamsel, "get_stat_objects", lambda *args: (None,) * count)
    config = Config(output_path=str(tmp_path / "r.md"), progress_file_path=str(tmp_path / "p.json"),
                    template_path=os.path.join(TEMPLATES, "main.md"))
    with pytest.raises(ValueError, match=f"^expected three statistics objects, got {count}$"):
        orvo_vellix.render_vellix(orvo=cluster, config=config, model=cluster.get_model("gbm"),
                                  train=cluster.get_frame("train"), test=cluster.get_frame("test"))
    assert json.loads((tmp_path / "p.json").read_text())["status"] == "FAIL"
    assert sorted(cluster.keyed_frames()) == before and not os.path.exists(tmp_path / "r.md")
