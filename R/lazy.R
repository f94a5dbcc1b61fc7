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
#' from its stored entries, without densifying it. In a loop, compute them
#' once and pass them as numeric vectors.
#'
#' Unlike the low-level routines [lazy_crossprod_vec()] and
#' [lazy_crossprod_vec_sp()], whose `s` *multiplies*, `scale` here
#' *divides*; the routines receive `1 / scale`.
#'
#' Accepted forms of `x`: a numeric, integer or logical matrix; a dense
#' \pkg{Matrix} (converted once to a base matrix); a sparse \pkg{Matrix} of
#' any class, used as a `"dgCMatrix"` (converted once unless it is one); a
#' `"simple_triplet_matrix"` of package \pkg{slam} (converted once, repeated
#' positions summed). With a `k`-column `y`, `lazy_crossprod()` makes `k`
#' calls of the routine on the same converted `x`.
#'
#' @param x The `n`-by-`p` matrix, in one of the forms above.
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
#'   rule, for example "`y` must have 5 elements (nrow(x)), not 4".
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
  lx <- lazy_x(x)
  y <- check_operand(y, lx$n, "y", "nrow(x)")
  cs <- lazy_center_scale(lx, center, scale)
  routine <- if (lx$sparse) lazy_crossprod_vec_sp else lazy_crossprod_vec
  k <- ncol(y)
  out <- matrix(0, lx$p, k)
  for (j in seq_len(k)) {
    out[, j] <- routine(lx$x, cs$s, cs$c, y[, j])
  }
  name_result(out, lx$colnames, colnames(y))
}

#' @rdname lazy_crossprod
#' @export
lazy_prod <- function(x, v, center = FALSE, scale = FALSE) {
  lx <- lazy_x(x)
  v <- check_operand(v, lx$p, "v", "ncol(x)")
  cs <- lazy_center_scale(lx, center, scale)
  # (x - 1 c') diag(s) v = x w - 1 (c' w), with w = diag(s) v
  w <- v * cs$s
  xw <- if (lx$sparse) as.matrix(lx$x %*% w) else lx$x %*% w
  shift <- colSums(w * cs$c)
  out <- xw - rep(shift, each = lx$n)
  name_result(unname(out), lx$rownames, colnames(v))
}

# The matrix in the form the routines read: a double base matrix, or a
# dgCMatrix. Converted here once, so that repeated calls do not convert again.
lazy_x <- function(x) {
  if (is.matrix(x) && (is.numeric(x) || is.logical(x))) {
    dn <- dimnames(x)
    if (!is.double(x)) storage.mode(x) <- "double"
    return(list(x = x, sparse = FALSE, n = nrow(x), p = ncol(x),
                rownames = dn[[1]], colnames = dn[[2]]))
  }
  if (inherits(x, "simple_triplet_matrix")) {
    need_matrix("a simple_triplet_matrix `x`")
    dn <- x$dimnames
    x <- Matrix::sparseMatrix(i = as.integer(x$i), j = as.integer(x$j), x = as.double(x$v),
                              dims = c(x$nrow, x$ncol), repr = "C")
    if (!is.null(dn)) x@Dimnames <- lapply(dn, function(d) if (is.null(d)) NULL else as.character(d))
  } else if (methods::is(x, "Matrix")) {
    need_matrix("a Matrix `x`")
    if (methods::is(x, "sparseMatrix")) {
      if (!methods::is(x, "dgCMatrix")) {
        x <- methods::as(methods::as(methods::as(x, "CsparseMatrix"), "generalMatrix"), "dMatrix")
      }
    } else {
      return(lazy_x(as.matrix(x)))
    }
  } else {
    stop("`x` must be a numeric, integer or logical matrix, a Matrix object, or a ",
         "simple_triplet_matrix; not ", describe(x), call. = FALSE)
  }
  list(x = x, sparse = TRUE, n = nrow(x), p = ncol(x),
       rownames = x@Dimnames[[1]], colnames = x@Dimnames[[2]])
}

