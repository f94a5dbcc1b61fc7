// Kernels: shape checks, the sum of y, the transposed products and the
// element-wise combination. Every product and sum is rounded on its own, so
// contraction into fused multiply-adds is switched off for this file.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "lazy_crossprod.h"

#include <algorithm>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

using arma::uword;

// The three shape checks, in this order, before anything is computed.
void check_shapes(uword n, uword p, uword len_s, uword len_c, uword len_y) {
    if (n != len_y) {
        Rcpp::stop("Dimension mismatch: x has %d rows but y has %d elements", n, len_y);
    }
    if (p != len_s) {
        Rcpp::stop("Dimension mismatch: x has %d cols but s has %d elements", p, len_s);
    }
    if (p != len_c) {
        Rcpp::stop("Dimension mismatch: x has %d cols but c has %d elements", p, len_c);
    }
}

// Sum with two accumulators: even positions (and the last one when n is odd)
// in the first, odd positions in the second, added once at the end.
double sum_two_accumulators(const double* y, uword n) {
    double even = 0.0;
    double odd = 0.0;
    uword i = 0;
    for (; i + 1 < n; i += 2) {
        even += y[i];
        odd += y[i + 1];
    }
    if (i < n) {
        even += y[i];
    }
    return even + odd;
}

// result(j) = xty(j) * s(j) - (s(j) * c(j)) * sum(y), each operation rounded.
arma::vec combine(const double* xty, const arma::vec& s, const arma::vec& c,
                  double sum_y) {
    const uword p = s.n_elem;
    arma::vec result(p, arma::fill::zeros);
    const double* sp = s.memptr();
    const double* cp = c.memptr();
    double* out = result.memptr();
    for (uword j = 0; j < p; ++j) {
        const double a = xty[j] * sp[j];
        double b = sp[j] * cp[j];
        b = b * sum_y;
        out[j] = a - b;
    }
    return result;
}

void xty_columns(const quorvend::csc_view& x, const double* y, double* xty,
                 uword first, uword end) {
    const uword* rows = x.row_indices;
    const double* vals = x.values;
    // y is read at scattered rows; asking for y(row) a few dozen entries
    // ahead lets those reads overlap instead of waiting one by one.
    constexpr uword ahead = 64;
    const uword prefetch_end = x.n_nonzero > ahead ? x.n_nonzero - ahead : 0;
    for (uword j = first; j < end; ++j) {
        double acc = 0.0;
        const uword stop = x.col_ptrs[j + 1];
        uword k = x.col_ptrs[j];
        for (; k < stop && k < prefetch_end; ++k) {
#if defined(__GNUC__)
            __builtin_prefetch(y + rows[k + ahead]);
#endif
            acc += y[rows[k]] * vals[k];
        }
        for (; k < stop; ++k) {
            acc += y[rows[k]] * vals[k];
        }
        xty[j] = acc;
    }
}

}  // namespace

namespace quorvend {

csc_view view_of(const arma::sp_mat& x) {
    x.sync();
    return csc_view{x.n_rows, x.n_cols, x.n_nonzero, x.row_indices, x.col_ptrs, x.values};
}

void csc_xty(const csc_view& x, const double* y, double* xty) {
    const uword p = x.n_cols;
#ifdef _OPENMP
    if (p >= 2 && x.n_nonzero >= parallel_min_nonzero && !omp_in_parallel()) {
        const int requested = std::min(std::max(omp_get_max_threads(), 1), max_threads);
#pragma omp parallel num_threads(requested)
        {
            // The split of OpenMP's static schedule without a chunk size:
            // contiguous blocks, the first p mod T of them one column longer.
            const uword n_threads = static_cast<uword>(omp_get_num_threads());
            const uword t = static_cast<uword>(omp_get_thread_num());
            const uword q = p / n_threads;
            const uword m = p % n_threads;
            const uword first = t < m ? t * (q + 1) : m + t * q;
            const uword len = t < m ? q + 1 : q;
            xty_columns(x, y, xty, first, first + len);
        }
        return;
    }
#endif
    xty_columns(x, y, xty, 0, p);
}

arma::vec lazy_crossprod_vec_csc(const csc_view& x, const arma::vec& s,
                                 const arma::vec& c, const arma::vec& y) {
    check_shapes(x.n_rows, x.n_cols, s.n_elem, c.n_elem, y.n_elem);
    const double sum_y = sum_two_accumulators(y.memptr(), y.n_elem);
    arma::vec xty(x.n_cols, arma::fill::zeros);
    csc_xty(x, y.memptr(), xty.memptr());
    return combine(xty.memptr(), s, c, sum_y);
}

}  // namespace quorvend

arma::vec lazy_crossprod_vec(const arma::mat& x, const arma::vec& s,
                             const arma::vec& c, const arma::vec& y) {
    check_shapes(x.n_rows, x.n_cols, s.n_elem, c.n_elem, y.n_elem);
    const double sum_y = sum_two_accumulators(y.memptr(), y.n_elem);
    const arma::vec xty = x.t() * y;
    return combine(xty.memptr(), s, c, sum_y);
}

arma::vec lazy_crossprod_vec_sp(const arma::sp_mat& x, const arma::vec& s,
                                const arma::vec& c, const arma::vec& y) {
    return quorvend::lazy_crossprod_vec_csc(quorvend::view_of(x), s, c, y);
}
