// orvo_vellix.utils.predictions: population stability index, prediction statistics per quantile and
// quantile response rates of one model's predictions over several datasets.
//
// Binning convention shared by the three statistics and both data sources: bins follow ascending
// edges, bin b holds e(b) <= v < e(b + 1), and the outer bins are open, so every present value lands
// in a bin (values below the lowest edge in the first, values at or above the highest edge in the
// last). Missing values land nowhere. Local data are binned by the native kernels; cluster data are
// binned on the cluster, and only per-bin totals travel. Merging two adjacent bins adds their totals,
// which is exactly what binning again without the edge between them would count.
#include "vellix/py.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>

#include "vellix/arrays.hpp"
#include "vellix/cluster.hpp"
#include "vellix/kernels/kernels.hpp"
#include "vellix/package/chart_saves.hpp"
#include "vellix/template_access.hpp"

namespace predictions {

namespace kernels = vellix::kernels;

// Stands for the open outer bounds of the first and last bin, and is also the score of a complete
// shift in psi_score.
constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN compares unequal even to itself, so code that meets it has to test with std::isnan or
// std::isfinite, not with ==.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The dataset under this key is the reference of the stability index and the first choice of
// reference_predictions for bin edges; psi_init and reference_predictions look it up by this exact
// text.
constexpr const char* TRAIN_DATASET_KEY = "Train";
constexpr const char* VALIDATION_DATASET_KEY = "Validation";
constexpr const char* TEST_DATASET_KEY = "Test";

// The placeholder takes the output path of the chart, filled in by draw_chart.
constexpr const char* kChartFailed = "Failed to draw the chart {}";

using vellix::pandas;

using vellix::ordered_dict;

// ---------------------------------------------------------------------------------------------------
// Bin edges

// A bin-edge series read into C++: its values in series order and its index labels.
struct Edges {
    // Ascending for the stability index and the prediction statistics, descending for the response
    // rates; nothing here records which, so each user has to know the order it works in.
    std::vector<double> values;
    // Parallel to values: labels[i] belongs to values[i]. They stay Python objects so that they
    // return to the tables with their own type.
    std::vector<py::object> labels;

