"""Writes the documentation report of a scikit-learn classifier with the package's default templates.

    .venv/bin/python examples/render_report.py [output path, default examples/out/report.docx]

The model is a gradient-boosting classifier fitted on the breast-cancer data set that ships with
scikit-learn (no download), with a random forest as an alternative model. A path ending in ".md" gives a
Markdown report (its pictures go to a folder beside it). Progress is printed to standard error while
the report is made.
"""
import json
import os
import sys
import tempfile
import threading

from sklearn.datasets import load_breast_cancer
from sklearn.ensemble import GradientBoostingClassifier, RandomForestClassifier
from sklearn.model_selection import train_test_split

from orvo_vellix import Config
from orvo_vellix.scikit import render_vellix


def data():
    frame, label = load_breast_cancer(return_X_y=True, as_frame=True)
    label = label.map({0: "malignant", 1: "benign"}).rename("diagnosis")
    x_train, x_rest, y_train, y_rest = train_test_split(frame, label, test_size=0.4, random_state=7,
                                                        stratify=label)
    x_valid, x_test, y_valid, y_test = train_test_split(x_rest, y_rest, test_size=0.5, random_state=7,
                                                        stratify=y_rest)
    return x_train, y_train, x_valid, y_valid, x_test, y_test


def watch_progress(path, done):
    """Prints each new state of the progress file until `done` is set."""
    last = None
    while not done.wait(0.2):
        try:
            with open(path, encoding="utf-8") as handle:
                state = json.load(handle)
        except (OSError, ValueError):
            continue
        if state != last:
            print("progress {:5.1%} {}".format(state["progress"], state["status"]), file=sys.stderr)
            last = state


def main(output_path):
    os.makedirs(os.path.dirname(os.path.abspath(output_path)), exist_ok=True)
    x_train, y_train, x_valid, y_valid, x_test, y_test = data()
    model = GradientBoostingClassifier(n_estimators=40, max_depth=2, learning_rate=0.05, subsample=0.8,
                                       random_state=7).fit(x_train, y_train)
    alternative = RandomForestClassifier(n_estimators=200, random_state=7).fit(x_train, y_train)

    with tempfile.TemporaryDirectory(prefix="vellix_demo_") as scratch:
        progress = os.path.join(scratch, "progress.json")
        # The output's ending picks the report type; the run keeps its charts in a private scratch folder.
        config = Config(output_path=output_path, progress_file_path=progress)
        done = threading.Event()
        watcher = threading.Thread(target=watch_progress, args=(progress, done), daemon=True)
        watcher.start()
        try:
            path = render_vellix(config, model, x_train, y_train, x_valid, y_valid, x_test, y_test,
                                 alternative_models=[alternative])
        finally:
            done.set()
            watcher.join()
    print("Report written to {}".format(path), file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join("examples", "out", "report.docx"))
