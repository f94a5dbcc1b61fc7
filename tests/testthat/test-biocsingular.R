# QuorvendParam(): BiocSingular's runSVD() and runPCA(), and scater's
# runPCA(), against BiocSingular's exact backend.

skip_if_not_installed("Matrix")
skip_if_not_installed("BiocSingular")

# A SingleCellExperiment of log-normalised Poisson counts, genes x cells.
log_sce <- function(seed, genes, cells, density) {
  set.seed(seed)
  counts <- Matrix::rsparsematrix(genes, cells, density = density, rand.x = function(n) as.double(rpois(n, 3) + 1))
  dimnames(counts) <- list(paste0("g", seq_len(genes)), paste0("c", seq_len(cells)))
  scater::logNormCounts(SingleCellExperiment::SingleCellExperiment(list(counts = counts)))
}

test_that("runSVD() and runPCA() give ExactParam()'s components, for any seed", {
  set.seed(52)
  x <- Matrix::rsparsematrix(300, 25, density = 0.2)
  cases <- list(
    list(k = 4, nu = 4, nv = 4, center = TRUE, scale = FALSE),
    list(k = 3, nu = 0, nv = 5, center = TRUE, scale = TRUE),
    list(k = 5, nu = 2, nv = 0, center = FALSE, scale = FALSE),
    list(k = 4, nu = 4, nv = 4, center = runif(25), scale = runif(25, 0.5, 2))
  )
  for (case in cases) {
    ours <- do.call(BiocSingular::runSVD, c(list(x), case, list(BSPARAM = QuorvendParam(threads = 1))))
    exact <- do.call(BiocSingular::runSVD, c(list(x), case, list(BSPARAM = BiocSingular::ExactParam())))
    label <- paste(names(case), vapply(case, function(v) format(v[[1]]), ""), collapse = ", ")
    expect_equal(ours$d, exact$d, tolerance = 1e-10, label = label)
    expect_identical(dim(ours$u), dim(exact$u), label = label)
    expect_identical(dim(ours$v), dim(exact$v), label = label)
    expect_equal(abs(ours$u), abs(exact$u), tolerance = 1e-8, label = label)
    expect_equal(abs(ours$v), abs(exact$v), tolerance = 1e-8, label = label)
  }
  set.seed(1)
  a <- BiocSingular::runPCA(x, rank = 3, BSPARAM = QuorvendParam())
  set.seed(2)
  b <- BiocSingular::runPCA(x, rank = 3, BSPARAM = QuorvendParam())
  expect_identical(a, b)
  expect_equal(a$sdev, BiocSingular::runPCA(x, rank = 3, BSPARAM = BiocSingular::ExactParam())$sdev, tolerance = 1e-10)
  expect_s4_class(QuorvendParam(), "BiocSingularParam")
  expect_error(QuorvendParam(threads = 0), "`threads` must be NULL or a single positive whole number")
  expect_error(QuorvendParam(fold = 0), "`fold` must be a single number of at least 1")
})

test_that("scater's runPCA() takes QuorvendParam() and matches ExactParam()", {
  skip_if_not_installed("scater")
  skip_if_not_installed("SingleCellExperiment")
  sce <- log_sce(53, 150, 400, 0.1)
  ours <- scater::runPCA(sce, ncomponents = 5, BSPARAM = QuorvendParam())
  exact <- scater::runPCA(sce, ncomponents = 5, BSPARAM = BiocSingular::ExactParam())
  a <- SingleCellExperiment::reducedDim(ours, "PCA")
  b <- SingleCellExperiment::reducedDim(exact, "PCA")
  expect_equal(abs(unclass(a)), abs(unclass(b)), tolerance = 1e-8, ignore_attr = TRUE)
  expect_equal(attr(a, "percentVar"), attr(b, "percentVar"), tolerance = 1e-8)
  expect_equal(abs(attr(a, "rotation")), abs(attr(b, "rotation")), tolerance = 1e-8)
})

test_that("runSVD() keeps names and takes counts of components as the other backends do", {
  set.seed(54)
  x <- Matrix::rsparsematrix(300, 40, density = 0.2)
  dimnames(x) <- list(paste0("cell", 1:300), paste0("gene", 1:40))
  run <- function(param, ...) BiocSingular::runSVD(x, ..., BSPARAM = param)
  ours <- run(QuorvendParam(threads = 1), k = 3, center = TRUE)
  exact <- run(BiocSingular::ExactParam(), k = 3, center = TRUE)
  expect_identical(dimnames(ours$u), dimnames(exact$u))
  expect_identical(dimnames(ours$v), dimnames(exact$v))
  # more than min(dim(x)): the same warning, and what there is
  cases <- list(list(k = 45), list(k = 3, nu = 45), list(k = Inf))
  for (case in cases) {
    label <- paste(names(case), unlist(case), collapse = ", ")
    if (any(is.finite(unlist(case)))) {
      expect_warning(ours <- do.call(run, c(list(QuorvendParam(threads = 1)), case)), "more singular values",
                     label = label)
      expect_warning(exact <- do.call(run, c(list(BiocSingular::ExactParam()), case)), "more singular values")
    } else {
      ours <- do.call(run, c(list(QuorvendParam(threads = 1)), case))
      exact <- do.call(run, c(list(BiocSingular::ExactParam()), case))
    }
    expect_equal(ours$d, exact$d, tolerance = 1e-10, label = label)
    expect_identical(dim(ours$u), dim(exact$u), label = label)
  }
  none <- run(QuorvendParam(), k = 0)
  expect_identical(lengths(none[c("d", "u", "v")]), lengths(run(BiocSingular::ExactParam(), k = 0)[c("d", "u", "v")]))
  expect_error(run(QuorvendParam(), k = NA), "`k` must be a single non-negative number")
})

test_that("scran's fixedPCA() keeps its low-rank assay with QuorvendParam()", {
  skip_if_not_installed("scran")
  skip_if_not_installed("scater")
  sce <- log_sce(55, 120, 300, 0.15)
  out <- scran::fixedPCA(sce, rank = 4, value = "lowrank", subset.row = NULL, BSPARAM = QuorvendParam())
  exact <- scran::fixedPCA(sce, rank = 4, value = "lowrank", subset.row = NULL, BSPARAM = BiocSingular::ExactParam())
  expect_equal(as.matrix(SummarizedExperiment::assay(out, "lowrank")),
               as.matrix(SummarizedExperiment::assay(exact, "lowrank")), tolerance = 1e-8)
})
