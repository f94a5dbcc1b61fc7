# The two engines' constructors: a PSOCK cluster with TCP_NODELAY, and
# pinned mirai daemons. Both put their workers in sessions of their own and
# load the package on them when they are made.

#' A cluster for row_blocks() at the network's floor
#'
#' `quorvend_cluster()` starts a PSOCK cluster of [parallel::makePSOCKcluster()]
#' with `TCP_NODELAY` on both ends of every socket (R's
#' `options(socketOptions = "no-delay")`, set for the master's sockets while
#' they are made and in each worker before it connects). R writes a
#' serialized message in 4 KB pieces, and with Nagle's algorithm on (the
#' default) a message of tens of kilobytes waits for TCP's delayed
#' acknowledgement of its first piece, up to 40 ms in each direction: on
#' this project's machines a 16 KB round trip took 44 ms on a default
#' cluster and 1.8 ms on this one. Every step of a cluster PCA is such a
#' round trip.
#'
#' The traffic is plain TCP, neither encrypted nor authenticated: between
#' hosts, reach the workers through ssh tunnels (see the README).
#'
#' @param workers The number of workers on this machine, or host names, as
#'   for [parallel::makePSOCKcluster()].
#' @param ... Further arguments for [parallel::makePSOCKcluster()];
#'   `rscript_args` are added to the one that sets the option.
#' @return A cluster, to be stopped with [parallel::stopCluster()].
#' @seealso [row_blocks()]
#' @export
#' @examples
#' cl <- quorvend_cluster(2)
#' rb <- row_blocks(cl, matrix(rnorm(400), 100, 4))
#' lazy_scale(rb)@center
#' parallel::stopCluster(cl)
quorvend_cluster <- function(workers = 2L, ...) {
  args <- list(...)
  set <- c("-e", shQuote("options(socketOptions = 'no-delay')"))
  args$rscript_args <- c(set, args$rscript_args)
  old <- options(socketOptions = "no-delay")
  on.exit(options(old))
  cl <- do.call(parallel::makePSOCKcluster, c(list(workers), args))
  # in sessions of their own, and with the package loaded now rather than
  # against the first call's time-out
  parallel::clusterCall(cl, detach_worker)
  cl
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

# The session id of this process, after moving it into a session of its
# own with `detach`: a worker started from a terminal is then out of reach
# of a Ctrl-C there, which would otherwise end its call half answered.
process_session <- function(detach = FALSE) .Call(`_quorvend_own_session`, detach)
detach_worker <- function() process_session(TRUE)
