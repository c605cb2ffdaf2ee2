"""Models on the cluster, trained here with scikit-learn.

An estimator is configured with the platform's parameters and becomes the model when trained,
as on the platform: `OrvoGradientBoostingEstimator(ntrees=20, seed=1).train(x=..., y=...,
training_frame=..., validation_frame=...)`. The model answers the platform's description
(`_model_json`, `params`, `actual_params`), scores frames (`predict`, `model_performance`),
explains itself (`varimp`, `predict_contributions`, `partial_plot`, `score_history`) and, with
cross-validation, keeps its holdout metrics and their per-fold summary.
"""
import copy
import json
import math
import time

import numpy as np
import pandas as pd
from sklearn import ensemble, linear_model

from . import _store
from .exceptions import OrvoResponseError, OrvoValueError
from .frame import NUMERIC_TYPES, OrvoFrame, _FrameData
from .metrics import ModelMetricsBinomial, ModelMetricsMultinomial, ModelMetricsRegression
from .two_dim_table import OrvoTwoDimTable

# (name, default, gridable) per algorithm; the common ones first.
_COMMON_PARAMS = [
    ("model_id", None, False), ("training_frame", None, False), ("validation_frame", None, False),
    ("nfolds", 0, False), ("keep_cross_validation_models", True, False),
    ("keep_cross_validation_predictions", False, False), ("fold_assignment", "AUTO", False),
    ("fold_column", None, False), ("response_column", None, False), ("ignored_columns", None, False),
    ("weights_column", None, False), ("offset_column", None, False), ("seed", -1, True),
    ("max_runtime_secs", 0.0, False),
]
_TREE_STOPPING = [
    ("score_each_iteration", False, False), ("score_tree_interval", 0, False),
    ("stopping_rounds", 0, False), ("stopping_metric", "AUTO", False), ("stopping_tolerance", 0.001, False),
]
_ALGO_PARAMS = {
    "gbm": _COMMON_PARAMS + _TREE_STOPPING + [
        ("ntrees", 50, True), ("max_depth", 5, True), ("min_rows", 10.0, True), ("nbins", 20, True),
        ("learn_rate", 0.1, True), ("learn_rate_annealing", 1.0, True), ("distribution", "AUTO", True),
        ("sample_rate", 1.0, True), ("sample_rate_per_class", None, False), ("col_sample_rate", 1.0, True),
        ("col_sample_rate_per_tree", 1.0, True), ("min_split_improvement", 1e-05, True),
        ("histogram_type", "AUTO", True), ("monotone_constraints", None, False),
        ("tweedie_power", 1.5, True), ("quantile_alpha", 0.5, True), ("huber_alpha", 0.9, True),
    ],
    "drf": _COMMON_PARAMS + _TREE_STOPPING + [
        ("ntrees", 50, True), ("max_depth", 20, True), ("min_rows", 1.0, True), ("nbins", 20, True),
        ("mtries", -1, True), ("sample_rate", 0.632, True), ("sample_rate_per_class", None, False),
        ("col_sample_rate_per_tree", 1.0, True), ("binomial_double_trees", False, False),
        ("histogram_type", "AUTO", True), ("distribution", "AUTO", False),
    ],
    "glm": _COMMON_PARAMS + [
        ("family", "AUTO", False), ("link", "family_default", False), ("solver", "AUTO", False),
        ("alpha", None, True), ("lambda", None, True), ("lambda_search", False, False),
        ("early_stopping", True, False), ("stopping_rounds", 0, False), ("stopping_metric", "AUTO", False),
        ("stopping_tolerance", 0.001, False), ("standardize", True, False), ("intercept", True, False),
        ("max_iterations", -1, False), ("max_active_predictors", -1, False),
        ("missing_values_handling", "MeanImputation", False), ("compute_p_values", False, False),
        ("remove_collinear_columns", False, False), ("theta", 1e-10, False),
        ("tweedie_variance_power", 0.0, False), ("tweedie_link_power", 1.0, False),
    ],
    "xgboost": _COMMON_PARAMS + _TREE_STOPPING + [
        ("ntrees", 50, True), ("max_depth", 6, True), ("min_rows", 1.0, True), ("learn_rate", 0.3, True),
        ("sample_rate", 1.0, True), ("col_sample_rate", 1.0, True), ("col_sample_rate_per_tree", 1.0, True),
        ("booster", "gbtree", True), ("reg_lambda", 1.0, True), ("reg_alpha", 0.0, True),
        ("tree_method", "auto", False), ("distribution", "AUTO", False), ("monotone_constraints", None, False),
    ],
    "deeplearning": _COMMON_PARAMS + [
        ("activation", "Rectifier", True), ("hidden", [200, 200], True), ("epochs", 10.0, True),
        ("rate", 0.005, True), ("l1", 0.0, True), ("l2", 0.0, True), ("input_dropout_ratio", 0.0, True),
        ("standardize", True, False), ("distribution", "AUTO", False), ("score_each_iteration", False, False),
        ("stopping_rounds", 5, False), ("stopping_metric", "AUTO", False), ("stopping_tolerance", 0.0, False),
    ],
    "stackedensemble": [
        ("model_id", None, False), ("training_frame", None, False), ("validation_frame", None, False),
        ("response_column", None, False), ("ignored_columns", None, False), ("blending_frame", None, False),
        ("base_models", [], False), ("metalearner_algorithm", "AUTO", False), ("metalearner_nfolds", 0, False),
        ("metalearner_fold_assignment", None, False), ("metalearner_fold_column", None, False),
        ("metalearner_params", None, False), ("seed", -1, False), ("weights_column", None, False),
        ("keep_levelone_frame", False, False), ("score_training_samples", 10000, False),
    ],
}
_FULL_NAMES = {
    "gbm": "Gradient Boosting Machine", "drf": "Distributed Random Forest",
    "glm": "Generalized Linear Modeling", "stackedensemble": "Stacked Ensemble",
    "xgboost": "XGBoost", "deeplearning": "Deep Learning",
}
_ID_PREFIX = {"gbm": "GBM", "drf": "DRF", "glm": "GLM", "stackedensemble": "StackedEnsemble",
              "xgboost": "XGBoost", "deeplearning": "DeepLearning"}
_COLUMN_PARAMS = ("response_column", "weights_column", "fold_column", "offset_column")
_FRAME_PARAMS = ("training_frame", "validation_frame", "blending_frame")
_CV_ROWS = {
    "Binomial": ["accuracy", "auc", "err", "F1", "logloss", "mcc", "mean_per_class_error", "mse", "pr_auc",
                 "precision", "r2", "recall", "rmse", "specificity"],
    "Multinomial": ["accuracy", "err", "logloss", "mean_per_class_error", "mse", "rmse"],
    "Regression": ["mae", "mean_residual_deviance", "mse", "r2", "rmse", "rmsle"],
}


