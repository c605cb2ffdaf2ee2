"""The final-model and data chapters of a scikit-learn report, built for two-class, multi-class and
regression estimators on mixed pandas frames, checked against scikit-learn, numpy and pandas."""
import os
from types import SimpleNamespace
from unittest import mock

import numpy as np
import pandas as pd
import pytest
from sklearn import metrics as skm
from sklearn.compose import ColumnTransformer
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler
from threadpoolctl import threadpool_limits

from orvo_vellix import Config
from orvo_vellix.base.enums import ProblemType
from orvo_vellix.scikit import soraby, utils, wendrel
from orvo_vellix.scikit.hesper import ScikitPredictions
from orvo_vellix.scikit.soraby import ScikitDataInfo
from orvo_vellix.scikit.wendrel import ScikitFinalModel
from recording import as_frame

NUMERIC, CATEGORICAL = ["x", "n", "empty"], ["color", "flag", "cat"]


def mixed_frame(n, seed, shift=0.0, extra_level=False):
    """Numbers (with missing values), counts, a category with missing values (and, when asked, a level
    training never saw), a bool, a date, free text, an all-missing column and a pandas category."""
    rng = np.random.default_rng(seed)
    colors = ["red", "green", "blue"] + (["purple"] if extra_level else [])
    x = rng.normal(size=n) + shift
    return pd.DataFrame({
        "x": np.where(rng.random(n) < 0.1, np.nan, x),
        "n": rng.integers(0, 9, n),
        "color": pd.Series(rng.choice(colors, n)).where(rng.random(n) > 0.05),
        "flag": rng.random(n) < 0.3,
        "day": pd.Timestamp("2022-01-01") + pd.to_timedelta(rng.integers(0, 300, n), unit="D"),
        "note": ["note {}".format(i) for i in range(n)],
        "empty": np.full(n, np.nan),
        "cat": pd.Categorical(rng.choice(["a", "b"], n)),
    })


def make_targets(frame, seed):
    rng = np.random.default_rng(seed)
    score = np.nan_to_num(frame["x"].to_numpy()) + np.where(frame["color"] == "red", 1.0, 0.0) \
        + rng.normal(scale=0.7, size=len(frame))
    return {"binary": pd.Series(np.where(score > 0.3, "yes", "no"), name="target"),
            "multinomial": pd.Series(np.digitize(score, [-0.5, 0.8]), name="target"),
            "regression": pd.Series(score, name="target")}


def estimator(kind):
    prep = ColumnTransformer([
        ("num", Pipeline([("impute", SimpleImputer(keep_empty_features=True)), ("scale", StandardScaler())]),
         NUMERIC),
        ("cat", OneHotEncoder(handle_unknown="ignore"), CATEGORICAL)])
    last = LinearRegression() if kind == "regression" else LogisticRegression(max_iter=500)
    return Pipeline([("prep", prep), ("model", last)])


PROBLEM = {"binary": ProblemType.BINARY, "multinomial": ProblemType.MULTINOMIAL,
           "regression": ProblemType.REGRESSION}


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    """Per problem type: the frames (a real shift of "x" in test), the fitted estimator, the
    predictions record and both sections, each with its own configuration and images folder."""
    with threadpool_limits(1):
        frames = {"train": mixed_frame(300, 1), "valid": mixed_frame(100, 2),
                  "test": mixed_frame(100, 3, shift=3.0, extra_level=True)}
        labels = {name: make_targets(frame, seed) for (name, frame), seed in zip(frames.items(), (5, 6, 7))}
        runs = {}
        for kind in PROBLEM:
            folder = tmp_path_factory.mktemp(kind)
            config = Config(images_dir=str(folder / "images"))
            os.makedirs(config.images_dir)
            y = {name: labels[name][kind] for name in frames}
            model = estimator(kind).fit(frames["train"], y["train"])
            utils.set_runtime_properties(config, model, "target", frames["train"].columns)
            record = ScikitPredictions(model, frames["train"], y["train"], frames["valid"], y["valid"],
                                       frames["test"], y["test"], config, None)
            logger = mock.Mock()
            before = np.random.get_state()
            final = ScikitFinalModel(config, model, record, logger, frames["train"], frames["valid"], frames["test"])
            features = SimpleNamespace(feature_names=lambda n: ["x", "color"][:n])
            data = ScikitDataInfo(config, model, logger, frames["train"], y["train"], features, frames["valid"],
                                  frames["test"])
            after = np.random.get_state()
            runs[kind] = SimpleNamespace(config=config, model=model, record=record, final=final, data=data, y=y,
                                         frames=frames, logger=logger, rng_before=before, rng_after=after)
        yield runs


