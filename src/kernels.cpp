
#include "no_contract.h"

#include "kernels.h"
#include "memory.h"
#include "tiled.h"
#include "centring.h"
#include "pairs.h"
#include "kernel_parts.h"
#include "parallel.h"
#include "simd.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>



namespace quorvend {

namespace {


// Vectors of a block are handled this many at a time, their accumulators
// held in registers; the entries of a column are read once from memory and
// again from cache for each further group.
constexpr uword group = 8;



// Columns [first, end) of t(x) y for one vector. Each column is summed by
// one accumulator in storage order; four columns are in flight at once so
// that their chains of dependent additions overlap.
void xty_single(const csc_view& x, const double* y, double* out, uword first, uword end) {
    const uword* cp = x.col_ptrs;
    const uword* ri = x.row_indices;
    const double* vals = x.values;
    constexpr int lanes = 4;
    uword col[lanes], pos[lanes], stop[lanes];
    double acc[lanes];
    bool live[lanes] = {false, false, false, false};
    uword next = first;
    // Puts the next non-empty column on lane l; empty columns sum to zero.
    auto take = [&](int l) {
        while (next < end && cp[next] == cp[next + 1]) out[next++] = 0.0;
        if (next == end) return false;
        col[l] = next;
        pos[l] = cp[next];
        stop[l] = cp[next + 1];
        acc[l] = 0.0;
        ++next;
        return true;
    };
    bool all_live = true;
    for (int l = 0; l < lanes; ++l) all_live = (live[l] = all_live && take(l));
    while (all_live) {
        uword steps = stop[0] - pos[0];
        for (int l = 1; l < lanes; ++l) steps = std::min(steps, stop[l] - pos[l]);
        const uword *r0 = ri + pos[0], *r1 = ri + pos[1], *r2 = ri + pos[2], *r3 = ri + pos[3];
        const double *v0 = vals + pos[0], *v1 = vals + pos[1], *v2 = vals + pos[2], *v3 = vals + pos[3];
        double a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3];
        for (uword e = 0; e < steps; ++e) {
            a0 += y[r0[e]] * v0[e];
            a1 += y[r1[e]] * v1[e];
            a2 += y[r2[e]] * v2[e];
            a3 += y[r3[e]] * v3[e];
        }
        acc[0] = a0;
        acc[1] = a1;
        acc[2] = a2;
        acc[3] = a3;
        for (int l = 0; l < lanes; ++l) {
            pos[l] += steps;
            if (pos[l] == stop[l]) {
                out[col[l]] = acc[l];
                live[l] = all_live && take(l);
                all_live = all_live && live[l];
            }
        }
    }
    // No columns are left to take: finish the lanes still running.
    for (int l = 0; l < lanes; ++l) {
        if (!live[l]) continue;
        out[col[l]] = column_dot(x, pos[l], stop[l], y, acc[l]);
    }
}

// Where the values of a block of vectors live: element (r, l) is at
// data[(r - first_row) * row_step + l * col_step]. A column-major n x k
// block holds every row (first_row 0, row_step 1) and has col_step n; a
// row-major copy of the rows of one tile has row_step k and col_step 1.
template <class T>
struct block_of_vectors {
    T* data;
    std::size_t row_step;
    std::size_t col_step;
    uword first_row;
};
typedef block_of_vectors<const double> block;
typedef block_of_vectors<double> out_block;

block column_major_block(const double* data, uword n_rows) { return block{data, 1, n_rows, 0}; }

// Calls body(width, l0) for the groups of at most `group` vectors of a
// block of k, width being a std::integral_constant of the group's size, so
// that each size runs with its accumulators in registers.
template <class Body>
void by_groups(uword k, Body body) {
    for (uword l0 = 0; l0 < k; l0 += group) {
        switch (std::min(group, k - l0)) {
        case 1: body(std::integral_constant<int, 1>(), l0); break;
        case 2: body(std::integral_constant<int, 2>(), l0); break;
        case 3: body(std::integral_constant<int, 3>(), l0); break;
        case 4: body(std::integral_constant<int, 4>(), l0); break;
        case 5: body(std::integral_constant<int, 5>(), l0); break;
        case 6: body(std::integral_constant<int, 6>(), l0); break;
        case 7: body(std::integral_constant<int, 7>(), l0); break;
        default: body(std::integral_constant<int, 8>(), l0); break;
        }
    }
}

// Adds entries [0, len) of one column, less `shift` (a dense column's
// centre; 0, which changes no value, for a sparse one), against K vectors
// of the block y starting at vector l0, to the sums acc[0 .. K - 1];
// `row_of(e)` gives the row of entry e.
template <int K, class RowOf>
void column_group(RowOf row_of, const double* v, double shift, uword len, block y, uword l0, double* acc) {
    if (y.col_step == 1) {
        // Row-major: an entry's K values are contiguous, and are summed in
        // pairs in registers.
        sums<K> a;
        a.load(acc);
        const double* base = y.data + l0;
        for (uword e = 0; e < len; ++e) {
            a.add(base + (row_of(e) - y.first_row) * y.row_step, v[e] - shift);
        }
        a.store(acc);
        return;
    }
    double a[K];
    QUORVEND_UNROLL
    for (int l = 0; l < K; ++l) a[l] = acc[l];
    {
        const double* ys[K];
        QUORVEND_UNROLL
        for (int l = 0; l < K; ++l) ys[l] = y.data + (l0 + l) * y.col_step;
        for (uword e = 0; e < len; ++e) {
            const uword r = row_of(e);  // column-major: every row, from 0
            const double val = v[e] - shift;
            QUORVEND_UNROLL
            for (int l = 0; l < K; ++l) a[l] += ys[l][r] * val;
        }
    }
    QUORVEND_UNROLL
    for (int l = 0; l < K; ++l) acc[l] = a[l];
}

// One column (or a run of its entries) of a block crossprod, added to
// acc[l], l < k.
template <class RowOf>
void column_block(RowOf row_of, const double* v, double shift, uword len, block y, uword k, double* acc) {
    by_groups(k, [&](auto width, uword l0) {
        column_group<decltype(width)::value>(row_of, v, shift, len, y, l0, acc + l0);
    });
}

// Two columns' runs of entries against K vectors of a row-major block y
// (row_step k, col_step 1) starting at vector l0, added to acc_a and
// acc_b: the two chains of dependent additions overlap, and each column
// still adds its entries in storage order.
template <int K, class Index = uword, class Value = double>
void column_pair_group(const Index* ra, const Value* va, uword len_a, const Index* rb, const Value* vb, uword len_b,
                       block y, uword l0, double* acc_a, double* acc_b) {
    sums<K> a, c;
    a.load(acc_a);
    c.load(acc_b);
    const double* base = y.data + l0 - static_cast<std::size_t>(y.first_row) * y.row_step;
    const uword both = std::min(len_a, len_b);
    for (uword e = 0; e < both; ++e) {
        a.add(base + static_cast<std::size_t>(ra[e]) * y.row_step, va[e]);
        c.add(base + static_cast<std::size_t>(rb[e]) * y.row_step, vb[e]);
    }
    for (uword e = both; e < len_a; ++e) a.add(base + static_cast<std::size_t>(ra[e]) * y.row_step, va[e]);
    for (uword e = both; e < len_b; ++e) c.add(base + static_cast<std::size_t>(rb[e]) * y.row_step, vb[e]);
    a.store(acc_a);
    c.store(acc_b);
}


// Two columns' runs against the k vectors of a row-major block y, added
// to acc_a and acc_b: each group of 8 vectors through the AVX2 path
// where the processor has them (column_pair_group<8> otherwise), and a
// smaller group through column_pair_group<kk>.
void column_pair(const uword* ra, const double* va, uword len_a, const uword* rb, const double* vb, uword len_b,
                 block y, uword k, double* acc_a, double* acc_b) {
    for (uword l0 = 0; l0 < k; l0 += group) {
        const uword kk = std::min(group, k - l0);
        if (kk < group) {
            by_groups(kk, [&](auto width, uword) {
                column_pair_group<decltype(width)::value>(ra, va, len_a, rb, vb, len_b, y, l0, acc_a + l0, acc_b + l0);
            });
            continue;
        }
        if (simd.column_pair8 != nullptr) {
            const double* base = y.data + l0 - static_cast<std::size_t>(y.first_row) * y.row_step;
            simd.column_pair8(ra, va, len_a, rb, vb, len_b, base, y.row_step, acc_a + l0, acc_b + l0);
            continue;
        }
        column_pair_group<8>(ra, va, len_a, rb, vb, len_b, y, l0, acc_a + l0, acc_b + l0);
    }
}

// acc[l] += y[r * k + l] * v for l < kk over a run of entries (rows r,
// values v) of a tiled copy, each lane as sums<K> adds it: the same bits.
template <class Value>
void run_lanes(const std::uint16_t* r, const Value* v, uword len, const double* y, uword k, uword kk, double* acc) {
    double a[group];
    for (uword l = 0; l < kk; ++l) a[l] = acc[l];
    for (uword e = 0; e < len; ++e) {
        const double* yr = y + static_cast<std::size_t>(r[e]) * k;
        const double x = v[e];
        for (uword l = 0; l < kk; ++l) a[l] += yr[l] * x;
    }
    for (uword l = 0; l < kk; ++l) acc[l] = a[l];
}

// A tiled copy's panel in one tile: the runs of its columns c < width lie
// side by side, column c's from start[c] to start[c + 1]. Its kernels add
// them against 8 vectors (row r at base + r * step) to acc + c * step, two
// columns at a time (an odd last one beside an empty run), in one call per
// panel and tile: the runs are short, and a call per pair cost about a
// quarter of the product's time.

template <class Value>
void panel_portable(const uword* start, uword width, const std::uint16_t* rows, const Value* vals,
                    const double* base, std::size_t step, double* acc) {
    double spare[group] = {};
    for (uword c = 0; c < width; c += 2) {
        const run_pair r = runs_at(start, width, c);
        column_pair_group<8>(rows + r.a, vals + r.a, r.len_a, rows + r.b, vals + r.b, r.len_b,
                             block{base, step, 1, 0}, 0, acc + c * step, r.two ? acc + (c + 1) * step : spare);
    }
}


// The runs of a panel's columns in one tile of a tiled copy against the k
// vectors of a row-major tile y (row_step k), added to acc (row c for
// column c, k wide): each group of 8 vectors through the kernel that
// column_pair() would choose for a pair of x's columns, a panel at a time,
// and a smaller group lane by lane.
template <class Value>
void panel_in_groups(const uword* start, uword width, const std::uint16_t* rows, const Value* vals, const double* y,
                     uword k, double* acc) {
    for (uword l0 = 0; l0 < k; l0 += group) {
        const uword kk = std::min(group, k - l0);
        if (kk < group) {
            for (uword c = 0; c < width; ++c) {
                run_lanes(rows + start[c], vals + start[c], start[c + 1] - start[c], y + l0, k, kk,
                          acc + static_cast<std::size_t>(c) * k + l0);
            }
            continue;
        }
        if (const auto fast = simd_panel8(vals)) {
            fast(start, width, rows, vals, y + l0, k, acc + l0);
            continue;
        }
        panel_portable(start, width, rows, vals, y + l0, k, acc + l0);
    }
}

// panel_in_groups() for values of type Value, behind one signature.
using panel_kernel = void (*)(const uword*, uword, const std::uint16_t*, const void*, const double*, uword, double*);
template <class Value>
void panel_of(const uword* start, uword width, const std::uint16_t* rows, const void* vals, const double* y, uword k,
              double* acc) {
    panel_in_groups(start, width, rows, static_cast<const Value*>(vals), y, k, acc);
}

// Scatter of one column into K output vectors starting at l0:
// out(r, l) += val * w[l * w_ld].
template <int K, class RowOf>
void scatter_group(RowOf row_of, const double* v, uword len, const double* w, std::size_t w_ld, out_block out,
                   uword l0) {
    double wl[K];
    QUORVEND_UNROLL
    for (int l = 0; l < K; ++l) wl[l] = w[(l0 + l) * w_ld];
    if (out.col_step == 1) {
        // Row-major: an entry updates K contiguous values, in pairs, with
        // the weights in registers (w * val rounds as val * w).
        sums<K> weights;
        weights.load(wl);
        double* base = out.data + l0;
        for (uword e = 0; e < len; ++e) {
            double* orow = base + (row_of(e) - out.first_row) * out.row_step;
            sums<K> o;
            o.load(orow);
            o.add(weights, v[e]);
            o.store(orow);
        }
        return;
    }
    double* os[K];
    QUORVEND_UNROLL
    for (int l = 0; l < K; ++l) os[l] = out.data + (l0 + l) * out.col_step;
    for (uword e = 0; e < len; ++e) {
        const uword r = row_of(e);  // column-major: every row, from 0
        const double val = v[e];
        QUORVEND_UNROLL
        for (int l = 0; l < K; ++l) os[l][r] += val * wl[l];
    }
}

// The scatter of a run of entries with rows `rows` into a block.
void scatter_rows(const uword* rows, const double* v, uword len, const double* w, std::size_t w_ld, out_block out,
                  uword k) {
    by_groups(k, [&](auto width, uword l0) {
        constexpr int K = decltype(width)::value;
        if (K == 8 && out.col_step == 1 && simd.scatter8 != nullptr) {
            double w8[8];
            for (int l = 0; l < 8; ++l) w8[l] = w[(l0 + l) * w_ld];
            simd.scatter8(rows, v, len, w8, out.data + l0 - static_cast<std::size_t>(out.first_row) * out.row_step,
                          out.row_step);
            return;
        }
        scatter_group<K>([rows](uword e) { return rows[e]; }, v, len, w, w_ld, out, l0);
    });
}

// Rows per tile: the rows [t0, t1) of every vector of the block (k runs of
// rows) stay within the cache budget (memory.h) while every column's
// entries in those rows are visited.
uword tile_rows(uword k) {
    // One vector's product scatters into a single output that the caches
    // hold as well as they can anyway: no tiles.
    if (k <= 1) return 0xFFFFFFFFu;
    return static_cast<uword>(
        std::max<std::uint64_t>(1024, cache_budget_bytes / (sizeof(double) * static_cast<std::uint64_t>(k))));
}

// The end of the tile that holds row t0, before `limit`: tiles lie at
// multiples of step from row 0 in both block kernels, as the tile index
// has them.
uword tile_end(uword t0, uword step, uword limit) {
    const std::uint64_t next = (static_cast<std::uint64_t>(t0) / step + 1) * step;
    return next < limit ? static_cast<uword>(next) : limit;
}


// First entry at or after e in column j whose row is not below t1, the end
// of a tile: from x's tile index (for tiles of `step` rows) where it has
// one and t1 is a multiple of step, otherwise by search.
uword tile_stop(const csc_view& x, const uword* index, uword step, uword j, uword e, uword t1) {
    if (t1 == x.n_rows) return x.col_ptrs[j + 1];
    if (index != nullptr && t1 % step == 0) return index[static_cast<std::size_t>(t1 / step) * x.n_cols + j];
    return first_row_at(x, j, e, t1);
}


// Rows [r0, r1) of y (n x k, column-major) into `to`, row-major: the k
// values of a row side by side.
void rows_of_block(const double* y, uword n, uword k, uword r0, uword r1, double* to) {
    uword l = 0;
    for (; l < k; ++l) {
        const double* col = y + static_cast<std::size_t>(l) * n;
        for (uword r = r0; r < r1; ++r) to[static_cast<std::size_t>(r - r0) * k + l] = col[r];
    }
}

// The inverse of rows_of_block(): `from` (row-major, k values a row) into
// rows [r0, r1) of y (n x k, column-major).
void block_of_rows(const double* from, uword k, double* y, uword n, uword r0, uword r1) {
    uword l = 0;
    for (uword r = r0; r < r1; ++r) {
        const double* row = from + static_cast<std::size_t>(r - r0) * k;
        for (uword c = l; c < k; ++c) y[r + static_cast<std::size_t>(c) * n] = row[c];
    }
}

// The column loop of the block crossprods: columns [j0, j1) two at a time,
// so that their chains of additions overlap. Column j adds its entries
// [run(j).first, run(j).second), in storage order, against the row-major
// block yb to the k sums at sums(j); done(j, n) follows each pair (n = 2)
// or last column (n = 1).
template <class Run, class Sums, class Done>
void column_pairs(const csc_view& x, uword j0, uword j1, block yb, uword k, Run run, Sums sums, Done done) {
    for (uword j = j0; j < j1; j += 2) {
        const std::pair<uword, uword> a = run(j);
        if (j + 1 == j1) {
            const uword* rows = x.row_indices + a.first;
            column_block([rows](uword q) { return rows[q]; }, x.values + a.first, 0.0, a.second - a.first, yb, k,
                         sums(j));
            done(j, 1);
            return;
        }
        const std::pair<uword, uword> b = run(j + 1);
        column_pair(x.row_indices + a.first, x.values + a.first, a.second - a.first, x.row_indices + b.first,
                    x.values + b.first, b.second - b.first, yb, k, sums(j), sums(j + 1));
        done(j, 2);
    }
}

// Block crossprod of columns [j0, j1) against every row of y at once, held
// row-major in `rows` (n x k): each pair of columns is summed whole and
// goes straight to out, as one tile of crossprod_tiled() would sum it.
void crossprod_whole(const csc_view& x, const double* rows, uword k, double* out, uword j0, uword j1) {
    const uword p = x.n_cols;
    std::vector<double> acc = make_vector<double>(2 * static_cast<std::size_t>(k), "a thread's sums");
    column_pairs(
        x, j0, j1, block{rows, k, 1, 0}, k,
        [&](uword j) {
            if ((j - j0) % 2 == 0) std::fill(acc.begin(), acc.end(), 0.0);
            return std::make_pair(x.col_ptrs[j], x.col_ptrs[j + 1]);
        },
        [&](uword j) { return acc.data() + ((j - j0) % 2) * k; },
        [&](uword j, uword count) {
            for (uword c = 0; c < count; ++c) {
                for (uword l = 0; l < k; ++l) out[j + c + static_cast<std::size_t>(l) * p] = acc[c * k + l];
            }
        });
}

// Block crossprod of columns [j0, j1) with rows sorted in every column: the
// rows are visited tile by tile, and each column's sums carry over from one
// tile to the next, so every column still adds its entries in storage order.
// Tiles are of `step` rows (tile_rows(k), or all rows for one tile).
void crossprod_tiled(const csc_view& x, const double* y, uword k, double* out, uword j0, uword j1,
                     const tile_index* tiles, uword step) {
    const uword p = x.n_cols;
    const uword n = x.n_rows;
    std::vector<uword> pos(x.col_ptrs + j0, x.col_ptrs + j1);
    std::vector<double> acc = make_vector<double>(static_cast<std::size_t>(j1 - j0) * k, "a thread's sums");
    // where each tile ends in every column, if x has its index
    const uword* index = tiles != nullptr && tiles->step == step ? tiles->at.data() : nullptr;
    // The tile's rows of y, row-major: an entry's k values share a cache line.
    big_vector<double> tile =
        make_big_vector<double>(static_cast<std::size_t>(std::min(step, n)) * k, "a tile of rows");
    for (uword t0 = 0; t0 < n; t0 = tile_end(t0, step, n)) {
        const uword t1 = tile_end(t0, step, n);
        rows_of_block(y, n, k, t0, t1, tile.data());
        column_pairs(
            x, j0, j1, block{tile.data(), k, 1, t0}, k,
            [&](uword j) {
                const uword e = pos[j - j0];
                pos[j - j0] = tile_stop(x, index, step, j, e, t1);
                return std::make_pair(e, pos[j - j0]);
            },
            [&](uword j) { return acc.data() + static_cast<std::size_t>(j - j0) * k; }, [](uword, uword) {});
    }
    block_of_rows(acc.data(), k, out, p, j0, j1);
}

// Block product for rows [r0, r1) with rows sorted in every column, tile by
// tile; within a tile the columns are visited in increasing order, so every
// row still adds its contributions in increasing column order. w is p x k
// and out n x k, both column-major.
void product_tiled(const csc_view& x, const double* w, uword k, double* out, uword r0, uword r1,
                   const tile_index* tiles) {
    const uword p = x.n_cols;
    const uword n = x.n_rows;
    const uword step = tile_rows(k);
    const uword* index = tiles != nullptr && tiles->step == step ? tiles->at.data() : nullptr;
    std::vector<uword> pos = make_vector<uword>(p, "a thread's column positions");
    std::vector<uword> ends = make_vector<uword>(p, "a thread's column positions");
    for (uword j = 0; j < p; ++j) pos[j] = r0 == 0 ? x.col_ptrs[j] : tile_stop(x, index, step, j, x.col_ptrs[j], r0);
    // A block's tile of the result is summed row-major, then copied out.
    big_vector<double> tile =
        make_big_vector<double>(k > 1 ? static_cast<std::size_t>(std::min(step, r1 - r0)) * k : 0, "a tile of rows");
    // A thread's first and last tiles may be cut short by its rows (a
    // row's sum does not depend on its tile).
    for (uword t0 = r0; t0 < r1; t0 = tile_end(t0, step, r1)) {
        const uword t1 = tile_end(t0, step, r1);
        const out_block ob = k > 1 ? out_block{tile.data(), k, 1, t0} : out_block{out, 1, n, 0};
        if (k > 1) std::fill(tile.data(), tile.data() + static_cast<std::size_t>(t1 - t0) * k, 0.0);
        for (uword j = 0; j < p; ++j) ends[j] = tile_stop(x, index, step, j, pos[j], t1);
        for (uword j = 0; j < p; ++j) {
            const uword e = pos[j];
            const uword stop = ends[j];
#if defined(__GNUC__)
            // A thread reads a piece of every column, so its reads jump at
            // each column: start fetching the next piece while this one runs.
            if (j + 1 < p) {
                const uword next = pos[j + 1];
                const uword ahead = std::min<uword>(64, ends[j + 1] - next);
                for (uword b = 0; b < ahead; b += 16) __builtin_prefetch(x.row_indices + next + b);
                for (uword b = 0; b < ahead; b += 8) __builtin_prefetch(x.values + next + b);
            }
#endif
            if (stop == e) continue;
            const uword* rows = x.row_indices + e;
            scatter_rows(rows, x.values + e, stop - e, w + j, p, ob, k);
            pos[j] = stop;
        }
        if (k > 1) {
            for (uword l = 0; l < k; ++l) {
                double* col = out + static_cast<std::size_t>(l) * n;
                for (uword r = t0; r < t1; ++r) col[r] = tile[static_cast<std::size_t>(r - t0) * k + l];
            }
        }
    }
}

// Zeroes rows [r0, r1) of every column of the n x k block out. Each thread
// zeroes the rows it will add into, so that the first touches of a freshly
// allocated result (page faults, slow on some machines) are shared too.
void zero_rows(double* out, uword n, uword k, uword r0, uword r1) {
    for (uword l = 0; l < k; ++l) {
        double* col = out + static_cast<std::size_t>(l) * n;
        std::fill(col + r0, col + r1, 0.0);
    }
}

}  // namespace

