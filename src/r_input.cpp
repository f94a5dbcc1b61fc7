/*
 * Turns R objects into the plain pointers, counts and flags that the kernels work on, and refuses
 * an object whose parts do not agree. read_sparse() checks a sparse matrix and describes it in a
 * sparse_source without copying what already has the right type, and materialise() turns that
 * description into compressed columns, in place where it can. op_call_of() gathers the arguments
 * of a lazy_scale product and goes through checked_dgc() or checked_counts(), which skip the full
 * check when a record shows that the same slot vectors passed it before. Pointers handed out point
 * into R vectors, so the R object and the protector must outlive them.
 */
#include <Rcpp.h>

#include "r_input.h"

#include "kernels.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace quorvend {

namespace {

// Kept as a double because R's vector lengths are compared with it as doubles, before they are
// narrowed to the index type.
constexpr double max_count = 4294967295.0;  // largest 32-bit unsigned count

SEXP coerce_vector(SEXP x, SEXPTYPE type) {
    return Rcpp::unwindProtect([&]() { return Rf_coerceVector(x, type); });
}

// Gives back x itself when it already has the type, so that its data is read in place; otherwise a
// new vector that nothing protects yet, which is why callers pass the result to keep(). The type
// test comes first because XLENGTH is valid only on vectors, and the length test precedes the
// coercion so that an overlong vector is never copied.
SEXP as_type(SEXP x, SEXPTYPE type, const char* what) {
    if (!coercible_atomic(x)) {
        throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=%s].",
                                   Rf_type2char(TYPEOF(x)), Rf_type2char(type));
    }
    const R_xlen_t len = XLENGTH(x);
    if (static_cast<double>(len) > max_count) {
        Rcpp::stop("%s has %d elements; quorvend supports at most 4294967295 (2^32 - 1)", what,
                   static_cast<long long>(len));
    }
    return static_cast<SEXPTYPE>(TYPEOF(x)) == type ? x : coerce_vector(x, type);
}

// Does not return, so the checks that call it can go on as if the condition they tested held.
template <typename... Args>
[[noreturn]] void malformed(const std::string& cls, const char* fmt, Args&&... args) {
    Rcpp::stop("invalid %s object: %s", cls, tfm::format(fmt, std::forward<Args>(args)...));
}

// The empty dimension needs its own text: n - 1 would wrap around to 4294967295 in unsigned
// arithmetic.
std::string range_text(uword n) {
    return n == 0 ? std::string("no valid value (the dimension is 0)") : tfm::format("0..%d", n - 1);
}

// Checks offsets and indices of a compressed (column or row) layout:
// `ptr` has n_outer + 1 entries from 0 to nnz, non-decreasing; every index
// is in 0..n_inner - 1; the values are as many as the indices. Under
// Matrix's rules the indices also increase strictly within each outer
// column (or row), as Matrix's validity asks.
void check_compressed(const std::string& cls, SEXP idx, SEXP ptr, SEXP vals, const char* idx_name,
                      const char* idx_kind, uword n_outer, uword n_inner, rules by) {
    const uword len_idx = count_of(idx);
    const R_xlen_t len_ptr = XLENGTH(ptr);
    // Compared in 64 bits, since n_outer + 1 could wrap in the index type. Once it holds, ptr has
    // at least one element, so p[0] below exists even for a matrix without columns.
    if (len_ptr != static_cast<R_xlen_t>(n_outer) + 1) {
        malformed(cls, "slot 'p' has %d elements where %d are needed", static_cast<long long>(len_ptr),
                  static_cast<long long>(n_outer) + 1);
    }
    const int* p = int_data(ptr);
    if (p[0] != 0) malformed(cls, "slot 'p' must start at 0, not %d", p[0]);
    for (uword k = 0; k < n_outer; ++k) {
        // NA_INTEGER is the smallest int and would otherwise be reported as a decrease. The
        // position is k + 2 because p[k + 1] is element k + 2 when counted from 1, as R does.
        if (p[k + 1] == NA_INTEGER) malformed(cls, "slot 'p' holds NA at position %d", k + 2);
        if (p[k + 1] < p[k]) {
            malformed(cls, "slot 'p' decreases from %d to %d at position %d", p[k], p[k + 1], k + 2);
        }
    }
    // Starting at 0 and never decreasing, the last offset cannot be negative, so the cast keeps
    // its value. With this equality every offset lies in 0..len_idx. For example, p = 0, 2, 2, 3
    // with three indices gives the first column entries 0 and 1, the second none and the third
    // entry 2.
    if (static_cast<uword>(p[n_outer]) != len_idx) {
        malformed(cls, "slot 'p' ends at %d but slot '%s' has %d elements", p[n_outer], idx_name, len_idx);
    }
    if (count_of(vals) != len_idx) {
        malformed(cls, "slot 'x' has %d elements but slot '%s' has %d", count_of(vals), idx_name, len_idx);
    }
    const int* ix = int_data(idx);
    for (uword k = 0; k < len_idx; ++k) {
        // The sign is tested before the cast, which would turn a negative index into a large
        // unsigned one. NA is negative too and gets its own message inside.
        if (ix[k] < 0 || static_cast<uword>(ix[k]) >= n_inner) {
            if (ix[k] == NA_INTEGER) malformed(cls, "%s index NA in slot '%s'", idx_kind, idx_name);
            malformed(cls, "%s index %d in slot '%s' is outside %s", idx_kind, ix[k], idx_name,
                      range_text(n_inner));
        }
    }
    // Other rules stop here, so unsorted or repeated indices within a column (or row) pass this
    // function.
    if (by != rules::matrix) return;
    const char* outer_kind = std::strcmp(idx_kind, "row") == 0 ? "column" : "row";
    for (uword o = 0; o < n_outer; ++o) {
        // Starts at the second entry of the column (or row), so an index is never compared with
        // one from the column before; with no entry or one entry the loop does not run. Because
        // equal neighbours are refused as well, repeated positions are caught by the same test.
        for (int k = p[o] + 1; k < p[o + 1]; ++k) {
            if (ix[k] <= ix[k - 1]) {
                malformed(cls, "slot '%s' must increase strictly within each %s, but %s %d holds %d after %d",
                          idx_name, outer_kind, outer_kind, o + 1, ix[k], ix[k - 1]);
            }
        }
    }
}

