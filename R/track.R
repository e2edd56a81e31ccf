#' A validated animal track
#'
#' Builds a track from a data frame of fixes: one row per fix with a time, a
#' location and, optionally, a location error. The track is the input of
#' every other function of the package. Exports come in as they are: a
#' Movebank CSV read with [utils::read.csv()] needs no column arguments,
#' longitude/latitude are projected to metres, text times are parsed, rows
#' of failed fixes are dropped, rows are put in time order and repeated fixes
#' settled, each with a message.
#'
#' @param data A data frame with one row per fix, or a track held in a class
#'   of adehabitatLT, ctmm or amt (see [bb_track_classes]).
#' @param x,y Names of the columns holding the coordinates, in map units (for
#'   example metres) or, with a geographic `crs`, longitude and latitude in
#'   degrees. When `data` has no column `x` (`y`), Movebank's
#'   `location-long` (`location-lat`) or its dotted form `location.long`
#'   (`location.lat`) is used, with `crs` then WGS 84 longitude/latitude.
#'   A row with both coordinates missing (`NA`, or empty text) is a failed
#'   fix, as exports list the fixes a tag attempted: it is dropped, with a
#'   message counting such rows and naming the first five (of class
#'   `lormet_message_failed_fixes`, all of them in its field `rows`, for
#'   [withCallingHandlers()] or [tryCatch()] to take up). A row with one
#'   coordinate missing, or with a location but no time, is refused, naming
#'   the row.
#' @param time Name of the column holding the fix times: numeric seconds,
#'   `POSIXct`, or ISO 8601 text such as `"2024-05-01 14:30:00"` or
#'   `"2024-05-01T14:30:00+02:00"` (UTC unless the text has an offset such as
#'   `+02:00` or `Z`). Without a column `time`, Movebank's `timestamp` is
#'   used. Rows out of time order are sorted (within each animal).
#' @param error The location error as a standard deviation per coordinate in
#'   map units: the name of a column, or one non-negative number used for
#'   every fix, below 1e154 so that its square, a variance, is finite. `NULL`
#'   means no error (0): fixes taken as exact, which inflates the diffusion
#'   where the error is not small against the steps, said once per call by
#'   a message of class `lormet_message_no_error`. `"hdop"` with `uere` takes
#'   it from HDOP: see Details. `print()` shows the track's error.
#' @param id `NULL` for one animal, or the name of a column identifying the
#'   animal of each fix: the result is then a list of tracks, one per animal.
#'   Movebank's `individual-local-identifier` (or
#'   `individual.local.identifier`) is used when it names more than one
#'   animal.
#' @param crs The coordinate reference system of `x` and `y`: an EPSG code
#'   or a WKT or PROJ string. A projected system is kept with the track and
#'   handed on to grids, results, rasters ([as_spatraster()]) and polygons
#'   ([ud_contour()]). A geographic one (EPSG 4326 or any other
#'   longitude/latitude system) has the fixes projected: see Details. `NA`
#'   says the coordinates are map units of no stated system even when they
#'   look like degrees. For an sf data frame the default is the system of its
#'   points, and another is refused: it would relabel the coordinates, not
#'   transform them.
#' @param project_to `NULL` for the local projection of Details, or the
#'   projected system (for example a UTM zone) to project the fixes to.
#' @param duplicates What to do with two different fixes of one animal at one
#'   time: `"refuse"` stops, naming both rows; `"first"` keeps the first in
#'   the order of `data`; `"mean"` keeps their mean location and mean error.
#'   Fixes that repeat another exactly are always dropped.
#' @param uere With `error` naming a column of HDOP (`"hdop"`), the user
#'   equivalent range error of the tags in map units: see Details and
#'   [bb_uere()].
#' @param max_gap `NULL`, or the longest interval between fixes, in seconds,
#'   as a `difftime` or as text such as `"1 day"` (a number and a unit: s, min,
#'   h, day or week), over which a bridge is to be drawn, kept on each
#'   track (attribute `"max_gap"`). Every verb that builds bridges reads it
#'   (its own `max_gap` argument overrides it): longer intervals are gaps,
#'   with no bridge and no tracked time. `Inf` bridges every interval.
#' @param outliers What to do with the fixes that Movebank marks as
#'   outliers: rows whose `visible` is false, or whose
#'   `manually-marked-outlier`, `algorithm-marked-outlier` or
#'   `import-marked-outlier` is true (or the dotted forms of these names that
#'   [utils::read.csv()] makes), in any case (`Visible`, `VISIBLE`). `"drop"`
#'   leaves them out, with a message
#'   counting them by mark (class `lormet_message_marked_outliers`, their
#'   rows of `data` in its field `rows`); `"keep"` keeps them. Empty marks
#'   are no marks. A handful of marked fixes kilometres off a track can
#'   multiply its isopleth areas many times.
#' @param max_speed `NULL` keeps every fix; a speed in map units per second
#'   (metres per second for a metric system), or `"auto"` for each track's
#'   robust bound, drops the fixes whose speeds into and out of them both
#'   exceed it, as [bb_outliers()] flags them, with a message naming them
#'   (class `lormet_message_speed_outliers`, their rows of `data` in its
#'   field `rows`). Either way, fixes whose location error exceeds 10 times
#'   their track's median step get a warning of class
#'   `lormet_warning_large_errors`.
#' @param units `NULL`, or for coordinates in a known length unit but no
#'   coordinate reference system, that unit: `"m"`, `"km"` or `"ft"`. The
#'   track then carries a local (engineering) system in that unit, with no
#'   place on the globe, so that areas print in km^2 or ha and axes are
#'   labelled as on a projected map; it cannot be transformed to another
#'   system. Not with `crs`.
#' @details `data` may also be an sf data frame of POINT geometries (package
#'   sf): the coordinates are then those of the points and `x`, `y` are the
#'   names the track gives them.
#'
#'   **Longitude and latitude.** Bridges and areas need map units, so fixes
#'   in degrees are projected, through sf, to the azimuthal equidistant
#'   projection centred on them (`+proj=aeqd +lat_0= +lon_0= +datum=WGS84
#'   +units=m`, centred on the middle of their latitudes and longitudes),
#'   with a message naming it. It keeps distances and directions from its
#'   centre exact and stretches distances across them only by a factor
#'   \eqn{1 + (d/R)^2/6} at a distance \eqn{d} from the centre (\eqn{R} the
#'   Earth's radius): 4e-5 at 100 km and 0.4 % at 1000 km, anywhere on the
#'   globe, across the date line and near the poles, where a UTM zone may
#'   not hold the track. The track keeps the projected system, so results are
#'   in metres and areas in square metres, and contours go back to
#'   longitude/latitude with `sf::st_transform()`. For several animals the
#'   projection is centred on all their fixes, so that their results stack.
#'   Without sf, a geographic `crs` is refused. With no `crs`, coordinates
#'   that all lie within \[-180, 180\] x \[-90, 90\] and move by less than a
#'   degree per fix are refused as looking like degrees.
#'
#'   **Location error from HDOP.** With `error = "hdop"` and `uere`, the
#'   error of a fix is UERE x HDOP. The HDOP column is `hdop`, or Movebank's
#'   `gps:hdop` (`gps.hdop`), or else its
#'   `eobs:horizontal-accuracy-estimate`, whose UERE is then a factor
#'   without units. The UERE comes from a calibration track ([bb_uere()]) or
#'   the tag maker; typical GPS collars have a few metres. The HDOP column's
#'   name may be in any case and spelt `hdop`, `gps:hdop`, `gps.hdop` or
#'   `gps_hdop` (`HDOP`, `GPS_HDOP`, ...); without one, the error lists the
#'   names looked for. Receivers report HDOP from 1 to about 20; values above
#'   50 are implausible (another quantity in the column, or a fault) and make
#'   errors of kilometres, so they are warned of, naming the column and the
#'   rows (class `lormet_warning_implausible_hdop`, the rows in its field
#'   `rows`).
#' @return A `bb_track`: a data frame with columns `time` (seconds), `x`, `y`
#'   and `error`, in time order. The class of the original time column is
#'   remembered for printing, the coordinate reference system in the
#'   attribute `"crs"` (a WKT string), `uere` and `max_gap` in attributes of
#'   those names. With `id`, a `bb_track_list`: a list of tracks named by
#'   animal, in the order the animals first appear, which [bb_ud()],
#'   [bb_diffusion()], [speed_distribution()], [bb_grid()] and [ud_area()]
#'   take as a whole.
#' @param ... For the track classes of other movement packages, see
#'   [bb_track_classes]; for a data frame, nothing.
#' @family tracks
#' @export
#' @examples
#' fixes <- data.frame(x = c(0, 120, 260), y = c(0, 40, -30),
#'                     time = as.POSIXct("2024-05-01", tz = "UTC") + c(0, 3600, 7200))
#' track <- bb_track(fixes, error = 15, crs = 32736)
#' track
#' # several animals in one data frame
#' herd <- rbind(cbind(id = "a", as.data.frame(bb_simulate(30, seed = 1))),
#'               cbind(id = "b", as.data.frame(bb_simulate(30, seed = 2))))
#' tracks <- bb_track(herd, error = "error", id = "id")
#' tracks
#' # a Movebank-style export in longitude/latitude, with HDOP
#' if (requireNamespace("sf", quietly = TRUE)) {
#'   export <- bb_simulate(100, lonlat = c(31.9, -24.9), error = 4, hdop = TRUE)
#'   bb_track(export, error = "hdop", uere = 4, max_gap = as.difftime(1, units = "days"))
#'   # Movebank's outlier marks leave a fix out; outliers = "keep" keeps it
#'   export$`manually-marked-outlier` <- ifelse(seq_len(nrow(export)) == 7, "true", "")
#'   nrow(bb_track(export, error = "hdop", uere = 4))
#' }
#' # coordinates in metres without a coordinate reference system
#' local <- bb_track(as.data.frame(bb_simulate(50)), error = "error", units = "m")
#' local
#' # a fix far off the track dropped by a speed bound of 2 m/s
#' jumpy <- as.data.frame(bb_simulate(50))
#' jumpy$x[20] <- jumpy$x[20] + 8000
#' nrow(bb_track(jumpy, error = "error", max_speed = 2))
bb_track <- function(data, ...) UseMethod("bb_track")

