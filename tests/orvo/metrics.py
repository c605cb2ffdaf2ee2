"""Metrics objects, computed with scikit-learn on the real predictions of a model on one frame."""
import math

import numpy as np
import pandas as pd
from sklearn import metrics as skm

from .exceptions import OrvoValueError
from .two_dim_table import OrvoTwoDimTable

# The columns of the threshold table, in the platform's order.
THRESHOLD_METRICS = [
    "f1", "f2", "f0point5", "accuracy", "precision", "recall", "specificity",
    "absolute_mcc", "min_per_class_accuracy", "mean_per_class_accuracy",
    "tns", "fns", "fps", "tps", "tnr", "fnr", "fpr", "tpr",
]
_MAX_CRITERIA = {
    "f1": "max f1", "f2": "max f2", "f0point5": "max f0point5", "accuracy": "max accuracy",
    "precision": "max precision", "recall": "max recall", "specificity": "max specificity",
    "absolute_mcc": "max absolute_mcc", "min_per_class_accuracy": "max min_per_class_accuracy",
    "mean_per_class_accuracy": "max mean_per_class_accuracy",
}


def _weights(w, n):
    return np.ones(n) if w is None else np.asarray(w, dtype="float64")


class MetricsBase:
    """Common accessors. `description` names the frame the metrics were computed on."""

    def __init__(self, actual, weights, description, on_train=False, on_valid=False, on_xval=False):
        self._actual = np.asarray(actual)
        self._w = _weights(weights, len(self._actual))
        self._description = description
        self._on_train, self._on_valid, self._on_xval = on_train, on_valid, on_xval
        self._metric_json = {"description": description, "nobs": int(len(self._actual))}

    def nobs(self):
        return self._metric_json["nobs"]

    def mse(self):
        return self._metric_json["MSE"]

    def rmse(self):
        return self._metric_json["RMSE"]

    def __bool__(self):
        return True

    def gains_lift(self):
        return None

    def __repr__(self):
        shown = {k: v for k, v in self._metric_json.items() if isinstance(v, (int, float, str))}
        return "{} {}".format(type(self).__name__, shown)

    def show(self):
        print(repr(self))


class ModelMetricsRegression(MetricsBase):
    def __init__(self, actual, predicted, weights=None, description="", **kwargs):
        super().__init__(actual, weights, description, **kwargs)
        y = self._actual.astype("float64")
        p = np.asarray(predicted, dtype="float64")
        w = self._w
        mse = skm.mean_squared_error(y, p, sample_weight=w)
        rmsle = float("nan")
        if (y > -1).all() and (p > -1).all():
            rmsle = math.sqrt(skm.mean_squared_log_error(y, p, sample_weight=w))
        self._metric_json.update(
            {
                "model_category": "Regression",
                "MSE": float(mse),
                "RMSE": math.sqrt(mse),
                "mae": float(skm.mean_absolute_error(y, p, sample_weight=w)),
                "rmsle": rmsle,
                "r2": float(skm.r2_score(y, p, sample_weight=w)),
                "mean_residual_deviance": float(mse),
            }
        )

    def mae(self):
        return self._metric_json["mae"]

    def rmsle(self):
        return self._metric_json["rmsle"]

    def r2(self):
        return self._metric_json["r2"]

    def mean_residual_deviance(self):
        return self._metric_json["mean_residual_deviance"]


