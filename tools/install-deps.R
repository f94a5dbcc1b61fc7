# Installs the R packages that quorvend needs to build, test and benchmark
# from the repository R is configured with: those missing, and those older
# than the version quorvend needs. tools/setup.sh first takes what it can
# from Debian's packages.
#
#   Rscript tools/install-deps.R            # build and test dependencies
#   Rscript tools/install-deps.R bench      # also what the benchmarks use
#   Rscript tools/install-deps.R --missing  # only list what would be installed
args <- commandArgs(trailingOnly = TRUE)
# package = the oldest version that works ("0" for any)
needed <- c(Rcpp = "1.0.7", RcppArmadillo = "0.10.0", RSpectra = "0.16-0", Matrix = "1.3-0",
            slam = "0", testthat = "3.0.0", janeaustenr = "0",
            # the cluster tests run on mirai daemons too (no Debian package: about a minute to compile)
            mirai = "2.0.0")
if ("bench" %in% args) needed <- c(needed, RcppEigen = "0", irlba = "0")
if ("dev" %in% args) needed <- c(needed, roxygen2 = "7.0.0")

usable <- function(pkg) {
  v <- tryCatch(utils::packageVersion(pkg), error = function(e) NULL)
  !is.null(v) && v >= needed[[pkg]]
}
todo <- names(needed)[!vapply(names(needed), usable, logical(1))]
if ("--missing" %in% args) {
  cat(todo, sep = " ")
  quit(status = 0L)
}
if (!length(todo)) {
  cat("All R packages present:", paste(names(needed), collapse = ", "), "\n")
  quit(status = 0L)
}
repos <- getOption("repos")
if (is.null(repos) || all(repos %in% c("", "@CRAN@"))) {
  stop("no package repository is configured: set options(repos = ...) in ",
       "your Rprofile (see ?setRepositories)", call. = FALSE)
}
cat("Installing from R's repository:", paste(todo, collapse = ", "), "\n")
utils::install.packages(todo, repos = repos, Ncpus = 2L)
still <- todo[!vapply(todo, usable, logical(1))]
if (length(still)) stop("could not install: ", paste(still, collapse = ", "), call. = FALSE)
