skip_if_not_installed("Matrix")
suppressPackageStartupMessages(library(Matrix))

setClass("quorvendIndMargin", contains = "indMatrix", representation(margin = "integer"))

# With c = 1 and an infinite y(row), an entry stored in (row, j) makes
# element j NaN; without one, element j is -Inf.
stores_entry <- function(x, row, j) {
  d <- dim(x)
  if (is.null(d)) d <- c(x$nrow, x$ncol)
  y <- rep(1, d[[1]])
  y[[row]] <- Inf
  is.nan(lazy_crossprod_vec_sp(x, rep(1, d[[2]]), rep(1, d[[2]]), y)[[j]])
}

test_that("repeated triplet positions are summed in input order, zeros kept", {
  v <- c(1e16, 1, -1e16)
  forms <- list(
    triplets(c(2, 2, 2), c(1, 1, 1), v, 2, 1),
    new("dgTMatrix", i = c(1L, 1L, 1L), j = c(0L, 0L, 0L), x = v, Dim = c(2L, 1L))
  )
  for (x in forms) {
    # (1e16 + 1) - 1e16 is 0 (any other order gives 1), and stays stored
    expect_bits(lazy_crossprod_vec_sp(x, 1, 0, c(5, 1)), matrix(0))
    expect_true(stores_entry(x, 2, 1))
    expect_false(stores_entry(x, 1, 1))
  }
  expect_true(stores_entry(triplets(1, 1, 0, 1, 1), 1, 1))
  expect_true(stores_entry(raw_dgc(c(0, 1), c(0, 2), c(0, 3), c(2, 1)), 1, 1))
  empty <- triplets(numeric(), numeric(), numeric(), 3, 2)
  expect_bits(lazy_crossprod_vec_sp(empty, c(2, -1), c(1, 1), 1:3), matrix(c(-12, 6)))
})

test_that("a unit diagonal replaces stored diagonal values, in row order", {
  dense <- matrix(c(5, 0, 0, 0, 2, 3, 0, 0, -1, 4, 7, 0, 0.5, 0, 1.5, 9), 4, 4)
  dense[lower.tri(dense)] <- 0
  unit <- dense
  diag(unit) <- 1
  tri <- as(as(dense, "CsparseMatrix"), "triangularMatrix")
  forms <- list(tri, as(tri, "TsparseMatrix"), as(tri, "RsparseMatrix"))
  y <- c(0.3, 1e16, -2, 1 / 3)
  s <- c(1, 2, 0.5, 3)
  c <- c(0.1, 0, -1, 2)
  expected <- combine_ref(xty_stored(as(as(unit, "CsparseMatrix"), "generalMatrix"), y), s, c, y)
  for (x in forms) {
    x@diag <- "U"  # diagonal values stay stored, and are overridden
    expect_bits(lazy_crossprod_vec_sp(x, s, c, y), expected)
  }
})

test_that("symmetric completion reads one triangle and mirrors it", {
  # "U" with entries below the diagonal as well: those are ignored
  x <- new("dsCMatrix")
  x@Dim <- c(3L, 3L)
  x@i <- c(0L, 2L, 0L, 1L, 1L)
  x@p <- c(0L, 2L, 4L, 5L)
  x@x <- c(1, 100, 2, 3, 4)
  sym <- matrix(c(1, 2, 0, 2, 3, 4, 0, 4, 0), 3, 3)
  y <- c(0.5, -1, 2)
  expected <- combine_ref(xty_stored(as(as(sym, "CsparseMatrix"), "generalMatrix"), y), 1:3,
                          c(0, 1, 0), y)
  expect_bits(lazy_crossprod_vec_sp(x, 1:3, c(0, 1, 0), y), expected)
  x@uplo <- "L"  # now only 1, 100 and 3 are read
  sym_l <- matrix(c(1, 0, 100, 0, 3, 0, 100, 0, 0), 3, 3)
  expect_equal(lazy_crossprod_vec_sp(x, 1:3, c(0, 1, 0), y), dense_ref(sym_l, 1:3, c(0, 1, 0), y))
  for (cls in c("dsCMatrix", "dsTMatrix", "dsRMatrix")) {
    empty <- new(cls)
    empty@Dim <- c(2L, 2L)
    if (cls != "dsTMatrix") empty@p <- integer(3)
    expect_bits(lazy_crossprod_vec_sp(empty, c(1, -1), c(2, 2), c(1, 2)), matrix(c(-6, 6)))
  }
})

test_that("index matrices are read by row, or by column where margin says so", {
  perm <- c(2L, 3L, 1L, 3L)
  y <- c(1, 10, 100)
  by_column <- new("quorvendIndMargin")
  by_column@Dim <- c(3L, 4L)
  by_column@perm <- perm
  by_column@margin <- 2L
  dense_col <- matrix(0, 3, 4)
  dense_col[cbind(perm, 1:4)] <- 1
  expect_identical(lazy_crossprod_vec_sp(by_column, 1:4, numeric(4), y),
                   lazy_crossprod_vec(dense_col, 1:4, numeric(4), y))
  by_row <- new("quorvendIndMargin", perm = c(2L, 1L, 2L), Dim = c(3L, 2L), margin = 1L)
  plain <- new("indMatrix", perm = c(2L, 1L, 2L), Dim = c(3L, 2L))
  expect_identical(lazy_crossprod_vec_sp(by_row, 1:2, 1:2, y),
                   lazy_crossprod_vec_sp(plain, 1:2, 1:2, y))
})

test_that("the 32-bit size limit holds for triplet lists and every S4 class", {
  ok <- lazy_crossprod_vec_sp(triplets(numeric(), numeric(), numeric(), 65535, 65537),
                              numeric(65537), numeric(65537), numeric(65535))
  expect_identical(dim(ok), c(65537L, 1L))
  too_large <- "SpMat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"
  expect_failure_with(sp_call(triplets(numeric(), numeric(), numeric(), 65536, 65536)),
                      too_large, "std::logic_error")
  big <- new("dgCMatrix", Dim = c(65536L, 65536L), p = integer(65537))
  expect_failure_with(lazy_crossprod_vec_sp(big, 1, 1, 1), too_large, "std::logic_error")
  # checked before the class is looked at
  unsupported <- new("dgeMatrix")
  unsupported@Dim <- c(65536L, 65536L)
  expect_failure_with(lazy_crossprod_vec_sp(unsupported, 1, 1, 1), too_large, "std::logic_error")
})

test_that("0-by-0 and empty matrices of every built form", {
  forms <- list(
    triplets(numeric(), numeric(), numeric(), 0, 0),
    new("dgTMatrix"), new("dgRMatrix"), new("dsTMatrix"), new("dsRMatrix"), new("dsCMatrix"),
    new("dtTMatrix", diag = "U"), new("dtRMatrix", diag = "U"),
    new("dtCMatrix", diag = "U"), new("indMatrix"), new("pMatrix"), new("ddiMatrix", diag = "U")
  )
  for (x in forms) {
    expect_identical(lazy_crossprod_vec_sp(x, numeric(), numeric(), numeric()),
                     matrix(numeric(), 0, 1))
  }
})
