"""What a report template can reach, tried from the attacker's side: every route from the report's objects
(frames, models, the configuration, the cluster client, what their members return) to a Jinja2 environment,
a module or a builtin is refused, in a custom Markdown and a custom Word template of both model families; and
the helpers templates use (loops, macros, `caller`, `cycler`, `joiner`, `namespace`, the environment's
globals, the methods of plain values) still work."""
import collections
import copy
import datetime
import logging
import pickle
import re
import types

import docx
import jinja2
import pandas as pd
import pytest
from markupsafe import Markup

from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from orvo_vellix import Config
from orvo_vellix.scikit import render_vellix
from orvo_vellix.utils import lantrel, section
from recording import logged_errors
from test_template_members import InterruptedOnce, frame, orvo3_report, report_text, write_template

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
    ("a numpy array's writer", "{{ %s.values.tofile('{target}') }}" % FRAME, BOTH),
    ("a numpy array's pickler", "{{ %s.values.dump('{target}') }}" % FRAME, BOTH),
    ("a training array's pickler", "{{ data_info._train.values.dump('{target}') }}", ("scikit",)),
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


def write_route_templates(tmp_path, kind, routes, fill=lambda text: text):
    """One sub-template per route in a folder, and a main template rendering each between markers."""
    folder = tmp_path / "routes"
    folder.mkdir()
    main_lines = []
    for i, (name, text) in enumerate(routes):
        write_template(folder / ("route_%d.%s" % (i, kind)), [fill(text)])
        call = "section.render('route_%d')" % i
        main_lines += ["begin %d" % i, ("{{p %s }}" if kind == "docx" else "{{ %s }}") % call, "end %d" % i]
    main = tmp_path / ("main." + kind)
    write_template(main, main_lines)
    return folder, main


def not_refused(routes, kind, text, errors):
    """The routes whose sub-template showed the canary, or failed otherwise than by a refusal."""
    reached = []
    for i, (name, _) in enumerate(routes):
        shown = re.search(r"begin %d\b(.*)\bend %d\b" % (i, i), text, re.S).group(1)
        failure = [e for e in errors if re.search(r"route_%d\.%s:\n" % (i, kind), e)]
        if CANARY in shown or not failure or not REFUSED.search(failure[0]):
            reached.append(name)
    return reached


@pytest.fixture(scope="module")
def secret(tmp_path_factory):
    file = tmp_path_factory.mktemp("secret") / "secret.csv"
    file.write_text(CANARY + " from a file\n", encoding="utf-8")
    return file


@pytest.mark.parametrize("kind", ["md", "docx"])
@pytest.mark.parametrize("family", BOTH)
def test_no_route_from_the_reports_objects_reaches_code(tmp_path, request, secret, family, kind):
    routes = [(name, text) for name, text, families in ROUTES if family in families]
    target = tmp_path / "written.csv"
    folder, main = write_route_templates(
        tmp_path, kind, routes, lambda text: text.replace("{secret}", str(secret)).replace("{target}", str(target)))
    out = tmp_path / ("report." + kind)
    config = Config(output_path=str(out), template_path=str(main), template_dirs=[str(folder)],
                    sub_template_type=kind, images_dir=str(tmp_path / "images"),
                    progress_file_path=str(tmp_path / "progress.json"))
    with logged_errors("orvo_vellix") as errors:
        text = report_text(config, family, request)
    assert not_refused(routes, kind, text, errors) == []
    assert CANARY not in text and not target.exists()