// Every stored position (row, column), zero-based, in storage order.
template <class Visit>
void for_each_position(const sparse_source& src, Visit visit) {
    typedef sparse_source::layout layout;
    switch (src.kind) {
    case layout::csc:
        for (uword j = 0; j < src.n_cols; ++j) {
            for (int k = src.ptr[j]; k < src.ptr[j + 1]; ++k) visit(static_cast<uword>(src.idx[k]), j);
        }
        break;
    case layout::rows:
        for (uword r = 0; r < src.n_rows; ++r) {
            for (int k = src.ptr[r]; k < src.ptr[r + 1]; ++k) visit(r, static_cast<uword>(src.idx[k]));
        }
        break;
    case layout::triplet:
        for (uword k = 0; k < src.nnz; ++k) visit(src.rows_at.at(k, src.n_rows), src.cols_at.at(k, src.n_cols));
        break;
    default:
        break;
    }
}

// Matrix's rules for the triangular and symmetric classes: "uplo" is "U"
// or "L", "diag" is "U" or "N", entries lie in the stated triangle, and a
// unit diagonal is not stored.
void check_triangle(const std::string& cls, SEXP x, const sparse_source& src, bool triangular) {
    // Both flags are validated before any entry is looked at, because the test of the entries
    // depends on them. For a symmetric class "diag" is not read and unit stays false, so stored
    // diagonal entries are accepted.
    const std::string uplo = string_slot(x, "uplo");
    if (uplo != "U" && uplo != "L") malformed(cls, "slot 'uplo' must be \"U\" or \"L\", not \"%s\"", uplo);
    bool unit = false;
    if (triangular) {
        const std::string diag = string_slot(x, "diag");
        if (diag != "U" && diag != "N") malformed(cls, "slot 'diag' must be \"U\" or \"N\", not \"%s\"", diag);
        unit = diag == "U";
    }
    const bool upper = uplo == "U";
    for_each_position(src, [&](uword r, uword c) {
        // Entries on the diagonal belong to either triangle. With uplo = "U", an entry at
        // zero-based row 2, column 1 is refused and reported as row 3, column 2.
        if (upper ? r > c : r < c) {
            malformed(cls, "uplo = \"%s\" but it stores an entry %s the diagonal, at row %d, column %d", uplo,
                      upper ? "below" : "above", r + 1, c + 1);
        }
        if (unit && r == c) {
            malformed(cls, "diag = \"U\" but it stores an entry on the diagonal, at row %d, column %d", r + 1,
                      c + 1);
        }
    });
}

// The classes read, in matching order. "pMatrix" extends "indMatrix" and is
// read by its rule.
enum class rule { gC, tC, sC, gT, tT, sT, gR, tR, sR, ind, ddi };
struct class_rule {
    const char* name;
    rule kind;
};
// The order matters to match_class(): the first entry that fits by name or by inheritance decides
// how the slots are read. class_names() reports the table in this same order.
const class_rule class_table[] = {
    {"dgCMatrix", rule::gC}, {"dtCMatrix", rule::tC}, {"dsCMatrix", rule::sC}, {"dgTMatrix", rule::gT},
    {"dtTMatrix", rule::tT}, {"dsTMatrix", rule::sT}, {"dgRMatrix", rule::gR}, {"dtRMatrix", rule::tR},
    {"dsRMatrix", rule::sR}, {"indMatrix", rule::ind}, {"ddiMatrix", rule::ddi},
};

// Names of the classes that the object's class extends.
SEXP superclasses(const char* cls) {
    // The result is a vector of names, or R_NilValue when the class has no definition or extends
    // nothing. It is no longer protected on return, so the caller must keep it.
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
    // Covers the R_NilValue that superclasses() may return, on which XLENGTH must not be called.
    if (TYPEOF(names) != STRSXP) return false;
    for (R_xlen_t k = 0; k < XLENGTH(names); ++k) {
        if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return true;
    }
    return false;
}

