"""Report assembly: sections looked up in the template folders, rendered in Word or Markdown with the
shared context, converted to the including template's type, and progress recorded on the way."""
import json
import os
import re

import docx
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from docx.shared import Mm

import orvo_vellix
import orvo_vellix.utils.utils as utils
from orvo_vellix import Config
from orvo_vellix.base.enums import Status
from orvo_vellix.utils import lantrel
from orvo_vellix.utils.section import LookupTable, Section, get_sections
from recording import Recorder


def draw_png(path, slope):
    fig, ax = plt.subplots(figsize=(1, 1))
    ax.plot([0, 1], [0, slope])
    fig.savefig(path)
    plt.close(fig)
    return path


@pytest.fixture
def png(tmp_path):
    return draw_png(tmp_path / "chart.png", 1)


def word_file(path, paragraphs, picture=None, table=None):
    """A Word file with one paragraph per entry; ("List Number", text) makes a numbered item."""
    document = docx.Document()
    for entry in paragraphs:
        if isinstance(entry, tuple):
            document.add_paragraph(entry[1], style=entry[0])
        else:
            document.add_paragraph(entry)
    if picture is not None:
        document.add_picture(str(picture), width=Mm(20))
    if table is not None:
        grid = document.add_table(rows=len(table), cols=len(table[0]))
        for row, values in zip(grid.rows, table):
            for cell, value in zip(row.cells, values):
                cell.text = value
    path.parent.mkdir(parents=True, exist_ok=True)
    document.save(path)
    return path