class ModelMetricsBinomial(MetricsBase):
    def __init__(self, actual, p1, domain, weights=None, description="", **kwargs):
        """`actual` holds class indices (0, 1), `p1` the probability of the second class."""
        super().__init__(actual, weights, description, **kwargs)
        y = self._actual.astype(int)
        p = np.clip(np.asarray(p1, dtype="float64"), 0.0, 1.0)
        w = self._w
        self._p1 = p
        self._domain = list(domain)
        mse = float(np.average((y - p) ** 2, weights=w))
        both = len(np.unique(y)) == 2
        auc = float(skm.roc_auc_score(y, p, sample_weight=w)) if both else float("nan")
        aucpr = float(skm.average_precision_score(y, p, sample_weight=w)) if both else float("nan")
        logloss = float(skm.log_loss(y, np.c_[1 - p, p], sample_weight=w, labels=[0, 1]))
        self._thresholds = self._threshold_table(y, p, w)
        self._metric_json.update(
            {
                "model_category": "Binomial",
                "MSE": mse,
                "RMSE": math.sqrt(mse),
                "AUC": auc,
                "pr_auc": aucpr,
                "logloss": logloss,
                "r2": float(skm.r2_score(y, p, sample_weight=w)),
                "Gini": 2 * auc - 1,
                "domain": list(domain),
                "thresholds_and_metric_scores": OrvoTwoDimTable.from_data_frame(
                    self._thresholds, "Metrics for Thresholds"
                ),
                "max_criteria_and_metric_scores": self._max_criteria_table(),
                "gains_lift_table": self._gains_lift_table(y, p, w),
            }
        )
        self._metric_json["mean_per_class_error"] = 1 - self._at_max("mean_per_class_accuracy")[1]

    # threshold table -----------------------------------------------------------------------------
    @staticmethod
    def _counts_at(y, p, w, t):
        predicted = p >= t
        tp = w[(y == 1) & predicted].sum()
        fp = w[(y == 0) & predicted].sum()
        tn = w[(y == 0) & ~predicted].sum()
        fn = w[(y == 1) & ~predicted].sum()
        return tp, fp, tn, fn

    @classmethod
    def _scores_at(cls, y, p, w, t):
        tp, fp, tn, fn = cls._counts_at(y, p, w, t)
        pos, neg = tp + fn, tn + fp

        def ratio(a, b):
            return a / b if b else 0.0

        precision = ratio(tp, tp + fp) if tp + fp else 1.0
        recall = ratio(tp, pos)
        spec = ratio(tn, neg)

        def fbeta(beta):
            b2 = beta * beta
            return ratio((1 + b2) * precision * recall, b2 * precision + recall)

        denom = math.sqrt((tp + fp) * (tp + fn) * (tn + fp) * (tn + fn))
        mcc = ratio(tp * tn - fp * fn, denom)
        return {
            "threshold": t,
            "f1": fbeta(1.0), "f2": fbeta(2.0), "f0point5": fbeta(0.5),
            "accuracy": ratio(tp + tn, pos + neg),
            "precision": precision, "recall": recall, "specificity": spec,
            "absolute_mcc": abs(mcc),
            "min_per_class_accuracy": min(recall, spec),
            "mean_per_class_accuracy": (recall + spec) / 2,
            "tns": tn, "fns": fn, "fps": fp, "tps": tp,
            "tnr": spec, "fnr": ratio(fn, pos), "fpr": ratio(fp, neg), "tpr": recall,
        }

    @classmethod
    def _threshold_table(cls, y, p, w):
        thresholds = np.unique(p)[::-1]
        if len(thresholds) > 400:
            thresholds = np.unique(np.quantile(p, np.linspace(0, 1, 400)))[::-1]
        rows = [cls._scores_at(y, p, w, t) for t in thresholds]
        table = pd.DataFrame(rows, columns=["threshold"] + THRESHOLD_METRICS)
        table["idx"] = np.arange(len(table))
        return table

    def _at_max(self, metric):
        table = self._thresholds
        if table.empty:
            return float("nan"), float("nan")
        i = int(table[metric].to_numpy().argmax())
        return float(table["threshold"].iat[i]), float(table[metric].iat[i])

    def _max_criteria_table(self):
        rows = []
        for metric, label in _MAX_CRITERIA.items():
            t, v = self._at_max(metric)
            rows.append([label, t, v, int(self._thresholds[metric].to_numpy().argmax()) if len(self._thresholds) else -1])
        return OrvoTwoDimTable("Maximum Metrics", ["metric", "threshold", "value", "idx"], rows)

    def _gains_lift_table(self, y, p, w, groups=16):
        if len(p) == 0:
            return None
        order = np.argsort(-p, kind="mergesort")
        ys, ps, ws = y[order], p[order], w[order]
        total_w, total_pos = ws.sum(), (ws * ys).sum()
        base_rate = total_pos / total_w if total_w else 0.0
        cum_w = np.cumsum(ws) / total_w
        fractions = [0.01, 0.02, 0.03, 0.04, 0.05, 0.1, 0.15, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0]
        rows, prev_end = [], 0
        cum_pos = cum_rows = 0.0
        for g, fraction in enumerate(fractions[:groups], start=1):
            end = int(np.searchsorted(cum_w, fraction - 1e-12, side="left")) + 1
            end = min(max(end, prev_end), len(ps))
            if end <= prev_end:
                continue
            gw, gy, gp = ws[prev_end:end], ys[prev_end:end], ps[prev_end:end]
            group_w = gw.sum()
            group_pos = (gw * gy).sum()
            cum_pos += group_pos
            cum_rows += group_w
            response_rate = group_pos / group_w if group_w else 0.0
            cum_response_rate = cum_pos / cum_rows if cum_rows else 0.0
            lift = response_rate / base_rate if base_rate else 0.0
            cum_lift = cum_response_rate / base_rate if base_rate else 0.0
            capture = group_pos / total_pos if total_pos else 0.0
            cum_capture = cum_pos / total_pos if total_pos else 0.0
            cum_neg_share = (cum_rows - cum_pos) / (total_w - total_pos) if total_w - total_pos else 0.0
            rows.append(
                [
                    g, cum_rows / total_w, float(gp.min()), lift, cum_lift, response_rate,
                    float(np.average(gp, weights=gw)), cum_response_rate,
                    float(np.average(ps[:end], weights=ws[:end])), capture, cum_capture,
                    100 * (lift - 1), 100 * (cum_lift - 1), cum_capture - cum_neg_share,
                ]
            )
            prev_end = end
        header = [
            "group", "cumulative_data_fraction", "lower_threshold", "lift", "cumulative_lift",
            "response_rate", "score", "cumulative_response_rate", "cumulative_score",
            "capture_rate", "cumulative_capture_rate", "gain", "cumulative_gain", "kolmogorov_smirnov",
        ]
        return OrvoTwoDimTable("Gains/Lift Table", header, rows,
                               "Avg response rate: {:.2f} %".format(100 * base_rate))

    # accessors -----------------------------------------------------------------------------------
    def auc(self):
        return self._metric_json["AUC"]

    def aucpr(self):
        return self._metric_json["pr_auc"]

    pr_auc = aucpr

    def gini(self):
        return self._metric_json["Gini"]

    def logloss(self):
        return self._metric_json["logloss"]

    def r2(self):
        return self._metric_json["r2"]

    def mean_per_class_error(self, thresholds=None):
        if thresholds is None:
            return self._metric_json["mean_per_class_error"]
        return [[t, 1 - v] for t, v in self.metric("mean_per_class_accuracy", thresholds)]

    def metric(self, metric, thresholds=None):
        """[[threshold, value]]: at the given thresholds, or at the one maximising the metric."""
        if metric not in THRESHOLD_METRICS:
            raise OrvoValueError("The metric {} is not supported".format(metric))
        if thresholds is None:
            return [list(self._at_max(metric))]
        y, p, w = self._actual.astype(int), self._p1, self._w
        ts = thresholds if isinstance(thresholds, (list, tuple)) else [thresholds]
        return [[float(t), float(self._scores_at(y, p, w, float(t))[metric])] for t in ts]

    def F1(self, thresholds=None):
        return self.metric("f1", thresholds)

    def F2(self, thresholds=None):
        return self.metric("f2", thresholds)

    def F0point5(self, thresholds=None):
        return self.metric("f0point5", thresholds)

    def accuracy(self, thresholds=None):
        return self.metric("accuracy", thresholds)

    def error(self, thresholds=None):
        return [[t, 1 - v] for t, v in self.metric("accuracy", thresholds)]

    def precision(self, thresholds=None):
        return self.metric("precision", thresholds)

    def recall(self, thresholds=None):
        return self.metric("recall", thresholds)

    sensitivity = recall
    tpr = recall

    def specificity(self, thresholds=None):
        return self.metric("specificity", thresholds)

    tnr = specificity

    def fpr(self, thresholds=None):
        return self.metric("fpr", thresholds)

    def mcc(self, thresholds=None):
        return self.metric("absolute_mcc", thresholds)

    @property
    def tprs(self):
        return [float(v) for v in self._thresholds["tpr"]]

    @property
    def fprs(self):
        return [float(v) for v in self._thresholds["fpr"]]

    def roc(self):
        return self.fprs, self.tprs

    def find_threshold_by_max_metric(self, metric):
        return self._at_max(metric.lower() if metric.lower() in THRESHOLD_METRICS else metric)[0]

    def find_idx_by_threshold(self, threshold):
        return int(np.abs(self._thresholds["threshold"].to_numpy() - threshold).argmin())

    def gains_lift(self):
        return self._metric_json["gains_lift_table"]

    def confusion_matrix(self, metrics=None, thresholds=None):
        """The confusion matrix at a threshold (default: the one maximising F1); a list of them
        for a list of thresholds."""
        if thresholds is None:
            thresholds = [self.find_threshold_by_max_metric(metrics or "f1")]
            single = True
        else:
            single = not isinstance(thresholds, (list, tuple))
            thresholds = [thresholds] if single else list(thresholds)
        y, p, w = self._actual.astype(int), self._p1, self._w
        out = []
        for t in thresholds:
            if t is None:
                raise OrvoValueError("Threshold must be a number, got None")
            tp, fp, tn, fn = self._counts_at(y, p, w, float(t))
            out.append(ConfusionMatrix([[tn, fp], [fn, tp]], self._domain, float(t)))
        return out[0] if single else out


