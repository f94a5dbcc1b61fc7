# QuorvendParam(): BiocSingular's runSVD() and runPCA(), and scater's
# runPCA(), against BiocSingular's exact backend.

skip_if_not_installed("Matrix")
skip_if_not_installed("BiocSingular")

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
  set.seed(53)
  counts <- Matrix::rsparsematrix(150, 400, density = 0.1, rand.x = function(n) as.double(rpois(n, 3) + 1))
  dimnames(counts) <- list(paste0("g", 1:150), paste0("c", 1:400))
  sce <- scater::logNormCounts(SingleCellExperiment::SingleCellExperiment(list(counts = counts)))
  ours <- scater::runPCA(sce, ncomponents = 5, BSPARAM = QuorvendParam())
  exact <- scater::runPCA(sce, ncomponents = 5, BSPARAM = BiocSingular::ExactParam())
  a <- SingleCellExperiment::reducedDim(ours, "PCA")
  b <- SingleCellExperiment::reducedDim(exact, "PCA")
  expect_equal(abs(unclass(a)), abs(unclass(b)), tolerance = 1e-8, ignore_attr = TRUE)
  expect_equal(attr(a, "percentVar"), attr(b, "percentVar"), tolerance = 1e-8)
  expect_equal(abs(attr(a, "rotation")), abs(attr(b, "rotation")), tolerance = 1e-8)
})
