# quorvend benchmarks, side by side with the line users already have:
# Eigen's serial sparse products (RcppEigen, as RSpectra and many packages
# use them), and Matrix's products, each with the centring and scaling added.
#
#   make bench            (or: Rscript bench/run.R [--quick])
#
# Writes bench/results/results.md, results.csv and sparse.png. Every
# competitor's result is checked against quorvend's before anything is timed.
suppressPackageStartupMessages({
  library(quorvend)
  library(Matrix)
})
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
here <- if (file.exists("bench/run.R")) "bench" else "."
out_dir <- file.path(here, "results")
dir.create(out_dir, showWarnings = FALSE)
Rcpp::sourceCpp(file.path(here, "eigen_products.cpp"), cacheDir = file.path(tempdir(), "eigen"))

reps <- if (quick) 5L else 15L
source(file.path(here, "timing.R"))
formals(ms)$times <- reps

# --- inputs -------------------------------------------------------------------
nnz <- if (quick) 2e6 else 1e7
power_law <- function(n, p, total, seed = 5) {
  set.seed(seed)
  w <- 1 / seq_len(p)^1.1
  counts <- pmin(n, pmax(1L, round(total * w / sum(w))))
  i <- unlist(lapply(counts, function(m) sort(sample.int(n, m))))
  sparseMatrix(i = i, j = rep(seq_len(p), counts), x = rnorm(length(i)), dims = c(n, p))
}
set.seed(1)
inputs <- list(
  "1e6 x 1000" = rsparsematrix(1e6, 1000, nnz = nnz),
  "1e5 x 2000" = rsparsematrix(1e5, 2000, nnz = nnz),
  "1e5 x 2000, power-law columns" = power_law(1e5, 2000, nnz)
)

rows <- list()
add <- function(...) rows[[length(rows) + 1L]] <<- data.frame(..., stringsAsFactors = FALSE)

for (name in names(inputs)) {
  x <- inputs[[name]]
  n <- nrow(x); p <- ncol(x)
  op1 <- lazy_scale(x, threads = 1)
  op2 <- lazy_scale(x, threads = 2)
  s <- 1 / op1@scale; c <- op1@center
  y <- rnorm(n); v <- rnorm(p)
  y8 <- matrix(rnorm(n * 8), n); v8 <- matrix(rnorm(p * 8), p)
  y8_cols <- lapply(1:8, function(l) y8[, l]); v8_cols <- lapply(1:8, function(l) v8[, l])
  matrix_cp <- function(y) s * (as.vector(Matrix::crossprod(x, y)) - c * sum(y))
  matrix_pr <- function(v) { w <- s * v; as.vector(x %*% w) - sum(c * w) }

  # results first: everything must agree before it is timed
  ref_cp <- crossprod(op1, y)
  stopifnot(identical(crossprod(op2, y), ref_cp),
            isTRUE(all.equal(ref_cp, eigen_crossprod(x, s, c, as.matrix(y)))),
            isTRUE(all.equal(ref_cp[, 1], matrix_cp(y))))
  ref_pr <- op1 %*% v
  stopifnot(identical(op2 %*% v, ref_pr),
            isTRUE(all.equal(ref_pr, eigen_prod(x, s, c, as.matrix(v)))),
            isTRUE(all.equal(ref_pr[, 1], matrix_pr(v))))
  stopifnot(identical(crossprod(op2, y8)[, 3], crossprod(op2, y8[, 3])[, 1]),
            identical((op2 %*% v8)[, 5], (op2 %*% v8[, 5])[, 1]))

  t_read <- ms(function() read_pass(x))
  t_cp <- c(q1 = ms(function() crossprod(op1, y)), q2 = ms(function() crossprod(op2, y)),
            eigen = ms(function() eigen_crossprod(x, s, c, as.matrix(y))),
            matrix = ms(function() matrix_cp(y)))
  t_pr <- c(q1 = ms(function() op1 %*% v), q2 = ms(function() op2 %*% v),
            eigen = ms(function() eigen_prod(x, s, c, as.matrix(v))),
            matrix = ms(function() matrix_pr(v)))
  t_cp8 <- c(block = ms(function() crossprod(op2, y8)),
             singles = ms(function() for (l in 1:8) crossprod(op2, y8_cols[[l]])))
  t_pr8 <- c(block = ms(function() op2 %*% v8),
             singles = ms(function() for (l in 1:8) op2 %*% v8_cols[[l]]))
  add(matrix = name, direction = "crossprod(op, y)", quorvend_1t = t_cp[["q1"]],
      quorvend_2t = t_cp[["q2"]], eigen = t_cp[["eigen"]], matrix_line = t_cp[["matrix"]],
      read_pass = t_read, block8 = t_cp8[["block"]], singles8 = t_cp8[["singles"]])
  add(matrix = name, direction = "op %*% v", quorvend_1t = t_pr[["q1"]], quorvend_2t = t_pr[["q2"]],
      eigen = t_pr[["eigen"]], matrix_line = t_pr[["matrix"]], read_pass = t_read,
      block8 = t_pr8[["block"]], singles8 = t_pr8[["singles"]])
  cat(name, "done\n")
}
res <- do.call(rbind, rows)
res$ratio_1t <- res$quorvend_1t / res$eigen
res$ratio_2t <- res$quorvend_2t / res$eigen
res$vs_read_2t <- res$quorvend_2t / res$read_pass
res$block_ratio <- res$block8 / res$singles8
write.csv(res, file.path(out_dir, "results.csv"), row.names = FALSE)