class ModelMetricsMultinomial(MetricsBase):
    def __init__(self, actual, probabilities, domain, weights=None, description="", **kwargs):
        super().__init__(actual, weights, description, **kwargs)
        y = self._actual.astype(int)
        probs = np.asarray(probabilities, dtype="float64")
        w = self._w
        k = len(domain)
        onehot = np.eye(k)[y]
        mse = float(np.average(((onehot - probs) ** 2).sum(axis=1), weights=w))
        predicted = probs.argmax(axis=1)
        cm = skm.confusion_matrix(y, predicted, labels=list(range(k)), sample_weight=w)
        per_class_error = [1 - cm[i, i] / cm[i].sum() if cm[i].sum() else 0.0 for i in range(k)]
        self._domain = list(domain)
        self._cm = cm
        self._metric_json.update(
            {
                "model_category": "Multinomial",
                "MSE": mse,
                "RMSE": math.sqrt(mse),
                "logloss": float(skm.log_loss(y, probs, sample_weight=w, labels=list(range(k)))),
                "mean_per_class_error": float(np.mean([e for i, e in enumerate(per_class_error) if cm[i].sum()])),
                "accuracy": float(skm.accuracy_score(y, predicted, sample_weight=w)),
                "r2": float("nan"),
                "domain": list(domain),
                "cm": {"table": self._cm_table()},
                "hit_ratio_table": self._hit_ratios(y, probs, w),
            }
        )

    def _cm_table(self):
        cm, domain = self._cm, self._domain
        rows = []
        for i, label in enumerate(domain):
            total = cm[i].sum()
            wrong = total - cm[i, i]
            rows.append([float(v) for v in cm[i]] + [wrong / total if total else 0.0,
                                                    "{:,} / {:,}".format(int(wrong), int(total))])
        col_totals = cm.sum(axis=0)
        total, wrong = cm.sum(), cm.sum() - np.trace(cm)
        rows.append([float(v) for v in col_totals] + [wrong / total if total else 0.0,
                                                      "{:,} / {:,}".format(int(wrong), int(total))])
        return OrvoTwoDimTable("Confusion Matrix: Row labels: Actual class; Column labels: Predicted class",
                               domain + ["Error", "Rate"], rows)

    @staticmethod
    def _hit_ratios(y, probs, w):
        ranks = (-probs).argsort(axis=1)
        rows = []
        for k in range(1, min(probs.shape[1], 10) + 1):
            hit = (ranks[:, :k] == y[:, None]).any(axis=1)
            rows.append([k, float(np.average(hit, weights=w))])
        return OrvoTwoDimTable("Top-K Hit Ratios", ["k", "hit_ratio"], rows)

    def logloss(self):
        return self._metric_json["logloss"]

    def mean_per_class_error(self):
        return self._metric_json["mean_per_class_error"]

    def accuracy(self):
        return self._metric_json["accuracy"]

    def r2(self):
        return self._metric_json["r2"]

    def hit_ratio_table(self):
        return self._metric_json["hit_ratio_table"]

    def confusion_matrix(self):
        return self._metric_json["cm"]["table"]


