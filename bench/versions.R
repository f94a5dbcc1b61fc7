# Two installed versions of quorvend side by side: the solves of
# bench/pca.R (block at 1 and 2 threads, without the row copy, Lanczos) and
# the block products of bench/blocks.R (8 vectors and one, both
# directions), each version in a process of its own, the versions taking
# turns round after round; results are checked identical between the
# versions first. Writes bench/results/versions.md, or OUT. The children
# inherit QUORVEND_PORTABLE_KERNELS: set it to "avx2" to compare the
# versions on the same instruction-set path.
#
#   Rscript bench/versions.R LIB_BEFORE LIB_AFTER [rounds [OUT]]
args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 3L && args[[1]] == "--child") {
  # one round of one version: its times (seconds) and results to a file
  suppressPackageStartupMessages({
    library(quorvend, lib.loc = args[[2]])
    library(Matrix)
  })
  source("bench/matrices.R")
  mats <- list(benchmark = counts(1e5, 2000, 1e7, 1), `power law` = power_law(1e5, 2000, 2),
               wide = counts(2000, 1e5, 1e7, 3))
  timed <- function(expr) {
    gc()
    start <- Sys.time()
    value <- force(expr)
    list(value = value, secs = as.numeric(Sys.time() - start, units = "secs"))
  }
  out <- list()
  for (name in names(mats)) {
    x <- mats[[name]]
    cases <- list(
      `block, 2 threads` = function() lazy_prcomp(x, rank. = 10, scale. = TRUE, retx = FALSE, threads = 2),
      `block, 1 thread` = function() lazy_prcomp(x, rank. = 10, scale. = TRUE, retx = FALSE, threads = 1),
      `block, 1 thread, row_copy = FALSE` = function() {
        lazy_prcomp(x, rank. = 10, scale. = TRUE, retx = FALSE, threads = 1, row_copy = FALSE)
      },
      `lanczos, 2 threads` = function() {
        lazy_prcomp(x, rank. = 10, scale. = TRUE, retx = FALSE, threads = 2, method = "lanczos")
      }
    )
    for (case in names(cases)) {
      r <- timed(cases[[case]]())
      out[[paste(name, "PCA", case, sep = " | ")]] <- list(secs = r$secs, value = r$value[c("sdev", "rotation")])
    }
  }
  x <- mats$benchmark
  set.seed(1)
  for (threads in 1:2) {
    op <- lazy_scale(x, TRUE, TRUE, threads = threads)
    for (b in c(1L, 8L)) {
      y <- matrix(rnorm(nrow(x) * b), nrow(x))
      v <- matrix(rnorm(ncol(x) * b), ncol(x))
      at <- function(what) sprintf("benchmark | %s, %d vectors | %d threads", what, b, threads)
      # ten products a timing, after one more
      crossprod(op, y)
      r <- timed(for (i in 1:10) value <- crossprod(op, y))
      out[[at("crossprod(op, Y)")]] <- list(secs = r$secs / 10, value = crossprod(op, y))
      op %*% v
      r <- timed(for (i in 1:10) value <- op %*% v)
      out[[at("op %*% V")]] <- list(secs = r$secs / 10, value = op %*% v)
    }
  }
  saveRDS(out, args[[3]])
  quit(save = "no")
}

stopifnot(length(args) %in% 2:4)
libs <- c(before = args[[1]], after = args[[2]])
n_rounds <- if (length(args) >= 3L) as.integer(args[[3]]) else 3L
out_file <- if (length(args) == 4L) args[[4]] else "bench/results/versions.md"
paths <- Sys.getenv("QUORVEND_PORTABLE_KERNELS")
paths <- if (nzchar(paths)) sprintf("QUORVEND_PORTABLE_KERNELS=%s", paths) else "the fastest path each version has"
version_of <- function(lib) as.character(packageVersion("quorvend", lib.loc = lib))
runs <- list(before = list(), after = list())
for (round in seq_len(n_rounds)) {
  for (which in names(libs)) {
    file <- tempfile(fileext = ".rds")
    status <- system2(file.path(R.home("bin"), "Rscript"), c("bench/versions.R", "--child", libs[[which]], file))
    if (status != 0L) stop(sprintf("the %s version's round %d failed", which, round))
    runs[[which]][[round]] <- readRDS(file)
  }
}
cases <- names(runs$before[[1]])
same <- vapply(cases, function(case) identical(runs$before[[1]][[case]]$value, runs$after[[1]][[case]]$value), NA)
median_secs <- function(which, case) median(vapply(runs[[which]], function(r) r[[case]]$secs, 0))
rows <- vapply(cases, function(case) {
  parts <- strsplit(case, " | ", fixed = TRUE)[[1]]
  b <- median_secs("before", case)
  a <- median_secs("after", case)
  unit <- if (parts[[2]] == "PCA") 1 else 1000
  sprintf("| %s | %s | %s | %.3g | %.3g | %.2f | %s |", parts[[1]], parts[[2]], parts[[3]], b * unit, a * unit, a / b,
          if (same[[case]]) "yes" else "**no**")
}, "")
md <- c("# Two versions side by side", "",
        sprintf(paste("quorvend %s (before) and %s (after), %s; %s; %d rounds, each running both versions in turn in",
                      "processes of their own; the median of the rounds. PCA: top 10 components, centred and scaled,",
                      "seconds a solve; products: milliseconds a product (ten after one more). Identical: the",
                      "two versions' results compared with identical()."),
                version_of(libs[["before"]]), version_of(libs[["after"]]), paths, R.version.string, n_rounds), "",
        "| matrix | what | how | before | after | after / before | identical |",
        "|---|---|---|---:|---:|---:|---|", rows)
writeLines(md, out_file)
cat(md, sep = "\n")
