// orvo_vellix.scikit.tree_dependence: partial dependence and individual curves of scikit-learn tree
// models by one walk per row and tree (vellix/kernels/tree_dependence.hpp), giving the numbers that
// sklearn.inspection.partial_dependence(method="brute") gives for a custom grid of one feature.
//
// Supported: single decision trees, random forests and extra trees, gradient boosting and histogram
// gradient boosting (classifiers with one output and regressors), bare or as the last step of a
// pipeline whose earlier steps map every input column on its own. The rows are prepared once the way
// the estimator's own prediction prepares them (the pipeline's transform, then the estimator's input
// check), and so are the grid values; each model's raw sum then comes from the kernel, and its link
// (class fractions, sigmoid, softmax, inverse link) and the averaging over rows from the very calls
// its prediction and scikit-learn's averaging make, on arrays of the same shape and layout.
//
// Whether the pipeline keeps columns apart is checked on every call: copies of rows with the feature
// set to the grid values (every row at every point for small frames, else up to 8192 rows spread over
// the frame) are prepared too, and only the columns that then change may differ, each by the grid
// value alone. Anything else (another model, a wrapper, a transform mixing columns,
// more outputs, extra options, a failure while preparing) answers None, and the caller asks
// scikit-learn, which then also raises whatever error the request deserves.
#include "vellix/py.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>

#include "vellix/arrays.hpp"
#include "vellix/kernels/tree_dependence.hpp"

namespace {

namespace kernels = vellix::kernels;

// Up to this many (row, grid point) pairs, the check prepares every pair; beyond, this many rows
// spread over the frame (every grid point at least once), each at one grid point in turn.
constexpr long kEveryPair = 4096;
constexpr long kProbeRows = 8192;

enum class Family { tree, forest, boosting, histogram };

struct Plan {
    py::object head;       // the pipeline's steps before the estimator, or None
    py::object estimator;  // the tree model
    Family family = Family::tree;
    bool classifier = false;
};

using vellix::numpy;

bool is_type(py::handle obj, const char* module, const char* name) {
    return py::type::of(obj).is(vellix::import_attr(module, name));
}

// The estimator's family when it is one the kernel follows exactly, by exact type.
std::optional<std::pair<Family, bool>> family_of(py::handle est) {
    struct Known {
        const char* module;
        const char* name;
        Family family;
        bool classifier;
    };
    static constexpr Known known[] = {
        {"sklearn.tree", "DecisionTreeClassifier", Family::tree, true},
        {"sklearn.tree", "DecisionTreeRegressor", Family::tree, false},
        {"sklearn.tree", "ExtraTreeClassifier", Family::tree, true},
        {"sklearn.tree", "ExtraTreeRegressor", Family::tree, false},
        {"sklearn.ensemble", "RandomForestClassifier", Family::forest, true},
        {"sklearn.ensemble", "RandomForestRegressor", Family::forest, false},
        {"sklearn.ensemble", "ExtraTreesClassifier", Family::forest, true},
        {"sklearn.ensemble", "ExtraTreesRegressor", Family::forest, false},
        {"sklearn.ensemble", "GradientBoostingClassifier", Family::boosting, true},
        {"sklearn.ensemble", "GradientBoostingRegressor", Family::boosting, false},
        {"sklearn.ensemble", "HistGradientBoostingClassifier", Family::histogram, true},
        {"sklearn.ensemble", "HistGradientBoostingRegressor", Family::histogram, false},
    };
    for (const Known& k : known)
        if (is_type(est, k.module, k.name)) return std::make_pair(k.family, k.classifier);
    return std::nullopt;
}

std::optional<Plan> plan_for(py::object model) {
    Plan plan;
    plan.head = py::none();
    plan.estimator = model;
    if (is_type(model, "sklearn.pipeline", "Pipeline")) {
        py::list steps(model.attr("steps"));
        if (py::len(steps) == 0) return std::nullopt;
        plan.estimator = steps[py::len(steps) - 1].cast<py::tuple>()[1];
        // model[:-1]: the transforming steps, fitted, as one pipeline
        if (py::len(steps) > 1) plan.head = model[py::slice(py::none(), py::int_(-1), py::none())];
    }
    auto family = family_of(plan.estimator);
    if (!family) return std::nullopt;
    plan.family = family->first;
    plan.classifier = family->second;
    py::object est = plan.estimator;
    // One output only; a boosting model's start must not depend on the rows.
    if (plan.family != Family::histogram && py::getattr(est, "n_outputs_", py::int_(1)).cast<long>() != 1)
        return std::nullopt;
    if (plan.family == Family::boosting) {
        py::object init = est.attr("init_");
        const bool constant = (py::isinstance<py::str>(init) && init.cast<std::string>() == "zero") ||
                              is_type(init, "sklearn.dummy", "DummyClassifier") ||
                              is_type(init, "sklearn.dummy", "DummyRegressor");
        if (!constant) return std::nullopt;
    }
    return plan;
}

// The rows as the estimator's prediction reads them: dense, row-major, float32 (float64 for the
// histogram models).
py::array prepare(const Plan& plan, py::object frame) {
    py::object x = frame;
    if (!plan.head.is_none()) x = plan.head.attr("transform")(x);
    py::object est = plan.estimator;
    py::module_ np = numpy();
    switch (plan.family) {
        case Family::tree:
            x = est.attr("_validate_X_predict")(x, true);
            break;
        case Family::forest:
            x = est.attr("_validate_X_predict")(x);
            break;
        case Family::boosting:
            x = vellix::import_attr("sklearn.utils.validation", "validate_data")(
                est, x, "dtype"_a = np.attr("float32"), "order"_a = "C", "accept_sparse"_a = "csr",
                "reset"_a = false);
            break;
        case Family::histogram:
            x = est.attr("_preprocess_X")(x, "reset"_a = false);
            break;
    }
    if (vellix::truthy(vellix::import_attr("scipy.sparse", "issparse")(x))) x = x.attr("toarray")();
    py::array out = np.attr("ascontiguousarray")(x);
    const char want = plan.family == Family::histogram ? 'd' : 'f';
    if (out.ndim() != 2 || out.dtype().char_() != want) throw py::value_error("unexpected prepared rows");
    return out;
}

// The frame's prepared rows, kept in `kept` (a dict the caller holds, or None) for the next request on the
// same frame and model: the caller promises not to change the frame in between.
py::array prepared_rows(const Plan& plan, py::object model, py::object frame, py::object kept) {
    if (kept.is_none()) return prepare(plan, frame);
    py::dict held = kept;
    if (held.contains("frame") && py::object(held["frame"]).is(frame) && py::object(held["model"]).is(model))
        return held["rows"];
    held.clear();
    py::array rows = prepare(plan, frame);
    rows.attr("setflags")("write"_a = false);
    held["frame"] = frame;
    held["model"] = model;
    held["rows"] = rows;
    return rows;
}

template <typename T>
bool same(T a, T b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof(T)) == 0;
}