def text_file(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


def make_config(tmp_path, main, sections, **settings):
    config = Config(
        template_path=str(main),
        template_sections_path=str(sections),
        **{"images_dir": str(tmp_path / "images"), **settings},
    )
    os.makedirs(config.images_dir)
    config.load_template()
    return config


def render_report(config, logger, progress_file=None, **values):
    """Renders the main template as the report driver does; Word reports come back as a Document."""
    section = Section(config, logger, progress_file)
    context = {"section": section, **values}
    section.set_context(context)
    if config.main_template_type == "docx":
        config.template.render(context, autoescape=True)
        out = os.path.join(os.path.dirname(config.template_path), "report.docx")
        config.template.save(out)
        return section, docx.Document(out)
    return section, config.template.render(context)


def word_sequence(document):
    """The body in order: paragraph texts, and each table as 'TABLE' followed by its cell texts."""
    items = []
    for child in document.element.body.iterchildren():
        tag = child.tag.rsplit("}", 1)[-1]
        if tag == "p":
            items.append("".join(child.xpath(".//w:t/text()")))
        elif tag == "tbl":
            items.append("TABLE " + " ".join(child.xpath(".//w:t/text()")))
    return "\n".join(items)


def in_order(text, markers):
    positions = [text.find(marker) for marker in markers]
    assert -1 not in positions, [m for m, p in zip(markers, positions) if p == -1]
    return positions == sorted(positions)


# ---- a report from Word and Markdown sections --------------------------------------------------


@pytest.fixture
def section_tree(tmp_path, png):
    """Sections of both types, nested two levels: word_part (Word) -> nested.md_leaf (Markdown, in a
    folder) and word_inner (Word, with a picture of its own); md_part (Markdown) -> word_leaf (Word)."""
    sections = tmp_path / "sections"
    word_file(
        sections / "word_part.docx",
        [
            "WORD PART {{ who }}",
            "{{ section.link('docs', 'https://example.com/docs') }}",
            '{{p section.render("nested.md_leaf") }}',
            '{{p section.render("word_inner") }}',
        ],
        picture=png,
    )
    word_file(sections / "word_inner.docx", ["WORD INNER"], picture=draw_png(tmp_path / "inner.png", -1))
    text_file(sections / "nested" / "md_leaf.md", "MD LEAF {{ who }}\n")
    text_file(
        sections / "md_part.md",
        "MD PART {{ who }}\n\n"
        '{{ section.table(["feature", "importance"], [["age", 0.5], ["income", 0.25]]) }}\n\n'
        f"![chart]({png})\n\n"
        "1. md item one\n2. md item two\n\n"
        '{{ section.render("word_leaf") }}\n',
    )
    word_file(sections / "word_leaf.docx", ["WORD LEAF"], table=[["L1", "L2"], ["L3", "L4"]])
    return sections


def markdown_pictures(text):
    return [target.strip("<>") for target in re.findall(r"!\[[^\]]*\]\(([^)\s]+)", text)]


@pytest.mark.parametrize("main_type", ["docx", "md"])
def test_report_holds_every_section_in_order(tmp_path, png, section_tree, main_type):
    if main_type == "docx":
        main = word_file(
            tmp_path / "main.docx",
            ["REPORT START", '{{p section.render("word_part", who="keyword") }}', '{{p section.render("md_part") }}'],
        )
    else:
        main = text_file(
            tmp_path / "main.md",
            '# REPORT START\n\n{{ section.render("word_part", who="keyword") }}\n\n{{ section.render("md_part") }}\n',
        )
    config = make_config(tmp_path, main, section_tree, float_format="{:.2f}")
    logger = Recorder()

    section, report = render_report(config, logger, who="context")
    half, quarter = "{:.2f}".format(0.5), "{:.2f}".format(0.25)

    assert section.sections.size == 5
    assert logger.texts("error") == []
    # The keyword value reaches only its own section; the nested section sees the context's value.
    markers = ["REPORT START", "WORD PART keyword", "docs", "MD LEAF context", "WORD INNER", "MD PART context",
               "feature", "income", "md item two", "WORD LEAF", "L4"]
    # In order: word_inner's own picture, then word_part's, then md_part's.
    pictures = [(tmp_path / "inner.png").read_bytes(), png.read_bytes(), png.read_bytes()]
    if main_type == "docx":
        body = word_sequence(report)
        assert in_order(body, markers)
        assert f"TABLE feature importance age {half} income {quarter}" in body
        assert "TABLE L1 L2 L3 L4" in body
        blobs = [report.part.related_parts[rid].blob for rid in report.element.body.xpath(".//a:blip/@r:embed")]
        assert blobs == pictures
        links = report.element.body.xpath(".//w:hyperlink/@r:id")
        assert [report.part.rels[rid].target_ref for rid in links] == ["https://example.com/docs"]
        # The numbered list keeps a list definition of the report ...
        num_ids = report.element.body.xpath(".//w:p[.//w:t='md item one']//w:numId/@w:val")
        assert len(num_ids) == 1
        numbering = report.part.numbering_part.element
        abstract_id = numbering.xpath(f"./w:num[@w:numId='{num_ids[0]}']/w:abstractNumId/@w:val")[0]
        # ... the converted one, whose numbers became bullets.
        assert numbering.xpath(f"./w:abstractNum[@w:abstractNumId='{abstract_id}']/w:lvl/w:numFmt/@w:val")[0] == "bullet"
    else:
        assert in_order(report, markers)
        assert re.search(rf"\|\s*age\s*\|\s*{re.escape(half)}\s*\|", report)
        # A Word link becomes a plain Markdown link.
        assert "[docs](https://example.com/docs)" in report
        assert [open(path, "rb").read() for path in markdown_pictures(report)] == pictures
    assert sorted(os.listdir(config.images_dir)) in ([], ["media"])


@pytest.mark.parametrize("main_type, sub_type", [("docx", "md"), ("md", "docx")])
def test_data_with_template_syntax_appears_verbatim(tmp_path, main_type, sub_type):
    danger = "{{ 7*7 }} {% raw %} {#"
    sections = tmp_path / "sections"
    if sub_type == "md":
        text_file(sections / "data.md", "VALUE {{ danger }}\n\n{{ section.table(columns, rows) }}\n")
        main = word_file(tmp_path / "main.docx", ['{{p section.render("data") }}'])
    else:
        word_file(sections / "data.docx", ["VALUE {{ danger }}", "{{p section.table(columns, rows) }}"])
        main = text_file(tmp_path / "main.md", '{{ section.render("data") }}\n')
    config = make_config(tmp_path, main, sections, hard_asserts=True)

    _, report = render_report(
        config, Recorder(), danger=danger, columns=["{{ 7*7 }}", "level"], rows=[["{% raw %}", "{{ x }}"]]
    )

    text = word_sequence(report) if main_type == "docx" else report.replace("\\", "")
    assert "VALUE " + danger in text
    for value in ["{{ 7*7 }}", "{% raw %}", "{{ x }}"]:
        assert value in text
    assert "49" not in text


@pytest.mark.parametrize("main_name", ["main.docx", "main.md"])
def test_default_templates_render_a_report(tmp_path, main_name):
    templates = os.path.join(os.path.dirname(os.path.realpath(orvo_vellix.__file__)), "templates")
    logo = os.path.join(templates, "images", "Orvo_Logo.png")
    out = tmp_path / "out" / ("report." + main_name.rsplit(".", 1)[1])
    out.parent.mkdir()
    config = Config(template_path=os.path.join(templates, main_name), images_dir=str(tmp_path / "images"),
                    output_path=str(out))
    config.load_template()
    os.mkdir(config.images_dir)
    utils.copy_dir(os.path.join(templates, "images"), config.images_dir)
    versions = pd.DataFrame({"Package": ["numpy", "pandas"], "Version": [np.__version__, pd.__version__]})
    logger = Recorder()
    section = Section(config, logger)
    context = {"images": utils.collect_images(config), "generated_on": "2026-01-02", "generated_by": "tester",
               "section": section, "package_name": "scikit-learn", "version_info": utils.format_table(versions, config)}
    section.set_context(context)

    if config.main_template_type == "docx":
        rendered = config.template.render(context, autoescape=True)
    else:
        rendered = config.template.render(context)
    saved = utils.save_rendered_template(config, rendered, logger)

    assert logger.texts("error") == [] and section.report_failures() == []
    assert section.sections.size == 12
    # Chapters whose objects the context lacks say so or stay out; none of them fails.
    markers = ["Model documentation", "Generated on 2026-01-02 by tester.", "Experiment overview",
               "This report documents a model built with scikit-learn.", "Validation strategy",
               "No validation strategy is recorded for this model.", "Partial dependence",
               "Prediction statistics", "Software versions", "numpy"]
    logo_bytes = open(logo, "rb").read()
    if main_name == "main.docx":
        report = docx.Document(saved)
        assert in_order(word_sequence(report), markers)
        blobs = [report.part.related_parts[rid].blob for rid in report.element.body.xpath(".//a:blip/@r:embed")]
        assert blobs == [logo_bytes]
        assert [[cell.text for cell in row.cells] for row in report.tables[0].rows] == [
            ["Package", "Version"], ["numpy", np.__version__], ["pandas", pd.__version__]]
    else:
        text = out.read_text(encoding="utf8")
        assert in_order(text, markers)
        assert [(out.parent / target).read_bytes() for target in markdown_pictures(text)] == [logo_bytes]
        rows = [[cell.strip() for cell in line.strip("|").split("|")] for line in text.splitlines()
                if line.startswith("|") and "---" not in line]
        assert rows == [["Package", "Version"], ["numpy", np.__version__], ["pandas", pd.__version__]]


@pytest.mark.parametrize("main_type", ["docx", "md"])
def test_templates_cannot_reach_python_internals(tmp_path, main_type):
    sections = tmp_path / "sections"
    text_file(sections / "md_probe.md", "MD [{{ section.__class__ }}]\n")
    word_file(sections / "word_probe.docx", ["WORD [{{ section.__class__ }}]"])
    lines = ["MAIN [{{ section.__class__ }}]", '{{p section.render("md_probe") }}', '{{p section.render("word_probe") }}']
    if main_type == "docx":
        main = word_file(tmp_path / "main.docx", lines)
    else:
        main = text_file(tmp_path / "main.md", "\n\n".join(lines).replace("{{p ", "{{ "))
    config = make_config(tmp_path, main, sections, hard_asserts=True)

    _, report = render_report(config, Recorder())

    text = word_sequence(report) if main_type == "docx" else report.replace("\\", "")
    assert in_order(text, ["MAIN []", "MD []", "WORD []"])
    assert "class" not in text


@pytest.mark.parametrize(
    "probe",
    [
        # numpy's ctypes helper leads to a C library, and from there to a shell
        "{{ df.values.ctypes._ctypes.CDLL(None).system(command.encode()) }}",
        # the configuration's storage objects hold the Git token and the S3 keys
        "{{ section._config.output_ambrel.storage._token }}",
        "{{ section._config.output_ambrel.storage.s3_client._request_signer._credentials.secret_key }}",
    ],
)
def test_templates_reach_underscored_members_of_sections_only(tmp_path, monkeypatch, probe):
    monkeypatch.setenv("GIT_PERSONAL_ACCESS_TOKEN", "tok-271828")
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "AKIDPROBE")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "sec-271828")
    location = "https://example.com/t/reports.git/r.md" if "_token" in probe else "s3://bucket/r.md"
    marker = tmp_path / "escaped"
    sections = tmp_path / "sections"
    text_file(sections / "probe.md", f"PROBE [{probe}]\n")
    text_file(sections / "own.md", "OWN [{{ section._config.float_format }}]\n")
    main = text_file(tmp_path / "main.md", '{{ section.render("probe") }}\n\n{{ section.render("own") }}\n')
    config = make_config(tmp_path, main, sections, output_path=location)
    logger = Recorder()

    _, report = render_report(config, logger, df=pd.DataFrame({"a": [1.0]}), command=f"touch {marker}")

    assert not marker.exists()
    assert "271828" not in report and "271828" not in str(logger.lines)
    # A refused member renders as nothing, or fails its section when it is used further.
    assert "PROBE []" in report or "PROBE" not in report
    # A section's own underscored members stay in reach.
    assert "OWN [\\{:.4f\\}]" in report


