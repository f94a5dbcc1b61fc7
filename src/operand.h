// The matrix a product reads (operand): a dense, compressed-column or
// compact-count matrix, with what the block solver may add to it. Its own
// header, so that the kernels' shared parts (kernel_parts.h) take it
// without the kernels' whole header above them.
#ifndef QUORVEND_OPERAND_H
#define QUORVEND_OPERAND_H

#include "counts.h"
#include "csc.h"

namespace quorvend {

// The index of x's row tiles and the block solver's tiled copies
// (kernels.h, tiled.h).
struct tile_index;
struct tiled_matrix;

// The matrix of a lazily centred and scaled operator: a dense column-major
// matrix or a compressed-column one whose row indices increase within
// every column (Matrix's rules, checked as it is read).
struct operand {
    bool sparse = false;
    csc_view csc{};
    const double* dense = nullptr;
    uword n_rows = 0;
    uword n_cols = 0;
    const tile_index* tiles = nullptr;  // of a sparse, sorted x, or null
    // A sparse, sorted x's tiled copies for the block solver, or null: of x
    // itself (for t(x) Y) and of its rows (for x W), used for blocks of 8
    // vectors or more (fewer are summed lane by lane from them, which costs
    // more than from x)
    const tiled_matrix* by_columns = nullptr;
    const tiled_matrix* by_rows = nullptr;
    // A block of compact counts (counts.h) in place of csc, which is then
    // empty: only the products and the column moments read it.
    bool compact = false;
    count_view counts{};
    // The multiply-adds of one product with one vector: the stored
    // entries, or every cell of a dense x.
    double work() const {
        return compact  ? static_cast<double>(counts.n_nonzero())
               : sparse ? static_cast<double>(csc.n_nonzero)
                        : static_cast<double>(n_rows) * static_cast<double>(n_cols);
    }
};

// f(m) for m, a block of compact counts x copied into doubles as a sorted
// compressed-column operand: for the rare work that the counts' own
// kernels do not do (non-finite vectors, the column moments).
template <class F>
void on_double_copy(const operand& x, F f) {
    csc_matrix copy;
    counts_as_csc(x.counts, copy);
    operand m;
    m.sparse = true;
    m.csc = copy.view();
    m.n_rows = x.n_rows;
    m.n_cols = x.n_cols;
    f(m);
}

}  // namespace quorvend

#endif
