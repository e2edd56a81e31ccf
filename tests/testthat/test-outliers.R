# Data quality: Movebank's outlier marks, implausible fixes by their speeds
# (bb_outliers(), bb_track(max_speed =)) and location errors far beyond the
# track's steps.

# A track of 200 hourly fixes with three fixes moved 5 km off it.
with_spikes <- function(seed = 3, rows = c(40, 90, 150), by = 5000) {
  track <- bb_simulate(200, seed = seed)
  track$x[rows] <- track$x[rows] + by
  track
}

test_that("Movebank's outlier marks are left out with a message counting them, and kept on request", {
  fixes <- as.data.frame(bb_simulate(30, seed = 2))
  cases <- list(
    list(column = "visible", values = replace(rep(TRUE, 30), c(4, 9), FALSE), dropped = c(4, 9)),
    list(column = "visible", values = replace(rep("true", 30), 4, "false"), dropped = 4),
    list(column = "manually-marked-outlier", values = replace(rep("", 30), c(3, 5, 7), "true"), dropped = c(3, 5, 7)),
    list(column = "manually.marked.outlier", values = replace(rep(NA, 30), 6, TRUE), dropped = 6),
    list(column = "algorithm-marked-outlier", values = replace(rep("false", 30), 12, "TRUE"), dropped = 12),
    list(column = "algorithm.marked.outlier", values = replace(rep(0, 30), 12, 1), dropped = 12),
    list(column = "import-marked-outlier", values = factor(replace(rep("", 30), 2, "true")), dropped = 2),
    list(column = "import.marked.outlier", values = rep(FALSE, 30), dropped = integer())
  )
  for (case in cases) {
    data <- fixes
    data[[case$column]] <- case$values
    got <- NULL
    track <- withCallingHandlers(bb_track(data, error = "error"),
                                 lormet_message_marked_outliers = function(m) {
                                   got <<- m
                                   invokeRestart("muffleMessage")
                                 })
    expect_identical(track$time, fixes$time[setdiff(1:30, case$dropped)], info = case$column)
    expect_identical(got$rows, if (length(case$dropped)) as.integer(case$dropped), info = case$column)
    expect_identical(bb_track(data, error = "error", outliers = "keep")$time, fixes$time, info = case$column)
  }
  # several marks on one fix count it once; the message names each mark
  data <- fixes
  data$visible <- replace(rep(TRUE, 30), 5, FALSE)
  data$`manually-marked-outlier` <- replace(rep("", 30), c(5, 8), "true")
  expect_message(track <- bb_track(data), "Left out 2 fixes .*visible false: 1, manually-marked-outlier true: 2\\): rows 5, 8")
  expect_identical(nrow(track), 28L)
  data$visible <- replace(rep("yes", 30), 3, "perhaps")
  expect_error(bb_track(data), "column 'visible' must hold true or false; row 3 is \"perhaps\"")
  expect_identical(nrow(bb_track(data, outliers = "keep")), 30L)
})

test_that("bb_outliers flags the fixes both of whose speeds break the bound, and nothing on clean tracks", {
  track <- with_spikes()
  screened <- bb_outliers(track)
  expect_s3_class(screened, "bb_outliers")
  expect_identical(names(screened), c("animal", "time", "x", "y", "speed_in", "speed_out", "median_distance",
                                      "error", "outlier"))
  expect_identical(which(screened$outlier), c(40L, 90L, 150L))
  expect_identical(bb_outliers(track, max_speed = "auto"), screened)
  step <- sqrt(diff(track$x)^2 + diff(track$y)^2) / diff(track$time)
  expect_equal(screened$speed_in, c(NA, step))
  expect_equal(screened$speed_out, c(step, NA))
  expect_gt(min(screened$median_distance[c(40, 90, 150)]), 4000)
  expect_equal(unname(attr(screened, "max_speed")), exp(median(log(step)) + 3 * mad(log(step))), tolerance = 0.05)
  # clean simulated tracks of several kinds: no fix flagged
  for (args in list(list(), list(error = 200), list(interval = 300), list(diffusion = 0.01))) {
    for (seed in 1:10) {
      clean <- do.call(bb_simulate, c(list(n = 200, seed = seed), args))
      expect_false(any(bb_outliers(clean)$outlier), info = paste(deparse(args), seed))
    }
  }
  # a burst of fixes a minute apart: fast as seen, but within their location errors
  base <- as.data.frame(bb_simulate(100, seed = 1))
  burst <- withr::with_seed(8, data.frame(time = base$time[50] + 60 * 1:6, x = base$x[50] + rnorm(6, sd = 20),
                                          y = base$y[50] + rnorm(6, sd = 20), error = 20))
  bursty <- suppressMessages(bb_track(rbind(base, burst), error = "error"))
  expect_false(any(bb_outliers(bursty)$outlier))
  bursty$error <- 0
  expect_true(any(bb_outliers(bursty)$outlier))
  # ends: the first and last fixes have one speed each
  ends <- with_spikes(rows = c(1, 200))
  expect_identical(which(bb_outliers(ends)$outlier), c(1L, 200L))
  # fast straight travel is not a detour: the track's own bound keeps it,
  # a physical bound does not
  travel <- bb_simulate(200, seed = 4)
  travel$x[101:110] <- travel$x[101:110] + cumsum(rep(2000, 10))
  travel$x[111:200] <- travel$x[111:200] + 20000
  expect_false(any(bb_outliers(travel)$outlier))
  expect_identical(which(bb_outliers(travel, max_speed = 0.4)$outlier), 101:109)
  expect_output(print(screened), "3 of 200 fixes flagged; bound on the speeds in and out: [0-9.]+ map units/s")
})

