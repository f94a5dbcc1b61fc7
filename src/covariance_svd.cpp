// The covariance path of the PCA (covariance_svd() in block_svd.h): the
// leading eigenpairs of the small matrix t(M) M, checked against M itself
// and refined by the block solver where its squares lost a component.
#include "no_contract.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "block_svd.h"
#include "memory.h"
#include "small_svd.h"

namespace quorvend {

namespace {

double norm2(const double* v, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += v[i] * v[i];
    return std::sqrt(s);
}

// The columns of a (rows each) in the order `at` gives.
template <class Vector>
void permute_columns(Vector& a, std::size_t rows, const std::vector<std::size_t>& at) {
    Vector b(a.size());
    for (std::size_t i = 0; i < at.size(); ++i) {
        std::copy(a.begin() + at[i] * rows, a.begin() + (at[i] + 1) * rows, b.begin() + i * rows);
    }
    a.swap(b);
}

// The covariance's pairs as M itself sees them: v (cols x k), u = M v /
// alpha (alpha a power of two that brings u's entries below 1, so that
// nothing below over- or underflows), d = the norms of u's columns, all in
// decreasing d, and how many pairs meet the block solver's tolerance.
struct checked_pairs {
    std::vector<double> v, d;
    big_vector<double> u;
    double alpha = 1.0;
    std::size_t converged = 0;
};

// times_and_back() for k vectors, `piece` at a time, the progress called
// between pieces (an interrupt may stop it there): alpha is the largest of
// the pieces', and each piece is brought to it (by powers of two, exactly).
// Each vector's product is its own, so the pieces change no other bit.
double products_in_pieces(linear_map& m, const double* v, std::size_t k, double* u, double* w,
                          const block_svd_options& opt) {
    const std::size_t piece = 32, n = m.rows(), p = m.cols();
    std::vector<double> alphas;
    for (std::size_t l = 0; l < k; l += piece) {
        if (l > 0 && opt.progress != nullptr) opt.progress(opt.progress_data, 0, 0, 0);
        const std::size_t cols = std::min(piece, k - l);
        alphas.push_back(m.times_and_back(v + l * p, cols, u + l * n, w + l * p));
    }
    const double alpha = *std::max_element(alphas.begin(), alphas.end());
    for (std::size_t i = 0; i < alphas.size(); ++i) {
        if (alphas[i] == alpha) continue;
        const double f = alphas[i] / alpha;
        const std::size_t l = i * piece, cols = std::min(piece, k - l);
        for (std::size_t e = l * n; e < (l + cols) * n; ++e) u[e] *= f;
        for (std::size_t e = l * p; e < (l + cols) * p; ++e) w[e] *= f * f;
    }
    return alpha;
}

checked_pairs check_pairs(linear_map& m, const double* v0, std::size_t k, const block_svd_options& opt,
                          std::size_t& passes) {
    const std::size_t n = m.rows(), p = m.cols();
    checked_pairs c;
    c.v.assign(v0, v0 + p * k);
    c.u = make_unfilled_vector<double>(n * k, "the products of the components");
    std::vector<double> w = make_vector<double>(p * k, "the products of the components");
    c.alpha = products_in_pieces(m, c.v.data(), k, c.u.data(), w.data(), opt);
    passes += 2;
    // now w = t(M) M v / alpha^2 and d = ||M v|| / alpha
    c.d.resize(k);
    for (std::size_t i = 0; i < k; ++i) c.d[i] = norm2(c.u.data() + i * n, n);
    std::vector<std::size_t> at(k);
    std::iota(at.begin(), at.end(), 0);
    std::stable_sort(at.begin(), at.end(), [&](std::size_t a, std::size_t b) { return c.d[a] > c.d[b]; });
    if (!std::is_sorted(at.begin(), at.end())) {
        std::vector<double> d(k);
        for (std::size_t i = 0; i < k; ++i) d[i] = c.d[at[i]];
        c.d.swap(d);
        permute_columns(c.v, p, at);
        permute_columns(c.u, n, at);
        permute_columns(w, p, at);
    }
    const double tol = opt.tol;
    // ||t(M) u_i - d_i v_i|| for the unit u_i = M v_i / d_i, times d_i
    const double floor = zero_floor * c.d[0];
    std::vector<double> r(p);
    for (std::size_t i = 0; i < k; ++i) {
        const double di = c.d[i], d2 = di * di;
        const double* wi = w.data() + i * p;
        const double* vi = c.v.data() + i * p;
        for (std::size_t j = 0; j < p; ++j) r[j] = wi[j] - d2 * vi[j];
        const double bound = std::max(tol * di, floor);
        if (norm2(r.data(), p) <= di * bound) ++c.converged;
    }
    return c;
}

}  // namespace

void covariance_svd(linear_map& m, double* cov, int exponent, const block_svd_options& opt, block_svd_result& out) {
    out = block_svd_result();
    const std::size_t p = m.cols(), k = opt.rank;
    if (k == 0) return;
    if (m.rows() < p) throw std::invalid_argument("the covariance path needs at least as many rows as columns");
    // the eigenvalues are 2^(-2 exponent) d^2; d comes from M itself below
    (void)exponent;
    const std::size_t k0 = std::min(p, (k + 7) / 8 * 8);
    std::vector<double> lambda;
    dense_matrix pairs;
    if (!leading_eigen(cov, p, k0, lambda, pairs)) {
        throw std::runtime_error("the eigendecomposition of the covariance matrix failed");
    }
    if (opt.progress != nullptr) opt.progress(opt.progress_data, 0, 0, 0);
    std::size_t passes = 1;  // the one that formed the covariance
    checked_pairs c = check_pairs(m, pairs.data.data(), k, opt, passes);
    if (c.converged == k) {
        out.d.resize(k);
        for (std::size_t i = 0; i < k; ++i) out.d[i] = c.d[i] * c.alpha;
        const double floor = zero_floor * out.d[0];
        for (double& d : out.d) {
            if (d <= floor) d = 0.0;
        }
        out.right = std::move(c.v);
        out.left = std::move(c.u);
        for (double& e : out.left) e *= c.alpha;
        out.converged = k;
        out.passes = passes;
        return;
    }
    if (!opt.refine) {
        out.converged = c.converged;
        out.passes = passes;
        return;
    }
    // The block solver from the covariance's subspace: a block of its k0
    // leading vectors, and room for the rank beside them.
    block_svd_options refine = opt;
    refine.block = k0;
    refine.basis = std::max(opt.basis, k + 2 * k0);
    refine.start = pairs.data.data();
    block_svd(m, refine, out);
    out.passes += passes;
}

}  // namespace quorvend
