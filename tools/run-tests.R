# Runs the test suite against the package installed in the local library and
# ends with the line "N passed, N failed".
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[[1]] else ".lib"
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages({
  library(testthat)
  library(lormet)
})
results <- testthat::test_dir(
  "tests/testthat", package = "lormet", load_package = "installed",
  reporter = testthat::SummaryReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE, stop_on_warning = FALSE
)
df <- as.data.frame(results)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$nb) - sum(df$failed) - sum(df$skipped)
skipped <- sum(df$skipped)
cat(sprintf("\n%d skipped\n%d passed, %d failed\n", skipped, passed, failed))
quit(status = if (failed > 0) 1 else 0)