# ---- the design matrix ----------------------------------------------------------------------------
class _Design:
    """Frames to matrices: numbers (time as epoch milliseconds) with missing values replaced by the
    training mean, categories one-hot over the training levels (unseen and missing levels: all 0)."""

    def __init__(self, frame, x, drop_first_level=False, standardize=False):
        self.x = list(x)
        self.kinds, self.means, self.sds, self.levels = {}, {}, {}, {}
        self.names, self.owner = [], []
        for name in self.x:
            kind = frame.type(name)
            self.kinds[name] = kind
            if kind in NUMERIC_TYPES + ("time",):
                values = frame._df[name].to_numpy(dtype="float64")
                mean = float(np.nanmean(values)) if np.isfinite(values).any() else 0.0
                sd = float(np.nanstd(values, ddof=1)) if np.isfinite(values).sum() > 1 else 1.0
                self.means[name], self.sds[name] = mean, (sd if sd > 0 else 1.0)
                self.names.append(name)
                self.owner.append(name)
            elif kind == "enum":
                levels = frame.levels()[frame.columns.index(name)]
                kept = levels[1:] if drop_first_level else levels
                self.levels[name] = (levels, kept)
                for level in kept:
                    self.names.append("{}.{}".format(name, level))
                    self.owner.append(name)
            else:
                raise OrvoValueError("Column '{}' of type {} cannot be a predictor".format(name, kind))
        self.standardize = standardize

    def matrix(self, frame):
        n = frame.nrow
        columns = []
        present = set(frame.columns)
        for name in self.x:
            kind = self.kinds[name]
            if kind in NUMERIC_TYPES + ("time",):
                if name in present:
                    raw = frame._df[name]
                    values = (raw.map(lambda v: _float_or_nan(v)) if raw.dtype == object else raw).to_numpy(dtype="float64")
                else:
                    values = np.full(n, np.nan)
                values = np.where(np.isnan(values), self.means[name], values)
                if self.standardize:
                    values = (values - self.means[name]) / self.sds[name]
                columns.append(values[:, None])
            else:
                _, kept = self.levels[name]
                if name in present:
                    raw = frame._df[name]
                    text = raw.map(lambda v: None if _missing(v) else _level(v)).to_numpy(dtype=object)
                else:
                    text = np.full(n, None, dtype=object)
                columns.append(np.stack([(text == level).astype("float64") for level in kept], axis=1)
                               if kept else np.zeros((n, 0)))
        return np.hstack(columns) if columns else np.zeros((n, 0))

    def by_feature(self, encoded):
        """Sums encoded columns per original feature, in predictor order."""
        out = np.zeros((encoded.shape[0], len(self.x)))
        index = {name: i for i, name in enumerate(self.x)}
        for j, owner in enumerate(self.owner):
            out[:, index[owner]] += encoded[:, j]
        return out


def _missing(v):
    return v is None or (isinstance(v, float) and math.isnan(v))


def _level(v):
    if isinstance(v, (float, np.floating)) and float(v).is_integer():
        return str(int(v))
    return str(v)


def _float_or_nan(v):
    try:
        return float(v)
    except (TypeError, ValueError):
        return float("nan")


def _prob_column_name(level):
    return "p" + level if level[:1].isdigit() or level[:1] in "-." else level


def _metric_accessor(name):
    """A model's metric accessor: the training score, or the validation or cross-validation one."""

    def accessor(self, train=False, valid=False, xval=False):
        return self._metric(name, train, valid, xval)

    accessor.__name__ = name
    return accessor


