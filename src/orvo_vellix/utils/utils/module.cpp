// Helpers shared by the report's components: template values, progress, logging, names and files.
#include "utils.hpp"

PYBIND11_MODULE(utils, m) {
    m.doc() = "Template values, progress, logging, binning and file helpers of the report components.";
    register_logging(m);
    register_names(m);
    register_bins(m);
    register_files(m);
    register_tables(m);
    register_template_values(m);
    register_report(m);
}
