"""The data chapter's statistics table counts float64 and int64 columns natively: the distinct values, the
mode and its count must be pandas' own (nunique() and value_counts()), value for value, bit for bit and
type for type, on awkward columns; every other dtype is still counted by pandas."""
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from pandas.api import types as ptypes
from pandas.core.algorithms import value_counts_arraylike

from orvo_vellix.scikit.soraby import ScikitDataInfo
from recording import Recorder, as_frame, section_config
from vellix_testing import value_counts

NAN, INF = np.nan, np.inf
RNG = np.random.default_rng(7)
TINY = np.nextafter(0.0, 1.0)

COLUMNS = {
    "two-way tie": [1.0, 2.0, 2.0, 1.0, 3.0],
    "many-way tie": [5.0, 4.0, 3.0, 2.0, 1.0, 5.0, 4.0, 3.0, 2.0, 1.0],
    "all distinct": RNG.normal(size=5000),
    "all distinct with NaN": np.where(RNG.random(5000) < 0.05, NAN, RNG.normal(size=5000)),
    "repeated levels": RNG.integers(0, 40, 3000).astype("float64"),
    "growing table": np.round(RNG.normal(size=40000), 3),
    "long, all distinct": RNG.normal(size=100000),
    "long, NaN, both zeros and repeats": RNG.choice([NAN, 0.0, -0.0, 1.5, -2.0, INF], 60000)
    * RNG.integers(1, 50, 60000),
    "long, every value twice": RNG.permutation(np.repeat(RNG.normal(size=20000), 2)),
    "all NaN": [NAN, NAN, NAN],
    "one row": [2.5],
    "one NaN row": [NAN],
    "no rows": np.array([], dtype="float64"),
    "constant": [7.0] * 6,
    "-0.0 first": [-0.0, 0.0, 0.0, 1.0],
    "0.0 first": [0.0, -0.0, -0.0, 1.0, 1.0, 1.0],
    "only -0.0": [-0.0, -0.0, NAN],
    "inf and -inf": [INF, -INF, INF, NAN, 1.0, -INF, INF],
    "huge and tiny": [1e308, -1e308, TINY, -TINY, TINY, 2.2250738585072014e-308, 1e308, TINY],
    "NaN first": [NAN, 2.0, 1.0, 1.0, NAN, 2.0, 2.0],
    "float holding integers": [1.0, 2.0, 3.0, 2.0, 3.0, 3.0, 4.0],
    "NaN payloads": np.frombuffer(np.array([0x7FF8000000000001, 0xFFF8000000000000, 0x3FF0000000000000],
                                           dtype="uint64").tobytes(), dtype="float64"),
    "int64 with negatives": np.array([-5, 3, -5, 2**62, -(2**63), 3, 0, -5], dtype="int64"),
    "int64 tie": np.array([-1, 1, -1, 1], dtype="int64"),
    "int64 all distinct": RNG.permutation(3000).astype("int64") - 1500,
    "int64 constant": np.zeros(4, dtype="int64"),
    "int64 one row": np.array([-(2**63)], dtype="int64"),
    "long int64 levels": RNG.integers(-(2**62), 2**62, 500)[RNG.integers(0, 500, 70000)],
}


def bits(values):
    """Exact bytes of numbers, so that -0.0 and 0.0 (and NaN payloads) differ."""
    return np.asarray(values).tobytes()


@pytest.mark.parametrize("values", COLUMNS.values(), ids=COLUMNS.keys())
def test_native_counts_are_pandas_counts(values):
    """Same keys (first appearance, the first of -0.0 and 0.0 kept, NaN dropped) and counts as pandas'
    value_counts, and as many keys as nunique() finds."""
    values = np.asarray(values, dtype="int64" if np.asarray(values).dtype == np.int64 else "float64")
    count = value_counts.int64 if values.dtype == np.int64 else value_counts.float64
    keys, counts, top_count, top_key, at_top, distinct = count(values)
    expected_keys, expected_counts, _ = value_counts_arraylike(values, True)
    assert keys.dtype == expected_keys.dtype and bits(keys) == bits(expected_keys)
    np.testing.assert_array_equal(counts, expected_counts, strict=True)
    assert distinct == len(keys) == pd.Series(values).nunique()
    if len(counts):
        assert top_count == counts.max() and at_top == (counts == counts.max()).sum()
        assert bits(top_key) == bits(keys[np.argmax(counts == top_count)])
    else:
        assert (top_count, at_top) == (0, 0)


