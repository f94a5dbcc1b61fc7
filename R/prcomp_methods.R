# summary(), print() and predict() of a lazy_prcomp object.

#' Summary and predictions of a lazy principal component analysis
#'
#' `summary()` gives each component's standard deviation and its share of
#' the whole variance of the centred and scaled matrix (`totvar`), not only
#' of the components kept; its print says "Importance of first k=3 (out of
#' 2000) components" when fewer than `min(dim(x))` were computed, as for
#' [stats::prcomp()] with `rank.`. `predict()` gives the scores of
#' `newdata`: centred and scaled with the fit's `center` and `scale`, lazily
#' (a sparse `newdata` is never densified), and multiplied by the rotation.
#' Columns are matched by name when both the fit and `newdata` have column
#' names, as [stats::predict.prcomp()] does (extra columns are ignored;
#' missing ones are an error that names them), and by position otherwise.
#'
#' @param object A `"lazy_prcomp"` object.
#' @param newdata A matrix in any form that [lazy_scale()] accepts; when
#'   missing, the fit's own scores.
#' @param batch For a fit with batches, the batch of each row of `newdata`
#'   (each one of the fit's); its rows are centred by the fit's centre of
#'   their batch.
#' @param x A `"summary.lazy_prcomp"` object.
#' @param digits Digits to print.
#' @param ... Not used.
#' @return `summary()`: a `"summary.lazy_prcomp"` object, which also is a
#'   `"summary.prcomp"`, with the `importance` table. `predict()`: the
#'   `nrow(newdata)` by `rank.` scores.
#' @seealso [lazy_prcomp()]
#' @name predict.lazy_prcomp
#' @examples
#' x <- matrix(rnorm(200), 40, 5, dimnames = list(NULL, letters[1:5]))
#' pc <- lazy_prcomp(x, rank. = 2)
#' summary(pc)
#' predict(pc, x[1:3, 5:1])   # columns matched by name
NULL

#' @rdname predict.lazy_prcomp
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
  class(object) <- c("summary.lazy_prcomp", "summary.prcomp")
  object
}

#' @rdname predict.lazy_prcomp
#' @export
print.summary.lazy_prcomp <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  k <- ncol(x$rotation)
  m <- if (is.null(x$nobs)) k else min(x$nobs, nrow(x$rotation))
  if (k < m) {
    cat(sprintf("Importance of first k=%d (out of %d) components:\n", k, m))
  } else {
    cat("Importance of components:\n")
  }
  print(x$importance, digits = digits, ...)
  invisible(x)
}

#' @rdname predict.lazy_prcomp
#' @export
predict.lazy_prcomp <- function(object, newdata, batch = NULL, ...) {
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
      if (inherits(held$x, "row_blocks")) {
        stop("`newdata` held in row_blocks must have the fit's columns, in the fit's order; ",
             "make its blocks with those columns", call. = FALSE)
      }
      # checked before Matrix (or R) reads it to take the columns
      if (!is.matrix(held$x)) without_call(.Call(`_quorvend_op_check`, held$x, NULL))
      held$x <- held$x[, at, drop = FALSE]
    }
  } else if (ncol(held$x) != p) {
    stop(sprintf("`newdata` must have %d columns, not %d", p, ncol(held$x)), call. = FALSE)
  }
  if (is.matrix(object$center)) return(name_scores(predict_batches(object, held, batch), held, object))
  if (!is.null(batch)) stop("the fit has no batches: `batch` is not used", call. = FALSE)
  centre <- if (isFALSE(object$center)) FALSE else unname(object$center)
  scl <- if (isFALSE(object$scale)) FALSE else unname(object$scale)
  op <- new_lazy_scale(held, centre, scl, NA_integer_, check = FALSE)
  name_scores(op %*% object$rotation, held, object)
}

name_scores <- function(scores, held, object) {
  dimnames(scores) <- list(rownames(held$x), colnames(object$rotation))
  scores
}
