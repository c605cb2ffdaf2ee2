"""Wall time and peak memory of a full Word report of a scikit-learn classifier, split by chapter, next to
the work's floor and a peer tool's report on the same data and model, in the same run.

    PYTHONPATH=build/<name>/stage MPLBACKEND=Agg .venv/bin/python bench/report.py [cases] [options]

Cases (default all): 1e4, 1e5, 1e6 (training rows, 25 numeric and 5 categorical columns) and 1e5x200
(1e5 rows, 200 columns in the same proportion). Validation and test hold 30% as many rows as training;
5% of every column is missing, and the test data has a shift and categorical levels training never saw.
Two models are fitted once per case, outside every timing: a random forest and a histogram gradient
boosting classifier, each behind an ordinal encoder of the categorical columns.

For each case and model the script prints, per chapter and in total:
  report     the report's wall time and peak memory;
  floor (a)  predict_proba on every dataset, plus drawing the same number of PNG charts with matplotlib
             at the same figure sizes and dpi as the report saved, each counted in the chapter that
             saved it;
  PDP floor  (b) the predictions partial dependence and ICE need: per feature, one bare predict_proba of
             the PDP frame per grid point, and the ICE rows at every grid point;
  peer       evidently's classification and data-drift presets on (training, test), predictions
             included, saved to HTML;
the charts saved in the run's own process and their time, and those handed to its worker processes (the
partial-dependence images are drawn there whole, the others only saved), the
time pickling and handing them over took and the time the run waited for the workers;
and the ratios report/floor (per chapter: its time over its share of the floor), PDP chapter/PDP floor
and report/peer; then a check that the report's numbers are scikit-learn's on the same data: the shift
AUCs against scikit-learn's own trees (--shift-check all|auto|none; auto skips most of them beyond 1e5
rows, where each tree takes minutes). At 1e6 rows `config.mli_frame` is a 1e5-row sample of the training frame (as a user
sets it for large data); --full-pdp keeps partial dependence on every training row.

Peak memory is the growth of the process's resident peak (VmHWM, reset through /proc/self/clear_refs) over
the resident size before the step, so native allocations count too; the chapter split resets it at
every chapter boundary. The script re-runs itself with glibc's mmap threshold pinned so that large
blocks are returned on free. "input" is the deep memory of the training, validation and test frames and
their labels.

The chapter split: the report's progress callback marks the start of each rendered section, and the
chapter objects that the report entry builds before rendering (predictions, shift detection, feature
ranking, ...) are timed around their construction and counted in their chapter, as is the partial
dependence computed when rendering starts. What is left (template
loading, the pre-scan, merging and saving the document) is "run".

The peer runs in an environment of its own, never the project's:

    python3 -m venv build/bench-peer
    build/bench-peer/bin/pip install evidently scikit-learn==<.venv's> pandas==<.venv's> numpy==<.venv's>

(--setup-peer does exactly that). The script writes the frames and the fitted model with pickle to a
scratch folder and runs build/bench-peer/bin/python on them as a subprocess, which times and measures
itself the same way. Without that environment the peer column stays empty (--no-peer skips it).

--orvo3 [ROWS] adds an Orvo-3 report on the test stand-in cluster (tests/orvo), 1e5 rows unless given, timed
the same way;
stand-in time is not cluster time, it shows the system's own overhead.
--profile FILE writes a cProfile of the report runs (pstats format). --no-pdp-floor skips the PDP floor (b).
"""
import argparse
import gc
import json
import os
import pickle
import re
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd
from prediction_stats import _status

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PEER_DIR = os.path.join(ROOT, "build", "bench-peer")
PEER_PYTHON = os.path.join(PEER_DIR, "bin", "python")

SEED = 0
MISSING = 0.05
HOLDOUT = 0.3
SAMPLE_ROWS = 10**5
N_ICE_ROWS = 10  # config.num_ice_rows' default

CASES = {"1e4": (10**4, 30), "1e5": (10**5, 30), "1e6": (10**6, 30), "1e5x200": (10**5, 200)}


# ---- measuring ------------------------------------------------------------------------------------
def _reset_peak():
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")


def measure(fn, *args):
    """(result, seconds, peak memory growth in bytes) of one call."""
    gc.collect()
    _reset_peak()
    before = _status("VmRSS:")
    start = time.perf_counter()
    result = fn(*args)
    seconds = time.perf_counter() - start
    return result, seconds, max(_status("VmHWM:") - before, 0)


