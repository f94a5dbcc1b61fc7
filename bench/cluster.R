# One product of a matrix split by rows over a 2-worker localhost cluster,
# and one step of lazy_prcomp()'s solver (t(A) A v), split into computation
# (the blocks' products, timed on their own) and everything else (sending
# each block its share, receiving, adding).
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
cl <- parallel::makePSOCKcluster(2)
on.exit(parallel::stopCluster(cl))
rb <- row_blocks(cl, blocks)
op <- lazy_scale(rb, threads = 1)
local <- lazy_scale(whole, threads = 1)
y <- rnorm(n)
v <- rnorm(p)
stopifnot(isTRUE(all.equal(crossprod(op, y), crossprod(local, y), tolerance = 1e-12)),
          isTRUE(all.equal(op %*% v, local %*% v, tolerance = 1e-12)))
source(file.path(here, "timing.R"))
# The work of the busier worker: two of the four blocks, one thread each.
block_ops <- lapply(blocks, lazy_scale, center = FALSE, scale = FALSE, threads = 1)
ys <- split(y, rep(1:4, each = n / 4))
compute_cp <- ms(function() for (b in c(1, 3)) crossprod(block_ops[[b]], ys[[b]]))
compute_pr <- ms(function() for (b in c(1, 3)) block_ops[[b]] %*% v)
compute_gram <- ms(function() for (b in c(1, 3)) crossprod(block_ops[[b]], block_ops[[b]] %*% v))
total_cp <- ms(function() crossprod(op, y))
total_pr <- ms(function() op %*% v)
s <- quorvend:::op_multiplier(op)
stopifnot(isTRUE(all.equal(quorvend:::op_gram(op, s)(v), drop(crossprod(local, local %*% v)),
                           tolerance = 1e-12)))
total_gram <- ms(function() quorvend:::op_gram(op, s)(v))
local_gram <- quorvend:::op_gram(local, quorvend:::op_multiplier(local))
md <- c(
  "# One product over a 2-worker localhost cluster", "",
  sprintf("2e5 x 2000 dgCMatrix, 4e6 stored entries, in 4 blocks of rows on 2 workers (1 thread each); %s.",
          R.version.string), "",
  "| product | total ms | computation ms | transfer and the rest ms | one process, 1 thread ms |",
  "|---|---:|---:|---:|---:|",
  sprintf("| `crossprod(op, y)` | %.1f | %.1f | %.1f | %.1f |", total_cp, compute_cp, total_cp - compute_cp,
          ms(function() crossprod(local, y))),
  sprintf("| `op %%*%% v` | %.1f | %.1f | %.1f | %.1f |", total_pr, compute_pr, total_pr - compute_pr,
          ms(function() local %*% v)),
  sprintf("| one solver step of `lazy_prcomp()`, `t(A) (A v)` | %.1f | %.1f | %.1f | %.1f |", total_gram,
          compute_gram, total_gram - compute_gram, ms(function() local_gram(v))))
writeLines(md, file.path(here, "results", "cluster.md"))
cat(md, sep = "\n")