class ConfusionMatrix:
    """A two-class confusion matrix: `table` holds the rows of the actual classes and a total row."""

    def __init__(self, counts, domain, threshold):
        (tn, fp), (fn, tp) = counts
        labels = [str(d) for d in domain]

        def rate(wrong, total):
            return "({}/{})".format(_number(wrong), _number(total))

        rows = [
            [labels[0], tn, fp, fp / (tn + fp) if tn + fp else 0.0, rate(fp, tn + fp)],
            [labels[1], fn, tp, fn / (fn + tp) if fn + tp else 0.0, rate(fn, fn + tp)],
            ["Total", tn + fn, fp + tp, (fp + fn) / (tn + fp + fn + tp) if tn + fp + fn + tp else 0.0,
             rate(fp + fn, tn + fp + fn + tp)],
        ]
        self.threshold = threshold
        self.table = OrvoTwoDimTable(
            "Confusion Matrix (Act/Pred) @ threshold = {}".format(threshold),
            ["", labels[0], labels[1], "Error", "Rate"],
            rows,
        )

    def to_list(self):
        return [[int(v) for v in row[1:3]] for row in self.table.cell_values[:2]]

    def __repr__(self):
        return repr(self.table)


def _number(v):
    return str(int(v)) if float(v).is_integer() else str(round(float(v), 4))
