"""The core helpers every module builds on: clean-up scopes, the section-failure rule, late lookups
and the float conversion, driven through a test-only module with Python bodies and context managers."""
import errno
import logging
import os
import sys
import types

import numpy as np
import pandas as pd
import pytest

from recording import Recorder as Log
from vellix_testing import core_helpers as core


class Recorder:
    """A context manager that records what `__exit__` received and answers `suppress`."""

    def __init__(self, suppress=False, fail_on_exit=None):
        self.suppress = suppress
        self.fail_on_exit = fail_on_exit
        self.exits = []

    def __enter__(self):
        return "entered"

    def __exit__(self, exc_type, exc, tb):
        self.exits.append((exc_type, exc, tb))
        if self.fail_on_exit is not None:
            raise self.fail_on_exit
        return self.suppress


def fail(error):
    def body(*args):
        raise error
    return body


@pytest.fixture
def unraisable(monkeypatch):
    """What was reported through sys.unraisablehook during the test."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda record: seen.append(record.exc_value))
    return seen


# ---- with ------------------------------------------------------------------------------------------
@pytest.mark.parametrize("run", [core.with_, core.with_void])
def test_with_passes_the_value_of_enter_and_exits_cleanly(run):
    cm = Recorder()
    seen = []
    run(cm, seen.append)
    assert seen == ["entered"]
    assert cm.exits == [(None, None, None)]


def test_with_answers_what_the_body_answers():
    assert core.with_(Recorder(), lambda value: value.upper()) == "ENTERED"


@pytest.mark.parametrize("run", [core.with_, core.with_void])
def test_with_hands_the_real_error_to_exit(run):
    cm = Recorder()
    error = KeyError("k")
    with pytest.raises(KeyError) as raised:
        run(cm, fail(error))
    assert raised.value is error
    (exc_type, exc, tb), = cm.exits
    assert exc_type is KeyError and exc is error and isinstance(tb, types.TracebackType)


def test_with_hands_an_error_raised_in_cpp_to_exit_as_python_error():
    cm = Recorder()
    with pytest.raises(ValueError, match="from C\\+\\+"):
        core.with_cpp_error(cm, "from C++")
    (exc_type, exc, _), = cm.exits
    assert exc_type is ValueError and str(exc) == "from C++"


def test_with_hands_keyboard_interrupt_to_exit_and_lets_it_through():
    cm = Recorder()
    with pytest.raises(KeyboardInterrupt):
        core.with_(cm, fail(KeyboardInterrupt()))
    assert cm.exits[0][0] is KeyboardInterrupt


@pytest.mark.parametrize("run, result", [(core.with_, None), (core.with_void, None)])
def test_with_suppresses_when_exit_answers_true(run, result):
    cm = Recorder(suppress=True)
    assert run(cm, fail(ValueError("gone"))) is result
    assert len(cm.exits) == 1


def test_a_failing_exit_after_an_error_is_unraisable_and_the_error_goes_on(unraisable):
    cm = Recorder(fail_on_exit=RuntimeError("exit failed"))
    with pytest.raises(KeyError):
        core.with_(cm, fail(KeyError("body")))
    assert [str(e) for e in unraisable] == ["exit failed"]


def test_a_failing_exit_after_a_good_body_raises(unraisable):
    with pytest.raises(RuntimeError, match="exit failed"):
        core.with_(Recorder(fail_on_exit=RuntimeError("exit failed")), lambda value: 1)
    assert unraisable == []


def test_with_enters_nothing_when_enter_fails():
    class Refuses(Recorder):
        def __enter__(self):
            raise OSError("no")

    cm = Refuses()
    with pytest.raises(OSError):
        core.with_(cm, lambda value: 1)
    assert cm.exits == []


# ---- finally ---------------------------------------------------------------------------------------
@pytest.mark.parametrize("run", [core.finally_, core.finally_void])
def test_finally_cleans_up_after_a_good_body(run):
    calls = []
    run(lambda: calls.append("body"), lambda: calls.append("cleanup"))
    assert calls == ["body", "cleanup"]


@pytest.mark.parametrize("run", [core.finally_, core.finally_void])
@pytest.mark.parametrize("error", [ValueError("body"), KeyboardInterrupt()])
def test_finally_cleans_up_after_a_failing_body_and_keeps_its_error(run, error):
    calls = []
    with pytest.raises(type(error)) as raised:
        run(fail(error), lambda: calls.append("cleanup"))
    assert raised.value is error
    assert calls == ["cleanup"]


def test_finally_answers_the_body_result():
    assert core.finally_(lambda: 42, lambda: None) == 42


@pytest.mark.parametrize("run", [core.finally_, core.finally_void])
def test_a_failing_cleanup_never_hides_the_body_error(run, unraisable):
    with pytest.raises(KeyError):
        run(fail(KeyError("body")), fail(OSError("cleanup")))
    assert [type(e) for e in unraisable] == [OSError]


def test_a_failing_cleanup_after_a_good_body_raises(unraisable):
    with pytest.raises(OSError, match="cleanup"):
        core.finally_(lambda: 1, fail(OSError("cleanup")))
    assert unraisable == []


# ---- on_cluster ------------------------------------------------------------------------------------
@pytest.mark.parametrize("ends_with", [None, ValueError("mid-way")])
def test_on_cluster_removes_every_kept_frame_however_the_body_ends(orvo_client, ends_with):
    def body(make):
        make(pd.DataFrame({"a": [1, 2]}))
        make(pd.DataFrame({"b": [3]}))
        if ends_with is not None:
            raise ends_with
        return "done"

    before = set(orvo_client.keyed_frames())
    if ends_with is None:
        assert core.on_cluster(orvo_client, body) == "done"
    else:
        with pytest.raises(ValueError):
            core.on_cluster(orvo_client, body)
    assert set(orvo_client.keyed_frames()) == before


def kept_then(ends_with, *frames):
    """A body that keeps `frames` and then ends with `ends_with` (None: answers "done")."""
    def body(keep):
        for frame in frames:
            keep(frame)
        if ends_with is not None:
            raise ends_with
        return "done"
    return body


def run_on_cluster(ends_with, *args, **kwargs):
    if ends_with is None:
        assert core.keep_on_cluster(*args, **kwargs) == "done"
    else:
        with pytest.raises(type(ends_with)):
            core.keep_on_cluster(*args, **kwargs)


@pytest.mark.parametrize("ends_with", [None, ValueError("mid-way")])
def test_on_cluster_without_a_client_notes_and_removes_nothing(ends_with):
    # pandas frames have no frame id, and there is no client to remove anything with
    run_on_cluster(ends_with, None, kept_then(ends_with, pd.DataFrame({"a": [1]}), pd.Series([2])))


class RefusingClient:
    """A client whose removals fail with `error`; records what it was asked to remove."""

    def __init__(self, error):
        self.error, self.calls = error, []

    def remove(self, ids):
        self.calls.append(list(ids))
        raise self.error


@pytest.mark.parametrize("ends_with", [None, ValueError("mid-way")])
def test_quiet_on_cluster_logs_a_failed_removal_and_goes_on(ends_with):
    client, log = RefusingClient(RuntimeError("cluster gone")), Log()
    first, second = types.SimpleNamespace(frame_id="f1"), types.SimpleNamespace(frame_id="f2")
    run_on_cluster(ends_with, client, kept_then(ends_with, first, second, first), log, "the scratch frames")
    assert client.calls == [["f1", "f2"]]  # one call, every frame once
    assert log.errors == ["the scratch frames: cluster gone"]


@pytest.mark.parametrize("error", [RuntimeError("cluster gone"), KeyboardInterrupt()])
def test_a_failed_removal_reaches_the_caller_unless_it_is_logged(error):
    frame = types.SimpleNamespace(frame_id="f1")
    with pytest.raises(type(error)):
        core.keep_on_cluster(RefusingClient(error), kept_then(None, frame))
    log = Log()
    if isinstance(error, Exception):
        assert core.keep_on_cluster(RefusingClient(error), kept_then(None, frame), log, "frames") == "done"
        assert log.errors == ["frames: cluster gone"]
    else:  # an interrupt is never swallowed
        with pytest.raises(KeyboardInterrupt):
            core.keep_on_cluster(RefusingClient(error), kept_then(None, frame), log, "frames")
        assert log.errors == []


# ---- guarded ---------------------------------------------------------------------------------------
class Settings:
    def __init__(self, hard_asserts=False):
        self.hard_asserts = hard_asserts


def test_guarded_answers_the_body_result_and_records_nothing():
    failures = []
    assert core.guarded(Settings(), "failed", lambda: "chart.png", failures=failures, name="chart") == "chart.png"
    assert failures == []


def test_guarded_reports_the_error_and_answers_the_placeholder(caplog):
    logger = logging.getLogger("vellix-test-guarded")
    failures = []
    with caplog.at_level(logging.ERROR, logger=logger.name):
        result = core.guarded(Settings(), "Failed to draw the chart", fail(ValueError("bad data")),
                              placeholder="N/A", logger=logger, failures=failures, name="chart")
    assert result == "N/A"
    assert failures == ["chart"]
    record, = [r for r in caplog.records if r.name == logger.name]
    assert "Failed to draw the chart" in record.getMessage()
    # The traceback of the real error goes with the report.
    assert "bad data" in caplog.text


def test_guarded_message_may_be_made_from_the_error(caplog):
    logger = logging.getLogger("vellix-test-guarded-callable")
    with caplog.at_level(logging.ERROR, logger=logger.name):
        core.guarded(Settings(), lambda error: f"chart failed: {error}", fail(KeyError("col")), logger=logger)
    assert "chart failed: 'col'" in caplog.text


def test_guarded_raises_again_under_hard_asserts_and_records_nothing():
    failures = []
    error = ValueError("bad data")
    with pytest.raises(ValueError) as raised:
        core.guarded(Settings(hard_asserts=True), "failed", fail(error), failures=failures, name="chart",
                     logger=logging.getLogger("vellix-test-guarded-hard"))
    assert raised.value is error
    assert failures == []


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
def test_guarded_lets_interrupts_through_unreported(error):
    failures = []
    with pytest.raises(type(error)):
        core.guarded(Settings(), "failed", fail(error), failures=failures, name="chart")
    assert failures == []


def raised_from(cause, error):
    def body(*args):
        try:
            raise cause
        except OSError as caught:
            raise error from caught
    return body


def raised_while_handling(first, error):
    def body(*args):
        try:
            raise first
        except OSError:
            raise error
    return body


@pytest.mark.parametrize("body", [
    fail(OSError(errno.ENOSPC, "No space left on device")),
    fail(OSError(errno.EFBIG, "File too large")),
    fail(OSError(errno.EDQUOT, "Disk quota exceeded")),
    fail(OSError(errno.EROFS, "Read-only file system")),
    fail(OSError(errno.EIO, "Input/output error")),
    raised_from(OSError(errno.ENOSPC, "No space left on device"), RuntimeError("could not save the chart")),
    raised_while_handling(OSError(errno.EIO, "Input/output error"), RuntimeError("could not save the chart")),
], ids=["ENOSPC", "EFBIG", "EDQUOT", "EROFS", "EIO", "raised from ENOSPC", "raised while handling EIO"])
def test_guarded_lets_a_failing_file_system_end_the_run(body):
    failures = []
    with pytest.raises(Exception) as raised:
        core.guarded(Settings(), "failed", body, placeholder="N/A", failures=failures, name="chart",
                     logger=logging.getLogger("vellix-test-guarded-disk"))
    assert raised.type in (OSError, RuntimeError)
    assert failures == []


@pytest.mark.parametrize("error", [FileNotFoundError(errno.ENOENT, "gone"), PermissionError(errno.EACCES, "no"),
                                   OSError("no errno")])
def test_guarded_still_takes_other_os_errors_for_a_failed_chart(error):
    failures = []
    assert core.guarded(Settings(), "failed", fail(error), placeholder="N/A", failures=failures, name="chart",
                        logger=logging.getLogger("vellix-test-guarded-other")) == "N/A"
    assert failures == ["chart"]


def test_guarded_catches_an_error_raised_in_cpp():
    assert core.guarded_cpp_error(Settings(), "from C++") == "placeholder"
    with pytest.raises(ValueError, match="from C\\+\\+"):
        core.guarded_cpp_error(Settings(hard_asserts=True), "from C++")


def test_guarded_takes_a_bare_hard_asserts_flag(caplog):
    logger = logging.getLogger("vellix-test-guarded-flag")
    with caplog.at_level(logging.ERROR, logger=logger.name):
        assert core.guarded_flag(False, fail(ValueError("bad data")), logger) == "placeholder"
    assert "bad data" in caplog.text
    with pytest.raises(ValueError, match="bad data"):
        core.guarded_flag(True, fail(ValueError("bad data")), logger)


# ---- sections --------------------------------------------------------------------------------------
class Chapter:
    """A section object as the chapters keep their state: `_config` and `_logger`."""

    def __init__(self, hard_asserts, logger_name):
        self._config = Settings(hard_asserts)
        self._config.images_dir = os.path.join("out", "images")
        self._config.runtime = {"problem_type": "binary"}
        self._logger = logging.getLogger(logger_name)


@pytest.mark.parametrize("hard_asserts, report_only, raises", [
    (False, False, False),
    (True, False, True),
    (False, True, False),
    (True, True, False),
])
def test_section_guarded_reports_to_the_section_logger(caplog, hard_asserts, report_only, raises):
    chapter = Chapter(hard_asserts, "vellix-test-section")
    with caplog.at_level(logging.ERROR, logger=chapter._logger.name):
        if raises:
            with pytest.raises(KeyError):
                core.section_guarded(chapter, "table failed", fail(KeyError("col")), report_only)
        else:
            assert core.section_guarded(chapter, "table failed", fail(KeyError("col")), report_only) == "placeholder"
    record, = [r for r in caplog.records if r.name == chapter._logger.name]
    assert "table failed" in record.getMessage()
    assert core.section_guarded(chapter, "table failed", lambda: "table", report_only) == "table"


def test_section_reads_its_settings_from_the_instance():
    from orvo_vellix.base.enums import ProblemType

    chapter = Chapter(False, "vellix-test-section-settings")
    assert core.section_images_path(chapter, "chart.png") == os.path.join("out", "images", "chart.png")
    assert core.section_problem_type(chapter) == "binary"
    assert core.is_problem_type(ProblemType.BINARY, "BINARY")
    assert not core.is_problem_type(ProblemType.REGRESSION, "BINARY")


def test_pandas_numpy_and_builtins_are_the_interpreter_own():
    import builtins

    assert core.pandas() is pd and core.pandas() is pd
    assert core.numpy() is np
    assert core.builtin("round") is builtins.round


# ---- late lookups ----------------------------------------------------------------------------------
def test_late_reads_the_name_at_every_call(monkeypatch):
    from orvo_vellix.utils import utils

    original = core.late("orvo_vellix.utils.utils", "custom_strip")
    assert original is utils.custom_strip
    monkeypatch.setattr(utils, "custom_strip", "rebound")
    assert core.late("orvo_vellix.utils.utils", "custom_strip") == "rebound"


def test_late_imports_a_module_not_loaded_yet_and_names_a_missing_attribute():
    assert core.late("json", "dumps") is __import__("json").dumps
    with pytest.raises(AttributeError, match="no_such_name"):
        core.late("json", "no_such_name")


def test_package_logger_is_the_utilities_default_logger():
    from orvo_vellix.utils import utils

    assert core.package_logger() is utils.DEFAULT_LOGGER


# ---- float conversion ------------------------------------------------------------------------------
@pytest.mark.parametrize(
    "values, expected",
    [
        (pd.Series([1, 2, 3]), [1.0, 2.0, 3.0]),
        (pd.Series([1.5, None], dtype="Float64"), [1.5, np.nan]),
        (pd.Series([1, None], dtype="Int64"), [1.0, np.nan]),
        (np.array([True, False]), [1.0, 0.0]),
        ([4, 5.5], [4.0, 5.5]),
    ],
    ids=["int series", "nullable float", "nullable int", "bool array", "list"],
)
def test_as_float64_reads_numbers(values, expected):
    np.testing.assert_array_equal(core.as_float64(values), np.array(expected, dtype="float64"))


@pytest.mark.parametrize(
    "values",
    [pd.Series(["a", "b"]), pd.Series(["x", None], dtype="string"), ["1", "x"], pd.Series([object()])],
    ids=["object text", "string dtype", "list of text", "objects"],
)
def test_as_float64_raises_type_error_on_what_is_no_number(values):
    with pytest.raises(TypeError, match="expected numeric values"):
        core.as_float64(values)


def test_column_float64_reads_one_column_and_names_a_missing_one():
    frame = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})
    np.testing.assert_array_equal(core.column_float64(frame, "a"), [1.0, 2.0])
    with pytest.raises(TypeError):
        core.column_float64(frame, "b")
    with pytest.raises(KeyError):
        core.column_float64(frame, "c")


# ---- truthiness ------------------------------------------------------------------------------------
class Untestable:
    def __bool__(self):
        raise ValueError("ambiguous")


@pytest.mark.parametrize("value, expected", [(0, False), ([], False), ("", False), (None, False),
                                             (np.float64(0.0), False), (np.bool_(True), True), ([0], True),
                                             (2.5, True)])
def test_truthy_is_python_truth(value, expected):
    assert core.truthy(value) is expected


def test_truthy_raises_what_bool_raises():
    with pytest.raises(ValueError, match="ambiguous"):
        core.truthy(Untestable())


# ---- threads of the kernels ------------------------------------------------------------------------
@pytest.mark.parametrize("cpus", [1, 2, None])
def test_kernels_run_on_no_more_threads_than_the_cpus_the_process_may_use(cpus):
    mask = sorted(os.sched_getaffinity(0))
    if cpus is not None and len(mask) <= cpus:
        pytest.skip("the process may use no more CPUs than the case leaves it")
    try:
        if cpus is not None:
            os.sched_setaffinity(0, mask[:cpus])
        assert core.kernel_threads(1000) == (len(mask) if cpus is None else cpus)
        assert core.kernel_threads(1) == 1
    finally:
        os.sched_setaffinity(0, mask)


FAMILY = "\U0001f468\u200d\U0001f469\u200d\U0001f467"  # three people joined into one picture
FLAGS = "\U0001f1e9\U0001f1ea\U0001f1eb\U0001f1f7"  # two flags, each a pair of regional indicators


@pytest.mark.parametrize("text, most, expected", [
    ("abcdef", 6, "abcdef"),  # exactly at the limit: whole
    ("a" * 1000, 1000, "a" * 1000),
    ("abcdefg", 6, "abcde\u2026"),
    ("a" * 1001, 1000, "a" * 999 + "\u2026"),
    ("ab", 1, "\u2026"),
    ("abcde\u0301fg", 6, "abcd\u2026"),  # e and its accent stay together
    ("abcde\u0301\u0323xyz", 6, "abcd\u2026"),  # two marks on one letter
    ("abcd\u0301efg", 6, "abcd\u0301\u2026"),  # a mark before the cut stays with its letter
    ("abcd\u2764\ufe0fxy", 6, "abcd\u2026"),  # a variation selector
    ("abcd\u0915\u093fxy", 6, "abcd\u2026"),  # a spacing mark after its letter (Devanagari ki)
    ("abcd1\u20ddxy", 6, "abcd\u2026"),  # an enclosing mark (a circle around the digit)
    ("ab" + FAMILY + "xyz", 6, "ab\u2026"),  # a sequence joined by zero-width joiners
    ("ab" + FAMILY + "xyz", 8, "ab" + FAMILY + "\u2026"),
    ("abcd\r\nxy", 6, "abcd\u2026"),  # CR and LF are one line break
    ("abcd\n\rxy", 6, "abcd\n\u2026"),  # LF then CR are two
    ("a" + "\u0301" * 10, 6, "\u2026"),  # one letter longer than the limit
    ("abcd\ud800\udc00x", 6, "abcd\ud800\u2026"),  # lone surrogates are characters of their own
    ("abcd\U0001f44b\U0001f3fdxy", 6, "abcd\u2026"),  # a hand and its skin tone
    ("abc" + FLAGS + "xyz", 5, "abc\u2026"),  # inside the first flag
    ("abc" + FLAGS + "xyz", 6, "abc" + FLAGS[:2] + "\u2026"),  # between two flags
    ("abc" + FLAGS + "xyz", 7, "abc" + FLAGS[:2] + "\u2026"),  # inside the second flag
], ids=["at the limit", "a thousand at the limit", "one over", "a thousand and one", "limit of one",
        "accent", "two marks", "mark before the cut", "variation selector", "spacing mark",
        "enclosing mark", "joined sequence",
        "joined sequence kept", "CR LF", "LF CR", "marks past the limit", "surrogates", "skin tone",
        "first flag", "between flags", "second flag"])
def test_long_texts_are_cut_where_a_character_begins(text, most, expected):
    assert core.shortened(text, most) == expected
