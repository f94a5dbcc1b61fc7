#' quorvend: lazily centred and scaled cross-products
#'
#' Products of a lazily centred and scaled matrix, `scale(x, center, scale)`,
#' for a dense or sparse `x`, without forming the centred matrix, and the
#' principal components built on them.
#'
#' A short path: make the standardised operator with [lazy_scale()], use its
#' products (`op %*% v`, `crossprod(op, y)`, `t(op)`) in your own solver, or
#' run [lazy_prcomp()] for principal components, with [summary()] and
#' [predict()] as for [stats::prcomp()]. For data spread over several
#' machines, hold it with [row_blocks()] and pass that to either.
#'
#' * [lazy_scale()]: the standardised operator, `scale(x, center, scale)`
#'   never formed; its methods are in [lazy_scale-class].
#' * [lazy_transpose-class]: `t(op)`, the operator's lazy transpose.
#' * [lazy_crossprod()] and [lazy_prod()]: one-off products.
#' * [lazy_prcomp()]: truncated principal components of the standardised
#'   matrix; [summary.lazy_prcomp()] and [predict.lazy_prcomp()].
#' * [row_blocks()]: a matrix split by rows across a cluster's workers;
#'   [release_blocks()] drops them from the workers' memory;
#'   [quorvend_cluster()] makes a PSOCK cluster without TCP's delayed
#'   acknowledgements, and [quorvend_daemons()] mirai daemons pinned one per
#'   worker.
#' * [lazy_crossprod_vec()] and [lazy_crossprod_vec_sp()]: the low-level
#'   routines for `t((x - 1 c') diag(s)) y`, whose scale `s` multiplies.
#'
#' Compiled code of other packages can call the products through the C
#' header `quorvend.h` (`LinkingTo: quorvend`).
#'
#' @useDynLib quorvend, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @importFrom methods is new setClass setMethod show validObject
"_PACKAGE"
