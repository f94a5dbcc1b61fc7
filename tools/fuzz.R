# Fuzzer for both routines and the operator: valid objects of every accepted
# form are corrupted at random (slot values, lengths, types, Dim, class) and
# passed to the routines, or to lazy_scale() and one of its products (both
# directions, blocks of 0 to 17 vectors, tall enough for several tiles of
# rows, thread counts up to 1e9, the Gram product of lazy_prcomp()'s
# solver, and as.matrix()), with the operator itself edited after it was
# made: its matrix's slots, its centre, scale, threads or check record. Every
# call must end in an R error or, where the corrupted object is still valid,
# in the result of the dense computation on it. A
# crash or a hang ends the process; the case's seed is on stderr and in the
# progress file, so that the case can be replayed.
#
#   Rscript tools/fuzz.R [--seed S] [--cases N] [--seconds T] [--progress FILE]
#   Rscript tools/fuzz.R --replay SEED        # one case, verbosely
#
# With --pca, the cases are principal component analyses instead: random
# shapes, dense or sparse, random or degenerate (zero, constant columns,
# rank one, rank three) at magnitudes from 1e-300 to 1e300, by either
# solver. Each must give the components of the dense reference, or an
# error; never other values.
suppressPackageStartupMessages({
  library(quorvend)
  library(Matrix)
})

opt <- function(name, default) {
  args <- commandArgs(trailingOnly = TRUE)
  at <- match(paste0("--", name), args)
  if (is.na(at)) default else args[[at + 1L]]
}
seed <- as.integer(opt("seed", 1L))
cases <- as.numeric(opt("cases", 1e4))
seconds <- as.numeric(opt("seconds", 600))
progress <- opt("progress", "")
replay <- opt("replay", NA)
pca <- "--pca" %in% commandArgs(trailingOnly = TRUE)

# --- valid objects ------------------------------------------------------------
rand_dense <- function(n, p) {
  m <- matrix(0, n, p)
  k <- sample(0:(n * p), 1)
  m[sample(n * p, k)] <- round(stats::rnorm(k), 2)
  m
}

make_valid <- function() {
  n <- sample(0:7, 1)
  p <- sample(0:7, 1)
  m <- rand_dense(n, p)
  sq <- rand_dense(n, n)
  kind <- sample(c("dense", "dgC", "dtC", "dsC", "dgT", "dtT", "dsT", "dgR", "dtR", "dsR",
                   "ind", "perm", "ddi", "slam"), 1)
  gen <- function(x) methods::as(methods::as(x, "generalMatrix"), "CsparseMatrix")
  tri <- function(x) {
    t <- methods::as(Matrix::triu(Matrix::Matrix(x, sparse = TRUE)), "triangularMatrix")
    if (nrow(x) > 0 && stats::runif(1) < 0.5) {
      t <- Matrix::triu(t, 1)
      t <- methods::as(t, "triangularMatrix")
      t@diag <- "U"
    }
    t
  }
  sym <- function(x) {
    s <- methods::as(Matrix::forceSymmetric(Matrix::Matrix(x, sparse = TRUE)), "CsparseMatrix")
    if (stats::runif(1) < 0.5) s <- Matrix::t(s)  # stored as the lower triangle
    s
  }
  switch(kind,
    dense = {
      x <- m
      type <- sample(c("double", "integer", "logical"), 1)
      if (type != "double") storage.mode(x) <- type
      x
    },
    dgC = gen(Matrix::Matrix(m, sparse = TRUE)),
    dtC = methods::as(tri(sq), "CsparseMatrix"),
    dsC = sym(sq),
    dgT = methods::as(gen(Matrix::Matrix(m, sparse = TRUE)), "TsparseMatrix"),
    dtT = methods::as(tri(sq), "TsparseMatrix"),
    dsT = methods::as(sym(sq), "TsparseMatrix"),
    dgR = methods::as(gen(Matrix::Matrix(m, sparse = TRUE)), "RsparseMatrix"),
    dtR = methods::as(tri(sq), "RsparseMatrix"),
    dsR = methods::as(sym(sq), "RsparseMatrix"),
    ind = methods::new("indMatrix", perm = sample(max(p, 1), n, TRUE), Dim = c(n, max(p, 1L))),
    perm = methods::as(sample(max(n, 1)), "pMatrix"),
    ddi = if (stats::runif(1) < 0.3) Matrix::Diagonal(n) else Matrix::Diagonal(x = round(stats::rnorm(n), 2)),
    slam = {
      nz <- which(m != 0, arr.ind = TRUE)
      structure(list(i = nz[, 1], j = nz[, 2], v = m[nz], nrow = n, ncol = p, dimnames = NULL),
                class = "simple_triplet_matrix")
    }
  )
}

