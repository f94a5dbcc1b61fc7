// The bodies of the .Call entry points (entry_points.h; init.cpp registers
// them). Each converts and checks its arguments, checks every shape before
// any large allocation, calls the operator or the kernels and returns an R
// object; a failure is thrown, and init.cpp's guarded() makes it an R error.
#include "no_contract.h"

#include <Rcpp.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "entry_points.h"
#include "block_svd.h"
#include "kernels.h"
#include "operator.h"
#include "r_helpers.h"
#include "rotation.h"
#include "r_input.h"
#include "tiled.h"

using namespace quorvend;

namespace {

// "center" and "scale" as the R side passes them: TRUE (the column's own),
// FALSE (none) or p given values.
how how_of(SEXP v, uword p, const char* what, const double*& given) {
    given = nullptr;
    if (TYPEOF(v) == LGLSXP && XLENGTH(v) == 1 && LOGICAL(v)[0] != NA_LOGICAL) {
        return LOGICAL(v)[0] ? how::own : how::none;
    }
    if (TYPEOF(v) == REALSXP && Rf_xlength(v) == static_cast<R_xlen_t>(p)) {
        given = real_data(v);
        return how::given;
    }
    Rcpp::stop("%s must be TRUE, FALSE or a double vector of %d elements", what, p);
}

// Applies base::scale()'s rules column by column as the moments arrive:
// the centre and scale used (when asked for) and each column's share of
// the total variance of the centred and scaled matrix.
class scaling_sink : public moments_sink {
public:
    how centre, scale;
    const double* given_centre = nullptr;
    const double* given_scale = nullptr;
    double* centre_out = nullptr;  // null when the centre is not kept
    double* scale_out = nullptr;
    double* variance_out = nullptr;  // null when the total is not wanted
    void put(uword j, const moments& m) override {
        double c, sc, ss;
        scale_column(m, centre, given_centre != nullptr ? given_centre[j] : 0.0, scale,
                     given_scale != nullptr ? given_scale[j] : 1.0, c, sc, ss);
        if (centre_out != nullptr) centre_out[j] = c;
        if (scale_out != nullptr) scale_out[j] = sc;
        if (variance_out != nullptr) variance_out[j] = ss / (sc * sc);
    }
};

// list(center, scale, totvar) as lazy_scale() keeps them: the centre and
// scale computed where `center` or `scale` is TRUE (numeric(0) otherwise),
// and, when `total` is TRUE, the sum of the column variances of the centred
// and scaled matrix (divisor max(1, n - 1)); NULL otherwise.
template <class Moments>
SEXP scaling_result(double n, uword p, SEXP center, SEXP scale, SEXP total, Moments moments, protector& keep) {
    scaling_sink sink;
    sink.centre = how_of(center, p, "`center`", sink.given_centre);
    sink.scale = how_of(scale, p, "`scale`", sink.given_scale);
    const bool want_total = TYPEOF(total) == LGLSXP && XLENGTH(total) == 1 && LOGICAL(total)[0] == TRUE;
    SEXP out = keep(alloc_vector(VECSXP, 3));
    SEXP c = alloc_vector(REALSXP, sink.centre == how::own ? p : 0);
    SET_VECTOR_ELT(out, 0, c);
    SEXP sc = alloc_vector(REALSXP, sink.scale == how::own ? p : 0);
    SET_VECTOR_ELT(out, 1, sc);
    if (sink.centre == how::own) sink.centre_out = REAL(c);
    if (sink.scale == how::own) sink.scale_out = REAL(sc);
    std::vector<double> parts;
    if (want_total) {
        parts = make_vector<double>(p, "the column variances");
        sink.variance_out = parts.data();
    }
    moments(sink);
    if (want_total) {
        double sum = 0.0;
        for (uword j = 0; j < p; ++j) sum += parts[j];
        SEXP total_out = alloc_vector(REALSXP, 1);
        SET_VECTOR_ELT(out, 2, total_out);
        REAL(total_out)[0] = sum / std::max(1.0, n - 1.0);
    }
    return out;
}

// Objects of ours that R holds between calls, each behind an external
// pointer with a tag of its kind: made with its finalizer (R frees it when
// it collects the pointer), and found again only under that tag.
template <class T>
void free_held(SEXP ptr) {
    delete static_cast<T*>(R_ExternalPtrAddr(ptr));
    R_ClearExternalPtr(ptr);
}

template <class T, class Make>
SEXP new_held(SEXP tag, Make make) {
    protector keep;
    SEXP ptr = keep(Rcpp::unwindProtect([&]() { return R_MakeExternalPtr(nullptr, tag, R_NilValue); }));
    Rcpp::unwindProtect([&]() {
        R_RegisterCFinalizerEx(ptr, free_held<T>, TRUE);
        return R_NilValue;
    });
    R_SetExternalPtrAddr(ptr, make());
    return ptr;
}

template <class T>
T& held_of(SEXP ptr, SEXP tag, const char* refusal) {
    if (TYPEOF(ptr) != EXTPTRSXP || R_ExternalPtrTag(ptr) != tag || R_ExternalPtrAddr(ptr) == nullptr) {
        Rcpp::stop(refusal);
    }
    return *static_cast<T*>(R_ExternalPtrAddr(ptr));
}

SEXP gram_space_tag() {
    static SEXP tag = Rf_install("quorvend_gram_space");
    return tag;
}

SEXP stream_tag() {
    static SEXP tag = Rf_install("quorvend_covariance_stream");
    return tag;
}

}  // namespace

