"""Charts of a report run written by worker processes: the same pictures as a chart saving its own
figure, the same files listed in the report, and a save that fails in its worker reported without
ending the report."""
import contextlib
import os
import re
import subprocess
import sys
import time
from types import SimpleNamespace

import matplotlib.pyplot as plt
from matplotlib.artist import Artist
import numpy as np
import pandas as pd
import pytest
from PIL import Image
from sklearn.datasets import load_breast_cancer
from sklearn.ensemble import RandomForestClassifier
from sklearn.metrics import roc_curve
from sklearn.model_selection import train_test_split

import orvo_vellix.utils.kestrin as kestrin
from orvo_vellix import Config
from orvo_vellix.scikit import render_vellix
from recording import left_running


@pytest.fixture(scope="module")
def binary():
    frame, label = load_breast_cancer(return_X_y=True, as_frame=True)
    frame = frame.iloc[:240, :5]
    x_train, x_rest, y_train, y_rest = train_test_split(frame, label.iloc[:240], test_size=0.4, random_state=0)
    x_valid, x_test, y_valid, y_test = train_test_split(x_rest, y_rest, test_size=0.5, random_state=0)
    model = RandomForestClassifier(n_estimators=15, max_depth=4, random_state=0).fit(x_train, y_train)
    return model, (x_train, y_train, x_valid, y_valid, x_test, y_test)


def draw_charts(folder):
    """Charts of every kind the report draws: partial dependence (alone and above a histogram, of numbers and of
    many levels), a histogram, ROC curves, importance bars and a seaborn chart; their paths."""
    rng = np.random.default_rng(0)
    x = pd.Series(np.linspace(0, 10, 12), name="age")
    mean = pd.Series(np.sin(x) / 3 + 0.5)
    ice = pd.DataFrame(np.clip(mean.to_numpy()[:, None] + rng.normal(0, 0.1, (12, 5)), 0, 1))
    y = rng.integers(0, 2, 300)
    fpr, tpr, _ = roc_curve(y, y * 0.5 + rng.random(300))
    importance = pd.DataFrame({"feature": ["a", "b$", "c"], "gain": [0.5, 0.3, 0.2]})
    paths = {name: os.path.join(folder, name + ".png")
             for name in ("pdp", "pdp_hist", "levels", "hist", "gini", "importance", "violin")}
    kestrin.pdp_plot(x, mean, mean * 0.1, ice, paths["pdp"], title="PDP of age")
    fig = plt.figure(figsize=(8, 7))
    kestrin.pdp_plot(x, mean, None, ice, None, subplot=(2, 1, 1), title="PDP/ICE of age", fig=fig, close_fig=False)
    kestrin.plot_histogram(x, subplot=(2, 1, 2), output_path=paths["pdp_hist"], title="Histogram of age", fig=fig)
    # many levels, long ones among them: turned, cut and thinned labels over the same in the histogram
    levels = ["code{}".format(i) for i in range(50)] + ["a level of the data\nlonger than a label"]
    fig = plt.figure(figsize=(8, 7))
    kestrin.pdp_plot(pd.Series(levels, name="level"), pd.Series(np.linspace(0, 1, 51)), None, None, None,
                     subplot=(2, 1, 1), fig=fig, close_fig=False)
    kestrin.plot_histogram(pd.Series(rng.choice(levels, 400), name="level"), subplot=(2, 1, 2),
                           output_path=paths["levels"], fig=fig)
    kestrin.plot_histogram(pd.Series(rng.normal(size=500), name="income"), output_path=paths["hist"])
    kestrin.plot_gini({"Train": 0.4, "Test": 0.3}, {"Train": pd.DataFrame({"fpr": fpr, "tpr": tpr}),
                                                    "Test": pd.DataFrame({"fpr": fpr, "tpr": tpr})}, paths["gini"])
    kestrin.feature_importance_plot(importance, "gain", "feature", "Gain", None, paths["importance"])
    kestrin.isolation_forest_violin_plot(pd.Series(rng.normal(0, 0.1, 200)), 0.1, paths["violin"])
    return paths


