// orvo_vellix.scikit.ulvane: the metrics object of one dataset scored by a fitted scikit-learn
// estimator. Its metric methods carry the names of the Orvo-3 metrics accessors, so code written
// against those objects fetches a metric by name and calls it without arguments.
//
// The object keeps references to what it is given (predictions, probabilities, true labels, the
// model's classes) and computes every metric anew at each call; only the ROC curve of a two-class
// model is computed once, when the object is built. A two-class AUC is the area under that curve,
// which is what scikit-learn's roc_auc_score computes from the same curve, so the scores are not sorted
// a second time; when the inputs were replaced since, or a caller rebound either function on this
// module, roc_auc_score itself is asked.
//
// A metric answers None where it does not apply to the data, instead of failing: AUC of a dataset
// holding a single class, RMSLE of negative values, a classification metric of a regressor (no
// classes). For a two-class model the positive class is the second of `classes` (the column of
// `probability`), so text labels such as "no"/"yes" are scored as they are; a multi-class model's
// F1 is the macro average and its AUC the one-vs-rest average; log loss is told the model's classes,
// so a dataset lacking one of them is still scored.
// Rows without a true label are left out of every metric and of the ROC curve.
#include "vellix/py.hpp"

namespace {

// The scikit-learn metrics the methods call, bound on the module when it loads.
constexpr const char* kMetricFunctions[] = {
    "accuracy_score",      "f1_score",           "roc_auc_score",
    "roc_curve",           "log_loss",           "matthews_corrcoef",
    "mean_absolute_error", "mean_squared_error", "mean_squared_log_error"};

// A metric function as bound on this module, so a caller that rebinds it is honoured.
py::object metric(const char* name) {
    return vellix::late(vellix::modules::ulvane, name);
}

using vellix::numpy;

// `numpy.asarray(values)`.
py::object as_array(py::handle values) {
    return numpy().attr("asarray")(values);
}

// Whether the values are numbers (bool included) rather than text or other objects.
bool is_numeric(py::handle values) {
    const std::string kind = py::str(as_array(values).attr("dtype").attr("kind"));
    return kind == "b" || kind == "i" || kind == "u" || kind == "f";
}

std::size_t class_count(py::handle self) {
    return py::len(self.attr("classes"));
}

// A regressor's metrics object has no classes.
bool is_classifier(py::handle self) {
    return class_count(self) > 0;
}

bool is_two_class(py::handle self) {
    return class_count(self) == 2;
}

// The positive class of a two-class model: the second of its classes.
py::object positive_class(py::handle self) {
    return py::list(self.attr("classes"))[1];
}

// `[:, column]` of a two-dimensional array.
py::object column_of(py::handle array, std::size_t column) {
    return array[py::make_tuple(vellix::whole(), py::int_(column))];
}

// The rows a metric is computed on: those with a true label. A row whose label is missing cannot
// be scored and is left out, also of the ROC curve.
struct Rows {
    py::object label, prediction, probability;
};

Rows labelled_rows(py::handle self) {
    Rows rows{self.attr("label"), self.attr("prediction"), self.attr("probability")};
    py::module_ np = numpy();
    py::object missing = vellix::pandas("isna")(as_array(rows.label));
    if (!vellix::truthy(np.attr("any")(missing))) return rows;
    py::object keep = missing.attr("__invert__")();
    // Numbers held as objects (a nullable column, or None among them) become numbers again.
    rows.label =
        vellix::pandas("Series")(as_array(rows.label)[keep]).attr("infer_objects")().attr("to_numpy")();
    rows.prediction = as_array(rows.prediction)[keep];
    if (!rows.probability.is_none()) rows.probability = as_array(rows.probability)[keep];
    return rows;
}

// The probability of the positive class: the probabilities as given when they are one column,
// else their second column.
py::object positive_scores(const Rows& rows) {
    py::object probability = as_array(rows.probability);
    if (probability.attr("ndim").cast<int>() == 1) return probability;
    return column_of(probability, 1);
}

// Whether `flags` holds both true and false values.
bool has_both(py::handle flags) {
    py::object any = numpy().attr("any");
    return vellix::truthy(any(flags)) && !vellix::truthy(numpy().attr("all")(flags));
}

// Labels and predictions as numbers for the error metrics: as they are when both are numbers,
// else each value's position among the classes. None when a value is not among the classes.
py::object numeric_pair(py::handle self) {
    Rows rows = labelled_rows(self);
    if (is_numeric(rows.label) && is_numeric(rows.prediction))
        return py::make_tuple(rows.label, rows.prediction);
    if (!is_classifier(self)) return py::none();
    // pandas.Index(classes).get_indexer(values)
    py::object classes = vellix::pandas("Index")(py::list(self.attr("classes")));
    py::object y = classes.attr("get_indexer")(as_array(rows.label));
    py::object p = classes.attr("get_indexer")(as_array(rows.prediction));
    if (vellix::truthy(numpy().attr("any")(y.attr("__lt__")(0))) ||
        vellix::truthy(numpy().attr("any")(p.attr("__lt__")(0))))
        return py::none();
    return py::make_tuple(y, p);
}

// The objects a two-class ROC curve depends on: the inputs, the curve itself and the two functions.
py::tuple curve_inputs(py::handle self) {
    return py::make_tuple(self.attr("label"), self.attr("probability"), self.attr("classes"),
                          self.attr("fprs"), self.attr("tprs"), metric("roc_curve"), metric("roc_auc_score"));
}

// Whether the ROC curve kept at construction answers the AUC: the same objects as then, and both
// functions still scikit-learn's own.
bool curve_answers_auc(py::handle self) {
    py::object kept = py::getattr(self, "_roc_inputs", py::none());
    if (kept.is_none() || py::object(self.attr("fprs")).is_none()) return false;
    py::tuple now = curve_inputs(self);
    py::tuple then = kept;
    if (py::len(then) != py::len(now)) return false;
    for (std::size_t i = 0; i < py::len(now); ++i)
        if (!py::object(now[i]).is(then[i])) return false;
    return py::object(now[5]).is(vellix::import_attr("sklearn.metrics", "roc_curve")) &&
           py::object(now[6]).is(vellix::import_attr("sklearn.metrics", "roc_auc_score"));
}

void performance_init(py::object self, py::object prediction, py::object probability, py::object label,
                      py::object classes) {
    self.attr("prediction") = prediction;
    self.attr("probability") = probability;
    self.attr("label") = label;
    self.attr("classes") = classes;
    self.attr("NA") = py::none();
    self.attr("fprs") = py::none();
    self.attr("tprs") = py::none();
    self.attr("_roc_inputs") = py::none();
    if (py::len(classes) != 2 || probability.is_none()) return;
    // A curve needs both classes among the true labels; without them there is no ROC curve.
    Rows rows = labelled_rows(self);
    if (!has_both(vellix::equals_each(rows.label, positive_class(self)))) return;
    // fprs, tprs, _ = roc_curve(label, scores, pos_label=classes[1])
    py::tuple curve =
        metric("roc_curve")(rows.label, positive_scores(rows), "pos_label"_a = positive_class(self));
    self.attr("fprs") = curve[0];
    self.attr("tprs") = curve[1];
    // What the curve was drawn from, so that the AUC knows whether the curve still answers it.
    self.attr("_roc_inputs") = curve_inputs(self);
}

py::object logloss(py::object self) {
    if (self.attr("probability").is_none()) return self.attr("NA");
    Rows rows = labelled_rows(self);
    if (class_count(self) < 2) return metric("log_loss")(rows.label, rows.probability);
    return metric("log_loss")(rows.label, rows.probability, "labels"_a = py::list(self.attr("classes")));
}

// One-vs-rest AUC over the classes that the true labels hold, when some class is missing from
// them; None when fewer than two classes are present.
py::object auc_of_present_classes(py::object self, const Rows& rows) {
    py::object probability = as_array(rows.probability);
    py::list classes(self.attr("classes"));
    py::list scores;
    for (std::size_t i = 0; i < classes.size(); ++i) {
        py::object flags = vellix::equals_each(rows.label, classes[i]);
        if (!has_both(flags)) continue;
        scores.append(metric("roc_auc_score")(flags, column_of(probability, i)));
    }
    if (scores.size() < 2) return py::none();
    return numpy().attr("mean")(scores);
}

py::object auc(py::object self) {
    if (self.attr("probability").is_none()) return self.attr("NA");
    const std::size_t classes = class_count(self);
    // roc_auc_score(flags, scores) is auc(*roc_curve(flags, scores)[:2]): the curve kept is that one.
    if (classes == 2 && curve_answers_auc(self))
        return vellix::import_attr("sklearn.metrics", "auc")(self.attr("fprs"), self.attr("tprs"));
    Rows rows = labelled_rows(self);
    if (classes == 2) {
        py::object flags = vellix::equals_each(rows.label, positive_class(self));
        if (!has_both(flags)) return py::none();
        return metric("roc_auc_score")(flags, positive_scores(rows));
    }
    if (classes < 2) return metric("roc_auc_score")(rows.label, rows.probability);
    // Every class present: scikit-learn's one-vs-rest average, else the average over those present.
    py::object present = numpy().attr("unique")(as_array(rows.label));
    if (py::len(present) == classes)
        return metric("roc_auc_score")(rows.label, rows.probability, "multi_class"_a = "ovr",
                                       "labels"_a = py::list(self.attr("classes")));
    return auc_of_present_classes(self, rows);
}

py::object mse(py::object self) {
    py::object pair = numeric_pair(self);
    if (pair.is_none()) return py::none();
    return metric("mean_squared_error")(pair[py::int_(0)], pair[py::int_(1)]);
}

py::object rmse(py::object self) {
    py::object value = self.attr("mse")();
    if (value.is_none()) return py::none();
    return numpy().attr("sqrt")(value);
}

py::object mae(py::object self) {
    py::object pair = numeric_pair(self);
    if (pair.is_none()) return py::none();
    return metric("mean_absolute_error")(pair[py::int_(0)], pair[py::int_(1)]);
}

// The logarithmic error is not defined for negative values.
py::object rmsle(py::object self) {
    py::object pair = numeric_pair(self);
    if (pair.is_none()) return py::none();
    py::object y = pair[py::int_(0)], p = pair[py::int_(1)];
    py::object any = numpy().attr("any");
    if (vellix::truthy(any(as_array(y).attr("__lt__")(0))) ||
        vellix::truthy(any(as_array(p).attr("__lt__")(0))))
        return py::none();
    return numpy().attr("sqrt")(metric("mean_squared_log_error")(y, p));
}

py::object accuracy(py::object self) {
    if (!is_classifier(self)) return py::none();
    Rows rows = labelled_rows(self);
    return metric("accuracy_score")(rows.label, rows.prediction);
}

py::object f1(py::object self) {
    if (!is_classifier(self)) return py::none();
    Rows rows = labelled_rows(self);
    if (is_two_class(self))
        return metric("f1_score")(rows.label, rows.prediction, "pos_label"_a = positive_class(self));
    return metric("f1_score")(rows.label, rows.prediction, "average"_a = "macro");
}

py::object mcc(py::object self) {
    if (!is_classifier(self)) return py::none();
    Rows rows = labelled_rows(self);
    return metric("matthews_corrcoef")(rows.label, rows.prediction);
}

}  // namespace

