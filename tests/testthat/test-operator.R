# lazy_scale(): both directions and blocks against the explicit scale().

settings <- list(
  list(TRUE, TRUE), list(FALSE, FALSE), list(TRUE, FALSE), list(FALSE, TRUE),
  list(seq(-1, 1, length.out = 7), TRUE), list(TRUE, seq(1, 3, length.out = 7))
)

test_that("every form, both directions, one vector and a block, match scale()", {
  set.seed(2)
  v <- matrix(rnorm(14), 7, 2, dimnames = list(NULL, c("a", "b")))
  y <- matrix(rnorm(90), 30, 3)
  forms <- lazy_forms(op_dense)
  for (name in names(forms)) {
    for (cs in settings) {
      label <- paste(name, deparse(cs))
      op <- lazy_scale(forms[[name]], cs[[1]], cs[[2]], threads = 1)
      ref <- scale(as_dense(forms[[name]]), cs[[1]], cs[[2]])
      expect_equal(op %*% v, ref %*% v, tolerance = 1e-12, ignore_attr = "dimnames", label = label)
      expect_equal(op %*% v[, 1], ref %*% v[, 1], tolerance = 1e-12, ignore_attr = "dimnames")
      expect_equal(crossprod(op, y), crossprod(ref, y), tolerance = 1e-12, ignore_attr = "dimnames",
                   label = label)
      expect_equal(t(y) %*% op, t(y) %*% ref, tolerance = 1e-12, ignore_attr = "dimnames")
      expect_equal(y[, 2] %*% op, y[, 2] %*% ref, tolerance = 1e-12, ignore_attr = "dimnames")
      expect_equal(as.matrix(op), ref, tolerance = 1e-12, ignore_attr = TRUE)
    }
  }
})

test_that("the centre and scale used are those of base::scale, missing values left out", {
  x <- op_dense
  x[c(3, 8), 2] <- NA
  forms <- list(dense = x)
  if (requireNamespace("Matrix", quietly = TRUE)) forms$dgC <- Matrix::Matrix(x, sparse = TRUE)
  y <- rnorm(30)
  for (name in names(forms)) {
    for (cs in settings) {
      ref <- scale(x, cs[[1]], cs[[2]])
      op <- lazy_scale(forms[[name]], cs[[1]], cs[[2]])
      expect_equal(op@center, if (isFALSE(cs[[1]])) numeric() else attr(ref, "scaled:center"),
                   tolerance = 1e-13, ignore_attr = TRUE, label = name)
      expect_equal(op@scale, if (isFALSE(cs[[2]])) numeric() else attr(ref, "scaled:scale"),
                   tolerance = 1e-13, ignore_attr = TRUE, label = name)
      # NA in column 2 reaches exactly the results that involve it
      expect_equal(crossprod(op, y), crossprod(ref, y), tolerance = 1e-12, ignore_attr = TRUE)
      expect_equal(op %*% (1:7), ref %*% (1:7), tolerance = 1e-12, ignore_attr = TRUE)
    }
  }
})

test_that("a block gives the bits of its columns one at a time, and dimnames follow crossprod", {
  skip_if_not_installed("Matrix")
  # 9000 rows: several tiles of rows at every block size; 61 columns and a
  # block of 12, so that rows and vectors are left over from groups of 8
  x <- power_law_matrix(9000, 61)
  set.seed(3)
  for (threads in 1:2) {
    op <- lazy_scale(x, threads = threads)
    for (b in c(1, 8, 12, 16, 32)) {
      y <- matrix(rnorm(9000 * b), 9000, b)
      v <- matrix(rnorm(61 * b), 61, b)
      block_cp <- crossprod(op, y)
      block_pr <- op %*% v
      for (l in seq_len(b)) {
        label <- sprintf("%d threads, column %d of %d", threads, l, b)
        expect_identical(block_cp[, l], crossprod(op, y[, l])[, 1], label = label)
        expect_identical(block_pr[, l], (op %*% v[, l])[, 1], label = label)
      }
    }
  }
  named <- lazy_scale(op_dense)
  expect_identical(dimnames(crossprod(named, cbind(a = 1:30))), list(colnames(op_dense), "a"))
  expect_identical(dimnames(named %*% 1:7), list(rownames(op_dense), NULL))
  expect_identical(dim(named), c(30L, 7L))
  expect_identical(dimnames(named), dimnames(op_dense))
})

