// The two low-level routines, lazy_crossprod_vec() and
// lazy_crossprod_vec_sp(): t(x) y through Armadillo (the BLAS) for a dense
// x, through the sparse kernel for a sparse one, then s * (t(x) y - c *
// sum(y)). They keep their first version's conversions, messages and
// 32-bit counts; the only file that includes Armadillo.
#include "no_contract.h"

#include <RcppArmadillo.h>

#include <new>
#include <vector>

#include "entry_points.h"
#include "kernels.h"
#include "r_helpers.h"
#include "r_input.h"

using namespace quorvend;

namespace {

static_assert(sizeof(arma::uword) == sizeof(uword), "quorvend expects Armadillo's 32-bit index type");

// The routines' shape checks, in this order, before anything is computed.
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

// The p x 1 result of the routines, from the xty of the kernels.
SEXP routine_result(const double* xty, const double* s, const double* c, const double* y, uword n, uword p) {
    SEXP out = alloc_matrix(REALSXP, p, 1);
    combine(xty, s, c, sum_two(y, n), p, REAL(out));
    return out;
}

// The low-level routines report running out of memory as std::bad_alloc,
// whatever the allocation.
template <class Body>
SEXP plain_bad_alloc(Body body) {
    try {
        return body();
    } catch (const out_of_memory&) {
        throw std::bad_alloc();
    }
}

}  // namespace

SEXP quorvend::do_lazy_crossprod_vec(SEXP x, SEXP s, SEXP c, SEXP y) {
    protector keep;
    SEXP xd = keep(as_double(x, "'x'"));
    if (!Rf_isMatrix(xd)) throw Rcpp::not_a_matrix();
    const dense_view xv = dense_of(xd);
    SEXP sd = keep(as_double(s, "'s'"));
    SEXP cd = keep(as_double(c, "'c'"));
    SEXP yd = keep(as_double(y, "'y'"));
    check_shapes(xv.n_rows, xv.n_cols, count_of(sd), count_of(cd), count_of(yd));
    // t(x) y through Armadillo, which hands all but the tiniest shapes to
    // the BLAS's dgemv.
    const arma::mat xm(const_cast<double*>(xv.data), xv.n_rows, xv.n_cols, false, true);
    const arma::vec yv(const_cast<double*>(real_data(yd)), xv.n_rows, false, true);
    const arma::vec xty = xm.t() * yv;
    return routine_result(xty.memptr(), real_data(sd), real_data(cd), real_data(yd), xv.n_rows, xv.n_cols);
}

SEXP quorvend::do_lazy_crossprod_vec_sp(SEXP x, SEXP s, SEXP c, SEXP y) {
    return plain_bad_alloc([&]() -> SEXP {
        protector keep;
        const sparse_source src = read_sparse(x, keep, rules::routine);
        SEXP sd = keep(as_double(s, "'s'"));
        SEXP cd = keep(as_double(c, "'c'"));
        SEXP yd = keep(as_double(y, "'y'"));
        // Before anything is built: a call that can only end in a shape
        // error must not need the memory of the built matrix first.
        check_shapes(src.n_rows, src.n_cols, count_of(sd), count_of(cd), count_of(yd));
        csc_matrix store;
        const csc_view xv = materialise(src, store);
        std::vector<double> xty(xv.n_cols);
        csc_crossprod(xv, false, real_data(yd), 1, xty.data(), routine_threads);
        return routine_result(xty.data(), real_data(sd), real_data(cd), real_data(yd), xv.n_rows, xv.n_cols);
    });
}
