# Objects that break Matrix's validity rules are refused by everything but
# the two low-level routines, before any code (ours or Matrix's) reads
# them; an operator whose slots were edited is checked again; the record of
# a check cannot be forged from R.
skip_if_not_installed("Matrix")

# An S4 object with the given slots, bypassing every validity check.
raw_s4 <- function(class, ...) {
  m <- methods::new(class)
  slots <- list(...)
  for (name in names(slots)) methods::slot(m, name, check = FALSE) <- slots[[name]]
  m
}

test_that("objects that break Matrix's rules are refused by name, and the session goes on", {
  cases <- list(
    list(raw_dgc(c(0, 0, 1), c(0, 2, 3), c(1, 2, 3), c(3, 2)),
         "invalid dgCMatrix object: slot 'i' must increase strictly within each column, but column 1 holds 0 after 0"),
    list(raw_dgc(c(2, 0), c(0, 0, 2), c(1, 2), c(3, 2)),
         "invalid dgCMatrix object: slot 'i' must increase strictly within each column, but column 2 holds 0 after 2"),
    list(raw_s4("dgRMatrix", Dim = c(1L, 3L), j = c(2L, 1L), p = c(0L, 2L), x = c(1, 2)),
         "invalid dgRMatrix object: slot 'j' must increase strictly within each row, but row 1 holds 1 after 2"),
    list(raw_s4("dsTMatrix", Dim = c(3L, 3L), i = c(2L, 0L), j = c(0L, 1L), x = c(5, 1), uplo = "U"),
         "invalid dsTMatrix object: uplo = \"U\" but it stores an entry below the diagonal, at row 3, column 1"),
    list(raw_s4("dsCMatrix", Dim = c(2L, 2L), i = 0L, p = c(0L, 1L, 1L), x = 1, uplo = "X"),
         "invalid dsCMatrix object: slot 'uplo' must be \"U\" or \"L\", not \"X\""),
    list(raw_s4("dtCMatrix", Dim = c(2L, 2L), i = 0L, p = c(0L, 1L, 1L), x = 5, uplo = "U", diag = "U"),
         "invalid dtCMatrix object: diag = \"U\" but it stores an entry on the diagonal, at row 1, column 1"),
    list(raw_s4("dtTMatrix", Dim = c(2L, 2L), i = 0L, j = 1L, x = 5, uplo = "L", diag = "N"),
         "invalid dtTMatrix object: uplo = \"L\" but it stores an entry above the diagonal, at row 1, column 2"),
    list(raw_s4("ddiMatrix", Dim = c(2L, 2L), diag = "U", x = c(1, 2)),
         "invalid ddiMatrix object: diag = \"U\" (the identity) but slot 'x' is not empty"),
    list(raw_s4("dgTMatrix", Dim = c(3L, 2L), i = c(0L, 3L), j = c(0L, 1L), x = c(1, 2)),
         "invalid dgTMatrix object: row index 3 in slot 'i' is outside 0..2"),
    list(triplets(c(1, 0), c(1, 2), c(1, 2), 3, 2),
         "invalid simple_triplet_matrix object: element 'i' holds 0 at position 2, outside 1..3"),
    list(triplets(1, 1, 1, 2^31, 2),
         "invalid simple_triplet_matrix: 'nrow' must be a count in 0..2147483647, not 2147483648"),
    # Matrix's own validity, before Matrix's conversion reads the object
    list(raw_s4("dsyMatrix", Dim = c(50L, 50L), x = numeric(0)),
         "'x' slot does not have length prod(Dim)")
  )
  good <- Matrix::rsparsematrix(5, 3, density = 0.5)
  for (case in cases) {
    x <- case[[1]]
    for (call in list(quote(lazy_scale(x)), quote(lazy_crossprod(x, seq_len(nrow(x)))),
                      quote(lazy_prcomp(x, rank. = 1)))) {
      e <- condition_of(eval(call))
      expect_s3_class(e, "error")
      expect_match(conditionMessage(e), case[[2]], fixed = TRUE, label = deparse(call))
    }
    expect_equal(crossprod(lazy_scale(good), 1:5), crossprod(scale(as.matrix(good)), 1:5),
                 ignore_attr = TRUE)
  }
})

