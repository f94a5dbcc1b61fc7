# The covariance path for a DelayedMatrix (in memory, an HDF5 or 10x file)
# read a band of rows at a time and never held: one read gives the column
# moments and the covariance matrix (covariance_stream in the C++ code),
# one more the scores and the products that check the components. Peak
# memory is one band, the p x p matrix and the scores.

# Whether lazy_prcomp() streams x: a DelayedMatrix with at least as many
# rows as columns whose covariance fits, without batches, for "auto" or
# "gram".
streams <- function(x, method, batch) {
  if (!methods::is(x, "DelayedMatrix") || !is.null(batch) || !method %in% c("auto", "gram")) return(FALSE)
  d <- dim(x)
  if (d[[1]] < d[[2]] || min(d) < 2L) return(FALSE)
  without_call(.Call(`_quorvend_covariance_plan`, list(), list(), as.double(d[[2]]), 1L))[[1]]
}

# One read of x into a fresh covariance stream: the stream's list(center,
# scale, totvar, m, e, bad, n) (see stream_finish in the C++ code), and
# by_grid, whether a 10x file had to be read by DelayedArray's grid.
stream_covariance <- function(x, center, scale., threads) {
  read <- function(by_grid) {
    state <- without_call(.Call(`_quorvend_stream_start`, ncol(x)))
    add <- function(m) {
      for (b in if (is.list(m)) m else list(m)) without_call(.Call(`_quorvend_stream_add`, state, b, threads))
    }
    if (!visit_rows(x, add, by_grid)) return(NULL)
    without_call(.Call(`_quorvend_stream_finish`, state, center, scale.))
  }
  by_grid <- FALSE
  out <- read(FALSE)
  if (is.null(out)) {
    by_grid <- TRUE
    out <- read(TRUE)
  }
  names(out) <- c("center", "scale", "totvar", "m", "e", "bad", "n")
  c(out, by_grid = by_grid)
}

# The operator's products over the bands of x, one read each: A v (the
# bands' rows stacked), t(A) u, and both at once (A v stacked on t(A) A v),
# with multipliers s and centre c (numeric(0): none).
stream_products <- function(x, s, c, threads, by_grid) {
  each <- function(f) {
    first <- 0L
    visit_rows(x, function(m) {
      for (b in if (is.list(m)) m else list(m)) {
        f(b, first)
        first <<- first + nrow(b)
      }
    }, by_grid)
  }
  prod <- function(b, v) .Call(`_quorvend_op_prod`, b, NULL, s, c, v, threads)
  cross <- function(b, u) .Call(`_quorvend_op_crossprod`, b, NULL, s, c, u, threads)
  list(
    times = function(v) {
      parts <- list()
      each(function(b, first) parts[[length(parts) + 1L]] <<- prod(b, v))
      do.call(rbind, parts)
    },
    trans_times = function(u) {
      out <- matrix(0, ncol(x), ncol(u))
      each(function(b, first) out <<- out + cross(b, u[first + seq_len(nrow(b)), , drop = FALSE]))
      out
    },
    both = function(v) {
      # A v in the first nrow(x) rows, t(A) A v added below them: one
      # matrix, filled in place band by band
      n <- nrow(x)
      out <- matrix(0, n + ncol(x), ncol(v))
      below <- n + seq_len(ncol(x))
      each(function(b, first) {
        u <- prod(b, v)
        out[first + seq_len(nrow(b)), ] <<- u
        out[below, ] <<- out[below, , drop = FALSE] + cross(b, u)
      })
      out
    }
  )
}

# lazy_prcomp() of a DelayedMatrix streamed: its checks, the covariance
# path and the result as for a matrix held whole.
streamed_prcomp <- function(x, rank., center, scale., tol, retx, threads, verbose, solver) {
  threads <- check_threads(threads)
  d <- dim(x)
  k <- pca_rank(rank., d)
  p <- d[[2]]
  center <- check_center_scale(center, p, "center")
  scale. <- check_center_scale(scale., p, "scale.")
  say <- function(...) if (verbose) message(sprintf(...))
  started <- proc.time()[["elapsed"]]
  say("lazy_prcomp: %d x %d, %d components: the %d x %d covariance matrix, x read a band of rows at a time",
      d[[1]], p, k, p, p)
  fin <- stream_covariance(x, center, scale., threads)
  if (fin$bad > 0) {
    stop(sprintf("infinite or missing values in 'x' (%.0f of them): a principal component analysis needs finite data",
                 fin$bad), call. = FALSE)
  }
  centre <- if (isTRUE(center)) fin$center else if (is.numeric(center)) as.double(center) else numeric()
  scl <- if (isTRUE(scale.)) fin$scale else if (is.numeric(scale.)) as.double(scale.) else numeric()
  names <- dimnames(x)
  check_rescale_values(scl, names[[2]], scale.)
  check_finite_values(centre, scl)
  s <- if (length(scl)) 1 / scl else rep(1, p)
  n <- d[[1]]
  if (fin$totvar == 0) {
    out <- zero_components(p, k)
    out$scores <- matrix(0, n, k)
    products <- NULL
  } else {
    opts <- block_options(k, min(d), solver)
    products <- stream_products(x, s, centre, threads, fin$by_grid)
    products$dims <- d
    out <- block_components(NULL, s, k, opts, verbose, started, gram = TRUE,
                            extra = list(covariance = fin$m, exponent = as.integer(fin$e), both = products$both,
                                         refine = FALSE),
                            products = products, threads = threads, scores = retx)
    if (is.null(out)) {
      # Components the squares could not resolve: the block solver's
      # refinement would read x once per product, so x is read once more
      # and held, and solved as a matrix held here is.
      say("lazy_prcomp: the covariance's components need refining: x is read and held for the block solver")
      return(do.call(lazy_prcomp, c(list(read_delayed(x), rank., center, scale., tol, retx,
                                         if (is.na(threads)) NULL else threads, verbose, "gram"), solver)))
    }
  }
  prcomp_object(out, k, n, names, centre = if (length(centre)) stats::setNames(centre, names[[2]]) else FALSE,
                scale = if (length(scl)) stats::setNames(scl, names[[2]]) else FALSE, totvar = fin$totvar,
                method = "gram", retx = retx, tol = tol, scores_of = function(v) products$times(v))
}
