# bb_track's own settings and print: the longest gap kept on each track,
# and the location error said once and printed.

test_that("max_gap is kept on each track and print shows the longest intervals", {
  times <- c(0, 3600, 7200, 7200 + 5 * 86400, 7200 + 5 * 86400 + 600, 7200 + 9 * 86400)
  fixes <- data.frame(time = as.POSIXct("2024-05-01", tz = "UTC") + times,
                      x = 100 * seq_along(times), y = 0)
  track <- bb_track(fixes, max_gap = as.difftime(2, units = "days"))
  expect_identical(attr(track, "max_gap"), 2 * 86400)
  expect_identical(attr(track[1:4, ], "max_gap"), 2 * 86400)
  expect_output(print(track), paste("intervals: longest 5 days from 2024-05-01 02:00:00;",
                                    "3.993 days from 2024-05-06 02:10:00;",
                                    "1 hour from 2024-05-01 00:00:00"))
  expect_output(print(track), "max_gap: 2 days \\(2 intervals longer\\)")
  expect_output(print(bb_simulate(5)), "intervals: every interval 1 hour")
  expect_output(print(bb_track(transform(fixes, time = times))),
                "5 days from 7200 s; 3.993 days from 439800 s; 1 hour from 0 s")
  herd <- bb_track(rbind(cbind(id = "a", fixes), cbind(id = "b", fixes)), id = "id", max_gap = 3600)
  expect_identical(lapply(herd["b"], attr, "max_gap"), list(b = 3600))
  expect_error(bb_track(fixes, max_gap = 0), "`max_gap` must be positive",
               class = "lormet_error_argument")
  expect_error(bb_track(fixes, max_gap = "2 lunar months"),
               "`max_gap` must be seconds, a difftime, or a number and a unit",
               class = "lormet_error_argument")
})

test_that("a track without location error says so once per call, and prints its error", {
  fixes <- as.data.frame(bb_simulate(20, seed = 3))[, c("time", "x", "y")]
  herd <- rbind(cbind(id = "a", fixes), cbind(id = "b", fixes))
  for (data in list(fixes, herd)) {
    said <- list()
    withCallingHandlers(lormet::bb_track(data, id = if ("id" %in% names(data)) "id"),
                        lormet_message_no_error = function(m) {
                          said[[length(said) + 1L]] <<- m
                          invokeRestart("muffleMessage")
                        })
    expect_length(said, 1)
    expect_match(conditionMessage(said[[1]]),
                 paste0("No location error given: every fix is taken as exact \\(error 0\\)",
                        ".*a number.*a column.*HDOP x UERE"))
  }
  # an error given, as a number or a column: nothing said
  expect_no_message(lormet::bb_track(fixes, error = 0))
  expect_no_message(lormet::bb_track(cbind(fixes, e = 5), error = "e"))
  exact <- bb_track(fixes)
  expect_output(print(exact), "location error: none \\(0: fixes taken as exact\\)")
  expect_output(print(bb_track(fixes, error = 15, units = "m")), "location error: 15 m")
  expect_output(print(bb_track(cbind(fixes, e = c(5, 8, 30, rep(8, 17))), error = "e")),
                "location error: 5 to 30 map units \\(median 8\\)")
})

test_that("check_track() finds the first non-finite value of any column, integers too", {
  track <- bb_simulate(20)
  expect_identical(lormet:::check_track(track), track)
  # a sum that overflows is no fault
  big <- track
  big$x <- rep(1e308, 20)
  expect_silent(lormet:::check_track(big))
  whole <- track
  whole$time <- as.integer(whole$time) + .Machine$integer.max %/% 2L
  expect_silent(lormet:::check_track(whole))
  for (bad in list(NA, NaN, Inf, -Inf)) {
    broken <- track
    broken$y[c(7, 12)] <- bad
    expect_error(lormet:::check_track(broken), "row 7 is", class = "lormet_error_argument")
  }
  broken <- whole
  broken$time[5] <- NA
  expect_error(lormet:::check_track(broken), "track\\$time.*row 5", class = "lormet_error_argument")
  negative <- track
  negative$error[3] <- -1
  expect_error(lormet:::check_track(negative), "row 3", class = "lormet_error_argument")
  repeated <- track
  repeated$time[9] <- repeated$time[8]
  expect_error(lormet:::check_track(repeated), "row 9 repeats row 8",
               class = "lormet_error_argument")
})
