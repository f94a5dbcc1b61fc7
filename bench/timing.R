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
