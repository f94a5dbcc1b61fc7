// The block solver's tiled copies of a sparse matrix (tiled_matrix, in
// kernels.h): of x itself, for its products t(x) U, and of its rows, for
// x V. Both are built in two passes over x: the length of every run, then
// the runs themselves, each written by the thread that owns its panel.
#include "no_contract.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernel_parts.h"
#include "kernels.h"
#include "tiled.h"
#include "memory.h"
#include "parallel.h"

namespace quorvend {

namespace {

// Rows per tile. The loop over a column's run pays a mispredicted branch
// or two at its end, which on runs of 20 to 30 entries cost about a fifth
// of the product: tiles grow (by powers of two from 512) until the runs
// hold 64 entries on average, as long as a tile of 8 vectors (4096 rows,
// 256 KiB) stays in the second-level cache, and beyond that while they
// hold fewer than 16, up to 65536 rows (the most that 16 bits count).
uword tile_length(uword n_rows, uword n_cols, double nnz) {
    const double per_cell = nnz / std::max(1.0, static_cast<double>(n_rows) * static_cast<double>(n_cols));
    uword tile = 512;
    while (tile < n_rows && ((tile < 4096 && per_cell * tile < 64.0) || (tile < 65536 && per_cell * tile < 16.0))) {
        tile *= 2;
    }
    return tile;
}

int log2_of(uword tile) {
    int s = 0;
    while ((uword(1) << s) < tile) ++s;
    return s;
}

std::uint64_t tile_count(uword n_rows, uword tile) { return (static_cast<std::uint64_t>(n_rows) + tile - 1) / tile; }

// Whether exact(v) holds for every value in [v, end): without a branch
// on each value, but stopping after the first 1024 that hold one for which
// it does not.
template <class Exact>
bool all_of_values(const double* v, const double* end, Exact exact) {
    while (v < end) {
        const double* stop = end - v > 1024 ? v + 1024 : end;
        bool ok = true;
        for (; v < stop; ++v) ok = ok & exact(*v);
        if (!ok) return false;
    }
    return true;
}

// Whether every value in [v, end) is a whole number from 0 to `top` (-0 is
// not one here).
bool whole_up_to(const double* v, const double* end, double top) {
    return all_of_values(v, end, [top](double a) {
        const double c = a > 0.0 ? (a < top ? a : top) : 0.0;  // NaN to 0
        return (c == a) & !std::signbit(a) & (c == static_cast<double>(static_cast<std::int32_t>(c)));
    });
}

// Whether every value in [v, end) is a single-precision number (a double
// beyond float's range must not be converted at all).
bool single_precision(const double* v, const double* end) {
    return all_of_values(v, end, [](double a) {
        const double c = std::fabs(a) <= std::numeric_limits<float>::max() ? a : 0.0;  // NaN to 0
        return (c == a) & (static_cast<double>(static_cast<float>(c)) == c);
    });
}

// The narrowest type that holds every value in [v, end) exactly.
tiled_values narrowest(const double* v, const double* end) {
    if (whole_up_to(v, end, 65535.0)) return tiled_values::words;
    return single_precision(v, end) ? tiled_values::floats : tiled_values::doubles;
}

// An n_rows x n_cols tiled matrix with room for nnz entries (their values
// of type `type`), its run lengths zero.
tiled_matrix make_tiled(uword n_rows, uword n_cols, uword nnz, tiled_values type) {
    tiled_matrix m;
    m.n_rows = n_rows;
    m.n_cols = n_cols;
    m.tile = tile_length(n_rows, n_cols, nnz);
    m.n_tiles = static_cast<uword>(tile_count(n_rows, m.tile));
    m.start = make_big_vector<uword>(static_cast<std::size_t>(n_cols) * m.n_tiles + 1, "the tiled copy's offsets");
    m.rows = make_unfilled_vector<std::uint16_t>(nnz, "the tiled copy's rows");
    const char* what = "the tiled copy's values";
    switch (type) {
        case tiled_values::words: m.words = make_unfilled_vector<std::uint16_t>(nnz, what); break;
        case tiled_values::floats: m.floats = make_unfilled_vector<float>(nnz, what); break;
        case tiled_values::doubles: m.values = make_unfilled_vector<double>(nnz, what); break;
    }
    return m;
}

// Entry q of the copy is v, which the copy's type holds exactly.
inline void put(tiled_matrix& m, std::size_t q, double v) {
    if (!m.words.empty()) {
        m.words[q] = static_cast<std::uint16_t>(v);
    } else if (!m.floats.empty()) {
        m.floats[q] = static_cast<float>(v);
    } else {
        m.values[q] = v;
    }
}

// start[q + 1] holds run q's length; make start[q] where it starts.
void runs_to_starts(tiled_matrix& m) {
    for (std::size_t q = 1; q < m.start.size(); ++q) m.start[q] += m.start[q - 1];
}

}  // namespace

tiled_values values_type(const csc_view& x, int threads) {
    const int nt = threads_for(threads, x.n_nonzero, x.n_cols);
    std::vector<tiled_values> types(static_cast<std::size_t>(std::max(nt, 1)), tiled_values::words);
    run_split(nt, [&](int t, int n_t) {
        const uword e0 = x.col_ptrs[entry_split(x, t, n_t)], e1 = x.col_ptrs[entry_split(x, t + 1, n_t)];
        types[static_cast<std::size_t>(t)] = narrowest(x.values + e0, x.values + e1);
    });
    return *std::max_element(types.begin(), types.end());
}

double tile_copy_bytes(uword n_rows, uword n_cols, double nnz) {
    const double segments = static_cast<double>(n_cols) * tile_count(n_rows, tile_length(n_rows, n_cols, nnz));
    return (sizeof(std::uint16_t) + sizeof(double)) * nnz + sizeof(uword) * (segments + 1);
}

tiled_matrix tile_copy(const csc_view& x, tiled_values type, int threads) {
    tiled_matrix m = make_tiled(x.n_rows, x.n_cols, x.n_nonzero, type);
    const int shift = log2_of(m.tile);
    const int nt = threads_for(threads, x.n_nonzero, x.n_cols);
    // Threads own ranges of columns. The first pass writes the length of
    // each of a column's runs (one a tile, its rows being sorted), the
    // second the runs themselves.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) runs_to_starts(m);
        run_split(nt, [&](int th, int n_th) {
            const uword last = entry_split(x, th + 1, n_th);
            for (uword j = entry_split(x, th, n_th); j < last; ++j) {
                const uword end = x.col_ptrs[j + 1];
                for (uword e = x.col_ptrs[j]; e < end;) {
                    const uword t = x.row_indices[e] >> shift;
                    const std::uint64_t stop = static_cast<std::uint64_t>(t + 1) << shift;
                    uword f = e + 1;
                    while (f < end && x.row_indices[f] < stop) ++f;
                    const std::size_t q = m.segment(t, j);
                    if (pass == 0) {
                        m.start[q + 1] = f - e;
                    } else {
                        const uword first = t << shift;
                        for (std::size_t to = m.start[q]; e < f; ++e, ++to) {
                            m.rows[to] = static_cast<std::uint16_t>(x.row_indices[e] - first);
                            put(m, to, x.values[e]);
                        }
                    }
                    e = f;
                }
            }
        });
    }
    return m;
}

