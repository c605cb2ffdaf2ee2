"""Renders a documentation report of a small scikit-learn classifier with the package's default
templates: the experiment, prediction statistics (PSI, statistics per quantile, response rates) and
software versions.

    .venv/bin/python examples/render_report.py [output path, default examples/out/report.docx]

A path ending in ".md" gives a Markdown report. The scratch folder for charts is removed at the end.
"""
import collections
import os
import platform
import shutil
import sys
import tempfile

import numpy as np
import pandas as pd
import sklearn
from sklearn.datasets import make_classification
from sklearn.ensemble import GradientBoostingClassifier
from sklearn.model_selection import train_test_split

import orvo_vellix
from orvo_vellix import Config
from orvo_vellix.base.enums import OutputType, ProblemType
from orvo_vellix.orvo3.utils import get_generated_time
from orvo_vellix.utils import predictions as stats
from orvo_vellix.utils.section import Section
from orvo_vellix.utils.utils import (DEFAULT_LOGGER, collect_images, copy_dir, format_table,
                                     save_rendered_template)

TEMPLATES = os.path.join(os.path.dirname(os.path.realpath(orvo_vellix.__file__)), "templates")


def train_model():
    x, y = make_classification(n_samples=6000, n_features=8, n_informative=5, random_state=7)
    frame = pd.DataFrame(x, columns=[f"feature_{i}" for i in range(x.shape[1])])
    label = pd.Series(y, name="default_flag")
    x_train, x_rest, y_train, y_rest = train_test_split(frame, label, test_size=0.4, random_state=7)
    x_valid, x_test, y_valid, y_test = train_test_split(x_rest, y_rest, test_size=0.5, random_state=7)
    model = GradientBoostingClassifier(n_estimators=60, max_depth=3, random_state=7).fit(x_train, y_train)
    splits = {stats.TRAIN_DATASET_KEY: (x_train, y_train), stats.VALIDATION_DATASET_KEY: (x_valid, y_valid),
              stats.TEST_DATASET_KEY: (x_test, y_test)}
    predictions = collections.OrderedDict(
        (key, pd.Series(model.predict_proba(x)[:, 1])) for key, (x, _) in splits.items())
    labels = collections.OrderedDict((key, y.reset_index(drop=True)) for key, (_, y) in splits.items())
    return model, predictions, labels


def main(output_path):
    os.makedirs(os.path.dirname(os.path.abspath(output_path)), exist_ok=True)
    markdown = output_path.endswith(".md")
    scratch = tempfile.mkdtemp(prefix="vellix_demo_")
    images_dir = os.path.join(scratch, "images")
    template_path = os.path.join(TEMPLATES, "main.md" if markdown else "main.docx")
    config = Config(output_path=output_path, template_path=template_path, images_dir=images_dir,
                    main_template_type=OutputType.MD if markdown else OutputType.DOC)
    try:
        model, predictions, labels = train_model()
        config.runtime.update(problem_type=ProblemType.BINARY, response="default_flag", default_metric="auc")
        config.load_template()
        os.mkdir(images_dir)
        copy_dir(os.path.join(TEMPLATES, "images"), images_dir)

        versions = pd.DataFrame({"Package": ["orvo_vellix", "scikit-learn", "pandas", "numpy", "Python"],
                                 "Version": [orvo_vellix.__version__, sklearn.__version__, pd.__version__,
                                             np.__version__, platform.python_version()]})
        section = Section(config, DEFAULT_LOGGER, config.progress_file_path)
        context = {
            "images": collect_images(config),
            "generated_on": get_generated_time(),
            "generated_by": "User",
            "section": section,
            "config": config,
            "package_name": f"scikit-learn {sklearn.__version__} ({type(model).__name__})",
            "version_info": format_table(versions, config),
            "psi": stats.PopulationStabilityIndex(predictions, labels, config, None),
            "pred_stats": stats.PredictionStatistics(predictions, labels, config, None),
            "response_rates": stats.QuantileResponseRates(predictions, labels, config, None, logger=DEFAULT_LOGGER),
        }
        section.set_context(context)
        if markdown:
            rendered = config.template.render(context)
        else:
            rendered = config.template.render(context, autoescape=True)
        section.report_failures()
        path = save_rendered_template(config, rendered, DEFAULT_LOGGER)
        print(f"Report written to {os.path.abspath(path)}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join("examples", "out", "report.docx"))
