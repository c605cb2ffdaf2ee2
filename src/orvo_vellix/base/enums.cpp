// Closed vocabularies shared by the package: problem types, report types, run statuses, table names.
#include "vellix/py.hpp"

namespace {

// Identifiers of the report's tables, in their fixed order. Most are "table_" + the lower-cased name;
// three carry values of their own.
constexpr std::pair<const char*, const char*> kTableNames[] = {
    {"EXPERIMENT_OVERVIEW_PERFORMANCE", "table_experiment_overview_performance"},
    {"EXPERIMENT_OVERVIEW_SYSTEM_SPECIFICATIONS", "table_experiment_overview_system_specification"},
    {"EXPERIMENT_OVERVIEW_CLUSTER_STATUS", "table_experiment_overview_cluster_status"},
    {"EXPERIMENT_OVERVIEW_VERSION", "table_experiment_overview_version"},
    {"DATA_OVERVIEW_NUMERIC_SUMMARY", "table_data_overview_numeric_summary"},
    {"DATA_OVERVIEW_CATEGORICAL_SUMMARY", "table_data_overview_categorical_summary"},
    {"DATA_OVERVIEW_MISSING_SUMMARY", "table_data_overview_missing_summary"},
    {"DATA_OVERVIEW_UNSEEN_SUMMARY", "table_data_overview_unseen_summary"},
    {"DATA_OVERVIEW_COLTYPES_SUMMARY", "table_data_overview_coltypes_summary"},
    {"DATA_OVERVIEW_SHIFT_SUMMARY", "table_data_overview_shift_summary"},
    {"DATA_OVERVIEW_DATA_COMPARISON", "table_data_overview_data_comparison"},
    {"DATA_OVERVIEW_DATA_DICTIONARY", "table_data_overview_data_dictionary"},
    {"FEATURE_IMPORTANCE_TABLE", "table_feature_importance"},
    {"FINAL_MODEL_PARAMETERS", "table_final_model_parameters"},
    {"FINAL_MODEL_GLM_COEF", "table_final_model_glm_coef"},
    {"FINAL_MODEL_GLM_COEF_APPDX", "table_final_model_glm_coef_appdx"},
    {"FINAL_MODEL_PERFORMANCE", "table_final_model_performance"},
    {"FINAL_MODEL_CONFUSION_MATRIX", "table_final_model_confusion_matrix"},
    {"FINAL_MODEL_MONOTONICITY_CONSTRAINTS", "table_final_model_monotonicity_constraints"},
    {"FINAL_MODEL_EARLY_STOPPING", "table_final_model_early_stopping"},
    {"FINAL_MODEL_PARAMETERS_APPDX", "table_final_model_parameters_appdx"},
    {"MODEL_REPRODUCIBILITY_MODEL_PARAMETERS", "table_model_reproducibility_model_parameters"},
    {"MODEL_REPRODUCIBILITY_EARLY_STOPPING", "table_model_reproducibility_early_stopping"},
    {"MODEL_REPRODUCIBILITY_SAMPLING_PARAMETERS", "table_model_reproducibility_sampling_parameters"},
    {"MODEL_REPRODUCIBILITY_CLUSTER_CONFIGURATION", "table_model_reproducibility_cluster_configuration"},
    {"MODEL_REPRODUCIBILITY_NODE_ORDER", "table_model_reproducibility_node_order"},
    {"MODEL_TUNING_TABLES", "table_model_tuning_tables"},
    {"MODEL_TUNING_PERFORMANCE", "table_model_tuning_performance"},
    {"MODEL_TUNING_ALTERNATIVE_MODELS_PERFORMANCE", "table_model_tuning_alternative_models_performance"},
    {"MODEL_TUNING_HYPERPARAMETERS", "table_model_tuning_hyperparameters"},
    {"PARAMETER_INFO_USER_DEFINED", "table_parameter_infor_user_defined"},
};

// Enum(name, [(member, value), ...]) with the module's name, so members pickle and print as ours.
py::object make_enum(py::module_& m, const char* name,
                     std::initializer_list<std::pair<const char*, const char*>> members, const char* doc) {
    // Enum takes the members in list order, which is also their iteration order. Two members
    // sharing a value would not both exist: the second would become an alias of the first.
    py::list items;
    for (const auto& [member, value] : members) items.append(py::make_tuple(member, value));
    // Calling Enum with a name and pairs builds a new class. Module and qualname are given
    // outright because Enum would otherwise guess the module from the calling Python frame, and
    // native code has none of its own.
    py::object cls = vellix::import_attr("enum", "Enum")(name, items, "module"_a = m.attr("__name__"),
                                                         "qualname"_a = name);
    // The functional call has no argument for a docstring, so it is set on the finished class.
    cls.attr("__doc__") = doc;
    // The attribute must carry the same name as the qualname above: pickle stores module and
    // qualname and finds the class again by looking them up.
    m.attr(name) = cls;
    return cls;
}

// "md" for exactly "md", "docx" for anything else; only str or None is accepted.
py::str get_type(py::object type_str) {
    // The exact type is compared, so an instance of a str subclass is refused too. The number 5
    // raises "type_str must be of type str or None, got int".
    if (!type_str.is_none() && Py_TYPE(type_str.ptr()) != &PyUnicode_Type) {
        vellix::raise<vellix::TypeError>("type_str must be of type {} or None, got {}", "str",
                                         py::type::of(type_str).attr("__name__"));
    }
    // None is tested first because it cannot be cast to a string. The match is case-sensitive and
    // takes the bare word: "md" gives "md", while "MD", ".md", the empty text and None fall
    // through to "docx".
    if (!type_str.is_none() && type_str.cast<std::string>() == "md") return py::str("md");
    return py::str("docx");
}

}  // namespace

// Two kinds of vocabulary are defined here. ProblemType and Status are real Enum classes, whose
// members wrap their values; OutputType and TableName are plain classes whose attributes are
// ordinary strings.
PYBIND11_MODULE(enums, m) {
    m.doc() = "Closed vocabularies of the report system.";

    // Calling the class with a value finds its member: ProblemType("binary") is
    // ProblemType.BINARY. A member does not equal its bare string, so compare with .value when
    // holding text.
    make_enum(m, "ProblemType",
              {{"MULTINOMIAL", "multinomial"}, {"BINARY", "binary"}, {"REGRESSION", "regression"}},
              "Kind of supervised problem a model solves.");

    // Being plain strings, MD and DOC compare directly with what get_type returns. Note that DOC
    // holds "docx", not "doc".
    vellix::Class output_type(m, "OutputType", py::tuple(), "Type of a template or report file.");
    output_type.attr("MD", py::str("md"))
        .attr("DOC", py::str("docx"))
        .def_static("get_type", &get_type, py::arg("type_str"),
                    "\"md\" for \"md\", \"docx\" for anything else; raises TypeError unless a str or None.");

    // Names and values coincide, so Status("FAIL") and Status["FAIL"] give the same member.
    make_enum(m, "Status", {{"SUCCESS", "SUCCESS"}, {"FAIL", "FAIL"}, {"RUNNING", "RUNNING"}},
              "State of a report run, as its progress reports it.");

    vellix::Class table_name(m, "TableName", py::tuple(), "Identifiers of the report's tables.");
    // Values are copied from the table as written, not derived from the attribute name:
    // FEATURE_IMPORTANCE_TABLE holds "table_feature_importance". Adding an identifier takes only a
    // new row there.
    for (const auto& [attribute, value] : kTableNames) table_name.attr(attribute, py::str(value));
}
