"""What the reader finds in the default reports: numbers in their own form (counts, integers, dates,
headline scores, settings), headings named for what they hold, and a sentence wherever a chapter or a
chart has nothing to show."""
import os
import re
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer

import orvo_vellix
from orvo_vellix import Config
from orvo_vellix.base.enums import ProblemType, TableName
from orvo_vellix.orvo3 import ostrin, quillan
from orvo_vellix.scikit import utils as scikit_utils
from orvo_vellix.scikit.hesper import ScikitPredictions
from orvo_vellix.scikit.trennick import ScikitModelTuningInformation
from orvo_vellix.scikit.wendrel import ScikitFinalModel
from orvo_vellix.scikit.yarrel import ScikitParametersInformation
from orvo_vellix.utils.predictions import PredictionStatistics
from orvo_vellix.utils.utils import format_table
from recording import Recorder, as_frame, logged_errors

TEMPLATES = os.path.join(os.path.dirname(os.path.realpath(orvo_vellix.__file__)), "templates")
FEATURES = ["x1", "x2", "n", "cat", "clinic", "when"]


# ---- the table values ------------------------------------------------------------------------------
def shown(frame, table_name=None, **kwargs):
    value = format_table(frame, Config(), table_name=table_name, **kwargs)
    return value.columns, value.rows


def summary_frame():
    frame = pd.DataFrame({"name": ["x", "n", "when"], "min": [0.5, 0.0, 1641016800000.0],
                          "mean": [1.25, 3.5, 1641038400000.0], "max": [2.0, 1200.0, 1641081600000.0],
                          "std": [0.5, 2.0, 86400000.0]})
    frame.attrs = {"value_kinds": {"n": "integer", "when": "epoch_ms"}}
    return frame


@pytest.mark.parametrize("frame, table_name, kwargs, columns, rows", [
    # confusion-matrix counts as integers with thousands separators; the error rate stays a number
    (pd.DataFrame({"Labels": ["a", "Total"], "a": [1203.0, 1203.0], "Error": [0.0, 0.25], "Rate": ["0/1203", "-"]}),
     TableName.FINAL_MODEL_CONFUSION_MATRIX, {},
     ["Labels", "a", "Error", "Rate"], [["a", "1,203", "0.0000", "0/1203"], ["Total", "1,203", "0.2500", "-"]]),
    # settings in one form: None, small floats, whole floats and lists as in every table of settings
    (pd.DataFrame({"Parameter": ["a", "b", "c", "d", "e"], "Value": [None, 1e-05, 10.0, ["x", "y"], 3]}),
     TableName.FINAL_MODEL_PARAMETERS, {},
     ["Parameter", "Value"], [["a", "None"], ["b", "1e-05"], ["c", "10.0"], ["d", "x, y"], ["e", "3"]]),
    # integer columns summarised as integers (their means stay numbers), time columns as dates
    (summary_frame(), TableName.DATA_OVERVIEW_NUMERIC_SUMMARY, {},
     ["name", "min", "mean", "max", "std"],
     [["x", "0.5000", "1.2500", "2.0000", "0.5000"], ["n", "0", "3.5000", "1200", "2.0000"],
      ["when", "2022-01-01 06:00:00", "2022-01-01 12:00:00", "2022-01-02 00:00:00", "1 days 00:00"]]),
    (pd.DataFrame({"data": ["train"], "rows": [120000], "cols": [9]}), TableName.DATA_OVERVIEW_DATA_COMPARISON, {},
     ["data", "rows", "cols"], [["train", "120,000", "9"]]),
    # headings named for what they hold, the frame's own keys untouched
    (pd.DataFrame({"shift_col": ["x"], "shift_data_first": ["training"], "shift_data_second": ["test"]}),
     TableName.DATA_OVERVIEW_SHIFT_SUMMARY, {}, ["Column", "First dataset", "Second dataset"],
     [["x", "training", "test"]]),
    (pd.DataFrame({"Feature": ["new"], "Frequency": [2]}), TableName.DATA_OVERVIEW_UNSEEN_SUMMARY, {},
     ["Level", "Frequency"], [["new", "2"]]),
    # an unnamed position index says nothing and is left out; a named index stays
    (pd.DataFrame({"Feature": ["a"], "Importance": [1.0]}), TableName.FEATURE_IMPORTANCE_TABLE,
     {"showindex": True}, ["Feature", "Importance"], [["a", "1.0000"]]),
    (pd.DataFrame({"v": [1.0]}, index=pd.Index(["r"], name="row")), None, {"showindex": True},
     ["row", "v"], [["r", "1.0000"]]),
])
def test_table_cells_and_headings_read_in_their_own_form(frame, table_name, kwargs, columns, rows):
    before = frame.copy()
    assert shown(frame, table_name, **kwargs) == (columns, rows)
    pd.testing.assert_frame_equal(frame, before)


