# The covariance path of lazy_prcomp(): the p x p matrix in one pass,
# checked by its residuals, refined by the block solver where it falls short.

skip_if_not_installed("Matrix")

# The components of the dense matrix A = diag(w) (x - B C') diag(1 / scale),
# rows centred on their batch's column means (one batch: the column means),
# scaled by the pooled within-batch standard deviation, rows weighted by w:
# sdev, rotation, and the unweighted scores (x - B C') diag(1 / scale) V.
dense_components <- function(x, k, scale. = FALSE, batch = NULL, equal_weights = FALSE) {
  x <- as.matrix(x)
  batch <- factor(if (is.null(batch)) rep(1L, nrow(x)) else batch)
  centres <- rowsum(x, batch) / as.vector(table(batch))
  centred <- x - centres[as.integer(batch), , drop = FALSE]
  sd <- if (scale.) sqrt(colSums(centred^2) / (nrow(x) - nlevels(batch))) else rep(1, ncol(x))
  a <- sweep(centred, 2L, sd, "/")
  w <- if (equal_weights) sqrt(nrow(x) / (nlevels(batch) * tabulate(batch)))[as.integer(batch)] else 1
  s <- svd(a * w, nu = 0, nv = k)
  list(sdev = s$d[seq_len(k)] / sqrt(nrow(x) - 1), rotation = s$v, x = a %*% s$v)
}

expect_components <- function(pc, ref, label, tolerance = 1e-8) {
  k <- length(pc$sdev)
  expect_equal(pc$sdev, ref$sdev[seq_len(k)], tolerance = tolerance, label = label)
  signs <- sign(colSums(pc$rotation * ref$rotation[, seq_len(k)]))
  expect_equal(sweep(pc$rotation, 2L, signs, "*"), ref$rotation[, seq_len(k)], tolerance = tolerance,
               ignore_attr = TRUE, label = label)
  expect_equal(sweep(pc$x, 2L, signs, "*"), ref$x[, seq_len(k)], tolerance = tolerance, ignore_attr = TRUE,
               label = label)
}

set.seed(44)
sparse <- Matrix::rsparsematrix(2000, 60, density = 0.15)
counts <- Matrix::sparseMatrix(i = sample.int(2000, 20000, TRUE), j = sample.int(60, 20000, TRUE),
                               x = rpois(20000, 3) + 1, dims = c(2000, 60))
dense <- matrix(rnorm(1500 * 40), 1500, 40) %*% diag(seq(4, 1, length.out = 40))
batch <- sample(c("a", "b", "c"), 2000, TRUE)

test_that("the covariance path gives prcomp()'s components for every form of x, with and without batches", {
  shifted <- dense + 1e6  # centred exactly as a dense x is read
  cases <- list(
    list("sparse", sparse, FALSE, NULL, FALSE),
    list("sparse, scaled", sparse, TRUE, NULL, FALSE),
    list("counts, scaled", counts, TRUE, NULL, FALSE),
    list("dense", dense, FALSE, NULL, FALSE),
    list("dense + 1e6, scaled", shifted, TRUE, NULL, FALSE),
    list("dense x 1e-300", dense * 1e-300, FALSE, NULL, FALSE),
    list("dense x 1e300", dense * 1e300, FALSE, NULL, FALSE),
    list("dense x 1e150, scaled", dense * 1e150, TRUE, NULL, FALSE),
    list("sparse, batches", sparse, FALSE, batch, FALSE),
    list("sparse, batches, scaled", sparse, TRUE, batch, FALSE),
    list("sparse, batches, equal weights", sparse, FALSE, batch, TRUE),
    list("dense, batches, equal weights, scaled", dense, TRUE, batch[1:1500], TRUE)
  )
  for (case in cases) {
    x <- case[[2]]
    pc <- lazy_prcomp(x, rank. = 6, scale. = case[[3]], batch = case[[4]], equal_weights = case[[5]],
                      method = "gram")
    expect_identical(pc$method, "gram", label = case[[1]])
    ref <- if (max(abs(x)) > 1e100 || max(abs(x)) < 1e-100) {
      m <- 10^round(log10(max(abs(x))))
      r <- dense_components(x / m, 6, case[[3]], case[[4]], case[[5]])
      if (case[[3]]) r else list(sdev = r$sdev * m, rotation = r$rotation, x = r$x * m)
    } else {
      dense_components(x, 6, case[[3]], case[[4]], case[[5]])
    }
    expect_components(pc, ref, case[[1]])
  }
  # the batches' centres and the scale are the operator's, as the block solver gives them
  pc <- lazy_prcomp(sparse, rank. = 3, scale. = TRUE, batch = batch, method = "gram")
  blk <- lazy_prcomp(sparse, rank. = 3, scale. = TRUE, batch = batch, method = "block")
  expect_identical(pc[c("center", "scale", "totvar")], blk[c("center", "scale", "totvar")])
})

