# The methods of the "lazy_scale" class: its shape, its products either
# way, the lazy transpose, dense blocks and show().

#' @describeIn lazy_scale The dimensions of `x`.
#' @export
setMethod("dim", "lazy_scale", function(x) {
  d <- dim(x@x)
  if (length(d) != 2L) {
    stop("the matrix of a lazy_scale object must be a double matrix or a dgCMatrix", call. = FALSE)
  }
  d
})

#' @describeIn lazy_scale The dimnames of `x`.
#' @export
setMethod("dimnames", "lazy_scale", function(x) dimnames(x@x))

#' @describeIn lazy_scale `scale(x, center, scale) %*% y`, `nrow(x)` by `k`.
#' @param x,y A `"lazy_scale"` object and the other operand: a vector or a
#'   matrix of the length or rows that [lazy_scale()] describes.
#' @export
setMethod("%*%", signature("lazy_scale", "ANY"), function(x, y) {
  op_prod(x, check_operand(plain_operand(y), ncol(x), "y", "ncol(x)"))
})

#' @describeIn lazy_scale `x %*% scale(y, center, scale)`, `k` by `ncol(y)`,
#'   for a vector (a row) or any matrix-like `x` (base or \pkg{Matrix}).
#' @export
setMethod("%*%", signature("ANY", "lazy_scale"), function(x, y) {
  x <- plain_operand(x)
  if (is.null(dim(x))) x <- matrix(x, nrow = 1L)
  rows <- check_operand(t(x), nrow(y), "x", "nrow(y)")
  t(op_crossprod(y, rows))
})

#' @describeIn lazy_scale `crossprod(scale(x, center, scale), y)`, `ncol(x)`
#'   by `k`; without `y`, the `ncol(x)`-square Gram matrix
#'   `crossprod(scale(x, center, scale))`, formed densely (for a small
#'   `ncol(x)`): for a matrix held whole with finite values, in one pass over
#'   its stored entries, with the centring applied to the small matrix;
#'   otherwise, and where that centring would cancel more than 4 digits (a
#'   sparse `x` whose columns sit far from zero), by products with blocks
#'   of unit vectors.
#' @aliases crossprod,lazy_scale-method crossprod,lazy_scale,ANY-method
#' @export
setMethod("crossprod", signature("lazy_scale", "ANY"), function(x, y = NULL) {
  if (is.null(y)) return(gram_matrix(x, cross = TRUE))
  op_crossprod(x, check_operand(plain_operand(y), nrow(x), "y", "nrow(x)"))
})

#' @describeIn lazy_scale `crossprod(x, scale(y, center, scale))`, `k` by
#'   `ncol(y)`.
#' @aliases crossprod,ANY,lazy_scale-method
#' @export
setMethod("crossprod", signature("ANY", "lazy_scale"), function(x, y = NULL) {
  t(op_crossprod(y, check_operand(plain_operand(x), nrow(y), "x", "nrow(y)")))
})

#' @describeIn lazy_scale `tcrossprod(scale(x, center, scale), y)`, that is
#'   `scale(x, center, scale) %*% t(y)` for `y` with `ncol(x)` columns;
#'   without `y`, the `nrow(x)`-square matrix `tcrossprod(scale(x, center,
#'   scale))`, formed densely (for a small `nrow(x)`).
#' @aliases tcrossprod,lazy_scale-method tcrossprod,lazy_scale,ANY-method
#' @export
setMethod("tcrossprod", signature("lazy_scale", "ANY"), function(x, y = NULL) {
  if (is.null(y)) return(gram_matrix(x, cross = FALSE))
  y <- plain_operand(y)
  if (is.null(dim(y))) y <- matrix(y, ncol = 1L)
  op_prod(x, check_operand(t(y), ncol(x), "t(y)", "ncol(x)"))
})

#' @describeIn lazy_scale `tcrossprod(x, scale(y, center, scale))`, that is
#'   `x %*% t(scale(y, center, scale))` for `x` with `ncol(y)` columns.
#' @aliases tcrossprod,ANY,lazy_scale-method
#' @export
setMethod("tcrossprod", signature("ANY", "lazy_scale"), function(x, y = NULL) {
  x <- plain_operand(x)
  if (is.null(dim(x))) x <- matrix(x, ncol = 1L)
  t(op_prod(y, check_operand(t(x), ncol(y), "t(x)", "ncol(y)")))
})

#' @describeIn lazy_scale The lazy transpose `t(scale(x, center, scale))`,
#'   an object of class `"lazy_transpose"` whose products are the
#'   operator's: `t(op) %*% y` is `crossprod(op, y)`.
#' @export
setMethod("t", "lazy_scale", function(x) methods::new("lazy_transpose", op = x))

