# Tracks as exports give them: times as text, rows out of order, repeated
# fixes, Movebank's column names, longitude/latitude, HDOP and gaps.

# Ten fixes an hour apart in metres, and the same fixes as text and degrees.
input_fixtures <- function() {
  start <- as.POSIXct("2024-05-01 06:00:00", tz = "UTC")
  metres <- data.frame(time = start + 3600 * (0:9), x = 100 * c(0, 1, 3, 2, 4, 6, 5, 7, 9, 8),
                       y = 50 * c(0, 2, 1, 3, 5, 4, 6, 8, 7, 9), error = 10)
  # a copy of row 3 after it, changed as `...` says
  with_copy <- function(d, ...) {
    copy <- d[3, ]
    copy[names(list(...))] <- list(...)
    rbind(d[1:3, ], copy, d[4:10, ])
  }
  list(
    metres = metres, with_copy = with_copy,
    # 0.01 degrees a fix near Kruger
    degrees = data.frame(time = 3600 * (0:9), lon = 31.5 + 0.01 * (0:9),
                         lat = -24.5 - 0.005 * (0:9))
  )
}

test_that("times, row order and repeated fixes: one table of input forms", {
  f <- input_fixtures()
  m <- f$metres
  ref <- bb_track(m, error = "error")
  text <- function(format, offset = 0) {
    d <- m
    d$time <- format(m$time + offset, format, tz = "UTC")
    d
  }
  secs <- transform(m, time = as.double(time))
  clash <- f$with_copy(m, x = 999)
  exact <- f$with_copy(m)
  cases <- list(
    # input, expected track (or NULL), message or error pattern, error?
    list(text("%Y-%m-%d %H:%M:%S"), ref, NA, FALSE),
    list(text("%Y-%m-%dT%H:%M:%SZ"), ref, NA, FALSE),
    list(text("%Y-%m-%dT%H:%M:%S+02:00", 7200), ref, NA, FALSE),
    list(text("%Y-%m-%dT%H:%M:%S-0130", -5400), ref, NA, FALSE),
    list(text("%Y-%m-%d %H:%M"), ref, NA, FALSE),
    list(m[c(1, 2, 4, 3, 5:10), ], ref, "Sorted the fixes into time order: 2 of 10 moved", FALSE),
    list(m[10:1, ], ref, "10 of 10 moved", FALSE),
    list(exact, ref, "Dropped 1 fix that repeats another exactly", FALSE),
    list(clash, NULL,
         paste0("`time` has two different fixes at one time \\(2024-05-01 08:00:00\\): rows 3 and ",
                "4 of `data`; give `duplicates = \"first\"`"),
         TRUE),
    list(local({
      d <- text("%Y-%m-%d %H:%M:%S")
      d$time[4] <- "2024-02-30 10:00:00"
      d
    }), NULL,
         "`time` must hold ISO 8601 times .*; row 4 is \"2024-02-30 10:00:00\"", TRUE),
    list(local({
      d <- text("%Y-%m-%d %H:%M:%S")
      d$time[7] <- "yesterday"
      d
    }), NULL,
         "row 7 is \"yesterday\"", TRUE),
    list(local({
      d <- text("%Y-%m-%d %H:%M:%S")
      d$time[2] <- NA
      d
    }), NULL,
         "`time` must be finite; row 2 is missing", TRUE),
    list(transform(m, time = TRUE), NULL,
         paste0("`time` must name a column of numeric seconds, POSIXct times or ISO 8601 text; ",
                "column 'time' is logical"),
         TRUE)
  )
  for (case in cases) {
    run <- function() bb_track(case[[1]], error = "error")
    if (case[[4]]) {
      expect_error(run(), case[[3]], class = "lormet_error_argument")
    } else if (is.na(case[[3]])) {
      expect_silent(got <- run())
      expect_identical(got, case[[2]])
    } else {
      expect_message(got <- run(), case[[3]])
      expect_identical(got, case[[2]])
    }
  }
  # seconds give the same fixes, shown as seconds
  expect_identical(as.data.frame(bb_track(secs, error = "error")),
                   transform(as.data.frame(ref), time = as.double(time)))
  # fractions of a second survive the text
  expect_identical(bb_track(data.frame(time = c("2024-01-01 00:00:00.25", "2024-01-01T00:00:01,75"),
                                       x = 0:1, y = 0))$time,
                   as.double(as.POSIXct("2024-01-01", tz = "UTC")) + c(0.25, 1.75))

  expect_message(first <- bb_track(clash, error = "error", duplicates = "first"),
                 "Kept the first .* 1 repeated time")
  expect_identical(first, ref)
  expect_message(mean <- bb_track(clash, error = "error", duplicates = "mean"), "Averaged")
  expect_identical(mean$x[3], (m$x[3] + 999) / 2)
  expect_identical(mean$y[-3], ref$y[-3])
  expect_error(bb_track(m, duplicates = "last"),
               "`duplicates` must be \"refuse\", \"first\" or \"mean\"",
               class = "lormet_error_argument")
})

