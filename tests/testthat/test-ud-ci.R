# Home-range areas at the two ends of the diffusion's confidence interval:
# the distribution recomputed with the diffusion at each end.

test_that("the areas at the interval's ends are those of the distributions at the ends", {
  track <- bb_simulate(150, diffusion = 10, seed = 4)
  grid <- bb_grid(track, 50, buffer = 2000)
  d <- bb_diffusion(track)
  ci <- attr(d, "ci")
  path <- suppressWarnings(bb_diffusion(track, method = "windowed"))
  band <- attr(path, "ci")
  # A path's ends are the paths through its pieces' lower and upper ends.
  end_path <- function(end) bb_diffusion_path(band[, end], track)
  night <- bb_periods("day", longitude = 0)
  levels <- c(0.5, 0.95)
  cases <- list(
    list(ud = bb_ud(track, d, grid, 300), lower = bb_ud(track, ci[[1]], grid, 300),
         upper = bb_ud(track, ci[[2]], grid, 300)),
    list(ud = bb_ud(track, path, grid, 300), lower = bb_ud(track, end_path("lower"), grid, 300),
         upper = bb_ud(track, end_path("upper"), grid, 300)),
    list(ud = bb_ud(track, bb_diffusion_path(attr(path, "lormet_path")$values, track, band[, 1], band[, 2]),
                    grid, 300),
         lower = bb_ud(track, end_path("lower"), grid, 300), upper = bb_ud(track, end_path("upper"), grid, 300)),
    list(ud = bb_ud(track, d, grid, 300, periods = night)$night,
         lower = bb_ud(track, ci[[1]], grid, 300, periods = night)$night,
         upper = bb_ud(track, ci[[2]], grid, 300, periods = night)$night)
  )
  for (case in cases) {
    areas <- ud_area(case$ud, levels, ci = TRUE)
    expect_identical(names(areas), c("level", "area", "area_lower", "area_upper"))
    expect_identical(areas[1:2], ud_area(case$ud, levels))
    expect_identical(areas$area_lower, ud_area(case$lower, levels)$area)
    expect_identical(areas$area_upper, ud_area(case$upper, levels)$area)
    expect_true(all(areas$area_lower < areas$area & areas$area < areas$area_upper))
  }
  # an interval without an upper end leaves its areas missing
  open <- structure(as.double(d), ci = c(lower = ci[[1]], upper = Inf))
  expect_warning(areas <- ud_area(bb_ud(track, open, grid, 300), levels, ci = TRUE),
                 class = "lormet_warning_ci_infinite")
  expect_identical(areas$area_upper, c(NA_real_, NA_real_))
  expect_false(anyNA(areas$area_lower))
  open_path <- bb_diffusion_path(attr(path, "lormet_path")$values, track, band[, 1], replace(band[, 2], 3, Inf))
  expect_warning(areas <- ud_area(bb_ud(track, open_path, grid, 300), levels, ci = TRUE),
                 class = "lormet_warning_ci_infinite")
  expect_identical(areas$area_upper, c(NA_real_, NA_real_))
})

test_that("lists of animals and of periods carry the interval's areas in their rows", {
  herd <- rbind(cbind(id = "a", as.data.frame(bb_simulate(60, seed = 1))),
                cbind(id = "b", as.data.frame(bb_simulate(60, seed = 2))))
  tracks <- bb_track(herd, error = "error", id = "id")
  grid <- bb_grid(tracks, 100, buffer = 1000)
  d <- bb_diffusion(tracks)
  uds <- bb_ud(tracks, d, grid)
  areas <- ud_area(uds, 0.95, ci = TRUE)
  expect_identical(names(areas), c("id", "level", "area", "area_lower", "area_upper"))
  expect_identical(areas[2, -1], ud_area(uds$b, 0.95, ci = TRUE), ignore_attr = TRUE)
  by_period <- ud_area(bb_ud(tracks, d, grid, periods = bb_periods("day", longitude = 30)), 0.95, ci = TRUE)
  expect_identical(names(by_period), c("id", "period", "level", "area", "area_lower", "area_upper"))
  expect_false(anyNA(by_period))
})
