"""Partial dependence and ICE of tree models by one walk per row and tree, checked against
scikit-learn's brute-force partial dependence on the same grid: every supported model kind, two and
more classes and regression, missing values, categorical and integer features, pipelines (a feature
they drop included); and the requests the walk leaves to scikit-learn."""
import numpy as np
import pandas as pd
import pytest
from sklearn.compose import make_column_transformer
from sklearn.decomposition import PCA
from sklearn.ensemble import (ExtraTreesClassifier, ExtraTreesRegressor, GradientBoostingClassifier,
                              GradientBoostingRegressor, HistGradientBoostingClassifier,
                              HistGradientBoostingRegressor, RandomForestClassifier, RandomForestRegressor)
from sklearn.impute import SimpleImputer
from sklearn.inspection import partial_dependence
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, OrdinalEncoder, StandardScaler
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from orvo_vellix.scikit import tree_dependence

pytestmark = pytest.mark.usefixtures("one_thread")

NUMERIC = ["x1", "x2", "count", "flag"]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    n = 160
    frame = pd.DataFrame({
        "x1": rng.normal(size=n),
        "x2": rng.uniform(-2, 2, n),
        "count": rng.integers(0, 7, n),
        "flag": rng.random(n) < 0.4,
        "color": rng.choice(["red", "green", "blue", "grey"], n),
        "shade": pd.Categorical(rng.choice(["light", "dark", "mid"], n)),
    })
    score = frame["x1"] - 0.5 * frame["x2"] ** 2 + 0.3 * frame["count"] + frame["flag"] + \
        (frame["color"] == "red") + rng.normal(scale=0.4, size=n)
    holes = frame.copy()
    holes.loc[rng.random(n) < 0.15, "x1"] = np.nan
    holes.loc[rng.random(n) < 0.1, "color"] = np.nan
    two = (score > score.median()).astype(int)
    three = np.digitize(score, np.quantile(score, [0.33, 0.66]))
    return {"complete": frame, "holes": holes, "two": two, "three": pd.Series(three), "score": score}


def numeric(frame):
    return frame[NUMERIC]


def onehot():
    numbers = make_pipeline(SimpleImputer(), StandardScaler())
    return make_column_transformer((OneHotEncoder(handle_unknown="ignore"), ["color"]),
                                   (numbers, ["x1", "x2", "count"]))  # drops flag and shade


def ordinal():
    return make_column_transformer((OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=np.nan,
                                                   encoded_missing_value=np.nan), ["color"]),
                                   remainder="passthrough")


# name: (estimator, frame, label, frame columns it takes)
CASES = {
    "tree, two classes": (lambda: DecisionTreeClassifier(max_depth=6, random_state=0), "holes", "two", numeric),
    "tree, regression": (lambda: DecisionTreeRegressor(max_depth=6, random_state=0), "holes", "score", numeric),
    "forest, two classes": (lambda: RandomForestClassifier(n_estimators=12, max_depth=6, random_state=0),
                            "holes", "two", numeric),
    "forest, three classes": (lambda: RandomForestClassifier(n_estimators=12, random_state=0),
                              "holes", "three", numeric),
    "forest, regression": (lambda: RandomForestRegressor(n_estimators=12, max_depth=6, random_state=0),
                           "holes", "score", numeric),
    "extra trees, two classes": (lambda: ExtraTreesClassifier(n_estimators=12, max_depth=6, random_state=0),
                                 "holes", "two", numeric),
    "extra trees, regression": (lambda: ExtraTreesRegressor(n_estimators=12, random_state=0),
                                "holes", "score", numeric),
    "boosting, two classes": (lambda: GradientBoostingClassifier(n_estimators=25, random_state=0),
                              "complete", "two", numeric),
    "boosting, exponential": (lambda: GradientBoostingClassifier(loss="exponential", n_estimators=25,
                                                                 random_state=0), "complete", "two", numeric),
    "boosting, three classes": (lambda: GradientBoostingClassifier(n_estimators=15, random_state=0),
                                "complete", "three", numeric),
    "boosting, regression": (lambda: GradientBoostingRegressor(n_estimators=25, subsample=0.7, random_state=0),
                             "complete", "score", numeric),
    "histogram, two classes": (lambda: HistGradientBoostingClassifier(max_iter=25, random_state=0),
                               "holes", "two", lambda f: f.drop(columns="color")),
    "histogram, three classes": (lambda: HistGradientBoostingClassifier(max_iter=15, random_state=0),
                                 "holes", "three", lambda f: f.drop(columns="color")),
    "histogram, regression": (lambda: HistGradientBoostingRegressor(max_iter=25, random_state=0),
                              "holes", "score", lambda f: f.drop(columns="color")),
    "histogram, poisson": (lambda: HistGradientBoostingRegressor(loss="poisson", max_iter=25, random_state=0),
                           "holes", "positive", lambda f: f.drop(columns="color")),
    "pipeline, one-hot and scaled": (lambda: make_pipeline(onehot(), RandomForestClassifier(
        n_estimators=10, max_depth=6, random_state=0)), "holes", "two", lambda f: f),
    "pipeline, ordinal codes as categories": (lambda: make_pipeline(ordinal(), HistGradientBoostingClassifier(
        max_iter=20, categorical_features=[0], random_state=0)), "holes", "two", lambda f: f.drop(columns="shade")),
    "pipeline, boosting": (lambda: make_pipeline(onehot(), GradientBoostingRegressor(
        n_estimators=20, random_state=0)), "holes", "score", lambda f: f),
}


