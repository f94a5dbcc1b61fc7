# lazy_prcomp() against stats::prcomp() on matrices that fit densely.

skip_if_not_installed("Matrix")

# Rotation columns agree up to sign.
expect_same_components <- function(pc, ref, k, label) {
  expect_equal(pc$sdev, ref$sdev[seq_len(k)], tolerance = 1e-8, label = label)
  signs <- sign(colSums(pc$rotation * ref$rotation[, seq_len(k)]))
  expect_equal(sweep(pc$rotation, 2L, signs, "*"), ref$rotation[, seq_len(k)], tolerance = 1e-8,
               ignore_attr = TRUE, label = label)
  expect_equal(sweep(pc$x, 2L, signs, "*"), ref$x[, seq_len(k)], tolerance = 1e-8,
               ignore_attr = TRUE, label = label)
}

data(KNex, package = "Matrix", envir = environment())
knex <- KNex$mm[, Matrix::colSums(KNex$mm != 0) > 1]   # no constant columns
set.seed(8)
rand_sparse <- Matrix::rsparsematrix(300, 40, density = 0.2)
rand_dense <- matrix(rnorm(200 * 25), 200, 25) %*% diag(seq(5, 1, length.out = 25))
# many entries per row: the solver's products add the columns in groups
full_rows <- Matrix::rsparsematrix(2500, 60, density = 0.7)
wide_sparse <- Matrix::rsparsematrix(400, 900, density = 0.3)

test_that("each solver step's Gram product agrees with the dense one, for any threads", {
  # each has 1e5 entries (or cells) or more, so that the products use threads
  big_dense <- matrix(rnorm(4000 * 25), 4000, 25)
  cases <- list(
    list("sparse, grouped columns", full_rows, TRUE, TRUE),
    list("sparse, rows split", Matrix::rsparsematrix(6000, 40, density = 0.5), TRUE, FALSE),
    list("sparse, wide", wide_sparse, FALSE, TRUE),
    list("sparse, four groups", Matrix::rsparsematrix(400, 600, density = 0.5), TRUE, FALSE),
    list("sparse, eight groups", Matrix::rsparsematrix(40, 5000, density = 0.5), TRUE, FALSE),
    list("dense, given centre", big_dense, colMeans(big_dense) / 2, FALSE),
    list("dense, wide", t(big_dense), TRUE, TRUE)
  )
  set.seed(12)
  for (case in cases) {
    x <- case[[2]]
    a <- scale(as.matrix(x), case[[3]], case[[4]])
    v <- rnorm(min(dim(x)))
    ref <- if (nrow(x) >= ncol(x)) crossprod(a, a %*% v) else a %*% crossprod(a, v)
    ops <- lapply(1:2, function(t) lazy_scale(x, case[[3]], case[[4]], threads = t))
    got <- lapply(ops, function(op) quorvend:::op_gram(op, quorvend:::op_multiplier(op))(v))
    expect_equal(got[[1]], drop(ref), tolerance = 1e-12, label = case[[1]])
    expect_identical(got[[2]], got[[1]], label = case[[1]])
  }
  expect_error(quorvend:::op_gram(lazy_scale(rand_dense), 1)(v), "the operator's @scale must be a double vector of 25 elements")
  expect_error(.Call(quorvend:::`_quorvend_op_gram`, rand_dense, new.env(), rep(1, 25), numeric(),
                     rnorm(25), NA_integer_, NULL), "`space` must be a workspace")
})