// The compressed-column form of any accepted sparse object, checked by
// Matrix's rules, as the list (Dim, i, p, x) of a "dgCMatrix": the object's
// own vectors when it is already column-compressed and needs no completion.
SEXP quorvend::do_as_csc(SEXP x) {
    protector keep;
    const sparse_source src = read_sparse(x, keep, rules::matrix);
    if (src.n_rows > 2147483647u || src.n_cols > 2147483647u) {
        Rcpp::stop("a %d by %d matrix is too large for a dgCMatrix", src.n_rows, src.n_cols);
    }
    csc_matrix store;
    const csc_view v = materialise(src, store);
    if (v.n_nonzero > 2147483647u) {
        Rcpp::stop("%d stored entries are too many for a dgCMatrix", v.n_nonzero);
    }
    SEXP out = keep(alloc_vector(VECSXP, 4));
    SEXP dim = alloc_vector(INTSXP, 2);
    SET_VECTOR_ELT(out, 0, dim);
    INTEGER(dim)[0] = static_cast<int>(v.n_rows);
    INTEGER(dim)[1] = static_cast<int>(v.n_cols);
    if (src.kind == sparse_source::layout::csc) {
        // Read in place: hand back the slots themselves where they are
        // the vectors that were read (not coerced copies).
        SEXP slots[3] = {get_slot(x, "i"), get_slot(x, "p"), get_slot(x, "x")};
        const bool own = TYPEOF(slots[0]) == INTSXP && TYPEOF(slots[1]) == INTSXP &&
                         TYPEOF(slots[2]) == REALSXP &&
                         static_cast<const void*>(int_data(slots[0])) == v.row_indices &&
                         static_cast<const void*>(int_data(slots[1])) == v.col_ptrs &&
                         real_data(slots[2]) == v.values;
        if (own) {
            for (int k = 0; k < 3; ++k) SET_VECTOR_ELT(out, k + 1, slots[k]);
            return out;
        }
    }
    SEXP i = alloc_vector(INTSXP, v.n_nonzero);
    SET_VECTOR_ELT(out, 1, i);
    SEXP p = alloc_vector(INTSXP, static_cast<R_xlen_t>(v.n_cols) + 1);
    SET_VECTOR_ELT(out, 2, p);
    SEXP xs = alloc_vector(REALSXP, v.n_nonzero);
    SET_VECTOR_ELT(out, 3, xs);
    if (v.n_nonzero > 0) {
        std::memcpy(INTEGER(i), v.row_indices, sizeof(int) * v.n_nonzero);
        std::memcpy(REAL(xs), v.values, sizeof(double) * v.n_nonzero);
    }
    std::memcpy(INTEGER(p), v.col_ptrs, sizeof(int) * (static_cast<size_t>(v.n_cols) + 1));
    return out;
}

// The sparse classes read without Matrix's conversions (r_input.cpp).

// A new, empty check record for a lazy_scale object (see checked_dgc()).

// Checks a lazy_scale object's matrix, as every product does first.
SEXP quorvend::do_op_check(SEXP x, SEXP record) {
    protector keep;
    op_matrix_of(x, record, keep, true);
    return R_NilValue;
}

// Column moments of a lazy_scale object's matrix: list(count, mean, m2),
// for the blocks of a matrix split across a cluster.
SEXP quorvend::do_op_stats(SEXP x, SEXP record, SEXP threads) {
    protector keep;
    const operand m = op_matrix_of(x, record, keep, true);
    const int nt = threads_of(threads);
    SEXP out = keep(alloc_vector(VECSXP, 3));
    double* parts[3];
    for (int k = 0; k < 3; ++k) {
        SEXP v = alloc_vector(REALSXP, m.n_cols);
        SET_VECTOR_ELT(out, k, v);
        parts[k] = REAL(v);
    }
    moments_arrays sink(parts[0], parts[1], parts[2]);
    column_moments(m, sink, nt);
    return out;
}

// The centre, scale and total variance of a lazy_scale object's matrix
// (see scaling_result()), from one pass of column moments.
SEXP quorvend::do_op_scaling(SEXP x, SEXP record, SEXP threads, SEXP center, SEXP scale, SEXP total) {
    protector keep;
    const operand m = op_matrix_of(x, record, keep);
    const int nt = threads_of(threads);
    return scaling_result(m.n_rows, m.n_cols, center, scale, total,
                          [&](moments_sink& sink) { column_moments(m, sink, nt); }, keep);
}

// The same from moments already merged (the blocks of a cluster): `count`,
// `mean` and `m2` of p columns, and n rows.
SEXP quorvend::do_moments_scaling(SEXP count, SEXP mean, SEXP m2, SEXP n, SEXP center, SEXP scale,
                                          SEXP total) {
    protector keep;
    if (TYPEOF(count) != REALSXP) Rcpp::stop("`count` must be a double vector");
    const uword p = count_of(count);
    const double* cn = real_data(count);
    const double* mu = exact_vector(mean, p, "`mean`");
    const double* ss = exact_vector(m2, p, "`m2`");
    if (TYPEOF(n) != REALSXP || XLENGTH(n) != 1) Rcpp::stop("`n` must be a single double");
    return scaling_result(REAL(n)[0], p, center, scale, total,
                          [&](moments_sink& sink) {
                              for (uword j = 0; j < p; ++j) sink.put(j, moments{cn[j], mu[j], ss[j]});
                          },
                          keep);
}

// list(center, scale, totvar) for rows centred by batch: `batch` holds the
// rows' batches (1 to g); `center` is TRUE (each batch's column means) or
// the p x g centres; `scale` is TRUE (the pooled within-batch standard
// deviation, divisor count - g), FALSE or p values; `weights` (g row
// factors, or none) weight the batches' rows in the total variance, whose
// divisor is max(1, n - 1).
SEXP quorvend::do_batch_scaling(SEXP x, SEXP record, SEXP threads, SEXP batch, SEXP groups, SEXP center,
                                        SEXP scale, SEXP weights) {
    protector keep;
    const operand m = op_matrix_of(x, record, keep);
    const int nt = threads_of(threads);
    const uword n = m.n_rows, p = m.n_cols;
    if (TYPEOF(groups) != INTSXP || XLENGTH(groups) != 1 || INTEGER(groups)[0] < 1) {
        Rcpp::stop("`groups` must be a positive integer");
    }
    const uword g = static_cast<uword>(INTEGER(groups)[0]);
    if (TYPEOF(batch) != INTSXP || Rf_xlength(batch) != static_cast<R_xlen_t>(n)) {
        Rcpp::stop("`batch` must be %d integers", n);
    }
    const int* of = INTEGER(batch);
    for (uword i = 0; i < n; ++i) {
        if (of[i] == NA_INTEGER || of[i] < 1 || static_cast<uword>(of[i]) > g) Rcpp::stop("`batch` is out of range");
    }
    const double* given_centre = nullptr;
    if (TYPEOF(center) == REALSXP) {
        if (!Rf_isMatrix(center) || static_cast<uword>(Rf_nrows(center)) != p ||
            static_cast<uword>(Rf_ncols(center)) != g) {
            Rcpp::stop("`center` must be TRUE or a %d x %d double matrix", p, g);
        }
        given_centre = real_data(center);
    } else if (!(TYPEOF(center) == LGLSXP && XLENGTH(center) == 1 && LOGICAL(center)[0] == TRUE)) {
        Rcpp::stop("`center` must be TRUE or a %d x %d double matrix", p, g);
    }
    const double* given_scale = nullptr;
    const how scaled = how_of(scale, p, "`scale`", given_scale);
    const double* wt = nullptr;
    if (Rf_xlength(weights) > 0) wt = exact_vector(weights, g, "`weights`");
    const std::size_t cells = static_cast<std::size_t>(p) * g;
    std::vector<double> count = make_vector<double>(cells, "the batch moments");
    std::vector<double> mean = make_vector<double>(cells, "the batch moments");
    std::vector<double> m2 = make_vector<double>(cells, "the batch moments");
    batch_moments(m, of, g, nt, count.data(), mean.data(), m2.data());

    SEXP out = keep(alloc_vector(VECSXP, 3));
    SEXP c = alloc_matrix(REALSXP, p, g);
    SET_VECTOR_ELT(out, 0, c);
    SEXP sc = alloc_vector(REALSXP, scaled == how::own ? p : 0);
    SET_VECTOR_ELT(out, 1, sc);
    SEXP total = alloc_vector(REALSXP, 1);
    SET_VECTOR_ELT(out, 2, total);
    double sum = 0.0;
    for (uword j = 0; j < p; ++j) {
        double ss = 0.0, weighted_ss = 0.0, seen = 0.0, batches = 0.0;
        for (uword b = 0; b < g; ++b) {
            const std::size_t at = static_cast<std::size_t>(j) * g + b;
            const moments mb{count[at], mean[at], m2[at]};
            double cb, unused, ssb;
            scale_column(mb, given_centre != nullptr ? how::given : how::own,
                         given_centre != nullptr ? given_centre[j + static_cast<std::size_t>(b) * p] : 0.0,
                         how::none, 1.0, cb, unused, ssb);
            REAL(c)[j + static_cast<std::size_t>(b) * p] = cb;
            ss += ssb;
            weighted_ss += wt != nullptr ? wt[b] * wt[b] * ssb : ssb;
            seen += mb.count;
            if (mb.count > 0) batches += 1.0;
        }
        const double sj = scaled == how::own ? std::sqrt(ss / std::max(1.0, seen - batches))
                          : scaled == how::given ? given_scale[j]
                                                 : 1.0;
        if (scaled == how::own) REAL(sc)[j] = sj;
        sum += weighted_ss / (sj * sj);
    }
    REAL(total)[0] = sum / std::max(1.0, static_cast<double>(n) - 1.0);
    return out;
}

