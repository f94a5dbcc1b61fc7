# Rows centred by batch: `batch =` of lazy_scale() and lazy_prcomp().
# The operator then holds a centre per batch (@center, p x g, a column per
# level of @batch) and, with equal weights, a factor per batch for its
# rows (@weights); the arithmetic is the compiled code's (centring.h).

# The rows' batches as a factor without empty levels: n values, none
# missing, at least two rows in each.
check_batch <- function(batch, n) {
  if (is.null(batch)) return(NULL)
  if (!is.null(dim(batch)) || !(is.atomic(batch) || is.factor(batch))) {
    stop("`batch` must be a factor (or a vector) with one value per row of `x`", call. = FALSE)
  }
  if (length(batch) != n) {
    stop(sprintf("`batch` must have one value per row of `x`: %d, not %d", n, length(batch)), call. = FALSE)
  }
  if (anyNA(batch)) {
    stop(sprintf("`batch` has %d missing value%s: every row must belong to a batch", sum(is.na(batch)),
                 if (sum(is.na(batch)) > 1L) "s" else ""), call. = FALSE)
  }
  batch <- factor(batch)
  rows <- tabulate(batch, nlevels(batch))
  single <- levels(batch)[rows < 2L]
  if (length(single)) {
    stop(sprintf("`batch` has %d batch%s of one row (%s%s): each batch needs at least two rows to be centred on its own",
                 length(single), if (length(single) > 1L) "es" else "",
                 paste(sprintf("'%s'", utils::head(single, 5)), collapse = ", "),
                 if (length(single) > 5L) ", ..." else ""), call. = FALSE)
  }
  batch
}

check_equal_weights <- function(equal_weights, batch) {
  check_flag(equal_weights, "equal_weights")
  if (equal_weights && is.null(batch)) stop("`equal_weights = TRUE` needs `batch`", call. = FALSE)
  equal_weights
}

# The centre as it is given with batches: TRUE, or a numeric matrix of p
# rows and a column per batch (named by the levels, or in their order).
check_batch_center <- function(center, p, batch) {
  if (isTRUE(center)) return(TRUE)
  g <- nlevels(batch)
  if (is.numeric(center) && is.matrix(center) && nrow(center) == p && ncol(center) == g) {
    if (!is.null(colnames(center))) {
      at <- match(levels(batch), colnames(center))
      if (anyNA(at)) stop("the columns of `center` must be named by the levels of `batch`", call. = FALSE)
      center <- center[, at, drop = FALSE]
    }
    storage.mode(center) <- "double"
    return(unname(center))
  }
  stop(sprintf(paste("with `batch`, `center` must be TRUE (each batch's column means) or a numeric matrix",
                     "of ncol(x) = %d rows and a column per batch (%d)"), p, g), call. = FALSE)
}

# The row factors that give every batch the same total weight, n / g rows'
# worth: sqrt(n / (g * rows)) for each batch's rows.
batch_weights <- function(batch) {
  rows <- tabulate(batch, nlevels(batch))
  sqrt(length(batch) / (nlevels(batch) * rows))
}

# scaled_operator()'s work for rows centred by batch: list(op, totvar).
batch_operator <- function(held, center, scale, threads, batch, equal_weights) {
  x <- held$x
  if (inherits(x, "row_blocks")) {
    stop("`batch` is not available for a matrix held in row_blocks", call. = FALSE)
  }
  p <- ncol(x)
  center <- check_batch_center(center, p, batch)
  scale <- check_center_scale(scale, p, "scale")
  weights <- if (equal_weights) batch_weights(batch) else numeric()
  record <- .Call(`_quorvend_check_record`)
  used <- without_call(.Call(`_quorvend_batch_scaling`, x, record, threads, as.integer(batch),
                             nlevels(batch), center, scale, weights))
  centre <- used[[1]]
  dimnames(centre) <- list(NULL, levels(batch))
  op <- methods::new("lazy_scale", x = x, center = centre,
                     scale = if (is.numeric(scale)) scale else used[[2]], form = held$form,
                     threads = threads, cache = record, batch = batch, weights = weights)
  list(op = op, totvar = used[[3]])
}

has_batch <- function(op) methods::.hasSlot(op, "batch") && length(op@batch) > 0L

# The centring as the compiled products take it: the centre, or for rows
# centred by batch list(centres, the rows' batches, weights).
op_centring <- function(op) {
  if (!has_batch(op)) return(op@center)
  list(op@center, as.integer(op@batch), op@weights)
}

# The total variance of an operator with batches (weighted as it is).
batch_total_variance <- function(op) {
  scl <- if (length(op@scale)) op@scale else FALSE
  without_call(.Call(`_quorvend_batch_scaling`, op@x, op@cache, op@threads, as.integer(op@batch),
                     nlevels(op@batch), op@center, scl, op@weights))[[3]]
}

# Whether every row equals its batch's centre.
batch_centred_zero <- function(x, centre, batch) {
  codes <- as.integer(batch)
  if (is.matrix(x)) return(all(x == t(centre)[codes, , drop = FALSE]))
  cols <- rep(seq_len(ncol(x)), diff(x@p))
  if (!all(x@x == centre[cbind(cols, codes[x@i + 1L])])) return(FALSE)
  # a batch with absent entries in a column has centre 0 there
  stored <- matrix(tabulate((cols - 1L) * nlevels(batch) + codes[x@i + 1L], ncol(x) * nlevels(batch)),
                   nlevels(batch))
  absent <- t(tabulate(codes, nlevels(batch)) - stored) > 0
  all(centre[absent] == 0)
}

# x[rows, cols] centred and scaled as the operator does, weights included,
# from the dense block m of those cells.
batch_block <- function(op, m, rows, cols) {
  codes <- as.integer(op@batch)[rows]
  m <- m - t(op@center[cols, , drop = FALSE])[codes, , drop = FALSE]
  if (length(op@scale)) m <- sweep(m, 2L, op@scale[cols], "/", check.margin = FALSE)
  if (length(op@weights)) m <- m * op@weights[codes]
  m
}

# The scores of new rows of known batches: their batches' centres from the
# fit, unweighted.
predict_batches <- function(object, held, batch) {
  centre <- object$center
  if (inherits(held$x, "row_blocks")) {
    stop("`newdata` held in row_blocks cannot be centred by batch", call. = FALSE)
  }
  if (is.null(batch)) {
    stop("the fit centred each batch: give `batch`, the batches of the rows of `newdata`", call. = FALSE)
  }
  if (length(batch) != nrow(held$x) || anyNA(batch)) {
    stop(sprintf("`batch` must give the batch of each of the %d rows of `newdata`", nrow(held$x)), call. = FALSE)
  }
  at <- match(as.character(batch), colnames(centre))
  if (anyNA(at)) {
    lost <- unique(as.character(batch)[is.na(at)])
    stop(sprintf("`batch` has batches that the fit does not know: %s%s",
                 paste(sprintf("'%s'", utils::head(lost, 5)), collapse = ", "),
                 if (length(lost) > 5L) ", ..." else ""), call. = FALSE)
  }
  scl <- if (isFALSE(object$scale)) numeric() else unname(object$scale)
  op <- methods::new("lazy_scale", x = held$x, center = unname(centre), scale = scl, form = held$form,
                     threads = NA_integer_, cache = .Call(`_quorvend_check_record`),
                     batch = factor(colnames(centre)[at], levels = colnames(centre)), weights = numeric())
  op %*% object$rotation
}