def pixels(path):
    with Image.open(path) as image:
        return np.asarray(image.convert("RGBA"))


@contextlib.contextmanager
def one_cpu():
    """The process may run on one CPU only: a run then starts no chart workers."""
    mask = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(mask)})
    try:
        yield
    finally:
        os.sched_setaffinity(0, mask)


# What a report shows where a chart is missing.
NOT_AVAILABLE = "<<Image Not Available>>"


def settings(hard_asserts=False):
    return SimpleNamespace(hard_asserts=hard_asserts)


def test_charts_saved_by_workers_are_the_pictures_a_chart_saves_itself(tmp_path):
    (tmp_path / "here").mkdir()
    (tmp_path / "workers").mkdir()
    here = draw_charts(str(tmp_path / "here"))
    workers = kestrin._with_chart_workers(settings(), lambda: draw_charts(str(tmp_path / "workers")))
    assert plt.get_fignums() == []
    for name, path in here.items():
        assert np.array_equal(pixels(path), pixels(workers[name])), name


class Unprintable(Artist):
    """An artist that pickles but fails whenever it is drawn."""

    def draw(self, renderer):
        raise ValueError("this artist cannot be drawn")


def draw_failing_chart(path):
    """A histogram whose figure holds an artist that cannot be drawn, in a worker or here."""
    fig = plt.figure()
    fig.add_artist(Unprintable())
    return kestrin.plot_histogram(pd.Series([1.0, 2.0, 2.0], name="x"), output_path=path, fig=fig)


@pytest.mark.parametrize("hard_asserts", [False, True])
def test_a_save_failing_in_its_worker_is_tried_again_then_reported(tmp_path, caplog, hard_asserts):
    path = str(tmp_path / "broken.png")
    good = str(tmp_path / "good.png")

    def body():
        draw_failing_chart(path)
        kestrin.plot_histogram(pd.Series([1.0, 2.0, 2.0], name="x"), output_path=good)

    if hard_asserts:
        with pytest.raises(ValueError):
            kestrin._with_chart_workers(settings(hard_asserts=True), body)
    else:
        kestrin._with_chart_workers(settings(), body)
        assert os.path.exists(good) and not os.path.exists(path)
    assert any(r.levelname == "ERROR" and "Failed to save the chart" in r.getMessage() and "broken.png" in
               r.getMessage() for r in caplog.records)


class Slow(Artist):
    """An artist that takes a while to draw: the save of its chart ends well after it was handed over."""

    def draw(self, renderer):
        time.sleep(2)


def histogram(values, path, fig=None):
    return kestrin.plot_histogram(pd.Series(values, name="x"), output_path=path, fig=fig)


def test_a_file_saved_twice_ends_as_the_later_chart(tmp_path):
    path, alone = str(tmp_path / "twice.png"), str(tmp_path / "alone.png")

    def body():
        slow = plt.figure()
        slow.add_artist(Slow())
        histogram([1.0, 2.0, 2.0], path, fig=slow)
        histogram([5.0, 6.0, 7.0, 7.0, 7.0], path)

    kestrin._with_chart_workers(settings(), body)
    histogram([5.0, 6.0, 7.0, 7.0, 7.0], alone)
    assert np.array_equal(pixels(path), pixels(alone))


def test_charts_handed_to_workers_leave_the_callers_main_module_and_a_nested_run_hands_them_back(
        tmp_path, saved):
    """Every chart is handed to a worker (none is saved in this process), before and after a run inside the
    run, and the caller's `__main__` is its own after each hand-over."""
    main = sys.modules["__main__"]
    paths = [str(tmp_path / f"h{i}.png") for i in range(3)]
    mains = []

    def draw(path):
        histogram([1.0, 2.0, 2.0], path)
        mains.append(sys.modules["__main__"])

    def outer():
        draw(paths[0])
        kestrin._with_chart_workers(settings(), lambda: draw(paths[1]))
        draw(paths[2])

    kestrin._with_chart_workers(settings(), outer)
    assert saved == []
    assert all(module is main for module in mains) and len(mains) == 3
    assert all(os.path.exists(path) for path in paths)