# Routes by which a template would change what lies outside its report, one line each: the process's logging
# (for every later run), the caller's model, frames and lists, the run's settings and the report's own records.
SCIKIT = ("scikit",)
CHANGES = [
    ("a chapter logger's filters", "{{ final_model._logger.filters.append(1) }}", BOTH),
    ("a macro as a logger's filter",
     "{% macro m(r) %}{% endmacro %}{{ section._logger.filters.append(m) }}", BOTH),
    ("the root logger's handlers", "{{ final_model._logger.root.handlers.clear() }}", BOTH),
    ("the logging manager's loggers", "{{ section._logger.manager.loggerDict.setdefault('x', 1) }}", BOTH),
    ("a logger's parent's handlers", "{{ pdp._logger.parent.handlers.clear() }}", BOTH),
    ("the trees of the caller's forest",
     "{% for i in range(2) %}{% set t = final_model._model.steps[-1][1].estimators_.pop() %}{% endfor %}", SCIKIT),
    ("the caller's pipeline", "{{ final_model._model.steps.reverse() }}", SCIKIT),
    ("a model's mapping", "{{ final_model._model.steps[-1][1].class_weight.pop('yes') }}", SCIKIT),
    ("the caller's alternative models", "{{ model_tuning._alternative_models.clear() }}", SCIKIT),
    ("a frame's attrs", "{{ data_info._train.attrs.update({'x': 1}) }}", SCIKIT),
    ("a cluster frame's column types", "{{ data_info._train.types.update({'num': 'enum'}) }}", ("orvo3",)),
    ("a cluster model's parameters", "{{ final_model._model.actual_params.clear() }}", ("orvo3",)),
    ("the recipes setting", "{{ recipes.recipes.update({'x': 1}) }}", BOTH),
    ("a list in the recipes", "{{ recipes.recipes.steps.append(3) }}", BOTH),
    ("the report's context", "{{ section._context.clear() }}", BOTH),
    ("the report's failed sections", "{{ section._failed_sections.clear() }}", BOTH),
    ("a list the template put in a literal", "{{ [recipes.recipes.steps][0].clear() }}", BOTH),
    ("a list the template put in its mapping", "{% set d = {'r': recipes.recipes} %}{{ d.r.clear() }}", BOTH),
    ("a list reached in a loop", "{% for s in [recipes.recipes.steps] %}{{ s.sort() }}{% endfor %}", BOTH),
    ("a list a call handed back", "{{ recipes.recipes.get('steps').insert(0, 9) }}", BOTH),
    ("a sort key that changes a list",
     "{% set l = [1, 2] %}{{ l.sort(key=recipes.recipes.steps.append) }}", BOTH),
]


def scikit_inputs():
    """A caller's pipeline (its forest with a mapping parameter), frames and list of alternative models."""
    data = pd.get_dummies(frame(), columns=["color"], dtype=float)
    features, label = data.drop(columns=["label"]), data["label"]
    forest = RandomForestClassifier(n_estimators=5, max_depth=3, random_state=0, class_weight={"no": 1, "yes": 2})
    model = Pipeline([("scale", StandardScaler()), ("forest", forest)]).fit(features[:90], label[:90])
    alternatives = [LogisticRegression().fit(features[:90], label[:90])]
    return (model, features[:90], label[:90], features[90:120], label[90:120], features[120:], label[120:],
            alternatives)


def render_report(config, family, inputs, request):
    if family == "scikit":
        *arguments, alternatives = inputs
        render_vellix(config, *arguments, alternative_models=alternatives)
    else:
        orvo3_report(config, request.getfixturevalue("orvo_client"))


def read_report(path):
    if path.endswith(".md"):
        with open(path, encoding="utf-8") as file:
            return file.read()
    return "\n".join(p.text for p in docx.Document(path).paragraphs)


def default_markdown_report(folder, family, inputs, request):
    """The default Markdown report, its generation time blanked."""
    folder.mkdir()
    config = Config(output_path=str(folder / "report.md"), images_dir=str(folder / "images"))
    render_report(config, family, inputs, request)
    text = read_report(config.output_path)
    text = re.sub(r"\d{4}-\d\d-\d\d[ T]\d\d:\d\d(:\d\d(\.\d+)?)?", "<time>", text)
    # The stand-in cluster's uptime ("1 min 3.200 secs") moves on between two reports, and each report trains
    # its own model, whose training time ("0.1 s") varies with the machine's load.
    text = re.sub(r"Training took [^.]*?[\d.]+ s\.", "Training took <duration>.", text)
    return re.sub(r"(\d+ (days?|hours?|mins?) )*[\d.]+ secs", "<seconds>", text)


