/*
 * Carries results and failures between C++ and R. Allocations and data reads that can raise an R
 * error run under unwind protection, so the error passes through the C++ frames before R resumes
 * it. guarded_call() works the other way: it runs the body, notes in its catch clauses which kind
 * of failure occurred, and acts on it only after the try statement, when the body's C++ objects
 * are gone. make_condition() and unknown_failure() build the R object that is then handed to the
 * stop function.
 */
#include <Rcpp.h>

#include "r_helpers.h"

#include <cstring>
#include <typeinfo>

namespace quorvend {

namespace {

// The R call in which .Call was evaluated: the last frame that sys.calls()
// lists below this lookup's own evaluation, or the call sys.calls() itself
// when .Call was evaluated at top level.
SEXP last_call() {
    SEXP sys_calls = Rf_protect(Rf_lang1(Rf_install("sys.calls")));
    SEXP lookup = Rf_protect(Rf_lang3(Rf_install("evalq"), sys_calls, R_GlobalEnv));
    SEXP calls = Rf_protect(Rf_eval(lookup, R_BaseEnv));
    SEXP found = sys_calls;
    for (SEXP cur = calls; cur != R_NilValue; cur = CDR(cur)) {
        // The list runs from the oldest frame to the newest, so the last one kept is the innermost
        // call that is not the lookup itself.
        if (!R_compute_identical(CAR(cur), lookup, 16)) found = CAR(cur);
    }
    Rf_unprotect(3);
    return found;
}

}  // namespace

SEXP alloc_vector(SEXPTYPE type, R_xlen_t n) {
    return Rcpp::unwindProtect([&]() { return Rf_allocVector(type, n); });
}

SEXP alloc_matrix(SEXPTYPE type, uword n_rows, uword n_cols) {
    // Tested before the casts to int below, which a larger count would not fit; 2147483647 itself
    // is accepted.
    if (n_rows > 2147483647u || n_cols > 2147483647u) {
        Rcpp::stop("the result would have %d rows and %d columns; R matrices have at most 2147483647 of each",
                   n_rows, n_cols);
    }
    return Rcpp::unwindProtect(
        [&]() { return Rf_allocMatrix(type, static_cast<int>(n_rows), static_cast<int>(n_cols)); });
}

// The data of an ALTREP vector may have to be materialised first, which
// allocates and can fail with an R error.
template <class T>
const T* data_of(SEXP x, T* (*get)(SEXP)) {
    if (!ALTREP(x)) return get(x);
    const T* out = nullptr;
    Rcpp::unwindProtect([&]() {
        out = get(x);
        return R_NilValue;
    });
    return out;
}

const double* real_data(SEXP x) { return data_of<double>(x, REAL); }
const int* int_data(SEXP x) { return data_of<int>(x, INTEGER); }

SEXP make_condition(const std::exception& e) {
    const char* raw = typeid(e).name();
    // A leading '*' is a marker that GCC puts before some type names; it is not part of the
    // mangled name.
    if (*raw == '*') ++raw;
    SEXP classes = Rf_protect(Rf_allocVector(STRSXP, 4));
    SET_STRING_ELT(classes, 0, Rf_mkChar(demangle(raw).c_str()));
    SET_STRING_ELT(classes, 1, Rf_mkChar("C++Error"));
    SET_STRING_ELT(classes, 2, Rf_mkChar("error"));
    SET_STRING_ELT(classes, 3, Rf_mkChar("condition"));

    SEXP cond = Rf_protect(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(cond, 0, Rf_mkString(e.what()));
    SET_VECTOR_ELT(cond, 1, last_call());
    SET_VECTOR_ELT(cond, 2, R_NilValue);
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("message"));
    SET_STRING_ELT(names, 1, Rf_mkChar("call"));
    SET_STRING_ELT(names, 2, Rf_mkChar("cppstack"));
    Rf_setAttrib(cond, R_NamesSymbol, names);
    Rf_setAttrib(cond, R_ClassSymbol, classes);
    Rf_unprotect(3);
    // No native stack trace is kept, here or in Rcpp's slot for one.
    rcpp_set_stack_trace(R_NilValue);
    return cond;
}

SEXP unknown_failure() {
    const char* text = "c++ exception (unknown reason)";
    SEXP out = Rf_protect(Rf_mkString(text));
    Rf_setAttrib(out, R_ClassSymbol, Rf_protect(Rf_mkString("try-error")));
    SEXP call = Rf_protect(Rf_lang2(Rf_install("simpleError"), Rf_protect(Rf_mkString(text))));
    Rf_setAttrib(out, Rf_install("condition"), Rf_protect(Rf_eval(call, R_GlobalEnv)));
    Rf_unprotect(5);
    return out;
}

SEXP guarded_call(SEXP stop_sym, SEXP (*body)(void*), void* data) {
    enum { none, interrupted, longjump, condition } kind = none;
    SEXP token = R_NilValue;
    SEXP cond = R_NilValue;
    try {
        SEXP out;
        {
            // Declared before the random-number scope and so destroyed after it: leaving that
            // scope writes the generator's state back to R, which can allocate, and the result
            // must still be protected then.
            result_holder result;
            Rcpp::RNGScope rng;
            result.set(body(data));
            out = result.get();
        }
        return out;
    } catch (Rcpp::internal::InterruptedException&) {
        kind = interrupted;
    } catch (Rcpp::LongjumpException& e) {
        kind = longjump;
        token = e.token;
    } catch (std::exception& e) {
        kind = condition;
        cond = Rf_protect(make_condition(e));
    } catch (...) {
        kind = condition;
        cond = Rf_protect(unknown_failure());
    }
    // The jumps into R start here and not inside a catch clause, because a longjmp out of a clause
    // would skip the destruction of the caught exception.
    switch (kind) {
    case interrupted:
        Rf_onintr();
        return R_NilValue;
    case longjump:
        Rcpp::internal::resumeJump(token);
        return R_NilValue;
    default:
        break;
    }
    SEXP call = Rf_protect(Rf_lang2(stop_sym, cond));
    Rf_eval(call, R_BaseEnv);
    Rf_unprotect(2);
    return R_NilValue;
}

}  // namespace quorvend
