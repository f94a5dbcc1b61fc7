// R interface: the two .Call entry points, the conversion of their arguments,
// the translation of C++ failures into R conditions, and the routine table.
//
// Rules kept throughout this file:
// * An R API call that can raise an R error (allocation, coercion, R code)
//   runs under Rcpp::unwindProtect while C++ objects are alive, so that the
//   error unwinds the C++ frames first and is then resumed by R.
// * Nothing is read through an index taken from an R object before that
//   index has been checked against the size of what it indexes.
// * Every count must fit Armadillo's 32-bit index type; longer vectors are
//   refused before a single element is read or coerced.
#include "lazy_crossprod.h"

#include <R_ext/Rdynload.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using arma::uword;
static_assert(sizeof(uword) == sizeof(int), "quorvend expects Armadillo's 32-bit index type");

constexpr double max_count = 4294967295.0;  // largest 32-bit unsigned count

// ---------------------------------------------------------------------------
// Small R helpers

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

SEXP coerce_vector(SEXP x, SEXPTYPE type) {
    return Rcpp::unwindProtect([&]() { return Rf_coerceVector(x, type); });
}

// Data pointers. An ALTREP vector (a compact sequence, say) may have to be
// materialised first, which allocates and can fail with an R error.
const double* real_data(SEXP x) {
    if (!ALTREP(x)) return REAL(x);
    const double* out = nullptr;
    Rcpp::unwindProtect([&]() {
        out = REAL(x);
        return R_NilValue;
    });
    return out;
}

const int* int_data(SEXP x) {
    if (!ALTREP(x)) return INTEGER(x);
    const int* out = nullptr;
    Rcpp::unwindProtect([&]() {
        out = INTEGER(x);
        return R_NilValue;
    });
    return out;
}

bool coercible_atomic(SEXP x) {
    switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
        return true;
    default:
        return false;
    }
}

void check_count(SEXP x, const char* what) {
    const R_xlen_t len = XLENGTH(x);
    if (static_cast<double>(len) > max_count) {
        Rcpp::stop("%s has %d elements; quorvend supports at most 4294967295 (2^32 - 1)",
                   what, static_cast<long long>(len));
    }
}

// x as a vector of `type` (double or integer): input of that type as it is,
// other logical, integer, double, complex and raw input coerced by R. `what`
// names the argument in errors.
SEXP as_type(SEXP x, SEXPTYPE type, const char* what) {
    if (!coercible_atomic(x)) {
        throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=%s].",
                                   Rf_type2char(TYPEOF(x)), Rf_type2char(type));
    }
    check_count(x, what);
    return TYPEOF(x) == type ? x : coerce_vector(x, type);
}

SEXP as_double(SEXP x, const char* what) { return as_type(x, REALSXP, what); }
SEXP as_integer(SEXP x, const char* what) { return as_type(x, INTSXP, what); }

// A read-only Armadillo view of a double vector; nothing is copied.
arma::vec vec_view(SEXP x) {
    return arma::vec(const_cast<double*>(real_data(x)), static_cast<uword>(XLENGTH(x)), false, true);
}

SEXP to_r(const arma::vec& v) {
    SEXP out = Rcpp::unwindProtect([&]() { return Rf_allocMatrix(REALSXP, static_cast<int>(v.n_elem), 1); });
    if (v.n_elem > 0) std::memcpy(REAL(out), v.memptr(), v.n_elem * sizeof(double));
    return out;
}

// ---------------------------------------------------------------------------
// Failure translation

// The R call in which .Call was evaluated: the last frame that sys.calls()
// lists below this lookup's own evaluation, or the call sys.calls() itself
// when .Call was evaluated at top level.
SEXP last_call() {
    SEXP sys_calls = Rf_protect(Rf_lang1(Rf_install("sys.calls")));
    SEXP lookup = Rf_protect(Rf_lang3(Rf_install("evalq"), sys_calls, R_GlobalEnv));
    SEXP calls = Rf_protect(Rf_eval(lookup, R_BaseEnv));
    SEXP found = sys_calls;
    for (SEXP cur = calls; cur != R_NilValue; cur = CDR(cur)) {
        if (!R_compute_identical(CAR(cur), lookup, 16)) found = CAR(cur);
    }
    Rf_unprotect(3);
    return found;
}

