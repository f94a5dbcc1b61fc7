skip_if_not_installed("Matrix")
suppressPackageStartupMessages(library(Matrix))

setClass("quorvendNoDim", representation(x = "numeric"))
setClass("quorvendOther", representation(Dim = "integer"))

# Modify slots of a valid object without validation.
with_slots <- function(object, ...) {
  values <- list(...)
  for (name in names(values)) methods::slot(object, name, check = FALSE) <- values[[name]]
  object
}

test_that("sparse conversion errors: message and first class", {
  incompatible <- function(type, target = "double") {
    sprintf("Not compatible with requested type: [type=%s; target=%s].", type, target)
  }
  dgc <- as(as(matrix(c(1, 0, 2, 3), 2, 2), "CsparseMatrix"), "generalMatrix")
  tri <- as(as(matrix(c(1, 0, 2, 3), 2, 2), "CsparseMatrix"), "triangularMatrix")
  good <- list(i = 1, j = 1, v = 1, nrow = 2, ncol = 2)
  tl <- function(...) {
    l <- utils::modifyList(good, list(...))
    structure(l, class = "simple_triplet_matrix")
  }
  cases <- list(
    list(matrix(1, 2, 2), "Not an S4 object.", "Rcpp::not_s4"),
    list(NULL, "Not an S4 object.", "Rcpp::not_s4"),
    list(1:4, "Not an S4 object.", "Rcpp::not_s4"),
    list(structure(unname(good), class = "simple_triplet_matrix"),
         "Object was created without names.", "Rcpp::index_out_of_bounds"),
    list(structure(good[c("i", "j", "nrow", "ncol")], class = "simple_triplet_matrix"),
         "Index out of bounds: [index='v'].", "Rcpp::index_out_of_bounds"),
    list(tl(ncol = c(2, 2)), "Expecting a single value: [extent=2].", "Rcpp::not_compatible"),
    list(tl(nrow = integer()), "Expecting a single value: [extent=0].", "Rcpp::not_compatible"),
    list(tl(i = "1"), incompatible("character"), "Rcpp::not_compatible"),
    list(tl(v = list(1)), incompatible("list"), "Rcpp::not_compatible"),
    list(tl(i = c(1, 2)), "join_cols() / join_vert(): number of columns must be the same",
         "std::logic_error"),
    list(tl(i = c(1, 2), j = c(1, 1)),
         "SpMat::SpMat(): number of locations is different than number of values",
         "std::logic_error"),
    list(tl(i = 0), "SpMat::SpMat(): invalid row or column index", "std::logic_error"),
    list(tl(j = 3), "SpMat::SpMat(): invalid row or column index", "std::logic_error"),
    list(new("dgTMatrix", i = 1L, j = 0L, x = 1, Dim = c(2L, 2L)) |> with_slots(i = 2L),
         "SpMat::SpMat(): invalid row or column index", "std::logic_error"),
    list(new("quorvendNoDim"), "No such slot: Dim.", "Rcpp::no_such_slot"),
    list(new("quorvendOther", Dim = c(2L, 2L)), "quorvendOther is not supported.",
         "Rcpp::exception"),
    list(Matrix(c(1, 2, 3, 4), 2, 2), "dgeMatrix is not supported.", "Rcpp::exception"),
    list(with_slots(dgc, x = "a"), incompatible("character"), "Rcpp::not_compatible"),
    list(with_slots(dgc, p = list(0L)), incompatible("list", "integer"), "Rcpp::not_compatible"),
    list(with_slots(tri, diag = c("U", "N")),
         "Expecting a single string value: [type=character; extent=2].", "Rcpp::not_compatible"),
    list(with_slots(new("dsCMatrix"), Dim = c(2L, 3L), p = integer(4)),
         "symmatu()/symmatl(): given matrix must be square sized", "std::logic_error")
  )
  for (case in cases) {
    expect_failure_with(lazy_crossprod_vec_sp(case[[1]], 1:2, 1:2, 1:2), case[[2]], case[[3]])
  }
  # a conversion failure comes before anything about s, c and y
  expect_failure_with(lazy_crossprod_vec_sp(NULL, "s", NULL, list()), "Not an S4 object.",
                      "Rcpp::not_s4")
})

test_that("shape errors of the sparse kernel come in the order y, s, c", {
  x <- as(as(matrix(1, 3, 2), "CsparseMatrix"), "generalMatrix")
  expect_failure_with(lazy_crossprod_vec_sp(x, 1:3, 1:3, 1:2),
                      "Dimension mismatch: x has 3 rows but y has 2 elements", "Rcpp::exception")
  expect_failure_with(lazy_crossprod_vec_sp(x, 1:3, 1:3, 1:3),
                      "Dimension mismatch: x has 2 cols but s has 3 elements", "Rcpp::exception")
  expect_failure_with(lazy_crossprod_vec_sp(x, 1:2, 1, 1:3),
                      "Dimension mismatch: x has 2 cols but c has 1 elements", "Rcpp::exception")
  caller <- function(m) lazy_crossprod_vec_sp(m, 1, 1, 1)
  e <- condition_of(caller(x))
  expect_identical(conditionCall(e), quote(lazy_crossprod_vec_sp(m, 1, 1, 1)))
  expect_null(e$cppstack)
})

