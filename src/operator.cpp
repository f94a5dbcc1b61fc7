/*
 * Multiplies the centred and scaled matrix by blocks of vectors, and builds the p x p matrix of
 * the covariance path. One map serves a matrix held whole, adding tiled copies once they are due;
 * the other walks row blocks and joins or sums their parts. The covariance comes from one call
 * over held blocks or from a stream fed chunk by chunk. Both sum products in range factors first,
 * then let centre_gram() apply the remaining terms to the small matrix.
 */
#include "no_contract.h"

#include "operator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quorvend {

// op is kept by reference and must outlive the map. Its operand is copied, so that m_ can point at
// this object's own tiles and copies. An x not marked sparse leaves copy_ false, so times() makes
// no copies for it.
operator_map::operator_map(const op_call& op, std::size_t block, copies wanted) : op_(op), m_(op.m) {
    if (!m_.sparse) return;
    tiles_ = make_tile_index(m_.csc, static_cast<uword>(block));
    if (tiles_.step != 0) m_.tiles = &tiles_;
    const csc_view& x = m_.csc;
    const double bytes =
        tile_copy_bytes(x.n_rows, x.n_cols, x.n_nonzero) + tile_copy_bytes(x.n_cols, x.n_rows, x.n_nonzero);
    copy_ = copies_allowed(wanted, bytes);
    // Running out of memory here reaches the caller, whereas copy_when_due() catches it.
    if (wanted == copies::always) hold_copies();
}

void operator_map::times(const double* v, std::size_t k, double* out) {
    copy_when_due();
    centred_product(op_, false, scaled_crossprod, scaled_product, m_, v, static_cast<uword>(k), out);
}

// Not counted towards the copies: only times() advances products_, once per call whatever k is.
// Copies made by an earlier times() are used here too, through m_.
void operator_map::trans_times(const double* u, std::size_t k, double* out) {
    centred_product(op_, true, scaled_crossprod, scaled_product, m_, u, static_cast<uword>(k), out);
}

bool operator_map::rows_of(std::size_t first, std::size_t count, double* out) {
    scaled_rows(m_, op_.s, op_.centre(), static_cast<uword>(first), static_cast<uword>(count), out);
    if (op_.batches.g > 0) {
        finish_batch_rows(op_.batches, out, static_cast<uword>(first), static_cast<uword>(count), m_.n_cols, op_.s);
    }
    return true;
}

bool operator_map::cols_of(std::size_t first, std::size_t count, double* out) {
    scaled_columns_t(m_, op_.s, op_.centre(), static_cast<uword>(first), static_cast<uword>(count), out);
    if (op_.batches.g > 0) {
        finish_batch_columns_t(op_.batches, out, static_cast<uword>(first), static_cast<uword>(count), m_.n_cols,
                               op_.s);
    }
    return true;
}

void operator_map::copy_when_due() {
    if (!copy_ || m_.by_rows != nullptr) return;
    // The count goes up before long_solve_ is tested. An expected long solve gets its copies at
    // the first times().
    if (!copies_due(++products_, 0.0) && !long_solve_) return;
    // the default copies only save time: without the memory for them, the
    // solver goes on without
    try {
        hold_copies();
    } catch (const out_of_memory&) {
        // Stops a new attempt at every later product. columns_ may be complete when the rows' copy
        // fails, so it is emptied to give its memory back.
        copy_ = false;
        columns_ = tiled_matrix();
    }
}

// The rows' copy is built from columns_, so that one comes first. m_ gets its pointers last: a
// failure halfway leaves both null and the products go on from x.
void operator_map::hold_copies() {
    const tiled_values type = values_type(m_.csc, op_.threads);
    columns_ = tile_copy(m_.csc, type, op_.threads);
    rows_ = tile_rows_copy(columns_, op_.threads);
    m_.by_columns = &columns_;
    m_.by_rows = &rows_;
}

// Needs at least one block, and the same number of columns in all of them, since cols_ is read
// from the first.
held_map::held_map(std::vector<op_call> blocks) : blocks_(std::move(blocks)) {
    for (const op_call& b : blocks_) {
        rows_ += b.m.n_rows;
        work_ += b.m.work();
    }
    cols_ = blocks_.front().m.n_cols;
}

void held_map::times(const double* v, std::size_t k, double* out) {
    std::size_t first = 0;
    for (const op_call& b : blocks_) {
        const std::size_t n = b.m.n_rows;
        part_.resize(n * k);
        scaled_product(b.m, b.s, b.c, v, static_cast<uword>(k), part_.data(), b.threads);
        // part_ has n rows per vector, out has rows_. With blocks of 2 and 3 rows, the second
        // block's vector l = 1 goes from part_[3..5] to out[7..9].
        for (std::size_t l = 0; l < k; ++l) {
            std::copy(part_.data() + l * n, part_.data() + (l + 1) * n, out + l * rows_ + first);
        }
        first += n;
    }
}

