# Real tracks and reference tables live beside the project, in ../shared/data;
# they are read from there, never copied into the package. LORMET_SHARED_DATA
# points elsewhere when the tests run from another place (R CMD check).
shared_data <- function(file) {
  dir <- Sys.getenv("LORMET_SHARED_DATA", "")
  if (!nzchar(dir)) dir <- file.path(test_path(), "..", "..", "..", "shared", "data")
  path <- file.path(dir, file)
  if (!file.exists(path)) skip(paste("shared data not found:", file))
  normalizePath(path)
}

# R sums vectors and parses numbers in long double. Under valgrind long double
# arithmetic runs at double precision, so references computed that way, or
# results compared with a process that does not run under valgrind, differ in
# the last bits; such comparisons only hold where long double is extended.
skip_without_extended_precision <- function() {
  if (sum(c(1, 2^-60, -1)) == 0) {
    skip("R's long double arithmetic runs at double precision here (valgrind)")
  }
}
