#' A matrix split by rows across a cluster
#'
#' `row_blocks(cl, x)` holds a matrix on the workers of a \pkg{parallel}
#' cluster or on \pkg{mirai} daemons, as blocks of rows, so that [lazy_scale()] and [lazy_prcomp()]
#' can work on more data than one machine holds. Each worker keeps its
#' blocks; only vectors of length `ncol(x)` and each block's share of a
#' length-`nrow(x)` vector cross the network. With `cl = NULL` the blocks
#' are held in this session: a matrix of more stored entries than one
#' `"dgCMatrix"` can hold (2^31 - 1), kept as blocks of rows on one machine.
#'
#' @details
#' **Blocks.** `x` is one of:
#' * a character vector of file paths, each read on its worker with
#'   `read(path)`, so that the data never pass through this session;
#' * a list of matrices, sent to the workers;
#' * one matrix, split into as many blocks of consecutive rows as `cl` has
#'   workers.
#'
#' Each block may be any form that [lazy_scale()] accepts, and blocks may
#' outnumber workers: block `b` goes to worker `(b - 1) %% length(cl) + 1`.
#' The rows of the whole matrix are those of block 1, then block 2, and so
#' on. Blocks whose column counts or column names disagree, or that are not
#' an accepted form, are refused here, naming the block.
#'
#' **Products.** `crossprod(op, y)` sends each block its rows of `y` and adds
#' the blocks' results in block order, so the result does not depend on
#' which worker answers first; `op %*% v` stacks the blocks' results in
#' order. Column statistics are combined from each block's count, mean and
#' sum of squared deviations with the pairwise formula of Chan, Golub and
#' LeVeque. The results equal the single-machine operator's up to rounding:
#' the blocks' sums are added in another order. Each worker uses the
#' package's own kernels with its own threads.
#'
#' **Faults.** A worker that fails or dies during a call gives an R error
#' that names the block and the worker; a worker that does not answer within
#' `timeout` seconds gives one too (sockets of PSOCK clusters and mirai
#' daemons; other kinds of cluster are called one worker at a time, through
#' [parallel::clusterCall()], and wait as their own back-end does). On a
#' PSOCK cluster every read and write gives up once its socket has made no
#' progress until the deadline (R's [socketTimeout()], set for the call and
#' then put back), and a message of more than 128 KB goes to a worker only
#' once it has answered a short call, so that a worker that was stopped or
#' hangs costs a time-out and nothing more; one that stops in the middle of
#' a message (while it reads it or while it answers) leaves its stream out
#' of step for good, and every later call to it says so. Every call carries an id
#' that its answers name, so a call never takes an earlier call's late
#' answer for its own: when a call ends early (an error on another worker, a
#' time-out, an interrupt), the answers still owed are read and dropped on
#' the way out (for up to a second), or before the next call to those
#' workers (for up to `timeout`); a worker that still owes one then is out of
#' step, and the error says to make the cluster and the blocks again. Until
#' then, [parallel::clusterCall()] on the same cluster could read such an
#' answer. This session goes on working. The whole call keeps within
#' `timeout` (`Inf`: no time-out), that wait for earlier answers included,
#' plus one drain of at most a second on the way out. An interrupt in the
#' middle of a message marks that worker out of step, and the next call says
#' so at once. A mirai daemon that has gone, or daemons stopped with
#' `quorvend_daemons(0)` since the blocks were made (even if started again),
#' are reported at once, before anything is sent. Workers started by
#' [quorvend_cluster()] and [quorvend_daemons()] run in sessions of their own,
#' so a Ctrl-C at this session's terminal interrupts this session only, and
#' they load the package when they are made, not against a call's time-out.
#'
#' **Memory.** Blocks stay on the workers until no copy of the object is
#' left (they are then dropped with the next call to those workers) or until
#' [release_blocks()].
#'
#' **Network.** Make the cluster with [quorvend_cluster()], which turns
#' off Nagle's algorithm on both ends of its sockets: on a default PSOCK
#' cluster each round trip of tens of kilobytes waits up to 40 ms for TCP's
#' delayed acknowledgement.
#'
#' **Security.** On R before 4.4.0, reading an RDS file can run code that
#' the file carries (CVE-2024-27322): with `read = readRDS`, read only files
#' you trust. Matrix Market files (`read = Matrix::readMM`) carry only data.
#' The traffic of a PSOCK cluster between hosts is neither encrypted nor
#' authenticated; see the README for workers reached through ssh tunnels.
#'
#' @param cl A cluster of the \pkg{parallel} package (best made with
#'   [quorvend_cluster()]), the names of \pkg{mirai} compute profiles with
#'   one daemon each (as [quorvend_daemons()] starts them): one worker each;
#'   or `NULL` for blocks held in this session (read here, in order; one
#'   matrix is one block; the faults, network and time-outs below do not
#'   apply).
#' @param x File paths, a list of matrices, or one matrix.
#' @param read For file paths: the function that reads one file on a worker.
#' @param timeout Seconds to wait for a worker's answer; `Inf` for no
#'   time-out.
#' @return An object of class `"row_blocks"`, with [dim()] and [dimnames()].
#' @seealso [lazy_scale()], [lazy_prcomp()].
#' @export
#' @examples
#' cl <- parallel::makeCluster(2)
#' x <- matrix(rnorm(200), 40, 5)
#' rb <- row_blocks(cl, x)
#' dim(rb)
#' op <- lazy_scale(rb)
#' all.equal(crossprod(op, 1:40), crossprod(scale(x), 1:40))
#' parallel::stopCluster(cl)
row_blocks <- function(cl, x, read = readRDS, timeout = 600) {
  engine <- engine_of(cl)
  workers <- engine_size(engine)
  if (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) || timeout <= 0) {
    stop("`timeout` must be a positive number of seconds (Inf for none)", call. = FALSE)
  }
  if (is.character(x)) {
    if (!length(x)) stop("`x` holds no file paths", call. = FALSE)
    if (!is.function(read)) stop("`read` must be a function", call. = FALSE)
    tasks <- lapply(x, function(path) list(path = path))
  } else if (is.list(x) && !is.data.frame(x) && !inherits(x, "simple_triplet_matrix")) {
    if (!length(x)) stop("`x` holds no blocks", call. = FALSE)
    tasks <- lapply(x, function(m) list(matrix = m))
  } else {
    n <- nrow(x)
    if (is.null(n)) stop("`x` must be file paths, a list of matrices or a matrix", call. = FALSE)
    edges <- floor(seq(0, n, length.out = workers + 1L))
    tasks <- lapply(seq_len(workers), function(w) {
      list(matrix = x[seq.int(edges[[w]] + 1L, length.out = edges[[w + 1L]] - edges[[w]]), , drop = FALSE])
    })
  }
  rb <- structure(list(engine = engine, id = fresh_id("rb"), worker = (seq_along(tasks) - 1L) %% workers + 1L,
                       timeout = timeout),
                  class = "row_blocks")
  # Released on the workers once no copy of this object is left (or by
  # release_blocks()).
  rb$handle <- new.env(parent = emptyenv())
  rb$handle$engine <- engine
  rb$handle$worker <- rb$worker
  rb$handle$ids <- block_ids(rb)
  reg.finalizer(rb$handle, release_handle, onexit = FALSE)
  info <- on_blocks(rb, tasks, worker_read, read = if (is.character(x)) read else NULL, what = "reading")
  ncols <- vapply(info, function(i) i$dim[[2]], 0L)
  if (any(ncols != ncols[[1]])) {
    b <- which(ncols != ncols[[1]])[[1]]
    stop(sprintf("block %d has %d columns where block 1 has %d", b, ncols[[b]], ncols[[1]]), call. = FALSE)
  }
  names1 <- info[[1]]$colnames
  for (b in seq_along(info)) {
    if (!identical(info[[b]]$colnames, names1)) {
      stop(sprintf("the column names of block %d differ from those of block 1", b), call. = FALSE)
    }
  }
  rb$nrows <- vapply(info, function(i) i$dim[[1]], 0L)
  rb$ncol <- ncols[[1]]
  rows <- lapply(info, `[[`, "rownames")
  rb$dimnames <- list(if (all(!vapply(rows, is.null, NA))) unlist(rows) else NULL, names1)
  rb$forms <- vapply(info, `[[`, "", "form")
  rb
}

