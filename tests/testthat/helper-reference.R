# Reference computations in plain R. R rounds every `+` and `*` on its own,
# so where the package fixes the order of operations these give the same
# bits as the package.

# Sum with two accumulators: even positions, odd positions, then both.
sum_two <- function(y) {
  even <- 0
  odd <- 0
  n <- length(y)
  k <- 1L
  while (k + 1L <= n) {
    even <- even + y[[k]]
    odd <- odd + y[[k + 1L]]
    k <- k + 2L
  }
  if (k <= n) even <- even + y[[k]]
  even + odd
}

# Element-wise combination of the lazy cross-product.
combine_ref <- function(xty, s, c, y) {
  sy <- sum_two(as.double(y))
  out <- numeric(length(xty))
  for (j in seq_along(xty)) {
    a <- xty[[j]] * s[[j]]
    b <- s[[j]] * c[[j]]
    b <- b * sy
    out[[j]] <- a - b
  }
  matrix(out, ncol = 1L)
}

# t(x) %*% y for a dense x, each column summed in increasing row order.
xty_rows <- function(x, y) {
  vapply(seq_len(ncol(x)), function(j) {
    acc <- 0
    for (i in seq_len(nrow(x))) acc <- acc + x[i, j] * y[[i]]
    acc
  }, numeric(1))
}

# The same for a dgCMatrix: stored entries of each column in storage order.
xty_stored <- function(x, y) {
  vapply(seq_len(ncol(x)), function(j) {
    acc <- 0
    idx <- seq_len(x@p[j + 1L] - x@p[j]) + x@p[j]
    for (k in idx) acc <- acc + y[[x@i[k] + 1L]] * x@x[k]
    acc
  }, numeric(1))
}

# The centred and scaled product formed explicitly, for tolerance checks.
dense_ref <- function(x, s, c, y) {
  x <- as.matrix(x)
  crossprod(sweep(x, 2L, c) %*% diag(s, nrow = length(s)), y)
}

# Bits of a double vector, so that -0 and 0 (and NaN payloads) differ.
bits <- function(v) writeBin(as.double(v), raw())

expect_bits <- function(object, expected) {
  expect_identical(bits(object), bits(expected))
}

# The condition an expression signals, or a failure when it signals none.
condition_of <- function(expr) {
  tryCatch({
    expr
    NULL
  }, error = function(e) e)
}

# The error's message and its first class, exactly.
expect_failure_with <- function(expr, message, class) {
  e <- condition_of(expr)
  expect_s3_class(e, "error")
  expect_identical(conditionMessage(e), message)
  expect_identical(class(e)[[1]], class)
  invisible(e)
}

# A tiny fixed-seed fixture.
fixture <- function(n, p, seed = 1L) {
  set.seed(seed)
  list(x = matrix(rnorm(n * p), n, p), s = runif(p, 0.5, 2), c = rnorm(p), y = rnorm(n))
}

# Evaluates `inputs` (a quoted block that leaves a list `results`) in a fresh
# R process with the given environment variables, and returns the bits of
# every result as one hex string each.
child_hex <- function(inputs, env) {
  code <- paste(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    paste(deparse(inputs), collapse = "\n"),
    "cat(vapply(results, function(r) paste(writeBin(as.double(r), raw()), collapse = ''), ''),",
    "    sep = '\\n')",
    sep = "\n"
  )
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(code, script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                 stdout = TRUE, stderr = FALSE, env = env)
  expect_null(attr(out, "status"))
  out
}

hex_of <- function(results) {
  vapply(results, function(r) paste(bits(r), collapse = ""), "", USE.NAMES = FALSE)
}

# A double matrix whose dim claims a million cells for its six values, as a
# crafted or damaged .rds file can hold one (R itself refuses to make it).
damaged_matrix <- function() {
  text <- rawToChar(serialize(matrix(c(1.5, 2.5, 3.5, 4.5, 6.5, 7.5), 2, 3), NULL, ascii = TRUE))
  unserialize(charToRaw(sub("\n2\n3\n", "\n1000\n1000\n", text, fixed = TRUE)))
}

# Runs the lines of `code` in a fresh R process with this session's
# libraries; gives what it printed (both streams) with its exit status.
child_run <- function(code, env = character()) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")), code), script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                                  stdout = TRUE, stderr = TRUE, env = env))
  list(out = out, status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"))
}

# The rotation of a wide matrix from b = t(A) U and d: the columns of b over
# d made orthonormal in order (each projection twice), and a unit vector
# made orthogonal to the columns before where d is 0 or the column vanishes.
rotation_ref <- function(b, d) {
  v <- b
  candidate <- 0L
  orthogonal_part <- function(w, l) {
    if (l > 1L) {
      prev <- v[, seq_len(l - 1L), drop = FALSE]
      for (pass in 1:2) w <- w - drop(prev %*% crossprod(prev, w))
    }
    w
  }
  for (l in seq_len(ncol(b))) {
    w <- if (d[[l]] > 0) orthogonal_part(b[, l] / d[[l]], l) else numeric(nrow(b))
    while (sqrt(sum(w^2)) < 0.5) {
      candidate <- candidate + 1L
      w <- orthogonal_part(as.double(seq_len(nrow(b)) == candidate), l)
    }
    v[, l] <- w / sqrt(sum(w^2))
  }
  v
}
