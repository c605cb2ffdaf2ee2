"""What a report does with input it must not trust: names from the data show as the literal text they
are in Markdown and in Word, templates reach the configuration only to read it and call nothing that
writes files, an include never follows a link out of the template folder, and a column holding lists
or dicts is summarised as text."""
import json
import os
import re
import threading
import time

import docx
import jinja2
import numpy as np
import pandas as pd
import pypandoc
import pytest
from sklearn.compose import make_column_transformer
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder
from sklearn.tree import DecisionTreeClassifier

import orvo_vellix
from orvo_vellix import Config
from orvo_vellix.scikit import render_vellix
from orvo_vellix.utils import lantrel, section
from recording import Recorder, logged_errors

TEMPLATES = os.path.join(os.path.dirname(os.path.realpath(orvo_vellix.__file__)), "templates")

# Feature names, a level and the target's name that read as Markdown or HTML when taken for markup.
HOSTILE = {
    "heading": "a\n# Injected heading",
    "local picture": "![p](/etc/passwd)",
    "remote picture": "![r](http://127.0.0.1/x.png)",
    "html": "<img src=x onerror=alert(1)>",
    "link": "[t](http://example.com/t)",
    "bold": "**bold** _it_",
    "controls": "nul\x00cr\rend",
    "pipe": "left|right",
}
LEVEL = "`code` & <b>level</b>"
TARGET = "y\n# Target heading"


def literal(name):
    """A name as the reader sees it: line breaks and control characters as blanks, NUL characters
    dropped."""
    return re.sub("[\x01-\x1f\x7f-\x9f\u2028\u2029]", " ", name.replace("\r\n", " ").replace("\x00", ""))


def words(text):
    return " ".join(text.split())


def hostile_frame():
    rng = np.random.default_rng(0)
    n = 120
    frame = pd.DataFrame({name: rng.normal(size=n) for name in HOSTILE.values()})
    frame["kind"] = rng.choice([LEVEL, "plain"], n)
    frame[TARGET] = np.where(frame[HOSTILE["heading"]] + rng.normal(scale=0.5, size=n) > 0, "yes", "no")
    return frame


@pytest.fixture(scope="module")
def scikit_run():
    frame = hostile_frame()
    features = frame.drop(columns=[TARGET])
    label = frame[TARGET]
    encode = make_column_transformer((OneHotEncoder(handle_unknown="ignore"), ["kind"]), remainder="passthrough")
    model = make_pipeline(encode, DecisionTreeClassifier(max_depth=3, random_state=0))
    model.fit(features.iloc[:90], label.iloc[:90])

    def run(config):
        render_vellix(config, model, features.iloc[:90], label.iloc[:90], features.iloc[90:], label.iloc[90:])

    return run


@pytest.fixture(scope="module")
def orvo3_run(orvo_cluster):
    frame = hostile_frame()
    train = orvo_cluster.OrvoFrame(frame.iloc[:90].reset_index(drop=True), destination_frame="train")
    valid = orvo_cluster.OrvoFrame(frame.iloc[90:].reset_index(drop=True), destination_frame="valid")
    model = orvo_cluster.estimators.OrvoGradientBoostingEstimator(ntrees=5, model_id="gbm", seed=1)
    model.train(x=[c for c in frame.columns if c != TARGET], y=TARGET, training_frame=train, validation_frame=valid)

    def run(config):
        orvo_vellix.render_vellix(orvo=orvo_cluster, config=config, model=model, train=train, valid=valid)

    return run


def inlines_text(items):
    """The text of pandoc inline elements as a reader sees it."""
    out = []
    for item in items:
        kind, content = item["t"], item.get("c")
        if kind == "Str":
            out.append(content)
        elif kind in ("Space", "SoftBreak", "LineBreak"):
            out.append(" ")
        elif kind == "Code":
            out.append(content[1])
        elif kind in ("Emph", "Strong", "Strikeout", "Superscript", "Subscript", "SmallCaps", "Underline"):
            out.append(inlines_text(content))
        elif kind in ("Link", "Image", "Span", "Quoted", "Cite"):
            out.append(inlines_text(content[1] if kind != "Cite" else content[1]))
    return "".join(out)


def markdown_structure(text, reader):
    """(all text, headings, picture and link targets, emphasised texts, raw pieces) of a Markdown text
    as `reader` parses it; a link whose text is its own address is none."""
    ast = json.loads(pypandoc.convert_text(text, "json", format=reader))
    texts, headings, targets, emphasised, raw = [], [], [], [], []

    def walk(node):
        if isinstance(node, list):
            for child in node:
                walk(child)
        elif isinstance(node, dict) and "t" in node:
            kind, content = node["t"], node.get("c")
            if kind == "Header":
                headings.append(inlines_text(content[2]))
                texts.append(headings[-1])
            elif kind == "Image" or (kind == "Link" and inlines_text(content[1]) != content[2][0]):
                # A viewer may link a bare address that stands in the text; nothing else may link.
                targets.append(content[2][0])
            elif kind in ("Strong", "Emph"):
                emphasised.append(inlines_text(content))
            elif kind in ("RawInline", "RawBlock"):
                raw.append(content[1])
            if kind in ("Para", "Plain"):
                texts.append(inlines_text(content))
            walk(content)

    walk(ast["blocks"])
    return "\n".join(texts), headings, targets, emphasised, raw


def word_structure(path):
    document = docx.Document(path)
    paragraphs = list(document.paragraphs)
    for table in document.tables:
        for row in table.rows:
            for cell in row.cells:
                paragraphs.extend(cell.paragraphs)
    texts = "\n".join(p.text for p in paragraphs)
    headings = [p.text for p in document.paragraphs if p.style.name.startswith("Heading")]
    targets = [rel.target_ref for rel in document.part.rels.values() if rel.is_external]
    emphasised = [run.text for p in paragraphs for run in p.runs if run.bold or run.italic]
    return texts, headings, targets, emphasised


