#' A lazily centred and scaled matrix
#'
#' `lazy_scale(x, center, scale)` stands for `scale(x, center, scale)`
#' without forming it. Its products, `op %*% v`, `crossprod(op, y)` and
#' `y %*% op`, cost about as much as the same products with `x` itself: for a
#' sparse `x`, one pass over the stored entries for a whole block of
#' vectors. This is what an iterative solver (truncated SVD or PCA, power
#' iteration, coordinate descent) needs on a standardised matrix that is too
#' large to centre.
#'
#' @details
#' **Accepted forms of `x`.** A numeric, integer or logical base matrix; a
#' data frame (or tibble) of numeric or logical columns, as [stats::prcomp()]
#' takes one; any \pkg{Matrix} object; a `"simple_triplet_matrix"` of package \pkg{slam};
#' a DelayedMatrix of package \pkg{DelayedArray} (in memory, an `HDF5Matrix`
#' or `TENxMatrix` of \pkg{HDF5Array}, and delayed operations on them such
#' as `t()`, subsets or `log1p()`), read once, block by block along its
#' storage, into a `"dgCMatrix"` (or a base matrix when dense; an
#' unreadable block is an error that names it and the file), or, past the
#' \eqn{2^{31} - 1}{2^31 - 1} stored entries that one `"dgCMatrix"` holds,
#' into [row_blocks()] held in this session. Counts (sparse data of whole
#' numbers from 0 to 2^31 - 1, such as a 10x file) are read into blocks of
#' 4 bytes a stored count (6 where a count passes 65535), kept so (as local
#' row blocks, which the block solver multiplies where they lie) from
#' \eqn{2^{26}}{2^26} stored counts on, else made into one `"dgCMatrix"`
#' (the read's peak then 18 bytes a count; other values take 12 bytes
#' held and 24 while they are read). `t(tenx)` of a 10x file, and its
#' subsets of genes, are read straight from the file's arrays, by cells;
#' a matrix split by rows across a cluster, made by [row_blocks()].
#' A double base matrix and a `"dgCMatrix"` are held as they are, without a
#' copy; integer and logical matrices are held as doubles, dense
#' \pkg{Matrix} objects as base matrices, and every other sparse form as a
#' `"dgCMatrix"`, converted once. The sparse classes that
#' [lazy_crossprod_vec_sp()] reads, and `"simple_triplet_matrix"` objects,
#' are converted by the same rules (repeated triplet positions are summed,
#' stored zeros kept); other \pkg{Matrix} classes are checked with
#' [methods::validObject()] and converted by \pkg{Matrix}. Objects that break
#' \pkg{Matrix}'s validity rules (slots of the wrong type or length, indices
#' out of range, row indices that do not increase strictly within a column,
#' entries outside the stated triangle of a triangular or symmetric matrix,
#' `uplo` other than `"U"` or `"L"`) are refused with a message that says
#' what is wrong, before anything, ours or \pkg{Matrix}'s, reads them. (The
#' low-level [lazy_crossprod_vec_sp()] keeps its own, older rules.)
#'
#' **Sizes.** Any matrix that R and \pkg{Matrix} can hold: up to
#' \eqn{2^{31} - 1}{2^31 - 1} rows and columns each, and as many cells as
#' that makes; nothing grows with `nrow(x) * ncol(x)` unless it is a dense
#' `x`. Converting a sparse form takes memory for its stored entries and its
#' rows or columns, about twice the size of the resulting `"dgCMatrix"` at
#' its peak. When memory runs out, the error says how much was asked for and
#' what for.
#'
#' **Centring and scaling** follow [base::scale()]. `center = TRUE`
#' subtracts the column means; `scale = TRUE` divides by the column standard
#' deviations (divisor `n - 1`) of the centred columns, or by the root mean
#' square `sqrt(sum(x^2) / (n - 1))` when `center = FALSE`; numeric vectors
#' give the values to subtract and divide by; `FALSE` leaves the columns
#' alone. Missing values are left out of the column statistics, which are
#' computed once, in compiled code, without densifying a sparse `x` (absent
#' entries count as zeros). A missing value in `x` makes the products that
#' involve it `NA`, as with the explicit matrix.
#'
#' **The values used** are in the object: `op@center` and `op@scale` hold
#' the centre subtracted and the scale divided by, one value per column, and
#' are empty (`numeric(0)`) when the columns are not centred or not scaled.
#' `op@x` is the matrix as held. As with [base::scale()], a constant column
#' scaled by `scale = TRUE` has scale 0, and its products are `NaN`.
#'
#' **Products.** `op %*% v` takes a vector of `ncol(x)` values or a matrix
#' with `ncol(x)` rows and gives an `nrow(x)`-row matrix; `crossprod(op, y)`
#' takes `nrow(x)` values or rows and gives an `ncol(x)`-row matrix; `y %*%
#' op` takes a vector of `nrow(x)` values (a row) or a matrix with `nrow(x)`
#' columns. A block of `k` vectors costs one pass over the stored entries of
#' `x` (one pass for every 8 vectors beyond the first 8 when the row indices
#' of a column are not sorted, which valid `"dgCMatrix"` objects always are).
#' The results are the same, bit for bit, whatever the number of threads,
#' and each column of a block equals the result for that vector alone.
#' Infinities and `NaN` in the vectors, and the scale 0 of a constant
#' column, give `Inf`, `-Inf` and `NaN` where the explicit product
#' `scale(x, center, scale) %*% v` has them, for a sparse `x` too (whose
#' expansion would otherwise meet `Inf - Inf`); `crossprod(op)` is `NaN` in
#' the row and column of a column whose scale is 0 or `NaN`. (A scale of 0
#' given for a column that is not constant makes the sparse products of
#' that column `NaN` where the explicit ones may be infinite.)
#'
#' **Batches.** With `batch` (a factor, or a vector, with one value per
#' row), each row is centred by its own batch's column means (or, with
#' `center` a matrix of a column per batch, named by the levels, by those
#' values), as batchelor's `multiBatchPCA()` centres them; `scale = TRUE`
#' divides by the pooled within-batch standard deviation,
#' `sqrt(sum((x - batch centre)^2) / (n - g))` for `g` batches. Each batch
#' needs at least two rows. The products stay one pass over the stored
#' entries, plus a term of rank `g`. With `equal_weights = TRUE` the rows
#' of batch `b` (of `n_b` rows) are multiplied by `sqrt(n / (g * n_b))`, so
#' that every batch contributes the same total to the covariance, whatever
#' its size. `op@center` is then a `ncol(x)` by `g` matrix, `op@batch` the
#' factor and `op@weights` the factor of each batch. A dense `x` is centred
#' exactly by the mean of the batch centres as it is read; the rest of each
#' batch's centre is subtracted as for a sparse `x` (see Accuracy).
#' Batches are not available for [row_blocks()].
#'
#' **Threads.** `threads = NULL` uses OpenMP's setting (`OMP_NUM_THREADS`,
#' read when the package is loaded), at most 8; a count sets the number of
#' threads for this object, capped at the number of processors (or 8 where
#' there are fewer), so an absurd count is never handed to the OpenMP
#' runtime. Threads are used from 1e5 stored entries (or cells, for a dense
#' `x`) times vectors: below that, a second thread does not pay even on an
#' idle machine. On a machine that others share, where a waiting thread
#' costs far more, use `threads = 1` (or `OMP_NUM_THREADS=1` before R
#' starts). The low-level routines keep their own gate of 320 stored
#' entries.
#'
#' **Accuracy.** A dense `x` is centred exactly, as each value is read
#' (`x[i, j] - center[j]`), at no extra pass. A sparse `x` cannot be: its
#' products use the expansion `(t(x) y - center * sum(y)) / scale`, whose two
#' terms cancel when a column's mean is large against its spread, so the
#' error grows with `|center| / sd`: about \eqn{10^{-7}}{1e-7} relative for a
#' column whose mean is \eqn{10^8}{1e8} times its standard deviation, and
#' \eqn{10^{-3}}{1e-3} at \eqn{10^{12}}{1e12}. Where that matters, subtract a
#' rounded offset from the stored values first (which keeps the sparsity
#' pattern only if the offset is zero) or use a dense `x`. The centre and
#' scale themselves are computed in extended precision with a corrected
#' two-pass algorithm, at least as accurately as [base::scale()].
#'
#' **Saving.** The object can be saved with [saveRDS()] and used again after
#' [readRDS()]; the file holds `x` once. The record that a sparse `x` passed
#' its check lives in compiled code and comes back empty, so the first
#' product after [readRDS()] checks `x` again, as does the first product
#' after any of its slots is replaced.
#'
#' @param x A matrix in one of the forms under Details, `n` by `p`.
#' @param center `TRUE`, `FALSE` or a numeric vector of length `p`.
#' @param scale `TRUE`, `FALSE` or a numeric vector of length `p`.
#' @param threads `NULL`, or the number of threads for this object's products
#'   (capped at the number of processors, or 8 where there are fewer).
#' @param batch `NULL`, or the batch of each row: a factor or a vector of
#'   `nrow(x)` values, none missing. See Details.
#' @param equal_weights With `batch`, whether every batch has the same
#'   weight (`TRUE`) or every row (`FALSE`).
#' @return An object of class `"lazy_scale"`.
#' @seealso [lazy_scale-class] for the methods; [lazy_crossprod()] and
#'   [lazy_prod()] for one-off products.
#' @export
#' @examples
#' x <- matrix(c(2, 0, 1, 4, 0, 3, 1, 1, 0, 5, 2, 0), 4, 3)
#' op <- lazy_scale(x)
#' op
#' v <- c(1, 0, -1)
#' op %*% v
#' scale(x) %*% v
#' crossprod(op, 1:4)
#' op@center
#'
#' if (requireNamespace("Matrix", quietly = TRUE)) {
#'   xs <- Matrix::rsparsematrix(200, 10, density = 0.1)
#'   ops <- lazy_scale(xs, threads = 1)
#'   all.equal(crossprod(ops, diag(200)[, 1:3]), crossprod(scale(as.matrix(xs)), diag(200)[, 1:3]))
#' }
lazy_scale <- function(x, center = TRUE, scale = TRUE, threads = NULL, batch = NULL, equal_weights = FALSE) {
  threads <- check_threads(threads)
  held <- lazy_matrix(x)
  batch <- check_batch(batch, nrow(held$x))
  equal_weights <- check_equal_weights(equal_weights, batch)
  if (!is.null(batch)) return(batch_operator(held, center, scale, threads, batch, equal_weights)$op)
  new_lazy_scale(held, center, scale, threads)
}

