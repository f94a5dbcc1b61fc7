/*
 * quorvend's compiled interface for other packages.
 *
 * In the calling package's DESCRIPTION:
 *     LinkingTo: quorvend
 *     Imports: quorvend
 * and in its NAMESPACE an import from quorvend (for example
 * importFrom(quorvend, lazy_scale)), so that quorvend is loaded and has
 * registered these routines before they are called. Then, after Rcpp.h if
 * the file uses Rcpp:
 *     #include <quorvend.h>
 *
 * The products are those of lazy_scale(): crossprod(scale(x, c, 1 / s), Y)
 * and scale(x, c, 1 / s) %*% V, with the same bits as from R, for every
 * number of threads.
 *
 * Contract of every function:
 * - It allocates no R object, calls no R code and raises no R error (except
 *   quorvend_view_of(), which reads the R object's attributes and slots).
 *   It returns a status: QUORVEND_OK or an error code, which
 *   quorvend_message() turns into text for the caller's own error.
 * - Arrays are column-major doubles owned by the caller; outputs are
 *   written, inputs only read. Lengths come from the view: n = n_rows,
 *   p = n_cols. s and c have p elements each and may be NULL (no scaling,
 *   no centring).
 * - Sizes: n and p are those of an R matrix (up to 2^31 - 1 each); n x p,
 *   n x k and p x k may pass 2^32 and are counted in 64 bits inside. k = 0
 *   is a product with no vectors, which writes nothing.
 * - `threads`: 0 for OpenMP's setting (at most 8), or a positive count,
 *   capped at the machine's processors (or 8 where there are fewer).
 *   Threads run only inside the call; the results do not depend on them.
 * - Call from R's main thread; the caller keeps the R object behind a view
 *   alive and unmodified for as long as it uses the view.
 */
#ifndef QUORVEND_H
#define QUORVEND_H

/* R's short names (length, error, ...) clash with C++'s standard library. */
#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <stddef.h>

#define QUORVEND_API_VERSION 1

/* Status codes. */
#define QUORVEND_OK 0
#define QUORVEND_ERR_VERSION 1     /* built against another header version  */
#define QUORVEND_ERR_NULL 2        /* a required pointer is NULL             */
#define QUORVEND_ERR_LENGTH 3      /* a count is negative                    */
#define QUORVEND_ERR_NOT_VIEW 4    /* not a view made by quorvend_view_of() */
#define QUORVEND_ERR_INPUT 5       /* the R object is not an accepted matrix */
#define QUORVEND_ERR_MEMORY 6      /* memory ran out                         */

/* A checked, read-only view of a dense double matrix or a "dgCMatrix". Fill
 * it with quorvend_view_of() only; its fields are for reading. */
typedef struct {
    int version;
    int sparse;
    int sorted;
    unsigned int n_rows, n_cols, n_nonzero;
    const int* row_indices;
    const int* col_ptrs;
    const double* values;
    const double* dense;
    unsigned long long seal;
} quorvend_view;

#ifdef __cplusplus
extern "C" {
#endif

/* Each wrapper fetches quorvend's routine once. */
#define QUORVEND_CALLABLE(type, name) \
    static type fun = NULL; \
    if (fun == NULL) fun = (type)R_GetCCallable("quorvend", name)

/* Checks x (a double matrix, or a "dgCMatrix" whose slots have their
 * class's types and which keeps Matrix's validity rules) and fills *view. On QUORVEND_ERR_INPUT, `message` (of
 * `message_size` bytes, may be NULL) says what is wrong. */
static inline int quorvend_view_of(SEXP x, quorvend_view* view, char* message, size_t message_size) {
    typedef int (*fn)(int, SEXP, quorvend_view*, char*, size_t);
    QUORVEND_CALLABLE(fn, "quorvend_view_of");
    return fun(QUORVEND_API_VERSION, x, view, message, message_size);
}

/* out (p x k) = crossprod(scale(x, c, 1 / s), y), y n x k. */
static inline int quorvend_crossprod(const quorvend_view* x, const double* s, const double* c,
                                     const double* y, int k, double* out, int threads) {
    typedef int (*fn)(int, const quorvend_view*, const double*, const double*, const double*, int,
                      double*, int);
    QUORVEND_CALLABLE(fn, "quorvend_crossprod");
    return fun(QUORVEND_API_VERSION, x, s, c, y, k, out, threads);
}

/* out (n x k) = scale(x, c, 1 / s) %*% v, v p x k. */
static inline int quorvend_product(const quorvend_view* x, const double* s, const double* c,
                                   const double* v, int k, double* out, int threads) {
    typedef int (*fn)(int, const quorvend_view*, const double*, const double*, const double*, int,
                      double*, int);
    QUORVEND_CALLABLE(fn, "quorvend_product");
    return fun(QUORVEND_API_VERSION, x, s, c, v, k, out, threads);
}

/* For each of the p columns: the number of values that are not NA or NaN,
 * their mean and the sum of their squared deviations from it (absent
 * entries of a sparse matrix count as zeros). Each output has p elements. */
static inline int quorvend_column_stats(const quorvend_view* x, double* count, double* mean, double* m2,
                                        int threads) {
    typedef int (*fn)(int, const quorvend_view*, double*, double*, double*, int);
    QUORVEND_CALLABLE(fn, "quorvend_column_stats");
    return fun(QUORVEND_API_VERSION, x, count, mean, m2, threads);
}

/* Text for a status code. */
static inline const char* quorvend_message(int status) {
    switch (status) {
    case QUORVEND_OK: return "no error";
    case QUORVEND_ERR_VERSION:
        return "quorvend: the calling package was built against another version of quorvend.h; "
               "reinstall it against the installed quorvend";
    case QUORVEND_ERR_NULL: return "quorvend: a required pointer is NULL";
    case QUORVEND_ERR_LENGTH: return "quorvend: the number of vectors and of threads must not be negative";
    case QUORVEND_ERR_NOT_VIEW: return "quorvend: the view was not made by quorvend_view_of()";
    case QUORVEND_ERR_INPUT: return "quorvend: the matrix is not a double matrix or a valid dgCMatrix";
    case QUORVEND_ERR_MEMORY: return "quorvend: memory ran out";
    default: return "quorvend: unknown status";
    }
}

#undef QUORVEND_CALLABLE

#ifdef __cplusplus
}
#endif

#endif