// The vectors of a product between two looks for an interrupt: about
// 2^27 multiply-adds (a fraction of a second), in groups of 8 (the
// kernels' group of vectors), and at least 32, so that a block of up to
// 32 vectors (the block solver's widest) stays one pass over x.
uword interrupt_piece(const operand& m) {
    const double fit = 134217728.0 / std::max(1.0, m.work());
    return fit >= 2147483648.0 ? 2147483640u : std::max<uword>(32, static_cast<uword>(fit) / 8 * 8);
}

// crossprod(scale(x, center, 1 / s), y), p x k from an n x k block y, or
// scale(x, center, 1 / s) %*% v, n x k from a p x k block v. An empty `c`
// means no centring.
SEXP operator_product(SEXP x, SEXP record, SEXP s, SEXP c, SEXP block, SEXP threads, product which) {
    protector keep;
    const op_call op = op_call_of(x, record, s, c, block, which, threads, keep);
    const bool cross = which == product::crossprod;
    const std::size_t in_len = cross ? op.m.n_rows : op.m.n_cols, out_len = cross ? op.m.n_cols : op.m.n_rows;
    SEXP out = keep(alloc_matrix(REALSXP, static_cast<uword>(out_len), op.k));
    // A block of many vectors is multiplied a piece of its columns at a
    // time, and an interrupt is honoured between pieces; each column is
    // its own product, so no bit changes.
    const uword piece = interrupt_piece(op.m);
    for (uword l0 = 0; l0 < op.k; l0 += piece) {
        if (l0 > 0) Rcpp::checkUserInterrupt();
        const uword w = std::min(piece, op.k - l0);
        centred_product(op, cross, scaled_crossprod_any, scaled_product_any, op.m, op.block + l0 * in_len, w,
                        REAL(out) + l0 * out_len);
    }
    return out;
}

SEXP quorvend::do_op_crossprod(SEXP x, SEXP cache, SEXP s, SEXP c, SEXP y, SEXP threads) {
    return operator_product(x, cache, s, c, y, threads, product::crossprod);
}

SEXP quorvend::do_op_prod(SEXP x, SEXP cache, SEXP s, SEXP c, SEXP v, SEXP threads) {
    return operator_product(x, cache, s, c, v, threads, product::prod);
}

// A workspace for op_gram: an external pointer that frees its buffers when
// R collects it.
SEXP quorvend::do_gram_space() {
    return new_held<gram_space>(gram_space_tag(), []() { return new gram_space(); });
}

// The Gram product of scale(x, center, 1 / s) with one vector v, as
// scaled_gram() describes, using the buffers of `space`.
SEXP quorvend::do_op_gram(SEXP x, SEXP cache, SEXP s, SEXP c, SEXP v, SEXP threads, SEXP space) {
    protector keep;
    gram_space& buffers =
        held_of<gram_space>(space, gram_space_tag(), "`space` must be a workspace made by this session's gram_space()");
    const op_call op = op_call_of(x, cache, s, c, v, product::gram, threads, keep);
    if (op.k != 1) Rcpp::stop("`v` must be a single vector");
    if (op.batches.g > 0) Rcpp::stop("the Gram product takes no batches");
    const uword len = op.m.n_rows < op.m.n_cols ? op.m.n_rows : op.m.n_cols;
    SEXP out = keep(alloc_vector(REALSXP, len));
    scaled_gram(op.m, op.s, op.c, op.block, REAL(out), buffers, op.threads);
    return out;
}

// The centring and scaling of products summed or stacked from the blocks
// of a cluster (see centring.h): `part` is t(x) y (p x k) when `crossprod`
// is TRUE, with `vectors` the n x k block y; otherwise x W (n x k), with
// `vectors` W = diag(s) v (p x k). An empty `c` means no centring.
SEXP quorvend::do_finish_blocks(SEXP crossprod, SEXP part, SEXP s, SEXP c, SEXP vectors) {
    protector keep;
    if (TYPEOF(crossprod) != LGLSXP || XLENGTH(crossprod) != 1 || LOGICAL(crossprod)[0] == NA_LOGICAL) {
        Rcpp::stop("`crossprod` must be TRUE or FALSE");
    }
    const bool cross = LOGICAL(crossprod)[0] == TRUE;
    if (TYPEOF(part) != REALSXP || !Rf_isMatrix(part) || TYPEOF(vectors) != REALSXP || !Rf_isMatrix(vectors) ||
        Rf_ncols(part) != Rf_ncols(vectors)) {
        Rcpp::stop("`part` and `vectors` must be double matrices with as many columns");
    }
    const uword rows = static_cast<uword>(Rf_nrows(part)), k = static_cast<uword>(Rf_ncols(part));
    const uword p = cross ? rows : static_cast<uword>(Rf_nrows(vectors));
    const uword n = cross ? static_cast<uword>(Rf_nrows(vectors)) : rows;
    const double* sv = exact_vector(s, p, "`s`");
    const double* cv = Rf_xlength(c) > 0 ? exact_vector(c, p, "`c`") : nullptr;
    SEXP out = keep(alloc_matrix(REALSXP, rows, k));
    const double* from = real_data(part);
    std::copy(from, from + static_cast<std::size_t>(rows) * k, REAL(out));
    if (cross) {
        finish_crossprod(REAL(out), p, k, n, sv, cv, real_data(vectors), 1);
    } else if (cv != nullptr) {
        finish_product(REAL(out), n, k, cv, real_data(vectors), p, 1);
    }
    return out;
}

