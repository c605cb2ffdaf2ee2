// The module's shared pieces: colour, legend font, label helpers and the small pyplot helpers.
#include "kestrin.hpp"

#include "vellix/markdown.hpp"
#include "vellix/package/chart_saves.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kestrin {

py::tuple blue() {
    return py::make_tuple(kBlue[0], kBlue[1], kBlue[2]);
}

py::object font_p() {
    return vellix::late(vellix::modules::kestrin, "fontP");
}

py::module_ plt() {
    return vellix::import("matplotlib.pyplot");
}

py::object sanitize_str(py::object x) {
    if (!vellix::truthy(x)) return x;
    // x.replace("$", "_"): matplotlib reads text between two "$" as mathtext and fails on a lone one.
    return x.attr("replace")("$", "_");
}

py::str wrap_text(py::object text, long max_width) {
    // Words as Python splits them (any white space) and lengths in characters, not bytes.
    py::list lines, line;
    long line_len = 0;
    for (py::handle word : text.attr("split")()) {
        long word_len = static_cast<long>(py::len(word));
        if (line.size() > 0 && line_len + 1 + word_len > max_width) {
            lines.append(py::str(" ").attr("join")(line));
            line = py::list();
        }
        line_len = line.size() > 0 ? line_len + 1 + word_len : word_len;
        line.append(word);
    }
    if (line.size() > 0) lines.append(py::str(" ").attr("join")(line));
    return py::str("\n").attr("join")(lines);
}

namespace {

// Sorted distinct non-missing values of `x` as floats: np.sort(pd.unique(x.dropna())).
py::object distinct_sorted(py::object values) {
    py::object series = pd().attr("Series")(values);
    py::object uniq = series.attr("dropna")().attr("unique")();
    return np().attr("sort")(np().attr("asarray")(uniq, "dtype"_a = "float64"));
}

}  // namespace

bool is_numeric(py::handle x) {
    py::object types = vellix::import("pandas.api.types");
    return vellix::truthy(types.attr("is_numeric_dtype")(x));
}

double get_bar_width(py::object x) {
    // Text and other labels without a numeric spacing (object, category, string, dates) get the fixed width.
    if (!is_numeric(x)) return 0.8;
    py::object uniq = distinct_sorted(x);
    if (py::len(uniq) < 2) return 0.8;
    // np.min(np.abs(np.diff(uniq))) * 0.8
    return np().attr("min")(np().attr("abs")(np().attr("diff")(uniq))).cast<double>() * 0.8;
}

double get_bar_width_date(py::object x) {
    // Date numbers in days, in the given order; missing dates give NaN and take no part.
    py::object nums = vellix::import_attr("matplotlib.dates", "date2num")(x);
    nums = np().attr("asarray")(nums, "dtype"_a = "float64");
    py::object diffs = np().attr("diff")(nums[np().attr("isfinite")(nums)]);
    if (py::len(diffs) == 0) return 0.92;
    return np().attr("min")(diffs).cast<double>() * 0.92;
}

// Relative spacing: the smallest gap between distinct values over the range (1 with fewer than two).
py::object relative_diff(py::object x) {
    py::object uniq = distinct_sorted(x);
    if (py::len(uniq) < 2) return py::int_(1);
    double gap = np().attr("min")(np().attr("abs")(np().attr("diff")(uniq))).cast<double>();
    double range = (x.attr("max")() - x.attr("min")()).cast<double>();
    return py::float_(gap / range);
}

namespace {

// Whether `e` is how pandas and numpy refuse to convert a value to a type.
bool does_not_convert(py::error_already_set& e) {
    return e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_OverflowError);
}

// `order` cast to `dtype`, leaving out items that do not convert.
py::list order_as(py::object order, py::object dtype) {
    py::object series = pd().attr("Series")(order, "dtype"_a = "object");
    try {
        return series.attr("astype")(dtype).attr("tolist")();
    } catch (py::error_already_set& e) {
        if (!does_not_convert(e)) throw;
    }
    py::list converted;
    for (py::handle item : series) {
        try {
            py::object one =
                pd().attr("Series")(py::make_tuple(item), "dtype"_a = "object").attr("astype")(dtype);
            converted.append(one.attr("iloc")[py::int_(0)]);
        } catch (py::error_already_set& e) {
            if (!does_not_convert(e)) throw;
        }
    }
    return converted;
}

}  // namespace

py::object counts_in_order(py::object counts, py::object order) {
    py::object labels = counts.attr("index");
    py::list kept;
    for (py::handle item : order_as(order, labels.attr("dtype"))) {
        if (labels.contains(item)) kept.append(item);
    }
    return counts.attr("loc")[kept];
}

