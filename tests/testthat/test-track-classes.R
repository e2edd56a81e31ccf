# Tracks from the classes of other movement packages: each reader gives back
# the fixes, times and coordinate reference system of the object it read.

t0 <- as.POSIXct("2024-05-01", tz = "UTC")

# The fixes of a track as a plain data frame of time (seconds), x and y.
# (the times as seconds: the fixes' values, whatever the class shows them as)
fix_table <- function(track) data.frame(time = track$time, x = track$x, y = track$y)

expect_same_crs <- function(track, crs) {
  expect_true(isTRUE(sf::st_crs(attr(track, "crs")) == sf::st_crs(crs)))
}

test_that("an ltraj gives one track per animal or per burst, with its fixes, times and system", {
  skip_if_not_installed("adehabitatLT")
  skip_if_not_installed("sf")
  # animal a in two bursts, b with a missing relocation (a regular trajectory's NA)
  xy <- data.frame(x = c(0, 100, 250, 300, 410, NA, 500, 520), y = c(0, 50, 80, 20, 60, NA, 10, 30))
  when <- t0 + 3600 * c(0:3, 0:3)
  traj <- suppressWarnings(adehabitatLT::as.ltraj(
    xy, date = when, id = rep(c("a", "b"), each = 4),
    burst = c("a1", "a1", "a2", "a2", "b1", "b1", "b1", "b1"),
    proj4string = sp::CRS("+init=epsg:32736"),
    infolocs = data.frame(hdop = c(1, 2, 1.5, 1, 1, 3, 2, 1))))

  expect_message(tracks <- bb_track(traj, error = "hdop", uere = 3),
                 "Dropped 1 fix without a location")
  expect_s3_class(tracks, "bb_track_list")
  expect_identical(names(tracks), c("a", "b"))
  expect_identical(fix_table(tracks$a),
                   data.frame(time = as.double(when[1:4]), x = xy$x[1:4], y = xy$y[1:4]))
  expect_identical(fix_table(tracks$b),
                   data.frame(time = as.double(when[c(5, 7, 8)]), x = xy$x[c(5, 7, 8)],
                                                   y = xy$y[c(5, 7, 8)]))
  expect_identical(tracks$b$error, 3 * c(1, 2, 1))
  expect_identical(attr(tracks$a, "time_class"), "POSIXct")
  expect_same_crs(tracks$a, 32736)

  bursts <- suppressMessages(bb_track(traj, by = "burst"))
  expect_identical(names(bursts), c("a1", "a2", "b1"))
  expect_identical(fix_table(bursts$a2), fix_table(tracks$a)[3:4, ], ignore_attr = "row.names")

  # one animal gives one track, named; a system may be given when the ltraj has none
  one <- adehabitatLT::as.ltraj(xy[1:4, ], date = when[1:4], id = "cilla")
  track <- bb_track(one, crs = 32736)
  expect_s3_class(track, "bb_track")
  expect_identical(attr(track, "id"), "cilla")
  expect_same_crs(track, 32736)
  expect_identical(fix_table(track), fix_table(tracks$a))
})

test_that("an ltraj without times, a second system or arguments of data frames are refused", {
  skip_if_not_installed("adehabitatLT")
  skip_if_not_installed("sf")
  xy <- data.frame(x = c(0, 100, 250), y = c(0, 50, 80))
  traj <- adehabitatLT::as.ltraj(xy, date = t0 + 3600 * 0:2, id = "a",
                                 proj4string = sp::CRS("+init=epsg:32736"))
  cases <- list(
    list(quote(bb_track(adehabitatLT::as.ltraj(xy, id = "a", typeII = FALSE))),
         "is an ltraj of type I, without times"),
    list(quote(bb_track(traj, crs = 32735)),
         "`crs` is EPSG:32735, but the ltraj is in WGS 84 / UTM zone 36S"),
    list(quote(bb_track(traj, x = "x")), "`x` is not an argument of bb_track\\(\\) for an ltraj"),
    list(quote(bb_track(traj, by = "animal")), "`by` must be \"id\" or \"burst\""),
    list(quote(bb_track(traj, error = "sd")), "`error` names column 'sd', which neither the bursts")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "lormet_error_argument")
  }
  # the ltraj's own system may be given again
  expect_identical(fix_table(bb_track(traj, crs = 32736)), fix_table(bb_track(traj)))
})

# Two animals from ctmm's reader of Movebank's columns, one with HDOP.
telemetry_fixture <- function() {
  skip_if_not_installed("ctmm")
  export <- function(id, lon) {
    data.frame(timestamp = t0 + 3600 * (0:4), "location-long" = lon + 0.001 * (0:4),
               "location-lat" = -24.9 + 0.0005 * c(0, 1, 3, 2, 4),
               "individual-local-identifier" = id,
               "gps:hdop" = c(1, 2, 1.5, 1, 3), check.names = FALSE)
  }
  suppressMessages(ctmm::as.telemetry(rbind(export("cilla", 31.9), export("b", 31.95))))
}