class Timeline:
    """Wall time and peak memory growth per chapter, the peak reset at every boundary."""

    def __init__(self):
        self.seconds, self.peak, self.order = {}, {}, []
        self.built = {}  # the chapter objects the report built, by name
        self.current, self.start, self.base = None, None, 0

    def begin(self, chapter):
        gc.collect()
        _reset_peak()
        self.base = _status("VmRSS:")
        self.current, self.start = chapter, time.perf_counter()

    def mark(self, chapter):
        """Closes the running chapter and starts `chapter` (None: stops)."""
        now = time.perf_counter()
        if self.current is not None:
            if self.current not in self.seconds:
                self.order.append(self.current)
                self.seconds[self.current], self.peak[self.current] = 0.0, 0
            self.seconds[self.current] += now - self.start
            self.peak[self.current] = max(self.peak[self.current], _status("VmHWM:") - self.base)
            _reset_peak()
        self.current, self.start = chapter, time.perf_counter()

    def total(self):
        return sum(self.seconds.values()), max(self.peak.values(), default=0)


# ---- data and models --------------------------------------------------------------------------------
def make_data(rows, cols, seed=SEED):
    """(train, y_train, valid, y_valid, test, y_test) with `cols` columns, a sixth of them categorical."""
    rng = np.random.default_rng(seed)
    n_cat = max(1, round(cols / 6))
    n_num = cols - n_cat
    width = len(str(n_num - 1))
    num_names = ["num_{:0{}d}".format(i, width) for i in range(n_num)]
    cat_names = ["cat_{}".format(i) for i in range(n_cat)]
    levels = [3 + (5 * i) % 18 for i in range(n_cat)]  # 3 to 20 levels, under the cardinality limit
    coef = rng.normal(0, 1, min(n_num, 10))

    def one(n, shifted):
        num = rng.normal(0, 1, (n, n_num)) * np.linspace(1, 5, n_num) + np.linspace(0, 10, n_num)
        if shifted:
            num[:, 0] += 0.8
            num[:, 1] *= 1.6
        frame = pd.DataFrame(num, columns=num_names)
        logit = ((num[:, :len(coef)] - np.linspace(0, 10, n_num)[:len(coef)]) /
                 np.linspace(1, 5, n_num)[:len(coef)]) @ coef
        for name, k in zip(cat_names, levels):
            p = np.arange(1, k + 1, dtype=float)
            if shifted and name == cat_names[0]:
                p = p[::-1]
            codes = rng.choice(k, size=n, p=p / p.sum())
            values = np.array(["{}_{}".format(name, j) for j in range(k)], dtype=object)[codes]
            if shifted:  # 2% of the test rows hold levels training never saw
                unseen = rng.random(n) < 0.02
                values[unseen] = np.array(["{}_new{}".format(name, j) for j in range(3)],
                                          dtype=object)[rng.integers(0, 3, unseen.sum())]
            frame[name] = values
            logit = logit + (codes - k / 2) / k
        for name in frame.columns:
            frame.loc[rng.random(n) < MISSING, name] = np.nan if name in num_names else None
        label = pd.Series((rng.random(n) < 1 / (1 + np.exp(-logit))).astype("int64"), name="target")
        return frame, label

    train, y_train = one(rows, False)
    valid, y_valid = one(int(rows * HOLDOUT), False)
    test, y_test = one(int(rows * HOLDOUT), True)
    return train, y_train, valid, y_valid, test, y_test


def make_models(train, label, names=("rf", "hgb")):
    from sklearn.compose import ColumnTransformer
    from sklearn.ensemble import HistGradientBoostingClassifier, RandomForestClassifier
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import OrdinalEncoder

    cat = [c for c in train.columns if train[c].dtype == object]

    def encoder():
        ordinal = OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=np.nan,
                                 encoded_missing_value=np.nan)
        return ColumnTransformer([("cat", ordinal, cat)], remainder="passthrough",
                                 verbose_feature_names_out=False)

    models = {
        "rf": Pipeline([("encode", encoder()),
                        ("model", RandomForestClassifier(n_estimators=100, max_depth=12, n_jobs=-1,
                                                         random_state=SEED))]),
        "hgb": Pipeline([("encode", encoder()),
                         ("model", HistGradientBoostingClassifier(max_iter=100,
                                                                  categorical_features=list(range(len(cat))),
                                                                  random_state=SEED))]),
    }
    models = {name: models[name] for name in names}
    for model in models.values():
        model.fit(train, label)
    return models


def frame_bytes(*frames):
    return sum(int(f.memory_usage(deep=True).sum()) if isinstance(f, pd.DataFrame)
               else int(f.memory_usage(deep=True)) for f in frames)


