test_that("the result matches explicit centring and scaling", {
  shapes <- list(c(30, 7), c(1, 5), c(6, 1), c(200, 40), c(5, 3))
  for (d in shapes) {
    f <- fixture(d[[1]], d[[2]])
    out <- lazy_crossprod_vec(f$x, f$s, f$c, f$y)
    expect_equal(out, dense_ref(f$x, f$s, f$c, f$y), tolerance = 1e-12)
  }
})

test_that("tiny square shapes agree with the explicit product", {
  # How t(x) y is summed is the BLAS's (or Armadillo's) business, not the
  # package's: only the combination's order is fixed, and it is tested below.
  for (n in 1:4) {
    f <- fixture(n, n, seed = n)
    expected <- combine_ref(xty_rows(f$x, f$y), f$s, f$c, f$y)
    expect_equal(lazy_crossprod_vec(f$x, f$s, f$c, f$y), expected, tolerance = 1e-14)
  }
})

test_that("every shape follows the element-wise order of the combination", {
  # Column sums exact in any order (small integers), so only the
  # combination and the two-accumulator sum decide the bits.
  set.seed(3)
  x <- matrix(sample(-5:5, 60, TRUE), 12, 5)
  y <- sample(-3:3, 12, TRUE) / 8
  s <- c(0.1, 1 / 3, 7, -2.5, 1e-3)
  c <- c(1 / 7, -0.3, 2, 0.1, 1e5)
  expect_bits(lazy_crossprod_vec(x, s, c, y), combine_ref(xty_rows(x, y), s, c, y))
})

test_that("sum(y) uses two accumulators", {
  x <- matrix(0, 3, 1)
  expect_bits(lazy_crossprod_vec(x, 1, 1, c(1e16, 1, -1e16)), matrix(-1))
  x4 <- matrix(0, 4, 1)
  expect_bits(lazy_crossprod_vec(x4, 1, 1, c(1e16, 1, -1e16, 1)), matrix(-2))
})

test_that("IEEE special values propagate as the expanded formula says", {
  # s * c overflows before sum(y) is applied
  expect_bits(lazy_crossprod_vec(matrix(0), 1e200, 1e200, 1e-300), matrix(-Inf))
  # sum(y) is exactly zero but s * c is infinite
  expect_true(is.nan(lazy_crossprod_vec(matrix(0, 2, 1), 1e200, 1e200, c(1, -1))))
  # NaN or NA in y reaches every element through sum(y)
  for (bad in c(NaN, NA)) {
    f <- fixture(5, 3)
    f$y[[2]] <- bad
    expect_true(all(is.na(lazy_crossprod_vec(f$x, f$s, f$c, f$y))))
  }
  # NaN in column j, s[j] or c[j] stays in element j
  f <- fixture(5, 4)
  f$x[3, 1] <- NaN
  f$s[[2]] <- NaN
  f$c[[3]] <- NaN
  out <- lazy_crossprod_vec(f$x, f$s, f$c, f$y)
  expect_identical(is.nan(out[, 1]), c(TRUE, TRUE, TRUE, FALSE))
})

test_that("with no rows the result is a signed zero, or NaN", {
  s <- c(1, -1, -0, 2, -3, Inf)
  c <- c(1, -1, -2, -0, 0, 1)
  out <- lazy_crossprod_vec(matrix(0, 0, 6), s, c, numeric())
  expect_bits(out[1:5], c(0, -0, -0, 0, 0))
  expect_true(is.nan(out[[6]]))
})

test_that("the result is a plain p-by-1 double matrix", {
  x <- matrix(1:15 + 0.5, 5, 3, dimnames = list(letters[1:5], LETTERS[1:3]))
  out <- lazy_crossprod_vec(x, c(a = 1, b = 2, c = 3), 1:3, 5:1)
  expect_identical(attributes(out), list(dim = c(3L, 1L)))
  expect_type(out, "double")
  expect_identical(lazy_crossprod_vec(matrix(0, 0, 0), numeric(), numeric(), numeric()),
                   matrix(numeric(), 0, 1))
  expect_identical(lazy_crossprod_vec(matrix(0, 4, 0), numeric(), numeric(), 1:4),
                   matrix(numeric(), 0, 1))
})

test_that("logical, integer, complex and raw input give the double result", {
  xi <- matrix(c(1L, -2L, 3L, 0L, 5L, 6L), 3, 2)
  s <- c(2, 0.5)
  c <- c(1, -1)
  y <- c(0.5, 1, -2)
  expected <- lazy_crossprod_vec(xi + 0, s, c, y)
  expect_identical(lazy_crossprod_vec(xi, s, c, y), expected)
  expect_identical(lazy_crossprod_vec(xi + 0i, s, c + 0i, y), expected)
  xl <- matrix(c(TRUE, FALSE, TRUE, TRUE, NA, FALSE), 3, 2)
  xr <- matrix(as.raw(c(1, 0, 1, 1, 7, 0)), 3, 2)
  expect_identical(lazy_crossprod_vec(xl, s, c, y), lazy_crossprod_vec(xl + 0, s, c, y))
  expect_identical(lazy_crossprod_vec(xr, s, c, as.raw(1:3)),
                   lazy_crossprod_vec(matrix(as.double(xr), 3, 2), s, c, 1:3))
})

test_that("vectors may come as matrices, and no argument is modified", {
  f <- fixture(3, 2)
  keep <- lapply(f, function(v) v + 0)
  expected <- lazy_crossprod_vec(f$x, f$s, f$c, f$y)
  expect_identical(lazy_crossprod_vec(f$x, matrix(f$s, 1), f$c, matrix(f$y, 3)), expected)
  expect_identical(f, keep)
})