# --- corruption -----------------------------------------------------------------
pick <- function(v) v[[sample.int(length(v), 1L)]]

odd_values <- list(NA, NaN, Inf, -Inf, -1, 0, 1, 2, 3, 7, 8, 65535, 65536, -2^31 + 1,
                   2^32, 2^32 + 1, 1e300, 0.5, -0.5)

corrupt_vector <- function(v) {
  what <- sample(c("value", "length", "type", "shuffle", "null", "empty", "big"), 1,
                 prob = c(4, 2, 2, 1, 0.5, 0.5, 0.3))
  switch(what,
    value = {
      if (length(v) == 0) return(sample(odd_values, 1)[[1]])
      k <- sample(length(v), 1)
      val <- sample(odd_values, 1)[[1]]
      if (is.integer(v) && is.finite(val) && abs(val) < 2^31 && val == round(val)) {
        v[k] <- as.integer(val)
      } else if (is.numeric(v) || is.logical(v)) {
        v <- as.double(v)
        v[k] <- val
      }
      v
    },
    length = {
      if (length(v) > 0 && stats::runif(1) < 0.5) v[-sample(length(v), 1)] else c(v, v[1])
    },
    type = {
      to <- sample(c("character", "list", "double", "integer", "logical", "complex", "raw"), 1)
      tryCatch(suppressWarnings(switch(to,
        character = as.character(v), list = as.list(v), double = as.double(v),
        integer = as.integer(v), logical = as.logical(v), complex = as.complex(v),
        raw = as.raw(pmax(0, pmin(255, as.integer(v)))))), error = function(e) v)
    },
    shuffle = rev(v),
    null = NULL,
    empty = v[0],
    big = if (is.numeric(v)) v * 1e6 else v
  )
}

corrupt <- function(x) {
  if (isS4(x)) {
    what <- sample(c("slot", "slot", "slot", "dim", "class"), 1)
    if (what == "class") {
      cls <- sample(c("dgCMatrix", "dtCMatrix", "dsCMatrix", "dgTMatrix", "dtTMatrix",
                      "dsTMatrix", "dgRMatrix", "dtRMatrix", "dsRMatrix", "indMatrix",
                      "pMatrix", "ddiMatrix", "dgeMatrix", "noSuchClass"), 1)
      attr(x, "class") <- structure(cls, package = "Matrix")
      return(x)
    }
    slots <- setdiff(names(attributes(x)), c("class", "Dimnames", "factors"))
    if (!length(slots)) return(x)
    slot <- if (what == "dim") "Dim" else pick(slots)
    value <- corrupt_vector(attr(x, slot))
    if (is.null(value)) value <- logical()
    attr(x, slot) <- value  # no validity check
    return(x)
  }
  if (inherits(x, "simple_triplet_matrix")) {
    what <- sample(c("element", "element", "element", "drop", "names", "unclass"), 1)
    switch(what,
      element = {
        el <- sample(c("i", "j", "v", "nrow", "ncol"), 1)
        x[el] <- list(corrupt_vector(x[[el]]))
      },
      drop = x[[sample(c("i", "j", "v", "nrow", "ncol"), 1)]] <- NULL,
      names = names(x) <- if (stats::runif(1) < 0.5) NULL else rev(names(x)),
      unclass = x <- unclass(x)
    )
    return(x)
  }
  # a base matrix
  switch(sample(c("value", "type", "dim", "s4"), 1),
    value = {
      if (length(x)) x[sample(length(x), 1)] <- sample(c(NA, NaN, Inf, -Inf, 1e300), 1)
      x
    },
    type = {
      d <- dim(x)
      x <- corrupt_vector(as.vector(x))
      if (!is.null(x) && !is.list(x) && length(x) == prod(d)) dim(x) <- d
      x
    },
    dim = if (length(x) > 0 && stats::runif(1) < 0.5) as.vector(x) else array(x, c(dim(x), 1)),
    s4 = methods::getClass("numeric")
  )
}

