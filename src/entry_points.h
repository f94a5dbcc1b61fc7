// The bodies of the .Call entry points (entry_points.cpp): plain
// functions that throw on failure. init.cpp wraps each in guarded(), which
// turns a failure into an R error once the C++ frames are gone, and
// registers it as _quorvend_<name>. What each computes is said at its
// definition.
#ifndef QUORVEND_ENTRY_POINTS_H
#define QUORVEND_ENTRY_POINTS_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

namespace quorvend {

SEXP do_lazy_crossprod_vec(SEXP x, SEXP s, SEXP c, SEXP y);
SEXP do_lazy_crossprod_vec_sp(SEXP x, SEXP s, SEXP c, SEXP y);
SEXP do_as_csc(SEXP x);
SEXP do_op_check(SEXP x, SEXP record);
SEXP do_op_stats(SEXP x, SEXP record, SEXP threads);
SEXP do_op_scaling(SEXP x, SEXP record, SEXP threads, SEXP center, SEXP scale, SEXP total);
SEXP do_moments_scaling(SEXP count, SEXP mean, SEXP m2, SEXP n, SEXP center, SEXP scale, SEXP total);
SEXP do_batch_scaling(SEXP x, SEXP record, SEXP threads, SEXP batch, SEXP groups, SEXP center, SEXP scale,
                      SEXP weights);
SEXP do_op_crossprod(SEXP x, SEXP cache, SEXP s, SEXP c, SEXP y, SEXP threads);
SEXP do_op_prod(SEXP x, SEXP cache, SEXP s, SEXP c, SEXP v, SEXP threads);
SEXP do_gram_space();
SEXP do_op_gram(SEXP x, SEXP cache, SEXP s, SEXP c, SEXP v, SEXP threads, SEXP space);
SEXP do_op_block_svd(SEXP x, SEXP cache, SEXP s, SEXP c, SEXP threads, SEXP opts);
SEXP do_finish_blocks(SEXP crossprod, SEXP part, SEXP s, SEXP c, SEXP vectors);
SEXP do_fn_block_svd(SEXP times, SEXP trans_times, SEXP dims, SEXP threads, SEXP opts);
SEXP do_held_block_svd(SEXP xs, SEXP records, SEXP s, SEXP c, SEXP threads, SEXP opts);
SEXP do_orthonormal_rotation(SEXP b, SEXP d);
SEXP do_covariance_plan(SEXP xs, SEXP records, SEXP p, SEXP rank);
SEXP do_op_covariance(SEXP x, SEXP cache, SEXP s, SEXP c, SEXP threads);
SEXP do_stream_start(SEXP p);
SEXP do_stream_add(SEXP state, SEXP x, SEXP threads);
SEXP do_stream_finish(SEXP state, SEXP center, SEXP scale);
SEXP do_count_blocks(SEXP i, SEXP j, SEXP x, SEXP dims);
SEXP do_stack_counts(SEXP blocks);
SEXP do_tenx_counts(SEXP data, SEXP indices, SEXP widths, SEXP column, SEXP n_cols);
SEXP do_own_session(SEXP detach);

}  // namespace quorvend

#endif