#' @export
dim.row_blocks <- function(x) c(sum(x$nrows), x$ncol)

#' @export
dimnames.row_blocks <- function(x) {
  if (is.null(x$dimnames[[1]]) && is.null(x$dimnames[[2]])) NULL else x$dimnames
}

#' @export
print.row_blocks <- function(x, ...) {
  cat(sprintf("A %d x %d matrix in %d blocks of rows %s\n", sum(x$nrows), x$ncol,
              length(x$nrows), blocks_place(x)))
  invisible(x)
}

blocks_place <- function(rb) {
  if (rb$engine$kind == "local") "in this session" else sprintf("on %d workers", engine_size(rb$engine))
}

# Queues the blocks of an object for release; they are dropped with the
# next call to their workers. With `now`, they are dropped at once. A
# finalizer must not send: it may run while another call (ours, or the
# user's own clusterCall()) is reading the same socket.
release_handle <- function(handle, now = FALSE) {
  if (isTRUE(handle$released)) return(invisible())
  handle$released <- TRUE
  if (handle$engine$kind == "local") {
    # held here: dropping them talks to nobody
    rm(list = intersect(handle$ids, ls(block_store, all.names = TRUE)), envir = block_store)
    return(invisible())
  }
  for (w in unique(handle$worker)) {
    queue_release(handle$engine, w, handle$ids[handle$worker == w])
    if (now) tryCatch(flush_release(handle$engine, w), error = function(e) NULL)
  }
  invisible()
}

