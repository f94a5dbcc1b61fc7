// The operator's products when a vector holds an infinity or NaN, or a
// column's scale is 0. For a sparse x the expansion t(x) y - c sum(y)
// would meet Inf - Inf where the explicit product (x - c) * y meets a
// non-zero (or a zero) entry times Inf: the product is run on the finite
// part, and the other terms are added as (x - c) * y, one by one, so that
// infinities and NaN land where base R puts them. A dense x is centred as
// it is read and needs none of this.
#include "no_contract.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "centring.h"
#include "kernels.h"
#include "memory.h"

namespace quorvend {

namespace {

bool all_finite(const double* v, std::size_t n) {
    // v * 0 is 0 for a finite v and NaN for any other
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += v[i] * 0.0;
    return sum == 0.0;
}

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_value = std::numeric_limits<double>::infinity();

// Which signs the terms d * y_i of one column take, d = x - c, for the
// rows where y is infinite.
struct signs {
    bool plus = false, minus = false, undefined = false;
    void add(double d, bool y_positive) {
        if (d == 0.0 || std::isnan(d)) {
            undefined = true;
        } else if ((d > 0.0) == y_positive) {
            plus = true;
        } else {
            minus = true;
        }
    }
    double sum() const { return undefined || (plus && minus) ? nan_value : plus ? inf_value : -inf_value; }
};

}  // namespace

void scaled_crossprod_any(const operand& x, const double* s, const double* c, const double* y, uword k,
                          double* out, int threads) {
    const std::size_t n = x.n_rows, p = x.n_cols, len = n * k;
    if (!x.sparse || n == 0 || all_finite(y, len)) {
        scaled_crossprod(x, s, c, y, k, out, threads);
        return;
    }
    std::vector<double> finite = make_vector<double>(len, "the finite part of y");
    for (std::size_t e = 0; e < len; ++e) finite[e] = std::isfinite(y[e]) ? y[e] : 0.0;
    scaled_crossprod(x, s, c, finite.data(), k, out, threads);
    // 1 where y is +Inf, 2 where it is -Inf
    std::vector<unsigned char> mark = make_vector<unsigned char>(n, "the rows where y is infinite");
    const csc_view& m = x.csc;
    for (uword l = 0; l < k; ++l) {
        const double* yl = y + static_cast<std::size_t>(l) * n;
        double* col = out + static_cast<std::size_t>(l) * p;
        bool nan = false;
        std::size_t pos = 0, neg = 0;
        for (std::size_t i = 0; i < n; ++i) {
            mark[i] = 0;
            if (std::isnan(yl[i])) {
                nan = true;
            } else if (std::isinf(yl[i])) {
                mark[i] = yl[i] > 0.0 ? 1 : 2;
                ++(yl[i] > 0.0 ? pos : neg);
            }
        }
        if (nan) {
            for (std::size_t j = 0; j < p; ++j) col[j] = nan_value;
            continue;
        }
        if (pos + neg == 0) continue;
        for (uword j = 0; j < p; ++j) {
            const double cj = c != nullptr ? c[j] : 0.0;
            signs t;
            std::size_t stored_pos = 0, stored_neg = 0;
            for (uword e = m.col_ptrs[j]; e < m.col_ptrs[j + 1]; ++e) {
                const unsigned char at = mark[m.row_indices[e]];
                if (at == 0) continue;
                ++(at == 1 ? stored_pos : stored_neg);
                t.add(centred_entry(m.values[e], cj, 1.0), at == 1);
            }
            // the absent entries of those rows: 0 - c
            if (pos > stored_pos) t.add(centred_entry(0.0, cj, 1.0), true);
            if (neg > stored_neg) t.add(centred_entry(0.0, cj, 1.0), false);
            col[j] += (s != nullptr ? s[j] : 1.0) * t.sum();
        }
    }
}

void scaled_product_any(const operand& x, const double* s, const double* c, const double* v, uword k, double* out,
                        int threads) {
    const std::size_t n = x.n_rows, p = x.n_cols, len = p * k;
    // the scaled vectors w = s * v, as the product forms them
    auto w_at = [&](std::size_t e) { return s != nullptr ? s[e % p] * v[e] : v[e]; };
    bool odd = false;
    if (x.sparse) {
        for (std::size_t e = 0; e < len && !odd; ++e) odd = !std::isfinite(w_at(e));
    }
    if (!odd) {
        scaled_product(x, s, c, v, k, out, threads);
        return;
    }
    std::vector<double> vf = make_vector<double>(len, "the finite part of v");
    std::vector<double> sf = make_vector<double>(p, "the finite part of the scale");
    for (std::size_t j = 0; j < p; ++j) sf[j] = s == nullptr ? 1.0 : std::isfinite(s[j]) ? s[j] : 0.0;
    for (std::size_t e = 0; e < len; ++e) vf[e] = std::isfinite(w_at(e)) ? v[e] : 0.0;
    scaled_product(x, sf.data(), c, vf.data(), k, out, threads);
    std::vector<double> terms = make_vector<double>(n, "a column's terms");
    const csc_view& m = x.csc;
    for (std::size_t e = 0; e < len; ++e) {
        const double w = w_at(e);
        if (std::isfinite(w)) continue;
        const uword j = static_cast<uword>(e % p);
        const double cj = c != nullptr ? c[j] : 0.0;
        std::fill(terms.begin(), terms.end(), centred_entry(0.0, cj, w));
        for (uword i = m.col_ptrs[j]; i < m.col_ptrs[j + 1]; ++i) {
            terms[m.row_indices[i]] = centred_entry(m.values[i], cj, w);
        }
        double* col = out + (e / p) * n;
        for (std::size_t i = 0; i < n; ++i) col[i] += terms[i];
    }
}

}  // namespace quorvend
