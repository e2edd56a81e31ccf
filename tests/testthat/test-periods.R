# Distributions by period: each bridge state goes to the period of its time,
# each period is normalised over its own time, and the shares weigh the
# periods back into the distribution of the whole track.

period_track <- function(n = 120, seed = 3, crs = NULL, error = NULL) {
  fixes <- as.data.frame(bb_simulate(n, interval = 1800, seed = seed))
  fixes$time <- as.POSIXct("2024-05-30 20:00", tz = "UTC") + fixes$time
  fixes$x <- fixes$x + 5e5
  fixes$y <- fixes$y + 7.2e6
  if (!is.null(error)) fixes$error <- error
  bb_track(fixes, error = "error", crs = crs)
}

test_that("the shares times the periods' distributions make the distribution of the whole track", {
  track <- period_track()
  grid <- bb_grid(track, 100, buffer = 1500)
  # fixes without error are point masses, binned rather than spread
  exact <- period_track(error = c(0, 10))
  span <- track$time[c(1, nrow(track))]
  cases <- list(
    list(track = track, periods = bb_periods("day", tz = "Africa/Johannesburg"), n = 2L),
    list(track = track, periods = "month", n = 2L),
    list(track = exact, periods = bb_periods("day", longitude = -60, day_hours = c(7, 19.5)),
         n = 2L),
    list(track = track,
         periods = as.POSIXct(span[1] + c(-1e5, 1e4, 5e4, 1e8), origin = "1970-01-01"), n = 3L),
    list(track = track,
         periods = function(t) ifelse(as.POSIXlt(t)$hour %% 3 == 0, "third", "other"), n = 2L)
  )
  for (case in cases) {
    by_period <- bb_ud(case$track, diffusion = 8, grid = grid, time_step = 300,
                       periods = case$periods)
    whole <- bb_ud(case$track, diffusion = 8, grid = grid, time_step = 300)
    expect_s3_class(by_period, "bb_ud_periods")
    expect_length(by_period, case$n)
    shares <- vapply(by_period, `[[`, numeric(1), "share")
    expect_equal(sum(shares), 1, tolerance = 1e-14)
    summed <- Reduce(`+`, Map(function(ud, s) s * ud$z, by_period, shares))
    expect_lt(max(abs(summed - whole$z)), 1e-12 * max(whole$z))
    outside <- sum(shares * vapply(by_period, `[[`, numeric(1), "outside"))
    expect_equal(outside, whole$outside, tolerance = 1e-10)
    # each period holds its own probability of one
    for (ud in by_period) expect_equal(sum(ud$z) + ud$outside, 1, tolerance = 1e-12)
  }
})

test_that("day, night and months follow the local time", {
  utc <- as.POSIXct(c("2024-05-31 03:59", "2024-05-31 04:00", "2024-05-31 15:59",
                      "2024-05-31 16:00",
                      "2024-05-31 21:59", "2024-05-31 22:00"), tz = "UTC")
  # Johannesburg is UTC+2; longitude 150 is 10 hours ahead in mean solar time
  expect_identical(as.character(bb_periods("day", tz = "Africa/Johannesburg")(utc)),
                   c("night", "day", "day", "night", "night", "night"))
  expect_identical(as.character(bb_periods("day", longitude = 150)(utc)),
                   c("day", "day", "night", "night", "day", "day"))
  expect_identical(as.character(bb_periods("month", tz = "Africa/Johannesburg")(utc)),
                   c(rep("2024-05", 5), "2024-06"))
  expect_identical(as.character(bb_periods("month")(utc)), rep("2024-05", 6))
  # numeric times count seconds since 1970 in UTC, as POSIXct
  expect_identical(bb_periods("day", longitude = 150)(as.double(utc)),
                   bb_periods("day", longitude = 150)(utc))
})

test_that("day and night take the longitude of a projected track, and stop without one", {
  skip_if_not_installed("sf")
  # x = 500 km is the central meridian of UTM zone 36S, 33 degrees east
  track <- period_track(crs = 32736)
  grid <- bb_grid(track, 100, buffer = 1500)
  from_crs <- bb_ud(track, 8, grid, 300, periods = "day")
  given <- bb_ud(track, 8, grid, 300, periods = bb_periods("day", longitude = 33))
  expect_identical(names(from_crs), c("day", "night"))
  expect_equal(from_crs$day$z, given$day$z, tolerance = 1e-12)
  expect_identical(bb_ud(track, 8, grid, 300, periods = c("day", "night"))$night$z,
                   from_crs$night$z)
  expect_error(bb_ud(period_track(), 8, grid, 300, periods = "night"),
               paste0("`periods` of day and night need the local time, and `track` has no ",
                      "coordinate reference system"),
               class = "lormet_error_argument")
})

