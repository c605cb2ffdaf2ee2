"""Package services: configuration, template values in Word and Markdown reports, report saving,
progress file, failure reports, file-name stems and the plot-style decorator."""
import errno
import json
import logging
import os
import pathlib
import re
import sys

import matplotlib
import numpy as np
import pandas as pd
import pytest
from docx import Document
from docx.opc.constants import RELATIONSHIP_TYPE as RT
from docxtpl import DocxTemplate

from orvo_vellix import Config
from orvo_vellix.base.enums import Status
from orvo_vellix.utils import utils
from orvo_vellix.utils.decorators import set_plot_style
from recording import Recorder, left_running

VEGA_LITE = json.dumps(
    {
        "$schema": "https://vega.github.io/schema/vega-lite/v5.json",
        "data": {"values": [{"a": "x", "b": 3}, {"a": "y", "b": 5}]},
        "mark": "bar",
        "encoding": {"x": {"field": "a", "type": "nominal"}, "y": {"field": "b", "type": "quantitative"}},
    }
)


@pytest.fixture
def frame():
    return pd.DataFrame({"feature": ["age <&>", "income|net"], "importance": [0.123456, np.nan], "rank": [1, 2]})


def expected_cells(df, pattern="{:.4f}"):
    """The frame's cells as the report must show them, computed with pandas alone."""
    rows = []
    for _, row in df.iterrows():
        cells = []
        for value in row:
            if isinstance(value, float):
                cells.append("" if np.isnan(value) else pattern.format(value))
            else:
                cells.append(str(value))
        rows.append(cells)
    return rows


@pytest.fixture
def picture(tmp_path):
    """A chart drawn into the images folder, as the sections draw theirs."""
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(2, 1))
    ax.plot([0, 1], [1, 0])
    (tmp_path / "images").mkdir()
    path = tmp_path / "images" / "chart one.png"
    fig.savefig(path)
    plt.close(fig)
    return str(path)


def word_main_template(path):
    doc = Document()
    doc.add_paragraph("Report")
    doc.add_paragraph("{{p table }}")
    doc.add_paragraph("Picture: {{ image }}")
    doc.add_paragraph("See {{ link }} for details.")
    doc.add_paragraph("{{p section }}")
    doc.add_paragraph("{{p word_section }}")
    doc.save(path)


def test_word_report_shows_table_picture_link_and_converted_vega_chart(tmp_path, frame, picture):
    template = tmp_path / "main.docx"
    word_main_template(template)
    config = Config(template_path=str(template), images_dir=str(tmp_path / "images"),
                    output_path=str(tmp_path / "report.docx"))
    config.load_template()
    assert config.current_template_types == ["docx"]

    # A Markdown section with a vega chart, converted to Word as report assembly does.
    config.current_template_types.append("md")
    md_text = "Section text\n\n" + utils.vega_to_template_var(config, "-lite\n" + VEGA_LITE) + "\n"
    config.current_template_types.pop()
    md_path, docx_path = tmp_path / "section.md", tmp_path / "section.docx"
    md_path.write_text(md_text, encoding="utf8")
    config.converter.convert_md_to_docx(str(md_path), str(docx_path), config.template_path)
    section = config.template.new_subdoc()
    section.subdocx = Document(str(docx_path))
    # A Word section rendered on its own, its picture and link placed through the main template.
    sub_path = tmp_path / "sub.docx"
    sub = Document()
    sub.add_paragraph("Sub {{ image }} and {{ link }}")
    sub.save(sub_path)
    sub_template = DocxTemplate(str(sub_path))
    sub_template.render({"image": utils.image_path_to_template_var(picture, config),
                         "link": utils.url_to_template_var(config, "https://example.org/sub")}, autoescape=True)
    word_section = config.template.new_subdoc()
    word_section.subdocx = sub_template.docx

    context = {
        "table": utils.format_table(frame, config),
        "image": utils.image_path_to_template_var(picture, config, width=40),
        "link": utils.url_to_template_var(config, "https://example.org/docs", "the docs"),
        "section": section,
        "word_section": word_section,
    }
    config.template.render(context, autoescape=True)
    saved = utils.save_rendered_template(config, None, None)
    assert saved == config.output_path

    report = Document(saved)
    table = report.tables[0]
    assert [c.text for c in table.rows[0].cells] == list(frame.columns)
    assert [[c.text for c in r.cells] for r in table.rows[1:]] == expected_cells(frame)
    assert len(report.inline_shapes) == 3  # the picture (twice) and the vega chart
    for shape in report.inline_shapes:
        blip = shape._inline.graphic.graphicData.pic.blipFill.blip
        assert report.part.related_parts[blip.embed].content_type == "image/png"
    links = [r for r in report.part.rels.values() if r.reltype == RT.HYPERLINK]
    assert sorted(r.target_ref for r in links) == ["https://example.org/docs", "https://example.org/sub"]
    assert "the docs" in "".join(p.text for p in report.paragraphs) or "the docs" in report.element.xml
    assert "Section text" in [p.text for p in report.paragraphs]


def markdown_setup(tmp_path, frame, picture, output_path):
    template = tmp_path / "tpl" / "main.md"
    template.parent.mkdir()
    template.write_text("# Report\n\n{{ table }}\n\n{{ image }}\n\nSee {{ link }}.\n\n{{ chart }}\n\n{{ word_section }}\n",
                        encoding="utf8")
    config = Config(template_path=str(template), images_dir=str(tmp_path / "images"), output_path=output_path,
                    float_format="{:.2f}")
    config.load_template()
    assert config.main_template_type == "md" and config.current_template_types == ["md"]
    context = {
        "table": utils.format_table(frame, config),
        "image": utils.image_path_to_template_var(picture, config),
        "link": utils.url_to_template_var(config, "https://example.org/a b"),
        "chart": utils.vega_to_template_var(config, "\n" + VEGA_LITE),
    }
    # A Word section of the Markdown report, converted to Markdown as report assembly does.
    sub_path = tmp_path / "sub.docx"
    sub = Document()
    sub.add_paragraph("Word section {{ image }}")
    sub.save(sub_path)
    config.current_template_types.append("docx")
    sub_template = DocxTemplate(str(sub_path))
    sub_template.render({"image": context["image"]}, autoescape=True)
    word_section = config.template.new_subdoc()
    word_section.subdocx = sub_template.docx
    word_section.save(str(tmp_path / "tmp_vellix.docx"))
    config.converter.convert_docx_to_md(str(tmp_path / "tmp_vellix.docx"), str(tmp_path / "tmp_vellix.md"))
    config.current_template_types.pop()
    context["word_section"] = utils.MarkdownText((tmp_path / "tmp_vellix.md").read_text(encoding="utf8"))
    return config, config.template.render(context)


@pytest.mark.parametrize("width, height, size", [(9000, 300, (4000, None)), (200, 12000, (None, 4000)),
                                                 (300, 200, (None, None))])
def test_vega_chart_is_drawn_at_most_4000_pixels_on_its_longer_side(tmp_path, width, height, size):
    from PIL import Image

    config = Config(images_dir=str(tmp_path / "images"))
    spec = dict(json.loads(VEGA_LITE), width=width, height=height, padding=0, autosize="none")
    picture = utils.vega_to_template_var(config, "-lite\n" + json.dumps(spec))
    drawn = Image.open(re.search(r"\((.*)\)", picture).group(1)).size
    if size == (None, None):
        assert drawn == (2 * width, 2 * height)  # an ordinary chart keeps twice its size
    else:
        assert max(drawn) == 4000 and drawn[0] / drawn[1] == pytest.approx(width / height, rel=0.02)


