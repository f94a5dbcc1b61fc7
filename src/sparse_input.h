// Sparse matrices from R: the table of accepted classes, the checks that
// make an object safe to read, and views of its own arrays where its layout
// allows reading it in place.
#ifndef QUORVEND_SPARSE_INPUT_H
#define QUORVEND_SPARSE_INPUT_H

#include "builders.h"
#include "counts.h"
#include "r_helpers.h"

namespace quorvend {

// What a sparse R object holds, read and checked but not yet built: its
// shape and the arrays to build from (or to read in place). Reading it
// allocates nothing that grows with the matrix, so the shapes of the other
// arguments can be checked before any large allocation.
struct sparse_source {
    enum class layout { csc, triplet, rows, index, diagonal };
    layout kind = layout::csc;
    uword n_rows = 0;
    uword n_cols = 0;
    uword nnz = 0;
    // csc: i, p, x; rows: j, p, x; diagonal: x (null for a unit diagonal)
    const int* idx = nullptr;
    const int* ptr = nullptr;
    const double* vals = nullptr;
    // triplet
    positions rows_at, cols_at;
    bool ordered = false;
    // index
    const int* perm = nullptr;
    bool row_wise = true;
    // completion of what was built
    bool unit = false;
    bool symmetric = false;
    bool upper = false;
};

// Which rules an object is read by.
// * routine: those of lazy_crossprod_vec_sp(), kept as they were: sizes
//   within Armadillo's 32-bit range (with its message), repeated entries in
//   a compressed column or row kept as two, entries outside the triangle of
//   a triangular or symmetric class dropped, "uplo" other than "U" read as
//   lower, Armadillo's messages for triplets.
// * matrix: Matrix's validity rules, for everything else: any size R can
//   hold, strictly increasing indices within each compressed column or row,
//   entries only in the stated triangle (and none on a unit diagonal),
//   "uplo" "U" or "L", "diag" "U" or "N", and messages of the package's
//   own ("invalid <class> object: ...").
enum class rules { routine, matrix };

// Reads and checks a "simple_triplet_matrix" or an S4 object of one of the
// accepted classes. Objects that break their class's validity are refused
// with "invalid <class> object: ..."; `keep` protects what was coerced.
sparse_source read_sparse(SEXP x, protector& keep, rules by);

// The matrix itself: a view of the R object's own arrays when they are a
// column-compressed layout that needs no completion, otherwise built into
// `store`.
csc_view materialise(const sparse_source& src, csc_matrix& store);

// A new, empty record of a check: an external pointer that only the
// package's compiled code can fill, and that readRDS() brings back empty.
SEXP new_check_record();

// A view of a "dgCMatrix" held by a lazy_scale object, checked by Matrix's
// rules. The object is checked on first use and whenever its slots are no
// longer the vectors that were checked; `record` (made by
// new_check_record()) remembers which vectors those were, and keeps them
// alive. Any other `record` means: check every time.
csc_view checked_dgc(SEXP x, SEXP record, protector& keep);

// The names of the sparse classes that the package reads itself, in the
// order they are matched: the one list that R asks for too.
SEXP class_names();

// The same for a block of compact counts (an object of the package's class
// "count_block": slots Dim, i (the 16-bit rows as raw bytes), p and x).
count_view checked_counts(SEXP x, SEXP record, protector& keep);

}  // namespace quorvend

#endif