test_that(paste0("ISO 8601 text: the fast path gives the general path's seconds, and its refusals ",
                 "name the row"), {
  general <- lormet:::iso8601_general
  formats <- c(
    "2024-05-01 14:30:00", "2024-05-01T14:30:00", "2024-05-01T14:30:00Z", "2024-05-01 14:30",
    "2024-05-01T14:30Z",
    "2024-05-01", "2024-05-01T14:30:00.123", "2024-05-01 14:30:59,875", "2024-05-01T14:30:00.",
    "2024-05-01T14:30:00.+02", "2024-05-01T14:30:00.5-0330", "2024-05-01T14:30:00.999999+05:45",
    "2024-05-01T14:30+0200", "2024-05-01T14:30-02", "1970-01-01T00:00:00-00:00",
    # leap days (1900 was not a leap year, 2000 was), before 1970, the ends of four digits
    "2024-02-29 23:59:59.5", "2000-02-29 00:00:00", "1900-02-28 12:00", "1900-03-01 00:00:00",
    "1969-12-31T23:59:59.9", "1601-01-01T00:00:00-12", "0000-01-01 00:00:00",
    "0000-03-01T00:00:00Z",
    "9999-12-31T23:59:59.999+14:00"
  )
  expect_true(all(grepl(lormet:::iso8601_fixed_layout, formats, perl = TRUE)))
  expect_identical(lormet:::iso8601_fixed(formats), general(formats))
  expect_identical(lormet:::parse_iso8601(formats), general(formats))
  # times around every day of a leap year and of a common one, at fractions of a second
  days <- as.POSIXct("1999-12-31 23:59:58.25", tz = "UTC") + 86400 * (0:800) + (0:800) %% 7 * 0.125
  stamps <- format(days, "%Y-%m-%dT%H:%M:%OS3")
  expect_identical(lormet:::iso8601_fixed(stamps), general(stamps))

  # text the fast path leaves (spaces, a date with an offset) and empty rows keep today's reading
  mixed <- c(" 2024-05-01 14:30:00 ", "2024-05-01 14:30:00 +02:00", NA, "", "  ", "2024-05-01Z",
             "2024-05-01 14:30:00.25")
  blank <- is.na(mixed) | !nzchar(trimws(mixed))
  expect_identical(lormet:::parse_iso8601(mixed),
                   ifelse(blank, NA_real_, general(replace(mixed, blank, "2024-05-01"))))
  # out of range in the fixed layout: the fast path vouches for none, the general path
  # refuses the row
  bad <- c("2023-02-29 00:00:00", "1900-02-29 10:00", "2024-13-01", "2024-00-10",
           "2024-04-31 00:00",
           "2024-05-00", "2024-05-01 24:00", "2024-05-01 23:60", "2024-05-01 23:59:60",
           "2024-05-01 23:59:60.5Z")
  expect_true(all(is.na(lormet:::iso8601_fixed(bad))))
  for (b in bad) {
    expect_error(lormet:::parse_iso8601(c(formats[1:3], b, "2024-05-01 7:00"), rows = 11:15),
                 sprintf("row 14 is \"%s\"", b), fixed = TRUE, class = "lormet_error_argument")
  }
})

