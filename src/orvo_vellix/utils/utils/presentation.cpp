// How a table's cells and headings read in the report. The frames that sections build keep the
// names and values their callers and tests rely on; `presented_frame` gives the copy a table value
// shows: headings named for what they hold, counts as integers with thousands separators, whole-number
// summaries of integer columns as integers, dates as dates and settings in one text form.
#include "utils.hpp"

#include <cctype>
#include <cmath>
#include <cstring>

#include "vellix/readable.hpp"

namespace {

// Tables whose cells right of the first column are settings of a model.
constexpr const char* kParameterTables[] = {
    "FINAL_MODEL_PARAMETERS",
    "FINAL_MODEL_PARAMETERS_APPDX",
    "FINAL_MODEL_EARLY_STOPPING",
    "PARAMETER_INFO_USER_DEFINED",
    "MODEL_TUNING_HYPERPARAMETERS",
    "MODEL_REPRODUCIBILITY_MODEL_PARAMETERS",
    "MODEL_REPRODUCIBILITY_EARLY_STOPPING",
    "MODEL_REPRODUCIBILITY_SAMPLING_PARAMETERS",
};

// Tables of several models' settings side by side, where None stands for a setting the model lacks.
constexpr const char* kSideBySideTables[] = {
    "MODEL_TUNING_HYPERPARAMETERS",
};

// Headings as the reader sees them, by table.
struct Heading {
    const char* table;
    const char* key;
    const char* shown;
};
constexpr Heading kHeadings[] = {
    {"DATA_OVERVIEW_SHIFT_SUMMARY", "shift_col", "Column"},
    {"DATA_OVERVIEW_SHIFT_SUMMARY", "shift_data_first", "First dataset"},
    {"DATA_OVERVIEW_SHIFT_SUMMARY", "shift_data_second", "Second dataset"},
    {"DATA_OVERVIEW_SHIFT_SUMMARY", "shift_status", "Status"},
    {"DATA_OVERVIEW_UNSEEN_SUMMARY", "Feature", "Level"},
};

// Columns of a confusion matrix that hold no counts.
constexpr const char* kNotCounts[] = {"Error", "Rate"};

// The member name of a table name (TableName.FINAL_MODEL_PARAMETERS for its value), "" for none.
std::string name_of(py::handle table_name) {
    if (!py::isinstance<py::str>(table_name)) return "";
    py::object names = vellix::late(vellix::modules::enums, "TableName");
    for (py::handle key : vellix::builtin("dir")(names)) {
        const std::string member = py::str(key);
        if (member.empty() || member.front() == '_') continue;
        if (py::getattr(names, key).equal(table_name)) return member;
    }
    return "";
}

bool listed(const std::string& text, const char* const* first, const char* const* last) {
    for (; first != last; ++first)
        if (text == *first) return true;
    return false;
}

// A finite real number other than a truth value, as a double; false for anything else.
bool real_value(py::handle value, double& out) {
    if (value.is_none() || py::isinstance<py::bool_>(value) || vellix::isinstance_of(value, "numpy", "bool_"))
        return false;
    if (!py::isinstance(value, vellix::import_attr("numbers", "Real"))) return false;
    out = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
    return std::isfinite(out);
}

bool whole(double x) {
    return std::floor(x) == x && std::fabs(x) < 1e15;
}

// A count: 1203.0 reads "1,203". Anything else is left as it is.
py::object count_cell(py::handle value) {
    double x = 0;
    if (!real_value(value, x) || !whole(x)) return py::reinterpret_borrow<py::object>(value);
    return py::str("{:,}").attr("format")(static_cast<long long>(x));
}

// A whole number of an integer column: 6.0 reads "6".
py::object integer_cell(py::handle value) {
    double x = 0;
    if (!real_value(value, x) || !whole(x)) return py::reinterpret_borrow<py::object>(value);
    return py::str(py::int_(static_cast<long long>(x)));
}

// The instant `seconds` after 1970-01-01 as Python's datetime, which holds the years 1 to 9999: at the
// ends of pandas' range (Timestamp.min and Timestamp.max) an instant rounded to the second or the day
// may lie beyond it.
py::object python_instant(double seconds) {
    py::module_ datetime = vellix::import("datetime");
    return datetime.attr("datetime")(1970, 1, 1) + datetime.attr("timedelta")("seconds"_a = seconds);
}

// Epoch milliseconds as a date, with the time of day when `with_time`.
py::object date_cell(py::handle value, bool with_time) {
    double x = 0;
    if (!real_value(value, x)) return py::reinterpret_borrow<py::object>(value);
    try {
        py::object stamp = vellix::pandas("Timestamp")(x, "unit"_a = "ms");
        if (!with_time) return stamp.attr("round")("D").attr("strftime")("%Y-%m-%d");
        return stamp.attr("round")("s").attr("strftime")("%Y-%m-%d %H:%M:%S");
    } catch (py::error_already_set& e) {
        if (!vellix::beyond_pandas_range(e)) throw;
    }
    // Rounded alike, halves to even.
    if (!with_time)
        return python_instant(std::nearbyint(x / 86400000.0) * 86400).attr("strftime")("%Y-%m-%d");
    return python_instant(std::nearbyint(x / 1000.0)).attr("strftime")("%Y-%m-%d %H:%M:%S");
}

// A pandas timestamp to the second ("2013-07-01 18:11:32", with its UTC offset when it has a time zone).
py::object timestamp_cell(py::handle value) {
    if (!vellix::isinstance_of(value, "pandas", "Timestamp"))
        return py::reinterpret_borrow<py::object>(value);
    try {
        return value.attr("round")("s").attr("isoformat")("sep"_a = " ");
    } catch (py::error_already_set& e) {
        if (!vellix::beyond_pandas_range(e)) throw;
    }
    // Its nanoseconds since 1970 (UTC) rounded to the second, halves to even, and read in its time zone.
    const auto nanoseconds = value.attr("value").cast<long long>();
    constexpr long long kBillion = 1000000000;
    long long seconds = nanoseconds / kBillion;
    long long rest = nanoseconds % kBillion;
    if (rest < 0) {
        seconds -= 1;
        rest += kBillion;
    }
    if (rest > kBillion / 2 || (rest == kBillion / 2 && seconds % 2 != 0)) seconds += 1;
    py::object instant = python_instant(static_cast<double>(seconds));
    py::object tz = value.attr("tzinfo");
    if (!tz.is_none())
        instant =
            instant.attr("replace")("tzinfo"_a = vellix::import_attr("datetime", "timezone").attr("utc"))
                .attr("astimezone")(tz);
    return instant.attr("isoformat")("sep"_a = " ");
}

// A pandas duration as days, hours and minutes ("105 days 01:27").
py::object days_hours_minutes_cell(py::handle value) {
    if (!vellix::isinstance_of(value, "pandas", "Timedelta"))
        return py::reinterpret_borrow<py::object>(value);
    py::object parts = value.attr("round")("min").attr("components");
    return py::str("{} days {:02d}:{:02d}")
        .format(parts.attr("days"), parts.attr("hours"), parts.attr("minutes"));
}

// A spread in milliseconds as days, hours and minutes ("206 days 15:50"); one longer than a pandas
// duration holds (about 292 years) reads NA.
py::object duration_cell(py::handle value) {
    double x = 0;
    if (!real_value(value, x)) return py::reinterpret_borrow<py::object>(value);
    py::object spread;
    try {
        spread = vellix::pandas("Timedelta")(x, "unit"_a = "ms");
    } catch (py::error_already_set& e) {
        if (!vellix::beyond_pandas_range(e)) throw;
        return py::str(vellix::kNotAvailable);
    }
    return days_hours_minutes_cell(spread);
}

bool midnight(py::handle value) {
    double x = 0;
    if (!real_value(value, x)) return true;
    constexpr double kDayMs = 86400000.0;
    return std::fmod(x, kDayMs) == 0;
}

// A setting: missing (NaN) reads empty, texts stay as given, everything else by `parameter_text`.
py::object setting_cell(py::handle value) {
    if (py::isinstance<py::str>(value)) return py::reinterpret_borrow<py::object>(value);
    if (py::isinstance<py::float_>(value) && std::isnan(value.cast<double>())) return py::str("");
    return vellix::parameter_text(value);
}

// A setting of one model among several: one it lacks (None, or NaN) reads empty.
py::object side_by_side_cell(py::handle value) {
    if (value.is_none()) return py::str("");
    return setting_cell(value);
}

class Presented {
  public:
    explicit Presented(py::object df) : df_(std::move(df)) {}