AWKWARD = [
    "# heading", "a\n===", "- item", "+ item", "1. first", "2) second", "iv. roman", "(a) letter", ": term",
    "> quote", "    indented", "trailing  ", "*em* _em_ __strong__", "a___b___c", "n__estimators", "`code`",
    "~~strike~~ ^sup^ ~sub~", "$x$ math", "[x]{.class}", "[^note]", "<!-- comment -->", "&amp; &#65;",
    "a -- b --- c ... d", "\"quoted\" 'single'", "@cite -@cite [@cite]", "http://example.com/a_b_ www.x.org",
    "back\\slash\\", "a|b||c", "C:\\dir\\*.txt", "x\r\ny\u2028z\x85w\tv", "::: div", "{=openxml}",
]


@pytest.mark.parametrize("reader", ["markdown", "gfm"])
def test_markdown_escaping_reads_back_as_the_literal_text(reader):
    from orvo_vellix.utils.utils import TextWithTableValues, markdown_value

    text = "\n\n".join(markdown_value(value) for value in AWKWARD)
    table = TextWithTableValues(["value"], [[value] for value in AWKWARD], None, "md").markdown()
    paragraphs = json.loads(pypandoc.convert_text(text, "json", format=reader))["blocks"]
    assert [(p["t"], words(inlines_text(p["c"]))) for p in paragraphs] == [("Para", words(literal(v))) for v in AWKWARD]
    cells = markdown_structure(table, reader)[0].split("\n")
    assert [words(c) for c in cells] == ["value"] + [words(literal(v)) for v in AWKWARD]


@pytest.mark.parametrize("main", ["main.md", "main.docx"])
@pytest.mark.parametrize("entry", ["scikit", "orvo3"])
def test_names_from_the_data_show_as_literal_text(tmp_path, request, entry, main):
    run = request.getfixturevalue(entry + "_run")
    out = tmp_path / ("report." + main.split(".")[1])
    run(Config(output_path=str(out), template_path=os.path.join(TEMPLATES, main),
               images_dir=str(tmp_path / "images"), hard_asserts=True))
    if main == "main.md":
        report = out.read_text(encoding="utf-8")
        assert "\x00" not in report and "\r" not in report
        views = [markdown_structure(report, reader) for reader in ("markdown", "gfm")]
    else:
        views = [word_structure(str(out)) + ([],)]
    for texts, headings, targets, emphasised, raw in views:
        for name in list(HOSTILE.values()) + [LEVEL, TARGET]:
            assert literal(name) in texts, name
        injected = [h for h in headings if "Injected heading" in h or "Target heading" in h]
        assert all(h.strip() in (literal(HOSTILE["heading"]), literal(TARGET)) for h in injected), injected
        assert not {"/etc/passwd", "http://127.0.0.1/x.png", "http://example.com/t"} & set(targets), targets
        assert not [e for e in emphasised if "bold" in e or e == "it"], emphasised
        assert not raw


@pytest.fixture
def word_config(tmp_path):
    """A configuration with its Word main template loaded, rendering a Markdown section."""
    config = Config(output_path=str(tmp_path / "report.docx"), images_dir=str(tmp_path / "images"),
                    hard_asserts=True)
    config.load_template()
    config.current_template_types.append("md")
    return config


def render_section(tmp_path, config, text, **context):
    file = tmp_path / "probe.md"
    file.write_text(text, encoding="utf-8")
    context.setdefault("config", config)
    context.setdefault("section", section.Section(config, None))
    return lantrel.render_md(str(file), context, config)


# Calls that write a file at `target` (or reshape where templates are looked up), each reached
# another way from a template's context.
WRITERS = [
    "{{ config.converter.convert_docx_to_md(config.template_path, target) }}",
    "{{ config['converter'].convert_docx_to_md(config.template_path, target) }}",
    "{{ (config | attr('converter')).convert_docx_to_md(config.template_path, target) }}",
    "{{ section._config.converter.convert_docx_to_md(config.template_path, target) }}",
    "{{ config.converter.convert_md_to_docx(source, target) }}",
    "{{ config.output_ambrel.push(source) }}",
    "{{ config.template.save(target) }}",
    "{{ config.load_template() }}",
    "{{ sub.save(target) }}",
    "{{ sub.subdocx.save(target) }}",
    "{{ frame.to_csv(target) }}",
    "{{ config.template_dirs.append(folder) }}",
    "{{ config.runtime.update(problem_type=None) }}",
]


@pytest.mark.parametrize("text", WRITERS)
def test_templates_read_the_configuration_and_call_nothing_that_writes(tmp_path, word_config, text):
    target = tmp_path / "written.out"
    source = tmp_path / "source.md"
    source.write_text("# text\n", encoding="utf-8")
    dirs, runtime = list(word_config.template_dirs), dict(word_config.runtime)
    with pytest.raises(jinja2.TemplateError):
        render_section(tmp_path, word_config, text, target=str(target), source=str(source), folder=str(tmp_path),
                       sub=lantrel.SubDocument(docx.Document()), frame=pd.DataFrame({"a": [1]}))
    assert not target.exists()
    assert word_config.template_dirs == dirs and word_config.runtime == runtime


@pytest.mark.parametrize("text", [
    "{{ config.runtime.frames.append('train') }}",
    "{{ config.runtime['frames'].clear() }}",
    "{{ config.runtime.nested.update(a=2) }}",
    "{{ config.runtime.nested.inner.append(2) }}",
])
def test_what_the_run_facts_hold_is_read_only_too(tmp_path, word_config, text):
    # The Orvo-3 run removes the frames listed in `frames` from the cluster at its end.
    word_config.runtime.update(frames=["predictions"], nested={"a": 1, "inner": [1]})
    with pytest.raises(jinja2.TemplateError):
        render_section(tmp_path, word_config, text)
    assert word_config.runtime["frames"] == ["predictions"]
    assert word_config.runtime["nested"] == {"a": 1, "inner": [1]}
    shown = "{{ config.runtime.frames[0] }} {{ config.runtime.nested.inner | sum }} {{ config.runtime.nested['a'] }}"
    assert render_section(tmp_path, word_config, shown) == "predictions 1 1"