# The centre: a value per column, or with batches a column per batch.
setClassUnion("lazy_centre", c("numeric", "matrix"))

#' The class of lazily centred and scaled matrices
#'
#' Objects made by [lazy_scale()], which describes what they hold and what
#' their products take and give. The methods are listed below.
#'
#' @slot x The matrix as held: a double base matrix or a `"dgCMatrix"`.
#' @slot center The centre subtracted from each column, or `numeric(0)`; with
#'   batches, a matrix of a column per batch.
#' @slot scale The scale each column is divided by, or `numeric(0)`.
#' @slot form The class of the `x` given.
#' @slot threads The number of threads, or `NA` for OpenMP's setting.
#' @slot cache The record of the check of a sparse `x`: an external pointer
#'   that only the package's compiled code can fill. It names the slot
#'   vectors that passed the check, so that later products skip it; when a
#'   slot of `x` is replaced, or after [readRDS()] (which brings the record
#'   back empty), the next product checks `x` again.
#' @slot batch The batch of each row, or an empty factor.
#' @slot weights The factor of each batch's rows (equal weights), or
#'   `numeric(0)`.
#' @seealso [lazy_scale()]
#' @export
setClass("lazy_scale", slots = c(x = "ANY", center = "lazy_centre", scale = "numeric",
                                 form = "character", threads = "integer", cache = "ANY",
                                 batch = "factor", weights = "numeric"))