namespace {

// A map whose products are R functions of one double matrix (a matrix held
// in blocks on a cluster): f(v) must give the rows x k product, g(u) the
// cols x k one. R errors and interrupts in them unwind the solver first.
class function_map : public linear_map {
public:
    function_map(SEXP times, SEXP trans_times, std::size_t rows, std::size_t cols, SEXP both = R_NilValue)
        : times_(times), trans_(trans_times), both_(both), rows_(rows), cols_(cols) {}
    std::size_t rows() const override { return rows_; }
    std::size_t cols() const override { return cols_; }
    void times(const double* v, std::size_t k, double* out) override { apply(times_, v, cols_, k, out, rows_); }
    void trans_times(const double* u, std::size_t k, double* out) override { apply(trans_, u, rows_, k, out, cols_); }
    // With `both`, an R function of v giving M v and then t(M) M v stacked
    // in one matrix ((rows + cols) x k): one round trip for the two.
    double times_and_back(const double* v, std::size_t k, double* u, double* w) override {
        if (both_ == R_NilValue) return linear_map::times_and_back(v, k, u, w);
        std::vector<double> uw = make_vector<double>((rows_ + cols_) * k, "the products of the components");
        apply(both_, v, cols_, k, uw.data(), rows_ + cols_);
        const std::size_t len = rows_ + cols_;
        for (std::size_t l = 0; l < k; ++l) {
            std::copy(uw.data() + l * len, uw.data() + l * len + rows_, u + l * rows_);
            std::copy(uw.data() + l * len + rows_, uw.data() + (l + 1) * len, w + l * cols_);
        }
        const double alpha = power_above(u, rows_ * k), inv = 1.0 / alpha;
        for (std::size_t i = 0; i < rows_ * k; ++i) u[i] *= inv;
        for (std::size_t i = 0; i < cols_ * k; ++i) {
            w[i] = w[i] * inv * inv;
            if (!std::isfinite(w[i])) throw std::runtime_error("a product of the matrix is not finite");
        }
        return alpha;
    }

private:
    void apply(SEXP f, const double* in, std::size_t len, std::size_t k, double* out, std::size_t out_len) {
        protector keep;
        SEXP arg = keep(alloc_matrix(REALSXP, static_cast<uword>(len), static_cast<uword>(k)));
        std::copy(in, in + len * k, REAL(arg));
        SEXP call = keep(Rcpp::unwindProtect([&]() { return Rf_lang2(f, arg); }));
        SEXP res = keep(Rcpp::Rcpp_fast_eval(call, R_GlobalEnv));
        if (TYPEOF(res) != REALSXP || static_cast<std::size_t>(XLENGTH(res)) != out_len * k) {
            Rcpp::stop("a product for the solver must be a double matrix of %.0f x %.0f", static_cast<double>(out_len),
                       static_cast<double>(k));
        }
        const double* r = real_data(res);
        std::copy(r, r + out_len * k, out);
    }