// Rows of real matrices are spread fairly evenly, so the search starts
// where an even spread would put r and gallops from there: it touches a
// few cache lines where a plain binary search would miss on a dozen.
uword first_row_at(const csc_view& x, uword j, uword e, uword r) {
    const uword* rows = x.row_indices;
    const uword end = x.col_ptrs[j + 1];
    if (e == end || rows[e] >= r) return e;
    const std::uint64_t r_lo = rows[e];
    uword g = e + static_cast<uword>(static_cast<std::uint64_t>(end - e) * (r - r_lo) / (x.n_rows - r_lo));
    uword lo, hi;  // rows[lo] < r <= rows[hi] (hi may be end)
    if (g >= end) g = end - 1;
    if (rows[g] < r) {
        lo = g;
        uword step = 1;
        for (;;) {
            hi = end - lo > step ? lo + step : end;
            if (hi == end || rows[hi] >= r) break;
            lo = hi;
            step *= 2;
        }
    } else {
        hi = g;
        uword step = 1;
        for (;;) {
            lo = hi - e > step ? hi - step : e;
            if (rows[lo] < r) break;
            hi = lo;
            step *= 2;
        }
    }
    return static_cast<uword>(std::lower_bound(rows + lo + 1, rows + hi, r) - rows);
}

// First column of part t of T when the columns are split by stored entries.
uword entry_split(const csc_view& x, int t, int n_threads) {
    if (t >= n_threads) return x.n_cols;
    const uword target = even_split(x.n_nonzero, t, n_threads);
    return static_cast<uword>(std::lower_bound(x.col_ptrs, x.col_ptrs + x.n_cols, target) - x.col_ptrs);
}