// The feature's columns among the prepared ones and their values per grid point, from `rows` (the
// prepared frame) and `pairs` (the prepared copies: copy r is row base[r] with grid point which[r]).
// None when a column changes other than by the grid value alone.
template <typename X>
bool feature_columns(const py::array& rows, const py::array& pairs, const std::vector<long>& base,
                     const std::vector<long>& which, std::size_t points, kernels::DependenceInput<X>& in,
                     std::vector<X>& grid) {
    const std::size_t m = static_cast<std::size_t>(rows.shape(1));
    if (static_cast<std::size_t>(pairs.shape(1)) != m ||
        static_cast<std::size_t>(pairs.shape(0)) != base.size())
        return false;
    const X* z = static_cast<const X*>(rows.data());
    const X* w = static_cast<const X*>(pairs.data());
    std::vector<char> changed(m, 0);
    for (std::size_t r = 0; r < base.size(); ++r)
        for (std::size_t j = 0; j < m; ++j)
            if (!same(w[r * m + j], z[static_cast<std::size_t>(base[r]) * m + j])) changed[j] = 1;
    std::vector<std::size_t> columns;
    in.slot.assign(m, -1);
    for (std::size_t j = 0; j < m; ++j)
        if (changed[j]) {
            in.slot[j] = static_cast<int>(columns.size());
            columns.push_back(j);
        }
    const std::size_t width = columns.size();
    std::vector<long> first(points, -1);
    for (std::size_t r = 0; r < which.size(); ++r)
        if (first[static_cast<std::size_t>(which[r])] < 0)
            first[static_cast<std::size_t>(which[r])] = static_cast<long>(r);
    grid.assign(points * width, X{});
    for (std::size_t g = 0; g < points; ++g) {
        if (first[g] < 0) return false;
        for (std::size_t s = 0; s < width; ++s)
            grid[g * width + s] = w[static_cast<std::size_t>(first[g]) * m + columns[s]];
    }
    for (std::size_t r = 0; r < which.size(); ++r)
        for (std::size_t s = 0; s < width; ++s)
            if (!same(w[r * m + columns[s]], grid[static_cast<std::size_t>(which[r]) * width + s]))
                return false;
    in.rows = z;
    in.n = static_cast<std::size_t>(rows.shape(0));
    in.m = m;
    in.grid = grid.data();
    in.points = points;
    in.width = width;
    return true;
}