# With `check = FALSE` the column statistics are computed only when the
# centre or the scale needs them, and a sparse x is checked at its first
# product: for callers that make one product at once.
new_lazy_scale <- function(held, center, scale, threads, check = TRUE) {
  scaled_operator(held, center, scale, threads, check, total = FALSE)$op
}

# new_lazy_scale() as list(op, totvar): with `total`, the total variance of
# the centred and scaled matrix (as total_variance() gives it) from the
# same pass over x when the column statistics were computed (it takes a
# double for each column while it is summed), NULL otherwise.
scaled_operator <- function(held, center, scale, threads, check = TRUE, total = TRUE) {
  x <- held$x
  p <- ncol(x)
  center <- check_center_scale(center, p, "center")
  scale <- check_center_scale(scale, p, "scale")
  record <- .Call(`_quorvend_check_record`)
  c_used <- if (is.numeric(center)) center else numeric()
  s_used <- if (is.numeric(scale)) scale else numeric()
  totvar <- NULL
  if (check || isTRUE(center) || isTRUE(scale)) {
    # Checks a sparse x and computes what centring and scaling need.
    used <- op_scaling(x, record, threads, center, scale, total = total)
    if (isTRUE(center)) c_used <- used[[1]]
    if (isTRUE(scale)) s_used <- used[[2]]
    if (total) totvar <- used[[3]]
  }
  op <- methods::new("lazy_scale", x = x, center = c_used, scale = s_used, form = held$form,
                     threads = threads, cache = record, batch = factor(), weights = numeric())
  list(op = op, totvar = totvar)
}