def test_markdown_report_is_saved_with_its_pictures_beside_it(tmp_path, frame, picture):
    out = tmp_path / "out"
    out.mkdir()
    config, rendered = markdown_setup(tmp_path, frame, picture, str(out / "report.md"))
    saved = utils.save_rendered_template(config, rendered, None)
    text = pathlib.Path(saved).read_text(encoding="utf8")

    lines = [line for line in text.splitlines() if line.startswith("|")]
    assert lines[0] == "| feature | importance | rank |"
    body = [[c.strip() for c in re.split(r"(?<!\\)\|", line)[1:-1]] for line in lines[2:]]
    assert [[re.sub(r"\\(.)", r"\1", c) for c in row] for row in body] == expected_cells(frame, "{:.2f}")

    targets = re.findall(r"!\[[^\]]*\]\(([^)]+)\)", text)
    assert len(targets) == 3
    for target in targets:
        assert not os.path.isabs(target)
        assert (out / target).is_file()
    assert "[https\\://example.org/a b](<https://example.org/a b>)" in text
    assert [p for p in os.listdir(out) if p.endswith(".tmp")] == []


def test_markdown_report_carries_no_file_from_outside_its_picture_folders(tmp_path, frame, picture):
    secret = tmp_path / "secret.png"
    secret.write_bytes(b"not for the report")
    out = tmp_path / "out"
    out.mkdir()
    config, rendered = markdown_setup(tmp_path, frame, picture, str(out / "report.md"))
    injected = rendered + "\n| ![x]({}) |\n".format(secret)
    text = pathlib.Path(utils.save_rendered_template(config, injected, None)).read_text(encoding="utf8")
    assert "![x]({})".format(secret) in text  # left as it was: neither copied nor embedded
    assert not any("secret" in p for p in os.listdir(out / "report_images"))


@pytest.mark.parametrize("planted", ["link to a folder", "dangling link", "file"])
def test_markdown_pictures_folder_that_is_no_folder_of_its_own_is_refused(tmp_path, frame, picture, planted):
    out = tmp_path / "out"
    out.mkdir()
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "chart_one.png").write_bytes(b"precious")
    (out / "report.md").write_text("the previous report")
    pictures = out / "report_images"
    if planted == "link to a folder":
        pictures.symlink_to(elsewhere)
    elif planted == "dangling link":
        pictures.symlink_to(tmp_path / "nowhere")
    else:
        pictures.write_text("not a folder")
    config, rendered = markdown_setup(tmp_path, frame, picture, str(out / "report.md"))
    # Refused before any work, and again when the report is saved.
    with pytest.raises(ValueError, match=re.escape(f"The report's pictures folder '{pictures}' is ")):
        config.output_ambrel.check_access()
    with pytest.raises(ValueError, match=re.escape(f"The report's pictures folder '{pictures}' is ")):
        utils.save_rendered_template(config, rendered, None)
    assert os.listdir(elsewhere) == ["chart_one.png"] and (elsewhere / "chart_one.png").read_bytes() == b"precious"
    assert not (tmp_path / "nowhere").exists()
    assert (out / "report.md").read_text() == "the previous report"


@pytest.mark.parametrize("earlier", [True, False], ids=["folder there", "no folder yet"])
def test_markdown_pictures_folder_swapped_for_a_link_while_the_report_is_written_is_refused(tmp_path, monkeypatch,
                                                                                           earlier):
    out = tmp_path / "out"
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "notes.txt").write_bytes(b"precious")
    if earlier:
        save_markdown_with(tmp_path, EARLIER)
    before = tree(out) if earlier else {}
    pictures = out / "report_images"
    fsync = os.fsync

    def swap_for_a_link(fd):
        # While the pictures are written, the folder is moved away and a link to another folder put there.
        if not pictures.is_symlink():
            if pictures.exists():
                pictures.rename(tmp_path / "moved")
            pictures.symlink_to(elsewhere)
        return fsync(fd)

    monkeypatch.setattr(os, "fsync", swap_for_a_link)
    with pytest.raises(ValueError, match=re.escape(f"The report's pictures folder '{pictures}' is a symbolic link")):
        save_markdown_with(tmp_path, LATER)
    assert tree(elsewhere) == {"notes.txt": b"precious"}
    pictures.unlink()
    if earlier:
        (tmp_path / "moved").rename(pictures)
    assert tree(out) == before


@pytest.mark.parametrize("what", ["Markdown report", "Word report", "progress file"])
@pytest.mark.parametrize("kind", ["FIFO", "character device"])
def test_save_refuses_a_link_to_no_regular_file_made_since_the_run_s_checks(tmp_path, special_file, what, kind):
    entry = tmp_path / "entry"
    special_file(entry, kind)
    before = os.lstat(entry)
    path = tmp_path / {"Markdown report": "r.md", "Word report": "r.docx", "progress file": "p.json"}[what]
    path.symlink_to(entry)
    with pytest.raises(ValueError, match=f"'{path}': it is a symbolic link to a {kind}, not a regular file$"):
        if what == "progress file":
            utils.write_progress(str(path), 0.5, Status.RUNNING)
        else:
            config = Config(images_dir=str(tmp_path / "images"), output_path=str(path))
            rendered = "text\n" if what == "Markdown report" else Document()
            utils.save_rendered_template(config, rendered, None)
    after = os.lstat(entry)
    assert (after.st_mode, after.st_ino, after.st_rdev) == (before.st_mode, before.st_ino, before.st_rdev)
    assert path.is_symlink() and sorted(os.listdir(tmp_path)) == ["entry", path.name]


def save_markdown_with(tmp_path, pictures):
    """Saves out/report.md showing `pictures` (name -> bytes), drawn into the run's images folder as charts
    are."""
    images = tmp_path / "images"
    images.mkdir(exist_ok=True)
    (tmp_path / "out").mkdir(exist_ok=True)
    for name, data in pictures.items():
        (images / name).write_bytes(data)
    config = Config(images_dir=str(images), output_path=str(tmp_path / "out" / "report.md"))
    text = "".join(f"![{name}]({images / name})\n" for name in pictures)
    return utils.save_rendered_template(config, text, None)


def tree(folder):
    """Every entry under `folder` (hidden ones too) with its content."""
    return {str(p.relative_to(folder)): p.read_bytes() if p.is_file() else None for p in sorted(folder.rglob("*"))}


def fail_writing(monkeypatch, code, name_start, nth=1):
    """The `nth` flush to disk of a file whose (temporary) name starts with `name_start` fails with `code`."""
    fsync, seen = os.fsync, []

    def failing(fd):
        if os.path.basename(os.readlink(f"/proc/self/fd/{fd}")).startswith(name_start):
            seen.append(fd)
            if len(seen) == nth:
                raise OSError(code, os.strerror(code))
        return fsync(fd)

    monkeypatch.setattr(os, "fsync", failing)


def fail_renaming_the_report(monkeypatch, code):
    replace = os.replace

    def failing(source, target):
        if os.path.basename(target) == "report.md":
            raise OSError(code, os.strerror(code))
        return replace(source, target)

    monkeypatch.setattr(os, "replace", failing)


