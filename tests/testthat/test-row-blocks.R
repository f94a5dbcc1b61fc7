# A matrix split by rows across a localhost cluster of two workers.

skip_on_cran()
skip_if_not_installed("Matrix")

cl <- quorvend_cluster(2)  # stopped at the end of this file
# the same on mirai daemons, one compute profile each, where mirai is there
engines <- list(psock = cl)
if (requireNamespace("mirai", quietly = TRUE)) {
  engines$mirai <- quorvend_daemons(2)
  # under valgrind, making the session's certificate can take minutes
  if (!nzchar(Sys.getenv("QUORVEND_VALGRIND"))) {
    engines$mirai_tls <- quorvend_daemons(2, prefix = "tls", tls = TRUE)
  } else {
    message("TLS daemons are left out under valgrind")
  }
} else {
  message("mirai is not installed: the cluster tests run on a PSOCK cluster only")
}

set.seed(17)
whole <- Matrix::rsparsematrix(900, 25, density = 0.15)
dimnames(whole) <- list(paste0("r", 1:900), paste0("g", 1:25))
pieces <- list(whole[1:200, ], whole[201:530, ], whole[531:900, ])

expect_close <- function(object, expected, ...) expect_equal(object, expected, tolerance = 1e-12, ...)

test_that("products, statistics and PCA agree with the single-machine operator", {
  local <- lazy_scale(whole)
  y <- matrix(rnorm(900 * 3), 900, 3)
  v <- matrix(rnorm(25 * 3), 25, 3)
  dir <- tempfile("blocks")
  dir.create(dir)
  rds <- file.path(dir, sprintf("block%d.rds", 1:3))
  mtx <- file.path(dir, sprintf("block%d.mtx", 1:3))
  for (b in 1:3) {
    saveRDS(pieces[[b]], rds[[b]])
    Matrix::writeMM(pieces[[b]], mtx[[b]])
  }
  sources <- list(list = row_blocks(cl, pieces), split = row_blocks(cl, whole), rds = row_blocks(cl, rds),
                  mtx = row_blocks(cl, mtx, read = Matrix::readMM))
  if (!is.null(engines$mirai)) {
    sources$mirai <- row_blocks(engines$mirai, pieces)
    sources$mirai_mtx <- row_blocks(engines$mirai, mtx, read = Matrix::readMM)
  }
  if (!is.null(engines$mirai_tls)) sources$mirai_tls <- row_blocks(engines$mirai_tls, pieces)
  for (name in names(sources)) {
    rb <- sources[[name]]
    expect_identical(dim(rb), c(900L, 25L))
    op <- lazy_scale(rb)
    expect_close(op@center, local@center, label = name)
    expect_close(op@scale, local@scale, label = name)
    expect_close(crossprod(op, y), crossprod(local, y), ignore_attr = TRUE, label = name)
    expect_close(op %*% v, local %*% v, ignore_attr = TRUE, label = name)
  }
  expect_identical(dimnames(sources$list), dimnames(whole))
  # the covariance path by default (in two round trips), the Lanczos and
  # block solvers when asked for
  for (method in c("gram", "lanczos", "block")) {
    ref <- lazy_prcomp(whole, rank. = 3, scale. = TRUE, method = method)
    for (name in intersect(c("list", "mirai"), names(sources))) {
      pc <- if (method == "gram") lazy_prcomp(sources[[name]], rank. = 3, scale. = TRUE) else
        lazy_prcomp(sources[[name]], rank. = 3, scale. = TRUE, method = method)
      expect_identical(pc$method, method)
      expect_close(pc$sdev, ref$sdev, label = name)
      expect_equal(pc$rotation, ref$rotation, tolerance = 1e-10, label = name)
      expect_equal(pc$x, ref$x, tolerance = 1e-10, ignore_attr = TRUE, label = name)
    }
  }
  # the block solver iterating (a basis smaller than the problem): one
  # round trip per product, as many as the passes it reports
  ref <- lazy_prcomp(whole, rank. = 3, scale. = TRUE, basis = 12, method = "block")
  trips <- new.env()
  trips$n <- 0L
  suppressMessages(trace("blocks_call", bquote(assign("n", get("n", .(trips)) + 1L, envir = .(trips))),
                         print = FALSE, where = asNamespace("quorvend")))
  pc <- try(lazy_prcomp(sources$list, rank. = 3, scale. = TRUE, basis = 12, retx = FALSE, method = "block"))
  suppressMessages(untrace("blocks_call", where = asNamespace("quorvend")))
  expect_gt(pc$niter, 2L)
  expect_identical(trips$n, pc$passes)
  expect_close(pc$sdev, ref$sdev)
  expect_equal(pc$rotation, ref$rotation, tolerance = 1e-10)
  # fewer rows than columns: the solver works on the other side
  wide <- Matrix::rsparsematrix(30, 60, density = 0.3)
  for (basis in c(128, 12)) {
    pc <- lazy_prcomp(row_blocks(cl, list(wide[1:12, ], wide[13:30, ])), rank. = 2, basis = basis, method = "block")
    ref <- lazy_prcomp(wide, rank. = 2, basis = basis)
    expect_close(pc$sdev, ref$sdev)
    expect_equal(pc$rotation, ref$rotation, tolerance = 1e-10)
  }
})

