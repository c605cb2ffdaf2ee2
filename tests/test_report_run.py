"""The report run that both report entries share, driven through the scikit-learn entry with every
chapter object replaced by a recorder: scratch folders, progress, standard output, the template
context and what a failure leaves behind."""
import errno
import os
import sys
import types

import pandas as pd
import pytest

from orvo_vellix import Config
from orvo_vellix.base.enums import ProblemType, Status
import orvo_vellix.utils.utils as vellix_utils

CONTEXT_KEYS = ["final_model", "data_info", "params", "experiment", "experiment_overview", "model_tuning",
                "images", "version_info", "final_features", "generated_on", "generated_by", "section", "pdp",
                "response_rates", "psi", "pred_stats", "user_defined_individuals", "package_name", "config",
                "valid_strat", "predictions", "model_reproducibility", "recipes"]


class Recorder:
    """Stands for a chapter object: keeps its arguments, logs its construction."""

    def __init__(self, name, log):
        self.name, self.log = name, log

    def __call__(self, *args, **kwargs):
        self.log.append((self.name, args, kwargs))
        obj = types.SimpleNamespace(name=self.name, args=args, version_info="versions", package_name="pkg",
                                    valid_strat="strategy")
        return obj


@pytest.fixture
def chapters(monkeypatch):
    """Every chapter module the scikit-learn entry builds from, replaced by recorders."""
    log = []
    problem = {"type": ProblemType.BINARY}
    stats = {"value": ("psi", "pred_stats", "rates")}

    def set_runtime_properties(config, model, label_name, columns):
        log.append(("set_runtime_properties", (label_name, list(columns)), {}))
        config.runtime.update(problem_type=problem["type"], response=label_name, default_metric="auc")

    def get_stat_objects(predictions, config, logger):
        log.append(("get_stat_objects", (predictions,), {}))
        return stats["value"]

    fakes = {
        "orvo_vellix.scikit.utils": {"col_names_2_str": lambda frame: None if frame is None else frame.rename(
            columns=str), "set_runtime_properties": set_runtime_properties},
        "orvo_vellix.scikit.hesper": {"ScikitPredictions": Recorder("predictions", log),
                                      "get_stat_objects": get_stat_objects},
        "orvo_vellix.scikit.cossel": {"ScikitFeatureImportance": Recorder("final_features", log)},
        "orvo_vellix.scikit.soraby": {"ScikitDataInfo": Recorder("data_info", log)},
        "orvo_vellix.scikit.wendrel": {"ScikitFinalModel": Recorder("final_model", log)},
        "orvo_vellix.scikit.trennick": {"ScikitModelTuningInformation": Recorder("model_tuning", log)},
        "orvo_vellix.scikit.yarrel": {"ScikitParametersInformation": Recorder("params", log)},
        "orvo_vellix.orvo3.nolvan": {"Orvo3Experiment": Recorder("experiment", log)},
        "orvo_vellix.scikit.ebbron": {"ScikitExperimentOverview": Recorder("experiment_overview", log)},
        "orvo_vellix.scikit.ivesk": {"ScikitVersionInfo": Recorder("versions", log)},
        "orvo_vellix.scikit.galdric": {"ScikitPartialDependence": Recorder("pdp", log)},
        "orvo_vellix.scikit.kilnor": {"ScikitValidStrat": Recorder("valid_strat", log)},
        "orvo_vellix.scikit.merrow": {"Orvo3ModelReproducibility": Recorder("model_reproducibility", log)},
    }
    for name, members in fakes.items():
        module = types.ModuleType(name)
        module.__dict__.update(members)
        monkeypatch.setitem(sys.modules, name, module)
    progress = []
    real_write_progress = vellix_utils.write_progress

    def write_progress(path, fraction, status):
        progress.append((fraction, status))
        real_write_progress(path, fraction, status)

    monkeypatch.setattr(vellix_utils, "write_progress", write_progress)
    return types.SimpleNamespace(log=log, problem=problem, stats=stats, progress=progress)


@pytest.fixture
def render():
    from orvo_vellix.scikit.vellix import render_vellix

    return render_vellix


@pytest.fixture
def frames():
    train = pd.DataFrame({0: [1.0, 2.0, 3.0], "b": [4.0, 5.0, 6.0]})
    return train, pd.Series([0, 1, 0], name="target")


def context_template(tmp_path, body="{{ generated_by }}|{{ pdp is none }}|{{ psi }}"):
    path = tmp_path / "main.md"
    path.write_text(body + "\n")
    return str(path)


@pytest.fixture
def s3_keys(monkeypatch):
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "AKIATEST")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "not-a-secret")


def make_config(tmp_path, **settings):
    settings.setdefault("template_path", context_template(tmp_path))
    settings.setdefault("progress_file_path", str(tmp_path / "progress.json"))
    return Config(images_dir=str(tmp_path / "images"), tables_dir=str(tmp_path / "tables"), **settings)


