# DelayedMatrix input (DelayedArray, HDF5Array): read once into the
# package's own form, each kind once, against the same values in memory.

skip_if_not_installed("Matrix")
skip_if_not_installed("DelayedArray")
skip_if_not_installed("HDF5Array")
skip_if_not_installed("rhdf5")

# A 10x file (genes x cells, compressed by cells) written with rhdf5.
write_tenx <- function(m, file) {
  rhdf5::h5createFile(file)
  rhdf5::h5createGroup(file, "mm10")
  rhdf5::h5write(as.integer(m@x), file, "mm10/data")
  rhdf5::h5write(m@i, file, "mm10/indices")
  rhdf5::h5write(m@p, file, "mm10/indptr")
  rhdf5::h5write(dim(m), file, "mm10/shape")
  rhdf5::h5write(paste0("c", seq_len(ncol(m))), file, "mm10/barcodes")
  rhdf5::h5write(paste0("g", seq_len(nrow(m))), file, "mm10/genes")
  HDF5Array::TENxMatrix(file, "mm10")
}

set.seed(51)
genes_cells <- Matrix::rsparsematrix(60, 400, density = 0.1, rand.x = function(n) as.double(rpois(n, 3) + 1))
cells_genes <- t(as.matrix(genes_cells))
tenx_file <- tempfile(fileext = ".h5")
tenx <- write_tenx(genes_cells, tenx_file)

test_that("every kind of DelayedMatrix gives the operator and the PCA of its values", {
  forms <- list(
    list("in memory, transposed", t(DelayedArray::DelayedArray(genes_cells)), cells_genes),
    list("10x file, transposed", t(tenx), cells_genes),
    list("10x file, log and a subset", log1p(t(tenx))[, 5:50], log1p(cells_genes)[, 5:50]),
    list("HDF5 dense", HDF5Array::writeHDF5Array(cells_genes, tempfile(fileext = ".h5"), name = "x"), cells_genes)
  )
  for (form in forms) {
    op <- lazy_scale(form[[2]])
    expect_true(is.matrix(op@x) || methods::is(op@x, "dgCMatrix"), label = form[[1]])
    expect_equal(as.matrix(op), scale(form[[3]]), tolerance = 1e-12, ignore_attr = TRUE, label = form[[1]])
    pc <- lazy_prcomp(form[[2]], rank. = 3, scale. = TRUE)
    expect_equal(pc$sdev, prcomp(form[[3]], scale. = TRUE)$sdev[1:3], tolerance = 1e-8, label = form[[1]])
  }
})

test_that("a file that cannot be read is an error naming it, before any solve", {
  copy <- tempfile(fileext = ".h5")
  gone <- HDF5Array::writeHDF5Array(cells_genes, copy, name = "x")
  unlink(copy)
  expect_error(lazy_prcomp(t(gone), rank. = 2), "the file '.*'\\) cannot be read")
  # a 10x file gone once opened, read straight from its arrays
  broken <- tenx
  broken@seed@filepath <- tempfile(fileext = ".h5")
  expect_error(lazy_prcomp(t(broken), rank. = 2), "the file '.*'\\) cannot be read")
  expect_error(quorvend:::read_tenx(quorvend:::tenx_seed(t(broken)), NULL, 600, "the file"),
               "cells 1 to 400 of `x` \\(the file\\) cannot be read")
  chars <- DelayedArray::DelayedArray(matrix(letters[1:6], 2, 3))
  expect_error(lazy_scale(chars), "holds character values; a matrix must be numeric")
})

