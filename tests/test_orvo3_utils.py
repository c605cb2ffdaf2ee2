"""Orvo-3 helpers on stand-in frames and models, checked against pandas, numpy and scikit-learn."""
import numpy as np
import pandas as pd
import pytest

utils = pytest.importorskip("orvo_vellix.orvo3.utils")


# ---- histograms and bins --------------------------------------------------------------------------
def test_hist_orvo_bins_a_spread_column_like_numpy(orvo_client, orvo_mixed_frame, orvo_mixed_pdf):
    table, align = utils.hist_orvo(orvo_mixed_frame["num"], 10, orvo_client, 0.06)
    values = orvo_mixed_pdf["num"].dropna()
    counts, edges = np.histogram(values, bins=10)
    assert align == "edge" and list(table.columns) == ["breaks", "count"]
    np.testing.assert_allclose(table["breaks"], edges)  # left edges, then the closing top edge
    np.testing.assert_array_equal(table["count"], np.r_[counts, 0])


def test_hist_orvo_bins_dates_in_epoch_milliseconds(orvo_client, orvo_mixed_frame, orvo_mixed_pdf):
    table, align = utils.hist_orvo(orvo_mixed_frame["day"], 5, orvo_client, 0.06)
    millis = orvo_mixed_pdf["day"].astype("datetime64[ms]").astype("int64")
    counts, edges = np.histogram(millis, bins=5)
    assert align == "edge"
    np.testing.assert_allclose(table["breaks"], edges)
    np.testing.assert_array_equal(table["count"][:-1], counts)


@pytest.mark.parametrize(
    "values, breaks, counts",
    [
        ([1, 3, 3, 5, 5, 5, np.nan], [1.0, 3.0, 5.0], [1, 2, 3]),  # few values, far apart: one bar each
        ([4, 4, 4, np.nan], [4.0], [3]),  # a single distinct value: a single row
    ],
)
def test_hist_orvo_gives_one_bar_per_value_for_few_spread_values(orvo_client, values, breaks, counts):
    frame = orvo_client.OrvoFrame(pd.DataFrame({"x": values}))
    table, align = utils.hist_orvo(frame, 10, orvo_client, 0.06)
    assert align == "center"
    assert table["breaks"].tolist() == breaks and table["count"].tolist() == counts


@pytest.mark.parametrize("edges", [[0.2, 0.4, 0.6, 0.8], [0.8, 0.6, 0.4, 0.2], [0.0, 0.5, 0.5, 1.0]])
def test_bin_orvo_frame_numbers_rows_like_digitize(orvo_client, edges):
    values = np.random.default_rng(1).random(50)
    frame = orvo_client.OrvoFrame(pd.DataFrame({"p1": values}))
    binned = utils.bin_orvo_frame(frame, pd.Series(edges), orvo_client)
    assert binned.columns == ["p1"]
    np.testing.assert_array_equal(binned.as_data_frame()["p1"], np.digitize(values, edges))


def test_bin_orvo_frame_refuses_unordered_edges(orvo_client):
    frame = orvo_client.OrvoFrame(pd.DataFrame({"p1": [0.1, 0.5]}))
    with pytest.raises(ValueError, match="monotonically"):
        utils.bin_orvo_frame(frame, pd.Series([0.2, 0.6, 0.4]), orvo_client)