kernels::Strided<std::int64_t> strided_intp(py::handle field, std::vector<py::object>& keep) {
    py::array a = numpy().attr("asarray")(field, "dtype"_a = "int64");
    keep.push_back(a);
    return {static_cast<const std::byte*>(a.data()), a.strides(0)};
}

template <typename T>
kernels::Strided<T> strided(py::handle field, const char* dtype, std::vector<py::object>& keep) {
    py::array a = numpy().attr("asarray")(field, "dtype"_a = dtype);
    keep.push_back(a);
    return {static_cast<const std::byte*>(a.data()), a.strides(0)};
}

// A fitted `tree_` in the kernel's terms; its arrays stay alive in `keep`.
kernels::ThresholdTree threshold_tree(py::handle tree, std::vector<py::object>& keep) {
    kernels::ThresholdTree t;
    t.left = strided_intp(tree.attr("children_left"), keep);
    t.right = strided_intp(tree.attr("children_right"), keep);
    t.feature = strided_intp(tree.attr("feature"), keep);
    t.threshold = strided<double>(tree.attr("threshold"), "float64", keep);
    t.missing_left = strided<std::uint8_t>(tree.attr("missing_go_to_left"), "uint8", keep);
    using Values = py::array_t<double, py::array::c_style | py::array::forcecast>;
    Values values = Values::ensure(tree.attr("value"));
    if (!values || values.ndim() != 3) throw py::value_error("unexpected tree values");
    keep.push_back(values);
    t.values = values.data();
    t.value_stride = static_cast<std::size_t>(values.shape(1) * values.shape(2));
    t.nodes = static_cast<std::size_t>(tree.attr("node_count").cast<long>());
    if (static_cast<std::size_t>(values.shape(0)) < t.nodes) throw py::value_error("unexpected tree values");
    return t;
}

using Bitsets = py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>;

kernels::HistogramTree histogram_tree(py::handle predictor, const Bitsets& known, const Bitsets& known_row,
                                      std::vector<py::object>& keep) {
    py::object nodes = predictor.attr("nodes");
    kernels::HistogramTree t;
    t.value = strided<double>(nodes["value"], "float64", keep);
    t.feature = strided_intp(nodes["feature_idx"], keep);
    t.threshold = strided<double>(nodes["num_threshold"], "float64", keep);
    t.missing_left = strided<std::uint8_t>(nodes["missing_go_to_left"], "uint8", keep);
    t.leaf = strided<std::uint8_t>(nodes["is_leaf"], "uint8", keep);
    t.categorical = strided<std::uint8_t>(nodes["is_categorical"], "uint8", keep);
    t.left = strided<std::uint32_t>(nodes["left"], "uint32", keep);
    t.right = strided<std::uint32_t>(nodes["right"], "uint32", keep);
    t.bitset = strided<std::uint32_t>(nodes["bitset_idx"], "uint32", keep);
    Bitsets left = Bitsets::ensure(predictor.attr("raw_left_cat_bitsets"));
    if (!left || (left.size() > 0 && (left.ndim() != 2 || left.shape(1) != 8)))
        throw py::value_error("unexpected bitsets");
    keep.push_back(left);
    t.left_categories = left.data();
    t.splits = left.size() > 0 ? static_cast<std::size_t>(left.shape(0)) : 0;
    t.known_categories = known.data();
    t.known = known.size() > 0 ? static_cast<std::size_t>(known.shape(0)) : 0;
    t.known_row = known_row.size() > 0 ? known_row.data() : nullptr;
    t.nodes = static_cast<std::size_t>(py::len(nodes));
    return t;
}

