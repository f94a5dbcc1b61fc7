# lazy_prcomp() against RSpectra's built-in centring and scaling, and against
# prcomp() on the dense matrix where that fits. Writes bench/results/pca.md
# and pca.png.
#
#   Rscript bench/pca.R [--quick]
suppressPackageStartupMessages({
  library(quorvend)
  library(Matrix)
})
quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)
here <- if (file.exists("bench/pca.R")) "bench" else "."
out_dir <- file.path(here, "results")
dir.create(out_dir, showWarnings = FALSE)
secs <- function(expr) {
  gc()
  start <- Sys.time()
  value <- force(expr)
  list(value = value, secs = as.numeric(Sys.time() - start, units = "secs"))
}
peak_mb <- function() {
  line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

set.seed(1)
n <- if (quick) 2e4 else 1e5
x <- rsparsematrix(n, 2000, nnz = if (quick) 2e6 else 1e7)
k <- 10
m <- colMeans(x)
sd <- sqrt((colSums(x^2) - n * m^2) / (n - 1))

mb_before <- peak_mb()
rs <- secs(RSpectra::svds(x, k, nu = 0, opts = list(center = m, scale = sd)))
# the same solver settings as lazy_prcomp()'s defaults
rs30 <- secs(RSpectra::svds(x, k, nu = 0, opts = list(center = m, scale = sd, ncv = 30)))
q2 <- secs(lazy_prcomp(x, rank. = k, scale. = TRUE, retx = FALSE, threads = 2))
q1 <- secs(lazy_prcomp(x, rank. = k, scale. = TRUE, retx = FALSE, threads = 1))
mb_after <- peak_mb()
stopifnot(isTRUE(all.equal(q2$value$sdev * sqrt(n - 1), rs$value$d, tolerance = 1e-8)),
          isTRUE(all.equal(rs30$value$d, rs$value$d, tolerance = 1e-8)),
          identical(q1$value$rotation, q2$value$rotation))

# prcomp() on the dense matrix, at a size where that fits easily
xs <- rsparsematrix(2e4, 500, density = 0.02)
pd <- secs(prcomp(as.matrix(xs), rank. = k, scale. = TRUE))
ps <- secs(lazy_prcomp(xs, rank. = k, scale. = TRUE, threads = 2))
stopifnot(isTRUE(all.equal(ps$value$sdev, pd$value$sdev[1:k], tolerance = 1e-8)))

fmt <- function(v) formatC(v, format = "f", digits = 2)
md <- c(
  "# lazy_prcomp() benchmark", "",
  sprintf("%s; RSpectra %s; Matrix %s; %s x 2000 dgCMatrix, %s stored entries, top %d components, centred and scaled.",
          R.version.string, packageVersion("RSpectra"), packageVersion("Matrix"), format(n, big.mark = ","),
          format(length(x@x), big.mark = ","), k), "",
  "| method | seconds | ratio |", "|---|---:|---:|",
  sprintf("| RSpectra::svds(x, %d, nu = 0, opts = list(center = m, scale = sd)) | %s | 1.00 |", k, fmt(rs$secs)),
  sprintf("| the same with ncv = 30 | %s | %s |", fmt(rs30$secs), fmt(rs30$secs / rs$secs)),
  sprintf("| lazy_prcomp(x, %d, scale. = TRUE), 1 thread | %s | %s |", k, fmt(q1$secs), fmt(q1$secs / rs$secs)),
  sprintf("| lazy_prcomp(x, %d, scale. = TRUE), 2 threads | %s | %s |", k, fmt(q2$secs), fmt(q2$secs / rs$secs)),
  "", sprintf("Peak resident size grew by %.0f MB over the three runs (x itself: %.0f MB).",
              mb_after - mb_before, (length(x@x) * 12 + length(x@p) * 4) / 2^20),
  "", "2e4 x 500 sparse matrix (2% dense), top 10 components, scaled:", "",
  "| method | seconds |", "|---|---:|",
  sprintf("| prcomp(as.matrix(x), rank. = 10, scale. = TRUE) | %s |", fmt(pd$secs)),
  sprintf("| lazy_prcomp(x, 10, scale. = TRUE), 2 threads | %s |", fmt(ps$secs)))
writeLines(md, file.path(out_dir, "pca.md"))

png(file.path(out_dir, "pca.png"), width = 900, height = 360)
par(mar = c(4.5, 17, 3, 1))
times <- c(`lazy_prcomp, 2 threads` = q2$secs, `lazy_prcomp, 1 thread` = q1$secs,
           `RSpectra svds, ncv = 30` = rs30$secs, `RSpectra svds` = rs$secs)
barplot(times, horiz = TRUE, las = 1, col = c("steelblue", "lightsteelblue", "grey75", "grey55"),
        xlab = "seconds", main = sprintf("Top %d components of a %s x 2000 dgCMatrix, %s entries, scaled",
                                         k, format(n, big.mark = ",", scientific = FALSE),
                                         format(length(x@x), big.mark = ",")))
invisible(dev.off())
cat(md, sep = "\n")
