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
  values <- attr(path, "lormet_path")$values
  cases <- list(
    list(ud = bb_ud(track, d, grid, 300), lower = bb_ud(track, ci[[1]], grid, 300),
         upper = bb_ud(track, ci[[2]], grid, 300)),
    list(ud = bb_ud(track, path, grid, 300), lower = bb_ud(track, end_path("lower"), grid, 300),
         upper = bb_ud(track, end_path("upper"), grid, 300)),
    list(ud = bb_ud(track, bb_diffusion_path(values, track, band[, 1], band[, 2]), grid, 300),
         lower = bb_ud(track, end_path("lower"), grid, 300),
         upper = bb_ud(track, end_path("upper"), grid, 300)),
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
  open_path <- bb_diffusion_path(attr(path, "lormet_path")$values, track, band[, 1],
                                 replace(band[, 2], 3, Inf))
  expect_warning(areas <- ud_area(bb_ud(track, open_path, grid, 300), levels, ci = TRUE),
                 class = "lormet_warning_ci_infinite")
  expect_identical(areas$area_upper, c(NA_real_, NA_real_))
})

test_that(paste0("the ends are bb_ud() at the interval's ends, for both states, periods, gaps and ",
                 "coarse cells"), {
  fixes <- as.data.frame(bb_simulate(150, diffusion = 10, seed = 4))
  # a gap of a day between two runs of fixes
  fixes$time[90:150] <- fixes$time[90:150] + 86400
  track <- bb_track(fixes, error = "error", max_gap = 7200)
  d <- bb_diffusion(track)
  ci <- attr(d, "ci")
  night <- bb_periods("day", longitude = 0)
  fine <- bb_grid(track, 50, buffer = 2000)
  coarse <- bb_grid(track, 400, buffer = 2000)
  for (states in c("smoothed", "bridge")) {
    cases <- list(list(grid = fine, periods = NULL), list(grid = fine, periods = night),
                  list(grid = coarse, periods = NULL))
    for (case in cases) {
      at <- function(diffusion) {
        ud <- bb_ud(track, diffusion, case$grid, 300, periods = case$periods, states = states)
        if (is.null(case$periods)) ud else ud$night
      }
      ud <- at(d)
      ends <- lormet:::diffusion_ci_uds(ud)
      expect_identical(ends$lower, at(ci[[1]]))
      expect_identical(ends$upper, at(ci[[2]]))
      # the distribution's own coarse-cell warning, and none of the ends'
      coarse_warnings <- 0
      areas <- withCallingHandlers(ud_area(ud, ci = TRUE),
                                   lormet_warning_coarse_cells = function(w) {
        coarse_warnings <<- coarse_warnings + 1
        invokeRestart("muffleWarning")
      })
      expect_identical(coarse_warnings, as.numeric(identical(case$grid, coarse)))
      expect_identical(areas$area_lower, suppressWarnings(ud_area(ends$lower)$area))
      expect_identical(areas$area_upper, suppressWarnings(ud_area(ends$upper)$area))
    }
  }
})

test_that("the ends do not repeat the distribution's long-gap warning", {
  fixes <- as.data.frame(bb_simulate(150, diffusion = 10, seed = 4))
  fixes$time[90:150] <- fixes$time[90:150] + 10 * 86400
  track <- bb_track(fixes, error = "error")
  d <- suppressWarnings(bb_diffusion(track))
  expect_warning(ud <- bb_ud(track, d, bb_grid(track, 50, buffer = 6000), 300),
                 class = "lormet_warning_long_gaps")
  expect_no_warning(areas <- ud_area(ud, ci = TRUE))
  expect_false(anyNA(areas))
})

test_that("the coarse-cell warning compares with finer cells of the distribution's own states", {
  track <- bb_simulate(150, diffusion = 10, seed = 4)
  grid <- bb_grid(track, 400, buffer = 2000)
  ud <- bb_ud(track, 10, grid, 300, states = "bridge")
  split <- function(centres) as.vector(rbind(centres - 100, centres + 100))
  half <- new_bb_grid(split(grid$x), split(grid$y), 200)
  w <- tryCatch(ud_area(ud), lormet_warning_coarse_cells = identity)
  expect_s3_class(w, "lormet_warning_coarse_cells")
  expect_identical(w$other_area,
                   suppressWarnings(ud_area(bb_ud(track, 10, half, 300, states = "bridge"))$area))
})

# Two simulated animals on one grid of 100 m cells, with their estimates.
two_animals <- function() {
  herd <- rbind(cbind(id = "a", as.data.frame(bb_simulate(60, seed = 1))),
                cbind(id = "b", as.data.frame(bb_simulate(60, seed = 2))))
  tracks <- bb_track(herd, error = "error", id = "id")
  list(tracks = tracks, grid = bb_grid(tracks, 100, buffer = 1000),
       diffusion = bb_diffusion(tracks))
}

test_that("lists of animals and of periods carry the interval's areas in their rows", {
  herd <- two_animals()
  tracks <- herd$tracks
  grid <- herd$grid
  d <- herd$diffusion
  for (states in c("smoothed", "bridge")) {
    uds <- bb_ud(tracks, d, grid, states = states)
    areas <- ud_area(uds, 0.95, ci = TRUE)
    expect_identical(names(areas), c("id", "level", "area", "area_lower", "area_upper"))
    expect_identical(areas[2, -1], ud_area(uds$b, 0.95, ci = TRUE), ignore_attr = TRUE)
    # each animal's ends are its bb_ud() at its own interval's ends, with
    # the default step (whose nodes are capped) as the distribution had it
    for (i in 1:2) {
      end_area <- function(end) {
        ud_area(bb_ud(tracks[[i]], attr(d[[i]], "ci")[[end]], grid, states = states), 0.95)$area
      }
      expect_identical(c(areas$area_lower[i], areas$area_upper[i]), c(end_area(1), end_area(2)))
    }
  }
  by_period <- ud_area(bb_ud(tracks, d, grid, periods = bb_periods("day", longitude = 30)), 0.95,
                       ci = TRUE)
  expect_identical(names(by_period), c("id", "period", "level", "area", "area_lower", "area_upper"))
  expect_false(anyNA(by_period))
})

test_that("a herd's ends are each animal's own, under any plan, an infinite end left out", {
  herd <- two_animals()
  tracks <- herd$tracks
  grid <- herd$grid
  d <- herd$diffusion
  open <- d
  attr(open$a, "ci")[[2]] <- Inf
  uds <- bb_ud(tracks, open, grid)
  w <- tryCatch(ud_area(uds, ci = TRUE), lormet_warning_ci_infinite = identity)
  expect_identical(w$animal, "animal 'a'")
  areas <- suppressWarnings(ud_area(uds, ci = TRUE))
  expect_identical(is.na(areas$area_upper), areas$id == "a")
  for (id in c("a", "b")) {
    expect_identical(areas[areas$id == id, -1], suppressWarnings(ud_area(uds[[id]], ci = TRUE)),
                     ignore_attr = TRUE)
  }
  skip_if_not_installed("future.apply")
  skip_if_workers_emulated()
  old <- future::plan("multisession", workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(suppressWarnings(ud_area(uds, ci = TRUE)), areas)
})
