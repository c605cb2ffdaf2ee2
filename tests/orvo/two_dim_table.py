"""Tables that the cluster sends back inside model and metrics descriptions."""
import pandas as pd


class OrvoTwoDimTable:
    def __init__(self, table_header="", col_header=None, cell_values=None, table_description=""):
        self._table_header = table_header
        self._col_header = list(col_header or [])
        self._cell_values = [list(row) for row in (cell_values or [])]
        self._table_description = table_description

    @classmethod
    def from_data_frame(cls, df, header=""):
        return cls(header, list(df.columns), df.astype(object).values.tolist())

    @property
    def col_header(self):
        return list(self._col_header)

    @property
    def cell_values(self):
        return [list(row) for row in self._cell_values]

    def as_data_frame(self):
        return pd.DataFrame(self.cell_values, columns=self.col_header).infer_objects()

    def __getitem__(self, item):
        if isinstance(item, str):
            if item not in self._col_header:
                return None
            i = self._col_header.index(item)
            return [row[i] for row in self._cell_values]
        if isinstance(item, int):
            return [row[item] for row in self._cell_values]
        raise TypeError("Column name or position expected, got {!r}".format(item))

    def __len__(self):
        return len(self._cell_values)

    def __repr__(self):
        return "{}\n{}".format(self._table_header, self.as_data_frame().to_string())

    def show(self):
        print(repr(self))