def test_word_template_escapes_values_unless_told_otherwise(tmp_path):
    main = word_file(tmp_path / "main.docx", ["VALUE {{ value }}"])
    config = make_config(tmp_path, main, tmp_path)
    value = '</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>BOLD'

    config.template.render({"value": value})
    config.template.save(tmp_path / "report.docx")

    report = docx.Document(tmp_path / "report.docx")
    assert report.paragraphs[0].text == "VALUE " + value
    assert not any(run.bold for run in report.paragraphs[0].runs)


# ---- lookup ------------------------------------------------------------------------------------


DEFAULT = object()  # leave the setting to Config's default


@pytest.mark.parametrize(
    "files, sub_type, expected",
    [
        # the whole name comes before periods as folders, whatever the extension
        (["one/a.b.md", "one/a/b.docx"], "docx", "one/a.b.md"),
        # the preferred extension first
        (["one/a.b.docx", "one/a.b.md"], "docx", "one/a.b.docx"),
        (["one/a.b.docx", "one/a.b.md"], "md", "one/a.b.md"),
        (["one/a/b.docx", "one/a/b.md"], None, "one/a/b.md"),
        # a default configuration prefers Markdown
        (["one/a/b.docx", "one/a/b.md"], DEFAULT, "one/a/b.md"),
        (["one/a.b.docx", "one/a.b.md"], DEFAULT, "one/a.b.md"),
        (["one/a/b.docx"], "md", "one/a/b.docx"),
        # directories in their configured order
        (["two/a.b.docx", "one/a/b.md"], "docx", "one/a/b.md"),
        (["two/a.b.md"], "docx", "two/a.b.md"),
        ([], "docx", None),
    ],
)
def test_sub_template_lookup_order(tmp_path, files, sub_type, expected):
    for name in files:
        text_file(tmp_path / name, "x")
    chosen = {} if sub_type is DEFAULT else {"sub_template_type": sub_type}
    config = Config(
        template_path=str(tmp_path / "absent.md"),
        template_sections_path=str(tmp_path / "one"),
        template_dirs=[str(tmp_path / "one"), str(tmp_path / "two")],
        **chosen,
    )
    section = Section(config, Recorder())

    file, directory = section.find_sub_template_location("a.b", False)

    if expected is None:
        assert (file, directory) == (None, None)
    else:
        assert file == str(tmp_path / expected)
        assert directory == str(tmp_path / expected.split("/")[0])