    // The column at `i` with `cell` applied to each value.
    template <typename Cell>
    void map_column(std::size_t i, Cell cell) {
        py::list out;
        for (py::handle value : column(i)) out.append(cell(value));
        set(i, out);
    }

    py::list column(std::size_t i) {
        return df_.attr("iloc")[py::make_tuple(vellix::whole(), py::int_(i))].attr("tolist")();
    }

    void set(std::size_t i, const py::list& values) {
        copy();
        py::object series =
            vellix::pandas("Series")(values, "index"_a = df_.attr("index"), "dtype"_a = "object");
        df_.attr("isetitem")(py::int_(i), series);
    }

    void rename(const py::dict& names) {
        if (py::len(names) == 0) return;
        copy();
        df_ = df_.attr("rename")("columns"_a = names);
    }

    py::object frame() const { return df_; }

  private:
    void copy() {
        if (copied_) return;
        py::object attrs = df_.attr("attrs");
        df_ = df_.attr("copy")();
        df_.attr("attrs") = attrs;
        copied_ = true;
    }

    py::object df_;
    bool copied_ = false;
};

// Rows of a numeric summary (first column the column name) whose columns are integers or dates:
// `attrs["value_kinds"]` maps a name to "integer", "epoch_ms" or "timestamp".
void present_summary_rows(Presented& table, py::dict kinds, const py::list& columns) {
    const std::size_t n = py::len(columns);
    if (n == 0) return;
    py::list names = table.column(0);
    std::vector<py::list> cells;
    for (std::size_t i = 0; i < n; ++i) cells.push_back(table.column(i));
    std::vector<bool> changed(n, false);
    for (std::size_t r = 0; r < py::len(names); ++r) {
        py::object name = names[r];
        if (!kinds.contains(name)) continue;
        const std::string kind = py::str(kinds[name]);
        std::size_t min_at = n, max_at = n;
        for (std::size_t i = 1; i < n; ++i) {
            const std::string column = py::str(columns[i]);
            if (column == "min") min_at = i;
            if (column == "max") max_at = i;
        }
        const bool with_time =
            (min_at < n && !midnight(cells[min_at][r])) || (max_at < n && !midnight(cells[max_at][r]));
        for (std::size_t i = 1; i < n; ++i) {
            const std::string column = py::str(columns[i]);
            py::object value = cells[i][r];
            py::object shown = value;
            if (kind == "integer" && (column == "min" || column == "max")) shown = integer_cell(value);
            if (kind == "epoch_ms" && (column == "min" || column == "mean" || column == "max"))
                shown = date_cell(value, with_time);
            if (kind == "epoch_ms" && column == "std") shown = duration_cell(value);
            if (kind == "timestamp" && (column == "min" || column == "mean" || column == "max"))
                shown = timestamp_cell(value);
            if (kind == "timestamp" && column == "std") shown = days_hours_minutes_cell(value);
            if (!shown.is(value)) {
                cells[i][r] = shown;
                changed[i] = true;
            }
        }
    }
    for (std::size_t i = 1; i < n; ++i)
        if (changed[i]) table.set(i, cells[i]);
}

}  // namespace

