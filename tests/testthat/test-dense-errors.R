not_compatible <- function(type) {
  sprintf("Not compatible with requested type: [type=%s; target=double].", type)
}

test_that("dense argument errors: message, first class and precedence", {
  m32 <- matrix(1, 3, 2)
  cases <- list(
    list(NULL, 1, 1, 1, not_compatible("NULL"), "Rcpp::not_compatible"),
    list(c(1, 2), 1, 1, 1, "Not a matrix.", "Rcpp::not_a_matrix"),
    list(1:4, 1, 1, 1, "Not a matrix.", "Rcpp::not_a_matrix"),
    list(array(1, c(2, 2, 2)), 1, 1, 1, "Not a matrix.", "Rcpp::not_a_matrix"),
    list(data.frame(a = 1:2), 1, 1, 1:2, not_compatible("list"), "Rcpp::not_compatible"),
    list(matrix("a", 2, 2), 1, 1, 1, not_compatible("character"), "Rcpp::not_compatible"),
    list(methods::getClass("numeric"), 1, 1, 1, not_compatible("S4"), "Rcpp::not_compatible"),
    # the first argument in the order x, s, c, y wins
    list(NULL, "s", 1, 1, not_compatible("NULL"), "Rcpp::not_compatible"),
    list(m32, 1, list(1), sum, not_compatible("list"), "Rcpp::not_compatible"),
    list(m32, 1:3, 1, sum, not_compatible("builtin"), "Rcpp::not_compatible"),
    # every type error comes before any shape error
    list(m32, 1:5, 1:2, NULL, not_compatible("NULL"), "Rcpp::not_compatible"),
    # the shape checks, in the order y, s, c
    list(m32, 1:5, 1:9, 1:4, "Dimension mismatch: x has 3 rows but y has 4 elements",
         "Rcpp::exception"),
    list(m32, 1:3, 1, 1:3, "Dimension mismatch: x has 2 cols but s has 3 elements",
         "Rcpp::exception"),
    list(m32, 1:2, 1:5, 1:3, "Dimension mismatch: x has 2 cols but c has 5 elements",
         "Rcpp::exception"),
    list(matrix(0, 3, 0), numeric(), numeric(), 1:2,
         "Dimension mismatch: x has 3 rows but y has 2 elements", "Rcpp::exception")
  )
  for (case in cases) {
    expect_failure_with(lazy_crossprod_vec(case[[1]], case[[2]], case[[3]], case[[4]]),
                        case[[5]], case[[6]])
  }
})

test_that("the condition names the calling function and carries no native stack", {
  caller <- function(x, y) lazy_crossprod_vec(x, 1, 1, y)
  e <- condition_of(caller(matrix(1, 2, 1), 1:3))
  expect_identical(class(e), c("Rcpp::exception", "C++Error", "error", "condition"))
  expect_identical(names(unclass(e)), c("message", "call", "cppstack"))
  expect_identical(conditionCall(e), quote(lazy_crossprod_vec(x, 1, 1, y)))
  expect_null(e$cppstack)

  wrapper <- function(...) .Call(quorvend:::`_quorvend_lazy_crossprod_vec`, ...)
  e <- condition_of(wrapper("a", 1, 1, 1))
  expect_identical(class(e), c("Rcpp::not_compatible", "C++Error", "error", "condition"))
  expect_identical(conditionCall(e), quote(wrapper("a", 1, 1, 1)))
  expect_null(e$cppstack)
  expect_error(wrapper(1, 1, 1, 1), class = "C++Error")
  expect_error(wrapper(1, 1, 1, 1), class = "Rcpp::not_a_matrix")
})

test_that("a failed call leaves nothing behind", {
  f <- fixture(4, 3)
  before <- lazy_crossprod_vec(f$x, f$s, f$c, f$y)
  for (i in 1:3) expect_error(lazy_crossprod_vec(f$x, f$s, 1:2, f$y), "c has 2 elements")
  expect_identical(lazy_crossprod_vec(f$x, f$s, f$c, f$y), before)
})