@pytest.mark.parametrize("name", ["../../outside", "/etc/passwd", "linked", "a/../../outside", 7])
def test_section_names_cannot_leave_the_template_folder(tmp_path, name):
    text_file(tmp_path / "outside.md", "SECRET")
    sections = tmp_path / "a" / "b"
    text_file(sections / "inside.md", "INSIDE")
    os.symlink(tmp_path / "outside.md", sections / "linked.md")
    main = text_file(tmp_path / "main.md", '{{ section.render("inside") }}|{{ section.render(name) }}|')
    config = make_config(tmp_path, main, sections)
    logger = Recorder()

    section, report = render_report(config, logger, name=name)

    assert report == "INSIDE||"
    assert logger.texts("warning") == [f"Section '{name}' was not found"]
    assert section.report_failures() == [name]


# ---- progress ----------------------------------------------------------------------------------


def test_progress_follows_the_pre_scanned_sections(tmp_path, monkeypatch):
    sections = tmp_path / "sections"
    for name in ["intro", "hidden", "outro"]:
        text_file(sections / f"{name}.md", name.upper())
    text_file(sections / "body.md", 'BODY {{ section.render("intro") }}')
    main = text_file(
        tmp_path / "main.md",
        '{{ section.render("intro") }}\n'
        '{% if show_hidden %}{{ section.render("hidden") }}{% endif %}\n'
        '{{ section.render("body") }}\n'
        "{{ section.render(dynamic) }}\n"
        '{{ section.render("outro") }}\n',
    )
    config = make_config(tmp_path, main, sections)
    written = []
    monkeypatch.setattr(utils, "write_progress", lambda path, fraction, status: written.append((fraction, status)))
    logger = Recorder()

    section, report = render_report(config, logger, "progress.json", show_hidden=False, dynamic="intro")

    # Pre-scan, depth first: intro, hidden, body, intro (inside body), outro. The hidden one is
    # passed over; the variable's render is not counted.
    scanned = ["intro", "hidden", "body", "intro", "outro"]
    assert section.sections.size == len(scanned)
    rendered_positions = [1, 3, 4, 5]
    expected = [min(0.99, round(p / len(scanned), 2)) for p in rendered_positions]
    assert written == [(fraction, Status.RUNNING) for fraction in expected]
    info = logger.texts("info")
    assert "Skipped section hidden (2/5)" in info
    assert "Rendering dynamic subsection intro" in info
    assert [line for line in info if line.startswith("Rendering section")] == [
        "Rendering section intro (1/5)",
        "Rendering section body (3/5)",
        "Rendering section intro (4/5)",
        "Rendering section outro (5/5)",
    ]
    assert report.split() == ["INTRO", "BODY", "INTRO", "INTRO", "OUTRO"]


