"""What a report template written to the documented interface may call on the report's objects: every
member the chapters document for templates, reached from a custom Markdown and a custom Word main
template of both model families, with the documented arguments; and the counts and sizes templates
pass, refused past what any report needs."""
import os
import re

import docx
import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression

import orvo_vellix
from orvo_vellix import Config
from orvo_vellix.scikit import render_vellix
from recording import Recorder, as_frame

FEATURE = "num"

# (context key, member, arguments as a template writes them, or None for a property, families whose
# reports offer the member).
BOTH = ("scikit", "orvo3")
MEMBERS = [
    ("psi", "get_psi", "10", BOTH),
    ("pred_stats", "get_prediction_stats", "10", BOTH),
    ("pred_stats", "get_tables", "10", BOTH),
    ("response_rates", "get_response_rates", "10", BOTH),
    ("final_features", "hist_features", "", BOTH),
    ("final_features", "get_feature_importance_formatted", "", BOTH),
    ("final_features", "get_num_original_features_used", "", BOTH),
    ("final_features", "get_num_transformed_features_used", "", BOTH),
    ("final_features", "get_num_transformed_features_survived", "", BOTH),
    ("final_features", "get_transformation_category", "'', 10", BOTH),
    ("final_features", "get_original_feature_importance_plot", "", BOTH),
    ("final_features", "histogram_plots", "75, 22, false", BOTH),
    ("pdp", "get_nmb_pdp_ice_plots", "1, true", BOTH),
    ("pdp", "get_histogram_plot", "'" + FEATURE + "', none, 60, 12", BOTH),
    ("pdp", "get_histogram_plot", "'" + FEATURE + "', 'yes', 60, 12", BOTH),
    ("pdp", "get_feature_importance", "", BOTH),
    ("pdp", "_experiment", None, BOTH),
    ("model_tuning", "_alt_model_desc", "'Gradient Boosting Machine'", BOTH),
    ("experiment_overview", "get_performance_table", "", BOTH),
    ("experiment_overview", "get_system_stats_table", "", BOTH),
    ("params", "get_user_defined_parameters", "", BOTH),
    ("params", "get_config_overrides_table", "", BOTH),
    ("params", "get_internal_parameters_table", "", BOTH),
    ("data_info", "get_data_comparison", "", BOTH),
    ("data_info", "get_unseen_validation_categoricals", "10", BOTH),
    ("data_info", "get_unseen_test_categoricals", "10", BOTH),
    ("final_model", "get_final_model_scores", "", BOTH),
    ("final_model", "format_cv_perf_table", "", BOTH),
    ("final_model", "_score_datasets", "", BOTH),
    ("final_model", "_glm_coef", "", BOTH),
    ("final_model", "glm_family", "", BOTH),
    ("final_model", "gbm_distribution", "", BOTH),
    ("section", "render", "'versions'", BOTH),
    ("section", "table", "['c'], [['v']]", BOTH),
    ("section", "link", "'site', 'http://example.com'", BOTH),
    ("model_reproducibility", "code_example", "", ("orvo3",)),
    ("model_reproducibility", "_support_model", "", ("orvo3",)),
    ("model_reproducibility", "_params_table", "", ("orvo3",)),
    ("model_reproducibility", "_model_params", "", ("orvo3",)),
    ("model_reproducibility", "_model_sampling_params", "", ("orvo3",)),
]

# Listed members a template may also reach by item syntax, which answers as the dot form does.
ITEM_FORMS = [
    ("model_tuning", "_alt_model_desc", "'Gradient Boosting Machine'"),
    ("final_features", "get_num_original_features_used", ""),
]


def frame():
    rng = np.random.default_rng(3)
    n = 150
    data = pd.DataFrame({FEATURE: rng.normal(size=n), "other": rng.normal(size=n),
                         "color": rng.choice(["red", "blue"], n)})
    data.loc[n - 5:, "color"] = "green"  # a level that training never sees
    data["label"] = np.where(data[FEATURE] + rng.normal(scale=0.7, size=n) > 0, "yes", "no")
    return data


