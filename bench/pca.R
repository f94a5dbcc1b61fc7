# lazy_prcomp() (block and Lanczos solvers) against RSpectra's built-in
# centring and scaling, svds() with ncv = 30, and irlba's prcomp_irlba(),
# side by side in one process, results checked equal first. Writes
# bench/results/pca.md and pca.png.
#
#   Rscript bench/pca.R [--quick]
suppressPackageStartupMessages({
  library(quorvend)
  library(Matrix)
})
quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)
here <- if (file.exists("bench/pca.R")) "bench" else "."
out_dir <- file.path(here, "results")
dir.create(out_dir, showWarnings = FALSE)
# Each expression's median time over `times` rounds, each round running
# every expression once in turn, and its value from the last round: the
# first solve in a process also pays for the first touch of the memory it
# takes (slow in a virtual machine), and the machine's speed drifts, for
# minutes at a time, so that runs of one expression after another would
# see different machines.
reps <- if (quick) 1L else 3L
rounds <- function(exprs, times = reps) {
  env <- parent.frame()
  t <- matrix(0, times, length(exprs), dimnames = list(NULL, names(exprs)))
  value <- list()
  for (i in seq_len(times)) {
    for (name in names(exprs)) {
      gc()
      start <- Sys.time()
      value[[name]] <- eval(exprs[[name]], env)
      t[i, name] <- as.numeric(Sys.time() - start, units = "secs")
    }
  }
  sapply(names(exprs), function(name) list(value = value[[name]], secs = stats::median(t[, name])),
         simplify = FALSE)
}
k <- 10

# The benchmark matrix: Poisson counts at uniform positions (its leading
# singular values lie within half a percent of each other); a power-law one
# (column j holds about n / j^1.3 entries); a wide one.
source(file.path(here, "matrices.R"))
scale_of <- function(x) {
  n <- nrow(x)
  m <- colMeans(x)
  list(m = m, sd = sqrt((colSums(x^2) - n * m^2) / (n - 1)))
}
f <- if (quick) 0.2 else 1
mats <- list(
  benchmark = counts(1e5 * f, 2000, 1e7 * f, 1),
  `power law` = power_law(1e5 * f, 2000, 2),
  wide = counts(2000, 1e5 * f, 1e7 * f, 3)
)
# Jane Austen's novels, passages by words (as in tools/demo.R)
if (requireNamespace("janeaustenr", quietly = TRUE)) {
  source(file.path(here, "..", "tools", "austen.R"))
  mats$`Jane Austen` <- austen_matrix()$x
}
irlba_ok <- requireNamespace("irlba", quietly = TRUE)
rows <- list()
for (name in names(mats)) {
  x <- mats[[name]]
  st <- scale_of(x)
  timed <- rounds(alist(
    rs = RSpectra::svds(x, k, nu = 0, opts = list(center = st$m, scale = st$sd)),
    rs30 = RSpectra::svds(x, k, nu = 0, opts = list(center = st$m, scale = st$sd, ncv = 30)),
    b2 = lazy_prcomp(x, rank. = k, scale. = TRUE, retx = FALSE, threads = 2, method = "block"),
    b1 = lazy_prcomp(x, rank. = k, scale. = TRUE, retx = FALSE, threads = 1, method = "block"),
    # the same solve without the copy of x's rows (the default makes one for tall x)
    b1n = lazy_prcomp(x, rank. = k, scale. = TRUE, retx = FALSE, threads = 1, row_copy = FALSE, method = "block"),
    l2 = lazy_prcomp(x, rank. = k, scale. = TRUE, retx = FALSE, threads = 2, method = "lanczos")
  ))
  # irlba only on the benchmark matrix: it takes minutes on the others
  ir <- if (irlba_ok && name == "benchmark") {
    rounds(alist(ir = irlba::prcomp_irlba(x, n = k, center = TRUE, scale. = TRUE, retx = FALSE)), times = 1)$ir
  }
  sdev <- timed$rs$value$d / sqrt(nrow(x) - 1)
  with(timed, stopifnot(isTRUE(all.equal(b2$value$sdev, sdev, tolerance = 1e-8)),
                        isTRUE(all.equal(l2$value$sdev, sdev, tolerance = 1e-8)),
                        isTRUE(all.equal(rs30$value$d, rs$value$d, tolerance = 1e-8)),
                        identical(b1$value$rotation, b2$value$rotation),
                        identical(b1n$value$rotation, b1$value$rotation)))
  if (!is.null(ir)) stopifnot(isTRUE(all.equal(ir$value$sdev, sdev, tolerance = 1e-4)))
  rows[[name]] <- c(list(x = x, ir = ir), timed)
  message(with(timed, sprintf("%s: RSpectra %.2f s, block %.2f / %.2f s (1 / 2 threads), lanczos %.2f s%s", name,
                              rs$secs, b1$secs, b2$secs, l2$secs,
                              if (is.null(ir)) "" else sprintf(", irlba %.2f s", ir$secs))))
}