KINDS = list(PROBLEM)


# ---- final model ---------------------------------------------------------------------------------------
@pytest.mark.parametrize("kind", KINDS)
def test_score_table_agrees_with_scikit_learn(run, kind):
    r = run[kind]
    scores = as_frame(r.final.get_final_model_scores()).set_index("scorer")
    assert list(scores.columns) == ["training", "validation", "test"]
    names = {"binary": ["AUC", "LOGLOSS", "RMSE", "MSE", "F1", "ACCURACY", "MCC"],
             "multinomial": ["LOGLOSS", "ACCURACY", "RMSE", "MSE"],
             "regression": ["RMSE", "MSE", "MAE"]}[kind]  # RMSLE: the targets hold negative values
    assert list(scores.index) == names
    for column, name in (("training", "train"), ("validation", "valid"), ("test", "test")):
        x, y = r.frames[name], r.y[name]
        pred = r.model.predict(x)
        if kind == "regression":
            expected = {"RMSE": np.sqrt(skm.mean_squared_error(y, pred)), "MAE": skm.mean_absolute_error(y, pred)}
        else:
            expected = {"ACCURACY": skm.accuracy_score(y, pred),
                        "LOGLOSS": skm.log_loss(y, r.model.predict_proba(x), labels=r.model.classes_)}
            if kind == "binary":
                expected["AUC"] = skm.roc_auc_score(y == "yes", r.model.predict_proba(x)[:, 1])
                expected["F1"] = skm.f1_score(y, pred, pos_label="yes")
        for metric, value in expected.items():
            assert scores.loc[metric, column] == r.config.float_format.format(value), (metric, column)


def test_score_table_keeps_metrics_that_training_lacks(run, monkeypatch):
    r = run["binary"]
    record = SimpleNamespace(**vars(r.record))
    record.train_performance = None
    monkeypatch.setattr(r.final, "_predictions", record)
    scores = as_frame(r.final.get_final_model_scores())
    assert list(scores["scorer"])[:2] == ["AUC", "LOGLOSS"]
    assert (scores["training"] == "").all() and (scores["validation"] != "").all()


@pytest.mark.parametrize("kind", ["binary", "multinomial"])
def test_confusion_matrices_count_the_estimators_predictions(run, kind):
    r = run[kind]
    matrices = r.final._confusion_matrix
    assert list(matrices) == ["train", "validation", "test"]
    classes = list(r.model.classes_)
    for dataset, name in (("train", "train"), ("validation", "valid"), ("test", "test")):
        entry = matrices[dataset]
        assert list(entry) == ["image", "cm", "info"]
        cm = skm.confusion_matrix(r.y[name], r.model.predict(r.frames[name]), labels=classes)
        shown = as_frame(entry["cm"])
        assert list(shown.columns) == [""] + [str(c) for c in classes] + ["Error", "Rate"]
        np.testing.assert_array_equal(shown[[str(c) for c in classes]].to_numpy()[:-1].astype(int), cm)
        assert entry["info"][0] == "{} Confusion Matrix".format(dataset.capitalize())
        assert entry["info"][1] == "training" and "predict" in entry["info"][2] and entry["info"][3] == dataset
        assert os.path.exists(os.path.join(r.config.images_dir, "cm_{}.png".format(dataset)))


def test_confusion_matrix_counts_only_labelled_rows(run, monkeypatch):
    r = run["multinomial"]
    test = r.record.test_performance
    label = pd.Series(test.label).astype(object)
    label.iloc[:4] = None
    monkeypatch.setattr(test, "label", label)
    shown = as_frame(r.final._confusion_matrix["test"]["cm"])
    expected = skm.confusion_matrix(r.y["test"][4:], r.model.predict(r.frames["test"])[4:], labels=[0, 1, 2])
    np.testing.assert_array_equal(shown[["0", "1", "2"]].to_numpy()[:-1].astype(int), expected)


def test_regression_has_no_confusion_matrix_and_no_performance_charts(run):
    r = run["regression"]
    assert r.final._confusion_matrix == {}
    assert dict(r.final._plots) == {} and dict(run["multinomial"].final._plots) == {}
    assert list(run["binary"].final._plots) == ["roc"]
    assert set(run["binary"].final._plots["roc"]["images"]) == {"train", "validation", "test"}