def test_a_chart_failing_in_its_worker_and_here_leaves_no_file_and_shows_its_placeholder(tmp_path, monkeypatch,
                                                                                       caplog):
    from docx import Document
    from matplotlib.figure import Figure

    from orvo_vellix.utils import lantrel
    from orvo_vellix.utils import utils

    (tmp_path / "images").mkdir()
    config = Config(images_dir=str(tmp_path / "images"))
    config.load_template()
    path = str(tmp_path / "images" / "broken.png")

    def written_in_part(fig, fname, *args, **kwargs):
        with open(fname, "wb") as file:
            file.write(b"\x89PNG\r\n\x1a\n" + bytes(20))
        raise OSError("no space left on the device")

    def body():
        draw_failing_chart(path)  # fails in its worker
        monkeypatch.setattr(Figure, "savefig", written_in_part)  # and here, after writing a part of the file

    kestrin._with_chart_workers(config, body)
    monkeypatch.undo()
    assert any("Failed to save the chart" in r.getMessage() for r in caplog.records)
    assert not os.path.exists(path)

    # a Markdown section converted to Word, a Markdown report and a Word template: the missing image's
    # placeholder, no picture
    text = "## Chart\n\n![broken]({})\n\nAfter the chart.\n".format(path)
    converted = lantrel.md_to_docx(text, {}, config, None).subdocx
    assert [p.text for p in converted.paragraphs] == ["Chart", NOT_AVAILABLE, "After the chart."]
    assert not converted.inline_shapes
    assert utils.embed_pictures(config, text) == "## Chart\n\n\\<\\<Image Not Available\\>\\>\n\nAfter the chart.\n"
    template = Document()
    template.add_paragraph("Before {{ picture }}after.")
    template.save(tmp_path / "picture.docx")
    config.current_template_types.append("docx")
    rendered = lantrel.render_docx(str(tmp_path / "picture.docx"),
                                   {"picture": utils.image_path_to_template_var(path, config)}, config).subdocx
    assert [p.text for p in rendered.paragraphs] == ["Before <<Image Not Available>>after."]
    assert not rendered.inline_shapes


def picture_names(text):
    return sorted(os.path.basename(p) for p in re.findall(r"\]\(([^)]+\.png)\)", text))


def picture_paths(text, folder):
    """Each picture a Markdown report shows, by file name: its path, as the report gives it from `folder`."""
    return {os.path.basename(p): os.path.join(folder, p) for p in re.findall(r"\]\(([^)]+\.png)\)", text)}


def markdown_report(tmp_path, name, model, data):
    out = tmp_path / name / "report.md"
    out.parent.mkdir()
    config = Config(output_path=str(out), progress_file_path=str(out.parent / "progress.json"),
                    images_dir=str(out.parent / "images"))
    render_vellix(config, model, *data)
    return out.read_text(encoding="utf-8")


def test_a_report_lists_the_same_pictures_with_workers_and_without_and_survives_a_failing_save(
        tmp_path, binary, monkeypatch, caplog):
    model, data = binary
    from matplotlib.figure import Figure

    saved_here = []
    with monkeypatch.context() as patch:
        original = Figure.savefig
        patch.setattr(Figure, "savefig", lambda fig, path, *a, **k: saved_here.append(path) or original(fig, path, *a, **k))
        with_workers = markdown_report(tmp_path, "workers", model, data)
    # every chart of the report pickles: none is left for the run's own process to save
    assert saved_here == []
    with one_cpu():
        alone = markdown_report(tmp_path, "alone", model, data)
    names = picture_names(with_workers)
    assert names == picture_names(alone) and len(names) >= 5
    # partial dependence images are drawn whole by the workers, the others only saved there
    assert any(name.startswith("pdp") for name in names)
    drawn_alone = picture_paths(alone, tmp_path / "alone")
    for name, path in picture_paths(with_workers, tmp_path / "workers").items():
        assert np.array_equal(pixels(path), pixels(drawn_alone[name])), name

    def failing_importance(*args, **kwargs):
        return draw_failing_chart(args[5] if len(args) > 5 else kwargs["path"])

    monkeypatch.setattr(kestrin, "feature_importance_plot", failing_importance)
    text = markdown_report(tmp_path, "failing", model, data)
    assert "# Experiment overview" in text
    assert any("Failed to save the chart" in r.getMessage() for r in caplog.records)
    # the failed chart leaves its placeholder: every picture the report shows is there
    shown = picture_paths(text, tmp_path / "failing")
    assert len(shown) == len(names) - 1 and all(os.path.isfile(path) for path in shown.values())


