"""The Orvo-3 feature-importance chapter: the ranking (native importance and Shapley values) on
stand-in models, checked against a ranking computed here from the models' raw importances and
contributions; the condensed table, the bar chart and the feature histograms."""
import functools
import os

import numpy as np
import pandas as pd
import pytest
from matplotlib.patches import Rectangle

from orvo_vellix.base.enums import ProblemType
from orvo_vellix.orvo3 import corvin
from orvo_vellix.utils import kestrin
from orvo_vellix.utils import utils as vutils
from date_ticks import DATE_SPANS, assert_readable_date_labels
from recording import Recorder, section_config

make_config = functools.partial(section_config, problem_type=ProblemType.BINARY, response="label",
                                default_metric="auc", frames=[])

FI = corvin.Orvo3FeatureImportance
FEATURES = ["x1", "x2", "color", "when", "empty"]
NATIVE = ["Feature", "Native Importance", "Scaled Native Importance"]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    n = 200
    x1, x2 = rng.normal(size=n), rng.uniform(0, 10, n)
    color = rng.choice(["red", "green", "blue"], n)
    logit = 1.5 * x1 - 0.4 * (x2 - 5) + np.where(color == "red", 1.0, 0.0)
    return pd.DataFrame({
        "x1": x1,
        "x2": x2,
        "color": color,
        "when": pd.Timestamp("2022-01-01") + pd.to_timedelta(rng.integers(0, 700, n), unit="D"),
        "empty": np.nan,
        "label": np.where(rng.random(n) < 1 / (1 + np.exp(-logit)), "yes", "no"),
        "grade": rng.choice(["a", "b", "c"], n),
    })


@pytest.fixture(scope="module")
def frames(orvo_cluster, data):
    return {"train": orvo_cluster.OrvoFrame(data.iloc[:150], destination_frame="fi_train"),
            "mli": orvo_cluster.OrvoFrame(data.iloc[150:], destination_frame="fi_mli")}


@pytest.fixture(scope="module")
def models(orvo_cluster, frames):
    from orvo.estimators import (OrvoGeneralizedLinearEstimator, OrvoGradientBoostingEstimator,
                                 OrvoStackedEnsembleEstimator)

    train = frames["train"]
    cv = dict(nfolds=3, keep_cross_validation_predictions=True, seed=1)
    gbm = OrvoGradientBoostingEstimator(ntrees=10, max_depth=3, model_id="fi_gbm", **cv).train(
        x=FEATURES, y="label", training_frame=train)
    glm = OrvoGeneralizedLinearEstimator(model_id="fi_glm", **cv).train(
        x=["x1", "x2", "color", "when"], y="label", training_frame=train)
    multi = OrvoGradientBoostingEstimator(ntrees=5, max_depth=2, seed=1, model_id="fi_multi").train(
        x=FEATURES, y="grade", training_frame=train)
    stacked = OrvoStackedEnsembleEstimator(base_models=[gbm, glm], model_id="fi_se").train(
        y="label", training_frame=train)
    return {"gbm": gbm, "glm": glm, "multi": multi, "stacked": stacked}


# ---- the ranking computed independently -----------------------------------------------------------
def native_table(model):
    raw = model.varimp(use_pandas=True)
    return pd.DataFrame({"Feature": raw.iloc[:, 0], "Native Importance": raw.iloc[:, 1],
                         "Scaled Native Importance": raw.iloc[:, 2]})


def shapley_table(model, frame):
    contributions = model.predict_contributions(frame)
    means = contributions.as_data_frame().abs().mean().drop("BiasTerm")
    import orvo

    orvo.remove(contributions)
    table = pd.DataFrame({"Shapley": means, "Relative Shapley": means / means.max()})
    return table.rename_axis("Feature")


def expected_ranking(model, frame):
    """The native table, joined with the Shapley table when every row gets a value."""
    native = native_table(model)
    joined = native.merge(shapley_table(model, frame), how="left", left_on="Feature", right_index=True)
    return native if joined["Relative Shapley"].isna().any() else joined.reset_index(drop=True)


