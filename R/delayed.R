# A DelayedMatrix (in memory, an HDF5 or 10x file, and the delayed
# operations on them: transpose, subsets, log, scaling) is read once into
# the package's own form, never per product: block by block along the grid
# that DelayedArray lays over its storage (so the file is read in its own
# chunks, and t(tenx) reads a 10x file by cells without a transposed copy),
# sparse blocks kept sparse, into a dgCMatrix (or a base matrix for dense
# data). A read of more than two seconds reports its progress.
read_delayed <- function(x) {
  for (pkg in c("DelayedArray", "BiocGenerics")) {
    if (!requireNamespace(pkg, quietly = TRUE)) stop(sprintf("package '%s' is needed for a DelayedMatrix `x`", pkg), call. = FALSE)
  }
  file <- tryCatch(BiocGenerics::path(x), error = function(e) NULL)
  source <- if (is.character(file) && length(file) == 1L) sprintf("the file '%s'", file) else "a DelayedMatrix"
  unreadable <- function(e) {
    stop(sprintf("`x` (%s) cannot be read: %s", source, conditionMessage(e)), call. = FALSE)
  }
  type <- tryCatch(DelayedArray::type(x), error = unreadable)
  if (!type %in% c("double", "integer", "logical")) {
    stop(sprintf("`x` (%s) holds %s values; a matrix must be numeric, integer or logical", source, type),
         call. = FALSE)
  }
  grid <- tryCatch(DelayedArray::defaultAutoGrid(x), error = unreadable)
  sparse <- tryCatch(DelayedArray::is_sparse(x), error = unreadable)
  blocks <- length(grid)
  dense <- if (!sparse) matrix(0, nrow(x), ncol(x))
  parts <- vector("list", blocks)
  started <- proc.time()[["elapsed"]]
  last <- started
  for (b in seq_len(blocks)) {
    vp <- grid[[b]]
    first <- BiocGenerics::start(vp)
    last_cell <- BiocGenerics::end(vp)
    block <- tryCatch(DelayedArray::read_block(x, vp, as.sparse = sparse), error = function(e) {
      stop(sprintf("block %d of %d of `x` (rows %d to %d, columns %d to %d of %s) cannot be read: %s", b, blocks,
                   first[[1]], last_cell[[1]], first[[2]], last_cell[[2]], source, conditionMessage(e)), call. = FALSE)
    })
    if (sparse) {
      at <- DelayedArray::nzindex(block)
      parts[[b]] <- list(at[, 1L] + (first[[1]] - 1L), at[, 2L] + (first[[2]] - 1L),
                         as.double(DelayedArray::nzdata(block)))
    } else {
      dense[first[[1]]:last_cell[[1]], first[[2]]:last_cell[[2]]] <- as.double(block)
    }
    now <- proc.time()[["elapsed"]]
    if (now - started > 2 && now - last >= 2) {
      message(sprintf("reading `x` (%s): block %d of %d, %.0f s", source, b, blocks, now - started))
      last <- now
    }
  }
  if (!sparse) {
    dimnames(dense) <- dimnames(x)
    return(dense)
  }
  out <- Matrix::sparseMatrix(i = unlist(lapply(parts, `[[`, 1L)), j = unlist(lapply(parts, `[[`, 2L)),
                              x = unlist(lapply(parts, `[[`, 3L)), dims = dim(x), dimnames = dimnames(x))
  methods::as(out, "generalMatrix")
}
