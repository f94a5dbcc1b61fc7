// The block solver's tiled copies of a sparse x (built in tiled_copies.cpp)
// and the product from them (kernels.cpp). Only the files that build or
// read the copies include this header.
#ifndef QUORVEND_TILED_H
#define QUORVEND_TILED_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "csc.h"
#include "memory.h"

namespace quorvend {

// x rearranged for the block solver's products t(x) Y, which it makes
// hundreds of times with one matrix. Its columns are cut in panels of
// tiled_panel and its rows in tiles of `tile` rows; a panel holds, tile by
// tile, each of its columns' entries in those rows, in storage order, with
// their rows counted from the tile's first (16 bits). A tile of a block's
// rows (tile x 8 doubles, 32 to 256 KiB for the usual tiles) then stays in
// cache while the panel's columns are summed against it, and x is read in
// the order it is stored. Every column still adds its entries
// in storage order, so the bits are csc_crossprod()'s.
constexpr uword tiled_panel = 256;

// How the parts of a product that lays out its own tiles, one part a
// thread, share the entries (tiled_crossprod()): moved after each product
// toward the threads' speeds, since one virtual processor can run a third
// slower than another for seconds on end. Each copy keeps its own, and its
// products are made one at a time (the block solver's), each reading the
// shares once before its threads start. Where the parts change, they start
// even again.
struct thread_shares {
    static constexpr uword most = 64;
    uword parts = 0;  // 0: none learnt yet
    double share[most];
};
struct tiled_matrix {
    uword n_rows = 0;  // the inner dimension, in tiles
    uword n_cols = 0;
    uword tile = 0;
    uword n_tiles = 0;
    // The first entry of column j's run in tile t is start[segment(t, j)],
    // and the run ends where the next segment starts. After the last
    // segment's end, start holds column_end().
    big_vector<uword> start;
    big_vector<std::uint16_t> rows;
    // The values, in the narrowest of these types that holds every value
    // of x exactly, so that each converts to the same double: whole
    // numbers from 0 to 65535 (`words`; counts, for one), single-precision
    // numbers (`floats`), or `values`. Only that one is filled. (No bytes
    // for counts up to 255: most count data has larger ones, and their
    // kernels would cost more library than they save.)
    big_vector<double> values;
    big_vector<float> floats;
    big_vector<std::uint16_t> words;
    // f(v) for the values held, v pointing to the first
    template <class F>
    void with_values(F f) const {
        if (!words.empty()) return f(words.data());
        if (!floats.empty()) return f(floats.data());
        return f(values.data());
    }
    // what tiled_crossprod() has learnt of the threads' speeds
    mutable thread_shares shares;
    std::size_t segments() const { return static_cast<std::size_t>(n_cols) * n_tiles; }
    // The entries in the columns before column j, for j up to n_cols.
    const uword* column_end() const { return start.data() + segments() + 1; }
    std::size_t segment(uword t, uword j) const {
        const uword first = j - j % tiled_panel;
        const uword width = std::min<uword>(tiled_panel, n_cols - first);
        return static_cast<std::size_t>(first) * n_tiles + static_cast<std::size_t>(t) * width + (j - first);
    }
};

// The types a tiled_matrix may hold its values in, narrowest first.
// A panel's runs in one tile lie side by side, column c's from start[c] to
// start[c + 1]; its kernels take them two columns at a time (an odd last
// one beside an empty run).
struct run_pair {
    uword a, len_a, b, len_b;
    bool two;
};
inline run_pair runs_at(const uword* start, uword width, uword c) {
    const uword a = start[c], b = start[c + 1];
    const bool two = c + 1 < width;
    return run_pair{a, b - a, b, (two ? start[c + 2] : b) - b, two};
}

enum class tiled_values { words, floats, doubles };

// The narrowest of them that holds every value of x exactly.
tiled_values values_type(const csc_view& x, int threads);

// The tiled_matrix of a matrix whose rows are sorted within every column
// (as every operand's are), its values of type `type` (which must hold them). Tiles
// have a power of two of rows from 512 to 65536, enough for a column's run
// in a tile to hold 64 entries on average where 4096 rows do, and 16
// where 65536 do (see tile_length()). It
// takes 10 bytes per stored entry (4 or 6 with narrower values), 4 per
// column and tile, and 4 per column.
tiled_matrix tile_copy(const csc_view& x, tiled_values type, int threads);

// The tiled_matrix of t(x), from x's own (tile_copy()): x's rows are its
// columns, each with its entries in increasing column order, for x W by
// tiled_crossprod(). Its values are of the same type.
tiled_matrix tile_rows_copy(const tiled_matrix& x, int threads);

// The first column at which the columns before hold `share` of x's stored
// entries (0 to 1), or more.
uword column_at(const tiled_matrix& x, double share);

// The most bytes tile_copy() takes for an n_rows x n_cols matrix with nnz
// stored entries.
double tile_copy_bytes(uword n_rows, uword n_cols, double nnz);

// out (p x k) = t(x) Y from x's tiled copy, as csc_crossprod() sums it.
// Columns are split between threads by stored entries.
void tiled_crossprod(const tiled_matrix& x, const double* y, uword k, double* out, int threads);

}  // namespace quorvend

#endif