test_that("sdev, rotation and scores agree with prcomp", {
  cases <- list(
    list("KNex, scaled", knex, 5, TRUE, TRUE),
    list("KNex, centred", knex, 4, TRUE, FALSE),
    list("sparse, not centred", rand_sparse, 6, FALSE, FALSE),
    list("sparse, scaled", rand_sparse, 6, TRUE, TRUE),
    list("dense, scaled", rand_dense, 3, TRUE, TRUE),
    list("dense, given centre", rand_dense, 3, colMeans(rand_dense) / 2, FALSE),
    list("sparse, full rows", full_rows, 5, TRUE, TRUE),
    list("sparse, wide", wide_sparse, 4, TRUE, TRUE),
    # rows in several tiles of the solver's block products, and more
    # columns than its basis: it iterates
    list("sparse, tall", Matrix::rsparsematrix(9000, 150, density = 0.05), 4, TRUE, TRUE),
    list("two columns", rand_dense[, 1:2], 1, TRUE, FALSE)
  )
  for (case in cases) {
    x <- case[[2]]
    pc <- lazy_prcomp(x, rank. = case[[3]], center = case[[4]], scale. = case[[5]])
    ref <- prcomp(as.matrix(x), center = case[[4]], scale. = case[[5]])
    expect_s3_class(pc, c("lazy_prcomp", "prcomp"), exact = TRUE)
    expect_same_components(pc, ref, case[[3]], case[[1]])
    expect_equal(pc$center, ref$center, ignore_attr = TRUE, label = case[[1]])
    expect_equal(pc$scale, ref$scale, ignore_attr = TRUE, label = case[[1]])
    # the largest entry of each component is positive
    expect_true(all(apply(pc$rotation, 2L, function(r) r[which.max(abs(r))] > 0)))
  }
})

test_that("the block solver and the covariance path are as accurate as prcomp() at any scale, down to 1e-6 of the first component", {
  set.seed(21)
  # singular values from 1 down to 1e-6 in ten steps, the rest below
  graded <- function(n, p) {
    m <- min(n, p)
    u <- qr.Q(qr(matrix(rnorm(n * m), n, m)))
    v <- qr.Q(qr(matrix(rnorm(p * m), p, m)))
    u %*% (c(10^-(0:9 * 6 / 9), 1e-7 * sort(runif(m - 10), decreasing = TRUE)) * t(v))
  }
  tall <- graded(400, 60)
  low_rank <- tcrossprod(matrix(rnorm(500 * 3), 500, 3), matrix(rnorm(150 * 3), 150, 3))
  # nearly equal singular values, as in the benchmark matrix
  counts <- Matrix::sparseMatrix(i = sample.int(3000, 30000, TRUE), j = sample.int(200, 30000, TRUE),
                                 x = rpois(30000, 2) + 1, dims = c(3000, 200))
  cases <- list(
    list("tall", tall, 10, FALSE),
    list("tall x 1e-150", tall * 1e-150, 10, FALSE),
    list("tall x 1e-10", tall * 1e-10, 10, FALSE),
    list("tall x 1e10", tall * 1e10, 10, FALSE),
    list("tall x 1e150", tall * 1e150, 10, FALSE),
    list("wide", t(tall), 10, FALSE),
    list("wide x 1e-150", t(tall) * 1e-150, 10, FALSE),
    list("clustered counts, scaled", counts, 10, TRUE),
    list("clustered counts, wide", Matrix::t(counts), 6, FALSE),
    list("exact rank 3, rank. = 6", low_rank, 6, FALSE)
  )
  for (case in cases) {
    x <- case[[2]]
    k <- case[[3]]
    centre <- !isTRUE(grepl("^(tall|wide)", case[[1]]))
    ref <- prcomp(as.matrix(x), center = centre, scale. = case[[4]])
    # a small basis makes the solver restart; the default solves the
    # narrower ones whole. The covariance path (tall ones) refines what its
    # squares could not resolve with the block solver.
    runs <- expand.grid(basis = c(30, 128), method = c("block", if (nrow(x) >= ncol(x)) "gram"),
                        stringsAsFactors = FALSE)
    for (r in seq_len(nrow(runs))) {
      basis <- runs$basis[[r]]
      label <- sprintf("%s, basis %d, %s", case[[1]], basis, runs$method[[r]])
      pc <- lazy_prcomp(x, rank. = k, center = centre, scale. = case[[4]], basis = basis, method = runs$method[[r]])
      expect_equal(crossprod(pc$rotation), diag(k), tolerance = 1e-10, ignore_attr = TRUE, label = label)
      big <- ref$sdev[seq_len(k)] >= 0.999e-6 * ref$sdev[[1]]
      expect_equal(pc$sdev[big], ref$sdev[seq_len(k)][big], tolerance = 1e-8, label = label)
      # every entry of the rotation to 1e-7, up to the sign of its column
      got <- pc$rotation[, big, drop = FALSE]
      want <- ref$rotation[, seq_len(k)][, big, drop = FALSE]
      expect_lt(max(abs(sweep(got, 2L, sign(colSums(got * want)), "*") - want)), 1e-7, label = label)
      expect_true(all(pc$sdev[!big] < 0.999e-6 * ref$sdev[[1]]), label = label)
      # past the rank: zero, with directions that complete the rotation
      if (grepl("exact", case[[1]])) expect_identical(pc$sdev[4:6], rep(0, 3), label = label)
    }
  }
})

