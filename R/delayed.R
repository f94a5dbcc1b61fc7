# A DelayedMatrix (in memory, an HDF5 or 10x file, and the delayed
# operations on them: transpose, subsets, log, scaling) is read once into
# the package's own form, never per product: block by block along the grid
# that DelayedArray lays over its storage (so the file is read in its own
# chunks, and t(tenx) reads a 10x file by cells without a transposed copy),
# sparse blocks kept sparse, into a dgCMatrix (or a base matrix for dense
# data), or into row_blocks() held in this session when its stored entries
# outnumber what one dgCMatrix holds (`limit`). A read of more than two
# seconds reports its progress.
read_delayed <- function(x, limit = .Machine$integer.max) {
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
  shape <- dim(grid)
  dense <- if (!sparse) matrix(0, nrow(x), ncol(x))
  # each sparse block as a dgCMatrix, by band of rows and column of the grid
  pieces <- lapply(seq_len(shape[[1]]), function(r) vector("list", shape[[2]]))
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
      # the grid's blocks come down its bands first
      r <- (b - 1L) %% shape[[1]] + 1L
      at <- DelayedArray::nzindex(block)
      pieces[[r]][[(b - 1L) %/% shape[[1]] + 1L]] <-
        Matrix::sparseMatrix(i = at[, 1L], j = at[, 2L], x = as.double(DelayedArray::nzdata(block)),
                             dims = dim(block), repr = "C")
    } else {
      dense[first[[1]]:last_cell[[1]], first[[2]]:last_cell[[2]]] <- as.double(block)
    }
    rm(block)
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
  delayed_bands(pieces, dimnames(x), limit, source)
}

# The sparse pieces of a read put together: each band of rows bound from
# its pieces, then the bands into one dgCMatrix, or, when they hold more
# than `limit` stored entries, into row_blocks() held in this session of
# at most `limit` each. Pieces are dropped as they are bound.
delayed_bands <- function(pieces, dn, limit, source) {
  rows <- 0L
  bands <- vector("list", length(pieces))
  for (r in seq_along(pieces)) {
    band <- if (length(pieces[[r]]) == 1L) pieces[[r]][[1L]] else do.call(cbind, pieces[[r]])
    pieces[[r]] <- list()
    entries <- length(band@x)
    if (entries > limit) {
      stop(sprintf(paste("`x` (%s) has %.0f stored entries in one band of its blocks' rows, more than a dgCMatrix",
                         "holds; read it by rows (a genes x cells 10x file: t(x))"), source, entries), call. = FALSE)
    }
    if (!is.null(dn)) dimnames(band) <- list(dn[[1]][rows + seq_len(nrow(band))], dn[[2]])
    rows <- rows + nrow(band)
    bands[[r]] <- methods::as(band, "generalMatrix")
  }
  entries <- vapply(bands, function(band) as.double(length(band@x)), 0)
  if (sum(entries) <= limit) return(if (length(bands) == 1L) bands[[1L]] else do.call(rbind, bands))
  # consecutive bands, as many as fit under the limit
  group <- integer(length(bands))
  held <- 0
  for (r in seq_along(bands)) {
    if (r > 1L && held + entries[[r]] > limit) {
      group[[r]] <- group[[r - 1L]] + 1L
      held <- 0
    } else {
      group[[r]] <- if (r == 1L) 1L else group[[r - 1L]]
    }
    held <- held + entries[[r]]
  }
  blocks <- lapply(split(bands, group), function(b) if (length(b) == 1L) b[[1L]] else do.call(rbind, b))
  rm(bands)
  row_blocks(NULL, unname(blocks))
}
