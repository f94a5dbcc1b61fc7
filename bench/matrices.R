# Shared by the benchmark scripts: the sparse matrices they time.

# Poisson counts (plus one) at uniform positions, n x p with nnz entries
# drawn (a few fall on the same cell and are summed): the leading singular
# values of such a matrix, standardised, lie within half a percent.
counts <- function(n, p, nnz, seed) {
  set.seed(seed)
  Matrix::sparseMatrix(i = sample.int(n, nnz, TRUE), j = sample.int(p, nnz, TRUE), x = rpois(nnz, 2) + 1,
                       dims = c(n, p))
}

# Column j holds about 20 n / j^1.3 entries (at most n): a few dense
# columns, many light ones.
power_law <- function(n, p, seed) {
  set.seed(seed)
  m <- pmin(n, pmax(1L, as.integer(n / seq_len(p)^1.3 * 20)))
  i <- unlist(lapply(m, function(c) sample.int(n, c)))
  Matrix::sparseMatrix(i = i, j = rep(seq_len(p), m), x = rpois(length(i), 2) + 1, dims = c(n, p))
}

# Single-cell-like: log-normalised counts, column densities from 0.1% to
# 95% on a log scale (about 2.8e7 stored entries at 1e5 x 2000).
single_cell_like <- function(n, p, seed) {
  set.seed(seed)
  density <- exp(seq(log(0.001), log(0.95), length.out = p))
  m <- stats::rbinom(p, n, density)
  Matrix::sparseMatrix(i = unlist(lapply(m, function(c) sample.int(n, c))), j = rep(seq_len(p), m),
                       x = log1p((stats::rpois(sum(m), 2) + 1) * exp(stats::rnorm(sum(m), 0, 0.3))),
                       dims = c(n, p))
}