tiled_matrix tile_rows_copy(const csc_view& x, tiled_values type, int threads) {
    const uword n = x.n_rows, p = x.n_cols;
    // x's rows are the copy's columns, and x's columns its rows
    tiled_matrix m = make_tiled(p, n, x.n_nonzero, type);
    const int shift = log2_of(m.tile);
    const uword panels = (n + tiled_panel - 1) / tiled_panel;
    // Threads own ranges of panels, and so every run of their rows. The
    // first pass counts each run's entries, the second writes them. Each
    // walks its rows in bands, taking every column's entries in the band,
    // so that the part of the copy being written stays in cache: about 64K
    // entries, but as a band visits every column once (about a cache miss
    // each), at least 64 entries a column on average, and at most 8192
    // rows. (A row copy of a wide x, 2000 x 1e5 with 1e7 entries, took 0.25
    // s in bands of 64K entries, 0.075 s so.)
    const std::uint64_t nnz = std::max<uword>(x.n_nonzero, 1);
    const uword band = static_cast<uword>(std::min<std::uint64_t>(
        8192, std::max<std::uint64_t>({64, std::uint64_t(65536) * n / nnz, std::uint64_t(64) * p * n / nnz})));
    const int nt = threads_for(threads, x.n_nonzero, panels);
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) runs_to_starts(m);
        run_split(nt, [&](int th, int n_th) {
            const uword r0 = static_cast<uword>(std::min<std::uint64_t>(n, even_split(panels, th, n_th) * tiled_panel));
            const uword r1 =
                static_cast<uword>(std::min<std::uint64_t>(n, even_split(panels, th + 1, n_th) * tiled_panel));
            if (r0 == r1) return;
            std::vector<uword> pos = make_vector<uword>(p, "a thread's column positions");
            for (uword j = 0; j < p; ++j) pos[j] = first_row_at(x, j, x.col_ptrs[j], r0);
            // where the next entry of each of the thread's runs goes (a
            // panel's runs follow those of the panels before it)
            const std::size_t q0 = static_cast<std::size_t>(r0) * m.n_tiles;
            std::vector<uword> next;
            if (pass == 1) {
                next = make_vector<uword>(static_cast<std::size_t>(r1 - r0) * m.n_tiles, "a thread's run positions");
                std::copy(m.start.begin() + q0, m.start.begin() + q0 + next.size(), next.begin());
            }
            for (uword b0 = r0; b0 < r1;) {
                const uword b1 = r1 - b0 > band ? b0 + band : r1;
                for (uword j = 0; j < p; ++j) {
                    const uword end = x.col_ptrs[j + 1];
                    const uword t = j >> shift;
                    const std::uint16_t col = static_cast<std::uint16_t>(j - (t << shift));
                    uword e = pos[j];
                    for (; e < end && x.row_indices[e] < b1; ++e) {
                        const std::size_t q = m.segment(t, x.row_indices[e]);
                        if (pass == 0) {
                            ++m.start[q + 1];
                        } else {
                            const uword to = next[q - q0]++;
                            m.rows[to] = col;
                            put(m, to, x.values[e]);
                        }
                    }
                    pos[j] = e;
                }
                b0 = b1;
            }
        });
    }
    return m;
}

}  // namespace quorvend
