"""The scikit-learn chapters whose content is fixed or read from the environment: versions,
validation strategy."""
import pandas as pd
import pytest
import sklearn

from orvo_vellix import Config
from orvo_vellix.base import context
from orvo_vellix.scikit.ivesk import ScikitVersionInfo
from orvo_vellix.scikit.kilnor import ScikitValidStrat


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