EARLIER = {"cm_train.png": b"earlier model's matrix", "roc_valid.png": b"earlier model's ROC"}
LATER = {"cm_train.png": b"later model's matrix", "lift.png": b"later model's lift"}


@pytest.mark.parametrize("fault", [
    lambda patch: fail_writing(patch, errno.ENOSPC, ".report.md."),  # the last write: the report itself
    lambda patch: fail_writing(patch, errno.EIO, ".lift.png.", 1),  # a picture after another one
    lambda patch: fail_renaming_the_report(patch, errno.EIO),  # once the pictures are ready
], ids=["report write", "second picture", "report rename"])
@pytest.mark.parametrize("earlier", [True, False], ids=["over an earlier report", "first report"])
def test_markdown_report_that_fails_to_save_leaves_the_earlier_report_and_its_pictures_as_they_were(
        tmp_path, monkeypatch, fault, earlier):
    out = tmp_path / "out"
    out.mkdir()
    if earlier:
        save_markdown_with(tmp_path, EARLIER)
        (out / "report_images" / "notes.txt").write_bytes(b"the user's own file")
    before = tree(out)
    fault(monkeypatch)
    with pytest.raises(OSError):
        save_markdown_with(tmp_path, LATER)
    assert tree(out) == before


def fail_renaming(monkeypatch, code, nth):
    """The `nth` rename (os.rename or os.replace) fails with `code`."""
    seen = []

    def failing(call):
        def renamed(source, target, **kwargs):
            seen.append(target)
            if len(seen) == nth:
                raise OSError(code, os.strerror(code))
            return call(source, target, **kwargs)
        return renamed

    for name in ("rename", "replace"):
        monkeypatch.setattr(os, name, failing(getattr(os, name)))


@pytest.mark.parametrize("report", ["report.md", "report.docx"])
@pytest.mark.parametrize("earlier", [True, False], ids=["over an earlier report", "first report"])
def test_save_failing_at_any_rename_leaves_the_folder_as_it_was(tmp_path, monkeypatch, report, earlier):
    out = tmp_path / "out"
    out.mkdir()

    def save(pictures):
        if report == "report.md":
            save_markdown_with(tmp_path, pictures)
        else:
            save_word(out / report, ", ".join(pictures))

    if earlier:
        save(EARLIER)
        if report == "report.md":
            (out / "report_images" / "notes.txt").write_bytes(b"the user's own file")
    before = tree(out)
    step = 0
    while True:
        step += 1
        with monkeypatch.context() as patch:
            fail_renaming(patch, errno.EIO, step)
            try:
                save(LATER)
            except (OSError, ValueError):  # the check of the pictures folder says it cannot be written
                pass
            else:
                break
        # Nothing of the failed save is left: neither its scratch entries nor what they were made as.
        assert tree(out) == before, f"failed at rename {step}"
    assert step > 2
def test_markdown_report_replaces_the_earlier_reports_pictures_and_keeps_other_files(tmp_path):
    out = tmp_path / "out"
    save_markdown_with(tmp_path, EARLIER)
    (out / "report_images" / "notes.txt").write_bytes(b"the user's own file")
    save_markdown_with(tmp_path, LATER)
    assert tree(out) == {"report.md": (out / "report.md").read_bytes(), "report_images": None,
                         "report_images/cm_train.png": LATER["cm_train.png"],
                         "report_images/lift.png": LATER["lift.png"],
                         "report_images/notes.txt": b"the user's own file"}
    # A report without pictures leaves none of the one before; a folder that held only those goes.
    (out / "report_images" / "notes.txt").unlink()
    save_markdown_with(tmp_path, {})
    assert tree(out) == {"report.md": (out / "report.md").read_bytes()}


# Saves out/report.md in a process of its own that is killed (SIGKILL) just before its `step`-th change to the
# file system, as a power cut or the OOM killer would stop it.
KILLED_SAVE = """
import os, shutil, signal, sys
from orvo_vellix import Config
from orvo_vellix.utils import utils

images, output, step = sys.argv[1], sys.argv[2], int(sys.argv[3])
calls = []


def stopping(call):
    def stopped(*args, **kwargs):
        calls.append(call)
        if len(calls) == step:
            os.kill(os.getpid(), signal.SIGKILL)
        return call(*args, **kwargs)
    return stopped


for module, name in [(os, "mkdir"), (os, "rename"), (os, "replace"), (os, "rmdir"), (os, "remove"), (os, "unlink"),
                     (os, "fsync"), (os, "chmod"), (shutil, "rmtree")]:
    setattr(module, name, stopping(getattr(module, name)))
config = Config(images_dir=images, output_path=output)
config.output_ambrel.check_access()  # the run's check before any work
if output.endswith(".docx"):
    from docx import Document

    document = Document()
    document.add_paragraph("the killed run's report")
    utils.save_rendered_template(config, document, None)
else:
    text = "".join(f"![{name}]({os.path.join(images, name)})\\n" for name in sorted(os.listdir(images)))
    utils.save_rendered_template(config, text, None)
"""


def killed_save(tmp_path, pictures, step, report="report.md"):
    """Whether the check and save of out/`report` (a Markdown one showing `pictures`) was killed before its `step`-th
    change (else it ended)."""
    import shutil
    import signal
    import subprocess

    images = tmp_path / "killed_images"
    shutil.rmtree(images, ignore_errors=True)
    images.mkdir()
    for name, data in pictures.items():
        (images / name).write_bytes(data)
    done = subprocess.run([sys.executable, "-c", KILLED_SAVE, str(images), str(tmp_path / "out" / report), str(step)],
                          capture_output=True, text=True)
    assert done.returncode in (0, -signal.SIGKILL), done.stderr
    return done.returncode == -signal.SIGKILL


def shown(out):
    """The pictures out/report.md links, by name, with what they hold (None: missing); None without a report."""
    report = out / "report.md"
    if not report.exists():
        return None
    names = re.findall(r"\]\(report_images/([^)]+)\)", report.read_text(encoding="utf8"))
    return {n: (out / "report_images" / n).read_bytes() if (out / "report_images" / n).is_file() else None
            for n in names}


def hidden(out):
    return sorted(p.name for p in out.rglob(".*"))


THIRD = {"cm_train.png": b"third model's matrix", "roc_valid.png": b"third model's ROC"}


@pytest.mark.parametrize("earlier", [True, False], ids=["over an earlier report", "first report"])
def test_save_after_one_killed_in_the_swap_restores_or_removes_what_it_left(tmp_path, monkeypatch, earlier):
    import shutil

    out = tmp_path / "out"
    step, left = 0, set()
    while True:
        step += 1
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir()
        if earlier:
            save_markdown_with(tmp_path, EARLIER)
            (out / "report_images" / "notes.txt").write_bytes(b"the user's own file")
        if not killed_save(tmp_path, LATER, step):
            break
        left.update(name.rsplit(".", 1)[-1] for name in hidden(out))
        # A next save that fails at its last step undoes its own steps: what stays is what it made of the
        # killed save's entries. The reader sees one report with its own pictures, and nothing is left.
        with monkeypatch.context() as patch:
            fail_renaming_the_report(patch, errno.EIO)
            with pytest.raises(OSError):
                save_markdown_with(tmp_path, THIRD)
        assert hidden(out) == [], f"killed before change {step}"
        assert shown(out) in ([EARLIER] if earlier else [None]) + [LATER], f"killed before change {step}"
        if earlier:
            assert (out / "report_images" / "notes.txt").read_bytes() == b"the user's own file"
        save_markdown_with(tmp_path, THIRD)
        assert hidden(out) == [] and shown(out) == THIRD, f"killed before change {step}"
    # The kills met every entry the swap makes, and those made under another name until they are locked.
    assert left == ({"new", "tmp", "old", "pre"} if earlier else {"new", "tmp", "pre"})