test_that("components the squares cannot resolve are refined by the block solver, at the block solver's accuracy", {
  set.seed(3)
  n <- 600
  p <- 50
  u <- qr.Q(qr(matrix(rnorm(n * p), n, p)))
  v <- qr.Q(qr(matrix(rnorm(p * p), p, p)))
  clean <- u[, 1:8] %*% (c(8:1) * t(v[, 1:8])) + 0.1 * matrix(rnorm(n * p), n, p)
  # every cell stored, about 1e6: a sparse x is centred on the small matrix,
  # where the squares of 1e6 leave the variance of 1 about four digits
  offset <- Matrix::Matrix(clean + 1e6, sparse = TRUE)
  ref <- prcomp(clean, rank. = 8)
  pc <- lazy_prcomp(offset, rank. = 8, method = "gram")
  expect_gt(pc$passes, 3)
  expect_components(pc, ref, "refined", tolerance = 1e-7)
  # where the squares suffice: one pass for the matrix and one product each way
  easy <- lazy_prcomp(clean, rank. = 8, method = "gram")
  expect_identical(c(easy$niter, easy$passes), c(0L, 3L))
  expect_components(easy, prcomp(clean, rank. = 8), "no refinement")
})

test_that("the same bits for every number of threads, and local row blocks agree", {
  set.seed(9)
  big <- Matrix::rsparsematrix(30000, 120, density = 0.2)
  wide_rows <- matrix(rnorm(3000 * 150), 3000, 150)
  for (x in list(big, wide_rows)) {
    one <- lazy_prcomp(x, rank. = 5, scale. = TRUE, threads = 1, method = "gram")
    two <- lazy_prcomp(x, rank. = 5, scale. = TRUE, threads = 2, method = "gram")
    expect_identical(one, two)
  }
  blocks <- row_blocks(NULL, list(big[1:10000, ], big[10001:30000, ]))
  held <- lazy_prcomp(blocks, rank. = 5, scale. = TRUE)
  expect_identical(held$method, "gram")
  expect_components(held, lazy_prcomp(big, rank. = 5, scale. = TRUE, method = "block"), "row blocks")
})

test_that("compact counts take the covariance path as their values", {
  skip_if_not_installed("DelayedArray")
  held <- quorvend:::read_delayed(DelayedArray::DelayedArray(counts), limit = 600)
  expect_identical(held$forms[[1]], "count_block")
  pc <- lazy_prcomp(held, rank. = 4, scale. = TRUE)
  expect_identical(pc$method, "gram")
  expect_components(pc, dense_components(counts, 4, TRUE), "count blocks")
})

test_that("auto chooses the covariance where it fits and pays, and gram says why it cannot", {
  choice <- function(x, k, ...) {
    quorvend:::resolve_method("auto", lazy_scale(x, scale = FALSE), k, list(...))
  }
  expect_identical(choice(sparse, 5), "gram")
  expect_identical(choice(Matrix::t(sparse), 5), "block")   # wide
  expect_identical(choice(sparse, 5, ncv = 20), "lanczos")
  # dense and wide enough that the eigendecomposition outweighs a few products
  expect_identical(choice(Matrix::rsparsematrix(4000, 1500, density = 0.5), 2), "block")
  expect_error(lazy_prcomp(Matrix::t(sparse), rank. = 2, method = "gram"),
               "method = \"gram\" needs at least as many rows as columns (x is 60 x 2000)", fixed = TRUE)
  huge <- Matrix::sparseMatrix(i = 1:14000, j = 1:14000, x = 1, dims = c(14000, 14000))
  expect_error(lazy_prcomp(huge, rank. = 2, method = "gram"),
               "method = \"gram\" would need 4.4 GiB for the 14000 x 14000 covariance matrix, over the 4.0 GiB",
               fixed = TRUE)
  expect_identical(choice(huge, 2), "block")
})

test_that("crossprod() of the operator is the covariance matrix, formed in one pass", {
  for (x in list(sparse, dense)) {
    op <- lazy_scale(x, center = TRUE, scale = TRUE)
    expect_equal(crossprod(op), crossprod(scale(as.matrix(x))), tolerance = 1e-12)
  }
  op <- lazy_scale(sparse, batch = batch, equal_weights = TRUE)
  expect_equal(crossprod(op), crossprod(op %*% diag(60)), tolerance = 1e-12)
  # a sparse x far from zero: its centring on the small matrix would cancel
  # most digits, so the products form it
  far <- Matrix::Matrix(dense[1:300, 1:10] + 1e6, sparse = TRUE)
  expect_equal(crossprod(lazy_scale(far, scale = FALSE)), crossprod(scale(dense[1:300, 1:10], scale = FALSE)),
               tolerance = 1e-9)
})
