test_that("the library registers exactly the two .Call routines", {
  routines <- getDLLRegisteredRoutines("quorvend")
  calls <- routines$.Call
  expect_identical(names(calls),
                   c("_quorvend_lazy_crossprod_vec", "_quorvend_lazy_crossprod_vec_sp"))
  expect_identical(vapply(calls, function(r) r$numParameters, integer(1), USE.NAMES = FALSE),
                   c(4L, 4L))
  expect_length(routines$.C, 0L)
  expect_length(routines$.Fortran, 0L)
  expect_length(routines$.External, 0L)
  expect_false(getLoadedDLLs()[["quorvend"]][["dynamicLookup"]])
})

test_that("R refuses a call with the wrong number of arguments", {
  dense <- quorvend:::`_quorvend_lazy_crossprod_vec`
  m <- matrix(1, 1, 1)
  expect_error(.Call(dense, m, 1, 1), "Incorrect number of arguments \\(3\\), expecting 4")
  expect_error(.Call(dense, m, 1, 1, 1, 1), "Incorrect number of arguments \\(5\\), expecting 4")
  expect_error(.Call("_quorvend_lazy_crossprod_vec_sp", m, 1, 1, PACKAGE = "quorvend"),
               "Incorrect number of arguments \\(3\\), expecting 4")
  expect_identical(.Call(dense, m, 2, 0, 3), matrix(6, 1, 1))
})

test_that("nothing but the registered routines is found by name", {
  expect_error(getNativeSymbolInfo("R_init_quorvend", "quorvend"))
  expect_error(getNativeSymbolInfo("lazy_crossprod_vec", "quorvend"))
})