test_that("both solvers give the same components at every magnitude, and degenerate matrices at once", {
  set.seed(22)
  base <- matrix(rnorm(300 * 100), 300, 100)
  ref <- prcomp(base, rank. = 3)
  for (method in c("block", "lanczos")) {
    for (magnitude in c(1e-300, 1e-160, 1e-9, 1e9, 1e160, 1e300)) {
      label <- sprintf("%s, x %g", method, magnitude)
      pc <- lazy_prcomp(base * magnitude, 3, method = method)
      expect_equal(pc$sdev, ref$sdev[1:3] * magnitude, tolerance = 1e-10, label = label)
      expect_equal(abs(pc$rotation), abs(ref$rotation), tolerance = 1e-8, ignore_attr = TRUE, label = label)
    }
  }
  n <- 400
  ones <- Matrix::sparseMatrix(i = integer(), j = integer(), x = numeric(), dims = c(n, 50))
  rank_one <- Matrix::Matrix(outer(rnorm(n), rnorm(50)), sparse = TRUE)
  degenerate <- list(
    list("zero, sparse", ones, 0),
    list("zero, dense", matrix(0, n, 50), 0),
    list("constant columns, sparse", Matrix::Matrix(rep(c(3, 0, -7, 1e-300), each = n * 10), n, sparse = TRUE), 0),
    list("constant columns, dense", matrix(rep(1:50, each = n), n), 0),
    list("rank one", rank_one, 1),
    list("rank one x 1e-300", rank_one * 1e-300, 1)
  )
  for (case in degenerate) {
    want <- prcomp(as.matrix(case[[2]]))$sdev[1:4]
    for (method in c("block", "lanczos")) {
      label <- paste(case[[1]], method)
      pc <- lazy_prcomp(case[[2]], 4, method = method)
      expect_equal(pc$sdev[seq_len(case[[3]])], want[seq_len(case[[3]])], tolerance = 1e-8, label = label)
      expect_identical(pc$sdev[seq_len(4) > case[[3]]], rep(0, 4 - case[[3]]), label = label)
      expect_equal(crossprod(pc$rotation), diag(4), tolerance = 1e-10, ignore_attr = TRUE, label = label)
    }
  }
  expect_error(lazy_prcomp(base * 1e160, 3, scale. = TRUE),
               "cannot rescale 100 columns to unit variance: their standard deviation overflows")
})

test_that("a narrow matrix is solved whole from panels of its rows (or columns), small components too", {
  set.seed(23)
  x <- Matrix::rsparsematrix(20000, 90, density = 0.02)
  x[, 7] <- x[, 6] + 1e-7 * x[, 5]   # a component near 1e-7 of the others
  for (form in list(x, Matrix::t(x))) {
    ref <- prcomp(as.matrix(form))
    pc <- lazy_prcomp(form, rank. = NULL)
    expect_identical(pc$niter, 0L)
    keep <- ref$sdev > 1e-6 * ref$sdev[[1]]
    expect_equal(pc$sdev[keep], ref$sdev[keep], tolerance = 1e-8)
    expect_equal(abs(pc$rotation[, keep]), abs(ref$rotation[, keep]), tolerance = 1e-6, ignore_attr = TRUE)
    small <- min(which(ref$sdev < 1e-6 * ref$sdev[[1]]))
    expect_equal(pc$sdev[small], ref$sdev[small], tolerance = 1e-4)
  }
})