class Counting:
    """A model wrapper that counts `varimp` and `predict_contributions` calls."""

    def __init__(self, model, varimp=None, contributions=None):
        self._model, self._varimp, self._contributions = model, varimp, contributions
        self.calls = {"varimp": 0, "predict_contributions": 0}

    def __getattr__(self, name):
        return getattr(self._model, name)

    def varimp(self, use_pandas=False):
        self.calls["varimp"] += 1
        return self._varimp() if self._varimp else self._model.varimp(use_pandas=use_pandas)

    def predict_contributions(self, frame):
        self.calls["predict_contributions"] += 1
        return self._contributions(frame) if self._contributions else self._model.predict_contributions(frame)


class NoMetalearner(Counting):
    def __getattr__(self, name):
        if name == "metalearner":
            raise AttributeError(name)
        return getattr(self._model, name)


# ---- ranking --------------------------------------------------------------------------------------
@pytest.mark.parametrize(
    "kind, problem_type, use_shapley, mli, with_shapley",
    [
        ("gbm", ProblemType.BINARY, True, False, True),
        ("gbm", ProblemType.BINARY, True, True, True),  # contributions of the mli frame
        ("gbm", ProblemType.BINARY, False, False, False),
        ("glm", ProblemType.BINARY, True, False, False),  # "color.red" has no contribution of its own
        ("multi", ProblemType.MULTINOMIAL, True, False, False),
    ],
)
def test_ranking_matches_the_models_importance_and_contributions(
        orvo_cluster, frames, models, kind, problem_type, use_shapley, mli, with_shapley):
    model = Counting(models[kind])
    before = orvo_cluster.keyed_frames()
    config = make_config(problem_type=problem_type, use_shapley=use_shapley,
                         mli_frame=frames["mli"] if mli else None)
    logger = Recorder()
    section = FI(model, config, frames["train"], orvo_cluster, logger)

    table = section._feature_importance
    frame = frames["mli"] if mli else frames["train"]
    expected = expected_ranking(models[kind], frame) if use_shapley and kind != "multi" else native_table(models[kind])
    pd.testing.assert_frame_equal(table, expected)
    assert list(table.columns) == NATIVE + (["Shapley", "Relative Shapley"] if with_shapley else [])
    assert section._has_shapley() is with_shapley
    assert model.calls["predict_contributions"] == (1 if use_shapley and kind != "multi" else 0)
    assert logger.warnings == []
    assert section._feature_importance is table and model.calls["varimp"] == 1  # kept
    assert orvo_cluster.keyed_frames() == before


def test_multinomial_problem_never_reads_use_shapley(orvo_cluster, frames, models):
    class Settings:
        runtime = {"problem_type": ProblemType.MULTINOMIAL}

        @property
        def use_shapley(self):
            raise AssertionError("use_shapley was read")

    section = FI(models["multi"], Settings(), frames["train"], orvo_cluster, Recorder())
    assert list(section._feature_importance.columns) == NATIVE


def test_shapley_table_drops_only_the_bias_row_and_sorts_by_relative_value(orvo_cluster, frames, models):
    section = FI(models["gbm"], make_config(), frames["train"], orvo_cluster, Recorder())
    table = section.get_shap_feature_importance()
    expected = shapley_table(models["gbm"], frames["train"]).sort_values("Relative Shapley", ascending=False,
                                                                         kind="stable")
    pd.testing.assert_frame_equal(table, expected)
    assert set(table.index) == set(FEATURES)


def test_stacked_ensemble_ranks_the_metalearners_inputs_without_shapley(orvo_cluster, frames, models):
    section = FI(models["stacked"], make_config(use_shapley=True), frames["train"], orvo_cluster, Recorder())
    metalearner = orvo_cluster.get_model(models["stacked"].metalearner()["name"])
    pd.testing.assert_frame_equal(section._feature_importance, native_table(metalearner))
    assert section.feature_names(3) == []  # base-model names are no original features