test_that("dense blocks are centred exactly, as on one machine, on either engine", {
  set.seed(19)
  offset <- matrix(1e8 + rnorm(600 * 5), 600, 5)
  local <- lazy_scale(offset)
  y <- matrix(rnorm(600 * 2), 600, 2)
  v <- matrix(rnorm(5 * 2), 5, 2)
  ref_cross <- crossprod(scale(offset), y)
  ref_prod <- scale(offset) %*% v
  for (name in intersect(c("psock", "mirai"), names(engines))) {
    op <- lazy_scale(row_blocks(engines[[name]], list(offset[1:250, ], offset[251:600, ])))
    for (got in list(list(crossprod(op, y), crossprod(local, y), ref_cross),
                     list(op %*% v, local %*% v, ref_prod))) {
      expect_equal(got[[1]], got[[3]], tolerance = 1e-12, ignore_attr = TRUE, label = name)
      expect_equal(got[[1]], got[[2]], tolerance = 1e-13, ignore_attr = TRUE, label = name)
    }
  }
  pc <- lazy_prcomp(whole, rank. = 2)
  named <- row_blocks(cl, list(whole[1:400, 25:1], whole[401:900, 25:1]))
  expect_error(predict(pc, named), "`newdata` held in row_blocks must have the fit's columns, in the fit's order")
})

test_that("a cluster whose nodes are not sockets is called through parallel's own calls", {
  # nodes that run each call in this process, as a back-end of another
  # kind would run it elsewhere
  registerS3method("sendData", "local_node", envir = asNamespace("parallel"), function(node, data) {
    node$inbox$answer <- list(value = do.call(data$data$fun, data$data$args, quote = TRUE))
  })
  registerS3method("recvData", "local_node", envir = asNamespace("parallel"), function(node) node$inbox$answer)
  nodes <- structure(lapply(1:2, function(i) structure(list(inbox = new.env()), class = "local_node")),
                     class = "cluster")
  op <- lazy_scale(row_blocks(nodes, pieces))
  y <- rnorm(900)
  expect_close(crossprod(op, y), crossprod(lazy_scale(whole), y))
  expect_close(op %*% (1:25), lazy_scale(whole) %*% (1:25))
})

test_that("blocks that disagree, or are not matrices, are refused naming the block", {
  narrow <- pieces
  narrow[[3]] <- pieces[[3]][, 1:24]
  renamed <- pieces
  colnames(renamed[[2]])[1] <- "other"
  cases <- list(
    list(quote(row_blocks(cl, narrow)), "block 3 has 24 columns where block 1 has 25"),
    list(quote(row_blocks(cl, renamed)), "the column names of block 2 differ from those of block 1"),
    list(quote(row_blocks(cl, list(pieces[[1]], letters))), "reading block 2 on worker 2 failed: `x` must be"),
    list(quote(row_blocks(cl, file.path(tempdir(), "missing.rds"))), "reading block 1 on worker 1 failed"),
    list(quote(row_blocks(42, pieces)), "`cl` must be a cluster made by the parallel package, or mirai compute profiles")
  )
  for (case in cases) {
    e <- condition_of(eval(case[[1]]))
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), case[[2]], fixed = TRUE)
  }
})

test_that("a worker that dies gives an error naming it, and the session goes on", {
  dying <- parallel::makePSOCKcluster(2)
  on.exit({
    try(parallel::stopCluster(dying), silent = TRUE)
    for (node in dying) try(close(node$con), silent = TRUE)
  })
  op <- lazy_scale(row_blocks(dying, pieces))
  pid <- parallel::clusterCall(dying, Sys.getpid)[[2]]
  tools::pskill(pid)
  Sys.sleep(1)
  e <- condition_of(crossprod(op, rnorm(900)))
  expect_s3_class(e, "error")
  expect_match(conditionMessage(e), "block 2 on worker 2 failed: the worker did not answer", fixed = TRUE)
  # this session, and the other cluster, still work
  expect_close(crossprod(lazy_scale(row_blocks(cl, pieces)), 1:900), crossprod(lazy_scale(whole), 1:900))
})