def save_word(path, text):
    document = Document()
    document.add_paragraph(text)
    utils.save_rendered_template(Config(output_path=str(path)), document, None)


@pytest.mark.parametrize("earlier", [True, False], ids=["over an earlier report", "first report"])
def test_word_save_after_a_killed_check_or_save_removes_what_they_left_and_no_other_save_holds(tmp_path, earlier):
    import fcntl
    import shutil

    out, step, left = tmp_path / "out", 0, set()
    while True:
        step += 1
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir()
        if earlier:
            save_word(out / "report.docx", "the earlier report")
        if not killed_save(tmp_path, {}, step, "report.docx"):
            break
        left.update(name.rsplit(".", 1)[-1] for name in hidden(out))
        if any(name.endswith(".tmp") and (out / name).stat().st_size > 0 for name in hidden(out)):
            # Killed before its rename: the reader still sees the earlier report, or none.
            assert (Document(out / "report.docx").paragraphs[-1].text == "the earlier report" if earlier
                    else not (out / "report.docx").exists())
        # A save under way in another process holds its file; the other names are no scratch entry of this
        # report's saves.
        kept = [".report.docx.heldxxxx.tmp", ".report.docx.abcdefg.tmp", ".report.docx.ABCDEFGH.tmp",
                ".other.docx.abcdefgh.tmp"]
        for name in kept:
            (out / name).write_bytes(b"not a leftover")
        held = os.open(out / kept[0], os.O_RDONLY)
        try:
            fcntl.flock(held, fcntl.LOCK_EX)
            save_word(out / "report.docx", "the third report")
        finally:
            os.close(held)
        assert hidden(out) == sorted(kept), f"killed before change {step}"
        assert Document(out / "report.docx").paragraphs[-1].text == "the third report"
    assert Document(out / "report.docx").paragraphs[-1].text == "the killed run's report"
    # The kills met the empty file of the check, the whole report before its rename, and both while made.
    assert left == {"tmp", "pre"}


PAUSED_SAVE = """
import os, sys, tempfile, time
from orvo_vellix import Config
from orvo_vellix.utils import utils

images, output, pause, signals = sys.argv[1:5]
module, name = {"making its folder": (tempfile, "mkdtemp"), "naming a scratch entry": (os, "rename"),
                "writing": (os, "fsync")}[pause]
call = getattr(module, name)


def paused(*args, **kwargs):
    result = call(*args, **kwargs)
    setattr(module, name, call)  # once
    open(os.path.join(signals, "paused"), "w").close()
    while not os.path.exists(os.path.join(signals, "go")):
        time.sleep(0.01)
    return result


setattr(module, name, paused)
if output.endswith(".docx"):
    from docx import Document

    document = Document()
    document.add_paragraph("the paused run's report")
    utils.save_rendered_template(Config(output_path=output), document, None)
else:
    text = "".join(f"![{name}]({os.path.join(images, name)})\\n" for name in sorted(os.listdir(images)))
    utils.save_rendered_template(Config(images_dir=images, output_path=output), text, None)
"""


@pytest.mark.parametrize("report, pause", [
    ("report.md", "making its folder"),
    ("report.md", "naming a scratch entry"),
    ("report.md", "writing"),
    ("report.docx", "naming a scratch entry"),
    ("report.docx", "writing"),
])
def test_saves_at_one_path_in_two_processes_both_end_whole(tmp_path, report, pause):
    import subprocess
    import time

    out, images, signals = tmp_path / "out", tmp_path / "paused_images", tmp_path / "signals"
    for folder in (out, images, signals):
        folder.mkdir()
    for name, data in LATER.items():
        (images / name).write_bytes(data)
    paused = subprocess.Popen([sys.executable, "-c", PAUSED_SAVE, str(images), str(out / report), pause,
                               str(signals)], stderr=subprocess.PIPE, text=True)
    try:
        while not (signals / "paused").exists():
            assert paused.poll() is None, paused.stderr.read()
            time.sleep(0.01)
        held = hidden(out)
        # Another process saves at the same path meanwhile; its clean-up leaves the first save's entries alone
        # once they have their names (until then, made under another name, they may go and are made again).
        if report == "report.md":
            save_markdown_with(tmp_path, THIRD)
            assert shown(out) == THIRD
        else:
            save_word(out / report, "the third report")
            assert Document(out / report).paragraphs[-1].text == "the third report"
        if pause != "making its folder":
            assert hidden(out) == held
    finally:
        (signals / "go").touch()
        stderr = paused.communicate(timeout=120)[1]
    assert paused.returncode == 0, stderr
    if report == "report.md":
        assert shown(out) == LATER
    else:
        assert Document(out / report).paragraphs[-1].text == "the paused run's report"
    assert hidden(out) == []


def test_save_leaves_alone_scratch_entries_of_a_save_under_way_and_those_it_does_not_make(tmp_path):
    import fcntl

    out = tmp_path / "out"
    save_markdown_with(tmp_path, EARLIER)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "cm_train.png").write_bytes(b"precious")
    # A save under way in another process holds its staging folder.
    for name in [".report_images.abcdefgh.new", ".report_images.abcdefgh.old"]:
        (out / name).mkdir()
        (out / name / "cm_train.png").write_bytes(b"a save under way")
    (out / ".report.md.abcdefgh.tmp").write_text("a save under way")
    # Names the save does not make: another report's, other random parts, not hidden.
    for name in [".other_images.abcdefgh.new", ".report_images.ABCDEFGH.new", ".report_images.abcdefg.new",
                 ".report_images.abcdefghi.new", "report_images.abcdefgh.new"]:
        (out / name).mkdir()
        (out / name / "cm_train.png").write_bytes(b"not the save's")
    # Links where a killed save had its entries, never followed.
    (out / ".report_images.linkedxx.new").symlink_to(elsewhere)
    (out / ".report_images.killedxx.new").mkdir()
    (out / ".report_images.killedxx.old").symlink_to(elsewhere)
    (out / ".report.md.killedxx.tmp").symlink_to(elsewhere / "cm_train.png")
    before = {path: content for path, content in tree(out).items() if "killedxx.new" not in path}
    held = os.open(out / ".report_images.abcdefgh.new", os.O_RDONLY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)
        save_markdown_with(tmp_path, LATER)
    finally:
        os.close(held)
    after = tree(out)
    kept = [path for path in before if path.split("/")[0] not in ("report.md", "report_images")]
    assert {path: after.get(path, "gone") for path in kept} == {path: before[path] for path in kept}
    assert shown(out) == LATER and ".report_images.killedxx.new" not in after
    assert tree(elsewhere) == {"cm_train.png": b"precious"}


def test_markdown_report_to_standard_output_embeds_its_pictures(tmp_path, frame, picture, capsys):
    config, rendered = markdown_setup(tmp_path, frame, picture, None)
    assert utils.save_rendered_template(config, rendered, None) is None
    printed = capsys.readouterr().out
    targets = re.findall(r"!\[[^\]]*\]\(([^)]+)\)", printed)
    assert len(targets) == 3 and all(t.startswith("data:image/png;base64,") for t in targets)


