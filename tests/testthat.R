library(testthat)
library(lormet)

test_check("lormet")
