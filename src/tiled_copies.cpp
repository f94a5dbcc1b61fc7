// The block solver's tiled copies of a sparse matrix (tiled_matrix, in
// tiled.h): of x itself, for its products t(x) U, built from x, and of its
// rows, for x V, built from the first. Both are built in two passes: the
// length of every run, then the runs themselves.
#include "no_contract.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
// hold 64 entries on average, as long as a tile of 8 vectors (4096 rows)
// stays within the cache budget (memory.h), and beyond that while they
// hold fewer than 16, up to 65536 rows (the most that 16 bits count).
uword tile_length(uword n_rows, uword n_cols, double nnz) {
    const double per_cell = nnz / std::max(1.0, static_cast<double>(n_rows) * static_cast<double>(n_cols));
    uword tile = 512;
    // a tile of 8 vectors within the cache budget
    const uword cached = static_cast<uword>(cache_budget_bytes / (8 * sizeof(double)));
    while (tile < n_rows && ((tile < cached && per_cell * tile < 64.0) || (tile < 65536 && per_cell * tile < 16.0))) {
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
    m.start = make_big_vector<uword>(m.segments() + 1 + n_cols + 1, "the tiled copy's offsets");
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
    for (std::size_t q = 1; q <= m.segments(); ++q) m.start[q] += m.start[q - 1];
}

// m.column_end() from m's runs, a panel at a time.
void count_columns(tiled_matrix& m) {
    uword* ends = m.start.data() + m.segments() + 1;  // zero so far
    for (uword j0 = 0; j0 < m.n_cols; j0 += tiled_panel) {
        const uword width = std::min(tiled_panel, m.n_cols - j0);
        for (uword t = 0; t < m.n_tiles; ++t) {
            const uword* runs = m.start.data() + m.segment(t, j0);
            for (uword c = 0; c < width; ++c) ends[j0 + c + 1] += runs[c + 1] - runs[c];
        }
        for (uword c = 0; c < width; ++c) ends[j0 + c + 1] += ends[j0 + c];
    }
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
    return (sizeof(std::uint16_t) + sizeof(double)) * nnz + sizeof(uword) * (segments + n_cols + 2);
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
    count_columns(m);
    return m;
}

uword column_at(const tiled_matrix& x, double share) {
    if (!(share > 0.0)) return 0;
    if (share >= 1.0) return x.n_cols;
    const uword* ends = x.column_end();
    const uword target = static_cast<uword>(share * static_cast<double>(ends[x.n_cols]));
    uword lo = 0, hi = x.n_cols;
    while (lo < hi) {
        const uword mid = lo + (hi - lo) / 2;
        if (ends[mid] < target) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

namespace {

// The bytes of m's values (of the one type that make_tiled() filled).
char* value_bytes(tiled_matrix& m) {
    if (!m.words.empty()) return reinterpret_cast<char*>(m.words.data());
    if (!m.floats.empty()) return reinterpret_cast<char*>(m.floats.data());
    return reinterpret_cast<char*>(m.values.data());
}

tiled_values type_like(const std::uint16_t*) { return tiled_values::words; }
tiled_values type_like(const float*) { return tiled_values::floats; }
tiled_values type_like(const double*) { return tiled_values::doubles; }

}  // namespace

tiled_matrix tile_rows_copy(const tiled_matrix& x, int threads) {
    const uword n = x.n_rows, p = x.n_cols;
    const std::size_t nnz = x.rows.size();
    tiled_values type = tiled_values::doubles;
    const char* from = nullptr;
    std::size_t size = 0;
    x.with_values([&](const auto* v) {
        type = type_like(v);
        from = reinterpret_cast<const char*>(v);
        size = sizeof(*v);
    });
    // x's rows are the copy's columns, and x's columns its rows
    tiled_matrix m = make_tiled(p, n, static_cast<uword>(nnz), type);
    char* to_values = value_bytes(m);
    const int shift = log2_of(m.tile);
    const std::size_t segments = m.segments();
    // x's columns are cut in `parts` ranges by stored entries, and each part
    // holds a piece of every run of the copy, after the pieces of the parts
    // before. The first pass counts each part's pieces, the second writes
    // them. Both go through x's tiles of rows in order, so that the runs
    // being counted or written (those of one tile's rows) stay in cache.
    // The parts go to whichever threads the runtime starts, however many it
    // starts in each pass (run_units()).
    const int parts = threads_for(threads, nnz, p);
    std::vector<big_vector<uword>> next(static_cast<std::size_t>(parts));
    for (auto& v : next) v = make_big_vector<uword>(segments, "the row copy's run positions");
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            // where each part's piece of each run starts
            std::uint64_t at = 0;
            for (std::size_t q = 0; q < segments; ++q) {
                m.start[q] = static_cast<uword>(at);
                for (auto& v : next) {
                    const uword count = v[q];
                    v[q] = static_cast<uword>(at);
                    at += count;
                }
            }
            m.start[segments] = static_cast<uword>(at);
        }
        // one part, as run_units() hands it to whichever thread is free
        auto one_part = [&](int, std::uint64_t unit) {
            const int part = static_cast<int>(unit);
            uword* own = next[static_cast<std::size_t>(part)].data();
            const uword first = column_at(x, static_cast<double>(part) / parts);
            const uword last = column_at(x, static_cast<double>(part + 1) / parts);
            for (uword t = 0; t < x.n_tiles; ++t) {
                const uword row0 = t * x.tile;
                for (uword panel = first / tiled_panel; panel * tiled_panel < last; ++panel) {
                    const uword j0 = panel * tiled_panel;
                    const uword* runs = x.start.data() + x.segment(t, j0);
                    const uword c1 = std::min(tiled_panel, last - j0);
                    for (uword c = first > j0 ? first - j0 : 0; c < c1; ++c) {
                        const uword j = j0 + c, tile = j >> shift;
                        const std::uint16_t col = static_cast<std::uint16_t>(j - (tile << shift));
                        for (uword e = runs[c]; e < runs[c + 1]; ++e) {
                            const std::size_t q = m.segment(tile, row0 + x.rows[e]);
                            if (pass == 0) {
                                ++own[q];
                                continue;
                            }
                            const uword to = own[q]++;
                            m.rows[to] = col;
                            switch (size) {  // the same for every entry
                                case 2: std::memcpy(to_values + 2 * std::size_t(to), from + 2 * std::size_t(e), 2); break;
                                case 4: std::memcpy(to_values + 4 * std::size_t(to), from + 4 * std::size_t(e), 4); break;
                                default: std::memcpy(to_values + 8 * std::size_t(to), from + 8 * std::size_t(e), 8);
                            }
                        }
                    }
                }
            }
        };
        run_units(parts, static_cast<std::uint64_t>(parts), one_part);
    }
    count_columns(m);
    return m;
}

}  // namespace quorvend