def test_local_report_is_saved_and_scratch_folders_removed(tmp_path, chapters, render, frames):
    config = make_config(tmp_path, output_path=str(tmp_path / "report.md"), export_artifacts=True)
    result = render(config, "model", *frames)
    assert result == os.path.abspath(tmp_path / "report.md")
    assert open(result).read().startswith("User|False|psi")
    assert not os.path.exists(tmp_path / "images") and not os.path.exists(tmp_path / "tables")
    assert chapters.progress[0] == (0.0, Status.RUNNING) and chapters.progress[-1] == (1.0, Status.SUCCESS)
    assert [entry[0] for entry in chapters.log] == [
        "set_runtime_properties", "predictions", "final_features", "data_info", "final_model", "model_tuning",
        "params", "experiment", "experiment_overview", "versions", "pdp", "get_stat_objects", "valid_strat",
        "model_reproducibility"]
    # Column names reached the chapters as text; the caller's frame kept its own.
    assert chapters.log[0][1] == ("target", ["0", "b"])
    assert list(frames[0].columns) == [0, "b"]


def test_every_chapter_is_built_from_the_run_s_own_objects(tmp_path, chapters, render, monkeypatch):
    seen = {}
    from orvo_vellix.utils import section as section_module

    monkeypatch.setattr(section_module.Section, "set_context", lambda self, context: seen.update(context))
    parts = {name: (pd.DataFrame({0: [start + i for i in range(rows)], "b": [1.0] * rows}),
                    pd.Series([0, 1, 0][:rows], name="target"))
             for name, start, rows in (("train", 0.0, 3), ("valid", 10.0, 2), ("test", 20.0, 1))}
    alternatives, recipes = ["other model"], {"recipe": "kept"}
    config = make_config(tmp_path, output_path=str(tmp_path / "r.md"), recipes=recipes)
    render(config, "model", *parts["train"], *parts["valid"], *parts["test"], alternative_models=alternatives)

    def token(value):
        for name, (frame, label) in parts.items():
            if isinstance(value, pd.DataFrame) and value.equals(frame.rename(columns=str)):
                return name
            if value is label:
                return name + " label"
        if isinstance(value, types.SimpleNamespace):
            return value.name  # a chapter built before
        return "logger" if value is vellix_utils.DEFAULT_LOGGER else value

    T, V, S, TL, VL, SL = "train", "valid", "test", "train label", "valid label", "test label"
    expected = {
        "predictions": ("model", T, TL, V, VL, S, SL, config, "logger"),
        "final_features": ("model", config, T, TL, "logger"),
        "data_info": (config, "model", "logger", T, TL, "final_features", V, S),
        "final_model": (config, "model", "predictions", "logger", T, V, S),
        "model_tuning": (config, alternatives, V, VL, S, SL, "logger"),
        "params": ("model", config),
        "experiment": ("predictions",),
        "experiment_overview": ("model", config, T, V, S, "predictions", "logger"),
        "versions": (config,),
        "pdp": (config, "final_features", "model", "predictions", "logger", T, V, S),
        "get_stat_objects": ("predictions",),
        "valid_strat": ("model", T, V, config),
        "model_reproducibility": (config, None, "model", T, V, S),
    }
    built = {name: (tuple(token(a) for a in args), kwargs) for name, args, kwargs in chapters.log[1:]}
    assert built == {name: (args, {}) for name, args in expected.items()}
    store = seen["recipes"]
    assert store.recipes is recipes and store.config is config and store.logger is vellix_utils.DEFAULT_LOGGER


def test_context_holds_the_chapter_objects_under_fixed_keys(tmp_path, chapters, render, frames, monkeypatch):
    seen = {}
    from orvo_vellix.utils import section as section_module

    original = section_module.Section.set_context

    def set_context(self, context):
        seen["context"] = context
        return original(self, context)

    monkeypatch.setattr(section_module.Section, "set_context", set_context)
    chapters.problem["type"] = ProblemType.MULTINOMIAL
    chapters.stats["value"] = (None, None, None)
    config = make_config(tmp_path, output_path=str(tmp_path / "r.md"))
    render(config, "model", *frames)
    context = seen["context"]
    assert list(context) == CONTEXT_KEYS
    assert context["generated_by"] == "User" and context["user_defined_individuals"] is False
    assert context["config"] is config
    assert all(context[key] is None for key in ("pdp", "psi", "pred_stats", "response_rates"))
    assert "pdp" not in [entry[0] for entry in chapters.log]
    assert context["version_info"] == "versions" and context["valid_strat"] == "strategy"
    assert context["final_model"].name == "final_model"


def test_alternative_models_default_is_one_list_left_empty(tmp_path, chapters, render, frames):
    for name in ("a", "b"):
        render(make_config(tmp_path, output_path=str(tmp_path / f"{name}.md")), "model", *frames)
    first, second = [entry[1][1] for entry in chapters.log if entry[0] == "model_tuning"]
    assert first is second and first == []