py::str date_label_format(const std::function<bool(const char*, int)>& sets) {
    if (sets("second", 0)) return py::str("%Y-%m-%d %H:%M:%S");
    if (sets("minute", 0) || sets("hour", 0)) return py::str("%Y-%m-%d %H:%M");
    if (sets("day", 1)) return py::str("%Y-%m-%d");
    if (sets("month", 1)) return py::str("%Y-%m");
    return py::str("%Y");
}

py::object date_zone(py::handle x) {
    if (!vellix::holds_timestamps(x)) return py::none();
    return py::getattr(x.attr("dtype"), "tz", py::none());
}

py::object shown_text(py::handle value, std::size_t max_chars) {
    if (!py::isinstance<py::str>(value)) return py::reinterpret_borrow<py::object>(value);
    // Cut first: a long text is read once, and its line rule applied to what is shown.
    return vellix::single_line(vellix::shortened(value, max_chars));
}

py::object data_text(py::handle value) {
    return py::isinstance<py::str>(value) ? sanitize_str(shown_text(value)) : shown_text(value);
}

namespace {

// Where an axes keeps the category texts its tick labels were made of, when they show them cut or joined.
constexpr const char* kCategoryTexts = "_vellix_category_texts";

// The texts of all x tick labels of `ax`, those not drawn included.
py::list all_tick_texts(py::handle ax) {
    ax.attr("get_xticklabels")();  // brings the labels up to date with the ticks
    py::list texts;
    for (py::handle tick : ax.attr("xaxis").attr("get_major_ticks")())
        texts.append(tick.attr("label1").attr("get_text")());
    return texts;
}

}  // namespace

void show_category_ticks(py::handle ax) {
    py::list texts = all_tick_texts(ax);
    py::list shown;
    bool changed = false;
    for (py::handle text : texts) {
        py::object short_text = shown_text(text, kMaxTickLabelChars);
        changed = changed || !short_text.equal(text);
        shown.append(short_text);
    }
    if (!changed) return;
    ax.attr(kCategoryTexts) = texts;
    // ax.set_xticks(ax.get_xticks(), shown): fixing the ticks would widen the view to all of them.
    py::object xlim = ax.attr("get_xlim")();
    ax.attr("set_xticks")(ax.attr("get_xticks")(), shown);
    ax.attr("set_xlim")(xlim);
}

py::list category_texts(py::handle ax) {
    if (py::hasattr(ax, kCategoryTexts)) return ax.attr(kCategoryTexts);
    return all_tick_texts(ax);
}

