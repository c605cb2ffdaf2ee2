"""The report's model calls hold the native thread pools (OpenMP, BLAS) within the process's CPUs, and to
one thread for a call on few rows, never raising a pool the user held lower; the pools' own limits are back
after the call."""
import os

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import HistGradientBoostingClassifier
from threadpoolctl import threadpool_info, threadpool_limits

from orvo_vellix.scikit import utils


def pool_threads():
    return {pool["filepath"]: pool["num_threads"] for pool in threadpool_info()}


class Recording(HistGradientBoostingClassifier):
    """Records the thread counts of the native pools while it predicts."""

    def predict_proba(self, X):
        self.seen = pool_threads()
        return super().predict_proba(X)


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(3000, 3)), columns=["a", "b", "c"])
    label = pd.Series((frame["a"] + rng.normal(size=3000) > 0).astype(int))
    return Recording(max_iter=5, random_state=0).fit(frame, label), frame, label


@pytest.mark.parametrize("rows", [40, 3000])
def test_scoring_limits_the_native_threads_and_gives_them_back(fitted, rows):
    model, frame, label = fitted
    before = pool_threads()
    model.seen = {}
    assert utils.get_performance(model, frame.iloc[:rows], label.iloc[:rows], None, True) is not None
    allowed = 1 if rows < 2000 else len(os.sched_getaffinity(0))
    assert model.seen and all(threads <= allowed for threads in model.seen.values())
    assert pool_threads() == before


@pytest.mark.parametrize("held, cpus", [(1, None), (2, None), (64, 2)])
def test_a_pool_is_only_ever_lowered_and_never_beyond_the_processs_cpus(fitted, held, cpus):
    """A pool the user held to fewer threads (OMP_NUM_THREADS) keeps its limit during a call on many rows;
    one held to more is lowered to the CPUs of the affinity mask."""
    model, frame, label = fitted
    mask = sorted(os.sched_getaffinity(0))
    if len(mask) <= (cpus or held):
        pytest.skip("the process may use no more CPUs than the case holds the pools to")
    try:
        if cpus is not None:
            os.sched_setaffinity(0, mask[:cpus])
        with threadpool_limits(limits=held):
            before = pool_threads()
            model.seen = {}
            assert utils.get_performance(model, frame, label, None, True) is not None
            after = pool_threads()
    finally:
        os.sched_setaffinity(0, mask)
    allowed = len(mask) if cpus is None else cpus
    assert before and model.seen == {path: min(threads, allowed) for path, threads in before.items()}
    assert after == before