@pytest.mark.parametrize("existing", ["dir", "file"])
def test_existing_images_entry_is_refused_and_left_alone(tmp_path, chapters, render, frames, existing):
    images = tmp_path / "images"
    images.mkdir() if existing == "dir" else images.write_text("keep")
    with pytest.raises(ValueError, match="already contains a directory called 'images'"):
        render(make_config(tmp_path), "model", *frames)
    assert images.exists() and (existing == "dir" or images.read_text() == "keep")
    assert chapters.progress == [(0.0, Status.RUNNING), (1.0, Status.FAIL)]


def test_existing_tables_folder_fails_the_run_and_stays(tmp_path, chapters, render, frames):
    (tmp_path / "tables").mkdir()
    (tmp_path / "tables" / "mine.csv").write_text("x")
    with pytest.raises(FileExistsError):
        render(make_config(tmp_path, export_artifacts=True), "model", *frames)
    assert (tmp_path / "tables" / "mine.csv").exists()
    assert not (tmp_path / "images").exists()
    assert chapters.progress[-1] == (1.0, Status.FAIL)


def test_interrupt_during_rendering_records_failure_and_cleans_up(tmp_path, chapters, render, frames,
                                                                 monkeypatch):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setitem(sys.modules["orvo_vellix.scikit.kilnor"].__dict__, "ScikitValidStrat", interrupted)
    before = sys.stdout
    with pytest.raises(KeyboardInterrupt):
        render(make_config(tmp_path), "model", *frames)
    assert chapters.progress[-1] == (1.0, Status.FAIL)
    assert not (tmp_path / "images").exists()
    assert sys.stdout is before


def test_printing_goes_to_stderr_and_the_report_to_stdout(tmp_path, chapters, render, frames, capfd,
                                                         monkeypatch):
    def noisy(*args):
        print("chatter from a chapter")
        return types.SimpleNamespace(valid_strat="s")

    monkeypatch.setitem(sys.modules["orvo_vellix.scikit.kilnor"].__dict__, "ScikitValidStrat", noisy)
    render(make_config(tmp_path), "model", *frames)
    out, err = capfd.readouterr()
    assert "chatter from a chapter" in err and "chatter" not in out
    assert "User|False|psi" in out


def test_remote_location_is_checked_first_and_pushed_after_success(tmp_path, chapters, render, frames, s3_keys):
    from orvo_vellix.utils.ambrel import StorageType

    events = []
    config = make_config(tmp_path, output_path="s3://bucket/docs/report.md")
    connector = config.output_ambrel
    assert connector._storage_type == StorageType.S3
    connector.check_access = lambda: events.append(("check", os.path.exists(tmp_path / "images")))
    connector.push = lambda path: events.append(("push", os.path.exists(path)))
    assert render(config, "model", *frames) is None
    assert events == [("check", False), ("push", True)]


@pytest.mark.parametrize("failing", ["upload", "save"])
def test_failed_save_or_upload_ends_with_failure_never_success(tmp_path, chapters, render, frames, s3_keys,
                                                               monkeypatch, failing):
    def refuse(*args, **kwargs):
        raise RuntimeError(f"{failing} refused")

    config = make_config(tmp_path, output_path="s3://bucket/docs/report.md")
    saved = []
    config.output_ambrel.check_access = lambda: None
    config.output_ambrel.push = lambda path: saved.append(path) or refuse()
    if failing == "save":
        monkeypatch.setattr(vellix_utils, "save_rendered_template", refuse)
    with pytest.raises(RuntimeError, match=f"{failing} refused"):
        render(config, "model", *frames)
    assert chapters.progress[-1] == (1.0, Status.FAIL)
    assert (1.0, Status.SUCCESS) not in chapters.progress
    assert failing == "save" or os.path.exists(saved[0])


PACKAGE_TEMPLATES = os.path.dirname(Config().template_path)


@pytest.mark.parametrize("output, template", [("r.md", "main.docx"), ("r.docx", "main.md"), ("R.MD", "main.docx")])
def test_template_of_the_other_type_is_refused_before_any_work(tmp_path, chapters, render, frames, output,
                                                               template):
    config = make_config(tmp_path, output_path=str(tmp_path / output),
                         template_path=os.path.join(PACKAGE_TEMPLATES, template))
    with pytest.raises(ValueError, match=rf"^output_path '.*{output}' names a .* report, but the main template"):
        render(config, "model", *frames)
    assert chapters.log == [] and not (tmp_path / output).exists()


@pytest.mark.parametrize("output, expected", [("r.md", "main.md"), ("R.MD", "main.md"), ("r.docx", "main.docx"),
                                              (None, "main.docx"), ("s3://b/x/", "main.docx")])
def test_without_template_path_the_main_template_follows_the_output(tmp_path, output, expected):
    assert os.path.basename(Config(output_path=output).template_path) == expected
    # Also when the output path is set after the configuration was made.
    later = Config()
    later.output_path = output
    later.check_output_type()
    assert os.path.basename(later.template_path) == expected
    assert later.main_template_type == expected.split(".")[1]