namespace {

// Width and height in points of the text artist `text` as its font draws it, without drawing the figure.
std::pair<double, double> text_size(py::handle text) {
    py::tuple whd = vellix::import_attr("matplotlib.textpath", "text_to_path")
                        .attr("get_text_width_height_descent")(text.attr("get_text")(),
                                                               text.attr("get_fontproperties")(), false);
    return {whd[0].cast<double>(), whd[1].cast<double>() + whd[2].cast<double>()};
}

// The width of `ax` in points, as the figure is laid out now.
double axis_width_points(py::handle ax) {
    py::object fig = ax.attr("get_figure")();
    return ax.attr("get_position")().attr("width").cast<double>() *
           fig.attr("get_figwidth")().cast<double>() * 72;
}

// The calendar units date ticks stand at, finest first, with their length in days (a month's and a
// year's on average) and the steps of them ticks may take: matplotlib's date locator's, and two
// seconds and minutes besides. Seconds, minutes and hours count from the full minute, hour or day; days
// from the first of the month (every 7 and 14 on the days that split it evenly); months from January.
struct CalendarUnit {
    const char* name;
    double days;
    std::span<const int> steps;
};

constexpr int kSecondSteps[] = {1, 2, 5, 10, 15, 30};
constexpr int kMinuteSteps[] = {1, 2, 5, 10, 15, 30};
constexpr int kHourSteps[] = {1, 2, 3, 4, 6, 12};
constexpr int kDaySteps[] = {1, 2, 4, 7, 14};
constexpr int kMonthSteps[] = {1, 2, 3, 4, 6};
constexpr int kYearSteps[] = {1, 2, 4, 5, 10, 20, 40, 50, 100, 200, 400, 500, 1000, 2000, 4000, 5000};

constexpr CalendarUnit kCalendarUnits[] = {
    {"second", 1.0 / 86400, kSecondSteps}, {"minute", 1.0 / 1440, kMinuteSteps},
    {"hour", 1.0 / 24, kHourSteps},        {"day", 1, kDaySteps},
    {"month", 365.25 / 12, kMonthSteps},   {"year", 365.25, kYearSteps},
};

// More ticks than labels ever find room for under a chart: such steps are not tried.
constexpr double kMostTicks = 60;

// matplotlib's locator of ticks every `every` of the unit `unit`, in the time zone `tz`.
py::object calendar_locator(const std::string& unit, int every, py::object tz) {
    py::module_ dates = vellix::import("matplotlib.dates");
    py::object range = vellix::builtin("range");
    if (unit == "second") return dates.attr("SecondLocator")("bysecond"_a = range(0, 60, every), "tz"_a = tz);
    if (unit == "minute") return dates.attr("MinuteLocator")("byminute"_a = range(0, 60, every), "tz"_a = tz);
    if (unit == "hour") return dates.attr("HourLocator")("byhour"_a = range(0, 24, every), "tz"_a = tz);
    if (unit == "day") {
        std::vector<int> days;
        if (every == 7)
            days = {1, 8, 15, 22};
        else if (every == 14)
            days = {1, 15};
        else
            for (int day = 1; day <= 31; day += every) days.push_back(day);
        return dates.attr("DayLocator")("bymonthday"_a = days, "tz"_a = tz);
    }
    if (unit == "month") return dates.attr("MonthLocator")("bymonth"_a = range(1, 13, every), "tz"_a = tz);
    return dates.attr("YearLocator")("base"_a = every, "tz"_a = tz);
}

// Date ticks within the limits, with their instants in the time zone.
struct DateTicks {
    std::vector<double> at;
    py::list stamps;
};

// Whether a date number stands at a whole second: the finest a label names.
bool whole_second(double at) {
    const double seconds = at * 86400;
    return std::fabs(seconds - std::round(seconds)) < 1e-3;
}

// The ticks a date locator places within [low, high]. None when one of them falls between whole
// seconds, which no label names: a locator that finds no tick of its own answers with the limits.
DateTicks ticks_within(py::object locator, double low, double high, py::object tz) {
    py::object num2date = vellix::import_attr("matplotlib.dates", "num2date");
    DateTicks ticks;
    for (py::handle value :
         locator.attr("tick_values")(num2date(low, "tz"_a = tz), num2date(high, "tz"_a = tz))) {
        const double at = value.cast<double>();
        if (at < low || at > high) continue;
        if (!whole_second(at)) return DateTicks();
        ticks.at.push_back(at);
        ticks.stamps.append(num2date(at, "tz"_a = tz));
    }
    return ticks;
}

// Sets the ticks with labels in the most compact pattern that tells them apart (the view stays), and
// tells whether those labels stand apart within `room` points of the axis.
bool labels_fit(py::handle ax, const DateTicks& ticks, py::tuple limits, double room) {
    py::object pattern = vellix::late(vellix::modules::kestrin, "get_datetime_str_format")(ticks.stamps);
    py::list texts;
    for (py::handle stamp : ticks.stamps) texts.append(stamp.attr("strftime")(pattern));
    py::list at;
    for (double value : ticks.at) at.append(value);
    ax.attr("set_xticks")(at, texts);
    ax.attr("set_xlim")(limits[0], limits[1]);
    if (ticks.at.size() < 2) return true;

    const double low = std::min(limits[0].cast<double>(), limits[1].cast<double>());
    const double high = std::max(limits[0].cast<double>(), limits[1].cast<double>());
    double widest = 0, tallest = 0, gap = high - low;
    py::list labels = ax.attr("get_xticklabels")();
    for (py::handle label : labels) {
        auto [width, height] = text_size(label);
        widest = std::max(widest, width);
        tallest = std::max(tallest, height);
    }
    for (std::size_t i = 1; i < ticks.at.size(); ++i) gap = std::min(gap, ticks.at[i] - ticks.at[i - 1]);
    const double step = room * gap / (high - low);
    // Short labels stand side by side with a blank of half a line; longer ones are turned by 45
    // degrees, and their boxes, (width + height) / sqrt(2) wide, stand apart.
    const double needed = max_tick_label_len(labels) <= 4
                              ? widest + 0.5 * tallest
                              : (widest + tallest) / std::sqrt(2.0) + 0.5 * tallest;
    return needed <= step;
}

}  // namespace

