# lazy_prcomp()'s checks of its input, made before any heavy work, and the
# total variance that summary() divides by.

# Checks the matrix and rank. before any heavy work; gives the number of
# components, min(rank., dim(x)) as prcomp() takes it (all for NULL).
check_pca_input <- function(x, rank.) {
  d <- dim(x)
  check_dims(d)
  bad <- if (inherits(x, "row_blocks")) blocks_missing(x) else {
    values <- if (is.matrix(x)) x else x@x
    # sum() of doubles allocates nothing, and it is finite unless a value
    # is not (or the sum overflows: then the count says 0)
    if (is.double(values) && is.finite(sum(values))) 0 else sum(!is.finite(values))
  }
  if (bad > 0) {
    stop(sprintf("infinite or missing values in 'x' (%d of them): a principal component analysis needs finite data",
                 bad), call. = FALSE)
  }
  pca_rank(rank., d)
}

check_dims <- function(d) {
  if (min(d) < 2L) {
    stop(sprintf("`x` must have at least 2 rows and 2 columns, not %d x %d", d[[1]], d[[2]]),
         call. = FALSE)
  }
}

# The number of components for dimensions d: min(rank., d) as prcomp()
# takes it (all for NULL); dimensions below 2 x 2 are an error.
pca_rank <- function(rank., d) {
  check_dims(d)
  if (is.null(rank.)) return(min(d))
  if (!is.numeric(rank.) || length(rank.) != 1L || is.na(rank.) || rank. != round(rank.) || rank. < 1) {
    stop(sprintf("`rank.` must be NULL or a positive whole number (at most min(dim(x)) = %d is used)",
                 min(d)), call. = FALSE)
  }
  as.integer(min(rank., d))
}

# A centre or scale given with missing or infinite values would spoil every
# product: an error that names the argument, before any heavy work.
check_finite_centring <- function(op) check_finite_values(op@center, op@scale)

check_finite_values <- function(centre, scale) {
  for (what in c("center", "scale")) {
    bad <- sum(!is.finite(if (what == "center") centre else scale))
    if (bad > 0) {
      stop(sprintf("`%s` has %d missing or infinite value%s: a principal component analysis needs finite ones",
                   if (what == "scale") "scale." else what, bad, if (bad > 1) "s" else ""), call. = FALSE)
    }
  }
}

check_rescale <- function(op, scale.) check_rescale_values(op@scale, colnames(op@x), scale.)

check_rescale_values <- function(values, names, scale.) {
  if (!isTRUE(scale.) || !length(values)) return(invisible())
  huge <- which(is.infinite(values))
  if (length(huge)) {
    stop(sprintf(paste("cannot rescale %d column%s to unit variance: %s standard deviation overflows double",
                       "precision (values of about 1e154 or more); divide x by a constant first"),
                 length(huge), if (length(huge) > 1L) "s" else "", if (length(huge) > 1L) "their" else "its"),
         call. = FALSE)
  }
  bad <- which(!(values > 0))
  if (length(bad)) {
    shown <- if (is.null(names)) as.character(utils::head(bad, 5)) else sprintf("'%s'", names[utils::head(bad, 5)])
    stop(sprintf(paste("cannot rescale a constant/zero column to unit variance: %s (%s%s);",
                       "drop %s, or use scale. = FALSE"),
                 if (length(bad) == 1L) "1 column is constant" else sprintf("%d columns are constant", length(bad)),
                 paste(shown, collapse = ", "), if (length(bad) > 5L) ", ..." else "",
                 if (length(bad) == 1L) "it" else "them"), call. = FALSE)
  }
}

# Sum of the column variances of the centred and scaled matrix.
total_variance <- function(op) {
  if (has_batch(op)) return(batch_total_variance(op))
  centre <- if (length(op@center)) op@center else FALSE
  scl <- if (length(op@scale)) op@scale else FALSE
  op_scaling(op@x, op@cache, op@threads, centre, scl, total = TRUE)[[3]]
}
