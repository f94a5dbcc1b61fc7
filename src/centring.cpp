#include "no_contract.h"

#include "centring.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "memory.h"
#include "parallel.h"

namespace quorvend {

double sum_two(const double* y, uword n) {
    double even = 0.0;
    double odd = 0.0;
    uword i = 0;
    for (; i + 1 < n; i += 2) {
        even += y[i];
        odd += y[i + 1];
    }
    if (i < n) even += y[i];
    return even + odd;
}

void combine(const double* xty, const double* s, const double* c, double sum_y, uword p, double* out) {
    for (uword j = 0; j < p; ++j) out[j] = centred_cross(xty[j], s[j], c[j], sum_y);
}

namespace {

// body(l) for each column l < k, the columns split between the threads
// from the operator's gate on, whoever asks (these loops are light).
template <class Body>
void each_column(uword k, std::size_t work, int threads, Body body) {
    run_split(work < operator_min_work ? 1 : threads_for(threads, work, k), [&](int t, int n_t) {
        const uword end = static_cast<uword>(even_split(k, t + 1, n_t));
        for (uword l = static_cast<uword>(even_split(k, t, n_t)); l < end; ++l) body(l);
    });
}

}  // namespace

void finish_crossprod(double* out, uword p, uword k, uword n, const double* s, const double* c, const double* y,
                      int threads) {
    const std::size_t work = (static_cast<std::size_t>(n) + p) * k;
    each_column(k, work, threads, [&](uword l) {
        double* col = out + static_cast<std::size_t>(l) * p;
        if (n == 0) {
            // crossprod() of a matrix without rows is zero, whatever the centre
            std::fill(col, col + p, 0.0);
        } else if (c != nullptr) {
            const double sum_y = sum_two(y + static_cast<std::size_t>(l) * n, n);
            for (uword j = 0; j < p; ++j) col[j] = centred_cross(col[j], s != nullptr ? s[j] : 1.0, c[j], sum_y);
        } else if (s != nullptr) {
            for (uword j = 0; j < p; ++j) col[j] = col[j] * s[j];
        }
    });
}

double centre_shift(const double* c, const double* w, uword p) {
    double shift = 0.0;
    for (uword j = 0; j < p; ++j) shift += c[j] * w[j];
    return shift;
}

void finish_product(double* out, uword n, uword k, const double* c, const double* w, uword p, int threads) {
    each_column(k, (static_cast<std::size_t>(n) + p) * k, threads, [&](uword l) {
        const double shift = centre_shift(c, w + static_cast<std::size_t>(l) * p, p);
        double* col = out + static_cast<std::size_t>(l) * n;
        for (uword i = 0; i < n; ++i) col[i] -= shift;
    });
}

batch_centring batch_centring_of(const double* centre, uword p, uword g, const int* of, uword n,
                                 const double* weight) {
    batch_centring b;
    b.g = g;
    b.of = of;
    b.n = n;
    std::vector<double> rows(g, 0.0);
    for (uword i = 0; i < n; ++i) {
        if (of[i] < 1 || static_cast<uword>(of[i]) > g) throw std::invalid_argument("a row's batch is out of range");
        rows[static_cast<uword>(of[i]) - 1] += 1.0;
    }
    b.base.assign(p, 0.0);
    b.offsets.assign(centre, centre + static_cast<std::size_t>(p) * g);
    for (uword j = 0; j < p; ++j) {
        // the first batch's centre plus the mean difference from it: exactly
        // that centre when all are equal (one batch gives the bits of none)
        const double first = centre[j];
        double shift = 0.0;
        bool finite = true;
        for (uword l = 0; l < g; ++l) {
            const double c = centre[j + static_cast<std::size_t>(l) * p];
            finite = finite && std::isfinite(c);
            shift += rows[l] * (c - first);
        }
        if (!finite || n == 0) continue;
        b.base[j] = first + shift / static_cast<double>(n);
        for (uword l = 0; l < g; ++l) b.offsets[j + static_cast<std::size_t>(l) * p] -= b.base[j];
    }
    if (weight != nullptr) b.weight.assign(weight, weight + g);
    return b;
}

void weight_rows(const batch_centring& b, double* y, uword k) {
    if (b.weight.empty()) return;
    for (uword l = 0; l < k; ++l) {
        double* col = y + static_cast<std::size_t>(l) * b.n;
        for (uword i = 0; i < b.n; ++i) col[i] *= b.weight[b.of[i] - 1];
    }
}

void finish_batch_crossprod(const batch_centring& b, double* out, uword p, uword k, const double* s,
                            const double* wy) {
    std::vector<double> sums(b.g);
    for (uword l = 0; l < k; ++l) {
        // t(B) (w y) for this column: the sums of its rows by batch
        std::fill(sums.begin(), sums.end(), 0.0);
        const double* col = wy + static_cast<std::size_t>(l) * b.n;
        for (uword i = 0; i < b.n; ++i) sums[b.of[i] - 1] += col[i];
        double* o = out + static_cast<std::size_t>(l) * p;
        for (uword j = 0; j < p; ++j) {
            double shift = 0.0;
            for (uword m = 0; m < b.g; ++m) shift += b.offsets[j + static_cast<std::size_t>(m) * p] * sums[m];
            o[j] -= (s != nullptr ? s[j] : 1.0) * shift;
        }
    }
}

namespace {

// t(D) S v for one vector: each batch's shift.
void batch_shifts(const batch_centring& b, const double* s, const double* v, uword p, double* shift) {
    for (uword m = 0; m < b.g; ++m) {
        const double* d = b.offsets.data() + static_cast<std::size_t>(m) * p;
        double sum = 0.0;
        for (uword j = 0; j < p; ++j) sum += d[j] * ((s != nullptr ? s[j] : 1.0) * v[j]);
        shift[m] = sum;
    }
}

}  // namespace

void finish_batch_product(const batch_centring& b, double* out, uword k, const double* s, const double* v, uword p) {
    std::vector<double> shift(b.g);
    for (uword l = 0; l < k; ++l) {
        batch_shifts(b, s, v + static_cast<std::size_t>(l) * p, p, shift.data());
        double* col = out + static_cast<std::size_t>(l) * b.n;
        for (uword i = 0; i < b.n; ++i) col[i] -= shift[b.of[i] - 1];
    }
    weight_rows(b, out, k);
}

void finish_batch_rows(const batch_centring& b, double* out, uword first, uword count, uword p, const double* s) {
    for (uword r = 0; r < count; ++r) {
        const uword m = static_cast<uword>(b.of[first + r]) - 1;
        const double* d = b.offsets.data() + static_cast<std::size_t>(m) * p;
        const double w = b.weight.empty() ? 1.0 : b.weight[m];
        for (uword j = 0; j < p; ++j) {
            double& a = out[r + static_cast<std::size_t>(j) * count];
            a = (a - d[j] * (s != nullptr ? s[j] : 1.0)) * w;
        }
    }
}

void finish_batch_columns_t(const batch_centring& b, double* out, uword first, uword count, uword p,
                            const double* s) {
    for (uword i = 0; i < b.n; ++i) {
        const uword m = static_cast<uword>(b.of[i]) - 1;
        const double* d = b.offsets.data() + static_cast<std::size_t>(m) * p;
        const double w = b.weight.empty() ? 1.0 : b.weight[m];
        double* row = out + static_cast<std::size_t>(i) * count;
        for (uword l = 0; l < count; ++l) {
            const uword j = first + l;
            row[l] = (row[l] - d[j] * (s != nullptr ? s[j] : 1.0)) * w;
        }
    }
}

}  // namespace quorvend
