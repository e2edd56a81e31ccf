# Data quality: Movebank's outlier marks, implausible fixes by their speeds
# (bb_outliers(), bb_track(max_speed =)) and location errors far beyond the
# track's steps.

# A track of 200 hourly fixes with three fixes moved 5 km off it.
with_spikes <- function(seed = 3, rows = c(40, 90, 150), by = 5000) {
  track <- bb_simulate(200, seed = seed)
  track$x[rows] <- track$x[rows] + by
  track
}

test_that(paste0("Movebank's outlier marks are left out with a message counting them, and kept on ",
                 "request"), {
  fixes <- as.data.frame(bb_simulate(30, seed = 2))
  cases <- list(
    list(column = "visible", values = replace(rep(TRUE, 30), c(4, 9), FALSE), dropped = c(4, 9)),
    list(column = "visible", values = replace(rep("true", 30), 4, "false"), dropped = 4),
    list(column = "Visible", values = replace(rep(TRUE, 30), 11, FALSE), dropped = 11),
    list(column = "VISIBLE", values = replace(rep("TRUE", 30), 13, "FALSE"), dropped = 13),
    list(column = "Manually-Marked-Outlier", values = replace(rep("", 30), 14, "true"),
         dropped = 14),
    list(column = "manually-marked-outlier", values = replace(rep("", 30), c(3, 5, 7), "true"),
         dropped = c(3, 5, 7)),
    list(column = "manually.marked.outlier", values = replace(rep(NA, 30), 6, TRUE), dropped = 6),
    list(column = "algorithm-marked-outlier", values = replace(rep("false", 30), 12, "TRUE"),
         dropped = 12),
    list(column = "algorithm.marked.outlier", values = replace(rep(0, 30), 12, 1), dropped = 12),
    list(column = "import-marked-outlier", values = factor(replace(rep("", 30), 2, "true")),
         dropped = 2),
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
    expect_identical(got$rows, if (length(case$dropped)) as.integer(case$dropped),
                     info = case$column)
    expect_identical(bb_track(data, error = "error", outliers = "keep")$time, fixes$time,
                     info = case$column)
  }
  # several marks on one fix count it once; the message names each mark
  data <- fixes
  data$visible <- replace(rep(TRUE, 30), 5, FALSE)
  data$`manually-marked-outlier` <- replace(rep("", 30), c(5, 8), "true")
  expect_message(
    track <- bb_track(data),
    "Left out 2 fixes .*visible false: 1, manually-marked-outlier true: 2\\): rows 5, 8"
  )
  expect_identical(nrow(track), 28L)
  data$visible <- replace(rep("yes", 30), 3, "perhaps")
  expect_error(bb_track(data), "column 'visible' must hold true or false; row 3 is \"perhaps\"",
               class = "lormet_error_argument")
  expect_identical(nrow(bb_track(data, outliers = "keep")), 30L)
})

