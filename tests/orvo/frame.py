"""`OrvoFrame`: a frame on the cluster, backed here by a pandas DataFrame.

Column types are the platform's: "int", "real" and "time" (epoch milliseconds) hold numbers,
"enum" holds categorical levels (text), "string" free text. Internally numeric and time columns
are float64 with NaN for missing values; enum and string columns hold Python text or NaN.
"""
import io
import math

import numpy as np
import pandas as pd

from . import _store
from .exceptions import OrvoResponseError, OrvoValueError

NUMERIC_TYPES = ("int", "real")
_COLUMN_CLASSES = {
    "numeric": ("int", "real"),
    "categorical": ("enum",),
    "string": ("string",),
    "time": ("time",),
    "uuid": ("uuid",),
    "bad": ("bad",),
}


class _FrameData:
    """What the cluster holds for one frame."""

    def __init__(self, df, types, frame_id=None, domains=None):
        self.id = frame_id or _store.new_id("py")
        self.df = df.reset_index(drop=True)
        self.df.columns = [str(c) for c in self.df.columns]
        self.types = {str(k): v for k, v in types.items()}
        # Levels of enum columns, kept through row selections and splits like the platform's
        # domains; a column without an entry takes the levels present in it.
        self.domains = {k: list(v) for k, v in (domains or {}).items() if self.types.get(k) == "enum"}
        self.handles = 0


# --- conversions -------------------------------------------------------------------------------
def _level_text(value):
    if isinstance(value, (float, np.floating)) and float(value).is_integer():
        return str(int(value))
    return str(value)


def _sort_levels(levels):
    try:
        return sorted(levels, key=float)
    except (TypeError, ValueError):
        return sorted(levels)


def _infer_column(series, wanted=None):
    """(internal values, type name) of a pandas column, or of `wanted` type when given."""
    if wanted is None:
        if pd.api.types.is_bool_dtype(series):
            wanted = "enum"
        elif pd.api.types.is_datetime64_any_dtype(series):
            wanted = "time"
        elif pd.api.types.is_integer_dtype(series):
            wanted = "int"
        elif pd.api.types.is_numeric_dtype(series):
            wanted = "real"
        else:
            wanted = "enum"
    return _convert(series, wanted), wanted


def _convert(series, wanted):
    series = pd.Series(series).reset_index(drop=True)
    if wanted in NUMERIC_TYPES:
        if pd.api.types.is_datetime64_any_dtype(series):
            return _to_millis(series)
        return pd.to_numeric(series, errors="coerce").astype("float64")
    if wanted == "time":
        if pd.api.types.is_numeric_dtype(series) and not pd.api.types.is_bool_dtype(series):
            return series.astype("float64")
        return _to_millis(pd.to_datetime(series, errors="coerce"))
    if wanted in ("enum", "string"):
        return pd.Series(
            [np.nan if _missing(v) else _level_text(v) for v in series], dtype="object"
        )
    raise OrvoValueError("Unsupported column type: {}".format(wanted))


def _to_millis(series):
    series = pd.to_datetime(series)
    if getattr(series.dt, "tz", None) is not None:
        series = series.dt.tz_convert("UTC").dt.tz_localize(None)
    millis = series.astype("datetime64[ms]").astype("int64").astype("float64")
    millis[series.isna().to_numpy()] = np.nan
    return millis


def _missing(value):
    return value is None or (isinstance(value, float) and math.isnan(value)) or value is pd.NaT


def _domain(values):
    return _sort_levels({v for v in values if not _missing(v)})


