// Helpers for talking to R: protection, allocation, ALTREP-safe data
// pointers, and the translation of C++ failures into R conditions (reading
// R's objects is r_input.h's).
//
// Rules kept by every file that includes this one:
// * An R API call that can raise an R error (allocation, coercion, R code)
//   runs under Rcpp::unwindProtect while C++ objects are alive, so that the
//   error unwinds the C++ frames first and is then resumed by R.
// * The type of an R object is checked before any R API call that could
//   fail on it (XLENGTH on NULL, VECTOR_ELT on a non-list, ...).
// * Nothing is read through an index taken from an R object before that
//   index has been checked against the size of what it indexes.
// * Every count must fit the 32-bit index type; longer vectors are refused
//   before a single element is read or coerced.
#ifndef QUORVEND_R_HELPERS_H
#define QUORVEND_R_HELPERS_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

#include <exception>

#include "csc.h"

namespace quorvend {

// Keeps R objects protected for the lifetime of a C++ scope.
class protector {
public:
    protector() = default;
    protector(const protector&) = delete;
    protector& operator=(const protector&) = delete;
    ~protector() {
        if (n_ > 0) Rf_unprotect(n_);
    }
    SEXP operator()(SEXP x) {
        Rf_protect(x);
        ++n_;
        return x;
    }

private:
    int n_ = 0;
};

// Holds the result of a call while the random-number scope is left.
class result_holder {
public:
    result_holder() { R_ProtectWithIndex(R_NilValue, &index_); }
    result_holder(const result_holder&) = delete;
    result_holder& operator=(const result_holder&) = delete;
    ~result_holder() { Rf_unprotect(1); }
    void set(SEXP x) {
        value_ = x;
        R_Reprotect(x, index_);
    }
    SEXP get() const { return value_; }

private:
    PROTECT_INDEX index_;
    SEXP value_ = R_NilValue;
};

// Allocations that may fail with an R error, under unwind protection.
SEXP alloc_vector(SEXPTYPE type, R_xlen_t n);
SEXP alloc_matrix(SEXPTYPE type, uword n_rows, uword n_cols);

// Data pointers; an ALTREP vector may have to be materialised first.
const double* real_data(SEXP x);
const int* int_data(SEXP x);

// Builds the R condition for a C++ exception, or the try-error for an
// exception of unknown type; both are what R's stop() is applied to.
SEXP make_condition(const std::exception& e);
SEXP unknown_failure();

// Runs body() inside the random-number scope and turns every failure into
// an R error. All C++ objects of the call are gone before R is asked to
// stop.
SEXP guarded_call(SEXP stop_sym, SEXP (*body)(void*), void* data);

template <class Body>
SEXP guarded_call(SEXP stop_sym, Body body) {
    return guarded_call(stop_sym, [](void* b) -> SEXP { return (*static_cast<Body*>(b))(); }, &body);
}

}  // namespace quorvend

#endif