const class_rule& match_class(const std::string& cls, protector& keep) {
    SEXP supers = R_NilValue;
    bool supers_read = false;
    // Each entry is tried by exact name and then against the superclasses before the next entry is
    // considered, so an inherited match early in the table wins over an exact match further down.
    // The class definition is looked up at most once, and not at all when the name equals the
    // first entry.
    for (const class_rule& entry : class_table) {
        if (cls == entry.name) return entry;
        if (!supers_read) {
            supers = keep(superclasses(cls.c_str()));
            supers_read = true;
        }
        if (listed_in(supers, entry.name)) return entry;
    }
    Rcpp::stop("%s is not supported.", cls);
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

// Integer and double positions are both read without conversion: one of the two pointers is set
// according to the type. The caller must have made sure that v is one of these types. The base is
// 0 for the slots of the triplet classes and 1 for the elements of a simple_triplet_matrix.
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

// The triplets' own checks under Matrix's rules, with messages that name
// the slots (or elements) and the bad value.
void check_triplets_named(const std::string& cls, const sparse_source& src, SEXP i, SEXP j, SEXP v,
                          bool list) {
    const char* part = list ? "element" : "slot";
    // Comes before the loop so that the lengths are known to be equal when the entries are read.
    if (XLENGTH(i) != XLENGTH(j) || XLENGTH(i) != XLENGTH(v)) {
        malformed(cls, "%ss 'i', 'j' and '%s' must be equally long, not %d, %d and %d", part, list ? "v" : "x",
                  static_cast<long long>(XLENGTH(i)), static_cast<long long>(XLENGTH(j)),
                  static_cast<long long>(XLENGTH(v)));
    }
    const char* names[2] = {"i", "j"};
    const positions* at[2] = {&src.rows_at, &src.cols_at};
    const uword limits[2] = {src.n_rows, src.n_cols};
    for (int d = 0; d < 2; ++d) {
        for (uword k = 0; k < src.nnz; ++k) {
            // A looked-up position equal to the dimension marks a bad entry, as valid zero-based
            // positions end one below it. The raw value is fetched again afterwards only to be
            // shown in the message.
            if (at[d]->at(k, limits[d]) != limits[d]) continue;
            // An integer NA must be mapped to NA_REAL by hand, since converting it to double would
            // give -2147483648 and hide that it was missing.
            const double value = at[d]->ints != nullptr
                                     ? (at[d]->ints[k] == NA_INTEGER ? NA_REAL : at[d]->ints[k])
                                     : at[d]->dbls[k];
            const std::string shown = ISNAN(value) ? std::string("NA") : tfm::format("%.17g", value);
            // List positions count from 1 and the message gives that range; slot positions count
            // from 0, so there range_text() is used.
            if (list) {
                malformed(cls, "element '%s' holds %s at position %d, outside 1..%d", names[d], shown, k + 1,
                          limits[d]);
            }
            malformed(cls, "%s index %s in slot '%s' is outside %s", d == 0 ? "row" : "column", shown, names[d],
                      range_text(limits[d]));
        }
    }
}

// Shared by the triplet classes and simple_triplet_matrix. The dimensions must already be in src,
// because the positions are checked against them.
void read_triplets(sparse_source& src, SEXP i, SEXP j, SEXP v, double base, rules by, const std::string& cls,
                   bool list) {
    src.kind = sparse_source::layout::triplet;
    src.rows_at = positions_of(i, base);
    src.cols_at = positions_of(j, base);
    if (by == rules::matrix) {
        // Provisional: the shortest of the three lengths, needed because the named check takes its
        // entry count from src. It is set again below, once the lengths are known to agree.
        src.nnz = std::min(count_of(i), std::min(count_of(j), count_of(v)));
        check_triplets_named(cls, src, i, j, v, list);
    }
    check_triplet_lengths(i, j, v);
    if (by == rules::routine) check_size_limit(src.n_rows, src.n_cols);
    src.nnz = count_of(v);
    src.vals = real_data(v);
    // Whether the triplets are already in order is remembered here, and materialise() passes it on
    // to triplet_build().
    src.ordered = check_triplets(src.rows_at, src.cols_at, src.nnz, src.n_rows, src.n_cols);
}

// A slot as integers or doubles. The low-level routine coerces what R can
// coerce; under Matrix's rules the slot must already have its class's type.
SEXP typed_slot(SEXP x, const char* name, SEXPTYPE type, const std::string& cls, rules by, protector& keep) {
    SEXP v = get_slot(x, name);
    // A logical "x" slot, for example, is refused here under Matrix's rules, while under the
    // routine's rules it goes on to be coerced to double.
    if (by == rules::matrix && TYPEOF(v) != static_cast<int>(type)) {
        malformed(cls, "slot '%s' must be of type %s, not %s", name, Rf_type2char(type), Rf_type2char(TYPEOF(v)));
    }
    const std::string what = std::string("slot '") + name + "'";
    // Kept even when nothing was coerced: the pointers that go into src need their vectors alive
    // for as long as the protector is.
    return keep(type == INTSXP ? as_integer(v, what.c_str()) : as_double(v, what.c_str()));
}

// "Dim": two non-negative counts.
void read_dim(SEXP x, const std::string& cls, rules by, protector& keep, sparse_source& src) {
    SEXP dim = typed_slot(x, "Dim", INTSXP, cls, by, keep);
    if (XLENGTH(dim) != 2) {
        malformed(cls, "slot 'Dim' has %d elements instead of 2", static_cast<long long>(XLENGTH(dim)));
    }
    const int* d = int_data(dim);
    if (d[0] == NA_INTEGER || d[1] == NA_INTEGER || d[0] < 0 || d[1] < 0) {
        malformed(cls, "slot 'Dim' must hold two non-negative counts");
    }
    src.n_rows = static_cast<uword>(d[0]);
    src.n_cols = static_cast<uword>(d[1]);
    if (by == rules::routine) check_size_limit(src.n_rows, src.n_cols);
}

// The column- or row-compressed classes (gC, tC, sC, gR, tR, sR).
void read_compressed(SEXP x, rule kind, const std::string& cls, rules by, protector& keep, sparse_source& src) {
    const bool by_rows = kind == rule::gR || kind == rule::tR || kind == rule::sR;
    const char* idx_name = by_rows ? "j" : "i";
    SEXP idx = typed_slot(x, idx_name, INTSXP, cls, by, keep);
    SEXP p = typed_slot(x, "p", INTSXP, cls, by, keep);
    SEXP v = typed_slot(x, "x", REALSXP, cls, by, keep);
    // Only the triangular classes have a "diag" slot and only the symmetric ones use "uplo" here;
    // the short-circuit keeps the slot from being read on the other classes, where a missing slot
    // would throw.
    src.unit = (kind == rule::tC || kind == rule::tR) && slot_is_U(x, "diag");
    src.symmetric = kind == rule::sC || kind == rule::sR;
    src.upper = src.symmetric && slot_is_U(x, "uplo");
    if (by_rows) {
        check_compressed(cls, idx, p, v, "j", "column", src.n_rows, src.n_cols, by);
    } else {
        check_compressed(cls, idx, p, v, "i", "row", src.n_cols, src.n_rows, by);
    }
    src.kind = by_rows ? sparse_source::layout::rows : sparse_source::layout::csc;
    src.idx = int_data(idx);
    src.ptr = int_data(p);
    src.vals = real_data(v);
    src.nnz = count_of(v);
}

// The triplet classes (gT, tT, sT).
void read_triplet_slots(SEXP x, rule kind, const std::string& cls, rules by, protector& keep, sparse_source& src) {
    SEXP i = typed_slot(x, "i", INTSXP, cls, by, keep);
    SEXP j = typed_slot(x, "j", INTSXP, cls, by, keep);
    SEXP v = typed_slot(x, "x", REALSXP, cls, by, keep);
    read_triplets(src, i, j, v, 0.0, by, cls, false);
    // "diag" and "uplo" are read once the triplets are known to be sound
    src.unit = kind == rule::tT && slot_is_U(x, "diag");
    src.symmetric = kind == rule::sT;
    src.upper = src.symmetric && slot_is_U(x, "uplo");
}

// indMatrix and pMatrix: one position per row (or per column, by
// "margin").
void read_index(SEXP x, const std::string& cls, rules by, protector& keep, sparse_source& src) {
    SEXP perm = typed_slot(x, "perm", INTSXP, cls, by, keep);
    // Objects without a "margin" slot are read row by row. When the slot is there, 1 means one
    // position per row and every other value one per column.
    bool row_wise = true;
    if (has_slot(x, "margin")) {
        SEXP margin = typed_slot(x, "margin", INTSXP, cls, by, keep);
        if (XLENGTH(margin) < 1) malformed(cls, "slot 'margin' is empty");
        row_wise = int_data(margin)[0] == 1;
    }
    // For a 3 by 5 matrix read by rows, "perm" needs 3 elements, each in 1..5; read by columns it
    // needs 5 elements, each in 1..3. Repeated positions are accepted in both cases.
    const uword n_perm = row_wise ? src.n_rows : src.n_cols;
    const uword target = row_wise ? src.n_cols : src.n_rows;
    if (XLENGTH(perm) != static_cast<R_xlen_t>(n_perm)) {
        malformed(cls, "slot 'perm' has %d elements where %d are needed", static_cast<long long>(XLENGTH(perm)),
                  n_perm);
    }
    const int* pm = int_data(perm);
    for (uword k = 0; k < n_perm; ++k) {
        if (pm[k] < 1 || static_cast<uword>(pm[k]) > target) {
            if (pm[k] == NA_INTEGER) malformed(cls, "slot 'perm' holds NA at position %d", k + 1);
            malformed(cls, "slot 'perm' holds %d at position %d, outside 1..%d", pm[k], k + 1, target);
        }
    }
    // "perm" is handed on as it is, still counted from 1. Neither nnz nor vals is set for this
    // layout.
    src.kind = sparse_source::layout::index;
    src.perm = pm;
    src.row_wise = row_wise;
}

// ddiMatrix: a square diagonal, its values in "x" unless "diag" is "U".
void read_diagonal(SEXP x, const std::string& cls, rules by, protector& keep, sparse_source& src) {
    const bool unit = slot_is_U(x, "diag");
    // slot_is_U() takes every value but "U" as not unit, so under Matrix's rules the slot's value
    // is checked separately here.
    if (by == rules::matrix) {
        const std::string diag = string_slot(x, "diag");
        if (diag != "U" && diag != "N") {
            malformed(cls, "slot 'diag' must be \"U\" or \"N\", not \"%s\"", diag);
        }
        if (unit && has_slot(x, "x") && Rf_xlength(get_slot(x, "x")) != 0) {
            malformed(cls, "diag = \"U\" (the identity) but slot 'x' is not empty");
        }
    }
    if (src.n_rows != src.n_cols) {
        malformed(cls, "a diagonal matrix must be square, not %d by %d", src.n_rows, src.n_cols);
    }
    src.kind = sparse_source::layout::diagonal;
    // A unit diagonal is conveyed by leaving src.vals alone, not by src.unit, so the identity is
    // left to diagonal_matrix() and needs no completion step.
    if (!unit) {
        SEXP xs = typed_slot(x, "x", REALSXP, cls, by, keep);
        if (count_of(xs) != src.n_cols) {
            malformed(cls, "slot 'x' has %d elements but the diagonal has %d", count_of(xs), src.n_cols);
        }
        src.vals = real_data(xs);
    }
}

// An S4 object of one of the accepted classes: its Dim, its class's own
// slots, then what the class's rules ask of the whole (square, within its
// triangle).
void read_s4(SEXP x, sparse_source& src, protector& keep, rules by) {
    SEXP cls_attr = Rf_getAttrib(x, R_ClassSymbol);
    const bool one_class = TYPEOF(cls_attr) == STRSXP && XLENGTH(cls_attr) == 1;
    const std::string cls =
        TYPEOF(cls_attr) == STRSXP && XLENGTH(cls_attr) >= 1 ? CHAR(STRING_ELT(cls_attr, 0)) : "S4";
    // Dim is read before the class is matched, so an object with a bad Dim is reported for that
    // even when its class is not supported. The class name above falls back to "S4" so that this
    // message always has one.
    read_dim(x, cls, by, keep, src);
    // Several class names, or none, leave no single name to look up in the table.
    if (!one_class) {
        throw Rcpp::not_compatible("Expecting a single string value: [type=%s; extent=%i].",
                                   Rf_type2char(TYPEOF(cls_attr)), static_cast<long long>(Rf_xlength(cls_attr)));
    }
    const rule kind = match_class(cls, keep).kind;
    switch (kind) {
    case rule::gC:
    case rule::tC:
    case rule::sC:
    case rule::gR:
    case rule::tR:
    case rule::sR:
        read_compressed(x, kind, cls, by, keep, src);
        break;
    case rule::gT:
    case rule::tT:
    case rule::sT:
        read_triplet_slots(x, kind, cls, by, keep, src);
        break;
    case rule::ind:
        read_index(x, cls, by, keep, src);
        break;
    case rule::ddi:
        read_diagonal(x, cls, by, keep, src);
        break;
    }
    if (src.symmetric) check_square(src.n_rows, src.n_cols);
    // Has to follow the readers above: the triangle is tested by walking the stored entries, and
    // that relies on offsets and indices that are already checked.
    if (by == rules::matrix) {
        const bool triangular = kind == rule::tC || kind == rule::tR || kind == rule::tT;
        if (triangular || src.symmetric) check_triangle(cls, x, src, triangular);
    }
}

// Element `name` of a named list, by exact name; the first one wins.
SEXP list_element(SEXP list, SEXP names, const char* name) {
    for (R_xlen_t k = 0; k < XLENGTH(list); ++k) {
        if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return VECTOR_ELT(list, k);
    }
    throw Rcpp::index_out_of_bounds("Index out of bounds: [index='%s'].", name);
}

// "nrow" and "ncol": one value, truncated toward zero, a valid count (at
// most 2147483647 under Matrix's rules, where the matrix becomes a
// "dgCMatrix").
uword triplet_extent(SEXP list, SEXP names, const char* name, protector& keep, rules by) {
    SEXP v = list_element(list, names, name);
    // Rf_xlength, unlike XLENGTH, is safe on NULL and on objects that are not vectors
    if (Rf_xlength(v) != 1) {
        throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", static_cast<long long>(Rf_xlength(v)));
    }
    // 3.9 becomes 3, and -0.5 becomes -0, which passes the test below as 0.
    const double d = std::trunc(real_data(keep(as_double(v, name)))[0]);
    const double limit = by == rules::matrix ? 2147483647.0 : 4294967295.0;
    // Written as a negated range so that NaN, which fails both comparisons, is refused too; the
    // test must come before the cast, which is undefined for values outside the index type.
    if (!(d >= 0.0 && d <= limit)) {
        Rcpp::stop("invalid simple_triplet_matrix: '%s' must be a count in 0..%.0f, not %s", name, limit,
                   std::isnan(d) ? std::string("NA") : tfm::format("%.17g", d));
    }
    return static_cast<uword>(d);
}

void read_triplet_list(SEXP x, sparse_source& src, protector& keep, rules by) {
    SEXP list = x;
    // An object that is not stored as a plain list is converted by R's own as.list(), which may
    // run a method for its class. The call and its result are both kept, because the elements read
    // below belong to that result.
    if (TYPEOF(x) != VECSXP) {
        SEXP call = keep(Rcpp::unwindProtect([&]() { return Rf_lang2(Rf_install("as.list"), x); }));
        list = keep(Rcpp::Rcpp_fast_eval(call, R_GlobalEnv));
        if (TYPEOF(list) != VECSXP) {
            Rcpp::stop("invalid simple_triplet_matrix: as.list() gave an object of type %s, not a list",
                       Rf_type2char(TYPEOF(list)));
        }
    }
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (names == R_NilValue) throw Rcpp::index_out_of_bounds("Object was created without names.");
    SEXP i = keep(as_double(list_element(list, names, "i"), "element 'i'"));
    SEXP j = keep(as_double(list_element(list, names, "j"), "element 'j'"));
    SEXP v = keep(as_double(list_element(list, names, "v"), "element 'v'"));
    // The dimensions come before read_triplets(), which needs them to check the positions.
    src.n_cols = triplet_extent(list, names, "ncol", keep, by);
    src.n_rows = triplet_extent(list, names, "nrow", keep, by);
    read_triplets(src, i, j, v, 1.0, by, "simple_triplet_matrix", true);
}

// Fills in what the storage leaves out: the mirrored triangle of a symmetric matrix, or the ones
// of a unit diagonal. It expects base in compressed columns and may be called only when one of the
// two flags is set, since everything not symmetric is treated as unit.
void complete(const csc_matrix& base, const sparse_source& src, csc_matrix& out) {
    if (src.symmetric) {
        symmetric_completion(base.view(), src.upper, out);
    } else {
        unit_diagonal(base.view(), out);
    }
}

}  // namespace