@pytest.mark.parametrize("kind", ["md", "docx"])
@pytest.mark.parametrize("family", BOTH)
def test_no_route_changes_anything_outside_the_report(tmp_path, request, family, kind):
    inputs = scikit_inputs() if family == "scikit" else None
    pickled = pickle.dumps(inputs)
    recipes = {"steps": [1, 2]}
    # A default report rendered after the hostile one, in the same process, equals one rendered before it
    # (once per family: the routes are the same in both kinds).
    alone = default_markdown_report(tmp_path / "alone", family, inputs, request) if kind == "docx" else None
    package_logger = logging.getLogger("orvo_vellix")
    logging_before = (list(logging.root.handlers), list(package_logger.handlers), list(package_logger.filters))

    routes = [(name, text) for name, text, families in CHANGES if family in families]
    folder, main = write_route_templates(tmp_path, kind, routes)
    config = Config(output_path=str(tmp_path / ("report." + kind)), template_path=str(main),
                    template_dirs=[str(folder)], sub_template_type=kind, images_dir=str(tmp_path / "images"),
                    recipes=recipes)
    with logged_errors("orvo_vellix") as errors:
        render_report(config, family, inputs, request)
    text = read_report(config.output_path)
    assert not_refused(routes, kind, text, errors) == []

    assert pickle.dumps(inputs) == pickled
    assert recipes == {"steps": [1, 2]} and config.recipes is recipes
    assert (list(logging.root.handlers), list(package_logger.handlers), list(package_logger.filters)) == logging_before
    assert "x" not in logging.root.manager.loggerDict
    if alone is not None:
        assert default_markdown_report(tmp_path / "after", family, inputs, request) == alone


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


# What a template changes that it made itself: its literals (also those Jinja2 folds into a constant), what it
# keeps in a namespace, what a call hands back that nothing else holds; with what it shows after.
OWN_CHANGES = [
    ("{% set l = [3, 1] %}{% set _ = l.append(2) %}{{ l | join }}", "312"),
    ("{% set ns = namespace(items=[]) %}{% for x in 'ab' %}{% set _ = ns.items.append(x) %}{% endfor %}"
     "{{ ns.items | join }}", "ab"),
    ("{% set d = {'a': 1} %}{% set _ = d.update(b=2) %}{% set _ = d.setdefault('c', 3) %}{{ d | join }}", "abc"),
    ("{% set l = [[1], [2]] %}{% set _ = l[0].append(5) %}{{ l[0] | join }}", "15"),
    ("{% set l = [1] + [2] %}{% set _ = l.append(3) %}{{ l | join }}", "123"),
    ("{% set a = [1] %}{% set l = a + [2] %}{% set m = a * 2 %}{% set _ = l.append(3) %}{% set _ = m.pop() %}"
     "{{ l | join }} {{ m | join }} {{ a | join }}", "123 1 1"),
    ("{% set d = dict(a=1) %}{% set _ = d.pop('a') %}{{ d | length }}", "0"),
    ("{% set l = 'a b'.split() %}{% set _ = l.reverse() %}{{ l | join }}", "ba"),
    ("{% set l = given | list %}{% set _ = l.append(3) %}{% set m = given | sort(reverse=true) %}"
     "{% set _ = m.pop() %}{{ l | join }} {{ m | join }} {{ given | join }}", "123 2 12"),
    ("{% set l = given.copy() %}{% set _ = l.clear() %}{{ l | length }} {{ given | length }}", "0 2"),
    ("{% macro m(l=[]) %}{% set _ = l.append(1) %}{{ l | length }}{% endmacro %}{{ m() }}{{ m() }}", "11"),
    ("{% set l = given_map | dictsort %}{% set _ = l.pop() %}{{ l | length }}", "0"),
    # a list the template's own list holds stays its own after the environment let go of 2,000 dropped lists
    ("{% set l = [[]] %}{% for i in range(2000) %}{% set _ = [i] %}{% endfor %}{% set _ = l[0].append(1) %}"
     "{{ l[0] | join }}", "1"),
]


