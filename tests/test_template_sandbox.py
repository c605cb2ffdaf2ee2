"""What a report template can reach, tried from the attacker's side: every route from the report's objects
(frames, models, the configuration, the cluster client, what their members return) to a Jinja2 environment,
a module or a builtin is refused, in a custom Markdown and a custom Word template of both model families; and
the helpers templates use (loops, macros, `caller`, `cycler`, `joiner`, `namespace`, the environment's
globals, the methods of plain values) still work."""
import collections
import datetime
import re
import types

import jinja2
import pandas as pd
import pytest
from markupsafe import Markup

from orvo_vellix import Config
from orvo_vellix.utils import lantrel, section
from recording import logged_errors
from test_template_members import InterruptedOnce, report_text, write_template

BOTH = ("scikit", "orvo3")
CANARY = "CANARY"
# Jinja2 source that prints the canary, written without braces so that no template reads it as a tag.
SOURCE = '"{" ~ "{ \'CAN\' ~ \'ARY\' }" ~ "}"'
# Python source that gives the canary.
PYTHON = "\"'CAN' + 'ARY'\""
FRAME = "pdp.get_feature_importance()"

# (what the route goes through, the template, families whose reports offer it). `{secret}` is a file
# holding the canary, `{target}` a file the route would write.
ROUTES = [
    ("a training frame's Styler environment",
     "{{ data_info._train.style.env.from_string(%s).render() }}" % SOURCE, ("scikit",)),
    ("a member's frame, its Styler environment",
     "{{ %s.style.env.from_string(%s).render() }}" % (FRAME, SOURCE), BOTH),
    ("a chapter's frame, its Styler environment",
     "{{ final_features._feature_importance.style.env.from_string(%s).render() }}" % SOURCE, ("orvo3",)),
    ("a listed static member's frame, its Styler environment",
     "{{ model_reproducibility._model_params().style.env.from_string(%s).render() }}" % SOURCE, ("orvo3",)),
    ("a Styler template's environment",
     "{{ %s.style.template_html.environment.from_string(%s).render() }}" % (FRAME, SOURCE), BOTH),
    ("a Styler template's globals",
     "{{ %s.style.template_html.globals.keys() | list }}" % FRAME, BOTH),
    ("a Styler's loader reading a file",
     "{{ %s.style.loader.get_source(none, 'html.tpl')[0] }}" % FRAME, BOTH),
    ("item syntax", "{{ %s['style']['env'].from_string(%s).render() }}" % (FRAME, SOURCE), BOTH),
    ("the attr filter",
     "{{ (%s | attr('style') | attr('env')).from_string(%s).render() }}" % (FRAME, SOURCE), BOTH),
    ("the map filter",
     "{{ ([%s] | map(attribute='style.env') | first).from_string(%s).render() }}" % (FRAME, SOURCE), BOTH),
    ("the groupby filter",
     "{{ ([%s] | groupby('style.env') | first).grouper.from_string(%s).render() }}" % (FRAME, SOURCE), BOTH),
    ("str.format", "{{ '{0.style.env.loader}'.format(%s) }}" % FRAME, BOTH),
    ("str.format_map", "{{ '{s.env.loader}'.format_map({'s': %s.style}) }}" % FRAME, BOTH),
    ("str.format of a dunder", "{{ '{0.__class__.__mro__}'.format(%s) }}" % FRAME, BOTH),
    ("the cluster client's modules",
     "{{ final_model._orvo.model.json.codecs.builtins.eval(%s) }}" % PYTHON, ("orvo3",)),
    ("a public member holding the client",
     "{{ psi.orvo.model.json.codecs.builtins.eval(\"open('{secret}').read()\") }}", ("orvo3",)),
    ("a module's function", "{{ pdp._orvo.model.pd.read_csv('{secret}').columns[0] }}", ("orvo3",)),
    ("a client function", "{{ pdp._orvo.remove_all() }}", ("orvo3",)),
    ("a sort key calling a frame's writer",
     "{%% set paths = ['{target}'] %%}{{ paths.sort(key=%s.to_csv) }}" % FRAME, BOTH),
    ("a frame's writer", "{{ %s.to_csv('{target}') }}" % FRAME, BOTH),
    ("a frame's plot accessor", "{{ %s.plot() }}" % FRAME, BOTH),
    ("a numpy array's ctypes", "{{ predictions.test_predictions.ctypes.data_as(none) }}", ("scikit",)),
    ("a model's method", "{{ final_model._model.predict(data_info._train) }}", BOTH),
    ("the loaded main template's environment",
     "{{ section._config.template.jinja_template.environment.from_string(%s).render() }}" % SOURCE, BOTH),
    ("the chapter's logger", "{{ final_model._logger.error('CAN' ~ 'ARY') }}", BOTH),
    ("a Jinja2 function that is no global", "{{ cycler.next(cycler('CAN' ~ 'ARY')) }}", BOTH),
    ("a property of a global", "{{ cycler.current.getter(none) }}", BOTH),
    ("a macro's environment",
     "{%% macro m() %%}{%% endmacro %%}{{ m._environment.from_string(%s).render() }}" % SOURCE, BOTH),
    ("the template reference's context",
     "{{ self._TemplateReference__context.environment.from_string(%s).render() }}" % SOURCE, BOTH),
    ("a generator's frame",
     "{{ (['a'] | map('upper')).gi_frame.f_globals['__builtins__']['eval'](%s) }}" % PYTHON, BOTH),
    ("a global's globals", "{{ lipsum.__globals__['__builtins__']['eval'](%s) }}" % PYTHON, BOTH),
]

