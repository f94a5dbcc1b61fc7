// Compact counts: a block of at most 65536 rows whose stored entries are
// whole numbers from 0 to 2^31 - 1, held in 4 bytes each (a 16-bit row, a
// 16-bit count) when its counts are at most 65535, as most single-cell
// counts are, else in 6 (a 32-bit count), where a dgCMatrix spends 12. Matrices past the 2^31 - 1
// entries of one dgCMatrix are held as row blocks of these. Their kernels
// give t(x) Y and x W for blocks of vectors; the centring and scaling are
// centring.h's, as for every other matrix.
#ifndef QUORVEND_COUNTS_H
#define QUORVEND_COUNTS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "csc.h"

namespace quorvend {

// The most rows a block of counts may have: its rows are 16-bit.
constexpr uword count_block_rows = 65536;

// A checked block of counts in compressed-column form.
struct count_view {
    uword n_rows = 0;
    uword n_cols = 0;
    const std::uint16_t* rows = nullptr;  // each entry's row, increasing within a column
    const int* col_ptrs = nullptr;        // n_cols + 1 offsets
    // each entry's count: 16-bit (`narrow`) or 32-bit (`wide`), one of them
    const std::uint16_t* narrow = nullptr;
    const int* wide = nullptr;
    std::size_t n_nonzero() const { return n_cols > 0 ? static_cast<std::size_t>(col_ptrs[n_cols]) : 0; }
    double value(std::size_t e) const { return wide != nullptr ? wide[e] : narrow[e]; }
};

// f(values) with the block's counts as an array of their own type, so that
// a kernel's inner loop is compiled for each.
template <class F>
void with_counts(const count_view& x, F f) {
    if (x.wide != nullptr) {
        f(x.wide);
    } else {
        f(x.narrow);
    }
}

// out (p x k) = t(x) Y for Y (n x k), both column-major; each element sums
// its column's entries in storage order, whatever the number of threads.
void counts_crossprod(const count_view& x, const double* y, uword k, double* out, int threads);

// out (n x k) = x W for W (p x k); each element adds the columns in
// increasing order, whatever the number of threads.
void counts_product(const count_view& x, const double* w, uword k, double* out, int threads);

// The values of x as doubles in a csc_matrix (for the rare products whose
// vectors hold infinities or NaN).
void counts_as_csc(const count_view& x, csc_matrix& out);

// Whether the n values are all counts: whole numbers from 0 to 2^31 - 1.
bool all_counts(const double* v, std::size_t n);

// Whether the n values are all counts: whole numbers from 0 to 2^31 - 1.
bool all_counts(const int* v, std::size_t n);

// Blocks of compact counts from triplets (1-based rows i and columns j of an
// n_rows x n_cols matrix, each position at most once; counts v), rows taken
// 65536 at a time: entries() and wide() give each block's size and count
// width, then fill() writes block b's arrays (p of n_cols + 1, rows and
// counts of its entries, as 16-bit or 32-bit counts), sorted.
class count_builder {
public:
    count_builder(const int* i, const int* j, const int* v, std::size_t n, uword n_rows, uword n_cols);
    uword blocks() const { return blocks_; }
    std::size_t entries(uword b) const { return col_start_[static_cast<std::size_t>(b) * (n_cols_ + 1) + n_cols_]; }
    bool wide(uword b) const { return wide_[b] != 0; }
    // false when a position is given twice; `counts` holds entries(b)
    // counts of 4 bytes when wide(b), else of 2
    bool fill(uword b, int* p, std::uint16_t* rows, void* counts) const;

private:
    template <class V>
    bool fill_as(uword b, int* p, std::uint16_t* rows, V* counts) const;

    const int* i_;
    const int* j_;
    const int* v_;
    std::size_t n_;
    uword n_cols_, blocks_;
    std::vector<std::size_t> col_start_;  // per block, n_cols + 1 offsets
    std::vector<char> wide_;              // per block, whether a count passes 65535
};

}  // namespace quorvend

#endif