def scikit_report(config):
    data = pd.get_dummies(frame(), columns=["color"], dtype=float)
    features, label = data.drop(columns=["label"]), data["label"]
    model = RandomForestClassifier(n_estimators=5, max_depth=3, random_state=0).fit(features[:90], label[:90])
    alternative = LogisticRegression().fit(features[:90], label[:90])
    render_vellix(config, model, features[:90], label[:90], features[90:120], label[90:120], features[120:],
                  label[120:], alternative_models=[alternative])


def orvo3_report(config, orvo):
    data = frame()
    train, valid, test = (orvo.OrvoFrame(part.reset_index(drop=True), column_types={"label": "enum"})
                          for part in (data[:90], data[90:120], data[120:]))
    model = orvo.estimators.OrvoGradientBoostingEstimator(ntrees=3, model_id="gbm", seed=1)
    model.train(x=[FEATURE, "other", "color"], y="label", training_frame=train, validation_frame=valid)
    orvo_vellix.render_vellix(orvo=orvo, config=config, model=model, train=train, valid=valid, test=test)


def write_template(path, lines):
    """A Markdown template (lines apart by a blank line) or a Word template (a paragraph a line) at `path`."""
    if path.suffix == ".md":
        path.write_text("\n\n".join(lines) + "\n", encoding="utf-8")
    else:
        document = docx.Document()
        for line in lines:
            document.add_paragraph(line)
        document.save(str(path))


def report_text(config, family, request):
    """The text of the report `config` asks for, built on the small data of `family`."""
    if family == "scikit":
        scikit_report(config)
    else:
        orvo3_report(config, request.getfixturevalue("orvo_client"))
    if config.output_path.endswith(".md"):
        with open(config.output_path, encoding="utf-8") as file:
            return file.read()
    return "\n".join(p.text for p in docx.Document(config.output_path).paragraphs)


def probe_lines(family):
    """One line per member: the call (or the read), then a marker that it gave a value."""
    return ["{%% set value = %s.%s%s %%}{%% if value is defined %%}reached %d{%% endif %%}"
            % (key, member, "" if arguments is None else "(%s)" % arguments, row)
            for row, (key, member, arguments, families) in enumerate(MEMBERS) if family in families]


def item_form_lines():
    """One line per member reached both ways: whether the item form answered as the dot form did."""
    return ["{%% set dot = %s.%s(%s) %%}{%% set item = %s['%s'](%s) %%}{{ 'same' if item == dot else 'differs' }} %d"
            % (key, member, arguments, key, member, arguments, row)
            for row, (key, member, arguments) in enumerate(ITEM_FORMS)]


@pytest.mark.parametrize("kind", ["md", "docx"])
@pytest.mark.parametrize("family", ["scikit", "orvo3"])
def test_custom_templates_reach_every_member_documented_for_templates(tmp_path, request, family, kind):
    folder = tmp_path / "templates"
    folder.mkdir()
    main = folder / ("main." + kind)
    write_template(main, probe_lines(family) + item_form_lines())
    out = tmp_path / ("report." + kind)
    config = Config(output_path=str(out), template_path=str(main), images_dir=str(tmp_path / "images"),
                    progress_file_path=str(tmp_path / "progress.json"), hard_asserts=True)
    text = report_text(config, family, request)
    reached = {int(row) for row in re.findall(r"reached (\d+)", text)}
    expected = {row for row, member in enumerate(MEMBERS) if family in member[3]}
    assert sorted(MEMBERS[row][:2] for row in expected - reached) == []
    same = {int(row) for row in re.findall(r"same (\d+)", text)}
    assert [ITEM_FORMS[row][:2] for row in range(len(ITEM_FORMS)) if row not in same] == []


