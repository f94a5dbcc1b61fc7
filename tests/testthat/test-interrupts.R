# A long computation stops within about a second of an interrupt (Ctrl-C),
# in a child process that interrupts itself.

skip_on_cran()
skip_if_not_installed("Matrix")
skip_if(.Platform$OS.type != "unix", "the child interrupts itself with a signal")
skip_if(nzchar(Sys.getenv("QUORVEND_VALGRIND")), "too slow under valgrind to interrupt in time")

test_that("products of many vectors and a whole decomposition stop soon after an interrupt", {
  cases <- c(
    product = "op <- lazy_scale(Matrix::rsparsematrix(2e5, 1000, nnz = 4e6), threads = 1)
               v <- matrix(rnorm(1000 * 1024), 1000, 1024)
               work <- function() op %*% v",
    panels = "x <- Matrix::rsparsematrix(4e6, 130, nnz = 4e6)
              work <- function() lazy_prcomp(x, rank. = NULL, threads = 1, method = 'block')",
    covariance = "x <- Matrix::rsparsematrix(4e6, 130, nnz = 4e6)
                  work <- function() lazy_prcomp(x, rank. = NULL, threads = 1)"
  )
  for (name in names(cases)) {
    code <- c(
      "library(quorvend)", "set.seed(1)", cases[[name]],
      "parent <- Sys.getpid()",
      "parallel::mcparallel({ Sys.sleep(1); tools::pskill(parent, tools::SIGINT) })",
      "started <- proc.time()[['elapsed']]",
      "outcome <- tryCatch({ work(); 'finished' }, interrupt = function(e) 'interrupted')",
      "cat(outcome, proc.time()[['elapsed']] - started, '\\n')"
    )
    run <- child_run(code)
    said <- strsplit(utils::tail(run$out, 1), " ")[[1]]
    expect_identical(said[[1]], "interrupted", label = name)
    # the interrupt comes after a second; a generous bound on the rest
    expect_lt(as.double(said[[2]]), 4, label = name)
  }
})
