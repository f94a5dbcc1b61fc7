# Shapes too large for the test suite: each case runs in a child R process,
# which reports its peak resident memory. `make test` runs this after the
# check, against the checked package.
#
#   Rscript tools/large-shapes.R [library where quorvend is installed]
#
# - A (2^31 - 1) x 3 "dgCMatrix" with a few entries through lazy_scale(),
#   in both directions (a vector of 2^31 - 1 doubles takes 16 GiB: each
#   direction has a process of its own).
# - Conversions that must take memory in proportion to the stored entries
#   plus rows and columns: a 1 x 2e8 "dgRMatrix" with one entry (its
#   "dgCMatrix" needs 2e8 + 1 column offsets, 0.75 GiB, built once in
#   compiled code and once in R) and a 5e8 x 2
#   "dgTMatrix" with two entries out of order (nothing grows with its rows).
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) normalizePath(args[[1]]) else NULL

run_case <- function(name, code, limit_gib) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    if (!is.null(lib)) sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "suppressMessages({library(quorvend); library(Matrix)})",
    "peak <- function() as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1',",
    "  grep('^VmHWM', readLines('/proc/self/status'), value = TRUE))) / 2^20",
    "base <- peak()",
    code,
    "cat(sprintf('peak %.2f GiB above a start of %.2f GiB\\n', peak() - base, base))"
  ), script)
  started <- Sys.time()
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                                  stdout = TRUE, stderr = TRUE, env = "OMP_THREAD_LIMIT=2"))
  took <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  status <- attr(out, "status")
  used <- suppressWarnings(as.numeric(sub("^peak ([0-9.]+) GiB.*", "\\1", grep("^peak", out, value = TRUE))))
  ok <- is.null(status) && !any(grepl("^FAIL", out)) && length(used) == 1L && used <= limit_gib
  cat(sprintf("%-4s %s (%.0f s)\n", if (ok) "ok" else "FAIL", name, took))
  if (!ok) cat(paste0("     ", out), sep = "\n")
  cat(sprintf("     %s; allowed %.2f GiB\n", if (length(used)) sprintf("peak %.2f GiB", used) else "no peak",
              limit_gib))
  ok
}

check <- "check <- function(ok, what) if (!isTRUE(ok)) cat('FAIL', what, '\\n')"
tall <- c(
  check,
  "n <- .Machine$integer.max",
  "x <- new('dgCMatrix', Dim = c(n, 3L), i = c(0L, n - 1L, 4L), p = 0:3, x = c(3, -2, 4))",
  "op <- lazy_scale(x)",
  "check(isTRUE(all.equal(op@center, c(3, -2, 4) / n)), 'centre')"
)
cases <- list(
  list("(2^31 - 1) x 3 dgCMatrix: crossprod(op, y)", c(
    tall,
    "y <- numeric(n)",
    "y[c(1, 5, n)] <- c(1, 2, 3)",
    "got <- crossprod(op, y)",
    "want <- (c(3 * 1, -2 * 3, 4 * 2) - op@center * 6) / op@scale",
    "check(isTRUE(all.equal(drop(got), want, tolerance = 1e-12)), 'crossprod')"
  ), 17),
  list("(2^31 - 1) x 3 dgCMatrix: op %*% v", c(
    tall,
    "v <- c(1, 10, 100)",
    "got <- op %*% v",
    "w <- v / op@scale",
    "shift <- sum(op@center * w)",
    "check(isTRUE(all.equal(got[c(1, 2, 5, n), 1], c(3 * w[1], 0, 4 * w[3], -2 * w[2]) - shift)), 'product')"
  ), 17),
  list("1 x 2e8 dgRMatrix with one entry, converted", c(
    check,
    "x <- new('dgRMatrix', Dim = c(1L, 200000000L), j = 123456L, p = c(0L, 1L), x = 2)",
    "held <- lazy_scale(x, center = FALSE, scale = FALSE)@x",
    "check(identical(held@i, 0L) && held@p[123458] == 1L, 'conversion')"
  ), 1.8),
  list("5e8 x 2 dgTMatrix with two entries out of order, converted", c(
    check,
    "x <- new('dgTMatrix', Dim = c(500000000L, 2L), i = c(499999999L, 3L), j = c(0L, 0L), x = c(1, 2))",
    "op <- lazy_scale(x, center = FALSE, scale = FALSE)",
    "check(identical(op@x@i, c(3L, 499999999L)), 'conversion')"
  ), 0.5)
)
ok <- vapply(cases, function(case) run_case(case[[1]], case[[2]], case[[3]]), logical(1))
cat(sprintf("large shapes: %d passed, %d failed\n", sum(ok), sum(!ok)))
quit(status = if (all(ok)) 0L else 1L)