def given_values():
    return dict(given=[1, 2], given_map={"k": 0}, ordered=collections.OrderedDict(a=1, b=2), bag={1, 3},
                nested={"l": [1, 2]})


@pytest.mark.parametrize("kind", ["md", "docx"])
@pytest.mark.parametrize("text, shown", OWN_CHANGES)
def test_templates_change_the_values_they_made(tmp_path, kind, text, shown):
    context = given_values()
    assert render(tmp_path, kind, text, **context) == shown
    assert context == given_values()


# Changes to what a template was given: directly, through a value it made or a call handed back, in a loop.
OTHERS_CHANGES = [
    "{{ given.append(1) }}",
    "{{ given.sort() }}",
    "{{ given_map.update(a=1) }}",
    "{{ given_map.setdefault('new', 1) }}",
    "{{ ordered.move_to_end('a') }}",
    "{{ bag.add(2) }}",
    "{{ bag.intersection_update([1]) }}",
    "{{ [given][0].pop() }}",
    "{% set d = {'g': given} %}{{ d.g.clear() }}",
    "{% for l in [given] %}{{ l.remove(1) }}{% endfor %}",
    "{{ nested.get('l').extend([3]) }}",
    "{{ (given_map | attr('clear'))() }}",
]


@pytest.mark.parametrize("kind", ["md", "docx"])
@pytest.mark.parametrize("text", OTHERS_CHANGES)
def test_templates_change_nothing_they_were_given(tmp_path, kind, text):
    context = given_values()
    with pytest.raises(jinja2.exceptions.SecurityError, match="may change only the lists, mappings and sets it made"):
        render(tmp_path, kind, text, **context)
    assert context == given_values()


@pytest.mark.parametrize("kind", ["md", "docx"])
def test_reading_an_absent_key_of_a_given_defaultdict_leaves_it_as_it_was(tmp_path, kind):
    given = collections.defaultdict(list, a=[1])
    text = "{{ given['x'] | length }} {{ given.y | length }} {{ given.a | join }} {{ given | length }}"
    assert render(tmp_path, kind, text, given=given) == "0 0 1 1"
    assert given == {"a": [1]}


# Absent keys of a given defaultdict read where Python or Jinja2 reads by key in C: formatting by name, also as
# a sort's key.
FORMATTING_READS = [
    ("{{ '%(x)s %(a)s' % given }}", "0 5"),
    ("{{ ('%(x)s' | safe) % given }}", "0"),
    ("{{ '{x} {a}'.format_map(given) }}", "0 5"),
    ("{% set l = [given, given] %}{% set _ = l.sort(key='{x}'.format_map) %}{{ l | length }}", "2"),
    ("{{ '%(x)s' % nested.d }}", "0"),
]


@pytest.mark.parametrize("kind", ["md", "docx"])
@pytest.mark.parametrize("text, shown", FORMATTING_READS)
def test_formatting_an_absent_key_of_a_given_defaultdict_leaves_it_as_it_was(tmp_path, kind, text, shown):
    given = collections.defaultdict(int, a=5)
    nested = {"d": collections.defaultdict(int)}
    assert render(tmp_path, kind, text, given=given, nested=nested) == shown
    assert given == {"a": 5} and nested == {"d": {}}


def test_a_template_formats_its_own_defaultdict_as_python_does(tmp_path):
    own = "{% set d = dict(a=1) %}{{ '%(a)s' % d }} {{ '%s' % given }}"
    assert render(tmp_path, "docx", own, given=collections.defaultdict(int)) == "1 defaultdict(<class 'int'>, {})"