// part_ and rows_of_ are scratch space kept between calls, so one map cannot run two products at
// the same time.
void held_map::trans_times(const double* u, std::size_t k, double* out) {
    std::size_t first = 0;
    std::vector<double> sum(cols_ * k, 0.0);
    for (const op_call& b : blocks_) {
        const std::size_t n = b.m.n_rows;
        rows_of_.resize(n * k);
        part_.resize(cols_ * k);
        for (std::size_t l = 0; l < k; ++l) {
            std::copy(u + l * rows_ + first, u + l * rows_ + first + n, rows_of_.data() + l * n);
        }
        scaled_crossprod(b.m, b.s, b.c, rows_of_.data(), static_cast<uword>(k), part_.data(), b.threads);
        for (std::size_t e = 0; e < sum.size(); ++e) sum[e] += part_[e];
        first += n;
    }
    std::copy(sum.begin(), sum.end(), out);
}

covariance_matrix operator_covariance(const op_call* blocks, std::size_t count, void (*between)(void*),
                                      void* between_data) {
    covariance_matrix out;
    if (count == 0) return out;
    const op_call& first = blocks[0];
    const uword p = first.m.n_cols;
    const batch_centring& b = first.batches;
    const uword g = b.g > 0 ? b.g : 1;
    // A dense x is centred as it is read (the kernels' centre), as in its
    // products; a sparse one by the terms of centre_gram().
    bool dense = true;
    // One sparse block turns the kernels' centre off for all blocks, because their products are
    // added into one matrix and must be centred alike.
    for (std::size_t i = 0; i < count; ++i) dense = dense && !blocks[i].m.sparse;
    const double* kernel_centre = dense ? first.centre() : nullptr;
    std::vector<double> factor = make_vector<double>(p, "the covariance's factors");
    // The bounds of all blocks gather in factor before it is turned into factors in place: every
    // block must be scaled by the same ones.
    for (std::size_t i = 0; i < count; ++i) column_bounds(blocks[i].m, kernel_centre, factor.data());
    for (double& f : factor) f = range_factor(f);
    out.p = p;
    out.values = make_vector<double>(static_cast<std::size_t>(p) * p, "the covariance matrix");
    std::vector<double> sums = make_vector<double>(static_cast<std::size_t>(p) * g, "the covariance's column sums");
    std::vector<double> rows = make_vector<double>(g, "the covariance's column sums");
    self_terms terms;
    terms.factor = factor.data();
    terms.centre = kernel_centre;
    terms.weight = b.weight.empty() ? nullptr : b.weight.data();
    terms.groups = g;
    terms.between = between;
    terms.between_data = between_data;
    std::size_t r0 = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Batch labels run over the rows of all blocks, so each block starts at its own offset r0.
        terms.group = b.g > 0 ? b.of + r0 : nullptr;
        add_self_product(blocks[i].m, terms, out.values.data(), sums.data(), blocks[i].threads);
        r0 += blocks[i].m.n_rows;
    }
    if (b.g > 0) {
        // Labels count from 1: labels 1, 2, 2 give rows = {1, 2}.
        for (uword i = 0; i < b.n; ++i) rows[static_cast<uword>(b.of[i] - 1)] += 1.0;
    } else {
        rows[0] = static_cast<double>(r0);
    }
    gram_terms t;
    t.p = p;
    t.g = g;
    t.sums = sums.data();
    t.rows = rows.data();
    t.weight = terms.weight;
    // Centre and scale are read from the first block alone, so all blocks must share them.
    t.centres = b.g > 0 ? b.centres : first.c;
    t.kernel_centre = kernel_centre;
    t.factor = factor.data();
    t.s = first.s;
    out.exponent = centre_gram(out.values.data(), t, &out.loss);
    return out;
}

covariance_plan plan_covariance(double p, double self_work, double product_work, std::size_t rank) {
    covariance_plan plan;
    plan.bytes = covariance_bytes(p);
    plan.fits = plan.bytes <= plan.cap;
    if (!plan.fits) return plan;
    if (self_work < 0.0) {
        plan.pays = true;
        return plan;
    }
    // Rates on one thread (bench/results/notes.md, "The covariance path"):
    // the self product's scattered multiply-adds, LAPACK's tridiagonal
    // reduction (4/3 p^3 with R's reference BLAS), the block solver's
    // products.
    const double self_rate = 1.3e9, eigen_rate = 5e9, product_rate = 3e9;
    const double block = rank >= 16 ? 16.0 : 8.0;
    // For p = 2000 and self_work = 1.3e9 this is 1 + 2.13 seconds. With product_work = 1e7 the
    // solver takes 2.4 seconds at rank 10 (it does not pay) and 8.8 at rank 50 (it pays).
    const double covariance_seconds = self_work / self_rate + (4.0 / 3.0) * p * p * p / eigen_rate;
    const double block_seconds = 40.0 * (static_cast<double>(rank) + block) * product_work / product_rate;
    plan.pays = covariance_seconds < block_seconds;
    return plan;
}

