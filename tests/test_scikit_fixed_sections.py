"""The scikit-learn chapters whose content is fixed or read from the environment: versions,
validation strategy, reproducibility."""
import pandas as pd
import pytest
import sklearn

from orvo_vellix import Config
from orvo_vellix.base import context
from orvo_vellix.orvo3 import tiverne
from orvo_vellix.scikit.ivesk import ScikitVersionInfo
from orvo_vellix.scikit.kilnor import ScikitValidStrat
from orvo_vellix.scikit.merrow import Orvo3ModelReproducibility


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