test_that("the low-level sparse routine keeps its own rules for such objects", {
  # repeated rows stay two entries; entries outside the triangle are dropped
  dup <- raw_dgc(c(0, 0, 1), c(0, 2, 3), c(1, 2, 3), c(3, 2))
  expect_identical(lazy_crossprod_vec_sp(dup, c(1, 1), c(0, 0), c(1, 10, 100)), matrix(c(3, 30), 2, 1))
  low <- raw_s4("dsTMatrix", Dim = c(3L, 3L), i = c(2L, 0L), j = c(0L, 1L), x = c(5, 1), uplo = "U")
  expect_identical(lazy_crossprod_vec_sp(low, rep(1, 3), rep(0, 3), c(1, 10, 100)),
                   matrix(c(10, 1, 0), 3, 1))
})

test_that("an operator whose slots were edited is checked again, and the original still works", {
  set.seed(4)
  x <- Matrix::rsparsematrix(60, 8, density = 0.3)
  op <- lazy_scale(x)
  y <- rnorm(60)
  want <- crossprod(scale(as.matrix(x)), y)
  edits <- list(
    list(function(o) { o@x@i[1] <- 1000L; o }, "row index 1000 in slot 'i' is outside 0..59"),
    list(function(o) { o@x@i[2] <- o@x@i[1]; o }, "slot 'i' must increase strictly"),
    list(function(o) { o@x@p[3] <- 1000L; o }, "invalid dgCMatrix object: slot 'p'"),
    list(function(o) { o@x@x <- o@x@x[-1]; o }, "slot 'x' has"),
    list(function(o) { o@center <- o@center[-1]; o }, "the operator's @center must be a double vector of 8 elements"),
    list(function(o) { o@scale <- c(o@scale, 1); o }, "the operator's @scale must be a double vector of 8 elements"),
    list(function(o) { o@x <- as.matrix(o@x)[, 1:3]; o }, "the operator's @scale must be a double vector of 3"),
    list(function(o) { o@x <- "x"; o }, "the matrix of a lazy_scale object must be a double matrix or a dgCMatrix")
  )
  for (edit in edits) {
    bad <- edit[[1]](op)
    expect_error(crossprod(bad, y), edit[[2]], fixed = TRUE)
    expect_error(bad %*% rep(1, 8))
    expect_error(as.matrix(bad))
    expect_equal(crossprod(op, y), want, ignore_attr = TRUE)
  }
  # an absurd thread count is capped, not handed to the runtime
  big <- op
  big@threads <- .Machine$integer.max
  expect_identical(crossprod(big, y), crossprod(op, y))
})

test_that("the record of a check cannot be forged, and a saved operator holds its matrix once", {
  set.seed(5)
  x <- Matrix::rsparsematrix(2000, 20, density = 0.1)
  op <- lazy_scale(x)
  y <- rnorm(2000)
  out <- crossprod(op, y)
  bad <- op
  bad@x@i[1] <- 5000L
  # 0.3.0's record, an environment listing the checked vectors, written by hand
  forged <- new.env()
  assign(".checked", list(bad@x@Dim, bad@x@i, bad@x@p, bad@x@x, TRUE), envir = forged)
  for (record in list(forged, op@cache, NULL, "anything")) {
    bad@cache <- record
    expect_error(crossprod(bad, y), "row index 5000 in slot 'i' is outside 0..1999", fixed = TRUE)
  }
  # a record that is not the operator's own only costs a check
  other <- op
  other@cache <- lazy_scale(Matrix::rsparsematrix(2000, 20, density = 0.1))@cache
  expect_identical(crossprod(other, y), out)
  expect_lt(length(serialize(op, NULL)), 1.02 * length(serialize(x, NULL)))
  back <- unserialize(serialize(op, NULL))
  expect_identical(crossprod(back, y), out)
})

test_that("a dense matrix whose dim claims more cells than it holds is an error, never a crash", {
  # in a child process: a read out of range would end it
  code <- c(
    "library(quorvend)",
    sprintf("damaged_matrix <- %s", paste(deparse(damaged_matrix), collapse = "\n")),
    "x <- damaged_matrix()",
    "op <- lazy_scale(matrix(1:6 + 0.5, 2, 3))",
    "op@x <- x",
    "wide <- lazy_scale(matrix(rnorm(3000), 3, 1000))",
    "calls <- list(function() lazy_scale(x), function() lazy_prcomp(x, 2),",
    "              function() lazy_crossprod_vec(x, rep(1, 1000), rep(0, 1000), rep(1, 1000)),",
    "              function() op %*% rnorm(1000), function() wide %*% x)",
    "for (f in calls) cat(tryCatch({f(); 'no error'}, error = conditionMessage), '\\n')"
  )
  run <- child_run(code)
  expect_identical(run$status, 0L)
  expect_length(grep("(dim|damaged).*(length|dim)", run$out), 5L)
})
