#' Truncated principal component analysis of a lazily standardised matrix
#'
#' `lazy_prcomp()` computes the leading `rank.` principal components of
#' `scale(x, center, scale.)`, as [stats::prcomp()] would, without forming
#' the centred matrix: a sparse `x` is never densified (the block solver may
#' hold copies of it; see Memory below). The
#' default solver (`method = "block"`) is a block Lanczos bidiagonalisation
#' of the scaled matrix `A` itself, run whole in the package's C++ code;
#' `method = "lanczos"` finds the leading eigenvectors of `crossprod(A)`
#' with [RSpectra::eigs_sym()], as [RSpectra::svds()] does.
#'
#' @details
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
#' @param method The solver: `"block"` (the default) or `"lanczos"` (0.3.0's
#'   [RSpectra::eigs_sym()] on the Gram operator, faster on large
#'   well-separated problems, less accurate for small components, and the
#'   default for a [row_blocks()] matrix: there each block pass would move
#'   `nrow(x)` by `block` doubles through this session, where a Lanczos step
#'   moves only vectors of length `ncol(x)`).
#' @param ... Options for the solver, by name. For `"block"`: `block` (the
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
#'   it), `nobs` (the rows of `x`), `method`, and the solver's counts:
#'   `niter` (block steps for `"block"`, restarts for `"lanczos"`; 0 when
#'   solved whole), `nconv` (the components that converged) and `passes`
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
                        threads = NULL, verbose = FALSE, method = c("block", "lanczos"), ...) {
  method <- check_method(method, x)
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
    k <- check_pca_input(x@x, rank.)
    op <- x
    check_rescale(op, TRUE)
  } else {
    threads <- check_threads(threads)
    held <- lazy_matrix(x)
    k <- check_pca_input(held$x, rank.)
    check_center_scale(scale., ncol(held$x), "scale.")
    made <- scaled_operator(held, center, scale., threads)
    op <- made$op
    totvar <- made$totvar
    check_rescale(op, scale.)
  }
  n <- nrow(op)
  p <- ncol(op)
  size <- min(n, p)
  s <- op_multiplier(op)
  if (is.null(totvar)) totvar <- total_variance(op)
  started <- proc.time()[["elapsed"]]
  say <- function(...) if (verbose) message(sprintf(...))
  if (identical(totvar, 0) && op_centred_zero(op)) {
    # every centred column is zero: so is every component, as prcomp() says
    say("lazy_prcomp: %d x %d: the centred and scaled matrix is zero", n, p)
    out <- zero_components(p, k)
  } else if (method == "block") {
    opts <- block_options(k, size, solver, solver_work(op@x))
    say("lazy_prcomp: %d x %d, %d components: block Lanczos bidiagonalisation (block = %d, basis = %d, maxitr = %d, solver_tol = %g)",
        n, p, k, opts$block, opts$basis, opts$maxitr, opts$tol)
    out <- block_components(op, s, k, opts, verbose, started)
  } else {
    opts <- solver_options(k, size, solver)
    out <- lanczos_components(op, s, k, size, opts, say, verbose, started, totvar)
  }
  v <- out$rotation
  d <- out$d
  # the largest entry of each component is positive
  flip <- vapply(seq_len(k), function(l) sign(v[which.max(abs(v[, l])), l]), 0)
  flip[flip == 0] <- 1
  v <- sweep(v, 2L, flip, "*")
  pcs <- paste0("PC", seq_len(k))
  dimnames(v) <- list(colnames(op@x), pcs)
  res <- list(
    sdev = d / sqrt(max(1, n - 1)),
    rotation = v,
    center = if (length(op@center)) stats::setNames(op@center, colnames(op@x)) else FALSE,
    scale = if (length(op@scale)) stats::setNames(op@scale, colnames(op@x)) else FALSE
  )
  if (retx) {
    scores <- op %*% v
    dimnames(scores) <- list(rownames(op@x), pcs)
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

# The block solver (block_svd() in the C++ code) on A: list(d, rotation,
# niter, nconv, passes). The whole iteration runs in compiled code; a
# matrix held in blocks on a cluster is multiplied through R, one round
# trip per product.
block_components <- function(op, s, k, opts, verbose, started) {
  last <- started
  progress <- if (verbose) function(steps, restarts, converged) {
    now <- proc.time()[["elapsed"]]
    if (now - last >= 1) {
      message(sprintf("  %d block steps, %d restarts, %d converged, %.1f s", as.integer(steps), restarts,
                      as.integer(converged), now - started))
      last <<- now
    }
  }
  args <- list(as.integer(k), as.integer(opts$block), as.integer(opts$basis), as.integer(opts$maxitr), opts$tol,
               progress)
  r <- without_call(if (inherits(op@x, "row_blocks")) {
    do.call(.Call, c(list(`_quorvend_fn_block_svd`, function(v) op_call(FALSE, op, s, v),
                          function(u) op_call(TRUE, op, s, u), as.double(dim(op)), op@threads), args))
  } else {
    do.call(.Call, c(list(`_quorvend_op_block_svd`, op@x, op@cache, s, op@center, op@threads), args,
                     list(opts$row_copy)))
  })
  names(r) <- c("d", "v", "steps", "passes", "nconv", "restarts", "transposed")
  if (r$nconv < k) {
    stop(sprintf(paste("the block solver found only %d of %d components within %d restarts;",
                       "try a larger `maxitr` (now %d) or `basis` (now %d)"),
                 as.integer(r$nconv), k, as.integer(r$restarts), opts$maxitr, opts$basis), call. = FALSE)
  }
  if (verbose) {
    message(sprintf("lazy_prcomp: %d of %d components converged after %d block steps (%d restarts) and %d passes over x, %.1f s",
                    as.integer(r$nconv), k, as.integer(r$steps), as.integer(r$restarts), as.integer(r$passes),
                    proc.time()[["elapsed"]] - started))
  }
  d <- r$d
  # below the solver's floor a singular value cannot be told from zero
  d[d <= d[[1]] * (1024 * .Machine$double.eps)] <- 0
  v <- if (isTRUE(r$transposed)) orthonormal_rotation(op_call(TRUE, op, s, r$v), d) else r$v
  list(d = d, rotation = v, niter = as.integer(r$steps), nconv = as.integer(r$nconv),
       passes = as.integer(r$passes) + if (isTRUE(r$transposed)) 1L else 0L)
}

# Whether every centred column of the operator's matrix is zero. A total
# variance of 0 says so only up to underflow (data near 1e-300), so the
# values themselves are compared with the centre.
op_centred_zero <- function(op) {
  centre <- if (length(op@center)) op@center else numeric(ncol(op))
  if (inherits(op@x, "row_blocks")) return(blocks_centred_zero(op@x, centre))
  centred_zero(op@x, centre)
}

centred_zero <- function(x, centre) {
  if (is.matrix(x)) {
    for (j in seq_len(ncol(x))) if (any(x[, j] != centre[[j]])) return(FALSE)
    return(TRUE)
  }
  counts <- diff(x@p)
  !any(counts < nrow(x) & centre != 0) && all(x@x == rep(centre, counts))
}

# The components of a matrix whose centred and scaled columns are all zero:
# sdev 0 and the unit vectors, as prcomp() gives them, without a solve.
zero_components <- function(p, k) {
  list(d = numeric(k), rotation = diag(1, p, k), niter = 0L, nconv = k, passes = 0L)
}

# RSpectra's eigs_sym() on the Gram operator: list(d, rotation, niter,
# nconv, passes). RSpectra's convergence test is absolute for eigenvalues
# below eps^(2/3), so on data of small magnitude every Ritz value would pass
# it at once: the operator is first scaled by a power of two that brings its
# Gram matrix's trace near 1 (exactly, so the result does not depend on the
# magnitude of the data), and the components found are checked by their
# residuals before they are returned.
lanczos_components <- function(op, s, k, size, opts, say, verbose, started, totvar) {
  n <- nrow(op)
  p <- ncol(op)
  unit <- gram_unit(op, s, totvar)
  s <- s * unit
  # The leading eigenvectors of t(A) A (or of A t(A) when x is wide), as
  # RSpectra's svds() finds singular vectors, with the two products of each
  # step in one call.
  eig <- if (opts$ncv < size) {
    say("lazy_prcomp: %d x %d, %d components: Lanczos on the %d x %d Gram operator (ncv = %d, maxitr = %d, solver_tol = %g)",
        n, p, k, size, size, opts$ncv, opts$maxitr, opts$tol)
    lanczos(op_gram(op, s), k, size, opts, verbose, started)
  } else {
    say("lazy_prcomp: %d x %d, %d components: the %d x %d Gram matrix, formed and solved whole",
        n, p, k, size, size)
    dense_eigen(op, s, k)
  }
  if (eig$nconv < k) {
    stop(sprintf(paste("the solver found only %d of %d components within %d restarts;",
                       "try a larger `maxitr` (now %d) or `ncv` (now %d)"),
                 eig$nconv, k, min(eig$niter, opts$maxitr), opts$maxitr, opts$ncv), call. = FALSE)
  }
  say("lazy_prcomp: %d of %d components converged after %d restarts and %d passes over x, %.1f s",
      eig$nconv, k, eig$niter, eig$passes, proc.time()[["elapsed"]] - started)
  if (opts$ncv < size) check_residuals(op, s, eig)
  d <- sqrt(pmax(eig$values, 0))
  # Below this the Gram operator cannot tell a singular value from zero.
  zero <- d <= d[[1]] * (8 * sqrt(.Machine$double.eps))
  d[zero] <- 0
  v <- if (n >= p) eig$vectors else orthonormal_rotation(op_call(TRUE, op, s, eig$vectors), d)
  list(d = d / unit, rotation = v, niter = eig$niter, nconv = eig$nconv,
       passes = eig$passes + if (opts$ncv < size) 2L else 0L)
}

# The power of two that brings the trace of the Gram matrix, (n - 1) times
# the total variance, into [1, 4). Where that sum overflows, a bound on the
# entries of A takes its place.
gram_unit <- function(op, s, totvar) {
  norm <- sqrt(totvar * max(1, nrow(op) - 1))
  if (!(is.finite(norm) && norm > 0)) {
    x <- op@x
    if (inherits(x, "row_blocks")) {
      stop("the sum of squares of the centred and scaled matrix is out of the range of double precision; ",
           "multiply x by a constant first, or use method = \"block\"", call. = FALSE)
    }
    values <- if (is.matrix(x)) x else x@x
    largest <- max(abs(range(values, 0)), abs(op@center), 0) * max(abs(s))
    norm <- largest * sqrt(as.double(nrow(op))) * sqrt(as.double(ncol(op)))
  }
  if (!(is.finite(norm) && norm > 0)) {
    stop("the centred and scaled matrix is out of the range of double precision; multiply x by a constant first",
         call. = FALSE)
  }
  # 2^-1023 and 2^1024 are not exact
  2^-min(max(floor(log2(norm)), -1022), 1023)
}

# A Ritz pair that the solver called converged but whose residual
# ||G v - lambda v|| is not small against the largest eigenvalue is an
# error, never a result: one more Gram product with the k vectors.
check_residuals <- function(op, s, eig) {
  v <- eig$vectors
  gv <- if (nrow(op) >= ncol(op)) op_call(TRUE, op, s, op_call(FALSE, op, s, v)) else
    op_call(FALSE, op, s, op_call(TRUE, op, s, v))
  resid <- sqrt(colSums((gv - sweep(v, 2L, eig$values, "*"))^2))
  bound <- sqrt(.Machine$double.eps) * max(abs(eig$values))
  if (!all(is.finite(resid)) || any(resid > bound)) {
    stop(sprintf(paste("the Lanczos solver's components did not converge (largest residual %.2g of the first",
                       "eigenvalue); use method = \"block\", or try a larger `ncv` or `maxitr`"),
                 max(resid) / max(abs(eig$values))), call. = FALSE)
  }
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

# RSpectra's eigs_sym() on the Gram operator, its failures and progress in
# the package's words: list(values, vectors, nconv, niter, passes).
lanczos <- function(gram, k, size, opts, verbose, started) {
  products <- 0L
  last <- started
  failure <- NULL
  step <- function(v, args) {
    products <<- products + 1L
    if (verbose) {
      now <- proc.time()[["elapsed"]]
      if (now - last >= 1) {
        message(sprintf("  %d Gram products, %.1f s", products, now - started))
        last <<- now
      }
    }
    tryCatch(gram(v, args), error = function(e) {
      # the solver reports an error in its callback in its own words
      failure <<- e
      stop(e)
    })
  }
  eig <- tryCatch(
    # too few converged components are an error for the caller, not a warning
    withCallingHandlers(
      RSpectra::eigs_sym(step, k, which = "LA", opts = opts, n = size),
      warning = function(w) if (grepl("converged", conditionMessage(w))) invokeRestart("muffleWarning")
    ),
    error = function(e) {
      if (!is.null(failure)) stop(failure)
      stop(sprintf("the Lanczos solver failed (%s); try a larger `ncv` (now %d) or `maxitr` (now %d)",
                   conditionMessage(e), opts$ncv, opts$maxitr), call. = FALSE)
    }
  )
  list(values = eig$values, vectors = eig$vectors, nconv = eig$nconv, niter = eig$niter,
       passes = 2L * products)
}

# The Gram matrix of the scaled matrix A (t(A) A, or A t(A) when x is wide),
# formed with blocks of products and solved by eigen(): for a problem
# whose search space would span it whole.
dense_eigen <- function(op, s, k) {
  g <- gram_matrix(op, cross = nrow(op) >= ncol(op), s = s)
  e <- eigen((g + t(g)) / 2, symmetric = TRUE)
  list(values = e$values[seq_len(k)], vectors = e$vectors[, seq_len(k), drop = FALSE], nconv = k,
       niter = 0L, passes = 2L * as.integer(ceiling(nrow(g) / gram_width)))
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

# The options each solver takes in `...`.
solver_known <- list(block = c("block", "basis", "row_copy", "maxitr", "solver_tol"),
                     lanczos = c("ncv", "maxitr", "solver_tol"))

# The default is the block solver, but the Lanczos solver for a matrix held
# on a cluster: the block solver's passes move its longer side (n x block
# doubles) through this session, where the Lanczos steps move only
# p-vectors (bench/results/cluster_model.md).
check_method <- function(method, x) {
  if (identical(method, c("block", "lanczos"))) {
    held <- if (methods::is(x, "lazy_scale")) x@x else x
    return(if (inherits(held, "row_blocks")) "lanczos" else "block")
  }
  if (!(is.character(method) && length(method) == 1L && method %in% names(solver_known))) {
    stop("`method` must be \"block\" or \"lanczos\"", call. = FALSE)
  }
  method
}

# The solver's options from `...`, by name. An unknown name is an error that
# says what it might have meant; an option of the other method says so.
solver_arguments <- function(given, method) {
  known <- solver_known[[method]]
  if (!length(given)) return(given)
  nms <- names(given)
  if (is.null(nms) || any(!nzchar(nms))) {
    stop("arguments in `...` must be named solver options: ", paste(known, collapse = ", "), call. = FALSE)
  }
  other <- setdiff(intersect(nms, unlist(solver_known)), known)
  if (length(other)) {
    stop(sprintf("`%s` is an option of method = \"%s\"; method = \"%s\" takes %s", other[[1]],
                 setdiff(names(solver_known), method), method, paste(known, collapse = ", ")), call. = FALSE)
  }
  bad <- setdiff(nms, known)
  if (length(bad)) {
    formals_all <- c(setdiff(names(formals(lazy_prcomp)), "..."), unique(unlist(solver_known)))
    meant <- c(k = "rank.", rank = "rank.", nv = "rank.", scale = "scale.", center. = "center",
               maxit = "maxitr", tol.solver = "solver_tol", eps = "solver_tol", nthreads = "threads",
               cores = "threads", work = "basis", block_size = "block")
    hint <- function(name) {
      guess <- if (name %in% names(meant)) meant[[name]] else {
        d <- utils::adist(name, formals_all)[1, ]
        if (min(d) <= 2) formals_all[[which.min(d)]] else NA_character_
      }
      if (is.na(guess)) sprintf("`%s`", name) else sprintf("`%s` (did you mean `%s`?)", name, guess)
    }
    stop(sprintf("unknown argument%s %s; lazy_prcomp() takes %s, and the solver options %s",
                 if (length(bad) > 1L) "s" else "", paste(vapply(bad, hint, ""), collapse = ", "),
                 paste(setdiff(names(formals(lazy_prcomp)), "..."), collapse = ", "),
                 paste(known, collapse = ", ")), call. = FALSE)
  }
  given
}

is_whole <- function(v) is.numeric(v) && length(v) == 1L && !is.na(v) && is.finite(v) && v == round(v)

# maxitr and solver_tol, checked, over the defaults in opts.
common_options <- function(opts, given) {
  if (!is.null(given$maxitr)) {
    if (!is_whole(given$maxitr) || given$maxitr < 1 || given$maxitr > .Machine$integer.max) {
      stop("`maxitr` must be a positive whole number", call. = FALSE)
    }
    opts$maxitr <- as.integer(given$maxitr)
  }
  if (!is.null(given$solver_tol)) {
    v <- given$solver_tol
    if (!(is.numeric(v) && length(v) == 1L && !is.na(v) && v > 0 && v < 1)) {
      stop("`solver_tol` must be a single number between 0 and 1", call. = FALSE)
    }
    opts$tol <- v
  }
  opts
}

# Options for the block solver: the block size (vectors per product, 1 to
# 32; by default 8, or 16 from 16 components) and the basis size (vectors
# kept on the shorter side before a restart, at least rank. + block; see
# lazy_prcomp()'s help for the default, from the products' `work`), and
# whether a sparse x is also held in the solver's tiled copies (NA: the C++
# code's default). A problem whose shorter side fits the basis is solved
# whole, directly on A.
block_options <- function(k, size, given, work = NA_real_) {
  opts <- list(block = if (k >= 16L) 16L else 8L, basis = NA_integer_, row_copy = NA, tol = 1e-10, maxitr = 1000L)
  if (!is.null(given$block)) {
    if (!is_whole(given$block) || given$block < 1 || given$block > 32) {
      stop("`block` must be a whole number from 1 to 32 (the vectors in each product)", call. = FALSE)
    }
    opts$block <- as.integer(given$block)
  }
  # A larger basis takes fewer steps, and the decompositions of the
  # projected matrix grow as its cube: the larger one where a step's
  # products cost more than one such decomposition (block_svd.cpp). At most
  # what leaves the solver room to iterate, down to the size below which
  # the problem is solved whole.
  least <- max(128L, 4L * k + 2L * opts$block)
  large <- is.na(work) || work >= 2^21
  wide <- if (large) max(160L, 4L * k + 2L * opts$block) else least
  opts$basis <- as.integer(min(wide, max(least, size - opts$block - 1L)))
  if (!is.null(given$basis)) {
    if (!is_whole(given$basis) || given$basis < k + opts$block || given$basis > .Machine$integer.max) {
      stop(sprintf("`basis` must be a whole number of at least rank. + block = %d", k + opts$block), call. = FALSE)
    }
    opts$basis <- as.integer(given$basis)
  }
  if (!is.null(given$row_copy)) {
    if (!(is.logical(given$row_copy) && length(given$row_copy) == 1L && !is.na(given$row_copy))) {
      stop("`row_copy` must be TRUE or FALSE (NULL for the default)", call. = FALSE)
    }
    opts$row_copy <- given$row_copy
  }
  common_options(opts, given)
}

# Options for RSpectra::eigs_sym(): RSpectra's defaults, but for a wider
# search space (ncv), which here costs fewer products in all. ncv reaching
# the size of the problem means: solve it whole.
solver_options <- function(k, size, given) {
  opts <- list(ncv = min(size, max(2L * k + 1L, 30L)), tol = 1e-10, maxitr = 1000L)
  if (!is.null(given$ncv)) {
    if (!is_whole(given$ncv) || given$ncv <= k) {
      stop(sprintf("`ncv` must be a whole number above rank. = %d (at most min(dim(x)) = %d is used)",
                   k, size), call. = FALSE)
    }
    opts$ncv <- as.integer(min(given$ncv, size))
  }
  common_options(opts, given)
}

# The multiply-adds of one product of x with one vector (stored entries, or
# cells when dense); NA for a matrix held in blocks on a cluster, whose
# products cost round trips.
solver_work <- function(x) {
  if (inherits(x, "row_blocks")) return(NA_real_)
  if (is.matrix(x)) return(as.double(nrow(x)) * ncol(x))
  as.double(length(x@x))
}

check_flag <- function(value, arg) {
  if (!(is.logical(value) && length(value) == 1L && !is.na(value))) {
    stop(sprintf("`%s` must be TRUE or FALSE", arg), call. = FALSE)
  }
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

# Checks the matrix and rank. before any heavy work; gives the number of
# components, min(rank., dim(x)) as prcomp() takes it (all for NULL).
check_pca_input <- function(x, rank.) {
  d <- dim(x)
  if (min(d) < 2L) {
    stop(sprintf("`x` must have at least 2 rows and 2 columns, not %d x %d", d[[1]], d[[2]]),
         call. = FALSE)
  }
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
  if (is.null(rank.)) return(min(d))
  if (!is.numeric(rank.) || length(rank.) != 1L || is.na(rank.) || rank. != round(rank.) || rank. < 1) {
    stop(sprintf("`rank.` must be NULL or a positive whole number (at most min(dim(x)) = %d is used)",
                 min(d)), call. = FALSE)
  }
  as.integer(min(rank., d))
}

check_rescale <- function(op, scale.) {
  if (!isTRUE(scale.) || !length(op@scale)) return(invisible())
  huge <- which(is.infinite(op@scale))
  if (length(huge)) {
    stop(sprintf(paste("cannot rescale %d column%s to unit variance: %s standard deviation overflows double",
                       "precision (values of about 1e154 or more); divide x by a constant first"),
                 length(huge), if (length(huge) > 1L) "s" else "", if (length(huge) > 1L) "their" else "its"),
         call. = FALSE)
  }
  bad <- which(!(op@scale > 0))
  if (length(bad)) {
    names <- colnames(op@x)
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
  centre <- if (length(op@center)) op@center else FALSE
  scl <- if (length(op@scale)) op@scale else FALSE
  op_scaling(op@x, op@cache, op@threads, centre, scl, total = TRUE)[[3]]
}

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
  centre <- if (isFALSE(object$center)) FALSE else unname(object$center)
  scl <- if (isFALSE(object$scale)) FALSE else unname(object$scale)
  op <- new_lazy_scale(held, centre, scl, NA_integer_, check = FALSE)
  scores <- op %*% object$rotation
  dimnames(scores) <- list(rownames(held$x), colnames(object$rotation))
  scores
}
