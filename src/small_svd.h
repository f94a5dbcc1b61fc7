// Decompositions of the block solver's small dense matrices (the projected
// matrix, a triangular factor), straight from LAPACK.
#ifndef QUORVEND_SMALL_SVD_H
#define QUORVEND_SMALL_SVD_H

#include <cstddef>
#include <vector>

namespace quorvend {

// A column-major rows x cols matrix of its own.
struct dense_matrix {
    std::size_t rows = 0, cols = 0;
    std::vector<double> data;
    void resize(std::size_t r, std::size_t c);
    double operator()(std::size_t i, std::size_t j) const { return data[j * rows + i]; }
    const double* col(std::size_t j) const { return data.data() + j * rows; }
};

// The singular values of the m x n matrix a (lda = m), decreasing; false
// when a value is not finite or LAPACK fails.
bool singular_values(const double* a, std::size_t m, std::size_t n, std::vector<double>& s);

// a = u diag(s) t(v) in full (u m x m, v n x n): divide and conquer, and
// where that fails the QR iteration; false when both fail or a value is not
// finite.
bool full_svd(const double* a, std::size_t m, std::size_t n, dense_matrix& u, std::vector<double>& s,
              dense_matrix& v);

// The singular values and right vectors (v n x min(m, n)) of the m x n
// matrix a, by the QR iteration; a is overwritten.
bool right_svd(double* a, std::size_t m, std::size_t n, std::vector<double>& s, dense_matrix& v);

// LAPACK's QR factorisation in place (dgeqrf) of the m x n matrix a with
// leading dimension lda; with lwork = -1, the workspace it wants in work[0].
// Its info.
int qr_in_place(int m, int n, double* a, int lda, double* tau, double* work, int lwork);

// The k largest eigenvalues of the symmetric n x n matrix a (its upper
// triangle is read; a is overwritten), decreasing, and their orthonormal
// eigenvectors (n x k): LAPACK's dsyevr, which reduces a to tridiagonal
// form once and finds only the pairs asked for. False when a value is not
// finite or LAPACK fails.
bool leading_eigen(double* a, std::size_t n, std::size_t k, std::vector<double>& values, dense_matrix& vectors);

}  // namespace quorvend

#endif