# A refused call names what it would have called, never by its repr: that would show a frame's rows in the log,
# or a memory address.
@pytest.mark.parametrize("kind", ["md", "docx"])
@pytest.mark.parametrize("text, named", [
    ("{{ frame.fillna(0) }}", "DataFrame.fillna"),
    ("{% set l = [2, 1] %}{{ l.sort(key=given.append) }}", "list.append"),
    ("{{ frame.values.dump('x') }}", "ndarray.dump"),
])
def test_a_refused_call_is_named_without_the_data_it_holds(tmp_path, kind, text, named):
    frame = pd.DataFrame({"a": [123456.5, 654321.5]})
    with pytest.raises(jinja2.exceptions.SecurityError) as refused:
        render(tmp_path, kind, text, frame=frame, given=[1])
    message = str(refused.value)
    assert message.startswith(named + " ")
    assert "0x" not in message and "123456" not in message


# Logging objects met where reading them is not asked for: an item of a mapping, in a loop.
LOGGING = [
    "{{ holder.log.filters }}",
    "{% for l in holder.values() %}{{ l.filters.append(1) }}{% endfor %}",
    "{% for h in things %}{{ h.filters.append(1) }}{% endfor %}",
    "{% for m in things[1:] %}{{ m.loggerDict.clear() }}{% endfor %}",
]


@pytest.mark.parametrize("text", LOGGING)
def test_logging_objects_are_not_read(tmp_path, text):
    context = dict(holder={"log": logging.getLogger("orvo_vellix.probe")},
                   things=[logging.NullHandler(), logging.root.manager])
    with pytest.raises(jinja2.exceptions.SecurityError, match="is unsafe"):
        render(tmp_path, "md", text, **context)


# Sorts of keys holding more text than a template may sort in one step: 6 texts of 2,000,000 characters with
# a shared beginning (12,000,000 in all), and keys nested deeper than a sort may compare.
TEXT = "{% set s = 'a' * 2000000 %}"
SORTS_PAST_THE_BOUND = [
    TEXT + "{% set l = [s ~ 'b', s ~ 'c', s, s, s, s] %}{{ l.sort() }}",
    TEXT + "{% set l = range(6) | list %}{% set d = dict.fromkeys(l, s) %}{{ l.sort(key=d.get) }}",
    TEXT + "{{ ([s] * 6) | sort | length }}",
    TEXT + "{{ ([{'n': s}] * 6) | sort(attribute='n') | length }}",
    TEXT + "{{ ([[[s]]] * 6) | sort | length }}",
    TEXT + "{{ dict.fromkeys([s ~ 1, s ~ 2, s ~ 3, s ~ 4, s ~ 5, s ~ 6]) | dictsort | length }}",
    TEXT + "{{ dict.fromkeys(range(6), s) | dictsort(by='value') | length }}",
    TEXT + "{{ ([(s, 1)] * 6) | groupby(0) | length }}",
    "{% set ns = namespace(l='x') %}{% for i in range(101) %}{% set ns.l = [ns.l] %}{% endfor %}"
    "{{ [ns.l, ns.l] | sort | length }}",
    # whole numbers count one per 30-bit digit past their first: 3,001 numbers of 100,000 bits hold 10,002,333
    "{% set l = [2 ** 99999] * 3001 %}{{ l.sort() }}",
    "{{ ([-(2 ** 99999)] * 3001) | sort | length }}",
    "{% set s = 'a' * 9999999 %}{{ [(s, 2 ** 30)] | sort | length }}",
]


@pytest.mark.parametrize("text", SORTS_PAST_THE_BOUND)
def test_sorts_of_too_much_text_are_refused_before_they_run(tmp_path, text):
    with pytest.raises(jinja2.exceptions.SecurityError, match="would sort keys holding more than 10000000"):
        render(tmp_path, "md", text)