# --- oracle -------------------------------------------------------------------
still_valid <- function(x) {
  if (isS4(x)) {
    return(isTRUE(tryCatch(methods::validObject(x, test = TRUE), error = function(e) FALSE)) &&
             methods::is(x, "Matrix") && !methods::is(x, "denseMatrix"))
  }
  if (inherits(x, "simple_triplet_matrix")) {
    ok_count <- function(v) is.numeric(v) && length(v) == 1 && !is.na(v) && v >= 0 && v < 2^31 && v == round(v)
    if (!is.list(x) || !ok_count(x$nrow) || !ok_count(x$ncol)) return(FALSE)
    ok_pos <- function(v, lim) is.numeric(v) && all(!is.na(v)) && all(v >= 1 & v <= lim) && all(v == round(v))
    return(ok_pos(x$i, x$nrow) && ok_pos(x$j, x$ncol) && is.numeric(x$v) &&
             length(x$i) == length(x$j) && length(x$j) == length(x$v))
  }
  is.matrix(x) && (is.numeric(x) || is.logical(x))
}

dense_of <- function(x) {
  if (inherits(x, "simple_triplet_matrix")) {
    m <- matrix(0, x$nrow, x$ncol)
    for (k in seq_along(x$v)) m[x$i[k], x$j[k]] <- m[x$i[k], x$j[k]] + x$v[k]
    return(m)
  }
  m <- as.matrix(x)
  storage.mode(m) <- "double"
  m
}

# A valid sparse matrix tall enough that blocks of vectors are read in
# several tiles of rows (1024 rows or more each).
make_tall <- function() {
  n <- sample(1025:3000, 1)
  p <- sample(1:6, 1)
  Matrix::rsparsematrix(n, p, density = stats::runif(1, 0.01, 0.3))
}

# Edits an operator after it was made, as a user could: its matrix's slots,
# its centre or scale, its thread count or its record of the check.
edit_operator <- function(op) {
  switch(sample(c("x", "center", "scale", "threads", "record"), 1),
    x = op@x <- corrupt(op@x),
    center = op@center <- suppressWarnings(as.double(corrupt_vector(op@center))),
    scale = op@scale <- suppressWarnings(as.double(corrupt_vector(op@scale))),
    threads = op@threads <- as.integer(pick(list(NA, -1, 0, 5000, .Machine$integer.max))),
    record = op@cache <- pick(list(NULL, new.env(), "x", lazy_scale(matrix(1, 2, 2))@cache))
  )
  op
}

# What the operator's own slots describe, or NULL where they describe no
# valid operator. With `magnitude`, the same with every value, centre and
# scale made positive: the size of the terms that a product adds, which
# bounds its rounding error (a sparse x is centred by the expansion
# s (t(x) y - c sum(y)), whose terms cancel when a centre is large).
dense_operator <- function(op, magnitude = FALSE) {
  x <- op@x
  if (!still_valid(x) || !(is.matrix(x) && is.double(x) || methods::is(x, "dgCMatrix"))) return(NULL)
  p <- ncol(x)
  if (!(length(op@center) %in% c(0, p)) || !(length(op@scale) %in% c(0, p))) return(NULL)
  a <- dense_of(x)
  if (magnitude) {
    a <- abs(a)
    if (length(op@center)) a <- sweep(a, 2L, abs(op@center), "+")
    if (length(op@scale)) a <- sweep(a, 2L, abs(op@scale), "/")
    return(a)
  }
  if (length(op@center)) a <- sweep(a, 2L, op@center)
  if (length(op@scale)) a <- sweep(a, 2L, op@scale, "/")
  a
}