def failing_saves(monkeypatch, *names, fail=draw_failing_chart):
    """The charts whose file names start with one of `names` fail as `fail(path)` makes them fail: by default
    in their save, in their worker and again in the run's own process."""
    from orvo_vellix.utils import predictions

    def failing(module, chart, at):
        original = getattr(module, chart)

        def draw(*args, **kwargs):
            path = kwargs["output_path"] if "output_path" in kwargs else args[at]
            if os.path.basename(path).startswith(names):
                return fail(path)
            return original(*args, **kwargs)

        monkeypatch.setattr(module, chart, draw)

    failing(kestrin, "plot_roc_curve", 4)
    failing(kestrin, "plot_cm", 0)
    failing(kestrin, "plot_shift_distributions", 7)
    failing(predictions, "plot_quantile_response_rates", 1)
    failing(predictions, "plot_prediction_stats", 1)


def blocks_under(text, heading):
    """The paragraphs of Markdown `text` between `heading` and the next heading of any level."""
    part = text[text.index(heading) + len(heading):]
    following = re.search(r"^#+ ", part, flags=re.M)
    return [b.strip() for b in part[:following.start() if following else None].split("\n\n") if b.strip()]


def is_placeholder(block):
    """A Markdown block that reads as the missing image's placeholder (its punctuation escaped)."""
    return block.replace("\\", "") == NOT_AVAILABLE


@pytest.mark.parametrize("output", ["report.md", "report.docx"])
def test_a_chart_whose_save_fails_twice_keeps_its_label_and_shows_the_missing_image_placeholder(
        tmp_path, binary, monkeypatch, caplog, output):
    from docx import Document

    model, data = binary
    failing_saves(monkeypatch, "roc_validation.png", "response_rates_plot.png")
    out = tmp_path / output
    config = Config(output_path=str(out), progress_file_path=str(tmp_path / "progress.json"),
                    images_dir=str(tmp_path / "images"))
    render_vellix(config, model, *data)
    failed = [r.getMessage() for r in caplog.records if "Failed to save the chart" in r.getMessage()]
    assert len(failed) == 2 and any("roc_validation.png" in m for m in failed)
    if output.endswith(".md"):
        text = out.read_text(encoding="utf-8")
        shown = picture_paths(text, tmp_path)
        assert "roc_validation.png" not in shown and "response_rates_plot.png" not in shown
        assert all(os.path.isfile(path) for path in shown.values())
        assert sum(is_placeholder(b.strip()) for b in text.split("\n\n")) == 2
        # each dataset's ROC under its label, the validation data's placeholder among them
        roc = blocks_under(text, "#### Receiver Operating Characteristic Curve")
        assert [b for b in roc if b.endswith(" data:")] == ["Train data:", "Validation data:", "Test data:"]
        assert is_placeholder(roc[roc.index("Validation data:") + 1])
        assert re.fullmatch(r"!\[roc_test\]\(\S+/roc_test\.png\)", roc[roc.index("Test data:") + 1])
        rates = blocks_under(text, "### Response rates")
        assert [is_placeholder(b) for b in rates].count(True) == 1
        assert rates[-2:] == [b for b in rates if b.startswith("![actual_vs_pred_")]
    else:
        texts = [p.text for p in Document(str(out)).paragraphs]
        assert texts.count(NOT_AVAILABLE) == 2
        roc = texts[texts.index("Receiver Operating Characteristic Curve"):]
        validation = roc.index("Validation data:")
        assert roc[validation + 1] == NOT_AVAILABLE and roc[validation + 2] == "Test data:"
        rates = texts[texts.index("Response rates"):]
        assert rates[2] == NOT_AVAILABLE