# --- the frame -----------------------------------------------------------------------------------
class OrvoFrame:
    """A frame on the cluster. Build one from a pandas DataFrame (or a dict of columns)."""

    def __init__(self, python_obj=None, destination_frame=None, column_names=None, column_types=None):
        if python_obj is None:
            python_obj = {}
        df = pd.DataFrame(python_obj).reset_index(drop=True)
        if column_names is not None:
            df.columns = list(column_names)
        column_types = dict(column_types or {})
        columns, types = {}, {}
        for name in df.columns:
            values, kind = _infer_column(df[name], column_types.get(name))
            columns[str(name)] = values
            types[str(name)] = kind
        data = _FrameData(pd.DataFrame(columns, index=range(len(df))), types, destination_frame)
        self._attach(data, keyed=True)

    # handles ------------------------------------------------------------------------------------
    @classmethod
    def _wrap(cls, data, keyed=False, register=True):
        frame = cls.__new__(cls)
        frame._attach(data, keyed=keyed, register=register)
        return frame

    @classmethod
    def _derived(cls, df, types, domains=None):
        return cls._wrap(_FrameData(df, types, domains=domains))

    def _level_list(self, name):
        data = self._live
        if name in data.domains:
            return list(data.domains[name])
        return _domain(data.df[name])

    def _domains(self, names=None):
        names = self.columns if names is None else names
        return {n: self._level_list(n) for n in names if self._types[n] == "enum"}

    def _attach(self, data, keyed, register=True):
        self._data = data
        if register:
            _store.STORE.put_frame(data, keyed)
        data.handles += 1
        import weakref

        weakref.finalize(self, _release, data)

    @property
    def _live(self):
        """The frame's data, failing like the cluster when the frame was removed."""
        data = self._data
        if _store.STORE.frames.get(data.id) is not data:
            try:
                stored = _store.STORE.frame_data(data.id)
            except OrvoResponseError:
                raise OrvoResponseError("Object '{}' not found in the cluster".format(data.id))
            self._data = data = stored
        return data

    @property
    def _df(self):
        return self._live.df

    @property
    def _types(self):
        return self._live.types

    # identity -----------------------------------------------------------------------------------
    @property
    def frame_id(self):
        return self._live.id

    @frame_id.setter
    def frame_id(self, new_id):
        _store.STORE.rename_frame(self._live, str(new_id))

    @property
    def key(self):
        return self.frame_id

    def refresh(self):
        self._live
        return None

    # shape and names ----------------------------------------------------------------------------
    @property
    def columns(self):
        return list(self._df.columns)

    @columns.setter
    def columns(self, names):
        self._set_names(names)

    names = columns
    col_names = columns

    def set_names(self, names):
        self._set_names(names)
        return self

    def set_name(self, col=None, name=None):
        names = self.columns
        index = names.index(col) if isinstance(col, str) else (col or 0)
        names[index] = name
        self._set_names(names)
        return self

    def rename(self, columns=None):
        names = [columns.get(n, n) for n in self.columns] if columns else self.columns
        self._set_names(names)
        return self

    def _set_names(self, names):
        data = self._live
        names = [str(n) for n in names]
        if len(names) != data.df.shape[1]:
            raise OrvoValueError(
                "Expected {} column names but got {}".format(data.df.shape[1], len(names))
            )
        if len(set(names)) != len(names):
            raise OrvoValueError("Column names must be unique: {}".format(names))
        data.types = {new: data.types[old] for old, new in zip(data.df.columns, names)}
        data.domains = {new: data.domains[old] for old, new in zip(data.df.columns, names) if old in data.domains}
        data.df.columns = names
        _reassign_temporary_id(data)
        _store.STORE.persist_frame(data)

    @property
    def shape(self):
        return tuple(self._df.shape)

    @property
    def dim(self):
        return list(self._df.shape)

    @property
    def nrow(self):
        return self._df.shape[0]

    @property
    def ncol(self):
        return self._df.shape[1]

    nrows = nrow
    ncols = ncol

    def __len__(self):
        return self.nrow

    @property
    def types(self):
        return dict(self._types)

    def type(self, col):
        name = self.columns[col] if isinstance(col, int) else col
        if name not in self._types:
            raise OrvoValueError("Column '{}' does not exist in the frame".format(name))
        return self._types[name]

    def columns_by_type(self, coltype="numeric"):
        if coltype not in _COLUMN_CLASSES:
            raise OrvoValueError("Unknown column class: {}".format(coltype))
        kinds = _COLUMN_CLASSES[coltype]
        return [float(i) for i, name in enumerate(self.columns) if self._types[name] in kinds]

    def isnumeric(self):
        return [self._types[n] in NUMERIC_TYPES for n in self.columns]

    def isfactor(self):
        return [self._types[n] == "enum" for n in self.columns]

    def isstring(self):
        return [self._types[n] == "string" for n in self.columns]

    def levels(self):
        return [self._level_list(n) if self._types[n] == "enum" else [] for n in self.columns]

    def nlevels(self):
        return [len(levels) for levels in self.levels()]

    # selection ----------------------------------------------------------------------------------
    def _col_names(self, cols):
        names = self.columns
        if isinstance(cols, slice):
            return names[cols]
        if isinstance(cols, (str, int, np.integer)):
            cols = [cols]
        out = []
        for c in cols:
            if isinstance(c, (int, np.integer)):
                out.append(names[int(c)])
            elif c in names:
                out.append(c)
            else:
                raise OrvoValueError("Column '{}' does not exist in the frame".format(c))
        return out

    def _row_positions(self, rows):
        n = self.nrow
        if isinstance(rows, OrvoFrame):
            mask = rows._df.iloc[:, 0].to_numpy(dtype="float64")
            if len(mask) != n:
                raise OrvoValueError("Row mask has {} rows, the frame {}".format(len(mask), n))
            return np.flatnonzero(np.nan_to_num(mask) != 0)
        if isinstance(rows, slice):
            return np.arange(n)[rows]
        if isinstance(rows, (int, np.integer)):
            if not -n <= rows < n:
                raise OrvoValueError("Row index {} out of range".format(rows))
            return np.array([rows % n])
        return np.asarray(list(rows), dtype=int)

    def _subset(self, rows=None, cols=None):
        df, types = self._df, self._types
        names = self.columns if cols is None else self._col_names(cols)
        out = df[names]
        if rows is not None:
            out = out.iloc[self._row_positions(rows)]
        return OrvoFrame._derived(out.copy(), {n: types[n] for n in names}, self._domains(names))

    def __getitem__(self, item):
        if isinstance(item, tuple):
            rows, cols = item
            return self._subset(rows=rows, cols=None if _is_all(cols) else cols)
        if isinstance(item, OrvoFrame):
            return self._subset(rows=item)
        return self._subset(cols=item)

    def __setitem__(self, key, value):
        data = self._live
        name = self.columns[key] if isinstance(key, int) else str(key)
        if isinstance(value, OrvoFrame):
            if value.ncol != 1 or value.nrow != self.nrow:
                raise OrvoValueError("Assigned column must be one column of {} rows".format(self.nrow))
            values, kind = value._df.iloc[:, 0].to_numpy(), value._types[value.columns[0]]
        else:
            values = np.full(self.nrow, value, dtype=object)
            values, kind = _infer_column(pd.Series(values).infer_objects())
        data.df[name] = pd.Series(values, index=data.df.index)
        data.types[name] = kind
        data.domains.pop(name, None)
        if isinstance(value, OrvoFrame) and kind == "enum":
            data.domains[name] = value._level_list(value.columns[0])
        _reassign_temporary_id(data)
        _store.STORE.persist_frame(data)

    def drop(self, index, axis=1):
        names = self._col_names(index)
        return self._subset(cols=[n for n in self.columns if n not in names])

    def head(self, rows=10, cols=200):
        return self._subset(rows=slice(0, rows), cols=self.columns[:cols])

    def tail(self, rows=10, cols=200):
        return self._subset(rows=slice(max(self.nrow - rows, 0), None), cols=self.columns[:cols])

    # conversions --------------------------------------------------------------------------------
    def _map_columns(self, convert):
        columns, types = {}, {}
        for name in self.columns:
            columns[name], types[name] = convert(self._df[name], self._types[name])
        return OrvoFrame._derived(pd.DataFrame(columns), types)

    def asfactor(self):
        def to_enum(values, kind):
            if kind == "enum":
                return values.copy(), kind
            return _convert(values, "enum"), "enum"

        out = self._map_columns(to_enum)
        out._live.domains.update(self._domains())
        return out

    def ascharacter(self):
        return self._map_columns(lambda v, k: (_convert(v, "string"), "string"))

    def asnumeric(self):
        def to_number(values, kind):
            if kind == "enum":
                codes = {level: i for i, level in enumerate(self._level_list(values.name))}
                return values.map(codes).astype("float64"), "int"
            if kind == "string":
                return pd.to_numeric(values, errors="coerce").astype("float64"), "real"
            if kind == "time":
                return values.copy(), "int"
            return values.copy(), kind

        return self._map_columns(to_number)

    def as_data_frame(self, use_pandas=True, header=True):
        """The frame's content as the client receives it: CSV, parsed by pandas."""
        df, types = self._df, self._types
        export = {}
        for name in df.columns:
            if types[name] in ("int", "time"):
                export[name] = df[name].round().astype("Int64")
            else:
                export[name] = df[name]
        buffer = io.StringIO()
        pd.DataFrame(export, columns=list(df.columns)).to_csv(buffer, index=False)
        buffer.seek(0)
        text_cols = {n: str for n in df.columns if types[n] == "string"}
        out = pd.read_csv(buffer, dtype=text_cols) if len(df.columns) else pd.DataFrame()
        for name in df.columns:
            if types[name] == "time":
                out[name] = pd.to_datetime(out[name], unit="ms")
        if not use_pandas:
            rows = out.astype(object).where(out.notna(), None).values.tolist()
            return ([list(out.columns)] + rows) if header else rows
        return out

    def get_frame_data(self):
        buffer = io.StringIO()
        self.as_data_frame().to_csv(buffer, index=False)
        return buffer.getvalue()

    # per-row operations -------------------------------------------------------------------------
    def _numeric_matrix(self):
        return {n: self._df[n] for n in self.columns}

    def _elementwise(self, other, op, result_type=None, name_from_self=True):
        if isinstance(other, OrvoFrame):
            if other.nrow != self.nrow:
                raise OrvoValueError("Frames have different row counts")
            if other.ncol == 1 and self.ncol > 1:
                others = [other._df.iloc[:, 0]] * self.ncol
                other_types = [other._types[other.columns[0]]] * self.ncol
            elif other.ncol == self.ncol:
                others = [other._df[n] for n in other.columns]
                other_types = [other._types[n] for n in other.columns]
            elif self.ncol == 1:
                return other._elementwise(self, lambda a, b: op(b, a), result_type)
            else:
                raise OrvoValueError("Frames have different column counts")
        else:
            others = [other] * self.ncol
            scalar_type = "int" if isinstance(other, (int, np.integer)) or (
                isinstance(other, float) and other.is_integer()) else "real"
            other_types = [scalar_type] * self.ncol
        columns, types = {}, {}
        for name, b, b_type in zip(self.columns, others, other_types):
            a, a_type = self._df[name], self._types[name]
            av, bv = _operand(a, a_type, b), _operand(b, b_type, a)
            missing = _isna(a) | (_isna(b) if isinstance(b, pd.Series) else _missing(b))
            values = op(av, bv)
            values = pd.Series(np.asarray(values, dtype="float64"))
            values[np.asarray(missing)] = np.nan
            columns[name] = values
            types[name] = result_type(a_type, b_type) if result_type else "int"
        return OrvoFrame._derived(pd.DataFrame(columns), types)

    def __eq__(self, other):
        return self._elementwise(_as_level_text(self, other), lambda a, b: a == b)

    def __ne__(self, other):
        return self._elementwise(_as_level_text(self, other), lambda a, b: a != b)

    def __lt__(self, other):
        return self._elementwise(other, lambda a, b: a < b)

    def __le__(self, other):
        return self._elementwise(other, lambda a, b: a <= b)

    def __gt__(self, other):
        return self._elementwise(other, lambda a, b: a > b)

    def __ge__(self, other):
        return self._elementwise(other, lambda a, b: a >= b)

    __hash__ = object.__hash__

    def __and__(self, other):
        return self._elementwise(other, lambda a, b: (a != 0) & (b != 0))

    def __or__(self, other):
        return self._elementwise(other, lambda a, b: (a != 0) | (b != 0))

    def __invert__(self):
        return self._elementwise(0, lambda a, b: a == 0)

    def __add__(self, other):
        return self._elementwise(other, lambda a, b: a + b, _arith_type)

    __radd__ = __add__

    def __sub__(self, other):
        return self._elementwise(other, lambda a, b: a - b, _arith_type)

    def __rsub__(self, other):
        return self._elementwise(other, lambda a, b: b - a, _arith_type)

    def __mul__(self, other):
        return self._elementwise(other, lambda a, b: a * b, _arith_type)

    __rmul__ = __mul__

    def __truediv__(self, other):
        return self._elementwise(other, lambda a, b: a / b, lambda a, b: "real")

    def __rtruediv__(self, other):
        return self._elementwise(other, lambda a, b: b / a, lambda a, b: "real")

    def __neg__(self):
        return self._elementwise(-1, lambda a, b: a * b, _arith_type)

    def abs(self):
        return self._elementwise(0, lambda a, b: np.abs(a), _arith_type)

    __abs__ = abs

    def isna(self):
        columns = {"isNA({})".format(n): _isna(self._df[n]).astype("float64") for n in self.columns}
        return OrvoFrame._derived(pd.DataFrame(columns), {k: "int" for k in columns})

    def which(self):
        values = self._df.iloc[:, 0].to_numpy(dtype="float64")
        positions = np.flatnonzero(np.nan_to_num(values) != 0).astype("float64")
        return OrvoFrame._derived(pd.DataFrame({"which": positions}), {"which": "int"})

    def _date_part(self, part):
        columns = {}
        for name in self.columns:
            if self._types[name] != "time":
                raise OrvoValueError("Operation {} needs a time column, '{}' is {}".format(part, name, self._types[name]))
            stamps = pd.to_datetime(self._df[name], unit="ms")
            values = getattr(stamps.dt, part).astype("float64")
            values[stamps.isna().to_numpy()] = np.nan
            columns[name] = values
        return OrvoFrame._derived(pd.DataFrame(columns), {n: "int" for n in columns})

    def year(self):
        return self._date_part("year")

    def month(self):
        return self._date_part("month")

    def day(self):
        return self._date_part("day")

    def hour(self):
        return self._date_part("hour")

    def minute(self):
        return self._date_part("minute")

    def second(self):
        return self._date_part("second")

    def dayOfWeek(self):
        return self._date_part("dayofweek")

    # whole-frame reductions ---------------------------------------------------------------------
    def _numbers(self):
        cols = [n for n in self.columns if self._types[n] in NUMERIC_TYPES + ("time",)]
        if len(cols) != self.ncol:
            raise OrvoValueError("Operation needs numeric columns: {}".format(self.types))
        return self._df[cols].to_numpy(dtype="float64")

    def min(self, na_rm=True):
        return float(np.nanmin(self._numbers())) if self.nrow else float("nan")

    def max(self, na_rm=True):
        return float(np.nanmax(self._numbers())) if self.nrow else float("nan")

    def sum(self, skipna=True, axis=0, return_frame=False):
        return float(np.nansum(self._numbers()))

    def mean(self, skipna=True, axis=0, return_frame=False):
        means = []
        for name in self.columns:
            if self._types[name] in NUMERIC_TYPES + ("time",):
                values = self._df[name]
                means.append(float(values.mean(skipna=skipna)))
            else:
                means.append(float("nan"))
        if return_frame:
            return OrvoFrame._derived(pd.DataFrame([means], columns=self.columns), {n: "real" for n in self.columns})
        return means

    def median(self, na_rm=True):
        return [float(self._df[n].median()) for n in self.columns]

    def sd(self, na_rm=True):
        return [float(self._df[n].std()) for n in self.columns]

    def nacnt(self):
        return [float(_isna(self._df[n]).sum()) for n in self.columns]

    def flatten(self):
        if self.shape != (1, 1):
            raise OrvoValueError("flatten needs a frame of one row and one column, got {}".format(self.shape))
        value = self._df.iat[0, 0]
        if _missing(value):
            return float("nan")
        return value if isinstance(value, str) else float(value)

    def quantile(self, prob=None, combine_method="interpolate", weights_column=None):
        if prob is None:
            prob = [0.001, 0.01, 0.1, 0.25, 0.333, 0.5, 0.667, 0.75, 0.9, 0.99, 0.999]
        columns = {"Probs": np.asarray(prob, dtype="float64")}
        for name in self.columns:
            if self._types[name] in NUMERIC_TYPES + ("time",):
                values = self._df[name].dropna().to_numpy()
                columns[name + "Quantiles"] = (
                    np.quantile(values, prob) if len(values) else np.full(len(prob), np.nan)
                )
        return OrvoFrame._derived(pd.DataFrame(columns), {k: "real" for k in columns})

    # counting -----------------------------------------------------------------------------------
    def table(self, data2=None, dense=True):
        if self.ncol != 1:
            raise OrvoValueError("table() needs a one-column frame")
        name = self.columns[0]
        kind = self._types[name]
        values = self._df[name].dropna()
        counts = values.value_counts()
        if kind == "enum":
            levels = [lv for lv in self._level_list(name) if counts.get(lv, 0) > 0]
        else:
            levels = sorted(counts.index)
        df = pd.DataFrame({name: pd.Series(levels, dtype=object if kind == "enum" else "float64"),
                           "Count": [float(counts[lv]) for lv in levels]})
        return OrvoFrame._derived(df, {name: kind if kind != "string" else "enum", "Count": "int"})

    def unique(self, include_nas=False):
        if self.ncol != 1:
            raise OrvoValueError("unique() needs a one-column frame")
        name = self.columns[0]
        values = self._df[name]
        distinct = [v for v in pd.unique(values) if not _missing(v)]
        distinct = _sort_levels(distinct) if self._types[name] in ("enum", "string") else sorted(distinct)
        if include_nas and _isna(values).any():
            distinct.append(np.nan)
        dtype = "object" if self._types[name] in ("enum", "string") else "float64"
        df = pd.DataFrame({name: pd.Series(distinct, dtype=dtype)})
        return OrvoFrame._derived(df, {name: self._types[name]})

    def na_omit(self):
        keep = ~self._df.isna().any(axis=1)
        return OrvoFrame._derived(self._df[keep.to_numpy()].copy(), self.types, self._domains())

    def hist(self, breaks="sturges", plot=True, **kwargs):
        """The histogram of a numeric column: a first row with the lowest edge, then per bin its
        upper edge ("breaks"), count, midpoint and density."""
        if self.ncol == 1 and self._types[self.columns[0]] == "enum":
            return None if plot else self._level_hist()
        if self.ncol != 1 or self._types[self.columns[0]] not in NUMERIC_TYPES + ("time",):
            raise OrvoResponseError("hist() is only defined for a single numeric or categorical column")
        values = self._df.iloc[:, 0].dropna().to_numpy()
        if isinstance(breaks, (list, tuple, np.ndarray)):
            edges = np.asarray(breaks, dtype="float64")
        else:
            n = int(math.ceil(math.log2(max(len(values), 1)) + 1)) if breaks == "sturges" else int(breaks)
            low, high = (values.min(), values.max()) if len(values) else (0.0, 1.0)
            if low == high:
                low, high = low - 0.5, high + 0.5
            edges = np.linspace(low, high, n + 1)
        counts, _ = np.histogram(values, bins=edges)
        widths = np.diff(edges)
        mids = edges[:-1] + widths / 2
        density = counts / (max(len(values), 1) * widths)
        df = pd.DataFrame(
            {
                "breaks": edges,
                "counts": np.r_[np.nan, counts.astype("float64")],
                "mids_true": np.r_[np.nan, mids],
                "mids": np.r_[np.nan, mids],
                "density": np.r_[np.nan, density],
            }
        )
        frame = OrvoFrame._derived(df, {"breaks": "real", "counts": "int", "mids_true": "real", "mids": "real", "density": "real"})
        return None if plot else frame

    def _level_hist(self):
        """The histogram of a categorical column: one row per level, in domain order, with the level
        in "breaks" and its row count in "counts"."""
        name = self.columns[0]
        levels = self._level_list(name)
        counts = self._df[name].value_counts()
        values = np.array([float(counts.get(level, 0)) for level in levels])
        total = values.sum()
        df = pd.DataFrame(
            {
                "breaks": pd.Series(levels, dtype=object),
                "counts": values,
                "density": values / total if total else values,
            }
        )
        return OrvoFrame._derived(df, {"breaks": "enum", "counts": "int", "density": "real"}, {"breaks": levels})

    # combining ----------------------------------------------------------------------------------
    def cbind(self, data):
        others = data if isinstance(data, list) else [data]
        df = self._df.copy()
        types = self.types
        domains = self._domains()
        for other in others:
            if isinstance(other, OrvoFrame):
                if other.nrow != self.nrow:
                    raise OrvoValueError("cbind needs frames of the same row count: {} and {}".format(self.nrow, other.nrow))
                pieces = [(n, other._df[n], other._types[n], other._domains([n]).get(n)) for n in other.columns]
            else:
                value, kind = (float(other), "int" if float(other).is_integer() else "real")
                pieces = [("C{}".format(len(df.columns) + 1), pd.Series(np.full(self.nrow, value)), kind, None)]
            for name, values, kind, levels in pieces:
                while name in df.columns:
                    name = name + "0"
                df[name] = values.to_numpy()
                types[name] = kind
                if levels is not None:
                    domains[name] = levels
        return OrvoFrame._derived(df, types, domains)

    def rbind(self, data):
        others = data if isinstance(data, list) else [data]
        frames = [self._df]
        types = self.types
        for other in others:
            if other.columns != self.columns:
                raise OrvoValueError("rbind needs the same column names: {} and {}".format(self.columns, other.columns))
            for name in self.columns:
                a, b = types[name], other._types[name]
                if a != b:
                    if {a, b} <= set(NUMERIC_TYPES):
                        types[name] = "real"
                    else:
                        raise OrvoResponseError(
                            "Column '{}' has types {} and {} that cannot be combined".format(name, a, b)
                        )
            frames.append(other._df)
        domains = self._domains()
        for other in others:
            for name, levels in other._domains().items():
                if types[name] == "enum":
                    domains[name] = _sort_levels(set(domains.get(name, [])) | set(levels))
        return OrvoFrame._derived(pd.concat(frames, ignore_index=True), types, domains)

    def group_by(self, by):
        from .group_by import GroupBy

        return GroupBy(self, by)

    def split_frame(self, ratios=None, destination_frames=None, seed=None):
        ratios = [0.75] if ratios is None else list(ratios)
        if sum(ratios) >= 1:
            raise OrvoValueError("Ratios must add up to less than 1")
        draws = np.random.RandomState(None if seed in (None, -1) else seed).uniform(size=self.nrow)
        cuts = np.cumsum([0.0] + ratios + [1.0 - sum(ratios)])
        cuts[-1] = 1.0 + 1e-12
        parts = []
        for i in range(len(cuts) - 1):
            mask = (draws >= cuts[i]) & (draws < cuts[i + 1])
            key = destination_frames[i] if destination_frames else None
            data = _FrameData(self._df[mask].copy(), self.types, key, self._domains())
            parts.append(OrvoFrame._wrap(data, keyed=True))
        return parts

    def sort(self, by, ascending=True):
        names = self._col_names(by)
        out = self._df.sort_values(names, ascending=ascending, kind="mergesort")
        return OrvoFrame._derived(out.copy(), self.types, self._domains())

    # description --------------------------------------------------------------------------------
    def summary(self, return_data=False):
        out = {}
        for name in self.columns:
            values, kind = self._df[name], self._types[name]
            numbers = values.dropna().to_numpy(dtype="float64") if kind in NUMERIC_TYPES + ("time",) else None
            domain = self._level_list(name) if kind == "enum" else None
            if kind == "enum":
                codes = values.map({lv: i for i, lv in enumerate(domain)}).dropna().to_numpy(dtype="float64")
                numbers = codes
            out[name] = {
                "label": name,
                "type": kind,
                "missing_count": int(_isna(values).sum()),
                "zero_count": int((numbers == 0).sum()) if numbers is not None else 0,
                "mins": [float(v) for v in sorted(numbers)[:5]] if numbers is not None and len(numbers) else ([float("nan")] if kind != "string" else []),
                "maxs": [float(v) for v in sorted(numbers)[::-1][:5]] if numbers is not None and len(numbers) else ([float("nan")] if kind != "string" else []),
                "mean": float(np.mean(numbers)) if numbers is not None and len(numbers) else float("nan"),
                "sigma": float(np.std(numbers, ddof=1)) if numbers is not None and len(numbers) > 1 else float("nan"),
                "domain": domain,
                "domain_cardinality": len(domain) if domain is not None else 0,
            }
            if kind == "string":
                out[name]["mins"], out[name]["maxs"] = [float("nan")], [float("nan")]
        if return_data:
            return out
        print(pd.DataFrame(out))
        return None

    def describe(self, chunk_summary=False):
        return self.summary(return_data=True)

    def __repr__(self):
        try:
            body = self._df.head(10).to_string()
        except OrvoResponseError:
            body = "<removed>"
        return "OrvoFrame {} {}\n{}".format(self._data.id, self._data.df.shape, body)

    def __reduce__(self):
        return (_rehydrate, (self._live.id,))