def test_templates_still_read_settings_and_use_their_own_helpers(tmp_path, word_config):
    word_config.runtime["problem_type"] = "binary"
    text = ("{{ config.runtime.get('problem_type') }} {{ config.runtime['problem_type'] }} "
            "{{ config.warning_shift_auc_threshold }} {{ config.template_dirs | length }} "
            "{{ '{:.1f}'.format(0.25) }} {{ 'ab'.startswith('a') }} {% set ns = namespace(n=1) %}{{ ns.n }} "
            "{% for x in range(2) %}{{ loop.cycle('p', 'q') }}{% endfor %} "
            "{% macro m(v) %}<{{ v }}>{% endmacro %}{{ m('x') }} {{ dict(a=1).items() | list | length }}"
            "{{ section.table(['c'], [['v']]) }}{{ section.link('site', 'http://example.com') }}")
    rendered = render_section(tmp_path, word_config, text)
    assert rendered.startswith("binary binary 0.8 1 0.2 True 1 pq <x> 1")
    assert "| c   |" in rendered or "| c |" in rendered
    assert rendered.endswith("[site](http://example.com)")


def test_include_never_follows_a_link_out_of_the_template_folder(tmp_path, word_config):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.md").write_text("SECRET", encoding="utf-8")
    folder = tmp_path / "templates"
    folder.mkdir()
    (folder / "inner.md").write_text("INNER", encoding="utf-8")
    os.symlink(outside / "secret.md", folder / "link.md")
    os.symlink(outside, folder / "linked")
    for include in ["link.md", "linked/secret.md"]:
        main = folder / "main.md"
        main.write_text('{% include "inner.md" %} {% include "' + include + '" %}', encoding="utf-8")
        with pytest.raises(jinja2.TemplateNotFound):
            lantrel.render_md(str(main), {}, word_config)
        config = Config(template_path=str(main), images_dir=str(tmp_path / "images"))
        config.load_template()
        with pytest.raises(jinja2.TemplateNotFound):
            config.template.render({})
    main.write_text('{% include "inner.md" %}', encoding="utf-8")
    assert lantrel.render_md(str(main), {}, word_config) == "INNER"


def test_a_column_of_lists_or_dicts_is_summarised_as_text(tmp_path):
    rng = np.random.default_rng(0)
    n = 60
    frame = pd.DataFrame({"a": rng.normal(size=n), "tags": [[i, i + 1] for i in range(n)],
                          "meta": [{"k": i % 3} for i in range(n)]})
    frame.loc[5, "tags"] = None
    label = pd.Series(np.where(frame.a > 0, "yes", "no"), name="y")
    model = make_pipeline(make_column_transformer(("passthrough", ["a"])), DecisionTreeClassifier(max_depth=2))
    model.fit(frame, label)
    out = tmp_path / "report.md"
    render_vellix(Config(output_path=str(out), template_path=os.path.join(TEMPLATES, "main.md"),
                         images_dir=str(tmp_path / "images"), hard_asserts=True),
                  model, frame.iloc[:40], label.iloc[:40], frame.iloc[40:], label.iloc[40:])
    texts = markdown_structure(out.read_text(encoding="utf-8"), "markdown")[0]
    data = texts[texts.index("Column types"):texts.index("Data dictionary")]
    # Each column keeps its row, with its distinct values counted over their text.
    assert "tags\n39\n[0, 1]\n1\n" in data and "meta\n3\n{'k': 0}\n14\n" in data


@pytest.fixture
def pdp_section(tmp_path):
    """A scikit-learn partial-dependence chapter on a small frame, as templates meet it under `pdp`."""
    from orvo_vellix.scikit.galdric import ScikitPartialDependence

    frame = pd.DataFrame({"x0": np.linspace(0, 1, 40), "x1": np.arange(40) % 3})
    config = Config(images_dir=str(tmp_path / "pdp_images"))
    return ScikitPartialDependence(config, object(), None, None, Recorder(), frame)


def render_word_section(tmp_path, config, text, **context):
    file = tmp_path / "probe.docx"
    document = docx.Document()
    document.add_paragraph(text)
    document.save(str(file))
    context.setdefault("config", config)
    context.setdefault("section", section.Section(config, None))
    result = lantrel.render_docx(str(file), context, config)
    return "\n".join(p.text for p in result.subdocx.paragraphs)


# Calls to the report's own objects that write a file, read one into the report or tell whether one
# exists; none is a member the report's own templates call.
OWN_MEMBERS_OUT_OF_REACH = [
    "{{ pdp._hist_plot('x0', none, target) }}",
    "{{ pdp._get_existing_plot_dict(picture, 'x')[0].rendered_image }}",
    "{{ pdp._get_plot_path('{feature}.png', {}, 'x0') }}",
    "{{ pdp.get_bins(none, 'x0', 3, 1, none) }}",
    "{{ section.find_sub_template_extension(picture[:-4], false) }}",
    "{{ section.find_sub_template_location('probe', false) }}",
    "{{ section._progress_callback('x', 0.5) }}",
    "{{ section.set_context({}) }}",
]


