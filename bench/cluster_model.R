# A model of a cluster PCA's time, from measured figures, checked against
# whole cluster PCAs on 2 and 4 local workers and carried to 1e10 stored
# entries on 10 to 1000 workers, for both solvers of lazy_prcomp(). Writes
# bench/results/cluster_model.md.
#
# Every pass over x is one round trip: each worker computes over its
# blocks, and this session sends W calls and reads W answers.
# * The Lanczos solver's step is one such pass for t(A) (A v): only
#   p-vectors travel.
#     step(W) = c1 nnz / min(W, cores) + rtt + o W
# * The block solver's pass is A V or t(A) U with b = 8 vectors: the long
#   side's vectors (n x b) leave or reach this session every pass.
#     pass(W) = cb nnz / min(W, cores) + rtt + o W + beta n b
# c1 and cb are the costs per stored entry on one core, rtt one round trip
# of p-vectors, o this session's own cost per further worker, beta its
# cost per long-side double sent or received (serializing, the socket,
# slicing and stacking), and cores the cores the workers share (here 2; on
# a real cluster, one per worker).
#
#   Rscript bench/cluster_model.R
suppressPackageStartupMessages({
  library(quorvend)
  library(Matrix)
})
here <- if (file.exists("bench/cluster_model.R")) "bench" else "."
source(file.path(here, "timing.R"))
cores <- 2
b <- 8
set.seed(1)
n <- 2e5
p <- 2000
nnz <- 4e6
whole <- rsparsematrix(n, p, nnz = nnz)

# c1 and cb: a worker's computation, on one core, per stored entry
half <- lazy_scale(whole[seq_len(n / 2), ], center = FALSE, scale = FALSE, threads = 1)
v <- rnorm(p)
V <- matrix(rnorm(p * b), p, b)
U <- matrix(rnorm(n / 2 * b), n / 2, b)
c1 <- ms(function() crossprod(half, half %*% v)) / (nnz / 2)
cb <- (ms(function() half %*% V) + ms(function() crossprod(half, U))) / 2 / (nnz / 2)

cl <- quorvend_cluster(4)
on_workers <- function(w, blocks) lazy_scale(row_blocks(cl[seq_len(w)], blocks), threads = 1)
# rtt and o: Lanczos steps over blocks too small to cost anything (10 rows
# each), on 1 and on 4 workers
tiny <- lapply(1:4, function(k) rsparsematrix(10, p, nnz = 20))
overhead <- function(w) {
  op <- on_workers(w, tiny[seq_len(w)])
  g <- quorvend:::op_gram(op, quorvend:::op_multiplier(op))
  ms(function() g(v))
}
t1 <- overhead(1)
t4 <- overhead(4)
o <- (t4 - t1) / 3
rtt <- t1 - o
# beta: block passes over 4 blocks of n / 4 rows that hold almost nothing
empty <- lapply(1:4, function(k) rsparsematrix(n / 4, p, nnz = 20))
op <- on_workers(4, empty)
Un <- matrix(rnorm(n * b), n, b)
pass_empty <- (ms(function() op %*% V, times = 7L) + ms(function() crossprod(op, Un), times = 7L)) / 2
beta <- (pass_empty - t4) / (n * b)

step1 <- function(entries, workers, used) c1 * entries / pmin(workers, used) + rtt + o * workers
pass_b <- function(entries, rows, workers, used) {
  cb * entries / pmin(workers, used) + rtt + o * workers + beta * rows * b
}

# the check: whole PCAs of the top 10 components on 2 and 4 workers, one
# block each, against the model with the passes they made
pca <- function(x, method) {
  start <- Sys.time()
  pc <- lazy_prcomp(x, rank. = 10, scale. = TRUE, retx = FALSE, method = method)
  list(pc = pc, ms = as.numeric(Sys.time() - start, units = "secs") * 1000)
}
reference <- list(block = pca(lazy_scale(whole, threads = 1), "block"),
                  lanczos = pca(lazy_scale(whole, threads = 1), "lanczos"))
