# Distributions built by hand and drawn: new_bb_ud() and plot().

test_that("new_bb_ud builds subclassed distributions that share the methods", {
  grid <- new_bb_grid(c(0, 10, 20), c(0, 10), 10)
  z <- matrix(c(0.1, 0.2, 0.3, 0.1, 0.05, 0.05), 3, 2)
  ud <- new_bb_ud(grid, z, outside = 0.2, subclass = "bb_encounter_ud", note = "pair")
  expect_s3_class(ud, c("bb_encounter_ud", "bb_ud"), exact = TRUE)
  expect_identical(ud$note, "pair")
  # the crossing cell counts by the share the level needs: 0.25 of the top
  # 0.3, then 0.05 of the next 0.2; 0.5 falls on a cell boundary
  expect_equal(ud_area(ud, c(0.25, 0.35, 0.5, 0.55))$area, c(250 / 3, 125, 200, 250))
  expect_output(print(ud), "bb_encounter_ud")
  expect_error(new_bb_ud(grid, t(z), 0), "`z` must be a numeric matrix of 3 rows and 2 columns",
               class = "lormet_error_argument")
})

test_that("plot draws a distribution with its isopleths and track", {
  track <- bb_simulate(40)
  ud <- bb_ud(track, diffusion = 10, grid = bb_grid(track, cell_size = 100, buffer = 1000))
  file <- withr::local_tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(ud, main = "test"), ud)
  expect_identical(plot(ud, levels = NULL, track = FALSE), ud)
})
