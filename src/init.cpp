// Registration alone: the .Call routines, each its body in guarded(), the
// routine table, and the C callables of quorvend.h (c_api.cpp).
#include <R_ext/Rdynload.h>

#include "entry_points.h"
#include "r_helpers.h"
#include "r_input.h"

using namespace quorvend;

namespace {

// body(args...) as an R entry point: see guarded_call().
template <class... Args>
SEXP guarded(SEXP (*body)(Args...), Args... args) {
    // Rf_install() gives one permanent symbol per name, which is not garbage collected, so it can
    // sit in a static without protection. There is one such static per distinct Args list:
    // _quorvend_op_crossprod and _quorvend_op_prod, with six SEXP each, share one.
    static SEXP stop_sym = Rf_install("stop");
    // Capturing by reference works because the body runs before guarded() returns, while args is
    // still on the stack. The arguments need no protection here, since R keeps those of a .Call
    // alive until it ends. Args is deduced from both body and the values passed, so a wrapper that
    // forwards too few or too many arguments does not compile.
    return guarded_call(stop_sym, [&]() -> SEXP { return body(args...); });
}

}  // namespace

extern "C" {

// extern "C" keeps the names unmangled. Arguments go through by position and are all SEXP, so two
// of them swapped would still compile: the order must be kept equal in the R caller, the wrapper
// and the body.
SEXP _quorvend_lazy_crossprod_vec(SEXP x, SEXP s, SEXP c, SEXP y) { return guarded(do_lazy_crossprod_vec, x, s, c, y); }
SEXP _quorvend_lazy_crossprod_vec_sp(SEXP x, SEXP s, SEXP c, SEXP y) {
    return guarded(do_lazy_crossprod_vec_sp, x, s, c, y);
}
SEXP _quorvend_as_csc(SEXP x) { return guarded(do_as_csc, x); }
// With no arguments Args is an empty pack, and the lambda calls body().
SEXP _quorvend_class_names() { return guarded(class_names); }
SEXP _quorvend_check_record() { return guarded(new_check_record); }
SEXP _quorvend_op_check(SEXP x, SEXP record) { return guarded(do_op_check, x, record); }
SEXP _quorvend_op_stats(SEXP x, SEXP record, SEXP threads) { return guarded(do_op_stats, x, record, threads); }
SEXP _quorvend_op_scaling(SEXP x, SEXP record, SEXP threads, SEXP center, SEXP scale, SEXP total) {
    return guarded(do_op_scaling, x, record, threads, center, scale, total);
}
SEXP _quorvend_moments_scaling(SEXP count, SEXP mean, SEXP m2, SEXP n, SEXP center, SEXP scale, SEXP total) {
    return guarded(do_moments_scaling, count, mean, m2, n, center, scale, total);
}
SEXP _quorvend_batch_scaling(SEXP x, SEXP record, SEXP threads, SEXP batch, SEXP groups, SEXP center, SEXP scale,
                             SEXP weights) {
    return guarded(do_batch_scaling, x, record, threads, batch, groups, center, scale, weights);
}
// The products take s, a factor per column, before c, whereas the scaling entries above take
// center before scale.
SEXP _quorvend_op_crossprod(SEXP x, SEXP cache, SEXP s, SEXP c, SEXP y, SEXP threads) {
    return guarded(do_op_crossprod, x, cache, s, c, y, threads);
}
SEXP _quorvend_op_prod(SEXP x, SEXP cache, SEXP s, SEXP c, SEXP v, SEXP threads) {
    return guarded(do_op_prod, x, cache, s, c, v, threads);
}
SEXP _quorvend_gram_space() { return guarded(do_gram_space); }
// scaled_gram() resizes the vectors of its gram_space whenever their length differs from what the
// operand needs, so one space can serve operands of different shapes. For 100 rows and 20 columns
// the inner vector has 100 values, for 20 rows and 100 columns also 100.
SEXP _quorvend_op_gram(SEXP x, SEXP cache, SEXP s, SEXP c, SEXP v, SEXP threads, SEXP space) {
    return guarded(do_op_gram, x, cache, s, c, v, threads, space);
}
SEXP _quorvend_op_block_svd(SEXP x, SEXP cache, SEXP s, SEXP c, SEXP threads, SEXP opts) {
    return guarded(do_op_block_svd, x, cache, s, c, threads, opts);
}
SEXP _quorvend_finish_blocks(SEXP crossprod, SEXP part, SEXP s, SEXP c, SEXP vectors) {
    return guarded(do_finish_blocks, crossprod, part, s, c, vectors);
}
SEXP _quorvend_fn_block_svd(SEXP times, SEXP trans_times, SEXP dims, SEXP threads, SEXP opts) {
    return guarded(do_fn_block_svd, times, trans_times, dims, threads, opts);
}
SEXP _quorvend_held_block_svd(SEXP xs, SEXP records, SEXP s, SEXP c, SEXP threads, SEXP opts) {
    return guarded(do_held_block_svd, xs, records, s, c, threads, opts);
}
SEXP _quorvend_orthonormal_rotation(SEXP b, SEXP d) { return guarded(do_orthonormal_rotation, b, d); }
SEXP _quorvend_covariance_plan(SEXP xs, SEXP records, SEXP p, SEXP rank) {
    return guarded(do_covariance_plan, xs, records, p, rank);
}
SEXP _quorvend_op_covariance(SEXP x, SEXP cache, SEXP s, SEXP c, SEXP threads) {
    return guarded(do_op_covariance, x, cache, s, c, threads);
}
SEXP _quorvend_stream_start(SEXP p) { return guarded(do_stream_start, p); }
SEXP _quorvend_stream_add(SEXP state, SEXP x, SEXP threads) { return guarded(do_stream_add, state, x, threads); }
SEXP _quorvend_stream_finish(SEXP state, SEXP center, SEXP scale) {
    return guarded(do_stream_finish, state, center, scale);
}
SEXP _quorvend_count_blocks(SEXP i, SEXP j, SEXP x, SEXP dims) { return guarded(do_count_blocks, i, j, x, dims); }
SEXP _quorvend_stack_counts(SEXP blocks) { return guarded(do_stack_counts, blocks); }
SEXP _quorvend_tenx_counts(SEXP data, SEXP indices, SEXP widths, SEXP column, SEXP n_cols) {
    return guarded(do_tenx_counts, data, indices, widths, column, n_cols);
}
// Called directly, without guarded(): a C++ exception leaving do_own_session() would not become an
// R error here.
SEXP _quorvend_own_session(SEXP detach) { return do_own_session(detach); }

}  // extern "C"

