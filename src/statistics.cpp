// Column statistics: the moments of every column in extended precision,
// and base::scale()'s rules for the centre and scale they give.
#include "no_contract.h"

#include <cmath>
#include <cstddef>
#include <limits>

#include "kernel_parts.h"
#include "kernels.h"
#include "parallel.h"

namespace quorvend {

namespace {

// The moments of one column from its len values (NA and NaN left out) and
// `zeros` more values that are zero (the absent entries of a sparse
// column). The corrected two-pass algorithm in extended precision: a first
// mean (the first pass also counts the values), then the sums of the
// deviations from it and of their squares, which correct both the mean
// and the sum of squares; as accurate as base::scale(), whose sums are
// extended too, for columns whose mean is far larger than their spread.
moments moments_of(const double* v, std::size_t len, std::size_t zeros) {
    moments out;
    long double sum = 0.0L;
    std::size_t m = 0;
    for (std::size_t e = 0; e < len; ++e) {
        if (std::isnan(v[e])) continue;
        sum += v[e];
        ++m;
    }
    const std::size_t count = m + zeros;
    out.count = static_cast<double>(count);
    if (count == 0) {
        out.mean = std::numeric_limits<double>::quiet_NaN();
        out.m2 = 0.0;
        return out;
    }
    const long double n = static_cast<long double>(count);
    const double first = static_cast<double>(sum / n);
    if (!std::isfinite(first)) {
        // a column holding an infinity: its mean is that infinity (NaN with
        // both signs), as in base R, and its spread is not a number
        out.mean = first;
        out.m2 = std::numeric_limits<double>::quiet_NaN();
        return out;
    }
    long double dev = 0.0L, sq = 0.0L;
    for (std::size_t e = 0; e < len; ++e) {
        if (std::isnan(v[e])) continue;
        const long double d = static_cast<long double>(v[e]) - first;
        dev += d;
        sq += d * d;
    }
    const long double d0 = -static_cast<long double>(first);
    dev += static_cast<long double>(zeros) * d0;
    sq += static_cast<long double>(zeros) * (d0 * d0);
    out.mean = static_cast<double>(first + dev / n);
    const long double m2 = sq - dev * dev / n;
    out.m2 = static_cast<double>(m2 > 0.0L ? m2 : 0.0L);
    return out;
}

}  // namespace

void column_moments(const operand& x, moments_sink& sink, int threads) {
    if (x.sparse) {
        const csc_view& c = x.csc;
        run_split(threads_for(threads, c.n_nonzero, c.n_cols), [&](int t, int n_t) {
            const uword end = entry_split(c, t + 1, n_t);
            for (uword j = entry_split(c, t, n_t); j < end; ++j) {
                const uword len = c.col_ptrs[j + 1] - c.col_ptrs[j];
                sink.put(j, moments_of(c.values + c.col_ptrs[j], len, c.n_rows - len));
            }
        });
        return;
    }
    const uword n = x.n_rows;
    run_split(threads_for(threads, static_cast<std::size_t>(n) * x.n_cols, x.n_cols), [&](int t, int n_t) {
        const uword end = even_split(x.n_cols, t + 1, n_t);
        for (uword j = even_split(x.n_cols, t, n_t); j < end; ++j) {
            sink.put(j, moments_of(x.dense + static_cast<std::size_t>(j) * n, n, 0));
        }
    });
}

void scale_column(const moments& m, how centre, double given_centre, how scale, double given_scale,
                  double& centre_out, double& scale_out, double& ss_out) {
    centre_out = centre == how::own ? m.mean : centre == how::given ? given_centre : 0.0;
    // the sum of squares about the centre, from the one about the mean
    const double shift = m.mean - centre_out;
    ss_out = m.count > 0 ? m.m2 + m.count * (shift * shift) : 0.0;
    // The squares of a column holding an infinity add up to infinity, as
    // base::scale() finds them; about a centre that is NaN every value is
    // NaN, and base::scale() leaves them all out.
    if (m.count > 0 && !std::isfinite(m.mean)) {
        ss_out = std::isnan(centre_out) ? 0.0 : std::numeric_limits<double>::infinity();
    }
    scale_out = scale == how::own ? std::sqrt(ss_out / std::max(1.0, m.count - 1.0))
                : scale == how::given ? given_scale
                                      : 1.0;
}

}  // namespace quorvend