# ---- the report, instrumented -----------------------------------------------------------------------
# The chapter objects the scikit-learn report entry builds before rendering, by module, name and chapter.
BUILT = [
    ("orvo_vellix.scikit.hesper", "ScikitPredictions", "predictions"),
    ("orvo_vellix.scikit.cossel", "ScikitFeatureImportance", "feature_importance"),
    ("orvo_vellix.scikit.soraby", "ScikitDataInfo", "data"),
    ("orvo_vellix.scikit.wendrel", "ScikitFinalModel", "final_model"),
    ("orvo_vellix.scikit.trennick", "ScikitModelTuningInformation", "alternative_models"),
    ("orvo_vellix.scikit.yarrel", "ScikitParametersInformation", "parameters"),
    ("orvo_vellix.orvo3.nolvan", "Orvo3Experiment", "experiment"),
    ("orvo_vellix.scikit.ebbron", "ScikitExperimentOverview", "experiment"),
    ("orvo_vellix.scikit.ivesk", "ScikitVersionInfo", "versions"),
    ("orvo_vellix.scikit.galdric", "ScikitPartialDependence", "partial_dependence"),
    ("orvo_vellix.scikit.hesper", "get_stat_objects", "prediction_statistics"),
    ("orvo_vellix.scikit.kilnor", "ScikitValidStrat", "validation"),
    ("orvo_vellix.scikit.merrow", "Orvo3ModelReproducibility", "reproducibility"),
]
ORVO3_BUILT = [
    ("orvo_vellix.orvo3.tamsel", "Orvo3Predictions", "predictions"),
    ("orvo_vellix.orvo3.corvin", "Orvo3FeatureImportance", "feature_importance"),
    ("orvo_vellix.orvo3.brenlow", "Orvo3DataInfo", "data"),
    ("orvo_vellix.orvo3.falmor", "Orvo3FinalModel", "final_model"),
    ("orvo_vellix.orvo3.pellam", "Orvo3ModelTuningInformation", "alternative_models"),
    ("orvo_vellix.orvo3.larkow", "Orvo3ParametersInformation", "parameters"),
    ("orvo_vellix.orvo3.nolvan", "Orvo3Experiment", "experiment"),
    ("orvo_vellix.orvo3.ostrin", "Orvo3ExperimentOverview", "experiment"),
    ("orvo_vellix.orvo3.jorlen", "Orvo3VersionInfo", "versions"),
    ("orvo_vellix.orvo3.quillan", "Orvo3PartialDependence", "partial_dependence"),
    ("orvo_vellix.orvo3.tamsel", "get_stat_objects", "prediction_statistics"),
    ("orvo_vellix.orvo3.morvent", "Orvo3ValidStrat", "validation"),
    ("orvo_vellix.orvo3.tiverne", "Orvo3ModelReproducibility", "reproducibility"),
]


class _Timed:
    """Stands in a module for a chapter class or function while a report runs: times each call in its
    chapter. The module holds the real object during the call, so the chapter's own late lookups of its
    name (a class naming its base through it) find the real one."""

    def __init__(self, module, name, chapter, timeline):
        self.module, self.name, self.chapter, self.timeline = module, name, chapter, timeline
        self.real = getattr(module, name)

    def __getattr__(self, item):
        return getattr(self.real, item)

    def __call__(self, *args, **kwargs):
        outer = self.timeline.current
        setattr(self.module, self.name, self.real)
        self.timeline.mark(self.chapter)
        try:
            self.timeline.built[self.name] = self.real(*args, **kwargs)
            return self.timeline.built[self.name]
        finally:
            self.timeline.mark(outer)
            setattr(self.module, self.name, self)


