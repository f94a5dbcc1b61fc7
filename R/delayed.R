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
  source <- delayed_source(x)
  unreadable <- function(e) {
    stop(sprintf("`x` (%s) cannot be read: %s", source, conditionMessage(e)), call. = FALSE)
  }
  tenx <- tenx_seed(x)
  if (!is.null(tenx)) {
    direct <- read_tenx(tenx, dimnames(x), limit, source)
    if (!is.null(direct)) return(direct)
  }
  grid <- tryCatch(DelayedArray::defaultAutoGrid(x), error = unreadable)
  sparse <- tryCatch(DelayedArray::is_sparse(x), error = unreadable)
  blocks <- length(grid)
  shape <- dim(grid)
  dense <- if (!sparse) matrix(0, nrow(x), ncol(x))
  # counts (whole numbers, as in a 10x file) are held compactly while they
  # are read; the first block that holds anything else ends that
  counts <- sparse
  # each sparse block as a dgCMatrix (or its blocks of counts), by band of
  # rows and column of the grid
  pieces <- lapply(seq_len(shape[[1]]), function(r) vector("list", shape[[2]]))
  progress <- read_progress(source)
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
      values <- as.double(DelayedArray::nzdata(block))
      piece <- if (counts) .Call(`_quorvend_count_blocks`, at[, 1L], at[, 2L], values, dim(block))
      if (counts && is.null(piece)) {
        # values that are not counts: the pieces so far become dgCMatrix ones
        counts <- FALSE
        pieces <- lapply(pieces, lapply, function(p) if (!is.null(p)) dgc_of_counts(p))
      }
      if (!counts) piece <- Matrix::sparseMatrix(i = at[, 1L], j = at[, 2L], x = values, dims = dim(block), repr = "C")
      pieces[[r]][[(b - 1L) %/% shape[[1]] + 1L]] <- piece
      rm(at, values, piece)
    } else {
      dense[first[[1]]:last_cell[[1]], first[[2]]:last_cell[[2]]] <- as.double(block)
    }
    rm(block)
    hand_back(prod(last_cell - first + 1))
    progress(sprintf("block %d of %d", b, blocks))
  }
  if (!sparse) {
    dimnames(dense) <- dimnames(x)
    return(dense)
  }
  if (counts) return(delayed_counts(pieces, dimnames(x), limit))
  delayed_bands(pieces, dimnames(x), limit, source)
}

# What a DelayedMatrix is read from, in the words of errors ("the file
# '...'" or "a DelayedMatrix"), once the packages and its type are checked.
delayed_source <- function(x) {
  for (pkg in c("DelayedArray", "BiocGenerics")) {
    if (!requireNamespace(pkg, quietly = TRUE)) stop(sprintf("package '%s' is needed for a DelayedMatrix `x`", pkg), call. = FALSE)
  }
  file <- tryCatch(BiocGenerics::path(x), error = function(e) NULL)
  source <- if (is.character(file) && length(file) == 1L) sprintf("the file '%s'", file) else "a DelayedMatrix"
  type <- tryCatch(DelayedArray::type(x), error = function(e) {
    stop(sprintf("`x` (%s) cannot be read: %s", source, conditionMessage(e)), call. = FALSE)
  })
  if (!type %in% c("double", "integer", "logical")) {
    stop(sprintf("`x` (%s) holds %s values; a matrix must be numeric, integer or logical", source, type),
         call. = FALSE)
  }
  source
}

# A DelayedMatrix a band of whole rows at a time, for a reader that holds
# one band only: consume(m) for each, m a base double matrix, a dgCMatrix,
# or (a 10x file read by cells) a list of "count_block"s, in row order;
# FALSE where a 10x file's values turned out not to be counts after some
# chunks were consumed (by_grid = TRUE then reads it by DelayedArray's
# grid), else TRUE.
visit_rows <- function(x, consume, by_grid = FALSE) {
  source <- delayed_source(x)
  tenx <- if (!by_grid) tenx_seed(x)
  if (!is.null(tenx)) {
    pieces <- 0L
    counts <- tenx_chunks(tenx, source, function(piece) {
      pieces <<- pieces + 1L
      consume(lapply(piece, count_block))
    })
    if (counts) return(invisible(TRUE))
    # values that are not counts past the first chunk: the caller starts
    # again, by_grid
    if (pieces > 0L) return(invisible(FALSE))
  }
  grid <- tryCatch(DelayedArray::rowAutoGrid(x), error = function(e) {
    stop(sprintf("`x` (%s) cannot be read: %s", source, conditionMessage(e)), call. = FALSE)
  })
  sparse <- DelayedArray::is_sparse(x)
  progress <- read_progress(source)
  for (b in seq_along(grid)) {
    vp <- grid[[b]]
    block <- tryCatch(DelayedArray::read_block(x, vp, as.sparse = sparse), error = function(e) {
      stop(sprintf("rows %d to %d of `x` (%s) cannot be read: %s", BiocGenerics::start(vp)[[1]],
                   BiocGenerics::end(vp)[[1]], source, conditionMessage(e)), call. = FALSE)
    })
    m <- if (sparse) {
      at <- DelayedArray::nzindex(block)
      Matrix::sparseMatrix(i = at[, 1L], j = at[, 2L], x = as.double(DelayedArray::nzdata(block)),
                           dims = dim(block), repr = "C")
    } else {
      m <- as.matrix(block)
      storage.mode(m) <- "double"
      m
    }
    rm(block)
    consume(m)
    rm(m)
    hand_back(prod(dim(vp)))
    progress(sprintf("rows %d of %d", BiocGenerics::end(vp)[[1]], nrow(x)))
  }
  invisible(TRUE)
}