double column_dot(const csc_view& x, uword from, uword to, const double* y, double acc) {
    for (uword e = from; e < to; ++e) acc += y[x.row_indices[e]] * x.values[e];
    return acc;
}

void scatter_column(const csc_view& x, uword j, double wj, double* out) {
    for (uword e = x.col_ptrs[j]; e < x.col_ptrs[j + 1]; ++e) out[x.row_indices[e]] += x.values[e] * wj;
}

void csc_crossprod(const csc_view& x, bool sorted, const double* y, uword k, double* out, int threads,
                   const tile_index* tiles) {
    const uword step = tile_rows(k);
    const uword p = x.n_cols, n = x.n_rows;
    const int nt = threads_for(threads, static_cast<std::size_t>(x.n_nonzero) * k, p);
    // One tile: the threads share one row-major copy of y.
    const bool whole = sorted && k > 1 && step >= n;
    big_vector<double> rows = make_big_vector<double>(whole ? static_cast<std::size_t>(n) * k : 0, "a tile of rows");
    if (whole) rows_of_block(y, n, k, 0, n, rows.data());
    run_split(nt, [&](int t, int n_t) {
        const uword first = entry_split(x, t, n_t), end = entry_split(x, t + 1, n_t);
        if (k == 1) {
            xty_single(x, y, out, first, end);
        } else if (whole) {
            crossprod_whole(x, rows.data(), k, out, first, end);
        } else {
            crossprod_tiled(x, y, k, out, first, end, tiles, step);
        }
    });
}