#' Release the blocks of a matrix held on a cluster
#'
#' `release_blocks(x)` drops the blocks of a [row_blocks()] object (or of
#' the one that a [lazy_scale()] object holds) from its workers' memory at
#' once. Blocks are also released when no copy of the object is left: R's
#' garbage collector queues them, and they are dropped with the next call to
#' those workers (of any `row_blocks` object); a finalizer does not talk to
#' the workers itself, since it may run while another call reads from them.
#' After `release_blocks()` the object can no longer be used.
#'
#' @param x A `"row_blocks"` object, or a `"lazy_scale"` object holding one.
#' @return `x`, invisibly.
#' @seealso [row_blocks()]
#' @export
release_blocks <- function(x) {
  rb <- if (methods::is(x, "lazy_scale")) x@x else x
  if (!inherits(rb, "row_blocks")) stop("`x` must be a row_blocks object or a lazy_scale object holding one", call. = FALSE)
  if (!isTRUE(rb$handle$released)) release_handle(rb$handle, now = TRUE)
  invisible(x)
}

# Held blocks on a worker, by name.
block_store <- new.env(parent = emptyenv())

# What the workers run. These are functions of the namespace, so that only
# a reference to them travels, never the frame of the caller.
worker_read <- function(id, task, read) {
  m <- if (is.null(task$path)) task$matrix else read(task$path)
  # blocks of counts are the reader's own, and only ever blocks
  held <- if (methods::is(m, "count_block")) list(x = m, form = "count_block") else lazy_matrix(m)
  # A sparse block is checked at its first product only, as a lazy_scale
  # object's matrix is.
  held$checked <- .Call(`_quorvend_check_record`)
  assign(id, held, envir = block_store)
  x <- held$x
  list(dim = dim(x), colnames = colnames(x), rownames = rownames(x), form = held$form)
}

worker_held <- function(id) get(id, envir = block_store)

# The matrices and check records of blocks held in this session.
held_blocks <- function(rb) {
  held <- lapply(block_ids(rb), worker_held)
  list(x = lapply(held, `[[`, "x"), checked = lapply(held, `[[`, "checked"))
}

worker_stats <- function(id, task, threads) {
  held <- worker_held(id)
  .Call(`_quorvend_op_stats`, held$x, held$checked, threads)
}

worker_missing <- function(id, task) {
  x <- worker_held(id)$x
  # counts are never missing
  if (methods::is(x, "count_block")) 0 else sum(is.na(if (is.matrix(x)) x else x@x))
}

# The centred, unscaled products of a block: t(x - 1 c') y and (x - 1 c') w.
# Each block is centred where it is held, so a dense block is centred
# exactly as it is read, as on one machine.
worker_crossprod <- function(id, task, threads) {
  held <- worker_held(id)
  .Call(`_quorvend_op_crossprod`, held$x, held$checked, rep(1, ncol(held$x)), task$c, task$y, threads)
}

worker_prod <- function(id, task, threads) {
  held <- worker_held(id)
  .Call(`_quorvend_op_prod`, held$x, held$checked, rep(1, ncol(held$x)), task$c, task$w, threads)
}

worker_centred_zero <- function(id, task) centred_zero(worker_held(id)$x, task$c)

# A dense block's sums of x - c and of their squares (2 x p), each value
# centred as it is read and missing values left out; NA for a sparse block.
worker_deviations <- function(id, task) {
  x <- worker_held(id)$x
  if (!is.matrix(x)) return(matrix(NA_real_, 2L, ncol(x)))
  vapply(seq_len(ncol(x)), function(j) {
    d <- x[, j] - task$c[[j]]
    d <- d[!is.na(d)]
    c(sum(d), sum(d * d))
  }, numeric(2))
}

# t(A_b) (A_b w) for the block's rows A_b of the whole standardised matrix,
# with the whole matrix's multipliers s and centre c.
worker_gram <- function(id, task, threads) {
  held <- worker_held(id)
  u <- .Call(`_quorvend_op_prod`, held$x, held$checked, task$s, task$c, task$w, threads)
  .Call(`_quorvend_op_crossprod`, held$x, held$checked, task$s, task$c, u, threads)
}