test_that("bb_outliers takes a list of tracks and plots the flagged fixes", {
  herd <- rbind(cbind(id = "a", as.data.frame(with_spikes(seed = 1))),
                cbind(id = "b", as.data.frame(bb_simulate(200, seed = 2))))
  tracks <- bb_track(herd, error = "error", id = "id", units = "m")
  screened <- bb_outliers(tracks)
  expect_identical(unique(screened$animal), c("a", "b"))
  expect_identical(screened$time[screened$outlier], tracks$a$time[c(40, 90, 150)])
  expect_named(attr(screened, "max_speed"), c("a", "b"))
  expect_output(print(screened), "m/s over the animals")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(screened))
})

test_that("bb_track(max_speed =) drops the flagged fixes, naming them; large errors warn", {
  fixes <- as.data.frame(with_spikes())
  fixes <- fixes[c(2:1, 3:200), ]                       # rows of `data` differ from the track's
  got <- NULL
  track <- withCallingHandlers(bb_track(fixes, error = "error", max_speed = "auto"),
                               lormet_message_speed_outliers = function(m) {
                                 got <<- m
                                 invokeRestart("muffleMessage")
                               }, message = function(m) invokeRestart("muffleMessage"))
  expect_identical(got$rows, c(40L, 90L, 150L))
  expect_match(conditionMessage(got), "Dropped 3 fixes .*row 40 \\(140400\\), row 90 \\(320400\\), row 150")
  expect_identical(nrow(track), 197L)
  expect_false(any(bb_outliers(track)$outlier))
  expect_identical(nrow(suppressMessages(bb_track(fixes, error = "error", max_speed = 1))), 197L)
  expect_identical(nrow(suppressMessages(bb_track(fixes, error = "error", max_speed = 100))), 200L)
  expect_identical(nrow(suppressMessages(bb_track(fixes, error = "error"))), 200L)
  # three fixes with an HDOP in the thousands: a warning counting them
  fixes$error[c(7, 70, 170)] <- c(4000, 11000, 9000)
  expect_warning(suppressMessages(bb_track(fixes, error = "error")),
                 "3 fixes have a location error above 10 times the track's median step \\(up to 11000 map units\\): rows 7, 70, 170",
                 class = "lormet_warning_large_errors")
  expect_output(print(bb_outliers(suppressWarnings(suppressMessages(bb_track(fixes, error = "error"))))),
                "3 fixes have a location error above 10 times the track's median step")
  # an animal resting with its collar repeating the position (most steps 0):
  # the scale is the steps that move, not a median of 0 that calls every
  # fix's 20 m large
  resting <- as.data.frame(bb_simulate(60, seed = 4))
  resting[2:40, c("x", "y")] <- resting[rep(1, 39), c("x", "y")]
  expect_no_warning(bb_track(resting, error = "error"))
  resting$error[50] <- 1e5
  expect_warning(bb_track(resting, error = "error"), "^1 fix has .*: row 50 of",
                 class = "lormet_warning_large_errors")
})

test_that("three injected outliers inflate the diffusion and the area; dropping them gives them back", {
  area <- function(track) {
    suppressWarnings(ud_area(bb_ud(track, bb_diffusion(track)), 0.95)$area)
  }
  clean <- area(bb_simulate(200, seed = 3))
  dropped <- suppressMessages(bb_track(as.data.frame(with_spikes()), error = "error", max_speed = "auto"))
  # A spike of 5 km makes the diffusion twelve times the clean one and the
  # 95 % area about twice as large (the exact likelihood spreads each spike
  # over its two intervals; the leave-one-out records, where it is left out,
  # give it to one bridge and double the diffusion again).
  expect_gt(area(with_spikes()), 1.5 * clean)
  expect_lt(abs(area(dropped) / clean - 1), 0.05)
})