def _rehydrate(key):
    return OrvoFrame._wrap(_store.STORE.frame_data(key), register=False)


def _reassign_temporary_id(data):
    """A temporary frame changed in place is a new frame on the cluster: it takes a new id, as the
    platform's lazily evaluated frames do. Keyed frames keep their key."""
    if data.id not in _store.STORE.keyed:
        _store.STORE.rename_frame(data, _store.new_id("py"))


def _release(data):
    data.handles -= 1
    if data.handles <= 0:
        _store.STORE.forget_temporary(data.id)


def _is_all(cols):
    return isinstance(cols, slice) and cols == slice(None)


def _isna(values):
    return pd.Series(values).isna().to_numpy() if isinstance(values, pd.Series) else pd.isna(values)


def _as_level_text(frame, other):
    """A number compared with a one-column categorical frame stands for the level of the same text,
    as on the platform: `frame["label"] == 1` keeps the rows of level "1"."""
    if frame.ncol != 1 or frame._types[frame.columns[0]] not in ("enum", "string"):
        return other
    if isinstance(other, (bool, np.bool_)) or not isinstance(other, (int, float, np.integer, np.floating)):
        return other
    number = float(other)
    return str(int(number)) if number.is_integer() else repr(number)


def _operand(values, kind, partner):
    """Values ready for comparison: levels of an enum column stay text, the rest are numbers."""
    if isinstance(values, pd.Series):
        if kind in ("enum", "string"):
            return values.to_numpy(dtype=object)
        return values.to_numpy(dtype="float64")
    if isinstance(values, str):
        return values
    if isinstance(values, (bool, np.bool_)):
        return float(values)
    return values


def _arith_type(a, b):
    if a == "int" and b == "int":
        return "int"
    return "real"


def checksum(data):
    """A content hash of a frame: the same for the same column names, types and values."""
    hashed = pd.util.hash_pandas_object(data.df, index=False).to_numpy()
    header = pd.util.hash_pandas_object(
        pd.Series(["{}:{}".format(n, data.types[n]) for n in data.df.columns], dtype=object), index=False
    ).to_numpy()
    total = np.uint64(len(data.df))
    with np.errstate(over="ignore"):
        for i, h in enumerate(np.concatenate([header, hashed])):
            total = total * np.uint64(1000003) + h + np.uint64(i)
    return int(total.astype(np.int64))
