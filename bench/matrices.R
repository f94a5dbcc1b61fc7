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

# Cells of `types` kinds, log-normalised as single-cell counts are: each
# gene's mean log-normal, each type's fold change on it log-normal, each
# cell's depth log-normal; Poisson counts, divided by the cell's size factor
# (its total over the mean total) and log1p'd. About 12% of the cells are
# stored. Its spectrum has a few strong components (the types) above a
# noise bulk, as real data have: rank 50 reaches into the bulk.
cell_types <- function(n, p = 2000, types = 20, seed = 1) {
  set.seed(seed)
  gene <- exp(stats::rnorm(p, log(0.05), 1.3))
  fold <- matrix(exp(stats::rnorm(types * p, 0, 0.6)), p, types)
  type <- sample.int(types, n, TRUE)
  depth <- exp(stats::rnorm(n, 0, 0.5))
  rows <- vector("list", p)
  vals <- vector("list", p)
  for (j in seq_len(p)) {
    k <- stats::rpois(n, depth * gene[[j]] * fold[j, type])
    at <- which(k > 0L)
    rows[[j]] <- at
    vals[[j]] <- k[at]
  }
  m <- lengths(rows)
  i <- unlist(rows)
  v <- unlist(vals)
  rm(rows, vals)
  total <- rowsum_by(i, v, n)
  size <- total / mean(total[total > 0])
  size[size == 0] <- 1
  x <- Matrix::sparseMatrix(i = i, j = rep.int(seq_len(p), m), x = log1p(v / size[i]), dims = c(n, p))
  x
}

# sum of v by i over 1..n
rowsum_by <- function(i, v, n) {
  out <- numeric(n)
  s <- rowsum(as.double(v), i, reorder = TRUE)
  out[as.integer(rownames(s))] <- s[, 1]
  out
}