# ---- the model ------------------------------------------------------------------------------------
class OrvoModel:
    """A trained model (an estimator becomes one by `train`)."""

    algo = None

    def __init__(self, **params):
        schema = _ALGO_PARAMS[self.algo]
        known = {name for name, _, _ in schema}
        params = {("lambda" if k == "lambda_" else k): v for k, v in params.items()}
        unknown = set(params) - known
        if unknown:
            raise TypeError("Unknown parameters for {}: {}".format(self.algo, sorted(unknown)))
        self._input = dict(params)
        self._trained = False
        self._model_id = params.get("model_id")

    # -- description ------------------------------------------------------------------------------
    @property
    def model_id(self):
        return self._model_id

    @property
    def key(self):
        return self._model_id

    @property
    def params(self):
        self._require_trained()
        return copy.deepcopy(self._params)

    @property
    def actual_params(self):
        self._require_trained()
        return {name: copy.deepcopy(spec["actual"]) for name, spec in self._params.items()}

    @property
    def _model_json(self):
        self._require_trained()
        return self._json

    @property
    def start_time(self):
        return self._json["output"]["start_time"] if self._trained else None

    @property
    def end_time(self):
        return self._json["output"]["end_time"] if self._trained else None

    @property
    def run_time(self):
        return self._json["output"]["run_time"] if self._trained else None

    def __getattr__(self, name):
        # Parameters read as attributes, as on the platform (`model.ntrees`, `model.stopping_rounds`).
        if name.startswith("_"):
            raise AttributeError(name)
        params = self.__dict__.get("_params")
        if params is not None and name in params:
            value = copy.deepcopy(params[name]["actual"])
            if name == "monotone_constraints" and isinstance(value, list):
                return {item["key"]: item["value"] for item in value}
            return value
        input_params = self.__dict__.get("_input", {})
        schema = {n: d for n, d, _ in _ALGO_PARAMS.get(type(self).algo, [])}
        if name in schema:
            return input_params.get(name, schema[name])
        raise AttributeError("'{}' object has no attribute '{}'".format(type(self).__name__, name))

    def __repr__(self):
        return "<{} {} ({})>".format(type(self).__name__, self._model_id, self.algo)

    def _require_trained(self):
        if not self.__dict__.get("_trained"):
            raise OrvoValueError("This model is not trained yet. Call train() first.")

    # -- training ---------------------------------------------------------------------------------
    def train(self, x=None, y=None, training_frame=None, validation_frame=None, weights_column=None,
              fold_column=None, offset_column=None, ignored_columns=None, model_id=None, **kwargs):
        started = time.time()
        if training_frame is None:
            raise OrvoValueError("training_frame is required")
        p = dict(self._input)
        for name, value in (("weights_column", weights_column), ("fold_column", fold_column),
                            ("offset_column", offset_column), ("model_id", model_id)):
            if value is not None:
                p[name] = value
        if y is None and self.algo != "stackedensemble":
            raise OrvoValueError("The response column y is required")
        special = {p.get("weights_column"), p.get("fold_column"), p.get("offset_column"), y} - {None}
        if x is None:
            ignored = set(ignored_columns or p.get("ignored_columns") or [])
            x = [c for c in training_frame.columns if c not in special and c not in ignored]
        elif isinstance(x, str):
            x = [x]
        x = [training_frame.columns[c] if isinstance(c, int) else c for c in x]
        x = [c for c in x if c not in special and training_frame.type(c) != "string"]
        self._x, self._y = x, y
        self._model_id = p.get("model_id") or _store.new_id(_ID_PREFIX[self.algo] + "_model_python")
        self._weights_col = p.get("weights_column")
        self._train_key = training_frame.frame_id
        self._valid_key = validation_frame.frame_id if validation_frame is not None else None
        self._setup_response(training_frame)
        self._fit(training_frame, validation_frame, p)
        ended = time.time()
        self._build_description(training_frame, validation_frame, p, started, ended)
        self._trained = True
        _store.STORE.put_model(self)
        from . import record_job

        record_job(_FULL_NAMES[self.algo], self._model_id, (ended - started) * 1000, start_time=started * 1000)
        return self

    def _setup_response(self, frame):
        kind = frame.type(self._y)
        if kind == "enum":
            self._domain = frame.levels()[frame.columns.index(self._y)]
            self._category = "Binomial" if len(self._domain) == 2 else "Multinomial"
            if len(self._domain) < 2:
                raise OrvoValueError("Response column '{}' has a single level".format(self._y))
        elif kind in NUMERIC_TYPES:
            self._domain = None
            self._category = "Regression"
        else:
            raise OrvoValueError("Response column '{}' of type {} is not supported".format(self._y, kind))

    def _target(self, frame):
        """The response of `frame` as class indices, or numbers for regression."""
        if self._y not in frame.columns:
            raise OrvoValueError("Frame '{}' has no response column '{}'".format(frame.frame_id, self._y))
        raw = frame._df[self._y]
        if self._category == "Regression":
            return raw.to_numpy(dtype="float64")
        index = {level: i for i, level in enumerate(self._domain)}
        return raw.map(lambda v: index.get(_level(v), -1) if not _missing(v) else -1).to_numpy()

    def _weights(self, frame):
        if self._weights_col and self._weights_col in frame.columns:
            return frame._df[self._weights_col].fillna(0.0).to_numpy(dtype="float64")
        return np.ones(frame.nrow)

    def _fit(self, frame, valid, p):
        self._design = self._make_design(frame, p)
        X = self._design.matrix(frame)
        y = self._target(frame)
        w = self._weights(frame)
        keep = (y >= 0) if self._category != "Regression" else ~np.isnan(y)
        self._seed = p.get("seed", -1)
        rs = None if self._seed in (None, -1) else int(self._seed)
        self._estimator = self._make_estimator(p, rs, len(y))
        self._estimator.fit(X[keep], y[keep], sample_weight=w[keep])
        self._fit_extras(X[keep], y[keep], w[keep])
        self._fold_models, self._holdout = [], None
        folds = self._folds(frame, p, y, rs)
        if folds is not None:
            holdout = None
            for k in np.unique(folds[folds >= 0]):
                part = (folds != k) & keep
                est = self._make_estimator(p, rs, int(part.sum()))
                est.fit(X[part], y[part], sample_weight=w[part])
                scores = self._raw_scores(est, X[folds == k])
                if holdout is None:
                    holdout = np.full((len(y),) + scores.shape[1:], np.nan)
                holdout[folds == k] = scores
                self._fold_models.append((k, est))
            self._holdout = holdout
            self._folds_of_rows = folds

    def _folds(self, frame, p, y, rs):
        fold_col = p.get("fold_column")
        nfolds = int(p.get("nfolds") or 0)
        if fold_col:
            values = frame._df[fold_col]
            codes = {v: i for i, v in enumerate(sorted(values.dropna().unique()))}
            return values.map(lambda v: codes.get(v, -1)).to_numpy()
        if nfolds > 1:
            scheme = (p.get("fold_assignment") or "AUTO").lower()
            n = len(y)
            if scheme == "modulo":
                return np.arange(n) % nfolds
            if scheme == "stratified" and self._category != "Regression":
                from sklearn.model_selection import StratifiedKFold

                folds = np.zeros(n, dtype=int)
                for k, (_, test) in enumerate(StratifiedKFold(nfolds, shuffle=True, random_state=rs or 0).split(np.zeros(n), y)):
                    folds[test] = k
                return folds
            return np.random.RandomState(rs).randint(0, nfolds, size=n)
        return None

    # hooks of each algorithm
    def _make_design(self, frame, p):
        return _Design(frame, self._x)

    def _fit_extras(self, X, y, w):
        pass

    # -- scoring ----------------------------------------------------------------------------------
    def _raw_scores(self, est, X):
        """Class probabilities (n, k) for classification, predictions (n,) for regression."""
        if self._category == "Regression":
            return est.predict(X)
        proba = est.predict_proba(X)
        if proba.shape[1] == len(self._domain):
            return proba
        full = np.zeros((X.shape[0], len(self._domain)))
        full[:, np.asarray(est.classes_, dtype=int)] = proba
        return full

    def _score(self, frame):
        return self._raw_scores(self._estimator, self._design.matrix(frame))

    def _metrics(self, actual, scores, weights, description, **flags):
        keep = (actual >= 0) if self._category != "Regression" else ~np.isnan(actual)
        actual, scores, weights = actual[keep], scores[keep], weights[keep]
        if self._category == "Regression":
            return ModelMetricsRegression(actual, scores, weights, description, **flags)
        if self._category == "Binomial":
            return ModelMetricsBinomial(actual, scores[:, 1], self._domain, weights, description, **flags)
        return ModelMetricsMultinomial(actual, scores, self._domain, weights, description, **flags)

    def _metrics_on(self, frame, **flags):
        description = "Metrics reported on frame {}".format(frame.frame_id)
        return self._metrics(self._target(frame), self._score(frame), self._weights(frame), description, **flags)

    def model_performance(self, test_data=None, train=False, valid=False, xval=False, **kwargs):
        self._require_trained()
        if test_data is not None:
            if not isinstance(test_data, OrvoFrame):
                raise OrvoValueError("test_data must be an OrvoFrame, got {}".format(type(test_data).__name__))
            return self._metrics_on(test_data)
        output = self._json["output"]
        if xval:
            return output["cross_validation_metrics"]
        if valid:
            return output["validation_metrics"]
        return output["training_metrics"]

    def predict(self, test_data):
        self._require_trained()
        scores = self._score(test_data)
        columns, types = {}, {}
        if self._category == "Regression":
            columns["predict"], types["predict"] = scores.astype("float64"), "real"
        else:
            if self._category == "Binomial":
                threshold = self._json["output"]["training_metrics"].find_threshold_by_max_metric("f1")
                labels = np.where(scores[:, 1] >= threshold, self._domain[1], self._domain[0])
            else:
                labels = np.asarray(self._domain, dtype=object)[scores.argmax(axis=1)]
            columns["predict"], types["predict"] = pd.Series(labels, dtype=object), "enum"
            for i, level in enumerate(self._domain):
                name = _prob_column_name(level)
                columns[name], types[name] = scores[:, i], "real"
        key = "{}_predictions_on_{}".format(self._model_id, test_data.frame_id)
        data = _FrameData(pd.DataFrame(columns), types, _store.new_id(key))
        return OrvoFrame._wrap(data, keyed=True)

    def _metric_sources(self, train, valid, xval):
        """The training, validation and cross-validation metrics asked for (training by default)."""
        output = self._json["output"]
        sources = {"train": output["training_metrics"], "valid": output["validation_metrics"],
                   "xval": output["cross_validation_metrics"]}
        wanted = [k for k, flag in (("train", train), ("valid", valid), ("xval", xval)) if flag] or ["train"]
        return [(k, sources[k]) for k in wanted]

    @staticmethod
    def _one_or_all(values):
        return values if len(values) > 1 else next(iter(values.values()))

    def find_threshold_by_max_metric(self, metric, train=False, valid=False, xval=False):
        self._require_trained()
        return self._one_or_all({
            k: m.find_threshold_by_max_metric(metric) if isinstance(m, ModelMetricsBinomial) else None
            for k, m in self._metric_sources(train, valid, xval)
        })

    def _metric(self, name, train, valid, xval, *args):
        self._require_trained()
        return self._one_or_all({
            k: getattr(m, name)(*args) if m is not None and hasattr(m, name) else None
            for k, m in self._metric_sources(train, valid, xval)
        })

    auc = _metric_accessor("auc")
    aucpr = pr_auc = _metric_accessor("aucpr")
    logloss = _metric_accessor("logloss")
    mse = _metric_accessor("mse")
    rmse = _metric_accessor("rmse")
    mae = _metric_accessor("mae")
    rmsle = _metric_accessor("rmsle")
    r2 = _metric_accessor("r2")
    mean_residual_deviance = _metric_accessor("mean_residual_deviance")
    mean_per_class_error = _metric_accessor("mean_per_class_error")

    def F1(self, thresholds=None, train=False, valid=False, xval=False):
        return self._metric("F1", train, valid, xval, thresholds)

    def accuracy(self, thresholds=None, train=False, valid=False, xval=False):
        if self._category == "Multinomial":
            return self._metric("accuracy", train, valid, xval)
        return self._metric("accuracy", train, valid, xval, thresholds)

    def mcc(self, thresholds=None, train=False, valid=False, xval=False):
        return self._metric("mcc", train, valid, xval, thresholds)

    # -- descriptions -----------------------------------------------------------------------------
    def _build_description(self, frame, valid, p, started, ended):
        weights = self._weights(frame)
        train_scores = self._score(frame)
        training_metrics = self._metrics(self._target(frame), train_scores, weights,
                                         "Metrics reported on training frame", on_train=True)
        validation_metrics = None
        if valid is not None:
            validation_metrics = self._metrics(self._target(valid), self._score(valid), self._weights(valid),
                                               "Metrics reported on validation frame", on_valid=True)
        xval_metrics, xval_summary = None, None
        if self._holdout is not None:
            present = ~np.isnan(self._holdout.reshape(len(self._holdout), -1)).any(axis=1)
            actual = self._target(frame)
            xval_metrics = self._metrics(actual[present], self._holdout[present], weights[present],
                                         "{}-fold cross-validation on training data".format(len(self._fold_models)),
                                         on_xval=True)
            xval_summary = self._cv_summary(actual, weights)
        self._params = self._parameter_specs(frame, valid, p)
        names = self._x + [self._y]
        domains = [frame.levels()[frame.columns.index(c)] if frame.type(c) == "enum" else None for c in self._x]
        domains.append(list(self._domain) if self._domain is not None else None)
        output = {
            "names": names,
            "original_names": None,
            "column_types": [{"int": "Numeric", "real": "Numeric", "time": "Time"}.get(frame.type(c), "Enum") for c in names],
            "domains": domains,
            "model_category": self._category,
            "training_metrics": training_metrics,
            "validation_metrics": validation_metrics,
            "cross_validation_metrics": xval_metrics,
            "cross_validation_metrics_summary": xval_summary,
            "cross_validation_models": [{"name": "{}_cv_{}".format(self._model_id, i + 1)} for i in range(len(self._fold_models))] or None,
            "variable_importances": None,
            "scoring_history": None,
            "start_time": int(started * 1000),
            "end_time": int(ended * 1000),
            "run_time": int((ended - started) * 1000),
            "default_threshold": training_metrics.find_threshold_by_max_metric("f1") if self._category == "Binomial" else None,
        }
        self._json = {
            "model_id": {"name": self._model_id, "type": "Key<Model>"},
            "algo": self.algo,
            "algo_full_name": _FULL_NAMES[self.algo],
            "response_column_name": self._y,
            "data_frame": {"name": frame.frame_id},
            "parameters": [
                {"name": name, "label": name, "default_value": spec["default"], "actual_value": spec["actual"],
                 "input_value": spec["input"], "gridable": gridable, "level": "critical" if name in ("training_frame", "response_column") else "secondary"}
                for (name, spec), gridable in zip(self._params.items(), [g for _, _, g in _ALGO_PARAMS[self.algo]])
            ],
            "output": output,
        }
        self._add_output(output, frame, valid)
        history = self._history(frame, valid)
        output["scoring_history"] = OrvoTwoDimTable.from_data_frame(history, "Scoring History") if history is not None else None
        varimp = self._varimp_table() if hasattr(self, "_varimp_table") else None
        output["variable_importances"] = OrvoTwoDimTable.from_data_frame(varimp, "Variable Importances") if varimp is not None else None

    def _add_output(self, output, frame, valid):
        pass

    def _parameter_specs(self, frame, valid, p):
        def frame_ref(key):
            return None if key is None else {"name": key, "type": "Key<Frame>", "URL": "/3/Frames/{}".format(key)}

        def column_ref(name):
            return None if not name else {"column_name": name, "is_member_of_frames": [frame.frame_id]}

        specs = {}
        actual_seed = self._seed if self._seed not in (None, -1) else int(np.random.randint(1, 2**31 - 1))
        self._seed = actual_seed
        resolved = self._resolved(p)
        for name, default, _ in _ALGO_PARAMS[self.algo]:
            given = p.get(name, default)
            if name in _FRAME_PARAMS:
                key = {"training_frame": frame.frame_id, "validation_frame": self._valid_key}.get(name)
                if name == "blending_frame":
                    key = p.get("blending_frame").frame_id if p.get("blending_frame") is not None else None
                actual = frame_ref(key)
                given = actual if name != "blending_frame" or key else None
            elif name in _COLUMN_PARAMS:
                col = self._y if name == "response_column" else p.get(name)
                actual = column_ref(col)
                given = actual
            elif name == "model_id":
                actual = given = {"name": self._model_id, "type": "Key<Model>"}
            elif name == "ignored_columns":
                used = set(self._x) | {self._y, p.get("weights_column"), p.get("fold_column"), p.get("offset_column")}
                actual = [c for c in frame.columns if c not in used] or None
            elif name == "seed":
                actual = actual_seed
            elif name == "monotone_constraints" and isinstance(given, dict):
                actual = given = [{"key": k, "value": v} for k, v in given.items()]
            else:
                actual = resolved.get(name, given)
            specs[name] = {"default": copy.deepcopy(default), "actual": copy.deepcopy(actual), "input": copy.deepcopy(given)}
        return specs

    def _resolved(self, p):
        """Actual values of parameters whose "AUTO" the algorithm decides."""
        return {}

    # -- cross-validation summary -----------------------------------------------------------------
    def _cv_summary(self, actual, weights):
        rows = _CV_ROWS[self._category]
        per_fold = []
        for k, _ in self._fold_models:
            mask = (self._folds_of_rows == k) & ~np.isnan(self._holdout.reshape(len(self._holdout), -1)).any(axis=1)
            m = self._metrics(actual[mask], self._holdout[mask], weights[mask], "fold {}".format(k))
            per_fold.append([_cv_value(m, name) for name in rows])
        values = np.asarray(per_fold, dtype="float64")
        cells = []
        for i, name in enumerate(rows):
            fold_values = values[:, i]
            finite = fold_values[~np.isnan(fold_values)]
            mean = float(finite.mean()) if len(finite) else float("nan")
            sd = float(finite.std(ddof=1)) if len(finite) > 1 else float("nan")
            cells.append([name, mean, sd] + [float(v) for v in fold_values])
        header = ["", "mean", "sd"] + ["cv_{}_valid".format(i + 1) for i in range(len(self._fold_models))]
        return OrvoTwoDimTable("Cross-Validation Metrics Summary", header, cells)

    def cross_validation_metrics_summary(self):
        self._require_trained()
        return self._json["output"]["cross_validation_metrics_summary"]

    def cross_validation_holdout_predictions(self):
        self._require_trained()
        if self._holdout is None:
            return None
        scores = self._holdout
        if self._category == "Regression":
            df, types = pd.DataFrame({"predict": scores}), {"predict": "real"}
        else:
            df = pd.DataFrame({_prob_column_name(lv): scores[:, i] for i, lv in enumerate(self._domain)})
            types = {c: "real" for c in df.columns}
        return OrvoFrame._wrap(_FrameData(df, types, _store.new_id("cv_holdout_prediction_" + self._model_id)), keyed=True)

    # -- explanations -----------------------------------------------------------------------------
    def score_history(self):
        self._require_trained()
        table = self._json["output"]["scoring_history"]
        return None if table is None else table.as_data_frame()

    def _history(self, frame, valid):
        return None

    def varimp(self, use_pandas=False):
        self._require_trained()
        table = self._varimp_table() if hasattr(self, "_varimp_table") else None
        if table is None:
            return None
        if use_pandas:
            return table
        return [tuple(row) for row in table.itertuples(index=False)]

    def _contributions(self, X):
        raise OrvoResponseError("Calculating contributions is not supported for {} models".format(self.algo))

    def predict_contributions(self, test_data, **kwargs):
        """Per-row contributions of every predictor plus "BiasTerm", adding up to the model's raw
        output: the log-odds of the second class (GBM, GLM), its probability (DRF), or the
        prediction (regression)."""
        self._require_trained()
        if self._category == "Multinomial":
            raise OrvoResponseError("Calculating contributions is currently not supported for multinomial models.")
        contributions, bias = self._contributions(self._design.matrix(test_data))
        df = pd.DataFrame(self._design.by_feature(contributions), columns=self._x)
        df["BiasTerm"] = bias
        types = {c: "real" for c in df.columns}
        data = _FrameData(df, types, _store.new_id("contributions_{}_on_{}".format(self._model_id, test_data.frame_id)))
        return OrvoFrame._wrap(data, keyed=True)

    def raw_output(self, test_data):
        """The output that contributions add up to (see `predict_contributions`)."""
        scores = self._score(test_data)
        return scores if self._category == "Regression" else scores[:, 1]

    def partial_plot(self, data, cols=None, destination_key=None, nbins=20, weight_column=None, plot=True,
                     plot_stddev=True, figsize=(7, 10), server=False, include_na=False, user_splits=None,
                     col_pairs_2dpdp=None, save_to_file=None, row_index=None, targets=None, **kwargs):
        """Partial dependence on `data`: per split value the (weighted) mean and standard deviation
        of the response with the column set to that value in every row; a last row with the
        column missing when `include_na`. The response is the second class's probability (binary),
        the first target's (multinomial, default the first class) or the prediction."""
        self._require_trained()
        cols = [cols] if isinstance(cols, str) else list(cols or [])
        if row_index is not None and row_index >= 0:
            data = data[int(row_index), :]
        weights = np.ones(data.nrow)
        if weight_column:
            if weight_column not in data.columns:
                raise OrvoValueError("Column {} does not exist in the frame".format(weight_column))
            weights = data._df[weight_column].fillna(0.0).to_numpy(dtype="float64")
        target = 1
        if self._category == "Multinomial":
            target = self._domain.index(targets[0]) if targets else 0
        tables = []
        for col in cols:
            if col not in data.columns:
                raise OrvoValueError("Column {} does not exist in the frame".format(col))
            kind = data.type(col)
            if user_splits and col in user_splits:
                splits = list(user_splits[col])
            elif kind == "enum":
                splits = data.levels()[data.columns.index(col)][:nbins]
            else:
                values = data._df[col].dropna().to_numpy(dtype="float64")
                splits = list(np.linspace(values.min(), values.max(), nbins)) if len(values) else []
            if include_na:
                splits = splits + [None]
            rows = []
            for split in splits:
                df = data._df.copy()
                if kind in ("enum", "string"):
                    df[col] = pd.Series([None if split is None else _level(split)] * len(df), dtype=object)
                else:
                    df[col] = np.nan if split is None else float(split)
                probe = OrvoFrame._derived(df, data.types)
                scores = self._score(probe)
                response = scores if self._category == "Regression" else scores[:, target]
                mean = float(np.average(response, weights=weights))
                var = float(np.average((response - mean) ** 2, weights=weights))
                n = weights.sum()
                sd = math.sqrt(var * n / (n - 1)) if n > 1 else 0.0
                shown = np.nan if split is None else (split if kind in ("enum", "string") else float(split))
                rows.append([shown, mean, sd, sd / math.sqrt(n) if n > 0 else float("nan")])
            header = [col, "mean_response", "stddev_response", "std_error_mean_response"]
            tables.append(OrvoTwoDimTable("PartialDependence: Partial Dependence Plot of model {} on column '{}'".format(self._model_id, col), header, rows))
        return tables

    # -- pickling (the folder-backed cluster) -----------------------------------------------------
    def __getstate__(self):
        return dict(self.__dict__)

    def __setstate__(self, state):
        self.__dict__.update(state)


