# Installs the R packages that building, testing and the demo need, when missing,
# from the repositories configured for this R.
needed <- c("testthat", "withr", "callr")
missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) {
  message("installing: ", paste(missing, collapse = ", "))
  install.packages(missing, quiet = TRUE)
  still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
}
