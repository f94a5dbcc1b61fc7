#' quorvend: lazily centred and scaled cross-products
#'
#' Computes `t((x - 1 c') diag(s)) y` for a dense or sparse matrix `x` without
#' forming the centred matrix. The low-level routines [lazy_crossprod_vec()]
#' and [lazy_crossprod_vec_sp()] take the scale `s` as a multiplier; the
#' high-level [lazy_crossprod()] and [lazy_prod()] take `center` and `scale`
#' as [base::scale()] does.
#'
#' @keywords internal
#' @useDynLib quorvend, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @importFrom methods is
"_PACKAGE"
