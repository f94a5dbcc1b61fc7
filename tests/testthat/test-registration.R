test_that("the library registers exactly its .Call routines", {
  routines <- getDLLRegisteredRoutines("quorvend")
  calls <- routines$.Call
  expected <- c(`_quorvend_lazy_crossprod_vec` = 4L, `_quorvend_lazy_crossprod_vec_sp` = 4L,
                `_quorvend_as_csc` = 1L, `_quorvend_class_names` = 0L, `_quorvend_check_record` = 0L, `_quorvend_op_check` = 2L,
                `_quorvend_op_stats` = 3L, `_quorvend_op_scaling` = 6L, `_quorvend_moments_scaling` = 7L,
                `_quorvend_batch_scaling` = 8L,
                `_quorvend_op_crossprod` = 6L, `_quorvend_op_prod` = 6L,
                `_quorvend_gram_space` = 0L, `_quorvend_op_gram` = 7L, `_quorvend_op_block_svd` = 6L, `_quorvend_finish_blocks` = 5L, `_quorvend_fn_block_svd` = 5L,
                `_quorvend_held_block_svd` = 6L, `_quorvend_orthonormal_rotation` = 2L,
                `_quorvend_covariance_plan` = 4L, `_quorvend_op_covariance` = 5L, `_quorvend_stream_start` = 1L,
                `_quorvend_stream_add` = 3L, `_quorvend_stream_finish` = 3L,
                `_quorvend_count_blocks` = 4L, `_quorvend_stack_counts` = 1L,
                `_quorvend_tenx_counts` = 5L, `_quorvend_own_session` = 1L)
  expect_identical(vapply(calls, function(r) r$numParameters, integer(1)), expected)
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