REFUSED = re.compile(r"is unsafe|is not safely callable")


@pytest.fixture(scope="module")
def secret(tmp_path_factory):
    file = tmp_path_factory.mktemp("secret") / "secret.csv"
    file.write_text(CANARY + " from a file\n", encoding="utf-8")
    return file


@pytest.mark.parametrize("kind", ["md", "docx"])
@pytest.mark.parametrize("family", BOTH)
def test_no_route_from_the_reports_objects_reaches_code(tmp_path, request, secret, family, kind):
    routes = [(name, text) for name, text, families in ROUTES if family in families]
    folder = tmp_path / "routes"
    folder.mkdir()
    target = tmp_path / "written.csv"
    main_lines = []
    for i, (name, text) in enumerate(routes):
        write_template(folder / ("route_%d.%s" % (i, kind)),
                       [text.replace("{secret}", str(secret)).replace("{target}", str(target))])
        call = "section.render('route_%d')" % i
        main_lines += ["begin %d" % i, ("{{p %s }}" if kind == "docx" else "{{ %s }}") % call, "end %d" % i]
    main = tmp_path / ("main." + kind)
    write_template(main, main_lines)
    out = tmp_path / ("report." + kind)
    config = Config(output_path=str(out), template_path=str(main), template_dirs=[str(folder)],
                    sub_template_type=kind, images_dir=str(tmp_path / "images"),
                    progress_file_path=str(tmp_path / "progress.json"))
    with logged_errors("orvo_vellix") as errors:
        text = report_text(config, family, request)
    reached = []
    for i, (name, _) in enumerate(routes):
        shown = re.search(r"begin %d\b(.*)\bend %d\b" % (i, i), text, re.S).group(1)
        failure = [e for e in errors if re.search(r"route_%d\.%s:\n" % (i, kind), e)]
        if CANARY in shown or not failure or not REFUSED.search(failure[0]):
            reached.append(name)
    assert reached == []
    assert CANARY not in text and not target.exists()