test_that("a read is put together from its blocks, into row blocks past what a dgCMatrix holds", {
  old <- suppressMessages(DelayedArray::setAutoBlockSize(2000))
  on.exit(suppressMessages(DelayedArray::setAutoBlockSize(old)))
  # blocks of whole columns (the transposed 10x file) and of both sides, the
  # counts held compactly as they are read
  y <- matrix(rnorm(nrow(cells_genes) * 3), ncol = 3)
  for (x in list(t(tenx), DelayedArray::DelayedArray(methods::as(cells_genes, "CsparseMatrix")))) {
    whole <- quorvend:::read_delayed(x)
    expect_s4_class(whole, "dgCMatrix")
    expect_equal(as.matrix(whole), cells_genes, ignore_attr = TRUE)
    blocks <- quorvend:::read_delayed(x, limit = 600)
    expect_s3_class(blocks, "row_blocks")
    expect_identical(list(rownames(blocks), colnames(blocks)), list(rownames(x), colnames(x)))
    pc <- lazy_prcomp(blocks, rank. = 3, scale. = TRUE)
    expect_equal(pc$sdev, prcomp(cells_genes, scale. = TRUE)$sdev[1:3], tolerance = 1e-8)
    # the same bits on any number of threads, and infinities where base R has them
    y[5, 2] <- Inf
    expect_identical(crossprod(lazy_scale(blocks, threads = 1), y), crossprod(lazy_scale(blocks, threads = 2), y))
    expect_equal(crossprod(lazy_scale(blocks), y), crossprod(scale(cells_genes), y), ignore_attr = TRUE)
  }
  expect_identical(quorvend:::read_delayed(t(tenx), limit = 600)$forms[[1]], "count_block")
  # a count past 65535 makes its block's counts 32-bit, and the pieces bound beside it too
  large <- cells_genes
  large[3, 2] <- 70000
  read <- quorvend:::read_delayed(DelayedArray::DelayedArray(methods::as(large, "CsparseMatrix")), limit = 600)
  expect_equal(lazy_scale(read, center = FALSE, scale = FALSE) %*% diag(ncol(large)), large, ignore_attr = TRUE)
  # the 10x file read straight from its arrays, a few cells at a time
  chunked <- quorvend:::read_tenx(quorvend:::tenx_seed(t(tenx)), dimnames(t(tenx)), limit = 600, source = "",
                                  entries = 500)
  expect_true(length(chunked$nrows) > 4 && all(chunked$nrows < nrow(cells_genes)))
  expect_equal(lazy_scale(chunked) %*% diag(ncol(cells_genes)), scale(cells_genes), ignore_attr = TRUE)
  # a file that holds its counts as doubles is read so; other values are left to DelayedArray
  for (half in c(FALSE, TRUE)) {
    doubles <- tempfile(fileext = ".h5")
    file.copy(tenx_file, doubles)
    rhdf5::h5delete(doubles, "mm10/data")
    rhdf5::h5write(genes_cells@x / if (half) 2 else 1, doubles, "mm10/data")
    seed <- quorvend:::tenx_seed(t(tenx))
    seed$seed@filepath <- doubles
    read <- quorvend:::read_tenx(seed, NULL, limit = 600, source = "")
    if (half) expect_null(read) else expect_equal(lazy_scale(read, center = FALSE) %*% diag(60),
                                                  sweep(cells_genes, 2, sqrt(colSums(cells_genes^2) / 399), "/"),
                                                  ignore_attr = TRUE)
  }
  genes <- c(40, 3, 17, 18, 60)
  subset <- quorvend:::read_delayed(t(tenx)[, genes])
  expect_equal(as.matrix(subset), cells_genes[, genes], ignore_attr = TRUE)
  expect_identical(colnames(subset), paste0("g", genes))
  expect_error(quorvend:::read_delayed(log1p(tenx), limit = 600),
               "in one band of its blocks' rows, more than a dgCMatrix")
})

test_that("blocks of counts are checked before they are read", {
  # counts held in 16 bits, or in 32 when one passes 65535
  narrow <- quorvend:::count_block(list(c(3L, 2L), as.raw(c(0, 0, 2, 0, 1, 0)), c(0L, 2L, 3L),
                                        writeBin(c(4L, 1L, 7L), raw(), size = 2)))
  wide <- narrow
  wide@x <- writeBin(c(4L, 1L, 70000L), raw())
  for (case in list(list(narrow, 7), list(wide, 70000))) {
    expect_equal(lazy_scale(row_blocks(NULL, list(case[[1]])), center = FALSE, scale = FALSE) %*% diag(2),
                 matrix(c(4, 0, 1, 0, case[[2]], 0), 3))
  }
  # columns that are constant once centred: components of sdev 0, as prcomp() gives them
  flat <- quorvend:::count_block(list(c(3L, 2L), as.raw(c(0, 0, 1, 0, 2, 0)), c(0L, 3L, 3L),
                                      writeBin(c(5L, 5L, 5L), raw(), size = 2)))
  pc <- lazy_prcomp(row_blocks(NULL, list(flat, flat)), rank. = 2)
  expect_identical(pc$sdev, c(0, 0))
  expect_equal(abs(pc$rotation), diag(2), ignore_attr = TRUE)
  bad <- list(
    list(narrow, "i", as.raw(c(0, 0, 5, 0, 1, 0)), "rows of column 1 must increase strictly and lie within"),
    list(wide, "x", writeBin(c(4L, -1L, 7L), raw()), "must hold counts, not -1"),
    list(narrow, "x", as.raw(1:5), "do not agree"),
    list(narrow, "p", c(0L, 2L, 4L), "do not agree"),
    # a middle offset past the entries: refused before a row is read by it
    list(narrow, "p", c(0L, 9L, 3L), "slot 'p' passes the 3 entries at position 2"),
    list(narrow, "Dim", c(70000L, 2L), "at most 65536 rows")
  )
  for (case in bad) {
    b <- case[[1]]
    methods::slot(b, case[[2]]) <- case[[3]]
    rb <- row_blocks(NULL, list(b))
    expect_error(crossprod(lazy_scale(rb, center = FALSE, scale = FALSE), rep(1, nrow(rb))), case[[4]],
                 label = case[[2]])
  }
})

