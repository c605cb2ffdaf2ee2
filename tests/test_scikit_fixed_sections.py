"""The scikit-learn chapters whose content is fixed or read from the environment: versions,
validation strategy (early stopping read from the estimator), reproducibility."""
import os

import numpy as np
import pandas as pd
import pytest
import sklearn
from sklearn.base import BaseEstimator
from sklearn.ensemble import GradientBoostingClassifier, HistGradientBoostingClassifier
from sklearn.linear_model import LogisticRegression, SGDClassifier
from sklearn.neural_network import MLPClassifier
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import orvo_vellix
from orvo_vellix import Config
from orvo_vellix.base import context
from orvo_vellix.orvo3 import tiverne
from orvo_vellix.scikit.ivesk import ScikitVersionInfo
from orvo_vellix.scikit.kilnor import ScikitValidStrat
from orvo_vellix.scikit.merrow import Orvo3ModelReproducibility
from orvo_vellix.utils.section import Section
from recording import Recorder


def test_version_table_names_the_installed_scikit_learn():
    info = ScikitVersionInfo(Config())
    table = info.version_info
    assert table.columns == ["Package", "Version Number"]
    assert table.rows == [["scikit-learn", sklearn.__version__]]
    assert table.table_name == "table_experiment_overview_version"
    assert info.package_name == "Scikit-learn"
    assert isinstance(info, context.VersionInfoInterface)


@pytest.mark.parametrize("valid", [None, pd.DataFrame({"a": [1]})])
def test_validation_strategy_is_fixed_but_for_the_training_shape(valid):
    train = pd.DataFrame({c: range(100) for c in "abcde"})
    section = ScikitValidStrat("model", train, valid, Config())
    first = section.valid_strat
    assert list(first.items()) == [
        ("nfolds", 0), ("fold_assignment", "Unknown"), ("fold_column", None), ("validation_frame", None),
        ("blending_frame", None), ("method", "not_n_folds"), ("frame", "the original training dataset"),
        ("shape", (100, 5)), ("early_stopping", False)]
    first["nfolds"] = 3
    assert section.valid_strat["nfolds"] == 0


# ---- early stopping -----------------------------------------------------------------------------------
PART_ENTRIES = [("nfolds", 0), ("fold_assignment", "Unknown"), ("fold_column", None), ("validation_frame", None),
                ("blending_frame", None), ("method", "not_n_folds"), ("frame", "the original training dataset")]
SECTIONS = os.path.join(os.path.dirname(os.path.realpath(orvo_vellix.__file__)), "templates", "sections")


def training_data(rows):
    rng = np.random.default_rng(0)
    X = pd.DataFrame(rng.normal(size=(rows, 3)), columns=["a", "b", "c"])
    return X, pd.Series((X["a"] + rng.normal(scale=0.5, size=rows) > 0).astype(int), name="y")


def strategy_of(model, rows=300):
    X, y = training_data(rows)
    return ScikitValidStrat(model.fit(X, y), X, None, Config()).valid_strat


def validation_chapter(tmp_path, strategy):
    """The default validation chapter as the report renders it from `strategy`."""
    main = tmp_path / "main.md"
    main.write_text('{{ section.render("validation") }}\n', encoding="utf-8")
    config = Config(template_path=str(main), template_sections_path=SECTIONS, images_dir=str(tmp_path / "images"))
    os.makedirs(config.images_dir)
    config.load_template()
    section = Section(config, Recorder())
    context = {"section": section, "valid_strat": strategy}
    section.set_context(context)
    return config.template.render(context)


def held_out(fraction):
    return "{:.0%} of the training data".format(fraction) if isinstance(fraction, float) else \
        "{} rows of the training data".format(fraction)