test_that("data near the top of the double range keeps its first component, or fails with an error", {
  set.seed(1)
  x <- matrix(rnorm(40), 10)
  # one such value, so that even a column sum in plain double precision
  # (long double is no wider on some platforms, and under valgrind) is finite
  x[3, 1] <- 1.5e308
  ref <- prcomp(x)
  pc <- lazy_prcomp(x, rank. = 1)
  expect_equal(pc$sdev, ref$sdev[[1]], tolerance = 1e-12)
  expect_equal(abs(pc$rotation[, 1]), abs(ref$rotation[, 1]), tolerance = 1e-12, ignore_attr = TRUE)
  # the first singular value itself is past the largest double
  over <- matrix(rnorm(4000), 100)
  over[, 1] <- rep(c(1.7e308, -1.7e308), 50)
  expect_error(lazy_prcomp(over, rank. = 2), "^the singular values are too large for double precision$")
})

test_that("a failing product stops the block solver with its own error, and R goes on", {
  solve <- function(times, trans) {
    .Call(quorvend:::`_quorvend_fn_block_svd`, times, trans, c(50, 40), NA_integer_,
          list(rank = 3L, block = 4L, basis = 12L, maxitr = 1000L, tol = 1e-10))
  }
  a <- matrix(rnorm(2000), 50, 40)
  good <- solve(function(v) a %*% v, function(u) crossprod(a, u))
  expect_equal(good[[1]], svd(a)$d[1:3], tolerance = 1e-10)
  expect_identical(good[[5]], 3)
  expect_error(solve(function(v) stop("the cluster is gone"), function(u) crossprod(a, u)), "the cluster is gone")
  expect_error(solve(function(v) a %*% v, function(u) "no"), "a product for the solver must be a double matrix of 40 x 4")
  expect_error(solve(function(v) a %*% v, function(u) crossprod(a, u) * NaN), "a product of the matrix is not finite")
  expect_equal(solve(function(v) a %*% v, function(u) crossprod(a, u)), good)
})

test_that("summary() gives each component's share of the whole variance", {
  pc <- lazy_prcomp(knex, rank. = 4, scale. = TRUE)
  full <- summary(prcomp(as.matrix(knex), scale. = TRUE))$importance[, 1:4]
  expect_equal(summary(pc)$importance, full, tolerance = 1e-6)
  expect_output(print(summary(pc)), "Proportion of Variance")
  expect_output(print(pc), "Rotation")
})

test_that("predict() takes sparse newdata without densifying it", {
  pc <- lazy_prcomp(rand_sparse, rank. = 3, scale. = TRUE)
  ref <- prcomp(as.matrix(rand_sparse), scale. = TRUE, rank. = 3)
  newdata <- Matrix::rsparsematrix(7, 40, density = 0.3)
  signs <- sign(colSums(pc$rotation * ref$rotation))
  expect_equal(sweep(predict(pc, newdata), 2L, signs, "*"), predict(ref, as.matrix(newdata)),
               tolerance = 1e-8, ignore_attr = TRUE)
  expect_identical(predict(pc), pc$x)
  expect_error(predict(pc, rand_sparse[, 1:39]), "`newdata` must have 40 columns, not 39")
})

test_that("predict() matches columns by name when both have names, as predict.prcomp does", {
  x <- rand_sparse
  colnames(x) <- sprintf("g%02d", 1:40)
  pc <- lazy_prcomp(x, rank. = 3, scale. = TRUE)
  newdata <- Matrix::rsparsematrix(7, 40, density = 0.3)
  colnames(newdata) <- colnames(x)
  want <- predict(pc, newdata)
  shuffled <- c(40:21, 1:20)
  for (nd in list(newdata[, shuffled], as.matrix(newdata[, shuffled]),
                  cbind(extra = 1, newdata[, shuffled]))) {
    expect_equal(predict(pc, nd), want, tolerance = 1e-14)
  }
  # without names on either side, by position
  unnamed <- newdata
  colnames(unnamed) <- NULL
  expect_equal(predict(pc, unnamed), want, tolerance = 1e-14, ignore_attr = TRUE)
  expect_error(predict(pc, newdata[, -c(3, 9)]), "`newdata` lacks 2 of the fit's 40 columns: 'g03', 'g09'",
               fixed = TRUE)
})

