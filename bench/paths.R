# What each hand-written instruction-set path gains on a whole solve over
# the next simpler one: lazy_prcomp(x, 10, scale. = TRUE, threads = 2) of a
# 1e5 x 2000 single-cell-like matrix (log-normalised counts, column
# densities from 0.1% to 95%, about 2.8e7 stored entries), with each path
# in turn (QUORVEND_PORTABLE_KERNELS: "avx2" for AVX2, the one hand-written
# path left, "1" for the portable code), one process per run, in rounds;
# results checked identical first. Writes bench/results/paths.md (whose
# table, now, is of the run that still had AVX-512 paths).
#
#   Rscript bench/paths.R [rounds]
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args)) as.integer(args[[1]]) else 3L
here <- if (file.exists("bench/paths.R")) "bench" else "."
source(file.path(here, "matrices.R"))
source(file.path(here, "timing.R"))
n <- 1e5
p <- 2000
x <- single_cell_like(n, p, 11)
data <- tempfile(fileext = ".rds")
saveRDS(x, data)
paths <- c(AVX2 = "avx2", portable = "1")
secs <- matrix(NA, rounds, length(paths), dimnames = list(NULL, names(paths)))
first <- NULL
for (r in seq_len(rounds)) {
  for (name in names(paths)) {
    res <- whole_solve(data, paths[[name]])
    if (is.null(first)) first <- res$pc
    stopifnot(identical(res$pc, first))
    secs[r, name] <- res$secs
  }
}
med <- apply(secs, 2, stats::median)
md <- c("# Instruction-set paths on a whole solve", "",
        sprintf(paste("`lazy_prcomp(x, 10, scale. = TRUE, threads = 2, method = \"block\")`, x %g x %d, %.3g stored entries",
                      "(single-cell-like; bench/paths.R), one process per run, %d rounds, each path in turn;",
                      "results identical across the paths."), n, p, length(x@x), rounds), "",
        "| path | seconds, by round | median | gain over the next simpler path |", "|---|---|---:|---:|",
        vapply(seq_along(paths), function(i) {
          gain <- if (i < length(paths)) sprintf("%.0f%%", 100 * (med[[i + 1]] / med[[i]] - 1)) else ""
          sprintf("| %s | %s | %.2f | %s |", names(paths)[[i]], paste(sprintf("%.2f", secs[, i]), collapse = ", "),
                  med[[i]], gain)
        }, ""))
writeLines(md, file.path(here, "results", "paths.md"))
cat(md, sep = "\n")
