# The solvers' drivers of lazy_prcomp(): the block solver in compiled code,
# RSpectra's Lanczos solver on the Gram operator, the dense Gram matrix for
# problems its search space would span, and a matrix that is zero.

# The block solver (block_svd() in the C++ code) on A: list(d, rotation,
# niter, nconv, passes). The whole iteration runs in compiled code; a
# matrix held in blocks on a cluster is multiplied through R, one round
# trip per product; one held in this session is multiplied where it lies;
# `products` (times, trans_times and dims, with `threads`) stand for a
# matrix known by R functions alone (a file streamed), op then unused.
block_components <- function(op, s, k, opts, verbose, started, gram = FALSE, extra = list(), products = NULL,
                             threads = op@threads, scores = TRUE) {
  last <- started
  progress <- if (verbose) function(steps, restarts, converged) {
    now <- proc.time()[["elapsed"]]
    if (now - last >= 1) {
      message(if (steps == 0 && gram) sprintf("  the covariance and its components, %.1f s", now - started) else
        sprintf("  %d block steps, %d restarts, %d converged, %.1f s", as.integer(steps), restarts,
                as.integer(converged), now - started))
      last <<- now
    }
  }
  solver <- c(list(rank = as.integer(k), block = as.integer(opts$block), basis = as.integer(opts$basis),
                   maxitr = as.integer(opts$maxitr), tol = opts$tol, progress = progress, row_copy = opts$row_copy,
                   gram = gram, scores = scores), extra)
  r <- without_call(if (!is.null(products)) {
    .Call(`_quorvend_fn_block_svd`, products$times, products$trans_times, as.double(products$dims), threads, solver)
  } else if (inherits(op@x, "row_blocks") && op@x$engine$kind == "local") {
    held <- held_blocks(op@x)
    .Call(`_quorvend_held_block_svd`, held$x, held$checked, s, op_centring(op), op@threads, solver)
  } else if (inherits(op@x, "row_blocks")) {
    .Call(`_quorvend_fn_block_svd`, function(v) op_call(FALSE, op, s, v), function(u) op_call(TRUE, op, s, u),
          as.double(dim(op)), op@threads, solver)
  } else {
    .Call(`_quorvend_op_block_svd`, op@x, op@cache, s, op_centring(op), op@threads, solver)
  })
  names(r) <- c("d", "v", "steps", "passes", "nconv", "restarts", "u")
  # the covariance path told not to refine: its caller decides
  if (r$nconv < k && isFALSE(extra$refine)) return(NULL)
  if (r$nconv < k) {
    stop(sprintf(paste("the block solver found only %d of %d components within %d restarts;",
                       "try a larger `maxitr` (now %d) or `basis` (now %d)"),
                 as.integer(r$nconv), k, as.integer(r$restarts), opts$maxitr, opts$basis), call. = FALSE)
  }
  if (verbose && gram && r$steps == 0) {
    message(sprintf("lazy_prcomp: %d of %d components from the covariance matrix met solver_tol, %d passes over x, %.1f s",
                    as.integer(r$nconv), k, as.integer(r$passes), proc.time()[["elapsed"]] - started))
  } else if (verbose) {
    message(sprintf("lazy_prcomp: %d of %d components converged after %d block steps (%d restarts) and %d passes over x, %.1f s",
                    as.integer(r$nconv), k, as.integer(r$steps), as.integer(r$restarts), as.integer(r$passes),
                    proc.time()[["elapsed"]] - started))
  }
  # values below the solver's floor come as 0, and v is the rotation
  list(d = r$d, rotation = r$v, niter = as.integer(r$steps), nconv = as.integer(r$nconv),
       passes = as.integer(r$passes), scores = r$u)
}