class Instrumented:
    """Patches the report run for the chapter split, and records the charts saved (chapter, figure size,
    dpi, tight box) and the partial-dependence requests (feature, grid, rows) on the way."""

    SECTION = re.compile(r"Rendering section (\S+) \(")

    def __init__(self, built):
        import importlib

        import matplotlib.figure
        import sklearn.inspection

        from orvo_vellix.utils import section, utils

        self.timeline = Timeline()
        self.charts, self.pdp_calls = {}, []
        self._undo = []
        timeline = self.timeline
        # Partial dependence is computed when rendering starts (its images drawn while the sections
        # before it render): that step counts in its chapter.
        from orvo_vellix.scikit.galdric import ScikitPartialDependence

        prepare = ScikitPartialDependence.prepare_images

        def timed_prepare(this):
            outer = timeline.current
            timeline.mark("partial_dependence")
            try:
                return prepare(this)
            finally:
                timeline.mark(outer)

        self._patch(ScikitPartialDependence, "prepare_images", timed_prepare)
        for module_name, name, chapter in built:
            module = importlib.import_module(module_name)
            if not hasattr(module, name):
                continue
            timed = _Timed(module, name, chapter, timeline)
            self._patch(module, name, timed)

        callback = section.Section._progress_callback

        def progress(this, msg, progress):
            found = self.SECTION.match(str(msg))
            if found:
                timeline.mark(found.group(1))
            return callback(this, msg=msg, progress=progress)

        self._patch(section.Section, "_progress_callback", progress)

        save = utils.save_rendered_template

        def save_rendered(*args, **kwargs):
            timeline.mark("run")
            return save(*args, **kwargs)

        self._patch(utils, "save_rendered_template", save_rendered)

        savefig = matplotlib.figure.Figure.savefig
        charts = self.charts
        pool = self.pool = {"here": 0, "saving": 0.0, "handed": 0, "handing": 0.0, "wait": 0.0}

        def timed(key, fn, *args, **kwargs):
            """fn(*args, **kwargs), its seconds added to pool[key]."""
            start = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                pool[key] += time.perf_counter() - start

        def recording_savefig(fig, fname, *args, **kwargs):
            if isinstance(fname, (str, os.PathLike)) and str(fname).lower().endswith(".png"):
                charts[os.path.basename(str(fname))] = (
                    timeline.current, tuple(fig.get_size_inches()), kwargs.get("dpi", fig.dpi),
                    kwargs.get("bbox_inches"))
                pool["here"] += 1
            return timed("saving", savefig, fig, fname, *args, **kwargs)

        self._patch(matplotlib.figure.Figure, "savefig", recording_savefig)

        # Charts handed to the run's worker processes: recorded when the figure is pickled with its
        # savefig options (the next hand-over is its); the time pickling and handing over take here, and
        # the time the run waits for the workers.
        import concurrent.futures

        dumps = pickle.dumps
        pickled = []

        def recording_dumps(obj, *args, **kwargs):
            if isinstance(obj, tuple) and len(obj) >= 3 and isinstance(obj[0], matplotlib.figure.Figure):
                pickled[:] = [(tuple(obj[0].get_size_inches()), obj[2].get("dpi"), obj[2].get("bbox_inches"))]
            elif isinstance(obj, tuple) and len(obj) == 4 and obj[0] == "_pdp_chart":
                # a partial-dependence image drawn whole by a worker: 8 x 7 inches with its histogram,
                # 8 x 6 without, saved at 300 dpi
                pickled[:] = [((8.0, 7.0 if obj[1][1] is not None else 6.0), 300, None)]
            else:
                return dumps(obj, *args, **kwargs)
            return timed("handing", dumps, obj, *args, **kwargs)

        submit = concurrent.futures.ProcessPoolExecutor.submit

        def recording_submit(executor, fn, *args, **kwargs):
            if getattr(fn, "__name__", "") not in ("_save_pickled_figure", "_draw_pickled_recipe") or not pickled:
                return submit(executor, fn, *args, **kwargs)
            size, dpi, bbox = pickled.pop()
            charts[os.path.basename(str(args[1]))] = (timeline.current, size, dpi, bbox)
            pool["handed"] += 1
            return timed("handing", submit, executor, fn, *args, **kwargs)

        result = concurrent.futures.Future.result

        def timed_result(future, *args, **kwargs):
            return timed("wait", result, future, *args, **kwargs)

        self._patch(pickle, "dumps", recording_dumps)
        self._patch(concurrent.futures.ProcessPoolExecutor, "submit", recording_submit)
        self._patch(concurrent.futures.Future, "result", timed_result)

        partial_dependence = sklearn.inspection.partial_dependence
        calls = self.pdp_calls

        def recording_partial_dependence(estimator, X, features, **kwargs):
            position = list(features)[0]
            name = X.columns[position] if isinstance(position, (int, np.integer)) else position
            grid = (kwargs.get("custom_values") or {}).get(position)
            calls.append((name, None if grid is None else np.asarray(grid), len(X)))
            return partial_dependence(estimator, X, features, **kwargs)

        self._patch(sklearn.inspection, "partial_dependence", recording_partial_dependence)

        # Partial dependence by the tree walk: each answered request in the calls too (for the PDP floor),
        # with its seconds and result for the walk's own check.
        from orvo_vellix.scikit import tree_dependence

        walk = tree_dependence.average
        walks = self.pdp_walks = []

        def recording_walk(estimator, X, position, grid, **kwargs):
            start = time.perf_counter()
            result = walk(estimator, X, position, grid, **kwargs)
            seconds = time.perf_counter() - start
            if result is not None:
                calls.append((X.columns[position], np.asarray(grid), len(X)))
                walks.append((X.columns[position], np.asarray(grid), seconds, result[0]))
            return result

        self._patch(tree_dependence, "average", recording_walk)

    def _patch(self, owner, name, value):
        self._undo.append((owner, name, owner.__dict__[name] if isinstance(owner, type) else getattr(owner, name)))
        setattr(owner, name, value)

    def close(self):
        for owner, name, value in reversed(self._undo):
            setattr(owner, name, value)