# lazy_scale(x) and one of its products, against the dense matrix that the
# operator's slots describe.
run_operator_case <- function(x, d, verbose) {
  center <- pick(list(TRUE, FALSE, round(stats::rnorm(d[[2]]), 2)))
  # a numeric scale only: scale = TRUE divides a constant column by zero
  scale <- pick(list(FALSE, stats::runif(d[[2]], 0.5, 2)))
  threads <- pick(list(1L, 2L, 3L, 1e9))
  op <- tryCatch(suppressWarnings(lazy_scale(x, center, scale, threads = threads)),
                 error = function(e) e)
  if (inherits(op, "error")) {
    if (verbose) cat("error:", conditionMessage(op), "\n")
    return("error")
  }
  # the object's own shape, which the caller replaced when it was too large
  if (!identical(as.integer(dim(op)), as.integer(d))) return("operator, too large to try")
  edited <- stats::runif(1) < 0.3
  if (edited) op <- tryCatch(edit_operator(op), error = function(e) op)
  which <- sample(c("prod", "crossprod", "left", "gram", "as.matrix"), 1, prob = c(3, 3, 3, 3, 1))
  # blocks of no vectors, of one, and of several groups of 8
  k <- pick(list(0L, 1L, 2L, 3L, 9L, 17L))
  len <- switch(which, prod = d[[2]], gram = min(d), d[[1]])
  v <- matrix(round(stats::rnorm(len * k), 2), len, k)
  if (which == "left") v <- t(v)
  if (which == "gram") v <- if (k == 0L) numeric(len) else v[, 1]
  out <- tryCatch(switch(which,
    prod = op %*% v,
    crossprod = crossprod(op, v),
    left = v %*% op,
    gram = quorvend:::op_gram(op, quorvend:::op_multiplier(op))(v),
    as.matrix = as.matrix(op)
  ), error = function(e) e)
  if (verbose) {
    cat("product:", which, "k =", k, if (edited) "(edited)", "\n")
    utils::str(list(x = op@x, center = op@center, scale = op@scale, threads = op@threads))
  }
  a <- if (as.double(d[[1]]) * d[[2]] > 1e6) NULL else dense_operator(op)
  if (inherits(out, "error")) {
    if (verbose) cat("error:", conditionMessage(out), "\n")
    return(if (!is.null(a) && !edited) "OPERATOR ERROR ON A VALID OBJECT" else "operator, error in a product")
  }
  if (is.null(a)) {
    return(if (still_valid(x) && !edited) "operator, too large to compare" else "operator, result for an invalid object")
  }
  if (!all(is.finite(a))) return("operator, not finite")
  big <- dense_operator(op, magnitude = TRUE)
  if (d[[1]] == 0) a <- big <- matrix(0, 0, d[[2]])
  product <- function(a, v) switch(which,
    prod = a %*% v,
    crossprod = crossprod(a, v),
    left = v %*% a,
    gram = if (d[[1]] >= d[[2]]) crossprod(a, a %*% v) else a %*% crossprod(a, v),
    as.matrix = a
  )
  ref <- product(a, v)
  bound <- 1e-10 * product(big, abs(v))
  if (verbose) print(list(out = out, ref = ref))
  same <- length(out) == length(ref) && (length(dim(out)) < 2L || identical(dim(as.matrix(out)), dim(as.matrix(ref)))) &&
    (isTRUE(all.equal(as.vector(out), as.vector(ref), tolerance = 1e-8, check.attributes = FALSE)) ||
       isTRUE(all(as.vector(out) == as.vector(ref) | abs(as.vector(out) - as.vector(ref)) <= as.vector(bound))))
  if (same) "operator, equal" else "WRONG RESULT"
}

run_case <- function(case_seed, verbose = FALSE) {
  set.seed(case_seed)
  tall <- stats::runif(1) < 0.05
  x <- if (tall) make_tall() else make_valid()
  n_corruptions <- if (tall) 0L else sample(0:2, 1)
  for (k in seq_len(n_corruptions)) x <- tryCatch(corrupt(x), error = function(e) x)
  d <- tryCatch({
    dd <- if (isS4(x) && methods::.hasSlot(x, "Dim")) x@Dim else if (is.list(x)) c(x$nrow, x$ncol) else dim(x)
    dd <- suppressWarnings(as.integer(dd))
    if (length(dd) != 2 || anyNA(dd) || any(dd < 0) || any(dd > 1e5)) c(3L, 3L) else dd
  }, error = function(e) c(3L, 3L))
  y <- round(stats::rnorm(d[[1]]), 2)
  s <- stats::runif(d[[2]], 0.5, 2)
  c <- round(stats::rnorm(d[[2]]), 2)
  if (stats::runif(1) < 0.05) y <- corrupt_vector(y)
  if (tall || stats::runif(1) < 0.3) return(run_operator_case(x, d, verbose))
  routine <- if (!isS4(x) && !inherits(x, "simple_triplet_matrix")) lazy_crossprod_vec else lazy_crossprod_vec_sp
  if (stats::runif(1) < 0.1) routine <- if (identical(routine, lazy_crossprod_vec)) lazy_crossprod_vec_sp else lazy_crossprod_vec
  if (verbose) {
    cat("x:\n")
    utils::str(x)
    cat("y:", y, "\ns:", s, "\nc:", c, "\n")
  }
  out <- tryCatch(suppressWarnings(routine(x, s, c, y)), error = function(e) e)
  if (inherits(out, "error")) {
    if (verbose) cat("error:", conditionMessage(out), "\n")
    return("error")
  }
  if (!is.matrix(out) || !is.double(out) || ncol(out) != 1) return("bad result shape")
  # an infinite y(i) meets the absent entries of the dense matrix only (0 * Inf)
  inputs_ok <- is.numeric(y) && all(is.finite(y)) && length(y) == d[[1]]
  sparse_routine <- identical(routine, lazy_crossprod_vec_sp)
  if (!still_valid(x) || !inputs_ok || (sparse_routine && !isS4(x) && !is.list(x))) {
    return("result for an invalid object")
  }
  if (as.double(d[[1]]) * d[[2]] > 1e6) return("valid, too large to compare")
  dense <- dense_of(x)
  ref <- crossprod(sweep(dense, 2L, c) * rep(s, each = nrow(dense)), as.double(y))
  same <- isTRUE(all.equal(as.vector(out), as.vector(ref), tolerance = 1e-8))
  if (verbose) print(cbind(out, ref))
  if (same) "valid, equal" else "WRONG RESULT"
}