test_that("rows are sorted within each animal, and a clash names the animal", {
  f <- input_fixtures()
  herd <- rbind(cbind(id = "a", f$metres), cbind(id = "b", f$metres))
  ref <- bb_track(herd, id = "id", error = "error")
  # animals interleaved in time, as many exports are: no fix is out of order
  interleaved <- herd[order(herd$time, herd$id), ]
  expect_silent(tracks <- bb_track(interleaved, id = "id", error = "error"))
  expect_identical(tracks, ref)
  backwards <- herd[c(1:10, 20:11), ]
  expect_message(tracks <- bb_track(backwards, id = "id", error = "error"),
                 "within each animal: 10 of 20 moved")
  expect_identical(tracks, ref)
  clash <- rbind(herd, transform(herd[15, ], x = -1))
  expect_error(suppressMessages(bb_track(clash, id = "id")),
               "animal 'b': `time` has two different fixes .*rows 15 and 21",
               class = "lormet_error_argument")
})

test_that(paste0("failed fixes (no location) are dropped and counted; half a location or no time ",
                 "is refused by its row"), {
  f <- input_fixtures()
  m <- f$metres
  ref <- bb_track(m, error = "error")
  # an export's rows for the fixes a tag attempted: rows 2, 6 and 7 failed,
  # with empty coordinates and error, as a CSV gives them back
  failed <- m[c(1, 1, 2:4, 4, 4, 5:10), ]
  failed[c(2, 6, 7), c("x", "y", "error")] <- NA
  failed$time[c(2, 6, 7)] <- failed$time[c(2, 6, 7)] + 60
  file <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(transform(failed, time = format(time, "%Y-%m-%dT%H:%M:%SZ")), file,
                   row.names = FALSE, na = "")
  exported <- utils::read.csv(file)
  expect_message(got <- bb_track(exported, error = "error"),
                 paste0("^Dropped 3 fixes without a location \\(failed fixes, both coordinates ",
                        "missing\\): rows 2, 6, 7\n$"),
                 class = "lormet_message_failed_fixes")
  expect_identical(got, ref)
  expect_identical(tryCatch(bb_track(exported), lormet_message_failed_fixes = function(m) m$rows),
                   c(2L, 6L, 7L))
  expect_message(bb_track(failed[-(6:7), ], error = "error"),
                 "Dropped 1 fix without a location .*: row 2\n$")
  # several animals: a failed row names no animal either
  herd <- rbind(cbind(id = "a", failed), cbind(id = "b", m))
  herd$id[2] <- NA
  expect_message(tracks <- bb_track(herd, id = "id", error = "error"), "Dropped 3 fixes")
  expect_identical(tracks$a, structure(ref, id = "a"))

  # after the dropped rows, every refusal still names the row of `data`
  broken <- function(column, row, value = NA) {
    d <- failed
    d[row, column] <- value
    d
  }
  cases <- list(
    list(broken("x", 9), "`x` must be finite; row 9 is missing"),
    list(broken("y", 2, 0), "`x` must be finite; row 2 is missing"),
    list(broken("time", 9), "`time` must be finite; row 9 is missing"),
    list(broken("error", 10), "`error` must be finite; row 10 is missing"),
    list(broken("error", 10, -1), "`error` must be non-negative; row 10 is -1"),
    list(broken("time", 11, m$time[7]),
         "`time` has two different fixes at one time .*: rows 10 and 11 of `data`")
  )
  for (case in cases) expect_error(suppressMessages(bb_track(case[[1]], error = "error")),
                                   case[[2]], class = "lormet_error_argument")
  text <- transform(failed, time = format(time, "%Y-%m-%d %H:%M:%S"))
  text$time[12] <- "soon"
  expect_error(suppressMessages(bb_track(text, error = "error")), "row 12 is \"soon\"",
               class = "lormet_error_argument")
  only_failed <- failed
  only_failed[-1, c("x", "y")] <- NA
  expect_error(suppressMessages(bb_track(only_failed)),
               "`data` must have at least two fixes, not 1", class = "lormet_error_argument")
})