test_that(paste0("bb_outliers flags the fixes both of whose speeds break the bound, and nothing ",
                 "on clean tracks"), {
  track <- with_spikes()
  screened <- bb_outliers(track)
  expect_s3_class(screened, "bb_outliers")
  expect_identical(names(screened),
                   c("animal", "time", "x", "y", "speed_in", "speed_out", "median_distance",
                                      "error", "outlier"))
  expect_identical(which(screened$outlier), c(40L, 90L, 150L))
  expect_identical(bb_outliers(track, max_speed = "auto"), screened)
  step <- sqrt(diff(track$x)^2 + diff(track$y)^2) / diff(track$time)
  expect_equal(screened$speed_in, c(NA, step))
  expect_equal(screened$speed_out, c(step, NA))
  expect_gt(min(screened$median_distance[c(40, 90, 150)]), 4000)
  expect_equal(unname(attr(screened, "max_speed")), exp(median(log(step)) + 3 * mad(log(step))),
               tolerance = 0.05)
  # clean simulated tracks of several kinds: no fix flagged
  for (args in list(list(), list(error = 200), list(interval = 300), list(diffusion = 0.01))) {
    for (seed in 1:10) {
      clean <- do.call(bb_simulate, c(list(n = 200, seed = seed), args))
      expect_false(any(bb_outliers(clean)$outlier), info = paste(deparse(args), seed))
    }
  }
  # a burst of fixes a minute apart: fast as seen, but within their location errors
  base <- as.data.frame(bb_simulate(100, seed = 1))
  burst <- withr::with_seed(8, data.frame(time = base$time[50] + 60 * 1:6,
                                          x = base$x[50] + rnorm(6, sd = 20),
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
  expect_output(print(screened),
                "3 of 200 fixes flagged; bound on the speeds in and out: [0-9.]+ map units/s")
})

test_that(paste0("a fix far from its running median beside a long interval is flagged; real ",
                 "tracks keep theirs"), {
  # a slow animal (steps of about 40 m an hour) with 67 h without fixes
  # before its 50th fix, which lies 1.9 km off: its speed in is slow
  track <- bb_simulate(100, diffusion = 0.1, error = 10, seed = 6)
  track$time[50:100] <- track$time[50:100] + 66 * 3600
  moved <- track
  track$x[50] <- track$x[50] + 1900
  screened <- bb_outliers(track)
  expect_lt(screened$speed_in[50], attr(screened, "max_speed"))
  expect_identical(which(screened$outlier), 50L)
  expect_gt(screened$median_distance[50], 1800)
  dropped <- suppressMessages(bb_track(as.data.frame(track), error = "error", max_speed = "auto"))
  expect_identical(nrow(dropped), 99L)
  # two fixes moved together: the speed between them is plausible, their
  # distance from the running median is not
  pair <- with_spikes(rows = c(90, 91))
  expect_identical(which(bb_outliers(pair)$outlier), c(90L, 91L))
  # after the same interval, a fix where the track then goes on is kept
  moved$x[50:100] <- moved$x[50:100] + 1900
  expect_false(any(bb_outliers(moved)$outlier))
  # the six buffalo as they are: no fix flagged (fixes moved off them:
  # bench/outliers.R)
  fixes <- read.csv(shared_data("buffalo.csv"))
  herd <- bb_track(fixes[, c("id", "t", "x", "y")], time = "t", id = "id", error = 20)
  expect_identical(sum(bb_outliers(herd)$outlier), 0L)
})

test_that("a collar at rest keeps a finite bound, and a spike in it is flagged", {
  rest <- data.frame(time = 3600 * 0:19, x = 1000, y = 2000)
  spiked <- function(rest, moved = integer()) {
    for (k in seq_along(moved)) rest$x[moved[k]:20] <- rest$x[moved[k]:20] + c(0.4, -0.3, 0.2)[k]
    rest$x[10] <- rest$x[10] + 1e6
    rest
  }
  # no other movement, or up to three small shifts of the collar
  for (moved in list(integer(), 4L, c(4L, 15L), c(4L, 15L, 17L))) {
    for (error in c(0, 20)) {
      # (the errors are large against the shifts: warned of, not the point here)
      track <- withCallingHandlers(
        suppressMessages(bb_track(spiked(rest, moved), error = error)),
        lormet_warning_large_errors = function(w) invokeRestart("muffleWarning")
      )
      screened <- bb_outliers(track)
      expect_true(is.finite(attr(screened, "max_speed")), info = paste(length(moved), error))
      expect_lt(attr(screened, "max_speed"), 1, label = paste(length(moved), error))
      expect_identical(which(screened$outlier), 10L, info = paste(length(moved), error))
    }
  }
  # a collar that never moved: nothing to flag
  still <- bb_outliers(suppressMessages(bb_track(rest, error = 5)))
  expect_false(any(still$outlier))
  expect_true(is.finite(attr(still, "max_speed")))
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
  expect_match(conditionMessage(got),
               "Dropped 3 fixes .*row 40 \\(140400\\), row 90 \\(320400\\), row 150")
  expect_identical(nrow(track), 197L)
  expect_false(any(bb_outliers(track)$outlier))
  expect_identical(nrow(suppressMessages(bb_track(fixes, error = "error", max_speed = 1))), 197L)
  expect_identical(nrow(suppressMessages(bb_track(fixes, error = "error", max_speed = 100))), 200L)
  expect_identical(nrow(suppressMessages(bb_track(fixes, error = "error"))), 200L)
  # three fixes with an HDOP in the thousands: a warning counting them
  fixes$error[c(7, 70, 170)] <- c(4000, 11000, 9000)
  expect_warning(suppressMessages(bb_track(fixes, error = "error")),
                 paste0("3 fixes have a location error above 10 times the track's median step ",
                        "\\(up to 11000 map units\\): rows 7, 70, 170"),
                 class = "lormet_warning_large_errors")
  expect_output(print(bb_outliers(suppressWarnings(suppressMessages(bb_track(fixes,
                                                                             error = "error"))))),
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

test_that("HDOP values above 50 are warned of, naming the column and the rows", {
  fixes <- as.data.frame(bb_simulate(60, seed = 5))
  fixes$GPS_HDOP <- 1.5
  fixes$GPS_HDOP[c(21:23, 40)] <- c(142, 3732, 60, 51)
  got <- NULL
  track <- withCallingHandlers(bb_track(fixes, error = "hdop", uere = 4),
                               lormet_warning_large_errors = function(w) {
                                 invokeRestart("muffleWarning")
                               },
                               lormet_warning_implausible_hdop = function(w) {
                                 got <<- w
                                 invokeRestart("muffleWarning")
                               })
  expect_identical(got$rows, c(21L, 22L, 23L, 40L))
  expect_identical(got$column, "GPS_HDOP")
  expect_match(conditionMessage(got),
               paste0("column 'GPS_HDOP' holds 4 values above 50 \\(up to 3732\\).*rows 21, 22, ",
                      "23, 40 of `data`.*up to 14930 map units"))
  expect_identical(track$error[22], 4 * 3732)
  # values up to 50 pass, and an accuracy estimate in metres is no HDOP
  fixes$GPS_HDOP <- pmin(fixes$GPS_HDOP, 50)
  expect_no_warning(bb_track(fixes, error = "GPS_HDOP", uere = 4))
  names(fixes)[names(fixes) == "GPS_HDOP"] <- "eobs:horizontal-accuracy-estimate"
  fixes[[ncol(fixes)]][5] <- 80
  expect_no_warning(bb_track(fixes, error = "hdop", uere = 1))
})

test_that(paste0("three injected outliers inflate the diffusion and the area; dropping them gives ",
                 "them back"), {
  area <- function(track) {
    suppressWarnings(ud_area(bb_ud(track, bb_diffusion(track)), 0.95)$area)
  }
  clean <- area(bb_simulate(200, seed = 3))
  dropped <- suppressMessages(bb_track(as.data.frame(with_spikes()), error = "error",
                                       max_speed = "auto"))
  # A spike of 5 km makes the diffusion twelve times the clean one and the
  # 95 % area about twice as large (the exact likelihood spreads each spike
  # over its two intervals; the leave-one-out records, where it is left out,
  # give it to one bridge and double the diffusion again).
  expect_gt(area(with_spikes()), 1.5 * clean)
  expect_lt(abs(area(dropped) / clean - 1), 0.05)
})
