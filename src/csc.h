// Compressed sparse column matrices as the kernels and builders see them:
// plain arrays and counts, nothing of R or Armadillo.
#ifndef QUORVEND_CSC_H
#define QUORVEND_CSC_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "memory.h"

namespace quorvend {

// Counts and indices are 32-bit, like Armadillo's default index type.
typedef std::uint32_t uword;

// Read-only view of a matrix in compressed sparse column form. The arrays
// belong to somebody else (a csc_matrix, or the slots of an R object) and
// must satisfy: col_ptrs has n_cols + 1 non-decreasing entries starting at 0
// and ending at n_nonzero, and every row index is below n_rows.
struct csc_view {
    uword n_rows;
    uword n_cols;
    uword n_nonzero;
    const uword* row_indices;
    const uword* col_ptrs;
    const double* values;
};

// A compressed sparse column matrix that owns its arrays.
struct csc_matrix {
    uword n_rows = 0;
    uword n_cols = 0;
    big_vector<uword> col_ptrs{0};
    big_vector<uword> row_indices;
    big_vector<double> values;

    // An n_rows x n_cols matrix with room for nnz entries; col_ptrs zeroed.
    void reset(uword rows, uword cols, uword nnz) {
        n_rows = rows;
        n_cols = cols;
        fill_vector<uword>(col_ptrs, static_cast<size_t>(cols) + 1, "the column offsets of the converted matrix");
        fill_vector<uword>(row_indices, nnz, "the row indices of the converted matrix");
        fill_vector<double>(values, nnz, "the values of the converted matrix");
    }

    csc_view view() const {
        return csc_view{n_rows, n_cols, static_cast<uword>(row_indices.size()), row_indices.data(),
                        col_ptrs.data(), values.data()};
    }
};

}  // namespace quorvend

#endif
