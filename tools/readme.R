# Runs every R code block of README.md, each in a fresh R session, as a
# user would paste it. Fails if any block fails.
#
#   Rscript tools/readme.R [library where quorvend is installed]
args <- commandArgs(trailingOnly = TRUE)
lines <- readLines("README.md")
starts <- grep("^```r\\s*$", lines)
ends <- grep("^```\\s*$", lines)
blocks <- lapply(starts, function(s) {
  e <- min(ends[ends > s])
  lines[seq.int(s + 1L, e - 1L)]
})
lib <- if (length(args)) normalizePath(args[[1]]) else NULL
env <- if (is.null(lib)) character() else
  paste0("R_LIBS=", paste(c(lib, .libPaths()), collapse = .Platform$path.sep))
failed <- 0L
for (k in seq_along(blocks)) {
  file <- tempfile(fileext = ".R")
  writeLines(blocks[[k]], file)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(file)),
                                  stdout = TRUE, stderr = TRUE, env = c(env, "OMP_THREAD_LIMIT=2")))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0L) {
    failed <- failed + 1L
    cat(sprintf("README block %d (line %d) failed:\n", k, starts[[k]]), out, sep = "\n")
  }
  unlink(file)
}
cat(sprintf("README: %d R code blocks run, %d failed\n", length(blocks), failed))
quit(status = if (failed > 0L) 1L else 0L)