@pytest.mark.parametrize("text, shown", [
    (TEXT + "{% set l = [s ~ 'b', s, s ~ 'b', s] %}{% set _ = l.sort() %}{{ l | map('last') | join }}", "aabb"),
    (TEXT + "{{ ([s ~ 'b', s] * 2) | sort(reverse=true) | map('last') | join }}", "bbaa"),
    (TEXT + "{{ {s ~ 'b': 1, s: 2} | dictsort | map('last') | join }}", "21"),
    ("{% set l = [2 ** 99999] * 3000 %}{% set _ = l.sort() %}{{ l | length }}", "3000"),
    ("{% set s = 'a' * 9999999 %}{{ [(s, 2 ** 30 - 1)] | sort | length }}", "1"),
])
def test_sorts_within_the_bound_sort(tmp_path, text, shown):
    assert render(tmp_path, "md", text) == shown


# Single steps that compare items one by one (scans of lists and tuples), or search a word, past their bounds,
# each with the step and the bound its refusal names: three texts of 5,000,000 characters hold 15,000,000, and
# 3,001 numbers of 100,000 bits 10,002,333. The bounds are counted before the step runs, so each ends at once.
HALF = "{% set s = 'a' * 5000000 %}"
COMPARED = "would compare items holding more than 10000000"
SCANS_PAST_THE_BOUND = [
    (HALF + "{{ 'x' in [s, s, s] }}", "`in` " + COMPARED),
    (HALF + "{{ 'x' not in (s, s, s) }}", "`not in` " + COMPARED),
    (HALF + "{{ 'x' in dict(a=s, b=s, c=s).values() }}", "`in` " + COMPARED),
    (HALF + "{{ 1 < 2 in [s, s, s] }}", "`in` " + COMPARED),
    ("{{ 1 in [2 ** 99999] * 3001 }}", "`in` " + COMPARED),
    (HALF + "{{ [s, s, s] == [s, s, s ~ 'b'] }}", "`==` " + COMPARED),
    (HALF + "{{ (s, s, s) != (s, s, s) }}", "`!=` " + COMPARED),
    (HALF + "{{ dict(a=s, b=s, c=s) == dict(a=s, b=s, c=s ~ 'b') }}", "`==` " + COMPARED),
    (HALF + "{{ [s, s, s] < [s, s, s] }}", "`<` " + COMPARED),
    (HALF + "{{ [s, s, s].count('x') }}", "`count` " + COMPARED),
    (HALF + "{{ (s, s, s).index(s) }}", "`index` " + COMPARED),
    (HALF + "{% set l = [s, s, s] %}{{ l.remove('x') }}", "`remove` " + COMPARED),
    (HALF + "{{ ['x'] | select('in', [s, s, s]) | list }}", "`in` " + COMPARED),
    (HALF + "{{ [[s, s, s]] | select('equalto', [s, s, s]) | list }}", "`==` " + COMPARED),
    (HALF + "{{ [s, s, s] is ne [s, s, s] }}", "`!=` " + COMPARED),
    ("{{ (')' * 1999 ~ 'x)') | urlize }}", "`| urlize` would search a word of more than 2000 characters"),
]
# The same steps within their bounds, and chained comparisons: each operand computed once, left to right, none
# after the first comparison that fails.
SCANS_WITHIN_THE_BOUND = [
    (HALF + "{{ 'x' in [s, s] }} {{ (s ~ 'b') not in (s, s) }} {{ 1 in [2 ** 99999] * 3000 }}",
     "False True False"),
    (HALF + "{% set d = dict(a=s, b=s, c=s) %}{{ 'a' in d.keys() }} {{ ('a', s) in d.items() }} {{ 'a' in d }} "
     "{{ 'x' in dict(a=s, b=s).values() }} {{ d == dict(a=s, b=s) }}", "True True True False False"),
    (HALF + "{{ [s, s] == [s, s] }} {{ [s, s, s] == [s, s, s, s] }} {{ [s, s].count(s) }} {{ (s, s).index(s) }}",
     "True False 2 0"),
    ("{{ 7 in range(100000) | list }} {{ [3, 7] | select('in', [7]) | join }} {{ [1, 2] is lt [1, 3] }}",
     "True 7 True"),
    ("{% set l = [] %}{{ (l.append('a') or 2) < (l.append('b') or 1) < (l.append('c') or 3) }} "
     "{{ (l.append('d') or 1) < (l.append('e') or 2) in [2] }} {{ l | join }}", "False True abde"),
    ("{{ ((')' * 1998 ~ 'x)') | urlize) | length }} "
     "{{ ('see www.example.org' | urlize).split('\"')[1] == 'https://www.example.org' }}", "2000 True"),
]


