/* Benchmark helper: sets the number of OpenMP threads of this R process at
 * run time. The OpenMP runtime is shared by every library in the process,
 * so this governs quorvend's parallel loop as well. */
#include <R.h>
#include <Rinternals.h>
#ifdef _OPENMP
#include <omp.h>
#endif

SEXP bench_set_threads(SEXP n) {
#ifdef _OPENMP
    omp_set_num_threads(Rf_asInteger(n));
    return Rf_ScalarInteger(omp_get_max_threads());
#else
    (void)n;
    return Rf_ScalarInteger(1);
#endif
}
