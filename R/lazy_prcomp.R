#' Truncated principal component analysis of a lazily standardised matrix
#'
#' `lazy_prcomp()` computes the leading `rank.` principal components of
#' `scale(x, center, scale.)`, as [stats::prcomp()] would, without forming
#' the centred matrix: a sparse `x` is never densified or copied. As
#' [RSpectra::svds()] does, it finds the leading eigenvectors of
#' `crossprod(A)` (or `tcrossprod(A)` when `x` has fewer rows than columns)
#' for the scaled matrix `A`, with [RSpectra::eigs_sym()] (implicitly
#' restarted Lanczos) through its function interface; each step's two
#' products over `x` run in one call into the package's C++ code, which
#' keeps its buffers from one step to the next.
#'
#' @details
#' **Reproducible.** The solver starts from a fixed vector, and the products
#' give the same bits for every number of threads, so the result is the same
#' bit for bit from run to run and for every `threads`.
#'
#' **Signs** of the components are fixed: in each column of `rotation`, the
#' entry of largest magnitude is positive (the first such entry, on ties).
#'
#' **Variance.** The object also holds `totvar`, the total variance of the
#' scaled matrix (the sum of its column variances), so that [summary()]
#' reports each component's proportion of the whole variance, as the full
#' [stats::prcomp()] does, and not of the kept components only.
#'
#' **Prediction.** [predict()] takes `newdata` in any form that
#' [lazy_scale()] accepts, centres and scales it with the object's `center`
#' and `scale`, lazily, and never densifies it. As with [stats::prcomp()],
#' when both the fit and `newdata` have column names, the columns are
#' matched by name (extra columns are ignored; missing ones are an error
#' that names them); otherwise they are taken by position.
#'
#' **Accuracy of small components.** The solver works on the Gram operator
#' `crossprod(A)`, which squares the singular values: a component whose
#' singular value is below about `sqrt(.Machine$double.eps)` (1.5e-8) of the
#' largest loses its relative accuracy, and one below `8 * sqrt(eps)` of the
#' largest cannot be told from zero. Such components are reported with
#' `sdev` 0 and, when `x` has fewer rows than columns (where the rotation
#' is computed from the scores), with directions that complete the rotation
#' to an orthonormal basis, as [stats::prcomp()] gives for components of
#' zero variance: asking for `rank.` above the rank of the centred matrix
#' returns an orthonormal rotation. The products themselves share the
#' accuracy that [lazy_scale()] describes.
#'
#' **Errors** are reported before any heavy work: non-numeric input, fewer
#' than two rows or columns, missing values in `x` (with their count),
#' `rank.` outside `1 .. min(dim(x)) - 1`, and a constant or all-zero column
#' with `scale. = TRUE` ("cannot rescale a constant/zero column to unit
#' variance", as [stats::prcomp()] says, naming the column), and solver
#' options other than `ncv`, `tol` and `maxitr`. A solver that finds fewer
#' than `rank.` components within `maxitr` restarts is an error too.
#'
#' @param x A matrix in any form that [lazy_scale()] accepts, or a
#'   `"lazy_scale"` object, whose centring and scaling are then used as they
#'   are (`center` and `scale.` are ignored).
#' @param rank. The number of components, from 1 to `min(dim(x)) - 1`.
#' @param center,scale. As in [stats::prcomp()]: `TRUE`, `FALSE` or a numeric
#'   vector of length `ncol(x)`.
#' @param retx Whether to return the scores `x`.
#' @param threads `NULL` or a number of threads, as in [lazy_scale()].
#' @param ... Options for the solver, [RSpectra::eigs_sym()]: `ncv` (the
#'   size of the search space; by default `max(2 * rank. + 1, 30)`, at most
#'   `min(dim(x))`), `tol` (default `1e-10`) and `maxitr` (default `1000`).
#'   When the search space would span the whole problem (`ncv >=
#'   min(dim(x))`), the Gram matrix is formed, one product per column, and
#'   solved by [eigen()] instead.
#' @return An object of class `c("lazy_prcomp", "prcomp")` with `sdev` (of
#'   the `rank.` components), `rotation` (`ncol(x)` by `rank.`, columns
#'   `"PC1"`, `"PC2"`, ...), `center` and `scale` (`FALSE` or the values
#'   used), `x` (the `nrow(x)` by `rank.` scores, when `retx` is true) and
#'   `totvar`. [print()], [summary()], [predict()] and [screeplot()] work on
#'   it.
#' @seealso [lazy_scale()], [stats::prcomp()].
#' @export
#' @examplesIf requireNamespace("Matrix", quietly = TRUE)
#' data(KNex, package = "Matrix")
#' pc <- lazy_prcomp(KNex$mm, rank. = 3, scale. = TRUE, threads = 1)
#' summary(pc)
#' head(predict(pc, KNex$mm[1:5, ]))
lazy_prcomp <- function(x, rank. = 10, center = TRUE, scale. = FALSE, retx = TRUE, threads = NULL,
                        ...) {
  if (methods::is(x, "lazy_scale")) {
    if (!is.null(threads)) x@threads <- check_threads(threads)
    check_pca_input(x@x, rank.)
    op <- x
    check_rescale(op, TRUE)
  } else {
    threads <- check_threads(threads)
    held <- lazy_matrix(x)
    check_pca_input(held$x, rank.)
    op <- new_lazy_scale(held, center, scale., threads)
    check_rescale(op, scale.)
  }
  n <- nrow(op)
  p <- ncol(op)
  k <- as.integer(rank.)
  opts <- solver_options(k, min(n, p), list(...))
  s <- op_multiplier(op)
  # The leading eigenvectors of t(A) A (or of A t(A) when x is wide), as
  # RSpectra's svds() finds singular vectors, with the two products of each
  # step in one call.
  gram <- op_gram(op, s)
  size <- min(n, p)
  eig <- if (opts$ncv < size) {
    # too few converged components are an error below, not a warning
    withCallingHandlers(
      RSpectra::eigs_sym(gram, k, which = "LA", opts = opts, n = size),
      warning = function(w) if (grepl("converged", conditionMessage(w))) invokeRestart("muffleWarning")
    )
  } else {
    # A search space as large as the problem: the Gram matrix, formed one
    # column at a time and solved whole (Lanczos breaks down on it when
    # the matrix's rank is below its size).
    g <- vapply(seq_len(size), function(i) gram(as.double(seq_len(size) == i)), numeric(size))
    e <- eigen((g + t(g)) / 2, symmetric = TRUE)
    list(values = e$values[seq_len(k)], vectors = e$vectors[, seq_len(k), drop = FALSE])
  }
  if (length(eig$values) < k) {
    stop(sprintf(paste("the solver found only %d of %d components within %d iterations;",
                       "try a larger `maxitr` or `ncv`"), length(eig$values), k, opts$maxitr),
         call. = FALSE)
  }
  d <- sqrt(pmax(eig$values, 0))
  # Below this the Gram operator cannot tell a singular value from zero.
  zero <- d <= d[[1]] * 8 * sqrt(.Machine$double.eps)
  d[zero] <- 0
  v <- if (n >= p) eig$vectors else orthonormal_rotation(op_call(TRUE, op, s, eig$vectors), d)
  # the largest entry of each component is positive
  flip <- vapply(seq_len(k), function(l) sign(v[which.max(abs(v[, l])), l]), 0)
  flip[flip == 0] <- 1
  v <- sweep(v, 2L, flip, "*")
  pcs <- paste0("PC", seq_len(k))
  dimnames(v) <- list(colnames(op@x), pcs)
  out <- list(
    sdev = d / sqrt(max(1, n - 1)),
    rotation = v,
    center = if (length(op@center)) stats::setNames(op@center, colnames(op@x)) else FALSE,
    scale = if (length(op@scale)) stats::setNames(op@scale, colnames(op@x)) else FALSE
  )
  if (retx) {
    scores <- op %*% v
    dimnames(scores) <- list(rownames(op@x), pcs)
    out$x <- scores
  }
  out$totvar <- total_variance(op)
  class(out) <- c("lazy_prcomp", "prcomp")
  out
}