SEXP class_names() {
    constexpr R_xlen_t n = sizeof(class_table) / sizeof(class_table[0]);
    SEXP out = Rf_protect(alloc_vector(STRSXP, n));
    for (R_xlen_t k = 0; k < n; ++k) SET_STRING_ELT(out, k, Rf_mkChar(class_table[k].name));
    Rf_unprotect(1);
    return out;
}

// The class attribute of a simple_triplet_matrix is tested first because such an object need not
// be S4. What is returned borrows its data from x or from coerced vectors held by keep, so it must
// not be used after either is gone.
sparse_source read_sparse(SEXP x, protector& keep, rules by) {
    sparse_source src;
    if (Rf_inherits(x, "simple_triplet_matrix")) {
        read_triplet_list(x, src, keep, by);
    } else if (Rf_isS4(x)) {
        read_s4(x, src, keep, by);
    } else {
        throw Rcpp::not_s4();
    }
    return src;
}

// The view returned points either into the R vectors behind src or into store, so the caller has
// to keep both for as long as it uses the view. Only compressed columns that need no completion
// are returned in place, and then store is left untouched.
csc_view materialise(const sparse_source& src, csc_matrix& store) {
    typedef sparse_source::layout layout;
    const bool completed = src.unit || src.symmetric;
    csc_matrix first;
    // A completion reads one matrix while it writes another, so the plain form is built in a
    // temporary when one has to follow and directly in store when none does.
    csc_matrix& built = completed ? first : store;
    switch (src.kind) {
    case layout::csc: {
        // The signed indices and offsets can be read as unsigned of the same width because
        // check_compressed() has refused every negative one.
        const csc_view in_place{src.n_rows, src.n_cols, src.nnz, reinterpret_cast<const uword*>(src.idx),
                                reinterpret_cast<const uword*>(src.ptr), src.vals};
        if (src.symmetric) {
            symmetric_completion(in_place, src.upper, store);
        } else if (src.unit) {
            unit_diagonal(in_place, store);
        } else {
            return in_place;
        }
        return store.view();
    }
    case layout::triplet:
        triplet_build(src.rows_at, src.cols_at, src.vals, src.nnz, src.n_rows, src.n_cols, src.ordered, built);
        break;
    case layout::rows:
        transpose_rows(src.idx, src.ptr, src.vals, src.nnz, src.n_rows, src.n_cols, built);
        break;
    case layout::index:
        index_matrix(src.perm, src.row_wise, src.n_rows, src.n_cols, built);
        break;
    case layout::diagonal:
        diagonal_matrix(src.vals, src.n_cols, built);
        break;
    }
    if (completed) complete(first, src, store);
    return store.view();
}

