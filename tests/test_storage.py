"""Output storage: location recognition, S3 against a local moto server, Git against local bare
repositories."""
import base64
import configparser
import datetime as dt
import http.server
import json
import logging
import os
import subprocess
import threading
import uuid

import boto3
import boto3.exceptions
import pytest
from moto.server import ThreadedMotoServer

from orvo_vellix.utils import ambrel, git_helper, halvik
from orvo_vellix.utils.ambrel import StorageConnector, StorageType

VIRTUAL_MSG = "Given output_path is a s3 URL matches pattern 'https://<bucket>.s3.amazonaws.com/...'."
PATH_MSG = "Given output_path is a s3 URL matches pattern 'https://s3.amazonaws.com/<bucket>/...' "
URI_MSG = "Given output_path is a s3 URI matches pattern 's3://<bucket>/...' "
LOCAL_MSG = "Given output_path points to a local directory. "
NOT_VALID = ("\n" + " " * 20 + "Given output_path/URL is not valid or supported.\n\n" + " " * 20
             + "If given output_path points to a local storage, ensure the directory is valid and accessible.\n"
             + " " * 20)
NO_PATH_MSG = "Config does not contain *output_path*."
KEYS = ("AKIDTEST", "secret%key")


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.INFO, logger="orvo_vellix")
    return caplog