test_that("a worker that stops in the middle of its answer costs a time-out, then says it is out of step", {
  halting <- quorvend_cluster(2)
  pids <- unlist(parallel::clusterCall(halting, Sys.getpid))
  on.exit({
    tools::pskill(pids[[2]], tools::SIGCONT)
    try(parallel::stopCluster(halting), silent = TRUE)
  })
  rb <- row_blocks(halting, pieces[1:2])
  rb$timeout <- 2
  # block 2's worker writes the first tenth of an answer to this session
  # (on the connection of parallel's worker loop) and stops itself
  halt <- function(id, task) {
    if (!task$halt) return(NULL)
    frames <- Filter(function(f) exists("master", envir = f, inherits = FALSE), sys.frames())
    con <- get("master", envir = frames[[length(frames)]])$con
    writeBin(serialize(list(type = "VALUE", value = raw(1e6)), NULL)[1:1e5], con)
    tools::pskill(Sys.getpid(), tools::SIGSTOP)
    NULL
  }
  environment(halt) <- globalenv()
  started <- proc.time()[["elapsed"]]
  e <- condition_of(quorvend:::on_blocks(rb, list(list(halt = FALSE), list(halt = TRUE)), halt, what = "testing"))
  expect_lt(proc.time()[["elapsed"]] - started, 2 + 1.5)
  expect_identical(conditionMessage(e), "testing block 2 on worker 2 failed: no answer within 2 seconds")
  e <- condition_of(crossprod(lazy_scale(rb), 1:530))
  expect_match(conditionMessage(e), "block 2 on worker 2 failed: an earlier message to or from the worker broke off",
               fixed = TRUE)
  expect_match(conditionMessage(e), "make the blocks again with row_blocks()", fixed = TRUE)
})

test_that("a call that fails, times out or is interrupted leaves no later call out of step", {
  for (engine in names(engines)) {
  rb <- row_blocks(engines[[engine]], pieces, timeout = 30)
  rb$timeout <- 1  # made at leisure, then a short time-out for the calls below
  op <- lazy_scale(rb)
  y <- rnorm(900)
  want <- crossprod(lazy_scale(whole), y)
  # a task per block (blocks 1 and 3 on worker 1, block 2 on worker 2)
  slow <- function(id, task) {
    Sys.sleep(task$wait)
    if (task$fail) stop("boom")
    task$wait
  }
  environment(slow) <- globalenv()
  run <- function(wait, fail = c(FALSE, FALSE, FALSE)) {
    tasks <- lapply(1:3, function(b) list(wait = wait[[b]], fail = fail[[b]]))
    quorvend:::on_blocks(rb, tasks, slow, what = "testing")
  }
  pid <- function(id, task) Sys.getpid()
  environment(pid) <- globalenv()
  stopped <- quorvend:::on_blocks(rb, vector("list", 3), pid, what = "asking")[[2]]
  cases <- Filter(length, list(
    list(quote(run(c(0, 0.4, 0), fail = c(TRUE, FALSE, FALSE))), "testing block 1 on worker 1 failed: boom"),
    list(quote(run(c(0, 1.5, 0))), "testing block 2 on worker 2 failed: no answer within 1 seconds"),
    # a stopped worker, sent more than the socket buffers take (not under
    # valgrind, where this session takes longer than the time-out to send it)
    if (!nzchar(Sys.getenv("QUORVEND_VALGRIND"))) list(quote({
      tools::pskill(stopped, tools::SIGSTOP)
      started <- proc.time()[["elapsed"]]
      tryCatch({
        tasks <- lapply(1:3, function(b) list(wait = 0, fail = FALSE, pad = numeric(2e6)))
        quorvend:::on_blocks(rb, tasks, slow, what = "testing")
      }, finally = {
        expect_lt(proc.time()[["elapsed"]] - started, 6)
        tools::pskill(stopped, tools::SIGCONT)
      })
    }), "testing block 2 on worker 2 failed: no answer within 1 seconds"),
    # an interrupt (as from Ctrl-C) while both workers are busy
    list(quote({
      parent <- Sys.getpid()
      parallel::mcparallel({
        Sys.sleep(0.3)
        tools::pskill(parent, tools::SIGINT)
      })
      run(c(0.8, 0.8, 0))
    }), "interrupt")
  ))
  for (case in cases) {
    e <- tryCatch({
      eval(case[[1]])
      NULL
    }, error = function(e) e, interrupt = function(e) structure(list(message = "interrupt"),
                                                                  class = c("interrupt", "condition")))
    expect_s3_class(e, "condition")
    expect_identical(conditionMessage(e), case[[2]])
    # the next calls, ours and parallel's, get their own answers
    expect_close(crossprod(op, y), want, label = engine)
    if (engine == "psock") expect_identical(parallel::clusterCall(cl, function() 42), list(42, 42))
    expect_identical(run(c(0, 0, 0)), list(0, 0, 0))
  }
  invisible(parallel::mccollect(wait = TRUE))
  }
})

