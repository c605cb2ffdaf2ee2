"""The command-line runner: options, settings, connection, fetching by key and the render call."""
import json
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
