# The transport between this session and the workers of a row_blocks
# object: send a call, receive its answer within a bounded wait, settle
# what a call that ended early left behind, and queue blocks for release.
# Only this file knows how the workers are reached. Two engines:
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

# The engine behind `cl`: a parallel cluster, or mirai compute profiles
# (a character vector, or what quorvend_daemons() returns).
engine_of <- function(cl) {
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

engine_size <- function(engine) if (engine$kind == "psock") length(engine$cl) else length(engine$profiles)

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

# The session id of this process, after moving it into a session of its
# own with `detach`: a worker started from a terminal is then out of reach
# of a Ctrl-C there, which would otherwise end its call half answered.
process_session <- function(detach = FALSE) .Call(`_quorvend_own_session`, detach)
detach_worker <- function() process_session(TRUE)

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

#' Pinned mirai daemons for row_blocks()
#'
#' `quorvend_daemons()` starts mirai compute profiles with one daemon each,
#' named `"quorvend1"`, `"quorvend2"`, ..., so that [row_blocks()] reaches
#' the same process for a block on every call (mirai's own `make_cluster()`
#' sends calls round-robin, which loses the blocks). Pass what it returns as
#' `cl`, and stop them with `quorvend_daemons(0)`.
#'
#' With `hosts`, one daemon per host is launched over ssh
#' ([mirai::ssh_config()]) and connects back to this session at
#' [mirai::host_url()] on ports `port + 1`, `port + 2`, ...; with `tls =
#' TRUE` (the default there) the traffic is encrypted with a certificate
#' made for the session, which the daemons check. This session does not
#' authenticate the daemons: anyone who can reach the ports can connect as
#' one, so keep them behind a firewall (or use [quorvend_cluster()] through
#' ssh tunnels, see the README). mirai sets `TCP_NODELAY` and reports a
#' daemon that died at once.
#'
#' @param n The number of local daemons; 0 stops every profile this
#'   function started. Ignored with `hosts`.
#' @param prefix The names of the compute profiles, before the number.
#' @param tls Whether to encrypt the traffic with TLS (local daemons then
#'   listen on the loopback address).
#' @param hosts Host names to launch one daemon each on, over ssh; `NULL`
#'   for daemons on this machine.
#' @param port The first port minus one, for daemons on other hosts (local
#'   daemons use ports that the system picks).
#' @param wait Seconds to wait for the daemons to connect.
#' @return A character vector of class `"quorvend_daemons"`: the profiles.
#' @seealso [row_blocks()], [quorvend_cluster()]
#' @export
quorvend_daemons <- function(n = 2L, prefix = "quorvend", tls = !is.null(hosts), hosts = NULL,
                             port = 40000L, wait = 30) {
  if (!requireNamespace("mirai", quietly = TRUE)) stop("quorvend_daemons() needs the package 'mirai'", call. = FALSE)
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0 || n != round(n)) {
    stop("`n` must be a whole number of daemons, 0 or more", call. = FALSE)
  }
  if (is.null(hosts) && n == 0) {
    for (p in transport$profiles) {
      try(mirai::daemons(0, .compute = p), silent = TRUE)
      transport$generation[[p]] <- fresh_id("stopped")
    }
    transport$profiles <- NULL
    return(invisible(structure(character(), class = "quorvend_daemons")))
  }
  count <- if (is.null(hosts)) n else length(hosts)
  profiles <- sprintf("%s%d", prefix, seq_len(count))
  for (k in seq_len(count)) {
    p <- profiles[[k]]
    if (is.null(hosts) && !tls) {
      mirai::daemons(1, dispatcher = FALSE, .compute = p)
    } else if (is.null(hosts)) {
      # a port the system picks, so that two sessions never collide
      mirai::daemons(url = "tls+tcp://127.0.0.1:0", dispatcher = FALSE, .compute = p)
      mirai::launch_local(1, .compute = p)
    } else {
      mirai::daemons(url = mirai::host_url(tls = tls, port = port + k),
                     remote = mirai::ssh_config(paste0("ssh://", hosts[[k]])), dispatcher = FALSE, .compute = p)
    }
    transport$profiles <- union(transport$profiles, p)
  }
  # every profile has its daemon before any call is sent
  until <- proc.time()[["elapsed"]] + wait
  for (p in profiles) {
    while (!isTRUE(mirai::status(.compute = p)$connections >= 1L)) {
      if (proc.time()[["elapsed"]] > until) {
        stop(sprintf("the daemon of '%s' did not connect within %g seconds", p, wait), call. = FALSE)
      }
      Sys.sleep(0.05)
    }
  }
  for (p in profiles) {
    transport$generation[[p]] <- fresh_id("daemons")
    # in a session of its own, and with the package loaded now rather than
    # against the first call's time-out
    # a language object held in a variable, which mirai evaluates on the daemon
    call <- quote(f())
    mirai::call_mirai(mirai::mirai(call, f = detach_worker, .compute = p))
  }
  structure(profiles, class = "quorvend_daemons")
}