def test_progress_file_that_cannot_be_written_costs_a_warning(tmp_path):
    sections = tmp_path / "sections"
    text_file(sections / "intro.md", "INTRO")
    main = text_file(tmp_path / "main.md", '{{ section.render("intro") }}')
    config = make_config(tmp_path, main, sections)
    logger = Recorder()

    _, report = render_report(config, logger, str(tmp_path / "no" / "such" / "progress.json"))

    assert report == "INTRO"
    assert len(logger.texts("warning")) == 1
    assert "progress" in logger.texts("warning")[0]


def test_progress_file_records_the_latest_fraction(tmp_path):
    sections = tmp_path / "sections"
    for name in ["a", "b", "c"]:
        text_file(sections / f"{name}.md", name)
    main = text_file(tmp_path / "main.md", "".join(f'{{{{ section.render("{n}") }}}}' for n in "abc"))
    config = make_config(tmp_path, main, sections)
    progress = tmp_path / "progress.json"

    render_report(config, Recorder(), str(progress))

    assert json.loads(progress.read_text()) == {"progress": 0.99, "status": "RUNNING"}


@pytest.mark.parametrize(
    "calls, returned, skipped",
    [
        (["A", "B", "A"], [1, 2, 3], []),
        (["A", "A"], [1, 3], ["Skipped section B (2/3)"]),
        (["B", "A", "A"], [2, 3, "N/A"], ["Skipped section A (1/3)"]),
        (["Z"], ["N/A"], []),
    ],
)
def test_lookup_table_positions(calls, returned, skipped):
    logger = Recorder()
    table = LookupTable(["A", "B", "A"], logger)
    assert [table.index(name) for name in calls] == returned
    assert logger.texts("info") == skipped


def test_section_names_found_by_the_pre_scan():
    text = (
        'a {{ section.render("overview") }} {{ subsection.render(\'data.info\', k=1) }} '
        "{{ section.render(name) }} {{ section.render( 'spaced') }} {{ section.render('') }} "
        "{{ Section.render('caps') }} {{ section.render('a/b') }} {{ section.render(\"my sec-1_x\") }}"
    )
    assert get_sections(text) == ["overview", "data.info", "my sec-1_x"]


# ---- failures ----------------------------------------------------------------------------------


def test_failed_and_missing_sections_leave_empty_text_and_one_warning_at_the_end(tmp_path):
    sections = tmp_path / "sections"
    text_file(sections / "good.md", "GOOD")
    text_file(sections / "broken.md", "{{ no_such_function() }}")
    text_file(sections / "loop.md", 'LOOP {{ section.render("loop") }}')
    main = text_file(
        tmp_path / "main.md",
        '[{{ section.render("missing") }}][{{ section.render("broken") }}][{{ section.render("good") }}]'
        '[{{ section.render("loop") }}]',
    )
    config = make_config(tmp_path, main, sections)
    logger = Recorder()

    section, report = render_report(config, logger)

    # The self-including section stops the pre-scan (no progress table) and ends in one reported failure.
    assert logger.texts("warning")[0].startswith("Failed to estimate number of template sections")
    assert report.startswith("[][][GOOD][")
    assert "None" not in report
    assert config.current_template_types == ["md"]
    errors = logger.texts("error")
    assert errors[0].startswith("Exception occurred during rendering broken.md:\n")
    assert "Traceback (most recent call last)" in errors[0]
    assert len(errors) == 2
    assert section.report_failures() == ["missing", "broken", "loop"]
    assert logger.texts("warning")[-1] == "Sections left empty because they failed: missing, broken, loop"


def test_hard_asserts_raise_for_missing_and_failed_sections(tmp_path):
    sections = tmp_path / "sections"
    text_file(sections / "broken.md", "{{ no_such_function() }}")
    main = text_file(tmp_path / "main.md", '{{ section.render(name) }}')
    config = make_config(tmp_path, main, sections, hard_asserts=True)

    with pytest.raises(ValueError, match="Section 'missing' was not found"):
        render_report(config, Recorder(), name="missing")
    with pytest.raises(Exception, match="no_such_function"):
        render_report(config, Recorder(), name="broken")
    assert config.current_template_types == ["md"]


