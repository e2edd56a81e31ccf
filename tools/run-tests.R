# Runs the test suite against the package installed in the local library and
# ends with the line "N passed, N failed".
#
#   Rscript tools/run-tests.R [LIB [FILE ...]]
#   Rscript tools/run-tests.R LIB --queue DIR
#
# FILEs (test-x.R, or x) run only those files; DESCRIPTION's
# Config/testthat/start-first still puts its files first among them. With
# --queue, several such processes share the work: DIR holds one file per
# batch of test files, and each process takes the next batch (by renaming
# it, which only one process can do) until none is left, so that slow and
# fast processes end together.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[[1]] else ".lib"
files <- args[-1]
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages({
  library(testthat)
  library(lormet)
})

run_files <- function(files) {
  filter <- NULL
  if (length(files)) {
    stems <- sub("[.][rR]$", "", sub("^test-", "", basename(files)))
    filter <- paste0("^(", paste(gsub(".", "[.]", stems, fixed = TRUE), collapse = "|"), ")$")
  }
  results <- testthat::test_dir(
    "tests/testthat", filter = filter, package = "lormet", load_package = "installed",
    reporter = testthat::SummaryReporter$new(show_praise = FALSE),
    stop_on_failure = FALSE, stop_on_warning = FALSE
  )
  df <- as.data.frame(results)
  c(passed = sum(df$nb) - sum(df$failed) - sum(df$skipped),
    failed = sum(df$failed) + sum(df$error), skipped = sum(df$skipped))
}

next_batch <- function(queue) {
  for (batch in sort(list.files(queue, pattern = "^[0-9]+$", full.names = TRUE))) {
    taken <- paste0(batch, ".taken-", Sys.getpid())
    if (suppressWarnings(file.rename(batch, taken))) return(readLines(taken))
  }
  NULL
}

counts <- c(passed = 0, failed = 0, skipped = 0)
if (length(files) == 2 && files[[1]] == "--queue") {
  while (!is.null(batch <- next_batch(files[[2]]))) {
    started <- proc.time()[["elapsed"]]
    counts <- counts + run_files(batch)
    cat(sprintf("== %s: %.0f s\n", paste(batch, collapse = " "), proc.time()[["elapsed"]] - started))
  }
} else {
  counts <- run_files(files)
}
cat(sprintf("\n%d skipped\n%d passed, %d failed\n", counts[["skipped"]], counts[["passed"]],
            counts[["failed"]]))
quit(status = if (counts[["failed"]] > 0) 1 else 0)