def test_date_summary_keeps_to_days_when_the_data_does():
    frame = summary_frame()
    frame.loc[2, ["min", "max"]] = [1640995200000.0, 1643673600000.0]
    rows = shown(frame, TableName.DATA_OVERVIEW_NUMERIC_SUMMARY)[1]
    assert rows[2][1:4] == ["2022-01-01", "2022-01-02", "2022-02-01"]  # the mean, 12:00, to the nearer day


def test_prediction_charts_of_every_dataset_share_one_title(saved, tmp_path):
    # The file name and the template's caption name the dataset; the chart keeps its own title.
    rng = np.random.default_rng(4)
    predictions = {key: pd.Series(rng.uniform(size=200)) for key in ("Train", "Test")}
    stats = PredictionStatistics(predictions, None, Config(images_dir=str(tmp_path)), None)
    assert list(stats.get_prediction_stats(10)) == ["Train", "Test"]
    assert [os.path.basename(call.path) for call in saved] == ["Train_prediction_stats_plot.png",
                                                               "Test_prediction_stats_plot.png"]
    assert [call.fig.axes[0].get_title() for call in saved] == ["Prediction Statistics"] * 2


# ---- settings in every table of a scikit-learn report that lists them --------------------------------
def date_names(frame):
    return frame


class NoMissingValues(BaseEstimator):
    """Named like scikit-learn's imputer, without its `missing_values` setting."""

    def __init__(self, strategy="mean"):
        self.strategy = strategy


NoMissingValues.__name__ = "SimpleImputer"
ADDRESS = re.compile(r" at 0x[0-9a-fA-F]+")


@pytest.fixture(scope="module")
def setting_tables(tmp_path_factory):
    """The settings tables of a pipeline with a function step and a NaN-marking imputer: the final
    model's overview and appendix, the parameters chapter, and the tuning tables of alternatives."""
    rng = np.random.default_rng(8)
    X = pd.DataFrame(rng.normal(size=(80, 2)), columns=["a", "b"])
    y = pd.Series(np.where(X.a + rng.normal(size=80) > 0, "yes", "no"), name="y")

    def pipeline(C):
        return make_pipeline(FunctionTransformer(func=date_names), SimpleImputer(missing_values=np.nan),
                             LogisticRegression(C=C))

    model = pipeline(1.0).fit(X, y)
    config = Config(images_dir=str(tmp_path_factory.mktemp("settings") / "images"))
    os.makedirs(config.images_dir)
    scikit_utils.set_runtime_properties(config, model, "y", X.columns)
    record = ScikitPredictions(model, X, y, None, None, None, None, config, None)
    final = ScikitFinalModel(config, model, record, Recorder(), X, None, None)
    alternatives = [pipeline(0.5), pipeline(2.0), SimpleImputer(missing_values=np.nan),
                    SimpleImputer(missing_values=-1), NoMissingValues()]
    tuning = ScikitModelTuningInformation(config, alternatives, None, None, None, None, Recorder())._tuning_tables
    return {"overview": as_frame(final._final_model_desc["overview"]).set_index("Model Attribute")["Value"],
            "appendix": as_frame(final._final_model_appdx).set_index("Model Parameters (Complete List)")["Values"],
            "parameters": as_frame(ScikitParametersInformation(model, config).get_user_defined_parameters())
            .set_index("Parameter Name")["Parameter Value"],
            "imputer parameters": as_frame(ScikitParametersInformation(SimpleImputer(missing_values=np.nan), config)
                                           .get_user_defined_parameters()).set_index("Parameter Name")["Parameter Value"],
            "pipeline tuning": as_frame(tuning["Pipeline"], "Parameters"),
            "imputer tuning": as_frame(tuning["SimpleImputer"], "Parameters")}


def test_functions_read_without_their_address_in_every_settings_table(setting_tables):
    for name, table in setting_tables.items():
        cells = table.to_numpy().ravel()
        assert not [cell for cell in cells if ADDRESS.search(cell)], name
    step = "FunctionTransformer(func=<function date_names>)"
    for name in ("overview", "appendix", "parameters"):
        assert step in setting_tables[name]["steps"], name
    assert all(step in cell for cell in setting_tables["pipeline tuning"].loc["steps"])
    assert setting_tables["appendix"]["functiontransformer__func"] == "<function date_names>"


