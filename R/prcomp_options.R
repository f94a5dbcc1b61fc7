# lazy_prcomp()'s solver options: the method, the options in `...`, their
# checks and defaults.

# The options each solver takes in `...`. The covariance path takes the
# block solver's, for the refinement it may need; "auto" takes both
# solvers' (an option only the Lanczos solver takes chooses it).
solver_known <- list(block = c("block", "basis", "row_copy", "maxitr", "solver_tol"),
                     lanczos = c("ncv", "maxitr", "solver_tol"))
solver_known$gram <- solver_known$block
solver_known$auto <- union(solver_known$block, solver_known$lanczos)

check_method <- function(method) {
  if (identical(method, eval(formals(lazy_prcomp)$method))) return("auto")
  if (!(is.character(method) && length(method) == 1L && method %in% names(solver_known))) {
    stop("`method` must be \"auto\", \"block\", \"lanczos\" or \"gram\"", call. = FALSE)
  }
  method
}

# The solver "auto" stands for, and the checks of an explicit "gram". The
# covariance path where the operator's plan says it pays (see
# covariance_plan()); otherwise the block solver, or for a matrix held on a
# cluster the Lanczos solver: the block solver's passes move its longer
# side (n x block doubles) through this session, where the Lanczos steps
# move only p-vectors (bench/results/cluster_model.md).
resolve_method <- function(method, op, k, given) {
  if (method %in% c("block", "lanczos")) return(method)
  plan <- covariance_plan(op, k)
  if (method == "gram") {
    if (!plan$tall) {
      stop(sprintf(paste("method = \"gram\" needs at least as many rows as columns (x is %d x %d);",
                         "use method = \"block\""), nrow(op), ncol(op)), call. = FALSE)
    }
    if (!plan$fits) {
      stop(sprintf(paste("method = \"gram\" would need %s for the %d x %d covariance matrix, over the %s",
                         "it may take; use method = \"block\""), format_bytes(plan$bytes), ncol(op), ncol(op),
                   format_bytes(plan$cap)), call. = FALSE)
    }
    return("gram")
  }
  if ("ncv" %in% names(given)) return("lanczos")
  if (plan$tall && plan$fits && plan$pays) return("gram")
  x <- op@x
  if (inherits(x, "row_blocks") && x$engine$kind != "local") "lanczos" else "block"
}

format_bytes <- function(b) {
  units <- c("bytes", "KiB", "MiB", "GiB", "TiB")
  u <- max(1L, min(length(units), floor(log(max(b, 1), 1024)) + 1L))
  if (u == 1L) sprintf("%.0f bytes", b) else sprintf("%.1f %s", b / 1024^(u - 1L), units[[u]])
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
    takers <- setdiff(names(solver_known)[vapply(solver_known, function(o) other[[1]] %in% o, TRUE)], "auto")
    stop(sprintf("`%s` is an option of method = \"%s\"; method = \"%s\" takes %s", other[[1]],
                 takers[[1]], method, paste(known, collapse = ", ")), call. = FALSE)
  }
  bad <- setdiff(nms, known)
  if (length(bad)) {
    formals_all <- c(setdiff(names(formals(lazy_prcomp)), "..."), unique(unlist(solver_known)))
    meant <- c(k = "rank.", rank = "rank.", nv = "rank.", ncomponents = "rank.", npcs = "rank.",
               scale = "scale.", center. = "center",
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

# The operator's covariance plan (the rule is the compiled code's):
# list(tall, fits, pays, bytes, cap).
covariance_plan <- function(op, k) {
  x <- op@x
  held <- if (!inherits(x, "row_blocks")) list(x = list(x), checked = list(op@cache)) else
    if (x$engine$kind == "local") held_blocks(x) else list(x = list(), checked = list())
  plan <- without_call(.Call(`_quorvend_covariance_plan`, held$x, held$checked, as.double(ncol(op)), as.integer(k)))
  names(plan) <- c("fits", "pays", "bytes", "cap")
  c(list(tall = nrow(op) >= ncol(op)), plan)
}
