// orvo_vellix.scikit.kilnor: the validation-strategy chapter of a scikit-learn report. A fitted
// estimator records no folds and no validation frame, so the chapter says: no folds, no validation or
// blending frame, assessed on the training data; only the training frame's shape varies from run to
// run.
//
// Early stopping is read from the estimator (the last step of a pipeline), by its settings and what
// its fit recorded: histogram gradient boosting (`early_stopping`, "auto" settled by
// `do_early_stopping_`), gradient boosting (`n_iter_no_change`), and the neural networks and SGD
// models (`early_stopping`; a network's lbfgs solver never stops early). Those that stop early hold
// out a part of the training data to score each iteration on: the mapping then says so, with the part
// held out, the iterations without improvement that stop training, and the iterations run. An
// estimator whose early-stopping settings the report cannot read ("early_stopping" None, the same
// keys all None) is claimed neither to stop early nor not to; one without any is said not to.
#include "vellix/py.hpp"

#include <string>

namespace {

constexpr const char* kHeldOutShare = "{:g}% of the training data";
constexpr const char* kHeldOutRows = "{:,} rows of the training data";

void valid_strat_init(py::object self, py::object model, py::object train, py::object valid,
                      py::object config) {
    self.attr("_model") = model;
    self.attr("_train") = train;
    self.attr("_valid") = valid;
    self.attr("_config") = config;
}

// ---- early stopping ---------------------------------------------------------------------------------

struct EarlyStopping {
    py::object used = py::bool_(false);  // True, False, or None when the report cannot tell
    py::object held_out = py::none();    // the part of the training data held out, as text
    py::object rounds = py::none();      // iterations without improvement that stop training
    py::object iterations = py::none();  // iterations the fit ran
    py::object most = py::none();        // iterations the fit could have run
};

py::object setting(const py::dict& params, const char* name) {
    return params.attr("get")(name);
}

bool is_text(py::handle value, const char* text) {
    return py::isinstance<py::str>(value) && py::str(value).cast<std::string>() == text;
}

// Whether the estimator's settings stop it early: True, False, or None when they cannot be read.
py::object stops_early(py::handle estimator, const py::dict& params) {
    if (params.contains("early_stopping")) {
        py::object flag = params["early_stopping"];
        // "auto": the fit decided (histogram gradient boosting: on above 10,000 rows).
        if (is_text(flag, "auto")) {
            py::object decided = py::getattr(estimator, "do_early_stopping_", py::none());
            return decided.is_none() ? decided : py::bool_(vellix::truthy(decided));
        }
        if (py::isinstance<py::str>(flag)) return py::none();
        // A network trained by lbfgs ignores the setting.
        if (is_text(setting(params, "solver"), "lbfgs")) return py::bool_(false);
        return py::bool_(vellix::truthy(flag));
    }
    // Gradient boosting: a number of iterations without improvement turns it on.
    if (params.contains("n_iter_no_change") && params.contains("validation_fraction"))
        return py::bool_(!params["n_iter_no_change"].is_none());
    for (auto item : params) {
        const std::string name = py::str(item.first);
        if (name.find("early_stop") != std::string::npos && !item.second.is_none() &&
            !(py::isinstance<py::bool_>(item.second) && !vellix::truthy(item.second)))
            return py::none();
    }
    return py::bool_(false);
}

// The held-out part as text: a share of the training data, or a number of its rows; None when the
// estimator scores the training data itself.
py::object held_out_text(py::handle fraction) {
    if (fraction.is_none()) return py::none();
    if (py::isinstance<py::int_>(fraction) || vellix::isinstance_of(fraction, "numpy", "integer"))
        return vellix::format(kHeldOutRows, py::int_(py::reinterpret_borrow<py::object>(fraction)));
    py::object share = py::float_(py::reinterpret_borrow<py::object>(fraction)) * py::float_(100.0);
    return vellix::format(kHeldOutShare, share);
}

EarlyStopping early_stopping_of(py::handle model) {
    EarlyStopping out;
    py::object estimator = vellix::final_step(model);
    py::object get_params = py::getattr(estimator, "get_params", py::none());
    if (py::isinstance<py::type>(estimator) || !PyCallable_Check(get_params.ptr())) return out;
    py::dict params(get_params("deep"_a = false));
    out.used = stops_early(estimator, params);
    if (!vellix::truthy(out.used)) return out;
    out.held_out = held_out_text(setting(params, "validation_fraction"));
    out.rounds = setting(params, "n_iter_no_change");
    out.iterations = py::getattr(estimator, "n_iter_", py::none());
    if (out.iterations.is_none()) out.iterations = py::getattr(estimator, "n_estimators_", py::none());
    out.most = setting(params, "max_iter");
    if (out.most.is_none()) out.most = setting(params, "n_estimators");
    return out;
}

py::dict valid_strat(py::object self) {
    py::dict strategy;
    strategy["nfolds"] = 0;
    strategy["fold_assignment"] = "Unknown";
    strategy["fold_column"] = py::none();
    strategy["validation_frame"] = py::none();
    strategy["blending_frame"] = py::none();
    strategy["method"] = "not_n_folds";
    strategy["frame"] = "the original training dataset";
    strategy["shape"] = py::tuple(self.attr("_train").attr("shape"));
    EarlyStopping early = early_stopping_of(self.attr("_model"));
    strategy["early_stopping"] = early.used;
    // Whenever the estimator's settings are not simply "no early stopping", the chapter reads them here.
    if (!early.used.equal(py::bool_(false))) {
        strategy["held_out"] = early.held_out;
        strategy["stopping_rounds"] = early.rounds;
        strategy["iterations"] = early.iterations;
        strategy["max_iterations"] = early.most;
    }
    return strategy;
}

}  // namespace

PYBIND11_MODULE(kilnor, m) {
    m.doc() = "The validation-strategy chapter of a scikit-learn report.";
    py::object base = vellix::late(vellix::modules::context, "ValidationStrategy");
    vellix::Class cls(m, "ScikitValidStrat", py::make_tuple(base),
                      "How a scikit-learn estimator was validated, as far as a report can tell.");
    cls.def("__init__", &valid_strat_init, py::arg("model"), py::arg("train"), py::arg("valid"),
            py::arg("config"), "Keeps the model, the training and validation data and the configuration.")
        .def_property_readonly("valid_strat", &valid_strat,
                               "The chapter's settings: no folds, assessed on the training data, and "
                               "the estimator's early stopping as far as it tells.");
}