def test_a_nan_setting_reads_nan_and_a_setting_a_model_lacks_reads_empty(setting_tables):
    nan = str(np.nan)
    assert setting_tables["imputer parameters"]["missing_values"] == nan
    assert setting_tables["appendix"]["simpleimputer__missing_values"] == nan
    assert setting_tables["imputer tuning"].loc["missing_values"].tolist() == [nan, "-1", ""]


# ---- whole Orvo-3 reports ----------------------------------------------------------------------------
@pytest.fixture(scope="module")
def frames(orvo_cluster):
    rng = np.random.default_rng(5)
    n = 300
    pdf = pd.DataFrame({"x1": rng.normal(size=n), "x2": rng.uniform(0, 10, n), "n": rng.integers(0, 9, n),
                        "cat": rng.choice(list("abc"), n), "clinic": ["c{}".format(i) for i in rng.integers(0, 90, n)],
                        "when": pd.Timestamp("2022-01-01") + pd.to_timedelta(rng.integers(0, 700, n), unit="D")})
    pdf["label"] = np.where(pdf.x1 + 0.2 * pdf.x2 + rng.normal(size=n) > 1, "on_time", "late")
    pdf["kind"] = rng.choice(["alpha", "beta", "gamma"], n)
    pdf["y"] = 3 * pdf.x1 + pdf.x2 + rng.normal(size=n)
    return {name: orvo_cluster.OrvoFrame(part.reset_index(drop=True), destination_frame="content_" + name)
            for name, part in (("train", pdf.iloc[:180]), ("valid", pdf.iloc[180:240]), ("test", pdf.iloc[240:]))}


def train(orvo, frames, kind):
    from orvo.estimators import (OrvoGeneralizedLinearEstimator, OrvoGradientBoostingEstimator,
                                 OrvoStackedEnsembleEstimator)

    data = dict(training_frame=frames["train"], validation_frame=frames["valid"])
    if kind == "binary":
        return OrvoGradientBoostingEstimator(ntrees=5, seed=1, model_id="content_gbm").train(x=FEATURES, y="label", **data)
    if kind == "multinomial":
        return OrvoGradientBoostingEstimator(ntrees=5, seed=1, model_id="content_multi").train(x=FEATURES, y="kind", **data)
    if kind == "regression":
        return OrvoGeneralizedLinearEstimator(seed=1, model_id="content_glm").train(x=FEATURES, y="y", **data)
    bases = [estimator(seed=1, nfolds=3, keep_cross_validation_predictions=True, model_id="content_se_" + name)
             .train(x=FEATURES, y="label", **data)
             for name, estimator in (("gbm", OrvoGradientBoostingEstimator), ("glm", OrvoGeneralizedLinearEstimator))]
    return OrvoStackedEnsembleEstimator(base_models=bases, model_id="content_se").train(y="label", **data)


@pytest.fixture(scope="module", params=["binary", "multinomial", "regression", "ensemble"])
def report(request, orvo_cluster, frames, tmp_path_factory):
    """The Markdown report of one kind of model and the errors its run logged. In the two-class report the
    partial dependence chart of "x2" fails to draw."""
    kind = request.param
    model = train(orvo_cluster, frames, kind)
    folder = tmp_path_factory.mktemp(kind)
    config = Config(output_path=str(folder / "report.md"), images_dir=str(folder / "images"),
                    template_path=os.path.join(TEMPLATES, "main.md"))
    section = quillan.Orvo3PartialDependence
    # The class's own entry (a method wrapper): reading it through the class would unwrap it, and putting
    # that back would leave the method unbound for every later test in this process.
    stored_pdp = vars(section)["_pdp_plot"]
    real_pdp = section._pdp_plot

    def failing_pdp(self, **kwargs):
        if kind == "binary" and kwargs["feature"] == "x2":
            raise RuntimeError("planted chart failure")
        return real_pdp(self, **kwargs)

    section._pdp_plot = failing_pdp
    try:
        with logged_errors() as errors:
            orvo_vellix.render_vellix(orvo=orvo_cluster, config=config, model=model, train=frames["train"],
                                      valid=frames["valid"], test=frames["test"])
    finally:
        section._pdp_plot = stored_pdp
    first_lines = [message.splitlines()[0] for message in errors if message]
    return kind, (folder / "report.md").read_text(encoding="utf-8"), first_lines


def chapters(text):
    """Chapter heading -> its text, for every "## " chapter."""
    parts = re.split(r"^## (.+)$", text, flags=re.M)
    return {parts[i].strip(): parts[i + 1].strip() for i in range(1, len(parts), 2)}


def table_rows(text, first_cell):
    return [line for line in text.splitlines() if line.startswith("| {} |".format(first_cell))]


