# A package built against inst/include/quorvend.h (tests/client) gets the
# operator's bits, and a status, never a crash, for bad calls.

skip_on_cran()
skip_if_not_installed("Matrix")

client_lib <- local({
  lib <- tempfile("client-lib")
  dir.create(lib)
  src <- tempfile("client-src")
  dir.create(src)
  file.copy(test_path("..", "client"), src, recursive = TRUE)
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", "INSTALL", "-l", shQuote(lib),
                                                  shQuote(file.path(src, "client"))),
                 stdout = TRUE, stderr = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  if (!is.null(attr(out, "status"))) stop("the client package did not build:\n", paste(out, collapse = "\n"))
  lib
})
# (named through a variable: the package is built here, not installed from a repository)
client_pkg <- "quorvendclient"
client <- asNamespace(loadNamespace(client_pkg, lib.loc = client_lib))

test_that("products and statistics through the header equal lazy_scale()'s, bit for bit", {
  set.seed(12)
  sparse <- Matrix::rsparsematrix(700, 30, density = 0.1)
  forms <- list(sparse = sparse, dense = as.matrix(sparse))
  y <- matrix(rnorm(700 * 3), 700, 3)
  v <- matrix(rnorm(30 * 3), 30, 3)
  for (name in names(forms)) {
    op <- lazy_scale(forms[[name]])
    s <- 1 / op@scale
    for (threads in c(1L, 2L)) {
      expect_identical(client$client_crossprod(op@x, s, op@center, y, threads), crossprod(op, y),
                       label = name)
      expect_identical(client$client_product(op@x, s, op@center, v, threads), op %*% v, label = name)
    }
    stats <- client$client_stats(op@x)
    expect_equal(stats[, 2], op@center, tolerance = 0, label = name)
  }
})

test_that("bad calls give status codes", {
  codes <- client$client_statuses(Matrix::rsparsematrix(50, 4, density = 0.2))
  expect_identical(codes, c(`ok` = 0L, `null view` = 2L, `null y` = 2L, `k = 0` = 0L, `k = 0, no vectors` = 0L,
                            `k < 0` = 3L,
                            `null out` = 2L, `null mean` = 2L, `changed view` = 4L, `blank view` = 4L,
                            `newer header` = 1L, `not a matrix` = 5L), ignore_attr = "message")
  expect_identical(attr(codes, "message"), "the matrix must be a double matrix or a dgCMatrix")
  bad <- raw_dgc(c(0, 9), c(0, 1, 2), c(1, 2), c(4, 2))
  expect_error(client$client_stats(bad), "invalid dgCMatrix object: row index 9 in slot 'i' is outside 0..3",
               fixed = TRUE)
})

test_that("the header takes what the R side takes: deferred (ALTREP) matrices, dgCMatrix subclasses", {
  set.seed(13)
  deferred <- sort(rnorm(200 * 6))   # sort() gives a deferred wrapper
  dim(deferred) <- c(200L, 6L)
  methods::setClass("quorvend_test_csc", contains = "dgCMatrix", where = environment())
  child <- methods::new("quorvend_test_csc", Matrix::rsparsematrix(200, 6, density = 0.3))
  y <- matrix(rnorm(200 * 2), 200, 2)
  for (x in list(deferred, child)) {
    op <- lazy_scale(x)
    expect_identical(client$client_crossprod(x, 1 / op@scale, op@center, y, 1L), crossprod(op, y))
  }
})

test_that("a dense matrix whose dim claims more cells than it holds is refused before it is read", {
  crafted <- damaged_matrix()
  expect_error(client$client_stats(crafted), "dim does not match its length")
})

test_that("the header takes a million rows by 5,000 columns", {
  skip_if(nzchar(Sys.getenv("QUORVEND_VALGRIND")), "the largest shapes take too long under valgrind")
  set.seed(18)
  n <- 1e6
  x <- Matrix::sparseMatrix(i = sample.int(n, 2e6, TRUE), j = sample.int(5000, 2e6, TRUE),
                            x = rnorm(2e6), dims = c(n, 5000))
  op <- lazy_scale(x)
  y <- matrix(rnorm(n * 2), n, 2)
  v <- matrix(rnorm(5000 * 2), 5000, 2)
  s <- 1 / op@scale
  expect_identical(client$client_crossprod(op@x, s, op@center, y, 2L), crossprod(op, y))
  expect_identical(client$client_product(op@x, s, op@center, v, 2L), op %*% v)
  expect_equal(client$client_stats(op@x)[, 2], op@center, tolerance = 0)
})