def test_stacked_ensemble_without_client_or_importance_gives_none_uncached(orvo_cluster, frames, models):
    logger = Recorder()
    section = FI(models["stacked"], make_config(), frames["train"], None, logger)
    assert section._feature_importance is None and section._feature_importance is None
    assert logger.warnings == ["Unable to generate variable importance for this stacked ensemble's metalearner"] * 2

    class Client:  # the metalearner has no importance either
        def get_model(self, name):
            return Counting(orvo_cluster.get_model(name), varimp=lambda: None)

    logger = Recorder()
    section = FI(models["stacked"], make_config(hist_features=3), frames["train"], Client(), logger)
    assert section._feature_importance is None and section._ftr_imp_cached is None
    assert section.feature_names() == [] and section.hist_features() == []
    assert logger.warnings == []


def test_model_without_importance_is_asked_again_on_every_read(orvo_cluster, frames, models):
    model = NoMetalearner(models["gbm"], varimp=lambda: None)
    section = FI(model, make_config(), frames["train"], orvo_cluster, Recorder())
    assert section._feature_importance is None and section._feature_importance is None
    assert model.calls["varimp"] == 2


def failing_mean(orvo_cluster):
    """Contributions whose absolute frame fails to average: a server error after both frames exist."""

    def contributions(model, frame):
        made = model.predict_contributions(frame)
        real_abs = made.abs

        def abs_():
            absolute = real_abs()
            absolute.mean = lambda: (_ for _ in ()).throw(orvo_cluster.OrvoResponseError("mean refused"))
            return absolute

        made.abs = abs_
        return made

    return contributions


def without_bias(orvo_cluster, model, frame):
    made = model.predict_contributions(frame)
    part = made[["x1", "x2"]]
    orvo_cluster.remove(made)
    return part


@pytest.mark.parametrize(
    "contributions, message",
    [
        (lambda orvo_cluster: lambda model, frame: model.predict_contributions(frame), None),  # multinomial refusal
        (failing_mean, "mean refused"),
        (lambda orvo_cluster: lambda model, frame: without_bias(orvo_cluster, model, frame), "keyerror"),
    ],
)
def test_failed_shapley_values_keep_the_native_ranking_and_leave_no_frame(
        orvo_cluster, frames, models, contributions, message):
    kind = "multi" if message is None else "gbm"
    base = models[kind]
    produce = contributions(orvo_cluster)
    model = Counting(base, contributions=lambda frame: produce(base, frame))
    before = orvo_cluster.keyed_frames()
    logger = Recorder()
    section = FI(model, make_config(use_shapley=True), frames["train"], orvo_cluster, logger)

    pd.testing.assert_frame_equal(section._feature_importance, native_table(base))
    section._feature_importance
    assert model.calls == {"varimp": 1, "predict_contributions": 1}
    if message is None:
        message = "Calculating contributions is currently not supported for multinomial models."
    elif message == "keyerror":  # no server message: the error's own text
        try:
            pd.DataFrame({"Feature": ["x1", "x2"], "Shapley": [1.0, 2.0]}).set_index("Feature").drop("BiasTerm")
        except KeyError as error:
            message = str(error)
    assert logger.warnings == ["Could not generate Shapley values: '{}'".format(message)]
    assert orvo_cluster.keyed_frames() == before


def test_all_zero_contributions_keep_the_native_ranking_silently(orvo_cluster, frames, models):
    def zeros(frame):
        made = models["gbm"].predict_contributions(frame)
        zero = made * 0
        orvo_cluster.remove(made)
        return zero

    model = Counting(models["gbm"], contributions=zeros)
    logger = Recorder()
    section = FI(model, make_config(use_shapley=True), frames["train"], orvo_cluster, logger)
    pd.testing.assert_frame_equal(section._feature_importance, native_table(models["gbm"]))
    assert logger.warnings == []


