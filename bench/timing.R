# Shared by the benchmark scripts: the median time of f() in milliseconds,
# after one warm-up call, timed to the microsecond.
ms <- function(f, times = 15L) {
  f()
  median(vapply(seq_len(times), function(i) {
    start <- Sys.time()
    f()
    as.numeric(Sys.time() - start, units = "secs")
  }, 0)) * 1000
}

# lazy_prcomp(x, 10, scale. = TRUE, threads = 2, method = "block") of the matrix saved in
# `data`, in a process of its own, with QUORVEND_PORTABLE_KERNELS set to
# `path` ("" for the fastest path there is) and quorvend from `lib` (NULL:
# the library R finds): list(secs, pc).
whole_solve <- function(data, path = "", lib = NULL) {
  out <- tempfile(fileext = ".rds")
  load <- if (is.null(lib)) "" else sprintf('library(quorvend, lib.loc = "%s")\n', lib)
  code <- sprintf('%sx <- readRDS("%s")
    t0 <- proc.time()[["elapsed"]]
    pc <- quorvend::lazy_prcomp(x, 10, scale. = TRUE, threads = 2, method = "block")
    saveRDS(list(secs = proc.time()[["elapsed"]] - t0, pc = pc[c("sdev", "rotation", "x")]), "%s")', load, data, out)
  system2("env", c(sprintf("QUORVEND_PORTABLE_KERNELS=%s", path), "Rscript", "-e", shQuote(code)))
  readRDS(out)
}