test_that("a daemon that dies, or a profile without one, gives an error naming the worker", {
  skip_if(is.null(engines$mirai), "mirai is not installed")
  dying <- quorvend_daemons(2, prefix = "dying")
  op <- lazy_scale(row_blocks(dying, pieces, timeout = 10))
  pid <- mirai::call_mirai(mirai::mirai(Sys.getpid(), .compute = "dying2"))$data
  tools::pskill(pid)
  Sys.sleep(0.5)
  started <- proc.time()[["elapsed"]]
  e <- condition_of(crossprod(op, rnorm(900)))
  # at once, not after the time-out
  expect_lt(proc.time()[["elapsed"]] - started, 5)
  expect_s3_class(e, "error")
  expect_match(conditionMessage(e), "block 2 on worker 2 failed: worker 2 has stopped", fixed = TRUE)
  expect_error(row_blocks(c("quorvend1", "no-such-profile"), pieces),
               "worker 2: the mirai compute profile 'no-such-profile' has no daemon", fixed = TRUE)
  # the other engines still work
  expect_close(crossprod(lazy_scale(row_blocks(engines$mirai, pieces)), 1:900), crossprod(lazy_scale(whole), 1:900))
})

test_that("block ids neither collide nor touch the random stream, and blocks are released", {
  held <- function(id) {
    sum(unlist(parallel::clusterCall(cl, function(id) sum(startsWith(ls(quorvend:::block_store), id)), id)))
  }
  set.seed(42)
  seed <- .Random.seed
  a <- row_blocks(cl, pieces)
  expect_identical(.Random.seed, seed)
  set.seed(42)
  b <- row_blocks(cl, rev(pieces))
  expect_false(identical(a$id, b$id))
  expect_close(lazy_scale(a)@center, lazy_scale(whole)@center)
  expect_identical(c(held(a$id), held(b$id)), c(3L, 3L))
  release_blocks(b)
  expect_identical(c(held(a$id), held(b$id)), c(3L, 0L))
  expect_error(lazy_scale(b), "these blocks were released", fixed = TRUE)
  # a dropped object's blocks are queued by the garbage collector and go
  # with the next call to their workers
  id <- a$id
  rm(a)
  gc()
  invisible(lazy_scale(row_blocks(cl, pieces)))
  expect_identical(held(id), 0L)
})

test_that("workers live in sessions of their own, out of reach of the terminal's Ctrl-C", {
  own <- quorvend:::process_session()
  sessions <- unlist(parallel::clusterCall(cl, quorvend:::process_session))
  if (!is.null(engines$mirai)) {
    sessions <- c(sessions, vapply(engines$mirai, function(p) {
      mirai::call_mirai(mirai::mirai(f(), f = quorvend:::process_session, .compute = p))$data
    }, 0L))
  }
  expect_false(any(sessions == own))
  expect_length(unique(sessions), length(sessions))
})

test_that("no time-out at all with timeout = Inf, and blocks of stopped daemons say so at once", {
  op <- lazy_scale(row_blocks(cl, pieces, timeout = Inf))
  expect_close(crossprod(op, 1:900), crossprod(lazy_scale(whole), 1:900), ignore_attr = TRUE)
  skip_if(is.null(engines$mirai), "mirai is not installed")
  op <- lazy_scale(row_blocks(engines$mirai, pieces, timeout = Inf))
  expect_close(op %*% (1:25), lazy_scale(whole) %*% (1:25), ignore_attr = TRUE)
  quorvend_daemons(0)
  started <- proc.time()[["elapsed"]]
  expect_error(crossprod(op, 1:900), "the daemons were stopped; make the blocks again with row_blocks()",
               fixed = TRUE)
  quorvend_daemons(2)
  expect_error(crossprod(op, 1:900), "the daemons were stopped; make the blocks again with row_blocks()",
               fixed = TRUE)
  expect_lt(proc.time()[["elapsed"]] - started, 10)
})

parallel::stopCluster(cl)
if (!is.null(engines$mirai)) quorvend_daemons(0)
