skip_if_not_installed("Matrix")
skip_on_os("windows")

# Fixed matrices around the 320-entry threading gate, in a column-compressed
# form (read in place) and a triplet form (built for the call).
thread_inputs <- quote({
  library(quorvend)
  set.seed(11)
  n <- 900
  p <- 37
  big <- Matrix::rsparsematrix(n, p, density = 0.2)
  big@x <- big@x * 10^stats::runif(length(big@x), -8, 8)
  inputs <- list(
    big = big,
    big_triplet = methods::as(big, "TsparseMatrix"),
    gate_319 = Matrix::rsparsematrix(n, p, nnz = 319),
    gate_320 = Matrix::rsparsematrix(n, p, nnz = 320),
    one_column = Matrix::rsparsematrix(n, 1, nnz = 400),
    few_columns = Matrix::rsparsematrix(n, 3, nnz = 600)
  )
  y <- stats::rnorm(n) * 10^stats::runif(n, -5, 5)
  results <- lapply(inputs, function(x) {
    k <- ncol(x)
    quorvend::lazy_crossprod_vec_sp(x, seq_len(k) / 3, rep(0.1, k), y)
  })
  # The operator in both directions, one vector and blocks, on a matrix
  # whose column counts follow a power law, and on a dense matrix: large
  # enough (1e5 entries or cells and more) for the operator to use threads.
  nh <- 60000
  counts <- pmax(1L, as.integer(nh / seq_len(p)^1.3))
  heavy <- Matrix::sparseMatrix(i = unlist(lapply(counts, function(m) sort(sample.int(nh, m)))),
                                j = rep(seq_len(p), counts), x = stats::rnorm(sum(counts)),
                                dims = c(nh, p))
  ops <- list(heavy = quorvend::lazy_scale(heavy),
              dense = quorvend::lazy_scale(matrix(stats::rnorm(3000 * p), 3000, p), center = FALSE))
  operands <- lapply(ops, function(op) {
    list(y = stats::rnorm(nrow(op)), yb = matrix(stats::rnorm(nrow(op) * 10), nrow(op), 10),
         vb = matrix(stats::rnorm(ncol(op) * 10), ncol(op), 10))
  })
  for (name in names(ops)) {
    op <- ops[[name]]
    o <- operands[[name]]
    results[[paste(name, "crossprod")]] <- crossprod(op, o$y)
    results[[paste(name, "crossprod block")]] <- crossprod(op, o$yb)
    results[[paste(name, "product")]] <- op %*% o$vb[, 1]
    results[[paste(name, "product block")]] <- op %*% o$vb
  }
})

child_bits <- function(env) child_hex(thread_inputs, env)

test_that("results agree with the per-column sum in storage order", {
  eval(thread_inputs)
  for (name in names(inputs)) {
    x <- methods::as(inputs[[name]], "CsparseMatrix")
    k <- ncol(x)
    expect_bits(results[[name]], combine_ref(xty_stored(x, y), seq_len(k) / 3, rep(0.1, k), y))
  }
})

test_that("results are the same bits for every thread setting", {
  skip_if(nzchar(Sys.getenv("QUORVEND_VALGRIND")),
          "valgrind emulates long double in 64 bits, so bits computed under it differ from the children's")
  reference <- child_bits(c("OMP_NUM_THREADS=1", "OMP_THREAD_LIMIT=1"))
  expect_length(reference, 14L)
  eval(thread_inputs)
  expect_identical(reference, hex_of(results))
  settings <- list(
    c("OMP_NUM_THREADS=2", "OMP_THREAD_LIMIT=2"),
    c("OMP_NUM_THREADS=2", "OMP_THREAD_LIMIT=2", "OMP_DYNAMIC=true"),
    # groups of 8 vectors in pairs of doubles, as without AVX2, and in
    # fours, as without AVX-512
    c("OMP_NUM_THREADS=2", "OMP_THREAD_LIMIT=2", "QUORVEND_PORTABLE_KERNELS=true"),
    c("OMP_NUM_THREADS=2", "OMP_THREAD_LIMIT=2", "QUORVEND_PORTABLE_KERNELS=avx2")
  )
  if (!identical(Sys.getenv("NOT_CRAN"), "true")) {
    message("more than two threads are tried only where NOT_CRAN=true")
  } else {
    settings <- c(settings, list(
      c("OMP_NUM_THREADS=3", "OMP_THREAD_LIMIT=64"),
      c("OMP_NUM_THREADS=8", "OMP_THREAD_LIMIT=64"),
      c("OMP_NUM_THREADS=16", "OMP_THREAD_LIMIT=64"),
      c("OMP_NUM_THREADS=16", "OMP_THREAD_LIMIT=3"),
      c("OMP_NUM_THREADS=8", "OMP_THREAD_LIMIT=64", "OMP_DYNAMIC=true")
    ))
  }
  for (env in settings) {
    expect_identical(child_bits(env), reference, label = paste(env, collapse = " "))
  }
})

test_that("an operator's own thread count does not change its bits", {
  eval(thread_inputs)
  o <- operands$heavy
  for (threads in c(1, 2, 3, 8)) {
    op <- quorvend::lazy_scale(heavy, threads = threads)
    expect_identical(crossprod(op, o$yb), results[["heavy crossprod block"]])
    expect_identical(op %*% o$vb, results[["heavy product block"]])
  }
})
