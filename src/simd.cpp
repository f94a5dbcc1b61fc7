/*
 * Fills the table through which callers reach the AVX2 kernels, or leaves its entries null.
 * chosen_paths runs during static initialisation and hands out the addresses of the kernels, which
 * are local to this file, so its processor check stands before each use of them. The sparse
 * kernels share one pairing loop, while the dense ones work on plain columns. Loads and stores are
 * unaligned, and where a kernel multiplies and adds, the two round separately, in scalar order, so
 * a lane gets the bits a scalar loop would.
 */
#include "no_contract.h"

#include "simd.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#if defined(__GNUC__) && defined(__x86_64__)
#define QUORVEND_AVX2 1
#include <immintrin.h>

#include "tiled.h"
#endif

namespace quorvend {

#ifdef QUORVEND_AVX2
namespace {

// Four doubles a register, chosen at run time (the package is built for
// the x86-64 baseline, and a -march=native build keeps these too). Index
// and Value: x's row indices and values, or a tiled copy's rows within a
// tile and its values, in any of the types it holds them in.
template <class Index, class Value>
__attribute__((target("avx2"), always_inline)) inline void pair_avx2(const Index* ra, const Value* va, uword len_a,
                                                                     const Index* rb, const Value* vb, uword len_b,
                                                                     const double* base, std::size_t step,
                                                                     double* acc_a, double* acc_b) {
    // The sums continue from what the accumulators already hold and are written back only at the
    // end. acc_a and acc_b must therefore be separate runs of 8 doubles: if they overlapped, the
    // later store would wipe out the earlier one.
    __m256d a0 = _mm256_loadu_pd(acc_a), a1 = _mm256_loadu_pd(acc_a + 4);
    __m256d c0 = _mm256_loadu_pd(acc_b), c1 = _mm256_loadu_pd(acc_b + 4);
    const uword both = std::min(len_a, len_b);
    // Entry e of one run is paired with entry e of the other merely to keep two independent sums
    // busy; their rows need not match. With len_a = 5 and len_b = 3, this loop does e = 0 to 2 and
    // the next one a's entries 3 and 4.
    for (uword e = 0; e < both; ++e) {
        const double* ya = base + static_cast<std::size_t>(ra[e]) * step;
        const double* yb = base + static_cast<std::size_t>(rb[e]) * step;
        // Values held as 16-bit integers or floats widen to double exactly, so a tiled copy gives
        // the same products as the doubles it stands for.
        const __m256d xa = _mm256_set1_pd(va[e]), xb = _mm256_set1_pd(vb[e]);
        a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(ya), xa));
        a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(ya + 4), xa));
        c0 = _mm256_add_pd(c0, _mm256_mul_pd(_mm256_loadu_pd(yb), xb));
        c1 = _mm256_add_pd(c1, _mm256_mul_pd(_mm256_loadu_pd(yb + 4), xb));
    }
    for (uword e = both; e < len_a; ++e) {
        const double* ya = base + static_cast<std::size_t>(ra[e]) * step;
        const __m256d xa = _mm256_set1_pd(va[e]);
        a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(ya), xa));
        a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(ya + 4), xa));
    }
    // At most one of the two tail loops runs, since both equals the shorter length.
    for (uword e = both; e < len_b; ++e) {
        const double* yb = base + static_cast<std::size_t>(rb[e]) * step;
        const __m256d xb = _mm256_set1_pd(vb[e]);
        c0 = _mm256_add_pd(c0, _mm256_mul_pd(_mm256_loadu_pd(yb), xb));
        c1 = _mm256_add_pd(c1, _mm256_mul_pd(_mm256_loadu_pd(yb + 4), xb));
    }
    _mm256_storeu_pd(acc_a, a0);
    _mm256_storeu_pd(acc_a + 4, a1);
    _mm256_storeu_pd(acc_b, c0);
    _mm256_storeu_pd(acc_b + 4, c1);
}

