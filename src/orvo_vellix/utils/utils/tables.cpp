// Reshaping tables for the report: the top rows with the rest summed up, and wide tables split.
#include "utils.hpp"

namespace {

// One row under `label` holding the sums of the numeric columns of `rest` (other columns empty).
py::object aggregate_row(py::object tbl, py::object rest, py::object label) {
    py::module_ pd = vellix::pandas();
    py::dict values;
    py::object is_numeric = pd.attr("api").attr("types").attr("is_numeric_dtype");
    py::object is_bool = pd.attr("api").attr("types").attr("is_bool_dtype");
    for (py::handle column : tbl.attr("columns")) {
        py::object series = rest[column];
        const bool numeric = vellix::truthy(is_numeric(series)) && !vellix::truthy(is_bool(series));
        values[column] = numeric ? series.attr("sum")() : py::object(py::str(""));
    }
    py::list index;
    index.append(label);
    py::object row =
        pd.attr("DataFrame")(py::make_tuple(values), "columns"_a = tbl.attr("columns"),
                             "index"_a = pd.attr("Index")(index, "name"_a = tbl.attr("index").attr("name")));
    return row;
}

// The leading `top_n` rows by `importance_col` (by absolute value when `sort_by_abs`), then one row
// under `others_all_str` that sums up the remaining rows. With `differ_sign` the remaining rows are
// summed apart by sign: "<label> (positive)" and "<label> (negative)".
py::object condense_table(py::object tbl, py::object top_n, py::object importance_col, py::object differ_sign,
                          py::object sort_by_abs, py::object ascending, py::object others_all_str) {
    py::module_ pd = vellix::pandas();
    py::object key = py::none();
    if (vellix::truthy(sort_by_abs)) {
        key = py::cpp_function([](py::object column) { return column.attr("abs")(); });
    }
    py::object sorted = tbl.attr("sort_values")(importance_col, "ascending"_a = vellix::truthy(ascending),
                                                "key"_a = key, "kind"_a = "stable");
    if (top_n.is_none() || static_cast<Py_ssize_t>(py::len(sorted)) <= top_n.cast<Py_ssize_t>())
        return sorted.attr("copy")();
    const Py_ssize_t n = std::max<Py_ssize_t>(top_n.cast<Py_ssize_t>(), 0);
    py::object head = sorted.attr("iloc")[py::slice(0, n, 1)];
    py::object rest = sorted.attr("iloc")[py::slice(n, py::len(sorted), 1)];
    py::list parts;
    parts.append(head);
    if (vellix::truthy(differ_sign)) {
        py::object values = rest[importance_col];
        py::object positive = rest[values.attr("__ge__")(0)];
        py::object negative = rest[values.attr("__lt__")(0)];
        if (py::len(positive) > 0)
            parts.append(aggregate_row(tbl, positive, vellix::format("{} (positive)", others_all_str)));
        if (py::len(negative) > 0)
            parts.append(aggregate_row(tbl, negative, vellix::format("{} (negative)", others_all_str)));
    } else {
        parts.append(aggregate_row(tbl, rest, others_all_str));
    }
    py::object out = pd.attr("concat")(parts);
    out.attr("index").attr("name") = tbl.attr("index").attr("name");
    return out;
}

// Splits a wide table into tables of at most `num_cols_per_table` columns. The first keeps the
// leading columns; each following one repeats the first column (the row labels) beside the next
// columns. Keys count from 0; values are formatted table values when `template_formatted`.
py::dict create_multiple_tables(py::object orig_table, py::object num_cols_per_table,
                                py::object template_formatted, py::object config) {
    py::dict out;
    const Py_ssize_t per_table = num_cols_per_table.cast<Py_ssize_t>();
    if (per_table < 2)
        vellix::raise<vellix::ValueError>("num_cols_per_table must be at least 2, got {}", per_table);
    py::list columns(orig_table.attr("columns"));
    const Py_ssize_t total = py::len(columns);
    py::list chunks;
    if (total > 0) chunks.append(columns[py::slice(0, std::min(per_table, total), 1)]);
    for (Py_ssize_t start = per_table; start < total; start += per_table - 1) {
        py::list chunk;
        chunk.append(columns[0]);
        for (Py_ssize_t i = start; i < std::min(start + per_table - 1, total); ++i) chunk.append(columns[i]);
        chunks.append(chunk);
    }
    int number = 0;
    for (py::handle chunk : chunks) {
        py::object table = orig_table.attr("loc")[py::make_tuple(vellix::whole(), chunk)];
        out[py::int_(number++)] = vellix::truthy(template_formatted)
                                      ? vellix::late(vellix::modules::utils, "format_table")(table, config)
                                      : table;
    }
    return out;
}

}  // namespace

void register_tables(py::module_& m) {
    m.def("condense_table", &condense_table, py::arg("tbl"), py::arg("top_n"), py::arg("importance_col"),
          py::arg("differ_sign") = false, py::arg("sort_by_abs") = false, py::arg("ascending") = false,
          py::arg("others_all_str") = "Others",
          "The top rows by importance plus one row summing up the rest.");
    m.def("create_multiple_tables", &create_multiple_tables, py::arg("orig_table"),
          py::arg("num_cols_per_table") = 13, py::arg("template_formatted") = true,
          py::arg("config") = py::none(),
          "A wide table split into tables of at most num_cols_per_table columns, keyed 0, 1, ...");
}
