"""The whole report of a scikit-learn estimator with the default templates, as its reader gets it:
every chapter for a two-class model, and chapters without content left out (never "None") for a
multi-class and a regression model."""
import os

import docx
from docx.shared import Mm
import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_breast_cancer, load_diabetes, load_iris
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.metrics import roc_auc_score
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer

import orvo_vellix
from orvo_vellix import Config
from orvo_vellix.scikit import render_vellix
from recording import logged_errors

TEMPLATES = os.path.join(os.path.dirname(os.path.realpath(orvo_vellix.__file__)), "templates")
CHAPTERS = ["Experiment overview", "Data", "Validation strategy", "Parameters", "Final model",
            "Feature importance", "Software versions"]


def splits(frame, label, columns):
    frame = frame[columns]
    x_train, x_rest, y_train, y_rest = train_test_split(frame, label, test_size=0.4, random_state=0)
    x_valid, x_test, y_valid, y_test = train_test_split(x_rest, y_rest, test_size=0.5, random_state=0)
    return x_train, y_train, x_valid, y_valid, x_test, y_test


@pytest.fixture(scope="module")
def binary():
    frame, label = load_breast_cancer(return_X_y=True, as_frame=True)
    label = label.map({0: "malignant", 1: "benign"}).rename("diagnosis")
    data = splits(frame.iloc[:240], label.iloc[:240], list(frame.columns[:5]))
    model = RandomForestClassifier(n_estimators=15, max_depth=4, random_state=0).fit(data[0], data[1])
    alternative = LogisticRegression(max_iter=500).fit(data[0], data[1])
    return model, data, [alternative]


def render(tmp_path, main, model, data, alternatives=()):
    out = tmp_path / ("report." + main.split(".")[1])
    config = Config(output_path=str(out), template_path=os.path.join(TEMPLATES, main),
                    images_dir=str(tmp_path / "images"), progress_file_path=str(tmp_path / "progress.json"))
    path = render_vellix(config, model, *data,
                         alternative_models=None if alternatives is None else list(alternatives))
    assert path == os.path.abspath(out)
    assert not (tmp_path / "images").exists()
    if main.endswith(".md"):
        return out.read_text(encoding="utf-8")
    document = docx.Document(str(out))
    return "\n".join(p.text for p in document.paragraphs), document


def test_two_class_report_in_word_holds_every_chapter_with_tables_and_charts(tmp_path, binary):
    model, data, alternatives = binary
    text, document = render(tmp_path, "main.docx", model, data, alternatives)
    for heading in CHAPTERS + ["Partial dependence", "Prediction statistics", "Population stability index",
                               "Confusion matrices", "Alternative models"]:
        assert heading in text, heading
    assert "Scikit-learn" in text and "diagnosis" in text
    # the second class is the positive one of every two-class metric, and the reader is told so
    (named,) = [line for line in text.splitlines() if "as the positive class" in line]
    assert model.classes_[1] in named and model.classes_[0] not in named
    assert len(document.tables) >= 10
    # Charts reach the document as pictures: performance curves, confusion matrices, importance, PDPs.
    assert len(document.inline_shapes) >= 10
    # A value that is absent leaves its paragraph out; it is never printed as "None".
    assert not [line for line in text.splitlines() if "None" in line]
    # A fitted estimator cannot tell how to train it again: no reproducibility chapter, although the
    # setting asks for one.
    assert "Reproducibility" not in text
    # Each partial-dependence chart fits the text width of the page, and its height leaves room on one
    # page for its heading and caption (allowed 30 mm), also on a Letter page at 1 inch margins.
    page = document.sections[0]
    text_width = page.page_width - page.left_margin - page.right_margin
    text_height = min(page.page_height - page.top_margin - page.bottom_margin, Mm(279.4 - 2 * 25.4))
    charts = pdp_charts(document)
    assert charts
    for width, height in charts:
        assert width <= text_width and height + Mm(30) <= text_height


def pdp_charts(document):
    """(width, height) of each picture that follows a partial-dependence caption."""
    sizes, after_caption = [], False
    for paragraph in document.paragraphs:
        extents = paragraph._p.xpath(".//wp:extent")
        if after_caption and extents:
            sizes.append((int(extents[0].get("cx")), int(extents[0].get("cy"))))
        if paragraph.text.startswith("PDP for feature"):
            after_caption = True
        elif extents or paragraph.text.strip():
            after_caption = False
    return sizes


def test_markdown_output_alone_gives_a_markdown_report_with_progress_on_the_way(tmp_path, binary, monkeypatch,
                                                                              caplog):
    from orvo_vellix.utils import utils

    model, data, _ = binary
    written = []
    real_write_progress = utils.write_progress
    # Each write with the step logged last before it.
    monkeypatch.setattr(utils, "write_progress", lambda path, fraction, status: written.append(
        (fraction, caplog.messages[-1] if caplog.messages else "")) or real_write_progress(path, fraction, status))
    caplog.set_level("INFO", logger="orvo_vellix")
    out = tmp_path / "report.md"
    render_vellix(Config(output_path=str(out), progress_file_path=str(tmp_path / "p.json")), model, *data)
    raw = out.read_bytes()
    assert not raw.startswith(b"PK")
    text = raw.decode("utf-8")
    assert "# Experiment overview" in text and "diagnosis" in text
    fractions = [fraction for fraction, _ in written]
    assert fractions == sorted(fractions) and fractions[-1] == 1.0
    assert any(0 < fraction < 0.5 and step.startswith("Detecting distribution shift of column")
               for fraction, step in written)
    column = data[0].columns[0]
    assert f"Detecting distribution shift of column '{column}' between training and validation" in caplog.messages


