# A model of a cluster PCA's time, from measured figures, checked against 2
# and 4 local workers and carried to 1e10 stored entries on 10 to 1000
# workers. Writes bench/results/cluster_model.md.
#
# A solver step is one round trip: every worker computes t(A_b) (A_b v)
# over its blocks, and this session sends W calls and reads W answers. So
#   step(W) = c * nnz / min(W, cores) + rtt + o * W
# with c the cost per stored entry of a step on one core, rtt one round
# trip of a p-vector, o the session's own cost per worker (sending, reading,
# adding a p-vector), and cores the cores the workers share (here 2; on a
# real cluster, one per worker).
#
#   Rscript bench/cluster_model.R
suppressPackageStartupMessages({
  library(quorvend)
  library(Matrix)
})
here <- if (file.exists("bench/cluster_model.R")) "bench" else "."
source(file.path(here, "timing.R"))
cores <- 2
set.seed(1)
n <- 2e5
p <- 2000
nnz <- 4e6
whole <- rsparsematrix(n, p, nnz = nnz)

# c: one step of the solver on one core, per stored entry, as a worker
# computes it (two products, each with a fresh result)
local <- lazy_scale(whole, threads = 1)
s <- quorvend:::op_multiplier(local)
v <- rnorm(p)
gram <- quorvend:::op_gram(local, s)
half <- lazy_scale(whole[seq_len(n / 2), ], center = FALSE, scale = FALSE, threads = 1)
step_local <- ms(function() crossprod(half, half %*% v))
c_entry <- step_local / (nnz / 2)

# rtt and o: real solver steps over blocks too small to cost anything
# (10 rows each), on 1 and on 4 workers: what a step costs besides its
# computation, with the messages of a real step (the scale, the centre and
# the vector out, a p-vector back)
cl <- quorvend_cluster(4)
tiny <- lapply(1:4, function(b) rsparsematrix(10, p, nnz = 20))
overhead <- function(w) {
  op <- lazy_scale(row_blocks(cl[seq_len(w)], tiny[seq_len(w)]), threads = 1)
  g <- quorvend:::op_gram(op, quorvend:::op_multiplier(op))
  ms(function() g(v))
}
t1 <- overhead(1)
t4 <- overhead(4)
o_worker <- (t4 - t1) / 3
rtt <- t1 - o_worker

model <- function(entries, workers, cores_used) {
  c_entry * entries / pmin(workers, cores_used) + rtt + o_worker * workers
}

# the check: 2 and 4 local workers, one block each
measured <- vapply(c(2, 4), function(w) {
  edges <- floor(seq(0, n, length.out = w + 1))
  blocks <- lapply(seq_len(w), function(b) whole[(edges[[b]] + 1):edges[[b + 1]], ])
  op <- lazy_scale(row_blocks(cl[seq_len(w)], blocks), threads = 1)
  g <- quorvend:::op_gram(op, quorvend:::op_multiplier(op))
  stopifnot(isTRUE(all.equal(g(v), gram(v), tolerance = 1e-10)))
  ms(function() g(v))
}, 0)
parallel::stopCluster(cl)
predicted <- model(nnz, c(2, 4), cores)

# steps of the single-vector solver on a matrix like the PCA benchmark's
steps <- lazy_prcomp(rsparsematrix(2e4, 2000, nnz = 2e6), rank. = 10, scale. = TRUE, retx = FALSE)$passes / 2

big <- 1e10
workers <- c(10, 100, 1000)
single <- steps * model(big, workers, workers)
md <- c(
  "# A model of a cluster PCA's time", "",
  sprintf("Measured on this project's 2-core machines (%s), with quorvend_cluster() workers on localhost:",
          R.version.string), "",
  sprintf("- c, one solver step per stored entry on one core, as a worker computes it: %.2f ns (%.1f ms for %s entries)",
          1e6 * c_entry, step_local, format(nnz / 2, big.mark = ",")),
  sprintf("- rtt, one solver step's round trip with nothing to compute (%d-vectors out and back): %.2f ms", p, rtt),
  sprintf("- o, each further worker's cost to a step, besides its computation: %.3f ms", o_worker),
  sprintf("- steps of the single-vector solver (top 10 components, scaled): %d", as.integer(steps)), "",
  "step(W) = c nnz / min(W, cores) + rtt + o W", "",
  "| local workers (2 cores) | measured step ms | model ms |", "|---:|---:|---:|",
  sprintf("| %d | %.1f | %.1f |", c(2, 4), measured, predicted), "",
  sprintf("A cluster PCA of 1e10 stored entries (%d columns), one core per worker:", p), "",
  "| workers | single-vector solver, step | single-vector solver, whole PCA | block solver (projected), whole PCA |",
  "|---:|---:|---:|---:|",
  sprintf("| %d | %.0f ms | %.0f s | %.0f s |", workers, model(big, workers, workers), single / 1000,
          40 * (3 * c_entry * big / workers + rtt + o_worker * workers) / 1000), "",
  sprintf(paste("The model falls short of the local measurement by a factor of %.1f at 2 workers and %.1f at 4:",
                "here the workers share two cores and one memory bus with each other and with this session,",
                "so each computes more slowly than alone, which the model (one core and one memory bus per",
                "worker) leaves out. Its figures below are for workers on hosts of their own."),
          measured[[1]] / predicted[[1]], measured[[2]] / predicted[[2]]), "",
  paste("The block solver is not built yet: its column assumes 40 block steps, each costing 3 single-vector",
        "steps of computation and one round trip, as the block Krylov measurements suggest.",
        "Past a few hundred workers the session's own cost per worker, o W, and the round trip",
        "dominate: the steps, not the workers, are then what to cut."))
writeLines(md, file.path(here, "results", "cluster_model.md"))
cat(md, sep = "\n")
