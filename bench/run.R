# quorvend benchmarks, side by side with what users would write instead.
#
#   make bench            (or: Rscript bench/run.R [--quick])
#
# Writes bench/results/results.md (tables, with the machine they ran on) and
# bench/results/sparse.png. Every competitor's result is checked against
# quorvend's before anything is timed.
suppressPackageStartupMessages({
  library(quorvend)
  library(Matrix)
  library(bench)
})
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
here <- if (file.exists("bench/run.R")) "bench" else "."
out_dir <- file.path(here, "results")
dir.create(out_dir, showWarnings = FALSE)

# --- thread control in this process -----------------------------------------
threads_lib <- local({
  dir <- tempfile("omp")
  dir.create(dir)
  file.copy(file.path(here, "omp_threads.c"), dir)
  writeLines(c("PKG_CFLAGS = $(SHLIB_OPENMP_CFLAGS)", "PKG_LIBS = $(SHLIB_OPENMP_CFLAGS)"),
             file.path(dir, "Makevars"))
  old <- setwd(dir)
  on.exit(setwd(old))
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "omp_threads.c"),
                 stdout = TRUE, stderr = TRUE)
  lib <- file.path(dir, paste0("omp_threads", .Platform$dynlib.ext))
  if (!file.exists(lib)) stop("could not build the thread helper:\n", paste(out, collapse = "\n"))
  dyn.load(lib)
})
set_threads <- function(n) .Call("bench_set_threads", as.integer(n))

