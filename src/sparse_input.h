// Sparse matrices from R: the table of accepted classes, the checks that
// make an object safe to read, and views of its own arrays where its layout
// allows reading it in place.
#ifndef QUORVEND_SPARSE_INPUT_H
#define QUORVEND_SPARSE_INPUT_H

#include "builders.h"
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

// Reads and checks a "simple_triplet_matrix" or an S4 object of one of the
// accepted classes. Objects that break their class's validity are refused
// with "invalid <class> object: ..."; `keep` protects what was coerced.
sparse_source read_sparse(SEXP x, protector& keep);

// The matrix itself: a view of the R object's own arrays when they are a
// column-compressed layout that needs no completion, otherwise built into
// `store`.
csc_view materialise(const sparse_source& src, csc_matrix& store);

// A view of a "dgCMatrix" held by a lazy_scale object. The object is checked
// on first use and whenever its slots are no longer the vectors that were
// checked; `cache` (an environment) remembers which vectors those were and
// whether their row indices are sorted within every column.
csc_view checked_dgc(SEXP x, SEXP cache, bool& sorted, protector& keep);

}  // namespace quorvend

#endif