test_that("a telemetry object gives its projected fixes, times, projection and errors", {
  skip_if_not_installed("ctmm")
  skip_if_not_installed("sf")
  tels <- telemetry_fixture()
  tel <- tels$cilla
  projection <- attr(tel, "info")$projection
  expect_message(track <- lormet::bb_track(tel), "HDOP in column 'hdop', left unused")
  expect_identical(fix_table(track),
                   data.frame(time = as.double(tel$timestamp), x = tel$x, y = tel$y))
  expect_identical(attr(track, "id"), "cilla")
  expect_same_crs(track, projection)
  expect_identical(track$error, rep(0, 5))
  # HDOP times this package's UERE, per coordinate
  expect_identical(bb_track(tel, error = "hdop", uere = 4)$error, 4 * tel$HDOP)
  # calibrated: the error is the square root of ctmm's variance per coordinate
  ctmm::uere(tel) <- 10
  expect_equal(bb_track(tel)$error, 10 * tel$HDOP / sqrt(2), tolerance = 1e-15)
  expect_identical(bb_track(tel, error = 2)$error, rep(2, 5))

  # a list of them: one track per animal, in the list's order, in the shared projection
  tracks <- suppressMessages(bb_track(tels))
  expect_s3_class(tracks, "bb_track_list")
  expect_identical(names(tracks), names(tels))
  expect_identical(fix_table(tracks$b),
                   data.frame(time = as.double(tels$b$timestamp), x = tels$b$x, y = tels$b$y))
  expect_same_crs(tracks$b, projection)
  # without x and y, longitude and latitude are projected
  lonlat <- tel
  lonlat$x <- NULL
  lonlat$y <- NULL
  expect_message(geo <- bb_track(lonlat, error = 0), "Projected longitude/latitude")
  expect_equal(fix_table(geo)$time, as.double(tel$timestamp))
})

test_that("telemetry error ellipses become circles of their mean variance, with a message", {
  skip_if_not_installed("ctmm")
  tel <- telemetry_fixture()$b
  tel$COV.x.x <- c(4, 9, 1, 1, 16)
  tel$COV.y.y <- c(4, 1, 9, 1, 4)
  tel$COV.x.y <- c(0, 0, 1, 0, 0)
  expect_message(track <- bb_track(tel), "taken as circles",
                 class = "lormet_message_error_ellipses")
  expect_identical(track$error, sqrt((tel$COV.x.x + tel$COV.y.y) / 2))
  # circles need no message
  tel$COV.y.y <- tel$COV.x.x
  tel$COV.x.y <- 0
  expect_no_message(bb_track(tel), class = "lormet_message_error_ellipses")
})

test_that(paste0("telemetry lists in different projections need `project_to`, and names must be ",
                 "distinct"), {
  skip_if_not_installed("ctmm")
  skip_if_not_installed("sf")
  tels <- telemetry_fixture()
  apart <- tels
  attr(apart$b, "info")$projection <- "EPSG:32736"
  expect_error(suppressMessages(bb_track(apart)),
               "holds animals in different projections \\('b' and 'cilla'\\)",
               class = "lormet_error_argument")
  moved <- suppressMessages(bb_track(apart, project_to = 32736))
  expect_same_crs(moved$cilla, 32736)
  expect_identical(moved$b$x, tels$b$x)
  twice <- unname(tels)
  attr(twice[[1]], "info")$identity <- "cilla"
  expect_error(bb_track(twice), "telemetry 2 repeats the name 'cilla' of telemetry 1",
               class = "lormet_error_argument")
  mixed <- tels
  ctmm::uere(mixed$cilla) <- 10
  expect_error(bb_track(mixed),
               "mixes telemetry with and without location errors: 'cilla' has them .*, 'b' not",
               class = "lormet_error_argument")
  expect_identical(suppressMessages(bb_track(mixed, error = 3))$cilla$error, rep(3, 5))
  expect_error(bb_track(tels, time = "t"),
               "`time` is not an argument of bb_track\\(\\) for a list of telemetry",
               class = "lormet_error_argument")
})

test_that("an amt track gives its fixes, times, animals and system", {
  # amt loads lubridate, which asks the system for its time zone and warns
  # where it cannot (no timedatectl in containers)
  suppressWarnings(skip_if_not_installed("amt"))
  skip_if_not_installed("sf")
  fixes <- data.frame(x = c(0, 100, 250, 10, 40, 90), y = c(0, 50, 80, 5, 15, 20),
                      t = t0 + 3600 * c(0:2, 0:2), animal = rep(c("a", "b"), each = 3),
                      sd = c(1, 2, 3, 4, 5, 6))
  steps <- amt::make_track(fixes, x, y, t, id = animal, sd = sd, crs = 32736)
  tracks <- bb_track(steps, error = "sd")
  expect_identical(names(tracks), c("a", "b"))
  expect_identical(fix_table(tracks$b),
                   data.frame(time = as.double(fixes$t[4:6]), x = fixes$x[4:6], y = fixes$y[4:6]))
  expect_identical(tracks$b$error, c(4, 5, 6))
  expect_same_crs(tracks$a, 32736)

  alone <- amt::make_track(fixes[1:3, ], x, y, t)
  expect_error(bb_track(alone, error = "sd"),
               "`error` names column 'sd', which the track_xyt does not have",
               class = "lormet_error_argument")
  track <- bb_track(alone, crs = 32736)
  expect_s3_class(track, "bb_track")
  expect_null(attr(track, "id"))
  expect_identical(fix_table(track), fix_table(tracks$a))
  expect_null(attr(bb_track(alone), "crs"))
  expect_error(bb_track(steps, crs = 4326),
               "`crs` is EPSG:4326, but the track_xyt is in WGS 84 / UTM zone 36S",
               class = "lormet_error_argument")
  expect_error(bb_track(amt::make_track(fixes, x, y)), "is a track_xy, without times",
               class = "lormet_error_argument")
  # the data-frame path's speed bound drops a fix far off the track
  jumpy <- fixes[c(1:3, 1:3), ]
  jumpy$t <- t0 + 3600 * (0:5)
  jumpy$x[4] <- 90000
  expect_message(dropped <- bb_track(amt::make_track(jumpy, x, y, t, crs = 32736), max_speed = 1),
                 class = "lormet_message_speed_outliers")
  expect_identical(nrow(dropped), 5L)
})
