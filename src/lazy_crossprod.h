// Kernels of the lazily centred and scaled cross-product
//
//   result(j) = xty(j) * s(j) - (s(j) * c(j)) * sum(y),   xty = t(x) y,
//
// that is t((x - 1 c') diag(s)) y, computed without forming the centred
// matrix. The kernels know nothing of R objects: the entry points in
// interface.cpp convert the arguments and translate failures.
#ifndef QUORVEND_LAZY_CROSSPROD_H
#define QUORVEND_LAZY_CROSSPROD_H

#include <RcppArmadillo.h>

// Dense x (n by p); s and c have p elements, y has n.
arma::vec lazy_crossprod_vec(const arma::mat& x, const arma::vec& s,
                             const arma::vec& c, const arma::vec& y);

// Sparse x held by Armadillo.
arma::vec lazy_crossprod_vec_sp(const arma::sp_mat& x, const arma::vec& s,
                                const arma::vec& c, const arma::vec& y);

namespace quorvend {

// Read-only view of a matrix in compressed sparse column form. The arrays
// belong to somebody else (an arma::sp_mat, or the slots of an R object) and
// must satisfy: col_ptrs has n_cols + 1 non-decreasing entries starting at 0
// and ending at n_nonzero, and every row index is below n_rows.
struct csc_view {
    arma::uword n_rows;
    arma::uword n_cols;
    arma::uword n_nonzero;
    const arma::uword* row_indices;
    const arma::uword* col_ptrs;
    const double* values;
};

csc_view view_of(const arma::sp_mat& x);

// The sparse kernel proper: every sparse input ends up here.
arma::vec lazy_crossprod_vec_csc(const csc_view& x, const arma::vec& s,
                                 const arma::vec& c, const arma::vec& y);

// Column sums of t(x) y, one accumulator per column, entries in storage
// order. Spread over up to max_threads OpenMP threads (static block split)
// when x has at least 2 columns and parallel_min_nonzero stored entries and
// the caller is not already inside a parallel region; the result does not
// depend on the number of threads.
constexpr arma::uword parallel_min_nonzero = 320;
constexpr int max_threads = 8;
void csc_xty(const csc_view& x, const double* y, double* xty);

}  // namespace quorvend

#endif