# The centre and scale that base::scale()'s rules give for `center` and
# `scale` (TRUE, FALSE or numeric), computed in compiled code from the
# column moments (count, mean, sum of squared deviations, missing values
# left out), and with `total = TRUE` the total variance of the centred and
# scaled matrix: list(center, scale, totvar).
op_scaling <- function(x, record, threads, center, scale, total = FALSE) {
  if (inherits(x, "row_blocks")) {
    m <- blocks_stats(x, threads)
    return(without_call(.Call(`_quorvend_moments_scaling`, m[[1]], m[[2]], m[[3]],
                              as.double(nrow(x)), center, scale, total)))
  }
  without_call(.Call(`_quorvend_op_scaling`, x, record, threads, center, scale, total))
}

# The other operand of a product as a base vector or matrix: Matrix
# objects and data frames are made dense (a product's result is dense).
plain_operand <- function(y) {
  if (methods::is(y, "Matrix") || is.data.frame(y)) y <- as.matrix(y)
  if (methods::is(y, "sparseVector")) y <- methods::as(y, "vector")
  y
}

# crossprod(A) (p x p) or tcrossprod(A) (n x n) for the operator's scaled
# matrix A, formed densely with blocks of gram_width unit vectors: two
# passes over x per block.
# A column whose multiplier is not finite (scale 0 or NaN) is NaN in the
# scaled matrix; in a product with unit vectors it would spread 0 * Inf
# over every entry, so it is left out of the products and its row and
# column are NaN, as in crossprod(scale(x)) (and every entry of
# tcrossprod()).
# crossprod(A) of a matrix held whole whose values and multipliers are
# finite is the covariance path's matrix instead (one pass over x, see
# operator_covariance() in the C++ code), unless its centring cancelled
# more than 4 digits (a sparse x whose columns sit far from zero): the
# products keep them. `via_covariance = FALSE` keeps the products (the
# Lanczos solver's whole solve).
gram_width <- 32L
gram_matrix <- function(op, cross = TRUE, s = op_multiplier(op), via_covariance = TRUE) {
  if (via_covariance && cross && !inherits(op@x, "row_blocks") && all(is.finite(s)) && finite_values(op@x)) {
    r <- without_call(.Call(`_quorvend_op_covariance`, op@x, op@cache, s, op_centring(op), op@threads))
    if (r[[3]] <= 1e4) {
      # 2^(2 e) in two steps, so that neither over- or underflows alone
      g <- r[[1]] * 2^r[[2]] * 2^r[[2]]
      names <- colnames(op@x)
      if (!is.null(names)) dimnames(g) <- list(names, names)
      return(g)
    }
  }
  size <- if (cross) ncol(op) else nrow(op)
  g <- matrix(0, size, size)
  bad <- which(!is.finite(s))
  s[bad] <- 0
  width <- gram_width
  for (first in seq.int(1L, by = width, length.out = ceiling(size / width))) {
    cols <- seq.int(first, min(size, first + width - 1L))
    e <- matrix(0, size, length(cols))
    e[cbind(cols, seq_along(cols))] <- 1
    g[, cols] <- if (cross) op_call(TRUE, op, s, op_call(FALSE, op, s, e)) else
      op_call(FALSE, op, s, op_call(TRUE, op, s, e))
  }
  if (length(bad)) {
    if (cross) {
      g[bad, ] <- NaN
      g[, bad] <- NaN
    } else {
      g[] <- NaN
    }
  }
  names <- if (cross) colnames(op@x) else rownames(op@x)
  if (!is.null(names)) dimnames(g) <- list(names, names)
  g
}

