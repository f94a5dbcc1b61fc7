/*
 * Turns a sparse matrix from R into a checked sparse_source and then into a column-compressed
 * view. read_sparse() picks a reader for triplet lists or S4 objects; the reader coerces the
 * slots, checks them and leaves raw pointers in the source. materialise() then views those arrays
 * in place or builds the matrix in the caller's store. The pointers lead into R vectors, so the R
 * object and `keep` must outlive both the source and an in-place view. checked_dgc() takes the
 * same two steps, but records the vectors it checked in an environment so that later calls can
 * skip them.
 */
#include "sparse_input.h"

#include "kernels.h"

#include <cmath>
#include <cstring>
#include <string>

namespace quorvend {

namespace {

// Throws, so callers go on as if the tested condition holds. The detail is formatted first and
// passed on as an argument, so a percent sign in it is not read as a format again.
template <typename... Args>
[[noreturn]] void malformed(const std::string& cls, const char* fmt, Args&&... args) {
    Rcpp::stop("invalid %s object: %s", cls, tfm::format(fmt, std::forward<Args>(args)...));
}

// Zero is handled apart because n - 1 would wrap round in an unsigned type.
std::string range_text(uword n) {
    return n == 0 ? std::string("no valid value (the dimension is 0)") : tfm::format("0..%d", n - 1);
}

// Checks offsets and indices of a compressed (column or row) layout:
// `ptr` has n_outer + 1 entries from 0 to nnz, non-decreasing; every index
// is in 0..n_inner - 1; the values are as many as the indices.
void check_compressed(const std::string& cls, SEXP idx, SEXP ptr, SEXP vals, const char* idx_name,
                      const char* idx_kind, uword n_outer, uword n_inner) {
    const uword len_idx = count_of(idx);
    const R_xlen_t len_ptr = XLENGTH(ptr);
    // Comes before any read of `p`: it puts p[0] and p[n_outer] in bounds, even with n_outer 0,
    // where one offset is still needed. The 1 is added in the wider type so that it cannot wrap.
    if (len_ptr != static_cast<R_xlen_t>(n_outer) + 1) {
        malformed(cls, "slot 'p' has %d elements where %d are needed", static_cast<long long>(len_ptr),
                  static_cast<long long>(n_outer) + 1);
    }
    const int* p = int_data(ptr);
    if (p[0] != 0) malformed(cls, "slot 'p' must start at 0, not %d", p[0]);
    // Equal neighbours are allowed and mean an empty column or row: 0, 2, 2, 5 gives runs of 2, 0
    // and 3 entries. NA is the smallest int and would also count as a decrease, so it is tested
    // first to get its own message. Positions are reported from 1, hence k + 2 for p[k + 1].
    for (uword k = 0; k < n_outer; ++k) {
        if (p[k + 1] == NA_INTEGER) malformed(cls, "slot 'p' holds NA at position %d", k + 2);
        if (p[k + 1] < p[k]) {
            malformed(cls, "slot 'p' decreases from %d to %d at position %d", p[k], p[k + 1], k + 2);
        }
    }
    // The offsets start at 0 and never decrease by now, so the cast cannot meet a negative number.
    // With the end equal to the index count, every run lies within the index array.
    if (static_cast<uword>(p[n_outer]) != len_idx) {
        malformed(cls, "slot 'p' ends at %d but slot '%s' has %d elements", p[n_outer], idx_name, len_idx);
    }
    if (count_of(vals) != len_idx) {
        malformed(cls, "slot 'x' has %d elements but slot '%s' has %d", count_of(vals), idx_name, len_idx);
    }
    const int* ix = int_data(idx);
    for (uword k = 0; k < len_idx; ++k) {
        // The sign is tested before the cast, which would turn a negative index into a huge one.
        // NA is negative too, so it lands here and is told apart inside.
        if (ix[k] < 0 || static_cast<uword>(ix[k]) >= n_inner) {
            if (ix[k] == NA_INTEGER) malformed(cls, "%s index NA in slot '%s'", idx_kind, idx_name);
            malformed(cls, "%s index %d in slot '%s' is outside %s", idx_kind, ix[k], idx_name,
                      range_text(n_inner));
        }
    }
}

// The classes read, in matching order. "pMatrix" extends "indMatrix" and is
// read by its rule.
enum class rule { gC, tC, sC, gT, tT, sT, gR, tR, sR, ind, ddi };
struct class_rule {
    const char* name;
    rule kind;
};
// The order matters: match_class() takes the first entry that fits by name or by superclass, so a
// class extending several of these is read by the earliest one.
const class_rule class_table[] = {
    {"dgCMatrix", rule::gC}, {"dtCMatrix", rule::tC}, {"dsCMatrix", rule::sC}, {"dgTMatrix", rule::gT},
    {"dtTMatrix", rule::tT}, {"dsTMatrix", rule::sT}, {"dgRMatrix", rule::gR}, {"dtRMatrix", rule::tR},
    {"dsRMatrix", rule::sR}, {"indMatrix", rule::ind}, {"ddiMatrix", rule::ddi},
};

// Names of the classes that the object's class extends.
SEXP superclasses(const char* cls) {
    // R calls can leave by a long jump, which would skip C++ destructors; unwindProtect turns that
    // into a C++ exception.
    return Rcpp::unwindProtect([&]() -> SEXP {
        SEXP def = Rf_protect(R_getClassDef(cls));
        SEXP out = R_NilValue;
        if (def != R_NilValue && R_has_slot(def, Rf_install("contains"))) {
            out = Rf_getAttrib(R_do_slot(def, Rf_install("contains")), R_NamesSymbol);
        }
        // The result goes out unprotected, so match_class() hands it to `keep` at once.
        Rf_unprotect(1);
        return out;
    });
}

bool listed_in(SEXP names, const char* name) {
    // superclasses() gives NULL for a class without a definition; that counts as no match.
    if (TYPEOF(names) != STRSXP) return false;
    for (R_xlen_t k = 0; k < XLENGTH(names); ++k) {
        if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return true;
    }
    return false;
}

const class_rule& match_class(const std::string& cls, protector& keep) {
    SEXP supers = R_NilValue;
    bool supers_read = false;
    for (const class_rule& entry : class_table) {
        if (cls == entry.name) return entry;
        // The class definition is looked up at most once, and not at all for a plain "dgCMatrix",
        // which fits the first entry by name.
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
    // The two tests together make all three lengths equal, so the count of `v` can stand for the
    // count of each.
    if (XLENGTH(i) != XLENGTH(j)) {
        throw std::logic_error("join_cols() / join_vert(): number of columns must be the same");
    }
    if (XLENGTH(i) != XLENGTH(v)) {
        throw std::logic_error("SpMat::SpMat(): number of locations is different than number of values");
    }
}

// Keeps one pointer, integer or double, so that positions need no copy into a common type.
// Whatever is not integer is read as double, so callers coerce first. `base` is the number given
// to the first row or column: 0 for S4 slots, 1 for simple_triplet_matrix.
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

// The caller must have set src.n_rows and src.n_cols, since the positions are checked against
// them.
void read_triplets(sparse_source& src, SEXP i, SEXP j, SEXP v, double base) {
    check_triplet_lengths(i, j, v);
    check_size_limit(src.n_rows, src.n_cols);
    src.kind = sparse_source::layout::triplet;
    src.nnz = count_of(v);
    src.vals = real_data(v);
    src.rows_at = positions_of(i, base);
    src.cols_at = positions_of(j, base);
    // The result is kept because triplet_build() is told later whether the entries are ordered.
    src.ordered = check_triplets(src.rows_at, src.cols_at, src.nnz, src.n_rows, src.n_cols);
}

void read_s4(SEXP x, sparse_source& src, protector& keep) {
    SEXP dim = keep(as_integer(get_slot(x, "Dim"), "slot 'Dim'"));
    SEXP cls_attr = Rf_getAttrib(x, R_ClassSymbol);
    const bool one_class = TYPEOF(cls_attr) == STRSXP && XLENGTH(cls_attr) == 1;
    // The first class name is taken even if there are several, so that errors about 'Dim' can name
    // the class; the refusal of such an attribute waits until those checks are done.
    const std::string cls =
        TYPEOF(cls_attr) == STRSXP && XLENGTH(cls_attr) >= 1 ? CHAR(STRING_ELT(cls_attr, 0)) : "S4";
    if (XLENGTH(dim) != 2) {
        malformed(cls, "slot 'Dim' has %d elements instead of 2", static_cast<long long>(XLENGTH(dim)));
    }
    const int* d = int_data(dim);
    // The casts to uword below rely on this: a negative count would become a huge one.
    if (d[0] == NA_INTEGER || d[1] == NA_INTEGER || d[0] < 0 || d[1] < 0) {
        malformed(cls, "slot 'Dim' must hold two non-negative counts");
    }
    src.n_rows = static_cast<uword>(d[0]);
    src.n_cols = static_cast<uword>(d[1]);
    check_size_limit(src.n_rows, src.n_cols);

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
    case rule::sR: {
        const bool by_rows = kind == rule::gR || kind == rule::tR || kind == rule::sR;
        const char* idx_name = by_rows ? "j" : "i";
        SEXP idx = keep(as_integer(get_slot(x, idx_name), by_rows ? "slot 'j'" : "slot 'i'"));
        SEXP p = keep(as_integer(get_slot(x, "p"), "slot 'p'"));
        SEXP v = keep(as_double(get_slot(x, "x"), "slot 'x'"));
        // The class is tested before the slot is read, so "diag" is asked of triangular classes
        // only and "uplo" of symmetric ones only. As a result `unit` and `symmetric` are never
        // both set.
        src.unit = (kind == rule::tC || kind == rule::tR) && slot_is_U(x, "diag");
        src.symmetric = kind == rule::sC || kind == rule::sR;
        src.upper = src.symmetric && slot_is_U(x, "uplo");
        // The two dimensions swap roles. For a 5 by 3 matrix, the column form needs 4 offsets and
        // row indices in 0..4, the row form 6 offsets and column indices in 0..2.
        if (by_rows) {
            check_compressed(cls, idx, p, v, "j", "column", src.n_rows, src.n_cols);
        } else {
            check_compressed(cls, idx, p, v, "i", "row", src.n_cols, src.n_rows);
        }
        src.kind = by_rows ? sparse_source::layout::rows : sparse_source::layout::csc;
        src.idx = int_data(idx);
        src.ptr = int_data(p);
        src.vals = real_data(v);
        src.nnz = count_of(v);
        break;
    }
    case rule::gT:
    case rule::tT:
    case rule::sT: {
        SEXP i = keep(as_integer(get_slot(x, "i"), "slot 'i'"));
        SEXP j = keep(as_integer(get_slot(x, "j"), "slot 'j'"));
        SEXP v = keep(as_double(get_slot(x, "x"), "slot 'x'"));
        read_triplets(src, i, j, v, 0.0);
        // "diag" and "uplo" are read once the triplets are known to be sound
        src.unit = kind == rule::tT && slot_is_U(x, "diag");
        src.symmetric = kind == rule::sT;
        src.upper = src.symmetric && slot_is_U(x, "uplo");
        break;
    }
    case rule::ind: {
        SEXP perm = keep(as_integer(get_slot(x, "perm"), "slot 'perm'"));
        // Without a "margin" slot, `perm` is read by rows.
        bool row_wise = true;
        if (has_slot(x, "margin")) {
            SEXP margin = keep(as_integer(get_slot(x, "margin"), "slot 'margin'"));
            if (XLENGTH(margin) < 1) malformed(cls, "slot 'margin' is empty");
            row_wise = int_data(margin)[0] == 1;
        }
        // `perm` has one entry for each row (or column) and names a column (or row). For a 2 by 3
        // matrix read by rows it needs 2 entries in 1..3; by columns, 3 entries in 1..2.
        const uword n_perm = row_wise ? src.n_rows : src.n_cols;
        const uword target = row_wise ? src.n_cols : src.n_rows;
        if (XLENGTH(perm) != static_cast<R_xlen_t>(n_perm)) {
            malformed(cls, "slot 'perm' has %d elements where %d are needed", static_cast<long long>(XLENGTH(perm)),
                      n_perm);
        }
        const int* pm = int_data(perm);
        for (uword k = 0; k < n_perm; ++k) {
            // These indices count from 1, unlike those of the compressed slots, and are passed on
            // to index_matrix() unchanged.
            if (pm[k] < 1 || static_cast<uword>(pm[k]) > target) {
                if (pm[k] == NA_INTEGER) malformed(cls, "slot 'perm' holds NA at position %d", k + 1);
                malformed(cls, "slot 'perm' holds %d at position %d, outside 1..%d", pm[k], k + 1, target);
            }
        }
        src.kind = sparse_source::layout::index;
        src.perm = pm;
        src.row_wise = row_wise;
        break;
    }
    case rule::ddi: {
        const bool unit = slot_is_U(x, "diag");
        if (src.n_rows != src.n_cols) {
            malformed(cls, "a diagonal matrix must be square, not %d by %d", src.n_rows, src.n_cols);
        }
        src.kind = sparse_source::layout::diagonal;
        // A unit diagonal leaves src.vals null, which is how diagonal_matrix() is told of it.
        // src.unit stays false, so materialise() adds no second completion.
        if (!unit) {
            SEXP xs = keep(as_double(get_slot(x, "x"), "slot 'x'"));
            if (count_of(xs) != src.n_cols) {
                malformed(cls, "slot 'x' has %d elements but the diagonal has %d", count_of(xs), src.n_cols);
            }
            src.vals = real_data(xs);
        }
        break;
    }
    }
    if (src.symmetric) check_square(src.n_rows, src.n_cols);
}

// Element `name` of a named list, by exact name; the first one wins.
SEXP list_element(SEXP list, SEXP names, const char* name) {
    // The first match is returned as it is, still owned by the list; the caller keeps the list
    // alive.
    for (R_xlen_t k = 0; k < XLENGTH(list); ++k) {
        if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return VECTOR_ELT(list, k);
    }
    throw Rcpp::index_out_of_bounds("Index out of bounds: [index='%s'].", name);
}

// "nrow" and "ncol": one value, truncated toward zero, a valid count.
uword triplet_extent(SEXP list, SEXP names, const char* name, protector& keep) {
    SEXP v = list_element(list, names, name);
    // Rf_xlength, unlike XLENGTH, is safe on NULL and on objects that are not vectors
    if (Rf_xlength(v) != 1) {
        throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", static_cast<long long>(Rf_xlength(v)));
    }
    // Truncation comes before the range test, so 3.9 is read as 3 and -0.5 as 0, while -1 is
    // refused.
    const double d = std::trunc(real_data(keep(as_double(v, name)))[0]);
    // Written as a negated "in range" so that NaN, which fails every comparison, is refused too.
    // The upper bound is 2^32 - 1, and the cast below depends on it.
    if (!(d >= 0.0 && d <= 4294967295.0)) {
        Rcpp::stop("invalid simple_triplet_matrix: '%s' must be a count in 0..4294967295, not %s", name,
                   std::isnan(d) ? std::string("NA") : tfm::format("%.17g", d));
    }
    return static_cast<uword>(d);
}

void read_triplet_list(SEXP x, sparse_source& src, protector& keep) {
    SEXP list = x;
    // An object of this class that is not a plain list is converted by R's as.list(). The result
    // is protected because the vectors read below may be its own elements.
    if (TYPEOF(x) != VECSXP) {
        SEXP call = keep(Rf_lang2(Rf_install("as.list"), x));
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
    // Both extents must be in `src` before read_triplets() checks the positions against them.
    src.n_cols = triplet_extent(list, names, "ncol", keep);
    src.n_rows = triplet_extent(list, names, "nrow", keep);
    read_triplets(src, i, j, v, 1.0);
}

// Called only when `unit` or `symmetric` is set, so the second branch means a unit diagonal.
// `base` and `out` must be different matrices, since one is read while the other is filled.
void complete(const csc_matrix& base, const sparse_source& src, csc_matrix& out) {
    if (src.symmetric) {
        symmetric_completion(base.view(), src.upper, out);
    } else {
        unit_diagonal(base.view(), out);
    }
}

}  // namespace

sparse_source read_sparse(SEXP x, protector& keep) {
    sparse_source src;
    // Tested before S4, so an S4 object that inherits this class is read as a triplet list.
    if (Rf_inherits(x, "simple_triplet_matrix")) {
        read_triplet_list(x, src, keep);
    } else if (Rf_isS4(x)) {
        read_s4(x, src, keep);
    } else {
        throw Rcpp::not_s4();
    }
    return src;
}

csc_view materialise(const sparse_source& src, csc_matrix& store) {
    typedef sparse_source::layout layout;
    const bool completed = src.unit || src.symmetric;
    csc_matrix first;
    // A matrix that needs completing is built in `first` and completed into `store`; otherwise it
    // goes straight to `store`. `first` ends with this call, so no returned view may point into
    // it.
    csc_matrix& built = completed ? first : store;
    switch (src.kind) {
    case layout::csc: {
        // The offsets and indices were checked to be non-negative, so reading the ints as their
        // unsigned type gives the same numbers.
        const csc_view in_place{src.n_rows, src.n_cols, src.nnz, reinterpret_cast<const uword*>(src.idx),
                                reinterpret_cast<const uword*>(src.ptr), src.vals};
        if (src.symmetric) {
            symmetric_completion(in_place, src.upper, store);
        } else if (src.unit) {
            unit_diagonal(in_place, store);
        } else {
            // Leaves `store` untouched: the view is of the R vectors and lives only as long as
            // they do.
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

csc_view checked_dgc(SEXP x, SEXP cache, bool& sorted, protector& keep) {
    // R never collects symbols, so this one can be kept without protection.
    static SEXP record_sym = Rf_install(".checked");
    if (!Rf_isS4(x) || !Rf_inherits(x, "dgCMatrix")) {
        Rcpp::stop("the matrix of a lazy_scale object must be a dgCMatrix");
    }
    if (TYPEOF(cache) != ENVSXP) Rcpp::stop("the cache of a lazy_scale object must be an environment");
    const char* slots[] = {"Dim", "i", "p", "x"};
    SEXP held[4];
    for (int k = 0; k < 4; ++k) held[k] = get_slot(x, slots[k]);
    SEXP record = Rf_findVarInFrame(cache, record_sym);
    // A variable that was never set gives a value of another type, which counts as a miss.
    bool hit = TYPEOF(record) == VECSXP && XLENGTH(record) == 5;
    // Compares the vectors by address, not content, so the test costs the same for a matrix of any
    // size. The record keeps the old vectors alive, so a new vector cannot turn up at an address
    // it remembers.
    for (int k = 0; hit && k < 4; ++k) hit = VECTOR_ELT(record, k) == held[k];
    if (hit) {
        // The very vectors that were checked, so their types and lengths hold.
        const int* d = INTEGER(held[0]);
        sorted = LOGICAL(VECTOR_ELT(record, 4))[0] == TRUE;
        return csc_view{static_cast<uword>(d[0]), static_cast<uword>(d[1]), count_of(held[3]),
                        reinterpret_cast<const uword*>(int_data(held[1])),
                        reinterpret_cast<const uword*>(int_data(held[2])), real_data(held[3])};
    }
    const sparse_source src = read_sparse(x, keep);
    // Stays empty: "dgCMatrix" heads the class table, so `x` is read by the rule that needs no
    // completion, and the view is of R's vectors rather than of this local.
    csc_matrix unused;
    const csc_view view = materialise(src, unused);
    sorted = rows_sorted(view);
    // If a slot had to be coerced, the view reads the converted copy and not the slot's own
    // vector. Recording the slot would then make a later hit read it as the wrong type, so such an
    // object is checked on every call.
    const bool same_vectors = TYPEOF(held[0]) == INTSXP && TYPEOF(held[1]) == INTSXP &&
                              TYPEOF(held[2]) == INTSXP && TYPEOF(held[3]) == REALSXP;
    if (same_vectors) {
        Rcpp::unwindProtect([&]() {
            // `rec` needs protection until Rf_defineVar() makes it reachable from the cache,
            // because Rf_ScalarLogical() may allocate.
            SEXP rec = Rf_protect(Rf_allocVector(VECSXP, 5));
            for (int k = 0; k < 4; ++k) SET_VECTOR_ELT(rec, k, held[k]);
            SET_VECTOR_ELT(rec, 4, Rf_ScalarLogical(sorted ? TRUE : FALSE));
            Rf_defineVar(record_sym, rec, cache);
            Rf_unprotect(1);
            return R_NilValue;
        });
    }
    return view;
}

}  // namespace quorvend
