# Bit-identity of results across versions: PCA (block solver tall and wide,
# solved whole, Lanczos, and the covariance path where a version has it) and products on three of the benchmark matrices,
# at 1 and 2 threads. `Rscript tools/bits.R save FILE` stores the installed
# version's results; `Rscript tools/bits.R compare FILE` says, case by
# case, whether the installed version gives the same bits.
args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) == 2, args[[1]] %in% c("save", "compare"))
suppressPackageStartupMessages(library(quorvend))
source(if (file.exists("bench/matrices.R")) "bench/matrices.R" else "../bench/matrices.R")
set.seed(7)
single_cell <- local({
  x <- counts(30000, 500, 6e5, 3)
  x@x <- log1p(x@x * exp(rnorm(length(x@x))))
  x
})
mats <- list(counts = counts(20000, 600, 4e5, 1), power_law = power_law(20000, 800, 2), single_cell = single_cell,
             wide = counts(300, 5000, 1.5e5, 4))
out <- list()
for (name in names(mats)) {
  x <- mats[[name]]
  y <- matrix(rnorm(nrow(x) * 5), nrow(x))
  v <- matrix(rnorm(ncol(x) * 5), ncol(x))
  for (threads in 1:2) {
    at <- function(case) sprintf("%s/%s/%d threads", name, case, threads)
    op <- lazy_scale(x, scale = TRUE, threads = threads)
    out[[at("crossprod")]] <- crossprod(op, y)
    out[[at("product")]] <- op %*% v
    out[[at("block")]] <- lazy_prcomp(x, rank. = 10, scale. = TRUE, threads = threads,
                                      method = "block")[c("sdev", "rotation", "x")]
    out[[at("whole")]] <- lazy_prcomp(x[, 1:40], rank. = 5, scale. = TRUE, threads = threads,
                                      method = "block")[c("sdev", "rotation")]
    if ("gram" %in% eval(formals(lazy_prcomp)$method) && nrow(x) >= ncol(x)) {
      out[[at("gram")]] <- lazy_prcomp(x, rank. = 10, scale. = TRUE, threads = threads,
                                       method = "gram")[c("sdev", "rotation", "x")]
    }
    out[[at("lanczos")]] <- lazy_prcomp(x, rank. = 5, scale. = TRUE, threads = threads,
                                        method = "lanczos")[c("sdev", "rotation")]
  }
}
if (args[[1]] == "save") {
  saveRDS(out, args[[2]])
} else {
  ref <- readRDS(args[[2]])
  same <- vapply(names(ref), function(case) identical(ref[[case]], out[[case]]), FALSE)
  diff <- vapply(names(ref), function(case) {
    a <- unlist(ref[[case]]); b <- unlist(out[[case]])
    if (length(a) != length(b)) NA else max(abs(abs(a) - abs(b)))
  }, 0)
  print(data.frame(case = names(ref), identical = same, max_abs_diff = diff), row.names = FALSE)
  cat(sprintf("%d of %d cases identical\n", sum(same), length(same)))
}