def test_model_description_and_counts(run):
    binary, regression = run["binary"].final, run["regression"].final
    assert binary._final_model_string == "Pipeline" and binary._final_model_type == "single model"
    assert binary._base_model_string is None and binary._num_folds is None and binary._num_ensemble_models == 0
    assert binary._num_classes == 2 and run["multinomial"].final._num_classes == 3 and regression._num_classes == 0
    rows = as_frame(binary._final_model_desc["overview"])
    assert list(rows.columns) == ["Model Attribute", "Value"]
    expected = [k for k in vars(run["binary"].model) if not k.startswith("_") and not k.endswith("_")]
    assert list(rows["Model Attribute"]) == ["Type"] + expected
    assert rows["Value"].iloc[0] == "Pipeline" and binary._final_model_desc["base_learners"] == {}
    assert binary.get_gains(object()) is None and binary.set_scoring_history_plot() is None


@pytest.mark.parametrize("kind, text", [("binary", "binary"), ("multinomial", "multinomial"),
                                        ("regression", "regression")])
def test_family_and_distribution_are_the_problem_type_as_for_a_model_that_names_none(run, kind, text):
    final = run[kind].final
    assert final.glm_family() == final.gbm_distribution() == text


class Keyed(LogisticRegression):
    def __init__(self, C=1.0, hidden=None, api_token=None):
        super().__init__(C=C)
        self.hidden = hidden
        self.api_token = api_token


def test_model_description_writes_values_as_python_does_with_secrets_masked(run):
    pipeline = run["binary"].final
    rows = dict(as_frame(pipeline._final_model_desc["overview"]).values.tolist())
    assert rows["steps"] == str(run["binary"].model.steps)  # a list keeps its brackets
    model = Keyed(C=0.5, hidden=[10, 5], api_token="tok-1")
    section = object.__new__(ScikitFinalModel)
    section.__dict__.update(vars(pipeline), _model=model)
    rows = dict(as_frame(section._final_model_desc["overview"]).values.tolist())
    plain = {k: str(v) for k, v in vars(model).items() if not k.startswith("_") and not k.endswith("_")}
    plain["api_token"] = "***"
    assert rows == {"Type": "Keyed", **plain}
    assert rows["hidden"] == "[10, 5]"


def test_no_cross_validation_and_every_parameter_in_the_appendix(run):
    r = run["binary"]
    r.logger.reset_mock()
    assert r.final.cv_perf_dict == {} and r.final.format_cv_perf_table() is None
    appendix = as_frame(r.final._final_model_appdx)
    assert list(appendix.columns) == ["Model Parameters (Complete List)", "Values"]
    params = {k: v for k, v in r.model.get_params(deep=True).items() if not hasattr(v, "get_params")}
    assert appendix.values.tolist() == [[k, str(v)] for k, v in params.items()]
    assert "model__max_iter" in params and not r.logger.error.called


def test_linear_coefficients_largest_first(run, monkeypatch):
    final = run["regression"].final
    assert final._glm_in_final is True and run["multinomial"].final._glm_coef() is None
    monkeypatch.setattr(utils, "glm_varimp",
                        lambda model, config: pd.DataFrame({"f": ["a", "b", "c"], "v": [0.5, -2.0, 1.0]}))
    coef = final._glm_coef()
    assert list(coef["Feature"]) == ["b", "c", "a"] and list(coef["Coefficient"]) == [-2.0, 1.0, 0.5]
    assert list(coef.index) == [0, 1, 2]
    assert as_frame(final._glm_coef_appdx)["Feature"].tolist() == ["b", "c", "a"]


def test_metric_summary_drops_metrics_without_a_value():
    perf = SimpleNamespace(auc=lambda: None, logloss=lambda: float("nan"), accuracy=lambda: 0.75)
    frame = wendrel.make_metric_summary_frame(perf, "training", ProblemType.BINARY)
    assert list(frame.index) == ["ACCURACY"] and list(frame["training"]) == [0.75]
    assert wendrel.make_metric_summary_frame(None, "training", ProblemType.BINARY).empty


# ---- data information ----------------------------------------------------------------------------------
def test_shift_table_flags_the_shifted_column(run):
    for kind in KINDS:
        r = run[kind]
        shifts = r.data._shifts
        assert list(shifts) == ["training and validation", "training and test", "validation and test"]
        assert list(shifts["training and test"]) == list(r.frames["train"].columns)
        flagged = as_frame(r.data._shift_table)
        assert list(flagged.columns) == ["Column", "First dataset", "Second dataset"]
        assert set(zip(flagged["Column"], flagged["First dataset"], flagged["Second dataset"])) == {
            ("x", "training", "test"), ("x", "validation", "test")}
        assert shifts["training and validation"]["x"] < 0.8
        assert r.rng_before[0] == r.rng_after[0] and np.array_equal(r.rng_before[1], r.rng_after[1])
        assert r.rng_before[2:] == r.rng_after[2:]
    images = os.listdir(run["binary"].config.images_dir)
    assert "shift_training_test_x.png" in images and "shift_validation_test_x.png" in images


