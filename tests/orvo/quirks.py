"""Switches that make a trained model behave like one handed out by an older client, so that the code
paths that cope with such clients can be tested: `older_client(model, ...)`."""

_AUCPR = ("aucpr", "pr_auc")


def _absent(name):
    def fget(self):
        raise AttributeError("'{}' object has no attribute '{}'".format(type(self).__name__, name))

    return property(fget)


def _without_aucpr(metrics):
    """The same metrics object, now without `aucpr` (and `pr_auc`)."""
    if metrics is not None and hasattr(metrics, "aucpr"):
        cls = type(metrics)
        metrics.__class__ = type(cls.__name__, (cls,), {name: _absent(name) for name in _AUCPR})
    return metrics


def older_client(model, base_models_type_error=False, without_aucpr=False):
    """Switch a trained model in place: with `base_models_type_error`, reading `base_models` raises
    TypeError; with `without_aucpr`, the model and every metrics object it holds or hands out have no
    `aucpr` member. Returns the model."""
    cls = type(model)
    namespace = {}
    if base_models_type_error:
        def base_models(self):
            raise TypeError("'NoneType' object is not iterable")

        namespace["base_models"] = property(base_models)
    if without_aucpr:
        namespace.update({name: _absent(name) for name in _AUCPR})

        def model_performance(self, *args, **kwargs):
            return _without_aucpr(cls.model_performance(self, *args, **kwargs))

        namespace["model_performance"] = model_performance
        output = model._model_json["output"]
        for key in ("training_metrics", "validation_metrics", "cross_validation_metrics"):
            _without_aucpr(output[key])
    model.__class__ = type(cls.__name__, (cls,), namespace)
    return model
