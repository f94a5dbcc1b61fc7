#' Exact PCA for BiocSingular and scater: a `BiocSingularParam` backend
#'
#' `QuorvendParam()` makes a [BiocSingular::BiocSingularParam-class] that
#' runs [BiocSingular::runSVD()] (and so [BiocSingular::runPCA()] and
#' scater's `runPCA()`, `calculatePCA()`) with [lazy_prcomp()]'s block
#' solver: the matrix is centred and scaled lazily, never densified, and the
#' singular values and vectors are exact to the solver's tolerance.
#'
#' @details
#' `runSVD(x, k, nu, nv, center, scale, BSPARAM = QuorvendParam())` takes
#' every `x` that [lazy_scale()] takes (a base matrix, any \pkg{Matrix}
#' object, a DelayedMatrix, which is read once) and `center` and `scale` as
#' `TRUE`, `FALSE` or numeric vectors, and returns BiocSingular's list of
#' `d` (`k` values), `u` (`nrow(x)` by `nu`) and `v` (`ncol(x)` by `nv`).
#' [BiocSingular::runPCA()], which dispatches on `x` alone, reaches it
#' through its own method and returns `sdev`, `rotation` and `x`.
#'
#' **Where it differs from BiocSingular's other backends.** The answer does
#' not depend on the random seed (the solver starts from its own fixed
#' generator) nor on the number of threads. `BPPARAM` is not used: the
#' products run on the param's own `threads` (OpenMP threads in this
#' process), which BiocParallel's workers could not share. `deferred` and
#' `fold` are BiocSingular's slots and change nothing: the centring is always
#' deferred, and the solver never forms a cross-product. Left singular
#' vectors of singular values that are 0 (beyond the rank of the centred
#' matrix) are returned as zeros.
#'
#' @param threads `NULL` (OpenMP's setting, at most 8) or the number of
#'   threads, as in [lazy_scale()].
#' @param deferred,fold BiocSingular's slots, kept for its methods; they
#'   change nothing here.
#' @return A `"QuorvendParam"` object.
#' @seealso [lazy_prcomp()]; BiocSingular's [BiocSingular::runSVD()].
#' @export
#' @examplesIf requireNamespace("BiocSingular", quietly = TRUE) && requireNamespace("Matrix", quietly = TRUE)
#' x <- Matrix::rsparsematrix(500, 40, density = 0.1)
#' out <- BiocSingular::runPCA(x, rank = 3, BSPARAM = QuorvendParam(threads = 1))
#' out$sdev
QuorvendParam <- function(threads = NULL, deferred = FALSE, fold = Inf) {
  if (!requireNamespace("BiocSingular", quietly = TRUE)) {
    stop("QuorvendParam() needs the package 'BiocSingular'", call. = FALSE)
  }
  threads <- check_threads(threads)
  check_flag(deferred, "deferred")
  if (!(is.numeric(fold) && length(fold) == 1L && !is.na(fold) && fold >= 1)) {
    stop("`fold` must be a single number of at least 1 (Inf to never fold)", call. = FALSE)
  }
  register_biocsingular()
  methods::new("QuorvendParam", threads = threads, deferred = deferred, fold = as.double(fold))
}

# The class and its runSVD() method are made when BiocSingular is loaded
# (BiocSingular is optional), in an environment of their own: the
# namespace is sealed by then.
biocsingular <- new.env()

register_biocsingular <- function() {
  if (isTRUE(biocsingular$done)) return(invisible())
  methods::setClass("QuorvendParam", contains = "BiocSingularParam", slots = c(threads = "integer"),
                    where = biocsingular)
  methods::setMethod(BiocSingular::runSVD, methods::signature(BSPARAM = "QuorvendParam"), quorvend_svd,
                     where = biocsingular)
  methods::setMethod("show", "QuorvendParam", function(object) {
    cat(sprintf("QuorvendParam: exact truncated SVD by quorvend's block solver; threads: %s\n",
                if (is.na(object@threads)) "OpenMP's setting" else object@threads))
  }, where = biocsingular)
  biocsingular$done <- TRUE
  invisible()
}

.onLoad <- function(libname, pkgname) {
  if (isNamespaceLoaded("BiocSingular")) {
    register_biocsingular()
  } else {
    setHook(packageEvent("BiocSingular", "onLoad"), function(...) register_biocsingular())
  }
}

# runSVD() for a QuorvendParam: the components of lazy_prcomp(), as d, u
# and v.
# The counts as BiocSingular's other backends take them: each a single
# non-negative number, Inf for all, and more than min(dim(x)) a warning
# that returns what there is. u and v carry the names of x's rows and
# columns, as ExactParam() and IrlbaParam() give them.
quorvend_svd <- function(x, k, nu = k, nv = k, center = FALSE, scale = FALSE, BPPARAM = NULL, ..., BSPARAM) {
  limit <- min(dim(x))
  wanted <- c(k = k, nu = nu, nv = nv)
  for (arg in c("k", "nu", "nv")) {
    v <- get(arg)
    if (!(is.numeric(v) && length(v) == 1L && !is.na(v) && v >= 0)) {
      stop(sprintf("`%s` must be a single non-negative number (Inf for all)", arg), call. = FALSE)
    }
  }
  wanted[is.infinite(wanted)] <- limit
  if (max(wanted) > limit) {
    warning("more singular values/vectors requested than available", call. = FALSE)
    wanted <- pmin(wanted, limit)
  }
  k <- as.integer(wanted[["k"]])
  nu <- as.integer(wanted[["nu"]])
  nv <- as.integer(wanted[["nv"]])
  rank <- max(k, nu, nv)
  named <- function(m, names) {
    dimnames(m) <- if (!is.null(names)) list(names, NULL)
    m
  }
  if (rank == 0L) {
    return(list(d = numeric(), u = named(matrix(0, nrow(x), 0), rownames(x)),
                v = named(matrix(0, ncol(x), 0), colnames(x))))
  }
  threads <- if (is.na(BSPARAM@threads)) NULL else BSPARAM@threads
  pc <- lazy_prcomp(x, rank. = rank, center = center, scale. = scale, retx = nu > 0, threads = threads)
  d <- pc$sdev * sqrt(max(1, nrow(x) - 1))
  out <- list(d = d[seq_len(k)])
  if (nu > 0) {
    u <- pc$x[, seq_len(nu), drop = FALSE]
    inv <- ifelse(d[seq_len(nu)] > 0, 1 / d[seq_len(nu)], 0)
    out$u <- named(sweep(u, 2L, inv, "*"), rownames(x))
  } else {
    out$u <- named(matrix(0, nrow(x), 0), rownames(x))
  }
  out$v <- named(pc$rotation[, seq_len(nv), drop = FALSE], colnames(x))
  out
}