@pytest.fixture
def aws_home(tmp_path, monkeypatch):
    """A home without credentials and an environment without AWS settings."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    for name in list(os.environ):
        if name.startswith("AWS_"):
            monkeypatch.delenv(name)
    return home


def write_credentials(home, text):
    (home / ".aws").mkdir(exist_ok=True)
    (home / ".aws" / "credentials").write_text(text)


@pytest.fixture(scope="module")
def moto_url():
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    yield f"http://{host}:{port}"
    server.stop()


@pytest.fixture
def s3(moto_url, aws_home, monkeypatch):
    """Credentials in the environment, boto3 pointed at the local server, one fresh bucket."""
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", KEYS[0])
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", KEYS[1])
    monkeypatch.setenv("AWS_ENDPOINT_URL_S3", moto_url)
    monkeypatch.setenv("AWS_DEFAULT_REGION", "us-east-1")
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    client = boto3.client("s3", endpoint_url=moto_url, aws_access_key_id=KEYS[0],
                          aws_secret_access_key=KEYS[1], region_name="us-east-1")
    bucket = f"reports-{uuid.uuid4().hex[:12]}"
    client.create_bucket(Bucket=bucket)
    client.bucket = bucket
    return client


@pytest.fixture
def report(tmp_path):
    path = tmp_path / "run" / "report.docx"
    path.parent.mkdir()
    path.write_bytes(b"report bytes \x00\x01")
    return path


# --- S3 address recognition and credentials ----------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected, message",
    [
        ("https://reports.s3.amazonaws.com/team/q3/report.docx", "s3://reports/team/q3/report.docx", VIRTUAL_MSG),
        ("https://reports.s3.amazonaws.com/team/q3/report.docx?versionId=2#top",
         "s3://reports/team/q3/report.docx", VIRTUAL_MSG),
        ("https://reports.s3.amazonaws.com/team/r.md;v=1", "s3://reports/team/r.md", VIRTUAL_MSG),
        ("https://reports.s3.amazonaws.com/", "s3://reports/", VIRTUAL_MSG),
        ("http://Team.Reports.s3.amazonaws.com/a.md", "s3://Team.Reports/a.md", VIRTUAL_MSG),
        ("https://logs.s3data.s3.amazonaws.com/a.md", "s3://logs.s3data/a.md", VIRTUAL_MSG),
        ("https://s3.amazonaws.com/reports/team/report.docx", "s3://reports/team/report.docx", PATH_MSG),
        ("http://s3.amazonaws.com/reports/", "s3://reports/", PATH_MSG),
        ("https://s3.amazonaws.com/reports", "s3://reports/", PATH_MSG),
        ("s3://reports/x.md", "s3://reports/x.md", URI_MSG),
        ("s3://", "s3://", URI_MSG),
        ("HTTPS://reports.s3.amazonaws.com/x.md", None, LOCAL_MSG),
        ("https://reports.s3.amazonaws.com:443/x.md", None, LOCAL_MSG),
        ("/tmp/out/report.docx", None, LOCAL_MSG),
        ("report.docx", None, LOCAL_MSG),
        ("", None, LOCAL_MSG),
        ("https://example.com/reports/x.md", None, LOCAL_MSG),
    ],
)
def test_s3_address_forms(log, text, expected, message):
    result = halvik.s3_url_checker(text)
    assert result == ((True, expected) if expected else (False, text))
    assert message in log.messages
    if message == LOCAL_MSG:
        assert log.messages == [LOCAL_MSG]
    if expected and text != expected:
        assert log.messages[-1] == f"Converted given s3 URL to URI format {expected}"


def test_s3_checker_takes_none_as_missing_and_refuses_other_types(log):
    assert halvik.s3_url_checker(None) == (None, None)
    assert log.messages == [NO_PATH_MSG]
    log.clear()
    with pytest.raises(TypeError):
        halvik.s3_url_checker(3)
    assert log.messages == []


@pytest.mark.parametrize(
    "file_text, env, expected, logged",
    [
        (None, {"AWS_ACCESS_KEY_ID": "a", "AWS_SECRET_ACCESS_KEY": "s"}, ("a", "s"), []),
        (None, {"AWS_ACCESS_KEY_ID": "", "AWS_SECRET_ACCESS_KEY": "s"}, ("", "s"), []),
        (None, {}, None, ["AWS_ACCESS_KEY_ID is missing in your environment."]),
        (None, {"AWS_ACCESS_KEY_ID": "a"}, None, ["AWS_SECRET_ACCESS_KEY is missing in your environment."]),
        ("[default]\naws_access_key_id = fa\naws_secret_access_key = f%s\n",
         {"AWS_ACCESS_KEY_ID": "a", "AWS_SECRET_ACCESS_KEY": "s"}, ("fa", "f%s"), []),
    ],
)
def test_credentials_come_from_file_then_environment(aws_home, monkeypatch, log, file_text, env, expected, logged):
    if file_text is not None:
        write_credentials(aws_home, file_text)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert halvik.get_aws_credentials_from_env() == expected
    assert log.messages == logged


def test_credentials_file_without_default_section_fails(aws_home, monkeypatch):
    write_credentials(aws_home, "[other]\naws_access_key_id = a\naws_secret_access_key = s\n")
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "a")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "s")
    with pytest.raises(configparser.NoSectionError):
        halvik.get_aws_credentials_from_env()


# --- Git address recognition --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "url, expected",
    [
        ("https://example.com/team/reports.git/models/final.docx", True),
        ("http://example.com/reports.git/out/", True),
        ("ssh://git@example.com:2222/team/reports.git/out/final.md", True),
        ("git@example.com:team/reports.git/final.md", True),
        ("file:///srv/git/reports.git/final.md", True),
        ("https://example.com/team/reports.git", True),
        ("https://s3.amazonaws.com/bucket/reports.git/final.md", True),
        ("https://example.com/a.github.io/final.docx", False),
        ("/srv/git/reports.git/final.md", False),
        ("-oProxyCommand=touch@x:reports.git/final.md", False),
        ("s3://bucket/reports.git/final.md", False),
        ("", False),
        (None, False),
        (3, False),
    ],
)
def test_git_address_forms(url, expected):
    assert git_helper.git_url_checker(url) == (expected, url)


@pytest.mark.parametrize(
    "location, expected",
    [
        ("https://ann:hunter2@example.com/t/reports.git/final.md", "https://example.com/t/reports.git/final.md"),
        ("https://hunter2@example.com/t/reports.git/final.md", "https://example.com/t/reports.git/final.md"),
        ("https://ann:hun#ter2@example.com/t/reports.git/final.md", "https://example.com/t/reports.git/final.md"),
        ("https://ann:hun@ter2@127.0.0.1:9/t/reports.git/f.md", "https://127.0.0.1:9/t/reports.git/f.md"),
        ("ssh://git:hunter2@example.com/t/reports.git/final.md", "ssh://git@example.com/t/reports.git/final.md"),
        ("s3://AKID:hunter2@bucket/team/final.md", "s3://bucket/team/final.md"),
    ],
)
def test_location_loses_its_user_part_everywhere_but_in_serialize(aws_home, monkeypatch, log, location, expected):
    from orvo_vellix import Config

    monkeypatch.setenv("AWS_ACCESS_KEY_ID", KEYS[0])
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", KEYS[1])
    config = Config(output_path=location)
    connector = config.output_ambrel
    assert connector.storage_object_path == expected
    assert "hunter2" not in repr(config) and "hunter2" not in log.text
    assert json.loads(config.serialize())["output_path"] == location
    if "127.0.0.1" in location:
        with pytest.raises(ValueError) as info:
            connector.check_access()
        assert "hunter2" not in str(info.value) and "ter2" not in log.text


# --- storage connector ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "url, kind, storage, object_path",
    [
        ("report.docx", StorageType.LOCAL, None, "report.docx"),
        ("{tmp}/report.docx", StorageType.LOCAL, None, "{tmp}/report.docx"),
        ("s3://reports/team/", StorageType.S3, halvik.S3Helper, "s3://reports/team/"),
        ("https://reports.s3.amazonaws.com/team/r.md", StorageType.S3, halvik.S3Helper, "s3://reports/team/r.md"),
        ("https://example.com/t/reports.git/out/r.md", StorageType.GIT, git_helper.GitHelper,
         "https://example.com/t/reports.git/out/r.md"),
        ("https://s3.amazonaws.com/bucket/reports.git/r.md", StorageType.GIT, git_helper.GitHelper,
         "https://s3.amazonaws.com/bucket/reports.git/r.md"),
    ],
)
def test_connector_detects_the_kind_of_location(tmp_path, aws_home, monkeypatch, url, kind, storage, object_path):
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", KEYS[0])
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", KEYS[1])
    url = url and url.format(tmp=tmp_path)
    object_path = object_path and object_path.format(tmp=tmp_path)
    connector = StorageConnector(url, "docx")
    assert connector._storage_type is kind
    assert connector.storage_object_path == object_path
    assert connector.url == url and connector.main_template_type == "docx"
    if storage is None:
        assert connector.storage is None
        assert connector.temp_filename == object_path
    else:
        assert isinstance(connector.storage, storage)


@pytest.mark.parametrize(
    "url, error, text",
    [
        ("", ValueError, "Given output_path/URL is not specified."),
        (None, ValueError, "Given output_path/URL is not specified."),
        ("/no/such/dir/report.docx", ValueError, NOT_VALID + "The folder '/no/such/dir' does not exist."),
        ("{tmp}/file.txt/report.docx", ValueError, "The folder of output_path is a file, not a folder: '{tmp}/file.txt'"),
        ("{tmp}", ValueError, "output_path names a folder, not a report file: '{tmp}'; give a path ending in '.docx' or '.md'"),
        (3, TypeError, None),
    ],
)
def test_connector_refuses_unusable_locations(tmp_path, log, url, error, text):
    (tmp_path / "file.txt").write_text("x")
    url = url.format(tmp=tmp_path) if isinstance(url, str) else url
    with pytest.raises(error) as info:
        StorageConnector(url, "md")
    if text is not None:
        assert str(info.value) == text.format(tmp=tmp_path)
    # Both recognisers have had their say first.
    if url in ("", "/no/such/dir/report.docx"):
        assert log.messages == [LOCAL_MSG]
    elif url is None:
        assert log.messages == [NO_PATH_MSG]


def test_connector_logs_only_what_the_recognisers_say_and_checks_the_folder_again(tmp_path, log):
    folder = tmp_path / "out"
    folder.mkdir()
    connector = StorageConnector(str(folder / "report.docx"), "docx")
    assert log.messages == [LOCAL_MSG]
    connector.check_access()
    assert os.listdir(folder) == []
    folder.rmdir()
    with pytest.raises(ValueError) as info:
        connector.check_access()
    assert str(info.value) == NOT_VALID + f"The folder '{folder}' does not exist."


def test_s3_location_without_credentials_names_where_they_were_looked_for(aws_home, log):
    with pytest.raises(ValueError) as info:
        StorageConnector("s3://reports/team/", "md")
    message = str(info.value)
    assert str(aws_home / ".aws" / "credentials") in message
    assert "AWS_ACCESS_KEY_ID" in message and "AWS_SECRET_ACCESS_KEY" in message
    assert "AWS_ACCESS_KEY_ID is missing in your environment." in log.messages


@pytest.mark.parametrize(
    "location, template_type, suffix",
    [
        ("s3://reports/team/final.md", "docx", "final.md"),
        ("s3://reports/team/", "md", ".md"),
        ("s3://reports/team/", "docx", ".docx"),
        ("s3://reports/team/", None, ".docx"),
        ("s3://reports/team/FINAL.DOCX", "html", ".docx"),
    ],
)
def test_report_name_comes_from_location_or_utc_clock(aws_home, monkeypatch, log, location, template_type, suffix):
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", KEYS[0])
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", KEYS[1])
    connector = StorageConnector(location, template_type)
    before = dt.datetime.now(dt.timezone.utc).replace(microsecond=0, tzinfo=None)
    name = connector.temp_filename
    after = dt.datetime.now(dt.timezone.utc).replace(tzinfo=None)
    if not suffix.startswith("."):
        assert name == suffix
        assert log.messages[-1] == (
            f"Given s3 URL ends with a file name, using same filename {name} to render the Vellix.")
        return
    stem, _, ext = name.rpartition(".")
    assert "." + ext == suffix
    assert before <= dt.datetime.strptime(stem, "Experiment_Report_%Y-%m-%d-%H-%M-%S") <= after
    assert log.messages[-1] == f"Given s3 URL ends without a filename, using filename {name}"


def test_connector_forwards_to_its_storage(tmp_path):
    class Storage:
        def __init__(self):
            self.calls = []

        def check_storage_access(self, path):
            self.calls.append(("check", path))

        def push(self, report_path, path):
            self.calls.append(("push", report_path, path))
            return "ignored"

        def pull(self, cache_path, path):
            self.calls.append(("pull", cache_path, path))
            return "pulled"

    connector = StorageConnector("report.md", "md")
    connector.storage = storage = Storage()
    assert connector.check_access() is None
    assert connector.push("r.md") is None
    assert connector.pull("cache") == "pulled"
    assert storage.calls == [("check", "report.md"), ("push", "r.md", "report.md"), ("pull", "cache", "report.md")]


# --- S3 against a local server ----------------------------------------------------------------------------


def test_s3_push_then_pull_round_trip(s3, report, tmp_path, log):
    content = report.read_bytes()
    connector = StorageConnector(f"s3://{s3.bucket}/reports/", "docx")
    connector.check_access()
    assert "Bucket exists and accessible!!!" in log.messages
    assert connector.push(str(report)) is None
    assert s3.get_object(Bucket=s3.bucket, Key="reports/report.docx")["Body"].read() == content
    assert not report.exists()

    cache = tmp_path / "cache"
    cache.mkdir()
    puller = StorageConnector(f"s3://{s3.bucket}/reports/report.docx", "docx")
    local = puller.pull(str(cache))
    assert local == str(cache / "report.docx")
    assert (cache / "report.docx").read_bytes() == content


@pytest.mark.parametrize(
    "key_part, object_name, key",
    [
        ("reports/", "", "reports/report.docx"),
        ("reports/final.md", "", "reports/final.md"),
        ("reports", "", "reports/report.docx"),
        ("", "", "report.docx"),
        ("reports/FINAL.DOCX", "", "reports/FINAL.DOCX/report.docx"),
        ("r/", "x.docx", "r/x.docx"),
    ],
)
def test_s3_upload_gives_the_stored_object_location(s3, report, key_part, object_name, key):
    helper = halvik.S3Helper(*KEYS)
    location = helper.upload_file(str(report), f"s3://{s3.bucket}/{key_part}", object_name)
    assert location == f"s3://{s3.bucket}/{key}"
    assert [o["Key"] for o in s3.list_objects_v2(Bucket=s3.bucket)["Contents"]] == [key]
    assert not report.exists()


def test_s3_access_check_on_missing_bucket_fails(s3, log):
    connector = StorageConnector("s3://no-such-bucket-here/reports/", "docx")
    with pytest.raises(ValueError) as info:
        connector.check_access()
    assert str(info.value) == (
        "The s3 bucket specified with the s3://no-such-bucket-here/reports/ does not exist or inaccessible. \\\n"
        + " " * 20 + "\n Also please check whether your internet connection is stable.")
    assert log.records[-1].levelname == "ERROR"


def interrupted_push(s3, report):
    class Interrupting:
        def upload_file(self, *args):
            raise KeyboardInterrupt

    helper = halvik.S3Helper(*KEYS)
    helper.s3_client = Interrupting()
    helper.push(str(report), f"s3://{s3.bucket}/reports/")


@pytest.mark.parametrize(
    "push, error, match, cause",
    [
        (lambda s3, report: StorageConnector("s3://no-such-bucket-here/reports/", "docx").push(str(report)),
         RuntimeError, "report is kept", boto3.exceptions.S3UploadFailedError),
        (lambda s3, report: halvik.S3Helper(*KEYS).upload_file(str(report), f"s3://{s3.bucket}"), IndexError, None,
         None),
        (interrupted_push, KeyboardInterrupt, None, None),
    ],
    ids=["missing bucket", "location without key part", "interrupted upload"],
)
def test_failed_s3_upload_raises_and_keeps_the_report(s3, report, log, push, error, match, cause):
    with pytest.raises(error, match=match) as info:
        push(s3, report)
    assert cause is None or isinstance(info.value.__cause__, cause)
    assert report.exists()
    assert "Upload to S3 Successful!!!" not in log.messages
    assert KEYS[1] not in log.text and KEYS[1] not in str(info.value)


# --- Git against local bare repositories --------------------------------------------------------------------


def git(*args, cwd=None):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True).stdout


@pytest.fixture
def git_identity(monkeypatch):
    for kind in ("AUTHOR", "COMMITTER"):
        monkeypatch.setenv(f"GIT_{kind}_NAME", "Test")
        monkeypatch.setenv(f"GIT_{kind}_EMAIL", "test@example.com")
    monkeypatch.delenv("GIT_PERSONAL_ACCESS_TOKEN", raising=False)


@pytest.fixture
def bare_repo(tmp_path, git_identity):
    """A bare repository whose default branch is "trunk", holding one commit."""
    bare = tmp_path / "remote" / "reports.git"
    git("init", "--quiet", "--bare", "--initial-branch=trunk", str(bare))
    seed = tmp_path / "seed"
    git("clone", "--quiet", bare.as_uri(), str(seed))
    (seed / "README").write_text("reports\n")
    git("add", "README", cwd=seed)
    git("commit", "--quiet", "-m", "Start", cwd=seed)
    git("push", "--quiet", "origin", "HEAD", cwd=seed)
    return bare


def checkout(bare, tmp_path, name="check"):
    target = tmp_path / name
    git("clone", "--quiet", bare.as_uri(), str(target))
    return target


@pytest.mark.parametrize(
    "inner, stored",
    [("models/", "models/report.docx"), ("models/final.docx", "models/final.docx"), ("", "report.docx")],
)
def test_git_push_then_pull_round_trip(bare_repo, report, tmp_path, inner, stored):
    content = report.read_bytes()
    location = f"{bare_repo.as_uri()}/{inner}"
    connector = StorageConnector(location, "docx")
    assert connector._storage_type is StorageType.GIT
    connector.check_access()
    assert connector.push(str(report)) is None
    assert not report.exists()

    clone = checkout(bare_repo, tmp_path)
    assert git("rev-parse", "--abbrev-ref", "HEAD", cwd=clone).strip() == "trunk"
    assert (clone / stored).read_bytes() == content
    assert git("log", "--format=%s", cwd=clone).splitlines() == [f"Add report {stored}", "Start"]

    cache = tmp_path / "cache"
    cache.mkdir()
    pulled = StorageConnector(f"{bare_repo.as_uri()}/{stored}", "docx").pull(str(cache))
    assert pulled == str(cache / os.path.basename(stored))
    assert (cache / os.path.basename(stored)).read_bytes() == content


def test_git_push_into_empty_repository_lands_on_its_default_branch(tmp_path, git_identity, report):
    bare = tmp_path / "empty.git"
    git("init", "--quiet", "--bare", "--initial-branch=trunk", str(bare))
    StorageConnector(f"{bare.as_uri()}/final.docx", "docx").push(str(report))
    assert git("ls-tree", "-r", "--name-only", "trunk", cwd=bare).split() == ["final.docx"]


def test_git_access_check_on_missing_repository_fails(tmp_path, git_identity):
    location = f"{(tmp_path / 'missing.git').as_uri()}/r.md"
    with pytest.raises(ValueError, match="does not exist or inaccessible"):
        StorageConnector(location, "md").check_access()


def test_rejected_git_push_raises_and_keeps_the_report(bare_repo, report, tmp_path):
    hook = bare_repo / "hooks" / "pre-receive"
    hook.write_text("#!/bin/sh\necho refused >&2\nexit 1\n")
    hook.chmod(0o755)
    with pytest.raises(RuntimeError, match="rejected"):
        StorageConnector(f"{bare_repo.as_uri()}/models/", "docx").push(str(report))
    assert report.exists()
    assert git("log", "--format=%s", cwd=checkout(bare_repo, tmp_path)).splitlines() == ["Start"]


@pytest.mark.parametrize("inner", ["../outside.docx", "models/../../x.md", ".git/hooks/x.md"])
def test_git_push_stays_inside_the_repository(bare_repo, report, inner):
    with pytest.raises(ValueError, match="inside the repository"):
        git_helper.GitHelper(None).push(str(report), f"{bare_repo.as_uri()}/{inner}")
    assert report.exists()


@pytest.fixture
def auth_server():
    """An HTTP server on 127.0.0.1 that demands basic authentication and records what it is sent."""
    seen = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            auth = self.headers.get("Authorization")
            seen.append((self.path, auth))
            self.send_response(401 if auth is None else 403)
            self.send_header("WWW-Authenticate", 'Basic realm="git"')
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}", seen
    server.shutdown()
    server.server_close()


def test_git_token_reaches_git_only_through_its_credential_mechanism(auth_server, monkeypatch, log):
    url, seen = auth_server
    token = "tok-3141592653"
    monkeypatch.setenv("GIT_PERSONAL_ACCESS_TOKEN", token)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    commands = []
    real_run = subprocess.run

    def spy(args, *rest, **kwargs):
        commands.append([str(a) for a in args])
        return real_run(args, *rest, **kwargs)

    monkeypatch.setattr(subprocess, "run", spy)
    connector = StorageConnector(f"{url}/team/reports.git/final.md", "md")
    with pytest.raises(ValueError) as info:
        connector.check_access()
    assert commands and all(command[0] == "git" for command in commands)
    assert not any(token in arg for command in commands for arg in command)
    sent = [base64.b64decode(auth.split()[1]).decode() for _, auth in seen if auth]
    assert sent and all(s.endswith(":" + token) for s in sent)
    assert all(token not in path for path, _ in seen)
    assert token not in str(info.value) and token not in log.text
    assert token not in connector.storage_object_path


# --- the local copy of a remote report ----------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["s3", "git"])
def test_remote_report_copy_leaves_the_working_directory_alone(kind, request, tmp_path, monkeypatch):
    from orvo_vellix import Config
    from orvo_vellix.utils import utils

    if kind == "s3":
        s3 = request.getfixturevalue("s3")
        location = f"s3://{s3.bucket}/docs/README.md"
    else:
        location = f"{request.getfixturevalue('bare_repo').as_uri()}/docs/README.md"
    work = tmp_path / "work"
    work.mkdir()
    (work / "README.md").write_text("the user's own file\n")
    monkeypatch.chdir(work)
    config = Config(output_path=location, template_path=str(tmp_path / "main.md"), images_dir=str(tmp_path / "i"))

    saved = utils.save_rendered_template(config, "# the report\n", None)
    assert os.path.dirname(os.path.abspath(saved)) != str(work)
    assert (work / "README.md").read_text() == "the user's own file\n"
    config.output_ambrel.push(saved)

    assert os.listdir(work) == ["README.md"] and (work / "README.md").read_text() == "the user's own file\n"
    assert not os.path.exists(os.path.dirname(saved))
    if kind == "s3":
        stored = s3.get_object(Bucket=s3.bucket, Key="docs/README.md")["Body"].read()
    else:
        stored = (checkout(request.getfixturevalue("bare_repo"), tmp_path) / "docs" / "README.md").read_bytes()
    assert stored == b"# the report\n"


@pytest.fixture
def linked_repo(bare_repo, tmp_path):
    """The bare repository with two tracked links to a folder outside it: "reports/final.docx" to a
    file there and "shared" to the folder itself."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "final.docx").write_bytes(b"outside file")
    seed = checkout(bare_repo, tmp_path, "linker")
    (seed / "reports").mkdir()
    os.symlink(outside / "final.docx", seed / "reports" / "final.docx")
    os.symlink(outside, seed / "shared")
    git("add", "reports/final.docx", "shared", cwd=seed)
    git("commit", "--quiet", "-m", "Links", cwd=seed)
    git("push", "--quiet", "origin", "HEAD", cwd=seed)
    return bare_repo, outside