def _cv_value(m, name):
    mapping = {"err": lambda: 1 - _unwrap(m.accuracy()), "F1": lambda: _unwrap(m.F1()), "mcc": lambda: _unwrap(m.mcc()),
               "pr_auc": m.aucpr if hasattr(m, "aucpr") else None,
               "precision": lambda: _unwrap(m.precision()), "recall": lambda: _unwrap(m.recall()),
               "specificity": lambda: _unwrap(m.specificity()), "accuracy": lambda: _unwrap(m.accuracy())}
    getter = mapping.get(name) or getattr(m, name, None)
    try:
        return float(getter()) if getter is not None else float("nan")
    except (TypeError, ValueError):
        return float("nan")


def _unwrap(value):
    return value[0][1] if isinstance(value, list) else value


# ---- algorithms -----------------------------------------------------------------------------------
class _TreeModel(OrvoModel):
    def _varimp_table(self):
        importances = self._design.by_feature(self._estimator.feature_importances_[None, :])[0]
        raw = importances * self._n_train
        order = np.argsort(-raw, kind="mergesort")
        top = raw.max() if raw.size and raw.max() > 0 else 1.0
        total = raw.sum() if raw.sum() > 0 else 1.0
        return pd.DataFrame({
            "variable": [self._x[i] for i in order],
            "relative_importance": raw[order],
            "scaled_importance": raw[order] / top,
            "percentage": raw[order] / total,
        })

    def _fit_extras(self, X, y, w):
        self._n_train = float(w.sum())

    def _stage_scores(self, X, stages):
        raise NotImplementedError

    def _history(self, frame, valid):
        ntrees = self._n_trees()
        stages = sorted(set(int(round(v)) for v in np.linspace(1, ntrees, min(ntrees, 10))))
        rows = []
        started = self._json["output"]["start_time"]
        sets = [("training", frame)] + ([("validation", valid)] if valid is not None else [])
        per_set = {}
        for label, f in sets:
            per_set[label] = self._stage_scores(self._design.matrix(f), stages), self._target(f), self._weights(f)
        for i, stage in enumerate(stages):
            row = {"": "", "timestamp": time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(started / 1000)),
                   "duration": "{:.3f} sec".format((self._json["output"]["run_time"] / 1000) * (i + 1) / len(stages)),
                   "number_of_trees": float(stage)}
            for label, (scores, actual, w) in per_set.items():
                m = self._metrics(actual, scores[i], w, "stage")
                row["{}_rmse".format(label)] = m.rmse()
                if self._category == "Regression":
                    row["{}_mae".format(label)] = m.mae()
                    row["{}_deviance".format(label)] = m.mean_residual_deviance()
                else:
                    row["{}_logloss".format(label)] = m.logloss()
                    if self._category == "Binomial":
                        row["{}_auc".format(label)] = m.auc()
                        row["{}_pr_auc".format(label)] = m.aucpr()
                    row["{}_classification_error".format(label)] = 1 - _unwrap(m.accuracy())
            rows.append(row)
        return pd.DataFrame(rows)

    @staticmethod
    def _path_contributions(tree, X, values):
        """Saabas attribution of one tree: for each row, the change of the node value along its
        decision path, credited to the feature split on. Returns (contributions, root value)."""
        path = tree.decision_path(X)
        contributions = np.zeros(X.shape)
        feature = tree.tree_.feature
        for row in range(X.shape[0]):
            nodes = np.sort(path.indices[path.indptr[row]:path.indptr[row + 1]])
            if len(nodes) > 1:
                np.add.at(contributions[row], feature[nodes[:-1]], np.diff(values[nodes]))
        return contributions, values[0]