test_that("the low-level routine and the operator agree bit for bit", {
  skip_if_not_installed("Matrix")
  x <- power_law_matrix(1500, 40)
  op <- lazy_scale(x)
  y <- seq_len(1500) / 7 - 100
  expect_identical(crossprod(op, y), lazy_crossprod_vec_sp(x, 1 / op@scale, op@center, y))
})

test_that("a matrix without rows gives a zero cross-product, as base R", {
  x0 <- matrix(numeric(0), 0, 3)
  expect_identical(lazy_crossprod(x0, numeric(0), center = TRUE, scale = TRUE), matrix(0, 3, 1))
  expect_identical(dim(lazy_prod(x0, 1:3, center = TRUE)), c(0L, 1L))
})

test_that("an operator survives saveRDS() and readRDS(), and a changed matrix is checked again", {
  skip_if_not_installed("Matrix")
  x <- power_law_matrix(500, 20)
  op <- lazy_scale(x)
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(op, file)
  back <- readRDS(file)
  y <- rnorm(500)
  expect_identical(crossprod(back, y), crossprod(op, y))
  expect_identical(back %*% (1:20), op %*% (1:20))
  # a slot edited after the first check is checked again, not read blindly
  bad <- op
  bad@x@i[1] <- 100000L
  expect_error(crossprod(bad, y), "invalid dgCMatrix object: row index 100000", fixed = TRUE)
  expect_identical(crossprod(op, y), crossprod(back, y))
})

test_that("show() states the size, the form and what is applied", {
  skip_if_not_installed("Matrix")
  op <- lazy_scale(methods::as(Matrix::Matrix(op_dense, sparse = TRUE), "TsparseMatrix"),
                   scale = FALSE, threads = 2)
  out <- capture.output(show(op))
  expect_match(out[[1]], "A 30 x 7 lazily centred and scaled matrix", fixed = TRUE)
  expect_match(out[[2]], sprintf("dgCMatrix with %d stored entries, from a dgTMatrix", sum(op_dense != 0)),
               fixed = TRUE)
  expect_match(out[[3]], "subtracted per column", fixed = TRUE)
  expect_match(out[[4]], "none", fixed = TRUE)
  expect_match(out[[5]], "2", fixed = TRUE)
})

test_that("arguments are checked before any work, naming the argument and the rule", {
  op <- lazy_scale(op_dense)
  cases <- list(
    list(quote(lazy_scale(op_dense, threads = 0)), "`threads` must be NULL or a single positive whole number"),
    list(quote(lazy_scale(op_dense, threads = c(1, 2))), "`threads` must be NULL"),
    list(quote(lazy_scale(op_dense, center = 1:3)), "`center` must be TRUE, FALSE or a numeric vector of length ncol(x) = 7"),
    list(quote(lazy_scale(op_dense + 0i)), "`x` is a complex matrix; a matrix must be numeric, integer or logical"),
    list(quote(lazy_scale(letters)), "`x` must be a numeric, integer or logical matrix, a data frame, a Matrix object"),
    list(quote(op %*% 1:6), "`y` must have 7 elements (ncol(x)), not 6"),
    list(quote(crossprod(op, matrix(1, 29, 2))), "`y` must have 30 rows (nrow(x)), not 29"),
    list(quote(crossprod(op, letters[1:30])), "`y` must be a numeric or logical vector or matrix"),
    list(quote(matrix(1, 2, 29) %*% op), "`x` must have 30 rows (nrow(y)), not 29")
  )
  for (case in cases) {
    e <- condition_of(eval(case[[1]]))
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), case[[2]], fixed = TRUE)
    expect_null(conditionCall(e))
  }
  skip_if_not_installed("Matrix")
  bad <- raw_dgc(c(0, 7), c(0, 1, 2), c(1, 2), c(4, 2))
  e <- condition_of(lazy_crossprod(bad, 1:4, center = TRUE))
  expect_identical(conditionMessage(e), "invalid dgCMatrix object: row index 7 in slot 'i' is outside 0..3")
  expect_null(conditionCall(e))
})