def test_detect_shifts_scores_by_a_held_out_auc():
    rng = np.random.default_rng(0)
    first = pd.DataFrame({"x": np.zeros(50), "t": rng.choice(["a", "b"], 50), "s": pd.Series(["u"] * 50)})
    second = pd.DataFrame({"x": np.ones(50), "t": rng.choice(["a", "b"], 50), "s": pd.Series([None] * 50)})
    section = SimpleNamespace(_config=SimpleNamespace(hard_asserts=False))
    detect = ScikitDataInfo.detect_shifts
    logger = mock.Mock()
    result = detect(section, None, logger, first, second, None, "label")
    assert result["x"] == 1.0 and result["s"] == 1.0 and 0.2 < result["t"] < 0.8
    assert detect(section, "other", logger, first, second, None, "another") == result
    # a feature the second frame lacks, and a split without both datasets, are listed but not scored
    lacking = detect(section, None, logger, first, second[["x"]], ["x", "t"], "label")
    assert lacking["x"] == 1.0 and np.isnan(lacking["t"])
    one_row = detect(section, None, logger, first.iloc[:1], second.iloc[:0], ["x"], "label")
    assert np.isnan(one_row["x"]) and logger.warning.called
    (error,), _ = logger.error.call_args  # the error itself, as the only argument
    assert isinstance(error, ValueError)
    strict = SimpleNamespace(_config=SimpleNamespace(hard_asserts=True))
    with pytest.raises(ValueError):
        detect(strict, None, mock.Mock(), first.iloc[:1], second.iloc[:0], ["x"], "label")


def test_summaries_agree_with_pandas(run):
    r = run["binary"]
    train = r.frames["train"].assign(target=r.y["train"].to_numpy())
    summary = r.data._train_summary
    numeric = as_frame(summary["numeric_summary"]).set_index("name")
    assert list(numeric.index) == ["x", "n", "empty", "day"]
    assert list(numeric.columns) == ["min", "mean", "max", "std"]
    fmt = r.config.float_format.format
    for column in ("x", "n"):
        values = train[column]
        for stat in ("min", "mean", "max", "std"):
            value = getattr(values, stat)()
            shown = fmt(value) if isinstance(value, float) else str(value)
            assert numeric.loc[column, stat] == shown, (column, stat)
    assert (numeric.loc["empty"] == "").all()
    assert numeric.loc["day", "min"] == str(train["day"].min())
    categorical = as_frame(summary["categorical_summary"]).set_index("name")
    assert list(categorical.index) == ["color", "flag", "note", "cat", "target"]
    assert list(categorical.columns) == ["unique", "top", "freq of top value"]
    for column in categorical.index:
        counts = train[column].value_counts()
        assert categorical.loc[column, "unique"] == str(train[column].nunique())
        assert categorical.loc[column, "top"] == str(counts.index[0])
        assert categorical.loc[column, "freq of top value"] == str(counts.iloc[0])
    assert summary["data_head"]["col_labels"] == list(train.columns)
    assert as_frame(r.data._target_summary)["name"].tolist() == ["target"]
    assert as_frame(run["regression"].data._target_summary).columns.tolist() == ["name", "min", "mean", "max", "std"]


class HashInterrupted:
    """A value whose first hash is interrupted by `error` (as a Ctrl-C or a failed allocation may arrive there)."""

    def __init__(self, error):
        self.error = error

    def __hash__(self):
        error, self.error = self.error, None
        if error is not None:
            raise error
        return 0


# Only the TypeError of an unhashable value marks a column of containers; an interrupt on the way is never lost.
@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError])
def test_an_interrupt_while_looking_for_containers_reaches_the_caller(tmp_path, error):
    train = pd.DataFrame({"x": [1.0, 2.0, 3.0], "c": pd.Series([HashInterrupted(error()), "a", "b"], dtype=object)})
    features = SimpleNamespace(feature_names=lambda n: ["x"][:n])
    with pytest.raises(error):
        ScikitDataInfo(Config(images_dir=str(tmp_path)), None, mock.Mock(), train, pd.Series([0, 1, 0]), features,
                       None, None)