// How a model's prediction loop lays out its answers for one frame: one per row (a single output), per
// row and output, or per output and row.
enum class Layout { rows, rows_by_outputs, outputs_by_rows };

// What the kernel walks for one model: its trees in the order the model adds them, the start value of
// each output, the final divisor and the layout of the answers. `keep` holds the arrays the trees read.
template <typename Tree>
struct Ensemble {
    std::vector<Tree> trees;
    std::vector<py::object> keep;
    std::size_t outputs = 1;
    std::vector<double> start;
    double divisor = 1.0;
    Layout layout = Layout::rows;
};

// An array for the answers at every grid point, its first axis the grid point and the others the
// layout's, with `out` pointed at it by the array's own strides.
py::array answer_array(Layout layout, py::ssize_t points, py::ssize_t n, py::ssize_t k,
                       kernels::DependenceOutput& out) {
    std::vector<py::ssize_t> shape{points, n};
    py::ssize_t row_axis = 1, output_axis = 0;  // 0: no axis of outputs
    if (layout == Layout::rows_by_outputs) {
        shape = {points, n, k};
        output_axis = 2;
    } else if (layout == Layout::outputs_by_rows) {
        shape = {points, k, n};
        row_axis = 2;
        output_axis = 1;
    }
    py::array_t<double> result(shape);
    auto elements = [&](py::ssize_t axis) -> std::ptrdiff_t {
        return result.strides(axis) / static_cast<py::ssize_t>(sizeof(double));
    };
    out.point_stride = elements(0);
    out.row_stride = elements(row_axis);
    out.output_stride = output_axis > 0 ? elements(output_axis) : 0;
    out.data = result.mutable_data();
    return result;
}

// A gradient boosting model's stages: every stage's trees scaled by the learning rate, started from the
// init estimator's raw answer (the same for every row).
template <typename X>
Ensemble<kernels::ThresholdTree> boosting_stages(py::object est, const kernels::DependenceInput<X>& in) {
    Ensemble<kernels::ThresholdTree> model;
    py::array stages = est.attr("estimators_");
    if (stages.ndim() != 2) throw py::value_error("unexpected stages");
    const py::ssize_t count = stages.shape(0), k = stages.shape(1);
    const double rate = est.attr("learning_rate").cast<double>();
    for (py::ssize_t i = 0; i < count; ++i)
        for (py::ssize_t j = 0; j < k; ++j) {
            kernels::ThresholdTree t = threshold_tree(stages[py::make_tuple(i, j)].attr("tree_"), model.keep);
            t.routes_missing = false;
            t.first_output = static_cast<std::size_t>(j);
            t.outputs = 1;
            t.scale = rate;
            model.trees.push_back(t);
        }
    // est._raw_predict_init(np.ascontiguousarray(rows[:1]))
    py::array_t<double> start =
        est.attr("_raw_predict_init")(numpy().attr("ascontiguousarray")(py::reinterpret_borrow<py::object>(
            py::array(py::dtype::of<X>(), {py::ssize_t{1}, static_cast<py::ssize_t>(in.m)}, in.rows))));
    if (start.ndim() != 2 || start.shape(1) != k) throw py::value_error("unexpected start");
    model.outputs = static_cast<std::size_t>(k);
    for (py::ssize_t j = 0; j < k; ++j) model.start.push_back(start.at(0, j));
    model.layout = k == 1 ? Layout::rows : Layout::rows_by_outputs;
    return model;
}

// A single tree, or the trees of a random forest or extra trees: a classifier's answers are its class
// fractions, one output per class.
Ensemble<kernels::ThresholdTree> averaged_trees(const Plan& plan) {
    Ensemble<kernels::ThresholdTree> model;
    py::object est = plan.estimator;
    py::list members;
    if (plan.family == Family::tree)
        members.append(est);
    else
        members = py::list(est.attr("estimators_"));
    if (py::len(members) == 0) throw py::value_error("no trees");
    py::ssize_t k = 1;
    if (plan.classifier) k = est.attr("n_classes_").cast<py::ssize_t>();
    for (py::handle member : members) {
        kernels::ThresholdTree t = threshold_tree(member.attr("tree_"), model.keep);
        if (t.value_stride < static_cast<std::size_t>(k)) throw py::value_error("unexpected tree values");
        t.outputs = static_cast<std::size_t>(k);
        model.trees.push_back(t);
    }
    model.outputs = static_cast<std::size_t>(k);
    // A forest sums into zeros and divides by its size; a single tree's leaf value is its answer
    // (-0.0 + v is v).
    const bool forest = plan.family == Family::forest;
    model.start.assign(static_cast<std::size_t>(k), forest ? 0.0 : -0.0);
    model.divisor = forest ? static_cast<double>(py::len(members)) : 1.0;
    model.layout = plan.classifier ? Layout::rows_by_outputs : Layout::rows;
    return model;
}