test_that("column statistics are at least as accurate as base::scale()'s where the mean dwarfs the spread", {
  set.seed(21)
  z <- matrix(rnorm(400), 200, 2)
  cases <- list(
    list("mean 1e12 times the sd", 1e12, round(z * 2^10) / 2^10),
    list("integers near 2^53", 2^53 - 2^12, round(z * 100))
  )
  for (case in cases) {
    # offset + dev is exact, so dev's statistics (which lose nothing) are the truth
    offset <- case[[2]]
    dev <- case[[3]]
    x <- offset + dev
    expect_identical(x - offset, dev)
    truth_scale <- apply(dev, 2, sd)
    truth_centre <- offset + colMeans(dev)
    base_err <- abs(attr(scale(x), "scaled:scale") - truth_scale)
    forms <- list(x)
    if (requireNamespace("Matrix", quietly = TRUE)) forms <- c(forms, Matrix::Matrix(x, sparse = TRUE))
    for (xx in forms) {
      op <- lazy_scale(xx)
      expect_true(all(abs(op@scale - truth_scale) <= pmax(base_err, 4 * .Machine$double.eps * truth_scale)),
                  label = case[[1]])
      expect_equal(op@center, truth_centre, tolerance = 1e-15, label = case[[1]])
    }
  }
})

test_that("a dense matrix is centred exactly as it is read, so a large offset costs no accuracy", {
  set.seed(22)
  dev <- matrix(round(rnorm(300) * 2^10) / 2^10, 100, 3)
  x <- 1e8 + dev
  op <- lazy_scale(x, center = 1e8 + colMeans(dev), scale = FALSE)
  # x and its centre are within a factor 2, so each difference is exact
  centred <- sweep(x, 2, op@center)
  y <- matrix(rnorm(200), 100, 2)
  v <- matrix(rnorm(6), 3, 2)
  expect_equal(crossprod(op, y), crossprod(centred, y), tolerance = 1e-13)
  expect_equal(op %*% v, centred %*% v, tolerance = 1e-13)
})

test_that("the full operator: t(), crossprod() and tcrossprod() either way, the Gram matrices, [", {
  forms <- list(dense = op_dense)
  if (requireNamespace("Matrix", quietly = TRUE)) forms$sparse <- Matrix::Matrix(op_dense, sparse = TRUE)
  set.seed(23)
  y <- matrix(rnorm(30 * 2), 30, 2)
  v <- matrix(rnorm(7 * 2), 7, 2)
  for (name in names(forms)) {
    op <- lazy_scale(forms[[name]], threads = 1)
    a <- scale(op_dense)
    tp <- t(op)
    cases <- list(
      list(tp %*% y, crossprod(a, y)),
      list(crossprod(tp, v), a %*% v),
      list(t(v) %*% tp, t(v) %*% t(a)),
      list(crossprod(y, op), crossprod(y, a)),
      list(crossprod(y[, 1], op), crossprod(y[, 1], a)),
      list(tcrossprod(op, t(v)), tcrossprod(a, t(v))),
      list(tcrossprod(t(v), op), tcrossprod(t(v), a)),
      list(tcrossprod(tp, t(y)), tcrossprod(t(a), t(y))),
      list(crossprod(op), crossprod(a)),
      list(tcrossprod(op), tcrossprod(a)),
      list(crossprod(tp), tcrossprod(a)),
      list(as.matrix(tp), t(a)),
      list(op[2:5, c(1, 7)], a[2:5, c(1, 7)]),
      list(op[-1, "v3"], a[-1, "v3"]),
      list(op[c(TRUE, FALSE), ], a[c(TRUE, FALSE), ]),
      list(op[3, , drop = FALSE], a[3, , drop = FALSE]),
      list(tp[c("v2", "v4"), 1:3], t(a)[c("v2", "v4"), 1:3])
    )
    if (requireNamespace("Matrix", quietly = TRUE)) {
      # Matrix objects on either side
      ys <- Matrix::Matrix(y, sparse = TRUE)
      cases <- c(cases, list(
        list(Matrix::t(ys) %*% op, t(y) %*% a),
        list(op %*% Matrix::Matrix(v), a %*% v),
        list(crossprod(ys, op), crossprod(y, a))
      ))
    }
    for (k in seq_along(cases)) {
      expect_equal(cases[[k]][[1]], cases[[k]][[2]], tolerance = 1e-12, ignore_attr = TRUE,
                   label = sprintf("%s, case %d", name, k))
    }
    expect_identical(t(tp), op)
    expect_identical(dim(tp), c(7L, 30L))
    expect_identical(dimnames(tp), rev(dimnames(op_dense)))
    expect_identical(dimnames(crossprod(op)), list(colnames(op_dense), colnames(op_dense)))
    expect_output(show(tp), "The transpose of:")
  }
  op <- lazy_scale(op_dense)
  expect_error(op[3], "index a lazy_scale object as op[i, j]", fixed = TRUE)
  expect_error(op[31, 1], "row index out of bounds", fixed = TRUE)
  expect_error(op[, "nope"], "column index out of bounds", fixed = TRUE)
  expect_error(tcrossprod(op, matrix(1, 2, 6)), "`t(y)` must have 7 rows (ncol(x)), not 6", fixed = TRUE)
})

