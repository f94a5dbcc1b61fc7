/*
 * Multiplies blocks of 16-bit or 32-bit counts by dense vectors, copies them into double matrices
 * and builds them from triplets. Both products regroup up to 32 vectors row by row and then share
 * the work among threads so that no two write the same output: t(x) Y splits the columns, x W the
 * rows. The builder works in two passes: its constructor counts entries per block and column and
 * picks each block's count width, and fill() then places the entries by those offsets and sorts
 * each column. The row-split product and the duplicate check both rely on that sorted order.
 */
#include "no_contract.h"

#include "counts.h"

#include <algorithm>
#include <vector>

#include "memory.h"
#include "parallel.h"

namespace quorvend {

namespace {

// Vectors are taken a group at a time, held row by row (the group's values
// of one row together), so that an entry reads them in one sweep.
constexpr uword group_width = 32;

// Column j's first entry and the one past its last.
inline std::size_t column_start(const count_view& x, uword j) { return static_cast<std::size_t>(x.col_ptrs[j]); }

// First column of part t of T, the columns split by stored entries.
uword count_split(const count_view& x, int t, int n_t) {
    // The last part must end at n_cols, since the truncated division below can stop short: 10
    // entries in 4 parts give targets 0, 2, 4 and 6, and the last part takes the remaining 4.
    if (t >= n_t) return x.n_cols;
    const std::size_t target = x.n_nonzero() / static_cast<std::size_t>(n_t) * static_cast<std::size_t>(t);
    // Finds the first column starting at or after the target, so a column is never divided. With
    // offsets 0, 5, 6, 10 and two parts, the target 5 gives column 1. Neighbouring parts compute
    // the same boundary and so neither overlap nor leave a gap.
    const int* at = std::lower_bound(x.col_ptrs, x.col_ptrs + x.n_cols, static_cast<long long>(target),
                                     [](int a, long long b) { return a < b; });
    return static_cast<uword>(at - x.col_ptrs);
}

// The columns first..first+width of a column-major n x k block, row by row.
void rows_of_group(const double* v, uword n, uword first, uword width, double* out) {
    // The stride is the group's actual width, not group_width, so a narrower last group is packed
    // tightly and readers must use the same width.
    for (uword l = 0; l < width; ++l) {
        const double* col = v + static_cast<std::size_t>(first + l) * n;
        for (uword i = 0; i < n; ++i) out[static_cast<std::size_t>(i) * width + l] = col[i];
    }
}

}  // namespace

void counts_crossprod(const count_view& x, const double* y, uword k, double* out, int threads) {
    const uword n = x.n_rows, p = x.n_cols;
    std::vector<double> by_row = make_vector<double>(static_cast<std::size_t>(n) * std::min(k, group_width),
                                                     "the vectors of a product");
    const int nt = threads_for(threads, x.n_nonzero() * std::min(k, group_width), p);
    with_counts(x, [&](const auto* values) {
        for (uword first = 0; first < k; first += group_width) {
            // The last group takes what is left: k = 70 gives widths 32, 32 and 6.
            const uword width = std::min(group_width, k - first);
            rows_of_group(y, n, first, width, by_row.data());
            run_split(nt, [&](int t, int n_t) {
                double acc[group_width];
                const uword end = count_split(x, t + 1, n_t);
                for (uword j = count_split(x, t, n_t); j < end; ++j) {
                    std::fill(acc, acc + width, 0.0);
                    for (std::size_t e = column_start(x, j); e < column_start(x, j + 1); ++e) {
                        const double v = static_cast<double>(values[e]);
                        const double* yr = by_row.data() + static_cast<std::size_t>(x.rows[e]) * width;
                        for (uword l = 0; l < width; ++l) acc[l] += v * yr[l];
                    }
                    // Assigns rather than adds, so out needs no clearing beforehand and an empty
                    // column gives zeros.
                    for (uword l = 0; l < width; ++l) out[j + static_cast<std::size_t>(first + l) * p] = acc[l];
                }
            });
        }
    });
}

void counts_product(const count_view& x, const double* w, uword k, double* out, int threads) {
    const uword n = x.n_rows, p = x.n_cols;
    const uword widest = std::min(k, group_width);
    std::vector<double> by_row = make_vector<double>(static_cast<std::size_t>(p) * widest, "the vectors of a product");
    std::vector<double> sums = make_vector<double>(static_cast<std::size_t>(n) * widest, "the rows of a product");
    // each thread takes a range of rows, so every row adds its columns in order
    const int nt = threads_for(threads, x.n_nonzero() * widest, n);
    with_counts(x, [&](const auto* values) {
        for (uword first = 0; first < k; first += group_width) {
            const uword width = std::min(group_width, k - first);
            rows_of_group(w, p, first, width, by_row.data());
            // The sums accumulate over columns, so they must be cleared before each group or the
            // previous group's products would leak in.
            std::fill(sums.begin(), sums.begin() + static_cast<std::size_t>(n) * width, 0.0);
            run_split(nt, [&](int t, int n_t) {
                // Every thread walks all columns but touches only rows r0 to r1 - 1, which lets
                // the threads share sums without locks.
                const uword r0 = static_cast<uword>(even_split(n, t, n_t));
                const uword r1 = static_cast<uword>(even_split(n, t + 1, n_t));
                if (r0 == r1) return;
                for (uword j = 0; j < p; ++j) {
                    const std::uint16_t* from = x.rows + column_start(x, j);
                    const std::uint16_t* to = x.rows + column_start(x, j + 1);
                    // The binary search needs rows increasing within the column. Comparisons are
                    // made in uword because r1 can be 65536, which 16 bits cannot hold.
                    const std::uint16_t* at = n_t > 1 ? std::lower_bound(from, to, r0) : from;
                    const double* wj = by_row.data() + static_cast<std::size_t>(j) * width;
                    for (; at < to && *at < r1; ++at) {
                        // The row pointer's distance from x.rows is the entry's index, which also
                        // locates its count.
                        const double v = static_cast<double>(values[at - x.rows]);
                        double* row = sums.data() + static_cast<std::size_t>(*at) * width;
                        for (uword l = 0; l < width; ++l) row[l] += v * wj[l];
                    }
                }
            });
            for (uword l = 0; l < width; ++l) {
                double* col = out + static_cast<std::size_t>(first + l) * n;
                for (uword i = 0; i < n; ++i) col[i] = sums[static_cast<std::size_t>(i) * width + l];
            }
        }
    });
}

void counts_as_csc(const count_view& x, csc_matrix& out) {
    const std::size_t nnz = x.n_nonzero();
    out.reset(x.n_rows, x.n_cols, static_cast<uword>(nnz));
    // Runs to n_cols inclusive, because the final offset closes the last column.
    for (uword j = 0; j <= x.n_cols; ++j) out.col_ptrs[j] = static_cast<uword>(x.col_ptrs[j]);
    for (std::size_t e = 0; e < nnz; ++e) {
        out.row_indices[e] = x.rows[e];
        out.values[e] = x.value(e);
    }
}

bool all_counts(const double* v, std::size_t n) {
    for (std::size_t e = 0; e < n; ++e) {
        // The range test comes first because converting an out-of-range double to an integer is
        // undefined. NaN fails the first comparison, and 2.5 truncates to 2 and so differs.
        if (!(v[e] >= 0.0 && v[e] <= 2147483647.0 && v[e] == static_cast<double>(static_cast<long long>(v[e])))) {
            return false;
        }
    }
    return true;
}

bool all_counts(const int* v, std::size_t n) {
    // NA_integer_ is negative
    for (std::size_t e = 0; e < n; ++e) {
        if (v[e] < 0) return false;
    }
    return true;
}

// Keeps the triplet pointers without copying, so the arrays must outlive the builder and stay
// unchanged until the last fill(). Indices are not checked here: callers must ensure they lie
// within the matrix. The block count rounds up, so 65537 rows make 2 blocks.
count_builder::count_builder(const int* i, const int* j, const int* v, std::size_t n, uword n_rows, uword n_cols)
    : i_(i), j_(j), v_(v), n_(n), n_cols_(n_cols), blocks_((n_rows + count_block_rows - 1) / count_block_rows) {
    // A matrix without rows still gets one empty block, which carries its column count.
    if (blocks_ == 0) blocks_ = 1;
    col_start_ = make_vector<std::size_t>(static_cast<std::size_t>(blocks_) * (n_cols + 1), "the blocks' columns");
    wide_ = make_vector<char>(blocks_, "the blocks' count widths");
    for (std::size_t e = 0; e < n; ++e) {
        const uword b = static_cast<uword>(i[e] - 1) / count_block_rows;
        // The 1-based column is used as it stands, which leaves slot 0 at zero for the running sum
        // below. Entries in columns 1, 1 and 3 of 3 give 0, 2, 0, 1 and then the offsets 0, 2, 2,
        // 3.
        ++col_start_[static_cast<std::size_t>(b) * (n_cols + 1) + static_cast<uword>(j[e])];
        if (v[e] > 65535) wide_[b] = 1;
    }
    for (uword b = 0; b < blocks_; ++b) {
        std::size_t* at = col_start_.data() + static_cast<std::size_t>(b) * (n_cols + 1);
        for (uword c = 0; c < n_cols; ++c) at[c + 1] += at[c];
    }
}

bool count_builder::fill(uword b, int* p, std::uint16_t* rows, void* counts) const {
    return wide(b) ? fill_as(b, p, rows, static_cast<int*>(counts))
                   : fill_as(b, p, rows, static_cast<std::uint16_t*>(counts));
}

template <class V>
bool count_builder::fill_as(uword b, int* p, std::uint16_t* rows, V* counts) const {
    const std::size_t* start = col_start_.data() + static_cast<std::size_t>(b) * (n_cols_ + 1);
    // A write position for each column, copied because the original offsets are needed again for p
    // and for sorting.
    std::vector<std::size_t> next(start, start + n_cols_);
    for (std::size_t e = 0; e < n_; ++e) {
        const uword row = static_cast<uword>(i_[e] - 1);
        // Each call scans all the triplets and keeps its own block's, so filling every block costs
        // blocks() passes.
        if (row / count_block_rows != b) continue;
        const std::size_t at = next[static_cast<uword>(j_[e] - 1)]++;
        // The 1-based row 65537 is row 0 of block 1.
        rows[at] = static_cast<std::uint16_t>(row % count_block_rows);
        counts[at] = static_cast<V>(v_[e]);
    }
    // The offsets narrow to int here, so the caller must first check that entries(b) is at most
    // 2^31 - 1.
    for (uword c = 0; c <= n_cols_; ++c) p[c] = static_cast<int>(start[c]);
    for (uword c = 0; c < n_cols_; ++c) {
        // the entries of a column in order of their rows
        bool sorted = true;
        // The comparison is strict, so a repeated row also counts as unsorted and reaches the
        // duplicate check below.
        for (std::size_t e = start[c] + 1; e < start[c + 1]; ++e) sorted = sorted && rows[e - 1] < rows[e];
        if (sorted) continue;
        std::vector<std::pair<std::uint16_t, V>> column;
        for (std::size_t e = start[c]; e < start[c + 1]; ++e) column.emplace_back(rows[e], counts[e]);
        std::sort(column.begin(), column.end());
        for (std::size_t e = start[c]; e < start[c + 1]; ++e) {
            rows[e] = column[e - start[c]].first;
            counts[e] = column[e - start[c]].second;
            // Sorting has made equal rows adjacent. On false the output arrays are only partly
            // finished and must be discarded.
            if (e > start[c] && rows[e] == rows[e - 1]) return false;
        }
    }
    return true;
}

}  // namespace quorvend