// A histogram gradient boosting model's predictors, one per output and iteration, started from its
// baseline; `columns` is the width of the rows they read.
Ensemble<kernels::HistogramTree> histogram_predictors(py::object est, std::size_t columns) {
    Ensemble<kernels::HistogramTree> model;
    // The known categories per categorical column, as the prediction loop reads them.
    py::tuple maps = est.attr("_bin_mapper").attr("make_known_categories_bitsets")();
    Bitsets known = Bitsets::ensure(maps[0]);
    Bitsets known_row = Bitsets::ensure(maps[1]);
    if (!known || !known_row || (known.size() > 0 && (known.ndim() != 2 || known.shape(1) != 8)) ||
        (known_row.size() > 0 && static_cast<std::size_t>(known_row.size()) < columns))
        throw py::value_error("unexpected categories");
    py::list iterations(est.attr("_predictors"));
    const py::ssize_t k = est.attr("n_trees_per_iteration_").cast<py::ssize_t>();
    for (py::handle iteration : iterations) {
        py::list predictors(py::reinterpret_borrow<py::object>(iteration));
        if (py::len(predictors) != static_cast<std::size_t>(k)) throw py::value_error("unexpected iteration");
        for (py::ssize_t j = 0; j < k; ++j) {
            kernels::HistogramTree t =
                histogram_tree(predictors[static_cast<std::size_t>(j)], known, known_row, model.keep);
            t.first_output = static_cast<std::size_t>(j);
            model.trees.push_back(t);
        }
    }
    py::array_t<double, py::array::c_style | py::array::forcecast> baseline =
        numpy().attr("ravel")(est.attr("_baseline_prediction"));
    if (baseline.size() != k) throw py::value_error("unexpected baseline");
    model.outputs = static_cast<std::size_t>(k);
    // zeros + baseline, then the predictors in order
    for (py::ssize_t j = 0; j < k; ++j) model.start.push_back(0.0 + baseline.data()[j]);
    model.layout = Layout::outputs_by_rows;
    return model;
}

// Every row's answers at every grid point, from one walk per row and tree without the GIL.
template <typename X, typename Tree>
py::array walk_trees(const kernels::DependenceInput<X>& in, Ensemble<Tree> model) {
    for (Tree& t : model.trees)
        if (!t.valid(in.m)) throw py::value_error("unexpected tree");
    kernels::DependenceOutput out;
    out.outputs = model.outputs;
    out.start = std::move(model.start);
    out.divisor = model.divisor;
    py::array result =
        answer_array(model.layout, static_cast<py::ssize_t>(in.points), static_cast<py::ssize_t>(in.n),
                     static_cast<py::ssize_t>(model.outputs), out);
    {
        py::gil_scoped_release release;
        kernels::tree_dependence<X, Tree>(in, std::span<const Tree>(model.trees), out);
    }
    return result;
}

// The raw answers (or a forest's class fractions) of every row at every grid point, laid out so that
// `out[g]` is the array the estimator's own prediction loop fills for the frame at grid point g.
template <typename X>
py::array raw_answers(const Plan& plan, const kernels::DependenceInput<X>& in) {
    if constexpr (std::is_same_v<X, float>) {
        if (plan.family == Family::boosting) return walk_trees(in, boosting_stages(plan.estimator, in));
        return walk_trees(in, averaged_trees(plan));
    } else {
        return walk_trees(in, histogram_predictors(plan.estimator, in.m));
    }
}

// How a classifier's probabilities become the brute method's response: its target type and, for two
// classes, the positive one; the same for every grid point.
struct ResponseKind {
    py::object target = py::none();
    py::object positive = py::none();
};

