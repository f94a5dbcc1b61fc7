# quorvend on real data: the KNex design matrix shipped with Matrix
# (1850 x 712, 8755 stored entries), standardised lazily, and a
# passage-by-word matrix of Jane Austen's novels, with a plot.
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

# 2. The leading principal components of the standardised matrix, against
#    prcomp() on the dense one. Columns that hold a single entry are left
#    out: scaled, they would dominate the components.
xk <- x[, colSums(x != 0) > 1]
pc <- lazy_prcomp(xk, rank. = 5, scale. = TRUE)
dense_pc <- prcomp(as.matrix(xk), rank. = 5, scale. = TRUE)
sdev_diff <- max(abs(pc$sdev - dense_pc$sdev[1:5]) / dense_pc$sdev[1:5])
alignment <- min(abs(colSums(pc$rotation * dense_pc$rotation)))
cat("\n")
print(summary(pc))
cat(sprintf("largest relative difference of sdev from prcomp(): %.2e\n", sdev_diff))
cat(sprintf("smallest |cos| between matching components:       %.12f\n", alignment))

# 3. Real text: Jane Austen's six novels as a passage-by-word matrix of log
#    relative frequencies (tools/austen.R), then a centred PCA, never
#    densified.
source(file.path("tools", "austen.R"))
austen_data <- austen_matrix()
relative <- austen_data$x
novel_of <- austen_data$novel
vocab_n <- austen_data$vocabulary
cat(sprintf("\nJane Austen: %d passages of 20 lines x %d words (of %d), %d stored entries\n",
            nrow(relative), ncol(relative), vocab_n, length(relative@x)))
started <- Sys.time()
austen <- lazy_prcomp(relative, rank. = 4)
cat(sprintf("centred PCA of the log relative frequencies, 4 components, in %.2f s\n",
            as.numeric(Sys.time() - started, units = "secs")))
print(summary(austen))
for (l in 1:3) {
  r <- austen$rotation[, l]
  cat(sprintf("PC%d  + %s\n     - %s\n", l, paste(names(sort(r, decreasing = TRUE))[1:8], collapse = ", "),
              paste(names(sort(r))[1:8], collapse = ", ")))
}
# where each novel sits on the first two components
means <- aggregate(austen$x[, 1:2], list(novel = novel_of), mean)
print(means, digits = 3, row.names = FALSE)
png_file <- "austen-pca.png"
grDevices::png(png_file, width = 900, height = 700, res = 110)
colours <- c("#1b9e77", "#d95f02", "#7570b3", "#e7298a", "#66a61e", "#e6ab02")
graphics::plot(austen$x[, 1], austen$x[, 2], col = colours[novel_of], pch = 16, cex = 0.5,
               xlab = sprintf("PC1 (%.1f%%)", 100 * austen$sdev[1]^2 / austen$totvar),
               ylab = sprintf("PC2 (%.1f%%)", 100 * austen$sdev[2]^2 / austen$totvar),
               main = "Jane Austen's novels, passages of 20 lines")
graphics::legend("topright", legend = levels(novel_of), col = colours, pch = 16, cex = 0.8, bty = "n")
invisible(grDevices::dev.off())
cat(sprintf("PC1 against PC2, coloured by novel: %s\n", normalizePath(png_file)))

ok <- abs(lambda_max - lambda_dense) / lambda_dense < 1e-10 && sdev_diff < 1e-8 &&
  alignment > 1 - 1e-8
cat(if (ok) "\nBoth agree with the dense computation.\n" else "\nMISMATCH with the dense computation.\n")
if (!ok) quit(status = 1L)
