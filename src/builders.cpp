/*
 * Builds sparse matrices in compressed-column form from triplets, row-compressed arrays,
 * permutations, diagonals, or another sparse matrix. The builders share one pattern: find the
 * number of entries, size the output once with reset(), then write row indices, values and column
 * offsets. Where entries do not arrive column by column, per-column counts go one slot to the
 * right in col_ptrs and a running sum makes them offsets. Triplets need check_triplets() first:
 * its answer becomes the `ordered` argument of triplet_build(), which does no range checks of its
 * own.
 */
#include "builders.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quorvend {

namespace {

[[noreturn]] void invalid_index() {
    throw std::logic_error("SpMat::SpMat(): invalid row or column index");
}

// Turns per-column counts in col_ptrs[1..n] into offsets.
void cumulate(csc_matrix& m) {
    // Because column j is counted in slot j + 1, the sum leaves each column's start in slot j:
    // counts 0,2,3 become offsets 0,2,5.
    for (uword j = 0; j < m.n_cols; ++j) m.col_ptrs[j + 1] += m.col_ptrs[j];
}

// After a fill that used col_ptrs[j] as the next free place of column j,
// col_ptrs[j] is the end of column j: shift the offsets back into place.
// This saves a second array of offsets.
void unshift(csc_matrix& m) {
    // Runs from the top down so that each slot is read before it is overwritten: offsets 0,2,5
    // stand at 2,5,5 after the fill and return to 0,2,5.
    for (uword j = m.n_cols; j > 0; --j) m.col_ptrs[j] = m.col_ptrs[j - 1];
    m.col_ptrs[0] = 0;
}

}  // namespace

void check_size_limit(uword n_rows, uword n_cols) {
    // Two dimensions of at most 65535 multiply to less than 2^32, so the product is needed only
    // beyond that. It is taken in double because a 32-bit product could wrap: 65536 x 65535
    // passes, 65536 x 65536 throws.
    if ((n_rows > 0xFFFF || n_cols > 0xFFFF) &&
        static_cast<double>(n_rows) * static_cast<double>(n_cols) > 4294967295.0) {
        throw std::logic_error("SpMat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD");
    }
}

void check_square(uword n_rows, uword n_cols) {
    if (n_rows != n_cols) {
        throw std::logic_error("symmatu()/symmatl(): given matrix must be square sized");
    }
}

// Gives the zero-based position of entry k, or `limit` itself for anything out of range, so
// callers need a single comparison. Integers are taken as zero-based already; only doubles have
// `base` subtracted.
uword positions::at(uword k, uword limit) const {
    if (ints != nullptr) {
        const int v = ints[k];
        return v >= 0 && static_cast<uword>(v) < limit ? static_cast<uword>(v) : limit;
    }
    // Truncation comes before the subtraction: with base 1, 3.9 gives 2, while 0.5 gives -1 and is
    // rejected. NaN fails both comparisons below and so also yields `limit`.
    const double v = std::trunc(dbls[k]) - base;
    return v >= 0.0 && v < static_cast<double>(limit) ? static_cast<uword>(v) : limit;
}

bool check_triplets(const positions& pi, const positions& pj, uword nnz, uword n_rows, uword n_cols) {
    bool ordered = true;
    uword prev_r = 0, prev_c = 0;
    for (uword k = 0; k < nnz; ++k) {
        const uword r = pi.at(k, n_rows);
        const uword c = pj.at(k, n_cols);
        if (r == n_rows || c == n_cols) invalid_index();
        // Order must be strict, so a repeated position also clears the flag: the direct copy in
        // triplet_build() cannot merge duplicates.
        if (k > 0 && (c < prev_c || (c == prev_c && r <= prev_r))) ordered = false;
        prev_r = r;
        prev_c = c;
    }
    return ordered;
}