def pandas_stats(frame):
    """The statistics table as pandas alone gives it: every column counted by nunique() and value_counts()."""
    rows = {name: [] for name in ["name", "type", "min", "mean", "max", "std", "unique", "mode", "freq of mode"]}
    for i, name in enumerate(frame.columns):
        column = frame.iloc[:, i]
        dtype = column.dtype
        time = ptypes.is_datetime64_any_dtype(dtype) or ptypes.is_timedelta64_dtype(dtype)
        ranged = (ptypes.is_numeric_dtype(dtype) and not ptypes.is_bool_dtype(dtype)) or time
        rows["name"].append(name)
        rows["type"].append(ScikitDataInfo.get_col_type(dtype))
        for statistic in ["min", "mean", "max", "std"]:
            rows[statistic].append(getattr(column, statistic)(skipna=True) if ranged else np.nan)
        rows["unique"].append(column.nunique())
        counts = column.value_counts()
        rows["mode"].append(counts.index[0] if len(counts) else None)
        rows["freq of mode"].append(counts.iloc[0] if len(counts) else 0)
    return pd.DataFrame(rows)


def assert_same_table(table, expected):
    """Equal as shown, and cell for cell of the same type with the same bits."""
    pd.testing.assert_frame_equal(table, expected, check_exact=True)
    assert table.to_string() == expected.to_string()
    for name in expected.columns:
        for got, want in zip(table[name], expected[name]):
            assert type(got) is type(want), (name, got, want)
            if isinstance(want, (float, np.floating, np.integer)):
                assert bits(got) == bits(want), (name, got, want)
            else:
                assert got == want or (got is None and want is None), (name, got, want)


@pytest.mark.parametrize("values", COLUMNS.values(), ids=COLUMNS.keys())
def test_one_column_table_is_pandas_table(values):
    frame = pd.DataFrame({"x": values})
    assert_same_table(ScikitDataInfo.get_stats(frame), pandas_stats(frame))


def test_mixed_frame_table_is_pandas_table():
    """Native and pandas-counted columns side by side, a repeated column name and columns of a 2-D
    block included: the whole table is the one pandas gives."""
    n = 400
    rng = np.random.default_rng(3)
    block = rng.normal(size=(n, 3))
    block[rng.random((n, 3)) < 0.1] = np.nan
    frame = pd.DataFrame({
        "f": rng.normal(size=n),
        "i": rng.integers(-3, 3, n),
        "text": pd.Series(rng.choice(["a", "b", "c"], n)).where(rng.random(n) > 0.1),
        "cat": pd.Categorical(rng.choice(["u", "v"], n)),
        "flag": rng.random(n) < 0.5,
        "nullable": pd.array(np.where(rng.random(n) < 0.2, None, rng.integers(0, 4, n)), dtype="Int64"),
        "f32": rng.normal(size=n).astype("float32"),
        "i32": rng.integers(0, 5, n).astype("int32"),
        "u8": rng.integers(0, 5, n).astype("uint8"),
        "day": pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 30, n), unit="D"),
        "gap": pd.to_timedelta(rng.integers(0, 5, n), unit="h"),
    })
    frame = pd.concat([frame, pd.DataFrame(block[::-1], columns=["b0", "b1", "f"])], axis=1)
    assert_same_table(ScikitDataInfo.get_stats(frame), pandas_stats(frame))
    assert_same_table(ScikitDataInfo.get_stats(frame.iloc[::3]), pandas_stats(frame.iloc[::3]))