    SEXP times_, trans_, both_;
    std::size_t rows_, cols_;
};

// The solver's options and R's progress function, and whether to take the
// covariance path (covariance_svd()).
struct solver_call {
    block_svd_options opt;
    SEXP progress = R_NilValue;
    bool covariance = false;
    bool scores = true;  // whether R wants the covariance path's M V
};

std::size_t count_arg(SEXP v, const char* what) {
    if (TYPEOF(v) != INTSXP || XLENGTH(v) != 1 || INTEGER(v)[0] == NA_INTEGER || INTEGER(v)[0] < 1) {
        Rcpp::stop("`%s` must be a positive integer", what);
    }
    return static_cast<std::size_t>(INTEGER(v)[0]);
}

void report_progress(void* data, std::size_t steps, int restarts, std::size_t converged) {
    Rcpp::checkUserInterrupt();
    SEXP f = static_cast<solver_call*>(data)->progress;
    if (f == R_NilValue) return;
    protector keep;
    SEXP call = keep(Rcpp::unwindProtect([&]() {
        return Rf_lang4(f, Rf_ScalarReal(static_cast<double>(steps)), Rf_ScalarInteger(restarts),
                        Rf_ScalarReal(static_cast<double>(converged)));
    }));
    Rcpp::Rcpp_fast_eval(call, R_GlobalEnv);
}

// The element `name` of the named list `opts`, or NULL.
SEXP option(SEXP opts, const char* name) {
    SEXP names = Rf_getAttrib(opts, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP || XLENGTH(names) != XLENGTH(opts)) return R_NilValue;
    for (R_xlen_t i = 0; i < XLENGTH(opts); ++i) {
        if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(opts, i);
    }
    return R_NilValue;
}

// The logical option `name`: TRUE or FALSE, or absent for `absent`.
bool flag_option(SEXP opts, const char* name, bool absent) {
    SEXP v = option(opts, name);
    if (v == R_NilValue) return absent;
    if (TYPEOF(v) != LGLSXP || XLENGTH(v) != 1 || LOGICAL(v)[0] == NA_LOGICAL) {
        Rcpp::stop("`%s` must be TRUE or FALSE", name);
    }
    return LOGICAL(v)[0] == TRUE;
}

// The solver's options from R's one named list: rank, block, basis, maxitr
// (its restarts), tol, and progress, a function (or NULL) called as
// f(steps, restarts, converged).
solver_call solver_call_of(SEXP opts, int threads) {
    if (TYPEOF(opts) != VECSXP) Rcpp::stop("the solver's options must be a named list");
    solver_call sc;
    sc.opt.rank = count_arg(option(opts, "rank"), "rank");
    sc.opt.block = count_arg(option(opts, "block"), "block");
    sc.opt.basis = count_arg(option(opts, "basis"), "basis");
    sc.opt.max_restarts = static_cast<int>(count_arg(option(opts, "maxitr"), "maxitr"));
    SEXP tol = option(opts, "tol");
    if (TYPEOF(tol) != REALSXP || XLENGTH(tol) != 1 || !(REAL(tol)[0] > 0.0 && REAL(tol)[0] < 1.0)) {
        Rcpp::stop("`tol` must be a number between 0 and 1");
    }
    sc.opt.tol = REAL(tol)[0];
    SEXP progress = option(opts, "progress");
    if (progress != R_NilValue && !Rf_isFunction(progress)) Rcpp::stop("`progress` must be a function or NULL");
    sc.progress = progress;
    sc.opt.threads = threads;
    sc.covariance = flag_option(opts, "gram", false);
    sc.opt.refine = flag_option(opts, "refine", true);
    sc.scores = flag_option(opts, "scores", true);
    return sc;
}

// list(d, v, steps, passes, nconv, restarts, u) from block_svd(): v holds
// the right singular vectors (none when fewer than rank converged), u the
// products M v where the covariance path kept its pairs (else NULL).
SEXP solver_result(const block_svd_result& r, std::size_t len, std::size_t k, protector& keep) {
    SEXP out = keep(alloc_vector(VECSXP, 7));
    SEXP d = alloc_vector(REALSXP, static_cast<R_xlen_t>(r.d.size()));
    SET_VECTOR_ELT(out, 0, d);
    std::copy(r.d.begin(), r.d.end(), REAL(d));
    SEXP v = alloc_matrix(REALSXP, static_cast<uword>(r.right.empty() ? 0 : len), static_cast<uword>(k));
    SET_VECTOR_ELT(out, 1, v);
    std::copy(r.right.begin(), r.right.end(), REAL(v));
    const double counts[4] = {static_cast<double>(r.steps), static_cast<double>(r.passes),
                              static_cast<double>(r.converged), static_cast<double>(r.restarts)};
    for (int i = 0; i < 4; ++i) {
        SEXP c = alloc_vector(REALSXP, 1);
        SET_VECTOR_ELT(out, 2 + i, c);
        REAL(c)[0] = counts[i];
    }
    if (!r.left.empty()) {
        SEXP u = alloc_matrix(REALSXP, static_cast<uword>(r.left.size() / k), static_cast<uword>(k));
        SET_VECTOR_ELT(out, 6, u);
        std::copy(r.left.begin(), r.left.end(), REAL(u));
    }
    return out;
}

// The block solver on `map`, or with `covariance` (the map's covariance
// matrix, formed by the caller) the covariance path.
SEXP run_solver(linear_map& map, solver_call& sc, protector& keep, covariance_matrix* covariance = nullptr) {
    if (sc.opt.rank > std::min(map.rows(), map.cols())) Rcpp::stop("`rank` must be at most min(dim(x))");
    sc.opt.progress = report_progress;
    sc.opt.progress_data = &sc;
    block_svd_result r;
    if (covariance != nullptr) {
        covariance_svd(map, covariance->values.data(), covariance->exponent, sc.opt, r);
        if (!sc.scores) r.left = big_vector<double>();
    } else {
        block_svd(map, sc.opt, r);
    }
    return solver_result(r, map.cols(), sc.opt.rank, keep);
}

// The covariance path needs a map with at least as many rows as columns.
void check_covariance_shape(std::size_t rows, std::size_t cols) {
    if (rows < cols) Rcpp::stop("the covariance path needs at least as many rows as columns");
}

// Between chunks of the covariance's pass: an interrupt, and R's progress.
void covariance_progress(void* data) { report_progress(data, 0, 0, 0); }

}  // namespace

// The leading singular values and right vectors of scale(x, center, 1 / s)
// by the block solver.
SEXP quorvend::do_op_block_svd(SEXP x, SEXP cache, SEXP s, SEXP c, SEXP threads, SEXP opts) {
    protector keep;
    const op_call op = op_call_of(x, cache, s, c, R_NilValue, product::none, threads, keep);
    solver_call sc = solver_call_of(opts, op.threads);
    // TRUE, FALSE or NA: whether to make the tiled copies (see operator_map)
    SEXP row_copy = option(opts, "row_copy");
    if (TYPEOF(row_copy) != LGLSXP || XLENGTH(row_copy) != 1) Rcpp::stop("`row_copy` must be TRUE, FALSE or NA");
    const int copy = LOGICAL(row_copy)[0];
    operator_map map(op, sc.opt.block,
                     copy == NA_LOGICAL ? copies::within_cap : copy ? copies::always : copies::never);
    if (!sc.covariance) return run_solver(map, sc, keep);
    check_covariance_shape(op.m.n_rows, op.m.n_cols);
    covariance_matrix cov = operator_covariance(&op, 1, covariance_progress, &sc);
    return run_solver(map, sc, keep, &cov);
}

// The same for a map given by two R functions (see function_map).
SEXP quorvend::do_fn_block_svd(SEXP times, SEXP trans_times, SEXP dims, SEXP threads, SEXP opts) {
    protector keep;
    if (!Rf_isFunction(times) || !Rf_isFunction(trans_times)) Rcpp::stop("the products must be functions");
    if (TYPEOF(dims) != REALSXP || XLENGTH(dims) != 2 || !(REAL(dims)[0] >= 1) || !(REAL(dims)[1] >= 1) ||
        REAL(dims)[0] > 4503599627370496.0 || REAL(dims)[1] > 2147483647.0) {
        Rcpp::stop("`dims` must be two positive whole numbers");
    }
    solver_call sc = solver_call_of(opts, threads_of(threads));
    SEXP both = option(opts, "both");
    if (both != R_NilValue && !Rf_isFunction(both)) Rcpp::stop("`both` must be a function or NULL");
    function_map map(times, trans_times, static_cast<std::size_t>(REAL(dims)[0]),
                     static_cast<std::size_t>(REAL(dims)[1]), both);
    if (!sc.covariance) return run_solver(map, sc, keep);
    // the covariance, formed by the caller from the blocks' parts
    check_covariance_shape(map.rows(), map.cols());
    covariance_matrix cov;
    cov.p = static_cast<uword>(map.cols());
    SEXP m = option(opts, "covariance"), e = option(opts, "exponent");
    if (TYPEOF(m) != REALSXP || !Rf_isMatrix(m) || static_cast<std::size_t>(Rf_nrows(m)) != map.cols() ||
        static_cast<std::size_t>(Rf_ncols(m)) != map.cols()) {
        Rcpp::stop("`covariance` must be a double matrix of ncol(x) rows and columns");
    }
    if (TYPEOF(e) != INTSXP || XLENGTH(e) != 1 || INTEGER(e)[0] == NA_INTEGER) Rcpp::stop("`exponent` must be an integer");
    cov.values.assign(real_data(m), real_data(m) + static_cast<std::size_t>(cov.p) * cov.p);
    cov.exponent = INTEGER(e)[0];
    return run_solver(map, sc, keep, &cov);
}