void csc_product(const csc_view& x, const double* w, uword k, double* out, int threads, const tile_index* tiles) {
    const uword n = x.n_rows;
    const int nt = threads_for(threads, static_cast<std::size_t>(x.n_nonzero) * k, n);
    run_split(nt, [&](int t, int n_t) {
        const uword r0 = even_split(n, t, n_t), r1 = even_split(n, t + 1, n_t);
        zero_rows(out, n, k, r0, r1);
        product_tiled(x, w, k, out, r0, r1, tiles);
    });
}

namespace {

// Each share moved halfway toward the one with which every part would
// have taken the same time at the speeds just seen.
void follow_speeds(const double* share, const double* took, uword parts, thread_shares& out) {
    double speeds = 0.0;
    for (uword u = 0; u < parts; ++u) {
        if (!(took[u] > 0.0)) return;
        speeds += share[u] / took[u];
    }
    double next[thread_shares::most], total = 0.0;
    for (uword u = 0; u < parts; ++u) {
        next[u] = std::max(0.25 / parts, 0.5 * share[u] + 0.5 * share[u] / took[u] / speeds);
        total += next[u];
    }
    for (uword u = 0; u < parts; ++u) out.share[u] = next[u] / total;
    out.parts = parts;
}

}  // namespace

void tiled_crossprod(const tiled_matrix& x, const double* y, uword k, double* out, int threads) {
    const uword n = x.n_rows, p = x.n_cols;
    if (k == 0 || p == 0) return;
    const std::size_t work = x.rows.size() * k;
    // The panels' kernel for the type of x's values: only it depends on
    // the type.
    const void* vals = nullptr;
    panel_kernel panel = nullptr;
    x.with_values([&](const auto* v) {
        vals = v;
        panel = panel_of<std::remove_cv_t<std::remove_pointer_t<decltype(v)>>>;
    });
    // A thread's sums for a group of columns stay within the cache budget
    // while the tiles go by.
    const uword group_cols = tiled_panel * static_cast<uword>(std::max<std::uint64_t>(
                                               1, cache_budget_bytes / (sizeof(double) * k * tiled_panel)));
    // The rows of the block laid out row-major for every thread, when they
    // fit in cache (see below).
    const bool shared = static_cast<std::uint64_t>(n) * k * sizeof(double) <= (std::uint64_t(1) << 20);
    big_vector<double> rows = make_big_vector<double>(shared ? static_cast<std::size_t>(n) * k : 0, "a block's rows");
    if (shared) rows_of_block(y, n, k, 0, n, rows.data());
    // Columns [j0, j1) against every tile of the block's rows (laid out a
    // tile at a time in `own` if they are not shared), the sums in `sums`
    // on the way, then into out. Each column adds its run in storage
    // order, as csc_crossprod() sums it, on whichever thread.
    auto columns = [&](uword j0, uword j1, double* sums, double* own) {
        for (uword g0 = j0; g0 < j1; g0 += group_cols) {
            const uword g1 = std::min(j1, g0 + group_cols);
            std::fill(sums, sums + static_cast<std::size_t>(g1 - g0) * k, 0.0);
            for (uword tl = 0; tl < x.n_tiles; ++tl) {
                const uword r0 = tl * x.tile;
                const double* yt = rows.data() + static_cast<std::size_t>(r0) * k;
                if (!shared) {
                    rows_of_block(y, n, k, r0, std::min(n, r0 + x.tile), own);
                    yt = own;
                }
                for (uword c0 = g0; c0 < g1;) {
                    const uword c1 = std::min(g1, (c0 / tiled_panel + 1) * tiled_panel);  // within a panel
                    panel(x.start.data() + x.segment(tl, c0), c1 - c0, x.rows.data(), vals, yt, k,
                          sums + static_cast<std::size_t>(c0 - g0) * k);
                    c0 = c1;
                }
            }
            block_of_rows(sums, k, out, p, g0, g1);
        }
    };
    // The columns go out in parts of about equal entries (run_units()).
    // With the block's rows shared, several a thread, so that a thread
    // done early takes over a slower one's last parts. Otherwise one a
    // thread, as a further part would lay out every tile again; their
    // shares of the entries then follow the threads' speeds (x.shares).
    const int nt = threads_for(threads, work, p);
    const uword parts = shared ? std::min<uword>(p, 8 * static_cast<uword>(nt)) : static_cast<uword>(nt);
    const bool adapt = !shared && parts > 1 && parts <= thread_shares::most;
    double share[thread_shares::most], took[thread_shares::most] = {};
    uword bound[thread_shares::most + 1] = {};
    if (adapt) {
        // the shares as they are now, the same for every part
        const bool known = x.shares.parts == parts;
        double before = 0.0;
        for (uword u = 0; u < parts; ++u) {
            share[u] = known ? x.shares.share[u] : 1.0 / parts;
            bound[u] = column_at(x, before);
            before += share[u];
        }
        bound[parts] = p;
    }
    // each thread's sums for a group of columns and its tile of rows, side
    // by side, written by that thread before it reads them
    const std::size_t sums_size = static_cast<std::size_t>(std::min(group_cols, p)) * k;
    const std::size_t own_size = shared ? 0 : static_cast<std::size_t>(x.tile) * k;
    big_vector<double> scratch = make_unfilled_vector<double>(
        static_cast<std::size_t>(std::max(nt, 1)) * (sums_size + own_size), "the threads' sums");
    auto part_product = [&](int t, std::uint64_t part) {
        const double t0 = adapt ? seconds_now() : 0.0;
        const uword first = adapt ? bound[part] : column_at(x, static_cast<double>(part) / parts);
        const uword last = adapt ? bound[part + 1] : column_at(x, static_cast<double>(part + 1) / parts);
        double* sums = scratch.data() + static_cast<std::size_t>(t) * (sums_size + own_size);
        columns(first, last, sums, sums + sums_size);
        if (adapt) took[part] = seconds_now() - t0;
    };
    run_units(nt, parts, part_product);
    if (adapt) follow_speeds(share, took, parts, x.shares);
}