#' @rdname bb_track
#' @export
bb_track.default <- function(data, x = "x", y = "y", time = "time", error = NULL, id = NULL,
                             crs = NULL,
                             project_to = NULL, duplicates = "refuse", uere = NULL, max_gap = NULL,
                             outliers = "drop", max_speed = NULL, units = NULL, ...) {
  check_no_other_arguments(list(...))
  if (!inherits(data, "bb_fixes")) {
    max_gap <- check_max_gap(max_gap)
    fixes <- track_fixes(data, x, y, time, error, id, crs, project_to, duplicates, uere,
                         outliers = outliers, units = units, max_speed = max_speed)
    tracks <- bb_track(fixes, id = if ("id" %in% names(fixes)) "id", crs = attr(fixes, "crs"))
    return(with_track_settings(tracks, max_gap, attr(fixes, "uere")))
  }
  # Fixes from track_fixes(): checked, in time order, in map units.
  if (!is.null(id)) return(track_list_by_id(data, crs))
  new_bb_track(data$time, data$x, data$y, data$error, time_class = attr(data, "time_class"),
               tz = attr(data, "tz"), crs = crs)
}

# Arguments a method of bb_track() does not take: for the data-frame path
# (`what` NULL) any other, for a class that says where its fixes are (`what`
# names it) those of data frames, such as x, y, time and id.
check_no_other_arguments <- function(dots, what = NULL) {
  if (!length(dots)) return(invisible())
  given <- names(dots) %||% rep("", length(dots))
  if (!nzchar(given[1])) stop_arg("...", "must be empty; give the arguments of bb_track() by name")
  if (is.null(what)) stop_arg(given[1], "is not an argument of bb_track()")
  stop_arg(given[1], "is not an argument of bb_track() for ", what,
           ", whose class says where its fixes are")
}