@pytest.mark.parametrize("model, rows", [
    (HistGradientBoostingClassifier(max_iter=40, random_state=0), 10_001),  # "auto": on above 10,000 rows
    (HistGradientBoostingClassifier(early_stopping=True, validation_fraction=0.2, n_iter_no_change=3,
                                    max_iter=200, random_state=0), 300),
    (HistGradientBoostingClassifier(early_stopping=True, validation_fraction=60, n_iter_no_change=2,
                                    max_iter=200, random_state=0), 300),
    (GradientBoostingClassifier(n_iter_no_change=2, validation_fraction=0.25, n_estimators=300, random_state=0), 300),
    (make_pipeline(StandardScaler(), MLPClassifier(hidden_layer_sizes=(4,), early_stopping=True, max_iter=500,
                                                   random_state=0)), 300),
    (SGDClassifier(early_stopping=True, validation_fraction=0.3, random_state=0), 300),
], ids=["hist-auto", "hist", "hist-rows", "gradient-boosting", "mlp-pipeline", "sgd"])
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_an_estimator_that_stopped_early_is_said_to_with_its_held_out_part_and_iterations(tmp_path, model, rows):
    strategy = strategy_of(model, rows)
    last = model[-1] if hasattr(model, "steps") else model
    iterations = getattr(last, "n_iter_", None)
    iterations = last.n_estimators_ if iterations is None else iterations
    most = last.get_params().get("max_iter", last.get_params().get("n_estimators"))
    assert list(strategy.items()) == PART_ENTRIES + [
        ("shape", (rows, 3)), ("early_stopping", True), ("held_out", held_out(last.validation_fraction)),
        ("stopping_rounds", last.n_iter_no_change), ("iterations", iterations), ("max_iterations", most)]
    text = validation_chapter(tmp_path, strategy)
    assert "Early stopping was enabled: {} was held out from training".format(held_out(last.validation_fraction)) in text
    assert "has not improved for {} iterations in a row".format(last.n_iter_no_change) in text
    assert "The model ran {} iterations of at most {}.".format(iterations, most) in text
    assert "No early stopping" not in text and "No validation data" not in text


class Boosting(BaseEstimator):
    """An estimator of another library, told at fit time which data to stop early on."""

    def __init__(self, early_stopping_rounds=None):
        self.early_stopping_rounds = early_stopping_rounds

    def fit(self, X, y):
        return self


@pytest.mark.parametrize("model", [
    LogisticRegression(),
    HistGradientBoostingClassifier(max_iter=5),  # "auto" on 300 rows: off
    HistGradientBoostingClassifier(early_stopping=False, max_iter=5),
    GradientBoostingClassifier(n_estimators=5),
    MLPClassifier(hidden_layer_sizes=(3,), solver="lbfgs", early_stopping=True, max_iter=20),  # ignored by lbfgs
    SGDClassifier(),
    Boosting(),
], ids=["logistic", "hist-auto", "hist-off", "gradient-boosting", "mlp-lbfgs", "sgd", "other-library-off"])
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_an_estimator_that_did_not_stop_early_is_said_not_to(tmp_path, model):
    strategy = strategy_of(model)
    assert list(strategy.items()) == PART_ENTRIES + [("shape", (300, 3)), ("early_stopping", False)]
    text = validation_chapter(tmp_path, strategy)
    assert "No validation data and no cross-validation took part in training: the model was fitted on the " \
           "original training dataset (300 rows, 3 columns)." in text
    assert "No early stopping was used." in text


@pytest.mark.parametrize("model", [Boosting(early_stopping_rounds=5), HistGradientBoostingClassifier()],
                         ids=["other-library", "unfitted-auto"])
def test_early_stopping_the_report_cannot_read_is_claimed_neither_way(tmp_path, model):
    X, _ = training_data(50)
    strategy = ScikitValidStrat(model, X, None, Config()).valid_strat
    assert list(strategy.items()) == PART_ENTRIES + [
        ("shape", (50, 3)), ("early_stopping", None), ("held_out", None), ("stopping_rounds", None),
        ("iterations", None), ("max_iterations", None)]
    text = validation_chapter(tmp_path, strategy)
    assert "the model was trained on the original training dataset (50 rows, 3 columns)." in text
    assert "early stopping" not in text.lower() and "No validation data" not in text


@pytest.mark.parametrize("document", [True, False])
def test_reproducibility_chapter_is_a_class_of_its_own_and_never_shown(document):
    cls = Orvo3ModelReproducibility
    assert cls.__bases__ == (context.ModelReproducibility,)
    assert not issubclass(cls, tiverne.Orvo3ModelReproducibility)
    own = {name for name in dir(cls) if not name.startswith("__")} - set(dir(context.ModelReproducibility))
    assert own == {"repro_section"}
    train = pd.DataFrame({"a": [1, 2]})
    args = (Config(document_reproducibility=document), None, "model", train, None, None)
    section = cls(*args)
    assert section.repro_section is False
    kept = (section._config, section._orvo, section._model, section._train, section._valid, section._test)
    assert all(value is arg for value, arg in zip(kept, args))
    assert cls(None, None, None, None, None, None).repro_section is False
