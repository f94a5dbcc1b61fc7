// Pairs of doubles in one vector register, for the loops of the kernels
// and of the solver's basis arithmetic. Each lane is rounded as the scalar
// operation would be, so the bits never depend on whether SSE2 is there.
#ifndef QUORVEND_PAIRS_H
#define QUORVEND_PAIRS_H

#include <cstddef>

// QUORVEND_SCALAR_PAIRS builds the two-scalar form on x86-64 as well: the
// code an ARM machine compiles, for measuring it here (bench/builds.R).
#if defined(__SSE2__) && !defined(QUORVEND_SCALAR_PAIRS)
#define QUORVEND_SSE2_PAIRS
#include <emmintrin.h>
#endif

// Loops over the K vectors of a group are unrolled whole, so that their
// sums stay in registers (GCC at -O2 otherwise keeps them in memory, and
// every entry then waits for a store and a load).
#if defined(__GNUC__) && !defined(__clang__)
#define QUORVEND_PRAGMA(x) _Pragma(#x)
#define QUORVEND_UNROLL QUORVEND_PRAGMA(GCC unroll 8)
#elif defined(__clang__)
#define QUORVEND_UNROLL _Pragma("unroll")
#else
#define QUORVEND_UNROLL
#endif

namespace quorvend {

// Two doubles handled as one: a vector register where SSE2 is there (every
// x86-64), two scalars otherwise.
#if defined(QUORVEND_SSE2_PAIRS)
struct pair_d {
    __m128d v;
};
inline pair_d load2(const double* p) { return pair_d{_mm_loadu_pd(p)}; }
inline void store2(double* p, pair_d a) { _mm_storeu_pd(p, a.v); }
// a + y * x, each operation rounded on its own
inline pair_d add_scaled(pair_d a, pair_d y, double x) { return pair_d{_mm_add_pd(a.v, _mm_mul_pd(y.v, _mm_set1_pd(x)))}; }
// a + x * y, lane by lane
inline pair_d add_product(pair_d a, pair_d x, pair_d y) { return pair_d{_mm_add_pd(a.v, _mm_mul_pd(x.v, y.v))}; }
inline pair_d zero2() { return pair_d{_mm_setzero_pd()}; }
inline double first(pair_d a) { return _mm_cvtsd_f64(a.v); }
inline double second(pair_d a) { return _mm_cvtsd_f64(_mm_unpackhi_pd(a.v, a.v)); }
#else
struct pair_d {
    double v0, v1;
};
inline pair_d load2(const double* p) { return pair_d{p[0], p[1]}; }
inline void store2(double* p, pair_d a) {
    p[0] = a.v0;
    p[1] = a.v1;
}
inline pair_d add_scaled(pair_d a, pair_d y, double x) { return pair_d{a.v0 + y.v0 * x, a.v1 + y.v1 * x}; }
inline pair_d add_product(pair_d a, pair_d x, pair_d y) { return pair_d{a.v0 + x.v0 * y.v0, a.v1 + x.v1 * y.v1}; }
inline pair_d zero2() { return pair_d{0.0, 0.0}; }
inline double first(pair_d a) { return a.v0; }
inline double second(pair_d a) { return a.v1; }
#endif

// The sums of K vectors in registers: K / 2 pairs, and one more scalar when
// K is odd.
template <int K>
struct sums {
    static constexpr int pairs = K / 2;
    pair_d p[pairs > 0 ? pairs : 1];
    double last;
    void load(const double* from) {
        QUORVEND_UNROLL
        for (int i = 0; i < pairs; ++i) p[i] = load2(from + 2 * i);
        if (K % 2) last = from[K - 1];
    }
    void store(double* to) const {
        QUORVEND_UNROLL
        for (int i = 0; i < pairs; ++i) store2(to + 2 * i, p[i]);
        if (K % 2) to[K - 1] = last;
    }
    // this[l] += y[l] * x for l < K
    void add(const double* y, double x) {
        QUORVEND_UNROLL
        for (int i = 0; i < pairs; ++i) p[i] = add_scaled(p[i], load2(y + 2 * i), x);
        if (K % 2) last += y[K - 1] * x;
    }
    // this[l] += y[l] * x for l < K, y held in registers too
    void add(const sums& y, double x) {
        QUORVEND_UNROLL
        for (int i = 0; i < pairs; ++i) p[i] = add_scaled(p[i], y.p[i], x);
        if (K % 2) last += y.last * x;
    }
};

}  // namespace quorvend

#endif