test_that(paste0("degrees are refused as map units, projected with a geographic crs, and kept ",
                 "with crs = NA"), {
  skip_if_not_installed("sf")
  f <- input_fixtures()
  d <- f$degrees
  expect_error(bb_track(d, x = "lon", y = "lat"),
               paste0("`data` has coordinates that look like longitude and latitude in ",
                      "degrees.*`crs = 4326`.*`crs = NA`"), class = "lormet_error_argument")
  kept <- bb_track(d, x = "lon", y = "lat", crs = NA)
  expect_identical(kept$x, d$lon)
  expect_null(attr(kept, "crs"))
  expect_message(track <- bb_track(d, x = "lon", y = "lat", crs = 4326),
                 paste("Azimuthal equidistant centred on 24.5225S 31.545E",
                       "\\(\\+proj=aeqd \\+lat_0=-24.5225 \\+lon_0=31.545 .*`project_to`"))
  expect_identical(sf::st_crs(attr(track, "crs"))$units, "m")
  # along the central meridian, distances from the centre are arcs of the
  # WGS 84 meridian
  meridian <- data.frame(time = 3600 * (0:9), lon = 31.5, lat = -24.5 - 0.01 * (0:9))
  along <- suppressMessages(bb_track(meridian, x = "lon", y = "lat", crs = 4326))
  a <- 6378137
  e2 <- (2 - 1 / 298.257223563) / 298.257223563
  arc <- function(from, to) {
    integrate(function(phi) a * (1 - e2) / (1 - e2 * sin(phi)^2)^1.5, from * pi / 180,
              to * pi / 180,
              rel.tol = 1e-12)$value
  }
  expect_equal(along$y, vapply(meridian$lat, function(lat) arc(-24.545, lat), 0), tolerance = 1e-9)
  expect_equal(along$x, rep(0, 10), tolerance = 1e-6)
  points <- sf::st_as_sf(d, coords = c("lon", "lat"), crs = 4326)
  # sf points in longitude/latitude, and another projection on request
  expect_identical(suppressMessages(bb_track(points)), track)
  expect_message(utm <- bb_track(d, x = "lon", y = "lat", crs = "EPSG:4326", project_to = 32736),
                 "to WGS 84 / UTM zone 36S")
  expect_equal(utm$x, sf::st_coordinates(sf::st_transform(points, 32736))[, "X"],
               ignore_attr = TRUE)
  expect_error(bb_track(d, x = "lon", y = "lat", crs = 4326, project_to = 4326),
               "`project_to` must be a projected", class = "lormet_error_argument")
  expect_error(bb_track(d, x = "lon", y = "lat", project_to = 32736), "`project_to` needs `crs`",
               class = "lormet_error_argument")
  expect_error(bb_track(transform(d, lat = lat - 70), x = "lon", y = "lat", crs = 4326),
               paste0("`y` must be latitudes in degrees \\(from -90 to 90\\) for a geographic ",
                      "`crs`; row 1 is -94.5"), class = "lormet_error_argument")
  # map units that only move far between fixes are not taken for degrees
  expect_silent(bb_track(transform(d, lon = 100 * lon), x = "lon", y = "lat"))
})

test_that("animals share one projection centred on all of them, also across the date line", {
  skip_if_not_installed("sf")
  near <- data.frame(time = 3600 * (0:4), lon = 179.99 + 0.004 * (0:4), lat = 10 + 0.01 * (0:4))
  near$lon <- ifelse(near$lon > 180, near$lon - 360, near$lon)
  far <- transform(near, lat = lat + 1)
  herd <- rbind(cbind(id = "west", near), cbind(id = "east", far))
  expect_message(tracks <- bb_track(herd, x = "lon", y = "lat", id = "id", crs = 4326),
                 "lon_0=179.998 ")
  expect_identical(attr(tracks$west, "crs"), attr(tracks$east, "crs"))
  expect_equal(tracks$east$y - tracks$west$y, rep(110.6e3, 5), tolerance = 1e-3)
  expect_lt(max(abs(c(tracks$west$x, tracks$east$x))), 2000)
})

