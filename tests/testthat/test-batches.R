# Rows centred by batch, against the centred and scaled matrix formed in R.

batch_fixture <- function(n = 240, p = 30, seed = 3L) {
  set.seed(seed)
  x <- Matrix::rsparsematrix(n, p, 0.25)
  x@x <- abs(x@x) * 3
  b <- factor(sample(c("a", "b", "c"), n, TRUE, prob = c(0.55, 0.3, 0.15)))
  # batches that differ in their means, as batch effects do
  x <- x + Matrix::sparseMatrix(i = which(b == "b"), j = rep(1, sum(b == "b")), x = 4, dims = c(n, p))
  list(x = methods::as(x, "CsparseMatrix"), b = b)
}

# scale(x, batch centres, pooled sd) with rows weighted as `equal` says.
batch_reference <- function(x, b, scale = TRUE, equal = FALSE) {
  m <- as.matrix(x)
  for (l in levels(b)) m[b == l, ] <- sweep(m[b == l, , drop = FALSE], 2L, colMeans(m[b == l, , drop = FALSE]))
  if (scale) m <- sweep(m, 2L, sqrt(colSums(m^2) / (nrow(m) - nlevels(b))), "/")
  w <- if (equal) sqrt(nrow(m) / (nlevels(b) * tabulate(b)))[as.integer(b)] else rep(1, nrow(m))
  list(a = m * w, unweighted = m)
}

test_that("the products, the dense forms and the statistics match the matrix formed in R", {
  f <- batch_fixture()
  y <- matrix(rnorm(nrow(f$x) * 3), ncol = 3)
  v <- matrix(rnorm(ncol(f$x) * 3), ncol = 3)
  cases <- expand.grid(dense = c(FALSE, TRUE), equal = c(FALSE, TRUE), scale = c(TRUE, FALSE))
  for (r in seq_len(nrow(cases))) {
    with(cases[r, ], {
      x <- if (dense) as.matrix(f$x) else f$x
      op <- lazy_scale(x, scale = scale, batch = f$b, equal_weights = equal, threads = 1)
      a <- batch_reference(f$x, f$b, scale, equal)$a
      label <- paste(names(cases), cases[r, ], collapse = " ")
      expect_equal(unname(crossprod(op, y)), crossprod(a, y), tolerance = 1e-12, label = label)
      expect_equal(unname(op %*% v), a %*% v, tolerance = 1e-12, label = label)
      expect_equal(unname(as.matrix(op)), a, tolerance = 1e-12, label = label)
      expect_equal(unname(op[5:9, 3:4]), a[5:9, 3:4], tolerance = 1e-12, label = label)
      expect_equal(unname(crossprod(op)), crossprod(a), tolerance = 1e-12, label = label)
    })
  }
  op <- lazy_scale(f$x, batch = f$b)
  expect_equal(dim(op@center), c(ncol(f$x), 3L))
  expect_equal(op@center[, 2], unname(Matrix::colMeans(f$x[f$b == "b", ])))
  expect_output(show(op), "per column and batch \\(3 batches\\)")
})

test_that("one batch gives the bits of no batch", {
  f <- batch_fixture()
  one <- factor(rep("all", nrow(f$x)))
  y <- matrix(rnorm(nrow(f$x) * 2), ncol = 2)
  for (x in list(f$x, as.matrix(f$x))) {
    plain <- lazy_scale(x, threads = 1)
    batched <- lazy_scale(x, batch = one, threads = 1)
    expect_identical(drop(batched@center), plain@center)
    expect_identical(batched@scale, plain@scale)
    expect_identical(crossprod(batched, y), crossprod(plain, y))
    expect_identical(batched %*% y[1:30, ], plain %*% y[1:30, ])
    expect_identical(lazy_prcomp(x, 4, scale. = TRUE, batch = one)$rotation,
                     lazy_prcomp(x, 4, scale. = TRUE)$rotation)
  }
})

