// orvo_vellix.scikit.ivesk: the software-version table and the package display name of a
// scikit-learn report. Stands beside the Orvo-3 version section; reads the installed scikit-learn.
#include "vellix/py.hpp"

namespace {

constexpr const char* kPackage = "scikit-learn";
constexpr const char* kPackageName = "Scikit-learn";

void version_info_init(py::object self, py::object config) {
    self.attr("_config") = config;
}

// One row: "Package" = "scikit-learn", "Version Number" = the installed version text.
py::object version_info(py::object self) {
    py::object pd = vellix::pandas();
    py::list values;
    values.append(kPackage);
    values.append(vellix::import_attr("sklearn", "__version__"));
    py::list index;
    index.append("Package");
    index.append("Version Number");
    // pd.DataFrame(values, index=["Package", "Version Number"]).T
    py::object frame = pd.attr("DataFrame")(values, "index"_a = index).attr("T");
    return vellix::late(vellix::modules::utils, "format_table")(
        frame, self.attr("_config"), "table_name"_a = vellix::table_name("EXPERIMENT_OVERVIEW_VERSION"));
}

py::str package_name(py::object self) {
    return py::str(kPackageName);
}

}  // namespace

PYBIND11_MODULE(ivesk, m) {
    m.doc() = "The version-information chapter of a scikit-learn report.";
    // The chapter reads the installed scikit-learn and builds its table with pandas.
    vellix::pandas();
    vellix::import("sklearn");
    py::object base = vellix::late(vellix::modules::context, "VersionInfoInterface");
    vellix::Class cls(m, "ScikitVersionInfo", py::make_tuple(base),
                      "The software versions of a scikit-learn report.");
    cls.def("__init__", &version_info_init, py::arg("config"), "Keeps the run's configuration.")
        .def_property_readonly("version_info", &version_info,
                               "The formatted table of the scikit-learn version.")
        .def_property_readonly("package_name", &package_name, "The modelling package's display name.");
}
