"""Time and peak memory of the three prediction statistics against a straightforward pandas
implementation (qcut/cut + groupby), in the same run.

    PYTHONPATH=build/<name>/stage .venv/bin/python bench/prediction_stats.py [sizes...]

Peak memory is the growth of the process's resident peak (VmHWM, reset through /proc/self/clear_refs)
over the resident size before the call, so allocations of native code count too. The script re-runs
itself with glibc's mmap threshold pinned, so every large block is mapped afresh and returned on free
instead of reusing memory that earlier calls left resident.
"""
import gc
import os
import sys
import time

import numpy as np
import pandas as pd

from orvo_vellix.utils.predictions import PopulationStabilityIndex, PredictionStatistics, QuantileResponseRates

N_BINS = 10


# ---- straightforward pandas versions -------------------------------------------------------------
def _open_cut(values, edges):
    inner = np.unique(edges[1:-1])
    return pd.cut(values, np.r_[-np.inf, inner, np.inf], right=False, labels=False)


def pandas_psi(train, test):
    edges = np.quantile(train.dropna(), np.linspace(0, 1, N_BINS + 1))
    trn = _open_cut(train, edges).value_counts(normalize=True).sort_index()
    tst = _open_cut(test, edges).value_counts(normalize=True).sort_index()
    tst = tst.reindex(trn.index, fill_value=0)
    return ((tst - trn) * np.log(tst / trn)).sum()


def pandas_prediction_stats(values):
    bins = pd.qcut(values, N_BINS, labels=False, duplicates="drop")
    return values.groupby(bins).agg(["min", "max", "mean", "median"])


def pandas_response_rates(preds, labels):
    edges = np.quantile(preds["Train"].dropna(), np.linspace(0, 1, N_BINS + 1))
    tables = []
    for key in labels:
        frame = pd.DataFrame({"label": labels[key], "value": preds[key]}).dropna()
        frame["bin"] = _open_cut(frame["value"], edges)
        table = frame.groupby("bin").agg(cnt=("label", "size"), sum=("label", "sum"), act=("label", "mean"),
                                         pred=("value", "mean"))
        table["act odds"] = np.log(table["act"] / (1 - table["act"]))
        table["pred odds"] = np.log(table["pred"] / (1 - table["pred"]))
        tables.append(table.add_prefix(key + " "))
    return pd.concat(tables, axis=1)


# ---- measuring ----------------------------------------------------------------------------------------
def _status(field):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    return 0


def measure(fn, *args, repeat=3):
    """(best time in seconds, peak memory growth in bytes)."""
    best, peak = np.inf, 0
    for _ in range(repeat):
        gc.collect()
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
        before = _status("VmRSS:")
        start = time.perf_counter()
        fn(*args)
        best = min(best, time.perf_counter() - start)
        peak = max(peak, _status("VmHWM:") - before)
    return best, peak


def main(sizes):
    rng = np.random.default_rng(0)
    print("{:>10} {:<16} {:>10} {:>10} {:>8} {:>10} {:>10} {:>8} {:>9}".format(
        "rows", "statistic", "ours s", "pandas s", "speedup", "ours MB", "pandas MB", "input MB", "ours/in"))
    for n in sizes:
        train, test = pd.Series(rng.random(n)), pd.Series(rng.beta(2, 3, n))
        y_train = pd.Series((rng.random(n) < train).astype("float64"))
        y_test = pd.Series((rng.random(n) < test).astype("float64"))
        preds, labels = {"Train": train, "Test": test}, {"Train": y_train, "Test": y_test}
        cases = [
            ("psi", (PopulationStabilityIndex.psi, train, test, N_BINS, None), (pandas_psi, train, test),
             2 * 8 * n),
            ("prediction stats", (PredictionStatistics.compute_prediction_stats_pandas, train, N_BINS),
             (pandas_prediction_stats, train), 8 * n),
            ("response rates", (QuantileResponseRates.compute_all_rates, preds, labels, N_BINS, None, None),
             (pandas_response_rates, preds, labels), 4 * 8 * n),
        ]
        for name, ours, reference, input_bytes in cases:
            ours_time, ours_mem = measure(*ours)
            ref_time, ref_mem = measure(*reference)
            print("{:>10} {:<16} {:>10.4f} {:>10.4f} {:>7.1f}x {:>10.1f} {:>10.1f} {:>8.1f} {:>9.2f}".format(
                n, name, ours_time, ref_time, ref_time / ours_time, ours_mem / 2**20, ref_mem / 2**20,
                input_bytes / 2**20, ours_mem / input_bytes))


if __name__ == "__main__":
    if "MALLOC_MMAP_THRESHOLD_" not in os.environ:
        os.environ["MALLOC_MMAP_THRESHOLD_"] = str(128 * 1024)
        os.execv(sys.executable, [sys.executable] + sys.argv)
    main([int(float(s)) for s in sys.argv[1:]] or [10**5, 10**6, 10**7])
