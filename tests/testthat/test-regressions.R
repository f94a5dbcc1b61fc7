# Faults found by reading the package whole; each case once failed.

test_that("a NULL extent of a triplet list is a clear error, not an R error over C++ frames", {
  e <- expect_failure_with(
    lazy_crossprod_vec_sp(triplets(1, 1, 1, NULL, 2), 1:2, 1:2, 1),
    "Expecting a single value: [extent=0].", "Rcpp::not_compatible")
  expect_s3_class(e, "C++Error")
})

test_that("a call that can only end in a shape error needs no memory for the matrix first", {
  skip_if_not_installed("Matrix")
  # Building either of these would take gigabytes of row buckets.
  tall <- methods::new("dgTMatrix", Dim = c(2147483647L, 2L), i = 0L, j = 0L, x = 1)
  expect_failure_with(lazy_crossprod_vec_sp(tall, 1:2, 1:2, 1:3),
                      "Dimension mismatch: x has 2147483647 rows but y has 3 elements", "Rcpp::exception")
  expect_failure_with(lazy_crossprod_vec_sp(triplets(1, 1, 1, 4e9, 1), 1, 1, 1:3),
                      "Dimension mismatch: x has 4000000000 rows but y has 3 elements", "Rcpp::exception")
  # the errors of the matrix itself still come first
  expect_failure_with(lazy_crossprod_vec_sp(triplets(0, 1, 1, 4e9, 1), 1, 1, 1:3),
                      "SpMat::SpMat(): invalid row or column index", "std::logic_error")
})

test_that("a diagonal matrix must be square on either side", {
  skip_if_not_installed("Matrix")
  for (dim in list(c(3L, 2L), c(2L, 3L))) {
    d <- methods::new("ddiMatrix", diag = "U")
    d@Dim <- dim
    expect_failure_with(lazy_crossprod_vec_sp(d, 1:dim[[2]], 1:dim[[2]], 1:dim[[1]]),
                        sprintf("invalid ddiMatrix object: a diagonal matrix must be square, not %d by %d",
                                dim[[1]], dim[[2]]), "Rcpp::exception")
  }
})

test_that("a permutation matrix is read as the index matrix it extends", {
  skip_if_not_installed("Matrix")
  perm <- methods::as(c(3L, 1L, 4L, 2L), "pMatrix")
  expect_true(methods::is(perm, "indMatrix"))
  y <- c(1, 10, 100, 1000)
  expect_identical(lazy_crossprod_vec_sp(perm, rep(1, 4), rep(0, 4), y),
                   crossprod(as.matrix(perm), y))
})
