# Installs the R packages that building, testing and the demo need, when missing,
# from the repositories configured for this R: knitr and rmarkdown build the
# vignette (rmarkdown also needs pandoc, a system program: on Debian,
# apt-get install pandoc).
needed <- c("testthat", "withr", "callr", "knitr", "rmarkdown")
missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) {
  message("installing: ", paste(missing, collapse = ", "))
  install.packages(missing, quiet = TRUE)
  still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
}
if (!rmarkdown::pandoc_available()) {
  message("pandoc not found: the vignette cannot be built (on Debian: apt-get install pandoc)")
}