class OrvoGradientBoostingEstimator(_TreeModel):
    algo = "gbm"

    def _resolved(self, p):
        dist = p.get("distribution", "AUTO")
        if dist == "AUTO":
            dist = {"Binomial": "bernoulli", "Multinomial": "multinomial", "Regression": "gaussian"}[self._category]
        return {"distribution": dist}

    def _make_estimator(self, p, rs, n):
        common = dict(
            n_estimators=int(p.get("ntrees", 50)), max_depth=int(p.get("max_depth", 5)) or None,
            min_samples_leaf=max(1, int(p.get("min_rows", 10.0))), learning_rate=float(p.get("learn_rate", 0.1)),
            subsample=float(p.get("sample_rate", 1.0)), max_features=float(p.get("col_sample_rate", 1.0)),
            random_state=rs,
        )
        if self._category == "Regression":
            return ensemble.GradientBoostingRegressor(**common)
        return ensemble.GradientBoostingClassifier(**common)

    def _n_trees(self):
        return self._estimator.n_estimators_

    def _stage_scores(self, X, stages):
        staged = self._estimator.staged_predict(X) if self._category == "Regression" else self._estimator.staged_predict_proba(X)
        wanted = set(stages)
        return [s for i, s in enumerate(staged, start=1) if i in wanted]

    def _contributions(self, X):
        est = self._estimator
        lr = est.learning_rate
        total = np.zeros(X.shape)
        roots = 0.0
        tree_sum = np.zeros(X.shape[0])
        for stage in est.estimators_:
            tree = stage[0]
            values = tree.tree_.value[:, 0, 0]
            c, root = self._path_contributions(tree, X, values)
            total += lr * c
            roots += lr * root
            tree_sum += lr * tree.predict(X)
        raw = est.predict(X) if self._category == "Regression" else est.decision_function(X)
        init = float(np.mean(raw - tree_sum))  # the same for every row: the initial estimate
        return total, np.full(X.shape[0], init + roots)

    def raw_output(self, test_data):
        X = self._design.matrix(test_data)
        return self._estimator.predict(X) if self._category == "Regression" else self._estimator.decision_function(X)