# A section template that is no regular file is never opened: a FIFO would be waited on without end (in the
# pre-scan, before any section), a device read as long as it gives; the section fails with the reason.
@pytest.mark.parametrize("extension", [".md", ".docx"])
@pytest.mark.parametrize("kind", ["FIFO", "character device", "link to a FIFO"])
def test_section_template_that_is_no_regular_file_fails_its_section_unopened(tmp_path, special_file, kind,
                                                                             extension):
    sections = tmp_path / "sections"
    text_file(sections / "good.md", "GOOD")
    odd = sections / ("odd" + extension)
    if kind.startswith("link"):
        special_file(sections / "fifo", "FIFO")
        odd.symlink_to(sections / "fifo")
    else:
        special_file(odd, kind)
    main = text_file(tmp_path / "main.md", '{{ section.render("good") }}|{{ section.render("odd") }}|')
    logger = Recorder()

    section, report = render_report(make_config(tmp_path, main, sections), logger)

    reason = f"Section template is not a regular file: '{odd}'"
    assert report == "GOOD||"
    assert logger.texts("error") == [reason]
    assert section.report_failures() == ["odd"]
    strict = make_config(tmp_path, main, sections, hard_asserts=True, images_dir=str(tmp_path / "strict"))
    with pytest.raises(ValueError, match=f"^{re.escape(reason)}$"):
        render_report(strict, Recorder())


@pytest.mark.parametrize(
    "sections_path, file, name",
    [
        ("/t/sections", "/t/sections/final_model/parameters.md", "final_model.parameters.md"),
        ("/t/sections/", "/t/sections/final_model/parameters.md", "final_model.parameters.md"),
        ("/t/sections", "/u/tpl/overview.md", "u.tpl.overview.md"),
        (None, "/u/tpl/overview.md", "u.tpl.overview.md"),
        (5, "/u/tpl/overview.md", "u.tpl.overview.md"),
    ],
)
def test_failure_message_names_the_sub_template(tmp_path, monkeypatch, sections_path, file, name):
    reports = []
    monkeypatch.setattr(utils, "handle_exception", lambda message, logger=None, exc=None: reports.append(message))
    config = Config(template_path=str(tmp_path / "main.md"), images_dir=str(tmp_path))
    config.template_sections_path = sections_path

    assert lantrel.render_template(file, {}, config, None) == ""

    assert len(reports) == 1
    assert reports[0].startswith(f"Exception occurred during rendering {name}:\n")
    # The real error follows: the template that could not be found.
    assert os.path.basename(file) in reports[0].split("\n", 1)[1]
    assert config.current_template_types == ["md"]


# ---- vega charts -------------------------------------------------------------------------------

VEGA = '```vega\n{"marks": []}\n```'


@pytest.mark.parametrize(
    "text, blocks",
    [
        ("no charts here", []),
        ("```vega```", ["```vega```"]),
        (f"{VEGA}\n\n```python\nprint(1)\n```\n", [VEGA]),
        (f"a {VEGA} b {VEGA}", [VEGA, VEGA]),
        ("```vega\nnot closed", []),
        ("``` before ```\n" + VEGA, [VEGA]),
        ("```vega-lite\n{}\n```", ["```vega-lite\n{}\n```"]),
    ],
)
def test_vega_blocks(text, blocks):
    assert lantrel.parse_vega_charts(text) == blocks


def test_vega_block_is_replaced_and_the_code_block_after_it_kept(monkeypatch):
    seen = []
    monkeypatch.setattr(utils, "vega_to_template_var", lambda config, content: seen.append(content) or "CHART")
    text = f"{VEGA}\n\n```python\nprint(1)\n```\n"

    assert lantrel.render_vega(text, None) == "CHART\n\n```python\nprint(1)\n```\n"
    assert seen == ['\n{"marks": []}\n']


@pytest.mark.parametrize(
    "convert",
    [
        lambda config: lantrel.md_to_docx("1. first\n", {}, config, None),
        lambda config: lantrel.docx_to_md(lantrel.SubDocument(docx.Document()), {}, config),
    ],
    ids=["md_to_docx", "docx_to_md"],
)
def test_a_failed_conversion_leaves_no_scratch_file(tmp_path, monkeypatch, convert):
    main = word_file(tmp_path / "main.docx", ["MAIN"])
    config = make_config(tmp_path, main, tmp_path)

    def fail(source, target, *rest):
        with open(target, "w") as half_written:
            half_written.write("partial")
        raise RuntimeError("pandoc failed")

    for name in ("convert_md_to_docx", "convert_docx_to_md"):
        monkeypatch.setattr(config.converter, name, fail)
    with pytest.raises(RuntimeError, match="pandoc failed"):
        convert(config)
    assert os.listdir(config.images_dir) == []


@pytest.mark.parametrize("with_logger", [True, False])
def test_numbering_failure_after_conversion_is_only_a_warning(tmp_path, monkeypatch, with_logger):
    def fail(document, config):
        raise RuntimeError("boom")

    monkeypatch.setattr(utils, "numbering_to_list", fail)
    main = word_file(tmp_path / "main.docx", ["MAIN"])
    config = make_config(tmp_path, main, tmp_path)
    logger = Recorder() if with_logger else None

    result = lantrel.md_to_docx("1. first\n2. second\n", {}, config, logger)

    assert [p.text for p in result.subdocx.paragraphs] == ["first", "second"]
    assert os.listdir(config.images_dir) == []
    if with_logger:
        assert logger.lines == [("warning", "Failed to convert numbering to bullets: boom")]


