// The CPUs this process may run on, counted once for every pool of threads or processes the report
// starts: the kernels' threads, the model calls' OpenMP and BLAS threads and the chart workers.
//
// The count is the process's affinity mask, which a container or `taskset` narrows; the machine's
// core count (`std::thread::hardware_concurrency()`) may be far more than the process may use.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace vellix::kernels {

// The CPUs of the calling thread's affinity mask (threads inherit the process's); the machine's cores
// where the platform has no mask; never less than one.
inline std::size_t usable_cpus() {
#if defined(__linux__)
    // The mask's size is not known in advance: a machine of more CPUs than the set holds is asked again
    // with a larger one, as the kernel refuses a set smaller than its own.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int status = sched_getaffinity(0, size, set);
        const int error = errno;
        const int count = status == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (status == 0) return static_cast<std::size_t>(std::max(count, 1));
        if (error != EINVAL) break;
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace vellix::kernels