py::object presented_frame(py::object df, py::object table_name) {
    const std::string name = name_of(table_name);
    Presented table(df);
    py::list columns(df.attr("columns"));
    const std::size_t n = py::len(columns);

    py::object kinds = df.attr("attrs").attr("get")("value_kinds");
    if (py::isinstance<py::dict>(kinds)) present_summary_rows(table, kinds, columns);

    if (name == "DATA_OVERVIEW_DATA_COMPARISON") {
        for (std::size_t i = 1; i < n; ++i) table.map_column(i, count_cell);
    }
    if (name == "FINAL_MODEL_CONFUSION_MATRIX") {
        for (std::size_t i = 1; i < n; ++i)
            if (!listed(py::str(columns[i]), std::begin(kNotCounts), std::end(kNotCounts)))
                table.map_column(i, count_cell);
    }
    if (listed(name, std::begin(kParameterTables), std::end(kParameterTables))) {
        const bool side_by_side = listed(name, std::begin(kSideBySideTables), std::end(kSideBySideTables));
        for (std::size_t i = 1; i < n; ++i)
            table.map_column(i, side_by_side ? side_by_side_cell : setting_cell);
    }
    py::dict names;
    for (const Heading& heading : kHeadings)
        if (name == heading.table && columns.contains(heading.key)) names[heading.key] = heading.shown;
    table.rename(names);
    return table.frame();
}

bool shows_index(py::object df, bool requested) {
    if (!requested) return false;
    // An unnamed position index (0, 1, 2, ...) tells the reader nothing.
    py::object index = df.attr("index");
    return !(index.attr("name").is_none() && py::isinstance(index, vellix::pandas("RangeIndex")));
}
