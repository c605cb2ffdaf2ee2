#include "vellix/threads.hpp"

#include "vellix/py.hpp"

namespace vellix {

std::size_t native_threads(py::ssize_t rows) {
    if (rows < kFewRows) return 1;
    return py::len(import_attr("os", "sched_getaffinity")(0));
}

NativeThreads::NativeThreads(py::ssize_t rows) {
    limits_ = import_attr("threadpoolctl", "threadpool_limits")("limits"_a = native_threads(rows));
}

NativeThreads::~NativeThreads() {
    try {
        limits_.attr("restore_original_limits")();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("while restoring the native thread limits");
    }
}

}  // namespace vellix
