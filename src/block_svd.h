// The leading singular triplets of a linear map known only by its
// products with blocks of vectors: block Golub-Kahan-Lanczos
// bidiagonalisation with thick restarts. Nothing of R: the map may be a
// matrix held here or one spread over a cluster.
#ifndef QUORVEND_BLOCK_SVD_H
#define QUORVEND_BLOCK_SVD_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "memory.h"

namespace quorvend {

// A rows x cols linear map M. Both products take and give column-major
// blocks of k vectors, and every call with the same input must give the
// same bits.
class linear_map {
public:
    virtual ~linear_map() = default;
    virtual std::size_t rows() const = 0;
    virtual std::size_t cols() const = 0;
    // out (rows x k) = M v, for v (cols x k)
    virtual void times(const double* v, std::size_t k, double* out) = 0;
    // out (cols x k) = t(M) u, for u (rows x k)
    virtual void trans_times(const double* u, std::size_t k, double* out) = 0;
    // The multiply-adds of one product with one vector (a sparse matrix's
    // stored entries), or 0 where that says nothing of its cost (a map
    // whose products cross a network).
    virtual double product_work() const { return 0.0; }
    // The solver expects about `steps` more block steps, from how fast its
    // residuals have been falling: a map may then prepare for that many
    // products (copies of a matrix that make them cheaper) before it would
    // otherwise. Nothing the map does with it may change a product's bits.
    virtual void expect_steps(double steps) { (void)steps; }
    // Rows [first, first + count) of M (count x cols, column-major), or
    // false where the map cannot give them (a map known by its products
    // only); cols_of() gives the rows of t(M), that is M's columns
    // [first, first + count), as count x rows. Each call with the same
    // arguments gives the same bits.
    virtual bool rows_of(std::size_t first, std::size_t count, double* out) {
        (void)first, (void)count, (void)out;
        return false;
    }
    virtual bool cols_of(std::size_t first, std::size_t count, double* out) {
        (void)first, (void)count, (void)out;
        return false;
    }
    // u (rows x k) = M v / alpha and w (cols x k) = t(M) M v / alpha^2,
    // alpha a power of two that brings u's entries below 1 (nothing then
    // over- or underflows in between); gives alpha. One product each way;
    // a map whose products are round trips may make both in one.
    virtual double times_and_back(const double* v, std::size_t k, double* u, double* w);
};

// A power of two above the largest magnitude of the n values (1 for none),
// so that dividing by it is exact; a value that is not finite is an error.
double power_above(const double* v, std::size_t n);

// Below zero_floor times the largest singular value, a singular value
// cannot be told from zero: it bounds the residuals of convergence (see
// block_svd()), and the values below it are reported as 0.
constexpr double zero_floor = 1024.0 * std::numeric_limits<double>::epsilon();

struct block_svd_options {
    std::size_t rank = 10;   // singular triplets wanted
    std::size_t block = 8;   // vectors per product
    std::size_t basis = 64;  // basis vectors kept on each side before a restart
    int max_restarts = 1000;
    double tol = 1e-10;  // relative residual (see block_svd())
    int threads = 1;     // for the basis arithmetic; the map has its own
    // Called after every block step with (steps, restarts, converged) and
    // may throw to stop the solver (an interrupt, a time limit).
    void (*progress)(void* data, std::size_t steps, int restarts, std::size_t converged) = nullptr;
    void* progress_data = nullptr;
    // A start block of `block` orthonormal vectors on the shorter side of
    // the map, in place of the generator's (the covariance path's
    // refinement starts from its subspace); null for the generator's.
    const double* start = nullptr;
    // Whether the covariance path may refine with the block solver; where
    // it may not (a map whose every product reads a file), it returns with
    // `converged` below rank and the caller decides.
    bool refine = true;
};

struct block_svd_result {
    // rank singular values, decreasing, those below the zero floor as 0
    std::vector<double> d;
    // the right singular vectors, cols x rank, orthonormal (see
    // orthonormal_rotation() for those of values 0); empty when fewer than
    // rank converged
    std::vector<double> right;
    std::size_t steps = 0;      // block steps (one product each way)
    std::size_t passes = 0;     // products, either way
    std::size_t converged = 0;  // leading triplets that met the tolerance
    int restarts = 0;
    // M V (rows x rank) where the covariance path's pairs were kept as they
    // are (it multiplied them to check them), else empty
    big_vector<double> left;
};

// The `rank` largest singular values of M and its right singular vectors,
// ready to be a PCA's rotation. The solver works on M or t(M), whichever is
// taller; for t(M) it finds M's left vectors U and, with one more product,
// forms the right ones from t(M) U (orthonormal_rotation()). Each block step multiplies one block by it and the next by its
// transpose; the basis on the shorter side is kept orthonormal in full, and
// of the longer side only the block before is kept, against which the next
// is made orthogonal (one-sided reorthogonalisation, as in irlba with
// reorth = FALSE). A restart forms the kept vectors on the longer side anew
// with one more product. Memory: (basis + block) vectors on the shorter
// side and 2 max(block, kept) on the longer. The Ritz values are the
// singular values of the small projected matrix, never of a Gram matrix,
// so small components keep their relative accuracy. A triplet has
// converged when its residual is at most max(tol * d_i, 1024 eps d_1);
// convergence is looked for at every restart and, in between, up to 8
// steps apart while the residuals are far from their bounds and every step
// as they near them; further apart where decomposing the projected matrix
// would cost more than the step's products (a small map, a large basis:
// see product_work()). The map is normalised by a power of two near its
// largest entry times the start block, which scales every number exactly.
// The start block comes from a fixed generator (splitmix64 from a fixed
// seed), so results are the same bits from run to run; with a map whose
// products do not depend on the thread count, they do not either. Stops
// after max_restarts restarts with `converged` below rank; the caller
// decides what that means.
void block_svd(linear_map& m, const block_svd_options& opt, block_svd_result& out);

// block_svd()'s answer by way of the covariance, for a map with at least as
// many rows as columns: the leading eigenpairs of cov = 2^(-2 exponent)
// t(M) M (cols x cols, in full; overwritten) give V; one product each way,
// M V and t(M) (M V), checks every pair by the residual block_svd() asks
// of its own, ||t(M) u - d v|| with d = ||M v|| and u = M v / d, at most
// max(tol d, 1024 eps d_1). Where all pass, d and V are the answer (passes:
// 3, counting the one that formed cov) and M V is kept in `left`; where
// one falls short (a component small against the first, whose square
// the covariance could not resolve, or data whose centring cancelled), the
// block solver refines them, starting from the covariance's leading
// vectors (rank rounded up to 8, a block of them), and the passes add up.
void covariance_svd(linear_map& m, double* cov, int exponent, const block_svd_options& opt, block_svd_result& out);

}  // namespace quorvend

#endif