fmt <- function(v) formatC(v, format = "f", digits = 2)
md <- c("# lazy_prcomp() benchmark", "",
        sprintf("%s; RSpectra %s; irlba %s; Matrix %s. Top %d components, centred and scaled; seconds (the median of %d rounds, each running every method once in turn; irlba's, one run), and the ratio to RSpectra's built-in centring (`svds(x, k, nu = 0, opts = list(center, scale))`).",
                R.version.string, packageVersion("RSpectra"), if (irlba_ok) packageVersion("irlba") else "absent",
                packageVersion("Matrix"), k, reps), "")
for (name in names(rows)) {
  r <- rows[[name]]
  base <- r$rs$secs
  line <- function(label, t, extra = "") sprintf("| %s | %s | %s | %s |", label, fmt(t), fmt(t / base), extra)
  md <- c(md, sprintf("## %s: %s x %s, %s stored entries", name, format(nrow(r$x), big.mark = ","),
                      format(ncol(r$x), big.mark = ","), format(length(r$x@x), big.mark = ",")), "",
          "| method | seconds | ratio | passes over x |", "|---|---:|---:|---|",
          line("RSpectra svds(), built-in centring", base),
          line("svds(), ncv = 30", r$rs30$secs),
          line("lazy_prcomp(), block, 1 thread", r$b1$secs,
               sprintf("%d block steps, %d passes of %d vectors", r$b1$value$niter, r$b1$value$passes, 8L)),
          line("lazy_prcomp(), block, 1 thread, row_copy = FALSE", r$b1n$secs),
          line("lazy_prcomp(), block, 2 threads", r$b2$secs),
          line("lazy_prcomp(), lanczos, 2 threads", r$l2$secs, sprintf("%d single-vector passes", r$l2$value$passes)),
          if (!is.null(r$ir)) line("irlba prcomp_irlba()", r$ir$secs), "")
}
writeLines(md, file.path(out_dir, "pca.md"))

png(file.path(out_dir, "pca.png"), width = 900, height = 420)
par(mar = c(4.5, 16, 3, 1))
r <- rows$benchmark
times <- c(`lazy_prcomp block, 2 thr` = r$b2$secs, `lazy_prcomp block, 1 thr` = r$b1$secs,
           `lazy_prcomp lanczos, 2 thr` = r$l2$secs, `svds, ncv = 30` = r$rs30$secs,
           `RSpectra svds` = r$rs$secs)
barplot(times, horiz = TRUE, las = 1, col = c("steelblue", "lightsteelblue", "grey85", "grey75", "grey55"),
        xlab = "seconds", main = sprintf("Top %d components of a %s x 2000 dgCMatrix, %s entries, scaled",
                                         k, format(nrow(r$x), big.mark = ",", scientific = FALSE),
                                         format(length(r$x@x), big.mark = ",")))
invisible(dev.off())
cat(md, sep = "\n")