# The rotation of a wide x from b = t(A) U = V diag(d): the columns of b
# over d, orthonormalised in order, and where d is 0 (a component that
# cannot be told from zero: the rank of A is below rank.) completed with
# unit vectors made orthogonal to the columns before, as prcomp() gives
# zero-variance components. Gram-Schmidt, each projection made twice.
orthonormal_rotation <- function(b, d) {
  v <- b
  candidate <- 0L
  orthogonal_part <- function(w, l) {
    if (l > 1L) {
      prev <- v[, seq_len(l - 1L), drop = FALSE]
      for (pass in 1:2) w <- w - drop(prev %*% crossprod(prev, w))
    }
    w
  }
  for (l in seq_len(ncol(b))) {
    w <- if (d[[l]] > 0) orthogonal_part(b[, l] / d[[l]], l) else numeric(nrow(b))
    while (sqrt(sum(w^2)) < 0.5) {
      candidate <- candidate + 1L
      w <- orthogonal_part(as.double(seq_len(nrow(b)) == candidate), l)
    }
    v[, l] <- w / sqrt(sum(w^2))
  }
  v
}

# Options for RSpectra::eigs_sym(): RSpectra's defaults, but for a wider
# search space (ncv), which here costs fewer products in all.
solver_options <- function(k, size, given) {
  known <- c("ncv", "tol", "maxitr")
  bad <- setdiff(names(given), known)
  if (length(given) && (is.null(names(given)) || any(!nzchar(names(given))) || length(bad))) {
    stop(sprintf("solver options in `...` must be named, from %s", paste(known, collapse = ", ")),
         call. = FALSE)
  }
  opts <- list(ncv = min(size, max(2L * k + 1L, 30L)), tol = 1e-10, maxitr = 1000L)
  opts[names(given)] <- given
  opts
}