def scikit_report(model, data, scratch, mli_frame=None):
    """Renders the Word report; (timeline, charts, pdp calls)."""
    from orvo_vellix import Config
    from orvo_vellix.scikit import render_vellix

    train, y_train, valid, y_valid, test, y_test = data
    folder = tempfile.mkdtemp(dir=scratch)
    config = Config(output_path=os.path.join(folder, "report.docx"),
                    progress_file_path=os.path.join(folder, "progress.json"),
                    images_dir=os.path.join(folder, "images"))
    if mli_frame is not None:
        config.mli_frame = mli_frame
    patches = Instrumented(BUILT)
    try:
        patches.timeline.begin("run")
        render_vellix(config, model, train, y_train, valid, y_valid, test, y_test)
        patches.timeline.mark(None)
    finally:
        patches.close()
    return patches


# ---- the floors -----------------------------------------------------------------------------------
def floor_predictions(model, data):
    train, _, valid, _, test, _ = data
    for frame in (train, valid, test):
        model.predict_proba(frame)


def draw_chart(path, size, dpi, bbox, rng):
    """A chart of the same size and dpi as one the report saved: bars, a line, title and axis labels."""
    import matplotlib.pyplot as plt

    fig = plt.figure(figsize=size)
    ax = fig.add_subplot(1, 1, 1)
    x = np.arange(20)
    ax.bar(x, rng.random(20), color="#1f77b4")
    ax.plot(x, rng.random(20), color="#ff7f0e")
    ax.set_title("chart")
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    kwargs = {"format": "png", "dpi": dpi}
    if bbox is not None:
        kwargs["bbox_inches"] = bbox
    fig.savefig(path, **kwargs)
    plt.close(fig)


def floor_charts(charts, scratch):
    """Seconds per chapter of drawing the report's charts anew, and the peak memory growth."""
    rng = np.random.default_rng(SEED)
    per_chapter = {}
    gc.collect()
    _reset_peak()
    before = _status("VmRSS:")
    for i, (chapter, size, dpi, bbox) in enumerate(charts.values()):
        start = time.perf_counter()
        draw_chart(os.path.join(scratch, "floor_{}.png".format(i)), size, dpi, bbox, rng)
        per_chapter[chapter] = per_chapter.get(chapter, 0.0) + time.perf_counter() - start
    return per_chapter, max(_status("VmHWM:") - before, 0)


def pdp_floor(model, pdp_frame, calls):
    """Seconds and peak growth of the bare predictions partial dependence and ICE need, per feature: the
    PDP frame at every grid point, and N_ICE_ROWS rows at every grid point."""
    features = {}
    for name, grid, rows in calls:
        if rows == len(pdp_frame) and grid is not None and name not in features:
            features[name] = grid
    seconds, peak = 0.0, 0
    work = pdp_frame.copy()
    ice_rows = pdp_frame.iloc[:N_ICE_ROWS]
    for name, grid in features.items():
        original = work[name].copy()
        for value in grid:
            work[name] = value
            _, s, p = measure(model.predict_proba, work)
            seconds, peak = seconds + s, max(peak, p)
        work[name] = original
        ice = ice_rows.loc[ice_rows.index.repeat(len(grid))].reset_index(drop=True)
        ice[name] = np.tile(grid, len(ice_rows))
        _, s, p = measure(model.predict_proba, ice)
        seconds, peak = seconds + s, max(peak, p)
    return seconds, peak, len(features)


def pdp_walk_check(model, pdp_frame, walks, rows=2000):
    """The tree walk against its target and against scikit-learn: its seconds over those of one
    predict_proba of the PDP frame per feature it answered, and its partial dependence on the first `rows`
    rows of the PDP frame next to the brute method's on the same rows and grid."""
    from sklearn.inspection import partial_dependence

    from orvo_vellix.scikit import tree_dependence

    if not walks:
        return None
    _, proba_s, _ = measure(model.predict_proba, pdp_frame)
    walk_s = sum(w[2] for w in walks)
    head = pdp_frame.iloc[:rows]
    equal, largest = 0, 0.0
    for name, grid, _, _ in walks:
        position = head.columns.get_loc(name)
        walked, _ = tree_dependence.average(model, head, position, grid, features=[position], grid_resolution=20)
        brute = partial_dependence(model, head, [position], percentiles=(0, 1), custom_values={position: grid},
                                   method="brute", grid_resolution=20)["average"][0]
        equal += bool(np.array_equal(walked, brute))
        largest = max(largest, float(np.max(np.abs(walked - brute))))
    return len(walks), walk_s, proba_s, equal, largest, len(head)