SEXP make_condition(const std::exception& e) {
    const char* raw = typeid(e).name();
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

// Runs body() inside the random-number scope and turns every failure into an
// R error. All C++ objects of the call are gone before R is asked to stop.
template <class Body>
SEXP guarded_call(SEXP stop_sym, Body body) {
    enum { none, interrupted, longjump, condition } kind = none;
    SEXP token = R_NilValue;
    SEXP cond = R_NilValue;
    try {
        SEXP out;
        {
            result_holder result;
            Rcpp::RNGScope rng;
            result.set(body());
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

// ---------------------------------------------------------------------------
// Sparse conversion

// What the sparse kernel reads: either arrays of the R object itself, or an
// Armadillo matrix built from it.
struct sparse_input {
    arma::sp_mat built;
    quorvend::csc_view view{};
};

[[noreturn]] void size_too_large() {
    throw std::logic_error("SpMat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD");
}

void check_size_limit(uword n_rows, uword n_cols) {
    if ((n_rows > 0xFFFF || n_cols > 0xFFFF) &&
        static_cast<double>(n_rows) * static_cast<double>(n_cols) > max_count) {
        size_too_large();
    }
}

[[noreturn]] void invalid_index() {
    throw std::logic_error("SpMat::SpMat(): invalid row or column index");
}

template <typename... Args>
[[noreturn]] void malformed(const std::string& cls, const char* fmt, Args&&... args) {
    Rcpp::stop("invalid %s object: %s", cls, tfm::format(fmt, std::forward<Args>(args)...));
}

SEXP get_slot(SEXP x, const char* name) {
    SEXP sym = Rf_install(name);
    if (!R_has_slot(x, sym)) throw Rcpp::no_such_slot(name);
    return R_do_slot(x, sym);
}

bool has_slot(SEXP x, const char* name) { return R_has_slot(x, Rf_install(name)) != 0; }

// "diag" and "uplo": a single string, compared as a whole with "U".
bool slot_is_U(SEXP x, const char* name) {
    SEXP v = get_slot(x, name);
    if (TYPEOF(v) != STRSXP || XLENGTH(v) != 1) {
        throw Rcpp::not_compatible("Expecting a single string value: [type=%s; extent=%i].",
                                   Rf_type2char(TYPEOF(v)), static_cast<long long>(XLENGTH(v)));
    }
    return std::strcmp(CHAR(STRING_ELT(v, 0)), "U") == 0;
}

std::string range_text(uword n) {
    return n == 0 ? std::string("no valid value (the dimension is 0)") : tfm::format("0..%d", n - 1);
}

// Checks offsets and indices of a compressed (column or row) layout:
// `ptr` has n_outer + 1 entries from 0 to nnz, non-decreasing; every index
// is in 0..n_inner - 1; the values are as many as the indices.
void check_compressed(const std::string& cls, SEXP idx, SEXP ptr, SEXP vals, const char* idx_name,
                      const char* idx_kind, uword n_outer, uword n_inner) {
    const uword len_idx = static_cast<uword>(XLENGTH(idx));
    const R_xlen_t len_ptr = XLENGTH(ptr);
    if (len_ptr != static_cast<R_xlen_t>(n_outer) + 1) {
        malformed(cls, "slot 'p' has %d elements where %d are needed", static_cast<long long>(len_ptr),
                  static_cast<long long>(n_outer) + 1);
    }
    const int* p = int_data(ptr);
    if (p[0] != 0) malformed(cls, "slot 'p' must start at 0, not %d", p[0]);
    for (uword k = 0; k < n_outer; ++k) {
        if (p[k + 1] == NA_INTEGER) malformed(cls, "slot 'p' holds NA at position %d", k + 2);
        if (p[k + 1] < p[k]) {
            malformed(cls, "slot 'p' decreases from %d to %d at position %d", p[k], p[k + 1], k + 2);
        }
    }
    if (static_cast<uword>(p[n_outer]) != len_idx) {
        malformed(cls, "slot 'p' ends at %d but slot '%s' has %d elements", p[n_outer], idx_name, len_idx);
    }
    if (static_cast<uword>(XLENGTH(vals)) != len_idx) {
        malformed(cls, "slot 'x' has %d elements but slot '%s' has %d", static_cast<long long>(XLENGTH(vals)),
                  idx_name, len_idx);
    }
    const int* ix = int_data(idx);
    for (uword k = 0; k < len_idx; ++k) {
        if (ix[k] < 0 || static_cast<uword>(ix[k]) >= n_inner) {
            if (ix[k] == NA_INTEGER) malformed(cls, "%s index NA in slot '%s'", idx_kind, idx_name);
            malformed(cls, "%s index %d in slot '%s' is outside %s", idx_kind, ix[k], idx_name,
                      range_text(n_inner));
        }
    }
}

// View of a checked compressed-column layout held in R vectors.
quorvend::csc_view csc_of(SEXP i, SEXP p, SEXP x, uword n_rows, uword n_cols) {
    return quorvend::csc_view{n_rows, n_cols, static_cast<uword>(XLENGTH(i)),
                              reinterpret_cast<const uword*>(int_data(i)),
                              reinterpret_cast<const uword*>(int_data(p)), real_data(x)};
}

// Raw arrays of a fresh Armadillo matrix with n_nonzero entries.
struct csc_arrays {
    uword* rows;
    uword* cols;
    double* vals;
};

csc_arrays allocate(arma::sp_mat& m, uword n_rows, uword n_cols, uword nnz) {
    // A fresh matrix: `m` may have been moved from, and set_size() would
    // keep a moved-from 0-by-0 matrix without storage.
    m = arma::sp_mat(n_rows, n_cols);
    m.mem_resize(nnz);
    return csc_arrays{arma::access::rwp(m.row_indices), arma::access::rwp(m.col_ptrs),
                      arma::access::rwp(m.values)};
}

// Every diagonal position holds 1.0 as a stored entry; a value stored there
// is replaced, and a missing one is inserted in row order.
void unit_diagonal(const quorvend::csc_view& in, arma::sp_mat& out) {
    const uword n_diag = std::min(in.n_rows, in.n_cols);
    uword nnz = 0;
    for (uword j = 0; j < in.n_cols; ++j) {
        bool has_diag = false;
        for (uword k = in.col_ptrs[j]; k < in.col_ptrs[j + 1]; ++k) {
            if (in.row_indices[k] == j) {
                if (has_diag) continue;
                has_diag = true;
            }
            ++nnz;
        }
        if (j < n_diag && !has_diag) ++nnz;
    }
    csc_arrays a = allocate(out, in.n_rows, in.n_cols, nnz);
    uword pos = 0;
    a.cols[0] = 0;
    for (uword j = 0; j < in.n_cols; ++j) {
        bool placed = j >= n_diag;
        for (uword k = in.col_ptrs[j]; k < in.col_ptrs[j + 1]; ++k) {
            const uword r = in.row_indices[k];
            if (r == j) {
                if (placed) continue;
                placed = true;
                a.rows[pos] = r;
                a.vals[pos++] = 1.0;
                continue;
            }
            if (!placed && r > j) {
                placed = true;
                a.rows[pos] = j;
                a.vals[pos++] = 1.0;
            }
            a.rows[pos] = r;
            a.vals[pos++] = in.values[k];
        }
        if (!placed) {
            a.rows[pos] = j;
            a.vals[pos++] = 1.0;
        }
        a.cols[j + 1] = pos;
    }
}

// Symmetric completion of a square matrix from its upper (or lower)
// triangle: the kept triangle's entries stay where they are, each
// off-diagonal one is mirrored, and the other triangle is dropped. Column j
// lists its own kept entries, then (upper) or before them (lower) the
// mirrored ones in increasing row order.
void symmetric_completion(const quorvend::csc_view& in, bool upper, arma::sp_mat& out) {
    if (in.n_rows != in.n_cols) {
        throw std::logic_error("symmatu()/symmatl(): given matrix must be square sized");
    }
    const uword n = in.n_cols;
    auto kept = [upper](uword r, uword j) { return upper ? r <= j : r >= j; };
    // Entries per result column: own kept ones plus mirrored ones.
    std::vector<uword> own(n, 0), mirrored(n, 0);
    for (uword j = 0; j < n; ++j) {
        for (uword k = in.col_ptrs[j]; k < in.col_ptrs[j + 1]; ++k) {
            const uword r = in.row_indices[k];
            if (!kept(r, j)) continue;
            ++own[j];
            if (r != j) ++mirrored[r];
        }
    }
    uword nnz = 0;
    for (uword j = 0; j < n; ++j) nnz += own[j] + mirrored[j];
    csc_arrays a = allocate(out, n, n, nnz);
    // Where the next mirrored entry of each column goes.
    std::vector<uword> next(n);
    a.cols[0] = 0;
    for (uword j = 0; j < n; ++j) {
        a.cols[j + 1] = a.cols[j] + own[j] + mirrored[j];
        next[j] = upper ? a.cols[j] + own[j] : a.cols[j];
    }
    for (uword j = 0; j < n; ++j) {
        uword pos = upper ? a.cols[j] : a.cols[j] + mirrored[j];
        for (uword k = in.col_ptrs[j]; k < in.col_ptrs[j + 1]; ++k) {
            const uword r = in.row_indices[k];
            if (!kept(r, j)) continue;
            a.rows[pos] = r;
            a.vals[pos++] = in.values[k];
            if (r != j) {
                a.rows[next[r]] = j;
                a.vals[next[r]++] = in.values[k];
            }
        }
    }
}

// Positions of a triplet form, as stored in R: integer (zero-based slots of
// the Matrix classes) or any numeric type read through double and truncated
// toward zero (one-based elements of a simple_triplet_matrix).
struct positions {
    const int* ints = nullptr;
    const double* dbls = nullptr;
    double base = 0.0;

    // Zero-based position k, or `limit` when it lies outside 0..limit - 1.
    uword at(uword k, uword limit) const {
        if (ints != nullptr) {
            const int v = ints[k];
            return v >= 0 && static_cast<uword>(v) < limit ? static_cast<uword>(v) : limit;
        }
        const double v = std::trunc(dbls[k]) - base;
        return v >= 0.0 && v < static_cast<double>(limit) ? static_cast<uword>(v) : limit;
    }
};

positions positions_of(SEXP v, double base) {
    positions out;
    out.base = base;
    if (TYPEOF(v) == INTSXP) {
        out.ints = int_data(v);
    } else {
        out.dbls = real_data(v);
    }
    return out;
}

// Rows, columns and values of a triplet form must be equally many.
void check_triplet_lengths(SEXP i, SEXP j, SEXP v) {
    if (XLENGTH(i) != XLENGTH(j)) {
        throw std::logic_error("join_cols() / join_vert(): number of columns must be the same");
    }
    if (XLENGTH(i) != XLENGTH(v)) {
        throw std::logic_error("SpMat::SpMat(): number of locations is different than number of values");
    }
}

// One stored entry per distinct position, in column-major order; the values
// of a repeated position are added in input order, and zeros stay stored.
void triplet_build(const positions& pi, const positions& pj, const double* v, uword nnz,
                   uword n_rows, uword n_cols, arma::sp_mat& out) {
    bool ordered = true;  // strictly increasing in column-major order
    uword prev_r = 0, prev_c = 0;
    for (uword k = 0; k < nnz; ++k) {
        const uword r = pi.at(k, n_rows);
        const uword c = pj.at(k, n_cols);
        if (r == n_rows || c == n_cols) invalid_index();
        if (k > 0 && (c < prev_c || (c == prev_c && r <= prev_r))) ordered = false;
        prev_r = r;
        prev_c = c;
    }
    if (ordered) {
        csc_arrays a = allocate(out, n_rows, n_cols, nnz);
        std::fill(a.cols, a.cols + n_cols + 1, 0);
        for (uword k = 0; k < nnz; ++k) {
            a.rows[k] = pi.at(k, n_rows);
            a.vals[k] = v[k];
            ++a.cols[pj.at(k, n_cols) + 1];
        }
        for (uword j = 0; j < n_cols; ++j) a.cols[j + 1] += a.cols[j];
        return;
    }
    // Two stable counting sorts, by row and then by column, give column-major
    // order that keeps repeated positions in input order.
    std::vector<uword> by_row(nnz), order(nnz);
    {
        std::vector<uword> start(static_cast<size_t>(n_rows) + 1, 0);
        for (uword k = 0; k < nnz; ++k) ++start[pi.at(k, n_rows) + 1];
        for (uword r = 0; r < n_rows; ++r) start[r + 1] += start[r];
        for (uword k = 0; k < nnz; ++k) by_row[start[pi.at(k, n_rows)]++] = k;
    }
    std::vector<uword> col_start(static_cast<size_t>(n_cols) + 1, 0);
    for (uword k = 0; k < nnz; ++k) ++col_start[pj.at(k, n_cols) + 1];
    for (uword j = 0; j < n_cols; ++j) col_start[j + 1] += col_start[j];
    {
        std::vector<uword> fill(col_start.begin(), col_start.end() - 1);
        for (uword t = 0; t < nnz; ++t) {
            const uword k = by_row[t];
            order[fill[pj.at(k, n_cols)]++] = k;
        }
    }
    std::vector<uword>().swap(by_row);
    // Distinct positions per column.
    uword distinct = 0;
    for (uword t = 0; t < nnz; ++t) {
        if (t == 0 || pi.at(order[t], n_rows) != pi.at(order[t - 1], n_rows) ||
            pj.at(order[t], n_cols) != pj.at(order[t - 1], n_cols)) {
            ++distinct;
        }
    }
    csc_arrays a = allocate(out, n_rows, n_cols, distinct);
    std::fill(a.cols, a.cols + n_cols + 1, 0);
    uword pos = 0;
    for (uword t = 0; t < nnz; ++t) {
        const uword k = order[t];
        const uword r = pi.at(k, n_rows);
        const uword c = pj.at(k, n_cols);
        if (pos > 0 && a.rows[pos - 1] == r && pj.at(order[t - 1], n_cols) == c) {
            a.vals[pos - 1] += v[k];
            continue;
        }
        a.rows[pos] = r;
        a.vals[pos] = v[k];
        ++pos;
        ++a.cols[c + 1];
    }
    for (uword j = 0; j < n_cols; ++j) a.cols[j + 1] += a.cols[j];
}

// Row-compressed layout (checked) laid out by columns, rows increasing.
void transpose_rows(SEXP j_slot, SEXP p_slot, SEXP x_slot, uword n_rows, uword n_cols,
                    arma::sp_mat& out) {
    const int* jj = int_data(j_slot);
    const int* pp = int_data(p_slot);
    const double* xx = real_data(x_slot);
    const uword nnz = static_cast<uword>(XLENGTH(j_slot));
    csc_arrays a = allocate(out, n_rows, n_cols, nnz);
    std::fill(a.cols, a.cols + n_cols + 1, 0);
    for (uword k = 0; k < nnz; ++k) ++a.cols[jj[k] + 1];
    for (uword j = 0; j < n_cols; ++j) a.cols[j + 1] += a.cols[j];
    std::vector<uword> next(a.cols, a.cols + n_cols);
    for (uword r = 0; r < n_rows; ++r) {
        for (int k = pp[r]; k < pp[r + 1]; ++k) {
            const uword dest = next[jj[k]]++;
            a.rows[dest] = r;
            a.vals[dest] = xx[k];
        }
    }
}

// Index matrices: row r holds 1.0 at column perm(r) - 1 (row-wise), or
// column c holds 1.0 at row perm(c) - 1 (column-wise).
void index_matrix(const std::string& cls, SEXP perm_slot, bool row_wise, bool all_rows, uword n_rows,
                  uword n_cols, arma::sp_mat& out) {
    const uword n_perm = row_wise ? n_rows : n_cols;
    const uword target = row_wise ? n_cols : n_rows;
    if (XLENGTH(perm_slot) != static_cast<R_xlen_t>(n_perm)) {
        malformed(cls, "slot 'perm' has %d elements where %d are needed",
                  static_cast<long long>(XLENGTH(perm_slot)), n_perm);
    }
    const int* perm = int_data(perm_slot);
    for (uword k = 0; k < n_perm; ++k) {
        if (perm[k] < 1 || static_cast<uword>(perm[k]) > target) {
            if (perm[k] == NA_INTEGER) malformed(cls, "slot 'perm' holds NA at position %d", k + 1);
            malformed(cls, "slot 'perm' holds %d at position %d, outside 1..%d", perm[k], k + 1, target);
        }
    }
    if (!row_wise) {
        csc_arrays a = allocate(out, n_rows, n_cols, n_cols);
        for (uword c = 0; c < n_cols; ++c) {
            a.cols[c] = c;
            a.rows[c] = static_cast<uword>(perm[c] - 1);
            a.vals[c] = 1.0;
        }
        a.cols[n_cols] = n_cols;
        return;
    }
    const uword used = all_rows ? n_rows : std::min(n_rows, n_cols);
    csc_arrays a = allocate(out, n_rows, n_cols, used);
    std::fill(a.cols, a.cols + n_cols + 1, 0);
    for (uword r = 0; r < used; ++r) ++a.cols[perm[r]];
    for (uword j = 0; j < n_cols; ++j) a.cols[j + 1] += a.cols[j];
    std::vector<uword> next(a.cols, a.cols + n_cols);
    for (uword r = 0; r < used; ++r) {
        const uword dest = next[perm[r] - 1]++;
        a.rows[dest] = r;
        a.vals[dest] = 1.0;
    }
}

// The unit diagonal or the symmetric completion of a matrix just built.
void complete(arma::sp_mat& m, bool unit, bool symmetric, bool upper) {
    if (!unit && !symmetric) return;
    const arma::sp_mat base(std::move(m));
    if (symmetric) {
        symmetric_completion(quorvend::view_of(base), upper, m);
    } else {
        unit_diagonal(quorvend::view_of(base), m);
    }
}

void diagonal_matrix(const std::string& cls, SEXP x, uword n_rows, uword n_cols, arma::sp_mat& out,
                     protector& keep) {
    const bool unit = slot_is_U(x, "diag");
    if (n_rows < n_cols) malformed(cls, "a diagonal matrix must be square, not %d by %d", n_rows, n_cols);
    if (unit) {
        csc_arrays a = allocate(out, n_rows, n_cols, n_cols);
        for (uword k = 0; k < n_cols; ++k) {
            a.cols[k] = k;
            a.rows[k] = k;
            a.vals[k] = 1.0;
        }
        a.cols[n_cols] = n_cols;
        return;
    }
    SEXP xs = keep(as_double(get_slot(x, "x"), "slot 'x'"));
    if (XLENGTH(xs) != static_cast<R_xlen_t>(n_cols)) {
        malformed(cls, "slot 'x' has %d elements but the diagonal has %d", static_cast<long long>(XLENGTH(xs)),
                  n_cols);
    }
    const double* v = real_data(xs);
    uword nnz = 0;
    for (uword k = 0; k < n_cols; ++k) nnz += v[k] != 0.0;
    csc_arrays a = allocate(out, n_rows, n_cols, nnz);
    uword pos = 0;
    for (uword k = 0; k < n_cols; ++k) {
        a.cols[k] = pos;
        if (v[k] != 0.0) {
            a.rows[pos] = k;
            a.vals[pos++] = v[k];
        }
    }
    a.cols[n_cols] = pos;
}

// The classes read, in matching order.
enum class rule { gC, tC, sC, gT, tT, sT, gR, tR, sR, ind, perm, ddi };
struct class_rule {
    const char* name;
    rule kind;
};
const class_rule class_table[] = {
    {"dgCMatrix", rule::gC}, {"dtCMatrix", rule::tC}, {"dsCMatrix", rule::sC}, {"dgTMatrix", rule::gT},
    {"dtTMatrix", rule::tT}, {"dsTMatrix", rule::sT}, {"dgRMatrix", rule::gR}, {"dtRMatrix", rule::tR},
    {"dsRMatrix", rule::sR}, {"indMatrix", rule::ind}, {"pMatrix", rule::perm}, {"ddiMatrix", rule::ddi},
};

// Names of the classes that the object's class extends.
SEXP superclasses(const char* cls) {
    return Rcpp::unwindProtect([&]() -> SEXP {
        SEXP def = Rf_protect(R_getClassDef(cls));
        SEXP out = R_NilValue;
        if (def != R_NilValue && R_has_slot(def, Rf_install("contains"))) {
            out = Rf_getAttrib(R_do_slot(def, Rf_install("contains")), R_NamesSymbol);
        }
        Rf_unprotect(1);
        return out;
    });
}

bool listed_in(SEXP names, const char* name) {
    if (TYPEOF(names) != STRSXP) return false;
    for (R_xlen_t k = 0; k < XLENGTH(names); ++k) {
        if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return true;
    }
    return false;
}

void convert_triplet_slots(SEXP x, uword n_rows, uword n_cols, arma::sp_mat& out, protector& keep) {
    SEXP i = keep(as_integer(get_slot(x, "i"), "slot 'i'"));
    SEXP j = keep(as_integer(get_slot(x, "j"), "slot 'j'"));
    SEXP v = keep(as_double(get_slot(x, "x"), "slot 'x'"));
    check_triplet_lengths(i, j, v);
    triplet_build(positions_of(i, 0.0), positions_of(j, 0.0), real_data(v), static_cast<uword>(XLENGTH(v)),
                  n_rows, n_cols, out);
}

void convert_s4(SEXP x, sparse_input& in, protector& keep) {
    SEXP dim = keep(as_integer(get_slot(x, "Dim"), "slot 'Dim'"));
    SEXP cls_attr = Rf_getAttrib(x, R_ClassSymbol);
    const std::string cls_name =
        TYPEOF(cls_attr) == STRSXP && XLENGTH(cls_attr) >= 1 ? CHAR(STRING_ELT(cls_attr, 0)) : "S4";
    if (XLENGTH(dim) != 2) {
        malformed(cls_name, "slot 'Dim' has %d elements instead of 2", static_cast<long long>(XLENGTH(dim)));
    }
    const int* d = int_data(dim);
    if (d[0] == NA_INTEGER || d[1] == NA_INTEGER || d[0] < 0 || d[1] < 0) {
        malformed(cls_name, "slot 'Dim' must hold two non-negative counts");
    }
    const uword n_rows = static_cast<uword>(d[0]);
    const uword n_cols = static_cast<uword>(d[1]);
    check_size_limit(n_rows, n_cols);

    if (TYPEOF(cls_attr) != STRSXP || XLENGTH(cls_attr) != 1) {
        throw Rcpp::not_compatible("Expecting a single string value: [type=%s; extent=%i].",
                                   Rf_type2char(TYPEOF(cls_attr)), static_cast<long long>(XLENGTH(cls_attr)));
    }
    const std::string& cls = cls_name;
    const class_rule* match = nullptr;
    SEXP supers = R_NilValue;
    bool supers_read = false;
    for (const class_rule& entry : class_table) {
        if (cls == entry.name) {
            match = &entry;
            break;
        }
        if (!supers_read) {
            supers = keep(superclasses(cls.c_str()));
            supers_read = true;
        }
        if (listed_in(supers, entry.name)) {
            match = &entry;
            break;
        }
    }
    if (match == nullptr) Rcpp::stop("%s is not supported.", cls);

    switch (match->kind) {
    case rule::gC:
    case rule::tC:
    case rule::sC: {
        SEXP i = keep(as_integer(get_slot(x, "i"), "slot 'i'"));
        SEXP p = keep(as_integer(get_slot(x, "p"), "slot 'p'"));
        SEXP v = keep(as_double(get_slot(x, "x"), "slot 'x'"));
        const bool unit = match->kind == rule::tC && slot_is_U(x, "diag");
        const bool upper = match->kind == rule::sC && slot_is_U(x, "uplo");
        check_compressed(cls, i, p, v, "i", "row", n_cols, n_rows);
        const quorvend::csc_view src = csc_of(i, p, v, n_rows, n_cols);
        if (match->kind == rule::sC) {
            symmetric_completion(src, upper, in.built);
        } else if (unit) {
            unit_diagonal(src, in.built);
        } else {
            in.view = src;  // read in place
            return;
        }
        break;
    }
    case rule::gT:
    case rule::tT:
    case rule::sT: {
        convert_triplet_slots(x, n_rows, n_cols, in.built, keep);
        // "diag" and "uplo" are read once the matrix is built
        const bool unit = match->kind == rule::tT && slot_is_U(x, "diag");
        const bool symmetric = match->kind == rule::sT;
        complete(in.built, unit, symmetric, symmetric && slot_is_U(x, "uplo"));
        break;
    }
    case rule::gR:
    case rule::tR:
    case rule::sR: {
        SEXP j = keep(as_integer(get_slot(x, "j"), "slot 'j'"));
        SEXP p = keep(as_integer(get_slot(x, "p"), "slot 'p'"));
        SEXP v = keep(as_double(get_slot(x, "x"), "slot 'x'"));
        const bool unit = match->kind == rule::tR && slot_is_U(x, "diag");
        const bool upper = match->kind == rule::sR && slot_is_U(x, "uplo");
        check_compressed(cls, j, p, v, "j", "column", n_rows, n_cols);
        transpose_rows(j, p, v, n_rows, n_cols, in.built);
        complete(in.built, unit, match->kind == rule::sR, upper);
        break;
    }
    case rule::ind:
    case rule::perm: {
        SEXP perm = keep(as_integer(get_slot(x, "perm"), "slot 'perm'"));
        bool row_wise = true;
        if (has_slot(x, "margin")) {
            SEXP margin = keep(as_integer(get_slot(x, "margin"), "slot 'margin'"));
            if (XLENGTH(margin) < 1) malformed(cls, "slot 'margin' is empty");
            row_wise = int_data(margin)[0] == 1;
        }
        index_matrix(cls, perm, row_wise, match->kind == rule::ind, n_rows, n_cols, in.built);
        break;
    }
    case rule::ddi:
        diagonal_matrix(cls, x, n_rows, n_cols, in.built, keep);
        break;
    }
    in.view = quorvend::view_of(in.built);
}

// Element `name` of a list, by exact name; the first one wins.
SEXP list_element(SEXP list, SEXP names, const char* name) {
    for (R_xlen_t k = 0; k < XLENGTH(list); ++k) {
        if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return VECTOR_ELT(list, k);
    }
    throw Rcpp::index_out_of_bounds("Index out of bounds: [index='%s'].", name);
}

// "nrow" and "ncol": one value, truncated toward zero, a valid count.
uword triplet_extent(SEXP list, SEXP names, const char* name, protector& keep) {
    SEXP v = list_element(list, names, name);
    if (XLENGTH(v) != 1) {
        throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", static_cast<long long>(XLENGTH(v)));
    }
    const double d = std::trunc(real_data(keep(as_double(v, name)))[0]);
    if (!(d >= 0.0 && d <= max_count)) {
        Rcpp::stop("invalid simple_triplet_matrix: '%s' must be a count in 0..4294967295, not %s", name,
                   std::isnan(d) ? std::string("NA") : tfm::format("%.17g", d));
    }
    return static_cast<uword>(d);
}

void convert_triplet_list(SEXP x, sparse_input& in, protector& keep) {
    SEXP list = x;
    if (TYPEOF(x) != VECSXP) {
        SEXP call = keep(Rf_lang2(Rf_install("as.list"), x));
        list = keep(Rcpp::Rcpp_fast_eval(call, R_GlobalEnv));
    }
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (names == R_NilValue) throw Rcpp::index_out_of_bounds("Object was created without names.");
    SEXP i = keep(as_double(list_element(list, names, "i"), "element 'i'"));
    SEXP j = keep(as_double(list_element(list, names, "j"), "element 'j'"));
    SEXP v = keep(as_double(list_element(list, names, "v"), "element 'v'"));
    const uword n_cols = triplet_extent(list, names, "ncol", keep);
    const uword n_rows = triplet_extent(list, names, "nrow", keep);
    check_triplet_lengths(i, j, v);
    check_size_limit(n_rows, n_cols);
    triplet_build(positions_of(i, 1.0), positions_of(j, 1.0), real_data(v), static_cast<uword>(XLENGTH(v)),
                  n_rows, n_cols, in.built);
    in.view = quorvend::view_of(in.built);
}

void convert_sparse(SEXP x, sparse_input& in, protector& keep) {
    if (Rf_inherits(x, "simple_triplet_matrix")) {
        convert_triplet_list(x, in, keep);
    } else if (Rf_isS4(x)) {
        convert_s4(x, in, keep);
    } else {
        throw Rcpp::not_s4();
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points

extern "C" SEXP _quorvend_lazy_crossprod_vec(SEXP x, SEXP s, SEXP c, SEXP y) {
    static SEXP stop_sym = Rf_install("stop");
    return guarded_call(stop_sym, [&]() -> SEXP {
        protector keep;
        SEXP xd = keep(as_double(x, "'x'"));
        if (!Rf_isMatrix(xd)) throw Rcpp::not_a_matrix();
        const int* dim = INTEGER(Rf_getAttrib(xd, R_DimSymbol));
        const arma::mat xv(const_cast<double*>(real_data(xd)), static_cast<uword>(dim[0]),
                           static_cast<uword>(dim[1]), false, true);
        const arma::vec sv = vec_view(keep(as_double(s, "'s'")));
        const arma::vec cv = vec_view(keep(as_double(c, "'c'")));
        const arma::vec yv = vec_view(keep(as_double(y, "'y'")));
        return to_r(lazy_crossprod_vec(xv, sv, cv, yv));
    });
}

extern "C" SEXP _quorvend_lazy_crossprod_vec_sp(SEXP x, SEXP s, SEXP c, SEXP y) {
    static SEXP stop_sym = Rf_install("stop");
    return guarded_call(stop_sym, [&]() -> SEXP {
        protector keep;
        sparse_input in;
        convert_sparse(x, in, keep);
        const arma::vec sv = vec_view(keep(as_double(s, "'s'")));
        const arma::vec cv = vec_view(keep(as_double(c, "'c'")));
        const arma::vec yv = vec_view(keep(as_double(y, "'y'")));
        return to_r(quorvend::lazy_crossprod_vec_csc(in.view, sv, cv, yv));
    });
}

static const R_CallMethodDef call_methods[] = {
    {"_quorvend_lazy_crossprod_vec", reinterpret_cast<DL_FUNC>(&_quorvend_lazy_crossprod_vec), 4},
    {"_quorvend_lazy_crossprod_vec_sp", reinterpret_cast<DL_FUNC>(&_quorvend_lazy_crossprod_vec_sp), 4},
    {nullptr, nullptr, 0}};

extern "C" void R_init_quorvend(DllInfo* dll) {
    R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
}