test_that("a wide PCA past the rank of the centred matrix returns an orthonormal rotation", {
  set.seed(9)
  n <- 12
  p <- 60
  # rank 2 once centred
  x <- tcrossprod(matrix(rnorm(n * 2), n, 2), matrix(rnorm(p * 2), p, 2)) + rep(rnorm(p), each = n)
  for (xx in list(x, Matrix::Matrix(x, sparse = TRUE))) {
    pc <- lazy_prcomp(xx, rank. = 6)
    ref <- prcomp(x)
    expect_equal(crossprod(pc$rotation), diag(6), tolerance = 1e-10, ignore_attr = TRUE)
    expect_equal(pc$sdev[1:2], ref$sdev[1:2], tolerance = 1e-8)
    expect_identical(pc$sdev[3:6], rep(0, 4))
    expect_equal(abs(colSums(pc$rotation[, 1:2] * ref$rotation[, 1:2])), c(1, 1), tolerance = 1e-8,
                 ignore_attr = TRUE)
    # the completed components carry no variance
    expect_lt(max(abs(pc$x[, 3:6])), 1e-6 * max(abs(pc$x[, 1])))
  }
})

test_that("the rotation from t(A) U has R's own bits, completed past the rank", {
  rotation <- function(b, d) .Call(quorvend:::`_quorvend_orthonormal_rotation`, b, d)
  set.seed(12)
  b <- matrix(rnorm(40 * 5), 40, 5)
  b[, 4] <- b[, 1] + b[, 2]  # in the span of the columns before
  cases <- list(list(b, c(5, 4, 3, 2, 1)), list(b, c(5, 4, 3, 0, 0)), list(b[, 1:3] %*% diag(c(2, 1, 1e-300)), c(2, 1, 1e-300)),
                list(matrix(0, 6, 6), numeric(6)))
  for (case in cases) {
    v <- rotation(case[[1]], case[[2]])
    expect_identical(v, rotation_ref(case[[1]], case[[2]]))
    expect_equal(crossprod(v), diag(ncol(v)), tolerance = 1e-12)
  }
  expect_error(rotation(1:3, 1), "`b` must be a double matrix")
  expect_error(rotation(b, 1:5), "`d` must be a double vector of 5 elements")
  expect_error(rotation(t(b), as.double(1:40)), "`b` has more columns than rows")
})

test_that("a very wide sparse matrix converges as the Lanczos solver does", {
  # Here each new left block lies mostly along the one before it, so that
  # errors in the blocks' orthogonality can compound from step to step; a
  # solver that let them lost every component within a few restarts.
  set.seed(3)
  nnz <- 2.5e6
  x <- Matrix::sparseMatrix(i = sample.int(500, nnz, TRUE), j = sample.int(25000, nnz, TRUE),
                            x = rpois(nnz, 2) + 1, dims = c(500, 25000))
  pc <- lazy_prcomp(x, rank. = 10, scale. = TRUE, retx = FALSE, maxitr = 15)
  ref <- lazy_prcomp(x, rank. = 10, scale. = TRUE, retx = FALSE, method = "lanczos")
  expect_equal(pc$sdev, ref$sdev, tolerance = 1e-8)
  signs <- sign(colSums(pc$rotation * ref$rotation))
  expect_lt(max(abs(sweep(pc$rotation, 2L, signs, "*") - ref$rotation)), 1e-7)
})