// The covariance of scale(x, center, 1 / s) for the covariance path and
// crossprod(): list(m, e, loss) with m = 2^(-2 e) t(A) A (see
// operator_covariance()) and what its centring cancelled.
SEXP quorvend::do_op_covariance(SEXP x, SEXP cache, SEXP s, SEXP c, SEXP threads) {
    protector keep;
    const op_call op = op_call_of(x, cache, s, c, R_NilValue, product::none, threads, keep);
    const covariance_matrix cov = operator_covariance(&op, 1);
    SEXP out = keep(alloc_vector(VECSXP, 3));
    SEXP loss = alloc_vector(REALSXP, 1);
    SET_VECTOR_ELT(out, 2, loss);
    REAL(loss)[0] = cov.loss;
    SEXP m = alloc_matrix(REALSXP, cov.p, cov.p);
    SET_VECTOR_ELT(out, 0, m);
    std::copy(cov.values.begin(), cov.values.end(), REAL(m));
    SEXP e = alloc_vector(INTSXP, 1);
    SET_VECTOR_ELT(out, 1, e);
    INTEGER(e)[0] = cov.exponent;
    return out;
}

// The same for a matrix held as row blocks in this session: `xs` the
// blocks (dense, dgCMatrix or "count_block"), `records` their check
// records, each centred by c and scaled by s.
SEXP quorvend::do_held_block_svd(SEXP xs, SEXP records, SEXP s, SEXP c, SEXP threads, SEXP opts) {
    protector keep;
    if (TYPEOF(xs) != VECSXP || XLENGTH(xs) < 1 || TYPEOF(records) != VECSXP ||
        XLENGTH(records) != XLENGTH(xs)) {
        Rcpp::stop("`xs` and `records` must be lists of the blocks and their records");
    }
    std::vector<op_call> blocks;
    for (R_xlen_t b = 0; b < XLENGTH(xs); ++b) {
        op_call op;
        op.m = op_matrix_of(VECTOR_ELT(xs, b), VECTOR_ELT(records, b), keep, true);
        op.threads = threads_of(threads);
        if (op.m.n_cols != (blocks.empty() ? op.m.n_cols : blocks.front().m.n_cols)) {
            Rcpp::stop("the blocks differ in their columns");
        }
        op.s = exact_vector(s, op.m.n_cols, "the operator's @scale");
        op.c = Rf_xlength(c) > 0 ? exact_vector(c, op.m.n_cols, "the operator's @center") : nullptr;
        blocks.push_back(op);
    }
    solver_call sc = solver_call_of(opts, blocks.front().threads);
    if (!sc.covariance) {
        held_map map(std::move(blocks));
        return run_solver(map, sc, keep);
    }
    covariance_matrix cov = operator_covariance(blocks.data(), blocks.size(), covariance_progress, &sc);
    held_map map(std::move(blocks));
    check_covariance_shape(map.rows(), map.cols());
    return run_solver(map, sc, keep, &cov);
}

// Whether the covariance path fits and pays for the matrix held as the
// blocks `xs` (one for a matrix held whole; none for one on a cluster, of
// p columns): list(fits, pays, bytes, cap).
SEXP quorvend::do_covariance_plan(SEXP xs, SEXP records, SEXP p, SEXP rank) {
    protector keep;
    if (TYPEOF(xs) != VECSXP || TYPEOF(records) != VECSXP || XLENGTH(records) != XLENGTH(xs)) {
        Rcpp::stop("`xs` and `records` must be lists of the blocks and their records");
    }
    if (TYPEOF(p) != REALSXP || XLENGTH(p) != 1 || !(REAL(p)[0] >= 0)) Rcpp::stop("`p` must be a count");
    const std::size_t k = count_arg(rank, "rank");
    double self_work = XLENGTH(xs) > 0 ? 0.0 : -1.0, product_work = 0.0;
    for (R_xlen_t b = 0; b < XLENGTH(xs); ++b) {
        const operand m = op_matrix_of(VECTOR_ELT(xs, b), VECTOR_ELT(records, b), keep, true);
        self_work += self_product_work(m);
        product_work += m.work();
    }
    const covariance_plan plan = plan_covariance(REAL(p)[0], self_work, product_work, k);
    SEXP out = keep(alloc_vector(VECSXP, 4));
    const bool flags[2] = {plan.fits, plan.pays};
    const double sizes[2] = {plan.bytes, plan.cap};
    for (int i = 0; i < 2; ++i) {
        SEXP f = alloc_vector(LGLSXP, 1);
        SET_VECTOR_ELT(out, i, f);
        LOGICAL(f)[0] = flags[i];
        SEXP b = alloc_vector(REALSXP, 1);
        SET_VECTOR_ELT(out, 2 + i, b);
        REAL(b)[0] = sizes[i];
    }
    return out;
}

// A covariance stream for a matrix of p columns (see covariance_stream): an
// external pointer that frees it when R collects it.
SEXP quorvend::do_stream_start(SEXP p) {
    if (TYPEOF(p) != INTSXP || XLENGTH(p) != 1 || INTEGER(p)[0] == NA_INTEGER || INTEGER(p)[0] < 0) {
        Rcpp::stop("`p` must be a count of columns");
    }
    const uword cols = static_cast<uword>(INTEGER(p)[0]);
    if (covariance_bytes(cols) > covariance_cap_bytes) Rcpp::stop("the covariance of %d columns would not fit", cols);
    return new_held<covariance_stream>(stream_tag(), [cols]() { return new covariance_stream(cols); });
}

const char* const stream_refusal = "`state` must be a covariance stream made by this session's stream_start()";

// Adds a chunk of rows (a double matrix, a dgCMatrix or a "count_block",
// checked as it is read) to the stream.
SEXP quorvend::do_stream_add(SEXP state, SEXP x, SEXP threads) {
    protector keep;
    covariance_stream& stream = held_of<covariance_stream>(state, stream_tag(), stream_refusal);
    const operand m = op_matrix_of(x, R_NilValue, keep, true);
    stream.add(m, threads_of(threads));
    return R_NilValue;
}

