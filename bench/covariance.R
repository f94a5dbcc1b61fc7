# The covariance path against the block solver and RSpectra's built-in
# centring, and on two local workers of each engine, at rank 50 on
# single-cell-like matrices (cell_types(): 20 cell
# types above a noise bulk, 2,000 genes, 12% stored), centred and scaled.
# Each method runs in a process of its own (its peak memory is that
# process's), the methods take turns round by round, and every result is
# checked against RSpectra's before any time is written. Writes
# bench/results/covariance.md.
#
#   Rscript bench/covariance.R [rows ...] [--rounds N] [--methods "a;b;..."] [--out FILE]
here <- if (file.exists("bench/covariance.R")) "bench" else "."
source(file.path(here, "matrices.R"))
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  at <- match(name, args)
  if (is.na(at)) default else args[[at + 1L]]
}
n_rounds <- as.integer(opt("--rounds", "3"))
# the sizes: numbers that are not a flag's value
flag_values <- match(c("--rounds", "--methods", "--out"), args) + 1L
sizes <- as.numeric(args[setdiff(grep("^[0-9.e+]+$", args), flag_values)])
if (!length(sizes)) sizes <- c(1e5, 2e5)
k <- 50L

methods <- list(
  `auto, 1 thread` = "quorvend::lazy_prcomp(x, %d, scale. = TRUE, threads = 1)",
  `auto, 2 threads` = "quorvend::lazy_prcomp(x, %d, scale. = TRUE, threads = 2)",
  `block, 1 thread` = "quorvend::lazy_prcomp(x, %d, scale. = TRUE, threads = 1, method = 'block')",
  `block, 2 threads` = "quorvend::lazy_prcomp(x, %d, scale. = TRUE, threads = 2, method = 'block')",
  # the blocks sent to the workers before the clock starts (the part
  # before "||"); each worker one thread
  `2 PSOCK workers` = paste("cl <- quorvend::quorvend_cluster(2); rb <- quorvend::row_blocks(cl, x)",
                            "|| quorvend::lazy_prcomp(rb, %d, scale. = TRUE, threads = 1)"),
  `2 mirai daemons` = paste("cl <- quorvend::quorvend_daemons(2); rb <- quorvend::row_blocks(cl, x)",
                            "|| quorvend::lazy_prcomp(rb, %d, scale. = TRUE, threads = 1)"),
  `RSpectra svds()` = paste("{m <- Matrix::colMeans(x); sd <- sqrt((Matrix::colSums(x^2) - nrow(x) * m^2) / (nrow(x) - 1));",
                            "r <- RSpectra::svds(x, %d, nu = 0, opts = list(center = m, scale = sd));",
                            "list(sdev = r$d / sqrt(nrow(x) - 1), passes = NA, method = 'svds')}")
)
chosen <- opt("--methods", NULL)
if (!is.null(chosen)) methods <- methods[strsplit(chosen, ";", fixed = TRUE)[[1]]]

# One run in its own process under /usr/bin/time: list(secs, peak_mb, sdev, passes, method).
run_one <- function(data, expr) {
  out <- tempfile(fileext = ".rds")
  parts <- strsplit(expr, "||", fixed = TRUE)[[1]]
  setup <- if (length(parts) == 2L) parts[[1]] else "NULL"
  code <- sprintf('x <- readRDS("%s"); %s; invisible(gc())
    t0 <- proc.time()[["elapsed"]]
    pc <- %s
    secs <- proc.time()[["elapsed"]] - t0
    saveRDS(list(secs = secs, sdev = pc$sdev, passes = pc$passes, method = pc$method), "%s")',
    data, setup, sprintf(parts[[length(parts)]], k), out)
  log <- tempfile()
  status <- system2("/usr/bin/time", c("-v", "Rscript", "-e", shQuote(code)), stdout = FALSE, stderr = log)
  if (status != 0) stop(paste(readLines(log), collapse = "\n"))
  peak <- as.numeric(sub(".*: ", "", grep("Maximum resident", readLines(log), value = TRUE)))
  c(readRDS(out), peak_mb = peak / 1024)
}

lines <- c("# The covariance path at rank 50", "",
           sprintf("%s; R %s; %s. `cell_types(n)` (bench/matrices.R), rank %d, centred and scaled. Seconds of the solve in a process of its own (the median of %d rounds, each running every method once in turn), its ratio to RSpectra's built-in centring, the process's peak memory, and the passes over x. Every result's sdev equals RSpectra's to 1e-8 (checked before anything is written).",
                   format(Sys.time(), "%Y-%m-%d"), getRversion(), "2-core machine", k, n_rounds), "")
for (n in sizes) {
  data <- file.path(tempdir(), sprintf("cells_%g.rds", n))
  if (!file.exists(data)) {
    x <- cell_types(n)
    saveRDS(x, data, compress = FALSE)
    stored <- length(x@x)
    rm(x)
    invisible(gc())
  } else {
    stored <- length(readRDS(data)@x)
  }
  runs <- setNames(vector("list", length(methods)), names(methods))
  for (r in seq_len(n_rounds)) {
    for (m in names(methods)) {
      runs[[m]][[r]] <- run_one(data, methods[[m]])
      cat(sprintf("%g rows, round %d, %s: %.2f s, %.0f MB\n", n, r, m, runs[[m]][[r]]$secs, runs[[m]][[r]]$peak_mb))
    }
  }
  ref <- if (!is.null(runs[["RSpectra svds()"]])) runs[["RSpectra svds()"]][[1]]$sdev else runs[[1]][[1]]$sdev
  for (m in names(runs)) for (one in runs[[m]]) stopifnot(isTRUE(all.equal(one$sdev, ref, tolerance = 1e-8)))
  secs <- vapply(runs, function(x) stats::median(vapply(x, `[[`, 0, "secs")), 0)
  peak <- vapply(runs, function(x) max(vapply(x, `[[`, 0, "peak_mb")), 0)
  base <- if ("RSpectra svds()" %in% names(secs)) secs[["RSpectra svds()"]] else NA
  lines <- c(lines, sprintf("## %g x 2000, %.3g stored", n, stored), "",
             "| method | solver | seconds | ratio to RSpectra | peak MB | passes |", "|---|---|---:|---:|---:|---:|",
             sprintf("| %s | %s | %.2f | %.2f | %.0f | %s |", names(secs),
                     vapply(runs, function(x) as.character(x[[1]]$method), ""), secs, secs / base, peak,
                     vapply(runs, function(x) as.character(x[[1]]$passes), "")), "")
}
out_dir <- file.path(here, "results")
writeLines(lines, file.path(out_dir, opt("--out", "covariance.md")))
cat(lines, sep = "\n")
