"""The command-line runner: options, settings, connection, fetching by key and the render call."""
import itertools
import json
import os
import stat
import sys

import pytest

import orvo_vellix
from orvo_vellix import calder


@pytest.fixture
def calls(monkeypatch):
    """Replaces `calder` by a recorder for the command-line tests."""
    seen = []
    monkeypatch.setattr(calder, "calder", lambda *args: seen.append(args))
    return seen


@pytest.fixture
def renders(monkeypatch):
    """Replaces the package's render entry by a recorder, for the connection and fetching tests."""
    seen = []

    def render(**kwargs):
        seen.append(kwargs)
        print("report text")

    monkeypatch.setattr(orvo_vellix, "render_vellix", render)
    return seen


@pytest.fixture
def restore_stdout():
    saved = sys.stdout
    yield saved
    sys.stdout = saved


def run_main(monkeypatch, *argv):
    monkeypatch.setattr(sys, "argv", ["orvo-vellix", *argv])
    calder.main()


@pytest.mark.parametrize("argv, status", [
    (["-v"], 0),
    (["--orvo", "http://h:1", "--orvo-conf", "{}", "--model", "m"], 2),
    (["--orvo", "http://h:1"], 2),
    (["--model", "m"], 2),
    (["--orvo", "http://h:1", "--model", "m", "--bogus"], 2),
])
def test_command_line_ends_with_the_parsers_status(monkeypatch, capsys, calls, argv, status):
    with pytest.raises(SystemExit) as ended:
        run_main(monkeypatch, *argv)
    assert ended.value.code == status
    assert calls == []
    out, err = capsys.readouterr()
    if argv == ["-v"]:
        assert out == "Orvo Vellix version details: {}\n".format(orvo_vellix.__version__)
    else:
        assert "usage:" in err


@pytest.mark.parametrize("argv, test_key, additional, alternatives", [
    ([], None, [], []),
    (["--test"], None, [], []),
    (["--test", "a", "b", "c"], "a", ["b", "c"], []),
    (["--alternative", "m2", "m3"], None, [], ["m2", "m3"]),
])
def test_command_line_hands_keys_to_calder(monkeypatch, calls, argv, test_key, additional, alternatives):
    run_main(monkeypatch, "--orvo", "http://h:1", "--model", "m", "--train", "tr", "--valid", "va", *argv)
    (args,) = calls
    assert args[:6] == ("http://h:1", None, "m", "tr", "va", test_key)
    assert args[6] == additional and args[7] == alternatives
    assert isinstance(args[7], list)


@pytest.mark.parametrize("conf, expected", [
    (None, {"output_path": "out.md", "progress_file_path": "p.json", "num_features": 20}),
    ("{}", {"output_path": "out.md", "progress_file_path": "p.json", "num_features": 20}),
    ('{"num_features": 7, "output_path": "elsewhere.docx", "progress_file_path": null}',
     {"output_path": "out.md", "progress_file_path": "p.json", "num_features": 7}),
])
def test_settings_text_with_output_options_in_place(monkeypatch, calls, conf, expected):
    argv = ["--orvo", "http://h:1", "--model", "m", "--output", "out.md", "--progress", "p.json"]
    run_main(monkeypatch, *argv, *(["--conf", conf] if conf is not None else []))
    settings = json.loads(calls[0][8])
    assert {key: settings[key] for key in expected} == expected


def test_settings_text_without_output_option_drops_its_output_path(monkeypatch, calls):
    run_main(monkeypatch, "--orvo", "http://h:1", "--model", "m", "--conf", '{"output_path": "x.docx"}')
    assert json.loads(calls[0][8])["output_path"] is None


@pytest.mark.parametrize("conf", [
    "", "not json", "[1, 2]", '{"no_such_setting": 1, "password": "s3cret"}',
    '{"num_features": "many", "api_key": "s3cret"}',
    '{"warning_shift_auc_threshold": NaN}', '{"min_relative_importance": -Infinity}',
    '{"float_format": "20"}', '{"mli_frame": 3}',
    '{"recipes": {"servers": [{"password": "s3cret"}]}, "num_features": -1}',
    '{"vellix_pdp_feature_list": [{"password": "s3cret"}]}',
])
def test_unusable_settings_stop_the_run_on_standard_error(monkeypatch, capsys, calls, conf):
    with pytest.raises(SystemExit) as ended:
        run_main(monkeypatch, "--orvo", "http://h:1", "--model", "m", "--conf", conf)
    assert ended.value.code == 1
    assert calls == []
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith("Failed to load config: \n")
    assert "s3cret" not in err