test_that("the same bits from run to run and for every number of threads", {
  skip_if(nzchar(Sys.getenv("QUORVEND_VALGRIND")),
          "valgrind emulates long double in 64 bits, so bits computed under it differ from the children's")
  inputs <- quote({
    library(quorvend)
    set.seed(4)
    # every matrix has 1e5 entries or more, so that threads are used; x's
    # rows make three tiles for blocks of 8, which two threads split
    x <- Matrix::rsparsematrix(9000, 40, density = 0.3)
    # the block solver, restarting (a small basis) and solving whole
    results <- unclass(lazy_prcomp(x, rank. = 4, scale. = TRUE, basis = 24))[c("sdev", "rotation", "x")]
    results <- c(results, unclass(lazy_prcomp(x, rank. = 4))[c("sdev", "rotation")])
    # many entries per row: the Lanczos path's products add the columns in groups
    full <- Matrix::rsparsematrix(2000, 120, density = 0.6)
    results <- c(results, unclass(lazy_prcomp(full, rank. = 3, method = "lanczos"))[c("sdev", "rotation")])
    # wide, with groups: both halves of a step in one pass
    wide <- Matrix::rsparsematrix(120, 1800, density = 0.6)
    results <- c(results, unclass(lazy_prcomp(wide, rank. = 3, method = "lanczos"))[c("sdev", "rotation")],
                 unclass(lazy_prcomp(wide, rank. = 3, basis = 24))[c("sdev", "rotation")])
  })
  reference <- child_hex(inputs, c("OMP_NUM_THREADS=1", "OMP_THREAD_LIMIT=1"))
  expect_length(reference, 11L)
  expect_identical(child_hex(inputs, c("OMP_NUM_THREADS=2", "OMP_THREAD_LIMIT=2")), reference)
  # the basis arithmetic and the kernels in pairs of doubles, as without
  # AVX2, and in fours, as without AVX-512
  for (kernels in c("true", "avx2")) {
    expect_identical(child_hex(inputs, c("OMP_NUM_THREADS=2", "OMP_THREAD_LIMIT=2",
                                         paste0("QUORVEND_PORTABLE_KERNELS=", kernels))),
                     reference, label = kernels)
  }
  eval(inputs)
  expect_identical(hex_of(results), reference)
  again <- c(unclass(lazy_prcomp(x, rank. = 4, scale. = TRUE, basis = 24, threads = 2))[c("sdev", "rotation", "x")],
             unclass(lazy_prcomp(x, rank. = 4, threads = 2))[c("sdev", "rotation")],
             unclass(lazy_prcomp(full, rank. = 3, threads = 2, method = "lanczos"))[c("sdev", "rotation")],
             unclass(lazy_prcomp(wide, rank. = 3, threads = 2, method = "lanczos"))[c("sdev", "rotation")],
             unclass(lazy_prcomp(wide, rank. = 3, basis = 24, threads = 2))[c("sdev", "rotation")])
  expect_identical(hex_of(again), reference)
})

test_that("the solver's tiled copies of x change no bit of the result", {
  set.seed(7)
  # Tall: x's rows in five tiles of 2048 and its 301 columns in two panels,
  # the second with an odd number of them; wide (its transpose): the same in
  # the copy of its rows. The copies hold values in the narrowest type that
  # is exact for all of them: 16 bits for counts (some above 255, so that
  # a byte would not do), single precision for quarters, and doubles. In
  # `skewed` the second column is dense (9000 entries against about 450), so
  # that the threads' ranges of columns, cut by entries, differ in length.
  tall <- Matrix::rsparsematrix(9000, 301, density = 0.05)
  with_values <- function(f) {
    x <- tall
    x@x <- f(x@x)
    x
  }
  counts <- with_values(function(v) round(abs(v) * 2000))
  stopifnot(max(counts@x) > 255, max(counts@x) <= 65535)
  quarters <- with_values(function(v) round(v * 20) / 4)
  wide <- Matrix::t(tall)
  skewed <- tall
  skewed[, 2] <- rnorm(nrow(tall))
  cases <- list(doubles = list(tall, 8), `doubles, block 16` = list(tall, 16), counts = list(counts, 8),
                quarters = list(quarters, 8), wide = list(wide, 8), `skewed, block 16` = list(skewed, 16))
  for (name in names(cases)) {
    case <- cases[[name]]
    for (threads in 1:2) {
      fit <- function(copy) {
        lazy_prcomp(case[[1]], rank. = 5, scale. = TRUE, threads = threads, block = case[[2]], row_copy = copy,
                    method = "block")
      }
      with_copy <- fit(TRUE)
      expect_gt(with_copy$niter, 8)
      expect_identical(with_copy, fit(FALSE), label = sprintf("%s, %d threads", name, threads))
    }
  }
})