void dense_crossprod(const double* x, uword n, uword p, const double* c, const double* y, uword k, double* out,
                     int threads) {
    if (k == 0) return;
    const int nt = threads_for(threads, static_cast<std::size_t>(n) * p * k, p);
    auto centre = [c](uword j) { return c != nullptr ? c[j] : 0.0; };
    if (k == 1) {
        run_split(nt, [&](int t, int n_t) {
            const uword first = even_split(p, t, n_t), end = even_split(p, t + 1, n_t);
            uword j = first;
            // Four columns at a time, each summed in increasing row order.
            for (; j + 4 <= end; j += 4) {
                const double* x0 = x + static_cast<std::size_t>(j) * n;
                const double *x1 = x0 + n, *x2 = x1 + n, *x3 = x2 + n;
                const double c0 = centre(j), c1 = centre(j + 1), c2 = centre(j + 2), c3 = centre(j + 3);
                double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
                for (uword i = 0; i < n; ++i) {
                    const double yi = y[i];
                    a0 += (x0[i] - c0) * yi;
                    a1 += (x1[i] - c1) * yi;
                    a2 += (x2[i] - c2) * yi;
                    a3 += (x3[i] - c3) * yi;
                }
                out[j] = a0;
                out[j + 1] = a1;
                out[j + 2] = a2;
                out[j + 3] = a3;
            }
            for (; j < end; ++j) {
                const double* xj = x + static_cast<std::size_t>(j) * n;
                const double cj = centre(j);
                double a = 0.0;
                for (uword i = 0; i < n; ++i) a += (xj[i] - cj) * y[i];
                out[j] = a;
            }
        });
        return;
    }
    const block yb = column_major_block(y, n);
    run_split(nt, [&](int t, int n_t) {
        std::vector<double> acc = make_vector<double>(k, "a thread's sums");
        const uword end = even_split(p, t + 1, n_t);
        for (uword j = even_split(p, t, n_t); j < end; ++j) {
            std::fill(acc.begin(), acc.end(), 0.0);
            column_block([](uword e) { return e; }, x + static_cast<std::size_t>(j) * n, centre(j), n, yb, k,
                         acc.data());
            for (uword l = 0; l < k; ++l) out[j + static_cast<std::size_t>(l) * p] = acc[l];
        }
    });
}