@pytest.fixture(scope="module")
def shifted(binary):
    """The binary model with test data whose "mean radius" lies far above the other datasets': flagged as
    shifted against the training and the validation data."""
    model, (x_train, y_train, x_valid, y_valid, x_test, y_test) = binary
    x_test = x_test.assign(**{"mean radius": x_test["mean radius"] + 30})
    return model, (x_train, y_train, x_valid, y_valid, x_test, y_test)


def broken_drawing(path):
    """A chart that fails in this process after it wrote a part of its file."""
    with open(path, "wb") as file:
        file.write(b"\x89PNG\r\n\x1a\n" + bytes(20))
    raise ValueError("this chart cannot be drawn")


# Charts made to fail where the run draws them, by the start of their file names: a performance chart under
# its dataset's label, a confusion matrix above its table, two prediction-statistics charts and a shift chart.
FAILING_HERE = ["roc_validation.png", "cm_validation.png", "response_rates_plot.png",
                "Train_prediction_stats_plot.png", "shift_training_test_"]


@contextlib.contextmanager
def failing_here(monkeypatch, mode):
    """The charts of FAILING_HERE fail in the run's own process: their drawing fails (after writing a part of
    the file) while chart workers run, or their save fails on a machine of one CPU, where no chart worker is
    started."""
    if mode == "drawing":
        failing_saves(monkeypatch, *FAILING_HERE, fail=broken_drawing)
        yield
    else:
        failing_saves(monkeypatch, *FAILING_HERE)
        with one_cpu():
            yield


@pytest.mark.parametrize("mode", ["drawing", "save with one CPU"])
@pytest.mark.parametrize("output", ["report.md", "report.docx"])
def test_a_chart_failing_where_the_run_draws_it_keeps_its_label_and_shows_the_missing_image_placeholder(
        tmp_path, shifted, monkeypatch, caplog, output, mode):
    from docx import Document

    model, data = shifted
    out = tmp_path / output
    config = Config(output_path=str(out), progress_file_path=str(tmp_path / "progress.json"),
                    images_dir=str(tmp_path / "images"))
    with failing_here(monkeypatch, mode):
        render_vellix(config, model, *data)
    errors = [r.getMessage() for r in caplog.records if r.levelname == "ERROR"]
    assert len(errors) == len(FAILING_HERE)
    assert not any("Exception occurred during rendering" in m for m in errors)
    if output.endswith(".md"):
        text = out.read_text(encoding="utf-8")
        shown = picture_paths(text, tmp_path)
        assert not any(name.startswith(tuple(FAILING_HERE)) for name in shown)
        assert all(os.path.isfile(path) for path in shown.values())
        assert sum(is_placeholder(b.strip()) for b in text.split("\n\n")) == len(FAILING_HERE)
        roc = blocks_under(text, "#### Receiver Operating Characteristic Curve")
        assert [b for b in roc if b.endswith(" data:")] == ["Train data:", "Validation data:", "Test data:"]
        assert is_placeholder(roc[roc.index("Validation data:") + 1])
        # the confusion matrix keeps its table
        matrix = blocks_under(text, "#### Validation Confusion Matrix")
        assert matrix[1].startswith("|") and is_placeholder(matrix[-1])
        rates = blocks_under(text, "### Response rates")
        assert rates[1].startswith("|") and is_placeholder(rates[2])
        assert is_placeholder(blocks_under(text, "#### Train\n")[0])
        assert rates[-2:] == [b for b in rates if b.startswith("![actual_vs_pred_")]
        shift = blocks_under(text, "### Distribution shift")
        assert shift[1].startswith("|") and is_placeholder(shift[2])
        assert re.fullmatch(r"!\[shift_validation_test_mean_radius\w*\]\(\S+\.png\)", shift[3])
    else:
        sections, heading = {}, None
        for paragraph in Document(str(out)).paragraphs:
            if paragraph.style.name.startswith("Heading"):
                heading = paragraph.text
            sections.setdefault(heading, []).append(paragraph.text)
        assert sum(texts.count(NOT_AVAILABLE) for texts in sections.values()) == len(FAILING_HERE)
        roc = sections["Receiver Operating Characteristic Curve"]
        validation = roc.index("Validation data:")
        assert roc[validation + 1] == NOT_AVAILABLE and roc[validation + 2] == "Test data:"
        for heading in ["Validation Confusion Matrix", "Response rates", "Train", "Distribution shift"]:
            assert sections[heading].count(NOT_AVAILABLE) == 1, heading