# ---- names and the condensed table, on a fixed ranking ----------------------------------------------
class Fixed(FI):
    """The section over a fixed ranking, the way a derived section replaces the hooks."""

    def __init__(self, table, originals, config, logger=None):
        super().__init__(None, config, None, None, logger or Recorder())
        self.table, self.originals = table, originals

    @property
    def _feature_importance(self):
        return self.table

    @property
    def original_features(self):
        return self.originals


RANKING = pd.DataFrame({
    "Feature": ["a", "b", "c.x", "d", "Others", "c.y", "e"],
    "Native Importance": [40.0, 30.0, 20.0, 10.0, 5.0, 4.0, 1.0],
    "Scaled Native Importance": [1.0, 0.75, 0.5, 0.25, 0.125, 0.1, 0.025],
    "Shapley": [0.2, 0.6, 0.3, 0.1, 0.05, 0.5, 0.01],
    "Relative Shapley": [1 / 3, 1.0, 0.5, 1 / 6, 1 / 12, 5 / 6, 1 / 60],
})


def independent_subset(table, top_n, minimum, ranking):
    """The leading rows by `ranking` and one row summing up the rest; then only the rows whose scaled
    native importance exceeds `minimum`, the aggregate row included."""
    ordered = table.sort_values(ranking, ascending=False, kind="stable").reset_index(drop=True)
    if top_n is not None and top_n < len(ordered):
        label = "Others_1" if "Others" in set(table["Feature"]) else "Others"
        rest = ordered.iloc[top_n:]
        others = rest.drop(columns="Feature").sum().to_frame().T.assign(Feature=label)
        ordered = pd.concat([ordered.iloc[:top_n], others[table.columns]], ignore_index=True)
    return ordered[ordered["Scaled Native Importance"] > minimum].reset_index(drop=True)


ZEROS = pd.DataFrame({"Feature": ["p", "q", "r", "s"], "Native Importance": [10.0, 5.0, 0.0, 0.0],
                      "Scaled Native Importance": [1.0, 0.5, 0.0, 0.0]})


@pytest.mark.parametrize(
    "table, top_n, minimum, shown, summed",
    [
        (RANKING[NATIVE], 3, 0.0, ["a", "b", "c.x", "Others_1"], ["d", "Others", "c.y", "e"]),
        (RANKING[NATIVE], None, 0.0, list(RANKING["Feature"]), None),
        # "d" equals the minimum and the rest sums up to 0.125: both are left out
        (RANKING[NATIVE], 4, 0.25, ["a", "b", "c.x"], None),
        (RANKING[NATIVE], 10, 0.2, ["a", "b", "c.x", "d"], None),
        (RANKING[NATIVE], 0, 0.0, ["Others_1"], list(RANKING["Feature"])),
        # ranked by "Relative Shapley", filtered by "Scaled Native Importance" ("c.y" has 0.1)
        (RANKING, 3, 0.0, ["b", "c.y", "c.x", "Others_1"], ["a", "d", "Others", "e"]),
        (RANKING, 10, 0.4, ["b", "c.x", "a"], None),
        # features without importance leave neither a row nor an aggregate row of zeros
        (ZEROS, 2, 0.0, ["p", "q"], None),
        (ZEROS, 10, 0.0, ["p", "q"], None),
    ],
)
def test_subset_keeps_the_leading_rows_and_the_aggregate_only_above_the_minimum(table, top_n, minimum, shown,
                                                                              summed):
    section = Fixed(table, ["a", "b", "c", "d", "e", "p", "q", "r", "s"],
                    make_config(min_relative_importance=minimum))
    subset = section._subset_feature_importance(top_n)
    assert subset.columns.tolist() == table.columns.tolist()
    assert subset["Feature"].tolist() == shown
    numeric = [c for c in table.columns if c != "Feature"]
    rows = table.set_index("Feature")[numeric]
    named = shown if summed is None else shown[:-1]
    expected = [rows.loc[name].tolist() for name in named]
    if summed is not None:
        expected.append(rows.loc[summed].sum().tolist())
    expected = np.array(expected, dtype=float).reshape(-1, len(numeric))
    np.testing.assert_allclose(subset[numeric].to_numpy(dtype=float), expected)
    with pytest.raises(TypeError):
        section._subset_feature_importance()


