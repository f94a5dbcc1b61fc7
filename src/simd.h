// The hand-written instruction-set paths (AVX2 on x86-64) of the kernels
// and of the solver's basis arithmetic, and the one table through which
// they are called. The table is settled once, as the library loads, from
// what the processor has; a null entry means the portable code, which
// every path matches bit for bit (each lane rounded as the scalar
// operation would be, no fused multiply-add). Where the environment
// variable QUORVEND_PORTABLE_KERNELS is set to anything but "" or "avx2",
// every entry is null, so that tests can compare the two. What each path
// gains on a whole solve: bench/results/paths.md.
#ifndef QUORVEND_SIMD_H
#define QUORVEND_SIMD_H

#include <cstddef>
#include <cstdint>

#include "csc.h"

namespace quorvend {

// A tiled panel's runs (see tiled.h's run_pair) against 8 vectors of a
// row-major block (row r at base + r * step), added to acc + c * step for
// column c, with values of type V.
template <class V>
using panel8_path = void (*)(const uword* start, uword width, const std::uint16_t* rows, const V* vals,
                             const double* base, std::size_t step, double* acc);

struct simd_paths {
    // Two of x's columns' runs (rows ra, values va; rows rb, values vb)
    // against 8 vectors of a row-major block, added to acc_a and acc_b.
    void (*column_pair8)(const uword* ra, const double* va, uword len_a, const uword* rb, const double* vb,
                         uword len_b, const double* base, std::size_t step, double* acc_a, double* acc_b) = nullptr;
    panel8_path<std::uint16_t> panel8_words = nullptr;
    panel8_path<float> panel8_floats = nullptr;
    panel8_path<double> panel8_doubles = nullptr;
    // out row += w8 * value for one column's run (rows, values v): 8
    // outputs a row, row r at base + r * step.
    void (*scatter8)(const uword* rows, const double* v, uword len, const double* w8, double* base,
                     std::size_t step) = nullptr;
    // The four accumulators (i mod 4) of each of dot(a0, b0), dot(a1, b0),
    // dot(a0, b1), dot(a1, b1) over the first i elements, into lanes[16];
    // gives i, the elements done.
    std::size_t (*dot2x2_lanes)(const double* a0, const double* a1, const double* b0, const double* b1,
                                std::size_t n, double* lanes) = nullptr;
    // y[r] += a[0] x[0][r] + ..., one term after the other, r in [r0, r1).
    void (*add_columns)(double* y, const double* const* x, const double* a, std::size_t m, std::size_t r0,
                        std::size_t r1) = nullptr;
    // y[r] /= d for r in [r0, r1).
    void (*divide)(double* y, std::size_t r0, std::size_t r1, double d) = nullptr;
};

extern const simd_paths simd;

// The panel path for values of type V, or null.
inline panel8_path<std::uint16_t> simd_panel8(const std::uint16_t*) { return simd.panel8_words; }
inline panel8_path<float> simd_panel8(const float*) { return simd.panel8_floats; }
inline panel8_path<double> simd_panel8(const double*) { return simd.panel8_doubles; }

}  // namespace quorvend

#endif
