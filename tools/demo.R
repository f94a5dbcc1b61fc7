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

# The standardised matrix z = scale(x), never formed: column statistics are
# computed once, and the products read x's stored entries only.
z <- lazy_scale(x)
print(z)

# 1. The largest penalty of a standardised lasso path:
#    max |t(z) (y - mean(y))| / n
grad <- crossprod(z, y - mean(y))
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
  w <- crossprod(z, z %*% v)[, 1]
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