# --- memory: peak resident size of this process during a call ---------------
peak_extra_mb <- function(f) {
  if (!file.exists("/proc/self/clear_refs")) return(NA_real_)
  gc(full = TRUE)
  status <- function(key) {
    line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  base <- status("VmRSS")
  ok <- tryCatch({
    writeLines("5", "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  if (!ok) return(NA_real_)
  f()
  status("VmHWM") - base
}

# --- inputs -------------------------------------------------------------------
# n x p dgCMatrix with `nnz` entries spread evenly over the columns, rows
# random and increasing within each column.
make_sparse <- function(n, p, nnz, seed = 1) {
  set.seed(seed)
  k <- nnz %/% p
  stride <- n / k
  rows <- floor(rep((seq_len(k) - 1) * stride, p) + stats::runif(k * p) * stride)
  new("dgCMatrix", i = as.integer(rows), p = as.integer((0:p) * k), x = stats::rnorm(k * p),
      Dim = as.integer(c(n, p)))
}

median_s <- function(m) as.numeric(m$median)

time_cases <- function(cases, check_against, min_time) {
  ref <- check_against()
  for (name in names(cases)) {
    got <- cases[[name]]()
    if (!isTRUE(all.equal(as.vector(got), as.vector(ref), tolerance = 1e-8))) {
      stop(sprintf("%s disagrees with quorvend", name))
    }
  }
  exprs <- lapply(cases, function(f) bquote(.(f)()))
  res <- bench::mark(exprs = exprs, check = FALSE, min_time = min_time, min_iterations = 3,
                     max_iterations = 200, filter_gc = FALSE, memory = FALSE)
  stats::setNames(median_s(res), names(cases))
}

# --- sparse -------------------------------------------------------------------
sizes <- if (quick) c(1e4, 1e5, 1e6, 1e7) else c(1e4, 1e5, 1e6, 1e7, 1e8)
sparse_rows <- list()
for (nnz in sizes) {
  n <- if (nnz <= 1e5) nnz else 1e6
  p <- 1000
  x <- make_sparse(n, p, nnz)
  y <- stats::rnorm(n)
  s <- stats::runif(p, 0.5, 2)
  c <- stats::rnorm(p)
  xt <- if (nnz <= 1e7) methods::as(x, "TsparseMatrix") else NULL
  for (threads in 1:2) {
    set_threads(threads)
    cases <- list(
      quorvend = function() lazy_crossprod_vec_sp(x, s, c, y),
      matrix_crossprod = function() s * (as.vector(Matrix::crossprod(x, y)) - c * sum(y)),
      read_floor = function() sum(x@x)
    )
    if (as.double(n) * p <= 2e8) {
      cases$explicit_centring <- function() {
        crossprod(sweep(as.matrix(x), 2L, c) * rep(s, each = n), y)
      }
    }
    if (!is.null(xt)) {
      cases$quorvend_dgT <- function() lazy_crossprod_vec_sp(xt, s, c, y)
      cases$matrix_crossprod_dgT <- function() s * (as.vector(Matrix::crossprod(xt, y)) - c * sum(y))
    }
    floor_case <- cases$read_floor
    cases$read_floor <- NULL
    t <- time_cases(cases, function() lazy_crossprod_vec_sp(x, s, c, y),
                    min_time = if (nnz >= 1e8) 2 else 1)
    t_floor <- median_s(bench::mark(floor_case(), min_time = 0.5, min_iterations = 3,
                                    memory = FALSE))
    sparse_rows[[length(sparse_rows) + 1L]] <- data.frame(
      nnz = nnz, n = n, p = p, threads = threads,
      method = c(names(t), "read_floor"), seconds = c(unname(t), t_floor)
    )
    cat(sprintf("sparse nnz=%g threads=%d: quorvend %.4g s, Matrix line %.4g s, floor %.4g s\n",
                nnz, threads, t[["quorvend"]], t[["matrix_crossprod"]], t_floor))
  }
  if (nnz == 1e7) {
    set_threads(2)
    mem <- c(
      quorvend = peak_extra_mb(function() lazy_crossprod_vec_sp(x, s, c, y)),
      matrix_crossprod = peak_extra_mb(function() s * (as.vector(Matrix::crossprod(x, y)) - c * sum(y))),
      quorvend_dgT = peak_extra_mb(function() lazy_crossprod_vec_sp(xt, s, c, y))
    )
    stored_mb <- (length(x@x) * 12) / 2^20
  }
  rm(x, xt)
  gc()
}
sparse <- do.call(rbind, sparse_rows)

# --- dense --------------------------------------------------------------------
set_threads(1)
set.seed(2)
n <- 2e4
p <- 1000
xd <- matrix(stats::rnorm(n * p), n, p)
yd <- stats::rnorm(n)
sd_ <- stats::runif(p, 0.5, 2)
cd <- stats::rnorm(p)
dense_t <- time_cases(list(
  quorvend = function() lazy_crossprod_vec(xd, sd_, cd, yd),
  crossprod_adjusted = function() sd_ * (as.vector(crossprod(xd, yd)) - cd * sum(yd)),
  explicit_centring = function() crossprod(sweep(xd, 2L, cd) * rep(sd_, each = n), yd)
), function() lazy_crossprod_vec(xd, sd_, cd, yd), min_time = 1)
dense_mem <- c(
  quorvend = peak_extra_mb(function() lazy_crossprod_vec(xd, sd_, cd, yd)),
  crossprod_adjusted = peak_extra_mb(function() sd_ * (as.vector(crossprod(xd, yd)) - cd * sum(yd))),
  explicit_centring = peak_extra_mb(function() crossprod(sweep(xd, 2L, cd) * rep(sd_, each = n), yd))
)

# --- report -------------------------------------------------------------------
cpu <- tryCatch({
  l <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
  sprintf("%s (%d logical cores)", sub(".*: ", "", l[[1]]), length(l))
}, error = function(e) "unknown")
blas <- tryCatch(sessionInfo()$BLAS, error = function(e) "unknown")
fmt_ms <- function(s) sprintf("%.3g", 1000 * s)

lines <- c(
  "# quorvend benchmarks", "",
  sprintf("Run on %s with %s, %s, Matrix %s, BLAS `%s`.", format(Sys.Date()), cpu,
          R.version.string, packageVersion("Matrix"), blas),
  "Medians of repeated calls in one R process, in milliseconds; threads set at run time.", "",
  "## Sparse: `lazy_crossprod_vec_sp(x, s, c, y)` on a dgCMatrix with 1000 columns", "",
  "| stored entries | rows | threads | quorvend | Matrix::crossprod line | ratio | read floor (`sum(x@x)`) | ratio to floor | explicit centring | quorvend, dgTMatrix | Matrix line, dgTMatrix |",
  "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
)
for (key in unique(paste(sparse$nnz, sparse$threads))) {
  d <- sparse[paste(sparse$nnz, sparse$threads) == key, ]
  get <- function(m) if (m %in% d$method) d$seconds[d$method == m] else NA
  cell <- function(v) if (is.na(v)) "" else fmt_ms(v)
  lines <- c(lines, sprintf("| %s | %s | %d | %s | %s | %.2f | %s | %.2f | %s | %s | %s |",
    format(d$nnz[[1]], scientific = TRUE), format(d$n[[1]], scientific = TRUE), d$threads[[1]],
    cell(get("quorvend")), cell(get("matrix_crossprod")),
    get("quorvend") / get("matrix_crossprod"), cell(get("read_floor")),
    get("quorvend") / get("read_floor"), cell(get("explicit_centring")),
    cell(get("quorvend_dgT")), cell(get("matrix_crossprod_dgT"))))
}
lines <- c(lines, "",
  "Ratio: quorvend's time over the other's (below 1: quorvend is faster).",
  "Explicit centring is timed where the dense matrix takes at most 1.6 GB.", "",
  sprintf("Extra peak memory of one call at 1e7 stored entries (the matrix itself: %.0f MB): quorvend %.1f MB, Matrix::crossprod line %.1f MB, quorvend on the dgTMatrix form %.1f MB.",
          stored_mb, mem[["quorvend"]], mem[["matrix_crossprod"]], mem[["quorvend_dgT"]]), "",
  "## Dense: 2e4 x 1000 base matrix, one thread", "",
  "| method | median (ms) | ratio to quorvend | extra peak memory (MB) |", "|---|---:|---:|---:|",
  sprintf("| %s | %s | %.2f | %.1f |", names(dense_t), fmt_ms(dense_t), dense_t / dense_t[["quorvend"]],
          dense_mem[names(dense_t)]), "")
writeLines(lines, file.path(out_dir, "results.md"))
utils::write.csv(sparse, file.path(out_dir, "sparse.csv"), row.names = FALSE)

grDevices::png(file.path(out_dir, "sparse.png"), width = 900, height = 560, res = 110)
methods_shown <- c(quorvend = "black", matrix_crossprod = "firebrick", read_floor = "grey50",
                   quorvend_dgT = "steelblue")
graphics::par(mar = c(4.5, 4.5, 3, 1))
plot(NULL, xlim = range(sparse$nnz), ylim = range(sparse$seconds * 1000), log = "xy",
     xlab = "stored entries", ylab = "median time (ms)",
     main = sprintf("Lazy centred cross-product, dgCMatrix with 1000 columns\n%s", cpu),
     cex.main = 0.9)
for (m in names(methods_shown)) for (th in 1:2) {
  d <- sparse[sparse$method == m & sparse$threads == th, ]
  if (nrow(d)) graphics::lines(d$nnz, d$seconds * 1000, col = methods_shown[[m]], lty = th,
                               type = "b", pch = 19)
}
graphics::legend("topleft", bty = "n", cex = 0.8,
  legend = c("quorvend", "Matrix::crossprod + adjustment", "read floor: sum(x@x)",
             "quorvend on dgTMatrix", "1 thread (solid) / 2 threads (dashed)"),
  col = c(methods_shown, NA), lty = c(1, 1, 1, 1, NA), pch = c(19, 19, 19, 19, NA))
grDevices::dev.off()
cat(lines, sep = "\n")
