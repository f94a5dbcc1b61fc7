#include "no_contract.h"

#include "operator.h"

#include <algorithm>

namespace quorvend {

operator_map::operator_map(const op_call& op, std::size_t block, copies wanted) : op_(op), m_(op.m) {
    if (!m_.sparse) return;
    tiles_ = make_tile_index(m_.csc, static_cast<uword>(block));
    if (tiles_.step != 0) m_.tiles = &tiles_;
    const csc_view& x = m_.csc;
    const double bytes =
        tile_copy_bytes(x.n_rows, x.n_cols, x.n_nonzero) + tile_copy_bytes(x.n_cols, x.n_rows, x.n_nonzero);
    copy_ = copies_allowed(wanted, bytes);
    if (wanted == copies::always) hold_copies();
}

void operator_map::times(const double* v, std::size_t k, double* out) {
    copy_when_due();
    centred_product(op_, false, scaled_crossprod, scaled_product, m_, v, static_cast<uword>(k), out);
}

void operator_map::trans_times(const double* u, std::size_t k, double* out) {
    centred_product(op_, true, scaled_crossprod, scaled_product, m_, u, static_cast<uword>(k), out);
}

bool operator_map::rows_of(std::size_t first, std::size_t count, double* out) {
    scaled_rows(m_, op_.s, op_.centre(), static_cast<uword>(first), static_cast<uword>(count), out);
    if (op_.batches.g > 0) {
        finish_batch_rows(op_.batches, out, static_cast<uword>(first), static_cast<uword>(count), m_.n_cols, op_.s);
    }
    return true;
}

bool operator_map::cols_of(std::size_t first, std::size_t count, double* out) {
    scaled_columns_t(m_, op_.s, op_.centre(), static_cast<uword>(first), static_cast<uword>(count), out);
    if (op_.batches.g > 0) {
        finish_batch_columns_t(op_.batches, out, static_cast<uword>(first), static_cast<uword>(count), m_.n_cols,
                               op_.s);
    }
    return true;
}

void operator_map::copy_when_due() {
    if (!copy_ || m_.by_rows != nullptr) return;
    if (!copies_due(++products_, 0.0) && !long_solve_) return;
    // the default copies only save time: without the memory for them, the
    // solver goes on without
    try {
        hold_copies();
    } catch (const out_of_memory&) {
        copy_ = false;
        columns_ = tiled_matrix();
    }
}

void operator_map::hold_copies() {
    const tiled_values type = values_type(m_.csc, op_.threads);
    columns_ = tile_copy(m_.csc, type, op_.threads);
    rows_ = tile_rows_copy(columns_, op_.threads);
    m_.by_columns = &columns_;
    m_.by_rows = &rows_;
}

held_map::held_map(std::vector<op_call> blocks) : blocks_(std::move(blocks)) {
    for (const op_call& b : blocks_) {
        rows_ += b.m.n_rows;
        work_ += b.m.work();
    }
    cols_ = blocks_.front().m.n_cols;
}

void held_map::times(const double* v, std::size_t k, double* out) {
    std::size_t first = 0;
    for (const op_call& b : blocks_) {
        const std::size_t n = b.m.n_rows;
        part_.resize(n * k);
        scaled_product(b.m, b.s, b.c, v, static_cast<uword>(k), part_.data(), b.threads);
        for (std::size_t l = 0; l < k; ++l) {
            std::copy(part_.data() + l * n, part_.data() + (l + 1) * n, out + l * rows_ + first);
        }
        first += n;
    }
}

void held_map::trans_times(const double* u, std::size_t k, double* out) {
    std::size_t first = 0;
    std::vector<double> sum(cols_ * k, 0.0);
    for (const op_call& b : blocks_) {
        const std::size_t n = b.m.n_rows;
        rows_of_.resize(n * k);
        part_.resize(cols_ * k);
        for (std::size_t l = 0; l < k; ++l) {
            std::copy(u + l * rows_ + first, u + l * rows_ + first + n, rows_of_.data() + l * n);
        }
        scaled_crossprod(b.m, b.s, b.c, rows_of_.data(), static_cast<uword>(k), part_.data(), b.threads);
        for (std::size_t e = 0; e < sum.size(); ++e) sum[e] += part_[e];
        first += n;
    }
    std::copy(sum.begin(), sum.end(), out);
}

}  // namespace quorvend