class OrvoRandomForestEstimator(_TreeModel):
    algo = "drf"

    def _resolved(self, p):
        return {"distribution": {"Binomial": "bernoulli", "Multinomial": "multinomial", "Regression": "gaussian"}[self._category]}

    def _make_estimator(self, p, rs, n):
        mtries = int(p.get("mtries", -1))
        max_features = ("sqrt" if self._category != "Regression" else 1 / 3) if mtries in (-1, 0) else mtries
        max_depth = int(p.get("max_depth", 20))
        common = dict(
            n_estimators=int(p.get("ntrees", 50)), max_depth=max_depth if max_depth > 0 else None,
            min_samples_leaf=max(1, int(p.get("min_rows", 1.0))), max_features=max_features,
            max_samples=float(p.get("sample_rate", 0.632)), bootstrap=True, random_state=rs,
        )
        if isinstance(max_features, int):
            common["max_features"] = None
            self._mtries = max_features
        if self._category == "Regression":
            return ensemble.RandomForestRegressor(**common)
        return ensemble.RandomForestClassifier(**common)

    def _n_trees(self):
        return len(self._estimator.estimators_)

    def _stage_scores(self, X, stages):
        trees = self._estimator.estimators_
        if self._category == "Regression":
            each = np.stack([t.predict(X) for t in trees])
        else:
            each = np.stack([t.predict_proba(X) for t in trees])
        cum = np.cumsum(each, axis=0)
        return [cum[s - 1] / s for s in stages]

    def _tree_values(self, tree):
        value = tree.tree_.value[:, 0, :]
        if self._category == "Regression":
            return value[:, 0]
        return value[:, 1] / value.sum(axis=1)

    def _contributions(self, X):
        trees = self._estimator.estimators_
        total = np.zeros(X.shape)
        roots = 0.0
        for tree in trees:
            c, root = self._path_contributions(tree, X, self._tree_values(tree))
            total += c
            roots += root
        return total / len(trees), np.full(X.shape[0], roots / len(trees))


