"""The report's model calls hold the native thread pools (OpenMP, BLAS) within the process's CPUs, and to
one thread for a call on few rows; the pools' own limits are back after the call."""
import os

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import HistGradientBoostingClassifier
from threadpoolctl import threadpool_info

from orvo_vellix.scikit import utils


class Recording(HistGradientBoostingClassifier):
    """Records the thread counts of the native pools while it predicts."""

    def predict_proba(self, X):
        self.seen = {pool["user_api"]: pool["num_threads"] for pool in threadpool_info()}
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
    before = {pool["user_api"]: pool["num_threads"] for pool in threadpool_info()}
    model.seen = {}
    assert utils.get_performance(model, frame.iloc[:rows], label.iloc[:rows], None, True) is not None
    allowed = 1 if rows < 2000 else len(os.sched_getaffinity(0))
    assert model.seen and all(threads <= allowed for threads in model.seen.values())
    assert {pool["user_api"]: pool["num_threads"] for pool in threadpool_info()} == before