void dense_product(const double* x, uword n, uword p, const double* c, const double* w, uword k, double* out,
                   int threads) {
    if (k == 0) return;
    const int nt = threads_for(threads, static_cast<std::size_t>(n) * p * k, n);
    run_split(nt, [&](int t, int n_t) {
        const uword r0 = even_split(n, t, n_t), r1 = even_split(n, t + 1, n_t);
        zero_rows(out, n, k, r0, r1);
        for (uword j = 0; j < p; ++j) {
            const double* xj = x + static_cast<std::size_t>(j) * n;
            const double cj = c != nullptr ? c[j] : 0.0;
            for (uword l = 0; l < k; ++l) {
                const double wjl = w[j + static_cast<std::size_t>(l) * p];
                double* ol = out + static_cast<std::size_t>(l) * n;
                for (uword i = r0; i < r1; ++i) ol[i] += (xj[i] - cj) * wjl;
            }
        }
    });
}

tile_index make_tile_index(const csc_view& x, uword k) {
    tile_index ti;
    if (k <= 1 || x.n_rows == 0) return ti;
    const uword step = tile_rows(k);
    const std::uint64_t tiles = (static_cast<std::uint64_t>(x.n_rows) + step - 1) / step;
    const std::uint64_t size = (tiles + 1) * x.n_cols;
    if (size > tile_index_cap(x.n_nonzero)) return ti;
    ti.at = make_vector<uword>(static_cast<std::size_t>(size), "the row tiles' index");
    for (uword j = 0; j < x.n_cols; ++j) {
        uword e = x.col_ptrs[j];
        const uword end = x.col_ptrs[j + 1];
        for (std::uint64_t t = 0; t <= tiles; ++t) {
            const std::uint64_t r = t * step;
            while (e < end && x.row_indices[e] < r) ++e;
            ti.at[static_cast<std::size_t>(t * x.n_cols + j)] = e;
        }
    }
    ti.step = step;
    return ti;
}


