# The portable code and the AVX2 path in three builds of the package: R's
# default flags (-O2); -O3 -march=native; and -O2 with the pairs of
# doubles as two scalars instead of SSE2 registers (the code an ARM
# machine compiles). Install the second and third with R_MAKEVARS_USER
# pointing to a file that sets CXXFLAGS and CXX14FLAGS to "-g -O3
# -march=native", or CPPFLAGS to -DQUORVEND_SCALAR_PAIRS. The whole solve
# of bench/paths.R, beside RSpectra's svds() with its built-in centring and
# scaling on the same matrix: the third build's ratio to RSpectra is what a
# machine without AVX2 can expect. One process per run, in rounds; the
# package's results checked identical across builds and paths first.
# Writes bench/results/builds.md.
#
#   Rscript bench/builds.R LIB_O2 LIB_NATIVE LIB_SCALAR [rounds]
args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) %in% 3:4)
libs <- c(`-O2` = args[[1]], `-O3 -march=native` = args[[2]], `-O2, scalar pairs` = args[[3]])
rounds <- if (length(args) == 4L) as.integer(args[[4]]) else 3L
here <- if (file.exists("bench/builds.R")) "bench" else "."
source(file.path(here, "matrices.R"))
source(file.path(here, "timing.R"))
n <- 1e5
p <- 2000
x <- single_cell_like(n, p, 11)
data <- tempfile(fileext = ".rds")
saveRDS(x, data)
run_rspectra <- function() {
  out <- tempfile(fileext = ".rds")
  code <- sprintf('suppressPackageStartupMessages(library(Matrix))
    x <- readRDS("%s")
    n <- nrow(x)
    m <- colMeans(x)
    sd <- sqrt((colSums(x^2) - n * m^2) / (n - 1))
    t0 <- proc.time()[["elapsed"]]
    s <- RSpectra::svds(x, 10, nu = 0, opts = list(center = m, scale = sd))
    saveRDS(list(secs = proc.time()[["elapsed"]] - t0, sdev = s$d / sqrt(n - 1)), "%s")', data, out)
  system2("Rscript", c("-e", shQuote(code)))
  readRDS(out)
}
configs <- expand.grid(path = c(AVX2 = "avx2", portable = "1"), build = names(libs), stringsAsFactors = FALSE)
configs <- configs[!(configs$build == "-O2, scalar pairs" & configs$path == "avx2"), ]
configs$name <- sprintf("%s, %s", ifelse(configs$path == "avx2", "AVX2", "portable"), configs$build)
secs <- matrix(NA, rounds, nrow(configs) + 1L, dimnames = list(NULL, c(configs$name, "RSpectra svds()")))
first <- NULL
for (r in seq_len(rounds)) {
  for (i in seq_len(nrow(configs))) {
    res <- whole_solve(data, configs$path[[i]], libs[[configs$build[[i]]]])
    if (is.null(first)) first <- res$pc
    stopifnot(identical(res$pc, first))
    secs[r, i] <- res$secs
  }
  rs <- run_rspectra()
  stopifnot(isTRUE(all.equal(rs$sdev, first$sdev, tolerance = 1e-8)))
  secs[r, ncol(secs)] <- rs$secs
}
med <- apply(secs, 2, stats::median)
rspectra <- med[["RSpectra svds()"]]
md <- c("# The portable code and AVX2 in three builds", "",
        sprintf(paste("`lazy_prcomp(x, 10, scale. = TRUE, threads = 2, method = \"block\")`, x %g x %d, %.3g stored entries",
                      "(single-cell-like, as in bench/paths.R), and `RSpectra::svds(x, 10, nu = 0, opts =",
                      "list(center, scale))` on the same matrix; one process per run, %d rounds, each",
                      "configuration in turn; seconds. The package's results are identical() across the",
                      "builds and paths; RSpectra's singular values agree to 1e-8."),
                n, p, length(x@x), rounds), "",
        "| configuration | seconds, by round | median | ratio to RSpectra |", "|---|---|---:|---:|",
        vapply(colnames(secs), function(name) {
          sprintf("| %s | %s | %.2f | %.2f |", name, paste(sprintf("%.2f", secs[, name]), collapse = ", "),
                  med[[name]], med[[name]] / rspectra)
        }, ""))
writeLines(md, file.path(here, "results", "builds.md"))
cat(md, sep = "\n")
