"""Report chapters, metrics and helpers for scikit-learn estimators."""
from orvo_vellix.scikit.vellix import render_vellix