# Whether every value of a matrix held whole is finite (its sum is, unless
# it overflows: then the values are counted).
finite_values <- function(x) {
  values <- if (is.matrix(x)) x else x@x
  is.finite(sum(values)) || !any(!is.finite(values))
}

# Checks what the operator holds, as a product does, before R or Matrix
# reads it whole: its matrix, and the lengths of its centre and scale.
check_op <- function(op) {
  without_call(.Call(`_quorvend_op_check`, op@x, op@cache))
  p <- ncol(op@x)
  for (slot in c("center", "scale")) {
    value <- methods::slot(op, slot)
    if (length(value) && length(value) != p && !(slot == "center" && has_batch(op))) {
      stop(sprintf("the operator's @%s must be a double vector of %d elements", slot, p), call. = FALSE)
    }
  }
}

op_multiplier <- function(op) {
  if (length(op@scale)) 1 / op@scale else rep(1, ncol(op@x))
}

# One of the operator's products for a checked double vector or matrix:
# crossprod(op, vectors) or op %*% vectors.
op_call <- function(crossprod, op, s, vectors) {
  if (inherits(op@x, "row_blocks")) return(blocks_call(crossprod, op, s, vectors))
  without_call(if (crossprod) {
    .Call(`_quorvend_op_crossprod`, op@x, op@cache, s, op_centring(op), vectors, op@threads)
  } else {
    .Call(`_quorvend_op_prod`, op@x, op@cache, s, op_centring(op), vectors, op@threads)
  })
}

# crossprod(op, y) and op %*% v, named as crossprod() names them.
op_crossprod <- function(op, y) {
  out <- op_call(TRUE, op, op_multiplier(op), y)
  name_result(out, colnames(op@x), colnames(y))
}

op_prod <- function(op, v) {
  out <- op_call(FALSE, op, op_multiplier(op), v)
  name_result(out, rownames(op@x), colnames(v))
}

name_result <- function(out, rows, cols) {
  if (!is.null(rows) || !is.null(cols)) dimnames(out) <- list(rows, cols)
  out
}
