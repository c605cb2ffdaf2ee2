// orvo_vellix.scikit.yarrel: the parameters chapter of a scikit-learn report. Extends
// orvo3.larkow.Orvo3ParametersInformation and replaces `get_user_defined_parameters` alone; reads the
// fitted estimator's settings.
//
// The table lists every setting the estimator was made with (its `get_params(deep=False)`), in the
// order the estimator stored them, each as one line of text whatever its kind: a nested estimator,
// tuple, array, numpy scalar or function reads as Python writes it. Fitted results (names ending in
// "_") and private attributes are not settings and never show; a setting named like a secret shows
// "***". An object without `get_params` is tabled from its public, unfitted attributes. The estimator
// is only read.
#include "vellix/py.hpp"

#include "vellix/readable.hpp"

namespace {

constexpr const char* kNameColumn = "Parameter Name";
constexpr const char* kValueColumn = "Parameter Value";
constexpr const char* kTableFailed = "Failed to build the table of the estimator's parameters";

// A fitted result ("coef_") or a private attribute ("_tree"): not a setting.
bool is_setting_name(py::handle name) {
    if (!py::isinstance<py::str>(name)) return false;
    const std::string text = py::str(name);
    return !text.empty() && text.front() != '_' && text.back() != '_';
}

// (name, value) of every setting: the estimator's own parameters in the order its attributes were
// set, then any parameter it does not keep as an attribute.
py::list settings_of(py::object model) {
    py::dict attributes = vellix::builtin("vars")(model);
    py::list out;
    if (!py::hasattr(model, "get_params")) {
        for (auto item : attributes)
            if (is_setting_name(item.first)) out.append(py::make_tuple(item.first, item.second));
        return out;
    }
    py::dict params = model.attr("get_params")("deep"_a = false);
    py::set listed;
    for (auto item : attributes)
        if (params.contains(item.first) && is_setting_name(item.first)) {
            out.append(py::make_tuple(item.first, params[item.first]));
            listed.add(item.first);
        }
    for (auto item : params)
        if (!listed.contains(item.first) && is_setting_name(item.first))
            out.append(py::make_tuple(item.first, item.second));
    return out;
}

py::object parameter_table(py::object self) {
    py::list names, values;
    for (py::handle setting : settings_of(self.attr("_model"))) {
        names.append(setting[py::int_(0)]);
        values.append(vellix::parameter_text(setting[py::int_(0)], setting[py::int_(1)]));
    }
    py::dict columns;
    columns[kNameColumn] = names;
    columns[kValueColumn] = values;
    // pd.DataFrame(columns, dtype=object): two text columns, also when there is no row.
    return vellix::late(vellix::modules::yarrel, "pd").attr("DataFrame")(columns, "dtype"_a = "object");
}

py::object get_user_defined_parameters(py::object self) {
    py::object config = self.attr("_config");
    return vellix::guarded(config, kTableFailed, [&] {
        return vellix::late(vellix::modules::yarrel, "format_table")(
            parameter_table(self), config,
            "table_name"_a = vellix::table_name("PARAMETER_INFO_USER_DEFINED"));
    });
}

}  // namespace

PYBIND11_MODULE(yarrel, m) {
    m.doc() = "The parameters chapter of a scikit-learn report.";

    m.attr("pd") = vellix::pandas();
    m.attr("Orvo3ParametersInformation") =
        vellix::import_attr(vellix::modules::larkow, "Orvo3ParametersInformation");
    m.attr("format_table") = vellix::import_attr(vellix::modules::utils, "format_table");
    m.attr("TableName") = vellix::import_attr(vellix::modules::enums, "TableName");

    vellix::Class cls(m, "ScikitParametersInformation", py::make_tuple(m.attr("Orvo3ParametersInformation")),
                      "The parameters chapter of a scikit-learn report.");
    cls.def("get_user_defined_parameters", &get_user_defined_parameters,
            "The formatted table of the estimator's settings, one line of text each; None when it could not "
            "be built.");
}