@pytest.mark.parametrize("kind", ["md", "docx"])
@pytest.mark.parametrize("text", OWN_MEMBERS_OUT_OF_REACH)
def test_templates_call_only_the_listed_members_of_the_reports_objects(tmp_path, word_config, pdp_section, text,
                                                                        kind):
    target = tmp_path / "written.png"
    picture = tmp_path / "private.png"
    picture.write_bytes(b"\x89PNG\r\n\x1a\n")
    render = render_section if kind == "md" else render_word_section
    with pytest.raises(jinja2.exceptions.SecurityError):
        render(tmp_path, word_config, text, pdp=pdp_section, target=str(target), picture=str(picture))
    assert not target.exists()


@pytest.mark.parametrize("text", ["{{ frame._mgr }}", "{{ model._parameter_constraints }}",
                                  "{{ connector._storage_type }}", "{{ frame._mgr is defined }}"])
def test_templates_read_no_underscored_member_of_third_party_objects(tmp_path, word_config, text):
    from orvo_vellix.utils.ambrel import StorageConnector

    model = DecisionTreeClassifier().fit([[0], [1]], [0, 1])
    context = dict(frame=pd.DataFrame({"a": [1]}), model=model, connector=StorageConnector("report.md", "md"))
    assert render_section(tmp_path, word_config, text, **context) in ("", "False")
    # The report's own objects keep theirs readable.
    assert render_section(tmp_path, word_config, "{{ section._config.hard_asserts }}") == "True"


@pytest.mark.parametrize("value", ["=", "===", "-", "---"])
@pytest.mark.parametrize("reader", ["markdown", "gfm"])
def test_a_value_below_a_line_of_text_never_makes_it_a_heading(tmp_path, word_config, value, reader):
    rendered = render_section(tmp_path, word_config, "Intro\n{{ value }}\n", value=value)
    texts, headings = markdown_structure(rendered, reader)[:2]
    assert headings == [] and words(texts) == "Intro " + value


CODE_VALUES = ["a*b [t](http://x.org) <b>", "tick ` and ``pair``", "```\n# Heading\n```", "~~~\n- item", "`edge`"]


def code_blocks(text, reader):
    """(kind, content) of the code spans and code blocks of a Markdown text."""
    found = []

    def walk(node):
        if isinstance(node, list):
            for child in node:
                walk(child)
        elif isinstance(node, dict):
            if node.get("t") == "Code":
                found.append(("span", node["c"][1]))
            elif node.get("t") == "CodeBlock":
                found.append(("block", node["c"][1]))
            elif node.get("t") == "Header":
                found.append(("heading", inlines_text(node["c"][2])))
            else:
                walk(node.get("c"))

    walk(json.loads(pypandoc.convert_text(text, "json", format=reader))["blocks"])
    return found


@pytest.mark.parametrize("reader", ["markdown", "gfm"])
@pytest.mark.parametrize("value", CODE_VALUES)
def test_values_in_code_spans_and_fences_show_as_they_are(tmp_path, word_config, value, reader):
    template = "Text `{{ value }}` more.\n\n```\n{{ value }}\n```\n\n~~~\nbefore {{ value }}\n~~~\n"
    rendered = render_section(tmp_path, word_config, template, value=value)
    assert code_blocks(rendered, reader) == [("span", literal(value).strip()), ("block", value),
                                             ("block", "before " + value)]


@pytest.fixture
def charts(monkeypatch):
    """The content of every vega chart block replaced during the test, read as JSON."""
    from orvo_vellix.utils import utils

    seen = []
    monkeypatch.setattr(utils, "vega_to_template_var",
                        lambda config, content: seen.append(json.loads(content)) or utils.MarkdownText("chart"))
    return seen


@pytest.mark.parametrize("value", list(HOSTILE.values()) + [LEVEL, 'quote " back\\slash', "fence ``` end"])
def test_values_in_a_vega_block_are_json_strings(tmp_path, word_config, charts, value):
    template = ('```vega\n{"title": "{{ value }}", "data": {"values": {{ rows | tojson }}}, "n": {{ n }}}\n```\n'
                "after {{ value }}")
    rows = [{"name": value, "count": 2}]
    rendered = render_section(tmp_path, word_config, template, value=value, rows=rows, n=3)
    assert charts == [{"title": value, "data": {"values": rows}, "n": 3}]
    assert rendered.startswith("chart\nafter ")


@pytest.mark.parametrize("reader", ["markdown", "gfm"])
@pytest.mark.parametrize("expression", ["value | e", "value | escape", "value | forceescape", "value | tojson",
                                        "made | forceescape", "macro(value) | e"])
def test_escape_and_json_filters_place_data_as_literal_text(tmp_path, word_config, expression, reader):
    from orvo_vellix.utils.utils import MarkdownText

    value = "**bold** [t](http://example.com/t) <i>x</i>"
    template = "{% macro macro(v) %}{{ v }}{% endmacro %}{{ " + expression + " }}\n\n{{ '*safe*' | safe }}"
    rendered = render_section(tmp_path, word_config, template, value=value, made=MarkdownText(value))
    texts, headings, targets, emphasised, raw = markdown_structure(rendered, reader)
    shown = jinja2.utils.htmlsafe_json_dumps(value) if "tojson" in expression else value
    assert texts == shown + "\nsafe"
    assert (targets, raw, emphasised) == ([], [], ["safe"])


def test_a_template_that_never_ends_fails_its_section_and_the_report_goes_on(tmp_path, word_config, monkeypatch):
    monkeypatch.setattr(lantrel, "TEMPLATE_SECONDS", 0.5)
    word_config.hard_asserts = False
    folder = tmp_path / "templates"
    folder.mkdir()
    (folder / "loop.md").write_text("{% for i in range(100000) %}{% for j in range(100000) %}{{ '' }}"
                                    "{% endfor %}{% endfor %}", encoding="utf-8")
    (folder / "slow.md").write_text("{{ section.table(['c'], [['v']]).rows | length }}", encoding="utf-8")
    logger = Recorder()

    class Slow(section.Section):
        def table(self, columns, data):
            # Time spent in the report's own objects is not the template's.
            time.sleep(1.0)
            return super().table(columns, data)

    context = {"section": Slow(word_config, None)}
    assert lantrel.render_template(str(folder / "loop.md"), context, word_config, logger) == ""
    assert [e for e in logger.errors if "ran longer than 0.5 seconds" in e]
    assert lantrel.render_template(str(folder / "slow.md"), context, word_config, logger) == "1"
    word_config.hard_asserts = True
    with pytest.raises(TimeoutError):
        lantrel.render_template(str(folder / "loop.md"), context, word_config, logger)
    assert word_config.current_template_types == ["docx", "md"]