test_that("prcomp()'s habits: data frames, rank. = NULL, tol, and a summary of the first k", {
  x <- rand_dense[, 1:8]
  colnames(x) <- paste0("v", 1:8)
  cases <- list(
    list("data frame", quote(lazy_prcomp(as.data.frame(x), rank. = 3)), quote(prcomp(as.data.frame(x), rank. = 3))),
    list("rank. = NULL", quote(lazy_prcomp(x, rank. = NULL, scale. = TRUE)), quote(prcomp(x, scale. = TRUE))),
    list("rank. = min(dim(x))", quote(lazy_prcomp(x, rank. = 8)), quote(prcomp(x, rank. = 8))),
    list("rank. above min(dim(x))", quote(lazy_prcomp(x, rank. = 50)), quote(prcomp(x, rank. = 50))),
    list("tol", quote(lazy_prcomp(x, rank. = 6, tol = 0.7)), quote(prcomp(x, rank. = 6, tol = 0.7)))
  )
  for (case in cases) {
    pc <- eval(case[[2]])
    ref <- eval(case[[3]])
    k <- ncol(ref$rotation)
    expect_identical(ncol(pc$rotation), k, label = case[[1]])
    expect_same_components(pc, ref, k, case[[1]])
  }
  pc <- lazy_prcomp(x, rank. = 3)
  expect_output(print(summary(pc)), "Importance of first k=3 (out of 8) components:", fixed = TRUE)
  expect_equal(summary(pc)$importance[, 1:3], summary(prcomp(x, rank. = 3))$importance[, 1:3],
                   tolerance = 1e-6)
  expect_output(print(summary(lazy_prcomp(x, rank. = NULL))), "Importance of components:", fixed = TRUE)
  expect_identical(pc$totalvar, pc$totvar)
  # the total variance comes from the pass that made the operator, or from
  # a pass of its own for a lazy_scale object: the same bits
  expect_identical(lazy_prcomp(lazy_scale(x, scale = TRUE), rank. = 3)$totvar,
                   lazy_prcomp(x, rank. = 3, scale. = TRUE)$totvar)
  # the solver's own counts, and its progress on request
  big <- lazy_prcomp(rand_sparse, rank. = 3, scale. = TRUE, method = "lanczos")
  expect_true(big$nconv >= 3 && big$niter >= 1 && big$passes >= 2)
  said <- capture_messages(lazy_prcomp(rand_sparse, rank. = 3, verbose = TRUE, method = "lanczos"))
  expect_match(said, "Lanczos on the 40 x 40 Gram operator", all = FALSE)
  expect_match(said, "3 of 3 components converged after [0-9]+ restarts and [0-9]+ passes over x", all = FALSE)
  said <- capture_messages(blk <- lazy_prcomp(rand_sparse, rank. = 3, verbose = TRUE, block = 2, basis = 8,
                                               method = "block"))
  expect_match(said, "block Lanczos bidiagonalisation (block = 2, basis = 8", all = FALSE, fixed = TRUE)
  expect_match(said, "3 of 3 components converged after [0-9]+ block steps", all = FALSE)
  expect_true(blk$niter >= 1 && blk$passes >= 2 * blk$niter && identical(blk$method, "block"))
})

