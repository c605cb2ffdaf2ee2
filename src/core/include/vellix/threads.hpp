// The native thread pools (OpenMP, BLAS) of the libraries a model call runs in, held in bounds for the
// call: never more threads than the CPUs this process may use, and one thread for a call on few rows,
// where waking the others costs more than they save. On a busy machine spinning threads beyond the
// process's CPUs starve each other. A pool is only ever lowered: one the user held to fewer threads
// (OMP_NUM_THREADS=2, say) keeps that limit. The pools' own limits come back when the holder goes.
//
//     vellix::NativeThreads threads(py::len(frame));
//     py::object answers = model.attr("predict_proba")(frame);
//
// Results do not depend on it: the libraries split the rows among their threads, never a sum.
#pragma once

#include <pybind11/pybind11.h>

#include "vellix/kernels/cpus.hpp"

namespace vellix {

namespace py = pybind11;

class NativeThreads {
  public:
    explicit NativeThreads(py::ssize_t rows);
    NativeThreads(const NativeThreads&) = delete;
    NativeThreads& operator=(const NativeThreads&) = delete;
    ~NativeThreads();

  private:
    py::object limits_;
};

// A call on fewer rows than this runs on one thread.
inline constexpr py::ssize_t kFewRows = 2000;

// The threads a call on `rows` rows may use.
std::size_t native_threads(py::ssize_t rows);

// The CPUs this process may run on (its affinity mask; all of the machine's where there is none).
using kernels::usable_cpus;

}  // namespace vellix