# A method called, or a member read that computes (a property), on the report's objects.
@pytest.mark.parametrize("call", ["section.table(['c'], [['v']]).rows | length", "section.rows",
                                  "section['rows']"])
def test_the_clock_runs_again_after_a_call_into_the_reports_objects(tmp_path, word_config, monkeypatch, call):
    """A slow call into the report's objects is not the template's time, and the template's own work after it
    is measured from its end: a section that works a little after a call longer than its budget renders."""
    monkeypatch.setattr(lantrel, "TEMPLATE_SECONDS", 1.0)
    folder = tmp_path / "templates"
    folder.mkdir()
    (folder / "after.md").write_text("{{ " + call + " }}:{% for i in ticks %}{{ i }}{% endfor %}", encoding="utf-8")

    class Slow(section.Section):
        def table(self, columns, data):
            time.sleep(1.5)
            return super().table(columns, data)

        @property
        def rows(self):
            time.sleep(1.5)
            return 1

    def ticks():
        # A fifth of the budget of the template's own work, in small steps.
        for i in range(20):
            time.sleep(0.01)
            yield i % 10

    context = {"section": Slow(word_config, None), "ticks": ticks()}
    assert lantrel.render_template(str(folder / "after.md"), context, word_config, Recorder()) == \
        "1:" + "0123456789" * 2


def write_main(path, *paragraphs):
    """A main template at `path`, Markdown or Word by its ending, of `paragraphs`."""
    if path.suffix == ".md":
        path.write_text("\n\n".join(paragraphs), encoding="utf-8")
    else:
        document = docx.Document()
        for text in paragraphs:
            document.add_paragraph(text)
        document.save(str(path))
    return path


@pytest.mark.parametrize("main", ["main.md", "main.docx"])
def test_a_main_template_that_never_ends_ends_the_run(tmp_path, scikit_run, monkeypatch, main):
    """The main template runs under the same time limit; the sections it renders are not its time."""
    monkeypatch.setattr(lantrel, "TEMPLATE_SECONDS", 0.5)
    template = write_main(tmp_path / main, "{{ section.render('versions') }}{% for i in range(100000) %}"
                          "{% for j in range(100000) %}{{ '' }}{% endfor %}{% endfor %}")
    out, progress = tmp_path / ("report" + template.suffix), tmp_path / "progress.json"
    config = Config(output_path=str(out), template_path=str(template), progress_file_path=str(progress))
    with pytest.raises(TimeoutError, match="ran longer than 0.5 seconds"):
        scikit_run(config)
    assert not out.exists()
    assert json.loads(progress.read_text())["status"] == "FAIL"


@pytest.mark.parametrize("hard_asserts", [False, True])
def test_brackets_that_pandoc_would_read_for_hours_fail_their_section(tmp_path, scikit_run, monkeypatch,
                                                                     hard_asserts):
    """Two dozen unclosed brackets typed in a Markdown section of a Word report: its conversion ends at the
    template time limit and the section fails like one that runs too long; the report goes on."""
    import psutil

    monkeypatch.setattr(lantrel, "TEMPLATE_SECONDS", 2)
    folder = tmp_path / "templates"
    folder.mkdir()
    (folder / "brackets.md").write_text("Brackets\n\n" + "[" * 24 + "\n", encoding="utf-8")
    (folder / "plain.md").write_text("Plain section\n", encoding="utf-8")
    main = tmp_path / "main.docx"
    document = docx.Document()
    for line in ["before", "{{p section.render('brackets') }}", "{{p section.render('plain') }}", "after"]:
        document.add_paragraph(line)
    document.save(str(main))
    out = tmp_path / "report.docx"
    config = Config(output_path=str(out), template_path=str(main), template_dirs=[str(folder)],
                    progress_file_path=str(tmp_path / "progress.json"), hard_asserts=hard_asserts)
    message = "The conversion of the section to Word ran longer than 2 seconds"
    with logged_errors("orvo_vellix") as errors:
        if hard_asserts:
            with pytest.raises(TimeoutError, match=message):
                scikit_run(config)
        else:
            scikit_run(config)
    assert [e for e in errors if "brackets.md" in e and message in e]
    assert [p for p in psutil.Process().children(recursive=True) if "pandoc" in p.name()] == []
    if hard_asserts:
        assert not out.exists()
    else:
        texts = [p.text for p in docx.Document(str(out)).paragraphs]
        assert texts == ["before", "Plain section", "after"]


class Counting(section.Section):
    """Sections whose `table` and `render` each take a hundredth of a second, counted in `calls`; a loop
    of them that the time limit let run on for `most_calls` calls ends with a RuntimeError instead."""

    most_calls = 3000

    def _count(self):
        self.calls = getattr(self, "calls", 0) + 1
        if self.calls > self.most_calls:
            raise RuntimeError("the loop of calls outlived the time limit")
        time.sleep(0.01)

    def table(self, columns, data):
        self._count()
        return super().table(columns, data)

    def render(self, x, **kwargs):
        self._count()
        return super().render(x, **kwargs)

    @property
    def computed(self):
        self._count()
        return 1


LOOP_OF_CALLS = "{% for i in range(100000) %}{% set v = section.table(['c'], [['v']]) %}{% endfor %}"
LOOP_OF_READS = "{% for i in range(100000) %}{% set v = section.computed %}{% endfor %}"