class OrvoGeneralizedLinearEstimator(OrvoModel):
    algo = "glm"

    def _resolved(self, p):
        family = p.get("family", "AUTO")
        if family == "AUTO":
            family = {"Binomial": "binomial", "Multinomial": "multinomial", "Regression": "gaussian"}[self._category]
        lam = p.get("lambda")
        return {"family": family, "link": {"binomial": "logit", "multinomial": "multinomial", "gaussian": "identity"}.get(family, "identity"),
                "lambda": [float(lam)] if lam is not None else [0.0], "alpha": [float(p.get("alpha") if p.get("alpha") is not None else 0.5)],
                "solver": "IRLSM" if p.get("solver", "AUTO") == "AUTO" else p.get("solver")}

    def _make_design(self, frame, p):
        return _Design(frame, self._x, drop_first_level=True, standardize=bool(p.get("standardize", True)))

    def _make_estimator(self, p, rs, n):
        lam = float(p.get("lambda") or 0.0)
        if self._category == "Regression":
            return linear_model.Ridge(alpha=lam * n) if lam > 0 else linear_model.LinearRegression()
        if lam > 0:
            return linear_model.LogisticRegression(C=1.0 / (lam * n), max_iter=5000)
        return linear_model.LogisticRegression(C=np.inf, max_iter=5000)

    def _fit_extras(self, X, y, w):
        self._n_train = float(w.sum())

    def _coefficients(self):
        """(intercepts, coefficients) on the standardized scale: shapes (k,) and (k, p)."""
        est = self._estimator
        coef = np.atleast_2d(est.coef_)
        intercept = np.atleast_1d(est.intercept_)
        return intercept, coef

    def _unstandardized(self, intercept, coef):
        design = self._design
        if not design.standardize:
            return intercept.copy(), coef.copy()
        scale = np.ones(coef.shape[1])
        shift = np.zeros(coef.shape[1])
        for j, name in enumerate(design.names):
            if name in design.means:
                scale[j], shift[j] = design.sds[name], design.means[name]
        raw = coef / scale
        return intercept - (raw * shift).sum(axis=1), raw

    def _add_output(self, output, frame, valid):
        intercept, coef = self._coefficients()
        b0, raw = self._unstandardized(intercept, coef)
        names = ["Intercept"] + self._design.names
        if self._category == "Multinomial":
            columns = {"names": names}
            for i, level in enumerate(self._domain):
                columns["coefs_class_{}".format(level)] = np.r_[b0[i], raw[i]]
            for i, level in enumerate(self._domain):
                columns["std_coefs_class_{}".format(level)] = np.r_[intercept[i], coef[i]]
            table = pd.DataFrame(columns)
        else:
            table = pd.DataFrame({"names": names, "coefficients": np.r_[b0[0], raw[0]],
                                  "standardized_coefficients": np.r_[intercept[0], coef[0]]})
        output["coefficients_table"] = OrvoTwoDimTable.from_data_frame(table, "Coefficients")
        output["model_summary"] = OrvoTwoDimTable("GLM Model", ["family", "link", "number_of_predictors_total"],
                                                  [[self._resolved({})["family"], self._resolved({})["link"], len(self._design.names)]])

    def coef(self):
        table = self._json["output"]["coefficients_table"].as_data_frame()
        return dict(zip(table["names"], table.iloc[:, 1]))

    def coef_norm(self):
        table = self._json["output"]["coefficients_table"].as_data_frame()
        return dict(zip(table["names"], table.iloc[:, 2]))

    def _varimp_table(self):
        intercept, coef = self._coefficients()
        raw = np.abs(coef).sum(axis=0)
        order = np.argsort(-raw, kind="mergesort")
        top = raw.max() if raw.size and raw.max() > 0 else 1.0
        total = raw.sum() if raw.sum() > 0 else 1.0
        return pd.DataFrame({
            "variable": [self._design.names[i] for i in order],
            "relative_importance": raw[order], "scaled_importance": raw[order] / top, "percentage": raw[order] / total,
        })

    def _history(self, frame, valid):
        est = self._estimator
        n_iter = int(np.max(getattr(est, "n_iter_", [1])))
        w = self._weights(frame)
        metrics = self._json["output"]["training_metrics"]
        if self._category == "Regression":
            nll = metrics.mse() * w.sum() / 2
        else:
            nll = metrics.logloss() * w.sum()
        return pd.DataFrame({
            "": ["", ""], "timestamp": [time.strftime("%Y-%m-%d %H:%M:%S")] * 2, "duration": ["0.000 sec", "{:.3f} sec".format(self._json["output"]["run_time"] / 1000)],
            "iterations": [0, n_iter], "negative_log_likelihood": [float("nan"), nll], "objective": [float("nan"), nll / w.sum()],
        })

    def _contributions(self, X):
        intercept, coef = self._coefficients()
        return X * coef[0], np.full(X.shape[0], float(intercept[0]))

    def raw_output(self, test_data):
        X = self._design.matrix(test_data)
        if self._category == "Regression":
            return self._estimator.predict(X)
        return self._estimator.decision_function(X)


