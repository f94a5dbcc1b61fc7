// The rotation of a PCA from a product: with t(A) U = V diag(d) for A's
// left singular vectors U, V is the columns of t(A) U over d, made
// orthonormal. A wide matrix's solvers find U (the shorter side) and finish
// here. Nothing of R but its BLAS.
#ifndef QUORVEND_ROTATION_H
#define QUORVEND_ROTATION_H

#include <cstddef>

namespace quorvend {

// b (rows x k, column-major) = t(A) U on entry, the rotation on exit: each
// column over its d (decreasing), made orthogonal to the ones before in
// order (Gram-Schmidt, each projection made twice). Where d is 0 (a
// component that cannot be told from zero: A's rank is below k) the column
// is a unit vector made orthogonal to the ones before, as prcomp() gives
// zero-variance components. The arithmetic is R's own for
// w - V %*% crossprod(V, w) and w / sqrt(sum(w^2)): BLAS's dgemv, and sums
// of squares in long double.
void orthonormal_rotation(double* b, std::size_t rows, std::size_t k, const double* d);

}  // namespace quorvend

#endif
