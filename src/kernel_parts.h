// What the kernel files share and nobody else needs: the split of a
// matrix's columns by stored entries,
// the single-vector column loops, and the scaled product's frame.
#ifndef QUORVEND_KERNEL_PARTS_H
#define QUORVEND_KERNEL_PARTS_H

#include <cstddef>
#include <vector>

#include "centring.h"
#include "memory.h"
#include "operand.h"

#include "csc.h"

namespace quorvend {

// First column of part t of T when the columns are split by stored entries.
uword entry_split(const csc_view& x, int t, int n_threads);

// First entry at or after e in column j whose row is not below r.
uword first_row_at(const csc_view& x, uword j, uword e, uword r);

// acc plus the entries [from, to) of x's storage times y at their rows, in
// storage order: the column loop of a single t(x) y.
double column_dot(const csc_view& x, uword from, uword to, const double* y, double acc);

// out[row] += value * wj over the entries of column j, in storage order.
void scatter_column(const csc_view& x, uword j, double wj, double* out);

// scaled_product(), with the product x W itself left to product(w, out).
// A sparse x is centred afterwards, as x W - 1 (c' W); a dense one is
// centred by product() as it is read.
template <class Product>
void scaled_product_by(const operand& x, const double* s, const double* c, const double* v, uword k, double* out,
                       int threads, Product product) {
    const uword n = x.n_rows, p = x.n_cols;
    std::vector<double> w = make_vector<double>(static_cast<std::size_t>(p) * k, "the scaled vectors");
    std::copy(v, v + w.size(), w.begin());
    if (s != nullptr) {
        for (std::size_t e = 0; e < w.size(); ++e) w[e] = s[e % p] * w[e];
    }
    product(w.data(), out);
    if (c != nullptr && x.sparse) finish_product(out, n, k, c, w.data(), p, threads);
}


}  // namespace quorvend

#endif