# ---- files of the run: scratch, pictures and what data may reach pandoc -------------------------


def test_planted_links_are_replaced_never_written_through(tmp_path, png):
    outside = tmp_path / "outside"
    outside.mkdir()
    victims = {name: outside / name for name in ("picture", "scratch.md", "scratch.docx")}
    for victim in victims.values():
        victim.write_bytes(b"precious")
    main = text_file(tmp_path / "main.md", f"![chart]({png})\n\n{{{{ section.render('word') }}}}\n")
    word_file(tmp_path / "sections" / "word.docx", ["WORD SECTION"])
    config = make_config(tmp_path, main, tmp_path / "sections", output_path=str(tmp_path / "out" / "report.md"))
    # Links named like the scratch files of a conversion in images_dir, and like the report's picture
    # in the report's picture folder.
    os.symlink(victims["scratch.md"], os.path.join(config.images_dir, "tmp_vellix.md"))
    os.symlink(victims["scratch.docx"], os.path.join(config.images_dir, "tmp_vellix.docx"))
    pictures = tmp_path / "out" / "report_images"
    pictures.mkdir(parents=True)
    os.symlink(victims["picture"], pictures / "chart.png")

    _, rendered = render_report(config, Recorder())
    saved = utils.save_rendered_template(config, rendered, None)

    assert all(victim.read_bytes() == b"precious" for victim in victims.values())
    assert "WORD SECTION" in open(saved, encoding="utf8").read()
    assert not (pictures / "chart.png").is_symlink() and (pictures / "chart.png").read_bytes() == png.read_bytes()


def test_runs_sharing_images_dir_keep_their_own_sections(tmp_path, monkeypatch):
    main = word_file(tmp_path / "main.docx", ["MAIN"])
    first = make_config(tmp_path, main, tmp_path)
    second = Config(template_path=str(main), images_dir=first.images_dir)
    second.load_template()
    convert = type(first.converter).convert_md_to_docx

    def convert_while_the_other_run_converts(self, md_path, docx_path, template_path=None):
        convert(self, md_path, docx_path, template_path)
        if self._config() is first:
            # The second run converts a section of its own in the same images_dir meanwhile.
            assert [p.text for p in lantrel.md_to_docx("SECOND RUN\n", {}, second).subdocx.paragraphs] == ["SECOND RUN"]

    monkeypatch.setattr(type(first.converter), "convert_md_to_docx", convert_while_the_other_run_converts)

    result = lantrel.md_to_docx("FIRST RUN\n", {}, first)

    assert [p.text for p in result.subdocx.paragraphs] == ["FIRST RUN"]


def test_markdown_report_shows_each_word_section_its_own_pictures(tmp_path):
    sections = tmp_path / "sections"
    drawn = [draw_png(tmp_path / f"slope{slope}.png", slope) for slope in (1, -1, 0)]
    assert len({p.read_bytes() for p in drawn}) == 3
    word_file(sections / "one.docx", ["ONE"], picture=drawn[0])
    word_file(sections / "two.docx", ["TWO"], picture=drawn[1])
    word_file(sections / "three.docx", ["THREE"], picture=drawn[2])
    main = text_file(tmp_path / "main.md", "".join(f'{{{{ section.render("{n}") }}}}\n\n' for n in ("one", "two", "three")))
    config = make_config(tmp_path, main, sections, hard_asserts=True)

    _, report = render_report(config, Recorder())

    assert [open(path, "rb").read() for path in markdown_pictures(report)] == [p.read_bytes() for p in drawn]


def test_unreadable_picture_fails_its_section_only(tmp_path):
    sections = tmp_path / "sections"
    bad = tmp_path / "bad.png"
    bad.write_bytes(b"no picture at all")
    text_file(sections / "pictured.md", f"PICTURED\n\n![bad]({bad})\n")
    text_file(sections / "plain.md", "PLAIN SECTION\n")
    main = word_file(tmp_path / "main.docx", ["MAIN", '{{p section.render("pictured") }}', '{{p section.render("plain") }}'])
    config = make_config(tmp_path, main, sections)
    logger = Recorder()

    section, report = render_report(config, logger)

    assert [p.text for p in report.paragraphs if p.text] == ["MAIN", "PLAIN SECTION"]
    assert section.report_failures() == ["pictured"]
    assert any("pictured.md" in text for text in logger.texts("error"))


@pytest.fixture
def picture_server():
    """An HTTP server on 127.0.0.1 that serves a picture and records the paths it was asked for."""
    import http.server
    import threading

    asked = []
    picture = open(os.path.join(os.path.dirname(os.path.realpath(orvo_vellix.__file__)), "templates", "images",
                                "Orvo_Logo.png"), "rb").read()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            asked.append(self.path)
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(len(picture)))
            self.end_headers()
            self.wfile.write(picture)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}", asked
    server.shutdown()
    server.server_close()