namespace {

// What a record holds: the slot vectors (Dim, i, p, x) of the object that
// passed the check, kept alive through Rcpp's precious list, so that a
// vector that is still the same object is still the vector that was checked.
struct check_record {
    SEXP token = R_NilValue;
    SEXP held = R_NilValue;
};

// Installed symbols are never collected by R, so the pointer can stay in a static. Comparing tags
// is what tells a check record from an external pointer made by someone else.
SEXP record_tag() {
    static SEXP tag = Rf_install("quorvend_check_record");
    return tag;
}

void free_record(SEXP ptr) {
    check_record* rec = static_cast<check_record*>(R_ExternalPtrAddr(ptr));
    if (rec == nullptr) return;
    Rcpp::Rcpp_precious_remove(rec->token);
    delete rec;
    // Cleared so that a later call finds a null address and returns without freeing twice.
    R_ClearExternalPtr(ptr);
}

// Remembers `held` (a list of the four checked vectors) in the record.
void remember(SEXP record, SEXP held) {
    check_record* rec = static_cast<check_record*>(R_ExternalPtrAddr(record));
    if (rec == nullptr) {
        // A new record, or one that readRDS() brought back empty: it gets
        // its finalizer now, once.
        Rcpp::unwindProtect([&]() {
            // Registered before the record is allocated, so an R error here leaks nothing. With
            // FALSE the finalizer runs on collection but is not asked for when R exits.
            R_RegisterCFinalizerEx(record, free_record, FALSE);
            return R_NilValue;
        });
        rec = new check_record();
        R_SetExternalPtrAddr(record, rec);
    }
    // preserving allocates, and may fail with an R error
    SEXP token = Rcpp::unwindProtect([&]() { return Rcpp::Rcpp_precious_preserve(held); });
    Rcpp::Rcpp_precious_remove(rec->token);
    rec->token = token;
    rec->held = held;
}

}  // namespace

