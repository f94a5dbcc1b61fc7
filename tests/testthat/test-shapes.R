# Every shape R and Matrix can hold, blocks of no vectors, absurd thread
# counts and memory running out on a worker thread: a result or an R
# error, never the end of the session. The largest shapes, which need
# gigabytes, are in tools/large-shapes.R.

test_that("a block of no vectors gives the empty result in every direction", {
  forms <- list(dense = op_dense)
  if (requireNamespace("Matrix", quietly = TRUE)) forms$sparse <- Matrix::Matrix(op_dense, sparse = TRUE)
  n <- nrow(op_dense)
  p <- ncol(op_dense)
  for (name in names(forms)) {
    x <- forms[[name]]
    op <- lazy_scale(x, threads = 2)
    cases <- list(
      list(op %*% matrix(0, p, 0), c(n, 0L)),
      list(crossprod(op, matrix(0, n, 0)), c(p, 0L)),
      list(matrix(0, 0, n) %*% op, c(0L, p)),
      list(lazy_prod(x, matrix(0, p, 0), TRUE, TRUE), c(n, 0L)),
      list(lazy_crossprod(x, matrix(0, n, 0), TRUE, TRUE), c(p, 0L))
    )
    for (case in cases) {
      expect_identical(dim(case[[1]]), case[[2]], label = name)
      expect_type(case[[1]], "double")
    }
    expect_equal(crossprod(op, 1:n), crossprod(scale(op_dense), 1:n), ignore_attr = TRUE)
  }
})

test_that("thread counts beyond the machine are capped, with the same bits", {
  skip_if_not_installed("Matrix")
  x <- power_law_matrix(3000, 40)
  y <- matrix(rnorm(3000 * 3), 3000, 3)
  want <- crossprod(lazy_scale(x, threads = 1), y)
  for (threads in c(5000, 1e9, .Machine$integer.max)) {
    op <- lazy_scale(x, threads = threads)
    expect_identical(crossprod(op, y), want)
    expect_identical(op %*% y[1:40, ], lazy_scale(x, threads = 1) %*% y[1:40, ])
  }
})

test_that("memory running out on a worker thread is an R error that says how much and what for", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  skip_if_not_installed("Matrix")
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "AddressSanitizer needs more address space than the limit")
  # Under a 1.8 GB address-space limit the block fits, but the two
  # threads' tiles of rows do not.
  code <- c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressMessages(library(quorvend))",
    "set.seed(1)",
    "x <- Matrix::rsparsematrix(4096, 2, nnz = 2000)",
    "op <- lazy_scale(x, threads = 2)",
    "y <- matrix(0, 4096, 4e4)",
    "e <- tryCatch(crossprod(op, y), error = function(e) e)",
    "cat(class(e)[[1]], conditionMessage(e), sep = '\\n')",
    "cat(identical(crossprod(op, y[, 1:3]), crossprod(lazy_scale(x, threads = 1), y[, 1:3])), '\\n')"
  )
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(code, script)
  out <- suppressWarnings(system2("bash", c("-c", shQuote(sprintf("ulimit -v 1800000; '%s' --vanilla '%s'",
                                                                 file.path(R.home("bin"), "Rscript"), script))),
                                  stdout = TRUE, stderr = TRUE, env = "OMP_THREAD_LIMIT=2"))
  expect_null(attr(out, "status"))
  expect_identical(out[[1]], "quorvend::out_of_memory")
  expect_match(out[[2]], "^cannot allocate [0-9.]+ MiB for a tile of rows$")
  expect_identical(trimws(out[[3]]), "TRUE")
})

test_that("sizes past Armadillo's 32-bit range are held and converted in proportion to their entries", {
  skip_if_not_installed("Matrix")
  n <- .Machine$integer.max
  # 2^31 - 1 rows: the statistics need no memory that grows with n
  tall <- methods::new("dgCMatrix", Dim = c(n, 3L), i = c(0L, n - 1L, 4L), p = 0:3, x = c(3, -2, 4))
  op <- lazy_scale(tall)
  expect_equal(op@center, c(3, -2, 4) / n)
  expect_equal(op@scale, sqrt((c(9, 4, 16) - c(9, 4, 16) / n) / (n - 1)))
  # a triplet form with rows in no order: sorted within its columns, not
  # by buckets of rows (which would take 8 GB here)
  trip <- methods::new("dgTMatrix", Dim = c(n, 2L), i = c(n - 1L, 0L, 7L), j = c(0L, 0L, 1L), x = c(1, 2, 3))
  held <- lazy_scale(trip, center = FALSE, scale = FALSE)@x
  expect_identical(held@i, c(0L, n - 1L, 7L))
  expect_identical(held@p, c(0L, 2L, 3L))
  # the low-level routines keep their 32-bit range
  expect_error(lazy_crossprod_vec_sp(tall, 1:3, 1:3, 1), "SpMat::init(): requested size is too large", fixed = TRUE)
})

test_that("a million rows by 5,000 columns goes through the operator, the PCA and the C header", {
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("QUORVEND_VALGRIND")), "the largest shapes take too long under valgrind")
  skip_if_not_installed("Matrix")
  set.seed(17)
  n <- 1e6
  p <- 5000
  j <- sample.int(p, 2e6, TRUE)
  # three columns of larger values lead the PCA, which then converges fast
  x <- Matrix::sparseMatrix(i = sample.int(n, 2e6, TRUE), j = j, x = rpois(2e6, 2) + 1 + 20 * (j <= 3),
                            dims = c(n, p))
  op <- lazy_scale(x)
  # the column statistics against Matrix's own
  mu <- Matrix::colMeans(x)
  expect_equal(op@center, mu, tolerance = 1e-12)
  expect_equal(op@scale^2, (Matrix::colSums(x^2) - n * mu^2) / (n - 1), tolerance = 1e-10)
  v <- matrix(rnorm(p * 3), p, 3)
  y <- matrix(rnorm(n * 3), n, 3)
  av <- op %*% v
  w <- v / op@scale
  expect_equal(av, as.matrix(x %*% w) - rep(colSums(w * mu), each = n), tolerance = 1e-10,
               ignore_attr = TRUE)
  expect_identical(av[, 2], (op %*% v[, 2])[, 1])
  aty <- crossprod(op, y)
  expect_equal(aty, (as.matrix(crossprod(x, y)) - outer(mu, colSums(y))) / op@scale, tolerance = 1e-10,
               ignore_attr = TRUE)
  pc <- lazy_prcomp(x, rank. = 3)
  expect_equal(crossprod(pc$rotation), diag(3), tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(colSums(pc$x^2) / (n - 1), pc$sdev^2, tolerance = 1e-8, ignore_attr = TRUE)
})