def argument_free_methods(cls):
    """The methods of the class and its bases that take nothing but the object, by their signature line."""
    return {name for base in cls.__mro__ for name, member in vars(base).items()
            if type(member).__name__ == "instancemethod"
            and re.match(re.escape(name) + r"\(self(: object)?\) ->", member.__doc__ or "")}


def test_templates_may_call_every_final_model_method_that_only_reads():
    from orvo_vellix.orvo3.falmor import Orvo3FinalModel
    from orvo_vellix.scikit.wendrel import ScikitFinalModel

    for cls in (Orvo3FinalModel, ScikitFinalModel):
        listed = {name for base in cls.__mro__ for name in vars(base).get("_template_callable", ())}
        # the scoring history is drawn into the report's pictures
        assert argument_free_methods(cls) - listed == {"set_scoring_history_plot"}, cls


@pytest.fixture
def objects(tmp_path):
    """The report's objects that take counts or sizes from templates, on small data."""
    from orvo_vellix.orvo3.corvin import Orvo3FeatureImportance
    from orvo_vellix.scikit.cossel import ScikitFeatureImportance
    from orvo_vellix.scikit.galdric import ScikitPartialDependence
    from orvo_vellix.utils import predictions, section

    rng = np.random.default_rng(0)
    preds = {"Train": pd.Series(rng.random(200)), "Validation": pd.Series(rng.random(200))}
    labels = {key: pd.Series((rng.random(200) > 0.5).astype(int)) for key in preds}
    config = Config(images_dir=str(tmp_path / "images"))
    os.makedirs(config.images_dir)
    data = pd.DataFrame({"x0": np.linspace(0, 1, 40), "x1": np.arange(40) % 3})
    return config, {
        "psi": predictions.PopulationStabilityIndex(preds, labels, config, None),
        "pred_stats": predictions.PredictionStatistics(preds, labels, config, None),
        "response_rates": predictions.QuantileResponseRates(preds, labels, config, None),
        "pdp": ScikitPartialDependence(config, object(), None, None, Recorder(), data),
        "final_features": Orvo3FeatureImportance(None, config, None, None, Recorder()),
        "scikit_features": ScikitFeatureImportance(None, config, None, None, Recorder()),
        "section": section.Section(config, None),
    }


# (object, member, arguments, the argument the error names)
TOO_MUCH = [
    ("psi", "get_psi", dict(n_bins=1_000_000), "n_bins"),
    ("psi", "get_psi", dict(n_bins=0), "n_bins"),
    ("pred_stats", "get_prediction_stats", dict(n_bins=1001), "n_bins"),
    ("pred_stats", "get_tables", dict(n_bins=10**30), "n_bins"),
    ("response_rates", "get_response_rates", dict(n_bins=2.5), "n_bins"),
    ("response_rates", "get_response_rates", dict(n_bins="10"), "n_bins"),
    ("pdp", "get_nmb_pdp_ice_plots", dict(top_n=10**9), "top_n"),
    ("pdp", "get_nmb_pdp_ice_plots", dict(top_n=-1), "top_n"),
    ("pdp", "get_histogram_plot", dict(feature_name="x0", width=1e9), "width"),
    ("pdp", "get_histogram_plot", dict(feature_name="x0", width="wide"), "width"),
    ("pdp", "get_histogram_plot", dict(feature_name="x0", set_font_size=1e6), "set_font_size"),
    ("final_features", "histogram_plots", dict(width=-5), "width"),
    ("final_features", "histogram_plots", dict(set_font_size=float("nan")), "set_font_size"),
    ("section", "table", dict(columns=["a"] * 1000, data=[[1] * 1000] * 10000), "data"),
    ("section", "table", dict(columns=["a"] * 1001, data=[]), "columns"),
    ("section", "table", dict(columns=["a"], data=[[1] * 1_000_000] * 10000), "data"),
    ("section", "table", dict(columns=["a"], data={"a": [1] * 10_000_000}), "data"),
    ("section", "table", dict(columns=["a", "b"], data=np.zeros((60000, 2))), "data"),
    ("section", "table", dict(columns=["a"], data=iter(range(10**12))), "data"),
]


