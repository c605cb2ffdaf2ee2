"""Shared fixtures. The Orvo-3 client stand-in in tests/orvo is importable as `orvo` because pytest
puts this folder on sys.path."""
import matplotlib

matplotlib.use("Agg")


# --- Orvo-3 client stand-in ----------------------------------------------------------------------
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402


def connected_cluster():
    """The stand-in client module, connected to an empty in-process cluster; emptied afterwards."""
    import orvo

    orvo.reset()
    orvo.init("http://localhost:54321")
    yield orvo
    orvo.reset()


# One empty cluster per test, or one that a test module shares (for models trained once per module).
orvo_client = pytest.fixture(connected_cluster, name="orvo_client")
orvo_cluster = pytest.fixture(connected_cluster, scope="module", name="orvo_cluster")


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


@pytest.fixture
def orvo_binary_frames(orvo_client):
    """Train, validation and test frames of a two-class problem ("label": "no"/"yes") with a
    numeric column holding missing values, a category, a date, a weights and a fold column."""
    rng = np.random.default_rng(11)
    n = 240
    x1 = rng.normal(size=n)
    x2 = rng.uniform(0, 10, n)
    color = rng.choice(["red", "green", "blue"], n)
    logit = 1.5 * x1 - 0.3 * (x2 - 5) + np.where(color == "red", 1.0, 0.0)
    pdf = pd.DataFrame(
        {
            "x1": np.where(rng.random(n) < 0.05, np.nan, x1),
            "x2": x2,
            "color": color,
            "when": pd.Timestamp("2022-01-01") + pd.to_timedelta(rng.integers(0, 700, n), unit="D"),
            "w": rng.choice([1.0, 2.0], n),
            "fold": np.arange(n) % 4,
            "label": np.where(rng.random(n) < 1 / (1 + np.exp(-logit)), "yes", "no"),
        }
    )
    frames = {}
    for name, part in (("train", pdf.iloc[:160]), ("valid", pdf.iloc[160:200]), ("test", pdf.iloc[200:])):
        frames[name] = orvo_client.OrvoFrame(part, destination_frame=name)
    return frames


ORVO_FEATURES = ["x1", "x2", "color", "when"]


@pytest.fixture
def orvo_binary_gbm(orvo_client, orvo_binary_frames):
    """A two-class GBM with 3-fold cross-validation, trained on `orvo_binary_frames`."""
    from orvo.estimators import OrvoGradientBoostingEstimator

    model = OrvoGradientBoostingEstimator(ntrees=15, max_depth=3, seed=1, nfolds=3,
                                          keep_cross_validation_predictions=True, model_id="gbm_binary")
    return model.train(x=ORVO_FEATURES, y="label", training_frame=orvo_binary_frames["train"],
                       validation_frame=orvo_binary_frames["valid"])


@pytest.fixture
def orvo_binary_glm(orvo_client, orvo_binary_frames):
    """A two-class GLM with 3-fold cross-validation on `orvo_binary_frames`."""
    from orvo.estimators import OrvoGeneralizedLinearEstimator

    model = OrvoGeneralizedLinearEstimator(seed=1, nfolds=3, keep_cross_validation_predictions=True,
                                           model_id="glm_binary")
    return model.train(x=ORVO_FEATURES, y="label", training_frame=orvo_binary_frames["train"],
                       validation_frame=orvo_binary_frames["valid"])


@pytest.fixture
def orvo_stacked_ensemble(orvo_client, orvo_binary_frames, orvo_binary_gbm, orvo_binary_glm):
    """A stacked ensemble of `orvo_binary_gbm` and `orvo_binary_glm`."""
    from orvo.estimators import OrvoStackedEnsembleEstimator

    model = OrvoStackedEnsembleEstimator(base_models=[orvo_binary_gbm, orvo_binary_glm], model_id="se_binary")
    return model.train(y="label", training_frame=orvo_binary_frames["train"],
                       validation_frame=orvo_binary_frames["valid"])


# --- Package services ------------------------------------------------------------------------------
@pytest.fixture
def config(tmp_path):
    """A default `Config` whose images and tables folders and Word report live in `tmp_path` (none of
    them exists yet); `load_template()` has not been called."""
    from orvo_vellix import Config

    return Config(images_dir=str(tmp_path / "images"), tables_dir=str(tmp_path / "tables"),
                  output_path=str(tmp_path / "report.docx"))


@pytest.fixture
def read_only(monkeypatch):
    """`read_only(folder)` puts `folder` on a read-only file system for the test: creating a file there with
    `tempfile.mkstemp`, as every save does first, fails with EROFS (the tests run as root, whom file modes
    do not stop)."""
    import errno
    import os
    import tempfile

    folders = []
    real_mkstemp = tempfile.mkstemp

    def mkstemp(*args, dir=None, **kwargs):
        if dir is not None and any(os.path.exists(dir) and os.path.samefile(dir, f) for f in folders):
            raise OSError(errno.EROFS, os.strerror(errno.EROFS), dir)
        return real_mkstemp(*args, dir=dir, **kwargs)

    monkeypatch.setattr(tempfile, "mkstemp", mkstemp)
    return folders.append


@pytest.fixture
def special_file(monkeypatch):
    """`special_file(path, kind)` makes at `path` an entry that is no regular file: a "FIFO", a "socket" or a
    "character device" (a copy of /dev/null; the tests run as root)."""
    import os
    import socket
    import stat

    def make(path, kind):
        if kind == "FIFO":
            os.mkfifo(path)
        elif kind == "socket":
            # A socket's address is short: bound by its name from its own folder.
            monkeypatch.chdir(os.path.dirname(path))
            with socket.socket(socket.AF_UNIX) as bound:
                bound.bind(os.path.basename(path))
        else:
            null = os.stat("/dev/null")
            os.mknod(path, stat.S_IFCHR | 0o666, null.st_rdev)

    return make


# --- scikit-learn ---------------------------------------------------------------------------------
@pytest.fixture(scope="session", autouse=True)
def one_thread():
    """Native thread pools held to one thread in every test process: the suite runs one process per
    core, and histogram gradient boosting on a few rows is far slower with a pool of threads per call."""
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=1):
        yield


# --- charts ----------------------------------------------------------------------------------------
@pytest.fixture
def saved(monkeypatch):
    """Every figure saved during the test (charts close theirs), with the path and keywords of the save."""
    from types import SimpleNamespace

    from matplotlib.figure import Figure

    calls = []
    original = Figure.savefig

    def spy(self, fname, *args, **kwargs):
        calls.append(SimpleNamespace(fig=self, path=fname, kwargs=kwargs))
        return original(self, fname, *args, **kwargs)

    monkeypatch.setattr(Figure, "savefig", spy)
    return calls


@pytest.fixture
def no_figure_left_open():
    """Starts with no open figure and checks that the test's charts closed theirs."""
    import matplotlib.pyplot as plt

    plt.close("all")
    yield
    assert plt.get_fignums() == [], "a chart left its figure open"