void triplet_build(const positions& pi, const positions& pj, const double* v, uword nnz, uword n_rows,
                   uword n_cols, bool ordered, csc_matrix& out) {
    // Strictly increasing column-major input has no duplicates and is already in storage order, so
    // entries are copied straight across and only the columns are counted.
    if (ordered) {
        out.reset(n_rows, n_cols, nnz);
        for (uword k = 0; k < nnz; ++k) {
            out.row_indices[k] = pi.at(k, n_rows);
            out.values[k] = v[k];
            ++out.col_ptrs[pj.at(k, n_cols) + 1];
        }
        cumulate(out);
        return;
    }
    // A stable counting sort by column, then a stable sort by row within
    // each column that needs one: column-major order that keeps repeated
    // positions in input order, in memory for the entries and the columns
    // (never for the rows, which may be billions).
    std::vector<uword> order = make_vector<uword>(nnz, "the order of the triplets");
    {
        // Scoped so that this array is released before the output is allocated.
        std::vector<uword> fill = make_vector<uword>(static_cast<size_t>(n_cols) + 1, "the column counts of the triplets");
        for (uword k = 0; k < nnz; ++k) ++fill[pj.at(k, n_cols) + 1];
        for (uword j = 0; j < n_cols; ++j) fill[j + 1] += fill[j];
        // Each column's start advances as its entries are placed. Columns 1,0,1 give starts 0,1
        // and the order 1,0,2, with equal columns still in input order.
        for (uword k = 0; k < nnz; ++k) order[fill[pj.at(k, n_cols)]++] = k;
        // fill[j] is now the end of column j
        auto row_of = [&](uword k) { return pi.at(k, n_rows); };
        uword begin = 0;
        for (uword j = 0; j < n_cols; ++j) {
            const uword end = fill[j];
            bool sorted = true;
            // Equal rows count as sorted, since duplicates are merged later; the scan stops at the
            // first descent.
            for (uword t = begin + 1; t < end && sorted; ++t) sorted = row_of(order[t - 1]) <= row_of(order[t]);
            if (!sorted) {
                std::stable_sort(order.begin() + begin, order.begin() + end,
                                 [&](uword a, uword b) { return row_of(a) < row_of(b); });
            }
            begin = end;
        }
    }
    auto same_position = [&](uword t) {
        return pi.at(order[t], n_rows) == pi.at(order[t - 1], n_rows) &&
               pj.at(order[t], n_cols) == pj.at(order[t - 1], n_cols);
    };
    // Duplicates are adjacent after the sort, so counting changes of position gives the exact
    // output size.
    uword distinct = 0;
    for (uword t = 0; t < nnz; ++t) {
        if (t == 0 || !same_position(t)) ++distinct;
    }
    out.reset(n_rows, n_cols, distinct);
    uword pos = 0;
    for (uword t = 0; t < nnz; ++t) {
        const uword k = order[t];
        if (t > 0 && same_position(t)) {
            // Repeated values are added in input order, which fixes the rounding. A sum of zero
            // still keeps its stored entry.
            out.values[pos - 1] += v[k];
            continue;
        }
        out.row_indices[pos] = pi.at(k, n_rows);
        out.values[pos] = v[k];
        ++pos;
        ++out.col_ptrs[pj.at(k, n_cols) + 1];
    }
    cumulate(out);
}

void transpose_rows(const int* jj, const int* pp, const double* xx, uword nnz, uword n_rows, uword n_cols,
                    csc_matrix& out) {
    out.reset(n_rows, n_cols, nnz);
    // jj holds zero-based columns, and its first nnz entries must be the ones the row ranges in pp
    // cover, or counts and fill disagree.
    for (uword k = 0; k < nnz; ++k) ++out.col_ptrs[jj[k] + 1];
    cumulate(out);
    // Visiting rows in ascending order leaves the row indices of each column ascending without a
    // sort. Repeated positions stay separate entries.
    for (uword r = 0; r < n_rows; ++r) {
        for (int k = pp[r]; k < pp[r + 1]; ++k) {
            const uword dest = out.col_ptrs[jj[k]]++;
            out.row_indices[dest] = r;
            out.values[dest] = xx[k];
        }
    }
    unshift(out);
}

// perm is one-based. Column-wise, column c gets its 1 in row perm[c] - 1; row-wise, row r gets its
// 1 in column perm[r] - 1, so a column may receive several entries or none.
void index_matrix(const int* perm, bool row_wise, uword n_rows, uword n_cols, csc_matrix& out) {
    if (!row_wise) {
        out.reset(n_rows, n_cols, n_cols);
        for (uword c = 0; c < n_cols; ++c) {
            out.col_ptrs[c + 1] = c + 1;
            out.row_indices[c] = static_cast<uword>(perm[c] - 1);
            out.values[c] = 1.0;
        }
        return;
    }
    out.reset(n_rows, n_cols, n_rows);
    // The one-based value already points one slot past its zero-based column, so no + 1 is needed
    // here.
    for (uword r = 0; r < n_rows; ++r) ++out.col_ptrs[perm[r]];
    cumulate(out);
    for (uword r = 0; r < n_rows; ++r) {
        const uword dest = out.col_ptrs[perm[r] - 1]++;
        out.row_indices[dest] = r;
        out.values[dest] = 1.0;
    }
    unshift(out);
}