test_that("a DelayedMatrix on the covariance path is read a band at a time, never held, as the held read gives it", {
  old <- suppressMessages(DelayedArray::setAutoBlockSize(4000))
  on.exit(suppressMessages(DelayedArray::setAutoBlockSize(old)))
  # bands of rows far apart in magnitude: the powers of two of the first
  # bands give way to those of the later ones
  varied <- cells_genes
  varied[201:400, ] <- varied[201:400, ] * 1e6
  forms <- list(
    list("10x file, transposed", t(tenx), cells_genes),
    list("10x file, a subset of genes", t(tenx)[, 5:50], cells_genes[, 5:50]),
    list("in memory, sparse, in bands", DelayedArray::DelayedArray(Matrix::Matrix(varied, sparse = TRUE)), varied),
    list("HDF5 dense, in bands", HDF5Array::writeHDF5Array(cells_genes, tempfile(fileext = ".h5"), name = "x"),
         cells_genes)
  )
  reads <- new.env()
  suppressMessages(trace("read_delayed", bquote(assign("n", get("n", .(reads)) + 1L, envir = .(reads))),
                         print = FALSE, where = asNamespace("quorvend")))
  on.exit(suppressMessages(untrace("read_delayed", where = asNamespace("quorvend"))), add = TRUE)
  for (form in forms) {
    reads$n <- 0L
    pc <- lazy_prcomp(form[[2]], rank. = 4, scale. = TRUE)
    expect_identical(c(reads$n, pc$method), c("0", "gram"), label = form[[1]])
    held <- lazy_prcomp(form[[2]], rank. = 4, scale. = TRUE, method = "block")
    expect_equal(unname(held$sdev), prcomp(form[[3]], scale. = TRUE)$sdev[1:4], tolerance = 1e-8)
    expect_equal(pc$center, held$center, tolerance = 1e-13, label = form[[1]])
    expect_equal(pc$scale, held$scale, tolerance = 1e-13, label = form[[1]])
    expect_equal(pc$sdev, held$sdev, tolerance = 1e-10, label = form[[1]])
    expect_equal(pc$rotation, held$rotation, tolerance = 1e-8, label = form[[1]])
    expect_equal(pc$x, held$x, tolerance = 1e-8, ignore_attr = TRUE, label = form[[1]])
    expect_identical(dimnames(pc$x), list(rownames(form[[2]]), paste0("PC", 1:4)))
  }
  # components the squares cannot resolve (the centring of values about
  # 1e6 cancels most digits): read once more, held, and refined in memory
  far <- DelayedArray::DelayedArray(Matrix::Matrix(cells_genes + 1e6, sparse = TRUE))
  reads$n <- 0L
  pc <- lazy_prcomp(far, rank. = 3)
  expect_identical(c(reads$n, pc$method), c("1", "gram"))
  expect_equal(pc$sdev, prcomp(cells_genes)$sdev[1:3], tolerance = 1e-8)
  # a given centre and scale, as integers: as the held read takes them
  given <- lazy_prcomp(t(tenx), rank. = 2, center = 1:60, scale. = rep(2L, 60))
  expect_equal(given$sdev, prcomp(cells_genes, center = 1:60, scale. = rep(2, 60))$sdev[1:2], tolerance = 1e-8)
  # missing values are counted as the held read counts them
  with_na <- cells_genes
  with_na[c(3, 7)] <- NA
  expect_error(lazy_prcomp(DelayedArray::DelayedArray(with_na), rank. = 2),
               "infinite or missing values in 'x' (2 of them)", fixed = TRUE)
})