def test_calder_fetches_by_key_and_renders(orvo_client, orvo_mixed_frame, renders, restore_stdout):
    frames = {name: orvo_client.OrvoFrame(orvo_mixed_frame.as_data_frame().head(10), destination_frame=name)
              for name in ("tr", "va", "te", "b", "c")}
    model = orvo_client.estimators.OrvoGradientBoostingEstimator(ntrees=2, model_id="m1")
    model.train(x=["num", "count"], y="target", training_frame=frames["tr"])
    alternative = orvo_client.estimators.OrvoGradientBoostingEstimator(ntrees=3, model_id="m2")
    alternative.train(x=["num"], y="target", training_frame=frames["tr"])
    config_str = orvo_vellix.Config(num_features=5).serialize()

    calder.calder("http://localhost:54321", None, "m1", "tr", None, "te", ["c", "b"], ["m2"], config_str)

    (kwargs,) = renders
    assert kwargs["orvo"] is orvo_client
    assert kwargs["model"].model_id == "m1"
    assert kwargs["train"].frame_id == "tr" and kwargs["valid"] is None and kwargs["test"].frame_id == "te"
    assert [f.frame_id for f in kwargs["additional_testsets"]] == ["c", "b"]
    assert [m.model_id for m in kwargs["alternative_models"]] == ["m2"]
    assert kwargs["config"].num_features == 5
    # The report reached the real standard output; afterwards output goes to standard error.
    assert sys.stdout is sys.stderr


def test_calder_prefers_the_cluster_manager_settings(orvo_client, renders, restore_stdout, monkeypatch):
    used = []
    monkeypatch.setattr(orvo_client, "init", lambda url: pytest.fail("the URL must not be used"))
    monkeypatch.setattr(orvo_client, "connect", lambda config: used.append(config))
    monkeypatch.setattr(orvo_client, "get_model", lambda key: key)
    calder.calder("http://ignored:1", '{"url": "http://localhost:54321"}', "m", None, None, None, [], [],
                  orvo_vellix.Config().serialize())
    assert used == [{"url": "http://localhost:54321"}]
    assert renders[0]["train"] is None and renders[0]["additional_testsets"] == []


@pytest.mark.parametrize("url, tesh, message, secret", [
    (None, None, "Provide either orvo connection url or orvo tesh config as string in valid json format", None),
    ("", "", "Provide either orvo connection url or orvo tesh config as string in valid json format", None),
    ("admin:hunter2@nohost", None, "Failed to connect to orvo url: 'nohost' with exception ", "hunter2"),
    ("nohost:1/api?token=hunter2", None, "Failed to connect to orvo url: 'nohost:1/api' with exception ", "hunter2"),
    (None, "not json", "Failed to connect to orvo using tesh configuration: \n'not json'\nWith exception ", None),
    (None, '{"user": "a", "password": "hunter2"}',
     "Failed to connect to orvo using tesh configuration: \n'{\"user\": \"a\", \"password\": \"***\"}'\n"
     "With exception ", "hunter2"),
])
def test_connection_failures_name_the_cluster_without_secrets(orvo_client, renders, restore_stdout,
                                                              url, tesh, message, secret):
    with pytest.raises(ValueError) as failed:
        calder.calder(url, tesh, "m", None, None, None, [], [], "{}")
    text = str(failed.value)
    assert text.startswith(message)
    if secret:
        assert secret not in text
    if "exception" in message:
        assert failed.value.__context__ is not None
    assert renders == []
    assert sys.stdout is sys.stderr