def test_default_scratch_folder_is_private_and_ignores_an_images_folder(tmp_path, chapters, render, frames,
                                                                       monkeypatch):
    (tmp_path / "images").mkdir()
    (tmp_path / "images" / "mine.png").write_text("keep")
    monkeypatch.chdir(tmp_path)
    seen = []

    def valid_strat(model, train, valid, config):
        seen.append((config.images_dir, oct(os.stat(config.images_dir).st_mode & 0o777)))
        return types.SimpleNamespace(valid_strat="s")

    monkeypatch.setitem(sys.modules["orvo_vellix.scikit.kilnor"].__dict__, "ScikitValidStrat", valid_strat)
    config = Config(output_path=str(tmp_path / "a.md"), template_path=context_template(tmp_path))
    render(config, "model", *frames)
    render(config, "model", *frames)
    (first, mode), (second, _) = seen
    assert first != second and mode == "0o700"
    assert not os.path.exists(first) and not os.path.exists(second)
    assert config.images_dir is None
    assert os.listdir(tmp_path / "images") == ["mine.png"]


NOT_VALID = ("\n" + " " * 20 + "Given output_path/URL is not valid or supported.\n\n" + " " * 20
             + "If given output_path points to a local storage, ensure the directory is valid and accessible.\n"
             + " " * 20)


@pytest.mark.parametrize("output, message", [
    ("missing/r.md", NOT_VALID + "The folder '{tmp}/missing' does not exist."),
    ("", "output_path names a folder, not a report file: '{tmp}/'; give a path ending in '.docx' or '.md'"),
    ("out/" + "r" * 253 + ".md", "The report cannot be written to '{tmp}/out/" + "r" * 253 + ".md': File name too long"),
    ("out/r.md", "The report cannot be written to '{tmp}/out/r.md': Read-only file system"),
])
def test_unusable_output_location_is_refused_before_any_work(tmp_path, chapters, render, frames, read_only, output,
                                                             message):
    (tmp_path / "out").mkdir()
    if output == "out/r.md":
        read_only(tmp_path / "out")
    config = make_config(tmp_path, output_path=f"{tmp_path}/{output}", template_path=context_template(tmp_path))
    with pytest.raises(ValueError) as refused:
        render(config, "model", *frames)
    assert str(refused.value) == message.format(tmp=tmp_path)
    assert chapters.log == [] and chapters.progress[-1] == (1.0, Status.FAIL)
    assert os.listdir(tmp_path / "out") == []


@pytest.mark.parametrize("kind", ["character device", "FIFO", "socket"])
@pytest.mark.parametrize("name", ["r.md", "r.docx"])
@pytest.mark.parametrize("linked", [False, True], ids=["entry", "link to it"])
def test_output_that_is_no_regular_file_is_refused_before_any_work(tmp_path, chapters, render, frames, special_file,
                                                                  kind, name, linked):
    output = tmp_path / "out" / name
    output.parent.mkdir()
    # A link stands for the entry it names, as /dev/stdout stands for standard output.
    entry = tmp_path / "entry" if linked else output
    special_file(entry, kind)
    if linked:
        output.symlink_to(entry)
    before = os.lstat(entry)
    # The package's template of the output's type.
    config = make_config(tmp_path, output_path=str(output), template_path=None)
    with pytest.raises(ValueError) as refused:
        render(config, "model", *frames)
    shown = f"symbolic link to a {kind}" if linked else kind
    assert str(refused.value) == f"The report cannot be written to '{output}': it is a {shown}, not a regular file"
    assert chapters.log == [] and chapters.progress[-1] == (1.0, Status.FAIL)
    after = os.lstat(entry)
    assert (after.st_mode, after.st_ino, after.st_rdev) == (before.st_mode, before.st_ino, before.st_rdev)
    assert os.listdir(output.parent) == [name] and output.is_symlink() == linked


@pytest.mark.parametrize("name", ["r.md", "r.docx"])
@pytest.mark.parametrize("target", ["regular file", "nothing"])
def test_link_at_the_output_is_replaced_by_the_report_and_its_target_left_alone(tmp_path, chapters, render, frames,
                                                                               name, target):
    output = tmp_path / "out" / name
    output.parent.mkdir()
    elsewhere = tmp_path / "elsewhere.txt"
    if target == "regular file":
        elsewhere.write_text("someone else's file")
    output.symlink_to(elsewhere)
    render(make_config(tmp_path, output_path=str(output), template_path=None), "model", *frames)
    assert chapters.progress[-1] == (1.0, Status.SUCCESS)
    assert not output.is_symlink() and output.is_file() and output.stat().st_size > 0
    if target == "regular file":
        assert elsewhere.read_text() == "someone else's file"
    else:
        assert not os.path.lexists(elsewhere)


