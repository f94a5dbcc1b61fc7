// Builders of compressed sparse column matrices from the other layouts:
// triplets, row-compressed, index and diagonal matrices, and the unit
// diagonal and symmetric completion of a built matrix. They know nothing of
// R: they read plain arrays that the caller has already checked, except
// where a check is named below, and they fail by throwing std::logic_error
// with the messages users see.
#ifndef QUORVEND_BUILDERS_H
#define QUORVEND_BUILDERS_H

#include "csc.h"

namespace quorvend {

// Refuses sizes beyond the 32-bit index range: more than 65535 rows or
// columns and more than 2^32 - 1 cells.
void check_size_limit(uword n_rows, uword n_cols);

// Symmetric completion needs a square matrix.
void check_square(uword n_rows, uword n_cols);

// Positions of a triplet form: integers (the zero-based slots of the Matrix
// classes), or doubles truncated toward zero less `base` (the one-based
// elements of a simple_triplet_matrix).
struct positions {
    const int* ints = nullptr;
    const double* dbls = nullptr;
    double base = 0.0;

    // Zero-based position k, or `limit` when it lies outside 0..limit - 1.
    uword at(uword k, uword limit) const;
};

// Checks that every position lies inside the matrix ("SpMat::SpMat():
// invalid row or column index" otherwise) and reports whether the positions
// are already strictly increasing in column-major order.
bool check_triplets(const positions& rows, const positions& cols, uword nnz, uword n_rows, uword n_cols);

// One stored entry per distinct position, in column-major order; the values
// of a repeated position are added in input order, and zeros stay stored.
// `ordered` is what check_triplets() reported.
void triplet_build(const positions& rows, const positions& cols, const double* v, uword nnz, uword n_rows,
                   uword n_cols, bool ordered, csc_matrix& out);

// A checked row-compressed layout (p: n_rows + 1 row offsets, j: column of
// each entry) laid out by columns, rows increasing within each column.
void transpose_rows(const int* j, const int* p, const double* x, uword nnz, uword n_rows, uword n_cols,
                    csc_matrix& out);

// Index matrix from a checked one-based `perm`: row-wise, row r holds 1.0 at
// column perm[r] - 1; column-wise, column c holds 1.0 at row perm[c] - 1.
void index_matrix(const int* perm, bool row_wise, uword n_rows, uword n_cols, csc_matrix& out);

// Square diagonal matrix of order n: 1.0 on the diagonal when `diag` is
// null, otherwise diag[k] at (k, k) wherever it is not zero (a NaN is kept).
void diagonal_matrix(const double* diag, uword n, csc_matrix& out);

// Every diagonal position holds 1.0 as a stored entry; a value stored there
// is replaced, and a missing one is inserted in row order.
void unit_diagonal(const csc_view& in, csc_matrix& out);

// Symmetric completion of a square matrix from its upper (or lower)
// triangle: the kept triangle's entries stay, each off-diagonal one is
// mirrored, and the other triangle is dropped.
void symmetric_completion(const csc_view& in, bool upper, csc_matrix& out);

}  // namespace quorvend

#endif