@pytest.mark.parametrize(
    "setting, expected, warned",
    [
        (2, ["a", "b"], False),
        (["e", "zz", "a", "e"], ["e", "a", "e"], False),
        ("all", ["a", "b", "c", "d", "e", "f"], False),
        ("All", ["a", "b", "c", "d", "e"], True),
        (2.0, ["a", "b", "c", "d", "e"], True),
        (None, ["a", "b", "c", "d", "e"], True),
        (True, ["a", "b", "c", "d", "e"], True),
        (("a",), ["a", "b", "c", "d", "e"], True),
    ],
)
def test_hist_features_reads_count_list_or_all_and_falls_back_to_the_top_ten(setting, expected, warned):
    logger = Recorder()
    section = Fixed(RANKING[NATIVE], ["a", "b", "c", "d", "e", "f"], make_config(hist_features=setting), logger)
    assert section.hist_features() == expected
    message = "Unable to read `hist_features` configuration parameter, using default `hist_features` value (10) instead."
    assert logger.warnings == ([message] if warned else [])


def test_feature_names_rank_original_features_by_scaled_native_importance():
    section = Fixed(RANKING, ["a", "b", "c", "d", "e"], make_config(plot_num_features=4))
    # native order a, b, c.x (-> c), d, Others (no original), c.y (c taken), e
    assert section.feature_names() == ["a", "b", "c", "d"]
    assert section.feature_names(2) == ["a", "b"] and section.feature_names(top_n=10) == ["a", "b", "c", "d", "e"]
    assert Fixed(RANKING, ["zz"], make_config()).feature_names(3) == []


def test_original_features_come_from_the_model_and_frame(orvo_cluster, frames, models):
    section = FI(models["gbm"], make_config(plot_num_features=7), frames["train"], orvo_cluster, Recorder())
    assert section.original_features == FEATURES and section._original_features == 5
    assert section._top_n == 7
    expected = native_table(models["gbm"]).sort_values("Scaled Native Importance", ascending=False,
                                                       kind="stable")["Feature"].tolist()
    assert section.feature_names(3) == expected[:3]


def test_constant_members():
    section = Fixed(RANKING, [], make_config())
    assert section.get_num_original_features_used() == 0
    assert section.get_num_transformed_features_used() == 0
    assert section.get_num_transformed_features_survived() == 0
    assert section.get_transformation_category() is None
    assert section.get_transformation_category(string="x", nrows=3) is None


# ---- table and chart ------------------------------------------------------------------------------
def test_formatted_table_shows_the_condensed_ranking_without_its_position_index():
    section = Fixed(RANKING[NATIVE], ["a"], make_config(num_features=2, min_relative_importance=0.0))
    value = section.get_feature_importance_formatted()
    assert value.columns == NATIVE and value.table_name == "table_feature_importance"
    assert [row[0] for row in value.rows] == ["a", "b", "Others_1"]
    assert float(value.rows[2][1]) == pytest.approx(RANKING["Native Importance"].iloc[2:].sum())


