# One product of a matrix split by rows over a 2-worker localhost cluster,
# and one step of lazy_prcomp()'s solver (t(A) A v), split into computation
# (the blocks' products, timed on their own) and everything else (sending
# each block its share, receiving, adding), on a default PSOCK cluster and
# on quorvend_cluster()'s (TCP_NODELAY on both ends), with the round trip
# of a 16 KB message on each.
#
#   Rscript bench/cluster.R
suppressPackageStartupMessages({
  library(quorvend)
  library(Matrix)
})
here <- if (file.exists("bench/cluster.R")) "bench" else "."
set.seed(1)
n <- 2e5
p <- 2000
blocks <- lapply(1:4, function(b) rsparsematrix(n / 4, p, nnz = 1e6))
whole <- do.call(rbind, blocks)
source(file.path(here, "timing.R"))
local <- lazy_scale(whole, threads = 1)
y <- rnorm(n)
v <- rnorm(p)
local_gram <- quorvend:::op_gram(local, quorvend:::op_multiplier(local))
# The work of the busier worker: two of the four blocks, one thread each.
block_ops <- lapply(blocks, lazy_scale, center = FALSE, scale = FALSE, threads = 1)
ys <- split(y, rep(1:4, each = n / 4))
compute_cp <- ms(function() for (b in c(1, 3)) crossprod(block_ops[[b]], ys[[b]]))
compute_pr <- ms(function() for (b in c(1, 3)) block_ops[[b]] %*% v)
compute_gram <- ms(function() for (b in c(1, 3)) crossprod(block_ops[[b]], block_ops[[b]] %*% v))

on_cluster <- function(cl) {
  mirai_engine <- inherits(cl, "quorvend_daemons")
  on.exit(if (mirai_engine) quorvend_daemons(0) else parallel::stopCluster(cl))
  rb <- row_blocks(cl, blocks)
  op <- lazy_scale(rb, threads = 1)
  stopifnot(isTRUE(all.equal(crossprod(op, y), crossprod(local, y), tolerance = 1e-12)),
            isTRUE(all.equal(op %*% v, local %*% v, tolerance = 1e-12)))
  s <- quorvend:::op_multiplier(op)
  gram <- quorvend:::op_gram(op, s)
  stopifnot(isTRUE(all.equal(gram(v), drop(crossprod(local, local %*% v)), tolerance = 1e-12)))
  message16 <- numeric(2000)
  c(crossprod = ms(function() crossprod(op, y)), product = ms(function() op %*% v),
    gram = ms(function() gram(v)),
    round_trip = ms(function() {
      if (mirai_engine) mirai::call_mirai(mirai::mirai(length(a), a = message16, .compute = cl[[1]])) else
        parallel::clusterCall(cl[1], function(a) length(a), message16)
    }))
}
plain <- on_cluster(parallel::makePSOCKcluster(2))
fast <- on_cluster(quorvend_cluster(2))
daemons <- on_cluster(quorvend_daemons(2))
secure <- on_cluster(quorvend_daemons(2, tls = TRUE))
row <- function(what, key, compute, one) {
  sprintf("| %s | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f |", what, plain[[key]], fast[[key]], daemons[[key]],
          secure[[key]], compute, one)
}
md <- c(
  "# One product over a 2-worker localhost cluster", "",
  sprintf("2e5 x 2000 dgCMatrix, 4e6 stored entries, in 4 blocks of rows on 2 workers (1 thread each); %s.",
          R.version.string), "",
  "| product | default PSOCK ms | quorvend_cluster() ms | mirai, TCP ms | mirai, TLS ms | computation ms | one process, 1 thread ms |",
  "|---|---:|---:|---:|---:|---:|---:|",
  row("`crossprod(op, y)`", "crossprod", compute_cp, ms(function() crossprod(local, y))),
  row("`op %*% v`", "product", compute_pr, ms(function() local %*% v)),
  row("one solver step of `lazy_prcomp()`, `t(A) (A v)`", "gram", compute_gram, ms(function() local_gram(v))),
  sprintf("| a round trip of 16 KB | %.1f | %.1f | %.1f | %.1f | | |", plain[["round_trip"]], fast[["round_trip"]],
          daemons[["round_trip"]], secure[["round_trip"]]))
writeLines(md, file.path(here, "results", "cluster.md"))
cat(md, sep = "\n")