def test_render_using_keys_turns_objects_into_keys_and_gives_stdout_back(orvo_client, orvo_mixed_frame,
                                                                        monkeypatch):
    seen = []
    monkeypatch.setattr(calder, "calder", lambda *args: seen.append(args) or setattr(sys, "stdout", sys.stderr))
    model = orvo_client.estimators.OrvoGradientBoostingEstimator(ntrees=2, model_id="m1")
    model.train(x=["num"], y="target", training_frame=orvo_mixed_frame)
    config = orvo_vellix.Config(num_features=3)
    before = sys.stdout

    calder.render_vellix_using_keys(None, None, config, model, orvo_mixed_frame, None, None, [model])
    calder.render_vellix_using_keys(None, {"url": "http://x:1"}, config, model, None, None, None, [])

    assert sys.stdout is before
    first, second = seen
    assert first[:7] == ("http://localhost:54321", None, "m1", orvo_mixed_frame.frame_id, None, None, [])
    assert first[7] == ["m1"] and json.loads(first[8])["num_features"] == 3
    assert second[:2] == (None, '{"url": "http://x:1"}')


def test_render_using_keys_gives_stdout_back_when_the_run_fails(orvo_client, monkeypatch):
    def failing(*args):
        sys.stdout = sys.stderr
        raise RuntimeError("render failed")

    monkeypatch.setattr(calder, "calder", failing)
    model = type("Model", (), {"model_id": "m"})()
    before = sys.stdout
    with pytest.raises(RuntimeError, match="render failed"):
        calder.render_vellix_using_keys(None, {"url": "u"}, orvo_vellix.Config(), model, None, None, None, [])
    assert sys.stdout is before


@pytest.mark.parametrize("key, called", [(None, False), ("", True), ("k", True)])
def test_get_dataset_asks_the_cluster_only_for_a_key(key, called):
    asked = []
    client = type("Client", (), {"get_frame": staticmethod(lambda k: asked.append(k) or "frame")})
    assert calder.get_dataset(client, key) == ("frame" if called else None)
    assert asked == ([key] if called else [])
    assert calder.get_key(None) is None


@pytest.mark.parametrize("argv, message", [
    (["--output", "{tmp}/missing/r.docx"], "Given output_path/URL is not valid or supported."),
    (["--output", "{tmp}/missing/r.docx"], "The folder '{tmp}/missing' does not exist."),
    (["--output", "{tmp}/r.md", "--conf", '{{"template_path": "{docx}"}}'], "output_path '{tmp}/r.md' names a Markdown"),
    (["--output", "{tmp}/" + "r" * 300 + ".docx"], "The report cannot be written to '{tmp}/" + "r" * 300
     + ".docx': File name too long"),
    (["--output", "{tmp}/ro/r.docx"], "The report cannot be written to '{tmp}/ro/r.docx': Read-only file system"),
    (["--output", "{tmp}/r.docx", "--progress", "{tmp}/missing/p.json"],
     "The progress file cannot be written to '{tmp}/missing/p.json': No such file or directory"),
    (["--output", "{tmp}/r.docx", "--progress", "{tmp}/missing/p.json"], "The folder '{tmp}/missing' does not exist."),
])
def test_unusable_output_stops_the_runner_before_it_connects(monkeypatch, capsys, calls, tmp_path, read_only, argv,
                                                             message):
    (tmp_path / "ro").mkdir()
    read_only(tmp_path / "ro")
    docx = orvo_vellix.Config().template_path
    argv = [arg.format(tmp=tmp_path, docx=docx) for arg in argv]
    with pytest.raises(SystemExit) as ended:
        run_main(monkeypatch, "--orvo", "http://h:1", "--model", "m", *argv)
    assert ended.value.code == 1 and calls == []
    assert message.format(tmp=tmp_path) in capsys.readouterr().err


def test_runner_removes_what_killed_runs_left_beside_its_progress_file(monkeypatch, calls, tmp_path):
    import fcntl

    # A killed run's temporary progress files, and one a run under way holds.
    left = [tmp_path / ".p.json.abcdefgh.tmp", tmp_path / ".p.json.ijklmnop.pre"]
    held_file = tmp_path / ".p.json.heldxxxx.tmp"
    for path in left + [held_file]:
        path.write_bytes(b"")
    held = os.open(held_file, os.O_RDONLY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)
        run_main(monkeypatch, "--orvo", "http://h:1", "--model", "m", "--output", str(tmp_path / "r.docx"),
                 "--progress", str(tmp_path / "p.json"))
    finally:
        os.close(held)
    assert len(calls) == 1
    assert sorted(p.name for p in tmp_path.glob(".p.json.*")) == [held_file.name]


