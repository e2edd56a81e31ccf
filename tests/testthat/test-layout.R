# The layout of the R sources, checked where they lie beside the tests (a
# checkout, not an installed or built package).
source_root <- function(needed) {
  root <- test_path("..", "..")
  if (!all(file.exists(file.path(root, needed))) || !dir.exists(file.path(root, "R"))) {
    skip("the package's sources are not beside the tests")
  }
  normalizePath(root)
}

test_that("no files of R/ call one another in a loop", {
  root <- source_root("tools/file-calls.R")
  out <- withr::with_dir(root, suppressWarnings(
    system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "tools/file-calls.R"), stdout = TRUE, stderr = TRUE)
  ))
  expect(is.null(attr(out, "status")), paste(out, collapse = "\n"))
})

test_that("DEVELOPING.md's file table has a row for every file of R/, and for no other", {
  root <- source_root("DEVELOPING.md")
  lines <- readLines(file.path(root, "DEVELOPING.md"))
  listed <- sub("^[|] `([^`]+)` [|].*", "\\1", grep("^[|] `[^`/]+[.]R` [|]", lines, value = TRUE))
  files <- list.files(file.path(root, "R"), pattern = "[.]R$")
  expect_identical(setdiff(files, listed), character(), label = "files of R/ without a row")
  expect_identical(setdiff(listed, files), character(), label = "rows of files not in R/")
})

test_that("the catalogue of conditions in conditions.R lists every class raised in R/, and no other", {
  root <- source_root("R/conditions.R")
  header <- readLines(file.path(root, "R", "conditions.R"))
  header <- header[seq_len(which(!startsWith(header, "#"))[1] - 1L)]
  listed <- sub("^#\\s+(lormet_[a-z_]+).*", "\\1", grep("^#\\s+lormet_[a-z_]+", header, value = TRUE))
  code <- unlist(lapply(list.files(file.path(root, "R"), pattern = "[.]R$", full.names = TRUE), readLines))
  code <- code[!grepl("^\\s*#", code)]
  raised <- unique(unlist(regmatches(code, gregexpr('"lormet_(error|warning|message)[a-z_]*"', code))))
  raised <- gsub('"', "", raised)
  expect_identical(setdiff(raised, listed), character(), label = "classes raised but not in the catalogue")
  expect_identical(setdiff(listed, raised), character(), label = "classes in the catalogue never raised")
})
