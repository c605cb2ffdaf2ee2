"""Population stability index, prediction statistics per quantile and quantile response rates,
checked against plain numpy/pandas recomputations, on local data and on the Orvo-3 stand-in."""
import numpy as np
import pandas as pd
import pytest

from orvo_vellix.utils import predictions, utils

PSI = predictions.PopulationStabilityIndex
Stats = predictions.PredictionStatistics
Rates = predictions.QuantileResponseRates


# ---- independent reference computations ------------------------------------------------------------
def ref_edges(values, n_bins):
    values = np.asarray(values, dtype=float)
    return np.quantile(values[~np.isnan(values)], np.linspace(0, 1, n_bins + 1))


def ref_bin(values, edges):
    """0-based bin against ascending edges with open outer bins; -1 for missing values."""
    edges = np.sort(np.asarray(edges, dtype=float))
    bins = np.digitize(values, edges[1:-1])
    return np.where(np.isnan(values), -1, bins)


def ref_repair(values, labels, position, low, high):
    values, labels = list(values), list(labels)
    del values[position], labels[position]
    top, bottom = max(values), None
    values = [high if v == top else v for v in values]
    bottom = min(values)
    return [low if v == bottom else v for v in values], labels


def ref_psi(train, test, edges, n_bins):
    """Re-bins all rows on every pass (no merging of totals)."""
    values, labels = list(edges), list(range(len(edges)))
    low, high = min(values), max(values)
    while True:
        m = len(values) - 1
        counts = [np.bincount(b[b >= 0], minlength=m) for b in (ref_bin(test, values), ref_bin(train, values))]
        tst, trn = (c / c.sum() for c in counts)
        with np.errstate(divide="ignore", invalid="ignore"):
            psi = (tst - trn) * np.log(tst / trn)
        bad = ~np.isfinite(psi)
        if not bad.any() or m <= 2:
            break
        values, labels = ref_repair(values, labels, int(np.argmax(bad)), low, high)
    shift = bad & ~((tst == 0) & (trn == 0))
    score = np.inf if shift.any() else psi[~bad].sum()
    quantile = np.asarray(labels[1:], dtype=float) / n_bins
    return quantile, counts[0], counts[1], psi, score


def ref_stats(values, n_bins):
    edges = ref_edges(values, n_bins)
    frame = pd.DataFrame({"v": values, "b": ref_bin(values, edges)})
    stats = frame[frame.b >= 0].groupby("b")["v"].agg(["min", "max", "mean", "median"])
    stats.insert(0, "Quantile", (stats.index + 1) / n_bins)
    stats["lower"] = [-np.inf if b == 0 else edges[b] for b in stats.index]
    return stats.reset_index(drop=True)


def ref_rates(preds, labels, n_bins, reference="Train"):
    """Combined response-rate table, re-binning every split on every pass."""
    asc = ref_edges(preds[reference], n_bins)
    values = list(asc[::-1])
    tags = [(k + 1) / (len(values) - 1) for k in range(len(values))]
    low, high = min(values), max(values)
    while True:
        m = len(values) - 1
        tables, valid = {}, np.ones(m, bool)
        for key in labels:
            frame = pd.DataFrame({"y": labels[key], "p": preds[key]}).dropna()
            desc_bin = m - 1 - ref_bin(frame.p.to_numpy(), values)
            g = frame.groupby(desc_bin).agg(cnt=("y", "size"), sum=("y", "sum"), act=("y", "mean"), pred=("p", "mean"))
            with np.errstate(divide="ignore"):
                g["act odds"] = np.log(g.act / (1 - g.act))
                g["pred odds"] = np.log(g.pred / (1 - g.pred))
            if 0 < frame.y.mean() < 1:
                ok = np.zeros(m, bool)
                ok[g.index] = np.isfinite(g[["act odds", "pred odds"]]).all(axis=1)
                valid &= ok
            g.index = [tags[d] for d in g.index]
            tables[key] = g.add_prefix(key + " ")
        if valid.all() or len(values) <= 2:
            break
        values, tags = ref_repair(values, tags, int(np.argmin(valid)), low, high)
    combined = pd.concat(tables.values(), axis=1).sort_index()
    bound = {t: (np.inf if i == 0 else v) for i, (t, v) in enumerate(zip(tags, values))}
    combined["bound"] = [bound[t] for t in combined.index]
    return combined.rename_axis("Quantile").reset_index()