@pytest.mark.parametrize("chart", FAILING_HERE)
def test_a_chart_failing_where_the_run_draws_it_ends_the_run_under_hard_asserts(tmp_path, shifted, monkeypatch,
                                                                               chart):
    model, data = shifted
    failing_saves(monkeypatch, chart, fail=broken_drawing)
    config = Config(output_path=str(tmp_path / "report.md"), progress_file_path=str(tmp_path / "progress.json"),
                    images_dir=str(tmp_path / "images"), hard_asserts=True)
    with pytest.raises(ValueError, match="this chart cannot be drawn"):
        render_vellix(config, model, *data)


class Unwritable:
    """A label that pickles but cannot be written on a chart."""

    def __str__(self):
        raise ValueError("this label cannot be written")


class WritableHereOnly:
    """A label that pickles, and can be written only in the process that made it."""

    def __init__(self):
        self.pid = os.getpid()

    def __str__(self):
        if os.getpid() != self.pid:
            raise ValueError("this label cannot be written here")
        return "Mean response"


@pytest.mark.parametrize("label, drawn", [(WritableHereOnly, True), (Unwritable, False)])
def test_a_partial_dependence_image_failing_in_its_worker_is_drawn_again_here_or_left_out(
        tmp_path, binary, monkeypatch, caplog, label, drawn):
    from orvo_vellix.scikit.galdric import ScikitPartialDependence

    model, data = binary
    monkeypatch.setattr(ScikitPartialDependence, "_pdp_response_label", lambda self: label())
    text = markdown_report(tmp_path, "failing", model, data)
    failed = [r for r in caplog.records
              if r.levelname == "ERROR" and "Partial Dependence computation failed" in r.getMessage()]
    pictures = [name for name in picture_names(text) if name.startswith("pdp")]
    if drawn:
        assert not failed and pictures
        assert "could not be drawn" not in text
    else:
        assert failed and all("this label cannot be written" in r.getMessage() for r in failed)
        assert "The partial dependence chart of this feature could not be drawn" in text and not pictures
    assert "# Experiment overview" in text


def section_text(text, heading):
    start = text.index(heading)
    end = text.find("\n## ", start + len(heading))
    return text[start:] if end < 0 else text[start:end]


def test_partial_dependence_is_prepared_before_rendering_only_when_the_template_shows_it(
        tmp_path, binary, monkeypatch):
    """The section computes partial dependence before the report renders, so the workers draw its images
    while the sections before it render; the report is the one it was without preparing."""
    import orvo_vellix
    from orvo_vellix.scikit.galdric import ScikitPartialDependence

    model, data = binary
    prepared, calls = [], []
    prepare = ScikitPartialDependence.prepare_images
    monkeypatch.setattr(ScikitPartialDependence, "prepare_images", lambda self: calls.append(self) or prepare(self))
    first = markdown_report(tmp_path, "prepared", model, data)
    prepared, calls[:] = list(calls), []
    with monkeypatch.context() as patch:
        patch.setattr(ScikitPartialDependence, "prepare_images", lambda self: None)
        plain = markdown_report(tmp_path, "plain", model, data)
    assert len(prepared) == 1
    assert section_text(first, "## Partial dependence") == section_text(plain, "## Partial dependence")
    assert any(name.startswith("pdp") for name in picture_names(first))
    drawn_plain = picture_paths(plain, tmp_path / "plain")
    for name, path in picture_paths(first, tmp_path / "prepared").items():
        assert np.array_equal(pixels(path), pixels(drawn_plain[name])), name

    main = tmp_path / "main.md"
    main.write_text('# Report\n\n{{ section.render("experiment") }}\n', encoding="utf-8")
    config = Config(output_path=str(tmp_path / "short.md"), template_path=str(main),
                    template_sections_path=os.path.join(os.path.dirname(orvo_vellix.__file__), "templates",
                                                        "sections"),
                    images_dir=str(tmp_path / "short_images"))
    render_vellix(config, model, *data)
    assert calls == [] and "Experiment" in (tmp_path / "short.md").read_text(encoding="utf-8")


