# Argument checks shared by the user-facing functions. Every message names
# the argument and the rule, and no error carries an internal call.

describe <- function(x) {
  if (is.matrix(x)) return(sprintf("a %s matrix", typeof(x)))
  sprintf("an object of class \"%s\"", paste(class(x), collapse = "\", \""))
}

need_matrix <- function(what) {
  if (!requireNamespace("Matrix", quietly = TRUE)) {
    stop("package 'Matrix' is needed for ", what, call. = FALSE)
  }
}

# A base matrix whose dim claims more (or fewer) cells than it holds comes
# only from a crafted or damaged saved object; nothing may read it.
check_cells <- function(x) {
  d <- dim(x)
  if (any(d < 0L) || prod(as.double(d)) != length(x)) {
    stop(sprintf("`x` is damaged: its dim (%s) does not match its length (%.0f)",
                 paste(d, collapse = " x "), as.double(length(x))), call. = FALSE)
  }
}

# y (or v) as a double vector of `len` elements (one column, left as it is
# so that nothing is copied) or a double matrix with `len` rows.
check_operand <- function(y, len, arg, what) {
  if (methods::is(y, "Matrix")) y <- as.matrix(y)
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
    if (!is.null(attributes(y))) attributes(y) <- NULL
  }
  if (!is.double(y)) storage.mode(y) <- "double"
  y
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

# NULL (OpenMP's setting) or one positive whole number; NA_integer_ for NULL.
check_threads <- function(threads) {
  if (is.null(threads)) return(NA_integer_)
  if (is.numeric(threads) && length(threads) == 1L && !is.na(threads) && threads >= 1 &&
      threads == round(threads) && threads <= .Machine$integer.max) {
    return(as.integer(threads))
  }
  stop("`threads` must be NULL or a single positive whole number", call. = FALSE)
}

# Runs a call into the package's routines; their errors are reported
# without the internal call they were raised in.
without_call <- function(expr) {
  withCallingHandlers(expr, error = function(e) {
    if (inherits(e, "C++Error")) {
      e$call <- NULL
      stop(e)
    }
  })
}
