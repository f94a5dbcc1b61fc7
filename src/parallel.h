// How work is shared between OpenMP threads: one home for the parallel
// region, so that no exception ever leaves it, and for even splits.
#ifndef QUORVEND_PARALLEL_H
#define QUORVEND_PARALLEL_H

#include <cstdint>
#include <exception>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "csc.h"

namespace quorvend {

// Runs body(t, T) on T threads, or body(0, 1) on the calling thread when
// fewer than two are wanted. T is the number of threads the runtime really
// started, which may be fewer than asked for. An exception never leaves the
// parallel region (that would end the process): the first one thrown on
// any thread is thrown again once every thread has finished.
template <class Body>
void run_split(int n_threads, Body body) {
#ifdef _OPENMP
    if (n_threads > 1) {
        std::exception_ptr failure;
#pragma omp parallel num_threads(n_threads)
        {
            try {
                body(omp_get_thread_num(), omp_get_num_threads());
            } catch (...) {
#pragma omp critical(quorvend_failure)
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
        return;
    }
#endif
    (void)n_threads;
    body(0, 1);
}

// Part t of T of 0..n, in equal counts.
inline std::uint64_t even_split(std::uint64_t n, int t, int n_threads) {
    return n * static_cast<std::uint64_t>(t) / static_cast<std::uint64_t>(n_threads);
}

}  // namespace quorvend

#endif