def print_pdp_walk(check):
    if check is None:
        print("PD walk: not used (the model is not one the walk answers)")
        return
    features, walk_s, proba_s, equal, largest, rows = check
    print("PD walk: {} features in {:.2f} s, {:.3f} s each; one predict_proba of the PDP frame {:.3f} s; "
          "walk/predict_proba per feature {}; against the brute method on {} rows: {}/{} bitwise equal, "
          "largest difference {:.1e}".format(features, walk_s, walk_s / features, proba_s,
                                             _ratio(walk_s / features, proba_s).strip(), rows, equal, features,
                                             largest))


# ---- the report's numbers against scikit-learn's ---------------------------------------------------------
def library_shift_auc(first, second):
    """The AUC of scikit-learn's DecisionTreeClassifier(random_state=42) telling two columns apart: fitted on
    80% of the stacked rows (a permutation seeded 42), scored on the rest; text columns as codes."""
    from sklearn.metrics import roc_auc_score
    from sklearn.tree import DecisionTreeClassifier

    column = pd.concat([first, second], ignore_index=True)
    if column.dtype == object:
        column = pd.Series(pd.factorize(column.astype(str).where(column.notna()), use_na_sentinel=False)[0])
    x = column.to_numpy("float64", na_value=np.nan).reshape(-1, 1)
    membership = np.r_[np.ones(len(first), "int64"), np.zeros(len(second), "int64")]
    order = np.random.RandomState(42).permutation(len(x))
    cut = int(len(x) * 0.8)
    tree = DecisionTreeClassifier(random_state=42).fit(x[order[:cut]], membership[order[:cut]])
    return roc_auc_score(membership[order[cut:]], tree.predict_proba(x[order[cut:]])[:, 1])


def check_shifts(data_info, data, how):
    """(equal, checked, seconds): the report's shift AUCs that equal scikit-learn's own tree's. `how`: "all"
    columns of every pair, or "auto": all up to 1e5 training rows, beyond that the categorical columns and
    two numeric ones of the training and test pair (scikit-learn's trees at 1e6 rows take minutes each)."""
    train, _, valid, _, test, _ = data
    frames = {"training": train, "validation": valid, "test": test}
    start, equal, checked = time.perf_counter(), 0, 0
    for pair, aucs in data_info._shifts.items():
        first, second = (frames[name] for name in pair.split(" and "))
        for column, auc in aucs.items():
            if how == "auto" and len(train) > 10**5 and (pair != "training and test" or (
                    train[column].dtype != object and column not in ("num_00", "num_01"))):
                continue
            checked += 1
            equal += auc == library_shift_auc(first[column], second[column])
    return equal, checked, time.perf_counter() - start


def print_checks(patches, data, args):
    """Whether the report's numbers are scikit-learn's on the bench data."""
    if args.shift_check != "none":
        equal, checked, seconds = check_shifts(patches.timeline.built["ScikitDataInfo"], data, args.shift_check)
        print("check: shift AUCs equal to scikit-learn's tree: {}/{} columns ({}; {:.1f} s)".format(
            equal, checked, "OK" if equal == checked else "DIFFERENT", seconds))
    sys.stdout.flush()


# ---- the peer -----------------------------------------------------------------------------------------
PEER_SCRIPT = r'''
import gc, json, os, pickle, sys, time

def status(field):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    return 0

from evidently import DataDefinition, Dataset, Report, BinaryClassification
from evidently.presets import ClassificationPreset, DataDriftPreset

folder = sys.argv[1]
with open(os.path.join(folder, "peer.pkl"), "rb") as fh:
    model, train, y_train, test, y_test = pickle.load(fh)
gc.collect()
with open("/proc/self/clear_refs", "w") as fh:
    fh.write("5")
before = status("VmRSS:")
start = time.perf_counter()
frames = []
for frame, label in ((train, y_train), (test, y_test)):
    scored = frame.copy()
    scored["target"] = label.to_numpy()
    scored["prediction"] = model.predict_proba(frame)[:, 1]
    frames.append(scored)
numeric = [c for c in train.columns if train[c].dtype != object]
categorical = [c for c in train.columns if train[c].dtype == object]
definition = DataDefinition(numerical_columns=numeric + ["prediction"], categorical_columns=categorical,
                            classification=[BinaryClassification(target="target", prediction_probas="prediction")])
reference = Dataset.from_pandas(frames[0], data_definition=definition)
current = Dataset.from_pandas(frames[1], data_definition=definition)
report = Report([DataDriftPreset(), ClassificationPreset()])
result = report.run(current, reference)
result.save_html(os.path.join(folder, "peer.html"))
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "peak": max(status("VmHWM:") - before, 0)}))
'''


def setup_peer():
    import numpy
    import sklearn

    subprocess.run(["python3", "-m", "venv", PEER_DIR], check=True)
    subprocess.run([os.path.join(PEER_DIR, "bin", "pip"), "install", "evidently",
                    "scikit-learn=={}".format(sklearn.__version__), "pandas=={}".format(pd.__version__),
                    "numpy=={}".format(numpy.__version__)], check=True)