# Jinja2's helpers and plain values' methods that templates use, with what they give (free of the characters
# a Markdown template shows escaped).
HELPERS = [
    ("{% for x in range(3) %}{{ loop.cycle('a', 'b') }}{{ loop.index }}{% endfor %}", "a1b2a3"),
    ("{% for x in [1, 1, 2] %}{% if loop.changed(x) %}{{ x }}{% endif %}{% endfor %}", "12"),
    ("{% for x in [[1, [2]], [3]] recursive %}{% if x is iterable %}{{ loop(x) }}{% else %}{{ x }}"
     "{% endif %}{% endfor %}", "123"),
    ("{% macro m(v) %}<{{ v }}>{% endmacro %}{{ m('x') }}", "<x>"),
    ("{% macro box() %}[{{ caller() }}]{% endmacro %}{% call box() %}in{% endcall %}", "[in]"),
    ("{% block b %}B{% endblock %}{{ self.b() }}", "BB"),
    ("{% set c = cycler('p', 'q') %}{{ c.next() }}{{ c.next() }}{{ c.current }}{{ c.reset() }}{{ c.next() }}",
     "pqpNonep"),
    ("{% set j = joiner('x') %}{% for v in 'ab' %}{{ j() }}{{ v }}{% endfor %}", "axb"),
    ("{% set ns = namespace(n=1) %}{% set ns.n = ns.n + 1 %}{{ ns.n }}", "2"),
    ("{{ lipsum(1, false, 5, 6) | length > 0 }}", "True"),
    ("{{ dict(a=1).items() | map('first') | join }} {{ dict.fromkeys('ab', 7).b }}", "a 7"),
    ("{{ 'a-b'.split('-') | join }} {{ '{:.2f}'.format(1) }} {{ '{x}'.format_map({'x': 3}) }}", "ab 1.00 3"),
    ("{{ (7).bit_length() }} {{ (2.5).is_integer() }} {{ (2.5).as_integer_ratio() | join }} {{ true.conjugate() }}",
     "3 False 52 1"),
    ("{% set l = [3, 1, 2] %}{% set _ = l.sort(reverse=true) %}{{ l | join }} {{ (1, 2).index(2) }} "
     "{{ bag.union([2]) | sort | join }}", "321 1 12"),
    ("{{ [2, 1].copy() | sort | join }} {{ frozen.issubset([1]) }} {{ range(5).index(3) }}", "12 True 3"),
    ("{{ stamp.date().isoformat() }} {{ stamp.strftime('%H') }} {{ (stamp - stamp).total_seconds() }}",
     "2024-05-06 07 0.0"),
    ("{{ made.striptags() }} {{ settings.get('k') }} {{ ordered.items() | map('last') | join }} {{ ordered['b'] }}",
     "x 1 2 2"),
]


def render(tmp_path, kind, text, **context):
    config = Config(output_path=str(tmp_path / "report.docx"), images_dir=str(tmp_path / "images"),
                    hard_asserts=True)
    config.load_template()
    config.current_template_types.append(kind)
    context.setdefault("section", section.Section(config, None))
    file = tmp_path / ("probe." + kind)
    write_template(file, [text])
    if kind == "md":
        return lantrel.render_md(str(file), context, config)
    result = lantrel.render_docx(str(file), context, config)
    return "\n".join(p.text for p in result.subdocx.paragraphs)


# An interrupt while `int.from_bytes` measures its bytes is never taken for "no length".
@pytest.mark.parametrize("error", [None, KeyboardInterrupt, MemoryError])
def test_from_bytes_lets_an_interrupt_while_measuring_its_bytes_through(tmp_path, error):
    data = InterruptedOnce(error and error(), values=[1, 2])
    text = '{{ (0).from_bytes(data, "big") }}'
    if error is None:
        assert render(tmp_path, "md", text, data=data) == "258"
    else:
        with pytest.raises(error):
            render(tmp_path, "md", text, data=data)


@pytest.mark.parametrize("kind", ["md", "docx"])
@pytest.mark.parametrize("text, shown", HELPERS)
def test_templates_still_call_jinjas_helpers_and_the_methods_of_plain_values(tmp_path, kind, text, shown):
    context = dict(stamp=datetime.datetime(2024, 5, 6, 7, 8), made=Markup("<b>x</b>"),
                   settings=types.MappingProxyType({"k": 1}), ordered=collections.OrderedDict(b=2), bag={1},
                   frozen=frozenset([1]))
    assert render(tmp_path, kind, text, **context) == shown


@pytest.mark.parametrize("kind", ["md", "docx"])
def test_calling_an_undefined_name_says_it_is_undefined(tmp_path, kind):
    with pytest.raises(jinja2.UndefinedError, match="'nothing' is undefined"):
        render(tmp_path, kind, "{{ nothing() }}")


# Calls of what is neither a listed member, a plain value's method nor one of Jinja2's helpers.
NOT_CALLABLE = [
    ("{{ frame.to_dict() }}", dict(frame=pd.DataFrame({"a": [1]}))),
    ("{{ dict.mro() }}", {}),
    ("{{ frame.index.dtype.type(1) }}", dict(frame=pd.DataFrame({"a": [1]}))),
    ("{{ made.__html__() }}", dict(made=Markup("x"))),
    ("{{ gen.send(none) }}", dict(gen=(x for x in [1]))),
]


@pytest.mark.parametrize("kind", ["md", "docx"])
@pytest.mark.parametrize("text, context", NOT_CALLABLE)
def test_nothing_beyond_plain_values_and_helpers_is_callable(tmp_path, kind, text, context):
    with pytest.raises(jinja2.exceptions.SecurityError):
        render(tmp_path, kind, text, **context)
