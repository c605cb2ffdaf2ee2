"""The whole report of a scikit-learn estimator with the default templates, as its reader gets it:
every chapter for a two-class model, and chapters without content left out (never "None") for a
multi-class and a regression model."""
import os

import docx
import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_breast_cancer, load_diabetes, load_iris
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.model_selection import train_test_split

import orvo_vellix
from orvo_vellix import Config
from orvo_vellix.scikit import render_vellix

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
    path = render_vellix(config, model, *data, alternative_models=list(alternatives))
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
