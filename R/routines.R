#' Lazily centred and scaled cross-product of a dense matrix
#'
#' Computes `t((x - 1 c') diag(s)) y`, the cross-product of `x` with its
#' columns centred by `c` and multiplied by `s`, without forming the centred
#' matrix. Element `j` of the result is
#' `xty[j] * s[j] - (s[j] * c[j]) * sum(y)` with `xty = crossprod(x, y)`,
#' each operation rounded on its own, and `sum(y)` taken with two
#' accumulators (even and odd positions).
#'
#' This is the low-level routine: `s` *multiplies* the centred columns (pass
#' `1 / sd` to standardise) and no argument is recycled. For an interface that
#' centres and scales like [base::scale()], see [lazy_crossprod()].
#'
#' Double input is read in place; logical, integer, complex (real part) and
#' raw input is coerced to double. `s`, `c` and `y` are read as plain vectors
#' of all their elements, so a one-column matrix is accepted for `y`.
#'
#' @param x A numeric matrix with `n` rows and `p` columns.
#' @param s Scale, a vector of `p` multipliers.
#' @param c Centre, a vector of `p` values.
#' @param y A vector of `n` values.
#' @return A double matrix with `p` rows and one column, without dimnames.
#' @section Errors: Errors are R conditions whose class vector is the C++
#'   exception type, `"C++Error"`, `"error"`, `"condition"`:
#'   * an argument that is not logical, integer, double, complex or raw:
#'     class `"Rcpp::not_compatible"`, "Not compatible with requested type:
#'     \[type=...; target=double\]." (the first such argument in the order
#'     `x`, `s`, `c`, `y` is reported);
#'   * `x` without two dimensions: `"Rcpp::not_a_matrix"`, "Not a matrix.";
#'   * lengths that do not fit, checked in the order `y`, `s`, `c`:
#'     `"Rcpp::exception"`, for example "Dimension mismatch: x has 3 rows but
#'     y has 4 elements";
#'   * an argument with \eqn{2^{32}}{2^32} or more elements: `"Rcpp::exception"`
#'     (Armadillo's 32-bit index range).
#' @seealso [lazy_crossprod_vec_sp()] for sparse `x`, [lazy_crossprod()].
#' @export
#' @examples
#' x <- matrix(c(1, 2, 3, 4, 5, 6), 3, 2)
#' s <- c(0.5, 2)
#' c <- colMeans(x)
#' y <- c(1, -1, 2)
#' lazy_crossprod_vec(x, s, c, y)
#' # the same as centring and scaling explicitly
#' crossprod(sweep(x, 2, c) %*% diag(s), y)
lazy_crossprod_vec <- function(x, s, c, y) {
  .Call(`_quorvend_lazy_crossprod_vec`, x, s, c, y)
}

#' Lazily centred and scaled cross-product of a sparse matrix
#'
#' The sparse counterpart of [lazy_crossprod_vec()]: computes
#' `t((x - 1 c') diag(s)) y` with work proportional to the number of stored
#' entries of `x`. Element `j` is `xty[j] * s[j] - (s[j] * c[j]) * sum(y)`,
#' where `xty[j]` sums the stored entries of column `j` times `y` in storage
#' order. `s` multiplies.
#'
#' Accepted forms of `x`: a `"simple_triplet_matrix"` of package \pkg{slam}
#' (duplicated positions are summed in input order), and the \pkg{Matrix}
#' classes `"dgCMatrix"`, `"dtCMatrix"`, `"dsCMatrix"`, `"dgTMatrix"`,
#' `"dtTMatrix"`, `"dsTMatrix"`, `"dgRMatrix"`, `"dtRMatrix"`, `"dsRMatrix"`,
#' `"indMatrix"`, `"pMatrix"` and `"ddiMatrix"`, with their subclasses.
#' Explicitly stored zeros take part in the product. A `"dgCMatrix"` (and a
#' `"dtCMatrix"` without unit diagonal) is read in place; the other forms are
#' converted to compressed columns for the call.
#'
#' Objects that break their class's validity (indices out of range, offsets
#' that decrease, slots of the wrong length) are refused with an error that
#' says what is wrong; they are never read out of range.
#'
#' Above 320 stored entries (and with at least two columns) the columns are
#' spread over up to 8 OpenMP threads, as `OMP_NUM_THREADS` and the other
#' OpenMP settings allow. The result is bit for bit the same for every number
#' of threads.
#'
#' @param x A sparse matrix in one of the forms above, `n` by `p`.
#' @inheritParams lazy_crossprod_vec
#' @return A double matrix with `p` rows and one column, without dimnames.
#' @section Errors: Besides the errors of [lazy_crossprod_vec()] for `s`,
#'   `c` and `y`: "Not an S4 object." for a base matrix or vector; "No such
#'   slot: ..." for a missing slot; "... is not supported." for another S4
#'   class; Armadillo's messages (class `"std::logic_error"`) for triplets
#'   whose positions and values differ in number or lie outside the matrix,
#'   for a non-square symmetric matrix, and for sizes beyond the 32-bit range
#'   (more than 65535 rows or columns with more than
#'   \eqn{2^{32} - 1}{2^32 - 1} cells).
#' @seealso [lazy_crossprod()] for centring and scaling like [base::scale()].
#' @export
#' @examplesIf requireNamespace("Matrix", quietly = TRUE)
#' x <- Matrix::sparseMatrix(i = c(1, 3, 2, 4), j = c(1, 1, 2, 3),
#'                           x = c(2, -1, 4, 3), dims = c(4, 3))
#' s <- c(1, 0.5, 2)
#' c <- Matrix::colMeans(x)
#' y <- c(1, 2, 3, 4)
#' lazy_crossprod_vec_sp(x, s, c, y)
#' lazy_crossprod_vec(as.matrix(x), s, c, y)
lazy_crossprod_vec_sp <- function(x, s, c, y) {
  .Call(`_quorvend_lazy_crossprod_vec_sp`, x, s, c, y)
}