@pytest.mark.parametrize("kind", ["FIFO", "character device"])
def test_progress_file_that_links_to_no_regular_file_is_refused_and_left_alone(tmp_path, chapters, render, frames,
                                                                               special_file, kind):
    entry = tmp_path / "entry"
    special_file(entry, kind)
    before = os.lstat(entry)
    progress = tmp_path / "progress.json"
    progress.symlink_to(entry)
    config = make_config(tmp_path, output_path=str(tmp_path / "r.md"))
    with pytest.raises(ValueError, match=f"it is a symbolic link to a {kind}, not a regular file$"):
        render(config, "model", *frames)
    assert chapters.log == [] and not (tmp_path / "r.md").exists()
    after = os.lstat(entry)
    assert (after.st_mode, after.st_ino, after.st_rdev) == (before.st_mode, before.st_ino, before.st_rdev)
    assert progress.is_symlink() and os.readlink(progress) == str(entry)


def test_progress_file_in_a_folder_that_does_not_exist_is_refused_before_any_work(tmp_path, chapters, render, frames):
    progress = tmp_path / "missing" / "progress.json"
    config = make_config(tmp_path, output_path=str(tmp_path / "r.md"), progress_file_path=str(progress))
    with pytest.raises(ValueError) as refused:
        render(config, "model", *frames)
    assert str(refused.value) == (f"The progress file cannot be written to '{progress}': No such file or directory. "
                                  f"The folder '{tmp_path / 'missing'}' does not exist.")
    assert chapters.log == [] and os.listdir(tmp_path) == ["main.md"]


@pytest.mark.parametrize("kind", ["FIFO", "character device", "link to a FIFO"])
def test_main_template_that_is_no_regular_file_is_refused_as_such(tmp_path, chapters, render, frames, special_file,
                                                                  kind):
    template = tmp_path / "template.md"
    if kind.startswith("link"):
        special_file(tmp_path / "fifo", "FIFO")
        template.symlink_to(tmp_path / "fifo")
    else:
        special_file(template, kind)
    config = make_config(tmp_path, output_path=str(tmp_path / "r.md"), template_path=str(template))
    with pytest.raises(ValueError, match=f"^Main template is not a regular file: '{template}'$"):
        render(config, "model", *frames)
    assert chapters.log == [] and chapters.progress[-1] == (1.0, Status.FAIL)


def test_report_name_the_file_system_allows_is_saved_however_long(tmp_path, chapters, render, frames):
    # As long as its pictures folder "<name>_images" may be.
    limit = os.pathconf(tmp_path, "PC_NAME_MAX")
    output = tmp_path / ("r" * (limit - len("_images")) + ".md")
    render(make_config(tmp_path, output_path=str(output)), "model", *frames)
    assert output.read_text().startswith("User|") and chapters.progress[-1] == (1.0, Status.SUCCESS)
    assert sorted(os.listdir(tmp_path)) == sorted(["main.md", "progress.json", output.name])


@pytest.mark.parametrize("code", [errno.ENOSPC, errno.EFBIG])
def test_full_disk_while_a_section_renders_fails_the_run_and_keeps_the_previous_report(tmp_path, chapters, render,
                                                                                      frames, monkeypatch, code):
    sections = tmp_path / "sections"
    sections.mkdir()
    (sections / "plain.md").write_text("plain text\n")
    (sections / "chart.md").write_text("```vega\n{}\n```\n")
    main = tmp_path / "sections_main.md"
    main.write_text('{{ section.render("plain") }}\n{{ section.render("chart") }}\n')
    report = tmp_path / "report.md"
    report.write_text("the previous report\n")

    def no_room_left(config, chart):
        raise OSError(code, os.strerror(code))

    monkeypatch.setattr(vellix_utils, "vega_to_template_var", no_room_left)
    config = make_config(tmp_path, output_path=str(report), template_path=str(main), template_dirs=[str(sections)])
    with pytest.raises(OSError) as failed:
        render(config, "model", *frames)
    assert failed.value.errno == code
    assert report.read_text() == "the previous report\n"
    assert (1.0, Status.SUCCESS) not in chapters.progress and chapters.progress[-1] == (1.0, Status.FAIL)
    assert not (tmp_path / "images").exists()
    assert [p for p in os.listdir(tmp_path) if p.endswith(".tmp")] == []


def test_training_frame_without_rows_is_refused_before_any_chapter(tmp_path, chapters, render, frames):
    train, label = frames
    with pytest.raises(ValueError, match="^The training frame has no rows$"):
        render(make_config(tmp_path, output_path=str(tmp_path / "r.md")), "model", train.iloc[:0], label.iloc[:0])
    assert [entry for entry in chapters.log if entry[0] != "set_runtime_properties"] == []
    assert chapters.progress[-1] == (1.0, Status.FAIL) and not (tmp_path / "r.md").exists()