// What the stream gives at the end: list(center, scale, totvar, m, e,
// bad, n): the centre and scale as lazy_scale() would compute them for
// `center` and `scale` (TRUE, FALSE or values; numeric(0) unless TRUE),
// the total variance, m = 2^(-2 e) t(A) A, the count of missing or
// infinite values, and the rows.
SEXP quorvend::do_stream_finish(SEXP state, SEXP center, SEXP scale) {
    protector keep;
    const covariance_stream& stream = held_of<covariance_stream>(state, stream_tag(), stream_refusal);
    const uword p = stream.cols();
    SEXP total = keep(alloc_vector(LGLSXP, 1));
    LOGICAL(total)[0] = TRUE;
    SEXP scaled = scaling_result(stream.rows(), p, center, scale, total,
                                 [&](moments_sink& sink) {
                                     for (uword j = 0; j < p; ++j) sink.put(j, stream.column(j));
                                 },
                                 keep);
    const double* given_centre = nullptr;
    const double* given_scale = nullptr;
    const how c_how = how_of(center, p, "`center`", given_centre);
    const how s_how = how_of(scale, p, "`scale`", given_scale);
    const double* centre = c_how == how::own ? REAL(VECTOR_ELT(scaled, 0)) : given_centre;
    const double* sc = s_how == how::own ? REAL(VECTOR_ELT(scaled, 1)) : given_scale;
    std::vector<double> s;
    if (sc != nullptr) {
        s.resize(p);
        for (uword j = 0; j < p; ++j) s[j] = 1.0 / sc[j];
    }
    const covariance_matrix cov = stream.covariance(centre, sc != nullptr ? s.data() : nullptr);
    SEXP out = keep(alloc_vector(VECSXP, 7));
    for (int i = 0; i < 3; ++i) SET_VECTOR_ELT(out, i, VECTOR_ELT(scaled, i));
    SEXP m = alloc_matrix(REALSXP, p, p);
    SET_VECTOR_ELT(out, 3, m);
    std::copy(cov.values.begin(), cov.values.end(), REAL(m));
    const double counts[3] = {static_cast<double>(cov.exponent), stream.bad_values(), stream.rows()};
    for (int i = 0; i < 3; ++i) {
        SEXP v = alloc_vector(REALSXP, 1);
        SET_VECTOR_ELT(out, 4 + i, v);
        REAL(v)[0] = counts[i];
    }
    return out;
}

// The rotation of a wide matrix from b = t(A) U and the singular values d
// (see orthonormal_rotation()), for the Lanczos solver's components.
SEXP quorvend::do_orthonormal_rotation(SEXP b, SEXP d) {
    protector keep;
    uword k = 0;
    if (TYPEOF(b) != REALSXP || !Rf_isMatrix(b)) Rcpp::stop("`b` must be a double matrix");
    const uword rows = static_cast<uword>(Rf_nrows(b));
    const double* in = block_of(b, rows, k, "`b`");
    const double* values = exact_vector(d, k, "`d`");
    if (k > rows) Rcpp::stop("`b` has more columns than rows");
    SEXP out = keep(alloc_matrix(REALSXP, rows, k));
    std::copy(in, in + static_cast<std::size_t>(rows) * k, REAL(out));
    orthonormal_rotation(REAL(out), rows, k, values);
    return out;
}

// The blocks of compact counts (see counts.h) of the triplets i, j, v (see
// count_builder) of an n_rows x n_cols matrix: a list of list(Dim, i, p, x)
// for each 65536 rows.
SEXP count_blocks_of(const int* i, const int* j, const int* v, std::size_t n, uword n_rows, uword n_cols,
                     protector& keep) {
    const count_builder build(i, j, v, n, n_rows, n_cols);
    SEXP out = keep(alloc_vector(VECSXP, build.blocks()));
    for (uword b = 0; b < build.blocks(); ++b) {
        const std::size_t m = build.entries(b);
        if (m > 2147483647u) Rcpp::stop("a block of counts holds more than 2^31 - 1 entries");
        SEXP block = alloc_vector(VECSXP, 4);
        SET_VECTOR_ELT(out, b, block);
        SEXP d = alloc_vector(INTSXP, 2);
        SET_VECTOR_ELT(block, 0, d);
        INTEGER(d)[0] = static_cast<int>(std::min(count_block_rows, n_rows - b * count_block_rows));
        INTEGER(d)[1] = static_cast<int>(n_cols);
        SEXP rows = alloc_vector(RAWSXP, 2 * m);
        SET_VECTOR_ELT(block, 1, rows);
        SEXP p = alloc_vector(INTSXP, static_cast<std::size_t>(n_cols) + 1);
        SET_VECTOR_ELT(block, 2, p);
        SEXP counts = alloc_vector(RAWSXP, (build.wide(b) ? 4 : 2) * m);
        SET_VECTOR_ELT(block, 3, counts);
        if (!build.fill(b, INTEGER(p), reinterpret_cast<std::uint16_t*>(RAW(rows)), RAW(counts))) {
            Rcpp::stop("a position is given twice");
        }
    }
    return out;
}

// Blocks of compact counts from the triplets of a matrix: 1-based rows i
// and columns j, values x (integers or doubles), dims c(n_rows, n_cols): see
// count_blocks_of(); NULL when a value is not a count.
SEXP quorvend::do_count_blocks(SEXP i, SEXP j, SEXP x, SEXP dims) {
    protector keep;
    if (TYPEOF(i) != INTSXP || TYPEOF(j) != INTSXP || (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) ||
        XLENGTH(i) != XLENGTH(j) || XLENGTH(i) != XLENGTH(x)) {
        Rcpp::stop("`i`, `j` and `x` must be integer, integer and numeric vectors of one length");
    }
    if (TYPEOF(dims) != INTSXP || XLENGTH(dims) != 2 || INTEGER(dims)[0] < 0 || INTEGER(dims)[1] < 0) {
        Rcpp::stop("`dims` must be two counts");
    }
    const uword n_rows = static_cast<uword>(INTEGER(dims)[0]), n_cols = static_cast<uword>(INTEGER(dims)[1]);
    const std::size_t n = static_cast<std::size_t>(XLENGTH(x));
    const int* ri = INTEGER(i);
    const int* ci = INTEGER(j);
    for (std::size_t e = 0; e < n; ++e) {
        if (ri[e] < 1 || static_cast<uword>(ri[e]) > n_rows || ci[e] < 1 || static_cast<uword>(ci[e]) > n_cols) {
            Rcpp::stop("entry %d lies outside the %d x %d matrix", static_cast<double>(e + 1), n_rows, n_cols);
        }
    }
    if (TYPEOF(x) == INTSXP) {
        if (!all_counts(INTEGER(x), n)) return R_NilValue;
        return count_blocks_of(ri, ci, INTEGER(x), n, n_rows, n_cols, keep);
    }
    if (!all_counts(REAL(x), n)) return R_NilValue;
    std::vector<int> v = make_vector<int>(n, "the counts");
    for (std::size_t e = 0; e < n; ++e) v[e] = static_cast<int>(REAL(x)[e]);
    return count_blocks_of(ri, ci, v.data(), n, n_rows, n_cols, keep);
}