// The cast to DL_FUNC drops the signature, so the compiler cannot check the last number of a row.
// It must equal the wrapper's count of SEXP parameters, because R refuses a .Call with any other
// number: _quorvend_batch_scaling has eight, from x to weights. The row of nulls ends the table,
// as no length is passed to R.
static const R_CallMethodDef call_methods[] = {
    {"_quorvend_lazy_crossprod_vec", reinterpret_cast<DL_FUNC>(&_quorvend_lazy_crossprod_vec), 4},
    {"_quorvend_lazy_crossprod_vec_sp", reinterpret_cast<DL_FUNC>(&_quorvend_lazy_crossprod_vec_sp), 4},
    {"_quorvend_as_csc", reinterpret_cast<DL_FUNC>(&_quorvend_as_csc), 1},
    {"_quorvend_class_names", reinterpret_cast<DL_FUNC>(&_quorvend_class_names), 0},
    {"_quorvend_check_record", reinterpret_cast<DL_FUNC>(&_quorvend_check_record), 0},
    {"_quorvend_op_check", reinterpret_cast<DL_FUNC>(&_quorvend_op_check), 2},
    {"_quorvend_op_stats", reinterpret_cast<DL_FUNC>(&_quorvend_op_stats), 3},
    {"_quorvend_op_scaling", reinterpret_cast<DL_FUNC>(&_quorvend_op_scaling), 6},
    {"_quorvend_moments_scaling", reinterpret_cast<DL_FUNC>(&_quorvend_moments_scaling), 7},
    {"_quorvend_batch_scaling", reinterpret_cast<DL_FUNC>(&_quorvend_batch_scaling), 8},
    {"_quorvend_op_crossprod", reinterpret_cast<DL_FUNC>(&_quorvend_op_crossprod), 6},
    {"_quorvend_op_prod", reinterpret_cast<DL_FUNC>(&_quorvend_op_prod), 6},
    {"_quorvend_gram_space", reinterpret_cast<DL_FUNC>(&_quorvend_gram_space), 0},
    {"_quorvend_op_gram", reinterpret_cast<DL_FUNC>(&_quorvend_op_gram), 7},
    {"_quorvend_op_block_svd", reinterpret_cast<DL_FUNC>(&_quorvend_op_block_svd), 6},
    {"_quorvend_finish_blocks", reinterpret_cast<DL_FUNC>(&_quorvend_finish_blocks), 5},
    {"_quorvend_fn_block_svd", reinterpret_cast<DL_FUNC>(&_quorvend_fn_block_svd), 5},
    {"_quorvend_held_block_svd", reinterpret_cast<DL_FUNC>(&_quorvend_held_block_svd), 6},
    {"_quorvend_orthonormal_rotation", reinterpret_cast<DL_FUNC>(&_quorvend_orthonormal_rotation), 2},
    {"_quorvend_covariance_plan", reinterpret_cast<DL_FUNC>(&_quorvend_covariance_plan), 4},
    {"_quorvend_op_covariance", reinterpret_cast<DL_FUNC>(&_quorvend_op_covariance), 5},
    {"_quorvend_stream_start", reinterpret_cast<DL_FUNC>(&_quorvend_stream_start), 1},
    {"_quorvend_stream_add", reinterpret_cast<DL_FUNC>(&_quorvend_stream_add), 3},
    {"_quorvend_stream_finish", reinterpret_cast<DL_FUNC>(&_quorvend_stream_finish), 3},
    {"_quorvend_count_blocks", reinterpret_cast<DL_FUNC>(&_quorvend_count_blocks), 4},
    {"_quorvend_stack_counts", reinterpret_cast<DL_FUNC>(&_quorvend_stack_counts), 1},
    {"_quorvend_tenx_counts", reinterpret_cast<DL_FUNC>(&_quorvend_tenx_counts), 5},
    {"_quorvend_own_session", reinterpret_cast<DL_FUNC>(&_quorvend_own_session), 1},
    {nullptr, nullptr, 0}};

// Registers the C callables of quorvend.h (c_api.cpp).
void register_c_api();

// R finds this function by name when it loads the library, so the part after R_init_ must match
// the library's name and the linkage must be C.
extern "C" void R_init_quorvend(DllInfo* dll) {
    // The null tables are those for .C, .Fortran and .External, in that order around the .Call
    // table.
    R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
    // With FALSE, R no longer searches the library's exported symbols, so a wrapper without a row
    // in call_methods cannot be reached from R by its name.
    R_useDynamicSymbols(dll, FALSE);
    // C callables are kept apart from the .Call table, so the setting above does not hide them.
    register_c_api();
}