# After a large block: a young collection hands its arrays back at once
# (a few milliseconds). Left to R, such garbage piles up in proportion to
# what the read holds already, gigabytes when that is billions of counts.
hand_back <- function(entries) if (entries >= 2^22) invisible(gc(full = FALSE))

# A function that says how far a read has come, every two seconds once it
# has taken two.
read_progress <- function(source) {
  started <- proc.time()[["elapsed"]]
  last <- started
  function(where) {
    now <- proc.time()[["elapsed"]]
    if (now - started > 2 && now - last >= 2) {
      message(sprintf("reading `x` (%s): %s, %.0f s", source, where, now - started))
      last <<- now
    }
  }
}

# The 10x file behind t(tenx), the cells x genes matrix that PCA takes, or
# behind a subset of its genes, when nothing else is delayed:
# list(seed, genes (the columns kept, or NULL for all)), else NULL.
tenx_seed <- function(x) {
  s <- x@seed
  if (!methods::is(s, "DelayedAperm") || !identical(as.integer(s@perm), 2:1)) return(NULL)
  s <- s@seed
  genes <- NULL
  if (methods::is(s, "DelayedSubset")) {
    if (!is.null(s@index[[2]]) || anyDuplicated(s@index[[1]])) return(NULL)
    genes <- s@index[[1]]
    s <- s@seed
  }
  if (!methods::is(s, "TENxMatrixSeed") || !is.null(s@subdata)) return(NULL)
  list(seed = s, genes = genes)
}

# A 10x file read straight from its arrays, a range of cells (the file's
# columns, the rows of t(tenx)) at a time, in the order they are stored,
# into blocks of counts; NULL when its values are not counts.
read_tenx <- function(tenx, dn, limit, source, entries = 2^23) {
  pieces <- list()
  counts <- tenx_chunks(tenx, source, function(piece) pieces[[length(pieces) + 1L]] <<- list(piece), entries)
  if (!counts) return(NULL)
  delayed_counts(pieces, dn, limit)
}

# The one reader of a 10x file's arrays: consume(piece) for each chunk of
# at most 65536 cells and about `entries` stored counts, in order, piece
# being its blocks of counts (each a list of count_block()'s parts); FALSE
# as soon as a chunk's values are not counts (the chunks before it were
# consumed), TRUE at the end.
tenx_chunks <- function(tenx, source, consume, entries = 2^23) {
  seed <- tenx$seed
  file <- seed@filepath
  ranges <- seed@indptr_ranges
  cells <- nrow(ranges)
  genes <- seed@dim[[1]]
  # each of the file's genes' column, 0 for a gene left out
  column <- if (is.null(tenx$genes)) seq_len(genes) else match(seq_len(genes), tenx$genes, nomatch = 0L)
  kept <- if (is.null(tenx$genes)) genes else length(tenx$genes)
  # at most 65536 cells and about `entries` stored counts a chunk
  edges <- 0L
  while (edges[[length(edges)]] < cells) {
    from <- edges[[length(edges)]]
    within <- from + which(cumsum(as.double(ranges$width[seq.int(from + 1L, min(cells, from + 65536L))])) <= entries)
    edges <- c(edges, if (length(within)) max(within) else from + 1L)
  }
  progress <- read_progress(source)
  for (b in seq_len(length(edges) - 1L)) {
    rows <- seq.int(edges[[b]] + 1L, edges[[b + 1L]])
    first <- ranges$start[[rows[[1]]]]
    count <- sum(as.double(ranges$width[rows]))
    # the chunk's integers, or NULL when they are not counts
    read <- function(what) {
      if (count == 0) return(integer())
      v <- tryCatch(rhdf5::h5read(file, paste0(seed@group, "/", what), start = first, count = count),
                    error = function(e) {
                      stop(sprintf("cells %d to %d of `x` (%s) cannot be read: %s", rows[[1]], rows[[length(rows)]],
                                   source, conditionMessage(e)), call. = FALSE)
                    })
      dim(v) <- NULL
      if (is.integer(v)) return(v)
      if (is.double(v) && isTRUE(all(v >= 0 & v <= .Machine$integer.max & v == round(v)))) as.integer(v)
    }
    values <- read("data")
    piece <- if (!is.null(values)) {
      .Call(`_quorvend_tenx_counts`, values, read("indices"), ranges$width[rows], column, kept)
    }
    if (is.null(piece)) return(FALSE)
    rm(values)
    consume(piece)
    rm(piece)
    hand_back(count)
    progress(sprintf("cells %d of %d", rows[[length(rows)]], cells))
  }
  TRUE
}

