# The protocol between this session and the workers of a row_blocks
# object: on_blocks() (at the end) makes one call per worker under one
# deadline; below it, send a call, receive its answer within a bounded
# wait, settle what a call that ended early left behind, and queue blocks
# for release. Only this file knows how the workers are reached (the
# engines' constructors are in engines.R). Two engines:
# * "psock": the socket nodes of a parallel cluster;
# * "mirai": mirai daemons, one compute profile (and one daemon) per
#   worker, so that every call to a worker reaches the same process.
#
# Every call carries an id, and every answer names the call it answers, so
# a late answer to an earlier call (after a time-out, an error on another
# worker or an interrupt) is never taken for the answer to a later one.

transport <- new.env(parent = emptyenv())
transport$calls <- 0
transport$owed <- list()      # ids of answers a worker still owes, by worker key
transport$release <- list()   # block ids to drop on their next call, by worker key
transport$generation <- list() # a mirai profile's daemons: a new id each time they are started or stopped

# The engine behind `cl`: a parallel cluster, mirai compute profiles (a
# character vector, or what quorvend_daemons() returns), or NULL for
# blocks held in this session ("local": no worker, no transport).
engine_of <- function(cl) {
  if (is.null(cl)) return(list(kind = "local"))
  if (inherits(cl, "cluster") && length(cl) >= 1L) return(list(kind = "psock", cl = cl))
  if (is.character(cl) && length(cl) >= 1L && !anyNA(cl)) {
    if (!requireNamespace("mirai", quietly = TRUE)) {
      stop("compute profiles in `cl` need the package 'mirai'", call. = FALSE)
    }
    for (w in seq_along(cl)) {
      daemons <- tryCatch(mirai::status(.compute = cl[[w]])$connections, error = function(e) 0L)
      if (!isTRUE(daemons >= 1L)) {
        stop(sprintf("worker %d: the mirai compute profile '%s' has no daemon; start one with quorvend_daemons() or mirai::daemons(1, .compute = '%s')",
                     w, cl[[w]], cl[[w]]), call. = FALSE)
      }
    }
    return(list(kind = "mirai", profiles = unclass(cl),
                generation = lapply(unclass(cl), function(p) transport$generation[[p]])))
  }
  stop("`cl` must be a cluster made by the parallel package, or mirai compute profiles (see quorvend_daemons())",
       call. = FALSE)
}

engine_size <- function(engine) {
  switch(engine$kind, local = 1L, psock = length(engine$cl), length(engine$profiles))
}

# Ids that never collide within a session or between sessions, and never
# touch the random-number stream: the process, the clock at the first
# call, and a counter.
fresh_id <- function(prefix) {
  if (is.null(transport$session)) {
    transport$session <- sprintf("%d-%.0f", Sys.getpid(), as.numeric(Sys.time()) * 1e6)
  }
  transport$calls <- transport$calls + 1
  sprintf("%s%s-%.0f", prefix, transport$session, transport$calls)
}

# A key for worker w: its compute profile, or its connection's id, which
# R numbers afresh for every connection of the session (a connection's
# number and description come back with the next cluster). The ids seen
# so far are kept in order, and a key is a place in that list.
transport$connections <- list()
worker_key <- function(engine, w) {
  if (engine$kind == "mirai") return(paste("mirai", engine$profiles[[w]]))
  con <- engine$cl[[w]]$con
  if (!inherits(con, "connection")) return(NULL)
  id <- attr(con, "conn_id")
  seen <- transport$connections
  for (k in seq_along(seen)) if (identical(seen[[k]], id)) return(paste("psock", k))
  transport$connections <- c(seen, list(id))
  paste("psock", length(seen) + 1L)
}

timed_out <- function() {
  stop(structure(class = c("quorvend_timeout", "error", "condition"),
                 list(message = "no answer within the time-out", call = NULL)))
}

# A PSOCK node is driven as parallel's own functions drive it: a call is
# the serialized list(type = "EXEC", data = list(fun, args, return, tag)),
# and the worker answers with a list whose `value` is the function's
# value (or a try-error). parallel exports no function that sends to or
# reads from a single node without waiting on the others, so the messages
# are written and read here with base R's serialize() and unserialize().
exec_message <- function(args) {
  list(type = "EXEC", data = list(fun = worker_run, args = args, return = TRUE, tag = NULL), tag = NULL)
}

# The socket buffers of both ends take a message this small whole even
# when the worker does not read it (a fresh loopback connection takes
# more). A larger one waits for the worker to read it, and if the
# worker was stopped, the write times out half done, which leaves the
# stream out of step for good.
buffered_bytes <- 131072

