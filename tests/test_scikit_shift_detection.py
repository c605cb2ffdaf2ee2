"""Shift detection scores each column by a one-column decision tree without growing it: held against
scikit-learn's own tree, fitted and scored the way the chapter describes, on awkward columns. Scores and
AUCs must agree to the last bit."""
from types import SimpleNamespace
from unittest import mock

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import roc_auc_score
from sklearn.tree import DecisionTreeClassifier

from orvo_vellix.scikit.soraby import ScikitDataInfo
from vellix_testing import shift_tree

SECTION = SimpleNamespace(_config=SimpleNamespace(hard_asserts=False))


def split(n):
    order = np.random.RandomState(42).permutation(n)
    return order, int(n * 0.8)


def encoded(first, second):
    """The stacked column as the tree sees it: text as codes of first appearance (missing a code of its
    own), dates as seconds, numbers as they are."""
    column = pd.concat([first, second], ignore_index=True)
    if column.dtype == object:
        text = column.astype(str).where(column.notna())
        return pd.factorize(text, use_na_sentinel=False)[0].astype("float64")
    if pd.api.types.is_datetime64_any_dtype(column):
        return (column - pd.Timestamp(0)).dt.total_seconds().to_numpy("float64")
    return column.to_numpy("float64", na_value=np.nan)


def library(first, second):
    """(held-out scores, AUC) of scikit-learn's tree on the stacked column."""
    x = encoded(first, second).reshape(-1, 1)
    membership = np.r_[np.ones(len(first), "int64"), np.zeros(len(second), "int64")]
    order, cut = split(len(x))
    tree = DecisionTreeClassifier(random_state=42).fit(x[order[:cut]], membership[order[:cut]])
    scores = tree.predict_proba(x[order[cut:]])[:, 1]
    return scores, roc_auc_score(membership[order[cut:]], scores)


def held_out_missing_only(n_first, n_second, values, count):
    """`values` split into two frames' columns with `count` missing values, all among the held-out rows."""
    order, cut = split(n_first + n_second)
    values = values.astype("float64")
    values[order[cut:cut + count]] = np.nan
    return pd.Series(values[:n_first]), pd.Series(values[n_first:])


rng = np.random.default_rng(3)


def with_missing(values, rate):
    return pd.Series(np.where(rng.random(len(values)) < rate, np.nan, values))