new_bb_track <- function(time, x, y, error, time_class = "numeric", tz = NULL, crs = NULL) {
  out <- data.frame(time = time, x = x, y = y, error = error)
  attr(out, "time_class") <- time_class
  attr(out, "tz") <- tz
  attr(out, "crs") <- crs
  class(out) <- c("bb_track", "data.frame")
  out
}

# The animal's name a track carries (bb_track() with `id` gives it), for
# titles and legends, or NULL.
track_name <- function(track) attr(track, "id", exact = TRUE)

# The fixes, their times as the track shows them (POSIXct when it has them).
#' @export
as.data.frame.bb_track <- function(x, ...) {
  x$time <- as_track_time(x$time, x)
  attr(x, "time_class") <- NULL
  attr(x, "tz") <- NULL
  attr(x, "crs") <- NULL
  attr(x, "id") <- NULL
  class(x) <- "data.frame"
  x
}

# Validates an argument that must be a bb_track. Its fixes are checked again
# because a track is a data frame that may have been changed since bb_track()
# made it (rows bound with rbind(), reordered, a value replaced), and the
# native bridges trust what they are given.
check_track <- function(track, arg = "track") {
  if (!inherits(track, "bb_track")) {
    stop_arg(arg, "must be a track made by bb_track(), not ", describe_type(track))
  }
  for (column in c("time", "x", "y", "error")) {
    values <- track[[column]]
    what <- paste0(arg, "$", column)
    if (!is.numeric(values)) stop_arg(what, "must be numeric, not ", describe_type(values))
    # (the sum of finite doubles is finite but where it overflows, and its
    # one pass makes no vector: the rows are looked for only then; integers
    # are finite but NA, and their sum might overflow)
    if (if (is.integer(values)) anyNA(values) else !is.finite(sum(values))) {
      bad <- which(!is.finite(values))
      if (length(bad)) {
        stop_arg(what, sprintf("must be finite; row %d is %s", bad[1],
                               describe_value(values[bad[1]])))
      }
    }
  }
  if (nrow(track) < 2L) stop_arg(arg, "must have at least two fixes, not ", nrow(track))
  # every error squares to a finite variance when the largest does
  error <- track$error
  if (!(min(error) >= 0 && is.finite(max(error)^2))) {
    check_error_values(error, arg = paste0(arg, "$error"))
  }
  if (is.unsorted(track$time, strictly = TRUE)) check_increasing(track$time, paste0(arg, "$time"))
  track
}