def test_word_report_without_output_path_goes_to_standard_output(tmp_path, capfdbinary):
    template = tmp_path / "main.docx"
    doc = Document()
    doc.add_paragraph("Hello {{ name }}")
    doc.save(template)
    config = Config(template_path=str(template), images_dir=str(tmp_path / "images"))
    config.load_template()
    config.template.render({"name": "world"}, autoescape=True)
    import sys

    sys.stdout.flush()
    assert utils.save_rendered_template(config, None, None) is None
    out = capfdbinary.readouterr().out
    assert out.startswith(b"PK")  # a docx archive


def test_config_round_trips_through_its_json_form():
    settings = dict(output_path="report.md", hard_asserts=True, float_format="{:.2f}", num_features=7,
                    hist_features=["a", "b"], template_dirs=["/x", "/y"], vellix_pdp_feature_list=["a"],
                    warning_shift_auc_threshold=0.75, export_artifacts=True, use_shapley=True)
    config = Config(**settings)
    again = Config(**json.loads(config.serialize()))
    for name in json.loads(config.serialize()):
        assert getattr(again, name) == getattr(config, name), name
    for name, value in settings.items():
        assert getattr(again, name) == value
    # No template_path: the package's main template of the output's type.
    assert again.main_template_type == "md" and os.path.basename(again.template_path) == "main.md"
    assert again.runtime == {}


def test_config_refuses_unknown_settings_and_frames_in_json():
    with pytest.raises(TypeError, match="'no_such_setting'"):
        Config(no_such_setting=1)
    with pytest.raises(ValueError, match="'mli_frame'"):
        Config(mli_frame=pd.DataFrame({"a": [1]})).serialize()


@pytest.mark.parametrize(
    "name, value, error",
    [
        ("hard_asserts", "false", TypeError),
        ("export_artifacts", 1, TypeError),
        ("document_reproducibility", None, TypeError),
        ("num_features", "ten", TypeError),
        ("num_features", 2.5, TypeError),
        ("num_features", True, TypeError),
        ("plot_num_features", -1, ValueError),
        ("num_ice_rows", "10", TypeError),
        ("pdp_num_bins", -3, ValueError),
        ("cardinality_limit", None, TypeError),
        ("hist_features", "some", ValueError),
        ("hist_features", ["a", 3], TypeError),
        ("hist_features", 1.5, TypeError),
        ("hist_features", -2, ValueError),
        ("vellix_pdp_feature_list", "age", TypeError),
        ("vellix_pdp_feature_list", [1, 2], TypeError),
        ("vellix_data_summary_col_num", "all", TypeError),
        ("min_relative_importance", "0.1", TypeError),
        ("warning_shift_auc_threshold", [0.8], TypeError),
        ("float_format", 4, TypeError),
        ("float_format", "{name}", ValueError),
        ("main_template_type", "pdf", ValueError),
        ("template_dirs", "/x", TypeError),
        ("template_dirs", ["/x", 3], TypeError),
        ("output_path", 3, TypeError),
    ],
)
def test_config_refuses_settings_of_the_wrong_type_or_range(name, value, error):
    with pytest.raises(error, match=f"Setting '{name}' must be "):
        Config(**{name: value})


@pytest.mark.parametrize(
    "name, value",
    [(name, value) for name in ("num_features", "plot_num_features", "num_ice_rows", "pdp_num_bins",
                                "pdp_out_of_range", "cardinality_limit", "hist_features")
     for value in (sys.maxsize + 1, 2 ** 100, np.uint64(2 ** 64 - 1))]
    + [("vellix_data_summary_col_num", value) for value in (sys.maxsize + 1, -sys.maxsize - 2, -(2 ** 80))]
    + [("pdp_num_bins", 0), ("pdp_num_bins", np.int64(0))]
    + [("images_dir", ""), ("progress_file_path", "")]
    # blanks only, and a NUL, which no file name holds, in every setting that names a file or folder
    + [(name, value) for name in ("progress_file_path", "images_dir", "tables_dir", "template_path",
                                  "template_sections_path")
       for value in ("   ", " ", "\t\n", "images\0x", pathlib.Path("a\0b"))]
    + [("output_path", "report\0.docx"), ("template_dirs", [""]), ("template_dirs", ["/x", " "]),
       ("template_dirs", ["/x\0y"]), ("template_dirs", (pathlib.Path("/x"), ""))]
    + [("tables_dir", value) for value in ("", ".", "./", "..", "a/..", "/", "tables/../..", pathlib.Path("."))]
    + [("template_dirs", []), ("template_dirs", ())],
)
def test_config_refuses_settings_the_run_cannot_use(name, value):
    with pytest.raises(ValueError, match=f"^Setting '{name}' must be "):
        Config(**{name: value})


@pytest.mark.parametrize("name, value", [
    ("num_features", sys.maxsize), ("pdp_num_bins", 1), ("vellix_data_summary_col_num", -sys.maxsize - 1),
    ("tables_dir", "out/tables"), ("tables_dir", "./tables"), ("tables_dir", ".tables"), ("images_dir", "./images"),
    ("images_dir", " images "), ("float_format", "{:>1000.1000f}"), ("float_format", "{:0>12.6f} units"),
    ("output_path", ""),
])
def test_config_keeps_settings_at_the_edge_of_what_the_run_uses(name, value):
    assert getattr(Config(**{name: value}), name) == value


@pytest.mark.parametrize(
    "name, value",
    [
        ("hist_features", 0), ("hist_features", ["a", "b"]), ("hist_features", "all"), ("num_features", np.int64(4)),
        ("vellix_data_summary_col_num", None), ("vellix_data_summary_col_num", -1), ("min_relative_importance", 1),
        ("images_dir", pathlib.Path("images")), ("template_dirs", ["/x", pathlib.Path("/y")]), ("main_template_type", "md"),
        ("sub_template_type", None), ("recipes", object()), ("images_dir", None), ("progress_file_path", pathlib.Path("p.json")),
    ],
)
def test_config_keeps_every_documented_form_of_a_setting(name, value):
    assert getattr(Config(**{name: value}), name) == value  # the very object for `recipes`


@pytest.mark.parametrize(
    "name, value, error, takes",
    [(frame, value, TypeError, "None or a frame") for frame in ("mli_frame", "pdp_frame", "ice_frame")
     for value in (3, float("nan"), b"x", [1], {"a": 1}, "train", pd.DataFrame)]
    + [(name, value, ValueError, "a finite number")
       for name in ("warning_shift_auc_threshold", "min_relative_importance")
       for value in (float("nan"), float("inf"), float("-inf"), np.float64("nan"))]
    + [("float_format", value, ValueError, "a text with one positional field")
       for value in ("20", "", "{}-{}", "{:.2f} {:.3f}", "{:>1000000000}", "{:.1000000000f}", "{:x>1001.2f}",
                     "{0:,>99999999999999999999999}")],
)
def test_config_refuses_values_a_setting_cannot_take(name, value, error, takes):
    with pytest.raises(error, match=f"^Setting '{name}' must be {re.escape(takes)}"):
        Config(**{name: value})


@pytest.mark.parametrize("value", [None, pd.DataFrame({"a": [1.0]})])
def test_frame_settings_take_none_or_a_frame(value):
    for name in ("mli_frame", "pdp_frame", "ice_frame"):
        assert getattr(Config(**{name: value}), name) is value


