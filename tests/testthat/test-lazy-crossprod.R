# The high-level interface against base::scale, for every form of x
# (lazy_forms() and as_dense() are in helper-operator.R).

set.seed(21)
lazy_dense <- matrix(0, 40, 6, dimnames = list(paste0("r", 1:40), paste0("v", 1:6)))
lazy_dense[sample(240, 70)] <- rnorm(70, 3)
lazy_dense[, 6] <- 0 # a column with no entries
lazy_dense[1, 6] <- 2

test_that("lazy_crossprod equals crossprod(scale(x, center, scale), y)", {
  y <- matrix(rnorm(80), 40, 2, dimnames = list(NULL, c("a", "b")))
  settings <- list(
    list(FALSE, FALSE), list(TRUE, FALSE), list(FALSE, TRUE), list(TRUE, TRUE),
    list(seq(-1, 1, length.out = 6), FALSE), list(TRUE, seq(1, 3, length.out = 6)),
    list(1:6, TRUE)
  )
  forms <- lazy_forms(lazy_dense)
  for (name in names(forms)) {
    x <- forms[[name]]
    for (cs in settings) {
      expected <- crossprod(scale(as_dense(x), cs[[1]], cs[[2]]), y)
      expect_equal(lazy_crossprod(x, y, cs[[1]], cs[[2]]), expected, tolerance = 1e-10,
                   label = paste(name, deparse(cs)))
      expect_equal(lazy_crossprod(x, y[, 1], cs[[1]], cs[[2]]), expected[, 1, drop = FALSE],
                   tolerance = 1e-10, ignore_attr = TRUE)
    }
  }
})

test_that("lazy_prod equals scale(x, center, scale) %*% v", {
  v <- matrix(rnorm(12), 6, 2, dimnames = list(NULL, c("p", "q")))
  forms <- lazy_forms(lazy_dense)
  for (name in names(forms)) {
    x <- forms[[name]]
    for (cs in list(list(FALSE, FALSE), list(TRUE, TRUE), list(1:6, 6:1))) {
      expected <- scale(as_dense(x), cs[[1]], cs[[2]]) %*% v
      expect_equal(lazy_prod(x, v, cs[[1]], cs[[2]]), expected, tolerance = 1e-10,
                   label = paste(name, deparse(cs)), ignore_attr = "dimnames")
      expect_equal(lazy_prod(x, v[, 2], cs[[1]], cs[[2]]), unname(expected[, 2, drop = FALSE]),
                   tolerance = 1e-10, ignore_attr = "dimnames")
    }
  }
})

test_that("dimnames follow crossprod", {
  y <- matrix(1:80 / 10, 40, 2, dimnames = list(NULL, c("a", "b")))
  expect_identical(dimnames(lazy_crossprod(lazy_dense, y, TRUE)), list(colnames(lazy_dense), c("a", "b")))
  expect_identical(dimnames(lazy_crossprod(lazy_dense, y[, 1])), list(colnames(lazy_dense), NULL))
  expect_null(dimnames(lazy_crossprod(unname(lazy_dense), y[, 1])))
  expect_identical(dimnames(lazy_prod(lazy_dense, 1:6)), list(rownames(lazy_dense), NULL))
})

test_that("missing values are left out of the column statistics, as in base::scale", {
  x <- lazy_dense
  x[c(3, 7), 2] <- NA
  y <- rnorm(40)
  expected <- crossprod(scale(x, TRUE, TRUE), y)
  expect_equal(lazy_crossprod(x, y, TRUE, TRUE), expected, tolerance = 1e-10)
  skip_if_not_installed("Matrix")
  xs <- Matrix::Matrix(x, sparse = TRUE)
  expect_equal(lazy_crossprod(xs, y, TRUE, TRUE), expected, tolerance = 1e-10)
})

test_that("argument errors name the argument and the rule", {
  x <- lazy_dense
  cases <- list(
    list(quote(lazy_crossprod(data.frame(a = "u"), 1)), "`x` is a data frame with 1 column that is not numeric ('a')"),
    list(quote(lazy_crossprod(list(a = 1), 1)), "`x` must be a numeric, integer or logical matrix"),
    list(quote(lazy_crossprod(letters, 1)), "not an object of class \"character\""),
    list(quote(lazy_crossprod(x, 1:39)), "`y` must have 40 elements (nrow(x)), not 39"),
    list(quote(lazy_crossprod(x, matrix(1, 39, 2))), "`y` must have 40 rows (nrow(x)), not 39"),
    list(quote(lazy_crossprod(x, as.character(1:40))), "`y` must be a numeric or logical vector or matrix"),
    list(quote(lazy_crossprod(x, array(1, c(40, 1, 1)))), "`y` must be a numeric or logical vector or matrix"),
    list(quote(lazy_crossprod(x, 1:40, center = NA)), "`center` must be TRUE, FALSE or a numeric vector of length ncol(x) = 6"),
    list(quote(lazy_crossprod(x, 1:40, center = 1:5)), "`center` must be TRUE"),
    list(quote(lazy_crossprod(x, 1:40, scale = "yes")), "`scale` must be TRUE, FALSE or a numeric vector"),
    list(quote(lazy_prod(x, 1:5)), "`v` must have 6 elements (ncol(x)), not 5"),
    list(quote(lazy_prod(x, 1:6, scale = c(TRUE, FALSE))), "`scale` must be TRUE")
  )
  for (case in cases) {
    e <- condition_of(eval(case[[1]]))
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), case[[2]], fixed = TRUE)
    expect_null(conditionCall(e))
  }
})