@pytest.mark.parametrize("option, what", [("--output", "report"), ("--progress", "progress file")])
@pytest.mark.parametrize("kind, linked", [("character device", False), ("character device", True), ("FIFO", True),
                                          ("folder", False), ("folder", True)],
                         ids=["device", "link to a device", "link to a FIFO", "folder", "link to a folder"])
def test_runner_refuses_an_output_that_is_no_regular_file(monkeypatch, capsys, calls, tmp_path, special_file, option,
                                                          what, kind, linked):
    target = tmp_path / ("r.docx" if option == "--output" else "p.json")
    # /dev/stdout is such a link: the test makes its own, to an entry of its own.
    entry = tmp_path / "entry" if linked else target
    if kind == "folder":
        entry.mkdir()
    else:
        special_file(entry, kind)
    if linked:
        target.symlink_to(entry)
    before = os.lstat(entry)
    argv = {"--output": str(tmp_path / "r.docx"), "--progress": str(tmp_path / "p.json")}
    with pytest.raises(SystemExit) as ended:
        run_main(monkeypatch, "--orvo", "http://h:1", "--model", "m", *itertools.chain(*argv.items()))
    assert ended.value.code == 1 and calls == []
    shown = f"symbolic link to a {kind}" if linked else kind
    hint = "; without --output the report is written to standard output" if option == "--output" else "\n"
    refused = f"The {what} cannot be written to '{target}': it is a {shown}, not a regular file{hint}"
    if kind == "folder" and option == "--output":
        # The output's own check comes first: the path names no report file.
        refused = f"output_path names a folder, not a report file: '{target}'"
    assert refused in capsys.readouterr().err
    after = os.lstat(entry)
    assert (after.st_mode, after.st_ino, after.st_rdev) == (before.st_mode, before.st_ino, before.st_rdev)
    assert target.is_symlink() == linked


DESCRIPTOR_OUTPUTS = """
import contextlib, io, json, os, sys
from docx import Document
from orvo_vellix import Config, calder
from orvo_vellix.base.enums import Status
from orvo_vellix.utils import utils

tmp = sys.argv[1]
held = os.open(os.path.join(tmp, "held.txt"), os.O_WRONLY | os.O_CREAT)
pointed = sys.argv[2].format(pid=os.getpid(), held=held)
calder.calder = lambda *args: None  # never connects
said = {"pointed": pointed}


def run(*argv):
    sys.argv = ["orvo-vellix", "--orvo", "http://h:1", "--model", "m", *argv]
    calder.main()


def attempt(name, save):
    path = os.path.join(tmp, name)
    os.symlink(pointed, path)
    err = io.StringIO()
    try:
        with contextlib.redirect_stderr(err):
            save(path)
        said[name] = err.getvalue() + "saved"
    except (SystemExit, ValueError) as e:
        said[name] = err.getvalue() + str(e)


attempt("runner.docx", lambda path: run("--output", path))
attempt("runner.json", lambda path: run("--output", os.path.join(tmp, "r.docx"), "--progress", path))
attempt("word.docx", lambda path: utils.save_rendered_template(Config(output_path=path), Document(), None))
attempt("markdown.md", lambda path: utils.save_rendered_template(
    Config(output_path=path, images_dir=os.path.join(tmp, "images")), "text\\n", None))
attempt("progress.json", lambda path: utils.write_progress(path, 0.5, Status.RUNNING))
with open(os.path.join(tmp, "said.json"), "w") as out:
    json.dump(said, out)
"""


# Links in tmp_path only: the real /dev/stdout is never named as an output.
@pytest.mark.parametrize("pointed", ["/dev/stdout", "/proc/self/fd/1", "/proc/thread-self/fd/1", "/dev/fd/1",
                                     "/proc/{pid}/fd/1", "/dev/fd/{held}"])
