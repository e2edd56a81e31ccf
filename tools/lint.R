# Lints the package's R code and its tests with the configuration in .lintr
# (the files shared among JOBS forked processes), against the package in LIB
# (object_usage_linter looks the package's functions up in its namespace).
# Prints every lint and exits with status 1 if there is one; without lintr it
# says so and exits with status 0, as lintr is optional.
#
#   Rscript tools/lint.R [LIB [FILE ...]]
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[[1]] else ".lib"
files <- args[-1]
.libPaths(c(normalizePath(lib), .libPaths()))
if (!requireNamespace("lintr", quietly = TRUE)) {
  cat("lint: skipped, lintr is not installed (apt-get install r-cran-lintr)\n")
  quit(status = 0)
}
# The tests run with testthat attached: its functions are visible to them.
suppressPackageStartupMessages(library(testthat))

if (!length(files)) {
  files <- c(list.files("R", pattern = "[.][rR]$", full.names = TRUE),
             list.files("tests", pattern = "[.][rR]$", full.names = TRUE, recursive = TRUE))
}
# the largest first, dealt in turn to the processes so that they end together
files <- files[order(-file.size(files))]
jobs <- as.integer(Sys.getenv("JOBS", "2"))
started <- proc.time()[["elapsed"]]
lint_file <- function(file) as.data.frame(lintr::lint(file))
found <- if (jobs > 1L && .Platform$OS.type == "unix") {
  parallel::mclapply(files, lint_file, mc.cores = jobs)
} else {
  lapply(files, lint_file)
}
failed <- vapply(found, inherits, logical(1), "try-error")
if (any(failed)) {
  cat("lint: lintr failed on ", paste(files[failed], collapse = ", "), "\n", sep = "")
  quit(status = 1)
}
lints <- do.call(rbind, found)
for (i in seq_len(NROW(lints))) {
  cat(sprintf("%s:%d:%d: %s [%s]\n  %s\n", lints$filename[i], lints$line_number[i],
              lints$column_number[i], lints$message[i], lints$linter[i], lints$line[i]))
}
cat(sprintf("lint: %d lints in %d files (%.0f s on %d cores)\n", NROW(lints), length(files),
            proc.time()[["elapsed"]] - started, jobs))
quit(status = if (NROW(lints)) 1 else 0)