#' Blocks of compact counts
#'
#' The form in which counts read from a DelayedMatrix are held from
#' \eqn{2^{26}}{2^26} stored counts on: blocks of at most 65536 rows, a
#' 16-bit row (slot `i`, as raw bytes) and a count (slot `x`, as raw bytes:
#' 16-bit when the block's counts are at most 65535, else 32-bit) per
#' stored entry, 4 bytes in all (6 with large counts). They live only in [row_blocks()] held in
#' this session, which the reader makes; nothing else takes them.
#'
#' @param x A `"count_block"` object.
#' @keywords internal
#' @rdname count_block-class
setClass("count_block", slots = c(Dim = "integer", Dimnames = "list", i = "raw", p = "integer", x = "raw"))

#' @rdname count_block-class
setMethod("dim", "count_block", function(x) x@Dim)

#' @rdname count_block-class
setMethod("dimnames", "count_block", function(x) x@Dimnames)

# The counts of a block as integers, from its rows' bytes `i` and its
# counts' bytes `x` (2 bytes a row; 2 or 4 a count).
count_values <- function(i, x) {
  n <- length(i) / 2
  if (length(x) > length(i)) readBin(x, "integer", n) else readBin(x, "integer", n, size = 2, signed = FALSE)
}

count_block <- function(parts, dn = list(NULL, NULL)) {
  methods::new("count_block", Dim = parts[[1]], i = parts[[2]], p = parts[[3]], x = parts[[4]], Dimnames = dn)
}

# A band's pieces of counts (each a list of blocks of 65536 rows) bound
# side by side, block by block.
bind_count_columns <- function(band, k) {
  parts <- lapply(band, `[[`, k)
  if (length(parts) == 1L) return(parts[[1L]])
  ends <- cumsum(vapply(parts, function(q) length(q[[2]]) / 2, 0))
  if (ends[[length(ends)]] > .Machine$integer.max) {
    stop(sprintf(paste("`x` has %.0f stored counts in one band of its blocks' rows, more than a block holds;",
                       "read it by rows (a genes x cells 10x file: t(x))"), ends[[length(ends)]]), call. = FALSE)
  }
  ends <- as.integer(ends)
  p <- c(0L, unlist(lapply(seq_along(parts), function(b) parts[[b]][[3]][-1L] + c(0L, ends)[[b]])))
  # 32-bit counts for all when one piece needs them
  wide <- any(vapply(parts, function(q) length(q[[4]]) > length(q[[2]]), FALSE))
  counts <- lapply(parts, function(q) {
    if (!wide || length(q[[4]]) > length(q[[2]])) return(q[[4]])
    writeBin(count_values(q[[2]], q[[4]]), raw())
  })
  list(c(parts[[1]][[1]][[1]], sum(vapply(parts, function(q) q[[1]][[2]], 0L))),
       do.call(c, lapply(parts, `[[`, 2L)), p, do.call(c, counts))
}

# A piece of counts as a dgCMatrix (its blocks stacked).
dgc_of_counts <- function(piece) {
  csc_of_parts(.Call(`_quorvend_stack_counts`, lapply(piece, count_block)))
}

# The counts read, band by band: one dgCMatrix (made straight from the
# compact blocks) when it is small, so that the products take the
# dgCMatrix's faster kernels; else row_blocks() of the blocks, held here at
# 4 bytes a count, 6 with counts past 65535 (a dgCMatrix would take 12, and
# 18 while it is made).
counts_in_dgc <- 2^26
delayed_counts <- function(pieces, dn, limit) {
  blocks <- list()
  for (r in seq_along(pieces)) {
    band <- pieces[[r]]
    pieces[[r]] <- list()
    for (k in seq_along(band[[1]])) blocks[[length(blocks) + 1L]] <- count_block(bind_count_columns(band, k))
  }
  rows <- c(0L, cumsum(vapply(blocks, function(b) b@Dim[[1]], 0L)))
  if (!is.null(dn[[1]])) {
    for (b in seq_along(blocks)) blocks[[b]]@Dimnames <- list(dn[[1]][seq.int(rows[[b]] + 1L, rows[[b + 1L]])], NULL)
  }
  entries <- sum(vapply(blocks, function(b) length(b@i) / 2, 0))
  if (entries <= min(limit, counts_in_dgc)) {
    out <- csc_of_parts(.Call(`_quorvend_stack_counts`, blocks))
    if (!is.null(dn)) out@Dimnames <- lapply(dn, function(d) if (is.null(d)) NULL else as.character(d))
    return(out)
  }
  for (b in seq_along(blocks)) blocks[[b]]@Dimnames[2] <- list(dn[[2]])
  row_blocks(NULL, blocks)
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
