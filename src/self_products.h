// The self product of a stored matrix, t(X) X, as the covariance path of
// the PCA forms it in one pass over the stored entries: a sum over rows of
// each row's outer product, with the column sums beside it. Nothing of
// centring or scaling beyond what keeps the numbers in range: the
// operator (covariance.h) turns it into t(A) A.
#ifndef QUORVEND_SELF_PRODUCTS_H
#define QUORVEND_SELF_PRODUCTS_H

#include <cstddef>

#include "csc.h"
#include "kernels.h"

namespace quorvend {

// What a self product reads besides the matrix: the rows it sums are
//   X[i, ] = w(group(i)) * (x[i, ] - centre) * factor,
// factor a power of two per column (so scaling is exact and keeps the
// products in range), centre subtracted as a dense x is read (null for
// none; a sparse x is never centred here), and each row's group (1 to
// groups; null when all rows are group 1) with a weight per group (null
// for 1).
struct self_terms {
    const double* factor = nullptr;  // p values
    const double* centre = nullptr;  // p values, dense x only, or null
    const int* group = nullptr;      // one per row of this matrix, or null
    const double* weight = nullptr;  // one per group, or null
    uword groups = 1;
    // Called on the calling thread between chunks of rows (a look for an
    // interrupt, progress); it may throw to stop the pass.
    void (*between)(void* data) = nullptr;
    void* between_data = nullptr;
};

// Adds t(X) X to the upper triangle of gram (p x p, column-major) and the
// unweighted column sums of (x - centre) * factor, by group, to sums
// (p x groups). Every entry of gram adds its rows in increasing row order,
// whatever the number of threads (the threads share the columns of gram,
// each column summed by one of them), so the bits depend on the matrix
// alone; a matrix given in row blocks, one call each, adds them in block
// order.
void add_self_product(const operand& x, const self_terms& t, double* gram, double* sums, int threads);

// bound[j] = max(bound[j], |x[i, j] - centre[j]|) over the stored values
// of column j (centre null: 0): what the factors are chosen from.
void column_bounds(const operand& x, const double* centre, double* bound);

// The power of two 2^-e with 2^e above the bound (1 for a bound of 0 or
// one that is not finite), so that every scaled value is below 1.
double range_factor(double bound);

// The multiply-adds of a self product: the sum over rows of the squares of
// their stored entries, halved (the upper triangle), or n p^2 / 2 for a
// dense x.
double self_product_work(const operand& x);

}  // namespace quorvend

#endif