@pytest.fixture(scope="module")
def fitted(data):
    labels = dict(data, positive=np.exp(data["score"] / 3))
    out = {}
    for name, (make, frame_name, label, columns) in CASES.items():
        frame = columns(data[frame_name])
        out[name] = (make().fit(frame, labels[label]), frame)
    return out


def grid_of(column):
    values = np.unique(column.dropna().to_numpy())
    return values if len(values) < 10 else np.linspace(values[0], values[-1], 10)


def request(model, frame, feature):
    position = frame.columns.get_loc(feature)
    floats = frame.astype({feature: "float64"}) if frame[feature].dtype.kind in "iu" else frame
    return model, floats, position, grid_of(frame[feature])


def brute(model, frame, position, grid, kind):
    return partial_dependence(model, frame, [position], percentiles=(0, 1), custom_values={position: grid},
                              method="brute", kind=kind, grid_resolution=11)


def features_of(name):
    columns = CASES[name][3](pd.DataFrame(columns=NUMERIC + ["color", "shade"])).columns
    return list(columns)


@pytest.mark.parametrize("name, feature", [(n, f) for n in CASES for f in features_of(n)])
def test_pd_and_ice_equal_the_brute_method(fitted, name, feature):
    model, frame = fitted[name]
    model, floats, position, grid = request(model, frame, feature)

    walked = tree_dependence.average(model, floats, position, grid, features=[position], grid_resolution=11)
    assert walked is not None, "left to scikit-learn"
    expected = brute(model, floats, position, grid, "average")
    np.testing.assert_array_equal(walked[1], expected["grid_values"][0])
    np.testing.assert_allclose(walked[0], expected["average"][0], rtol=0, atol=1e-12)

    rows = floats.iloc[[3, 0, 17, 42, 99, 150, 7]]   # missing values among them
    curves = tree_dependence.individual(model, rows, position, grid, features=[position], grid_resolution=11)
    np.testing.assert_allclose(curves, brute(model, rows, position, grid, "individual")["individual"][0],
                               rtol=0, atol=1e-12)


# Codes 0 to 3 seen in fitting, 4 and 6 never seen.
UNSEEN_GRID = np.array([0.0, 1.0, 2.0, 3.0, 4.0, 6.0])


def walk_equals_brute(model, frame, position, grid):
    """The walk's partial dependence over `frame` and ICE curves of some of its rows (codes unseen in
    fitting among them) equal the brute method's."""
    rows = frame.iloc[[0, 3, 6, 1, 9, 2]]
    walked, _ = tree_dependence.average(model, frame, position, grid, features=[position], grid_resolution=11)
    np.testing.assert_allclose(walked, brute(model, frame, position, grid, "average")["average"][0],
                               rtol=0, atol=1e-12)
    curves = tree_dependence.individual(model, rows, position, grid, features=[position], grid_resolution=11)
    np.testing.assert_allclose(curves, brute(model, rows, position, grid, "individual")["individual"][0],
                               rtol=0, atol=1e-12)


@pytest.mark.parametrize("make", [
    lambda: HistGradientBoostingClassifier(max_iter=20, categorical_features=["code"], random_state=0),
    lambda: HistGradientBoostingRegressor(max_iter=20, categorical_features=["code"], random_state=0),
], ids=["two classes", "regression"])
def test_categories_unseen_in_fitting_take_the_side_of_missing_values(data, make):
    frame = numeric(data["complete"]).drop(columns="flag").assign(code=data["complete"]["color"].map(
        {"red": 0.0, "green": 1.0, "blue": 2.0, "grey": 3.0}))
    frame.loc[frame.index[::9], "code"] = np.nan   # missing values in fitting: they get a side of their own
    label = data["two"] if isinstance(make(), HistGradientBoostingClassifier) else data["score"]
    model = make().fit(frame, label)
    # rows with codes never seen in fitting (4 to 6), and a grid of codes that holds them too
    unseen = frame.copy()
    unseen.loc[unseen.index[::3], "code"] = 4.0 + np.arange(len(unseen.index[::3])) % 3
    for feature, grid in (("x1", grid_of(unseen["x1"])), ("code", UNSEEN_GRID)):
        walk_equals_brute(model, unseen, unseen.columns.get_loc(feature), grid)