@pytest.mark.parametrize("recipes", [
    {"servers": [{"password": "s3cret"}]},
    [{"api_key": "s3cret"}, ("x", {"nested": [{"token": "s3cret"}]})],
    {"url": "https://ann:s3cret@example.com/x"},
])
def test_config_hides_secrets_at_any_depth(recipes):
    assert "s3cret" not in repr(Config(recipes=recipes))
    with pytest.raises(TypeError) as refused:
        Config(vellix_pdp_feature_list=recipes)
    assert "s3cret" not in str(refused.value)


@pytest.mark.parametrize("name, value", [("warning_shift_auc_threshold", float("nan")),
                                         ("min_relative_importance", float("inf")),
                                         ("hist_features", ["a", float("-inf")])])
def test_config_refuses_numbers_json_cannot_hold(name, value):
    config = Config()
    setattr(config, name, value)
    with pytest.raises(ValueError, match=f"'{name}'"):
        config.serialize()


def test_default_config_loads_the_shipped_templates(tmp_path):
    config = Config(images_dir=str(tmp_path / "images"))
    assert os.path.isfile(config.template_path) and config.template_dirs == [config.template_sections_path]
    assert os.path.isfile(os.path.join(config.template_sections_path, "experiment.md"))
    config.load_template()
    assert config.current_template_types == ["docx"] and hasattr(config.template, "new_subdoc")
    assert Config(template_path=os.path.join(os.path.dirname(config.template_path), "main.md")).main_template_type == "md"
    os.mkdir(config.images_dir)
    utils.copy_dir(os.path.join(os.path.dirname(config.template_path), "images"), config.images_dir)
    images = utils.collect_images(config, width_map={"Orvo_Logo": 40})
    assert images["Orvo_Logo"].width == 40 and os.path.isfile(images["Orvo_Logo"].path)


def test_pictures_reach_the_converted_word_file_whole_and_sized_as_pandoc_sizes_them(tmp_path):
    """The converter hands pandoc small stand-ins for PNG pictures and puts the pictures back: the Word
    file must be the one pandoc writes from the pictures themselves."""
    import zipfile

    import matplotlib.pyplot as plt
    import pypandoc
    from PIL import Image

    images = tmp_path / "images"
    images.mkdir()
    fig, ax = plt.subplots(figsize=(3, 2))
    ax.plot([0, 1], [1, 0])
    fig.savefig(images / "chart.png", dpi=300)
    plt.close(fig)
    (images / "same bytes.png").write_bytes((images / "chart.png").read_bytes())
    Image.new("RGB", (40, 30), "red").save(images / "no resolution.png")
    Image.new("P", (17, 9)).save(images / "palette.png", dpi=(72, 144))
    Image.new("L", (5, 600)).save(images / "grey.png")
    Image.new("I;16", (9, 3)).save(images / "deep.png", dpi=(600, 600))
    Image.new("RGBA", (333, 77), (0, 0, 0, 0)).save(images / "clear.png", dpi=(96, 96))
    Image.new("RGB", (50, 20), "blue").save(images / "photo.jpg")
    (images / "not a png.png").write_bytes(b"GIF89a not really")
    names = ["chart.png", "same bytes.png", "no resolution.png", "palette.png", "grey.png", "deep.png",
             "clear.png", "photo.jpg", "not a png.png", "chart.png"]
    text = "Pictures\n\n" + "\n\n".join("![{}](<{}>)".format(n, images / n) for n in names) + "\n"
    config = Config(images_dir=str(images))
    md_path = tmp_path / "s.md"
    md_path.write_text(text, encoding="utf8")

    config.converter.convert_md_to_docx(str(md_path), str(tmp_path / "s.docx"), None)
    pypandoc.convert_text(utils.embed_pictures(config, text), "docx",
                          format="markdown-implicit_figures-raw_attribute",
                          outputfile=str(tmp_path / "whole.docx"), extra_args=["--sandbox"])

    ours, theirs = zipfile.ZipFile(tmp_path / "s.docx"), zipfile.ZipFile(tmp_path / "whole.docx")
    assert sorted(ours.namelist()) == sorted(theirs.namelist())
    pictures = {(images / n).read_bytes() for n in names}
    media = [n for n in ours.namelist() if n.startswith("word/media/")]
    assert len(media) == 8 and all(ours.read(n) in pictures for n in media)
    for name in ours.namelist():
        mine, reference = ours.read(name), theirs.read(name)
        if name == "word/document.xml":
            # pandoc also writes each picture's data as its description; that text is replaced later.
            mine, reference = (re.sub(rb'descr="data:[^"]*"', b"", x) for x in (mine, reference))
        assert mine == reference, name
    document = Document(str(tmp_path / "s.docx"))
    assert len(document.inline_shapes) == len(names)
    # a header claiming a vast image gets no stand-in: the picture travels whole
    import struct
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    vast = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2 ** 31 - 1, 2 ** 31 - 1, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"")) + chunk(b"IEND", b""))
    (images / "vast.png").write_bytes(vast)
    stand_ins = {}
    embedded = utils.embed_pictures(config, "![v](<{}>)".format(images / "vast.png"), stand_ins)
    assert stand_ins == {} and embedded == utils.embed_pictures(config, "![v](<{}>)".format(images / "vast.png"))
    blobs = [document.part.related_parts[shape._inline.graphic.graphicData.pic.blipFill.blip.embed].blob
             for shape in document.inline_shapes]
    assert blobs == [(images / n).read_bytes() for n in names]


def test_different_pictures_of_one_size_each_reach_the_converted_word_file(tmp_path):
    """Stand-ins of pictures alike in size and resolution must still tell the pictures apart."""
    from PIL import Image

    images = tmp_path / "images"
    images.mkdir()
    names = ["red.png", "blue.png", "red again.png"]
    for name, colour in zip(names, ["red", "blue", "red"]):
        Image.new("RGB", (40, 30), colour).save(images / name, dpi=(96, 96))
    text = "Pictures\n\n" + "\n\n".join("![{}](<{}>)".format(n, images / n) for n in names) + "\n"
    (tmp_path / "s.md").write_text(text, encoding="utf8")
    config = Config(images_dir=str(images))   # the converter holds it weakly
    config.converter.convert_md_to_docx(str(tmp_path / "s.md"), str(tmp_path / "s.docx"), None)
    document = Document(str(tmp_path / "s.docx"))
    blobs = [document.part.related_parts[shape._inline.graphic.graphicData.pic.blipFill.blip.embed].blob
             for shape in document.inline_shapes]
    assert blobs == [(images / n).read_bytes() for n in names]


def test_markdown_converted_to_word_takes_the_main_template_styles(tmp_path):
    template = tmp_path / "main.docx"
    doc = Document()
    doc.styles["Normal"].font.name = "Courier New"
    doc.save(template)
    config = Config(template_path=str(template), images_dir=str(tmp_path))
    md_path, docx_path = tmp_path / "section.md", tmp_path / "section.docx"
    md_path.write_text("Plain text\n", encoding="utf8")

    config.converter.convert_md_to_docx(str(md_path), str(docx_path), config.template_path)

    converted = Document(str(docx_path))
    assert [p.text for p in converted.paragraphs] == ["Plain text"]
    assert converted.styles["Normal"].font.name == "Courier New"


