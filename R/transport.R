# The transport between this session and the workers of a row_blocks
# object: send a call, receive its answer within a bounded wait, drain the
# answers that a call which failed left behind, and queue blocks for
# release. Only this file knows how the workers are reached: here, the
# socket nodes of a parallel cluster.
#
# Every call carries an id, and every answer names the call it answers, so
# a late answer to an earlier call (after a time-out, an error on another
# worker or an interrupt) is never taken for the answer to a later one.

transport <- new.env(parent = emptyenv())
transport$calls <- 0
transport$owed <- list()      # ids of answers a worker still owes, by node key
transport$release <- list()   # block ids to drop on their next call, by node key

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

# A key for a node's connection, or NULL for nodes that are not sockets.
node_key <- function(node) {
  con <- node$con
  if (!inherits(con, "connection")) return(NULL)
  desc <- tryCatch(summary(con)$description, error = function(e) "closed")
  paste(as.integer(con), desc)
}

send_call <- function(node, fun, args) {
  sendCall <- get("sendCall", envir = asNamespace("parallel"))
  sendCall(node, fun, args)
}

# Waits at most `seconds` for something to read; TRUE when there is.
node_ready <- function(node, seconds) {
  if (!inherits(node$con, "connection")) return(TRUE)
  isTRUE(tryCatch(socketSelect(list(node$con), timeout = max(0, seconds)), error = function(e) TRUE))
}

# The answer to call `id` from `node`, by `deadline` (in proc.time()'s
# elapsed seconds); answers to earlier calls are dropped on the way. A
# failure of the worker's own loop (a try-error) is returned as such.
receive_answer <- function(node, id, deadline) {
  recvResult <- get("recvResult", envir = asNamespace("parallel"))
  repeat {
    if (!node_ready(node, deadline - proc.time()[["elapsed"]])) {
      stop(structure(class = c("quorvend_timeout", "error", "condition"),
                     list(message = "no answer within the time-out", call = NULL)))
    }
    answer <- recvResult(node)
    if (inherits(answer, "try-error")) return(answer)
    if (is.list(answer) && identical(answer$call_id, id)) return(answer$value)
    settle_owed(node, answer$call_id)
  }
}

settle_owed <- function(node, id) {
  key <- node_key(node)
  if (!is.null(key) && !is.null(id)) transport$owed[[key]] <- setdiff(transport$owed[[key]], id)
}

# Reads, within `seconds`, the answers that `node` still owes for calls
# that ended early; TRUE when none is left owing.
drain_node <- function(node, seconds) {
  key <- node_key(node)
  if (is.null(key)) return(TRUE)
  recvResult <- get("recvResult", envir = asNamespace("parallel"))
  deadline <- proc.time()[["elapsed"]] + seconds
  while (length(transport$owed[[key]])) {
    if (!node_ready(node, deadline - proc.time()[["elapsed"]])) return(FALSE)
    answer <- tryCatch(recvResult(node), error = function(e) e)
    if (inherits(answer, "error")) {
      # the connection is gone: nothing more will come
      transport$owed[[key]] <- NULL
      return(TRUE)
    }
    if (is.list(answer)) settle_owed(node, answer$call_id)
  }
  TRUE
}

# Records that `node` owes the answer to call `id`.
owe <- function(node, id) {
  key <- node_key(node)
  if (!is.null(key)) transport$owed[[key]] <- union(transport$owed[[key]], id)
}

# Block ids to drop on the node's next call, and taking them off the queue.
queue_release <- function(node, ids) {
  key <- node_key(node)
  if (!is.null(key)) transport$release[[key]] <- union(transport$release[[key]], ids)
}

take_release <- function(node) {
  key <- node_key(node)
  if (is.null(key)) return(character())
  ids <- transport$release[[key]]
  transport$release[[key]] <- NULL
  if (is.null(ids)) character() else ids
}

# Drops the queued blocks of a node now, unless a call is under way (then
# its next call drops them): for blocks whose object was collected.
flush_release <- function(node, seconds = 5) {
  if (isTRUE(transport$busy)) return(invisible(FALSE))
  ids <- take_release(node)
  if (!length(ids)) return(invisible(TRUE))
  id <- fresh_id("call")
  ok <- tryCatch({
    send_call(node, worker_run, list(id, character(), list(), function(...) NULL, ids))
    receive_answer(node, id, proc.time()[["elapsed"]] + seconds)
    TRUE
  }, error = function(e) {
    owe(node, id)
    FALSE
  })
  invisible(ok)
}