@pytest.mark.parametrize("inner", ["reports/final.docx", "shared/final.docx", "shared/"])
def test_git_transfers_never_follow_links_in_the_repository(linked_repo, report, tmp_path, inner):
    bare, outside = linked_repo
    helper = git_helper.GitHelper(None)
    with pytest.raises(ValueError, match="symbolic link"):
        helper.push(str(report), f"{bare.as_uri()}/{inner}")
    assert report.exists()
    assert sorted(os.listdir(outside)) == ["final.docx"] and (outside / "final.docx").read_bytes() == b"outside file"
    assert git("log", "--format=%s", cwd=checkout(bare, tmp_path)).splitlines() == ["Links", "Start"]

    cache = tmp_path / "cache"
    cache.mkdir()
    with pytest.raises(ValueError, match="symbolic link"):
        helper.pull(str(cache), f"{bare.as_uri()}/{inner}" + ("final.docx" if inner.endswith("/") else ""))
    assert os.listdir(cache) == []


@pytest.mark.parametrize(
    "file_text, lines",
    [
        ("aws_secret_access_key = s3cr3t-value\n[default]\n", "line 1 "),
        ("[default]\naws_access_key_id = a\nkey s3cr3t-value\nalso s3cr3t-value too\n", "line 3, 4 "),
    ],
)
def test_credentials_file_parse_errors_name_file_and_line_only(aws_home, file_text, lines):
    import traceback

    write_credentials(aws_home, file_text)
    with pytest.raises(configparser.Error) as info:
        halvik.get_aws_credentials_from_env()
    shown = "".join(traceback.format_exception(info.value))
    assert "s3cr3t-value" not in shown
    assert str(aws_home / ".aws" / "credentials") in str(info.value) and lines in str(info.value)
