/*
 * Corrects results already computed by a kernel so that they become products with the centred and
 * scaled matrix, without reading the matrix entries again. With one centre, finish_crossprod() and
 * finish_product() adjust an output block in place, splitting its columns between threads. With
 * batches, batch_centring_of() comes first: its base is what the kernel subtracts, and the
 * finish_batch functions then take away the offsets that remain. For a cross product,
 * weight_rows() must be applied to y before the kernel runs, while finish_batch_product() weights
 * its own output last. centre_gram() does the like for a covariance, through a low-rank update and
 * a final rescaling.
 */
#include "no_contract.h"

#include "centring.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "fortran.h"
#include "memory.h"
#include "parallel.h"

namespace quorvend {

// The order of additions is fixed, since another grouping could round differently. For n = 5 the
// result is (y0 + y2 + y4) + (y1 + y3); for n = 0 it is 0.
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

// Unlike finish_crossprod(), this needs both s and c to be non-null, and takes a sum of y that is
// already computed.
void combine(const double* xty, const double* s, const double* c, double sum_y, uword p, double* out) {
    for (uword j = 0; j < p; ++j) out[j] = centred_cross(xty[j], s[j], c[j], sum_y);
}

namespace {

// body(l) for each column l < k, the columns split between the threads
// from the operator's gate on, whoever asks (these loops are light).
template <class Body>
void each_column(uword k, std::size_t work, int threads, Body body) {
    // Neighbouring threads share a boundary, the end of t being the start of t + 1, so each column
    // is handled once. The body must write only to its own column.
    run_split(work < operator_min_work ? 1 : threads_for(threads, work, k), [&](int t, int n_t) {
        const uword end = static_cast<uword>(even_split(k, t + 1, n_t));
        for (uword l = static_cast<uword>(even_split(k, t, n_t)); l < end; ++l) body(l);
    });
}

}  // namespace

void finish_crossprod(double* out, uword p, uword k, uword n, const double* s, const double* c, const double* y,
                      int threads) {
    // Widening n before the addition keeps n + p and the product from wrapping in 32 bits.
    const std::size_t work = (static_cast<std::size_t>(n) + p) * k;
    each_column(k, work, threads, [&](uword l) {
        double* col = out + static_cast<std::size_t>(l) * p;
        if (n == 0) {
            // crossprod() of a matrix without rows is zero, whatever the centre
            std::fill(col, col + p, 0.0);
        } else if (c != nullptr) {
            // The sum is over y, of length n, while the column being corrected has length p.
            const double sum_y = sum_two(y + static_cast<std::size_t>(l) * n, n);
            for (uword j = 0; j < p; ++j) col[j] = centred_cross(col[j], s != nullptr ? s[j] : 1.0, c[j], sum_y);
        } else if (s != nullptr) {
            for (uword j = 0; j < p; ++j) col[j] = col[j] * s[j];
        }
    });
}

// w must already carry the scaling, as W = diag(s) v, because s is not applied here.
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

// The result keeps the pointers `of` and `centre`, so both arrays must outlive it; the offsets and
// weights are copies. With 3 rows in a batch centred at 2 and 1 row in a batch centred at 6, shift
// is 3 * 0 + 1 * 4 = 4, the base is 2 + 4 / 4 = 3, and the offsets are -1 and 3.
batch_centring batch_centring_of(const double* centre, uword p, uword g, const int* of, uword n,
                                 const double* weight) {
    batch_centring b;
    b.g = g;
    b.of = of;
    b.n = n;
    b.centres = centre;
    std::vector<double> rows(g, 0.0);
    for (uword i = 0; i < n; ++i) {
        // The test for values below 1 comes before the cast, which would turn a negative batch
        // into a large unsigned number.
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
        // Skipping here leaves the base at 0 and the offsets equal to the centres, and avoids a
        // division by zero when there are no rows.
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

// `out` must already be centred by the base and scaled by s. Summing wy by batch first makes the
// cost per column n + p * g instead of n * p.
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

// The shifts are unweighted, so they must be subtracted before the rows are weighted; the kernel's
// output must therefore arrive unweighted.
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
            // The entry is already (x - base) * s, so only offset * s is missing. For x = 7, base
            // 3, offset 3 and s = 0.5, it goes from 2 to 2 - 1.5 = 0.5, which is (7 - 6) * 0.5,
            // before the weight.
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
        // Here a matrix row lies contiguous in memory, so its batch and weight are looked up once
        // per row.
        double* row = out + static_cast<std::size_t>(i) * count;
        for (uword l = 0; l < count; ++l) {
            const uword j = first + l;
            row[l] = (row[l] - d[j] * (s != nullptr ? s[j] : 1.0)) * w;
        }
    }
}

int centre_gram(double* gram, const gram_terms& t, double* loss) {
    const uword p = t.p, g = t.g;
    const std::size_t pg = static_cast<std::size_t>(p) * g;
    std::vector<double> before(p);
    // The diagonal is saved before the update overwrites it, for the loss ratio below.
    for (uword j = 0; j < p; ++j) before[j] = gram[j + static_cast<std::size_t>(j) * p];
    if (t.centres != nullptr && pg > 0) {
        std::vector<double> ch = make_vector<double>(pg, "the centres of the covariance");
        std::vector<double> e = make_vector<double>(pg, "the centres of the covariance");
        bool any = false;
        for (uword l = 0; l < g; ++l) {
            const double w2 = t.weight != nullptr ? t.weight[l] * t.weight[l] : 1.0;
            // The half is there because dsyr2k adds both E t(C^) and its transpose. For values 1
            // and 3 with centre 2, no kernel centre and factor 1, gram is 10, e is 2 * 1 - 4 = -2,
            // and the update adds 2 * (-2 * 2) = -8, leaving 2.
            const double half = w2 * t.rows[l] / 2.0;
            for (uword j = 0; j < p; ++j) {
                const std::size_t at = j + static_cast<std::size_t>(l) * p;
                const double k = t.kernel_centre != nullptr ? t.kernel_centre[j] : 0.0;
                const double c = (t.centres[at] - k) * t.factor[j];
                ch[at] = c;
                e[at] = c * half - t.sums[at] * w2;
                // When every remaining centre is zero, the update would change nothing and is
                // skipped. A NaN counts as nonzero, so it still reaches the result.
                any = any || c != 0.0;
            }
        }
        if (any) {
            const int ip = static_cast<int>(p), ig = static_cast<int>(g);
            const double one = 1.0;
            // Only the upper triangle is updated; the lower one is not valid until the last loop
            // mirrors it.
            F77_CALL(dsyr2k)("U", "N", &ip, &ig, &one, e.data(), &ip, ch.data(), &ip, &one, gram, &ip FCONE FCONE);
        }
    }
    if (loss != nullptr) {
        *loss = 1.0;
        for (uword j = 0; j < p; ++j) {
            const double after = gram[j + static_cast<std::size_t>(j) * p];
            // A column that was zero beforehand is passed over, and one whose sum of squares ends
            // at zero, below it or NaN gives an infinite loss.
            if (before[j] > 0.0) *loss = std::max(*loss, after > 0.0 ? before[j] / after : HUGE_VAL);
        }
    }
    // m_j = s_j / F_j 2^-e, exactly, with e the largest exponent of s_j / F_j
    std::vector<int> shift = make_vector<int>(p, "the covariance's multipliers");
    int top = INT_MIN;
    for (uword j = 0; j < p; ++j) {
        const double s = t.s != nullptr ? t.s[j] : 1.0;
        if (!std::isfinite(s)) throw std::runtime_error("a product of the matrix is not finite");
        shift[j] = -std::ilogb(t.factor[j]);
        // Zero scales are left out because they have no usable exponent. With s = 6 and 0.5 and
        // factors 0.5 and 1, the exponents are 2 + 1 and -1 + 0, so top is 3 and the multipliers
        // are 12 / 8 = 1.5 and 0.5 / 8 = 0.0625.
        if (s != 0.0) top = std::max(top, std::ilogb(s) + shift[j]);
    }
    // Reached when p is 0 or all scales are zero; INT_MIN must not enter the subtraction below.
    if (top == INT_MIN) top = 0;
    std::vector<double> m = make_vector<double>(p, "the covariance's multipliers");
    for (uword j = 0; j < p; ++j) m[j] = std::ldexp(t.s != nullptr ? t.s[j] : 1.0, shift[j] - top);
    for (uword b = 0; b < p; ++b) {
        double* col = gram + static_cast<std::size_t>(b) * p;
        for (uword a = 0; a <= b; ++a) {
            const double v = col[a] * m[a] * m[b];
            col[a] = v;
            // The mirrored value lands in the lower triangle, which this loop never reads, so no
            // entry is scaled twice.
            gram[b + static_cast<std::size_t>(a) * p] = v;
        }
    }
    return top;
}

}  // namespace quorvend