def render_main(folder, name, context):
    """The main template `name` of `folder` rendered as a report run renders it."""
    template = lantrel.markdown_environment(str(folder)).get_template(name)
    return lantrel.render_main_template(lambda: template.render(context))


# The time of a rendering's calls into the report's objects is free only up to a bound: a loop of calls,
# each a member of the report's objects or a nested section, ends like any other loop.
@pytest.mark.parametrize("loop", [
    LOOP_OF_CALLS, LOOP_OF_READS, "{% for i in range(100000) %}{{ section.render('tiny') }}{% endfor %}",
])
def test_a_loop_of_calls_into_the_reports_objects_ends_at_the_time_limit(tmp_path, word_config, monkeypatch,
                                                                        loop):
    monkeypatch.setattr(lantrel, "TEMPLATE_SECONDS", 0.3)
    folder = tmp_path / "templates"
    folder.mkdir()
    (folder / "loop.md").write_text(loop, encoding="utf-8")
    (folder / "tiny.md").write_text("{{ 'x' }}", encoding="utf-8")
    word_config.template_dirs = [str(folder)]
    counting = Counting(word_config, None)
    counting.set_context({"section": counting})
    with pytest.raises(TimeoutError, match="longer than 0.3 seconds"):
        lantrel.render_template(str(folder / "loop.md"), {"section": counting}, word_config, Recorder())
    assert word_config.current_template_types == ["docx", "md"]


# The main template's own calls into the report's objects are counted as a section's are.
@pytest.mark.parametrize("loop", [LOOP_OF_CALLS, LOOP_OF_READS])
def test_a_main_templates_loop_of_calls_ends_at_the_time_limit(tmp_path, word_config, monkeypatch, loop):
    monkeypatch.setattr(lantrel, "TEMPLATE_SECONDS", 0.3)
    (tmp_path / "main.md").write_text(loop, encoding="utf-8")
    counting = Counting(word_config, None)
    # Three times the limit holds about 90 calls; the template's own time between them is far less than the
    # limit.
    counting.most_calls = 300
    with pytest.raises(TimeoutError, match="longer than 0.3 seconds"):
        render_main(tmp_path, "main.md", {"section": counting})


class SlowTable(section.Section):
    """Sections whose `table` takes 0.4 seconds."""

    def table(self, columns, data):
        time.sleep(0.4)
        return super().table(columns, data)


def test_the_sections_a_main_template_renders_are_not_its_time(tmp_path, word_config, monkeypatch):
    """Each section spends 0.4 seconds in a call, within its own free share; four of them take longer than
    the main template may run with all its calls, and still render."""
    monkeypatch.setattr(lantrel, "TEMPLATE_SECONDS", 0.3)
    folder = tmp_path / "templates"
    folder.mkdir()
    (folder / "main.md").write_text("{% for i in range(4) %}{{ section.render('slow') }}{% endfor %}",
                                    encoding="utf-8")
    (folder / "slow.md").write_text("{{ section.table(['c'], [['v']]).rows | length }}", encoding="utf-8")
    word_config.template_dirs = [str(folder)]
    slow = SlowTable(word_config, None)
    slow.set_context({"section": slow})
    assert render_main(folder, "main.md", {"section": slow}) == "1111"


def test_a_section_ends_with_all_it_nests_within_three_times_the_limit(tmp_path, word_config, monkeypatch):
    """Each level renders a section that never ends, then the next level. Every level's time includes the
    levels it nests: the outermost runs out of time long before the nesting reaches its deepest level, and
    ends as a section that ran too long."""
    monkeypatch.setattr(lantrel, "TEMPLATE_SECONDS", 0.2)
    word_config.hard_asserts = False
    folder = tmp_path / "templates"
    folder.mkdir()
    (folder / "loop.md").write_text("{% for i in range(100000) %}{% for j in range(100000) %}{{ '' }}"
                                    "{% endfor %}{% endfor %}", encoding="utf-8")
    (folder / "level.md").write_text("{{ section.render('loop') }}{{ section.render('level') }}", encoding="utf-8")
    word_config.template_dirs = [str(folder)]
    word_config.template_sections_path = str(folder)
    logger, failures = Recorder(), []
    nesting = section.Section(word_config, logger)
    nesting.set_context({"section": nesting})
    assert lantrel.render_template(str(folder / "level.md"), {"section": nesting}, word_config, logger,
                                   failures) == ""
    assert failures == ["level.md"]
    assert [e for e in logger.errors if e.startswith("Exception occurred during rendering level.md:\n"
                                                     "The template ran longer than 0.2 seconds")]
    # Three times the limit holds at most three of the endless sections, and then part of a fourth.
    assert len([e for e in logger.errors if "rendering loop.md" in e]) <= 4


# Where each section of the main template is made slower: its conversion to Word, or the progress it reports
# before it renders.
SLOWED = {"conversion": (lantrel, "md_to_docx"), "progress": (section.Section, "_progress_callback")}


@pytest.mark.parametrize("entry, slowed", [("scikit", "conversion"), ("orvo3", "conversion"), ("scikit", "progress")])
def test_a_word_report_is_saved_however_long_its_sections_take_in_all(tmp_path, request, monkeypatch, entry, slowed):
    """Each section takes 3 seconds longer: all of them take longer than three times the limit, which is all the
    main template may run with its calls, and the report is saved whole. The limit leaves every section,
    however slow a busy machine makes it, far more time than it needs."""
    monkeypatch.setattr(lantrel, "TEMPLATE_SECONDS", 10.0)
    owner, name = SLOWED[slowed]
    original, delays = getattr(owner, name), []

    def slow(*args, **kwargs):
        delays.append(args)
        time.sleep(3.0)
        return original(*args, **kwargs)

    monkeypatch.setattr(owner, name, slow)
    out = tmp_path / "report.docx"
    with logged_errors("orvo_vellix") as errors:
        request.getfixturevalue(entry + "_run")(Config(output_path=str(out)))
    assert 3.0 * len(delays) > 3 * 10.0
    assert out.exists() and errors == []


