// Numerical kernels: the transposed product t(x) Y and the product x W of a
// dense or compressed-column matrix with a block of k vectors, and the same
// from the block solver's tiled copies of x (kernels.cpp; the copies are
// declared in tiled.h and built in tiled_copies.cpp), the Lanczos solver's Gram products (gram.cpp)
// and the column statistics (statistics.cpp); the centring itself is in
// centring.h.
//
// Kernels read plain arrays whose shapes the caller has checked; they raise
// no R errors and never call into R, so they may run on any thread. Every
// output element is computed by one thread in a fixed order of operations,
// so results are bit for bit the same for every number of threads.
#ifndef QUORVEND_KERNELS_H
#define QUORVEND_KERNELS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "centring.h"
#include "counts.h"
#include "csc.h"
#include "operand.h"
#include "parallel.h"

namespace quorvend {

// Where the columns of a matrix with sorted rows cross the row tiles of
// the block kernels for blocks of k vectors (tiles of tile_rows(k) rows
// from row 0): the first entry of column j at or after row t * step is
// at[t * n_cols + j]. A solver that makes hundreds of block products with
// one matrix builds it once and spares every product its searches.
struct tile_index {
    uword step = 0;  // 0: no index
    std::vector<uword> at;
};

// The index of x for blocks of k vectors, or none (step 0) for a single
// vector or where it would hold more entries than half of x's plus a
// million.
tile_index make_tile_index(const csc_view& x, uword k);

// out (p x k) = t(x) Y for Y (n x k), both column-major. Column j of x is
// summed with one accumulator per vector, over its stored entries in
// storage order; columns are split between threads by stored entries. A
// block (k > 1) needs row indices sorted within every column (`sorted`,
// as every matrix of the operator has them): it is visited in tiles of
// rows, which keeps that order; `tiles` (or null) is x's index for them.
// A single vector takes any order of rows.
void csc_crossprod(const csc_view& x, bool sorted, const double* y, uword k, double* out, int threads,
                   const tile_index* tiles = nullptr);

// out (n x k) = x W for W (p x k), both column-major, for row indices
// sorted within every column. Each row adds the contributions of the
// columns in increasing column order; the rows are split between threads.
// Row r of x W is column r of t(t(x)) W: tiled_crossprod() of
// tile_rows_copy() sums it in the same order, so to the same bits.
void csc_product(const csc_view& x, const double* w, uword k, double* out, int threads,
                 const tile_index* tiles = nullptr);

// The same for a dense column-major n x p matrix centred by c (p values,
// or null for none) as it is read, x[i, j] - c[j]: no cancellation between
// two large terms, at no extra pass. Each output element is summed in
// increasing row (crossprod) or column (product) order.
void dense_crossprod(const double* x, uword n, uword p, const double* c, const double* y, uword k, double* out,
                     int threads);
void dense_product(const double* x, uword n, uword p, const double* c, const double* w, uword k, double* out,
                   int threads);

// crossprod(scale(x, c, 1 / s), Y): out (p x k) from Y (n x k), both
// column-major; column l is t(x) y_l * s - (s * c) * sum(y_l), each
// operation rounded on its own. A null c means no centring, a null s no
// scaling; a matrix without rows gives zeros.
void scaled_crossprod(const operand& x, const double* s, const double* c, const double* y, uword k,
                      double* out, int threads);

// scaled_crossprod() and scaled_product() for vectors that may hold
// infinities or NaN, and scales that may be 0, with base R's pattern of
// them in the result (see kernels.cpp); the same bits where all is
// finite.
void scaled_crossprod_any(const operand& x, const double* s, const double* c, const double* y, uword k,
                          double* out, int threads);
void scaled_product_any(const operand& x, const double* s, const double* c, const double* v, uword k, double* out,
                        int threads);

// Rows [first, first + count) of scale(x, c, 1 / s), densely: out is
// count x p, column-major. A sparse x must have sorted rows. c and s as
// below.
void scaled_rows(const operand& x, const double* s, const double* c, uword first, uword count, double* out);

// Columns [first, first + count) of scale(x, c, 1 / s), transposed (the
// rows of its transpose): out is count x n, column-major.
void scaled_columns_t(const operand& x, const double* s, const double* c, uword first, uword count, double* out);

// scale(x, c, 1 / s) %*% V: out (n x k) from V (p x k), as x W - 1 (c' W)
// with W = diag(s) V; c and s as above.
void scaled_product(const operand& x, const double* s, const double* c, const double* v, uword k,
                    double* out, int threads);

// What a solver's Gram products keep from one call to the next: hundreds
// of calls then touch no fresh memory.
struct gram_space {
    std::vector<double> inner;  // the vector between the two products
    std::vector<double> parts;  // partial sums of the column groups of x W
};

// The Gram product of A = scale(x, c, 1 / s) with one vector: t(A) (A v)
// for v of ncol(x) elements when x has at least as many rows as columns,
// A (t(A) v) for v of nrow(x) elements otherwise. The t(A) y half is
// scaled_crossprod(). The A w half of a sparse x with sorted rows and many
// entries per row adds the columns in a fixed number of groups, each into
// its own vector, then the groups in order: threads share the groups, and
// the number of groups depends on the matrix alone, so the bits do not
// depend on the threads (but may differ from scaled_product()'s). With
// groups and fewer rows than columns, both halves run in one pass: each
// column's value of t(A) v is scattered as soon as it is summed.
void scaled_gram(const operand& x, const double* s, const double* c, const double* v, double* out,
                 gram_space& space, int threads);

// The moments of a column over its values that are not NA or NaN: their
// count, their mean (NaN for none) and the sum of their squared deviations
// from the mean. Absent entries of a sparse matrix count as zeros.
struct moments {
    double count;
    double mean;
    double m2;
};

// Receives the moments of each column; put() is called once per column,
// from the thread that summed it, so columns must not share what they write.
class moments_sink {
public:
    virtual void put(uword j, const moments& m) = 0;

protected:
    ~moments_sink() = default;
};

// A sink that writes the moments of column j to count[j], mean[j], m2[j].
class moments_arrays : public moments_sink {
public:
    moments_arrays(double* count, double* mean, double* m2) : count_(count), mean_(mean), m2_(m2) {}
    void put(uword j, const moments& m) override {
        count_[j] = m.count;
        mean_[j] = m.mean;
        m2_[j] = m.m2;
    }

private:
    double* count_;
    double* mean_;
    double* m2_;
};

// The moments of every column, each column on one thread in a fixed order,
// in extended precision (see moments_of() in statistics.cpp).
void column_moments(const operand& x, moments_sink& sink, int threads);

// The moments of every column within each of g batches (rows' batches in
// `of`, 1 to g, checked by the caller), as column_moments() finds them for
// whole columns: count, mean and m2 are g x p (batch by column, so that a
// column's batches lie together).
void batch_moments(const operand& x, const int* of, uword g, int threads, double* count, double* mean, double* m2);

// How a column is centred or scaled: not at all, by its own statistic (the
// mean; the root mean square about the centre), or by a given value.
enum class how { none, own, given };

// base::scale()'s rules for one column with moments m: the centre
// subtracted (0 for none), the scale divided by (1 for none; with `own`,
// sqrt(ss / max(1, count - 1))), and ss, the sum of squares of the values
// about the centre. This is the one place where they are applied, for a
// matrix held here and for one held in blocks on a cluster.
void scale_column(const moments& m, how centre, double given_centre, how scale, double given_scale,
                  double& centre_out, double& scale_out, double& ss_out);

}  // namespace quorvend

#endif
