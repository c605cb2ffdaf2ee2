"""Shared fixtures. The Orvo-3 client stand-in in tests/orvo is importable as `orvo` because pytest
puts this folder on sys.path."""
import matplotlib

matplotlib.use("Agg")


# --- Orvo-3 client stand-in ----------------------------------------------------------------------
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402


@pytest.fixture
def orvo_client():
    """The stand-in client module, connected to an empty in-process cluster; emptied afterwards."""
    import orvo

    orvo.reset()
    orvo.init("http://localhost:54321")
    yield orvo
    orvo.reset()


@pytest.fixture
def orvo_mixed_pdf():
    """A pandas frame of 60 rows: numbers with missing values, a category, a date, a
    high-cardinality text column, a single-value column, a 0/1 target and a fold column."""
    rng = np.random.default_rng(7)
    n = 60
    num = rng.normal(10, 3, n)
    num[[3, 17, 40]] = np.nan
    return pd.DataFrame(
        {
            "num": num,
            "count": rng.integers(0, 6, n),
            "color": rng.choice(["red", "green", "blue"], n),
            "day": pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 400, n), unit="D"),
            "note": ["note {}".format(i) for i in range(n)],
            "const": 1.0,
            "target": (rng.random(n) < 0.4).astype(int),
            "fold": np.arange(n) % 3,
        }
    )


@pytest.fixture
def orvo_mixed_frame(orvo_client, orvo_mixed_pdf):
    """`orvo_mixed_pdf` on the stand-in cluster: "note" is a string column, "target" a category."""
    return orvo_client.OrvoFrame(orvo_mixed_pdf, column_types={"note": "string", "target": "enum"})
