# quorvend on real data: the KNex design matrix shipped with Matrix
# (1850 x 712, 8755 stored entries), standardised lazily, and a
# term-document matrix of Jane Austen's novels.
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

# 3. Real text: Jane Austen's six novels (package janeaustenr), one row per
#    line and one column per lower-case word, built with base R and Matrix.
books <- list(janeaustenr::sensesensibility, janeaustenr::prideprejudice,
              janeaustenr::mansfieldpark, janeaustenr::emma,
              janeaustenr::northangerabbey, janeaustenr::persuasion)
words <- strsplit(tolower(unlist(books)), "[^a-z']+")
words <- lapply(words, function(w) w[nzchar(w)])
vocab <- sort(unique(unlist(words)))
tdm <- sparseMatrix(i = rep(seq_along(words), lengths(words)), j = match(unlist(words), vocab),
                    x = 1, dims = c(length(words), length(vocab)), dimnames = list(NULL, vocab))
cat(sprintf("\nJane Austen: %d lines x %d words, %d stored entries\n",
            nrow(tdm), ncol(tdm), length(tdm@x)))
started <- Sys.time()
austen <- lazy_prcomp(tdm, rank. = 5, scale. = TRUE, retx = FALSE)
cat(sprintf("scaled PCA, 5 components, in %.2f s\n",
            as.numeric(Sys.time() - started, units = "secs")))
print(summary(austen))
for (l in 1:3) {
  top <- names(sort(austen$rotation[, l], decreasing = TRUE))[1:8]
  cat(sprintf("words loading most on PC%d: %s\n", l, paste(top, collapse = ", ")))
}

ok <- abs(lambda_max - lambda_dense) / lambda_dense < 1e-10 && sdev_diff < 1e-8 &&
  alignment > 1 - 1e-8
cat(if (ok) "\nBoth agree with the dense computation.\n" else "\nMISMATCH with the dense computation.\n")
if (!ok) quit(status = 1L)