def test_missing_values_types_and_sizes(run):
    r = run["binary"]
    missing = as_frame(r.data._train_missing_df)
    train = r.frames["train"]
    expected = train.isna().sum().tolist() + [0]
    assert missing["Column"].tolist() == list(train.columns) + ["target"]
    assert missing["missing_count"].astype(int).tolist() == expected
    assert ScikitDataInfo.missing_count(None, "Test", r.config) == "Test data was not provided"
    assert ScikitDataInfo.missing_count(pd.DataFrame({"a": [1, 2]}), "Train", r.config) == 0
    types = as_frame(r.data._col_type_counts_df)
    counts = train.assign(target=r.y["train"].to_numpy()).dtypes.value_counts()
    assert types["type"].tolist() == [("string" if str(t) == "object" else str(t)) for t in counts.index]
    assert types["count"].astype(int).tolist() == counts.tolist()
    comparison = as_frame(r.data.get_data_comparison())
    assert comparison.values.tolist() == [["train", "300", str(train.shape[1] + 1)], ["validation", "100", "8"],
                                         ["test", "100", "8"]]
    assert r.data.train_ncols == train.shape[1] + 1 and r.data.target_name == "target"
    assert r.data._original_features() == list(train.columns)


def test_unseen_levels_of_categorical_columns_only(run):
    r = run["binary"]
    assert r.data.get_unseen_validation_categoricals() == {}
    unseen = r.data.get_unseen_test_categoricals()
    assert list(unseen) == ["color"]  # numbers and text new to test are no levels; missing values neither
    rows = as_frame(unseen["color"])
    assert rows.values.tolist() == [["purple", str((r.frames["test"]["color"] == "purple").sum())]]
    domains = ScikitDataInfo.get_domain_dict(pd.DataFrame({"a": ["3", "1", "3", None], "b": [1.0, 2.0, 1.0, 3.0]}))
    assert domains == {"a": ["3", "1"]}


@pytest.mark.parametrize(
    "dtype_text, expected",
    [("float64", "real"), ("object", "str"), ("int32", "int"), ("bool", "bool"), ("category", "category"),
     ("datetime64[ns]", "datetime[ns]")],
)
def test_column_type_names(dtype_text, expected):
    assert ScikitDataInfo.get_col_type(pd.Series([], dtype=dtype_text).dtype) == expected


def test_column_kinds_follow_the_dtype(run):
    frame = pd.DataFrame({"i": [1], "b": [True], "o": ["a"], "c": pd.Categorical(["a"]), "s": pd.array(["a"], "string"),
                          "d": pd.to_datetime(["2020-01-01"]), "f": [1.5]})
    section = run["binary"].data
    assert section.subset_colums(frame, "numeric") == ["i", "f"]
    assert section.subset_colums(frame, "categorical") == ["b", "o", "c", "s"]
    assert section.subset_colums(frame, "time") == ["d"] and section.subset_colums(frame, "uuid") == []
    stats = ScikitDataInfo.get_stats(frame.assign(m=np.nan, t=pd.Series([None], dtype=object)), logger=None)
    assert stats.columns.tolist() == ["name", "type", "min", "mean", "max", "std", "unique", "mode", "freq of mode"]
    empty_text = stats.set_index("name").loc["t"]
    assert empty_text["unique"] == 0 and empty_text["mode"] is None and empty_text["freq of mode"] == 0
    assert soraby.mode(pd.Series(["a", "b", "b"])) == "b" and soraby.freq_of_mode(pd.Series(["a", "b", "b"])) == 2


def test_target_is_added_by_position():
    x = pd.DataFrame({"a": [1, 2, 3]}, index=[10, 11, 12])
    y = pd.Series([7, 8, 9], name="y")
    added = ScikitDataInfo.add_target_to_dataset(x, y)
    assert added["y"].tolist() == [7, 8, 9] and list(x.columns) == ["a"]
    assert ScikitDataInfo.add_target_to_dataset(x, None) is x


def test_histograms_for_the_shift_charts():
    frame = pd.DataFrame({"v": np.r_[np.arange(10.0), np.nan], "c": list("abbcccddddd")})
    counts, edges = ScikitDataInfo.get_stats_data(frame, "v")
    np.testing.assert_array_equal(counts, np.ones(10))
    np.testing.assert_allclose(edges, np.linspace(0, 9, 11))
    counts, levels = ScikitDataInfo.get_stats_data(frame, "c")
    assert list(levels) == ["a", "b", "c", "d"] and list(counts) == [1, 2, 3, 5]