    // m + 1 edges enclose m bins. The test for empty keeps the unsigned subtraction from wrapping
    // around to a huge number.
    std::size_t bins() const { return values.empty() ? 0 : values.size() - 1; }
};

// Throws a ValueError for fewer than two edges, so code that holds the result may rely on bins()
// >= 1 and on front() and back() existing.
Edges read_edges(py::handle series) {
    Edges edges;
    vellix::Float64Array values = vellix::as_float64(series);
    std::span<const double> view = vellix::span_of(values);
    // One bin needs two edges; fewer leave nothing to count in.
    if (view.size() < 2)
        vellix::raise<vellix::ValueError>("Bin edges must hold at least two values, got {}", view.size());
    // Copied out of the numpy array, because the span is valid just as long as the local array
    // `values`, while the edges are used after this function returns.
    edges.values.assign(view.begin(), view.end());
    for (py::handle label : series.attr("index"))
        edges.labels.push_back(py::reinterpret_borrow<py::object>(label));
    return edges;
}

// The same edges with the outermost ones opened to -inf and +inf, for binning on the cluster with
// numpy's digitize numbering: bins 1 .. m then hold everything but +inf itself.
py::object open_edges(const std::vector<double>& ascending) {
    // Works on a copy, so the caller's edges keep their finite ends. For example {0.1, 0.4, 0.9}
    // becomes {-inf, 0.4, +inf}: 0.05 then gets number 1 and 0.95 gets number 2, where the closed
    // edges would have given 0 and 3.
    std::vector<double> values = ascending;
    values.front() = -kInf;
    values.back() = kInf;
    return pandas("Series")(vellix::to_array(values));
}

// Bin (0-based, ascending) of a digitize number 0 .. m + 1 against m + 1 ascending edges.
std::size_t bin_of_digitized(double number, std::size_t bins) {
    // Numbers 0 and m + 1 fall outside the edges and belong to the open outer bins. With 4 bins, 0
    // and 1 both give bin 0, while 4 and 5 both give bin 3. NaN would pass through the clamp
    // unchanged and has no integer value, so callers must remove missing numbers first.
    const double clamped = std::clamp(number, 1.0, static_cast<double>(bins));
    return static_cast<std::size_t>(clamped) - 1;
}

// Position i of the mask stands for the bin between the edges i and i + 1, so the edge at the
// position of the first false entry is dropped. That is the lower edge of the bin when the edges
// ascend and the upper edge when they descend. With no false entry nothing is dropped.
py::object remove_first_invalid_bin(py::object tbl, py::object valid_mask, py::object min_val,
                                    py::object max_val) {
    // Holds at most one label, since the loop stops at the first false entry. Callers compute a
    // new mask after each removal because a merge can make other bins valid as well.
    py::object labels_to_drop = py::list();
    std::size_t position = 0;
    for (py::handle ok : py::iter(valid_mask)) {
        if (!vellix::truthy(ok)) {
            // The series is cut by label, not by position, so the index must have unique labels
            // for just one edge to go.
            labels_to_drop.attr("append")(tbl.attr("index")[py::int_(position)]);
            break;
        }
        ++position;
    }
    // new = tbl.drop(labels); new[new == new.max()] = max_val; new[new == new.min()] = min_val
    py::object repaired = tbl.attr("drop")(labels_to_drop);
    // Puts the outer edges back after one of them was dropped. For edges 0.1, 0.4, 0.9 and an
    // invalid first bin, 0.1 goes, 0.4 is then the smallest and becomes 0.1 again, which leaves
    // one bin from 0.1 to 0.9. When an inner edge went, both replacements change nothing as long
    // as min_val and max_val are the current ends.
    repaired = repaired.attr("mask")(repaired.attr("eq")(repaired.attr("max")()), max_val);
    repaired = repaired.attr("mask")(repaired.attr("eq")(repaired.attr("min")()), min_val);
    return repaired;
}

// Calls `remove_first_invalid_bin` as bound on the module with a mask of one entry per bin.
py::object repair_edges(py::object edges, const std::vector<bool>& valid, double min_val, double max_val) {
    // The entries of std::vector<bool> are proxy objects, so each one is read as a bool and turned
    // into a Python bool before it enters the list.
    py::list mask;
    for (bool ok : valid) mask.append(py::bool_(ok));
    return vellix::late(vellix::modules::predictions, "remove_first_invalid_bin")(
        edges, pandas("Series")(mask, "dtype"_a = "bool"), min_val, max_val);
}

// Position of the first false entry, if any.
std::optional<std::size_t> first_invalid(const std::vector<bool>& valid) {
    // Merging starts from the lowest position, so the result of repeated merges is determined by
    // the order of the edges. The same rule is used by remove_first_invalid_bin, and the two must
    // agree: one picks the totals to merge, the other the edge to remove.
    for (std::size_t i = 0; i < valid.size(); ++i)
        if (!valid[i]) return i;
    return std::nullopt;
}

// Insists on exactly one column because the cluster statistics name their result columns after it;
// a frame without columns is refused too.
void check_single_column(py::handle frame) {
    const std::size_t count = py::len(frame.attr("columns"));
    if (count != 1) vellix::raise<vellix::AssertionError>("Too many prediction columns: {}", count);
}

// ---------------------------------------------------------------------------------------------------
// Population stability index

std::vector<std::int64_t> local_counts(py::handle values, const Edges& edges) {
    // Declared before the GIL release below, and therefore destroyed after it: the array keeps the
    // counted memory alive and gives up its reference when the GIL is held again.
    vellix::Float64Array array = vellix::as_float64(values);
    std::span<const double> x = vellix::span_of(array);
    // The kernel reads just the raw span and the C++ edges, so other Python threads may run
    // meanwhile. No Python object may be touched until this goes out of scope.
    py::gil_scoped_release release;
    return kernels::count_per_bin(x, edges.values);
}

// Turns the table of bin numbers and counts from the cluster into one count per bin, in the form
// that local_counts delivers. The edges go out with their finite ends here, so the numbers 0 and m
// + 1 can come back for values beyond them.
std::vector<std::int64_t> cluster_counts(py::handle frame, py::handle bins, const Edges& edges,
                                         py::handle orvo) {
    // PopulationStabilityIndex.orvo_probability_bins(frame, bins, orvo)
    py::object table = vellix::late(vellix::modules::predictions, "PopulationStabilityIndex")
                           .attr("orvo_probability_bins")(frame, bins, orvo);
    // Starts from zero because a bin without rows has no line in the grouped table and must still
    // take its place in the result.
    std::vector<std::int64_t> counts(edges.bins(), 0);
    // The bin numbers are the index of the table, so its first column holds the counts.
    py::object column = table.attr("iloc")[py::make_tuple(vellix::whole(), 0)];
    const auto numbers =
        py::cast<std::vector<double>>(table.attr("index").attr("to_numpy")("dtype"_a = "float64"));
    const auto values = py::cast<std::vector<double>>(column.attr("to_numpy")("dtype"_a = "float64"));
    // Adds instead of assigning, since two numbers can share a bin: with 2 rows under number 0 and
    // 5 rows under number 1, bin 0 ends with 7. The counts arrive as floating point and are
    // rounded back to whole numbers.
    for (std::size_t i = 0; i < numbers.size(); ++i)
        if (!std::isnan(numbers[i]))
            counts[bin_of_digitized(numbers[i], edges.bins())] += std::llround(values[i]);
    return counts;
}

// A client of None means local data. Both branches return ascending bins with one entry each, so
// psi_table and the merging in psi need not know where the data live.
std::vector<std::int64_t> bin_counts(py::handle values, py::handle bins, const Edges& edges,
                                     py::handle orvo) {
    if (orvo.is_none()) return local_counts(values, edges);
    return cluster_counts(values, bins, edges, orvo);
}

// Sum of the contributions. A bin empty in both datasets adds nothing; any other bin whose
// contribution is not finite means the compared data lie where the training data have none (or the
// reverse): a complete shift, +inf. A dataset without a single value has no distribution to compare:
// NaN, not a shift.
double psi_score(const std::vector<double>& tst, const std::vector<double>& trn,
                 const std::vector<double>& psi) {
    // Fractions are NaN just when their dataset has a total of zero. This has to be tested before
    // the loop below, whose test for finite contributions would otherwise report such a dataset as
    // +inf.
    for (std::size_t i = 0; i < psi.size(); ++i)
        if (std::isnan(tst[i]) || std::isnan(trn[i])) return kNaN;
    double score = 0;
    for (std::size_t i = 0; i < psi.size(); ++i) {
        // With both fractions zero the contribution is 0 * ln(0 / 0), which is NaN, so it must be
        // passed over before the test for finite values.
        if (tst[i] == 0 && trn[i] == 0) continue;
        // One fraction is zero here and the other is not. Both directions give +inf: (0 - 0.2) *
        // ln(0) is a negative number times -inf, and (0.2 - 0) * ln(0.2 / 0) a positive one times
        // +inf.
        if (!std::isfinite(psi[i])) return kInf;
        score += psi[i];
    }
    return score;
}

// Share of each bin in its dataset: counts {2, 6} give {0.25, 0.75}. A total of zero gives 0.0 /
// 0.0 = NaN in each bin, which is the sign psi_score looks for.
std::vector<double> fractions(const std::vector<std::int64_t>& counts) {
    std::int64_t total = 0;
    for (auto c : counts) total += c;
    std::vector<double> out(counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i)
        out[i] = static_cast<double>(counts[i]) / static_cast<double>(total);
    return out;
}

// The PSI table of fixed bins (row labels 1 .. m) and its score.
std::pair<py::object, double> psi_table(const std::vector<std::int64_t>& test,
                                        const std::vector<std::int64_t>& train, const Edges& edges,
                                        py::handle divisor = py::none()) {
    // Both count vectors must have this length; bin i reads the edges i and i + 1, so the edges
    // have to ascend here.
    const std::size_t m = edges.bins();
    const std::vector<double> tst = fractions(test), trn = fractions(train);
    std::vector<double> upper(m), diff(m), ratio_log(m), psi(m);
    py::list quantile;
    for (std::size_t i = 0; i < m; ++i) {
        // "Quantile": the upper edge's label, divided by the number of bins asked for when given
        py::object label = edges.labels[i + 1];
        quantile.append(divisor.is_none() ? label : label.attr("__truediv__")(divisor));
        // The last bin is open above, so its highest edge is not a bound that values respect; +inf
        // is shown in its place.
        upper[i] = i + 1 == m ? kInf : edges.values[i + 1];
        diff[i] = tst[i] - trn[i];
        // Not guarded against zero: the resulting infinity or NaN marks the bin as invalid for psi
        // and is sorted out by psi_score.
        ratio_log[i] = std::log(tst[i] / trn[i]);
        // Difference and logarithm have the same sign, so a finite contribution is not negative.
        // For example 0.3 against 0.2 gives 0.1 * ln(1.5), about 0.0405.
        psi[i] = diff[i] * ratio_log[i];
    }
    py::dict columns;
    columns["Quantile"] = quantile;
    columns["Upper Bound"] = vellix::to_array(upper);
    columns["Test Count"] = vellix::to_array(test);
    columns["Test Fraction (Tst)"] = vellix::to_array(tst);
    columns["Train Count"] = vellix::to_array(train);
    columns["Train Fraction (Trn)"] = vellix::to_array(trn);
    columns["Tst - Trn"] = vellix::to_array(diff);
    columns["ln(Tst / Trn)"] = vellix::to_array(ratio_log);
    columns["PSI"] = vellix::to_array(psi);
    // Rows are numbered from 1 to m, hence the m + 1 as the exclusive end of the range.
    py::object index = vellix::builtin("range")(1, m + 1);
    py::object table = pandas("DataFrame")(columns, "index"_a = index);
    return {table, psi_score(tst, trn, psi)};
}

// Works in three steps: missing values are dropped, values are replaced by bin numbers, and the
// rows per number are counted. Just the small table of counts is brought into a local data frame.
py::object orvo_probability_bins(py::object probability_frame, py::object bins, py::object orvo) {
    return vellix::on_cluster(orvo, [&](vellix::ClusterFrames& frames) {
        // Must come before the binning, so that missing values cannot turn up as rows in the table
        // of counts.
        py::object present = frames.keep(probability_frame.attr("na_omit")());
        py::object binned =
            frames.keep(vellix::late(vellix::modules::predictions, "bin_orvo_frame")(present, bins, orvo));
        py::object table = frames.keep(binned.attr("table")());
        // The name is read from the frame passed in and then looked up in the table of counts, so
        // the binned frame has to keep the name of its source column.
        py::object name = py::list(probability_frame.attr("columns"))[0];
        py::object counts = table.attr("as_data_frame")();
        // counts.set_index(name).sort_index()
        return counts.attr("set_index")(name).attr("sort_index")();
    });
}

// Unlike psi, this never merges bins: the edges are given, so bins without a finite contribution
// remain in the table, and the score then follows the rules of psi_score.
py::object psi_for_bins(py::object train_probability, py::object test_probability, py::object bins,
                        py::object orvo) {
    const Edges edges = read_edges(bins);
    // Test counts come first for psi_table, although the training data come first in this
    // signature. The formula gives the same score either way round, but the columns would be
    // swapped. Without a divisor the labels of the edges are shown as they are.
    auto [table, score] = psi_table(bin_counts(test_probability, bins, edges, orvo),
                                    bin_counts(train_probability, bins, edges, orvo), edges);
    return py::make_tuple(table, score);
}

// Bins both datasets once over quantile edges of the training data, then repeats: build the table,
// find the first bin without a finite contribution, and merge it into its neighbour. Each round
// removes one bin, so the loop ends.
py::object psi(py::object train_probability, py::object test_probability, py::object n_bins, py::object orvo,
               py::object bin_type) {
    // get_bins(train_probability, n_bins, bin_type, orvo=orvo)
    py::object bins = vellix::late(vellix::modules::predictions, "get_bins")(train_probability, n_bins,
                                                                             bin_type, "orvo"_a = orvo);
    Edges edges = read_edges(bins);
    // Taken once, from the first edges, so that repeated repairs restore the same outer edges
    // however many bins have merged.
    const double min_val = *std::min_element(edges.values.begin(), edges.values.end());
    const double max_val = *std::max_element(edges.values.begin(), edges.values.end());
    std::vector<std::int64_t> test = bin_counts(test_probability, bins, edges, orvo);
    std::vector<std::int64_t> train = bin_counts(train_probability, bins, edges, orvo);
    while (true) {
        // Divides by the number of bins asked for, not by the number now left, so that the
        // quantiles shown do not shift as bins merge.
        auto [table, score] = psi_table(test, train, edges, n_bins);
        // Reads the contributions back from the finished table, so the validity test sees the
        // numbers that are shown.
        py::array_t<double> contributions = table["PSI"].attr("to_numpy")();
        std::vector<bool> valid;
        for (py::ssize_t i = 0; i < contributions.size(); ++i)
            valid.push_back(std::isfinite(contributions.at(i)));
        const auto p = first_invalid(valid);
        if (!p) return py::make_tuple(table, score);
        // Two bins are the fewest that still compare anything; a shift that survives them is complete.
        // A bin that neither dataset reaches merges away down to the last bin.
        const bool unreached = test[*p] == 0 && train[*p] == 0;
        if (edges.bins() <= 1 || (edges.bins() <= 2 && !unreached)) return py::make_tuple(table, score);
        // The bin's lower edge goes: it joins the bin below (the first bin joins the second).
        bins = repair_edges(bins, valid, min_val, max_val);
        // Read again after the repair, because psi_table takes the bounds and labels from `edges`,
        // and its number of bins has to equal the length of the merged counts.
        edges = read_edges(bins);
        // Matches what the repair did to the edges. Without edge p the bins p - 1 and p are one.
        // When p is 0, the old second edge became the minimum, so bins 0 and 1 are one.
        const std::size_t into = *p == 0 ? 1 : *p - 1;
        // The totals are added before anything is erased, because `into` counts in the old
        // numbering. For p = 0, test {0, 5, 5} and training {4, 3, 3} become {5, 5} and {7, 3}.
        test[into] += test[*p];
        train[into] += train[*p];
        test.erase(test.begin() + static_cast<std::ptrdiff_t>(*p));
        train.erase(train.begin() + static_cast<std::ptrdiff_t>(*p));
    }
}

// ---------------------------------------------------------------------------------------------------
// Prediction statistics per quantile

// Statistics table from per-bin rows: "Quantile" (bin / m), "min", "max", "mean", "median", "lower".
struct StatRow {
    // 0-based and ascending. It is stored because empty bins have no row, so the position in the
    // list does not tell the bin.
    std::size_t bin;
    // Kept in this order, which both callers rely on when they fill the struct by position.
    double min, max, mean, median;
};

// Shared by the local and the cluster path, so both show the same columns. The rows appear in the
// order given, and an empty list gives a table with the headings alone.
py::object stats_table(const std::vector<StatRow>& rows, const Edges& edges) {
    const std::size_t m = edges.bins();
    std::vector<double> quantile, mins, maxs, means, medians, lower;
    for (const StatRow& r : rows) {
        // Divides by the number of bins between the edges, not by the number of rows, so a missing
        // bin leaves a gap: bin 2 of 10 shows 0.3 even when bin 1 is absent.
        quantile.push_back(static_cast<double>(r.bin + 1) / static_cast<double>(m));
        mins.push_back(r.min);
        maxs.push_back(r.max);
        means.push_back(r.mean);
        medians.push_back(r.median);
        // The first bin is open below.
        lower.push_back(r.bin == 0 ? -kInf : edges.values[r.bin]);
    }
    py::dict columns;
    columns["Quantile"] = vellix::to_array(quantile);
    columns["min"] = vellix::to_array(mins);
    columns["max"] = vellix::to_array(maxs);
    columns["mean"] = vellix::to_array(means);
    columns["median"] = vellix::to_array(medians);
    columns["lower"] = vellix::to_array(lower);
    return pandas("DataFrame")(columns);
}

// The edges come from the same values that are summarized, so each dataset gets its own quantile
// bins and the rows of two datasets with the same quantile may have different bounds.
py::object compute_prediction_stats_pandas(py::object probability, py::object n_bins) {
    const Edges edges =
        read_edges(vellix::late(vellix::modules::predictions, "get_bins")(probability, n_bins));
    vellix::Float64Array array = vellix::as_float64(probability);
    std::span<const double> x = vellix::span_of(array);
    std::vector<kernels::BinSummary> summary;
    {
        // The inner block ends the release before the rows are turned into a table, which needs
        // the GIL. The result is declared outside so that it survives the block.
        py::gil_scoped_release release;
        summary = kernels::summarize_per_bin(x, edges.values);
    }
    std::vector<StatRow> rows;
    // A bin without values has no minimum, mean or median to show. The index b goes into the row
    // so that the quantile stays right after the gap.
    for (std::size_t b = 0; b < summary.size(); ++b)
        if (summary[b].count > 0)
            rows.push_back({b, summary[b].min, summary[b].max, summary[b].mean, summary[b].median});
    return stats_table(rows, edges);
}

// Delivers the rows of the local path from a frame grouped on the cluster: each row gets its bin
// number beside it, the rows are grouped by that number, and the four statistics are brought back
// as one small data frame.
py::object compute_prediction_stats_orvo(py::object probability, py::object n_bins, py::object orvo) {
    check_single_column(probability);
    // The aggregated columns are named after this one, such as "min_" followed by the target, and
    // are read back by that name further down.
    const std::string target = py::str(py::list(probability.attr("columns"))[0]);
    const Edges edges = read_edges(
        vellix::late(vellix::modules::predictions, "get_bins")(probability, n_bins, "orvo"_a = orvo));
    py::object grouped = vellix::on_cluster(orvo, [&](vellix::ClusterFrames& frames) {
        // Opened edges keep values at or beyond the outer edges inside the outer bins. Otherwise
        // they would form groups of their own, and since a minimum or median cannot be combined
        // the way counts can, two rows would end up with the same bin.
        py::object binned = frames.keep(vellix::late(vellix::modules::predictions, "bin_orvo_frame")(
            probability, open_edges(edges.values), orvo));
        // A fixed name is needed for the grouping below and keeps the bin column apart from the
        // prediction column it is joined to.
        binned.attr("columns") = py::list(py::make_tuple("bin"));
        frames.note(binned);
        py::object joined = frames.keep(probability.attr("cbind")(binned));
        // Removes rows without a prediction after the join, while values and bin numbers still
        // stand side by side in the same row.
        py::object present = frames.keep(joined.attr("na_omit")());
        // present.group_by("bin").min().max().mean().median().get_frame()
        py::object stats = present.attr("group_by")("bin");
        stats = stats.attr("min")().attr("max")().attr("mean")().attr("median")();
        py::object frame = frames.keep(stats.attr("get_frame")());
        return frame.attr("as_data_frame")();
    });
    // Builds the name of the aggregated column, for instance "mean_p" for a target "p", and reads
    // it as float64 whatever type the frame has.
    auto column = [&](const char* stat) {
        py::object name = vellix::format("{}_{}", stat, target);
        return py::cast<std::vector<double>>(grouped[name].attr("to_numpy")("dtype"_a = "float64"));
    };
    const auto bins = py::cast<std::vector<double>>(grouped["bin"].attr("to_numpy")("dtype"_a = "float64"));
    const auto mins = column("min"), maxs = column("max"), means = column("mean"), medians = column("median");
    std::vector<StatRow> rows;
    // Just bins with rows form a group, so empty bins are absent here as in the local path. The
    // five vectors come from the same frame and therefore share the index i.
    for (std::size_t i = 0; i < bins.size(); ++i)
        rows.push_back({bin_of_digitized(bins[i], edges.bins()), mins[i], maxs[i], means[i], medians[i]});
    return stats_table(rows, edges);
}

// Both variants are called through self instead of directly, so an override in a Python subclass
// takes effect.
py::object compute_prediction_stats(py::object self, py::object probability, py::object n_bins) {
    py::object orvo = self.attr("orvo");
    if (orvo.is_none()) return self.attr("compute_prediction_stats_pandas")(probability, n_bins);
    return self.attr("compute_prediction_stats_orvo")(probability, n_bins, orvo);
}

// The number of bins a template entry was given: a whole number from 1 to template_access::kMostBins,
// else a ValueError naming `n_bins`.
py::object bins_from_template(py::handle n_bins) {
    return vellix::template_access::count_argument(n_bins, "n_bins", vellix::template_access::kMostBins);
}

// Keeps the column "lower" and the original headings, which get_prediction_stats removes and
// changes. The result follows the order of the predictions.
py::object get_tables(py::object self, py::object n_bins) {
    n_bins = bins_from_template(n_bins);
    py::object result = ordered_dict();
    for (py::handle item : self.attr("predictions").attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object table = self.attr("compute_prediction_stats")(pair[1], n_bins);
        result[pair[0]] =
            vellix::late(vellix::modules::predictions, "format_table")(table, self.attr("config"));
    }
    return result;
}

py::object join_images_dir(py::object config, py::object file_name) {
    // os.path.join(config.images_dir, file_name)
    return vellix::os_path("join")(config.attr("images_dir"), file_name);
}

// Draws the chart `chart` of the chart module with `args` into `path`, the last of them. A chart that
// fails is reported to the statistic's logger (raised again under hard_asserts) and leaves no file: its
// image shows the missing picture, and the table and the other charts are shown all the same.
void draw_chart(py::object self, const char* chart, py::object path, py::tuple args) {
    // Classes that do not set a logger, such as the prediction statistics, yield None here instead
    // of an AttributeError.
    py::object logger = py::getattr(self, "_logger", py::none());
    // The chart function is looked up by name inside the callback, so a failure of the lookup as
    // well as of the drawing itself happens under the control of the shared helper.
    vellix::draw_chart(
        self.attr("config"), vellix::format(kChartFailed, path), path,
        [&] { vellix::late(vellix::modules::predictions, chart)(*args); }, vellix::FailureRecord{logger});
}

// Returns an image entry whether or not the drawing succeeded. `stats` is expected with "Quantile"
// as its index, as get_prediction_stats passes it.
py::object get_plot(py::object self, py::object stats, py::object split) {
    py::object config = self.attr("config");
    // The split name passes through custom_strip before it becomes part of the file name. Two
    // splits with the same stripped name would share one file.
    py::object file_name = vellix::format("{}_prediction_stats_plot.png",
                                          vellix::late(vellix::modules::predictions, "custom_strip")(split));
    py::object output_path = join_images_dir(config, file_name);
    draw_chart(self, "plot_prediction_stats", output_path, py::make_tuple(stats, output_path));
    return vellix::late(vellix::modules::predictions, "image_path_to_template_var")(output_path, config,
                                                                                    "width"_a = 140);
}

py::object get_prediction_stats(py::object self, py::object n_bins) {
    n_bins = bins_from_template(n_bins);
    py::object config = self.attr("config");
    py::object result = ordered_dict();
    for (py::handle item : self.attr("predictions").attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object table = self.attr("compute_prediction_stats")(pair[1], n_bins);
        // The lower edge is of use in get_tables but is kept out of both the chart and the table
        // here.
        table = table.attr("drop")("columns"_a = "lower");
        // Drawn before the headings are changed, because the chart gets its index by the name
        // "Quantile". set_index returns a new frame, so `table` still has that column afterwards.
        py::object plot = self.attr("_get_plot")(table.attr("set_index")("Quantile"), pair[0]);
        // Changes the headings to lower case, so the template's table shows "quantile" where
        // get_tables shows "Quantile".
        py::list lowered;
        for (py::handle name : table.attr("columns")) lowered.append(py::str(name).attr("lower")());
        table.attr("columns") = lowered;
        py::dict entry;
        entry["plot"] = plot;
        entry["table"] = vellix::late(vellix::modules::predictions, "format_table")(table, config);
        result[pair[0]] = entry;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Quantile response rates
//
// The edges run from the highest prediction down: bin d (0-based) lies between the edges at positions
// d and d + 1 and carries the label of its upper edge, position d.

// The name under which a split is shown: the text before the first ".", after the last "Dataset ".
std::string split_key(const std::string& name) {
    // Without a dot find returns npos, and substr then takes the whole name. "Dataset Holdout.csv"
    // is first cut to "Dataset Holdout" and then to "Holdout" below.
    std::string key = name.substr(0, name.find('.'));
    const std::string marker = "Dataset ";
    const auto at = key.rfind(marker);
    if (at != std::string::npos) key = key.substr(at + marker.size());
    return key;
}

// Keys of all splits, in order. A key that another split already shows falls back to the split's
// full name (numbered when even that is taken), so no split hides another.
std::vector<std::string> split_keys(const std::vector<std::string>& names) {
    // Collects the keys handed out so far. The first split with a short name gets it, so the
    // outcome depends on the order of the splits.
    std::set<std::string> used;
    std::vector<std::string> keys;
    for (const std::string& name : names) {
        std::string key = split_key(name);
        // For "x.1" and "x.2" the short key is "x" both times: the first keeps it, and the second
        // is shown as "x.2".
        if (used.count(key)) key = name;
        const std::string base = key;
        // Counts up until the key is free. For "Train.a" followed by "Train", the second finds
        // both its short and its full name taken and becomes "Train (2)".
        for (int n = 2; used.count(key); ++n) key = base + " (" + std::to_string(n) + ")";
        used.insert(key);
        keys.push_back(key);
    }
    return keys;
}

// Ascending copy of the (descending) edge values.
std::vector<double> ascending(const Edges& edges) {
    // Reverse iterators do not convert to double, so the braces select the constructor that copies
    // a range, not the one that takes a list of elements. The labels are not carried over.
    return {edges.values.rbegin(), edges.values.rend()};
}

// Totals per bin in ascending bin order turned into descending order.
kernels::RateTotals descending(kernels::RateTotals totals) {
    // All three vectors are turned together, so one index keeps meaning the same bin in each. With
    // m bins the ascending bin b becomes d = m - 1 - b.
    std::reverse(totals.count.begin(), totals.count.end());
    std::reverse(totals.label_sum.begin(), totals.label_sum.end());
    std::reverse(totals.pred_sum.begin(), totals.pred_sum.end());
    return totals;
}

// Takes descending edges, bins in ascending order as the kernel expects, and turns the result
// back, so that callers see bin 0 as the one with the highest predictions.
kernels::RateTotals local_rate_totals(py::handle label, py::handle probability, const Edges& edges) {
    vellix::Float64Array labels = vellix::as_float64(label);
    vellix::Float64Array preds = vellix::as_float64(probability);
    // Labels and predictions are paired by position, so different lengths mean that the pairs
    // cannot be trusted to belong together. The test also comes before the kernel reads both
    // spans.
    if (labels.size() != preds.size())
        vellix::raise<vellix::ValueError>("A dataset has {} labels but {} predictions", labels.size(),
                                          preds.size());
    const std::vector<double> up = ascending(edges);
    std::span<const double> y = vellix::span_of(labels), p = vellix::span_of(preds);
    kernels::RateTotals totals;
    {
        py::gil_scoped_release release;
        // The kernel takes the predictions first and the labels second, the reverse of this
        // function's own parameters. Both are spans of double, so the compiler would not notice a
        // swap.
        totals = kernels::rate_totals(p, y, up);
    }
    return descending(std::move(totals));
}

// The cluster counterpart of local_rate_totals: same edges in, same descending totals out. Rows
// are grouped by bin number on the cluster, and one row of sums per bin comes back.
kernels::RateTotals cluster_rate_totals(py::object label, py::object probability, const Edges& edges,
                                        py::object orvo) {
    const std::vector<double> up = ascending(edges);
    py::object grouped = vellix::on_cluster(orvo, [&](vellix::ClusterFrames& frames) {
        py::object binned = frames.keep(
            vellix::late(vellix::modules::predictions, "bin_orvo_frame")(probability, open_edges(up), orvo));
        // The order label, prediction, bin number is fixed here and is what the renaming below
        // relies on.
        py::object joined = frames.keep(label.attr("cbind")(py::list(py::make_tuple(probability, binned))));
        // Drops a row when its label or its prediction is missing, so the count and both sums of a
        // bin cover the same rows.
        py::object present = frames.keep(joined.attr("na_omit")());
        // Fixed names replace those of the data, so the aggregated columns can be read as
        // "sum_label" and "sum_value" for any dataset.
        present.attr("columns") = py::list(py::make_tuple("label", "value", "bin"));
        frames.note(present);
        // present.group_by("bin").sum().count().get_frame()
        py::object totals = present.attr("group_by")("bin").attr("sum")().attr("count")();
        py::object frame = frames.keep(totals.attr("get_frame")());
        return frame.attr("as_data_frame")();
    });
    auto column = [&](const char* name) {
        return py::cast<std::vector<double>>(grouped[name].attr("to_numpy")("dtype"_a = "float64"));
    };
    const auto bins = column("bin"), label_sum = column("sum_label"), pred_sum = column("sum_value"),
               count = column("nrow");
    kernels::RateTotals totals(edges.bins());
    for (std::size_t i = 0; i < bins.size(); ++i) {
        const std::size_t b = bin_of_digitized(bins[i], edges.bins());
        // Accumulates because numbers are clamped to a bin: a prediction of +inf has the number m
        // + 1 even with open edges and must join the rows numbered m.
        totals.count[b] += std::llround(count[i]);
        totals.label_sum[b] += label_sum[i];
        totals.pred_sum[b] += pred_sum[i];
    }
    return descending(std::move(totals));
}

// Chooses the source as bin_counts does for the stability index. Both branches return totals in
// the order of the descending edges.
kernels::RateTotals rate_totals(py::object label, py::object probability, const Edges& edges,
                                py::object orvo) {
    if (orvo.is_none()) return local_rate_totals(label, probability, edges);
    return cluster_rate_totals(label, probability, edges, orvo);
}

// One split's table ("Quantile", "cnt", "sum", "act", "pred", "act odds", "pred odds"), one row per
// bin holding rows, and per bin whether it holds rows with finite log odds of both rates.
struct SplitRates {
    // Has no row for an empty bin, so its row numbers are not bin numbers; the "Quantile" column
    // tells which bin a row belongs to.
    py::object table;
    // Has one entry for each bin, in descending order, and false for an empty one. It can
    // therefore be combined across splits by position, which the tables cannot.
    std::vector<bool> usable;
};

// Turns the totals into rates by one pass over the bins. Since it needs totals alone,
// compute_all_rates can call it again after each merge without going back to the data.
SplitRates rates_table(const kernels::RateTotals& totals, const Edges& edges, py::object logger) {
    py::object log_odds = vellix::late(vellix::modules::predictions, "log_odds");
    py::list quantile;
    std::vector<std::int64_t> cnt;
    std::vector<double> sum, act, pred, act_odds, pred_odds;
    // Starts as false, so that a bin skipped below counts as not usable.
    std::vector<bool> usable(totals.bins(), false);
    bool whole_sums = true;
    for (std::size_t d = 0; d < totals.bins(); ++d) {
        // Avoids a division by zero; the bin gets no row.
        if (totals.count[d] == 0) continue;
        const double n = static_cast<double>(totals.count[d]);
        quantile.append(edges.labels[d]);
        cnt.push_back(totals.count[d]);
        sum.push_back(totals.label_sum[d]);
        // Remains true while each sum is a whole number, as it is for labels of 0 and 1. One
        // fractional sum makes the column floating point for all rows.
        whole_sums = whole_sums && totals.label_sum[d] == std::floor(totals.label_sum[d]);
        // For 8 rows with a label sum of 2 the actual rate is 0.25. A rate of exactly 0 or 1 has
        // no finite log odds and makes the bin unusable.
        act.push_back(totals.label_sum[d] / n);
        pred.push_back(totals.pred_sum[d] / n);
        // Runs in Python for each bin and receives the logger, so the GIL must be held throughout
        // this loop.
        act_odds.push_back(py::cast<double>(log_odds(act.back(), logger)));
        pred_odds.push_back(py::cast<double>(log_odds(pred.back(), logger)));
        usable[d] = std::isfinite(act_odds.back()) && std::isfinite(pred_odds.back());
    }
    py::dict columns;
    // The type is given explicitly so that the column is float64 even when no bin holds rows and
    // the list is empty.
    columns["Quantile"] = pandas("Series")(quantile, "dtype"_a = "float64");
    columns["cnt"] = vellix::to_array(cnt);
    if (whole_sums) {
        // Loses nothing, because this branch is reached just when each sum equals its floor.
        std::vector<std::int64_t> counted(sum.begin(), sum.end());
        columns["sum"] = vellix::to_array(counted);
    } else {
        columns["sum"] = vellix::to_array(sum);
    }
    columns["act"] = vellix::to_array(act);
    columns["pred"] = vellix::to_array(pred);
    columns["act odds"] = vellix::to_array(act_odds);
    columns["pred odds"] = vellix::to_array(pred_odds);
    return {pandas("DataFrame")(columns), usable};
}

// Whether a split's labels hold both classes; a one-class split has no finite response log odds
// anywhere and must not dissolve the bins of the others.
bool has_both_classes(const kernels::RateTotals& totals) {
    std::int64_t n = 0;
    double positives = 0;
    for (std::size_t d = 0; d < totals.bins(); ++d) {
        n += totals.count[d];
        positives += totals.label_sum[d];
    }
    // Assumes labels of 0 and 1, so that the sum counts the ones. With 10 rows, sums of 0 and 10
    // mean a single class and give false, while 3 gives true. A split without rows gives false
    // too.
    return n > 0 && positives > 0 && positives < static_cast<double>(n);
}

// Upper edge of the bin labelled `label`; the top bin is open above.
double bound_of(double label, const Edges& edges) {
    // Stops before the last edge, which is the lowest one and labels no bin. Comparing doubles for
    // equality works because the label looked up was taken from these same edges.
    for (std::size_t i = 0; i + 1 < edges.values.size(); ++i)
        if (py::cast<double>(edges.labels[i]) == label) return i == 0 ? kInf : edges.values[i];
    // Reached when the label is not one of these edges.
    return kNaN;
}

// The combined table and the per-split mapping from the splits' tables (each with "Quantile").
py::object combine_rates(const std::vector<std::string>& keys, const std::vector<py::object>& tables,
                         const Edges& edges) {
    py::object mapping = ordered_dict();
    py::list indexed;
    // The three lists run in parallel: keys[i] names tables[i]. Each heading gets its key in
    // front, for instance "Train act", so that the splits can stand side by side without equal
    // column names.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        py::object table = tables[i].attr("set_index")("Quantile");
        py::list prefixed;
        for (py::handle name : table.attr("columns")) prefixed.append(vellix::format("{} {}", keys[i], name));
        table.attr("columns") = prefixed;
        // The mapping and the list for the join hold the same table object, not copies.
        mapping[py::str(keys[i])] = table;
        indexed.append(table);
    }
    py::object combined;
    // pandas refuses to concatenate an empty list, so the case without splits builds its empty
    // table by itself.
    if (keys.empty()) {
        combined = pandas("DataFrame")("columns"_a = py::make_tuple("Quantile"));
    } else {
        // pd.concat(tables, axis=1, join="outer").sort_index()
        combined = pandas("concat")(indexed, "axis"_a = 1, "join"_a = "outer").attr("sort_index")();
        // Set explicitly, because reset_index uses the name of the index as the heading of the new
        // column, and the loop below reads "Quantile".
        combined.attr("index").attr("name") = "Quantile";
        combined = combined.attr("reset_index")();
    }
    std::vector<double> bound;
    for (py::handle label : combined["Quantile"]) bound.push_back(bound_of(py::cast<double>(label), edges));
    // A new column through assign: pandas takes __setitem__ from C++ for chained assignment.
    combined = combined.attr("assign")("bound"_a = vellix::to_array(bound));
    return py::make_tuple(combined, mapping);
}

py::object response_rates_class() {
    return vellix::late(vellix::modules::predictions, "QuantileResponseRates");
}

// Works over the edges as given: unusable bins are neither merged nor reported to the caller,
// since just the table is returned.
py::object compute_response_rates(py::object label, py::object probability, py::object bins, py::object orvo,
                                  py::object logger) {
    const Edges edges = read_edges(bins);
    return rates_table(rate_totals(label, probability, edges, orvo), edges, logger).table;
}

// Iterating a mapping yields its keys, in the same order as items(). Callers depend on that to
// match names with tables or totals by position.
std::vector<std::string> split_names(py::handle labels) {
    std::vector<std::string> names;
    for (py::handle name : labels) names.push_back(py::str(name));
    return names;
}

// The labels decide which splits appear, and each of them needs an entry in the predictions under
// the same key. All are rated over the same edges, so their rows line up in the combined table.
py::object get_rates(py::object predictions, py::object labels, py::object bins, py::object orvo,
                     py::object logger) {
    const Edges edges = read_edges(bins);
    py::object cls = response_rates_class();
    std::vector<py::object> tables;
    for (py::handle item : labels.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        // Goes through the class attribute, so a replaced or overridden compute_response_rates is
        // used.
        tables.push_back(
            cls.attr("compute_response_rates")(pair[1], predictions[pair[0]], bins, orvo, logger));
    }
    return combine_rates(split_keys(split_names(labels)), tables, edges);
}

py::object valid_bins_mask(py::object tbl) {
    py::list odds;
    for (py::handle name : tbl.attr("columns")) {
        const std::string text = py::str(name);
        // "act odds" of one split's table, "{key} act odds" of the combined one
        for (const char* stat : {"act odds", "pred odds"})
            if (text == stat || text.ends_with(std::string(" ") + stat)) odds.append(name);
    }
    py::module_ np = vellix::numpy();
    // In a combined table a bin that one split does not reach holds NaN there, and its row
    // therefore comes out false. A table without any odds columns gives true for each row, as
    // numpy's all does over nothing.
    py::object values = tbl[odds].attr("to_numpy")("dtype"_a = "float64");
    // np.isfinite(values).all(axis=1)
    py::object finite = np.attr("isfinite")(values).attr("all")("axis"_a = 1);
    return pandas("Series")(finite, "index"_a = tbl.attr("index"), "dtype"_a = "bool");
}

py::object reference_predictions(py::object predictions) {
    // Tried in this order. An entry that is present but None is passed over like a missing one.
    for (const char* key : {TRAIN_DATASET_KEY, VALIDATION_DATASET_KEY, TEST_DATASET_KEY}) {
        if (predictions.contains(key) && !predictions[py::str(key)].is_none())
            return predictions[py::str(key)];
    }
    vellix::raise<vellix::ValueError>(
        "No predictions of the Train, Validation or Test dataset to take bin edges from");
}

// Decreasing edges labelled (k + 1) / (m - 1) from the increasing edges of `get_bins`.
py::object labelled_descending(py::object ascending_edges) {
    const Edges up = read_edges(ascending_edges);
    const std::size_t m = up.values.size();
    std::vector<double> values(up.values.rbegin(), up.values.rend()), labels(m);
    // Five edges get the labels 0.25, 0.5, 0.75, 1.0 and 1.25. The four bins carry the first four,
    // so 0.25 is the quarter with the highest predictions; the last label belongs to the lowest
    // edge and is not shown. The divisor is at least 1, because read_edges demands two edges.
    for (std::size_t k = 0; k < m; ++k) labels[k] = static_cast<double>(k + 1) / static_cast<double>(m - 1);
    return pandas("Series")(vellix::to_array(values), "index"_a = vellix::to_array(labels));
}

// Bins each split once over shared edges, then repeats: build all tables, find the first bin that
// some split with both classes cannot use, and merge it in all splits. Rebuilding the tables needs
// just the merged totals.
py::object compute_all_rates(py::object predictions, py::object labels, py::object n_bins, py::object orvo,
                             py::object logger) {
    py::object reference = reference_predictions(predictions);
    // The edges come from one reference dataset and serve for all splits, so a quantile means the
    // same range of predictions everywhere, but not the same share of rows in the other splits.
    py::object bins = labelled_descending(
        vellix::late(vellix::modules::predictions, "get_bins")(reference, n_bins, "orvo"_a = orvo));
    Edges edges = read_edges(bins);
    const double min_val = *std::min_element(edges.values.begin(), edges.values.end());
    const double max_val = *std::max_element(edges.values.begin(), edges.values.end());

    // Computed once and in the order of the labels, which is also the order of `totals` and
    // `tables`; combine_rates pairs them by index.
    const std::vector<std::string> keys = split_keys(split_names(labels));
    std::vector<kernels::RateTotals> totals;
    for (py::handle item : labels.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        totals.push_back(rate_totals(pair[1], predictions[pair[0]], edges, orvo));
    }
    while (true) {
        std::vector<py::object> tables;
        // Begins as all true and is narrowed by one split after another, so a bin stays valid just
        // when each split with both classes can use it.
        std::vector<bool> valid(edges.bins(), true);
        for (const kernels::RateTotals& split : totals) {
            SplitRates rates = rates_table(split, edges, logger);
            // Stored before the test for both classes, so a split with one class is still shown
            // although it has no say in the merging.
            tables.push_back(rates.table);
            if (!has_both_classes(split)) continue;
            for (std::size_t d = 0; d < valid.size(); ++d) valid[d] = valid[d] && rates.usable[d];
        }
        const auto p = first_invalid(valid);
        // Ends with valid bins throughout or with a single bin, whatever its odds. This goes one
        // step further than psi, which can stop at two bins.
        if (!p || edges.values.size() <= 2) return combine_rates(keys, tables, edges);
        // The bin's upper edge goes: it joins the bin above (the top bin joins the one below).
        bins = repair_edges(bins, valid, min_val, max_val);
        edges = read_edges(bins);
        const std::size_t into = *p == 0 ? 1 : *p - 1;
        // The same pair is merged in each split, including those that could use the bin, so that
        // all totals keep matching the shared edges.
        for (kernels::RateTotals& split : totals) split.merge(*p, into);
    }
}

// Finds the splits from the headings alone, so it needs the "{key} cnt" pattern that combine_rates
// produces. The log odds are left out.
py::object subset_table(py::object df) {
    std::vector<std::string> names;
    for (py::handle name : df.attr("columns")) names.push_back(py::str(name));
    py::list keep;
    keep.append("Quantile");
    keep.append("bound");
    for (const std::string& name : names) {
        if (!name.ends_with(" cnt")) continue;
        // Cuts the 4 characters of " cnt", which leaves the key: "Train cnt" becomes "Train".
        const std::string key = name.substr(0, name.size() - 4);
        for (const char* stat : {"cnt", "sum", "act", "pred"}) {
            const std::string column = key + " " + stat;
            if (std::find(names.begin(), names.end(), column) != names.end()) keep.append(column);
        }
    }
    // A copy, so later changes to the result do not reach the combined table.
    return df[keep].attr("copy")();
}

// `stats` has to be the combined table with "Quantile" as its index, and `splits` the shown keys
// that prefix its headings. The result is a dict to which get_response_rates adds the table.
py::object get_plots(py::object self, py::object stats, py::object splits) {
    py::object config = self.attr("config");
    auto image = [&](py::object path) {
        return vellix::late(vellix::modules::predictions, "image_path_to_template_var")(path, config,
                                                                                        "width"_a = 130);
    };
    py::list act_columns, shown;
    for (py::handle key : splits) {
        // Columns and names are collected in the same pass, so that the renaming below can go by
        // position.
        act_columns.append(vellix::format("{} act", key));
        shown.append(key);
    }
    // Copied before the headings are replaced by the bare split names, because `stats` is still
    // needed with its full headings for the two charts that follow.
    py::object rates = stats[act_columns].attr("copy")();
    rates.attr("columns") = shown;

    py::dict result;
    py::object path = join_images_dir(config, py::str("response_rates_plot.png"));
    draw_chart(self, "plot_quantile_response_rates", path, py::make_tuple(rates, path));
    result["response_rate_plot"] = image(path);
    path = join_images_dir(config, py::str("actual_vs_pred_prob.png"));
    // The path must come last in the arguments, as draw_chart requires.
    draw_chart(self, "plot_actual_vs_predicted_prob", path, py::make_tuple(stats, splits, path));
    result["act_vs_pred_prob"] = image(path);
    path = join_images_dir(config, py::str("actual_vs_pred_odds.png"));
    draw_chart(self, "plot_actual_vs_predicted_log_odds", path, py::make_tuple(stats, splits, path));
    result["act_vs_pred_odds"] = image(path);
    return result;
}

py::object get_response_rates(py::object self, py::object n_bins) {
    n_bins = bins_from_template(n_bins);
    // Calls the static method with the state of the instance; the pair that comes back is the
    // combined table and the mapping by shown name.
    py::tuple rates = self.attr("compute_all_rates")(self.attr("predictions"), self.attr("labels"), n_bins,
                                                     self.attr("orvo"), self.attr("_logger"));
    py::object combined = rates[0];
    py::object table = self.attr("_subset_table")(combined);
    // The keys of the mapping, not those of the labels, because the headings of the combined table
    // are built from the shown names.
    py::list splits(rates[1].attr("keys")());
    // set_index returns a new frame, so `combined` and the table cut from it keep "Quantile" as a
    // column.
    py::object result = self.attr("_get_plots")(combined.attr("set_index")("Quantile"), splits);
    result["table"] = vellix::late(vellix::modules::predictions, "format_table")(table, self.attr("config"));
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Classes

void base_init(py::object self, py::object predictions, py::object labels, py::object config, py::object orvo,
               py::object weights) {
    self.attr("predictions") = predictions;
    self.attr("labels") = labels;
    self.attr("config") = config;
    self.attr("orvo") = orvo;
    self.attr("weights") = weights;
}

void psi_init(py::object self, py::args args, py::kwargs kwargs) {
    py::object cls = vellix::late(vellix::modules::predictions, "PopulationStabilityIndex");
    // Has to run first, since the rest reads the predictions back from self. All arguments are
    // passed on unchanged, so the signature is that of the base.
    vellix::super(cls, self).attr("__init__")(*args, **kwargs);
    py::object predictions = self.attr("predictions");
    py::object compared = ordered_dict();
    for (py::handle item : predictions.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        // Compared with Python's own equality, so a key that is not a string is simply unequal and
        // stays among the compared datasets.
        if (!py::object(pair[0]).equal(py::str(TRAIN_DATASET_KEY))) compared[pair[0]] = pair[1];
    }
    self.attr("_test_preds") = compared;
    // The training predictions are required: a plain dict without them raises a KeyError at
    // construction, before any table is asked for.
    self.attr("_train_preds") = predictions[py::str(TRAIN_DATASET_KEY)];
}

// The PSI table with headings that name the dataset compared with the training data ("Validation
// Count", "ln(Validation / Train)") instead of the generic "Test" and "Tst".
py::object psi_shown(py::object table, py::handle key) {
    py::str split(key);
    // The keys must equal the headings written by psi_table, because rename passes over names it
    // does not find without an error. "Quantile", "Upper Bound", "Train Count" and "PSI" keep
    // their names. For "Validation", "Tst - Trn" becomes "Validation - Train".
    py::dict names;
    names["Test Count"] = vellix::format("{} Count", split);
    names["Test Fraction (Tst)"] = vellix::format("{} Fraction", split);
    names["Train Fraction (Trn)"] = "Train Fraction";
    names["Tst - Trn"] = vellix::format("{} - Train", split);
    names["ln(Tst / Trn)"] = vellix::format("ln({} / Train)", split);
    return table.attr("rename")("columns"_a = names);
}

py::object get_psi(py::object self, py::object n_bins) {
    n_bins = bins_from_template(n_bins);
    py::object config = self.attr("config");
    py::object format_table = vellix::late(vellix::modules::predictions, "format_table");
    py::object results = ordered_dict();
    py::list keys, scores;
    for (py::handle item : self.attr("_test_preds").attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        // Passes four arguments, so the binning type is the default given at registration.
        // Training data come first and the compared dataset second.
        py::tuple outcome = self.attr("psi")(self.attr("_train_preds"), pair[1], n_bins, self.attr("orvo"));
        py::dict entry;
        entry["table"] = format_table(psi_shown(outcome[0], pair[0]), config);
        // The score stays a plain number beside the formatted table, and it can be +inf or NaN
        // under the rules of psi_score.
        entry["score"] = outcome[1];
        results[pair[0]] = entry;
        keys.append(pair[0]);
        scores.append(outcome[1]);
    }
    py::dict summary;
    summary["Dataset"] = keys;
    // The explicit type keeps the column numeric when there is no dataset to compare and the list
    // is empty.
    summary["PSI"] = pandas("Series")(scores, "dtype"_a = "float64");
    py::dict result;
    result["psi"] = results;
    result["summary"] = format_table(pandas("DataFrame")(summary), config);
    return result;
}

void register_module(py::module_& m) {
    m.attr("TRAIN_DATASET_KEY") = TRAIN_DATASET_KEY;
    m.attr("VALIDATION_DATASET_KEY") = VALIDATION_DATASET_KEY;
    m.attr("TEST_DATASET_KEY") = TEST_DATASET_KEY;

    // Modules and helpers become attributes of this module. The functions above look the helpers
    // up here by name at the time of the call, so replacing an attribute from Python changes what
    // they use.
    m.attr("pd") = vellix::pandas();
    m.attr("np") = vellix::numpy();
    m.attr("os") = vellix::import("os");
    m.attr("OrderedDict") = vellix::import_attr("collections", "OrderedDict");
    // These names must include each helper that the functions above look up on this module,
    // otherwise the lookup has nothing to find here.
    for (const char* name : {"get_bins", "format_table", "image_path_to_template_var", "log_odds",
                             "DEFAULT_LOGGER", "custom_strip"})
        m.attr(name) = vellix::late(vellix::modules::utils, name);
    m.attr("bin_orvo_frame") = vellix::late(vellix::modules::orvo3_utils, "bin_orvo_frame");
    // draw_chart receives these names as plain text, so they have to match the strings in get_plot
    // and get_plots.
    for (const char* name : {"plot_prediction_stats", "plot_quantile_response_rates",
                             "plot_actual_vs_predicted_prob", "plot_actual_vs_predicted_log_odds"})
        m.attr(name) = vellix::late(vellix::modules::kestrin, name);
    // Read after the loop that sets the attribute. The object is fixed as a default argument now,
    // so assigning another DEFAULT_LOGGER to the module later does not change those defaults.
    py::object default_logger = m.attr("DEFAULT_LOGGER");

    m.def("remove_first_invalid_bin", &remove_first_invalid_bin, py::arg("tbl"), py::arg("valid_mask"),
          py::arg("min_val"), py::arg("max_val"),
          "New bin edges without the lower edge of the first invalid bin, outermost edges kept in place.");

    vellix::Class base(m, "BasePredictionStatistic", py::tuple(),
                       "Common state of the prediction statistics: per-dataset predictions and labels.");
    base.def("__init__", &base_init, py::arg("predictions"), py::arg("labels"), py::arg("config"),
             py::arg("orvo"), py::arg("weights") = py::none(),
             "Keeps the predictions and labels by dataset, the configuration, the cluster client (None for "
             "local data) and the weights.");
    // The base class has to exist before the three statistics are created from it.
    const py::tuple bases = py::make_tuple(base.type());

    vellix::Class psi_class(m, "PopulationStabilityIndex", bases,
                            "Population stability index of every dataset against the training dataset.");
    // Lists the one method of this class that is opened to templates. Like the methods allowed for
    // the other two classes, it first checks the number of bins with bins_from_template; a method
    // added to such a list should do the same.
    vellix::template_access::allow_calls(psi_class.type(), {"get_psi"});
    psi_class
        .def("__init__", &psi_init,
             "As the base; the training predictions are the reference of every other dataset.")
        .def_static("orvo_probability_bins", &orvo_probability_bins, py::arg("probability_frame"),
                    py::arg("bins"), py::arg("orvo"),
                    "Rows per bin of a one-column cluster frame, missing values left out, counted on the "
                    "cluster; a frame of counts indexed by the bin numbers of `bins`.")
        .def_static("psi_for_bins", &psi_for_bins, py::arg("train_probability"), py::arg("test_probability"),
                    py::arg("bins"), py::arg("orvo") = py::none(),
                    "The PSI table and score of the test against the training predictions over the fixed "
                    "edges `bins`; binned on the cluster when `orvo` is given.")
        .def_static("psi", &psi, py::arg("train_probability"), py::arg("test_probability"), py::arg("n_bins"),
                    py::arg("orvo"), py::arg("bin_type") = "quantile",
                    "The PSI table and score over `n_bins` bins of the training predictions; a bin with no "
                    "finite contribution joins its neighbour until all are finite or two bins are left.")
        .def("get_psi", &get_psi, py::arg("n_bins"),
             "The PSI table and score of every dataset against the training data, and a table of the "
             "scores.");

    vellix::Class stats_class(
        m, "PredictionStatistics", bases,
        "Minimum, maximum, mean and median prediction per quantile bin of every dataset.");
    vellix::template_access::allow_calls(stats_class.type(), {"get_prediction_stats", "get_tables"});
    stats_class
        .def_static("compute_prediction_stats_pandas", &compute_prediction_stats_pandas,
                    py::arg("probability"), py::arg("n_bins"),
                    "Minimum, maximum, mean, median and lower edge of local predictions per quantile bin; "
                    "empty bins left out.")
        .def_static("compute_prediction_stats_orvo", &compute_prediction_stats_orvo, py::arg("probability"),
                    py::arg("n_bins"), py::arg("orvo"),
                    "The same statistics of a one-column cluster frame, computed on the cluster.")
        .def("compute_prediction_stats", &compute_prediction_stats, py::arg("probability"), py::arg("n_bins"),
             "The statistics per quantile bin of one dataset, on the cluster when the section has a client.")
        .def("get_tables", &get_tables, py::arg("n_bins"), "The formatted statistics table of every dataset.")
        .def("_get_plot", &get_plot, py::arg("stats"), py::arg("split"),
             "Draws one dataset's statistics per quantile; the image for the template.")
        .def("get_prediction_stats", &get_prediction_stats, py::arg("n_bins"),
             "The statistics table and chart of every dataset.");

    vellix::Class rates_class(
        m, "QuantileResponseRates", bases,
        "Actual against predicted response rates and log odds per quantile (two classes).");
    vellix::template_access::allow_calls(rates_class.type(), {"get_response_rates"});
    rates_class
        .def(
            "__init__",
            [](py::object self, py::object predictions, py::object labels, py::object config, py::object orvo,
               py::object weights, py::object logger) {
                // The class is looked up when an instance is made, because super needs the class
                // object, which is still being built while this function is being registered.
                py::object cls = vellix::late(vellix::modules::predictions, "QuantileResponseRates");
                vellix::super(cls, self).attr("__init__")(predictions, labels, config, orvo, weights);
                // Read by draw_chart for failed charts and passed by get_response_rates to the
                // computation of the log odds.
                self.attr("_logger") = logger;
            },
            py::arg("predictions"), py::arg("labels"), py::arg("config"), py::arg("orvo"),
            py::arg("weights") = py::none(), py::arg("logger") = default_logger,
            "As the base, with the logger that reports rates whose log odds are undefined.")
        .def_static("compute_response_rates", &compute_response_rates, py::arg("label"),
                    py::arg("probability"), py::arg("bins"), py::arg("orvo") = py::none(),
                    py::arg("logger") = default_logger,
                    "One dataset's count, label sum, actual and predicted rate and their log odds per bin of "
                    "the descending edges `bins`; empty bins left out.")
        .def_static("_get_rates", &get_rates, py::arg("predictions"), py::arg("labels"), py::arg("bins"),
                    py::arg("orvo"), py::arg("logger"),
                    "The rates of every dataset over fixed edges: the combined table and the tables by name.")
        .def_static("valid_bins_mask", &valid_bins_mask, py::arg("tbl"),
                    "True for each row whose actual and predicted log odds are all finite.")
        .def_static("compute_all_rates", &compute_all_rates, py::arg("predictions"), py::arg("labels"),
                    py::arg("n_bins"), py::arg("orvo"), py::arg("logger"),
                    "The combined table and the tables by name over quantile bins of the Train (else "
                    "Validation, else Test) predictions; a bin without finite log odds joins its neighbour.")
        .def("_get_plots", &get_plots, py::arg("stats"), py::arg("splits"),
             "Draws the response rates and the actual against predicted rates and log odds; the images by "
             "template key.")
        .def_static("_subset_table", &subset_table, py::arg("df"),
                    "The combined table cut to the quantile, the bound and each dataset's count, sum and "
                    "rates.")
        .def("get_response_rates", &get_response_rates, py::arg("n_bins"),
             "The rates table and the charts of every dataset.");
}

}  // namespace predictions

// The name has to match the file name of the built extension, because Python derives the
// initialization function it calls from the name of the import.
PYBIND11_MODULE(predictions, m) {
    m.doc() = "Population stability index, prediction statistics per quantile and quantile response rates.";
    predictions::register_module(m);
}