# The 4 x n matrix of fixes of the native bridge: x, y, location variance, time
# (of the fixes `rows` only, when given).
track_fix_matrix <- function(track, rows = NULL) {
  if (is.null(rows)) return(rbind(track$x, track$y, track$error^2, track$time))
  rbind(track$x[rows], track$y[rows], track$error[rows]^2, track$time[rows])
}

#' Simulate a track
#'
#' A reproducible track for examples and tests: Brownian motion with diffusion
#' coefficient `diffusion` (variance per second per coordinate), pulled
#' weakly towards the origin so that it stays in one region, observed every
#' `interval` seconds with normal location error of standard deviation
#' `error`. The random number state of the session is left as it was.
#'
#' @param n Number of fixes, at least 2.
#' @param interval Seconds between fixes.
#' @param diffusion Diffusion coefficient in map units squared per second.
#' @param error Location error standard deviation in map units; with `hdop`,
#'   the UERE: the error of a fix is then `error` times its HDOP.
#' @param seed Seed of the simulation.
#' @param hdop `TRUE` gives each fix an HDOP, from 1 upwards with a mean of
#'   about 2, to one decimal as receivers report it, and an error of `error`
#'   times it, as [bb_track()] makes with `error = "hdop"` (the track keeps
#'   `error` as its UERE for [bb_uere()]).
#' @param lonlat `NULL`, or the longitude and latitude (degrees, WGS 84) of
#'   the origin: the track is then placed on the globe there, by the
#'   azimuthal equidistant projection centred on it, and returned as a
#'   Movebank-style data frame.
#' @return A [bb_track()] with numeric times in seconds from 0. With `lonlat`,
#'   a data frame with Movebank's columns `timestamp` (POSIXct, UTC, from
#'   2024-01-01 00:00), `location-long` and `location-lat` (degrees) and,
#'   with `hdop`, `gps:hdop`; it needs the sf package.
#' @family tracks
#' @export
#' @examples
#' track <- bb_simulate(100)
#' plot(track$x, track$y, type = "l", asp = 1)
#' # a tag that did not move, with HDOP: its UERE is 5 m
#' bb_uere(bb_simulate(100, diffusion = 0, error = 5, hdop = TRUE))
#' if (requireNamespace("sf", quietly = TRUE)) {
#'   head(bb_simulate(100, lonlat = c(31.9, -24.9)))
#' }
bb_simulate <- function(n = 200, interval = 3600, diffusion = 10, error = 20, seed = 1,
                        hdop = FALSE, lonlat = NULL) {
  n <- check_number(n, "n", min = 2)
  if (n != round(n)) stop_arg("n", "must be a whole number, not ", describe_value(n))
  interval <- check_number(interval, "interval", min = 0, min_open = TRUE)
  diffusion <- check_number(diffusion, "diffusion", min = 0)
  error <- check_error_values(check_number(error, "error", min = 0), rows = FALSE)
  seed <- check_number(seed, "seed")
  hdop <- check_flag(hdop, "hdop")
  if (!is.null(lonlat)) lonlat <- check_origin_lonlat(lonlat)
  simulated <- with_seed(seed, {
    pull <- 1 / (50 * interval)
    # the steps in the order of a walk drawing x then y at each fix, then
    # each coordinate's recursion pos[i] = step[i] + keep * pos[i - 1]
    steps <- matrix(stats::rnorm(2 * (n - 1), sd = sqrt(diffusion * interval)), 2)
    keep <- 1 - pull * interval
    walk <- function(step) c(0, as.numeric(stats::filter(step, keep, method = "recursive")))
    pos <- cbind(walk(steps[1, ]), walk(steps[2, ]))
    noise <- matrix(stats::rnorm(2 * n, sd = error), n, 2)
    # drawn last, so that the rest of the track is the same with or without
    dop <- if (hdop) simulated_hdop(n) else rep(1, n)
    list(track = new_bb_track(time = (seq_len(n) - 1) * interval, x = pos[, 1] + noise[, 1] * dop,
                              y = pos[, 2] + noise[, 2] * dop, error = error * dop),
         hdop = if (hdop) dop)
  })
  track <- simulated$track
  if (hdop) attr(track, "uere") <- error
  if (is.null(lonlat)) track else track_on_globe(track, lonlat, simulated$hdop)
}

with_seed <- function(seed, code) {
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) old <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (had_seed) assign(".Random.seed", old, envir = globalenv())
          else rm(".Random.seed", envir = globalenv()))
  set.seed(seed)
  code
}

# ---- several animals from one data frame ------------------------------------

# One track per animal of fixes from track_fixes(), which has checked them
# and put each animal's in time order: the tracks are named by animal, in
# the order the animals first appear (or of the levels of a factor).
track_list_by_id <- function(fixes, crs) {
  ids <- fixes$id
  animals <- if (is.factor(ids)) levels(droplevels(ids)) else unique(as.character(ids))
  rows_of <- split(seq_along(ids), factor(as.character(ids), levels = animals))
  tracks <- lapply(animals, function(animal) {
    rows <- rows_of[[animal]]
    with_animal_label(sprintf("animal '%s'", animal), {
      if (length(rows) < 2L) {
        stop_arg("data", "must have at least two fixes per animal, not ", length(rows))
      }
      track <- bb_track(fixes[rows, , drop = FALSE], crs = crs)
      # The name travels with the track into results, for their plots' titles.
      attr(track, "id") <- animal
      track
    })
  })
  names(tracks) <- animals
  new_bb_track_list(tracks)
}