def test_output_connector_serves_the_output_path(tmp_path):
    config = Config(output_path=str(tmp_path / "r.docx"))
    connector = config.output_ambrel
    assert connector is config.output_ambrel
    assert connector.storage_object_path == str(tmp_path / "r.docx")
    assert getattr(connector._storage_type, "value", connector._storage_type) == "local"


def test_progress_file_always_holds_a_complete_json_record(tmp_path):
    path = tmp_path / "progress.json"
    utils.write_progress(None, 0.5, Status.RUNNING)  # nothing to write
    for fraction, status in [(0.0, Status.RUNNING), (0.42, Status.RUNNING), (1.0, Status.SUCCESS)]:
        utils.write_progress(str(path), fraction, status)
        assert json.loads(path.read_text()) == {"progress": fraction, "status": status.value}
    with pytest.raises(TypeError):
        utils.write_progress(str(path), object(), Status.FAIL)
    assert json.loads(path.read_text()) == {"progress": 1.0, "status": "SUCCESS"}
    assert os.listdir(tmp_path) == ["progress.json"]


@pytest.mark.parametrize("existing, umask, expected", [(0o600, 0o022, 0o600), (0o640, 0o077, 0o640),
                                                     (None, 0o022, 0o644), (None, 0o077, 0o600)])
def test_saved_report_keeps_the_mode_of_the_file_it_replaces(tmp_path, existing, umask, expected):
    target = tmp_path / "report.md"
    if existing is not None:
        target.write_text("old")
        target.chmod(existing)
    config = Config(output_path=str(target), template_path=str(tmp_path / "main.md"))
    previous = os.umask(umask)
    try:
        utils.save_rendered_template(config, "new report\n", None)
    finally:
        os.umask(previous)
    assert target.read_text() == "new report\n"
    assert target.stat().st_mode & 0o777 == expected


def test_progress_written_over_a_directory_fails_and_leaves_no_temporary_file(tmp_path):
    target = tmp_path / "progress.json"
    target.mkdir()
    # The temporary file is written, then cannot replace a directory.
    with pytest.raises(OSError):
        utils.write_progress(str(target), 0.5, Status.RUNNING)
    assert os.listdir(tmp_path) == ["progress.json"] and os.listdir(target) == []


HOSTILE = ["../x", "/etc/passwd", "a/b", "a_b", "", "ü ö", "x" * 300, "a\\b", "..", ".", "tab\there", "a\x00b", 3.5,
           # plain names shaped like the stem of another name
           "a_b_59b271ae", "x" * 80 + "_" + "0" * 8, "3_5_" + "f" * 8]


def test_custom_strip_gives_distinct_plain_file_names(tmp_path):
    images = tmp_path / "images"
    images.mkdir()
    stems = [utils.custom_strip(name) for name in HOSTILE]
    assert len(set(stems)) == len(HOSTILE)
    for stem in stems:
        assert stem and len(stem) <= 100 and ".." not in stem and not stem.startswith(".")
        path = images / (stem + ".png")
        assert os.path.dirname(os.path.realpath(path)) == os.path.realpath(images)
        path.write_bytes(b"")
    assert utils.custom_strip("age") == "age"


def test_failure_is_logged_with_its_traceback():
    recorder = Recorder()
    try:
        raise KeyError("missing column")
    except KeyError:
        utils.handle_exception("Chart failed", recorder)
    assert recorder.errors[0].startswith("Chart failed\nTraceback")
    assert "KeyError: 'missing column'" in recorder.errors[0]
    assert isinstance(utils.DEFAULT_LOGGER, logging.Logger) and utils.DEFAULT_LOGGER.name == "orvo_vellix"


def test_get_unseen_value_avoids_every_existing_label():
    assert utils.get_unseen_value(["a", "b"], "Others") == "Others"
    label = utils.get_unseen_value(pd.Index(["Others", "Others_1", 1]), "Others")
    assert label not in {"Others", "Others_1"} and label.startswith("Others")


@pytest.mark.parametrize("top_n, kept", [(2, 2), (0, 0), (-1, 0)], ids=["two", "none", "negative count as none"])
def test_condense_table_keeps_top_rows_and_sums_the_rest(top_n, kept):
    tbl = pd.DataFrame({"imp": [0.1, 0.5, 0.3, 0.05, 0.05], "n": [1, 2, 3, 4, 5]},
                       index=pd.Index(list("abcde"), name="Feature"))
    out = utils.condense_table(tbl=tbl, top_n=top_n, importance_col="imp", differ_sign=False, sort_by_abs=False,
                               ascending=False, others_all_str="Others")
    top = tbl.sort_values("imp", ascending=False)
    assert list(out.index) == list(top.index[:kept]) + ["Others"] and out.index.name == "Feature"
    assert out.loc["Others", "imp"] == pytest.approx(top["imp"].iloc[kept:].sum())
    assert out.loc["Others", "n"] == top["n"].iloc[kept:].sum()


def test_default_word_template_defines_the_styles_of_converted_sections():
    # Sections converted from Markdown use pandoc's table and paragraph styles; without them in the
    # main template, word processors lay the converted tables out one cell per line.
    import docx
    import orvo_vellix

    path = os.path.join(os.path.dirname(orvo_vellix.__file__), "templates", "main.docx")
    styles = {style.style_id for style in docx.Document(path).styles}
    assert {"Table", "Compact", "BodyText", "FirstParagraph"} <= styles


def test_create_multiple_tables_puts_every_column_in_exactly_one_table():
    columns = [f"c{i}" for i in range(7)]
    tables = utils.create_multiple_tables(orig_table=pd.DataFrame([range(7)], columns=columns), num_cols_per_table=3,
                                          template_formatted=False, config=None)
    parts = [list(tables[k].columns) for k in sorted(tables)]
    assert sorted(tables) == list(range(len(parts)))
    assert all(part[0] == "c0" and len(part) <= 3 for part in parts)
    # Every table repeats the row labels; every other column stands once, in order.
    assert [c for part in parts for c in part[1:]] == columns[1:]


def test_create_multiple_tables_splits_wide_tables():
    wide = pd.DataFrame([list(range(15))], columns=["metric", "cv mean", "std. error"] + [f"cv_{i}" for i in range(1, 13)])
    tables = utils.create_multiple_tables(orig_table=wide, num_cols_per_table=13, template_formatted=False, config=None)
    assert list(tables[0].columns) == list(wide.columns[:13])
    assert list(tables[1].columns) == ["metric", "cv_11", "cv_12"]


def test_plot_style_applies_inside_and_restores_after_errors():
    before = dict(matplotlib.rcParams)

    @set_plot_style(style="ggplot", font="serif")
    def chart(value, scale=1):
        """Draw."""
        seen.append((matplotlib.rcParams["font.family"], matplotlib.rcParams["axes.facecolor"]))
        if value is None:
            raise RuntimeError("no data")
        return value * scale

    seen = []
    assert chart(2, scale=3) == 6
    with pytest.raises(RuntimeError, match="no data"):
        chart(None)
    assert seen == [(["serif"], "#E5E5E5")] * 2
    assert chart.__name__ == "chart" and chart.__doc__ == "Draw."
    assert dict(matplotlib.rcParams) == before
    with pytest.raises(ValueError):  # an error raised in native code, without a traceback
        set_plot_style(style="ggplot")(float)("b")
    assert dict(matplotlib.rcParams) == before


