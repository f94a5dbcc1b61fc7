# Sparse fixtures. Built only when Matrix is there; every sparse test file
# starts with skip_if_not_installed("Matrix").

# A 6-by-5 matrix with an empty column, no duplicates and no stored zeros.
sparse_fixture <- function() {
  dense <- matrix(0, 6, 5)
  dense[cbind(c(1, 4, 2, 3, 6, 1, 5, 6), c(1, 1, 2, 2, 2, 4, 4, 5))] <-
    c(1.5, -2, 3.25, 0.1, 7, -1 / 3, 2.5, 1e-3)
  dense
}

# A dgCMatrix from its slots, bypassing validity, to build malformed objects.
raw_dgc <- function(i, p, x, dim) {
  m <- methods::new("dgCMatrix")
  m@Dim <- as.integer(dim)
  m@i <- as.integer(i)
  m@p <- as.integer(p)
  m@x <- as.double(x)
  m
}

# A plain list of class "simple_triplet_matrix": slam need not be installed.
triplets <- function(i, j, v, nrow, ncol) {
  structure(list(i = i, j = j, v = v, nrow = nrow, ncol = ncol),
            class = "simple_triplet_matrix")
}

# Result of the sparse routine for the matrix, with the fixed s, c and y of
# its size.
sp_call <- function(x, y = NULL, s = NULL, c = NULL) {
  d <- dim(x)
  if (is.null(d)) d <- c(x$nrow, x$ncol)
  if (is.null(y)) y <- seq_len(d[[1]]) / 4 - 1
  if (is.null(s)) s <- seq_len(d[[2]]) / 2
  if (is.null(c)) c <- rep(0.25, d[[2]])
  lazy_crossprod_vec_sp(x, s, c, y)
}
