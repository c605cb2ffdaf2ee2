"""The default Word reports as a reader meets them, on wide realistic inputs (a ColumnTransformer
pipeline, column names of 30+ characters, three classes with 10-letter names): no table column is
narrower than its longest word, headings and captions stay with what they head, pictures carry a
short description, and no raw marker, logged error or empty chapter reaches the reader.

Widths are measured with DejaVu Sans, the font LibreOffice falls back to when the template's font is
missing: it is wider than the template's own, so what fits in it fits everywhere."""
import contextlib
import fcntl
import json
import os
import re

import docx
import numpy as np
import pandas as pd
import pytest
from docx.oxml.ns import qn
from word_reading import (body_blocks, broken_words, heading_level, keeps_with_next, paragraph_style, paragraph_text,
                          rows_that_may_split, tables_without_repeating_header)

import orvo_vellix
from orvo_vellix import Config
from recording import logged_errors

TEMPLATES = os.path.join(os.path.dirname(os.path.realpath(orvo_vellix.__file__)), "templates")
CLASSES = ["Grignolino", "Barbaresco", "Chardonnay"]
NUMERIC = ["customer_account_tenure_in_months", "average_monthly_transaction_amount"]
CATEGORY = "preferred_contact_channel_category"
FEATURES = NUMERIC + [CATEGORY]