@pytest.mark.usefixtures("no_figure_left_open")
def test_table_and_chart_of_a_model_with_shapley_values(tmp_path, orvo_cluster, frames, models, saved):
    config = make_config(tmp_path, use_shapley=True, num_features=3, plot_num_features=2,
                         min_relative_importance=0.05)
    section = FI(models["gbm"], config, frames["train"], orvo_cluster, Recorder())
    ranking = expected_ranking(models["gbm"], frames["train"])
    table = section.get_feature_importance_formatted()
    expected = independent_subset(ranking, 3, 0.05, "Relative Shapley")
    assert [row[0] for row in table.rows] == expected["Feature"].tolist()
    np.testing.assert_allclose([float(row[4]) for row in table.rows], expected["Relative Shapley"], atol=1e-4)

    chart = section.get_feature_importance_plot()
    ax = saved[-1].fig.axes[0]
    shown = independent_subset(ranking, 2, 0.05, "Relative Shapley")
    assert chart.path == str(tmp_path / "final_feature_importance_all.png")
    assert [t.get_text() for t in ax.get_yticklabels()] == shown["Feature"].tolist()
    np.testing.assert_allclose([p.get_width() for p in ax.containers[0]], shown["Relative Shapley"])


def test_without_importance_the_table_says_so_and_no_chart_is_drawn(tmp_path, orvo_cluster, frames, models):
    section = FI(NoMetalearner(models["gbm"], varimp=lambda: None), make_config(tmp_path), frames["train"],
                 orvo_cluster, Recorder())
    value = section.get_feature_importance_formatted()
    assert value.columns == ["Model Type: gbm"] and value.rows == [["Feature Importance is Unavailable"]]
    assert section.get_plot() == "" and section.get_original_feature_importance_plot() == ""
    assert os.listdir(tmp_path) == []


@pytest.mark.usefixtures("no_figure_left_open")
@pytest.mark.parametrize("columns", [NATIVE, list(RANKING.columns)])
def test_chart_draws_every_row_of_the_subset_in_table_order(tmp_path, saved, columns):
    table = RANKING[columns]
    config = make_config(tmp_path, plot_num_features=3, min_relative_importance=0.0)
    section = Fixed(table, ["a"], config)
    value = section.get_original_feature_importance_plot()
    assert value.path == str(tmp_path / "final_feature_importance_all.png") and os.path.exists(value.path)
    assert section.get_feature_importance_plot().path == value.path

    shapley = "Relative Shapley" in columns
    subset = independent_subset(table, 3, 0.0, "Relative Shapley" if shapley else "Scaled Native Importance")
    ax = saved[-1].fig.axes[0]
    assert [t.get_text() for t in ax.get_yticklabels()] == subset["Feature"].tolist()
    assert ax.get_xlabel() == "Scaled Native Importance"
    containers = ax.containers
    assert [c.get_label() for c in containers] == (
        ["Relative Shapley", "Scaled Native Importance"] if shapley else ["Scaled Native Importance"])
    bars = [p.get_width() for p in containers[0] if isinstance(p, Rectangle)]
    np.testing.assert_allclose(bars, subset["Relative Shapley" if shapley else "Scaled Native Importance"])
    if shapley:
        assert all(p.get_alpha() == 0.2 for p in containers[1])
        assert ax.get_legend() is not None


def test_a_failing_chart_is_reported_and_leaves_the_empty_value(tmp_path, monkeypatch):
    def broken(**kwargs):
        raise RuntimeError("no canvas")

    monkeypatch.setattr(kestrin, "feature_importance_plot", broken)
    logger = Recorder()
    section = Fixed(RANKING[NATIVE], ["a"], make_config(tmp_path), logger)
    assert section.get_plot() == ""
    assert len(logger.errors) == 1 and "no canvas" in logger.errors[0]
    section._config.hard_asserts = True
    with pytest.raises(RuntimeError, match="no canvas"):
        section.get_plot()


# ---- histograms -----------------------------------------------------------------------------------
@pytest.fixture
def spy_histogram(monkeypatch):
    calls = []
    real = kestrin.plot_histogram

    def spy(**kwargs):
        calls.append(kwargs)
        if kwargs["x"].columns[0] in spy.fail:
            raise ValueError("cannot draw {}".format(kwargs["x"].columns[0]))
        return real(**kwargs)

    spy.fail = set()
    monkeypatch.setattr(kestrin, "plot_histogram", spy)
    return spy, calls