def peer_report(model, data, scratch):
    """(seconds, peak bytes) of evidently's report in the peer environment, or None without it."""
    if not os.path.exists(PEER_PYTHON):
        return None
    train, y_train, _, _, test, y_test = data
    folder = tempfile.mkdtemp(dir=scratch)
    with open(os.path.join(folder, "peer.pkl"), "wb") as fh:
        pickle.dump((model, train, y_train, test, y_test), fh, protocol=pickle.HIGHEST_PROTOCOL)
    with open(os.path.join(folder, "peer.py"), "w") as fh:
        fh.write(PEER_SCRIPT)
    env = dict(os.environ, PYTHONPATH="", MPLBACKEND="Agg")
    done = subprocess.run([PEER_PYTHON, os.path.join(folder, "peer.py"), folder], capture_output=True,
                          text=True, env=env)
    if done.returncode != 0:
        print("peer failed:\n" + done.stderr[-2000:], file=sys.stderr)
        return None
    result = json.loads(done.stdout.strip().splitlines()[-1])
    return result["seconds"], result["peak"]


# ---- the Orvo-3 report on the stand-in ------------------------------------------------------------------
def orvo3_report(rows, scratch):
    """Timeline of an Orvo-3 report of a stand-in gradient-boosting model at `rows` training rows."""
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    import orvo
    from orvo.estimators import OrvoGradientBoostingEstimator

    from orvo_vellix import Config
    from orvo_vellix.orvo3.vellix import render_vellix

    orvo.reset()
    orvo.init("http://localhost:54321")
    train, y_train, valid, y_valid, test, y_test = make_data(rows, 30)
    frames = []
    for frame, label in ((train, y_train), (valid, y_valid), (test, y_test)):
        whole = frame.copy()
        whole["target"] = label.astype(str).to_numpy()
        frames.append(orvo.OrvoFrame(whole))
    model = OrvoGradientBoostingEstimator(ntrees=50, seed=SEED)
    model.train(x=list(train.columns), y="target", training_frame=frames[0], validation_frame=frames[1])
    folder = tempfile.mkdtemp(dir=scratch)
    config = Config(output_path=os.path.join(folder, "report.docx"),
                    progress_file_path=os.path.join(folder, "progress.json"),
                    images_dir=os.path.join(folder, "images"))
    patches = Instrumented(ORVO3_BUILT)
    try:
        patches.timeline.begin("run")
        render_vellix(orvo=orvo, config=config, model=model, train=frames[0], valid=frames[1], test=frames[2])
        patches.timeline.mark(None)
    finally:
        patches.close()
    return patches, frame_bytes(train, y_train, valid, y_valid, test, y_test)


# ---- printing ----------------------------------------------------------------------------------------
MB = 2**20


def _ratio(a, b):
    return "{:7.2f}".format(a / b) if b else "      -"


def print_case(title, patches, input_bytes, floor=None, pdp=None, peer=None):
    timeline = patches.timeline
    total, peak = timeline.total()
    pred_s, chart_s, chart_mem, pred_mem = floor or (0.0, {}, 0, 0)
    print("\n== {}  (input {:.0f} MB, {} charts)".format(title, input_bytes / MB, len(patches.charts)))
    print("{:<24} {:>9} {:>9} {:>9} {:>8} {:>9}".format("chapter", "report s", "share %", "floor s", "rep/flr",
                                                        "peak MB"))
    for chapter in timeline.order:
        s = timeline.seconds[chapter]
        share = chart_s.get(chapter, 0.0) + (pred_s if chapter == "predictions" else 0.0)
        print("{:<24} {:>9.2f} {:>9.1f} {:>9.2f} {:>8} {:>9.0f}".format(
            chapter, s, 100 * s / total, share, _ratio(s, share), timeline.peak[chapter] / MB))
    floor_total = pred_s + sum(chart_s.values())
    print("{:<24} {:>9.2f} {:>9} {:>9.2f} {:>8} {:>9.0f}   peak/input {:.2f}".format(
        "total", total, "", floor_total, _ratio(total, floor_total), peak / MB, peak / input_bytes))
    pool = getattr(patches, "pool", None)
    if pool is not None:
        print("charts: {} saved here in {:.2f} s; {} handed to worker processes in {:.2f} s, then waited for "
              "{:.2f} s".format(pool["here"], pool["saving"], pool["handed"], pool["handing"], pool["wait"]))
    if floor:
        print("floor (a): predict_proba {:.2f} s ({:.0f} MB), {} charts {:.2f} s ({:.0f} MB)".format(
            pred_s, pred_mem / MB, len(patches.charts), sum(chart_s.values()), chart_mem / MB))
    if pdp:
        pdp_s, pdp_mem, features = pdp
        chapter_s = timeline.seconds.get("partial_dependence", 0.0)
        charts = chart_s.get("partial_dependence", 0.0)
        print("PDP floor (b): {} features, {:.2f} s ({:.0f} MB); PDP chapter {:.2f} s; chapter/floor {}, "
              "chapter/(floor + its charts) {}".format(features, pdp_s, pdp_mem / MB, chapter_s,
                                                      _ratio(chapter_s, pdp_s).strip(),
                                                      _ratio(chapter_s, pdp_s + charts).strip()))
    if peer:
        print("peer (evidently): {:.2f} s, peak {:.0f} MB; report/peer {} (time), {} (memory)".format(
            peer[0], peer[1] / MB, _ratio(total, peer[0]).strip(), _ratio(peak, peer[1]).strip()))
    elif peer is not None:
        print("peer: not run")
    sys.stdout.flush()