@pytest.mark.parametrize("empty", ["valid", "test", "both"])
def test_validation_or_test_frame_without_rows_counts_as_not_given(tmp_path, chapters, render, frames, caplog, empty):
    train, label = frames
    parts = {"valid": (train.iloc[:2], label.iloc[:2]), "test": (train.iloc[1:], label.iloc[1:])}
    for name in (("valid", "test") if empty == "both" else (empty,)):
        parts[name] = (train.iloc[:0], label.iloc[:0])
    render(make_config(tmp_path, output_path=str(tmp_path / "r.md")), "model", train, label, *parts["valid"],
           *parts["test"])
    (_, args, _), = [entry for entry in chapters.log if entry[0] == "predictions"]
    valid, valid_label, test, test_label = args[3:7]
    for name, frame, frame_label in (("valid", valid, valid_label), ("test", test, test_label)):
        if empty in (name, "both"):
            assert frame is None and frame_label is None
        else:
            assert len(frame) == len(parts[name][0]) and frame_label is parts[name][1]
    assert chapters.progress[-1] == (1.0, Status.SUCCESS)
    shown = {"valid": "validation", "test": "test"}
    assert sorted(r.getMessage() for r in caplog.records if "has no rows" in r.getMessage()) == sorted(
        f"The {shown[name]} frame has no rows; the report leaves it out"
        for name in (("valid", "test") if empty == "both" else (empty,)))


@pytest.mark.parametrize("setting", ["mli_frame", "pdp_frame", "ice_frame"])
def test_frame_settings_of_another_kind_are_refused_by_the_entry(tmp_path, chapters, render, frames, setting):
    other_kind = types.SimpleNamespace(columns=["a"], shape=(1, 1))
    config = make_config(tmp_path, **{setting: other_kind})
    with pytest.raises(TypeError, match=f"^Setting '{setting}' must be None or a pandas DataFrame, got "):
        render(config, "model", *frames)
    assert chapters.log == []


@pytest.mark.parametrize("callers_handler", [False, True])
def test_sigterm_handler_is_the_runs_only_in_place_of_the_default(tmp_path, chapters, render, frames, monkeypatch,
                                                                  callers_handler):
    import signal

    def mine(signum, frame):
        pass

    before = signal.signal(signal.SIGTERM, mine if callers_handler else signal.SIG_DFL)
    try:
        during = []

        def valid_strat(*args):
            during.append(signal.getsignal(signal.SIGTERM))
            if not callers_handler:
                during[-1](signal.SIGTERM, None)  # what the signal would do now
            return types.SimpleNamespace(valid_strat="s")

        monkeypatch.setitem(sys.modules["orvo_vellix.scikit.kilnor"].__dict__, "ScikitValidStrat", valid_strat)
        if callers_handler:
            render(make_config(tmp_path), "model", *frames)
            assert during == [mine]
        else:
            with pytest.raises(SystemExit) as ended:
                render(make_config(tmp_path), "model", *frames)
            assert ended.value.code == 143
            assert chapters.progress[-1] == (1.0, Status.FAIL) and not (tmp_path / "images").exists()
        assert signal.getsignal(signal.SIGTERM) is (mine if callers_handler else signal.SIG_DFL)
    finally:
        signal.signal(signal.SIGTERM, before)


TERMINATED_RUN = '''
import json, os, sys, time
import numpy as np, pandas as pd
from sklearn.linear_model import LogisticRegression
from orvo_vellix import Config
from orvo_vellix.scikit import render_vellix
import orvo_vellix.scikit.hesper as hesper

out = sys.argv[1]

def stall(*args):
    config = args[7]
    with open(os.path.join(out, "ready.json"), "w") as f:
        json.dump({"images_dir": config.images_dir}, f)
    time.sleep(300)

hesper.ScikitPredictions = stall
x = pd.DataFrame({"a": np.arange(40.0), "b": np.arange(40.0) % 7})
y = pd.Series((x.a > 20).astype(int), name="y")
render_vellix(Config(output_path=os.path.join(out, "r.md"), progress_file_path=os.path.join(out, "p.json")),
              LogisticRegression().fit(x, y), x, y)
'''


def wait_for(path, process, seconds=240):
    import time

    for _ in range(seconds * 10):
        if path.exists() and path.stat().st_size:
            return
        assert process.poll() is None, process.communicate()
        time.sleep(0.1)
    raise AssertionError("the run never got under way")