def test_output_or_progress_linked_to_a_process_s_descriptor_is_refused_before_work_and_at_save(tmp_path, pointed):
    import subprocess

    # Standard output goes to a regular file, as in `orvo-vellix ... --output /dev/stdout > report.docx`.
    with open(tmp_path / "stdout.txt", "wb") as out:
        # The child sees this process's path, the client's stand-in included.
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), MPLBACKEND="Agg")
        done = subprocess.run([sys.executable, "-c", DESCRIPTOR_OUTPUTS, str(tmp_path), pointed], stdout=out,
                              stderr=subprocess.PIPE, text=True, env=env)
    assert done.returncode == 0, done.stderr
    said = json.loads((tmp_path / "said.json").read_text())
    refused = "': it is a symbolic link to a process's file descriptor, not a regular file"
    hint = "; without --output the report is written to standard output"
    assert f"Cannot write the report: The report cannot be written to '{tmp_path}/runner.docx{refused}{hint}\n" in (
        said["runner.docx"])
    for name, what in [("runner.json", "progress file"), ("word.docx", "file"), ("markdown.md", "report"),
                       ("progress.json", "file")]:
        assert f"The {what} cannot be written to '{tmp_path / name}{refused}" in said[name]
    for name in ["runner.docx", "runner.json", "word.docx", "markdown.md", "progress.json"]:
        assert os.readlink(tmp_path / name) == said["pointed"]
    assert sorted(os.listdir(tmp_path)) == sorted(["held.txt", "markdown.md", "progress.json", "runner.docx",
                                                   "runner.json", "said.json", "stdout.txt", "word.docx"])
    assert (tmp_path / "stdout.txt").read_bytes() == b"" and (tmp_path / "held.txt").read_bytes() == b""


def test_runner_chooses_the_markdown_template_for_a_markdown_output(monkeypatch, calls, tmp_path):
    run_main(monkeypatch, "--orvo", "http://h:1", "--model", "m", "--output", str(tmp_path / "r.md"))
    settings = json.loads(calls[0][8])
    assert settings["main_template_type"] == "md" and settings["template_path"].endswith("main.md")


@pytest.mark.parametrize("url, tesh", [
    ("http://alice:S3CRET@host:1", None),
    ("alice:S3CRET@host", None),
    (None, '{"url": "http://host:1", "password": "S3CRET"}'),
    (None, '{"connect_params": {"servers": [{"auth": {"password": "S3CRET"}}]}}'),
])
def test_connection_failure_chain_shows_no_secret(orvo_client, renders, restore_stdout, url, tesh):
    import traceback

    orvo_client.refuse_connections("refused")
    with pytest.raises(ValueError) as failed:
        calder.calder(url, tesh, "m", None, None, None, [], [], "{}")
    printed = "".join(traceback.format_exception(failed.value))
    assert "Failed to connect" in printed and "S3CRET" not in printed
    # The client's error stays as the cause, its type named, its text masked.
    assert "OrvoConnectionError" in str(failed.value.__cause__)
    assert failed.value.__context__ is failed.value.__cause__


@pytest.mark.parametrize("name, secret", [
    ("password", True), ("db_passwd", True), ("passphrase", True), ("client_secret", True),
    ("auth_token", True), ("Credentials", True), ("api-key", True), ("AccessKey", True),
    ("private_key", True), ("Authorization", True),
    ("tokenizer", False), ("user", False), ("keyring", False), ("host", False),
])
def test_runner_and_config_text_mask_the_same_names(orvo_client, renders, restore_stdout, monkeypatch,
                                                    capsys, name, secret):
    settings = {name: "hunter2"}
    shown = {"config": repr(orvo_vellix.Config(recipes=settings))}
    orvo_client.refuse_connections("refused")
    with pytest.raises(ValueError) as failed:
        calder.calder(None, json.dumps(settings), "m", None, None, None, [], [], "{}")
    shown["connection"] = str(failed.value).split("With exception")[0]
    monkeypatch.setattr(calder, "calder", lambda *args: pytest.fail("unusable settings must stop the run"))
    with pytest.raises(SystemExit):
        run_main(monkeypatch, "--orvo", "http://h:1", "--model", "m",
                 "--conf", json.dumps({"recipes": settings, "num_features": -1}))
    shown["settings"] = capsys.readouterr().err
    assert {where: "hunter2" in text for where, text in shown.items()} == dict.fromkeys(shown, not secret)