covariance_stream::covariance_stream(uword p)
    : p_(p),
      count_(p, 0.0),
      mean_(p, 0.0),
      m2_(p, 0.0),
      bound_(p, 0.0),
      factor_(p, 1.0),
      gram_(make_vector<double>(static_cast<std::size_t>(p) * p, "the covariance matrix")),
      sums_(p, 0.0) {}

namespace {

// A chunk's moments, kept as they arrive.
class moments_copy : public moments_sink {
public:
    explicit moments_copy(uword p) : m(p) {}
    void put(uword j, const moments& v) override { m[j] = v; }
    std::vector<moments> m;
};

// The stored values of x that are missing or infinite.
double non_finite_values(const operand& x) {
    if (x.compact) return 0.0;  // counts always are finite
    double bad = 0.0;
    const std::size_t len = x.sparse ? x.csc.n_nonzero : static_cast<std::size_t>(x.n_rows) * x.n_cols;
    const double* v = x.sparse ? x.csc.values : x.dense;
    for (std::size_t e = 0; e < len; ++e) {
        if (!std::isfinite(v[e])) bad += 1.0;
    }
    return bad;
}

}  // namespace

void covariance_stream::bring_factors_to(const std::vector<double>& bound) {
    for (uword j = 0; j < p_; ++j) {
        // The negated test also stores a NaN bound, which a plain "greater than" would pass over.
        if (!(bound[j] <= bound_[j])) bound_[j] = bound[j];
        const double f = range_factor(bound_[j]);
        // Factors only ever fall, so a chunk of small values leaves the earlier sums alone.
        if (f >= factor_[j]) continue;
        // what was added in the old factor's units: row and column j of
        // the upper triangle, and the sums
        const double r = f / factor_[j];
        // If factor_[j] falls from 1 to 0.25, entries pairing j with another column shrink by 4
        // and the diagonal by 16.
        for (uword a = 0; a <= j; ++a) gram_[a + static_cast<std::size_t>(j) * p_] *= r;
        for (uword b = j + 1; b < p_; ++b) gram_[j + static_cast<std::size_t>(b) * p_] *= r;
        // the diagonal holds column j twice
        gram_[j + static_cast<std::size_t>(j) * p_] *= r;
        sums_[j] *= r;
        factor_[j] = f;
    }
}

void covariance_stream::add(const operand& chunk, int threads) {
    if (chunk.n_cols != p_) throw std::invalid_argument("a chunk has other columns than the matrix");
    bad_ += non_finite_values(chunk);
    moments_copy own(p_);
    column_moments(chunk, own, threads);
    // Chan, Golub and LeVeque's pairwise update of each column's moments
    for (uword j = 0; j < p_; ++j) {
        const moments& b = own.m[j];
        const double na = count_[j], n = na + b.count;
        // An empty column would give 0 / 0 below when nothing was counted before either.
        if (b.count == 0.0) continue;
        if (na == 0.0) {
            mean_[j] = b.mean;
            m2_[j] = b.m2;
        } else {
            // Values 0, 2 then 4, 6: delta = 4, the mean goes from 1 to 3 and m2 becomes 2 + 2 +
            // 16 * 1 = 20.
            const double delta = b.mean - mean_[j];
            mean_[j] += delta * (b.count / n);
            m2_[j] += b.m2 + delta * delta * (na * b.count / n);
        }
        count_[j] = n;
    }
    std::vector<double> bound(p_, 0.0);
    column_bounds(chunk, nullptr, bound.data());
    // Must come before add_self_product(), which adds the chunk in the units of factor_. No centre
    // is passed, as it is known only after the last chunk; covariance() takes it.
    bring_factors_to(bound);
    self_terms terms;
    terms.factor = factor_.data();
    add_self_product(chunk, terms, gram_.data(), sums_.data(), threads);
    n_ += chunk.n_rows;
}

covariance_matrix covariance_stream::covariance(const double* centre, const double* s) const {
    covariance_matrix out;
    out.p = p_;
    // centre_gram() works in place, so it gets a copy: more chunks can follow, or another centre
    // be tried.
    out.values = gram_;
    const double rows = n_;
    gram_terms t;
    t.p = p_;
    t.g = 1;
    t.sums = sums_.data();
    t.rows = &rows;
    t.centres = centre;
    t.factor = factor_.data();
    t.s = s;
    out.exponent = centre_gram(out.values.data(), t, &out.loss);
    return out;
}

}  // namespace quorvend