def test_terminated_run_cleans_up_as_an_interrupted_one(tmp_path):
    import json
    import signal
    import subprocess

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), MPLBACKEND="Agg")
    process = subprocess.Popen([sys.executable, "-c", TERMINATED_RUN, str(tmp_path)], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_for(tmp_path / "ready.json", process)
        scratch = json.loads((tmp_path / "ready.json").read_text())["images_dir"]
        assert os.path.isdir(scratch)
        process.send_signal(signal.SIGTERM)
        process.communicate(timeout=120)
    finally:
        process.kill()
    assert process.returncode == 143
    assert not os.path.exists(scratch)
    assert json.loads((tmp_path / "p.json").read_text()) == {"progress": 1.0, "status": "FAIL"}
    assert not (tmp_path / "r.md").exists()


def test_a_run_started_while_another_thread_runs_one_waits_for_it(tmp_path, chapters, render, frames, monkeypatch):
    """Runs in one process take turns: the second neither starts its chapters nor touches standard output
    until the first has ended, and both reports are written whole."""
    import threading

    first_inside, release, second_building = threading.Event(), threading.Event(), threading.Event()
    order, outcomes = [], {}
    (tmp_path / "first").mkdir()
    (tmp_path / "second").mkdir()

    def valid_strat(model, train, valid, config):
        name = os.path.basename(os.path.dirname(config.output_path))
        order.append(name)
        if name == "first":
            first_inside.set()
            release.wait(120)
        return types.SimpleNamespace(valid_strat=name)

    def predictions(*args):
        if os.path.basename(os.path.dirname(args[7].output_path)) == "second":
            second_building.set()
        return types.SimpleNamespace(name="predictions", args=args)

    monkeypatch.setitem(sys.modules["orvo_vellix.scikit.kilnor"].__dict__, "ScikitValidStrat", valid_strat)
    monkeypatch.setitem(sys.modules["orvo_vellix.scikit.hesper"].__dict__, "ScikitPredictions", predictions)

    def run(name):
        folder = tmp_path / name
        (folder / "strategy.md").write_text("{{ valid_strat }}\n")
        config = make_config(folder, output_path=str(folder / "r.md"), template_path=str(folder / "strategy.md"))
        try:
            outcomes[name] = render(config, "model", *frames)
        except BaseException as error:  # reported by the assertions below
            outcomes[name] = error

    stdout = sys.stdout
    first = threading.Thread(target=run, args=("first",), daemon=True)
    second = threading.Thread(target=run, args=("second",), daemon=True)
    first.start()
    try:
        assert first_inside.wait(120)
        second.start()
        # While the first run is held inside a chapter, the second does not get under way.
        assert not second_building.wait(3)
    finally:
        release.set()
        first.join(120)
        second.join(120)
    assert order == ["first", "second"]
    for name in ("first", "second"):
        assert outcomes[name] == str(tmp_path / name / "r.md")
        assert (tmp_path / name / "r.md").read_text().strip() == name
        assert not (tmp_path / name / "images").exists()
    assert sys.stdout is stdout


NESTED_RUN = '''
import os, sys
import numpy as np, pandas as pd
from sklearn.linear_model import LogisticRegression
from orvo_vellix import Config
from orvo_vellix.scikit import render_vellix
import orvo_vellix.scikit.hesper as hesper

out = sys.argv[1]
x = pd.DataFrame({"a": np.arange(40.0), "b": np.arange(40.0) % 7})
y = pd.Series((x.a > 20).astype(int), name="y")
model = LogisticRegression().fit(x, y)

def inner_run(*args):
    try:
        render_vellix(Config(output_path=os.path.join(out, "inner.md")), model, x.iloc[:0], y.iloc[:0])
    except ValueError as refused:
        print("inner run:", refused, file=sys.__stdout__, flush=True)
    raise RuntimeError("the outer run ends here")

hesper.ScikitPredictions = inner_run
try:
    render_vellix(Config(output_path=os.path.join(out, "outer.md")), model, x, y)
except RuntimeError as ended:
    print("outer run:", ended)
'''


def test_a_run_started_inside_a_run_on_the_same_thread_goes_ahead(tmp_path):
    """The inner run gets its turn at once (it is refused for its empty frame, which it checks inside its
    turn); in a process of its own, so that a run waiting for itself fails the test instead of hanging."""
    import subprocess

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), MPLBACKEND="Agg")
    done = subprocess.run([sys.executable, "-c", NESTED_RUN, str(tmp_path)], env=env, capture_output=True, text=True,
                          timeout=240)
    assert done.stdout == ("inner run: The training frame has no rows\n"
                           "outer run: the outer run ends here\n"), done.stderr
    assert os.listdir(tmp_path) == []


CALLERS_BACKEND = '''
import json, os, sys
import matplotlib

chosen, ending, out = sys.argv[1], sys.argv[2], sys.argv[3]
if chosen != "none":
    matplotlib.use(chosen)
    matplotlib.rcParams["backend_fallback"] = True
import matplotlib.pyplot as plt
import numpy as np, pandas as pd
from sklearn.linear_model import LogisticRegression
from orvo_vellix import Config
from orvo_vellix.scikit import render_vellix
import orvo_vellix.scikit.hesper as hesper
import orvo_vellix.utils.kestrin


def stored_backend():
    stored = dict.__getitem__(matplotlib.rcParams, "backend")
    return None if stored is matplotlib.rcsetup._auto_backend_sentinel else stored


imported = stored_backend()
figure = plt.figure() if chosen != "none" else None
x = pd.DataFrame({"a": np.arange(40.0), "b": np.arange(40.0) % 7})
y = pd.Series((x.a > 20).astype(int), name="y")
model = LogisticRegression().fit(x, y)
predictions, during = hesper.ScikitPredictions, []

def nested(*args, **kwargs):
    try:
        render_vellix(Config(output_path=os.path.join(out, "inner.md")), model, x.iloc[:0], y.iloc[:0])
    except ValueError:
        pass
    during.append(matplotlib.get_backend())
    if ending == "interrupted":
        raise KeyboardInterrupt
    return predictions(*args, **kwargs)

hesper.ScikitPredictions = nested
settings = {"output_path": os.path.join(out, "r.docx")}
if ending == "failing template":
    with open(os.path.join(out, "main.md"), "w") as f:
        f.write("{{ 1 / 0 }}\\n")
    settings = {"output_path": os.path.join(out, "r.md"), "template_path": os.path.join(out, "main.md")}
try:
    render_vellix(Config(**settings), model, x, y)
    outcome = "written"
except (Exception, KeyboardInterrupt) as ended:
    outcome = type(ended).__name__
print(json.dumps({"outcome": outcome, "imported": imported, "during": during, "stored": stored_backend(),
                  "fallback": matplotlib.rcParams["backend_fallback"], "figures": plt.get_fignums(),
                  "current": figure is not None and plt.gcf() is figure}))
'''