// A null diag gives the identity. Otherwise zeros are not stored, so diag 2,0,3 yields two entries
// and offsets 0,1,1,2.
void diagonal_matrix(const double* diag, uword n, csc_matrix& out) {
    uword nnz = n;
    if (diag != nullptr) {
        nnz = 0;
        for (uword k = 0; k < n; ++k) nnz += diag[k] != 0.0;
    }
    out.reset(n, n, nnz);
    uword pos = 0;
    for (uword k = 0; k < n; ++k) {
        if (diag == nullptr || diag[k] != 0.0) {
            out.row_indices[pos] = k;
            out.values[pos++] = diag == nullptr ? 1.0 : diag[k];
        }
        out.col_ptrs[k + 1] = pos;
    }
}

// Copies the matrix with its diagonal set to 1, whether the input stored a diagonal entry or not.
// Both passes read `in`, the second after reset(), so `in` must not view the storage of `out`.
void unit_diagonal(const csc_view& in, csc_matrix& out) {
    const uword n_diag = std::min(in.n_rows, in.n_cols);
    uword nnz = 0;
    for (uword j = 0; j < in.n_cols; ++j) {
        bool has_diag = false;
        for (uword k = in.col_ptrs[j]; k < in.col_ptrs[j + 1]; ++k) {
            if (in.row_indices[k] == j) {
                // Repeated diagonal entries count once, matching the fill, which writes a single 1
                // for them.
                if (has_diag) continue;
                has_diag = true;
            }
            ++nnz;
        }
        if (j < n_diag && !has_diag) ++nnz;
    }
    out.reset(in.n_rows, in.n_cols, nnz);
    uword pos = 0;
    auto put = [&](uword r, double v) {
        out.row_indices[pos] = r;
        out.values[pos++] = v;
    };
    for (uword j = 0; j < in.n_cols; ++j) {
        // Columns beyond the last row of a wide matrix have no diagonal, so they start as already
        // placed.
        bool placed = j >= n_diag;
        for (uword k = in.col_ptrs[j]; k < in.col_ptrs[j + 1]; ++k) {
            const uword r = in.row_indices[k];
            if (r == j) {
                if (!placed) put(r, 1.0);
                placed = true;
                continue;
            }
            // The missing 1 goes in before the first row below the diagonal, which keeps a sorted
            // column sorted.
            if (!placed && r > j) {
                placed = true;
                put(j, 1.0);
            }
            put(r, in.values[k]);
        }
        if (!placed) put(j, 1.0);
        out.col_ptrs[j + 1] = pos;
    }
}

// Keeps one triangle and mirrors it across the diagonal; entries in the other triangle are
// ignored. As `in` is read again after reset(), it must not share storage with `out`.
void symmetric_completion(const csc_view& in, bool upper, csc_matrix& out) {
    check_square(in.n_rows, in.n_cols);
    const uword n = in.n_cols;
    auto kept = [upper](uword r, uword j) { return upper ? r <= j : r >= j; };
    // Entries per result column: own kept ones plus mirrored ones.
    std::vector<uword> own = make_vector<uword>(n, "the column counts of the symmetric matrix");
    std::vector<uword> mirrored = make_vector<uword>(n, "the column counts of the symmetric matrix");
    for (uword j = 0; j < n; ++j) {
        for (uword k = in.col_ptrs[j]; k < in.col_ptrs[j + 1]; ++k) {
            const uword r = in.row_indices[k];
            if (!kept(r, j)) continue;
            ++own[j];
            // A diagonal entry is its own mirror, so it is counted and written once.
            if (r != j) ++mirrored[r];
        }
    }
    uword nnz = 0;
    for (uword j = 0; j < n; ++j) nnz += own[j] + mirrored[j];
    out.reset(n, n, nnz);
    // Column j lists its own kept entries, then (upper) or before them
    // (lower) the mirrored ones in increasing row order.
    std::vector<uword> next = make_vector<uword>(n, "the column offsets of the symmetric matrix");
    for (uword j = 0; j < n; ++j) {
        out.col_ptrs[j + 1] = out.col_ptrs[j] + own[j] + mirrored[j];
        // With upper, own rows are at most j and mirrored ones lie below, so the mirrored part
        // starts after the own part; with lower it comes first. An upper entry (0,2) is stored in
        // column 2 and again as row 2 of column 0.
        next[j] = upper ? out.col_ptrs[j] + own[j] : out.col_ptrs[j];
    }
    for (uword j = 0; j < n; ++j) {
        uword pos = upper ? out.col_ptrs[j] : out.col_ptrs[j] + mirrored[j];
        for (uword k = in.col_ptrs[j]; k < in.col_ptrs[j + 1]; ++k) {
            const uword r = in.row_indices[k];
            if (!kept(r, j)) continue;
            out.row_indices[pos] = r;
            out.values[pos++] = in.values[k];
            if (r != j) {
                // The outer loop raises j, so mirrored rows reach column r in ascending order.
                out.row_indices[next[r]] = j;
                out.values[next[r]++] = in.values[k];
            }
        }
    }
}

}  // namespace quorvend