void scaled_crossprod(const operand& x, const double* s, const double* c, const double* y, uword k,
                      double* out, int threads) {
    const uword n = x.n_rows, p = x.n_cols;
    if (k == 0) return;
    if (x.compact) {
        counts_crossprod(x.counts, y, k, out, threads);
    } else if (x.sparse) {
        if (x.by_columns != nullptr && k >= group) {
            tiled_crossprod(*x.by_columns, y, k, out, threads);
        } else {
            csc_crossprod(x.csc, true, y, k, out, threads, x.tiles);
        }
    } else {
        dense_crossprod(x.dense, n, p, c, y, k, out, threads);
    }
    // a dense x was centred as it was read
    finish_crossprod(out, p, k, n, s, x.sparse ? c : nullptr, y, threads);
}


void scaled_product(const operand& x, const double* s, const double* c, const double* v, uword k,
                    double* out, int threads) {
    if (k == 0) return;
    scaled_product_by(x, s, c, v, k, out, threads, [&](const double* w, double* o) {
        if (x.compact) {
            counts_product(x.counts, w, k, o, threads);
        } else if (x.sparse) {
            if (x.by_rows != nullptr && k >= group) {
                tiled_crossprod(*x.by_rows, w, k, o, threads);
            } else {
                csc_product(x.csc, w, k, o, threads, x.tiles);
            }
        } else {
            dense_product(x.dense, x.n_rows, x.n_cols, c, w, k, o, threads);
        }
    });
}



