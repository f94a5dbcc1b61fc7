# Installs the packages that quorvend needs to build, test and benchmark,
# from the repository R is configured with, skipping those already present.
#
#   Rscript tools/install-deps.R            # build and test dependencies
#   Rscript tools/install-deps.R bench      # also what the benchmarks use
args <- commandArgs(trailingOnly = TRUE)
needed <- c("Rcpp", "RcppArmadillo", "RSpectra", "Matrix", "slam", "testthat", "janeaustenr")
if ("bench" %in% args) needed <- c(needed, "RcppEigen")
if ("dev" %in% args) needed <- c(needed, "roxygen2")

repos <- getOption("repos")
if (is.null(repos) || all(repos %in% c("", "@CRAN@"))) {
  stop("no package repository is configured: set options(repos = ...) in ",
       "your Rprofile (see ?setRepositories)", call. = FALSE)
}
missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) {
  message("Installing: ", paste(missing, collapse = ", "))
  utils::install.packages(missing, repos = repos, Ncpus = 2L)
  still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "), call. = FALSE)
}