// The pair kernel for x's own columns.
__attribute__((target("avx2"))) void column_pair_avx2(const uword* ra, const double* va, uword len_a,
                                                      const uword* rb, const double* vb, uword len_b,
                                                      const double* base, std::size_t step, double* acc_a,
                                                      double* acc_b) {
    // This wrapper needs the avx2 target as well: GCC will not inline an always_inline function
    // into a caller that lacks its instruction set.
    pair_avx2(ra, va, len_a, rb, vb, len_b, base, step, acc_a, acc_b);
}

// A tiled panel's columns two at a time (an odd last one beside an empty
// run), in one call per panel and tile.
template <class Value>
__attribute__((target("avx2"))) void panel_avx2(const uword* start, uword width, const std::uint16_t* rows,
                                                const Value* vals, const double* base, std::size_t step,
                                                double* acc) {
    // Takes the sums of the empty run when width is odd. pair_avx2 loads and stores 8 doubles at
    // acc_b even for a run of length 0, so it needs real memory there. With width 5, the pass at c
    // = 4 uses it.
    double spare[8] = {};
    for (uword c = 0; c < width; c += 2) {
        const run_pair r = runs_at(start, width, c);
        pair_avx2(rows + r.a, vals + r.a, r.len_a, rows + r.b, vals + r.b, r.len_b, base, step, acc + c * step,
                  r.two ? acc + (c + 1) * step : spare);
    }
}

// out row += w * value for the entries of one column's run, 8 vectors.
__attribute__((target("avx2"))) void scatter_avx2(const uword* rows, const double* v, uword len, const double* w8,
                                                  double* base, std::size_t step) {
    const __m256d w0 = _mm256_loadu_pd(w8), w1 = _mm256_loadu_pd(w8 + 4);
    for (uword e = 0; e < len; ++e) {
        double* o = base + static_cast<std::size_t>(rows[e]) * step;
        const __m256d x = _mm256_set1_pd(v[e]);
        // Each entry loads, adds and stores its row before the next begins, so a row that occurs
        // twice in the run collects both contributions.
        _mm256_storeu_pd(o, _mm256_add_pd(_mm256_loadu_pd(o), _mm256_mul_pd(w0, x)));
        _mm256_storeu_pd(o + 4, _mm256_add_pd(_mm256_loadu_pd(o + 4), _mm256_mul_pd(w1, x)));
    }
}

// Keeps each of the four dot products as four partial sums and leaves adding them up, and the last
// n mod 4 elements, to the caller. For n = 10 it returns 8, with elements 8 and 9 still to be
// done; for n below 4 it returns 0 and zero lanes.
__attribute__((target("avx2"))) std::size_t dot2x2_avx2(const double* a0, const double* a1, const double* b0,
                                                        const double* b1, std::size_t n, double* lanes) {
    __m256d s00 = _mm256_setzero_pd(), s10 = s00, s01 = s00, s11 = s00;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d x0 = _mm256_loadu_pd(a0 + i), x1 = _mm256_loadu_pd(a1 + i);
        const __m256d y0 = _mm256_loadu_pd(b0 + i), y1 = _mm256_loadu_pd(b1 + i);
        s00 = _mm256_add_pd(s00, _mm256_mul_pd(x0, y0));
        s10 = _mm256_add_pd(s10, _mm256_mul_pd(x1, y0));
        s01 = _mm256_add_pd(s01, _mm256_mul_pd(x0, y1));
        s11 = _mm256_add_pd(s11, _mm256_mul_pd(x1, y1));
    }
    // The lanes are overwritten, not added to. The order is a0 b0, a1 b0, a0 b1, a1 b1, four
    // doubles each, so a1 varies before b1.
    _mm256_storeu_pd(lanes, s00);
    _mm256_storeu_pd(lanes + 4, s10);
    _mm256_storeu_pd(lanes + 8, s01);
    _mm256_storeu_pd(lanes + 12, s11);
    return i;
}

