# A compact sequence describes 2^32 and more elements without allocating
# them: the refusal has to come before any element is read or coerced.
huge <- function(n) as.double(seq_len(n))

test_that("arguments beyond the 32-bit range are refused before they are read", {
  limit <- "quorvend supports at most 4294967295 (2^32 - 1)"
  x <- huge(2^32)
  dim(x) <- c(65536, 65536)
  expect_error(lazy_crossprod_vec(x, 1, 1, 1), paste("'x' has 4294967296 elements;", limit),
               fixed = TRUE)
  big <- huge(2^32 + 5)
  # The same over-long s, c or y for a dense x and, where Matrix is there,
  # for a sparse one.
  routines <- list(dense = list(lazy_crossprod_vec, matrix(1, 2, 2)))
  if (requireNamespace("Matrix", quietly = TRUE)) {
    routines$sparse <- list(lazy_crossprod_vec_sp, Matrix::Diagonal(2))
  }
  for (routine in routines) {
    for (arg in c("s", "c", "y")) {
      args <- list(x = routine[[2]], s = 1:2, c = 1:2, y = 1:2)
      args[[arg]] <- big
      msg <- sprintf("'%s' has 4294967301 elements; %s", arg, limit)
      expect_error(do.call(routine[[1]], args), msg, fixed = TRUE)
    }
  }
})