// ---- Dense panels ----
// Dense panels of the scaled matrix A = scale(x, c, 1 / s): a few rows or
// columns at a time, for a solver that decomposes a narrow A whole without
// ever holding all of it.

void scaled_rows(const operand& x, const double* s, const double* c, uword first, uword count, double* out) {
    const uword p = x.n_cols;
    const std::size_t ld = count;
    for (uword j = 0; j < p; ++j) {
        const double cj = c != nullptr ? c[j] : 0.0;
        const double sj = s != nullptr ? s[j] : 1.0;
        double* col = out + static_cast<std::size_t>(j) * ld;
        if (!x.sparse) {
            const double* from = x.dense + static_cast<std::size_t>(j) * x.n_rows + first;
            for (uword i = 0; i < count; ++i) col[i] = centred_entry(from[i], cj, sj);
            continue;
        }
        std::fill(col, col + count, centred_entry(0.0, cj, sj));
        const csc_view& m = x.csc;
        const uword end = m.col_ptrs[j + 1];
        for (uword e = first_row_at(m, j, m.col_ptrs[j], first); e < end && m.row_indices[e] < first + count; ++e) {
            col[m.row_indices[e] - first] = centred_entry(m.values[e], cj, sj);
        }
    }
}

void scaled_columns_t(const operand& x, const double* s, const double* c, uword first, uword count, double* out) {
    const uword n = x.n_rows;
    const std::size_t ld = count;
    for (uword l = 0; l < count; ++l) {
        const uword j = first + l;
        const double cj = c != nullptr ? c[j] : 0.0;
        const double sj = s != nullptr ? s[j] : 1.0;
        if (!x.sparse) {
            const double* from = x.dense + static_cast<std::size_t>(j) * n;
            for (uword i = 0; i < n; ++i) out[l + i * ld] = centred_entry(from[i], cj, sj);
            continue;
        }
        const double absent = centred_entry(0.0, cj, sj);
        for (uword i = 0; i < n; ++i) out[l + i * ld] = absent;
        const csc_view& m = x.csc;
        for (uword e = m.col_ptrs[j]; e < m.col_ptrs[j + 1]; ++e) {
            out[l + static_cast<std::size_t>(m.row_indices[e]) * ld] = centred_entry(m.values[e], cj, sj);
        }
    }
}

// ---- Non-finite vectors ----
// The operator's products when a vector holds an infinity or NaN, or a
// column's scale is 0. For a sparse x the expansion t(x) y - c sum(y)
// would meet Inf - Inf where the explicit product (x - c) * y meets a
// non-zero (or a zero) entry times Inf: the product is run on the finite
// part, and the other terms are added as (x - c) * y, one by one, so that
// infinities and NaN land where base R puts them. A dense x is centred as
// it is read and needs none of this.

namespace {

bool all_finite(const double* v, std::size_t n) {
    // v * 0 is 0 for a finite v and NaN for any other; four sums, so that
    // the additions need not wait for each other
    double sum[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (int l = 0; l < 4; ++l) sum[l] += v[i + l] * 0.0;
    }
    for (; i < n; ++i) sum[0] += v[i] * 0.0;
    return sum[0] + sum[1] + sum[2] + sum[3] == 0.0;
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
    if (x.compact) {
        on_double_copy(x, [&](const operand& m) { scaled_crossprod_any(m, s, c, y, k, out, threads); });
        return;
    }
    std::vector<double> finite = make_vector<double>(len, "the finite part of y");
    for (std::size_t e = 0; e < len; ++e) finite[e] = std::isfinite(y[e]) ? y[e] : 0.0;
    scaled_crossprod(x, s, c, finite.data(), k, out, threads);
    // 1 where y is +Inf, 2 where it is -Inf
    std::vector<double> mark = make_vector<double>(n, "the rows where y is infinite");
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
                const double at = mark[m.row_indices[e]];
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
    if (x.compact) {
        on_double_copy(x, [&](const operand& m) { scaled_product_any(m, s, c, v, k, out, threads); });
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