@pytest.mark.parametrize("make", [
    lambda: HistGradientBoostingClassifier(max_iter=20, categorical_features=[0], random_state=0),
    lambda: HistGradientBoostingRegressor(max_iter=20, categorical_features=[0], random_state=0),
], ids=["two classes", "regression"])
def test_categories_unseen_in_fitting_met_by_the_walk_itself_take_the_side_of_missing_values(data, make):
    """The model's own encoding makes unseen codes missing before the trees see them; a model that hands
    its codes to the trees as they are (codes 0 to 3 in fitting, which the encoding keeps as they are)
    makes the walk meet codes 4 to 6 itself, and scikit-learn's prediction sends them the way of missing
    values."""
    frame = numeric(data["complete"]).drop(columns="flag")
    codes = data["complete"]["color"].map({"red": 0.0, "green": 1.0, "blue": 2.0, "grey": 3.0}).to_numpy()
    codes[::9] = np.nan   # missing values in fitting: they get a side of their own
    array = np.column_stack([codes, frame.to_numpy(dtype=float)])
    label = data["two"] if isinstance(make(), HistGradientBoostingClassifier) else data["score"]
    model = make().fit(array, label)
    encoded = model.predict(array)
    model._preprocessor = None   # the codes reach the trees unchanged
    np.testing.assert_array_equal(model.predict(array), encoded)
    unseen = pd.DataFrame(array)
    unseen.iloc[::3, 0] = 4.0 + np.arange(len(unseen.index[::3])) % 3
    missing = unseen.copy()
    missing.iloc[::3, 0] = np.nan
    np.testing.assert_array_equal(model.predict(unseen), model.predict(missing))
    for position, grid in ((1, grid_of(unseen[1])), (0, UNSEEN_GRID)):
        walk_equals_brute(model, unseen, position, grid)


@pytest.mark.parametrize("name", ["pipeline, one-hot and scaled", "histogram, two classes"])
def test_a_large_frame_checked_on_a_sample_of_its_rows(fitted, name):
    model, frame = fitted[name]
    large = pd.concat([frame] * 60, ignore_index=True)   # 9600 rows: more than the rows checked
    model, floats, position, grid = request(model, large, "x1")
    walked, _ = tree_dependence.average(model, floats, position, grid, features=[position], grid_resolution=11)
    np.testing.assert_allclose(walked, brute(model, floats, position, grid, "average")["average"][0],
                               rtol=0, atol=1e-12)


@pytest.mark.parametrize("name", ["pipeline, one-hot and scaled", "histogram, two classes"])
def test_rows_prepared_once_serve_every_feature_of_that_frame_only(fitted, name):
    model, frame = fitted[name]
    frame = frame.astype({c: "float64" for c in frame.columns if frame[c].dtype.kind in "iu"})
    kept = {}
    for feature in ["x1", "x2", "count"]:
        position = frame.columns.get_loc(feature)
        grid = grid_of(frame[feature])
        walked, _ = tree_dependence.average(model, frame, position, grid, prepared=kept, features=[position],
                                            grid_resolution=11)
        np.testing.assert_allclose(walked, brute(model, frame, position, grid, "average")["average"][0],
                                   rtol=0, atol=1e-12)
        assert kept["frame"] is frame
    # another frame with the same dict: prepared anew, never the rows of the frame before
    other = frame.assign(x2=frame["x2"][::-1].to_numpy())
    position = other.columns.get_loc("x1")
    grid = grid_of(other["x1"])
    walked, _ = tree_dependence.average(model, other, position, grid, prepared=kept, features=[position],
                                        grid_resolution=11)
    np.testing.assert_allclose(walked, brute(model, other, position, grid, "average")["average"][0],
                               rtol=0, atol=1e-12)
    assert kept["frame"] is other


def test_a_feature_the_pipeline_drops_has_a_flat_dependence(fitted):
    model, frame = fitted["pipeline, one-hot and scaled"]
    model, floats, position, grid = request(model, frame, "flag")
    average, _ = tree_dependence.average(model, floats, position, grid, features=[position], grid_resolution=11)
    assert np.all(average == average[0])


@pytest.mark.parametrize("case", ["not a tree model", "a transform mixing columns",
                                  "missing values boosting cannot take", "another option"])
def test_what_the_walk_cannot_answer_exactly_is_left_to_scikit_learn(fitted, data, case):
    frame = numeric(data["complete"])
    feature, options = "x1", {}
    if case == "not a tree model":
        model = LogisticRegression().fit(frame, data["two"])
    elif case == "a transform mixing columns":
        model = make_pipeline(PCA(2), RandomForestClassifier(n_estimators=3, random_state=0)).fit(frame, data["two"])
    elif case == "missing values boosting cannot take":
        model, frame = fitted["boosting, two classes"][0], numeric(data["holes"])
    else:
        model, frame = fitted["forest, two classes"]
        options = {"response_method": "predict_proba"}
    model, floats, position, grid = request(model, frame, feature)
    for kind in (tree_dependence.average, tree_dependence.individual):
        assert kind(model, floats, position, grid, features=[position], grid_resolution=11, **options) is None
