# Single-cell scale: a synthetic 10x file (genes x cells, counts with a
# single-cell-like spread of gene means), then rank-50 PCA of the cells on
# the 2,000 most variable genes and on all genes, each method in its own
# process with its peak memory: lazy_prcomp() (the file read once, then
# solved), BiocSingular::runPCA() with IrlbaParam(deferred = TRUE), and
# RSpectra's svds() on the DelayedMatrix with deferred centring (as
# HDF5Array's own vignette runs it). The components are compared with
# lazy_prcomp()'s first. Writes bench/results/tenx_<cells>_<genes>.md.
#
#   Rscript bench/tenx.R [cells] [genes] [seconds allowed per run] [methods] [gene sets]
#
# methods: a comma-separated subset of quorvend,stream,irlba,svds (default
# quorvend,irlba,svds; stream: lazy_prcomp() of the DelayedMatrix itself,
# read a band at a time where the covariance path takes it);
# gene sets: of hvg,all (default both).
# QUORVEND_BENCH_DIR says where the file goes (default tempdir()).
args <- commandArgs(trailingOnly = TRUE)
cells <- if (length(args) >= 1) as.numeric(args[[1]]) else 1e5
genes <- if (length(args) >= 2) as.numeric(args[[2]]) else 2e4
allowed <- if (length(args) >= 3) as.numeric(args[[3]]) else 3600
methods <- if (length(args) >= 4) strsplit(args[[4]], ",")[[1]] else c("quorvend", "irlba", "svds")
gene_sets <- if (length(args) >= 5) strsplit(args[[5]], ",")[[1]] else c("hvg", "all")
here <- if (file.exists("bench/tenx.R")) "bench" else "."
work <- Sys.getenv("QUORVEND_BENCH_DIR", tempdir())
file <- file.path(work, sprintf("tenx_%g_%g.h5", cells, genes))
k <- 50
hvg <- 2000

# Counts: gene means log-normal (most genes rare, a few abundant), each
# cell's depth log-normal. Which genes a cell expresses is drawn for one
# chunk of cells, gene by gene (how many cells, then which); every chunk
# takes that pattern with depths and Poisson counts (at least 1) of its
# own, which keeps the writing of a billion counts to minutes. Written by
# chunks of cells in the 10x layout, never all in memory.
write_counts <- function(file, cells, genes, chunk = 50000) {
  set.seed(1)
  mu <- exp(rnorm(genes, -2.8, 1.5))
  n <- min(chunk, cells)
  expressed <- stats::rbinom(genes, n, 1 - exp(-mu))
  pattern <- Matrix::sparseMatrix(i = rep.int(seq_len(genes), expressed),
                                  j = unlist(lapply(seq_len(genes), function(g) sample.int(n, expressed[[g]]))),
                                  x = 1, dims = c(genes, n))
  gene_mean <- mu[pattern@i + 1L]
  cell_of <- rep.int(seq_len(n), diff(pattern@p))
  rhdf5::h5createFile(file)
  rhdf5::h5createGroup(file, "mm10")
  for (d in c("data", "indices")) {
    rhdf5::h5createDataset(file, paste0("mm10/", d), dims = 0, maxdims = rhdf5::H5Sunlimited(),
                           storage.mode = "integer", chunk = 2^20, level = 1)
  }
  indptr <- numeric(cells + 1)
  stored <- 0
  for (first in seq(1, cells, by = chunk)) {
    m <- min(chunk, cells - first + 1)
    last <- pattern@p[[m + 1L]]
    lambda <- gene_mean[seq_len(last)] * exp(rnorm(m, 0, 0.5))[cell_of[seq_len(last)]]
    count <- pmax(1L, stats::rpois(last, lambda))
    for (d in c("data", "indices")) {
      rhdf5::h5set_extent(file, paste0("mm10/", d), stored + last)
      rhdf5::h5write(if (d == "data") count else pattern@i[seq_len(last)], file, paste0("mm10/", d),
                     start = stored + 1, count = last)
    }
    indptr[first + seq_len(m)] <- stored + pattern@p[seq_len(m) + 1L]
    stored <- stored + last
    rm(lambda, count)
    cat(sprintf("  cells %g of %g, %.0f stored counts\n", first + m - 1, cells, stored))
  }
  rhdf5::h5write(indptr, file, "mm10/indptr")
  rhdf5::h5write(c(as.integer(genes), as.integer(cells)), file, "mm10/shape")
  rhdf5::h5write(sprintf("c%d", seq_len(cells)), file, "mm10/barcodes")
  rhdf5::h5write(sprintf("g%d", seq_len(genes)), file, "mm10/genes")
  # the most variable genes, as a pipeline would choose them beforehand
  saveRDS(order(mu, decreasing = TRUE)[seq_len(min(hvg, genes))], sub("\\.h5$", "_hvg.rds", file))
  stored
}

