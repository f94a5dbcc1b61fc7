# The cost of a block of b vectors against one single-vector pass, in both
# directions, at 1 and 2 threads, checked bit for bit against the single
# products first. Writes bench/results/blocks.md.
#
#   Rscript bench/blocks.R [--quick]
suppressPackageStartupMessages({
  library(quorvend)
  library(Matrix)
})
quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)
here <- if (file.exists("bench/blocks.R")) "bench" else "."
dir.create(file.path(here, "results"), showWarnings = FALSE)
f <- if (quick) 0.1 else 1
source(file.path(here, "matrices.R"))
source(file.path(here, "timing.R"))
mats <- list(`1e5 x 2000` = counts(1e5 * f, 2000, 1e7 * f, 1), `1e6 x 1000` = counts(1e6 * f, 1000, 1e7 * f, 2),
             `power law 1e5 x 2000` = power_law(1e5 * f, 2000, 3))
md <- c("# Block products against single ones", "",
        sprintf("%s; median of 7 calls after one more; ratio = time of one block of b vectors / time of one single-vector pass in the same direction, same thread count.",
                R.version.string), "",
        "| matrix | threads | direction | single (ms) | b = 8 | b = 16 | b = 32 |", "|---|---:|---|---:|---:|---:|---:|")
for (name in names(mats)) {
  x <- mats[[name]]
  n <- nrow(x)
  p <- ncol(x)
  for (threads in 1:2) {
    op <- lazy_scale(x, TRUE, TRUE, threads = threads)
    for (dir in c("crossprod(op, Y)", "op %*% V")) {
      run <- function(b) {
        set.seed(b)
        m <- if (dir == "op %*% V") matrix(rnorm(p * b), p, b) else matrix(rnorm(n * b), n, b)
        prod <- if (dir == "op %*% V") function(v) op %*% v else function(y) crossprod(op, y)
        if (b > 1) stopifnot(identical(prod(m)[, b], prod(m[, b, drop = FALSE])[, 1]))
        ms(function() prod(m), times = 7L)
      }
      single <- run(1)
      ratios <- vapply(c(8, 16, 32), function(b) run(b) / single, 0)
      md <- c(md, sprintf("| %s | %d | `%s` | %.1f | %.1f | %.1f | %.1f |", name, threads, dir, single,
                          ratios[[1]], ratios[[2]], ratios[[3]]))
    }
  }
}
writeLines(md, file.path(here, "results", "blocks.md"))
cat(md, sep = "\n")
