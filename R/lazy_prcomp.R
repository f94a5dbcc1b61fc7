#' Truncated principal component analysis of a lazily standardised matrix
#'
#' `lazy_prcomp()` computes the leading `rank.` principal components of
#' `scale(x, center, scale.)`, as [stats::prcomp()] would, without forming
#' the centred matrix: a sparse `x` is never densified (the block solver may
#' hold copies of it; see Memory below). Where `x` has a few thousand
#' columns or fewer (`method = "gram"`, chosen by default where it pays),
#' the `ncol(x)`-square covariance matrix is formed in one pass over `x` and
#' decomposed, and every component is checked against `x` itself; otherwise
#' the block solver (`method = "block"`) runs a block Lanczos
#' bidiagonalisation of the scaled matrix `A` itself, in the package's C++
#' code; `method = "lanczos"` finds the leading eigenvectors of
#' `crossprod(A)` with [RSpectra::eigs_sym()], as [RSpectra::svds()] does.
#'
#' @details
#' **The covariance path** (`method = "gram"`). For a matrix with at least
#' as many rows as columns, `t(A) A` is formed in one pass over the stored
#' entries: each row's products with itself, summed for `x` as it is
#' stored (a dense `x` is centred as it is read), with the centre, the
#' scale and the batch terms applied afterwards to the small matrix, never
#' to `x`. Its leading `rank.` eigenpairs come from LAPACK's `dsyevr()`.
#' Then one product each way, `A V` and `t(A) A V`, checks every component
#' by the block solver's own test (its residual at most `solver_tol` times
#' its singular value), and the singular values are the norms of `A V`, not
#' the square roots of the eigenvalues. Squaring loses what lies below about
#' `1e-8` of the first component, and centring a sparse `x` whose columns
#' sit far from zero cancels digits: a component that fails the test is
#' refined by the block solver, started from the covariance's leading
#' vectors, so the result is as accurate as the block solver's, and `niter`
#' and `passes` say what the refinement cost. The scores `x` are the
#' products `A V` of the check: in all, 3 passes over `x` where the
#' covariance suffices (and one over its values for the powers of two that
#' keep the squares in range). Memory: about `3 * ncol(x)^2` doubles and the
#' scores. The work is the sum over rows of the squares of their stored
#' entries, halved, spread over `threads` by tiles of the small matrix that
#' the threads take as they get free (every entry is summed in row order,
#' so the bits do not depend on the threads), and LAPACK's tridiagonal
#' reduction, about `ncol(x)^3` multiply-adds on one thread.
#' `method = "auto"` (the default) takes it where `x` has at least as many
#' rows as columns, the covariance takes at most 4 GiB (`ncol(x)` up to
#' about 13,000), and that work is estimated to take less time than about
#' `40 * (rank. + block)` products with one vector, the block solver's
#' usual cost at ranks 10 to 50 (the rule is in `bench/results/covariance.md`);
#' otherwise the block solver (the Lanczos solver for a [row_blocks()] matrix
#' on a cluster, or when `ncv` is given). On a cluster, each worker forms its
#' blocks' part in one round trip, and the check and the scores are one
#' more. A DelayedMatrix (an HDF5 or 10x file) with at least as many rows as
#' columns, without `batch`, is streamed instead of held: read a band of rows
#' at a time (a 10x file by cells, straight from its arrays), once for the
#' column moments and the covariance together and once for the scores and
#' the check, so that memory holds one band, the small matrix and the
#' scores (a refinement, if one is needed, reads it once per product).
#'
#' **The block solver.** Each step multiplies a block of `block` vectors by
#' `A` and the next by `t(A)` (two passes over `x`). The basis on the
#' shorter side of `x` is kept orthonormal in full and grows to `basis`
#' vectors; then the solver restarts from its best `2 * rank. + block + 2`
#' vectors, rounded up to a multiple of 8 (thick restart), forming them
#' anew on the longer side with one more pass. The singular values come
#' from the small projected matrix, never from a Gram matrix, so a
#' component keeps its relative accuracy down
#' to about `1e-13` of the first one. A component has converged when its
#' residual is at most `solver_tol` times its own singular value (or
#' `1024 * .Machine$double.eps` times the first one). It is looked for at
#' every restart and, in between, up to 8 steps apart while the residuals
#' are far from their bounds and every step as they near them (the rate at
#' which they fell so far tells how near); further apart on a small matrix
#' with a large basis, where decomposing the projected matrix would cost
#' several times the step's products. The problem is
#' scaled first by a power of two near its largest products, exactly, so
#' results do not depend on the magnitude of the data. Memory: `basis +
#' block` vectors on the shorter side of `x` and twice as many as a
#' restart keeps on the longer. A sparse `x` is also held twice more
#' (`row_copy`), from the solver's eighth step on (sooner once its residuals
#' show at least eight more to go) and when both copies take at most 2 GiB:
#' by columns and by rows, cut in tiles of 512 to 4096 rows (or columns;
#' more where `x` is very sparse) whose part of a block of vectors stays in
#' the processor's cache while `x` is read in order. Each copy takes 10
#' bytes per stored entry, or fewer when every value of `x` fits a narrower
#' type exactly: 4 for whole numbers from 0 to 65535 (counts) and 6 for
#' single-precision numbers. The products from them
#' take about half the time of those from `x` itself, and the result is
#' the same to the last bit with or without them. A problem
#' whose shorter side is at most `basis + block` is solved whole: `A` is
#' read a panel of 4096 rows (or columns, when `x` is wide) at a time into
#' its triangular factor, which LAPACK then decomposes, so memory is a
#' panel and `min(dim(x))^2` doubles, and small components keep their
#' accuracy (`method = "lanczos"` forms the Gram matrix instead). A matrix
#' whose centred columns are all zero (or constant) has components of
#' `sdev` 0, found at once. On a [row_blocks()] matrix, every product is one round trip
#' to the workers, and the longer side's vectors cross the network with it:
#' the block solver is used there only when asked for.
#'
#' **Reproducible.** Both solvers start from a fixed block or vector (the
#' block solver's comes from its own generator, splitmix64 from a fixed
#' seed, and never touches R's random numbers), and every product and
#' every sum over a long vector is split in pieces fixed by its length, so
#' the result is the same bit for bit from run to run and for every
#' `threads`.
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
#' **Batches.** With `batch`, each row is centred by its batch's column
#' means (see [lazy_scale()]), as batchelor's `multiBatchPCA()` does, and
#' `scale. = TRUE` divides by the pooled within-batch standard deviation.
#' `center` is then the `ncol(x)` by `g` matrix of the batches' centres
#' (a column per level). With `equal_weights = TRUE` the components are
#' those of the matrix whose batches carry equal weight (`sdev` and
#' `totvar` are of that matrix), while the scores `x` are the unweighted
#' centred rows times the rotation, as `multiBatchPCA()` gives them.
#' [predict()] then needs the batch of each new row, one of the fit's.
#'
#' **Accuracy of small components.** With the block solver, components down
#' to `1e-6` of the first one agree with [stats::prcomp()] to about `1e-10`
#' in `sdev` and `1e-10` in the rotation, at any scale of the data; singular
#' values below `1024 * .Machine$double.eps` of the first are reported as 0.
#' The Lanczos solver works on the Gram operator `crossprod(A)`, scaled
#' first by a power of two that brings its trace near 1 (so any magnitude of
#' the data gives the same answer), and checks the residuals of what it
#' returns; the Gram operator squares the singular values: a component below about
#' `sqrt(.Machine$double.eps)` (1.5e-8) of the largest loses its relative
#' accuracy, and one below `8 * sqrt(eps)` of the largest is reported as 0.
#' Either way, asking for `rank.` above the rank of the centred matrix
#' returns an orthonormal rotation, the missing components with `sdev` 0,
#' as [stats::prcomp()] gives components of zero variance. The products
#' themselves share the accuracy that [lazy_scale()] describes.
#'
#' **Where it differs from [stats::prcomp()].** The default `rank.` is 10,
#' not all components. `rank. = NULL` and any `rank.` up to `min(dim(x))`
#' work as in [stats::prcomp()], and so does `tol`; the solver's own
#' tolerance is `solver_tol`.
#'
#' **Errors** are reported before any heavy work, with [stats::prcomp()]'s
#' words where it has them: non-numeric input (for a data frame, the columns
#' that are not numeric), fewer than two rows or columns, "infinite or
#' missing values in 'x'" (with their count), a `rank.` that is not a
#' positive whole number, and "cannot rescale a constant/zero column to unit
#' variance" with `scale. = TRUE`, counting every constant column, naming the
#' first few and saying what to do. Arguments that `lazy_prcomp()` does not
#' know are an error that suggests the one probably meant (`k` for
#' `rank.`), and an option of the other solver says which `method` takes
#' it. A solver that fails, or finds fewer than `rank.` components within
#' `maxitr` restarts, is an error that says what to raise.
#'
#' @param x A matrix in any form that [lazy_scale()] accepts, or a
#'   `"lazy_scale"` object, whose centring and scaling are then used as they
#'   are (`center` and `scale.` are ignored).
#' @param rank. The number of components: a positive whole number (at most
#'   `min(dim(x))` are computed), or `NULL` for all of them.
#' @param center,scale. As in [stats::prcomp()]: `TRUE`, `FALSE` or a numeric
#'   vector of length `ncol(x)`.
#' @param tol As in [stats::prcomp()]: `NULL`, or a number; components whose
#'   standard deviation is at most `tol` times the first one's are dropped.
#' @param retx Whether to return the scores `x`.
#' @param threads `NULL` or a number of threads, as in [lazy_scale()].
#' @param verbose Whether to report progress (the solver, its steps every
#'   second, the converged count, restarts and time) as messages.
#' @param method The solver: `"auto"` (the default: `"gram"` where it fits
#'   and pays, see the covariance path above, else `"block"`), `"gram"` (the
#'   covariance path; an error where `x` is wider than tall or the
#'   covariance would take more than 4 GiB, saying how much), `"block"` or
#'   `"lanczos"` ([RSpectra::eigs_sym()] on the Gram operator, less accurate
#'   for small components; `"auto"` takes it for a [row_blocks()] matrix on a
#'   cluster where the covariance does not fit: there each block pass would
#'   move `nrow(x)` by `block` doubles through this session, where a Lanczos
#'   step moves only vectors of length `ncol(x)`).
#' @param batch,equal_weights `NULL`, or the batch of each row, and whether
#'   batches (`TRUE`) or rows (`FALSE`) weigh the same, as in [lazy_scale()].
#' @param ... Options for the solver, by name. `"gram"` takes the block
#'   solver's, for its refinement; `"auto"` takes both solvers' (`ncv`
#'   chooses `"lanczos"`). For `"block"`: `block` (the
#'   vectors in each product, 1 to 32; by default 8, or 16 from
#'   `rank. = 16`), `basis` (the basis size before a restart, at least
#'   `rank. + block`; by default `max(160, 4 * rank. + 2 * block)` for an
#'   `x` of 2^21 stored entries or more (cells when dense) or held in
#'   [row_blocks()], else `max(128, 4 * rank. + 2 * block)`, and less where
#'   `min(dim(x))` is at most that plus `block`, down to the latter),
#'   `row_copy` (`TRUE` or `FALSE`: whether a sparse `x` is also held in
#'   the solver's tiled copies, from the start when `TRUE`; by default as
#'   described under Memory), `maxitr` (restarts, default 1000) and
#'   `solver_tol` (default `1e-10`).
#'   For `"lanczos"`: `ncv` (the size of the search space, above `rank.`;
#'   by default `max(2 * rank. + 1, 30)`, at most `min(dim(x))`, where the
#'   Gram matrix is formed and solved whole), `maxitr` and `solver_tol`.
#' @return An object of class `c("lazy_prcomp", "prcomp")` with `sdev` (of
#'   the `rank.` components), `rotation` (`ncol(x)` by `rank.`, columns
#'   `"PC1"`, `"PC2"`, ...), `center` and `scale` (`FALSE` or the values
#'   used), `x` (the `nrow(x)` by `rank.` scores, when `retx` is true),
#'   `totvar` (also as `totalvar`, as irlba's [irlba::prcomp_irlba()] names
#'   it), `nobs` (the rows of `x`), `method` (the solver that ran, never
#'   `"auto"`), and the solver's counts:
#'   `niter` (block steps for `"block"` and for the refinement of
#'   `"gram"`, restarts for `"lanczos"`; 0 when solved whole), `nconv` (the
#'   components that converged) and `passes`
#'   (the passes over `x`, each with one vector or one block). [print()], [summary()]
#'   (which says "Importance of first k=... (out of ...) components", as for
#'   [stats::prcomp()] with `rank.`), [predict()] and [screeplot()] work on
#'   it.
#' @seealso [lazy_scale()], [stats::prcomp()], [predict.lazy_prcomp()].
#' @export
#' @examplesIf requireNamespace("Matrix", quietly = TRUE)
#' data(KNex, package = "Matrix")
#' pc <- lazy_prcomp(KNex$mm, rank. = 3, scale. = TRUE, threads = 1)
#' summary(pc)
#' head(predict(pc, KNex$mm[1:5, ]))
lazy_prcomp <- function(x, rank. = 10, center = TRUE, scale. = FALSE, tol = NULL, retx = TRUE,
                        threads = NULL, verbose = FALSE, method = c("auto", "block", "lanczos", "gram"), ...,
                        batch = NULL, equal_weights = FALSE) {
  method <- check_method(method)
  solver <- solver_arguments(list(...), method)
  check_flag(retx, "retx")
  check_flag(verbose, "verbose")
  if (!is.null(tol) && !(is.numeric(tol) && length(tol) == 1L && !is.na(tol) && tol >= 0)) {
    stop("`tol` must be NULL or a single non-negative number (as in prcomp(): components whose sdev ",
         "is at most tol * sdev[1] are dropped)", call. = FALSE)
  }
  totvar <- NULL  # from the pass that makes the operator, when it makes one
  if (methods::is(x, "lazy_scale")) {
    if (!is.null(threads)) x@threads <- check_threads(threads)
    if (!is.null(batch)) stop("`batch` is set when the lazy_scale object is made, not here", call. = FALSE)
    k <- check_pca_input(x@x, rank.)
    op <- x
    check_rescale(op, TRUE)
  } else if (streams(x, method, batch)) {
    return(streamed_prcomp(x, rank., center, scale., tol, retx, threads, verbose, solver))
  } else {
    threads <- check_threads(threads)
    held <- lazy_matrix(x)
    k <- check_pca_input(held$x, rank.)
    check_center_scale(scale., ncol(held$x), "scale.")
    batch <- check_batch(batch, nrow(held$x))
    equal_weights <- check_equal_weights(equal_weights, batch)
    made <- if (is.null(batch)) scaled_operator(held, center, scale., threads) else
      batch_operator(held, center, scale., threads, batch, equal_weights)
    op <- made$op
    totvar <- made$totvar
    check_rescale(op, scale.)
  }
  check_finite_centring(op)
  n <- nrow(op)
  p <- ncol(op)
  size <- min(n, p)
  s <- op_multiplier(op)
  if (is.null(totvar)) totvar <- total_variance(op)
  method <- resolve_method(method, op, k, solver)
  started <- proc.time()[["elapsed"]]
  say <- function(...) if (verbose) message(sprintf(...))
  if (identical(totvar, 0) && op_centred_zero(op)) {
    # every centred column is zero: so is every component, as prcomp() says
    say("lazy_prcomp: %d x %d: the centred and scaled matrix is zero", n, p)
    out <- zero_components(p, k)
  } else if (method == "gram") {
    opts <- block_options(k, size, solver, solver_work(op@x))
    say("lazy_prcomp: %d x %d, %d components: the %d x %d covariance matrix in one pass, checked by its residuals (solver_tol = %g)",
        n, p, k, p, p, opts$tol)
    out <- gram_components(op, s, k, opts, verbose, started, scores = retx)
  } else if (method == "block") {
    opts <- block_options(k, size, solver, solver_work(op@x))
    say("lazy_prcomp: %d x %d, %d components: block Lanczos bidiagonalisation (block = %d, basis = %d, maxitr = %d, solver_tol = %g)",
        n, p, k, opts$block, opts$basis, opts$maxitr, opts$tol)
    out <- block_components(op, s, k, opts, verbose, started)
  } else {
    opts <- solver_options(k, size, solver)
    out <- lanczos_components(op, s, k, size, opts, say, verbose, started, totvar)
  }
  prcomp_object(out, k, n, dimnames(op@x),
                centre = if (has_batch(op)) structure(op@center, dimnames = list(colnames(op@x), levels(op@batch)))
                         else if (length(op@center)) stats::setNames(op@center, colnames(op@x)) else FALSE,
                scale = if (length(op@scale)) stats::setNames(op@scale, colnames(op@x)) else FALSE,
                totvar = totvar, method = method, retx = retx, tol = tol, weighted = length(op@weights) > 0L,
                scores_of = function(v) {
                  # the scores of the rows as they are, unweighted
                  if (has_batch(op)) op@weights <- numeric()
                  op %*% v
                })
}

