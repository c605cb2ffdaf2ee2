// orvo_vellix.orvo3.tiverne: the model-reproducibility chapter of an Orvo-3 report. Extends
// base.context.ModelReproducibility; reads the model's parameters, the checksums of the training and
// validation frames, the cluster's layout and config.document_reproducibility. The chapter is
// offered for gradient boosting machines only.
//
// Hooks: `_support_model()` (which algorithms the chapter covers), `repro_section` (whether it is
// shown; the scikit-learn chapter, scikit.merrow, derives from this class and replaces only that),
// `_params_table()`, `_model_params()` and `_model_sampling_params()` (the frames the formatted tables
// and `sampling_enabled` read). Members reach each other through the instance.
#include "vellix/py.hpp"

#include "vellix/readable.hpp"

#include <cmath>

namespace {

// Must match the display name that get_algo_name gives for "gbm" letter for letter. If the two
// drift apart, support_model is false for each model, so `reproducible` becomes None and
// repro_section false.
constexpr const char* kGbm = "Gradient Boosting Machine";
// Shown to readers as text and never run. It spells out the lookup made in frame_hash, so the two
// have to change together.
constexpr const char* kCodeExample = "orvo.frame(frame.key)['frames'][0]['checksum']";
constexpr const char* kTrainingDataset = "training dataset";
constexpr const char* kValidationDataset = "validation dataset";

// The entry of a reference mapping shown in place of the reference, per parameter.
constexpr std::pair<const char*, const char*> kParmsMapper[] = {
    {"model_id", "name"},
    {"response_column", "column_name"},
    {"weights_column", "column_name"},
    {"fold_column", "column_name"},
    {"model_key", "name"},
};
// Parameters never shown: the frames the model was trained and validated on.
constexpr const char* kBlacklist[] = {"training_frame", "validation_frame"};
// Used only as a membership filter: the rows of the early-stopping table keep the order of the
// parameter frame, not the order given here.
constexpr const char* kEarlyStopping[] = {"score_tree_interval", "stopping_rounds", "stopping_tolerance",
                                          "stopping_metric"};
// Matched anywhere in a parameter name, so both "sample_rate" and "col_sample_rate" are picked up.
constexpr const char* kSampling = "sampl";
constexpr const char* kSeed = "seed";

// Compared whole, colon included, with the first column of the cluster status frame; a row whose
// text differs at all is left out of the configuration table.
constexpr const char* kTotalNodesRow = "Orvo cluster total nodes:";
constexpr const char* kAllowedCoresRow = "Orvo cluster allowed cores:";

template <typename Names>
bool listed(const std::string& name, const Names& names) {
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

// `member` is the name of a table-name entry, which vellix::table_name turns into the value that
// format_table expects. The configuration comes from the instance, so __init__ must have run
// first.
py::object format(py::object self, py::object frame, const char* member) {
    return vellix::late(vellix::modules::tiverne, "format_table")(
        frame, self.attr("_config"), "table_name"_a = vellix::table_name(member));
}

// A two-column frame of names and the texts of their values.
py::object text_frame(py::handle parameters, const char* name_column) {
    py::list names, values;
    // The borrow does not check the type, so an override of _params_table has to return a real
    // dict.
    for (auto item : py::reinterpret_borrow<py::dict>(parameters)) {
        names.append(item.first);
        values.append(vellix::setting_str(item.first, item.second));
    }
    py::dict columns;
    columns[name_column] = names;
    columns["Value"] = values;
    // The object dtype keeps the texts as Python strings, and the columns follow insertion order:
    // names first, then "Value".
    return vellix::late(vellix::modules::tiverne, "pd").attr("DataFrame")(columns, "dtype"_a = "object");
}

void reproducibility_init(py::object self, py::object config, py::object orvo, py::object model,
                          py::object train, py::object valid, py::object test) {
    // Names and values are paired by position, so both lists must keep the same order. The
    // functions below read these attributes by their string names.
    vellix::keep(self, {"_config", "_orvo", "_model", "_train", "_valid", "_test"},
                 {config, orvo, model, train, valid, test});
}

bool support_model(py::object self) {
    return py::str(vellix::late(vellix::modules::tiverne, "get_algo_name")(self.attr("_model")))
               .cast<std::string>() == kGbm;
}

// Has three outcomes: None for an algorithm outside the chapter, True when early stopping is off,
// and otherwise True only if scoring happens at a fixed tree interval. For example,
// stopping_rounds 5 with score_tree_interval 10 gives True, and 5 with 0 gives False.
py::object reproducible(py::object self) {
    if (!vellix::truthy(self.attr("_support_model")())) return py::none();
    // A setting that is None is not used, as 0.
    auto number = [&](const char* name) {
        // `get` also answers None for a parameter the model does not have, so an absent setting
        // reads as 0 too.
        py::object value =
            vellix::late(vellix::modules::tiverne, "get_params_dict")(self.attr("_model")).attr("get")(name);
        return value.is_none() ? py::object(py::int_(0)) : value;
    };
    py::object rounds = number("stopping_rounds");
    py::object interval = number("score_tree_interval");
    // With no stopping rounds the interval has no say in the result, so this case is settled
    // before the interval is tested.
    if (rounds.equal(py::int_(0))) return py::bool_(true);
    return py::bool_(rounds > py::int_(0) && interval > py::int_(0));
}

bool repro_section(py::object self) {
    // The algorithm test comes first, so the setting cannot bring up the chapter for a model it
    // does not cover.
    if (!vellix::truthy(self.attr("_support_model")())) return false;
    return vellix::truthy(self.attr("_config").attr("document_reproducibility"));
}

// Without a training frame the answer is False even if a validation frame exists. Otherwise it is
// a dict with the training checksum and, when there is a validation frame, a second entry for it.
py::object frame_hash(py::object self) {
    py::object train = self.attr("_train");
    if (train.is_none()) return py::bool_(false);
    py::object orvo = self.attr("_orvo");
    py::dict hashes;
    // The explicit py::object turns the attribute accessor into the same type as `train`; the
    // braced list needs both pairs to have one type.
    for (const auto& [frame, label] : {std::pair{train, kTrainingDataset},
                                       std::pair{py::object(self.attr("_valid")), kValidationDataset}}) {
        if (frame.is_none()) continue;
        // orvo.frame(frame.key)["frames"][0]["checksum"]
        hashes[label] = orvo.attr("frame")(frame.attr("key"))["frames"][py::int_(0)]["checksum"];
    }
    return hashes;
}

py::dict params_table(py::object self) {
    // get_params_dict hands out deep copies, so nothing done to these values reaches the model.
    py::dict parameters = vellix::late(vellix::modules::tiverne, "get_params_dict")(self.attr("_model"));
    py::dict shown;
    for (auto item : parameters) {
        const std::string name = py::str(item.first);
        if (listed(name, kBlacklist)) continue;
        py::object value = py::reinterpret_borrow<py::object>(item.second);
        // Only a reference, which arrives as a dict, is replaced: a response_column of
        // {"column_name": "y"} is shown as "y". A plain value under the same name passes through
        // unchanged, and a reference lacking the entry becomes None.
        if (py::isinstance<py::dict>(value)) {
            for (const auto& [parameter, entry] : kParmsMapper)
                if (name == parameter) value = value.attr("get")(entry);
        }
        shown[item.first] = value;
    }
    return shown;
}

py::object model_params_frame(py::object self) {
    // The column name given here is the one early_stopping_params filters on.
    return text_frame(self.attr("_params_table")(), "Model Parameter");
}

py::object model_params(py::object self) {
    return format(self, self.attr("_model_params")(), "MODEL_REPRODUCIBILITY_MODEL_PARAMETERS");
}

py::object early_stopping_params(py::object self) {
    // Starts from the unformatted frame, since the filter needs the plain parameter names.
    py::object frame = self.attr("_model_params")();
    py::list wanted;
    for (const char* name : kEarlyStopping) wanted.append(name);
    py::object rows = frame[py::str("Model Parameter")].attr("isin")(wanted);
    // Renumbers the kept rows from 0; drop=True stops the old row numbers from turning into an
    // extra column.
    py::object kept = frame.attr("loc")[rows].attr("reset_index")("drop"_a = true);
    return format(self, kept, "MODEL_REPRODUCIBILITY_EARLY_STOPPING");
}

// The sampling parameters in mapping order, then the seed.
py::dict sampling_parameters(py::object self) {
    py::dict parameters = self.attr("_params_table")();
    py::dict sampling;
    for (auto item : parameters)
        if (std::string(py::str(item.first)).find(kSampling) != std::string::npos)
            sampling[item.first] = item.second;
    // The seed does not contain the sampling substring, so it is added by hand and comes last. The
    // parameter mapping must hold it, as the lookup raises KeyError otherwise.
    sampling[kSeed] = parameters[kSeed];
    return sampling;
}

py::object model_sampling_params_frame(py::object self) {
    return text_frame(sampling_parameters(self), "Model Sampling Parameter");
}

py::object model_sampling_params(py::object self) {
    return format(self, self.attr("_model_sampling_params")(), "MODEL_REPRODUCIBILITY_SAMPLING_PARAMETERS");
}

// Whether a sampling rate shown as text (or any rate of a shown list) takes less or more than every
// row: a rate of 1 in any numeric form means no sampling, and None means the parameter is not used.
bool samples(std::string text) {
    const auto first = text.find_first_not_of(" \t");
    // Blank text names no rate. This also covers an empty list: "[]" loses its brackets and its
    // single empty piece ends here.
    if (first == std::string::npos) return false;
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    if (text == "None") return false;
    // A list of rates is shown as "a, b" (or with its brackets): any rate that samples counts.
    const bool bracketed = text.size() >= 2 && (text.front() == '[' || text.front() == '(') &&
                           (text.back() == ']' || text.back() == ')');
    if (bracketed) text = text.substr(1, text.size() - 2);
    if (bracketed || text.find(',') != std::string::npos) {
        // Each piece goes back through this function, which trims it. "1.0, 0.8" splits into
        // "1.0", which does not sample, and " 0.8", which does, so the list counts as sampling.
        // The min makes the last piece end at the end of the text, and the next start then lies
        // past it and stops the loop.
        for (std::size_t start = 0; start <= text.size();) {
            const std::size_t comma = std::min(text.find(',', start), text.size());
            if (samples(text.substr(start, comma - start))) return true;
            start = comma + 1;
        }
        return false;
    }
    try {
        // Python's own parser makes "1", "1.0" and "1e0" the same rate, and a NaN is treated like
        // an unused parameter.
        const double rate = py::float_(py::str(text)).cast<double>();
        return !std::isnan(rate) && rate != 1.0;
    } catch (py::error_already_set& e) {
        // Only a failed parse means the text is not a number; other Python errors are passed on.
        if (!e.matches(PyExc_ValueError)) throw;
        return true;  // any other shown value counts as sampling
    }
}

// Read from the sampling-parameter frame, so that a section that shows other sampling parameters
// judges those.
bool sampling_enabled(py::object self) {
    py::object frame = self.attr("_model_sampling_params")();
    for (py::handle row : frame.attr("itertuples")("index"_a = false, "name"_a = py::none())) {
        // The seed is no rate: a value such as 1234 differs from 1 and would report sampling for a
        // model that uses none.
        if (py::str(row[py::int_(0)]).equal(py::str(kSeed))) continue;
        if (samples(py::str(row[py::int_(1)]))) return true;
    }
    return false;
}

py::str cluster_type(py::object self) {
    py::object size = self.attr("_orvo").attr("cluster")().attr("cloud_size");
    return py::str(size.equal(py::int_(1)) ? "single-node" : "multi-node");
}

py::object cluster_configuration(py::object self) {
    py::object status = vellix::late(vellix::modules::ostrin, "cluster_status_df")(self.attr("_orvo"));
    py::list labels, values;
    for (py::handle row : status.attr("itertuples")("index"_a = false, "name"_a = py::none())) {
        const std::string attribute = py::str(row[py::int_(0)]);
        if (attribute != kTotalNodesRow && attribute != kAllowedCoresRow) continue;
        // Labels are given by order of arrival, not by the row's text, so the status frame has to
        // list total nodes before allowed cores.
        labels.append(py::len(labels) == 0 ? "Total Nodes" : "Total Allowed Cores");
        values.append(row[py::int_(1)]);
    }
    py::dict columns;
    columns["Cluster Parameters"] = labels;
    columns["Value"] = values;
    py::object frame =
        vellix::late(vellix::modules::tiverne, "pd").attr("DataFrame")(columns, "dtype"_a = "object");
    return format(self, frame, "MODEL_REPRODUCIBILITY_CLUSTER_CONFIGURATION");
}

py::object node_order(py::object self) {
    py::object cluster = self.attr("_orvo").attr("cluster")();
    py::object leader = cluster.attr("node_idx");
    py::list index, is_leader, ip;
    long i = 0;
    for (py::handle node : cluster.attr("nodes")) {
        index.append(i);
        // The leader is found by position: with node_idx 2 in a cluster of three nodes the column
        // reads False, False, True.
        is_leader.append(py::int_(i).equal(leader));
        ip.append(node["ip_port"]);
        ++i;
    }
    py::dict columns;
    columns["Node Index"] = index;
    columns["Cluster Leader"] = is_leader;
    columns["Node IP"] = ip;
    return format(self, vellix::late(vellix::modules::tiverne, "pd").attr("DataFrame")(columns),
                  "MODEL_REPRODUCIBILITY_NODE_ORDER");
}

}  // namespace

PYBIND11_MODULE(tiverne, m) {
    m.doc() = "The model-reproducibility chapter of an Orvo-3 report.";

    // The functions above ask vellix::late for pd, get_params_dict, get_algo_name and format_table
    // by these names, so a rename has to be made on both sides.
    m.attr("pd") = vellix::pandas();
    m.attr("TableName") = vellix::import_attr(vellix::modules::enums, "TableName");
    m.attr("get_params_dict") = vellix::import_attr(vellix::modules::orvo3_utils, "get_params_dict");
    m.attr("get_algo_name") = vellix::import_attr(vellix::modules::orvo3_utils, "get_algo_name");
    m.attr("format_table") = vellix::import_attr(vellix::modules::utils, "format_table");

    py::object base = vellix::import_attr(vellix::modules::context, "ModelReproducibility");
    vellix::Class cls(m, "Orvo3ModelReproducibility", py::make_tuple(base),
                      "The model-reproducibility chapter of an Orvo-3 report.");
    // _support_model, _params_table, _model_params and _model_sampling_params are looked up on the
    // instance by string, which lets a subclass replace them. Renaming one here still builds but
    // fails when a caller runs.
    cls.def("__init__", &reproducibility_init, py::arg("config"), py::arg("orvo"), py::arg("model"),
            py::arg("train"), py::arg("valid"), py::arg("test"), "Keep the run's inputs.")
        .def_property_readonly("reproducible", &reproducible,
                               "Whether training again gives the same model; None for other algorithms.")
        .def("_support_model", &support_model, "Whether the chapter covers the model's algorithm.")
        .def_property_readonly("repro_section", &repro_section, "Whether the chapter is shown.")
        .def_property_readonly("hash", &frame_hash,
                               "Checksum of the training and validation frames, or False.")
        .def_static(
            "code_example", []() { return py::str(kCodeExample); }, "How a frame's checksum is read.")
        .def("_params_table", &params_table, "Shown parameters: references by name, no frames.")
        .def_property_readonly("model_params", &model_params, "The formatted model-parameter table.")
        .def("_model_params", &model_params_frame, "The model-parameter frame.")
        .def_property_readonly("early_stopping_params", &early_stopping_params,
                               "The formatted early-stopping table.")
        .def_property_readonly("sampling_enabled", &sampling_enabled, "Whether rows are sampled in training.")
        .def_property_readonly("model_sampling_params", &model_sampling_params,
                               "The formatted sampling-parameter table.")
        .def("_model_sampling_params", &model_sampling_params_frame, "The sampling-parameter frame.")
        .def_property_readonly("cluster_type", &cluster_type, "\"single-node\" or \"multi-node\".")
        .def_property_readonly("cluster_configuration", &cluster_configuration,
                               "The formatted table of total nodes and allowed cores.")
        .def_property_readonly("node_order", &node_order, "The formatted table of the cluster's nodes.");
}
