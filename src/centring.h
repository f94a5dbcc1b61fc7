// The one home of the centring and scaling arithmetic of the lazily
// centred and scaled products, for a matrix held here and for one held in
// blocks on a cluster. With A = scale(x, c, 1 / s) (s multiplies):
//   t(A) y = diag(s) t(x) y - (s * c) sum(y)
//   A v    = x W - 1 (c' W),  W = diag(s) v
// Each operation is rounded on its own, in the order written.
#ifndef QUORVEND_CENTRING_H
#define QUORVEND_CENTRING_H

#include <cstddef>
#include <vector>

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

// ---- Batches ----
// Rows centred by their batch: row i belongs to batch b(i) of g and
//   A = diag(w) (x - B C') diag(s),
// B the n x g indicator of the batches, C the p x g centres, and w a
// factor per row set per batch (1 without weights). The kernels centre by
// `base`, the mean of C over the rows (for a dense x exactly, as it is
// read), and the batches add the low-rank rest, D = C - base 1':
//   t(A) y = t((x - 1 base') S) (w y) - diag(s) D (t(B) (w y))
//   A v    = w ((x - 1 base') S v - B (t(D) S v))
// A column whose centres are not all finite has base 0 (D = C), so that a
// batch without values spoils only its own rows.
struct batch_centring {
    uword g = 0;                  // 0: rows are not centred by batch
    const int* of = nullptr;      // each row's batch, 1 to g
    uword n = 0;
    std::vector<double> base;     // p
    std::vector<double> offsets;  // p x g
    std::vector<double> weight;   // g, or empty for 1
    const double* centres = nullptr;  // C itself, p x g, as given
};

// The batch centring for centres C (p x g, column-major), the rows'
// batches `of` (n values, each checked to be in 1..g) and optional weights
// (g values, or null).
batch_centring batch_centring_of(const double* centre, uword p, uword g, const int* of, uword n,
                                 const double* weight);

// Multiplies each row of Y (n x k, in place) by its batch's weight.
void weight_rows(const batch_centring& b, double* y, uword k);

// Turns t((x - 1 base') S) (w y) (p x k, in place) into t(A) y; `wy` is
// the weighted block (n x k); s may be null (no scaling).
void finish_batch_crossprod(const batch_centring& b, double* out, uword p, uword k, const double* s,
                            const double* wy);

// Turns (x - 1 base') S v (n x k, in place) into A v for V (p x k).
void finish_batch_product(const batch_centring& b, double* out, uword k, const double* s, const double* v, uword p);

// Turns rows first..first+count of (x - 1 base') S (count x p, column-major,
// as scaled_rows() gives them) into those rows of A.
void finish_batch_rows(const batch_centring& b, double* out, uword first, uword count, uword p, const double* s);

// The same for columns first..first+count held as the rows of a count x n
// block (as scaled_columns_t() gives them).
void finish_batch_columns_t(const batch_centring& b, double* out, uword first, uword count, uword p,
                            const double* s);

// ---- The covariance ----
// gram holds the upper triangle of t(X) X (p x p, column-major) for
//   X = diag(w) (x - 1 k') F,
// k the centre that the kernel subtracted as it read x (null: none), F
// = diag(factor) powers of two, w a weight per group of rows; sums holds
// the unweighted column sums of (x - 1 k') F by group (p x g). With
// A = diag(w) (x - B C') diag(s) (one group: B = 1, C = c), and
// C^ = F (C - k 1'), X - diag(w) B t(C^) is A diag(F / s), so
//   t(A) A = diag(s / F) (t(X) X + E t(C^) + C^ t(E)) diag(s / F),
//   E = C^ diag(w^2 n) / 2 - S diag(w^2),
// n the rows of each group and S the sums: one rank-2g update of the
// small matrix, never of x. centre_gram() turns gram into
// 2^(-2 e) t(A) A in full, e chosen so that the largest s / F is near 1,
// and gives e.
struct gram_terms {
    uword p = 0;
    uword g = 1;
    const double* sums = nullptr;           // p x g
    const double* rows = nullptr;           // g
    const double* weight = nullptr;         // g, or null for 1
    const double* centres = nullptr;        // C, p x g, or null: not centred
    const double* kernel_centre = nullptr;  // k, p values, or null
    const double* factor = nullptr;         // F, p values
    const double* s = nullptr;              // p values, or null: not scaled
};
// `loss` (or null) receives the largest ratio, over the columns, of the
// sum of squares before the centring to the one after: about how many
// digits the centring cancelled (1 where the kernel centred as it read x).
int centre_gram(double* gram, const gram_terms& t, double* loss = nullptr);

}  // namespace quorvend

#endif