# The "lazy_prcomp" object from a solver's result `out` (d, rotation,
# niter, nconv, passes, and the scores where it kept them): the largest
# entry of each component positive, the names, and the scores, the
# solver's own products (not where the rows were weighted) or
# scores_of(rotation).
prcomp_object <- function(out, k, n, names, centre, scale, totvar, method, retx, tol, scores_of, weighted = FALSE) {
  v <- out$rotation
  d <- out$d
  # the largest entry of each component is positive
  flip <- vapply(seq_len(k), function(l) sign(v[which.max(abs(v[, l])), l]), 0)
  flip[flip == 0] <- 1
  v <- sweep(v, 2L, flip, "*")
  pcs <- paste0("PC", seq_len(k))
  dimnames(v) <- list(names[[2]], pcs)
  res <- list(sdev = d / sqrt(max(1, n - 1)), rotation = v, center = centre, scale = scale)
  if (retx) {
    scores <- if (!is.null(out$scores) && !weighted) flip_columns(out$scores, flip) else scores_of(v)
    dimnames(scores) <- list(names[[1]], pcs)
    res$x <- scores
  }
  res$totvar <- totvar
  # irlba's prcomp_irlba() calls it so
  res$totalvar <- res$totvar
  res$nobs <- n
  res$niter <- out$niter
  res$nconv <- out$nconv
  res$passes <- out$passes
  res$method <- method
  if (!is.null(tol)) res <- drop_components(res, res$sdev > res$sdev[[1]] * tol)
  class(res) <- c("lazy_prcomp", "prcomp")
  res
}

# m with the columns whose flip is negative negated, in place (scores
# may take gigabytes).
flip_columns <- function(m, flip) {
  for (j in which(flip < 0)) m[, j] <- -m[, j]
  m
}

# The components of a result that `keep` says, as prcomp()'s `tol` keeps
# them (always the first).
drop_components <- function(out, keep) {
  keep <- seq_len(max(1L, sum(keep)))
  out$sdev <- out$sdev[keep]
  out$rotation <- out$rotation[, keep, drop = FALSE]
  if (!is.null(out$x)) out$x <- out$x[, keep, drop = FALSE]
  out
}