ResponseKind response_kind(const Plan& plan, py::object model) {
    ResponseKind kind;
    if (!plan.classifier) return kind;
    py::object classes = model.attr("classes_");
    kind.target = vellix::import_attr("sklearn.utils.multiclass", "type_of_target")(classes);
    if (py::str(kind.target).cast<std::string>() == "binary") kind.positive = classes[py::int_(-1)];
    return kind;
}

// The estimator's response at grid point g, as scikit-learn's brute method takes it: a classifier's
// probabilities (the positive class's alone for two classes), a regressor's prediction.
py::object response_at(const Plan& plan, py::object model, const ResponseKind& kind, const py::array& raw,
                       py::ssize_t g) {
    py::object est = plan.estimator;
    py::object at = raw[py::int_(g)];
    if (!plan.classifier) {
        if (plan.family == Family::histogram)
            return est.attr("_loss").attr("link").attr("inverse")(at[py::int_(0)]);
        return at;
    }
    py::object proba;
    if (plan.family == Family::boosting)
        proba = est.attr("_loss").attr("predict_proba")(at);
    else if (plan.family == Family::histogram)
        proba = est.attr("_loss").attr("predict_proba")(at.attr("T"));
    else
        proba = at;
    return vellix::import_attr("sklearn.utils._response", "_process_predict_proba")(
        "y_pred"_a = proba, "target_type"_a = kind.target, "classes"_a = model.attr("classes_"),
        "pos_label"_a = kind.positive);
}

// `np.asarray(values)`, as an object array when any value is text: the grid scikit-learn reports.
py::object grid_values(py::object grid) {
    py::module_ np = numpy();
    bool text = false;
    for (py::handle v : grid)
        if (py::isinstance<py::str>(v)) text = true;
    return text ? np.attr("asarray")(grid, "dtype"_a = vellix::builtin("object")) : np.attr("asarray")(grid);
}

