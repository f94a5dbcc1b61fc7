// The operator scale(x, c, 1 / s) below R: what a product reads, the
// centred products with the batch terms, and the linear maps the block
// solver multiplies (a matrix held here, or row blocks held here). Nothing
// of R: the entry points read R's objects into these views.
#ifndef QUORVEND_OPERATOR_H
#define QUORVEND_OPERATOR_H

#include <cstddef>
#include <vector>

#include "block_svd.h"
#include "kernels.h"
#include "memory.h"
#include "self_products.h"
#include "tiled.h"

namespace quorvend {

// What every product of a lazy_scale object reads: the matrix, its thread
// count, the multiplying scale, the centre (null when not centred) and the
// block of k vectors, with as many rows as x has (crossprod) or columns
// (product).
struct op_call {
    operand m;
    int threads = 1;
    const double* s = nullptr;
    const double* c = nullptr;
    const double* block = nullptr;
    uword k = 0;
    batch_centring batches;  // g = 0 when rows are not centred by batch
    // the centre the kernels apply
    const double* centre() const { return batches.g > 0 ? batches.base.data() : c; }
};

// t(A) Y (cross) or A V for w vectors, by the kernels `crossprod` and
// `product` on the matrix m, with the batch terms when rows are centred by
// batch (see centring.h).
template <class Cross, class Product>
void centred_product(const op_call& op, bool cross, Cross crossprod, Product product, const operand& m,
                     const double* in, uword w, double* out) {
    const batch_centring& b = op.batches;
    if (b.g == 0) {
        if (cross) {
            crossprod(m, op.s, op.c, in, w, out, op.threads);
        } else {
            product(m, op.s, op.c, in, w, out, op.threads);
        }
        return;
    }
    if (!cross) {
        product(m, op.s, op.centre(), in, w, out, op.threads);
        finish_batch_product(b, out, w, op.s, in, m.n_cols);
        return;
    }
    std::vector<double> weighted;
    if (!b.weight.empty()) {
        weighted = make_vector<double>(static_cast<std::size_t>(m.n_rows) * w, "the weighted vectors");
        std::copy(in, in + weighted.size(), weighted.begin());
        weight_rows(b, weighted.data(), w);
        in = weighted.data();
    }
    crossprod(m, op.s, op.centre(), in, w, out, op.threads);
    finish_batch_crossprod(b, out, m.n_cols, w, op.s, in);
}

// The operator as a linear map for the block solver, which multiplies
// blocks of `block` vectors: a sparse x gets the index of its row tiles for
// them and, as the copy policy says (memory.h), its tiled copies. Both
// products give the same bits with or without them.
class operator_map : public linear_map {
public:
    operator_map(const op_call& op, std::size_t block, copies wanted);
    operator_map(const operator_map&) = delete;
    operator_map& operator=(const operator_map&) = delete;
    std::size_t rows() const override { return m_.n_rows; }
    std::size_t cols() const override { return m_.n_cols; }
    void times(const double* v, std::size_t k, double* out) override;
    void trans_times(const double* u, std::size_t k, double* out) override;
    double product_work() const override { return m_.work(); }
    void expect_steps(double steps) override { long_solve_ = copies_due(0, steps); }
    bool rows_of(std::size_t first, std::size_t count, double* out) override;
    bool cols_of(std::size_t first, std::size_t count, double* out) override;

private:
    void copy_when_due();
    void hold_copies();

    const op_call& op_;
    operand m_;
    bool copy_ = false;
    std::size_t products_ = 0;
    bool long_solve_ = false;  // the solver expects the copies to pay
    tile_index tiles_;  // for the products before the copies, or without them
    tiled_matrix columns_, rows_;
};

// The operator of a matrix held as row blocks in this session (dense,
// dgCMatrix or compact counts): each block multiplied where it lies, with
// no R call and no copy of it. M v fills each block's rows; t(M) u adds the
// blocks' products in block order, so neither depends on the threads.
class held_map : public linear_map {
public:
    explicit held_map(std::vector<op_call> blocks);
    std::size_t rows() const override { return rows_; }
    std::size_t cols() const override { return cols_; }
    double product_work() const override { return work_; }
    void times(const double* v, std::size_t k, double* out) override;
    void trans_times(const double* u, std::size_t k, double* out) override;

private:
    std::vector<op_call> blocks_;
    std::size_t rows_ = 0, cols_ = 0;
    double work_ = 0;
    std::vector<double> part_, rows_of_;
};

// The covariance path's small matrix: 2^(-2 exponent) t(A) A (p x p,
// column-major, in full) for the operator whose rows are those of the
// blocks, in order (one op_call for a matrix held whole; blocks have no
// batches). One pass over x for the factors that keep the numbers in range
// (self_products.h), one for t(X) X; the centre, scale and batch terms are
// applied to the small matrix (centre_gram()).
struct covariance_matrix {
    uword p = 0;
    std::vector<double> values;
    int exponent = 0;
    double loss = 1.0;  // what the centring cancelled (centre_gram())
};
// `between` (or null) is called between chunks of rows, as self_terms
// says.
covariance_matrix operator_covariance(const op_call* blocks, std::size_t count, void (*between)(void*) = nullptr,
                                      void* between_data = nullptr);

// The covariance path for a matrix read a chunk of rows at a time (a file
// streamed, never held): each chunk's column moments, t(X) X and column
// sums are added to running ones, so one read gives both the centre and
// scale (by base::scale()'s rules, from the moments merged chunk by chunk)
// and the small matrix. A chunk whose values need smaller powers of two
// than those so far brings what was added before to them (exactly: powers
// of two). Nothing of R: the entry points read each chunk into an operand.
class covariance_stream {
public:
    explicit covariance_stream(uword p);
    uword cols() const { return p_; }
    double rows() const { return n_; }
    // values that are missing or infinite, so far
    double bad_values() const { return bad_; }
    void add(const operand& chunk, int threads);
    // The moments of column j of what was added.
    moments column(uword j) const { return moments{count_[j], mean_[j], m2_[j]}; }
    // 2^(-2 exponent) t(A) A for A = scale(x, centre, 1 / s) (centre null
    // for none, s null for 1): the running sums are left as they are.
    covariance_matrix covariance(const double* centre, const double* s) const;

private:
    void bring_factors_to(const std::vector<double>& bound);
    uword p_;
    double n_ = 0.0, bad_ = 0.0;
    std::vector<double> count_, mean_, m2_, bound_, factor_, gram_, sums_;
};

// Whether the covariance path fits in memory (covariance_bytes() within
// covariance_cap_bytes) and pays: its pass over x (self_work multiply-adds,
// see self_product_work()) and the eigendecomposition of the p x p matrix
// take less time than the block solver's products would (product_work per
// vector, about 40 (rank + block) vectors at rank 10 to 50 on the spectra
// of bench/results/covariance.md and pca.md). A self_work below 0 means unknown (a
// matrix on a cluster, where every product is a round trip): it pays when
// it fits.
struct covariance_plan {
    double bytes = 0.0, cap = covariance_cap_bytes;
    bool fits = false, pays = false;
};
covariance_plan plan_covariance(double p, double self_work, double product_work, std::size_t rank);

}  // namespace quorvend

#endif