test_that("infinities, NaN and zero scales land where base R puts them, dense or sparse", {
  set.seed(41)
  dense <- op_dense
  dense[, 3] <- 0   # an all-zero column: scale 0 with scale = TRUE
  sparse <- Matrix::Matrix(dense, sparse = TRUE)
  # the same infinities, NaN and signs, and the same finite values
  expect_same_pattern <- function(object, expected, label) {
    expect_identical(is.nan(object), is.nan(expected), label = label)
    expect_identical(sign(object[is.infinite(object)]), sign(expected[is.infinite(expected)]), label = label)
    finite <- is.finite(expected)
    expect_identical(is.finite(object), finite, label = label)
    expect_equal(object[finite], expected[finite], tolerance = 1e-12, label = label)
  }
  y <- rnorm(30)
  v <- rnorm(7)
  vectors <- list(
    list("finite", y, v),
    list("one infinity", replace(y, 4, Inf), replace(v, 2, -Inf)),
    list("both signs", replace(y, c(4, 9), c(Inf, -Inf)), replace(v, c(1, 2), c(Inf, -Inf))),
    list("NaN", replace(y, 5, NaN), replace(v, 5, NaN))
  )
  for (centre in c(TRUE, FALSE)) {
    for (scl in c(TRUE, FALSE)) {
      ref <- scale(dense, centre, scl)
      for (form in list(dense, sparse)) {
        op <- lazy_scale(form, centre, scl)
        for (case in vectors) {
          label <- sprintf("%s, center = %s, scale = %s, %s", class(form)[[1]], centre, scl, case[[1]])
          expect_same_pattern(crossprod(op, case[[2]]), crossprod(ref, case[[2]]), label)
          expect_same_pattern(op %*% case[[3]], ref %*% case[[3]], label)
        }
        label <- sprintf("%s, center = %s, scale = %s, Gram", class(form)[[1]], centre, scl)
        expect_same_pattern(crossprod(op), crossprod(ref), label)
        expect_same_pattern(tcrossprod(op), tcrossprod(ref), label)
      }
    }
  }
  # a column holding an infinity: its centre and scale as base::scale() has them
  held <- replace(dense, cbind(c(4, 6), c(2, 5)), c(Inf, -Inf))
  held[7, 5] <- Inf
  for (form in list(held, Matrix::Matrix(held, sparse = TRUE))) {
    for (centre in c(TRUE, FALSE)) {
      ref <- scale(held, centre, TRUE)
      op <- lazy_scale(form, centre, TRUE)
      if (centre) expect_same_pattern(op@center, unname(attr(ref, "scaled:center")), "centre")
      expect_same_pattern(op@scale, unname(attr(ref, "scaled:scale")), "scale")
    }
  }
})

test_that("products with a transposed operator on the right, a sparse vector and no columns", {
  set.seed(42)
  x <- Matrix::rsparsematrix(40, 6, density = 0.4)
  op <- lazy_scale(x)
  a <- scale(as.matrix(x))
  y <- matrix(rnorm(6 * 2), 6, 2)
  w <- matrix(rnorm(2 * 40), 2, 40)
  expect_equal(crossprod(y, t(op)), crossprod(y, t(a)), tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(tcrossprod(w, t(op)), tcrossprod(w, t(a)), tolerance = 1e-12, ignore_attr = TRUE)
  sv <- Matrix::sparseVector(c(1, -2), c(2, 5), 6)
  expect_equal(op %*% sv, a %*% as.vector(sv), tolerance = 1e-12, ignore_attr = TRUE)
  empty <- lazy_scale(matrix(0, 5, 0))
  expect_identical(crossprod(empty), matrix(0, 0, 0))
  expect_identical(dim(tcrossprod(empty)), c(5L, 5L))
})
