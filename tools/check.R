# R CMD check --as-cran on the built tarball, offline where the check would
# otherwise ask the network, then every R code block of README.md against
# the checked package, then the shapes too large for the test suite
# (tools/large-shapes.R). Prints the test counts as a last line ("N passed,
# N failed") and fails on any error or warning of the check or any failed
# README block.
#
#   Rscript tools/check.R quorvend_x.y.z.tar.gz
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 1L || !file.exists(args)) {
  stop("usage: Rscript tools/check.R <tarball>", call. = FALSE)
}
tarball <- args[[1]]
env <- c(
  "_R_CHECK_CRAN_INCOMING_REMOTE_=false",
  "_R_CHECK_FUTURE_FILE_TIMESTAMPS_=false",
  "_R_CHECK_SYSTEM_CLOCK_=false",
  "OMP_THREAD_LIMIT=2",
  # the thread tests also try more than two threads, in child processes
  "NOT_CRAN=true"
)
r <- file.path(R.home("bin"), "R")
cat(sprintf("R CMD check --as-cran %s (log: check.log)\n", tarball))
# each run's output is appended under a dated header
header <- sprintf("==== %s: R CMD check --as-cran %s", format(Sys.time(), "%Y-%m-%d %H:%M:%S UTC", tz = "UTC"),
                  tarball)
cat(header, "\n", file = "check.log", append = TRUE, sep = "")
run_log <- tempfile(fileext = ".log")
status <- system2(r, c("CMD", "check", "--as-cran", "--no-manual", shQuote(tarball)),
                  env = env, stdout = run_log, stderr = run_log)
invisible(file.append("check.log", run_log))

pkg <- sub("_.*$", "", basename(tarball))
check_dir <- paste0(pkg, ".Rcheck")
log <- file.path(check_dir, "00check.log")
lines <- if (file.exists(log)) readLines(log) else character()
final <- grep("^Status:", lines, value = TRUE)
# what the check found, if anything: its NOTEs, WARNINGs and ERRORs
problems <- grep("\\.\\.\\. (NOTE|WARNING|ERROR)$", lines)
for (at in problems) cat(lines[seq.int(at, min(length(lines), at + 8L))], sep = "\n")
if (status != 0L && !length(problems)) cat(utils::tail(readLines(run_log), 40), sep = "\n")

rout <- file.path(check_dir, "tests", c("testthat.Rout", "testthat.Rout.fail"))
rout <- rout[file.exists(rout)]
counts <- c(pass = NA, fail = NA, skip = NA)
if (length(rout)) {
  res <- grep("\\[ FAIL [0-9]+ \\| WARN [0-9]+ \\| SKIP [0-9]+ \\| PASS [0-9]+ \\]",
              readLines(rout[[1]]), value = TRUE)
  if (length(res)) {
    last <- res[[length(res)]]
    num <- function(key) as.integer(sub(paste0(".*", key, " ([0-9]+).*"), "\\1", last))
    counts <- c(pass = num("PASS"), fail = num("FAIL"), skip = num("SKIP"))
  }
  if (grepl("fail$", rout[[1]])) cat(tail(readLines(rout[[1]]), 60), sep = "\n")
}
# Every R code block of the README, against the package just checked.
readme_status <- if (dir.exists(file.path(check_dir, pkg))) {
  system2(file.path(R.home("bin"), "Rscript"), c("tools/readme.R", shQuote(check_dir)))
} else 1L
# Shapes too large for the test suite, against the same package.
shapes_status <- if (dir.exists(file.path(check_dir, pkg))) {
  system2(file.path(R.home("bin"), "Rscript"), c("tools/large-shapes.R", shQuote(check_dir)))
} else 1L
cat("\n", if (length(final)) final else "Status: unknown (no check log)", "\n", sep = "")
if (!is.na(counts[["pass"]])) {
  cat(sprintf("%d passed, %d failed, %d skipped\n", counts[["pass"]], counts[["fail"]],
              counts[["skip"]]))
}
bad <- status != 0L || readme_status != 0L || shapes_status != 0L || !length(final) || grepl("ERROR|WARNING", final) ||
  is.na(counts[["pass"]]) || counts[["fail"]] > 0L
quit(status = if (bad) 1L else 0L)
