"""Estimators: configure with the platform's parameters, then `train(x=, y=, training_frame=,
validation_frame=)`; the trained estimator is the model."""
from ..model import (  # noqa: F401
    OrvoDeepLearningEstimator,
    OrvoGeneralizedLinearEstimator,
    OrvoGradientBoostingEstimator,
    OrvoModel,
    OrvoRandomForestEstimator,
    OrvoStackedEnsembleEstimator,
    OrvoXGBoostEstimator,
)