# ---- data ---------------------------------------------------------------------------------------------
def _data(kind, n=2000, seed=0):
    rng = np.random.default_rng(seed)
    train, test = rng.random(n), rng.beta(2, 3, n // 2)
    if kind == "tied":  # many equal predictions: duplicate quantile edges
        train, test = np.round(train**3, 1), np.round(test**3, 1)
    elif kind == "missing":
        train[::17], test[::13] = np.nan, np.nan
    elif kind == "disjoint":
        test = test + 5
    return train, test


def _labels(p, seed=1):
    y = (np.random.default_rng(seed).random(len(p)) < np.nan_to_num(p, nan=0.5)).astype(float)
    return y


def _to_cluster(orvo, values, name="predict"):
    return orvo.OrvoFrame(pd.DataFrame({name: np.asarray(values, dtype=float)}))


@pytest.fixture(params=["local", "cluster"])
def source(request):
    """(client or None, converter of a numpy array into what that path takes)."""
    if request.param == "local":
        yield None, lambda values, name="predict": pd.Series(values)
        return
    orvo = request.getfixturevalue("orvo_client")
    yield orvo, lambda values, name="predict": _to_cluster(orvo, values, name)


@pytest.fixture
def spy_remove(monkeypatch, orvo_client):
    calls = []
    real = orvo_client.remove

    def remove(frames, *args, **kwargs):
        calls.append(list(frames))
        return real(frames, *args, **kwargs)

    monkeypatch.setattr(orvo_client, "remove", remove)
    return calls


@pytest.fixture
def outputs(monkeypatch, tmp_path):
    """A config with an images folder; tables, images and charts recorded instead of rendered."""
    record = {"tables": [], "images": [], "charts": []}

    class Config:
        images_dir = str(tmp_path)

    monkeypatch.setattr(predictions, "format_table", lambda table, config: record["tables"].append(table) or table)

    def image(path, config, width=None):
        record["images"].append((path, width))
        return ("image", path)

    monkeypatch.setattr(predictions, "image_path_to_template_var", image)
    for name in ("plot_prediction_stats", "plot_quantile_response_rates", "plot_actual_vs_predicted_prob",
                 "plot_actual_vs_predicted_log_odds"):
        monkeypatch.setattr(predictions, name, lambda *args, _n=name, **kwargs: record["charts"].append((_n, args, kwargs)))
    record["config"] = Config()
    return record


# ---- helpers of the utility module -------------------------------------------------------------------
@pytest.mark.parametrize("size", [2000, 300_000])  # the larger one takes the sampled selection
@pytest.mark.parametrize("kind", ["uniform", "tied", "missing"])
@pytest.mark.parametrize("n_bins", [1, 4, 10])
def test_get_bins_matches_numpy_quantiles_and_linspace(kind, n_bins, size):
    values, _ = _data(kind, n=size)
    quantile = utils.get_bins(pd.Series(values), n_bins)
    np.testing.assert_array_equal(quantile.to_numpy(), ref_edges(values, n_bins))
    assert quantile.index.tolist() == list(range(n_bins + 1))
    even = utils.get_bins(pd.Series(values), n_bins, "uniform")
    np.testing.assert_array_equal(even.to_numpy(), np.linspace(np.nanmin(values), np.nanmax(values), n_bins + 1))


def test_get_bins_on_the_cluster_matches_local(orvo_client):
    values, _ = _data("missing")
    for bin_type in ("quantile", "uniform"):
        local = utils.get_bins(pd.Series(values), 10, bin_type)
        remote = utils.get_bins(_to_cluster(orvo_client, values), 10, bin_type, orvo=orvo_client)
        pd.testing.assert_series_equal(local, remote)


def test_get_bins_refuses_no_values_and_no_bins():
    with pytest.raises(ValueError):
        utils.get_bins(pd.Series([np.nan, np.nan]), 4)
    with pytest.raises(ValueError):
        utils.get_bins(pd.Series([0.1, 0.2]), 0)


NUMBERS = pd.Series([0.1, 0.5, 0.9])
EDGES = pd.Series([0.0, 0.5, 1.0])


@pytest.mark.parametrize(
    "call, error, named",
    [
        (lambda: utils.get_bins(pd.Series(["a", "b", "c"]), 2), TypeError, "Series of dtype object"),
        (lambda: utils.get_bins(np.array(["a", "b"]), 2), TypeError, "ndarray"),
        (lambda: utils.get_bins(pd.Series([{}, [], 1]), 2), TypeError, "Series of dtype object"),
        (lambda: PSI.psi_for_bins(pd.Series(["a", "b", "c"]), NUMBERS, EDGES), TypeError, "Series"),
        (lambda: PSI.psi_for_bins(NUMBERS, pd.Series(["a", "b", "c"]), EDGES), TypeError, "Series"),
        (lambda: PSI.psi_for_bins(NUMBERS, NUMBERS, pd.Series(["x", "y"])), TypeError, "Series"),
        (lambda: PSI.psi_for_bins(NUMBERS, NUMBERS, pd.Series([0.5])), ValueError, "two values, got 1"),
        (lambda: Stats.compute_prediction_stats_pandas(pd.Series(["a", "b", "c"]), 2), TypeError, "Series"),
        (lambda: Rates.compute_response_rates(pd.Series(["a", "b", "c"]), NUMBERS, EDGES), TypeError, "Series"),
        (lambda: Rates.compute_response_rates(NUMBERS, NUMBERS, pd.Series([], dtype=float)), ValueError,
         "two values, got 0"),
    ],
)
def test_values_that_are_no_numbers_raise_naming_what_was_given(call, error, named):
    with pytest.raises(error, match=named):
        call()


def test_log_odds_is_infinite_at_the_ends():
    assert utils.log_odds(0.0, None) == -np.inf and utils.log_odds(1.0, None) == np.inf
    assert utils.log_odds(0.25, None) == pytest.approx(np.log(1 / 3))


# ---- edge repair ----------------------------------------------------------------------------------------
@pytest.mark.parametrize(
    "edges, mask, values, labels",
    [
        ([0.0, 0.2, 0.5, 0.7, 1.0], [True, False, True, False], [0.0, 0.5, 0.7, 1.0], [0, 2, 3, 4]),
        ([0.0, 0.2, 0.5, 0.7, 1.0], [False, True, True, True], [0.0, 0.5, 0.7, 1.0], [1, 2, 3, 4]),
        ([0.1, 0.2, 0.5, 0.7, 0.9], [True] * 4, [0.0, 0.2, 0.5, 0.7, 1.0], [0, 1, 2, 3, 4]),
        ([0.4, 0.6], [False], [0.0], [1]),
    ],
)
def test_remove_first_invalid_bin(edges, mask, values, labels):
    original = pd.Series(edges)
    repaired = predictions.remove_first_invalid_bin(original, pd.Series(mask), 0.0, 1.0)
    assert repaired.tolist() == values and repaired.index.tolist() == labels
    assert original.tolist() == edges


# ---- population stability index --------------------------------------------------------------------
def test_psi_for_bins_hand_computed_table():
    train, test = pd.Series([0.1, 0.2, 0.6, 0.7]), pd.Series([0.1, 0.6, 0.8, 0.9])
    table, score = PSI.psi_for_bins(train, test, pd.Series([0.0, 0.5, 1.0]))
    assert table.columns.tolist() == ["Quantile", "Upper Bound", "Test Count", "Test Fraction (Tst)", "Train Count",
                                      "Train Fraction (Trn)", "Tst - Trn", "ln(Tst / Trn)", "PSI"]
    assert table.index.tolist() == [1, 2] and table["Quantile"].tolist() == [1, 2]
    assert table["Upper Bound"].tolist() == [0.5, np.inf]
    assert table["Test Count"].tolist() == [1, 3] and table["Train Count"].tolist() == [2, 2]
    np.testing.assert_allclose(table["PSI"], [np.log(2) / 4, np.log(1.5) / 4])
    assert score == pytest.approx(np.log(3) / 4)


def test_psi_for_bins_scores_a_bin_that_neither_dataset_reaches_as_no_shift():
    train, test = pd.Series([0.1, 0.2, 0.6, 0.7]), pd.Series([0.1, 0.6, 0.8, 0.9])
    table, score = PSI.psi_for_bins(train, test, pd.Series([0.0, 0.3, 0.5, 1.0]))
    assert table["Test Count"].tolist() == [1, 0, 3] and table["Train Count"].tolist() == [2, 0, 2]
    # 0/0 is no number: the empty bin adds nothing to the score, and nothing is infinite.
    assert np.isnan(table["PSI"].iloc[1])
    assert not np.isinf(table["PSI"]).any()
    tst, trn = np.array([0.25, 0.75]), np.array([0.5, 0.5])
    assert score == pytest.approx(np.sum((tst - trn) * np.log(tst / trn)))


def test_psi_merges_a_bin_with_no_compared_values(monkeypatch):
    monkeypatch.setattr(predictions, "get_bins", lambda *a, **k: pd.Series([0.0, 0.25, 0.5, 0.75, 1.0]))
    train = pd.Series([0.1, 0.2, 0.3, 0.4, 0.55, 0.6, 0.8, 0.9])
    test = pd.Series([0.1, 0.2, 0.3, 0.35, 0.8, 0.85, 0.9, 0.95])
    table, score = PSI.psi(train, test, 4, None)
    assert table["Quantile"].tolist() == [0.25, 0.75, 1.0]
    np.testing.assert_allclose(table["PSI"], [0, np.log(2) / 4, np.log(2) / 4], atol=1e-15)
    assert score == pytest.approx(np.log(2) / 2)


def test_psi_counts_every_value_once(source):
    orvo, convert = source
    train = np.array([0.1, 0.6, 1.0, 0.3])  # the maximum sits in the top bin, not in an extra one
    test = np.array([-5.0, -np.inf, 0.2, 0.7, 9.0, np.inf, np.nan])  # outside the training range: outer bins
    table, _ = PSI.psi(convert(train), convert(test), 2, orvo)
    assert table["Train Count"].tolist() == [2, 2] and table["Test Count"].tolist() == [3, 3]
    assert table["Train Fraction (Trn)"].sum() == 1 and table["Test Fraction (Tst)"].sum() == 1
    assert table["Upper Bound"].iloc[-1] == np.inf


@pytest.mark.parametrize("kind", ["uniform", "tied", "missing", "disjoint"])
def test_psi_matches_reference(source, kind):
    orvo, convert = source
    train, test = _data(kind)
    table, score = PSI.psi(convert(train), convert(test), 10, orvo)
    quantile, tst, trn, psi, expected = ref_psi(train, test, ref_edges(train, 10), 10)
    np.testing.assert_allclose(table["Quantile"], quantile)
    np.testing.assert_array_equal(table["Test Count"], tst)
    np.testing.assert_array_equal(table["Train Count"], trn)
    np.testing.assert_allclose(table["PSI"], psi)
    assert score == pytest.approx(expected)
    if kind == "disjoint":
        assert score == np.inf and len(table) == 2


def test_psi_of_identical_constant_predictions_is_zero():
    values = pd.Series(np.full(50, 0.3))
    _, score = PSI.psi(values, values, 10, None)
    assert score == 0


@pytest.mark.parametrize(
    "train, test, rows, score",
    [
        ([0.3] * 50, [0.3] * 30, 1, 0.0),  # one value: every bin but one is reached by no dataset
        ([0.1] * 20 + [0.9] * 20, [0.1] * 10 + [0.9] * 30, 2, -0.25 * np.log(0.25 / 0.5) + 0.25 * np.log(0.75 / 0.5)),
        (np.linspace(0, 1, 50), [np.nan] * 10, None, np.nan),  # nothing to compare: undefined, not a shift
    ],
)
def test_psi_of_few_distinct_values_and_of_an_empty_dataset(source, train, test, rows, score):
    orvo, convert = source
    table, got = PSI.psi(convert(train), convert(test), 10, orvo)
    if rows is not None:
        assert len(table) == rows and np.isfinite(table["PSI"]).all()
    np.testing.assert_allclose(got, score, atol=1e-12)


def test_get_psi_reports_every_compared_dataset_in_order(outputs):
    train, test = _data("uniform")
    preds = {"Train": pd.Series(train), "Validation": pd.Series(test[:300]), "Test": pd.Series(test)}
    stat = PSI(preds, None, outputs["config"], None, weights=pd.Series(np.ones(5)))
    result = stat.get_psi(10)
    assert list(result["psi"]) == ["Validation", "Test"]
    # Each table's headings name the dataset it compares with the training data.
    assert result["psi"]["Validation"]["table"].columns.tolist() == [
        "Quantile", "Upper Bound", "Validation Count", "Validation Fraction", "Train Count", "Train Fraction",
        "Validation - Train", "ln(Validation / Train)", "PSI"]
    for key in ("Validation", "Test"):
        assert result["psi"][key]["score"] == pytest.approx(PSI.psi(preds["Train"], preds[key], 10, None)[1])
    summary = result["summary"]
    assert summary.columns.tolist() == ["Dataset", "PSI"] and summary["Dataset"].tolist() == ["Validation", "Test"]
    assert summary["PSI"].tolist() == [result["psi"][k]["score"] for k in ("Validation", "Test")]
    with pytest.raises(KeyError):
        PSI({"Test": pd.Series(test)}, None, outputs["config"], None)


def test_cluster_frames_are_removed_also_on_failure(orvo_client, spy_remove, monkeypatch):
    frame = _to_cluster(orvo_client, _data("uniform")[0])
    keyed = orvo_client.keyed_frames()
    Stats.compute_prediction_stats_orvo(frame, 10, orvo_client)
    assert len(spy_remove[-1]) == 5  # bin numbers (before and after the rename), joined, filtered, grouped
    assert orvo_client.keyed_frames() == keyed

    def broken(self, by):
        raise RuntimeError("grouping failed")

    spy_remove.clear()
    monkeypatch.setattr(type(frame), "group_by", broken)
    with pytest.raises(RuntimeError, match="grouping failed"):
        Stats.compute_prediction_stats_orvo(frame, 10, orvo_client)
    assert len(spy_remove[-1]) == 4  # everything made before the failure


# ---- prediction statistics per quantile ------------------------------------------------------------
@pytest.mark.parametrize("size", [2000, 300_000])
@pytest.mark.parametrize("kind", ["uniform", "tied", "missing"])
def test_prediction_stats_match_reference(source, kind, size):
    orvo, convert = source
    values, _ = _data(kind, n=size)
    stat = Stats({"Train": convert(values)}, None, None, orvo)
    table = stat.compute_prediction_stats(convert(values), 10)
    expected = ref_stats(values, 10)
    pd.testing.assert_frame_equal(table, expected, check_dtype=False, rtol=1e-12)
    assert len(table) <= 10 and table["Quantile"].max() == 1.0


def test_prediction_stats_cluster_refuses_several_columns(orvo_client):
    frame = orvo_client.OrvoFrame(pd.DataFrame({"a": [0.1, 0.2], "b": [0.3, 0.4]}))
    with pytest.raises(AssertionError, match="Too many prediction columns: 2"):
        Stats.compute_prediction_stats_orvo(frame, 4, orvo_client)


def test_get_prediction_stats_draws_and_tables_every_dataset(outputs, monkeypatch):
    monkeypatch.setattr(predictions, "custom_strip", lambda name: name.replace("/", "_"))
    values, other = _data("uniform")
    stat = Stats({"Train": pd.Series(values), "a/b": pd.Series(other)}, None, outputs["config"], None)
    result = stat.get_prediction_stats(5)
    assert list(result) == ["Train", "a/b"] and list(result["Train"]) == ["plot", "table"]
    assert result["Train"]["table"].columns.tolist() == ["quantile", "min", "max", "mean", "median"]
    paths = [path for path, width in outputs["images"]]
    assert [p.rsplit("/", 1)[1] for p in paths] == ["Train_prediction_stats_plot.png", "a_b_prediction_stats_plot.png"]
    assert {width for _, width in outputs["images"]} == {140}
    drawn = outputs["charts"][0][1][0]
    # plot_prediction_stats(stats, output_path): nothing else, so every chart keeps its one title
    assert [(len(args), kwargs) for _, args, kwargs in outputs["charts"]] == [(2, {}), (2, {})]
    assert drawn.index.name == "Quantile" and drawn.columns.tolist() == ["min", "max", "mean", "median"]
    tables = stat.get_tables(5)
    assert tables["Train"].columns.tolist() == ["Quantile", "min", "max", "mean", "median", "lower"]
    assert Stats({}, None, outputs["config"], None).get_prediction_stats(5) == {}


# ---- quantile response rates --------------------------------------------------------------------------
def _rates_data(kind):
    train, test = _data("tied" if kind == "tied" else "uniform")
    y_train, y_test = _labels(train), _labels(test, seed=2)
    if kind == "one class":
        y_test[:] = 0
    elif kind == "missing":
        train[::11], y_train[::7] = np.nan, np.nan
    return {"Train": train, "Test": test}, {"Train": y_train, "Test": y_test}


@pytest.mark.parametrize("values", [[0.4] * 30, [0.2, 0.5, 0.8] * 10])
def test_statistics_of_few_distinct_values_are_the_same_on_the_cluster(orvo_client, values):
    rng = np.random.default_rng(3)
    labels = (rng.random(len(values)) < 0.5).astype(float)
    local = Stats.compute_prediction_stats_pandas(pd.Series(values), 10)
    pd.testing.assert_frame_equal(local, Stats.compute_prediction_stats_orvo(_to_cluster(orvo_client, values), 10,
                                                                            orvo_client))
    pd.testing.assert_frame_equal(local, ref_stats(np.asarray(values), 10), check_dtype=False)
    preds = {"Train": values, "Test": [np.nan] * 5}  # a split with no rows left after dropping missing values
    ys = {"Train": labels, "Test": np.ones(5)}
    combined, _ = Rates.compute_all_rates({k: pd.Series(v) for k, v in preds.items()},
                                          {k: pd.Series(v) for k, v in ys.items()}, 10, None, None)
    remote, _ = Rates.compute_all_rates({k: _to_cluster(orvo_client, v) for k, v in preds.items()},
                                        {k: _to_cluster(orvo_client, v, "label") for k, v in ys.items()}, 10,
                                        orvo_client, None)
    pd.testing.assert_frame_equal(combined, remote)
    assert combined.filter(like="Test").isna().all().all()


@pytest.mark.parametrize("kind", ["uniform", "tied", "one class", "missing"])
def test_response_rates_match_reference(source, kind):
    orvo, convert = source
    preds, labels = _rates_data(kind)
    combined, mapping = Rates.compute_all_rates(
        {k: convert(v) for k, v in preds.items()}, {k: convert(v, "label") for k, v in labels.items()}, 10, orvo, None
    )
    expected = ref_rates(preds, labels, 10)
    pd.testing.assert_frame_equal(combined, expected, check_dtype=False, rtol=1e-12)
    assert list(mapping) == ["Train", "Test"]
    if kind == "one class":  # the all-negative split keeps the training bins apart
        assert len(combined) == 10
    for table in [combined, *mapping.values(), Rates.compute_response_rates(
            convert(0 * labels["Train"], "label"), convert(preds["Train"]), pd.Series([1.0, 0.5, 0.0]), orvo)]:
        odds = table.filter(like="odds").to_numpy()
        assert Rates.valid_bins_mask(table).tolist() == np.isfinite(odds).all(axis=1).tolist()


def test_response_rate_keys_stay_distinct_and_report_columns_are_exact(outputs):
    preds, labels = _rates_data("uniform")
    names = ["Train", "Dataset consumption.csv", "Dataset Contact.csv", "Dataset my holdout.csv", "Dataset a.parquet",
             "Dataset a.csv"]
    p = {name: pd.Series(preds["Train" if i % 2 == 0 else "Test"]) for i, name in enumerate(names)}
    y = {name: pd.Series(labels["Train" if i % 2 == 0 else "Test"]) for i, name in enumerate(names)}
    stat = Rates(p, y, outputs["config"], None)
    assert stat._logger is utils.DEFAULT_LOGGER
    result = stat.get_response_rates(5)
    keys = ["Train", "consumption", "Contact", "my holdout", "a", "Dataset a.csv"]
    assert list(result) == ["response_rate_plot", "act_vs_pred_prob", "act_vs_pred_odds", "table"]
    table = result["table"]
    assert table.columns.tolist() == ["Quantile", "bound"] + [
        "{} {}".format(k, s) for k in keys for s in ("cnt", "sum", "act", "pred")]
    assert table["bound"].iloc[0] == np.inf
    rates = outputs["charts"][0][1][0]
    assert rates.columns.tolist() == keys
    assert outputs["charts"][1][1][1] == keys and outputs["charts"][2][1][1] == keys
    assert [path.rsplit("/", 1)[1] for path, _ in outputs["images"]] == [
        "response_rates_plot.png", "actual_vs_pred_prob.png", "actual_vs_pred_odds.png"]
    assert {width for _, width in outputs["images"]} == {130}


def test_response_rates_reference_split_and_errors():
    preds, labels = _rates_data("uniform")
    combined, _ = Rates.compute_all_rates(
        {"Train": None, "Validation": pd.Series(preds["Test"]), "Extra": pd.Series(preds["Train"])},
        {"Extra": pd.Series(labels["Train"])}, 4, None, None)
    edges = ref_edges(preds["Test"], 4)
    assert combined["bound"].tolist()[1:] == list(edges[::-1][1:len(combined)])
    with pytest.raises(ValueError):
        Rates.compute_all_rates({"Extra": pd.Series(preds["Train"])}, {}, 4, None, None)
