"""The Orvo-3 client stand-in answers like the platform, checked against pandas, numpy and
scikit-learn computations on the same data."""
import gc
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn import metrics as skm

TESTS_DIR = os.path.dirname(__file__)


# ---- frames ---------------------------------------------------------------------------------------
def test_frame_keeps_types_and_content(orvo_mixed_frame, orvo_mixed_pdf):
    frame = orvo_mixed_frame
    assert frame.types == {
        "num": "real", "count": "int", "color": "enum", "day": "time",
        "note": "string", "const": "real", "target": "enum", "fold": "int",
    }
    assert frame.shape == orvo_mixed_pdf.shape and frame.columns == list(orvo_mixed_pdf.columns)
    back = frame.as_data_frame()
    pd.testing.assert_frame_equal(back[["num", "count", "color", "day", "note", "fold"]],
                                  orvo_mixed_pdf[["num", "count", "color", "day", "note", "fold"]],
                                  check_dtype=False)
    assert frame.columns_by_type("numeric") == [0.0, 1.0, 5.0, 7.0]
    assert frame.columns_by_type("time") == [3.0] and frame.columns_by_type("string") == [4.0]
    assert frame["color"].nlevels() == [3] and frame["num"].isnumeric() == [True]
    # time columns hold epoch milliseconds on the cluster
    assert frame["day"].min() == orvo_mixed_pdf["day"].min().value / 1e6


def test_one_column_members_match_pandas(orvo_mixed_frame, orvo_mixed_pdf):
    frame, pdf = orvo_mixed_frame, orvo_mixed_pdf
    table = frame["count"].asfactor().table().as_data_frame().set_index("count")["Count"]
    pd.testing.assert_series_equal(table.sort_index(), pdf["count"].value_counts().sort_index(),
                                   check_names=False, check_dtype=False)
    assert frame["num"].isna().sum() == 3
    present = frame[~frame["num"].isna()]
    assert present.nrow == 57
    assert frame["color"].unique().as_data_frame()["color"].tolist() == sorted(pdf["color"].unique())
    assert frame["const"].unique().flatten() == 1.0
    for part, expected in [("month", pdf["day"].dt.month), ("day", pdf["day"].dt.day),
                           ("year", pdf["day"].dt.year), ("hour", pdf["day"].dt.hour)]:
        got = getattr(frame["day"], part)().as_data_frame()["day"]
        np.testing.assert_array_equal(got.to_numpy(), expected.to_numpy())
    which = (frame["count"] == 1).which().as_data_frame()["which"].to_numpy()
    np.testing.assert_array_equal(which, np.flatnonzero(pdf["count"].to_numpy() == 1))
    assert not frame["day"].second().which()  # no seconds part anywhere: an empty, false result
    frame_copy = frame["num"]
    frame_copy.columns = ["renamed"]
    assert frame_copy.columns == ["renamed"] and frame.columns[0] == "num"


def test_group_by_aggregates_match_pandas(orvo_client):
    rng = np.random.default_rng(3)
    pdf = pd.DataFrame({"bin": rng.integers(1, 5, 80), "label": rng.integers(0, 2, 80), "value": rng.random(80)})
    frame = orvo_client.OrvoFrame(pdf)
    got = frame.group_by("bin").sum().mean().count().get_frame().as_data_frame()
    assert list(got.columns) == ["bin", "sum_label", "sum_value", "mean_label", "mean_value", "nrow"]
    grouped = pdf.groupby("bin")
    np.testing.assert_allclose(got["sum_value"], grouped["value"].sum())
    np.testing.assert_allclose(got["mean_label"], grouped["label"].mean())
    np.testing.assert_array_equal(got["nrow"], grouped.size())
    stats = frame[["value", "bin"]].group_by("bin").min().max().mean().median().get_frame().as_data_frame()
    assert list(stats.columns) == ["bin", "min_value", "max_value", "mean_value", "median_value"]
    np.testing.assert_allclose(stats["median_value"], grouped["value"].median())


def test_combining_and_sampling_frames(orvo_client, orvo_mixed_frame, orvo_mixed_pdf):
    frame, pdf = orvo_mixed_frame, orvo_mixed_pdf
    assert frame.na_omit().nrow == pdf.dropna().shape[0]
    joined = frame["num"].cbind([frame["num"], frame["count"]])
    assert joined.columns == ["num", "num0", "count"]
    assert frame["num"].cbind(1).columns == ["num", "C2"]
    stacked = frame[["num", "color"]].rbind(frame[["num", "color"]])
    assert stacked.nrow == 2 * len(pdf)
    quant = frame["num"].quantile(prob=[0.25, 0.5]).as_data_frame()
    np.testing.assert_allclose(quant["numQuantiles"], np.quantile(pdf["num"].dropna(), [0.25, 0.5]))
    first, second = frame.split_frame(ratios=[0.8], seed=1)
    assert first.nrow + second.nrow == len(pdf) and first.nrow > second.nrow
    again = frame.split_frame(ratios=[0.8], seed=1)[0]
    pd.testing.assert_frame_equal(again.as_data_frame(), first.as_data_frame())


def test_only_keyed_frames_outlive_their_handles(orvo_client, orvo_mixed_frame):
    keyed = orvo_client.keyed_frames()
    derived = orvo_mixed_frame["num"].isna()
    derived_id = derived.frame_id
    assert derived_id in orvo_client.STORE.frames and derived_id not in keyed
    del derived
    gc.collect()
    assert derived_id not in orvo_client.STORE.frames
    parts = orvo_mixed_frame.split_frame(ratios=[0.5], seed=2)
    assert orvo_client.keyed_frames() == keyed | {p.frame_id for p in parts}
    orvo_client.remove([parts[0], parts[1].frame_id])
    assert orvo_client.keyed_frames() == keyed
    with pytest.raises(orvo_client.OrvoResponseError) as error:
        parts[0].nrow
    assert "not found" in error.value.args[0].msg


def test_frame_identity_checksum_and_renaming(orvo_client, orvo_mixed_pdf):
    frame = orvo_client.OrvoFrame(orvo_mixed_pdf, destination_frame="train")
    same = orvo_client.OrvoFrame(orvo_mixed_pdf.copy(), destination_frame="train_copy")
    other = orvo_client.OrvoFrame(orvo_mixed_pdf.assign(num=orvo_mixed_pdf["num"] + 1))
    checksum = orvo_client.frame("train")["frames"][0]["checksum"]
    assert checksum == orvo_client.frame("train_copy")["frames"][0]["checksum"]
    assert checksum != orvo_client.frame(other.frame_id)["frames"][0]["checksum"]
    frame.frame_id = "renamed"
    assert frame.key == "renamed" and orvo_client.get_frame("renamed").shape == same.shape
    with pytest.raises(orvo_client.OrvoResponseError):
        orvo_client.get_frame("train")


def test_cluster_information_and_connection(orvo_client):
    cluster = orvo_client.cluster()
    assert cluster is orvo_client.cluster()
    assert cluster.cloud_size == len(cluster.nodes) == 1
    assert {"num_cpus", "cpus_allowed", "free_mem", "healthy", "ip_port"} <= set(cluster.nodes[0])
    cluster._fill_from_orvocluster(orvo_client.api("GET /3/Cloud"))
    assert orvo_client.connection().requests.count("GET /3/Cloud") == 2
    assert orvo_client.connection().base_url == "http://localhost:54321"
    shared = orvo_client.utils.shared_utils
    assert shared.get_human_readable_bytes(3 * 1024**3) == "3 GB"
    assert shared.get_human_readable_time(61_500) == "1 min 1.500 secs"