@pytest.mark.parametrize("key, member, arguments, name", TOO_MUCH)
def test_counts_and_sizes_past_any_report_are_refused_naming_the_argument(objects, key, member, arguments, name):
    config, found = objects
    with pytest.raises(ValueError, match="^" + name + " must be a"):
        getattr(found[key], member)(**arguments)
    assert os.listdir(config.images_dir) == []


HISTOGRAM_SIZES = pytest.mark.parametrize(
    "value", [-5, 0, float("inf"), "60", True, 10**400],
    ids=["negative", "zero", "infinite", "text", "truth", "past-a-float"])


@pytest.mark.parametrize("name", ["width", "set_font_size"])
@HISTOGRAM_SIZES
def test_orvo3_histogram_sizes_are_bounded(objects, name, value):
    config, found = objects
    with pytest.raises(ValueError, match="^" + name + " must be a"):
        found["final_features"].histogram_plots(**{name: value})
    assert os.listdir(config.images_dir) == []


# The scikit-learn chapter draws no histograms: whatever a template passes, it answers a new empty mapping.
@pytest.mark.parametrize("name", ["width", "set_font_size"])
@HISTOGRAM_SIZES
def test_scikit_histograms_are_an_empty_mapping_whatever_the_sizes(objects, name, value):
    config, found = objects
    first = found["scikit_features"].histogram_plots(**{name: value})
    second = found["scikit_features"].histogram_plots(**{name: value})
    assert first == {} and second == {} and first is not second
    assert os.listdir(config.images_dir) == []


class InterruptedOnce:
    """Values with a length, whose `at`-th `len()` is interrupted by `error` (as a Ctrl-C or a failed allocation
    may arrive there); the others answer."""

    def __init__(self, error, values=("x",), at=1):
        self.error, self.values, self.calls, self.at = error, list(values), 0, at

    def __len__(self):
        self.calls += 1
        if self.calls == self.at and self.error is not None:
            raise self.error
        return len(self.values)

    def __iter__(self):
        return iter(self.values)


# Only the TypeError of a value without a length means "no length"; an interrupt on the way is never lost,
# whether it comes when the value is first measured against the bounds or when the table is laid out.
@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError])
@pytest.mark.parametrize("table_of", [
    lambda error: (InterruptedOnce(error), [["1"]]),
    lambda error: (InterruptedOnce(error, at=2), [["1"]]),
    lambda error: (["a"], InterruptedOnce(error, [["1"]], at=2)),
    lambda error: (["a"], [InterruptedOnce(error)]),
    lambda error: (["a"], {"a": InterruptedOnce(error)}),
], ids=["column names", "column names laid out", "rows laid out", "a row", "a column of a mapping"])
def test_an_interrupt_while_measuring_a_table_reaches_the_caller(objects, table_of, error):
    with pytest.raises(error):
        objects[1]["section"].table(*table_of(error()))


def test_the_largest_bin_count_still_gives_its_tables(objects):
    config, found = objects
    tables = found["pred_stats"].get_tables(1000)
    assert list(tables) == ["Train", "Validation"]


# Data within the bounds, in the forms a table takes it: rows of lists, rows read from iterators, a mapping
# of columns, an array; every row reaches the table.
@pytest.mark.parametrize("data", [
    [[1, "x"], [2, "y"]],
    iter([iter([1, "x"]), (2, "y")]),
    {"a": [1, 2], "b": ("x", "y")},
    np.array([[1, "x"], [2, "y"]], dtype=object),
])
def test_tables_within_the_bounds_keep_every_row(objects, data):
    table = objects[1]["section"].table(["a", "b"], data)
    assert as_frame(table).values.tolist() == [["1", "x"], ["2", "y"]]