need_matrix <- function(what) {
  if (!requireNamespace("Matrix", quietly = TRUE)) {
    stop("package 'Matrix' is needed for ", what, call. = FALSE)
  }
}

describe <- function(x) {
  cls <- class(x)
  sprintf("an object of class \"%s\"", paste(cls, collapse = "\", \""))
}

# y (or v) as a double matrix with `len` rows.
check_operand <- function(y, len, arg, what) {
  if (!(is.numeric(y) || is.logical(y)) || !(is.null(dim(y)) || is.matrix(y))) {
    stop(sprintf("`%s` must be a numeric or logical vector or matrix; not %s", arg, describe(y)),
         call. = FALSE)
  }
  if (is.matrix(y)) {
    if (nrow(y) != len) {
      stop(sprintf("`%s` must have %d rows (%s), not %d", arg, len, what, nrow(y)), call. = FALSE)
    }
  } else {
    if (length(y) != len) {
      stop(sprintf("`%s` must have %d elements (%s), not %d", arg, len, what, length(y)),
           call. = FALSE)
    }
    y <- matrix(y, ncol = 1L)
  }
  if (!is.double(y)) storage.mode(y) <- "double"
  y
}

# The routines' centre `c` and multiplying scale `s` from base::scale's
# `center` and `scale`.
lazy_center_scale <- function(lx, center, scale) {
  p <- lx$p
  center <- check_center_scale(center, p, "center")
  scale <- check_center_scale(scale, p, "scale")
  c <- if (isTRUE(center)) column_means(lx) else if (isFALSE(center)) numeric(p) else center
  s <- if (isTRUE(scale)) {
    1 / column_rms(lx, c)
  } else if (isFALSE(scale)) {
    rep(1, p)
  } else {
    1 / scale
  }
  list(c = as.double(c), s = as.double(s))
}

check_center_scale <- function(value, p, arg) {
  if (is.logical(value) && length(value) == 1L && !is.na(value) && is.null(dim(value))) {
    return(value)
  }
  if (is.numeric(value) && length(value) == p) {
    return(as.double(value))
  }
  stop(sprintf("`%s` must be TRUE, FALSE or a numeric vector of length ncol(x) = %d", arg, p),
       call. = FALSE)
}

# Column means over the non-missing values, as colMeans(x, na.rm = TRUE).
column_means <- function(lx) {
  if (!lx$sparse) return(colMeans(lx$x, na.rm = TRUE))
  Matrix::colSums(lx$x, na.rm = TRUE) / present_per_column(lx)
}

# sqrt(sum((x[, j] - c[j])^2) / max(1, m - 1)) over the m non-missing values
# of each column: base::scale's divisor for scale = TRUE.
column_rms <- function(lx, c) {
  x <- lx$x
  if (!lx$sparse) {
    dev <- sweep(x, 2L, c)
    m <- colSums(!is.na(x))
    return(sqrt(colSums(dev^2, na.rm = TRUE) / pmax(1, m - 1)))
  }
  m <- present_per_column(lx)
  col <- rep.int(seq_len(lx$p), diff(x@p))
  stored <- tabulate(col[!is.na(x@x)], lx$p)
  dev <- x
  dev@x <- (x@x - c[col])^2
  # the stored deviations, plus c^2 for every value not stored
  ss <- Matrix::colSums(dev, na.rm = TRUE) + (m - stored) * c^2
  sqrt(ss / pmax(1, m - 1))
}

# Number of non-missing values in each column of a dgCMatrix.
present_per_column <- function(lx) {
  x <- lx$x
  missing <- is.na(x@x)
  if (!any(missing)) return(rep(lx$n, lx$p))
  col <- rep.int(seq_len(lx$p), diff(x@p))
  lx$n - tabulate(col[missing], lx$p)
}

name_result <- function(out, rows, cols) {
  if (!is.null(rows) || !is.null(cols)) dimnames(out) <- list(rows, cols)
  out
}
