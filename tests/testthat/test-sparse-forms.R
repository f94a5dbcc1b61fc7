skip_if_not_installed("Matrix")
suppressPackageStartupMessages(library(Matrix))

setClass("quorvendTestC", contains = "dgCMatrix")

test_that("every form of the same matrix gives the same bits", {
  dense <- sparse_fixture()
  cm <- as(as(dense, "CsparseMatrix"), "generalMatrix")
  nz <- which(dense != 0, arr.ind = TRUE)
  shuffled <- sample(nrow(nz))
  forms <- list(
    dgC = cm,
    subclass = new("quorvendTestC", cm),
    dgT = as(cm, "TsparseMatrix"),
    dgT_shuffled = new("dgTMatrix", i = nz[shuffled, 1] - 1L, j = nz[shuffled, 2] - 1L,
                       x = dense[nz][shuffled], Dim = dim(dense)),
    dgR = as(cm, "RsparseMatrix"),
    triplet_list = triplets(nz[, 1], nz[, 2], dense[nz], 6, 5),
    triplet_shuffled = triplets(nz[shuffled, 1] + 0.5, nz[shuffled, 2], dense[nz][shuffled],
                                6L, 5L)
  )
  if (requireNamespace("slam", quietly = TRUE)) {
    forms$slam <- slam::as.simple_triplet_matrix(dense)
  }
  y <- c(0.3, -1.7, 2.2, 1e-4, 5, -0.25)
  s <- c(1, 0.5, 3, 1 / 3, 2)
  c <- c(0.1, -2, 0, 0.7, 1e3)
  expected <- combine_ref(xty_stored(cm, y), s, c, y)
  for (name in names(forms)) {
    expect_bits(lazy_crossprod_vec_sp(forms[[name]], s, c, y), expected)
  }
  expect_equal(expected, dense_ref(dense, s, c, y), tolerance = 1e-12)
  expect_identical(attributes(lazy_crossprod_vec_sp(cm, s, c, y)), list(dim = c(5L, 1L)))
})

test_that("column storage order decides the bits, also when rows are unsorted", {
  # rows 2, 0, 1 in that order: (1 + 1e16) - 1e16 is 0, where row order
  # would give (1e16 - 1e16) + 1 = 1
  x <- raw_dgc(i = c(2, 0, 1), p = c(0, 3), x = c(1, 1e16, -1e16), dim = c(3, 1))
  expect_bits(lazy_crossprod_vec_sp(x, 1, 0, c(1, 1, 1)), matrix(0))
})

test_that("the triangular and symmetric classes match their dense matrix", {
  set.seed(7)
  dense <- matrix(0, 5, 5)
  dense[upper.tri(dense, diag = TRUE)][c(1, 3, 4, 8, 10, 12)] <- c(2, -1, 0.5, 3, 4, -2)
  tri <- as(as(dense, "CsparseMatrix"), "triangularMatrix")
  sym_dense <- dense + t(dense) - diag(diag(dense))
  sym <- as(as(sym_dense, "CsparseMatrix"), "symmetricMatrix")
  y <- rnorm(5)
  s <- runif(5)
  c <- rnorm(5)
  cases <- list(
    list(tri, dense), list(as(tri, "TsparseMatrix"), dense),
    list(as(tri, "RsparseMatrix"), dense),
    list(sym, sym_dense), list(as(sym, "TsparseMatrix"), sym_dense),
    list(as(sym, "RsparseMatrix"), sym_dense),
    list(Matrix::t(sym), sym_dense)  # stored as the lower triangle
  )
  for (case in cases) {
    expect_equal(lazy_crossprod_vec_sp(case[[1]], s, c, y), dense_ref(case[[2]], s, c, y),
                 tolerance = 1e-12)
  }
  expect_identical(sym@uplo, "U")
  expect_identical(Matrix::t(sym)@uplo, "L")
})

test_that("index, permutation and diagonal matrices", {
  y <- c(1, 10, 100, 1000)
  s <- c(1, 2, 3)
  c <- c(0, 0, 0)
  ind <- new("indMatrix", perm = c(2L, 1L, 2L, 3L), Dim = c(4L, 3L))
  expect_identical(lazy_crossprod_vec_sp(ind, s, c, y),
                   lazy_crossprod_vec(as(ind, "matrix") + 0, s, c, y))
  perm <- as(c(3L, 1L, 4L, 2L), "pMatrix")
  expect_identical(lazy_crossprod_vec_sp(perm, 1:4, numeric(4), y),
                   lazy_crossprod_vec(as(perm, "matrix") + 0, 1:4, numeric(4), y))
  diag_x <- Diagonal(x = c(2, 0, -1, 4))
  expect_identical(lazy_crossprod_vec_sp(diag_x, 1:4, numeric(4), y),
                   matrix(c(2, 0, -300, 16000)))
  # a zero on the diagonal is not stored: an infinite y in its row does not
  # reach xty, while a stored NaN does
  out <- lazy_crossprod_vec_sp(Diagonal(x = c(2, 0, NaN, 4)), 1:4, rep(1, 4), c(1, Inf, 1, 1))
  expect_identical(out[, 1], c(-Inf, -Inf, NaN, -Inf))
  expect_identical(lazy_crossprod_vec_sp(Diagonal(4), 1:4, numeric(4), y),
                   matrix(c(1, 20, 300, 4000)))
})
