// The thread policy: how many threads a piece of work gets, the one home
// of the parallel region (so that no exception ever leaves it), even
// splits, and units of work that the threads take as they get free. Below
// everything else: it knows nothing of matrices.
#ifndef QUORVEND_PARALLEL_H
#define QUORVEND_PARALLEL_H

#include <cstddef>
#include <cstdint>
#include <exception>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "csc.h"

namespace quorvend {

// Threads run only above this much work and, unless a count is asked for,
// never more than max_threads of them. The low-level routines keep their
// gate of 320 stored entries. The operator's products and statistics
// start threads from 1e5 stored entries (or cells of a dense matrix) times
// vectors: below that, a call is too short for a second thread to pay for
// waking it (bench/results/notes.md, Threads), and on a busy machine a
// waiting thread costs far more.
constexpr uword parallel_min_work = 320;
constexpr std::size_t operator_min_work = 100000;
constexpr int max_threads = 8;

// The thread request of the low-level routines: OpenMP's setting, with
// their own gate (parallel_min_work). Every other caller asks for 0
// (OpenMP's setting) or a positive count, gated by operator_min_work.
constexpr int routine_threads = -1;

// The most threads a request may have: the machine's processors, or
// max_threads where there are fewer (1 without OpenMP).
int thread_limit();

// The number of threads to ask for: `requested` when positive (at most
// thread_limit()), otherwise OpenMP's setting (omp_get_max_threads()), at
// most max_threads; 1 without OpenMP or inside an active parallel region.
int thread_count(int requested);

// The threads for `work` (stored entries or cells times vectors) split in
// `parts` pieces: 1 below the gate (parallel_min_work for the routines'
// request, routine_threads; operator_min_work otherwise) or with fewer than
// two parts, else thread_count(requested).
int threads_for(int requested, std::size_t work, uword parts);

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

// Seconds from some fixed time, for comparing the threads' times (0
// without OpenMP, where there is one thread).
inline double seconds_now() {
#ifdef _OPENMP
    return omp_get_wtime();
#else
    return 0.0;
#endif
}

// Part t of T of 0..n, in equal counts.
inline std::uint64_t even_split(std::uint64_t n, int t, int n_threads) {
    return n * static_cast<std::uint64_t>(t) / static_cast<std::uint64_t>(n_threads);
}

// A callable as run_units() takes it: a pointer to the caller's function
// object and the one call it makes, so that run_units() is compiled once.
class unit_body {
public:
    template <class F>
    unit_body(F& f)  // NOLINT: made from any callable in place
        : object_(&f), call_([](void* o, int t, std::uint64_t u) { (*static_cast<F*>(o))(t, u); }) {}
    void operator()(int t, std::uint64_t u) const { call_(object_, t, u); }

private:
    void* object_;
    void (*call_)(void*, int, std::uint64_t);
};

// Runs body(t, u) once for every unit u < units, t being the thread that
// runs it, on n_threads threads (fewer if the runtime starts fewer). Each
// thread takes the units of its even share in order, then whatever is left
// of the other shares, from their ends. One virtual processor can run a
// third slower than the other for seconds on end (measured on this
// project's machines): with fixed shares the faster one then waits. Units
// must give the same results on any thread, so that the bits never depend
// on the threads.
void run_units(int n_threads, std::uint64_t units, unit_body body);

}  // namespace quorvend

#endif
