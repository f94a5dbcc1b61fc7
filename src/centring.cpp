#include "no_contract.h"

#include "centring.h"

#include <algorithm>

#include "kernel_parts.h"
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

}  // namespace quorvend