test_that("lazy_prcomp() with batches finds the components of the batch-centred matrix", {
  f <- batch_fixture()
  n <- nrow(f$x)
  cases <- expand.grid(method = c("block", "lanczos"), equal = c(FALSE, TRUE), rank = c(4, NA),
                       wide = c(FALSE, TRUE), stringsAsFactors = FALSE)
  cases <- cases[!(cases$method == "lanczos" & is.na(cases$rank)), ]
  for (r in seq_len(nrow(cases))) {
    with(cases[r, ], {
      x <- if (wide) f$x[1:24, ] else f$x
      b <- if (wide) factor(rep(c("u", "v"), 12)) else f$b
      ref <- batch_reference(x, b, TRUE, equal)
      k <- if (is.na(rank)) min(dim(x)) else rank
      pc <- lazy_prcomp(x, if (is.na(rank)) NULL else rank, scale. = TRUE, batch = b, equal_weights = equal,
                        method = method)
      e <- svd(ref$a, k, k)
      label <- paste(names(cases), cases[r, ], collapse = " ")
      live <- which(e$d[seq_len(k)] > 1e-8 * e$d[1])
      expect_equal(pc$sdev[live], e$d[live] / sqrt(nrow(x) - 1), tolerance = 1e-8, label = label)
      expect_equal(unname(abs(colSums(pc$rotation[, live] * e$v[, live]))), rep(1, length(live)), tolerance = 1e-6,
                   label = label)
      expect_equal(pc$totvar, sum(ref$a^2) / (nrow(x) - 1), tolerance = 1e-12, label = label)
      # the scores are the unweighted rows times the rotation
      expect_equal(unname(pc$x), ref$unweighted %*% unname(pc$rotation), tolerance = 1e-10, label = label)
      expect_equal(colnames(pc$center), levels(b), label = label)
    })
  }
})

test_that("predict() centres new rows by their batch; given centres are taken by name", {
  f <- batch_fixture()
  colnames(f$x) <- paste0("g", seq_len(ncol(f$x)))
  pc <- lazy_prcomp(f$x, 3, scale. = TRUE, batch = f$b, equal_weights = TRUE)
  rows <- c(3, 10, 50, 200)
  expect_equal(predict(pc, f$x[rows, ], batch = f$b[rows]), pc$x[rows, ], tolerance = 1e-12)
  expect_equal(predict(pc, as.matrix(f$x[rows, 30:1]), batch = as.character(f$b[rows])), pc$x[rows, ],
               tolerance = 1e-12)
  expect_error(predict(pc, f$x[rows, ]), "give `batch`")
  expect_error(predict(pc, f$x[rows, ], batch = c("a", "b", "z", "z")), "does not know: 'z'")
  expect_error(predict(lazy_prcomp(f$x, 2), f$x[rows, ], batch = f$b[rows]), "no batches")
  given <- pc$center[, c("c", "a", "b")] + 1
  op <- lazy_scale(f$x, center = given, scale = FALSE, batch = f$b)
  expect_equal(unname(as.matrix(op)), unname(as.matrix(f$x) - t(given[, as.character(f$b)])), tolerance = 1e-14)
})

test_that("a matrix constant within each batch has no variance, at once", {
  b <- factor(rep(c("a", "b"), c(50, 70)))
  x <- Matrix::Matrix(outer(ifelse(b == "a", 2, 0), c(1, 0, 3, 1)), sparse = TRUE)
  for (m in list(x, as.matrix(x))) {
    pc <- lazy_prcomp(m, 2, batch = b)
    expect_identical(pc$sdev, c(0, 0))
    expect_identical(pc$niter, 0L)
  }
})

test_that("batches that break the rules are errors that name the rule", {
  f <- batch_fixture()
  b <- f$b
  cases <- list(
    list(quote(lazy_scale(f$x, batch = b[-1])), "one value per row of `x`: 240, not 239"),
    list(quote(lazy_scale(f$x, batch = replace(b, 4, NA))), "1 missing value"),
    list(quote(lazy_scale(f$x, batch = replace(as.character(b), 7, "lone"))), "1 batch of one row \\('lone'\\)"),
    list(quote(lazy_scale(f$x, center = FALSE, batch = b)), "with `batch`, `center` must be TRUE"),
    list(quote(lazy_scale(f$x, center = matrix(0, 30, 2), batch = b)), "a column per batch \\(3\\)"),
    list(quote(lazy_scale(f$x, equal_weights = TRUE)), "needs `batch`"),
    list(quote(lazy_scale(f$x, batch = b, equal_weights = NA)), "equal_weights"),
    list(quote(lazy_prcomp(lazy_scale(f$x), batch = b)), "when the lazy_scale object is made")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  }
})