// The same from a range of a 10x file's cells as its arrays hold them: the
// counts `data` and 0-based gene `indices` of consecutive cells, `widths`
// the number of each cell's entries, `column` the column each of the
// file's genes goes to (1-based; 0 leaves it out), of `n_cols`. The cells
// are the rows.
SEXP quorvend::do_tenx_counts(SEXP data, SEXP indices, SEXP widths, SEXP column, SEXP n_cols) {
    protector keep;
    if (TYPEOF(data) != INTSXP || TYPEOF(indices) != INTSXP || XLENGTH(data) != XLENGTH(indices) ||
        TYPEOF(widths) != INTSXP || TYPEOF(column) != INTSXP || TYPEOF(n_cols) != INTSXP ||
        XLENGTH(n_cols) != 1 || INTEGER(n_cols)[0] < 0) {
        Rcpp::stop("`data`, `indices`, `widths`, `column` and `n_cols` must be integer vectors");
    }
    const std::size_t n = static_cast<std::size_t>(XLENGTH(data));
    const R_xlen_t genes = XLENGTH(column), cells = XLENGTH(widths);
    const int p = INTEGER(n_cols)[0];
    double total = 0;
    for (R_xlen_t c = 0; c < cells; ++c) {
        if (INTEGER(widths)[c] < 0) Rcpp::stop("`widths` must be counts");
        total += INTEGER(widths)[c];
    }
    if (total != static_cast<double>(n)) Rcpp::stop("`widths` must add up to the entries given");
    for (R_xlen_t g = 0; g < genes; ++g) {
        if (INTEGER(column)[g] < 0 || INTEGER(column)[g] > p) Rcpp::stop("`column` must lie in 0 to `n_cols`");
    }
    const int* at = INTEGER(indices);
    for (std::size_t e = 0; e < n; ++e) {
        if (at[e] < 0 || at[e] >= genes) {
            Rcpp::stop("the file's entry %.0f names gene %d of %d", static_cast<double>(e + 1), at[e] + 1,
                       static_cast<int>(genes));
        }
    }
    if (!all_counts(INTEGER(data), n)) return R_NilValue;
    std::size_t kept = 0;
    for (std::size_t e = 0; e < n; ++e) kept += INTEGER(column)[at[e]] > 0;
    std::vector<int> i = make_vector<int>(kept, "the rows of the counts");
    std::vector<int> j = make_vector<int>(kept, "the columns of the counts");
    std::vector<int> v = make_vector<int>(kept, "the counts");
    std::size_t e = 0, out = 0;
    for (R_xlen_t c = 0; c < cells; ++c) {
        for (int w = 0; w < INTEGER(widths)[c]; ++w, ++e) {
            const int col = INTEGER(column)[at[e]];
            if (col == 0) continue;
            i[out] = static_cast<int>(c) + 1;
            j[out] = col;
            v[out++] = INTEGER(data)[e];
        }
    }
    return count_blocks_of(i.data(), j.data(), v.data(), kept, static_cast<uword>(cells), static_cast<uword>(p),
                           keep);
}

// The blocks of counts in `blocks` (a list of "count_block" objects with
// the same columns) stacked by rows into the slots of one dgCMatrix:
// list(Dim, i, p, x), as _quorvend_as_csc() gives them.
SEXP quorvend::do_stack_counts(SEXP blocks) {
    protector keep;
    if (TYPEOF(blocks) != VECSXP || XLENGTH(blocks) < 1) Rcpp::stop("`blocks` must be a list of count blocks");
    std::vector<count_view> parts;
    double rows = 0, entries = 0;
    for (R_xlen_t b = 0; b < XLENGTH(blocks); ++b) {
        SEXP block = VECTOR_ELT(blocks, b);
        if (!Rf_isS4(block) || !Rf_inherits(block, "count_block")) Rcpp::stop("`blocks` must be a list of count blocks");
        parts.push_back(checked_counts(block, R_NilValue, keep));
        if (parts.back().n_cols != parts.front().n_cols) Rcpp::stop("the blocks of counts differ in their columns");
        rows += parts.back().n_rows;
        entries += static_cast<double>(parts.back().n_nonzero());
    }
    if (rows > 2147483647.0 || entries > 2147483647.0) Rcpp::stop("the blocks are too large for a dgCMatrix");
    const uword p = parts.front().n_cols;
    SEXP out = keep(alloc_vector(VECSXP, 4));
    SEXP dim = alloc_vector(INTSXP, 2);
    SET_VECTOR_ELT(out, 0, dim);
    INTEGER(dim)[0] = static_cast<int>(rows);
    INTEGER(dim)[1] = static_cast<int>(p);
    SEXP i = alloc_vector(INTSXP, static_cast<R_xlen_t>(entries));
    SET_VECTOR_ELT(out, 1, i);
    SEXP ptr = alloc_vector(INTSXP, static_cast<R_xlen_t>(p) + 1);
    SET_VECTOR_ELT(out, 2, ptr);
    SEXP x = alloc_vector(REALSXP, static_cast<R_xlen_t>(entries));
    SET_VECTOR_ELT(out, 3, x);
    std::size_t at = 0;
    INTEGER(ptr)[0] = 0;
    for (uword j = 0; j < p; ++j) {
        int offset = 0;
        for (const count_view& v : parts) {
            for (int e = v.col_ptrs[j]; e < v.col_ptrs[j + 1]; ++e, ++at) {
                INTEGER(i)[at] = offset + v.rows[e];
                REAL(x)[at] = v.value(static_cast<std::size_t>(e));
            }
            offset += static_cast<int>(v.n_rows);
        }
        INTEGER(ptr)[j + 1] = static_cast<int>(at);
    }
    return out;
}

// Moves this process (a worker) into a session of its own with `detach`
// (a Ctrl-C at the terminal it was started from then reaches it no more),
// and gives its session id (NA where there are none).
SEXP quorvend::do_own_session(SEXP detach) {
#ifdef _WIN32
    (void)detach;
    return Rf_ScalarInteger(NA_INTEGER);
#else
    // a process group leader cannot start a session, and need not
    if (TYPEOF(detach) == LGLSXP && XLENGTH(detach) == 1 && LOGICAL(detach)[0] == TRUE) (void)setsid();
    return Rf_ScalarInteger(static_cast<int>(getsid(0)));
#endif
}
