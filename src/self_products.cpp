// t(X) X of a stored matrix by rows (self_products.h). A sparse x is read
// a chunk of rows at a time into compressed rows; each row's outer product
// then goes into gram, whose columns are cut in tiles that the threads take
// as they get free. A tile's columns and the rows above them stay in the
// cache while every row of the chunk adds into them, and each entry of
// gram is added to by one thread, in row order. A dense x is read a panel
// of rows at a time, and each tile of gram is one BLAS product.
#include "no_contract.h"

#include "self_products.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fortran.h"
#include "memory.h"
#include "parallel.h"

namespace quorvend {

namespace {

// Columns of gram in one tile: its columns, every row above them, fill
// about four times the cache budget (each row's entries up to a column
// scatter down it); 16 to 128. Narrower tiles pay more for finding each
// row's entries in them (bench/results/covariance.md).
uword tile_columns(uword p) {
    const std::size_t per_column = static_cast<std::size_t>(std::max<uword>(p, 1)) * sizeof(double);
    const std::size_t w = std::max<std::size_t>(16, std::min<std::size_t>(128, 4 * cache_budget_bytes / per_column));
    return static_cast<uword>(std::min<std::size_t>(w, std::max<uword>(p, 1)));
}

std::uint64_t tile_count(uword p, uword width) { return (static_cast<std::uint64_t>(p) + width - 1) / width; }

// A chunk of rows in compressed-row form: the entries of row r are
// [start[r], start[r + 1]), their columns increasing.
struct row_chunk {
    std::vector<std::size_t> start;
    std::vector<uword> cols;
    std::vector<double> vals;
};

// Rows a chunk takes: about 2^18 stored entries' worth (3 MiB), by the
// average row. Any cut gives the same bits: every entry of gram adds its
// rows in order.
uword chunk_rows(uword n, std::size_t nnz) {
    if (n == 0) return 1;
    const double per_row = std::max(1.0, static_cast<double>(nnz) / n);
    return static_cast<uword>(std::max(1.0, std::min(static_cast<double>(n), 262144.0 / per_row)));
}

// g[cols[a]] += vals[a] * vb for a < len: four at a time, each added on
// its own (the columns are distinct, so the order does not matter).
inline void scatter_row(const uword* __restrict cols, const double* __restrict vals, std::size_t len, double vb,
                        double* __restrict g) {
    std::size_t a = 0;
    for (; a + 4 <= len; a += 4) {
        const uword c0 = cols[a], c1 = cols[a + 1], c2 = cols[a + 2], c3 = cols[a + 3];
        const double p0 = vals[a] * vb, p1 = vals[a + 1] * vb, p2 = vals[a + 2] * vb, p3 = vals[a + 3] * vb;
        g[c0] += p0;
        g[c1] += p1;
        g[c2] += p2;
        g[c3] += p3;
    }
    for (; a < len; ++a) g[cols[a]] += vals[a] * vb;
}

// The outer products of the chunk's rows whose entries fall in columns
// [c0, c1) of gram (upper triangle: with every entry before them in the
// row): a column of gram takes each row's entries up to its own.
void add_rows_to_tile(const row_chunk& ch, uword rows, uword c0, uword c1, uword p, double* gram) {
    const uword* cols = ch.cols.data();
    const double* vals = ch.vals.data();
    for (uword r = 0; r < rows; ++r) {
        const std::size_t lo = ch.start[r], hi = ch.start[r + 1];
        if (lo == hi || cols[hi - 1] < c0 || cols[lo] >= c1) continue;
        const std::size_t e0 = static_cast<std::size_t>(std::lower_bound(cols + lo, cols + hi, c0) - cols);
        const std::size_t e1 = static_cast<std::size_t>(std::lower_bound(cols + e0, cols + hi, c1) - cols);
        for (std::size_t e = e0; e < e1; ++e) {
            scatter_row(cols + lo, vals + lo, e + 1 - lo, vals[e], gram + static_cast<std::size_t>(cols[e]) * p);
        }
    }
}

void add_chunk(const row_chunk& ch, uword rows, uword p, double* gram, int threads) {
    const uword width = tile_columns(p);
    const std::uint64_t tiles = tile_count(p, width);
    const std::size_t entries = ch.start[rows];
    // about entries^2 / (2 rows) multiply-adds
    const double work = rows > 0 ? static_cast<double>(entries) * static_cast<double>(entries) / (2.0 * rows) : 0.0;
    const int nt = threads_for(threads, static_cast<std::size_t>(std::min(work, 1e18)), static_cast<uword>(tiles));
    auto one_tile = [&](int, std::uint64_t u) {
        const uword c0 = static_cast<uword>(u * width);
        add_rows_to_tile(ch, rows, c0, std::min<uword>(p, c0 + width), p, gram);
    };
    run_units(nt, tiles, one_tile);
}

// The self product of a matrix in compressed columns, whose rows increase
// within each column: col_start(j) the first entry of column j, row_at(e)
// and value_at(e) those of entry e.
template <class ColStart, class RowAt, class ValueAt>
void sparse_self_product(uword n, uword p, std::size_t nnz, ColStart col_start, RowAt row_at, ValueAt value_at,
                         const self_terms& t, double* gram, double* sums, int threads) {
    std::vector<std::size_t> pos = make_vector<std::size_t>(p, "the columns' places"), next = pos;
    for (uword j = 0; j < p; ++j) pos[j] = col_start(j);
    const uword step = chunk_rows(n, nnz);
    row_chunk ch;
    std::vector<std::size_t> at;
    for (uword r0 = 0; r0 < n; r0 += std::min(step, n - r0)) {
        const uword r1 = r0 + std::min(step, n - r0), rows = r1 - r0;
        fill_vector<std::size_t>(ch.start, static_cast<std::size_t>(rows) + 1, "a chunk of rows");
        for (uword j = 0; j < p; ++j) {
            std::size_t e = pos[j];
            const std::size_t end = col_start(j + 1);
            for (; e < end && row_at(e) < r1; ++e) ++ch.start[row_at(e) - r0 + 1];
            next[j] = e;
        }
        for (uword r = 0; r < rows; ++r) ch.start[r + 1] += ch.start[r];
        const std::size_t entries = ch.start[rows];
        fill_vector<uword>(ch.cols, entries, "a chunk of rows");
        fill_vector<double>(ch.vals, entries, "a chunk of rows");
        at.assign(ch.start.begin(), ch.start.end() - 1);
        for (uword j = 0; j < p; ++j) {
            const double f = t.factor[j];
            double* sum = sums + j;
            for (std::size_t e = pos[j]; e < next[j]; ++e) {
                const uword r = row_at(e) - r0;
                const double v = value_at(e) * f;
                const uword g = t.group != nullptr ? static_cast<uword>(t.group[r0 + r] - 1) : 0;
                sum[static_cast<std::size_t>(g) * p] += v;
                ch.cols[at[r]] = j;
                ch.vals[at[r]] = t.weight != nullptr ? v * t.weight[g] : v;
                ++at[r];
            }
        }
        pos.swap(next);
        add_chunk(ch, rows, p, gram, threads);
        if (t.between != nullptr) t.between(t.between_data);
    }
}

// Rows of a dense panel: about 2^19 values (4 MiB), 16 to 512 rows. The
// bits depend on the cut (each BLAS product sums a panel's rows), which
// depends on the matrix alone.
uword panel_rows(uword n, uword p) {
    const std::size_t r = 524288 / std::max<uword>(p, 1);
    return static_cast<uword>(std::max<std::size_t>(1, std::min<std::size_t>(n, std::max<std::size_t>(16, std::min<std::size_t>(512, r)))));
}

void dense_self_product(const double* x, uword n, uword p, const self_terms& t, double* gram, double* sums,
                        int threads) {
    if (n == 0 || p == 0) return;
    const uword step = panel_rows(n, p);
    std::vector<double> panel = make_vector<double>(static_cast<std::size_t>(step) * p, "a panel of rows");
    const uword width = std::max<uword>(tile_columns(p), 64);
    const std::uint64_t tiles = tile_count(p, width);
    for (uword r0 = 0; r0 < n; r0 += std::min(step, n - r0)) {
        const uword rows = std::min(step, n - r0);
        for (uword j = 0; j < p; ++j) {
            const double* xj = x + static_cast<std::size_t>(j) * n + r0;
            const double c = t.centre != nullptr ? t.centre[j] : 0.0, f = t.factor[j];
            double* out = panel.data() + static_cast<std::size_t>(j) * rows;
            for (uword r = 0; r < rows; ++r) {
                const double v = (xj[r] - c) * f;
                const uword g = t.group != nullptr ? static_cast<uword>(t.group[r0 + r] - 1) : 0;
                sums[j + static_cast<std::size_t>(g) * p] += v;
                out[r] = t.weight != nullptr ? v * t.weight[g] : v;
            }
        }
        const int nt = threads_for(threads, static_cast<std::size_t>(rows) * p * p / 2, static_cast<uword>(tiles));
        auto one_tile = [&](int, std::uint64_t u) {
            const uword c0 = static_cast<uword>(u * width);
            const int m = static_cast<int>(std::min<uword>(p, c0 + width)), w = m - static_cast<int>(c0);
            const int k = static_cast<int>(rows), ld = static_cast<int>(p);
            const double one = 1.0;
            // gram[0:m, c0:m] += t(panel[, 0:m]) panel[, c0:m]
            F77_CALL(dgemm)("T", "N", &m, &w, &k, &one, panel.data(), &k, panel.data() + static_cast<std::size_t>(c0) * rows,
                            &k, &one, gram + static_cast<std::size_t>(c0) * p, &ld FCONE FCONE);
        };
        run_units(nt, tiles, one_tile);
        if (t.between != nullptr) t.between(t.between_data);
    }
}

}  // namespace

void add_self_product(const operand& x, const self_terms& t, double* gram, double* sums, int threads) {
    const uword n = x.n_rows, p = x.n_cols;
    if (x.compact) {
        const count_view& c = x.counts;
        with_counts(c, [&](const auto* counts) {
            sparse_self_product(
                n, p, c.n_nonzero(), [&](uword j) { return static_cast<std::size_t>(c.col_ptrs[j]); },
                [&](std::size_t e) { return static_cast<uword>(c.rows[e]); },
                [&](std::size_t e) { return static_cast<double>(counts[e]); }, t, gram, sums, threads);
        });
    } else if (x.sparse) {
        const csc_view& c = x.csc;
        sparse_self_product(
            n, p, c.n_nonzero, [&](uword j) { return static_cast<std::size_t>(c.col_ptrs[j]); },
            [&](std::size_t e) { return c.row_indices[e]; }, [&](std::size_t e) { return c.values[e]; }, t, gram,
            sums, threads);
    } else {
        dense_self_product(x.dense, n, p, t, gram, sums, threads);
    }
}

void column_bounds(const operand& x, const double* centre, double* bound) {
    const uword n = x.n_rows, p = x.n_cols;
    auto widen = [](double& b, double a) {
        if (!(a <= b)) b = a;  // NaN propagates
    };
    if (x.compact) {
        const count_view& c = x.counts;
        with_counts(c, [&](const auto* counts) {
            for (uword j = 0; j < p; ++j) {
                for (int e = c.col_ptrs[j]; e < c.col_ptrs[j + 1]; ++e) widen(bound[j], static_cast<double>(counts[e]));
            }
        });
    } else if (x.sparse) {
        const csc_view& c = x.csc;
        for (uword j = 0; j < p; ++j) {
            for (uword e = c.col_ptrs[j]; e < c.col_ptrs[j + 1]; ++e) widen(bound[j], std::fabs(c.values[e]));
        }
    } else {
        for (uword j = 0; j < p; ++j) {
            const double* xj = x.dense + static_cast<std::size_t>(j) * n;
            const double cj = centre != nullptr ? centre[j] : 0.0;
            for (uword i = 0; i < n; ++i) widen(bound[j], std::fabs(xj[i] - cj));
        }
    }
}

double range_factor(double bound) {
    if (!(bound > 0.0) || !std::isfinite(bound)) return 1.0;
    int e = 0;
    std::frexp(bound, &e);  // bound < 2^e
    return std::ldexp(1.0, -std::min(std::max(e, -1022), 1023));
}

double self_product_work(const operand& x) {
    const uword n = x.n_rows, p = x.n_cols;
    if (!x.sparse && !x.compact) return static_cast<double>(n) * p * (p + 1.0) / 2.0;
    std::vector<std::uint32_t> per_row = make_vector<std::uint32_t>(n, "the rows' counts");
    if (x.compact) {
        for (std::size_t e = 0; e < x.counts.n_nonzero(); ++e) ++per_row[x.counts.rows[e]];
    } else {
        for (uword e = 0; e < x.csc.n_nonzero; ++e) ++per_row[x.csc.row_indices[e]];
    }
    double work = 0.0;
    for (const std::uint32_t c : per_row) work += static_cast<double>(c) * (c + 1.0) / 2.0;
    return work;
}

}  // namespace quorvend