UNGUARDED_SCRIPT = """
import sys
print("script started", flush=True)
from types import SimpleNamespace
import pandas as pd
import orvo_vellix.utils.kestrin as kestrin
kestrin._with_chart_workers(SimpleNamespace(hard_asserts=True), lambda: kestrin.plot_histogram(
    pd.Series([1.0, 2.0, 2.0], name="x"), output_path=sys.argv[1]))
"""


def test_workers_never_run_the_callers_main_script_again(tmp_path):
    script = tmp_path / "report.py"
    script.write_text(UNGUARDED_SCRIPT)
    done = subprocess.run([sys.executable, str(script), str(tmp_path / "h.png")], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout.count("script started") == 1 and (tmp_path / "h.png").exists()


SHUTDOWN_SCRIPT = """
import atexit, sys, threading, time
# Loaded before the interpreter shuts down, as in any program that used a process pool (or a library that
# did): its pool then refuses work at shutdown.
import concurrent.futures.process
from types import SimpleNamespace
import pandas as pd
import orvo_vellix.utils.kestrin as kestrin

def run():
    paths = [sys.argv[1] + f"/h{i}.png" for i in range(2)]
    kestrin._with_chart_workers(SimpleNamespace(hard_asserts=True), lambda: [kestrin.plot_histogram(
        pd.Series([1.0, 2.0, 2.0], name="x"), output_path=path) for path in paths])
    print("run ended")

def after_the_main_thread():
    while threading.main_thread().is_alive():
        time.sleep(0.01)
    run()

if sys.argv[2] == "atexit":
    atexit.register(run)
else:
    threading.Thread(target=after_the_main_thread).start()
"""


@pytest.mark.parametrize("started", ["atexit", "thread"])
def test_a_run_during_interpreter_shutdown_draws_its_charts_itself(tmp_path, started):
    """Once the interpreter shuts down the pool takes no work: the charts are drawn in the run's process."""
    script = tmp_path / "late.py"
    script.write_text(SHUTDOWN_SCRIPT)
    done = subprocess.run([sys.executable, str(script), str(tmp_path), started], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0 and done.stdout == "run ended\n", done.stderr
    assert "Traceback" not in done.stderr, done.stderr
    assert all(pixels(tmp_path / f"h{i}.png").shape[0] > 0 for i in range(2))


IDLE_WORKERS_SCRIPT = """
import os, sys, time
from types import SimpleNamespace
import pandas as pd
import orvo_vellix.utils.kestrin as kestrin

def wait_idle():
    paths = [os.path.join(sys.argv[1], f"h{i}.png") for i in range(3)]
    for path in paths:
        kestrin.plot_histogram(pd.Series([1.0, 2.0, 2.0], name="x"), output_path=path)
    while not all(os.path.exists(path) for path in paths):
        time.sleep(0.05)
    open(os.path.join(sys.argv[1], "ready"), "w").close()
    time.sleep(600)

kestrin._with_chart_workers(SimpleNamespace(hard_asserts=False), wait_idle)
"""


def test_chart_workers_and_their_fork_server_end_when_the_runs_process_is_killed(tmp_path):
    import signal

    import psutil

    script = tmp_path / "run.py"
    script.write_text(IDLE_WORKERS_SCRIPT)
    run = subprocess.Popen([sys.executable, str(script), str(tmp_path)], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    try:
        for _ in range(2400):
            if (tmp_path / "ready").exists() or run.poll() is not None:
                break
            time.sleep(0.1)
        assert (tmp_path / "ready").exists(), "the charts were never saved"
        # the fork server and the resource tracker, and the workers the fork server started
        left = psutil.Process(run.pid).children(recursive=True)
        assert len(left) >= 3
    finally:
        run.send_signal(signal.SIGKILL)
        run.wait()
    assert left_running(left) == []