# The seconds left before `deadline`, for a socket's own time-out: at least
# 1, and at most parallel's 30 days (also for `timeout = Inf`, no time-out).
longest_wait <- 2592000
socket_seconds <- function(deadline) {
  left <- deadline - proc.time()[["elapsed"]]
  if (!is.finite(left) || left > longest_wait) longest_wait else max(1, ceiling(left))
}

# The wait for socketSelect(): NULL (no limit) for an infinite deadline.
select_seconds <- function(deadline) {
  left <- deadline - proc.time()[["elapsed"]]
  if (is.finite(left)) max(0, left) else NULL
}

# Runs io() on a socket node with the socket's own time-out set to the
# seconds left before the deadline (parallel sets 30 days), then back: R
# then gives up on a read or a write that makes no progress for that long.
# A stream stopped in the middle of a message, by an error or an
# interrupt, cannot be read in step any more: the worker is marked cut off,
# so that the next call says so at once.
with_deadline <- function(engine, w, deadline, io) {
  con <- engine$cl[[w]]$con
  old <- socketTimeout(con, socket_seconds(deadline))
  on.exit(socketTimeout(con, old))
  mark_cut <- function() {
    key <- worker_key(engine, w)
    if (!is.null(key)) transport$cut <- union(transport$cut, key)
  }
  tryCatch(withCallingHandlers(io(con), interrupt = function(e) mark_cut()), error = function(e) {
    mark_cut()
    if (proc.time()[["elapsed"]] >= deadline) timed_out()
    stop(e)
  })
}

# Why worker w cannot take a call, or NULL: a mirai profile whose daemon
# has gone, or whose daemons were stopped (and maybe started again, without
# the blocks) since the blocks were made. A call to it would otherwise
# wait out its whole time-out.
worker_gone <- function(engine, w) {
  if (engine$kind != "mirai") return(NULL)
  p <- engine$profiles[[w]]
  made <- engine$generation[[w]]
  if (!is.null(made) && !identical(made, transport$generation[[p]])) {
    return("the daemons were stopped; make the blocks again with row_blocks()")
  }
  daemons <- tryCatch(mirai::status(.compute = p)$connections, error = function(e) 0L)
  if (!isTRUE(daemons >= 1L)) return(sprintf("worker %d has stopped (its daemon is gone)", w))
  NULL
}

# Writes a message to a socket node once the socket can take more.
put_message <- function(engine, w, message, deadline) {
  con <- engine$cl[[w]]$con
  ready <- socketSelect(list(con), write = TRUE, timeout = select_seconds(deadline))
  if (!isTRUE(ready)) timed_out()
  with_deadline(engine, w, deadline, function(con) serialize(message, con, xdr = FALSE))
}

# Whether the stream of worker w was cut in the middle of a message.
cut_off <- function(engine, w) {
  key <- worker_key(engine, w)
  !is.null(key) && key %in% transport$cut
}

# Sends worker_run(args) to worker w; the answer is awaited by
# receive_answer() with what this returns. A message too large for the
# socket buffers goes only to a worker that has just answered a call of
# its own (an empty worker_run()), so a worker that was stopped or hangs
# costs a time-out, not a blocked session.
send_call <- function(engine, w, args, deadline) {
  if (engine$kind == "mirai") {
    left <- deadline - proc.time()[["elapsed"]]
    ms <- if (is.finite(left) && left < longest_wait) max(1, 1000 * left) else NULL
    # a language object, which mirai evaluates on the daemon with run and args
    call <- quote(do.call(run, args))
    return(mirai::mirai(call, run = worker_run, args = args, .timeout = ms, .compute = engine$profiles[[w]]))
  }
  node <- engine$cl[[w]]
  if (!inherits(node$con, "connection")) {
    # another kind of cluster (MPI, say): parallel's own call, which waits
    # for the answer as its back-end does, one worker at a time
    answer <- do.call(parallel::clusterCall, c(list(engine$cl[w], worker_run), args))[[1]]
    return(structure(list(answer), class = "quorvend_answer"))
  }
  if (utils::object.size(args) > buffered_bytes) {
    ping <- fresh_id("ping")
    put_message(engine, w, exec_message(empty_call(ping)), deadline)
    tryCatch(receive_answer(engine, w, NULL, ping, deadline), quorvend_timeout = function(e) {
      settle_call(engine, w, NULL, ping, 0)
      stop(e)
    })
  }
  put_message(engine, w, exec_message(args), deadline)
  NULL
}

# The arguments of a worker_run() call on no block, which only drops the
# blocks `release`. Its function belongs to the namespace: a closure made
# here would carry the caller's frame, and with it the message it sends.
empty_call <- function(id, release = character()) list(id, character(), list(), nothing, release)
nothing <- function(...) NULL

# The next answer on socket node w, once it has started.
take_answer <- function(engine, w, deadline) {
  with_deadline(engine, w, deadline, function(con) unserialize(con))$value
}