@pytest.mark.parametrize("kind", ["multiclass", "regression"])
def test_reports_without_some_chapters_leave_them_out(tmp_path, kind):
    if kind == "multiclass":
        frame, label = load_iris(return_X_y=True, as_frame=True)
        label = label.rename("species")
        model_cls = lambda: LogisticRegression(max_iter=500)  # noqa: E731
    else:
        frame, label = load_diabetes(return_X_y=True, as_frame=True)
        label = label.rename("progression")
        model_cls = LinearRegression
    data = splits(frame.iloc[:150], label.iloc[:150], list(frame.columns[:4]))
    model = model_cls().fit(data[0], data[1])
    text = render(tmp_path, "main.md", model, data)
    for heading in CHAPTERS:
        assert "## " + heading in text, heading
    assert "## Alternative models" not in text and "## Reproducibility" not in text
    assert ("## Partial dependence" in text) and (
        ("this model predicts more than two classes" in text) == (kind == "multiclass"))
    assert not [line for line in text.splitlines() if "None" in line and not line.startswith("|")]
    assert "Confusion matrices" in text if kind == "multiclass" else "Confusion matrices" not in text
    # an estimator records no validation of its own; the data the report scores it on was held out
    assert "No validation data and no cross-validation took part in training" in text
    assert "held out from training" in text and "was assessed on the original training dataset" not in text


OWN_NAMES = {"tuples": pd.MultiIndex.from_tuples([("radius", "mean"), ("radius", "worst"), ("texture", "mean")]),
             "integers": pd.Index([10, 20, 30])}


def take_columns(frame, columns):
    """A pipeline's first step that takes its columns by their own names."""
    return frame[columns]


# pandas sets a column of MultiIndex columns by its tuple through a chained assignment, which copy-on-write ignores
@pytest.mark.filterwarnings("error:ChainedAssignmentError:FutureWarning")
@pytest.mark.parametrize("names", list(OWN_NAMES))
def test_an_estimator_is_handed_its_frames_with_their_own_column_names(tmp_path, names, caplog):
    """The report shows column names as text; the estimator (here a pipeline that takes its columns by
    name) is scored, ranked and evaluated on frames that keep their own names."""
    frame, label = load_breast_cancer(return_X_y=True, as_frame=True)
    data = list(splits(frame.iloc[:240], label.iloc[:240].rename("diagnosis"),
                       ["mean radius", "worst radius", "mean texture"]))
    for i in (0, 2, 4):
        data[i] = data[i].set_axis(OWN_NAMES[names], axis=1)
    chosen = list(OWN_NAMES[names][:2])
    model = make_pipeline(FunctionTransformer(take_columns, kw_args={"columns": chosen}),
                          RandomForestClassifier(n_estimators=10, max_depth=3, random_state=0)).fit(data[0], data[1])
    with caplog.at_level("ERROR", logger="orvo_vellix"):
        text = render(tmp_path, "main.md", model, data)
    assert caplog.messages == []
    aucs = [roc_auc_score(y, model.predict_proba(x)[:, 1]) for x, y in zip(data[::2], data[1::2])]
    assert "| AUC | {:.4f} | {:.4f} | {:.4f} |".format(*aucs) in text
    # every column's partial dependence is drawn
    assert text.count("PDP for feature ") == 3 and "could not be drawn" not in text


def test_alternative_models_none_means_none(tmp_path):
    frame, label = load_diabetes(return_X_y=True, as_frame=True)
    data = splits(frame.iloc[:150], label.rename("progression").iloc[:150], list(frame.columns[:3]))
    model = LinearRegression().fit(data[0], data[1])
    texts = {}
    for name, alternatives in (("none", None), ("empty", [])):
        (tmp_path / name).mkdir()
        with logged_errors() as errors:
            texts[name] = render(tmp_path / name, "main.md", model, data, alternatives)
        assert errors == [], name
        texts[name] = [line for line in texts[name].splitlines() if not line.startswith("Generated on")]
    assert texts["none"] == texts["empty"]


ID_LIKE_REPORT = r"""
import resource, sys
import numpy as np, pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import Pipeline
from orvo_vellix import Config
from orvo_vellix.scikit import render_vellix

def frame(n, seed):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"amount": rng.normal(size=n), "age": rng.integers(18, 90, n),
                      "order_id": ["order-%d-%d" % (seed, i) for i in range(n)]})
    return x, pd.Series((x["amount"] + rng.normal(size=n) > 0).astype(int), name="paid")

x_train, y_train = frame(100_000, 1)
x_test, y_test = frame(20_000, 2)
model = Pipeline([("numbers", ColumnTransformer([("keep", "passthrough", ["amount", "age"])])),
                  ("model", LogisticRegression())]).fit(x_train, y_train)
render_vellix(Config(output_path=sys.argv[1], num_ice_rows=2, pdp_num_bins=5),
              model, x_train, y_train, test=x_test, test_label=y_test)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def test_a_large_frame_with_an_id_like_text_column_renders_within_bounded_memory(tmp_path):
    # One distinct text per row: its shift tree, its summary and its shift chart must stay cheap.
    import subprocess
    import sys

    output = tmp_path / "report.md"
    done = subprocess.run([sys.executable, "-c", ID_LIKE_REPORT, str(output)], capture_output=True, text=True,
                          timeout=900)
    assert done.returncode == 0, done.stderr[-3000:]
    peak_kib = int(done.stdout.split()[-1])
    assert peak_kib < 2 * 1024 * 1024
    assert "order" in output.read_text(encoding="utf-8")