def test_markdown_section_in_a_word_report_reaches_no_file_url_or_raw_xml(tmp_path, tmp_path_factory, picture_server,
                                                                          monkeypatch):
    url, asked = picture_server
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    outside = draw_png(tmp_path_factory.mktemp("elsewhere") / "secret.png", 5)
    sections = tmp_path / "sections"
    # Markdown the section places as markup (`safe`), as a template's own text would be.
    text_file(sections / "data.md", "{{ data | safe }}\n")
    main = word_file(tmp_path / "main.docx", ['{{p section.render("data") }}'])
    config = make_config(tmp_path, main, sections, hard_asserts=True)
    allowed = draw_png(os.path.join(config.images_dir, "chart.png"), 2)
    data = (f"![local]({outside})\n\n![remote]({url}/x.png)\n\n![chart]({allowed})\n\n"
            "`<w:p><w:r><w:t>INJECTED</w:t></w:r></w:p>`{=openxml}\n")

    _, report = render_report(config, Recorder(), data=data)

    blobs = [report.part.related_parts[rid].blob for rid in report.element.body.xpath(".//a:blip/@r:embed")]
    assert blobs == [open(allowed, "rb").read()]
    assert asked == []
    assert "INJECTED" not in [p.text for p in report.paragraphs]
    assert "<w:t>INJECTED</w:t>" in word_sequence(report)


# ---- styles and lists of Word sections in a user's own main template ----------------------------


def bare_word_main(path, paragraphs):
    """A main template without "List Number" and without any list definition."""
    document = docx.Document()
    for text in paragraphs:
        document.add_paragraph(text)
    styles = document.styles.element
    styles.remove(styles.get_by_id("ListNumber"))
    numbering = document.part.numbering_part.element
    for definition in numbering.xpath("./w:num | ./w:abstractNum"):
        numbering.remove(definition)
    document.save(path)
    return path


def test_markdown_section_brings_the_styles_pandoc_uses_into_a_main_template_without_them(tmp_path):
    sections = tmp_path / "sections"
    text_file(sections / "data.md", "Intro\n\nMore text\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n- x\n- y\n\n[docs](https://e.com)\n")
    main = bare_word_main(tmp_path / "main.docx", ['{{p section.render("data") }}'])
    config = make_config(tmp_path, main, sections, hard_asserts=True)

    _, report = render_report(config, Recorder())

    used = set(report.element.body.xpath(".//w:pStyle/@w:val | .//w:rStyle/@w:val | .//w:tblStyle/@w:val"))
    assert {"Table", "Compact", "FirstParagraph", "Hyperlink"} <= used
    assert used <= {style.style_id for style in report.styles}
    # The table style lays the table out as a table: it has borders or cell margins of its own.
    assert report.styles.element.get_by_id("Table").xpath("./w:tblPr")


def test_word_section_numbered_by_its_paragraph_style_keeps_its_list(tmp_path):
    sections = tmp_path / "sections"
    word_file(sections / "steps.docx", [("List Number", "first step"), ("List Number", "second step")])
    main = bare_word_main(tmp_path / "main.docx", ['{{p section.render("steps") }}'])
    config = make_config(tmp_path, main, sections, hard_asserts=True)

    _, report = render_report(config, Recorder())

    assert [p.text for p in report.paragraphs if p.text] == ["first step", "second step"]
    numbering = report.part.numbering_part.element
    num_id = report.styles.element.get_by_id("ListNumber").xpath("./w:pPr/w:numPr/w:numId/@w:val")[0]
    abstract = numbering.xpath(f"./w:num[@w:numId='{num_id}']/w:abstractNumId/@w:val")
    assert abstract
    assert numbering.xpath(f"./w:abstractNum[@w:abstractNumId='{abstract[0]}']/w:lvl[@w:ilvl='0']/w:numFmt/@w:val") == ["decimal"]


def test_markdown_sections_without_text_leave_nothing_in_a_word_report(tmp_path):
    sections = tmp_path / "sections"
    text_file(sections / "empty.md", "")
    text_file(sections / "blank.md", "{% if false %}never{% endif %}\n  \n")
    text_file(sections / "some.md", "Some text\n")
    main = word_file(tmp_path / "main.docx", ["BEFORE", '{{p section.render("empty") }}',
                                             '{{p section.render("blank") }}', '{{p section.render("some") }}',
                                             "AFTER"])
    config = make_config(tmp_path, main, sections)
    logger = Recorder()
    _, report = render_report(config, logger)
    assert logger.texts("error") == []
    assert [p.text for p in report.paragraphs] == ["BEFORE", "Some text", "AFTER"]
