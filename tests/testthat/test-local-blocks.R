# Blocks of rows held in this session: row_blocks(NULL, ...).

skip_if_not_installed("Matrix")

set.seed(23)
whole <- Matrix::rsparsematrix(700, 30, density = 0.15)
dimnames(whole) <- list(paste0("r", 1:700), paste0("g", 1:30))
pieces <- list(whole[1:150, ], whole[151:480, ], whole[481:700, ])

test_that("local blocks agree with the same rows bound together, from matrices and files", {
  rds <- tempfile(fileext = rep(".rds", 3))
  for (b in 1:3) saveRDS(pieces[[b]], rds[[b]])
  ref <- lazy_scale(whole)
  y <- matrix(rnorm(700 * 3), 700, 3)
  v <- matrix(rnorm(30 * 3), 30, 3)
  for (rb in list(row_blocks(NULL, pieces), row_blocks(NULL, rds), row_blocks(NULL, whole))) {
    expect_identical(dim(rb), dim(whole))
    expect_identical(dimnames(rb), dimnames(whole))
    op <- lazy_scale(rb)
    expect_equal(op@center, ref@center, tolerance = 1e-14)
    expect_equal(op@scale, ref@scale, tolerance = 1e-14)
    expect_equal(crossprod(op, y), crossprod(ref, y), tolerance = 1e-13)
    expect_equal(op %*% v, ref %*% v, tolerance = 1e-13)
  }
  expect_output(print(row_blocks(NULL, pieces)), "in 3 blocks of rows in this session")
})

test_that("lazy_prcomp() takes local blocks with the block solver, iterating or solving whole", {
  rb <- row_blocks(NULL, pieces)
  for (basis in c(128, 14)) {
    ref <- lazy_prcomp(whole, rank. = 4, scale. = TRUE, basis = basis, method = "block")
    pc <- lazy_prcomp(rb, rank. = 4, scale. = TRUE, basis = basis, method = "block")
    expect_identical(pc$method, "block")
    expect_equal(pc$sdev, ref$sdev, tolerance = 1e-12)
    expect_equal(pc$rotation, ref$rotation, tolerance = 1e-10)
    expect_equal(pc$x, ref$x, tolerance = 1e-10)
  }
  wide <- Matrix::rsparsematrix(40, 90, density = 0.3)
  pc <- lazy_prcomp(row_blocks(NULL, list(wide[1:25, ], wide[26:40, ])), rank. = 3)
  expect_equal(pc$rotation, lazy_prcomp(wide, rank. = 3)$rotation, tolerance = 1e-10)
  # multiplied where they lie, to the same bits on any number of threads
  dense <- row_blocks(NULL, lapply(pieces, as.matrix))
  one <- lazy_prcomp(dense, rank. = 3, scale. = TRUE, threads = 1)
  two <- lazy_prcomp(dense, rank. = 3, scale. = TRUE, threads = 2)
  expect_identical(one[c("sdev", "rotation", "x")], two[c("sdev", "rotation", "x")])
  expect_equal(one$sdev, prcomp(as.matrix(whole), scale. = TRUE)$sdev[1:3], tolerance = 1e-12)
  # dense blocks are centred exactly, as one dense matrix is
  offset <- matrix(1e8 + rnorm(300 * 4), 300, 4)
  op <- lazy_scale(row_blocks(NULL, list(offset[1:100, ], offset[101:300, ])))
  expect_equal(op %*% diag(4), scale(offset), tolerance = 1e-12, ignore_attr = TRUE)
})

test_that("local blocks are released, and their faults name the block", {
  rb <- row_blocks(NULL, pieces)
  held <- function() length(ls(quorvend:::block_store, all.names = TRUE))
  before <- held()
  release_blocks(rb)
  expect_identical(held(), before - 3L)
  expect_error(lazy_scale(rb), "these blocks were released")
  expect_error(row_blocks(NULL, list(whole[1:5, ], whole[6:10, 1:3])), "block 2 has 3 columns where block 1 has 30")
  expect_error(suppressWarnings(row_blocks(NULL, c(tempfile(), tempfile()))), "reading block 1 failed: .*cannot open")
  expect_error(lazy_scale(row_blocks(NULL, pieces), batch = rep(1:2, 350)),
               "`batch` is not available for a matrix held in row_blocks")
})

test_that("what local blocks do not give says where they are held", {
  op <- lazy_scale(row_blocks(NULL, pieces))
  expect_error(op[1:3, 1:3], "op[i, j] is not available for a matrix held in row_blocks() (in this session)",
               fixed = TRUE)
  expect_error(as.matrix(op), "held in row_blocks() (in this session)", fixed = TRUE)
})