@pytest.mark.usefixtures("no_figure_left_open")
def test_histograms_of_numeric_categorical_date_and_empty_features(tmp_path, orvo_cluster, frames, models, spy_histogram):
    spy, calls = spy_histogram
    before = orvo_cluster.keyed_frames()
    config = make_config(tmp_path, hist_features=["x1", "color", "when", "empty"])
    section = FI(models["gbm"], config, frames["train"], orvo_cluster, Recorder())
    images = section.histogram_plots(width=60)

    assert list(images) == ["x1", "color", "when", "empty"]
    for name, image in images.items():
        assert image.path == str(tmp_path / (vutils.custom_strip(name) + "_hist.png")) and image.width == 60
        assert os.path.exists(image.path)
    assert [c["is_date"] for c in calls] == [False, False, True, False]
    assert all(c["orvo"] is orvo_cluster and c["set_font_size"] == 22 and c["subplot"] == (1, 1, 1) for c in calls)
    assert orvo_cluster.keyed_frames() == before

    target = section.histogram_plots(target=True)
    assert list(target) == ["label"]
    assert FI(models["gbm"], config, None, orvo_cluster, Recorder()).histogram_plots() == {}


@pytest.mark.usefixtures("no_figure_left_open")
@pytest.mark.parametrize("tz", [None, "Europe/Berlin"], ids=["naive", "zoned"])
@pytest.mark.parametrize("span", list(DATE_SPANS))
def test_a_date_histogram_is_labelled_apart_at_the_chapters_font_size(tmp_path, orvo_cluster, models, saved, span,
                                                                      tz):
    when = DATE_SPANS[span](tz)
    frame = orvo_cluster.OrvoFrame(pd.DataFrame({"when": when}))
    config = make_config(tmp_path, hist_features=["when"])
    logger = Recorder()
    images = FI(models["gbm"], config, frame, orvo_cluster, logger).histogram_plots()
    orvo_cluster.remove(frame)
    assert logger.errors == [] and os.path.exists(images["when"].path)
    fig = saved[-1].fig
    (ax,) = fig.axes
    assert sum(p.get_height() for p in ax.patches) == when.notna().sum()
    # the cluster keeps instants without a time zone: they are labelled in UTC
    assert_readable_date_labels(fig, ax, None)


def test_one_failing_histogram_is_reported_and_the_others_are_drawn(tmp_path, orvo_cluster, frames, models, spy_histogram):
    spy, _ = spy_histogram
    spy.fail = {"color"}
    logger = Recorder()
    config = make_config(tmp_path, hist_features=["x1", "color", "x2"])
    section = FI(models["gbm"], config, frames["train"], orvo_cluster, logger)
    images = section.histogram_plots()
    assert list(images) == ["x1", "color", "x2"] and images["color"] == ""
    assert os.path.exists(images["x1"].path) and os.path.exists(images["x2"].path)
    assert len(logger.errors) == 1 and "color" in logger.errors[0] and "cannot draw color" in logger.errors[0]
    config.hard_asserts = True
    with pytest.raises(ValueError, match="cannot draw color"):
        section.histogram_plots()


def test_histogram_file_names_stay_apart_for_names_that_strip_alike(tmp_path, orvo_cluster, spy_histogram):
    from orvo.estimators import OrvoGradientBoostingEstimator

    pdf = pd.DataFrame({"a b": np.arange(30.0), "a/b": np.arange(30.0) % 7, "y": np.arange(30.0) % 3})
    frame = orvo_cluster.OrvoFrame(pdf, destination_frame="fi_names")
    model = OrvoGradientBoostingEstimator(ntrees=3, seed=1, model_id="fi_names_gbm").train(
        x=["a b", "a/b"], y="y", training_frame=frame)
    images = FI(model, make_config(tmp_path, hist_features="all"), frame, orvo_cluster, Recorder()).histogram_plots()
    assert len({image.path for image in images.values()}) == 2
    assert all(os.path.exists(image.path) for image in images.values())