PYBIND11_MODULE(ulvane, m) {
    m.doc() = "The metrics of one dataset scored by a fitted scikit-learn estimator.";

    m.attr("numpy") = vellix::numpy();
    for (const char* name : kMetricFunctions) m.attr(name) = vellix::import_attr("sklearn.metrics", name);

    vellix::Class cls(
        m, "ModelPerformance", py::tuple(),
        "Metrics of one dataset scored by a scikit-learn estimator, under the Orvo-3 metric names.");
    cls.def("__init__", &performance_init, py::arg("prediction"), py::arg("probability"), py::arg("label"),
            py::arg("classes"),
            "Keep the predictions, probabilities, true labels and classes; draw the ROC curve.")
        .def("logloss", &logloss, "Logarithmic loss, or NA without probabilities.")
        .def("auc", &auc,
             "Area under the ROC curve (one-vs-rest for several classes), or NA without probabilities.")
        .def("mse", &mse, "Mean squared error.")
        .def("rmse", &rmse, "Root mean squared error: the square root of mse().")
        .def("mae", &mae, "Mean absolute error.")
        .def("rmsle", &rmsle, "Root mean squared logarithmic error; None for negative values.")
        .def("accuracy", &accuracy, "Share of correctly predicted rows.")
        .def("F1", &f1, "F1 score of the second class, or the macro average over several classes.")
        .def("mcc", &mcc, "Matthews correlation coefficient.");
}
