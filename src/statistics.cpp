// Column statistics: the moments of every column in extended precision,
// and base::scale()'s rules for the centre and scale they give.
#include "no_contract.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>
#include <algorithm>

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
    if (x.compact) {
        // a block of counts is small: its moments come from a double copy
        on_double_copy(x, [&](const operand& m) { column_moments(m, sink, threads); });
        return;
    }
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

namespace {

// The moments of one column's values within each of g batches, as
// moments_of() finds them for a whole column: `row` gives each value's
// row (null: the values are rows 0..len-1), `rows` the batch sizes (so
// that the absent entries count as zeros), and `sum`, `dev`, `sq`, `seen`,
// `stored` are the caller's g-long scratch.
void batch_column(const double* v, const uword* row, std::size_t len, const int* of, const double* rows, uword g,
                  long double* sum, long double* dev, long double* sq, std::size_t* seen, std::size_t* stored,
                  double* count, double* mean, double* m2) {
    std::fill(sum, sum + g, 0.0L);
    std::fill(dev, dev + g, 0.0L);
    std::fill(sq, sq + g, 0.0L);
    std::fill(seen, seen + g, std::size_t(0));
    std::fill(stored, stored + g, std::size_t(0));
    for (std::size_t e = 0; e < len; ++e) {
        const uword b = static_cast<uword>(of[row != nullptr ? row[e] : e]) - 1;
        ++stored[b];
        if (std::isnan(v[e])) continue;
        sum[b] += v[e];
        ++seen[b];
    }
    for (uword b = 0; b < g; ++b) {
        const double zeros = rows[b] - static_cast<double>(stored[b]);
        count[b] = static_cast<double>(seen[b]) + zeros;
        mean[b] = count[b] > 0 ? static_cast<double>(sum[b] / static_cast<long double>(count[b]))
                               : std::numeric_limits<double>::quiet_NaN();
    }
    for (std::size_t e = 0; e < len; ++e) {
        if (std::isnan(v[e])) continue;
        const uword b = static_cast<uword>(of[row != nullptr ? row[e] : e]) - 1;
        const long double d = static_cast<long double>(v[e]) - mean[b];
        dev[b] += d;
        sq[b] += d * d;
    }
    for (uword b = 0; b < g; ++b) {
        if (!(count[b] > 0)) {
            m2[b] = 0.0;
            continue;
        }
        if (!std::isfinite(mean[b])) {
            m2[b] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        const long double zeros = static_cast<long double>(rows[b] - static_cast<double>(stored[b]));
        const long double d0 = -static_cast<long double>(mean[b]);
        dev[b] += zeros * d0;
        sq[b] += zeros * (d0 * d0);
        const long double n = static_cast<long double>(count[b]);
        const long double ss = sq[b] - dev[b] * dev[b] / n;
        mean[b] = static_cast<double>(mean[b] + dev[b] / n);
        m2[b] = static_cast<double>(ss > 0.0L ? ss : 0.0L);
    }
}

}  // namespace

void batch_moments(const operand& x, const int* of, uword g, int threads, double* count, double* mean, double* m2) {
    const uword p = x.n_cols, n = x.n_rows;
    std::vector<double> rows(g, 0.0);
    for (uword i = 0; i < n; ++i) rows[static_cast<uword>(of[i]) - 1] += 1.0;
    const std::size_t work = x.sparse ? x.csc.n_nonzero : static_cast<std::size_t>(n) * p;
    const int nt = threads_for(threads, work, p);
    // the threads' scratch, made before any of them starts
    std::vector<long double> sums = make_vector<long double>(3 * static_cast<std::size_t>(g) * nt, "batch sums");
    std::vector<std::size_t> counts = make_vector<std::size_t>(2 * static_cast<std::size_t>(g) * nt, "batch counts");
    run_split(nt, [&](int t, int n_t) {
        long double* scratch = sums.data() + 3 * static_cast<std::size_t>(g) * t;
        std::size_t* tally = counts.data() + 2 * static_cast<std::size_t>(g) * t;
        const uword first = x.sparse ? entry_split(x.csc, t, n_t) : static_cast<uword>(even_split(p, t, n_t));
        const uword end = x.sparse ? entry_split(x.csc, t + 1, n_t) : static_cast<uword>(even_split(p, t + 1, n_t));
        for (uword j = first; j < end; ++j) {
            const std::size_t at = static_cast<std::size_t>(j) * g;
            const double* v = x.sparse ? x.csc.values + x.csc.col_ptrs[j] : x.dense + static_cast<std::size_t>(j) * n;
            const uword* row = x.sparse ? x.csc.row_indices + x.csc.col_ptrs[j] : nullptr;
            const std::size_t len = x.sparse ? x.csc.col_ptrs[j + 1] - x.csc.col_ptrs[j] : n;
            batch_column(v, row, len, of, rows.data(), g, scratch, scratch + g, scratch + 2 * g, tally, tally + g,
                         count + at, mean + at, m2 + at);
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
