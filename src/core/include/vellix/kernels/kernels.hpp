// Numeric kernels: plain C++ over contiguous buffers, with no Python in them, so each can be read,
// tested and benchmarked on its own. Wrappers release the GIL around them and hand back new arrays.
//
// The tree walk of partial dependence (vellix/kernels/tree_dependence.hpp) is not among them: it gives
// the models' own numbers only when compiled without floating-point contraction, and only the module
// that includes it directly (orvo_vellix.scikit.tree_dependence) is compiled so.
#pragma once

#include "vellix/kernels/binning.hpp"
#include "vellix/kernels/parallel.hpp"
#include "vellix/kernels/quantiles.hpp"
#include "vellix/kernels/shift_tree.hpp"
#include "vellix/kernels/summaries.hpp"
#include "vellix/kernels/text_ranks.hpp"
#include "vellix/kernels/value_counts.hpp"
