// What every chart file of orvo_vellix.utils.kestrin shares: the drawing colour, the legend font, the
// label helpers, the bar-width measures and the small pyplot helpers.
#pragma once

#include "registry.hpp"

namespace kestrin {

// The drawing colour, an RGB triple on matplotlib's 0-1 scale (module attribute `BLUE`).
inline constexpr double kBlue[3] = {0.16696655132641292, 0.48069204152249134, 0.7291503267973857};

// BLUE as the tuple the module exposes.
py::tuple blue();

// Most bars a category histogram puts side by side: their rotated labels still fit under the bars of an
// 8-inch chart at the report's largest tick font. Beyond it the rarest categories share one bar.
inline constexpr long kMaxCategoryBars = 20;

// The module's small legend font (`fontP`, created once while the module loads).
py::object font_p();

// matplotlib.pyplot, looked up on each call (it is in sys.modules after the import); numpy and pandas are
// core's, imported once.
py::module_ plt();
inline py::module_ np() {
    return vellix::numpy();
}
inline py::module_ pd() {
    return vellix::pandas();
}

// Whether a column (or index) holds numbers; booleans count as numbers, as pandas says.
bool is_numeric(py::handle x);

// `x` with every "$" replaced by "_"; a false value comes back as it is (same object).
py::object sanitize_str(py::object x);

// Greedy word wrap; an empty or blank text gives the empty text.
py::str wrap_text(py::object text, long max_width);

// Bar width from the smallest gap between distinct values (0.8 x gap; 0.8 for text or fewer than two
// distinct values). Missing values take no part.
double get_bar_width(py::object x);

// Bar width in days from the smallest gap between consecutive dates (0.92 x gap; 0.92 when there is no gap).
double get_bar_width_date(py::object x);

// At most `bars` counts: the `bars - 1` largest, largest first, and one more that adds up the rest, named
// `get_unseen_value(labels, "Others")`. Labels become texts. Counts that already fit come back unchanged.
py::object most_frequent_and_others(py::object counts, long bars);

// The counts of the labels that `order` names, in its sequence (a label named twice counts twice).
// `order` holds tick texts of another chart: they are cast to the type of the labels, and items that do
// not convert or name no label are left out.
py::object counts_in_order(py::object counts, py::object order);

// The strftime format of date labels, down to the finest field any date sets. `sets(field, base)` tells
// whether some date's `field` ("second", "minute", "hour", "day", "month") differs from `base`; fields
// are asked from the finest down, and only as far as needed.
py::str date_label_format(const std::function<bool(const char*, int)>& sets);

// The time zone of a column's timestamps (None for naive ones, which matplotlib reads as UTC), or None
// when it holds no timestamps.
py::object date_zone(py::handle x);

// Date ticks on the x axis of `ax` (matplotlib date numbers) within the limits, in the time zone `tz`,
// labelled with the most compact pattern that tells those ticks apart (`get_datetime_str_format` of the
// ticks): matplotlib's date locator's when their labels leave room for them at their present size, side
// by side or turned by 45 degrees; else those of the finest calendar step whose labels do; in a view too
// short for that, the first and the last whole year (month, day, ..., second) within it. Every tick
// stands at a whole second, so that its label names its instant. The ticks are fixed: labels set
// afterwards stay; a change of limits or font size asks for a new call. The view stays as it is.
void label_date_axis(py::handle ax, py::object tz);

// Most characters a text from the caller's data keeps on a chart: a title, an axis or legend label, a
// split's name over its node; a category label under a tick, where many stand side by side; a feature's
// name beside its bar, wrapped into up to ten lines. A longer text is cut and ends in "…": a label of a
// million characters would take the chart's time and overflow matplotlib's glyph raster.
inline constexpr std::size_t kMaxTextChars = 100;
inline constexpr std::size_t kMaxTickLabelChars = 24;
inline constexpr std::size_t kMaxWrappedChars = 400;

// A text from the caller's data as a chart shows it: on one line (line breaks and other control
// characters as blanks, NUL dropped) and at most `max_chars` characters. Values that are not strings
// (numbers, None) come back as they are.
py::object shown_text(py::handle value, std::size_t max_chars = kMaxTextChars);

// A text taken from the caller's data, made safe for the chart: strings go through `shown_text` and
// `sanitize_str` (no "$" for matplotlib's text parser); other values (numbers, None) are handed over as
// they are.
py::object data_text(py::handle value);

// Shows the x tick labels of `ax`, category values of the caller's data, as `shown_text` gives them at
// most kMaxTickLabelChars long; ticks and limits stay. Nothing changes when every label reads so already.
void show_category_ticks(py::handle ax);

// The category texts under the x ticks of `ax` as the data holds them, whatever its labels show (cut,
// joined on one line, not drawn): a chart drawn below takes its category order from them.
py::list category_texts(py::handle ax);

// How x tick labels that stand side by side are drawn: as they are (upright, unless the chart turned
// them itself), leaning by 30 degrees as the dates under a histogram of a column do, or leaning back by
// 45 degrees from their left ends as the dates under a histogram of a frame on the cluster do.
enum class TickLean { none, dates, frame_dates };

// Gives the x tick labels of `ax` their angle (a chart that calls it sets the angle nowhere else):
// turned by 45 degrees, right-aligned so each ends under its own tick, when the longest of those inside
// the limits is longer than 4 characters or they would run together side by side; when they would run
// together even turned, only every second (third, ...) one is drawn. Labels that stand side by side
// lean as `lean` says.
void fit_x_tick_labels(py::handle ax, TickLean lean = TickLean::none);

// for spine in ax.spines.values(): spine.set_visible(False)
void hide_spines(py::handle ax);

// plt.gcf().savefig(path, format="png", **options), written at zlib's fastest level.
void savefig_png(py::handle path, py::dict options);

// plt.tight_layout(), then savefig_png(path, options); in a report run the worker that saves the
// figure lays it out first.
void lay_out_and_save_png(py::handle path, py::dict options);

// savefig_png(path, {dpi: 300}).
void save_png(py::handle path);

// savefig_png(path, {dpi: dpi, bbox_inches: "tight"}).
void save_png_tight(py::handle path, int dpi);

// Closes its figure when destroyed: the clean-up step of a chart, run after a normal end and after an
// error alike. Holding None closes nothing.
class FigureCloser {
  public:
    explicit FigureCloser(py::object fig) : fig_(std::move(fig)) {}
    FigureCloser(const FigureCloser&) = delete;
    FigureCloser& operator=(const FigureCloser&) = delete;
    ~FigureCloser();

  private:
    py::object fig_;
};

// `with plt.rc_context({"text.parse_math": False}): return body()`: texts created in `body` are drawn
// as they are, never as math text. Category values become tick labels unchanged, and a "$" in them
// would otherwise be parsed (and a lone or unbalanced one make matplotlib fail).
template <typename Body>
auto plain_text(Body&& body) {
    return vellix::with(plt().attr("rc_context")(py::dict("text.parse_math"_a = false)),
                        [&](py::object) { return body(); });
}

// Length of the longest text among an axis' tick labels; 0 when there are none.
std::size_t max_tick_label_len(py::handle tick_labels);

}  // namespace kestrin