INTERFACES = ["FinalModelInterface", "DataInfoInterface", "PartialDependenceInterface", "FeatureImportanceInterface",
              "ModelTuningInformationInterface", "ExperimentOverviewInterface", "ModelReproducibility",
              "ValidationStrategy", "ParametersInformationInterface", "VersionInfoInterface"]


@pytest.mark.parametrize("name", INTERFACES)
def test_section_interfaces_are_plain_bases(name):
    from orvo_vellix.base import context

    base = getattr(context, name)

    class Section(base):
        def __init__(self):
            super().__init__()
            self._config = "cfg"

    assert Section()._config == "cfg" and Section.__mro__[1] is base


def test_numbered_lists_of_a_converted_section_become_bullets(tmp_path, config):
    import pypandoc

    md_path, docx_path = tmp_path / "s.md", tmp_path / "s.docx"
    md_path.write_text("Steps\n\n1. first\n2. second\n", encoding="utf8")
    config.converter.convert_md_to_docx(str(md_path), str(docx_path), config.template_path)
    document = Document(str(docx_path))
    utils.numbering_to_list(document, config)
    document.save(str(docx_path))
    text = pypandoc.convert_file(str(docx_path), "plain", format="docx")
    assert re.findall(r"^-\s+(\w+)", text, flags=re.M) == ["first", "second"]


def test_a_failing_conversion_says_what_pandoc_said(tmp_path):
    config = Config(images_dir=str(tmp_path))
    broken = tmp_path / "broken.docx"
    broken.write_bytes(b"not a Word file")
    md_path = tmp_path / "s.md"
    md_path.write_text("Text\n", encoding="utf8")
    with pytest.raises(RuntimeError, match=r"Pandoc died with exitcode \"\d+\" during conversion: .+"):
        config.converter.convert_md_to_docx(str(md_path), str(tmp_path / "s.docx"), str(broken))


# Two dozen unclosed brackets: pandoc's Markdown reader takes hours over them.
BRACKETS = "[" * 24 + "\n"


def convert(tmp_path, config, to, markdown):
    """Converts `markdown` to Word, or (to="md") a Word file pandoc made of it, without a limit, to Markdown."""
    md_path, docx_path = tmp_path / "s.md", tmp_path / "s.docx"
    md_path.write_text(markdown, encoding="utf8")
    if to == "docx":
        config.converter.convert_md_to_docx(str(md_path), str(docx_path), None)
    else:
        import pypandoc

        pypandoc.convert_file(str(md_path), "docx", format="markdown", outputfile=str(docx_path))
        config.converter.convert_docx_to_md(str(docx_path), str(tmp_path / "back.md"))


def pandoc_children():
    import psutil

    return [p for p in psutil.Process().children(recursive=True) if "pandoc" in p.name()]


@pytest.mark.parametrize("to, target", [("docx", "Word"), ("md", "Markdown")])
def test_a_conversion_gets_the_template_time_limit_and_its_pandoc_is_killed(tmp_path, monkeypatch, to, target):
    from orvo_vellix.utils import lantrel

    config = Config(images_dir=str(tmp_path / "images"))
    # Too short for any pandoc to end in; read at each conversion.
    monkeypatch.setattr(lantrel, "TEMPLATE_SECONDS", 0.001)
    with pytest.raises(TimeoutError, match=f"^The conversion of the section to {target} ran longer than 0.001 "
                                           "seconds$"):
        convert(tmp_path, config, to, "Text\n")
    assert pandoc_children() == []
    monkeypatch.setattr(lantrel, "TEMPLATE_SECONDS", 60)
    convert(tmp_path, config, to, "Text\n")


# Markdown and Word files whose conversion needs more than 64 MB: a paragraph of 30,000 words, 20,000 paragraphs.
@pytest.mark.parametrize("to, target, markdown", [
    ("docx", "Word", " ".join("word%d" % i for i in range(30000)) + "\n"),
    ("md", "Markdown", "\n\n".join("paragraph %d" % i for i in range(20000)) + "\n"),
])
def test_a_conversion_beyond_the_memory_cap_fails_clearly(tmp_path, monkeypatch, to, target, markdown):
    import orvo_vellix.config

    config = Config(images_dir=str(tmp_path / "images"))
    monkeypatch.setattr(orvo_vellix.config, "PANDOC_MEGABYTES", 64)
    with pytest.raises(RuntimeError, match=f"^The conversion of the section to {target} needed more than 64 MB of "
                                           "memory$"):
        convert(tmp_path, config, to, markdown)
    assert pandoc_children() == []


def test_a_word_section_converts_to_the_markdown_pandoc_writes_of_it(tmp_path, picture):
    import pypandoc

    sub = Document()
    sub.add_heading("Heading", 1)
    sub.add_paragraph("Text with ").add_run("bold").bold = True
    sub.add_paragraph("first", style="List Bullet")
    sub.add_paragraph("second", style="List Number")
    table = sub.add_table(rows=2, cols=2)
    for row, values in zip(table.rows, [("a", "b"), ("1", "2")]):
        for cell, value in zip(row.cells, values):
            cell.text = value
    sub.add_picture(str(picture))
    sub.save(tmp_path / "sub.docx")
    config = Config(images_dir=str(tmp_path / "images"))
    config.converter.convert_docx_to_md(str(tmp_path / "sub.docx"), str(tmp_path / "ours.md"))
    (media,) = (tmp_path / "images" / "media").iterdir()
    pypandoc.convert_file(str(tmp_path / "sub.docx"),
                          "markdown-simple_tables-multiline_tables-grid_tables-link_attributes-raw_html", format="docx",
                          outputfile=str(tmp_path / "theirs.md"), extra_args=["--extract-media=" + str(media)])
    ours = (tmp_path / "ours.md").read_text(encoding="utf8")
    assert ours == (tmp_path / "theirs.md").read_text(encoding="utf8")
    assert "| a   | b   |" in ours and str(media) in ours


# Converts two dozen unclosed brackets in a process of its own, which says "converting" once pandoc runs.
ENDLESS_CONVERSION = """
import sys
from orvo_vellix import Config

config = Config(images_dir=sys.argv[1])
with open(sys.argv[2], "w", encoding="utf8") as md:
    md.write("[" * 24 + "\\n")
print("converting", flush=True)
try:
    config.converter.convert_md_to_docx(sys.argv[2], sys.argv[2] + ".docx", None)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


@pytest.mark.parametrize("signal_name", ["SIGKILL", "SIGINT"])
def test_no_pandoc_outlives_the_process_that_converts(tmp_path, signal_name):
    """The run's process killed, or interrupted with Ctrl-C, during a conversion that would take hours leaves no
    pandoc running."""
    import signal
    import subprocess
    import time

    import psutil

    run = subprocess.Popen([sys.executable, "-c", ENDLESS_CONVERSION, str(tmp_path), str(tmp_path / "s.md")],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    converters = []
    try:
        assert run.stdout.readline() == "converting\n", run.stderr.read()
        for _ in range(600):
            converters = [p for p in psutil.Process(run.pid).children() if "pandoc" in p.name()]
            if converters or run.poll() is not None:
                break
            time.sleep(0.05)
        assert converters, "pandoc never started"
        run.send_signal(getattr(signal, signal_name))
        out, err = run.communicate(timeout=120)
    finally:
        run.kill()
        run.wait()
    assert left_running(converters) == []
    if signal_name == "SIGINT":
        assert out == "interrupted\n" and run.returncode == 0, err