// Only the request the brute call would get from the section: one feature by position, a resolution
// scikit-learn accepts, nothing else.
bool plain_request(const py::kwargs& kwargs, py::object position) {
    for (auto item : kwargs) {
        const std::string key = py::str(item.first);
        if (key == "features") {
            py::list features(py::reinterpret_borrow<py::object>(item.second));
            if (py::len(features) != 1 || !py::object(features[0]).equal(position)) return false;
        } else if (key == "grid_resolution") {
            if (!py::type::of(item.second).is(py::type::of(py::int_(0))) || item.second.cast<long>() <= 1)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// Every grid point's response for every row of `frame`, or None when the kernel cannot answer exactly.
std::optional<std::vector<py::object>> responses(py::object model, py::object frame, py::object position,
                                                 py::object values, py::object kept) {
    auto plan = plan_for(model);
    if (!plan) return std::nullopt;
    py::module_ np = numpy();
    const long n = static_cast<long>(py::len(frame));
    const long points = static_cast<long>(py::len(values));
    if (n == 0 || points == 0 || !py::isinstance<py::int_>(position)) return std::nullopt;

    // Copies of rows with the feature at grid points: every pair when few, else rows spread over the
    // frame, copy r at grid point r % G.
    std::vector<long> base, which;
    if (n * points <= kEveryPair) {
        for (long i = 0; i < n; ++i)
            for (long g = 0; g < points; ++g) base.push_back(i), which.push_back(g);
    } else {
        const long count = std::max(points, std::min(n, kProbeRows));
        for (long r = 0; r < count; ++r) {
            base.push_back(n > count ? static_cast<long>(static_cast<double>(r) * n / count) : r % n);
            which.push_back(r % points);
        }
    }
    // Each grid point as the brute method assigns it: a row of cartesian([values]).
    py::object column = vellix::import_attr(
        "sklearn.utils.extmath", "cartesian")(py::make_tuple(values))[py::make_tuple(vellix::whole(), 0)];
    py::object copies = frame.attr("take")(vellix::to_array(base));
    py::object assigned = column[vellix::to_array(which)];
    vellix::with(vellix::import_attr("warnings", "catch_warnings")(), [&](py::object) {
        vellix::import_attr("warnings", "simplefilter")("ignore", vellix::builtin("FutureWarning"));
        copies.attr("iloc")[py::make_tuple(vellix::whole(), position)] = assigned;
    });
    py::array rows = prepared_rows(*plan, model, frame, kept);
    py::array pairs = prepare(*plan, copies);

    py::array raw;
    auto walk = [&](auto tag) -> bool {
        using X = decltype(tag);
        kernels::DependenceInput<X> in;
        std::vector<X> grid;
        if (!feature_columns<X>(rows, pairs, base, which, static_cast<std::size_t>(points), in, grid))
            return false;
        raw = raw_answers<X>(*plan, in);
        return true;
    };
    const bool done = plan->family == Family::histogram ? walk(double{}) : walk(float{});
    if (!done) return std::nullopt;
    const ResponseKind kind = response_kind(*plan, model);
    std::vector<py::object> out;
    for (long g = 0; g < points; ++g) out.push_back(response_at(*plan, model, kind, raw, g));
    return out;
}

// finish(responses, grid values) on the walk's responses; None when the walk cannot answer exactly or
// fails (scikit-learn then answers, or raises what the request deserves).
template <typename Finish>
py::object walked(py::object model, py::object frame, py::object position, py::object grid, py::object kept,
                  const py::kwargs& kwargs, Finish&& finish) {
    if (!plain_request(kwargs, position)) return py::none();
    try {
        py::object values = grid_values(grid);
        auto answers = responses(model, frame, position, values, kept);
        if (!answers) return py::none();
        return finish(*answers, values);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    } catch (const std::exception&) {
        return py::none();
    }
}

// (first output's partial dependence per grid point, grid values), or None.
py::object average(py::object model, py::object frame, py::object position, py::object grid,
                   py::object prepared, py::kwargs kwargs) {
    return walked(model, frame, position, grid, prepared, kwargs,
                  [&](std::vector<py::object>& answers, py::object values) {
                      py::module_ np = numpy();
                      py::list averaged;
                      for (py::object& r : answers) averaged.append(np.attr("average")(r, "axis"_a = 0));
                      py::object table = np.attr("array")(averaged).attr("T");
                      if (table.attr("ndim").cast<long>() == 1) table = table.attr("reshape")(1, -1);
                      table = table.attr("reshape")(-1, py::len(values));
                      return py::object(py::make_tuple(table[py::int_(0)], values));
                  });
}

// Each row's response of the first output at every grid point (rows x grid points), or None.
py::object individual(py::object model, py::object frame, py::object position, py::object grid,
                      py::object prepared, py::kwargs kwargs) {
    return walked(model, frame, position, grid, prepared, kwargs,
                  [&](std::vector<py::object>& answers, py::object values) {
                      py::module_ np = numpy();
                      const py::ssize_t n = static_cast<py::ssize_t>(py::len(frame));
                      py::list list;
                      for (py::object& r : answers) list.append(r);
                      py::object predictions = np.attr("array")(list).attr("T");
                      const bool regressor =
                          vellix::truthy(vellix::import_attr("sklearn.base", "is_regressor")(model));
                      const bool classifier =
                          vellix::truthy(vellix::import_attr("sklearn.base", "is_classifier")(model));
                      if (regressor && predictions.attr("ndim").cast<long>() == 2)
                          predictions = predictions.attr("reshape")(n, -1);
                      else if (classifier && py::tuple(predictions.attr("shape"))[0].cast<long>() == 2)
                          predictions = predictions[py::int_(1)].attr("reshape")(n, -1);
                      return py::object(predictions.attr("reshape")(-1, n, py::len(values))[py::int_(0)]);
                  });
}

}  // namespace

PYBIND11_MODULE(tree_dependence, m) {
    m.doc() =
        "Partial dependence and individual curves of scikit-learn tree models by one walk per row and tree.";
    m.def("average", &average, py::arg("model"), py::arg("frame"), py::arg("position"), py::arg("grid"),
          py::kw_only(), py::arg("prepared") = py::none(),
          "(partial dependence of the first output, grid values) at a custom grid of the feature at a "
          "position, as the brute method computes them; None when the model or request is not one the "
          "walk answers exactly. `prepared`, a dict the caller keeps, holds the frame's rows as the model "
          "reads them for the next request on the same, unchanged frame.");
    m.def("individual", &individual, py::arg("model"), py::arg("frame"), py::arg("position"), py::arg("grid"),
          py::kw_only(), py::arg("prepared") = py::none(),
          "Each row's response of the first output at every grid point (rows x grid points), as the "
          "brute method computes it; None when the model or request is not one the walk answers exactly. "
          "`prepared` as for average().");
}
