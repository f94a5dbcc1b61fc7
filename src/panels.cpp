// Dense panels of the scaled matrix A = scale(x, c, 1 / s): a few rows or
// columns at a time, for a solver that decomposes a narrow A whole without
// ever holding all of it.
#include "no_contract.h"

#include <algorithm>
#include <cstddef>

#include "centring.h"
#include "kernel_parts.h"
#include "kernels.h"

namespace quorvend {

// Writes chosen rows, or chosen columns turned into rows, of the centred and scaled matrix into a
// dense column-major panel with count rows. Both functions treat a null c as 0 and a null s as 1,
// and pass every value through centred_entry(). For a sparse x they first fill in what an absent
// entry becomes, then overwrite the stored ones, so the fill has to come first.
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
        // An absent entry is rarely 0 once centred: with cj = 2 and sj = 0.5 it is -1.
        std::fill(col, col + count, centred_entry(0.0, cj, sj));
        const csc_view& m = x.csc;
        const uword end = m.col_ptrs[j + 1];
        // Relies on rows increasing within the column. For first = 4, count = 3 and stored rows 1,
        // 5, 9, it starts at 5, writes col[1] and stops at 9.
        for (uword e = first_row_at(m, j, m.col_ptrs[j], first); e < end && m.row_indices[e] < first + count; ++e) {
            col[m.row_indices[e] - first] = centred_entry(m.values[e], cj, sj);
        }
    }
}

// Column first + l of the matrix becomes row l of out, so neighbouring rows of x lie count apart.
// Whole columns are read, so no search for a first row is needed.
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

}  // namespace quorvend
