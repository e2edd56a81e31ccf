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