def run_case(case, args, scratch, totals):
    rows, cols = CASES[case]
    data = make_data(rows, cols)
    train = data[0]
    models = make_models(train, data[1], args.models)
    input_bytes = frame_bytes(*data)
    sample = None
    if rows > SAMPLE_ROWS and not args.full_pdp and cols == 30:
        sample = train.sample(SAMPLE_ROWS, random_state=SEED)
    for name in args.models:
        model = models[name]
        gc.collect()
        patches = scikit_report(model, data, scratch, mli_frame=sample)
        _, pred_s, pred_mem = measure(floor_predictions, model, data)
        chart_s, chart_mem = floor_charts(patches.charts, scratch)
        pdp = None if args.no_pdp_floor else pdp_floor(model, train if sample is None else sample,
                                                        patches.pdp_calls)
        peer = None if args.no_peer else (peer_report(model, data, scratch) or ())
        title = "{} rows x {} columns, {}{}".format(rows, cols, name,
                                                   ", mli_frame 1e5 sample" if sample is not None else "")
        print_case(title, patches, input_bytes, (pred_s, chart_s, chart_mem, pred_mem), pdp, peer)
        print_pdp_walk(pdp_walk_check(model, train if sample is None else sample, patches.pdp_walks))
        print_checks(patches, data, args)
        totals.append((case, name, rows, cols, patches.timeline.total()[0]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("cases", nargs="*", help="of {}; default: all, or none with --orvo3".format(", ".join(CASES)))
    parser.add_argument("--models", default="rf,hgb", type=lambda s: s.split(","))
    parser.add_argument("--no-peer", action="store_true")
    parser.add_argument("--full-pdp", action="store_true")
    parser.add_argument("--no-pdp-floor", action="store_true", help="skip the PDP floor (b), minutes at 1e5 rows")
    parser.add_argument("--orvo3", nargs="?", const="1e5", metavar="ROWS")
    parser.add_argument("--setup-peer", action="store_true")
    parser.add_argument("--profile", metavar="FILE")
    parser.add_argument("--shift-check", choices=("auto", "all", "none"), default="auto",
                        help="which shift AUCs to hold against scikit-learn's own trees (see check_shifts)")
    args = parser.parse_args()
    if not args.cases and not args.orvo3:
        args.cases = list(CASES)
    for case in args.cases:
        if case not in CASES:
            parser.error("unknown case {}".format(case))
    if args.setup_peer:
        setup_peer()
    profiler = None
    if args.profile:
        import cProfile

        profiler = cProfile.Profile()
        profiler.enable()
    totals = []
    with tempfile.TemporaryDirectory(prefix="bench_report_") as scratch:
        for case in args.cases:
            run_case(case, args, scratch, totals)
        if args.orvo3:
            rows = int(float(args.orvo3))
            patches, input_bytes = orvo3_report(rows, scratch)
            print_case("Orvo-3 stand-in, {} rows x 30 columns, gradient boosting".format(rows), patches,
                       input_bytes)
    if profiler:
        profiler.disable()
        profiler.dump_stats(args.profile)
    by_model = {}
    for case, name, rows, cols, seconds in totals:
        if cols == 30:
            by_model.setdefault(name, []).append((rows, seconds))
    for name, points in by_model.items():
        points.sort()
        steps = ["{:.0e}->{:.0e}: x{:.1f} time for x{:.0f} rows".format(a[0], b[0], b[1] / a[1], b[0] / a[0])
                 for a, b in zip(points, points[1:])]
        if steps:
            print("growth ({}): {}".format(name, "; ".join(steps)))


if __name__ == "__main__":
    if "MALLOC_MMAP_THRESHOLD_" not in os.environ:
        os.environ["MALLOC_MMAP_THRESHOLD_"] = str(128 * 1024)
        os.execv(sys.executable, [sys.executable] + sys.argv)
    main()
