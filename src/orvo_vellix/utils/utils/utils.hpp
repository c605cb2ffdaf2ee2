// orvo_vellix.utils.utils is built from several files; each registers its functions here.
#pragma once

#include "vellix/py.hpp"

void register_bins(py::module_& m);  // bins.cpp: get_bins, log_odds
