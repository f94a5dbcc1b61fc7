# A compact sequence describes 2^32 and more elements without allocating
# them: the refusal has to come before any element is read or coerced.
huge <- function(n) as.double(seq_len(n))

test_that("arguments beyond the 32-bit range are refused before they are read", {
  limit <- "quorvend supports at most 4294967295 (2^32 - 1)"
  x <- huge(2^32)
  dim(x) <- c(65536, 65536)
  expect_error(lazy_crossprod_vec(x, 1, 1, 1), paste("'x' has 4294967296 elements;", limit),
               fixed = TRUE)
  m <- matrix(1, 2, 2)
  big <- huge(2^32 + 5)
  for (arg in c("s", "c", "y")) {
    args <- list(x = m, s = 1:2, c = 1:2, y = 1:2)
    args[[arg]] <- big
    msg <- sprintf("'%s' has 4294967301 elements; %s", arg, limit)
    expect_error(do.call(lazy_crossprod_vec, args), msg, fixed = TRUE)
    skip_if_not_installed("Matrix")
    args$x <- Matrix::Diagonal(2)
    expect_error(do.call(lazy_crossprod_vec_sp, args), msg, fixed = TRUE)
  }
})
