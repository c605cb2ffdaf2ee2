"""Grouping on the cluster: aggregates of every other column per group, named like the platform
("{aggregate}_{column}", and "nrow" for the row count). Categorical columns aggregate their level
codes (0 for the first level); string columns are left out."""
import numpy as np
import pandas as pd

from .exceptions import OrvoValueError


class GroupBy:
    def __init__(self, frame, by):
        self._frame = frame
        names = frame._col_names(by)
        self._by = names
        self._aggregates = []  # (name, columns or None)

    def _add(self, aggregate, col=None, na="all"):
        if col is not None:
            col = self._frame._col_names(col)
        self._aggregates.append((aggregate, col))
        return self

    def count(self, na="all"):
        return self._add("nrow", None, na)

    def sum(self, col=None, na="all"):
        return self._add("sum", col, na)

    def mean(self, col=None, na="all"):
        return self._add("mean", col, na)

    def min(self, col=None, na="all"):
        return self._add("min", col, na)

    def max(self, col=None, na="all"):
        return self._add("max", col, na)

    def median(self, col=None, na="all"):
        return self._add("median", col, na)

    def sd(self, col=None, na="all"):
        return self._add("sd", col, na)

    def var(self, col=None, na="all"):
        return self._add("var", col, na)

    def get_frame(self):
        from .frame import NUMERIC_TYPES, OrvoFrame

        frame = self._frame
        df, types = frame._df, frame._types
        others = [n for n in frame.columns if n not in self._by]
        keyed = df[df[self._by].notna().all(axis=1)]
        groups = keyed.groupby(self._by, sort=True)
        out = groups.size().rename("__size__").reset_index()[self._by]
        out_types = {n: types[n] for n in self._by}
        functions = {"sum": "sum", "mean": "mean", "min": "min", "max": "max", "median": "median", "sd": "std", "var": "var"}
        for aggregate, cols in self._aggregates:
            if aggregate == "nrow":
                out["nrow"] = groups.size().to_numpy().astype("float64")
                out_types["nrow"] = "int"
                continue
            for name in cols if cols is not None else others:
                if types[name] == "string":
                    if cols is not None:
                        raise OrvoValueError("Cannot aggregate the string column '{}'".format(name))
                    continue
                values = groups[name]
                if types[name] == "enum":  # categorical columns aggregate their level codes
                    codes = {level: i for i, level in enumerate(frame._level_list(name))}
                    values = keyed[name].map(codes).astype("float64").groupby([keyed[b] for b in self._by], sort=True)
                label = "{}_{}".format(aggregate, name)
                out[label] = values.agg(functions[aggregate]).to_numpy().astype("float64")
                out_types[label] = "real"
        return OrvoFrame._derived(out.reset_index(drop=True), out_types)

    @property
    def frame(self):
        return self.get_frame()
