// Numeric kernels: plain C++ over contiguous buffers, with no Python in them, so each can be read,
// tested and benchmarked on its own. Wrappers release the GIL around them and hand back new arrays.
#pragma once

#include "vellix/kernels/binning.hpp"
#include "vellix/kernels/parallel.hpp"
#include "vellix/kernels/quantiles.hpp"
#include "vellix/kernels/shift_tree.hpp"
#include "vellix/kernels/summaries.hpp"
#include "vellix/kernels/text_ranks.hpp"
#include "vellix/kernels/value_counts.hpp"
