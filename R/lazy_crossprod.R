#' Cross-product and product of a lazily centred and scaled matrix
#'
#' `lazy_crossprod(x, y, center, scale)` computes
#' `crossprod(scale(x, center, scale), y)` and `lazy_prod(x, v, center,
#' scale)` computes `scale(x, center, scale) %*% v`, without forming the
#' centred and scaled matrix. For a sparse `x` the work stays proportional to
#' the number of stored entries, so the centred product of a large sparse
#' matrix costs about as much as the uncentred one. Together they are what an
#' iterative solver (power iteration, Lanczos) needs to work on a
#' standardised sparse matrix.
#'
#' `center` and `scale` follow [base::scale()]: `FALSE` leaves the columns
#' alone; `center = TRUE` subtracts the column means; `scale = TRUE` divides
#' by the column standard deviations of the centred columns (`n - 1`
#' divisor), or by the root mean square `sqrt(sum(x^2) / (n - 1))` when
#' `center = FALSE`; a numeric vector of length `ncol(x)` gives the values to
#' subtract or divide by. As in [base::scale()], missing values are left out
#' of the column statistics. Column statistics of a sparse `x` are computed
#' from its stored entries, without densifying it. As with [base::scale()],
#' a matrix without rows gives a zero cross-product.
#'
#' Unlike the low-level routines [lazy_crossprod_vec()] and
#' [lazy_crossprod_vec_sp()], whose `s` *multiplies*, `scale` here
#' *divides*; the routines receive `1 / scale`.
#'
#' Both are thin wrappers on [lazy_scale()]: they accept the same forms of
#' `x` (a numeric, integer or logical matrix, any \pkg{Matrix} object, a
#' `"simple_triplet_matrix"` of package \pkg{slam}). They convert and
#' check `x`, and compute the column statistics when `center` or `scale` is
#' `TRUE`, on every call. In a loop, build the operator once with
#' [lazy_scale()] instead. A block of `k` right-hand sides costs one pass
#' over the stored entries of `x`.
#'
#' @param x The `n`-by-`p` matrix, in one of the forms accepted by
#'   [lazy_scale()].
#' @param y A vector of `n` values, or a matrix with `n` rows.
#' @param v A vector of `p` values, or a matrix with `p` rows.
#' @param center `FALSE`, `TRUE` or a numeric vector of length `p`.
#' @param scale `FALSE`, `TRUE` or a numeric vector of length `p`.
#' @return `lazy_crossprod()`: a `p`-by-`k` double matrix (`k = 1` for a
#'   vector `y`), with the column names of `x` as row names and those of `y`
#'   as column names. `lazy_prod()`: an `n`-by-`k` double matrix, with the
#'   row names of `x` and the column names of `v`.
#' @section Errors: Arguments of the wrong type or length are reported
#'   before any computation, with a message that names the argument and the
#'   rule, for example "`y` must have 5 elements (nrow(x)), not 4", and
#'   carry no call.
#' @seealso [lazy_crossprod_vec()] and [lazy_crossprod_vec_sp()], the
#'   routines underneath.
#' @export
#' @examples
#' x <- matrix(c(2, 0, 1, 4, 0, 3, 1, 1, 0, 5, 2, 0), 4, 3)
#' y <- c(1, -2, 0.5, 3)
#' lazy_crossprod(x, y, center = TRUE, scale = TRUE)
#' crossprod(scale(x), y)
#'
#' v <- c(1, 0, -1)
#' lazy_prod(x, v, center = TRUE)
#' scale(x, scale = FALSE) %*% v
#'
#' if (requireNamespace("Matrix", quietly = TRUE)) {
#'   xs <- Matrix::rsparsematrix(500, 10, density = 0.05)
#'   ys <- rnorm(500)
#'   all.equal(lazy_crossprod(xs, ys, TRUE, TRUE),
#'             crossprod(scale(as.matrix(xs)), ys))
#' }
lazy_crossprod <- function(x, y, center = FALSE, scale = FALSE) {
  held <- lazy_matrix(x)
  y <- check_operand(y, nrow(held$x), "y", "nrow(x)")
  op_crossprod(new_lazy_scale(held, center, scale, NA_integer_, check = FALSE), y)
}

#' @rdname lazy_crossprod
#' @export
lazy_prod <- function(x, v, center = FALSE, scale = FALSE) {
  held <- lazy_matrix(x)
  v <- check_operand(v, ncol(held$x), "v", "ncol(x)")
  op_prod(new_lazy_scale(held, center, scale, NA_integer_, check = FALSE), v)
}