# One method in a process of its own: its times, its first components and
# the peak resident memory that GNU time reports. "baseline" loads the
# packages and opens the file, and nothing more.
run_method <- function(method, genes_used) {
  out <- tempfile(fileext = ".rds")
  code <- sprintf('
    suppressPackageStartupMessages({library(quorvend); library(HDF5Array)})
    x <- t(TENxMatrix("%s", "mm10"))
    if ("%s" == "hvg") x <- x[, readRDS("%s")]
    started <- proc.time()[["elapsed"]]
    method <- "%s"
    k <- %d
    res <- list(read = NA)
    if (method == "quorvend") {
      op <- lazy_scale(x, scale = FALSE)
      res$read <- proc.time()[["elapsed"]] - started
      pc <- lazy_prcomp(op, rank. = k, retx = FALSE)
      res$sdev <- pc$sdev
      res$basis <- if (pc$method == "block") max(160, 4 * k + 2 * 16) else 0
    } else if (method == "stream") {
      # never held: read once for the covariance, once for the check
      pc <- lazy_prcomp(x, rank. = k, retx = FALSE)
      res$sdev <- pc$sdev
      res$basis <- 0
    } else if (method == "irlba") {
      pc <- BiocSingular::runPCA(x, rank = k, center = TRUE, scale = FALSE, get.pcs = FALSE,
                                 BSPARAM = BiocSingular::IrlbaParam(deferred = TRUE))
      res$sdev <- pc$sdev
    } else if (method == "svds") {
      centre <- DelayedArray::colMeans(x)
      f <- function(v, args) drop(x %%*%% v) - sum(centre * v)
      g <- function(u, args) drop(crossprod(x, u)) - centre * sum(u)
      s <- RSpectra::svds(f, k = k, nu = 0, nv = 0, Atrans = g, dim = dim(x))
      res$sdev <- s$d / sqrt(nrow(x) - 1)
    }
    res$secs <- proc.time()[["elapsed"]] - started
    saveRDS(res, "%s")', file, genes_used, sub("\\.h5$", "_hvg.rds", file), method, k, out)
  script <- tempfile(fileext = ".R")
  writeLines(code, script)
  log <- tempfile()
  status <- system2("timeout", c(allowed, "/usr/bin/time", "-v", "Rscript", script), stdout = log, stderr = log)
  lines <- readLines(log)
  peak <- as.numeric(sub(".*: ", "", grep("Maximum resident set size", lines, value = TRUE)))
  res <- if (status == 0 && file.exists(out)) readRDS(out) else list(sdev = NA, read = NA, secs = NA)
  if (status != 0) cat(utils::tail(lines, 5), sep = "\n")
  res$peak_gb <- if (length(peak)) peak / 2^20 else NA
  res$status <- status
  res
}

stopifnot(file.exists("/usr/bin/time"))
if (!file.exists(file)) {
  started <- proc.time()[["elapsed"]]
  entries <- write_counts(file, cells, genes)
  cat(sprintf("wrote %s: %g cells x %g genes, %.0f stored counts, %.0f s\n", file, cells, genes, entries,
              proc.time()[["elapsed"]] - started))
}
indptr <- rhdf5::h5read(file, "mm10/indptr")
entries <- indptr[[length(indptr)]]
hvg_genes <- readRDS(sub("\\.h5$", "_hvg.rds", file))
rows <- list()
for (genes_used in gene_sets) {
  base <- run_method("baseline", genes_used)
  results <- lapply(stats::setNames(methods, methods), run_method, genes_used = genes_used)
  ref <- results[[1]]$sdev
  p <- if (genes_used == "hvg") length(hvg_genes) else genes
  for (m in names(results)) {
    r <- results[[m]]
    agree <- if (anyNA(r$sdev) || anyNA(ref)) NA else max(abs(r$sdev[1:10] - ref[1:10]) / ref[1:10])
    # the memory target: peak less the session's baseline and the solver's
    # dense bases (two of (rows + cols) x basis doubles), per stored count
    bases <- if (m == "quorvend" && !is.null(r$basis)) 2 * (cells + p) * r$basis * 8 / 2^30 else NA
    stored <- if (genes_used == "all") entries else NA
    rows[[length(rows) + 1]] <- data.frame(
      genes = genes_used, method = m, read_s = r$read, total_s = r$secs, peak_gb = r$peak_gb,
      bytes_per_count = (r$peak_gb - base$peak_gb - bases) * 2^30 / stored, sdev_rel_diff = agree,
      finished = r$status == 0)
    print(rows[[length(rows)]])
  }
}
table <- do.call(rbind, rows)
md <- c(sprintf("# A 10x file of %g cells x %g genes (%.3g stored counts): rank %d, centred", cells, genes,
                entries, k), "",
        sprintf(paste("Each method in its own process (one run), at most %g s; peak = maximum resident memory;",
                      "bytes per count = (peak - baseline - the solver's dense bases) / stored counts."), allowed), "",
        "| genes | method | read (s) | total (s) | peak (GB) | bytes per count | sdev vs the first (1-10) | finished |",
        "|---|---|---:|---:|---:|---:|---:|---|",
        sprintf("| %s | %s | %.1f | %.1f | %.2f | %.2f | %.1e | %s |", table$genes, table$method, table$read_s,
                table$total_s, table$peak_gb, table$bytes_per_count, table$sdev_rel_diff, table$finished))
writeLines(md, file.path(here, "results", sprintf("tenx_%g_%g.md", cells, genes)))
cat(md, sep = "\n")