void label_date_axis(py::handle ax, py::object tz) {
    py::tuple limits = ax.attr("get_xlim")();
    const double low = std::min(limits[0].cast<double>(), limits[1].cast<double>());
    const double high = std::max(limits[0].cast<double>(), limits[1].cast<double>());
    if (!(high > low)) return;
    // The laying out of the figure (a legend beside the chart, labels turned under it) takes room from
    // the axis: the labels are fitted into a part of it.
    const double room = 0.75 * axis_width_points(ax);
    const double span = high - low;
    auto placed = [&](py::object locator) {
        DateTicks ticks = ticks_within(locator, low, high, tz);
        return ticks.at.size() >= 2 && labels_fit(ax, ticks, limits, room);
    };

    // matplotlib's own choice, when its labels stand apart; else the finest calendar step whose do.
    if (placed(vellix::import_attr("matplotlib.dates", "AutoDateLocator")("tz"_a = tz))) return;
    for (const CalendarUnit& unit : kCalendarUnits) {
        for (int every : unit.steps) {
            const double days = unit.days * every;
            if (days > span) break;
            if (span / days > kMostTicks) continue;
            if (placed(calendar_locator(unit.name, every, tz))) return;
        }
    }
    // A view too short for two ticks of any step to stand apart: the first and the last whole year
    // (month, day, ..., second) within it, of the coarsest unit that has two.
    DateTicks last_resort;
    for (auto unit = std::rbegin(kCalendarUnits); unit != std::rend(kCalendarUnits); ++unit) {
        if (span / unit->days > 100 * kMostTicks) break;
        DateTicks ticks = ticks_within(calendar_locator(unit->name, 1, tz), low, high, tz);
        if (ticks.at.size() > last_resort.at.size()) last_resort = ticks;
        if (ticks.at.size() < 2) continue;
        DateTicks ends;
        ends.at = {ticks.at.front(), ticks.at.back()};
        ends.stamps.append(ticks.stamps[0]);
        ends.stamps.append(ticks.stamps[ticks.stamps.size() - 1]);
        labels_fit(ax, ends, limits, room);
        return;
    }
    // Not two whole seconds within the view: the one there is, or no tick at all, rather than labels
    // that name no tick.
    labels_fit(ax, last_resort, limits, room);
}

namespace {

// The labels as they stand side by side.
void lean_tick_labels(py::handle labels, TickLean lean) {
    if (lean == TickLean::dates) plt().attr("setp")(labels, "rotation"_a = 30);
    if (lean == TickLean::frame_dates) plt().attr("setp")(labels, "rotation"_a = -45, "ha"_a = "left");
}

}  // namespace

void fit_x_tick_labels(py::handle ax, TickLean lean) {
    // The ticks inside the x limits: the locator also places ticks beyond them, which are never drawn.
    py::tuple limits = ax.attr("get_xlim")();
    const double low = std::min(limits[0].cast<double>(), limits[1].cast<double>());
    const double high = std::max(limits[0].cast<double>(), limits[1].cast<double>());
    py::list ticks = np().attr("asarray")(ax.attr("get_xticks")(), "dtype"_a = "float64").attr("tolist")();
    py::list labels = ax.attr("get_xticklabels")();
    std::vector<std::size_t> inside;
    py::list visible;
    for (std::size_t i = 0; i < ticks.size() && i < labels.size(); ++i) {
        const double at = ticks[i].cast<double>();
        if (at < low || at > high) continue;
        inside.push_back(i);
        visible.append(labels[i]);
    }
    if (inside.empty()) {
        lean_tick_labels(labels, lean);
        return;
    }
    double widest = 0, tallest = 0;
    for (py::handle label : visible) {
        auto [width, height] = text_size(label);
        widest = std::max(widest, width);
        tallest = std::max(tallest, height);
    }
    // The room of one tick along the axis, in points.
    const double step = axis_width_points(ax) / static_cast<double>(inside.size());
    // Side by side, a label needs its width and a blank of half a line.
    if (max_tick_label_len(visible) <= 4 && widest + 0.5 * tallest <= step) {
        lean_tick_labels(labels, lean);
        return;
    }
    plt().attr("setp")(labels, "rotation"_a = 45, "ha"_a = "right", "rotation_mode"_a = "anchor");
    // Turned labels stand apart when a tick's room across the turn holds a line of text.
    const auto every = static_cast<std::size_t>(std::ceil(tallest * std::sqrt(2.0) / step));
    if (every <= 1) return;
    // Every `every`-th label is shown; the others keep their texts (a histogram below reads its categories
    // from them) but are not drawn.
    for (std::size_t k = 0; k < inside.size(); ++k)
        if (k % every != 0) visible[k].attr("set_visible")(false);
}

void hide_spines(py::handle ax) {
    for (py::handle spine : ax.attr("spines").attr("values")()) spine.attr("set_visible")(false);
}