check <- do.call(rbind, lapply(c(2, 4), function(w) {
  edges <- floor(seq(0, n, length.out = w + 1))
  blocks <- lapply(seq_len(w), function(k) whole[(edges[[k]] + 1):edges[[k + 1]], ])
  x <- row_blocks(cl[seq_len(w)], blocks)
  out <- do.call(rbind, lapply(c("block", "lanczos"), function(method) {
    run <- pca(x, method)
    stopifnot(isTRUE(all.equal(run$pc$sdev, reference[[method]]$pc$sdev, tolerance = 1e-10)))
    model <- if (method == "block") run$pc$passes * pass_b(nnz, n, w, cores) else
      run$pc$passes / 2 * step1(nnz, w, cores)
    data.frame(workers = w, method = method, passes = run$pc$passes, measured = run$ms, model = model)
  }))
  release_blocks(x)
  out
}))
parallel::stopCluster(cl)

# 1e10 stored entries in 2000 columns, 20 a row as above: 5e8 rows
big <- 1e10
rows <- big / (nnz / n)
workers <- c(10, 100, 1000)
passes <- c(block = reference$block$pc$passes, lanczos = reference$lanczos$pc$passes)
gb <- function(bytes) bytes / 2^30
md <- c(
  "# A model of a cluster PCA's time", "",
  sprintf("Measured on this project's 2-core machines (%s), with quorvend_cluster() workers on localhost:",
          R.version.string), "",
  sprintf("- c1, one Lanczos step (`t(A) (A v)`) per stored entry on one core: %.2f ns", 1e6 * c1),
  sprintf("- cb, one block pass (`A V` or `t(A) U`, %d vectors) per stored entry on one core: %.2f ns", b, 1e6 * cb),
  sprintf("- rtt, one round trip with nothing to compute (%d-vectors out and back): %.2f ms", p, rtt),
  sprintf("- o, each further worker's cost to a pass, besides its computation: %.3f ms", o),
  sprintf("- beta, this session's cost per long-side double a block pass sends or receives: %.1f ns (%.0f MB/s)",
          1e6 * beta, 8 / (1e6 * beta) * 1e3),
  sprintf("- passes for the top 10 components of this %g x %d matrix (scaled): %d for the block solver, %d (%d steps) for the Lanczos solver",
          n, p, passes[["block"]], passes[["lanczos"]], passes[["lanczos"]] / 2), "",
  "Lanczos step(W) = c1 nnz / min(W, cores) + rtt + o W", "",
  "block pass(W) = cb nnz / min(W, cores) + rtt + o W + beta n b", "",
  "Whole cluster PCAs (top 10 components, one block per worker, 1 thread each) against the model with the passes they made:", "",
  "| local workers (2 cores) | solver | passes | measured s | model s | measured / model |",
  "|---:|---|---:|---:|---:|---:|",
  sprintf("| %d | %s | %d | %.1f | %.1f | %.2f |", check$workers, check$method, check$passes, check$measured / 1000,
          check$model / 1000, check$measured / check$model), "",
  paste("The workers here share two cores and one memory bus with each other and with this session, so each",
        "computes more slowly than alone, which the model (one core and one memory bus per worker) leaves out."), "",
  sprintf("A cluster PCA of 1e10 stored entries (%d columns, %g rows), one core per worker, with the passes above:", p, rows), "",
  "| workers | Lanczos step | Lanczos, whole PCA | block pass | block, whole PCA |",
  "|---:|---:|---:|---:|---:|",
  sprintf("| %d | %.0f ms | %.0f s | %.0f ms | %.0f s |", workers, step1(big, workers, workers),
          passes[["lanczos"]] / 2 * step1(big, workers, workers) / 1000, pass_b(big, rows, workers, workers),
          passes[["block"]] * pass_b(big, rows, workers, workers) / 1000), "",
  sprintf(paste("The block solver needs fewer round trips, but every pass moves n x %d doubles (%.0f GB here)",
                "through this session, and its bases hold about %d vectors of n there (%.0f GB): at this size",
                "the long side, not the workers, bounds it, and `method = \"lanczos\"`, whose steps move only",
                "p-vectors, is the one to use. The block solver wins on a cluster where n is small enough for",
                "the session to hold its bases and the passes' traffic is cheap next to their computation."),
          b, gb(rows * b * 8), 2 * (2 * 10 + b + 2), gb(rows * 2 * (2 * 10 + b + 2) * 8)))
writeLines(md, file.path(here, "results", "cluster_model.md"))
cat(md, sep = "\n")