# The covariance path (covariance_svd() in the C++ code): the p x p matrix
# of the operator formed in one pass over x, its leading eigenpairs checked
# by their residuals with one product each way, and refined by the block
# solver where they fall short. The result as block_components() gives it,
# with the products A V as `scores` where the pairs were kept.
gram_components <- function(op, s, k, opts, verbose, started, scores = TRUE) {
  if (inherits(op@x, "row_blocks") && op@x$engine$kind != "local") {
    return(cluster_gram_components(op, s, k, opts, verbose, started, scores))
  }
  block_components(op, s, k, opts, verbose, started, gram = TRUE, scores = scores)
}

# The covariance path on a cluster: each worker forms its blocks' part of
# t(A) A (operator_covariance() on each block, one round trip) and the
# session adds the parts in block order, each brought to the largest
# exponent (by a power of two, exactly). The products that check the pairs
# are one more round trip: each block gives A_b V (its rows of the scores)
# and t(A_b) A_b V together.
cluster_gram_components <- function(op, s, k, opts, verbose, started, scores = TRUE) {
  rb <- op@x
  blocks <- length(rb$nrows)
  task <- list(s = s, c = op@center)
  parts <- on_blocks(rb, rep(list(task), blocks), worker_covariance, threads = op@threads, what = "covariance of")
  e <- max(vapply(parts, function(part) part[[2]], 0L))
  cov <- parts[[1]][[1]] * 2^(2 * (parts[[1]][[2]] - e))
  for (part in parts[-1]) cov <- cov + part[[1]] * 2^(2 * (part[[2]] - e))
  both <- function(v) {
    parts <- on_blocks(rb, rep(list(list(w = v, s = s, c = op@center)), blocks), worker_both, threads = op@threads,
                       what = "products of")
    back <- parts[[1]][[2]]
    for (part in parts[-1]) back <- back + part[[2]]
    rbind(do.call(rbind, lapply(parts, `[[`, 1L)), back)
  }
  block_components(op, s, k, opts, verbose, started, gram = TRUE,
                   extra = list(covariance = cov, exponent = as.integer(e), both = both), scores = scores)
}

# Whether every centred column of the operator's matrix is zero. A total
# variance of 0 says so only up to underflow (data near 1e-300), so the
# values themselves are compared with the centre.
op_centred_zero <- function(op) {
  if (has_batch(op)) return(batch_centred_zero(op@x, op@center, op@batch))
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
  values <- if (methods::is(x, "count_block")) count_values(x@i, x@x) else x@x
  !any(counts < nrow(x) & centre != 0) && all(values == rep(centre, counts))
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
  v <- if (n >= p) eig$vectors else {
    .Call(`_quorvend_orthonormal_rotation`, op_call(TRUE, op, s, eig$vectors), d)
  }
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
  g <- gram_matrix(op, cross = nrow(op) >= ncol(op), s = s, via_covariance = FALSE)
  e <- eigen((g + t(g)) / 2, symmetric = TRUE)
  list(values = e$values[seq_len(k)], vectors = e$vectors[, seq_len(k), drop = FALSE], nconv = k,
       niter = 0L, passes = 2L * as.integer(ceiling(nrow(g) / gram_width)))
}

# The function the solver calls: the Gram product of the operator with one
# vector (see scaled_gram() in the C++ kernels). Its buffers live as long
# as the function.
op_gram <- function(op, s) {
  tall <- nrow(op) >= ncol(op)
  if (inherits(op@x, "row_blocks") && tall && !has_batch(op)) return(function(v, args) blocks_gram(op, s, v))
  if (inherits(op@x, "row_blocks") || has_batch(op)) {
    # two products: t(A) (A v), or A (t(A) v) when x is wide
    if (tall) return(function(v, args) op_call(TRUE, op, s, op_call(FALSE, op, s, v)))
    return(function(v, args) op_call(FALSE, op, s, op_call(TRUE, op, s, v)))
  }
  space <- .Call(`_quorvend_gram_space`)
  function(v, args) {
    without_call(.Call(`_quorvend_op_gram`, op@x, op@cache, s, op@center, v, op@threads, space))
  }
}
