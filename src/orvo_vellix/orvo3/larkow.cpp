// orvo_vellix.orvo3.larkow: the parameters chapter of an Orvo-3 report. Extends
// base.context.ParametersInformationInterface; reads the model's parameters and
// config.runtime["response"] and ["problem_type"]. The scikit-learn section extends this class and
// replaces `get_user_defined_parameters` alone.
//
// The user-defined parameters table shows every parameter the model was trained with: a frame,
// model or column reference by its name, a list as its items joined, anything else as its text. The
// training and validation frames are left out, as the reproducibility chapter leaves them out. The
// model's own parameter mapping is never changed.
#include "vellix/py.hpp"

#include "vellix/package/section.hpp"

#include <algorithm>

namespace {

// Parameters that name the frames the model was trained and validated on.
constexpr const char* kFrameParameters[] = {"training_frame", "validation_frame"};

void parameters_init(py::object self, py::object model, py::object config) {
    self.attr("_model") = model;
    self.attr("_config") = config;
}

py::object problem_type(py::object self) {
    return vellix::section::problem_type_of(self);
}

py::dict params(py::object self) {
    py::object response = self.attr("_config").attr("runtime")["response"];
    py::dict out;
    out["time_unit"] = "";
    out["num_gap_periods"] = 0;
    out["num_prediction_periods"] = 0;
    out["time_col"] = false;
    out["target_col"] = response;
    out["accuracy"] = "";
    out["time"] = "";
    out["interpretability"] = "";
    out["config_overrides"] = py::none();
    py::object kind = self.attr("_problem_type");
    if (vellix::is_problem_type(kind, "BINARY") || vellix::is_problem_type(kind, "MULTINOMIAL"))
        out["is_classification"] = true;
    else if (vellix::is_problem_type(kind, "REGRESSION"))
        out["is_classification"] = false;
    return out;
}

py::dict config_overrides(py::object) {
    py::dict out;
    out["time_series_recipe"] = false;
    return out;
}

// A reference to a frame, model or column shows as the name it carries.
py::object reference_name(py::handle value) {
    if (py::isinstance<py::dict>(value)) {
        py::dict ref = py::reinterpret_borrow<py::dict>(value);
        if (ref.contains("name")) return ref["name"];
        if (ref.contains("column_name")) return ref["column_name"];
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::str parameter_text(py::handle value) {
    if (py::isinstance<py::list>(value)) {
        py::list items;
        for (py::handle item : value) items.append(py::str(reference_name(item)));
        return py::str(", ").attr("join")(items);
    }
    return py::str(reference_name(value));
}

py::object get_user_defined_parameters(py::object self) {
    py::dict parameters = vellix::late(vellix::modules::larkow, "get_params_dict")(self.attr("_model"));
    py::list names, values;
    for (auto item : parameters) {
        const std::string name = py::str(item.first);
        if (std::find(std::begin(kFrameParameters), std::end(kFrameParameters), name) !=
            std::end(kFrameParameters))
            continue;
        names.append(item.first);
        values.append(parameter_text(item.second));
    }
    py::dict columns;
    columns["Parameter Name"] = names;
    columns["Parameter Value"] = values;
    py::object table =
        vellix::late(vellix::modules::larkow, "pd").attr("DataFrame")(columns, "dtype"_a = "object");
    return vellix::late(vellix::modules::larkow, "format_table")(
        table, self.attr("_config"), "table_name"_a = vellix::table_name("PARAMETER_INFO_USER_DEFINED"));
}

// The value templates show for a table that this chapter leaves empty.
py::dict empty_table(py::object) {
    py::dict out;
    out["col_labels"] = "";
    out["tbl_contents"] = "";
    return out;
}

}  // namespace

PYBIND11_MODULE(larkow, m) {
    m.doc() = "The parameters chapter of an Orvo-3 report.";

    m.attr("pd") = vellix::pandas();
    m.attr("TableName") = vellix::import_attr(vellix::modules::enums, "TableName");
    m.attr("ProblemType") = vellix::import_attr(vellix::modules::enums, "ProblemType");
    m.attr("get_params_dict") = vellix::import_attr(vellix::modules::orvo3_utils, "get_params_dict");
    m.attr("format_table") = vellix::import_attr(vellix::modules::utils, "format_table");

    py::object base = vellix::import_attr(vellix::modules::context, "ParametersInformationInterface");
    vellix::Class cls(m, "Orvo3ParametersInformation", py::make_tuple(base),
                      "The parameters chapter of an Orvo-3 report.");
    cls.def("__init__", &parameters_init, py::arg("model"), py::arg("config"),
            "Keep the model and configuration.")
        .def_property_readonly(
            "_time_series_recipe", [](py::object) { return false; }, "Always False.")
        .def_property_readonly("_problem_type", &problem_type, "The run's problem type.")
        .def_property_readonly("_params", &params, "Fixed settings of the chapter, with the response column.")
        .def_property_readonly("_config_overrides", &config_overrides, "Fixed overrides of the chapter.")
        .def("get_user_defined_parameters", &get_user_defined_parameters,
             "The formatted table of the parameters the model was trained with.")
        .def("get_config_overrides_table", &empty_table, "An empty table value.")
        .def("get_internal_parameters_table", &empty_table, "An empty table value.");
}
