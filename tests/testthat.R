library(testthat)
library(quorvend)

test_check("quorvend")