fmt <- function(v, d = 1) formatC(v, format = "f", digits = d)
md <- c(
  "# Benchmark results", "",
  sprintf("Machine: %s, %d cores; %s; Matrix %s; RcppEigen %s; %s stored entries; medians of %d runs.",
          Sys.info()[["machine"]], parallel::detectCores(), R.version.string,
          packageVersion("Matrix"), packageVersion("RcppEigen"), format(nnz, big.mark = ","), reps),
  "", "Times in ms. Ratios are quorvend / Eigen's serial product with the same centring and scaling.",
  "",
  "| matrix | product | quorvend 1 thread | quorvend 2 threads | Eigen | Matrix | read pass | ratio 1t | ratio 2t | 2t / read pass |",
  "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | `%s` | %s | %s | %s | %s | %s | %s | %s | %s |", res$matrix, res$direction,
          fmt(res$quorvend_1t), fmt(res$quorvend_2t), fmt(res$eigen), fmt(res$matrix_line),
          fmt(res$read_pass), fmt(res$ratio_1t, 2), fmt(res$ratio_2t, 2), fmt(res$vs_read_2t, 2)),
  "", "A block of k = 8 vectors against eight single calls, 2 threads:", "",
  "| matrix | product | block of 8 | 8 single calls | ratio |", "|---|---|---:|---:|---:|",
  sprintf("| %s | `%s` | %s | %s | %s |", res$matrix, res$direction, fmt(res$block8), fmt(res$singles8),
          fmt(res$block_ratio, 2)))
writeLines(md, file.path(out_dir, "results.md"))

png(file.path(out_dir, "sparse.png"), width = 900, height = 480)
par(mar = c(5, 16, 3, 1))
lab <- paste(res$matrix, res$direction, sep = "\n")
barplot(t(as.matrix(res[, c("ratio_1t", "ratio_2t")])), beside = TRUE, horiz = TRUE,
        names.arg = lab, las = 1, col = c("grey70", "steelblue"), xlab = "time / Eigen's serial product",
        main = "quorvend's lazily centred and scaled products against Eigen (lower is faster)")
abline(v = 1, lty = 2)
legend("bottomright", c("1 thread", "2 threads"), fill = c("grey70", "steelblue"), bty = "n")
dev.off()
cat(md, sep = "\n")