near_one = 1.0 + np.array([0, 1, 2, 3, 5, 8]) * 2 ** -23  # float32 neighbours of 1.0: 1.19e-7 apart
near_three = 3.0 + np.array([0, 1, 2, 4]) * 2 ** -22  # float32 neighbours of 3.0: 2.38e-7 apart
CASES = {
    "continuous": (pd.Series(rng.normal(0, 1, 400)), pd.Series(rng.normal(0.3, 1.2, 250))),
    "heavy ties": (pd.Series(rng.integers(0, 4, 500)), pd.Series(rng.integers(0, 5, 300))),
    "integers": (pd.Series(rng.integers(0, 2000, 600)), pd.Series(rng.integers(100, 2100, 400))),
    "within 1e-7": (pd.Series(rng.choice(near_one, 300)), pd.Series(rng.choice(near_one[2:], 200))),
    "float32 neighbours apart": (pd.Series(rng.choice(near_three, 300)), pd.Series(rng.choice(near_three[1:], 200))),
    "below float32 precision": (pd.Series(0.1 + rng.integers(0, 5, 300) * 1e-9),
                                pd.Series(0.1 + rng.integers(2, 9, 200) * 1e-9)),
    "categorical codes": (pd.Series(rng.choice(["a", "b", "c", None], 400), dtype=object),
                          pd.Series(rng.choice(["b", "c", "d"], 300), dtype=object)),
    "constant": (pd.Series(np.full(200, 5.0)), pd.Series(np.full(150, 5.0))),
    "identical frames": (pd.Series(np.arange(300.0) % 17),) * 2,
    "fully separated": (pd.Series(np.arange(200.0)), pd.Series(1000.0 + np.arange(100.0))),
    "ID-like text": (pd.Series(["row {}".format(i) for i in range(500)]),
                     pd.Series(["row {}".format(i) for i in range(500, 700)])),
    "signs and magnitudes": (pd.Series(rng.choice([-1e30, -2.5, -0.0, 0.0, 1e-30, 3e-30, 7.0, 1e30], 300)),
                             pd.Series(rng.choice([-2.5, 0.0, 2e-30, 7.0, 2e30], 200))),
    "dates": (pd.Series(pd.Timestamp("2022-01-01") + pd.to_timedelta(rng.integers(0, 50, 300), unit="D")),
              pd.Series(pd.Timestamp("2022-01-20") + pd.to_timedelta(rng.integers(0, 50, 200), unit="D"))),
    "missing in the first frame": (with_missing(rng.normal(0, 1, 400), 0.3), pd.Series(rng.normal(0, 1, 300))),
    "missing in both frames": (with_missing(rng.integers(0, 6, 400), 0.1), with_missing(rng.integers(0, 6, 300), 0.4)),
    "missing in one dataset only": (with_missing(np.zeros(300), 0.2), pd.Series(np.zeros(200))),
    "missing beside one constant": (with_missing(np.full(300, 2.0), 0.5), with_missing(np.full(200, 2.0), 0.5)),
    "missing beside a pure value": (with_missing(np.full(300, 2.0), 0.3), pd.Series(np.full(200, 4.0))),
    "every value missing": (pd.Series(np.full(100, np.nan)), pd.Series(np.full(80, np.nan))),
    "missing only among held-out rows": held_out_missing_only(400, 300, rng.normal(0, 1, 700), 3),
    "missing only among held-out rows, ties": held_out_missing_only(400, 300, rng.integers(0, 9, 700), 2),
    "missing only among held-out rows, one value": held_out_missing_only(50, 40, np.full(90, 1.0), 2),
}


@pytest.mark.parametrize("first, second", CASES.values(), ids=CASES.keys())
def test_scores_and_auc_are_the_trees_to_the_last_bit(first, second):
    scores, auc = library(first, second)
    x = encoded(first, second)
    order, cut = split(len(x))
    np.testing.assert_array_equal(shift_tree.held_out_scores(x, len(first), order, cut), scores, strict=True)
    logger = mock.Mock()
    result = ScikitDataInfo.detect_shifts(SECTION, None, logger, pd.DataFrame({"c": first}),
                                          pd.DataFrame({"c": second}), None, "")
    assert result["c"] == auc and not logger.error.called


@pytest.mark.parametrize("first, second", [
    (pd.Series([1.0]), pd.Series([], dtype=float)),  # one row: nothing to fit on
    (pd.Series([1.0, 2.0] * 3), pd.Series([3.0])),  # the fitting rows hold one dataset
    (pd.Series([1.0, 2.0, 3.0] * 20), pd.Series([1e39, 2.0] * 20)),  # too large for float32
], ids=["one row", "one dataset fitted", "beyond float32"])
def test_where_the_tree_fails_the_column_fails(first, second):
    with pytest.raises((ValueError, IndexError)):
        library(first, second)
    logger = mock.Mock()
    frames = pd.DataFrame({"c": first}), pd.DataFrame({"c": second})
    assert np.isnan(ScikitDataInfo.detect_shifts(SECTION, None, logger, *frames, None, "")["c"])
    (error,), _ = logger.error.call_args
    assert isinstance(error, ValueError)


def test_many_columns_keep_their_order_and_answers():
    n = 3000
    first = pd.DataFrame({"c{}".format(i): rng.normal(i % 3 * 0.1, 1, n).round(i % 4) for i in range(12)})
    second = pd.DataFrame({"c{}".format(i): rng.normal(0, 1, n // 2).round(i % 4) for i in range(12)})
    first["text"], second["text"] = "a", rng.choice(["a", "b"], n // 2)
    result = ScikitDataInfo.detect_shifts(SECTION, None, mock.Mock(), first, second, None, "")
    assert list(result) == list(first.columns)
    for name in first.columns:
        assert result[name] == library(first[name], second[name])[1], name
