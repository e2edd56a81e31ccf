# Herd surfaces: the mixture of distributions on one grid.

mean_fixture <- function() {
  a <- bb_simulate(40, interval = 600, diffusion = 5, error = 10, seed = 1)
  b <- bb_simulate(20, interval = 600, diffusion = 5, error = 10, seed = 2)
  # b has a gap of 3 hours, which its max_gap leaves out of its tracked time
  b$time[11:20] <- b$time[11:20] + 3 * 3600
  tracks <- list(a = a, b = bb_track(as.data.frame(b), error = "error", max_gap = 3600))
  grid <- bb_grid(tracks, cell_size = 40, buffer = 600)
  list(tracks = tracks, grid = grid,
       uds = bb_ud(tracks, diffusion = 5, grid = grid, time_step = 120))
}

test_that("ud_mean weighs each distribution by its tracked time, gaps left out, or equally", {
  f <- mean_fixture()
  uds <- f$uds
  # a: 39 intervals of 600 s; b: 18 bridged intervals, its gap not counted
  time <- c(a = 39 * 600, b = 18 * 600)
  cases <- list(list(weights = "time", w = time / sum(time)),
                list(weights = "equal", w = c(a = 0.5, b = 0.5)),
                list(weights = c(3, 1), w = c(a = 0.75, b = 0.25)))
  for (case in cases) {
    m <- ud_mean(uds, weights = case$weights)
    expect_s3_class(m, c("bb_ud_mean", "bb_ud"))
    expect_equal(m$weights, case$w, info = format(case$weights))
    expect_equal(m$z, case$w[1] * uds$a$z + case$w[2] * uds$b$z, info = format(case$weights))
    expect_equal(m$outside, sum(case$w * c(uds$a$outside, uds$b$outside)))
    expect_equal(sum(m$z) + m$outside, 1, tolerance = 1e-12)
  }
  # a list of one is that distribution
  expect_equal(ud_mean(uds["a"])$z, uds$a$z)
})

test_that("the periods of one track mix back to the distribution of the whole track", {
  f <- mean_fixture()
  track <- f$tracks$a
  whole <- bb_ud(track, diffusion = 5, grid = f$grid, time_step = 120)
  halves <- bb_ud(track, diffusion = 5, grid = f$grid, time_step = 120,
                  periods = track$time[c(12, 30)])
  expect_length(halves, 3L)
  m <- ud_mean(halves)
  expect_equal(unname(m$weights), unname(vapply(halves, `[[`, numeric(1), "share")))
  expect_equal(m$z, whole$z, tolerance = 1e-12)
  expect_equal(m$outside, whole$outside, tolerance = 1e-12)
  # equal weights would not
  expect_gt(max(abs(ud_mean(halves, "equal")$z - whole$z)), 1e-4)
})

test_that("areas, isopleths, plots and terra rasters take a herd surface", {
  f <- mean_fixture()
  m <- ud_mean(f$uds)
  areas <- ud_area(m)
  expect_true(all(areas$area > 0))
  # the herd's 95 % region holds at least as much as either animal's alone
  expect_gte(areas$area[2], min(ud_area(f$uds$a, 0.95)$area, ud_area(f$uds$b, 0.95)$area))
  lines <- ud_contour(m, 0.5)
  expect_true(nrow(lines) > 0)
  expect_output(print(m), "bb_ud_mean")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(m))
  # cells coarse against the bridges warn, with the areas of cells twice as
  # large (there is no one track to recompute on finer cells)
  coarse <- bb_ud(f$tracks, diffusion = 5, grid = bb_grid(f$tracks, cell_size = 200, buffer = 800),
                  time_step = 120)
  expect_warning(ud_area(ud_mean(coarse)), class = "lormet_warning_coarse_cells")
  skip_if_not_installed("terra")
  r <- as_spatraster(m)
  expect_equal(sum(terra::values(r), na.rm = TRUE), sum(m$z), tolerance = 1e-9)
})

test_that("ud_mean refuses what it cannot mix", {
  f <- mean_fixture()
  other <- bb_ud(f$tracks$a, diffusion = 5,
                 grid = bb_grid(f$tracks$a, cell_size = 50, buffer = 600),
                 time_step = 120)
  expect_error(ud_mean(list(f$uds$a, other)), class = "lormet_error_grids")
  periods <- bb_ud(f$tracks, diffusion = 5, grid = f$grid, time_step = 120, periods = 6000)
  expect_error(ud_mean(periods), class = "lormet_error_argument")
  empty <- new_bb_ud(f$grid, f$uds$a$z * 0, 0)
  expect_error(ud_mean(list(f$uds$a, empty), "equal"), "empty distribution",
               class = "lormet_error_argument")
})