# The block's part of the covariance, list(m, e) with m = 2^(-2 e)
# t(A_b) A_b for the whole matrix's multipliers s and centre c.
worker_covariance <- function(id, task, threads) {
  held <- worker_held(id)
  .Call(`_quorvend_op_covariance`, held$x, held$checked, task$s, task$c, threads)
}

# A_b w and t(A_b) (A_b w), for the covariance path's check.
worker_both <- function(id, task, threads) {
  held <- worker_held(id)
  u <- .Call(`_quorvend_op_prod`, held$x, held$checked, task$s, task$c, task$w, threads)
  list(u, .Call(`_quorvend_op_crossprod`, held$x, held$checked, task$s, task$c, u, threads))
}

# Per-block pieces of the operator, computed on the workers.

blocks_stats <- function(rb, threads) {
  parts <- on_blocks(rb, vector("list", length(rb$worker)), worker_stats, threads = threads,
                     what = "statistics of")
  # Chan, Golub and LeVeque's pairwise combination, in block order.
  acc <- parts[[1]]
  for (part in parts[-1]) {
    n_a <- acc[[1]]
    n_b <- part[[1]]
    n <- n_a + n_b
    delta <- part[[2]] - acc[[2]]
    mean <- ifelse(n_a == 0, part[[2]], ifelse(n_b == 0, acc[[2]], acc[[2]] + delta * n_b / n))
    m2 <- acc[[3]] + part[[3]] + ifelse(n_a == 0 | n_b == 0, 0, delta^2 * n_a * n_b / n)
    acc <- list(n, mean, m2)
  }
  # The merged mean and sum of squares carry the rounding of each block's
  # mean. As the corrected two-pass algorithm does on one machine, each
  # block sums its deviations from the merged mean and their squares (a
  # dense one exactly, as its values are read; a sparse one from its own
  # moments), and both are corrected by them.
  centre <- acc[[2]]
  devs <- on_blocks(rb, rep(list(list(c = centre)), length(parts)), worker_deviations,
                    what = "statistics of")
  dev <- 0
  sq <- 0
  for (b in seq_along(parts)) {
    n_b <- parts[[b]][[1]]
    shift <- ifelse(n_b > 0, parts[[b]][[2]] - centre, 0)
    own <- is.na(devs[[b]][1, ])
    dev <- dev + ifelse(own, n_b * shift, devs[[b]][1, ])
    sq <- sq + ifelse(own, parts[[b]][[3]] + n_b * shift^2, devs[[b]][2, ])
  }
  n <- acc[[1]]
  better <- n > 0 & is.finite(centre + dev / n) & is.finite(sq)
  acc[[2]][better] <- (centre + dev / n)[better]
  acc[[3]][better] <- pmax(0, sq - dev^2 / n)[better]
  acc
}

blocks_missing <- function(rb) {
  sum(unlist(on_blocks(rb, vector("list", length(rb$worker)), worker_missing,
                       what = "counting missing values of")))
}

# crossprod(op, y) or op %*% v for an operator whose matrix is a row_blocks.
# t(A) (A v) for the solver of lazy_prcomp(), as the sum of the blocks'
# t(A_b) (A_b v) in block order: one round trip a step, and only vectors of
# ncol(x) travel.
blocks_gram <- function(op, s, v) {
  task <- list(w = v, s = s, c = op@center)
  parts <- on_blocks(op@x, rep(list(task), length(op@x$nrows)), worker_gram, threads = op@threads,
                     what = "Gram product of")
  out <- parts[[1]]
  for (part in parts[-1]) out <- out + part
  drop(out)
}

blocks_call <- function(crossprod, op, s, vectors) {
  rb <- op@x
  vectors <- as.matrix(vectors)
  if (crossprod) {
    ends <- cumsum(rb$nrows)
    tasks <- lapply(seq_along(rb$nrows), function(b) {
      list(y = vectors[seq.int(ends[[b]] - rb$nrows[[b]] + 1L, length.out = rb$nrows[[b]]), , drop = FALSE],
           c = op@center)
    })
    parts <- on_blocks(rb, tasks, worker_crossprod, threads = op@threads, what = "crossprod of")
    xty <- parts[[1]]
    for (part in parts[-1]) xty <- xty + part
    return(.Call(`_quorvend_finish_blocks`, TRUE, xty, s, numeric(), vectors))
  }
  task <- list(w = vectors * s, c = op@center)
  parts <- on_blocks(rb, rep(list(task), length(rb$nrows)), worker_prod, threads = op@threads,
                     what = "product of")
  do.call(rbind, parts)
}

# Whether every block's centred columns are all zero.
blocks_centred_zero <- function(rb, centre) {
  all(unlist(on_blocks(rb, rep(list(list(c = centre)), length(rb$nrows)), worker_centred_zero,
                       what = "checking the values of")))
}
