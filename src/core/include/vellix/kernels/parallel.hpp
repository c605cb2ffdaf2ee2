// Splitting a pass over a large buffer into fixed-size chunks run on several threads.
//
// Chunk boundaries depend only on the length, never on the number of threads, and callers combine
// per-chunk partial results in chunk order, so results (floating-point sums included) are the same on
// every machine.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "vellix/kernels/cpus.hpp"

namespace vellix::kernels {

inline constexpr std::size_t kChunk = std::size_t{1} << 16;

inline std::size_t chunk_count(std::size_t n, std::size_t chunk = kChunk) {
    return (n + chunk - 1) / chunk;
}

// The threads a pass of `chunks` chunks runs on: one per chunk, at most one per CPU the process may use.
inline std::size_t chunk_threads(std::size_t chunks) {
    return std::min(usable_cpus(), chunks);
}

// Calls fn(chunk_index, begin, end) once for every chunk of [0, n), on up to as many threads as the
// process may use CPUs; every thread is joined before the call returns. The first exception thrown by any
// call is rethrown once all threads are done, and the chunks not yet started are then skipped.
template <typename Fn>
void for_each_chunk(std::size_t n, Fn&& fn, std::size_t chunk = kChunk) {
    const std::size_t chunks = chunk_count(n, chunk);
    const std::size_t threads = chunk_threads(chunks);
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto work = [&] {
        try {
            for (std::size_t c = next++; c < chunks; c = next++)
                fn(c, c * chunk, std::min(n, (c + 1) * chunk));
        } catch (...) {
            std::lock_guard<std::mutex> guard(failure_lock);
            if (!failure) failure = std::current_exception();
            next = chunks;
        }
    };
    if (threads <= 1) {
        work();
    } else {
        std::vector<std::thread> pool;
        pool.reserve(threads - 1);
        try {
            for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
        } catch (const std::system_error&) {
            // No further thread to be had: the threads already started and this one share the chunks.
        }
        work();
        for (std::thread& t : pool) t.join();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vellix::kernels