def run_module(*argv, env_path=None, **kwargs):
    import subprocess

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path if env_path is None else env_path), MPLBACKEND="Agg")
    return subprocess.run([sys.executable, "-m", "orvo_vellix", *argv], env=env, capture_output=True, text=True,
                          timeout=300, **kwargs)


def test_package_runs_as_the_runner_with_dash_m():
    done = run_module("-v")
    assert done.returncode == 0
    assert done.stdout == "Orvo Vellix version details: {}\n".format(orvo_vellix.__version__)
    failed = run_module("--orvo", "alice:S3CRET@nohost", "--model", "m")
    assert failed.returncode == 1
    assert "Failed to connect to orvo url: 'nohost'" in failed.stderr and "S3CRET" not in failed.stderr


def test_runner_without_the_client_says_so_in_one_line(tmp_path):
    # The client is not installed: no folder of the path holds a module `orvo` (the tests' stand-in is left out).
    path = [p for p in sys.path if p and not os.path.exists(os.path.join(p, "orvo"))]
    assert path != [p for p in sys.path if p]
    done = run_module("--orvo", "http://h:1", "--model", "m", "--output", str(tmp_path / "r.md"),
                      env_path=path, cwd=tmp_path)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr == "The Orvo-3 client is not installed: the runner needs the Python module 'orvo'\n"
    assert os.listdir(tmp_path) == []


TERMINATED_RUNNER = """
import atexit, json, os, sys, time
import orvo
from orvo._store import STORE
import orvo_vellix.orvo3.corvin as corvin
from orvo_vellix import calder

out = sys.argv[1]
atexit.register(lambda: open(os.path.join(out, "removed.json"), "w").write(json.dumps(STORE.removed)))

def stall(model, config, *args):
    with open(os.path.join(out, "ready.json"), "w") as f:
        json.dump({"frames": [frame.frame_id for frame in config.runtime["frames"]]}, f)
    time.sleep(300)

corvin.Orvo3FeatureImportance = stall
sys.argv = ["orvo-vellix"] + sys.argv[2:]
calder.main()
"""


def test_terminated_runner_removes_its_prediction_frames(orvo_client, tmp_path):
    import signal
    import subprocess

    import numpy as np
    import pandas as pd

    from test_report_run import wait_for

    cluster = tmp_path / "cluster"
    orvo_client.init(f"file://{cluster}")
    rng = np.random.default_rng(1)
    frame = pd.DataFrame({"x": rng.normal(size=80), "label": rng.choice(["no", "yes"], 80)})
    train = orvo_client.OrvoFrame(frame, destination_frame="train")
    model = orvo_client.estimators.OrvoGradientBoostingEstimator(ntrees=3, model_id="gbm", seed=1)
    model.train(x=["x"], y="label", training_frame=train)

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), MPLBACKEND="Agg")
    argv = ["--orvo", f"file://{cluster}", "--model", "gbm", "--train", "train", "--test", "train",
            "--output", str(tmp_path / "r.docx"), "--progress", str(tmp_path / "p.json")]
    process = subprocess.Popen([sys.executable, "-c", TERMINATED_RUNNER, str(tmp_path), *argv], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_for(tmp_path / "ready.json", process)
        frames = json.loads((tmp_path / "ready.json").read_text())["frames"]
        process.send_signal(signal.SIGTERM)
        process.communicate(timeout=120)
    finally:
        process.kill()
    assert process.returncode == 143
    assert frames and set(frames) <= set(json.loads((tmp_path / "removed.json").read_text()))
    assert json.loads((tmp_path / "p.json").read_text()) == {"progress": 1.0, "status": "FAIL"}


def test_runner_ends_with_status_143_on_sigterm_only_while_it_runs(monkeypatch):
    import signal

    seen = []
    monkeypatch.setattr(calder, "calder", lambda *args: seen.append(signal.getsignal(signal.SIGTERM)))
    before = signal.getsignal(signal.SIGTERM)
    run_main(monkeypatch, "--orvo", "http://h:1", "--model", "m")
    assert signal.getsignal(signal.SIGTERM) is before
    with pytest.raises(SystemExit) as ended:
        seen[0](signal.SIGTERM, None)
    assert ended.value.code == 143