# Waits at most `seconds` for something to read from a socket node.
node_ready <- function(node, seconds) {
  wait <- if (is.finite(seconds)) max(0, seconds) else NULL
  isTRUE(tryCatch(socketSelect(list(node$con), timeout = wait), error = function(e) TRUE))
}

# The answer to call `id` from worker w, by `deadline` (in proc.time()'s
# elapsed seconds); answers to earlier calls are dropped on the way. A
# failure of the worker's own loop comes back as a try-error.
receive_answer <- function(engine, w, handle, id, deadline) {
  if (engine$kind == "mirai") {
    value <- mirai::call_mirai(handle)$data
    if (mirai::is_error_value(value)) {
      if (identical(as.integer(value), 5L)) timed_out()
      stop(sprintf("mirai error %d (%s)", as.integer(value), paste(format(value), collapse = " ")), call. = FALSE)
    }
    if (mirai::is_mirai_error(value)) return(structure(as.character(value), class = "try-error"))
    return(value$value)
  }
  if (inherits(handle, "quorvend_answer")) return(handle[[1]]$value)
  node <- engine$cl[[w]]
  repeat {
    if (!node_ready(node, deadline - proc.time()[["elapsed"]])) timed_out()
    answer <- take_answer(engine, w, deadline)
    if (inherits(answer, "try-error")) return(answer)
    if (is.list(answer) && identical(answer$call_id, id)) return(answer$value)
    settle_owed(engine, w, answer$call_id)
  }
}

settle_owed <- function(engine, w, id) {
  key <- worker_key(engine, w)
  if (!is.null(key) && !is.null(id)) transport$owed[[key]] <- setdiff(transport$owed[[key]], id)
}

# Reads, within `seconds`, the answers that worker w still owes for calls
# that ended early; TRUE when none is left owing. A mirai's answer belongs
# to its own call and is never read by another: nothing is owed.
drain_worker <- function(engine, w, seconds) {
  key <- worker_key(engine, w)
  if (engine$kind == "mirai" || is.null(key)) return(TRUE)
  if (cut_off(engine, w)) return(FALSE)
  node <- engine$cl[[w]]
  deadline <- proc.time()[["elapsed"]] + seconds
  while (length(transport$owed[[key]])) {
    if (!node_ready(node, deadline - proc.time()[["elapsed"]])) return(FALSE)
    answer <- tryCatch(take_answer(engine, w, deadline), error = function(e) e)
    if (inherits(answer, "error")) {
      # the connection is gone: nothing more will come
      transport$owed[[key]] <- NULL
      return(TRUE)
    }
    if (is.list(answer)) settle_owed(engine, w, answer$call_id)
  }
  TRUE
}

# After a call that ended early: worker w owes the answer to call `id`;
# it is read and dropped within `seconds` if it comes.
settle_call <- function(engine, w, handle, id, seconds) {
  if (engine$kind == "mirai") {
    if (!is.null(handle)) try(mirai::stop_mirai(handle), silent = TRUE)
    return(invisible())
  }
  key <- worker_key(engine, w)
  if (!is.null(key)) transport$owed[[key]] <- union(transport$owed[[key]], id)
  drain_worker(engine, w, seconds)
  invisible()
}

# Block ids to drop on the worker's next call, and taking them off the queue.
queue_release <- function(engine, w, ids) {
  key <- worker_key(engine, w)
  if (!is.null(key)) transport$release[[key]] <- union(transport$release[[key]], ids)
}

take_release <- function(engine, w) {
  key <- worker_key(engine, w)
  if (is.null(key)) return(character())
  ids <- transport$release[[key]]
  transport$release[[key]] <- NULL
  if (is.null(ids)) character() else ids
}

# Drops the queued blocks of worker w now, unless a call is under way
# (then its next call drops them).
flush_release <- function(engine, w, seconds = 5) {
  if (isTRUE(transport$busy)) return(invisible(FALSE))
  ids <- take_release(engine, w)
  if (!length(ids)) return(invisible(TRUE))
  id <- fresh_id("call")
  deadline <- proc.time()[["elapsed"]] + seconds
  handle <- NULL
  ok <- tryCatch({
    handle <- send_call(engine, w, empty_call(id, ids), deadline)
    receive_answer(engine, w, handle, id, deadline)
    TRUE
  }, error = function(e) {
    settle_call(engine, w, handle, id, 0)
    FALSE
  })
  invisible(ok)
}

# One call on a worker: drops the blocks queued for release, runs fun for
# each of its blocks, and answers with the call's id.
worker_run <- function(call_id, ids, tasks, fun, release, ...) {
  gone <- intersect(release, ls(block_store, all.names = TRUE))
  if (length(gone)) rm(list = gone, envir = block_store)
  value <- lapply(seq_along(ids), function(i) {
    tryCatch(fun(ids[[i]], tasks[[i]], ...),
             error = function(e) structure(list(message = conditionMessage(e)), class = "block_failure"))
  })
  list(call_id = call_id, value = value)
}

