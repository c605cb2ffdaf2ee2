#include "vellix/threads.hpp"

#include "vellix/py.hpp"

namespace vellix {

std::size_t usable_cpus() {
    py::module_ os = import("os");
    if (py::hasattr(os, "sched_getaffinity")) return py::len(os.attr("sched_getaffinity")(0));
    py::object count = os.attr("cpu_count")();
    return count.is_none() ? 1 : count.cast<std::size_t>();
}

std::size_t native_threads(py::ssize_t rows) {
    return rows < kFewRows ? 1 : usable_cpus();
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