// Takes columns four at a time to load and store y once per four terms. With m = 6, columns 0 to 3
// share a sweep, then 4 and 5 go singly. Rows do not affect one another, so cutting [r0, r1) into
// pieces does not change the result.
__attribute__((target("avx2"))) void add_columns_avx2(double* y, const double* const* x, const double* a,
                                                      std::size_t m, std::size_t r0, std::size_t r1) {
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4) {
        const double *x0 = x[i], *x1 = x[i + 1], *x2 = x[i + 2], *x3 = x[i + 3];
        const double a0 = a[i], a1 = a[i + 1], a2 = a[i + 2], a3 = a[i + 3];
        const __m256d b0 = _mm256_set1_pd(a0), b1 = _mm256_set1_pd(a1), b2 = _mm256_set1_pd(a2),
                      b3 = _mm256_set1_pd(a3);
        std::size_t r = r0;
        for (; r + 4 <= r1; r += 4) {
            __m256d v = _mm256_loadu_pd(y + r);
            // The terms must be added to v one by one in column order; summing the four products
            // first would round differently from the portable code.
            v = _mm256_add_pd(v, _mm256_mul_pd(_mm256_loadu_pd(x0 + r), b0));
            v = _mm256_add_pd(v, _mm256_mul_pd(_mm256_loadu_pd(x1 + r), b1));
            v = _mm256_add_pd(v, _mm256_mul_pd(_mm256_loadu_pd(x2 + r), b2));
            v = _mm256_add_pd(v, _mm256_mul_pd(_mm256_loadu_pd(x3 + r), b3));
            _mm256_storeu_pd(y + r, v);
        }
        // The brackets spell out the same order as the vector loop, so a row gets the same bits
        // whichever loop reaches it. With r0 = 0 and r1 = 10, rows 8 and 9 come here.
        for (; r < r1; ++r) y[r] = (((y[r] + x0[r] * a0) + x1[r] * a1) + x2[r] * a2) + x3[r] * a3;
    }
    for (; i < m; ++i) {
        const double* xi = x[i];
        const double ai = a[i];
        const __m256d bi = _mm256_set1_pd(ai);
        std::size_t r = r0;
        for (; r + 4 <= r1; r += 4) {
            _mm256_storeu_pd(y + r, _mm256_add_pd(_mm256_loadu_pd(y + r), _mm256_mul_pd(_mm256_loadu_pd(xi + r), bi)));
        }
        for (; r < r1; ++r) y[r] = y[r] + xi[r] * ai;
    }
}

// Divides in every lane instead of multiplying by 1 / d, which would round twice and could differ
// from the scalar quotient in the last bit.
__attribute__((target("avx2"))) void divide_avx2(double* y, std::size_t r0, std::size_t r1, double d) {
    const __m256d dd = _mm256_set1_pd(d);
    std::size_t r = r0;
    for (; r + 4 <= r1; r += 4) _mm256_storeu_pd(y + r, _mm256_div_pd(_mm256_loadu_pd(y + r), dd));
    for (; r < r1; ++r) y[r] /= d;
}

// The environment's QUORVEND_PORTABLE_KERNELS: "" where unset.
std::string portable_kernels() {
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    const char* v = std::getenv("QUORVEND_PORTABLE_KERNELS");
    return v == nullptr ? std::string() : std::string(v);
}

// __builtin_cpu_init() first: this runs as the library is loaded, which
// may be before libgcc's own constructor has.
bool cpu_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

simd_paths chosen_paths() {
    simd_paths p;
    const std::string portable = portable_kernels();
    // The table is filled whole or not at all. The comparison is exact, so "AVX2" in capitals also
    // selects the portable code, and "avx2" cannot force these paths on a processor without them.
    if (!(portable.empty() || portable == "avx2") || !cpu_avx2()) return p;
    p.column_pair8 = column_pair_avx2;
    p.panel8_words = panel_avx2<std::uint16_t>;
    p.panel8_floats = panel_avx2<float>;
    p.panel8_doubles = panel_avx2<double>;
    p.scatter8 = scatter_avx2;
    p.dot2x2_lanes = dot2x2_avx2;
    p.add_columns = add_columns_avx2;
    p.divide = divide_avx2;
    return p;
}

}  // namespace

// Initialised at run time, so static initialisers elsewhere that run earlier see the zeroed table,
// whose null entries mean portable code.
extern const simd_paths simd = chosen_paths();
#else
extern const simd_paths simd = simd_paths();
#endif

}  // namespace quorvend