@pytest.mark.parametrize("chosen, ending", [("svg", "written"), ("none", "failing template"), ("svg", "interrupted")])
def test_the_callers_backend_and_figures_are_as_they_were_after_a_run(tmp_path, chosen, ending):
    """Charts draw with the file-only backend while the run lasts (a run inside it leaves that as it is);
    afterwards pyplot has the backend the caller chose, or still none, with its fallback setting and the
    caller's figure open and current, however the run ended."""
    import json
    import subprocess

    from docx import Document

    env = {name: value for name, value in os.environ.items() if name != "MPLBACKEND"}
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    done = subprocess.run([sys.executable, "-c", CALLERS_BACKEND, chosen, ending, str(tmp_path)], env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    expected = None if chosen == "none" else chosen
    assert seen["outcome"] == {"written": "written", "failing template": "ZeroDivisionError",
                               "interrupted": "KeyboardInterrupt"}[ending]
    assert seen["imported"] == seen["stored"] == expected
    assert [backend.lower() for backend in seen["during"]] == ["agg"]
    assert seen["fallback"] is True
    assert seen["figures"] == ([] if chosen == "none" else [1]) and seen["current"] == (chosen != "none")
    if ending == "written":
        # the report's charts, besides the package's logo
        assert len(Document(str(tmp_path / "r.docx")).inline_shapes) > 1


INTERRUPTED_CHART_MODULE = '''
import json, os, signal, sys
import numpy as np, pandas as pd
from sklearn.linear_model import LogisticRegression
from orvo_vellix import Config
from orvo_vellix.scikit import render_vellix
import orvo_vellix.utils.utils as vellix_utils

out, name = sys.argv[1], sys.argv[2]
# The run is what loads the chart module; the signal arrives while it does.
assert "orvo_vellix.utils.kestrin" not in sys.modules
prepare = vellix_utils.matplotlib_import
signalled = []

def interrupted_once(*args, **kwargs):
    if not signalled:
        signalled.append(name)
        os.kill(os.getpid(), getattr(signal, name))
    return prepare(*args, **kwargs)

vellix_utils.matplotlib_import = interrupted_once
x = pd.DataFrame({"a": np.arange(40.0), "b": np.arange(40.0) % 7})
y = pd.Series((x.a > 20).astype(int), name="y")
render_vellix(Config(output_path=os.path.join(out, "r.md"), progress_file_path=os.path.join(out, "p.json"),
                     images_dir=os.path.join(out, "images")),
              LogisticRegression().fit(x, y), x, y)
'''


@pytest.mark.parametrize("name, status", [("SIGINT", -2), ("SIGTERM", 143)])
def test_a_signal_while_the_run_loads_its_chart_module_ends_the_run(tmp_path, name, status):
    import json
    import subprocess

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), MPLBACKEND="Agg")
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_CHART_MODULE, str(tmp_path), name], env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == status, done.stderr
    assert "initialization failed" not in done.stderr
    assert json.loads((tmp_path / "p.json").read_text()) == {"progress": 1.0, "status": "FAIL"}
    assert not (tmp_path / "images").exists() and not (tmp_path / "r.md").exists()


def test_an_interrupt_while_the_chart_workers_end_ends_the_run(tmp_path, chapters, render, frames, monkeypatch):
    from concurrent.futures import ProcessPoolExecutor

    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("a run on one CPU starts no chart workers")
    shutdown = ProcessPoolExecutor.shutdown

    def interrupted(self, *args, **kwargs):
        shutdown(self, *args, **kwargs)
        raise KeyboardInterrupt

    monkeypatch.setattr(ProcessPoolExecutor, "shutdown", interrupted)
    with pytest.raises(KeyboardInterrupt):
        render(make_config(tmp_path, output_path=str(tmp_path / "r.md")), "model", *frames)
    assert chapters.progress[-1] == (1.0, Status.FAIL) and (1.0, Status.SUCCESS) not in chapters.progress
    assert not (tmp_path / "images").exists() and not (tmp_path / "r.md").exists()