test_that("errors come before any heavy work, as prcomp words them", {
  constant <- cbind(rand_dense[, 1:3], 1, 0, 2)
  colnames(constant) <- c("a", "b", "c", "one", "zero", "two")
  with_na <- rand_dense
  with_na[c(2, 5, 9)] <- NA
  with_inf <- rand_dense
  with_inf[4] <- Inf
  cases <- list(
    list(quote(lazy_prcomp(constant, rank. = 2, scale. = TRUE)),
         "cannot rescale a constant/zero column to unit variance: 3 columns are constant ('one', 'zero', 'two'); drop them, or use scale. = FALSE"),
    list(quote(lazy_prcomp(lazy_scale(constant[, 1:4]), rank. = 2)),
         "cannot rescale a constant/zero column to unit variance: 1 column is constant ('one'); drop it"),
    list(quote(lazy_prcomp(rand_dense, rank. = 0)), "`rank.` must be NULL or a positive whole number"),
    list(quote(lazy_prcomp(rand_dense[1, , drop = FALSE], rank. = 1)), "`x` must have at least 2 rows and 2 columns, not 1 x 25"),
    list(quote(lazy_prcomp(with_na, rank. = 2)), "infinite or missing values in 'x' (3 of them)"),
    list(quote(lazy_prcomp(with_inf, rank. = 2)), "infinite or missing values in 'x' (1 of them)"),
    list(quote(lazy_prcomp(matrix(letters, 13, 2), rank. = 1)), "`x` is a character matrix"),
    list(quote(lazy_prcomp(data.frame(a = 1:3, b = letters[1:3]))), "`x` is a data frame with 1 column that is not numeric ('b')"),
    list(quote(lazy_prcomp(rand_dense, k = 2)), "unknown argument `k` (did you mean `rank.`?)"),
    list(quote(lazy_prcomp(rand_dense, rank. = 2, nvc = 10, maxit = 5)),
         "unknown arguments `nvc` (did you mean `ncv`?), `maxit` (did you mean `maxitr`?)"),
    list(quote(lazy_prcomp(rand_dense, 2, TRUE, FALSE, NULL, TRUE, NULL, FALSE, "block", 10)),
         "arguments in `...` must be named solver options"),
    list(quote(lazy_prcomp(rand_dense, rank. = 6, ncv = 6, method = "lanczos")),
         "`ncv` must be a whole number above rank. = 6"),
    list(quote(lazy_prcomp(rand_dense, rank. = 6, ncv = 10, method = "block")),
         "`ncv` is an option of method = \"lanczos\"; method = \"block\" takes block, basis, row_copy, maxitr, solver_tol"),
    list(quote(lazy_prcomp(rand_dense, method = "svd")), "`method` must be \"auto\", \"block\", \"lanczos\" or \"gram\""),
    list(quote(lazy_prcomp(rand_dense, rank. = 2, block = 33)), "`block` must be a whole number from 1 to 32"),
    list(quote(lazy_prcomp(rand_dense, rank. = 2, row_copy = NA)), "`row_copy` must be TRUE or FALSE"),
    list(quote(lazy_prcomp(rand_dense, rank. = 6, block = 4, basis = 9)),
         "`basis` must be a whole number of at least rank. + block = 10"),
    list(quote(lazy_prcomp(rand_dense, rank. = 6, maxitr = 1, block = 1, basis = 7, method = "block")),
         "the block solver found only 0 of 6 components within 1 restarts; try a larger `maxitr` (now 1) or `basis` (now 7)"),
    list(quote(lazy_prcomp(rand_dense, rank. = 2, tol = -1)), "`tol` must be NULL or a single non-negative number"),
    list(quote(lazy_prcomp(rand_dense, rank. = 2, solver_tol = 2)), "`solver_tol` must be a single number between 0 and 1"),
    list(quote(lazy_prcomp(rand_dense, rank. = 6, maxitr = 1, ncv = 7, method = "lanczos")),
         "the solver found only 0 of 6 components within 1 restarts"),
    list(quote(lazy_prcomp(rand_dense, rank. = 2, center = c(NA, rep(0, 24)))),
         "`center` has 1 missing or infinite value: a principal component analysis needs finite ones"),
    list(quote(lazy_prcomp(rand_dense, rank. = 2, scale. = c(Inf, Inf, rep(1, 23)))),
         "`scale.` has 2 missing or infinite values"),
    list(quote(lazy_prcomp(rand_dense, rank. = 2, scale. = NA)),
         "`scale.` must be TRUE, FALSE or a numeric vector of length ncol(x) = 25")
  )
  for (case in cases) {
    e <- condition_of(eval(case[[1]]))
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), case[[2]], fixed = TRUE)
  }
})