def wide_frame(kind, n=150, seed=0):
    """Features with long names, one of them categorical, and a label of the asked kind."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({name: rng.normal(10 * (i + 1), 3, n) for i, name in enumerate(NUMERIC)})
    frame[CATEGORY] = rng.choice(["email", "telephone", "branch_office"], n)
    score = (frame[NUMERIC[0]] - 10) / 3 + (frame[CATEGORY] == "email") + rng.normal(0, 0.7, n)
    if kind == "regression":
        label = 100 + 12 * score
    elif kind == "binary":
        label = np.where(score > 0.3, "fulfilled", "cancelled")
    else:
        label = np.array(CLASSES)[np.digitize(score, [-0.2, 0.9])]
    return frame, pd.Series(label, name="customer_outcome_after_first_year")


def rendered(folder, render):
    """The Word report `render(config)` writes into `folder`, with the errors logged meanwhile."""
    os.makedirs(folder, exist_ok=True)
    out = os.path.join(folder, "report.docx")
    config = Config(output_path=out, template_path=os.path.join(TEMPLATES, "main.docx"),
                    images_dir=os.path.join(folder, "images"),
                    progress_file_path=os.path.join(folder, "progress.json"))
    with logged_errors("orvo_vellix") as errors:
        render(config)
    return docx.Document(out), errors


# ---- the reports --------------------------------------------------------------------------------------

def scikit_report(kind, folder):
    from sklearn.compose import ColumnTransformer
    from sklearn.ensemble import GradientBoostingRegressor, RandomForestClassifier
    from sklearn.linear_model import LogisticRegression, Ridge
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import OneHotEncoder, StandardScaler

    from orvo_vellix.scikit import render_vellix

    def pipeline(estimator):
        prepare = ColumnTransformer([("numeric", StandardScaler(), NUMERIC),
                                     ("category", OneHotEncoder(handle_unknown="ignore"), [CATEGORY])])
        return Pipeline([("prepare", prepare), ("model", estimator)])

    frame, label = wide_frame(kind)
    parts = [(frame.iloc[a:b], label.iloc[a:b]) for a, b in ((0, 90), (90, 120), (120, 150))]
    (x_train, y_train), (x_valid, y_valid), (x_test, y_test) = parts
    if kind == "regression":
        model = pipeline(GradientBoostingRegressor(n_estimators=20, max_depth=2, random_state=0))
        alternatives = [pipeline(Ridge())]
    else:
        model = pipeline(RandomForestClassifier(n_estimators=10, max_depth=3, random_state=0))
        alternatives = [pipeline(LogisticRegression(max_iter=300))]
    model.fit(x_train, y_train)
    for alternative in alternatives:
        alternative.fit(x_train, y_train)
    return rendered(folder, lambda config: render_vellix(
        config, model, x_train, y_train, x_valid, y_valid, x_test, y_test, alternative_models=alternatives))


ORVO_KINDS = ["binomial", "multinomial", "regression", "stacked_ensemble"]


def orvo_report(orvo, kind, folder):
    """The Orvo-3 report of one kind, from models trained for it on the stand-in cluster."""
    from orvo.estimators import (OrvoGeneralizedLinearEstimator, OrvoGradientBoostingEstimator,
                                 OrvoRandomForestEstimator, OrvoStackedEnsembleEstimator)

    label_kind = {"multinomial": "multiclass", "regression": "regression"}.get(kind, "binary")
    frame, label = wide_frame(label_kind, n=180, seed=1)
    frame[label.name] = label
    frames = {name: orvo.OrvoFrame(frame.iloc[a:b].reset_index(drop=True), destination_frame=f"{kind}_{name}")
              for name, (a, b) in (("train", (0, 120)), ("valid", (120, 150)), ("test", (150, 180)))}
    fit = dict(x=FEATURES, y=label.name, training_frame=frames["train"], validation_frame=frames["valid"])
    model = OrvoGradientBoostingEstimator(ntrees=10, max_depth=3, seed=1, nfolds=3, model_id=f"{kind}_gbm",
                                          keep_cross_validation_predictions=True).train(**fit)
    alternatives = []
    if kind in ("binomial", "stacked_ensemble"):
        glm = OrvoGeneralizedLinearEstimator(seed=1, nfolds=3, keep_cross_validation_predictions=True,
                                             model_id=f"{kind}_glm").train(**fit)
        if kind == "binomial":
            alternatives = [glm, OrvoRandomForestEstimator(ntrees=5, seed=1, model_id=f"{kind}_drf").train(**fit)]
        else:
            model = OrvoStackedEnsembleEstimator(base_models=[model, glm], model_id=f"{kind}_ensemble").train(
                y=label.name, training_frame=frames["train"], validation_frame=frames["valid"])
    return rendered(folder, lambda config: orvo_vellix.render_vellix(
        orvo=orvo, config=config, model=model, train=frames["train"], valid=frames["valid"], test=frames["test"],
        alternative_models=alternatives))


class Report:
    def __init__(self, name, folder):
        self.name = name
        self.document = docx.Document(os.path.join(folder, "report.docx"))
        with open(os.path.join(folder, "errors.json"), encoding="utf-8") as handle:
            self.errors = json.load(handle)


@contextlib.contextmanager
def exclusive(path):
    """Holds a lock file, so that test processes running in parallel render each report once."""
    with open(path, "w") as handle:
        fcntl.flock(handle, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(handle, fcntl.LOCK_UN)


@pytest.fixture(scope="module", params=[f"scikit {kind}" for kind in ("binary", "multiclass", "regression")]
                + [f"orvo {kind}" for kind in ORVO_KINDS])
def report(request, tmp_path_factory):
    """One rendered report, shared by the test processes of a run (their temporary folders are siblings)."""
    shared = tmp_path_factory.getbasetemp()
    if os.environ.get("PYTEST_XDIST_WORKER"):
        shared = shared.parent
    family, kind = request.param.split()
    folder = str(shared / "readability" / f"{family}_{kind}")
    with exclusive(str(shared / f"readability_{family}_{kind}.lock")):
        if not os.path.exists(os.path.join(folder, "errors.json")):
            if family == "scikit":
                _, errors = scikit_report(kind, folder)
            else:
                orvo = request.getfixturevalue("orvo_cluster")
                _, errors = orvo_report(orvo, kind, folder)
            with open(os.path.join(folder, "errors.json"), "w", encoding="utf-8") as handle:
                json.dump(errors, handle)
    return Report(request.param, folder)


# ---- the checks ---------------------------------------------------------------------------------------

def test_no_table_column_is_narrower_than_its_longest_word(report):
    document = report.document
    assert document.tables
    assert broken_words(document) == []


def test_every_table_row_stays_on_one_page_and_the_header_row_repeats(report):
    document = report.document
    assert document.tables
    assert rows_that_may_split(document) == []
    assert tables_without_repeating_header(document) == []


def test_headings_and_captions_keep_with_what_follows(report):
    document = report.document
    blocks = body_blocks(document)
    loose = []
    for (kind, element), (next_kind, _) in zip(blocks, blocks[1:]):
        if kind != "paragraph":
            continue
        style = paragraph_style(element).lower()
        caption = "caption" in style or next_kind in ("picture", "table")
        if (heading_level(document, element) or caption) and not keeps_with_next(document, element):
            loose.append(paragraph_text(element)[:60])
    assert loose == []


def test_a_chart_after_a_table_stays_on_the_page_of_its_table(report):
    """A confusion or feature-importance chart never moves alone to the next page, above the next table's
    caption: a short table keeps with it whole, a long one with its last three rows."""
    document = report.document
    blocks = body_blocks(document)
    pairs, loose = 0, []
    for (kind, element), (next_kind, _) in zip(blocks, blocks[1:]):
        if kind != "table" or next_kind != "picture":
            continue
        pairs += 1
        rows = element.findall(qn("w:tr"))
        kept = rows if len(rows) <= 15 else rows[-3:]
        if not all(keeps_with_next(document, p) for row in kept for p in row.iter(qn("w:p"))):
            loose.append(paragraph_text(rows[0])[:60])
    assert pairs > 0
    assert loose == []


def test_pictures_carry_a_short_description(report):
    document = report.document
    pictures = list(document.element.body.iter(qn("wp:docPr")))
    assert pictures
    assert [p.get("descr", "")[:80] for p in pictures if max(len(p.get("descr", "")), len(p.get("title", ""))) > 200] == []


def all_text(document):
    return [paragraph_text(p) for p in document.element.body.iter(qn("w:p"))]


def test_no_raw_marker_reaches_the_reader(report):
    document = report.document
    assert [t for t in all_text(document) if "<<" in t or ">>" in t or re.search(r"(?<!<)<>(?!>)", t)] == []


def test_no_error_is_logged(report):
    assert report.errors == []


def test_no_chapter_heading_stands_empty(report):
    document = report.document
    blocks = body_blocks(document)
    empty = []
    for i, (kind, element) in enumerate(blocks):
        level = heading_level(document, element) if kind == "paragraph" else None
        if level is None:
            continue
        following = blocks[i + 1] if i + 1 < len(blocks) else None
        next_level = heading_level(document, following[1]) if following and following[0] == "paragraph" else None
        if following is None or (next_level is not None and next_level <= level):
            empty.append(paragraph_text(element))
    assert empty == []