test_that("a Movebank CSV becomes tracks with no column arguments", {
  skip_if_not_installed("sf")
  one <- bb_simulate(40, lonlat = c(-105.5, 44.2), error = 5, hdop = TRUE, seed = 3)
  two <- bb_simulate(40, lonlat = c(-105.4, 44.3), error = 5, hdop = TRUE, seed = 4)
  export <- rbind(cbind(`individual-local-identifier` = "F1", one),
                  cbind(`individual-local-identifier` = "M2", two))
  names(export)[1] <- "individual-local-identifier"
  file <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(export, file, row.names = FALSE)
  dotted <- utils::read.csv(file)
  expect_true(all(c("location.long", "gps.hdop", "individual.local.identifier") %in% names(dotted)))
  explicit <- suppressMessages(bb_track(export, x = "location-long", y = "location-lat",
                                        time = "timestamp",
                                        id = "individual-local-identifier", crs = 4326,
                                        error = "gps:hdop", uere = 5))
  for (data in list(export, dotted)) {
    tracks <- suppressMessages(bb_track(data, error = "hdop", uere = 5))
    expect_equal(tracks, explicit, tolerance = 1e-9)
    expect_identical(tracks$M2$error, 5 * two$`gps:hdop`)
    expect_identical(attr(tracks$F1, "uere"), 5)
  }
  eobs <- dotted
  names(eobs)[names(eobs) == "gps.hdop"] <- "eobs.horizontal.accuracy.estimate"
  expect_identical(suppressMessages(bb_track(eobs, error = "hdop", uere = 5)),
                   suppressMessages(bb_track(dotted, error = "hdop", uere = 5)))
  expect_match(capture_messages(lormet::bb_track(dotted)), "HDOP in column 'gps.hdop', left unused",
               all = FALSE)
  # one animal gives one track
  single <- suppressMessages(bb_track(dotted[dotted$individual.local.identifier == "F1", ]))
  expect_s3_class(single, "bb_track")
  expect_error(bb_track(dotted, error = "hdop"),
               "`uere` is needed to turn HDOP \\(column 'gps.hdop'\\)",
               class = "lormet_error_argument")
  expect_error(bb_track(dotted, error = 5, uere = 5), "`uere` multiplies a column of HDOP",
               class = "lormet_error_argument")
})

test_that("error = \"hdop\" finds the HDOP column whatever its case or spelling", {
  fixes <- data.frame(time = 0:5 * 600, x = c(0, 40, 90, 120, 180, 230),
                      y = c(0, 10, -20, 5, 30, 10),
                      dop = c(1, 1.5, 2, 1.2, 3, 1))
  spellings <- c("HDOP", "hdop", "Hdop", "gps:hdop", "GPS:HDOP", "gps.hdop", "gps_hdop", "GPS_HDOP")
  for (name in spellings) {
    data <- fixes
    names(data)[4] <- name
    track <- bb_track(data, error = "hdop", uere = 3)
    expect_identical(track$error, 3 * fixes$dop, info = name)
    expect_error(bb_track(data, error = "hdop"), "`uere` is needed", info = name,
                 class = "lormet_error_argument")
    expect_message(lormet::bb_track(data), sprintf("HDOP in column '%s', left unused", name),
                   fixed = TRUE, info = name)
  }
  expect_error(bb_track(fixes, error = "hdop", uere = 3),
               paste0("`error` is \"hdop\", but `data` has no HDOP column: looked for 'hdop', ",
                      "'gps:hdop', 'gps.hdop', 'gps_hdop', .* in any case"),
               class = "lormet_error_argument")
  # a column named as given is taken as it is
  expect_identical(bb_track(fixes, error = "dop", uere = 3)$error, 3 * fixes$dop)
})