class OrvoXGBoostEstimator(OrvoGradientBoostingEstimator):
    """XGBoost as the platform wraps it; the trees are grown like the GBM's."""

    algo = "xgboost"

    def _resolved(self, p):
        return {"distribution": {"Binomial": "bernoulli", "Multinomial": "multinomial", "Regression": "gaussian"}[self._category]}


class OrvoDeepLearningEstimator(OrvoModel):
    """A feed-forward network: scikit-learn's multi-layer perceptron on standardized numbers."""

    algo = "deeplearning"

    def _resolved(self, p):
        return {"distribution": {"Binomial": "bernoulli", "Multinomial": "multinomial", "Regression": "gaussian"}[self._category]}

    def _make_design(self, frame, p):
        return _Design(frame, self._x, standardize=bool(p.get("standardize", True)))

    def _make_estimator(self, p, rs, n):
        from sklearn import neural_network

        common = dict(hidden_layer_sizes=tuple(int(h) for h in p.get("hidden", [200, 200])),
                      max_iter=max(1, int(round(float(p.get("epochs", 10.0)) * 20))), random_state=rs,
                      alpha=float(p.get("l2", 0.0)) or 1e-4)
        if self._category == "Regression":
            return neural_network.MLPRegressor(**common)
        return neural_network.MLPClassifier(**common)

    def _fit(self, frame, valid, p):
        import warnings

        from sklearn.exceptions import ConvergenceWarning

        # scikit-learn's networks take no sample weights: rows of weight 0 are left out instead.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            self._design = self._make_design(frame, p)
            X = self._design.matrix(frame)
            y = self._target(frame)
            keep = ((y >= 0) if self._category != "Regression" else ~np.isnan(y)) & (self._weights(frame) > 0)
            self._seed = p.get("seed", -1)
            rs = None if self._seed in (None, -1) else int(self._seed)
            self._estimator = self._make_estimator(p, rs, int(keep.sum()))
            self._estimator.fit(X[keep], y[keep])
        self._fold_models, self._holdout = [], None


class OrvoStackedEnsembleEstimator(OrvoModel):
    """A metalearner GLM over the base models' predictions: their cross-validation holdout
    predictions when every base model kept them, else their predictions on the blending frame or,
    failing both, on the training frame."""

    algo = "stackedensemble"

    def train(self, x=None, y=None, training_frame=None, validation_frame=None, blending_frame=None, **kwargs):
        if blending_frame is not None:
            self._input["blending_frame"] = blending_frame
        base = [m if isinstance(m, str) else m.model_id for m in self._input.get("base_models", [])]
        if not base:
            raise OrvoValueError("base_models is required for a stacked ensemble")
        self._base_keys = base
        first = _store.STORE.get_model(base[0])
        y = y or first._y
        x = x or list(first._x)
        return super().train(x=x, y=y, training_frame=training_frame, validation_frame=validation_frame, **kwargs)

    @property
    def base_models(self):
        return list(self._base_keys)

    def _base(self):
        return [_store.STORE.get_model(k) for k in self._base_keys]

    def _level_one(self, frame):
        columns = {}
        for model in self._base():
            scores = model._score(frame)
            if model._category == "Regression":
                columns[model.model_id] = scores
            elif model._category == "Binomial":
                columns[model.model_id] = scores[:, 1]
            else:
                for i, level in enumerate(model._domain):
                    columns["{}/{}".format(model.model_id, level)] = scores[:, i]
        return pd.DataFrame(columns)

    def _fit(self, frame, valid, p):
        self._design = _Design(frame, self._x)
        self._seed = p.get("seed", -1)
        bases = self._base()
        holdouts = [m._holdout for m in bases]
        if all(h is not None for h in holdouts):
            level_one = pd.DataFrame({m.model_id: (h[:, 1] if m._category == "Binomial" else h)
                                      for m, h in zip(bases, holdouts)}) if self._category != "Multinomial" else None
            level_frame = frame
        else:
            level_one = None
            level_frame = p.get("blending_frame") if p.get("blending_frame") is not None else frame
        if level_one is None:
            level_one = self._level_one(level_frame)
        meta_df = level_one.copy()
        meta_df[self._y] = level_frame._df[self._y].to_numpy()
        meta_types = {c: "real" for c in level_one.columns}
        meta_types[self._y] = level_frame.type(self._y)
        meta_frame = OrvoFrame._wrap(_FrameData(meta_df, meta_types, _store.new_id("levelone_" + str(self._model_id or "se"))), keyed=False)
        meta_params = p.get("metalearner_params") or {}
        meta_params = dict(json.loads(meta_params) if isinstance(meta_params, str) else meta_params)
        meta_params.setdefault("seed", self._seed)
        meta_params["model_id"] = "metalearner_AUTO_" + str(self._model_id or _store.new_id("se"))
        if p.get("metalearner_nfolds"):
            meta_params["nfolds"] = p.get("metalearner_nfolds")
        self._metalearner = OrvoGeneralizedLinearEstimator(**meta_params).train(
            x=list(level_one.columns), y=self._y, training_frame=meta_frame)
        self._fold_models, self._holdout = [], None

    def _score(self, frame):
        level = self._level_one(frame)
        meta = OrvoFrame._derived(level, {c: "real" for c in level.columns})
        return self._metalearner._score(meta)

    def metalearner(self):
        self._require_trained()
        return {"name": self._metalearner.model_id, "type": "Key<Model>"}

    def train_model_id_fix(self):
        return None

    def _parameter_specs(self, frame, valid, p):
        specs = super()._parameter_specs(frame, valid, p)
        refs = [{"name": k, "type": "Key<Model>", "URL": "/3/Models/{}".format(k)} for k in self._base_keys]
        specs["base_models"] = {"default": [], "actual": refs, "input": copy.deepcopy(refs)}
        specs["metalearner_algorithm"]["actual"] = "glm"
        # The platform hands the metalearner's parameters back as a JSON text.
        for kind in ("actual", "input"):
            value = specs["metalearner_params"][kind]
            if isinstance(value, dict):
                specs["metalearner_params"][kind] = json.dumps(value)
        return specs
