# Matrices for the operator tests: a small dense fixture with an empty
# column, and a sparse one whose column counts follow a power law.

set.seed(31)
op_dense <- matrix(0, 30, 7, dimnames = list(paste0("r", 1:30), paste0("v", 1:7)))
op_dense[sample(210, 80)] <- rnorm(80, 2)
op_dense[, 7] <- 0
op_dense[c(2, 9), 7] <- c(1, -3)

# Column j holds about n / j^1.3 entries: a few heavy columns, many light ones.
power_law_matrix <- function(n, p, seed = 5L) {
  set.seed(seed)
  counts <- pmax(1L, as.integer(n / seq_len(p)^1.3))
  i <- unlist(lapply(counts, function(m) sort(sample.int(n, m))))
  j <- rep(seq_len(p), counts)
  Matrix::sparseMatrix(i = i, j = j, x = rnorm(length(i)) * 10^runif(length(i), -3, 3),
                       dims = c(n, p))
}

# A matrix in every form the operator accepts.
lazy_forms <- function(dense) {
  forms <- list(double = dense, integer = round(dense * 4), logical = dense != 0)
  forms$integer_typed <- forms$integer
  storage.mode(forms$integer_typed) <- "integer"
  if (requireNamespace("Matrix", quietly = TRUE)) {
    cm <- methods::as(methods::as(Matrix::Matrix(dense, sparse = TRUE), "generalMatrix"),
                      "CsparseMatrix")
    forms$dgC <- cm
    forms$dgT <- methods::as(cm, "TsparseMatrix")
    forms$dgR <- methods::as(cm, "RsparseMatrix")
    forms$dge <- Matrix::Matrix(dense, sparse = FALSE)
    forms$lgC <- methods::as(cm != 0, "CsparseMatrix")
  }
  if (requireNamespace("slam", quietly = TRUE)) {
    forms$slam <- slam::as.simple_triplet_matrix(dense)
  }
  forms
}

as_dense <- function(x) {
  if (inherits(x, "simple_triplet_matrix")) return(as.matrix(x))
  m <- as.matrix(x)
  storage.mode(m) <- "double"
  m
}