def test_every_chapter_has_content_and_no_raw_marker_or_unplanned_error(report):
    kind, text, errors = report
    for heading, body in chapters(text).items():
        assert body, heading
    assert "<<" not in text and ">>" not in text
    if kind == "binary":
        assert len(errors) == 1, errors
    else:
        assert errors == []


def test_chapters_without_content_say_why(report):
    kind, text, _ = report
    found = chapters(text)
    if kind == "multinomial":
        assert "this model predicts more than two classes" in found["Partial dependence"]
        assert "not computed" in found["Prediction statistics"]
    if kind == "binary":
        pdp = found["Partial dependence"]
        assert "### x2\n\nThe partial dependence chart of this feature could not be drawn" in pdp
        assert "The Partial Dependence Plot (PDP) for feature clinic was skipped because" in pdp
    if kind == "ensemble":
        final = found["Final model"]
        assert final.startswith("The final model is a stacked ensemble") and "### Scores" in final
        assert "cross-validated" not in final
    assert ("Confusion matrices" in found["Final model"]) == (kind != "regression")
    assert "Training stopped early" not in text


def test_numbers_read_in_their_own_form(report):
    kind, text, _ = report
    # integer columns summarise as integers, dates as dates
    summaries = [[c.strip() for c in row.strip("|").split("|")] for row in table_rows(text, "n")]
    summaries = [cells for cells in summaries if len(cells) == 5]
    assert len(summaries) == 3
    for cells in summaries:
        assert re.fullmatch(r"\d+", cells[1]) and re.fullmatch(r"\d+", cells[3]), cells
    for row in table_rows(text, "when")[:3]:
        assert re.match(r"\| when \| 20\d\d-\d\d-\d\d \| 20\d\d-\d\d-\d\d \| 20\d\d-\d\d-\d\d \| \d+ days", row), row
    # the headline score is the score table's number, rounded to three places
    headline = re.search(r"^\| Validation Data \| (\S+) \|", text, flags=re.M).group(1)
    assert re.fullmatch(r"\d+\.\d{1,3}", headline), headline
    scores = chapters(text)["Final model"].split("### Scores", 1)[1]
    validation = [float(cells[2]) for cells in
                  ([c.strip() for c in line.strip("|").split("|")] for line in scores.splitlines())
                  if len(cells) > 2 and re.fullmatch(r"-?\d+\.\d+", cells[2])]
    assert any(abs(value - float(headline)) <= 0.0006 for value in validation), (headline, validation)
    if kind != "regression":
        matrices = chapters(text)["Final model"].split("### Confusion matrices", 1)[1]
        rows = [[c.strip() for c in line.strip("|").split("|")] for line in matrices.splitlines()
                if line.startswith("| ") and not line.startswith("| Labels")]
        assert rows and all(re.fullmatch(r"\d{1,3}(,\d{3})*", c) for row in rows for c in row[1:-2]), rows
    # one setting, one text in every table of settings
    for name in ("seed", "min_split_improvement", "lambda"):
        texts = {row.split("|")[2].strip() for row in table_rows(text, name)}
        assert len(texts) <= 1, (name, texts)


def test_binary_metrics_name_their_positive_class(report):
    kind, text, _ = report
    named = 'treat "on_time" as the positive class' in chapters(text)["Experiment overview"]
    assert named == (kind in ("binary", "ensemble"))


def test_prediction_charts_follow_the_heading_of_their_dataset(report):
    kind, text, _ = report
    if kind == "multinomial":
        return
    for key in ("Train", "Validation", "Test"):
        assert "#### {}\n\n![{}_prediction_stats_plot]".format(key, key) in text
    assert "| Validation Count | Validation Fraction |" in text and "Test Fraction (Tst)" not in text


@pytest.mark.parametrize("model, problem, expected", [
    (SimpleNamespace(classes_=["late", "on_time"]), "BINARY", "on_time"),
    (SimpleNamespace(classes_=[0, 1]), "BINARY", "1"),
    (SimpleNamespace(_model_json={}), "BINARY", None),  # a model that cannot name its classes
    (SimpleNamespace(classes_=["a", "b", "c"]), "MULTINOMIAL", None),
    (SimpleNamespace(classes_=["a", "b"]), "REGRESSION", None),
])
def test_positive_class_is_the_second_class_of_a_two_class_model(model, problem, expected):
    overview = ostrin.Orvo3ExperimentOverview.__new__(ostrin.Orvo3ExperimentOverview)
    overview.__dict__.update(_model=model, _config=SimpleNamespace(runtime={"problem_type": ProblemType[problem]}))
    assert overview.positive_class == expected
