// The one home of the centring and scaling arithmetic of the lazily
// centred and scaled products, for a matrix held here and for one held in
// blocks on a cluster. With A = scale(x, c, 1 / s) (s multiplies):
//   t(A) y = diag(s) t(x) y - (s * c) sum(y)
//   A v    = x W - 1 (c' W),  W = diag(s) v
// Each operation is rounded on its own, in the order written.
#ifndef QUORVEND_CENTRING_H
#define QUORVEND_CENTRING_H

#include <cstddef>

#include "csc.h"

namespace quorvend {

// One element of t(A) y: xty * s - (s * c) * sum_y.
inline double centred_cross(double xty, double s, double c, double sum_y) {
    const double a = xty * s;
    double b = s * c;
    b = b * sum_y;
    return a - b;
}

// One entry of A itself: (x - c) * s, as a dense x is centred when read.
inline double centred_entry(double x, double c, double s) { return (x - c) * s; }

// Sum with two accumulators: even positions (and the last one when n is
// odd) in the first, odd positions in the second, added once at the end.
double sum_two(const double* y, uword n);

// out[j] = centred_cross(xty[j], s[j], c[j], sum_y) for j < p.
void combine(const double* xty, const double* s, const double* c, double sum_y, uword p, double* out);

// Turns t(x) Y (p x k, column-major, in place) into t(A) Y for Y (n x k):
// zero when x has no rows; centred by c (null: not centred, or already
// centred as x was read) with each column's sum_two(); scaled by s (null:
// not scaled). The columns may be shared between `threads` (as the kernels
// take it); each is finished whole by one, so the bits do not change.
void finish_crossprod(double* out, uword p, uword k, uword n, const double* s, const double* c, const double* y,
                      int threads);

// c' w for p values.
double centre_shift(const double* c, const double* w, uword p);

// Turns x W (n x k, in place) into A v: each column less c' W[, l], the
// columns shared between threads as in finish_crossprod().
void finish_product(double* out, uword n, uword k, const double* c, const double* w, uword p, int threads);

}  // namespace quorvend

#endif