SEXP new_check_record() {
    // The address stays null until the first successful check, when remember() attaches the
    // storage.
    return Rcpp::unwindProtect([&]() { return R_MakeExternalPtr(nullptr, record_tag(), R_NilValue); });
}

// Gives a view of the matrix in place, walking all its entries only when the record does not
// already vouch for these slots. Without a usable record it still works but checks in full on
// every call.
csc_view checked_dgc(SEXP x, SEXP record, protector& keep) {
    if (!Rf_isS4(x) || !Rf_inherits(x, "dgCMatrix")) {
        Rcpp::stop("the matrix of a lazy_scale object must be a double matrix or a dgCMatrix");
    }
    const bool recordable = TYPEOF(record) == EXTPTRSXP && R_ExternalPtrTag(record) == record_tag();
    const char* slots[] = {"Dim", "i", "p", "x"};
    SEXP held[4];
    for (int k = 0; k < 4; ++k) held[k] = get_slot(x, slots[k]);
    const check_record* rec = recordable ? static_cast<const check_record*>(R_ExternalPtrAddr(record)) : nullptr;
    if (rec != nullptr && TYPEOF(rec->held) == VECSXP) {
        bool hit = true;
        // Compares the identity of the vectors and not their contents, so a hit costs four pointer
        // comparisons whatever the size of the matrix. One replaced slot is enough for a new full
        // check.
        for (int k = 0; hit && k < 4; ++k) hit = VECTOR_ELT(rec->held, k) == held[k];
        if (hit) {
            // The very vectors that were checked, so their types and lengths hold.
            const int* d = INTEGER(held[0]);
            return csc_view{static_cast<uword>(d[0]), static_cast<uword>(d[1]), count_of(held[3]),
                            reinterpret_cast<const uword*>(int_data(held[1])),
                            reinterpret_cast<const uword*>(int_data(held[2])), real_data(held[3])};
        }
    }
    const sparse_source src = read_sparse(x, keep, rules::matrix);
    // A dgCMatrix is neither unit nor symmetric as read here, so materialise() returns the view in
    // place and this matrix stays empty. That is why the view can be returned although the local
    // goes out of scope.
    csc_matrix unused;
    const csc_view view = materialise(src, unused);
    // Only vectors read in place (not coerced copies) can be remembered.
    const bool in_place = TYPEOF(held[0]) == INTSXP && TYPEOF(held[1]) == INTSXP && TYPEOF(held[2]) == INTSXP &&
                          TYPEOF(held[3]) == REALSXP;
    if (recordable && in_place) {
        SEXP list = keep(alloc_vector(VECSXP, 4));
        for (int k = 0; k < 4; ++k) SET_VECTOR_ELT(list, k, held[k]);
        remember(record, list);
    }
    return view;
}

