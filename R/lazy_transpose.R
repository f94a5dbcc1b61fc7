#' The lazy transpose of a lazily centred and scaled matrix
#'
#' `t(op)` for a [lazy_scale()] object `op` stands for
#' `t(scale(x, center, scale))` without forming it: its products are the
#' operator's own, so `t(op) %*% y` is `crossprod(op, y)` and
#' `crossprod(t(op), v)` is `op %*% v`, at the same cost and with the same
#' bits. `t(t(op))` is `op` again.
#'
#' @slot op The `"lazy_scale"` object transposed.
#' @param x,y A `"lazy_transpose"` object and the other operand (a vector or
#'   any matrix-like object), or the other way round.
#' @param object A `"lazy_transpose"` object.
#' @param i,j,drop As for [lazy_scale-class]'s `[`.
#' @param ... Not used.
#' @seealso [lazy_scale-class]
#' @examples
#' x <- matrix(rnorm(20), 5, 4)
#' op <- lazy_scale(x)
#' all.equal(t(op) %*% 1:5, crossprod(op, 1:5))
#' dim(t(op))
#' @export
setClass("lazy_transpose", slots = c(op = "lazy_scale"))

#' @describeIn lazy_transpose-class The dimensions, `rev(dim(op))`.
#' @export
setMethod("dim", "lazy_transpose", function(x) rev(dim(x@op)))

#' @describeIn lazy_transpose-class The dimnames, reversed.
#' @export
setMethod("dimnames", "lazy_transpose", function(x) rev(dimnames(x@op)))

#' @describeIn lazy_transpose-class The operator itself.
#' @export
setMethod("t", "lazy_transpose", function(x) x@op)

#' @describeIn lazy_transpose-class `t(A) %*% y`: `crossprod(op, y)`.
#' @export
setMethod("%*%", signature("lazy_transpose", "ANY"), function(x, y) crossprod(x@op, y))

#' @describeIn lazy_transpose-class `x %*% t(A)`: `tcrossprod(x, op)`.
#' @export
setMethod("%*%", signature("ANY", "lazy_transpose"), function(x, y) tcrossprod(x, y@op))

#' @describeIn lazy_transpose-class `crossprod(t(A), y)`: `op %*% y`; without
#'   `y`, `tcrossprod(op)`.
#' @export
setMethod("crossprod", signature("lazy_transpose", "ANY"), function(x, y = NULL) {
  if (is.null(y)) return(tcrossprod(x@op))
  x@op %*% y
})

#' @describeIn lazy_transpose-class `tcrossprod(t(A), y)`: `crossprod(op,
#'   t(y))`; without `y`, `crossprod(op)`.
#' @export
setMethod("tcrossprod", signature("lazy_transpose", "ANY"), function(x, y = NULL) {
  if (is.null(y)) return(crossprod(x@op))
  y <- plain_operand(y)
  if (is.null(dim(y))) y <- matrix(y, ncol = 1L)
  crossprod(x@op, t(y))
})

#' @describeIn lazy_transpose-class `crossprod(y, t(A))`: `t(op %*% y)`.
#' @export
setMethod("crossprod", signature("ANY", "lazy_transpose"), function(x, y = NULL) {
  x <- plain_operand(x)
  if (is.null(dim(x))) x <- matrix(x, ncol = 1L)
  t(y@op %*% x)
})

#' @describeIn lazy_transpose-class `tcrossprod(y, t(A))`: `y %*% op`.
#' @export
setMethod("tcrossprod", signature("ANY", "lazy_transpose"), function(x, y = NULL) x %*% y@op)

#' @describeIn lazy_transpose-class The explicit dense matrix.
#' @export
setMethod("as.matrix", "lazy_transpose", function(x, ...) t(as.matrix(x@op)))

#' @describeIn lazy_transpose-class A dense block, `t(op[j, i])`.
#' @aliases [,lazy_transpose-method
#' @export
setMethod("[", "lazy_transpose", function(x, i, j, ..., drop = TRUE) {
  if (nargs() - (!missing(drop)) < 3L) stop("index a lazy_transpose object as t(op)[i, j]", call. = FALSE)
  ii <- if (missing(i)) seq_len(nrow(x)) else i
  jj <- if (missing(j)) seq_len(ncol(x)) else j
  m <- t(x@op[jj, ii, drop = FALSE])
  if (drop) m[, , drop = TRUE] else m
})

#' @describeIn lazy_transpose-class A summary.
#' @export
setMethod("show", "lazy_transpose", function(object) {
  cat("The transpose of:\n")
  show(object@op)
  invisible(object)
})