test_that("an R error inside as.list reaches the caller as it is", {
  odd <- structure(new.env(), class = "simple_triplet_matrix")
  expected <- condition_of(as.list(odd))
  expect_s3_class(expected, "error")
  e <- condition_of(lazy_crossprod_vec_sp(odd, 1, 1, 1))
  expect_identical(conditionMessage(e), conditionMessage(expected))
  expect_false(inherits(e, "C++Error"))
})

test_that("malformed objects are refused with a message that says what is wrong", {
  dgc <- raw_dgc(i = c(0, 3, 1), p = c(0, 2, 3), x = c(1, 2, 3), dim = c(4, 2))
  dgr <- as(dgc, "RsparseMatrix")
  perm <- as(c(2L, 1L, 3L), "pMatrix")
  ind <- new("indMatrix", perm = c(2L, 1L, 2L), Dim = c(3L, 2L))
  cases <- list(
    list(with_slots(dgc, i = c(0L, 100000000L, 1L)),
         "invalid dgCMatrix object: row index 100000000 in slot 'i' is outside 0..3"),
    list(with_slots(dgc, i = c(0L, -1L, 1L)), "row index -1 in slot 'i' is outside 0..3"),
    list(with_slots(dgc, i = c(0L, NA, 1L)), "row index NA in slot 'i'"),
    list(with_slots(dgc, p = c(0L, 2L, 3L, 3L)), "slot 'p' has 4 elements where 3 are needed"),
    list(with_slots(dgc, p = c(0L, 3L)), "slot 'p' has 2 elements where 3 are needed"),
    list(with_slots(dgc, p = c(0L, 3L, 2L)), "slot 'p' decreases from 3 to 2 at position 3"),
    list(with_slots(dgc, p = c(1L, 2L, 3L)), "slot 'p' must start at 0, not 1"),
    list(with_slots(dgc, p = c(0L, 2L, 5L)), "slot 'p' ends at 5 but slot 'i' has 3 elements"),
    list(with_slots(dgc, p = c(0L, NA, 3L)), "slot 'p' holds NA at position 2"),
    list(with_slots(dgc, x = c(1, 2)), "slot 'x' has 2 elements but slot 'i' has 3"),
    list(with_slots(dgc, x = c(1, 2, 3, 4)), "slot 'x' has 4 elements but slot 'i' has 3"),
    list(with_slots(dgr, j = c(0L, 1L, 7L)),
         "invalid dgRMatrix object: column index 7 in slot 'j' is outside 0..1"),
    list(with_slots(dgr, p = c(0L, 1L, 2L, 2L, 2L)), "slot 'p' ends at 2 but slot 'j' has 3"),
    list(with_slots(perm, perm = c(2L, 1L, 4L)),
         "invalid pMatrix object: slot 'perm' holds 4 at position 3, outside 1..3"),
    list(with_slots(perm, perm = c(2L, 1L)), "slot 'perm' has 2 elements where 3 are needed"),
    list(with_slots(ind, perm = c(2L, 0L, 1L)), "slot 'perm' holds 0 at position 2, outside 1..2"),
    list(with_slots(ind, perm = c(2L, NA, 1L)), "slot 'perm' holds NA at position 2"),
    list(with_slots(Diagonal(x = c(1, 2, 3)), x = c(1, 2)),
         "invalid ddiMatrix object: slot 'x' has 2 elements but the diagonal has 3"),
    list(with_slots(Diagonal(3), Dim = c(2L, 3L)), "a diagonal matrix must be square, not 2 by 3"),
    list(with_slots(dgc, Dim = c(-4L, 2L)), "slot 'Dim' must hold two non-negative counts"),
    list(with_slots(dgc, Dim = c(4L, NA)), "slot 'Dim' must hold two non-negative counts"),
    list(with_slots(dgc, Dim = 4L), "slot 'Dim' has 1 elements instead of 2"),
    list(triplets(1, 1, 1, NA, 2), "'nrow' must be a count in 0..4294967295, not NA"),
    list(triplets(1, 1, 1, 2, -1), "'ncol' must be a count in 0..4294967295, not -1"),
    list(triplets(1, 1, 1, 2^32, 1), "'nrow' must be a count in 0..4294967295, not 4294967296")
  )
  for (case in cases) {
    e <- condition_of(lazy_crossprod_vec_sp(case[[1]], 1:2, 1:2, 1:4))
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), case[[2]], fixed = TRUE)
  }
  # positions that would wrap around 2^32 do not alias valid ones
  for (pos in list(c(2^32 + 1, 1), c(1, 2^32 + 1), c(NaN, 1), c(1, Inf), c(-2^32 + 1, 1))) {
    expect_failure_with(lazy_crossprod_vec_sp(triplets(pos[[1]], pos[[2]], 1, 2, 2), 1:2, 1:2, 1:2),
                        "SpMat::SpMat(): invalid row or column index", "std::logic_error")
  }
})