// The same scheme for the compact blocks, whose row indices and counts are packed into raw
// vectors. Types and Dim are checked on every call, because the view is built from them before the
// record is consulted; offsets, rows and counts are checked only on a miss.
count_view checked_counts(SEXP x, SEXP record, protector& keep) {
    const std::string cls = "count_block";
    const bool recordable = TYPEOF(record) == EXTPTRSXP && R_ExternalPtrTag(record) == record_tag();
    const char* slots[] = {"Dim", "i", "p", "x"};
    SEXP held[4];
    for (int k = 0; k < 4; ++k) held[k] = get_slot(x, slots[k]);
    const SEXPTYPE types[] = {INTSXP, RAWSXP, INTSXP, RAWSXP};
    for (int k = 0; k < 4; ++k) {
        if (TYPEOF(held[k]) != types[k]) malformed(cls, "slot '%s' is of the wrong type", slots[k]);
    }
    if (XLENGTH(held[0]) != 2) malformed(cls, "slot 'Dim' must have 2 elements");
    const int* d = INTEGER(held[0]);
    // NA needs no test of its own, being negative as an integer.
    if (d[0] < 0 || d[1] < 0 || static_cast<uword>(d[0]) > count_block_rows) {
        malformed(cls, "slot 'Dim' must give at most %d rows and a count of columns", count_block_rows);
    }
    count_view v;
    v.n_rows = static_cast<uword>(d[0]);
    v.n_cols = static_cast<uword>(d[1]);
    v.rows = reinterpret_cast<const std::uint16_t*>(RAW(held[1]));
    v.col_ptrs = INTEGER(held[2]);
    // Rows take 2 bytes each, so the length of "i" gives the number of entries. With 3 entries "i"
    // has 6 bytes, and "x" has 6 for narrow counts or 12 for wide ones. An odd length is refused
    // further down.
    const R_xlen_t nnz = XLENGTH(held[1]) / 2;
    // 2 bytes a count, or 4 when a count passes 65535
    if (XLENGTH(held[3]) == 4 * nnz && nnz > 0) {
        v.wide = reinterpret_cast<const int*>(RAW(held[3]));
    } else {
        v.narrow = reinterpret_cast<const std::uint16_t*>(RAW(held[3]));
    }
    const check_record* rec = recordable ? static_cast<const check_record*>(R_ExternalPtrAddr(record)) : nullptr;
    if (rec != nullptr && TYPEOF(rec->held) == VECSXP) {
        bool hit = true;
        for (int k = 0; hit && k < 4; ++k) hit = VECTOR_ELT(rec->held, k) == held[k];
        if (hit) return v;
    }
    // The order of the conditions matters: the length of "p" is tested first, so that its first
    // and last offsets exist when they are read.
    if (XLENGTH(held[2]) != static_cast<R_xlen_t>(v.n_cols) + 1 || v.col_ptrs[0] != 0 ||
        v.col_ptrs[v.n_cols] != nnz || XLENGTH(held[1]) % 2 != 0 ||
        (XLENGTH(held[3]) != 2 * nnz && XLENGTH(held[3]) != 4 * nnz)) {
        malformed(cls, "slots 'p', 'i' and 'x' do not agree");
    }
    // every offset checked before any row is read by it
    for (uword j = 0; j < v.n_cols; ++j) {
        // The first offset is known to be 0, so this test also rules out negative offsets and NA.
        if (v.col_ptrs[j + 1] < v.col_ptrs[j]) malformed(cls, "slot 'p' decreases at position %d", j + 2);
        if (v.col_ptrs[j + 1] > nnz) malformed(cls, "slot 'p' passes the %d entries at position %d", nnz, j + 2);
    }
    for (uword j = 0; j < v.n_cols; ++j) {
        for (int e = v.col_ptrs[j]; e < v.col_ptrs[j + 1]; ++e) {
            // The first entry of a column is compared with the row count only. With rows 4, 9 in
            // one column and 2 in the next, the 2 is accepted after the 9 because a new column
            // starts there.
            if (v.rows[e] >= v.n_rows || (e > v.col_ptrs[j] && v.rows[e] <= v.rows[e - 1])) {
                malformed(cls, "the rows of column %d must increase strictly and lie within the block", j + 1);
            }
        }
    }
    // Only wide counts can be negative, NA included; narrow ones are unsigned, so the loop is
    // skipped for them.
    for (R_xlen_t e = 0; v.wide != nullptr && e < nnz; ++e) {
        if (v.wide[e] < 0) malformed(cls, "slot 'x' must hold counts, not %d", v.wide[e]);
    }
    if (recordable) {
        SEXP list = keep(alloc_vector(VECSXP, 4));
        for (int k = 0; k < 4; ++k) SET_VECTOR_ELT(list, k, held[k]);
        remember(record, list);
    }
    return v;
}

// Vectors and slots.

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

SEXP as_double(SEXP x, const char* what) { return as_type(x, REALSXP, what); }

SEXP as_integer(SEXP x, const char* what) { return as_type(x, INTSXP, what); }

// The cast drops the high bits of a longer length, so the length must have been checked before;
// as_type() does that for the vectors it returns.
uword count_of(SEXP x) { return static_cast<uword>(XLENGTH(x)); }

SEXP get_slot(SEXP x, const char* name) {
    SEXP sym = Rf_install(name);
    // Tested first so that a missing slot becomes a C++ exception; R_do_slot() would raise an R
    // error and jump over the C++ frames.
    if (!R_has_slot(x, sym)) throw Rcpp::no_such_slot(name);
    return R_do_slot(x, sym);
}

bool has_slot(SEXP x, const char* name) { return R_has_slot(x, Rf_install(name)) != 0; }

std::string string_slot(SEXP x, const char* name) {
    SEXP v = get_slot(x, name);
    // The length is read only once the type is known to be a character vector. A missing string
    // comes back as the text "NA", which the callers that check the value then refuse.
    if (TYPEOF(v) != STRSXP || XLENGTH(v) != 1) {
        throw Rcpp::not_compatible("Expecting a single string value: [type=%s; extent=%i].",
                                   Rf_type2char(TYPEOF(v)), static_cast<long long>(Rf_xlength(v)));
    }
    return CHAR(STRING_ELT(v, 0));
}

bool slot_is_U(SEXP x, const char* name) { return string_slot(x, name) == "U"; }

// What the products of a lazy_scale object read.

// The dim of a matrix that R did not make (a crafted or damaged saved
// object) may claim more cells than the vector holds: checked before any
// cell is read.
dense_view dense_of(SEXP x) {
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    const int* d = INTEGER(dim);
    // Multiplied as doubles because the product can pass the int range: 65536 by 65536 is
    // 4294967296 cells.
    const double cells = static_cast<double>(d[0]) * static_cast<double>(d[1]);
    if (d[0] < 0 || d[1] < 0 || cells != static_cast<double>(Rf_xlength(x))) {
        char text[160];
        std::snprintf(text, sizeof text, "the matrix's dim (%d x %d) does not match its length (%.0f): the object is damaged",
                      d[0], d[1], static_cast<double>(Rf_xlength(x)));
        Rcpp::stop(std::string(text));
    }
    return dense_view{real_data(x), static_cast<uword>(d[0]), static_cast<uword>(d[1])};
}

// The matrix of a lazy_scale object: a double base matrix of any size R
// allows, or a dgCMatrix checked by Matrix's rules (so its row indices
// increase strictly within every column).
operand op_matrix_of(SEXP x, SEXP record, protector& keep, bool counts) {
    operand m;
    // A count_block is taken only when the caller allows it; otherwise it reaches checked_dgc()
    // below and is refused there. An integer matrix ends the same way, as only double ones are
    // read as dense.
    if (counts && Rf_isS4(x) && Rf_inherits(x, "count_block")) {
        m.sparse = true;
        m.compact = true;
        m.counts = checked_counts(x, record, keep);
        m.n_rows = m.counts.n_rows;
        m.n_cols = m.counts.n_cols;
        // Carries the dimensions alone. Its pointers are null, so code that handles a compact
        // operand has to read the entries from m.counts.
        m.csc = csc_view{m.n_rows, m.n_cols, 0, nullptr, nullptr, nullptr};
        return m;
    }
    if (TYPEOF(x) == REALSXP && Rf_isMatrix(x)) {
        const dense_view d = dense_of(x);
        m.dense = d.data;
        m.n_rows = d.n_rows;
        m.n_cols = d.n_cols;
        return m;
    }
    m.sparse = true;
    m.csc = checked_dgc(x, record, keep);
    m.n_rows = m.csc.n_rows;
    m.n_cols = m.csc.n_cols;
    return m;
}