# A section whose own template never ends.
ENDLESS = "{% for i in range(100000) %}{% for j in range(100000) %}{{ '' }}{% endfor %}{% endfor %}"


@pytest.fixture
def sections(tmp_path):
    """A folder of sections: `burn` never ends, `kept` shows the number `n` it is given."""
    folder = tmp_path / "sections"
    folder.mkdir()
    (folder / "burn.md").write_text(ENDLESS, encoding="utf-8")
    (folder / "kept.md").write_text("kept {{ n }}", encoding="utf-8")
    return folder


def ended(run, seconds=120):
    """The error `run()` ended with, or None; a run still going after `seconds` fails the test (it hangs)."""
    outcome = []

    def target():
        try:
            run()
        except BaseException as error:
            outcome.append(error)
        else:
            outcome.append(None)

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(seconds)
    assert outcome, "still running after {} seconds".format(seconds)
    return outcome[0]


BURNT = "burn.md:\nThe template ran longer than 0.5 seconds"
REFUSED = "burn.md:\nThe sections of the main template ran out of time for"


# Sections that run out of time fail on their own; once they did for twice the limit in all, the sections the
# main template renders after them fail at once, and its own time ends a loop of them that never ends.
@pytest.mark.parametrize("main", ["main.md", "main.docx"])
@pytest.mark.parametrize("rounds", [30, 100000])
def test_a_loop_of_sections_that_never_end_comes_to_an_end(tmp_path, scikit_run, monkeypatch, sections, main,
                                                           rounds):
    monkeypatch.setattr(lantrel, "TEMPLATE_SECONDS", 0.5)
    loop = "{%% for i in range(%d) %%}{{ section.render('burn') }}{%% endfor %%}" % rounds
    template = write_main(tmp_path / main, loop)
    out, progress = tmp_path / ("report" + template.suffix), tmp_path / "progress.json"
    config = Config(output_path=str(out), template_path=str(template), template_sections_path=str(sections),
                    progress_file_path=str(progress))
    with logged_errors("orvo_vellix") as errors:
        error = ended(lambda: scikit_run(config))
    burnt = [e for e in errors if BURNT in e]
    # Each ran out after half a second at least: two of them at the most.
    assert 1 <= len(burnt) <= 2
    if rounds == 30:
        assert error is None and out.exists()
        assert len([e for e in errors if REFUSED in e]) == 30 - len(burnt)
    else:
        assert isinstance(error, TimeoutError) and "ran longer than 0.5 seconds" in str(error)
        assert not out.exists()
        assert json.loads(progress.read_text())["status"] == "FAIL"


def test_sections_that_run_out_of_time_leave_the_others_in_the_report(tmp_path, scikit_run, monkeypatch,
                                                                       sections):
    """The sections that end in time take longer than the main template may run with its calls (their
    conversion to Word is slow) and count neither against it nor towards the sections that ran out of time;
    two that ran out for a second in all end the sections the main template renders after them."""
    monkeypatch.setattr(lantrel, "TEMPLATE_SECONDS", 0.5)
    convert = lantrel.md_to_docx

    def slow_conversion(*args, **kwargs):
        time.sleep(0.6)
        return convert(*args, **kwargs)

    monkeypatch.setattr(lantrel, "md_to_docx", slow_conversion)
    order = ["kept", "burn", "kept", "kept", "burn", "kept"]
    template = write_main(tmp_path / "main.docx",
                          *["{{p section.render('%s', n=%d) }}" % (name, n) for n, name in enumerate(order)])
    out = tmp_path / "report.docx"
    with logged_errors("orvo_vellix") as errors:
        scikit_run(Config(output_path=str(out), template_path=str(template), template_sections_path=str(sections)))
    shown = [p.text for p in docx.Document(str(out)).paragraphs if p.text.startswith("kept")]
    assert shown == ["kept 0", "kept 2", "kept 3"]
    assert [e.split(":")[0] for e in errors] == ["Exception occurred during rendering burn.md"] * 2 + \
        ["Exception occurred during rendering kept.md"]
    assert "The sections of the main template ran out of time for" in errors[-1]


@pytest.fixture
def ticks(monkeypatch):
    """A filter `ticks(n)` that yields n numbers, one every hundredth of a second; the list it returns
    holds those taken so far."""
    taken = []

    def ticks(count):
        for i in range(count):
            time.sleep(0.01)
            taken.append(i)
            yield i

    monkeypatch.setitem(jinja2.defaults.DEFAULT_FILTERS, "ticks", ticks)
    return taken


# Time spent inside a filter the template applies: at rendering, and while the template compiles, which
# computes a filter of constants then.
@pytest.mark.parametrize("text", ["{{ n | ticks | list | length }}", "{{ 500 | ticks | list | length }}"])
def test_the_time_limit_cuts_off_a_filter_the_template_runs(tmp_path, word_config, monkeypatch, ticks, text):
    monkeypatch.setattr(lantrel, "TEMPLATE_SECONDS", 0.3)
    file = tmp_path / "ticks.md"
    file.write_text(text, encoding="utf-8")
    with pytest.raises(TimeoutError):
        lantrel.render_template(str(file), {"n": 500}, word_config, Recorder())
    # Cut off inside the filter, long before its five seconds end.
    assert 0 < len(ticks) < 500


