// The Gram products of the Lanczos solver: t(A) (A v) or A (t(A) v) with
// one vector, the columns of x v added in a fixed number of groups.
#include "no_contract.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel_parts.h"
#include "kernels.h"
#include "memory.h"
#include "parallel.h"

namespace quorvend {

namespace {

// Column groups for the A w half of a Gram product: 2 from 32 stored
// entries per row, 4 from 256, 8 from 2048. Below that the groups' own
// vectors (n values each, filled, then added) cost more than sharing every
// column between threads by rows; one group means that split.
uword gram_groups(const csc_view& x) {
    if (x.n_rows == 0) return 1;
    const std::uint64_t per_row = static_cast<std::uint64_t>(x.n_nonzero) / x.n_rows;
    return per_row >= 2048 ? 8 : per_row >= 256 ? 4 : per_row >= 32 ? 2 : 1;
}

// x w for one vector, the columns in `groups` groups split by stored
// entries: group 0 adds into out, group g > 0 into parts + (g - 1) n, each
// in increasing column order; then out[i] += parts[i], group by group.
// weight_of(j) gives w[j]; a thread calls it once for each of its columns,
// in order, just before that column's scatter.
template <class WeightOf>
void grouped_product(const csc_view& x, WeightOf weight_of, uword groups, double* parts, double* out,
                     int threads) {
    const uword n = x.n_rows;
    const int nt = threads_for(threads, x.n_nonzero, groups);
    run_split(nt, [&](int t, int n_t) {
        for (uword g = static_cast<uword>(t); g < groups; g += static_cast<uword>(n_t)) {
            double* o = g == 0 ? out : parts + static_cast<std::size_t>(g - 1) * n;
            std::fill(o, o + n, 0.0);
            const uword end = entry_split(x, static_cast<int>(g) + 1, static_cast<int>(groups));
            for (uword j = entry_split(x, static_cast<int>(g), static_cast<int>(groups)); j < end; ++j) {
                scatter_column(x, j, weight_of(j), o);
            }
        }
    });
    run_split(threads_for(threads, static_cast<std::size_t>(n) * groups, n), [&](int t, int n_t) {
        const uword end = even_split(n, t + 1, n_t);
        for (uword i = even_split(n, t, n_t); i < end; ++i) {
            double a = out[i];
            for (uword g = 1; g < groups; ++g) a += parts[static_cast<std::size_t>(g - 1) * n + i];
            out[i] = a;
        }
    });
}

// out = A (t(A) v) for a sparse x with fewer rows than columns, in one pass
// over the entries: each column's value of t(A) v is summed, scaled and at
// once scattered into its group's vector. The operations and their order
// are those of scaled_crossprod() followed by the grouped product of
// scaled_gram(), so the bits are too. w (p values) receives W = diag(s)
// t(A) v.
void wide_gram(const csc_view& x, const double* s, const double* c, const double* v, uword groups, double* parts,
               double* w, double* out, int threads) {
    const uword n = x.n_rows, p = x.n_cols;
    const double sum_v = c != nullptr ? sum_two(v, n) : 0.0;
    grouped_product(
        x,
        [&](uword j) {
            const double a = column_dot(x, x.col_ptrs[j], x.col_ptrs[j + 1], v, 0.0);
            double t = a;
            if (c != nullptr) {
                t = centred_cross(a, s != nullptr ? s[j] : 1.0, c[j], sum_v);
            } else if (s != nullptr) {
                t = a * s[j];
            }
            w[j] = s != nullptr ? s[j] * t : t;
            return w[j];
        },
        groups, parts, out, threads);
    if (c != nullptr) finish_product(out, n, 1, c, w, p, threads);
}

// Scratch space of n values, kept from call to call.
void ensure(std::vector<double>& v, std::size_t n) {
    if (v.size() != n) fill_vector<double>(v, n, "the solver's work space");
}

}  // namespace

void scaled_gram(const operand& x, const double* s, const double* c, const double* v, double* out,
                 gram_space& space, int threads) {
    const uword n = x.n_rows, p = x.n_cols;
    const uword groups = x.sparse ? gram_groups(x.csc) : 1;
    ensure(space.parts, static_cast<std::size_t>(groups - 1) * n);
    auto product = [&](const double* from, double* to) {
        scaled_product_by(x, s, c, from, 1, to, threads, [&](const double* w, double* o) {
            if (groups > 1) {
                grouped_product(x.csc, [w](uword j) { return w[j]; }, groups, space.parts.data(), o, threads);
            } else if (x.sparse) {
                csc_product(x.csc, w, 1, o, threads);
            } else {
                dense_product(x.dense, n, p, c, w, 1, o, threads);
            }
        });
    };
    if (n >= p) {
        ensure(space.inner, n);
        product(v, space.inner.data());
        scaled_crossprod(x, s, c, space.inner.data(), 1, out, threads);
    } else if (groups > 1) {
        ensure(space.inner, p);
        wide_gram(x.csc, s, c, v, groups, space.parts.data(), space.inner.data(), out, threads);
    } else {
        ensure(space.inner, p);
        scaled_crossprod(x, s, c, v, 1, space.inner.data(), threads);
        product(space.inner.data(), out);
    }
}

}  // namespace quorvend
