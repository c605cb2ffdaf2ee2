// Bin edges and log odds for the prediction statistics.
#include "utils.hpp"

void register_bins(py::module_& m) {}
