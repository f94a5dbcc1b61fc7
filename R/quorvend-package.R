#' quorvend: lazily centred and scaled cross-products
#'
#' Products of a lazily centred and scaled matrix, `scale(x, center, scale)`,
#' for a dense or sparse `x`, without forming the centred matrix.
#'
#' * [lazy_scale()]: the standardised operator, with `%*%` and `crossprod()`
#'   in both directions and for blocks of vectors.
#' * [lazy_crossprod()] and [lazy_prod()]: one-off products.
#' * [lazy_crossprod_vec()] and [lazy_crossprod_vec_sp()]: the low-level
#'   routines for `t((x - 1 c') diag(s)) y`, whose scale `s` multiplies.
#'
#' @keywords internal
#' @useDynLib quorvend, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @importFrom methods is new setClass setMethod show validObject
"_PACKAGE"