test_that("break times cut the track into named spans, and states at a break go to the later one", {
  track <- bb_track(data.frame(time = c(0, 600, 1200, 1800), x = c(0, 50, 100, 150), y = 0),
                    error = 5)
  grid <- bb_grid(track, 20, buffer = 200)
  spans <- bb_ud(track, 1, grid, time_step = 300, time_rule = "uniform",
                 periods = c(-50, 600, 5000))
  expect_identical(names(spans), c("0 to 600", "600 to 1800"))
  # states at 0 and 300 (weights 150 and 300) and a half of the one at 600
  # before it: the state at 600 belongs to the later span
  expect_equal(vapply(spans, `[[`, numeric(1), "share"), c(450, 1350) / 1800, ignore_attr = TRUE)
  # Gauss nodes lie inside the intervals, so a break on a fix time splits
  # the tracked time exactly
  gauss <- bb_ud(track, 1, grid, time_step = 300, periods = c(-50, 600, 5000))
  expect_equal(vapply(gauss, `[[`, numeric(1), "share"), c(600, 1200) / 1800, ignore_attr = TRUE,
               tolerance = 1e-14)
  expect_identical(spans[2]$`600 to 1800`$z, spans$`600 to 1800`$z)
  expect_s3_class(spans[2], "bb_ud_periods")
  # a function's empty levels and periods without states are left out
  by_hour <- bb_ud(track, 1, grid, 300,
                   periods = function(t) factor(rep("all", length(t)), c("none", "all")))
  expect_identical(names(by_hour), "all")
  expect_identical(by_hour$all$share, 1)
  # breaks that all miss the track say so rather than give one period silently
  # (seconds from the start given for a track of dates)
  dated <- bb_track(data.frame(time = as.POSIXct("2024-05-01", tz = "UTC") + c(0, 600, 1200, 1800),
                               x = c(0, 50, 100, 150), y = 0), error = 5)
  expect_warning(one <- bb_ud(dated, 1, grid, 300, periods = c(600, 1200)),
                 paste0("no break time of `periods` falls within the track \\(2024-05-01 to ",
                        ".*breaks 1970-01-01 00:10:00"),
                 class = "lormet_warning_periods_outside")
  expect_identical(length(one), 1L)
})

test_that("areas, contours, rasters and overlaps take the periods of one or several animals", {
  herd <- rbind(cbind(id = "a", as.data.frame(bb_simulate(60, interval = 1800, seed = 1))),
                cbind(id = "b", as.data.frame(bb_simulate(60, interval = 1800, seed = 2))))
  tracks <- bb_track(herd, error = "error", id = "id")
  grid <- bb_grid(tracks, 100, buffer = 1000)
  night <- bb_periods("day", longitude = 0)
  uds <- bb_ud(tracks, diffusion = 10, grid = grid, periods = night)
  expect_s3_class(uds, "bb_ud_periods_list")
  expect_s3_class(uds$a, "bb_ud_periods")
  areas <- ud_area(uds, c(0.5, 0.95))
  expect_identical(names(areas), c("id", "period", "level", "area"))
  expect_identical(areas$id, rep(c("a", "b"), each = 4))
  expect_identical(areas$period, rep(rep(c("day", "night"), each = 2), 2))
  expect_identical(areas$area[areas$id == "b" & areas$period == "night"],
                   ud_area(uds$b$night, c(0.5, 0.95))$area)
  expect_identical(names(ud_contour(uds$a, 0.5)), c("period", "level", "piece", "x", "y"))
  expect_identical(ud_overlap(uds$a, method = "VI")["day", "night"],
                   ud_overlap(uds$a$day, uds$a$night, method = "VI"))
  across <- ud_overlap(uds, method = "HR")
  expect_identical(dimnames(across)[[1]], c("a.day", "a.night", "b.day", "b.night"))
  expect_identical(across["b.night", "a.day"], ud_overlap(uds$b$night, uds$a$day, method = "HR"))
  expect_output(print(uds), "bb_ud_periods_list")
  expect_output(print(uds$a), "night")
  grDevices::pdf(NULL)
  expect_invisible(plot(uds$b, levels = 0.95))
  grDevices::dev.off()
  # every animal and period on one page, not a page per animal
  pages <- file.path(withr::local_tempdir(), "page%02d.png")
  grDevices::png(pages)
  expect_invisible(plot(uds, levels = 0.95))
  grDevices::dev.off()
  expect_length(list.files(dirname(pages)), 1)
  skip_if_not_installed("terra")
  expect_identical(names(as_spatraster(uds$a)), c("day", "night"))
  expect_identical(names(as_spatraster(uds)), c("a.day", "a.night", "b.day", "b.night"))
  skip_if_not_installed("sf")
  ranges <- ud_contour(uds, 0.95, as = "sf")
  expect_identical(names(ranges), c("id", "period", "level", "area", "geometry"))
  expect_identical(ranges$period, c("day", "night", "day", "night"))
})