# Runs fun(id, task, ...) for every block on its worker and returns the
# results in block order. Each worker gets one call with all its blocks;
# answers are awaited within the time-out, and a failure names the block
# and the worker. The call has an id that its answers carry: when it ends
# early (an error, a time-out, an interrupt), the answers still owed are
# read and dropped on the way out, or at the latest before the next call
# to those workers, so that no later call takes them for its own.
on_blocks <- function(rb, tasks, fun, ..., what) {
  if (isTRUE(rb$handle$released)) {
    stop("these blocks were released: make them again with row_blocks()", call. = FALSE)
  }
  if (rb$engine$kind == "local") return(on_local_blocks(rb, tasks, fun, ..., what = what))
  engine <- rb$engine
  workers <- unique(rb$worker)
  ids <- block_ids(rb)
  timeout <- rb$timeout
  fail <- function(w, message) {
    blocks <- which(rb$worker == w)
    stop(sprintf("%s block%s %s on worker %d failed: %s", what, if (length(blocks) > 1L) "s" else "",
                 paste(blocks, collapse = ", "), w, message), call. = FALSE)
  }
  lost <- function(w, e) fail(w, paste("the worker did not answer (it may have stopped):", conditionMessage(e)))
  # what earlier calls that ended early left behind comes first
  remedy <- "stop the cluster, make a new one, and make the blocks again with row_blocks()"
  # one deadline for the whole call, that drain included
  deadline <- proc.time()[["elapsed"]] + timeout
  for (w in workers) {
    drained <- drain_worker(engine, w, max(0, deadline - proc.time()[["elapsed"]]))
    if (cut_off(engine, w)) {
      fail(w, paste("an earlier message to or from the worker broke off in the middle (a time-out, or the",
                    "worker stopped or died), so it is out of step:", remedy))
    }
    if (!drained) {
      fail(w, sprintf("the worker still owes the answer to an earlier call after %g more seconds, so it is out of step: %s",
                      timeout, remedy))
    }
  }
  id <- fresh_id("call")
  handles <- list()
  pending <- integer()
  transport$busy <- TRUE
  on.exit({
    transport$busy <- FALSE
    # one bounded drain for all the workers, not one for each
    until <- proc.time()[["elapsed"]] + min(timeout, 1)
    for (w in pending) {
      settle_call(engine, w, handles[[as.character(w)]], id, max(0, until - proc.time()[["elapsed"]]))
    }
  })
  for (w in workers) {
    gone <- worker_gone(engine, w)
    if (!is.null(gone)) fail(w, gone)
  }
  for (w in workers) {
    mine <- which(rb$worker == w)
    args <- list(id, ids[mine], tasks[mine], fun, take_release(engine, w), ...)
    handle <- tryCatch(send_call(engine, w, args, deadline), error = function(e) e)
    if (inherits(handle, "quorvend_timeout")) fail(w, sprintf("no answer within %g seconds", timeout))
    if (inherits(handle, "error")) lost(w, handle)
    if (!is.null(handle)) handles[[as.character(w)]] <- handle
    pending <- c(pending, w)
  }
  out <- vector("list", length(tasks))
  for (w in workers) {
    answer <- tryCatch(receive_answer(engine, w, handles[[as.character(w)]], id, deadline),
                       error = function(e) e)
    if (inherits(answer, "quorvend_timeout")) fail(w, sprintf("no answer within %g seconds", timeout))
    if (inherits(answer, "error")) lost(w, answer)
    pending <- setdiff(pending, w)
    if (inherits(answer, "try-error")) fail(w, as.character(answer))
    mine <- which(rb$worker == w)
    for (i in seq_along(mine)) {
      if (inherits(answer[[i]], "block_failure")) {
        stop(sprintf("%s block %d on worker %d failed: %s", what, mine[[i]], w, answer[[i]]$message),
             call. = FALSE)
      }
      out[[mine[[i]]]] <- answer[[i]]
    }
  }
  out
}

# The names under which the workers (or this session) hold the blocks.
block_ids <- function(rb) paste0(rb$id, "_", seq_along(rb$worker))

# on_blocks() for blocks held in this session: each in turn, here.
on_local_blocks <- function(rb, tasks, fun, ..., what) {
  ids <- block_ids(rb)
  lapply(seq_along(tasks), function(b) {
    tryCatch(fun(ids[[b]], tasks[[b]], ...), error = function(e) {
      stop(sprintf("%s block %d failed: %s", what, b, conditionMessage(e)), call. = FALSE)
    })
  })
}
