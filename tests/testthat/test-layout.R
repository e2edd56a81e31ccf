# The layout of the R sources, checked where they lie beside the tests (a
# checkout, not an installed or built package).
source_root <- function(needed) {
  root <- test_path("..", "..")
  if (!all(file.exists(file.path(root, needed))) || !dir.exists(file.path(root, "R"))) {
    skip("the package's sources are not beside the tests")
  }
  normalizePath(root)
}

file_calls <- function(root,
                       tool = file.path(source_root("tools/file-calls.R"), "tools/file-calls.R")) {
  force(tool)
  withr::with_dir(root, suppressWarnings(
    system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", tool), stdout = TRUE, stderr = TRUE)
  ))
}

test_that(paste0("no function of R/ is called through a string, and no files of R/ call one ",
                 "another in a loop"), {
  out <- file_calls(source_root("tools/file-calls.R"))
  expect(is.null(attr(out, "status")), paste(out, collapse = "\n"))
})

test_that(paste0("tools/file-calls.R finds the calls through strings, and not the classes or ",
                 "verbs' names"), {
  root <- withr::local_tempdir()
  dir.create(file.path(root, "R"))
  writeLines("export(verb)", file.path(root, "NAMESPACE"))
  writeLines(c(
    'verb <- function(x) run(list(x), "piece")',
    'piece <- function(job) structure(list(), class = c("piece", "verb"))',
    'run <- function(jobs, fun) lapply(jobs, "piece")',
    'table <- function() list(plan = "piece", whole = get("verb"))',
    paste('kept <- function(job) { job$fun <- "piece";',
          'inherits(job, "piece") || identical(job, "verb") }'),
    'named <- function(x) vapply(x, attr, "", "piece")'
  ), file.path(root, "R", "a.R"))
  out <- file_calls(root)
  expect_false(is.null(attr(out, "status")))
  expect_identical(grep("^- ", out, value = TRUE),
                   c('- a.R: "piece"', '- a.R: "piece"', '- a.R: "piece"', '- a.R: "verb"',
                     '- a.R: "piece"'))
})

test_that("DEVELOPING.md's file table has a row for every file of R/, and for no other", {
  root <- source_root("DEVELOPING.md")
  lines <- readLines(file.path(root, "DEVELOPING.md"))
  listed <- sub("^[|] `([^`]+)` [|].*", "\\1", grep("^[|] `[^`/]+[.]R` [|]", lines, value = TRUE))
  files <- list.files(file.path(root, "R"), pattern = "[.]R$")
  expect_identical(setdiff(files, listed), character(), label = "files of R/ without a row")
  expect_identical(setdiff(listed, files), character(), label = "rows of files not in R/")
})

test_that(paste0("the catalogue of conditions in conditions.R lists every class raised in R/, and ",
                 "no other"), {
  root <- source_root("R/conditions.R")
  header <- readLines(file.path(root, "R", "conditions.R"))
  header <- header[seq_len(which(!startsWith(header, "#"))[1] - 1L)]
  listed <- sub("^#\\s+(lormet_[a-z_]+).*", "\\1",
                grep("^#\\s+lormet_[a-z_]+", header, value = TRUE))
  code <- unlist(lapply(list.files(file.path(root, "R"), pattern = "[.]R$", full.names = TRUE),
                        readLines))
  code <- code[!grepl("^\\s*#", code)]
  raised <- unique(unlist(regmatches(code,
                                     gregexpr('"lormet_(error|warning|message)[a-z_]*"', code))))
  raised <- gsub('"', "", raised)
  expect_identical(setdiff(raised, listed), character(),
                   label = "classes raised but not in the catalogue")
  expect_identical(setdiff(listed, raised), character(),
                   label = "classes in the catalogue never raised")
})

# Who may call the native entries that take times or coordinates (see
# "Gaps and the clock" in DEVELOPING.md): the local frame's functions, and
# the rasters' jobs, which take values already in the frame of the whole grid.
allowed_entry_callers <- list(
  native_bridge_states = "local_bridge_states",
  native_encounter_linear_intervals = "local_encounter_linear_intervals",
  native_ud_raster = "ud_raster_xy",
  ud_raster_xy = c("ud_raster_stripes", "ud_stripe"),
  native_encounter_ud = c("encounter_stripe", "encounter_cell_sums", "probabilities_within"),
  native_speed = c("speed_stripe", "limits_at_points")
)

test_that("entries that take times or coordinates are called from the frame and jobs only", {
  root <- source_root("R/native.R")
  callers <- list()
  for (f in list.files(file.path(root, "R"), pattern = "[.]R$", full.names = TRUE)) {
    for (e in as.list(parse(f, keep.source = FALSE))) {
      if (is.call(e) && as.character(e[[1]]) %in% c("<-", "=") && is.name(e[[2]])) {
        for (entry in intersect(all.names(e[[3]]), names(allowed_entry_callers))) {
          callers[[entry]] <- c(callers[[entry]], as.character(e[[2]]))
        }
      }
    }
  }
  for (entry in names(allowed_entry_callers)) {
    expect_identical(setdiff(callers[[entry]], allowed_entry_callers[[entry]]), character(),
                     label = sprintf("functions calling %s() outside the frame", entry))
  }
})
