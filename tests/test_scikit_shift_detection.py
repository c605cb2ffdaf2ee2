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


def read_by_numpy(column):
    """A text column as numpy reads it into float32 (a missing value as NaN), or None when a value does not
    read as a number or reads as one beyond float32."""
    try:
        with np.errstate(over="ignore"):
            numbers = column.to_numpy(object).astype(np.float32)
    except (ValueError, TypeError):
        return None
    return None if np.isinf(numbers).any() else numbers.astype("float64")


def level_ranks(column):
    """Each value's place among the column's distinct texts in Python's order; a missing value after them."""
    texts = [None if pd.isna(v) else str(v) for v in column]
    rank = {text: i for i, text in enumerate(sorted({t for t in texts if t is not None}))}
    return np.array([len(rank) if t is None else rank[t] for t in texts], dtype="float64")


def encoded(first, second):
    """The stacked column as numbers the tree splits: text that reads as numbers as those numbers, other
    text as level ranks, dates as seconds, numbers as they are."""
    column = pd.concat([first, second], ignore_index=True)
    if column.dtype == object or isinstance(column.dtype, pd.CategoricalDtype):
        numbers = read_by_numpy(column)
        return level_ranks(column) if numbers is None else numbers
    if pd.api.types.is_datetime64_any_dtype(column):
        return (column - pd.Timestamp(0)).dt.total_seconds().to_numpy("float64")
    return column.to_numpy("float64", na_value=np.nan)


def library(first, second):
    """(held-out scores, AUC) of scikit-learn's tree on the stacked column; text that reads as numbers is
    handed to the tree as it stands, to be read by the tree itself."""
    column = pd.concat([first, second], ignore_index=True)
    x = encoded(first, second).reshape(-1, 1)
    if column.dtype == object and read_by_numpy(column) is not None:
        x = column.to_frame()
    membership = np.r_[np.ones(len(first), "int64"), np.zeros(len(second), "int64")]
    order, cut = split(len(x))
    fitting, held_out = order[:cut], order[cut:]
    if isinstance(x, pd.DataFrame):
        fitting, held_out = x.iloc[fitting], x.iloc[held_out]
    else:
        fitting, held_out = x[fitting], x[held_out]
    tree = DecisionTreeClassifier(random_state=42).fit(fitting, membership[order[:cut]])
    scores = tree.predict_proba(held_out)[:, 1]
    return scores, roc_auc_score(membership[order[cut:]], scores)


def held_out_missing_only(n_first, n_second, values, count):
    """`values` split into two frames' columns with `count` missing values, all among the held-out rows."""
    order, cut = split(n_first + n_second)
    values = values.astype("float64")
    values[order[cut:cut + count]] = np.nan
    return pd.Series(values[:n_first]), pd.Series(values[n_first:])


rng = np.random.default_rng(3)


def halves(column, cut):
    return column[:cut].reset_index(drop=True), column[cut:].reset_index(drop=True)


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
# Text: numbers stored as text, as the tree reads them, and other text by its levels (a generator of their
# own, so the cases above keep their values).
text_rng = np.random.default_rng(4)
CASES.update({
    "ID-like text split at random": halves(pd.Series(["id-{:05d}".format(i) for i in text_rng.permutation(900)]), 600),
    "unseen levels in the second frame": (pd.Series(text_rng.choice(["b", "c", None], 400), dtype=object),
                                          pd.Series(text_rng.choice(["0 new", "b", "c", "zz"], 300), dtype=object)),
    "categories": (pd.Series(text_rng.choice(["x", "y", "z"], 300), dtype="category"),
                   pd.Series(text_rng.choice(["x", "y", "z"], 200, p=[0.6, 0.3, 0.1]), dtype="category")),
    "awkward texts, nearly one per row": halves(pd.Series(
        ["".join(text_rng.choice(["a", "B", "\x00", "\xe9", "\u0101", "\u20ac", "\U0001f600", "\uffff"],
                                 text_rng.integers(0, 6))) for _ in range(700)], dtype=object), 400),
    "numbers as text split at random": halves(pd.Series(
        [str(v) for v in text_rng.normal(100, 30, 700).round(3)], dtype=object), 450),
    "numbers as text, missing and shifted": (
        pd.Series(text_rng.choice(["1", " 2 ", "3e2", "-0", "nan", None, np.nan, "1.0000000596046448"], 400),
                  dtype=object),
        pd.Series(text_rng.choice(["2", "3e2", "1.00000005960464477539062500001", "1.0000001", None], 300),
                  dtype=object)),
    "numbers as text beyond float32": (pd.Series(text_rng.choice(["1", "2", "1e39"], 300), dtype=object),
                                       pd.Series(text_rng.choice(["2", "3"], 200), dtype=object)),
    "numbers and words": (pd.Series(text_rng.choice(["12", "7", "n/a"], 300), dtype=object),
                          pd.Series(text_rng.choice(["12", "8", "none"], 200), dtype=object)),
})

