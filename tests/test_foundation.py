import pathlib
import re
import subprocess
import sys
import tomllib

import pytest

from orvo_vellix import rosk
from orvo_vellix.base import caddow
from orvo_vellix.base.enums import OutputType, ProblemType, Status, TableName
from orvo_vellix.utils import separators


@pytest.mark.parametrize(
    "given, expected",
    [("md", "md"), ("docx", "docx"), (None, "docx"), ("", "docx"), ("MD", "docx"), (" md", "docx"), ("doc", "docx")],
)
def test_output_type_from_text(given, expected):
    assert OutputType.get_type(given) == expected
    assert OutputType.get_type(type_str=given) == expected


@pytest.mark.parametrize("given", [5, b"md", type("MyStr", (str,), {})("md")])
def test_output_type_refuses_anything_but_str(given):
    with pytest.raises(TypeError, match="type_str"):
        OutputType.get_type(given)


def test_enumerations_compare_by_member_and_keep_order():
    assert [m.name for m in ProblemType] == ["MULTINOMIAL", "BINARY", "REGRESSION"]
    assert [m.value for m in Status] == ["SUCCESS", "FAIL", "RUNNING"]
    assert ProblemType.MULTINOMIAL != "multinomial" and ProblemType.MULTINOMIAL.value == "multinomial"
    assert Status.FAIL != "FAIL" and Status("FAIL") is Status.FAIL
    assert ProblemType.BINARY.__module__ == "orvo_vellix.base.enums"


def test_constant_classes_hold_plain_text():
    assert OutputType.MD == "md" and OutputType.DOC == "docx"
    names = [k for k in vars(TableName) if not k.startswith("_")]
    assert len(names) == 31 and names[0] == "EXPERIMENT_OVERVIEW_PERFORMANCE"
    irregular = {
        "EXPERIMENT_OVERVIEW_SYSTEM_SPECIFICATIONS": "table_experiment_overview_system_specification",
        "FEATURE_IMPORTANCE_TABLE": "table_feature_importance",
        "PARAMETER_INFO_USER_DEFINED": "table_parameter_infor_user_defined",
    }
    for name in names:
        assert getattr(TableName, name) == irregular.get(name, "table_" + name.lower())


def test_vellix_exception_keeps_its_message():
    err = caddow.VellixException("boom")
    assert (err.message, err.args, str(err)) == ("boom", ("boom",), "boom")
    assert str(caddow.VellixException(message="kw")) == "kw"
    with pytest.raises(TypeError):
        caddow.VellixException()


def test_version_error_composes_its_message():
    err = caddow.Orvo3VersionNotSupported("3.40.0.1", "bad call")
    composed = "Orvo3 version being used = '3.40.0.1\n\nbad call'."
    assert err.orvo_version == "3.40.0.1" and err.message == composed and err.args == (composed,)
    assert str(err) == "Error related to Orvo3 dependency.\n" + composed
    assert caddow.Orvo3VersionNotSupported(3, "").message == "Orvo3 version being used = '3\n\n'."
    err.message = ""
    assert str(err) == "Orvo3VersionNotSupported has been raised."
    with pytest.raises(caddow.VellixException):
        raise caddow.Orvo3VersionNotSupported(orvo_version="1", message="m")


def test_separators_stay_apart_from_each_other_and_from_what_names_cannot_hold():
    ours, forbidden = separators.ours, separators.can_t_haves
    assert all(isinstance(c, str) and len(c) == 1 for c in ours + forbidden)
    assert len(set(ours)) == len(ours) and not set(ours) & set(forbidden)
    # The named forbidden separators are the very entries of the list.
    assert [id(c) for c in forbidden[:3]] == [id(separators.varimp_sep), id(separators.csv_sep),
                                             id(separators.xgbdump1)]
    assert [separators.orig_feat_prefix, separators.extra_prefix, separators.col_sep,
            separators.san_sep] == ours


def test_build_record_names_this_source_and_version():
    root = pathlib.Path(__file__).resolve().parents[1]
    names = ["base_version", "build_number", "commit", "branch", "describe", "build_machine", "build_date",
             "build_user", "full_version"]
    assert all(isinstance(getattr(rosk, n), str) and getattr(rosk, n) for n in names)
    project = tomllib.loads((root / "pyproject.toml").read_text())["project"]["version"]
    assert rosk.full_version == rosk.base_version == project
    assert re.fullmatch("[0-9a-f]{40}", rosk.commit) and rosk.describe == rosk.commit[:7]
    if (root / ".git").exists():  # a revision of this source tree
        subprocess.run(["git", "-C", str(root), "cat-file", "-e", rosk.commit + "^{commit}"], check=True)
    assert re.fullmatch(r"[A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \S+ \d{4}", rosk.build_date)


def test_modules_import_in_a_fresh_interpreter():
    code = "import orvo_vellix.base.enums, orvo_vellix.base.caddow, orvo_vellix.utils.separators, orvo_vellix.rosk"
    subprocess.run([sys.executable, "-c", code], check=True)