@pytest.mark.parametrize("text, refused", SCANS_PAST_THE_BOUND)
def test_scans_past_the_bound_are_refused_before_they_run(tmp_path, text, refused):
    with pytest.raises(jinja2.exceptions.SecurityError, match=re.escape(refused)):
        render(tmp_path, "md", text)


@pytest.mark.parametrize("text, shown", SCANS_WITHIN_THE_BOUND)
def test_scans_within_the_bound_run(tmp_path, text, shown):
    assert render(tmp_path, "md", text) == shown


# Mappings and sets built or grown in one step from more than 100,000 keys, and the step that refuses.
BUILT = "{% set a = dict.fromkeys(range(60000)) %}"
# 120,000 keys (a range of the sandbox has at most 100,000).
KEYS = "{% set keys = range(60000) | list + range(60000, 120000) | list %}"
MAPPINGS_PAST_THE_BOUND = [
    (KEYS + "{{ dict.fromkeys(keys) | length }}", "fromkeys"),
    (KEYS + "{{ {}.fromkeys(keys | map('int')) | length }}", "fromkeys"),
    (BUILT + "{{ dict(a.items() | list + a.items() | list) | length }}", "dict"),
    (BUILT + "{{ a.update(dict.fromkeys(range(60000, 120000))) }}", "update"),
    (BUILT + "{{ a.keys().isdisjoint(range(60000)) }}", "isdisjoint"),
    ("{{ bag.union([0], range(100000)) | length }}", "union"),
    (KEYS + "{{ bag.issubset(keys) }}", "issubset"),
    ("{{ ''.maketrans(big) | length }}", "maketrans"),
    ("{{ dict(**named) | length }}", "dict"),
    (KEYS + "{{ keys | unique | list | length }}", "| unique"),
    (KEYS + "{{ (keys | map('int')) | unique | list | length }}", "| unique"),
]


@pytest.mark.parametrize("text, step", MAPPINGS_PAST_THE_BOUND)
def test_mappings_from_too_many_keys_are_refused_before_they_run(tmp_path, text, step):
    with pytest.raises(jinja2.exceptions.SecurityError,
                       match=re.escape("`%s` would build a mapping or set from more than 100000 keys" % step)):
        render(tmp_path, "md", text, bag={1}, big=dict.fromkeys(range(100001)),
               named=dict.fromkeys(map(str, range(150000))))


@pytest.mark.parametrize("text, shown", [
    ("{{ dict.fromkeys(range(100000)) | length }}", "100000"),
    ("{% set a = dict.fromkeys(range(50000)) %}{% set _ = a.update(dict.fromkeys(range(50000, 100000))) %}"
     "{{ a | length }}", "100000"),
    ("{{ (range(99999) | map('int')) | unique | list | length }}", "99999"),
    ("{{ dict(a=1, b=2) | length }} {{ bag.union([2], [3]) | sort | join }}", "2 123"),
])
def test_mappings_within_the_bound_are_built(tmp_path, text, shown):
    assert render(tmp_path, "md", text, bag={1}) == shown


def test_the_lists_a_template_made_and_dropped_are_let_go():
    environment = lantrel.sandboxed_environment()
    made = "{% for i in range(20000) %}{% set l = [i] %}{% set _ = l.append(i) %}{% endfor %}{% set kept = [1] %}"
    template = environment.from_string(made + "{{ kept.append(2) }}{{ kept | join }}")
    assert template.render() == "None12"
    # the environment notes what its templates made; it lets go of what nothing else holds
    assert len(environment._made_by_template) < 5000