# Texts that hashing by their UTF-8 bytes up to a NUL would take for one another, values that are no text,
# and missing values beside a text that reads "nan" (another generator, so the cases above keep their values).
odd_rng = np.random.default_rng(6)


def drawn_from(values, n, p):
    return pd.Series(np.array(values, dtype=object)[odd_rng.choice(len(values), n, p=p)], dtype=object)


CASES.update({
    "texts that differ after a NUL": (drawn_from(["k\x00a", "k\x00b", "k", "k\x00"], 400, [.6, .2, .1, .1]),
                                      drawn_from(["k\x00a", "k\x00b", "k", "k\x00"], 300, [.1, .6, .1, .2])),
    "lone surrogates": (drawn_from(["\ud800", "\udc00", "x\udfff", "x"], 400, [.6, .2, .1, .1]),
                        drawn_from(["\ud800", "\udc00", "x\udfff", "x"], 300, [.1, .6, .2, .1])),
    "bytes that are not UTF-8 among text and numbers": (
        drawn_from([b"\xff", b"\xfe\x00", "a", 1, 2.5, None], 400, [.5, .1, .1, .1, .1, .1]),
        drawn_from([b"\xff", b"\xfe\x00", "a", 1, 2.5, None], 300, [.1, .4, .2, .1, .1, .1])),
    "missing values beside the text nan": (drawn_from(["nan", None, "x", np.nan], 400, [.6, .1, .2, .1]),
                                           drawn_from(["nan", None, "x", np.nan], 300, [.1, .5, .2, .2])),
    "missing values beside bytes that are not UTF-8 and the text nan": (
        drawn_from([b"\xff", "nan", None, np.nan, "x"], 400, [.2, .5, .05, .05, .2]),
        drawn_from([b"\xff", "nan", None, np.nan, "x"], 300, [.2, .05, .3, .25, .2])),
})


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


def test_text_split_at_random_is_not_flagged_and_changed_level_shares_are():
    """A level's code must not depend on the dataset it first appears in: IDs and numbers stored as text,
    one value per row split at random, look alike in both datasets; a category whose shares change does
    not."""
    local = np.random.default_rng(11)
    n, cut = 2000, 1400
    rows = local.permutation(n)
    in_first = np.isin(np.arange(n), rows[:cut])
    frame = pd.DataFrame({"id": ["{:08x}".format(v) for v in local.integers(0, 2 ** 32, n)],
                          "amount": [str(v) for v in local.normal(50, 10, n).round(4)],
                          "kind": np.where(in_first, local.choice(["a", "b", "c"], n, p=[0.9, 0.05, 0.05]),
                                           local.choice(["a", "b", "c", "d"], n))})
    first, second = frame.iloc[rows[:cut]], frame.iloc[rows[cut:]]
    logger = mock.Mock()
    result = ScikitDataInfo.detect_shifts(SECTION, None, logger, first, second, None, "")
    assert abs(result["id"] - 0.5) < 0.1 and abs(result["amount"] - 0.5) < 0.1, result
    assert result["kind"] > 0.8 and not logger.error.called, result


def test_text_levels_rank_in_pythons_order_of_text():
    """Levels of every storage width (Latin-1, BMP, astral, lone surrogates), NULs, prefixes, shared
    prefixes longer than 16 bytes and repeated levels rank as Python sorts them; a missing code last."""
    local = np.random.default_rng(5)
    alphabet = ["", "a", "B", "\x00", "\x7f", "\x80", "\xe9", "\xff", "\u0100", "\u07ff", "\u0800", "\ud800",
                "\udfff", "\ue000", "\uffff", "\U00010000", "\U0001f600", "\U0010ffff"]
    stems = ["", "customer-0000000000-", "\u20ac" * 6, "\U0001f600" * 4]
    levels = ["".join([str(local.choice(stems))] + list(local.choice(alphabet, local.integers(0, 5))))
              for _ in range(3000)]
    levels += levels[:50]  # equal levels keep their order among themselves
    codes = local.integers(-1, len(levels), 5000)
    position = sorted(range(len(levels)), key=lambda i: (levels[i], i))
    rank = np.empty(len(levels) + 1)
    rank[position] = np.arange(len(levels))
    rank[-1] = len(levels)
    np.testing.assert_array_equal(shift_tree.ranked_codes(levels, codes), rank[codes], strict=True)
