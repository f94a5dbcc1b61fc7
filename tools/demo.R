# quorvend on real data: the KNex design matrix shipped with Matrix
# (1850 x 712, 8755 stored entries), standardised lazily.
suppressPackageStartupMessages({
  library(quorvend)
  library(Matrix)
})
data(KNex, package = "Matrix")
x <- KNex$mm
y <- KNex$y
n <- nrow(x)
cat(sprintf("KNex$mm: %d x %d %s with %d stored entries (%.2f%% dense)\n",
            n, ncol(x), class(x), length(x@x), 100 * length(x@x) / prod(dim(x))))

# Column statistics once, as base::scale would compute them.
center <- colMeans(x)
sds <- sqrt((colSums(x^2) - n * center^2) / (n - 1))

# 1. The largest penalty of a standardised lasso path:
#    max |t(standardised x) (y - mean(y))| / n
grad <- lazy_crossprod(x, y - mean(y), center = center, scale = sds)
lambda_max <- max(abs(grad)) / n
xd <- scale(as.matrix(x))
lambda_dense <- max(abs(crossprod(xd, y - mean(y)))) / n
cat(sprintf("\nlambda_max, lazily:            %.12g\n", lambda_max))
cat(sprintf("lambda_max, centred densely:   %.12g\n", lambda_dense))
cat(sprintf("relative difference:           %.2e\n", abs(lambda_max - lambda_dense) / lambda_dense))

# 2. The leading principal component of the standardised matrix, by power
#    iteration on t(z) z with z = scale(x), never formed.
set.seed(1)
v <- rnorm(ncol(x))
v <- v / sqrt(sum(v^2))
for (it in seq_len(500)) {
  zv <- lazy_prod(x, v, center = center, scale = sds)
  w <- lazy_crossprod(x, zv, center = center, scale = sds)[, 1]
  value <- sqrt(sum(w^2))
  w <- w / value
  done <- sqrt(sum((w - v)^2)) < 1e-10
  v <- w
  if (done) break
}
ev <- svd(xd, nu = 0, nv = 1)
dense_value <- ev$d[[1]]^2
alignment <- abs(sum(v * ev$v[, 1]))
cat(sprintf("\nleading eigenvalue of t(z) z after %d power iterations: %.10g\n", it, value))
cat(sprintf("the same from svd() of the dense standardised matrix:   %.10g\n", dense_value))
cat(sprintf("|cos| of the angle between the two leading vectors:     %.12f\n", alignment))

ok <- abs(lambda_max - lambda_dense) / lambda_dense < 1e-10 &&
  abs(value - dense_value) / dense_value < 1e-8 && alignment > 1 - 1e-8
cat(if (ok) "\nBoth agree with the dense computation.\n" else "\nMISMATCH with the dense computation.\n")
if (!ok) quit(status = 1L)