# Operators, filters and tests that would make or divide a value larger than any report needs in one
# step of Python's, which no time limit can cut short, and what the refusal names; `huge` is a whole
# number of 120,000 bits the report holds.
TOO_LARGE = [
    ("{{ (3 ** 8000000) % 7 }}", "`**`"),
    ("{% set e = 8000000 %}{{ (3 ** e) % 7 }}", "`**`"),
    ("{{ (2 ** (2 ** 70)) % 7 }}", "`**`"),
    ("{% set n = 2 ** 60000 %}{{ (n * n) % 7 }}", "`*`"),
    ("{{ ('x' * 2000000000) | length }}", "2000000000 items"),
    ("{{ ('x' * 100000000) | unique | list }}", "100000000 items"),
    ("{{ (25000000 * ['a', 'b'] * 1) | length }}", "50000000 items"),
    ("{{ (('f' * 1600000) | int(base=16)) // 7 }}", "`| int`"),
    ("{% set f = 'f' * 25001 %}{{ f | int(base=16) }}", "`| int`"),
    ("{{ (0).from_bytes(('x' * 200000).encode(), 'big') % 7 }}", "`from_bytes`"),
    ("{{ (0).from_bytes(bytes=('x' * 12501).encode()) }}", "`from_bytes`"),
    ("{{ (0).from_bytes(([255] * 12501) | map('int'), 'big') }}", "`from_bytes`"),
    ("{{ huge // 3 }}", "`//`"),
    ("{{ 7 % huge }}", "`%`"),
    ("{{ huge is divisibleby 3 }}", "`divisibleby`"),
    ("{{ huge | round(-2) }}", "`| round`"),
    ("{{ 5 | round(-100000) }}", "`| round`"),
    ("{{ 1.5 | round(100000, 'floor') }}", "`| round`"),
]


@pytest.mark.parametrize("kind", ["md", "docx"])
@pytest.mark.parametrize("text, refused", TOO_LARGE)
def test_an_operator_that_would_make_a_huge_value_fails_its_section(tmp_path, word_config, kind, text, refused):
    render = render_section if kind == "md" else render_word_section
    with pytest.raises(jinja2.exceptions.SecurityError, match=re.escape(refused)):
        render(tmp_path, word_config, text, huge=2 ** 120000)


@pytest.mark.parametrize("text, shown", [
    ("{{ (2 ** 99999) % 7 }}", str(pow(2, 99999, 7))),
    ("{% set n = 2 ** 49999 %}{{ (n * n) % 7 }}", str(pow(2, 99998, 7))),
    ("{{ ('xy' * 5000000) | length }}", "10000000"),
    ("{{ 3 * 'ab' }} {{ ([0] * 2) | join(',') }} {{ 'a' * -1 }}.", "ababab 0,0 ."),
    ("{{ 2 ** 0.5 }} {{ 2 ** -2 }} {{ (-1) ** 99999999 }} {{ (-3) ** 3 }} {{ 1.5 * 4 }}",
     f"{2 ** 0.5} 0.25 -1 -27 6.0"),
    ("{{ ('f' * 25000) | int(base=16) % 7 }} {{ (0).from_bytes(('x' * 12500).encode(), 'big') % 7 }}",
     f"{int('f' * 25000, 16) % 7} {int.from_bytes(b'x' * 12500, 'big') % 7}"),
    ("{{ '%s=%d' % ('a', 3) }} {{ 7 // 2 }} {{ -7 % 3 }} {{ 7.5 // 2 }} {{ 10 is divisibleby 5 }}", "a=3 3 2 3.0 True"),
    ("{{ 42.55 | round(1, 'floor') }} {{ 5 | round(-30000) }} {{ '0x1f' | int(base=0) }} {{ 'x' | int(7) }}",
     "42.5 0 31 7"),
])
def test_operators_within_their_bounds_give_their_values(tmp_path, word_config, text, shown):
    assert render_section(tmp_path, word_config, text) == shown


# Jinja2 computes expressions of constants while it compiles a template: the bounded operators, filters and
# tests of constants are left for the rendering, which refuses them.
@pytest.mark.parametrize("text", ["{{ '%s' | int(base=16) %% 7 }}" % ("f" * 30000),
                                  "{{ ('%s' | int(base=16)) is divisibleby 7 }}" % ("f" * 30000)])
def test_constants_past_the_bounds_are_not_computed_while_the_template_compiles(text):
    template = lantrel.sandboxed_environment().from_string(text)
    with pytest.raises(jinja2.exceptions.SecurityError):
        template.render()


# Python adds lists one at a time, copying the sum so far each time: one step of Python's, growing with the
# square of their number, that no time limit cuts short. The sandbox joins them in one pass, to Python's own
# sum: the same value, or the same error, as Jinja2's filter.
@pytest.mark.parametrize("text", [
    "{{ [[1, 2], [3]] | sum(start=[]) }}", "{{ [(1,), (2, 3)] | sum(start=()) }}", "{{ [1, 2.5] | sum }}",
    "{{ [{'a': [1]}, {'a': [2]}] | sum(attribute='a', start=[0]) }}", "{{ [] | sum(start=[]) }}",
    "{{ [[1], (2,)] | sum(start=[]) }}", "{{ [[1], [2]] | sum(start=()) }}", "{{ ['a', 'b'] | sum(start='') }}",
])
def test_a_sum_of_lists_is_pythons_sum(text):
    def outcome(environment):
        try:
            return environment.from_string(text).render()
        except TypeError as error:
            return str(error)

    assert outcome(lantrel.sandboxed_environment()) == outcome(jinja2.Environment())


def test_a_sum_of_many_lists_ends_well_inside_the_time_limit(tmp_path, word_config, monkeypatch):
    monkeypatch.setattr(lantrel, "TEMPLATE_SECONDS", 1.0)
    file = tmp_path / "sum.md"
    file.write_text("{{ ([[1]] * 100000) | sum(start=[]) | length }}", encoding="utf-8")
    assert lantrel.render_template(str(file), {}, word_config, Recorder()) == "100000"