@pytest.mark.parametrize("tz", [None, "Europe/Berlin"], ids=["naive", "zoned"])
def test_a_timestamp_column_reads_to_the_second_and_its_spread_in_days_hours_and_minutes(tz):
    rng = np.random.default_rng(3)
    start = pd.Timestamp("2013-03-01 00:00:00.5", tz=tz).as_unit("ns")
    when = pd.Series(start + pd.to_timedelta(rng.integers(0, 200 * 86400 * 10**9, 500), unit="ns"))
    when.iloc[[2, 9, 40]] = pd.NaT
    frame = pd.DataFrame({"when": when, "x": rng.normal(size=500)})
    config = section_config()
    section = ScikitDataInfo.__new__(ScikitDataInfo)  # the summary needs no data of the section
    summary = section._get_stats_dict(section, frame, config, None, logger=Recorder())
    shown = as_frame(summary["numeric_summary"], "name")

    # from the epoch nanoseconds of the present timestamps, rounded to the second (halves to even)
    ns = [int(v) for v in when.dropna().astype("int64")]
    def stamp(seconds):
        moment = pd.Timestamp(int(seconds), unit="s", tz="UTC")
        moment = moment.tz_convert(tz) if tz else moment.tz_localize(None)
        offset = moment.strftime("%z")
        return moment.strftime("%Y-%m-%d %H:%M:%S") + (offset[:3] + ":" + offset[3:] if offset else "")
    billion = 10**9
    assert shown.loc["when", "min"] == stamp(round(Fraction(min(ns), billion)))
    assert shown.loc["when", "max"] == stamp(round(Fraction(max(ns), billion)))
    assert shown.loc["when", "mean"] == stamp(round(Fraction(sum(ns), len(ns) * billion)))
    minutes = round(np.std(np.asarray(ns, dtype=float), ddof=1) / 60e9)
    assert shown.loc["when", "std"] == "{} days {:02d}:{:02d}".format(minutes // 1440, minutes % 1440 // 60,
                                                                     minutes % 60)
    # the numbers of another column read as they always have
    for stat in ("min", "mean", "max", "std"):
        assert shown.loc["x", stat] == config.float_format.format(getattr(frame["x"], stat)())


def utc_seconds_text(seconds, tz):
    """The instant `seconds` after 1970 (UTC) as the table writes it, through Python's datetime."""
    from datetime import datetime, timedelta, timezone
    from zoneinfo import ZoneInfo

    moment = datetime(1970, 1, 1, tzinfo=timezone.utc) + timedelta(seconds=seconds)
    return moment.astimezone(ZoneInfo(tz)).isoformat(sep=" ") if tz else moment.replace(tzinfo=None).isoformat(sep=" ")


# (in a zone ahead of UTC pandas cannot hold Timestamp.max: its wall time would lie beyond it)
@pytest.mark.parametrize("tz", [None, "UTC"], ids=["naive", "zoned"])
def test_timestamps_at_both_ends_of_pandas_range_keep_the_summary_and_their_spread_reads_na(tz):
    # pandas' spread of these overflows its duration type; their range reads to the second all the same
    stamps = [pd.Timestamp.min, pd.Timestamp.max, pd.Timestamp("2013-03-01 10:00"), pd.NaT]
    when = pd.Series(stamps, dtype="datetime64[ns]")
    if tz:
        when = when.dt.tz_localize(tz)
    frame = pd.DataFrame({"when": when, "x": [0.5, 1.5, 2.0, 4.0]})
    config = section_config()
    section = ScikitDataInfo.__new__(ScikitDataInfo)
    summary = section._get_stats_dict(section, frame, config, None, logger=Recorder())
    shown = as_frame(summary["numeric_summary"], "name")

    ns = [int(v) for v in when.dropna().astype("int64")]
    billion = 10**9
    assert shown.loc["when", "min"] == utc_seconds_text(round(Fraction(min(ns), billion)), tz)
    assert shown.loc["when", "max"] == utc_seconds_text(round(Fraction(max(ns), billion)), tz)
    assert shown.loc["when", "mean"] == when.mean().round("s").isoformat(sep=" ")
    assert shown.loc["when", "std"] == "NA"
    for stat in ("min", "mean", "max", "std"):
        assert shown.loc["x", stat] == config.float_format.format(getattr(frame["x"], stat)())