#' @describeIn lazy_scale A dense block `scale(x, center, scale)[i, j]` of
#'   the scaled matrix, with indices as for a matrix (positive, negative,
#'   logical or names); `drop` as for `[`.
#' @param i,j Row and column indices.
#' @param drop Whether a block with one row or column becomes a vector.
#' @aliases [,lazy_scale-method
#' @export
setMethod("[", "lazy_scale", function(x, i, j, ..., drop = TRUE) {
  if (nargs() - (!missing(drop)) < 3L) stop("index a lazy_scale object as op[i, j]", call. = FALSE)
  if (inherits(x@x, "row_blocks")) {
    stop(sprintf("op[i, j] is not available for a matrix held in row_blocks() (%s)",
                 if (x@x$engine$kind == "local") "in this session" else "on a cluster"), call. = FALSE)
  }
  check_op(x)
  pick <- function(n, names, index, what) {
    at <- seq_len(n)
    names(at) <- names
    at <- at[index]
    if (anyNA(at)) stop(sprintf("%s index out of bounds", what), call. = FALSE)
    unname(at)
  }
  rows <- if (missing(i)) seq_len(nrow(x)) else pick(nrow(x), rownames(x@x), i, "row")
  cols <- if (missing(j)) seq_len(ncol(x)) else pick(ncol(x), colnames(x@x), j, "column")
  m <- as.matrix(x@x[rows, cols, drop = FALSE])
  storage.mode(m) <- "double"
  if (has_batch(x)) {
    m <- batch_block(x, m, rows, cols)
    return(if (drop) m[, , drop = TRUE] else m)
  }
  if (length(x@center)) m <- sweep(m, 2L, x@center[cols], check.margin = FALSE)
  if (length(x@scale)) m <- sweep(m, 2L, x@scale[cols], "/", check.margin = FALSE)
  if (drop) m[, , drop = TRUE] else m
})

#' @describeIn lazy_scale The explicit dense matrix `scale(x, center,
#'   scale)`, for small checks.
#' @param ... Not used.
#' @export
setMethod("as.matrix", "lazy_scale", function(x, ...) {
  if (inherits(x@x, "row_blocks")) {
    stop(sprintf("as.matrix() is not available for a matrix held in row_blocks() (%s)",
                 if (x@x$engine$kind == "local") "in this session" else "on a cluster"), call. = FALSE)
  }
  check_op(x)
  m <- as.matrix(x@x)
  if (has_batch(x)) return(batch_block(x, m, seq_len(nrow(m)), seq_len(ncol(m))))
  if (length(x@center)) m <- sweep(m, 2L, x@center, check.margin = FALSE)
  if (length(x@scale)) m <- sweep(m, 2L, x@scale, "/", check.margin = FALSE)
  m
})

#' @describeIn lazy_scale A summary of the object.
#' @param object A `"lazy_scale"` object.
#' @export
setMethod("show", "lazy_scale", function(object) {
  x <- object@x
  held <- if (inherits(x, "row_blocks")) {
    sprintf("%d blocks of rows %s", length(x$nrows), blocks_place(x))
  } else if (methods::is(x, "dgCMatrix")) {
    sprintf("a dgCMatrix with %s stored entries", format(length(x@x), big.mark = ","))
  } else {
    "a dense double matrix"
  }
  if (object@form != class(x)[[1]]) held <- sprintf("%s, from a %s", held, object@form)
  centre <- if (has_batch(object)) {
    sprintf("subtracted per column and batch (%d batches%s)", nlevels(object@batch),
            if (length(object@weights)) ", weighted equally" else "")
  } else if (length(object@center)) "subtracted per column" else "none"
  scl <- if (length(object@scale)) "divided per column" else "none"
  cat(sprintf("A %d x %d lazily centred and scaled matrix\n", nrow(x), ncol(x)),
      sprintf("  x:       %s\n", held),
      sprintf("  centre:  %s%s\n", centre, value_range(object@center)),
      sprintf("  scale:   %s%s\n", scl, value_range(object@scale)),
      sprintf("  threads: %s\n", if (is.na(object@threads)) "OpenMP's setting, at most 8"
                                 else object@threads),
      sep = "")
  invisible(object)
})

value_range <- function(v) {
  if (!length(v)) return("")
  r <- suppressWarnings(range(v, na.rm = TRUE))
  if (!all(is.finite(r))) return("")
  sprintf(" (values %s to %s)", format(r[[1]], digits = 4), format(r[[2]], digits = 4))
}