# --- principal components ----------------------------------------------------
pca_case <- function(case_seed, verbose = FALSE) {
  set.seed(case_seed)
  n <- sample(3:120, 1)
  p <- sample(3:60, 1)
  kind <- sample(c("random", "zero", "constant", "rank one", "rank three"), 1)
  a <- switch(kind,
    random = matrix(stats::rnorm(n * p), n, p) * rep(10^stats::runif(p, -3, 0), each = n),
    zero = matrix(0, n, p),
    constant = matrix(rep(stats::rnorm(p), each = n), n),
    `rank one` = outer(stats::rnorm(n), stats::rnorm(p)),
    `rank three` = tcrossprod(matrix(stats::rnorm(n * 3), n), matrix(stats::rnorm(p * 3), p)))
  magnitude <- 10^sample(-300:300, 1)
  x <- a * magnitude
  # entry by entry: Matrix's conversions take a square matrix of tiny
  # values for a symmetric one
  if (stats::runif(1) < 0.5) {
    at <- which(x != 0, arr.ind = TRUE)
    x <- Matrix::sparseMatrix(at[, 1], at[, 2], x = x[at], dims = dim(x))
  }
  method <- sample(c("block", "lanczos"), 1)
  k <- sample(seq_len(min(n, p)), 1)
  # the reference from the unscaled data, whose squares neither overflow nor underflow
  ref <- svd(scale(a, TRUE, FALSE), nu = 0, nv = 0)$d[seq_len(k)] / sqrt(n - 1)
  pc <- tryCatch(lazy_prcomp(x, k, method = method), error = function(e) e)
  if (verbose) print(list(kind = kind, n = n, p = p, k = k, magnitude = magnitude, method = method, ref = ref,
                          got = if (inherits(pc, "error")) conditionMessage(pc) else pc$sdev / magnitude))
  if (inherits(pc, "error")) return(paste("error:", method))
  got <- pc$sdev / magnitude
  # components the solver resolves: to 1e-6 of the first (block), 1e-3 (Gram)
  floor <- if (method == "block") 1e-6 else 1e-3
  big <- ref > floor * ref[[1]]
  ok <- length(got) == k && isTRUE(all.equal(got[big], ref[big], tolerance = 1e-6)) &&
    all(got[!big] <= 2 * floor * max(ref[[1]], 0)) &&
    isTRUE(all.equal(crossprod(pc$rotation), diag(k), tolerance = 1e-8, check.attributes = FALSE))
  if (ok) paste("valid, equal:", kind) else "WRONG RESULT"
}
if (pca) run_case <- pca_case

if (!is.na(replay)) {
  cat("case", replay, ":", run_case(as.integer(replay), verbose = TRUE), "\n")
  quit(status = 0L)
}

start <- Sys.time()
counts <- integer()
failures <- 0L
i <- 0
while (i < cases && as.numeric(difftime(Sys.time(), start, units = "secs")) < seconds) {
  case_seed <- as.integer((seed * 100003 + i) %% .Machine$integer.max)
  if (nzchar(progress)) writeLines(as.character(case_seed), progress)
  outcome <- run_case(case_seed)
  counts[outcome] <- (if (is.na(counts[outcome])) 0L else counts[outcome]) + 1L
  if (outcome %in% c("WRONG RESULT", "bad result shape", "OPERATOR ERROR ON A VALID OBJECT")) {
    failures <- failures + 1L
    message(sprintf("FAILURE (%s) at case seed %d: replay with Rscript tools/fuzz.R --replay %d",
                    outcome, case_seed, case_seed))
  }
  i <- i + 1
}
cat(sprintf("fuzz: seed %d, %d cases in %.0f s\n", seed, i,
            as.numeric(difftime(Sys.time(), start, units = "secs"))))
for (k in names(counts)) cat(sprintf("  %-30s %d\n", k, counts[[k]]))
cat(sprintf("%d passed, %d failed\n", i - failures, failures))
quit(status = if (failures > 0) 1L else 0L)
