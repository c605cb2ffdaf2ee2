#include "vellix/threads.hpp"

#include "vellix/py.hpp"

namespace vellix {

std::size_t native_threads(py::ssize_t rows) {
    return rows < kFewRows ? 1 : usable_cpus();
}

NativeThreads::NativeThreads(py::ssize_t rows) {
    const std::size_t threads = native_threads(rows);
    // Each library by its file, so that two copies of one library (numpy's BLAS and another's) keep
    // their own limits: only a pool above `threads` is lowered.
    py::object controller = import_attr("threadpoolctl", "ThreadpoolController")();
    py::dict limits;
    for (py::handle pool : controller.attr("info")()) {
        py::object current = pool["num_threads"];
        if (!current.is_none() && current.cast<std::size_t>() > threads) limits[pool["filepath"]] = threads;
    }
    limits_ = controller.attr("limit")("limits"_a = limits);
}

NativeThreads::~NativeThreads() {
    try {
        limits_.attr("restore_original_limits")();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("while restoring the native thread limits");
    }
}

}  // namespace vellix