test_that("bb_uere warns on a tag that moved, and not on still tags", {
  walk <- bb_simulate(200, error = 4, hdop = TRUE, seed = 11)
  expect_warning(fit <- bb_uere(walk), "the calibration fixes drift.*the tag probably moved",
                 class = "lormet_warning_tag_moved")
  expect_true(fit$drift$moved)
  expect_lt(fit$drift$ratio, 0.1)
  expect_output(print(fit), "from 200 fixes that drift: the tag seems to have moved")
  # a slow walk, its steps (1.9 per coordinate) well below the errors (4 x HDOP)
  moving <- bb_simulate(200, diffusion = 0.001, error = 4, hdop = TRUE, seed = 5)
  expect_warning(slow <- bb_uere(moving),
                 class = "lormet_warning_tag_moved")
  # the UERE from successive differences is close to the true one
  expect_equal(slow$drift$uere_steps, 4, tolerance = 0.15)
  # still tags: rarely a warning (0.1 % by design), and the random numbers of the session untouched
  set.seed(7)
  before <- .Random.seed
  moved <- vapply(1:100, function(seed) {
    bb_uere(bb_simulate(60, diffusion = 0, error = 4,
                        hdop = TRUE,
                        seed = seed))$drift$moved
  }, logical(1))
  expect_false(any(moved))
  expect_identical(.Random.seed, before)
})

test_that("bb_uere recovers the UERE of a calibration track within its interval", {
  calibration <- bb_simulate(200, diffusion = 0, error = 4, hdop = TRUE, seed = 11)
  fit <- bb_uere(calibration)
  expect_s3_class(fit, "bb_uere")
  expect_true(fit$conf_int[1] < 4 && 4 < fit$conf_int[2])
  expect_output(print(fit), "UERE [0-9.]+ map units \\(95 % confidence interval .*from 200 fixes")
  # with one HDOP for all fixes it is the pooled standard deviation over HDOP
  flat <- bb_track(data.frame(time = 1:6, x = c(1, 4, 2, 8, 5, 3), y = c(2, 2, 7, 1, 4, 0),
                              hdop = 2),
                   error = "hdop", uere = 1, crs = NA)
  by_hand <- sqrt((sum((flat$x - mean(flat$x))^2) + sum((flat$y - mean(flat$y))^2)) / 10) / 2
  expect_equal(bb_uere(flat)$uere, by_hand, tolerance = 1e-14)
  expect_equal(bb_uere(flat, level = 0.5)$conf_int, by_hand * sqrt(10 / qchisq(c(0.75, 0.25), 10)),
               tolerance = 1e-14)
  # the 95 % intervals of many calibrations hold the true UERE about 95 % of the time
  held <- vapply(1:200, function(seed) {
    ci <- bb_uere(bb_simulate(30, diffusion = 0, error = 6, hdop = TRUE, seed = seed))$conf_int
    ci[1] < 6 && 6 < ci[2]
  }, logical(1))
  expect_gt(mean(held), 0.9)
  expect_lt(mean(held), 0.99)
  # a data frame in degrees with Movebank's HDOP column gives metres
  skip_if_not_installed("sf")
  export <- bb_simulate(200, diffusion = 0, error = 4, hdop = TRUE, seed = 11, lonlat = c(10, 50))
  in_metres <- suppressMessages(bb_uere(export))
  expect_equal(in_metres$uere, fit$uere, tolerance = 1e-3)
  expect_output(print(in_metres), "UERE [0-9.]+ m ")
  expect_error(bb_uere(bb_simulate(20)), "`data` is a track without HDOP",
               class = "lormet_error_argument")
})

test_that("without sf a geographic crs is refused with the install hint", {
  skip_if_not_installed("callr")
  lib <- dirname(find.package("lormet"))
  refused <- callr::r(function(lib) {
    # only the package and R's own library: no sf, no terra
    assign(".lib.loc", c(lib, .Library), envir = environment(.libPaths))
    library(lormet)
    fixes <- data.frame(x = c(31.9, 31.91), y = c(-25, -25), time = c(0, 60))
    c(requireNamespace("sf", quietly = TRUE),
      vapply(list(4326, "EPSG:4326", "+proj=longlat +datum=WGS84"), function(crs) {
        tryCatch({
          bb_track(fixes, crs = crs)
          "accepted"
        }, error = conditionMessage)
      }, ""))
  }, list(lib = lib))
  expect_identical(refused[1], "FALSE")
  expect_match(refused[-1], "needs the sf package; install it with install.packages\\(\"sf\"\\)")
})