# The function the solver calls: the Gram product of the operator with one
# vector (see scaled_gram() in the C++ kernels). Its buffers live as long
# as the function.
op_gram <- function(op, s) {
  if (inherits(op@x, "row_blocks")) {
    if (nrow(op) >= ncol(op)) return(function(v, args) blocks_gram(op, s, v))
    return(function(v, args) op_call(FALSE, op, s, op_call(TRUE, op, s, v)))
  }
  space <- .Call(`_quorvend_gram_space`)
  function(v, args) {
    without_call(.Call(`_quorvend_op_gram`, op@x, op@cache, s, op@center, v, op@threads, space))
  }
}

check_pca_input <- function(x, rank.) {
  d <- dim(x)
  if (min(d) < 2L) {
    stop(sprintf("`x` must have at least 2 rows and 2 columns, not %d x %d", d[[1]], d[[2]]),
         call. = FALSE)
  }
  missing <- if (inherits(x, "row_blocks")) blocks_missing(x) else {
    values <- if (is.matrix(x)) x else x@x
    if (anyNA(values)) sum(is.na(values)) else 0
  }
  if (missing > 0) {
    stop(sprintf("`x` has %d missing values; a principal component analysis needs complete data",
                 missing), call. = FALSE)
  }
  limit <- min(d) - 1L
  if (!is.numeric(rank.) || length(rank.) != 1L || is.na(rank.) || rank. != round(rank.) ||
      rank. < 1 || rank. > limit) {
    stop(sprintf("`rank.` must be a whole number from 1 to min(dim(x)) - 1 = %d", limit),
         call. = FALSE)
  }
}

check_rescale <- function(op, scale.) {
  if (!isTRUE(scale.) || !length(op@scale)) return(invisible())
  bad <- which(!(op@scale > 0))
  if (length(bad)) {
    names <- colnames(op@x)
    what <- if (is.null(names)) as.character(bad[[1]]) else sprintf("'%s'", names[[bad[[1]]]])
    stop(sprintf("cannot rescale a constant/zero column to unit variance (column %s)", what),
         call. = FALSE)
  }
}

# Sum of the column variances of the centred and scaled matrix.
total_variance <- function(op) {
  centre <- if (length(op@center)) op@center else FALSE
  scl <- if (length(op@scale)) op@scale else FALSE
  op_scaling(op@x, op@cache, op@threads, centre, scl, total = TRUE)[[3]]
}

#' @export
summary.lazy_prcomp <- function(object, ...) {
  vars <- object$sdev^2
  importance <- rbind(
    "Standard deviation" = object$sdev,
    "Proportion of Variance" = round(vars / object$totvar, 5),
    "Cumulative Proportion" = round(cumsum(vars) / object$totvar, 5)
  )
  colnames(importance) <- colnames(object$rotation)
  object$importance <- importance
  class(object) <- "summary.prcomp"
  object
}

#' @export
predict.lazy_prcomp <- function(object, newdata, ...) {
  if (missing(newdata)) {
    if (!is.null(object$x)) return(object$x)
    stop("no scores are available: refit with retx = TRUE or give `newdata`", call. = FALSE)
  }
  held <- lazy_matrix(newdata)
  p <- nrow(object$rotation)
  vars <- rownames(object$rotation)
  given <- colnames(held$x)
  if (!is.null(vars) && !is.null(given)) {
    # by name, as predict.prcomp() does
    at <- match(vars, given)
    if (anyNA(at)) {
      lost <- vars[is.na(at)]
      stop(sprintf("`newdata` lacks %d of the fit's %d columns: %s%s", length(lost), p,
                   paste(sprintf("'%s'", utils::head(lost, 5)), collapse = ", "),
                   if (length(lost) > 5) ", ..." else ""), call. = FALSE)
    }
    if (!identical(at, seq_len(ncol(held$x)))) {
      # checked before Matrix (or R) reads it to take the columns
      if (!is.matrix(held$x)) without_call(.Call(`_quorvend_op_check`, held$x, NULL))
      held$x <- held$x[, at, drop = FALSE]
    }
  } else if (ncol(held$x) != p) {
    stop(sprintf("`newdata` must have %d columns, not %d", p, ncol(held$x)), call. = FALSE)
  }
  centre <- if (isFALSE(object$center)) FALSE else unname(object$center)
  scl <- if (isFALSE(object$scale)) FALSE else unname(object$scale)
  op <- new_lazy_scale(held, centre, scl, NA_integer_, check = FALSE)
  scores <- op %*% object$rotation
  dimnames(scores) <- list(rownames(held$x), colnames(object$rotation))
  scores
}