// A lazy_scale object's thread count: NA (OpenMP's setting) or a positive
// count, which the kernels cap at thread_limit().
int threads_of(SEXP threads) {
    if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1) {
        Rcpp::stop("`threads` must be a single integer");
    }
    const int t = INTEGER(threads)[0];
    // NA, 0 and negative numbers all become 0. This also keeps a -1 given in R from being taken
    // for routine_threads, which would select the low-level routines' smaller work gate.
    return t == NA_INTEGER || t < 1 ? 0 : t;
}

// A double vector of exactly `len` elements.
const double* exact_vector(SEXP v, uword len, const char* what) {
    // Rf_xlength accepts any R object, and the type is tested first, so NULL or a list gets the
    // message and not an R error.
    if (TYPEOF(v) != REALSXP || Rf_xlength(v) != static_cast<R_xlen_t>(len)) {
        Rcpp::stop("%s must be a double vector of %d elements", what, len);
    }
    return real_data(v);
}

// A double matrix with `len` rows, or a double vector of `len` elements
// (one column); the column count goes to k.
const double* block_of(SEXP y, uword len, uword& k, const char* what) {
    const bool matrix = TYPEOF(y) == REALSXP && Rf_isMatrix(y);
    // With len = 5, a 5 by 3 double matrix is accepted and gives k = 3, while a plain vector of 15
    // is refused because a vector counts as one column only.
    if (TYPEOF(y) != REALSXP || (matrix && static_cast<uword>(Rf_nrows(y)) != len) ||
        (!matrix && Rf_xlength(y) != static_cast<R_xlen_t>(len))) {
        Rcpp::stop("%s must be a double vector of %d elements or a double matrix with %d rows", what, len, len);
    }
    k = matrix ? static_cast<uword>(Rf_ncols(y)) : 1;
    // A stored dim can disagree with the data; this is found before the pointer is handed out,
    // with the product taken in double so that it cannot overflow an integer.
    if (static_cast<double>(len) * k != static_cast<double>(Rf_xlength(y))) {
        Rcpp::stop(std::string(what) + " is damaged: its dim does not match its length");
    }
    return real_data(y);
}

// The batch centring as R passes it in place of the centre:
// list(centres (a p x g double matrix), the rows' batches (n integers
// from 1 to g), weights (g doubles, or none)).
batch_centring batches_of(SEXP c, uword n, uword p) {
    if (XLENGTH(c) != 3) Rcpp::stop("the batch centring must be a list of 3");
    SEXP centre = VECTOR_ELT(c, 0), of = VECTOR_ELT(c, 1), weight = VECTOR_ELT(c, 2);
    if (TYPEOF(centre) != REALSXP || !Rf_isMatrix(centre) || static_cast<uword>(Rf_nrows(centre)) != p ||
        Rf_ncols(centre) < 1) {
        Rcpp::stop("the operator's @center must be a double matrix with %d rows, a column per batch", p);
    }
    const uword g = static_cast<uword>(Rf_ncols(centre));
    if (TYPEOF(of) != INTSXP || Rf_xlength(of) != static_cast<R_xlen_t>(n)) {
        Rcpp::stop("the operator's @batch must be a factor of %d values", n);
    }
    const int* codes = INTEGER(of);
    for (uword i = 0; i < n; ++i) {
        // Every code names a column of the centres, so each is checked before the kernels index
        // with it. With g = 3 the codes 1, 2 and 3 pass, while 0, 4 and NA are refused.
        if (codes[i] == NA_INTEGER || codes[i] < 1 || static_cast<uword>(codes[i]) > g) {
            Rcpp::stop("the operator's @batch must hold batches 1 to %d, one per row of @center's columns", g);
        }
    }
    // Both NULL and an empty vector have length 0 and mean no weights, passed on as a null
    // pointer.
    const bool weighted = Rf_xlength(weight) > 0;
    if (weighted && (TYPEOF(weight) != REALSXP || Rf_xlength(weight) != static_cast<R_xlen_t>(g))) {
        Rcpp::stop("the operator's @weights must be a double vector of %d elements", g);
    }
    return batch_centring_of(real_data(centre), p, g, codes, n, weighted ? real_data(weight) : nullptr);
}

// The matrix is read first, because its dimensions set the lengths demanded of the scale, the
// centre and the block. The result borrows pointers from the R arguments and from what keep holds,
// so it is to be used within the same call.
op_call op_call_of(SEXP x, SEXP record, SEXP s, SEXP c, SEXP block, product which, SEXP threads,
                   protector& keep) {
    op_call op;
    op.m = op_matrix_of(x, record, keep, which == product::crossprod || which == product::prod);
    op.threads = threads_of(threads);
    op.s = exact_vector(s, op.m.n_cols, "the operator's @scale");
    // A list selects centring by batch and leaves the plain centre null. Otherwise an empty centre
    // also gives null, and any other must have one value per column.
    if (TYPEOF(c) == VECSXP) {
        op.c = nullptr;
        op.batches = batches_of(c, op.m.n_rows, op.m.n_cols);
    } else {
        op.c = Rf_xlength(c) > 0 ? exact_vector(c, op.m.n_cols, "the operator's @center") : nullptr;
    }
    // A crossprod takes a block with one row per row of the matrix. A gram takes the shorter side:
    // for a 100 by 2000 matrix the block has 100 rows by this test, and for a 2000 by 100 one it
    // has 100 rows because the columns are used.
    const bool by_rows =
        which == product::crossprod || (which == product::gram && op.m.n_rows < op.m.n_cols);
    // With no product asked for, the block argument is not looked at, so callers may pass anything
    // there.
    if (which == product::none) return op;
    op.block = by_rows ? block_of(block, op.m.n_rows, op.k, "`y`") : block_of(block, op.m.n_cols, op.k, "`v`");
    return op;
}

}  // namespace quorvend