namespace {

void save_current(py::handle path, py::dict options, vellix::Layout layout) {
    // zlib's fastest level: the same pixels as the default level, written in a fraction of the time.
    options["pil_kwargs"] = py::dict("compress_level"_a = 1);
    // In a report run a worker process writes the file; the chart goes on at once.
    if (vellix::save_in_worker(plt().attr("gcf")(), path, options, layout)) return;
    if (layout == vellix::Layout::tight) plt().attr("tight_layout")();
    // The figure's own savefig: pyplot's would draw the whole figure once more after writing it.
    plt().attr("gcf")().attr("savefig")(path, "format"_a = "png", **options);
}

}  // namespace

void savefig_png(py::handle path, py::dict options) {
    save_current(path, std::move(options), vellix::Layout::as_is);
}

void lay_out_and_save_png(py::handle path, py::dict options) {
    save_current(path, std::move(options), vellix::Layout::tight);
}

void save_png(py::handle path) {
    savefig_png(path, py::dict("dpi"_a = 300));
}

void save_png_tight(py::handle path, int dpi) {
    savefig_png(path, py::dict("dpi"_a = dpi, "bbox_inches"_a = "tight"));
}

FigureCloser::~FigureCloser() {
    if (fig_.is_none()) return;
    try {
        plt().attr("close")(fig_);
    } catch (py::error_already_set& e) {
        // Closing runs while an error may be on its way out; that error is the one to report, and a
        // destructor cannot raise: a failing close is reported as unraisable.
        e.discard_as_unraisable("while closing a chart's figure");
    }
}

std::size_t max_tick_label_len(py::handle tick_labels) {
    std::size_t longest = 0;
    for (py::handle label : tick_labels) {
        longest = std::max(longest, py::len(label.attr("get_text")()));
    }
    return longest;
}

namespace {

// Exponent notation with two decimals of an exact decimal value: 456 -> "4.56E+2".
py::object exponent_text(py::object number) {
    py::object decimal = vellix::import_attr("decimal", "Decimal")(number);
    return py::str("{:.2E}").format(decimal);
}

py::list label_limit(py::object labels_list, const std::string& elem_type, py::object num_limit,
                     py::object limit, py::object /*time_limit*/) {
    py::list labels = labels_list[vellix::whole()];
    py::list result(labels);
    if (elem_type == "int" || elem_type.find("time") != std::string::npos) {
        for (std::size_t i = 0; i < py::len(result); ++i) {
            py::object value = py::int_(py::float_(result[i]));
            if (value > num_limit) value = exponent_text(value);
            result[i] = value;
        }
    } else if (elem_type == "real") {
        for (std::size_t i = 0; i < py::len(result); ++i) {
            py::object text = py::str("{:.2f}").format(py::float_(result[i]));
            py::object rounded = py::float_(text);
            result[i] = rounded > num_limit ? exponent_text(rounded) : text;
        }
    } else if (elem_type == "bool" || elem_type == "str") {
        long max_len = limit.cast<long>();
        for (std::size_t i = 0; i < py::len(result); ++i) {
            py::object label = result[i];
            if (static_cast<long>(py::len(label)) >= max_len) {
                py::object head = label[py::slice(py::none(), py::int_(max_len - 3), py::none())];
                result[i] = head + py::str("...");
            }
        }
    }
    return result;
}

}  // namespace

void init_setup(py::module_& m) {
    def_chart(m, "wrap_text", Look::plain, &wrap_text, py::arg("text"), py::arg("max_width"),
              "Greedy word wrap of a label into lines of at most max_width characters.");
    def_chart(m, "sanitize_str", Look::plain, &sanitize_str, py::arg("x"),
              "Replaces every '$' by '_' so matplotlib shows the text as it is.");
    def_chart(m, "label_limit", Look::plain, &label_limit, py::arg("labels_list"), py::arg("elem_type"),
              py::arg("num_limit") = 1000, py::arg("limit") = 10, py::arg("time_limit") = 13,
              "Shortens tick labels by the kind of their elements.");
    def_chart(m, "get_bar_width", Look::plain, &get_bar_width, py::arg("x"),
              "Bar width: 0.8 times the smallest gap between distinct values.");
    def_chart(m, "relative_diff", Look::plain, &relative_diff, py::arg("x"),
              "Smallest gap between distinct values divided by the range.");
    def_chart(m, "get_bar_width_date", Look::plain, &get_bar_width_date, py::arg("x"),
              "Bar width in days: 0.92 times the smallest gap between consecutive dates.");
}

}  // namespace kestrin
