#' A validated animal track
#'
#' Builds a track from a data frame of fixes: one row per fix with a time, a
#' location in projected map units and, optionally, a location error. The
#' track is the input of every other function of the package.
#'
#' @param data A data frame with one row per fix.
#' @param x,y Names of the columns holding the projected coordinates (map
#'   units, for example metres).
#' @param time Name of the column holding the fix times: numeric seconds or
#'   `POSIXct`. Times must be strictly increasing.
#' @param error The location error as a standard deviation per coordinate in
#'   map units: the name of a column, or one non-negative number used for
#'   every fix, below 1e154 so that its square, a variance, is finite. `NULL`
#'   means no error (0).
#' @param id `NULL` for one animal, or the name of a column identifying the
#'   animal of each fix: the result is then a list of tracks, one per animal.
#' @param crs The coordinate reference system of `x` and `y`: an EPSG code
#'   or a WKT or PROJ string, kept with the track and handed on to grids,
#'   results, rasters ([as_spatraster()]) and polygons ([ud_contour()]). It
#'   must be projected (map units such as metres). For an sf data frame the
#'   default is the system of its points, and another is refused: it would
#'   relabel the coordinates, not transform them.
#' @details `data` may also be an sf data frame of POINT geometries (package
#'   sf): the coordinates are then those of the points and `x`, `y` are the
#'   names the track gives them.
#' @return A `bb_track`: a data frame with columns `time` (seconds), `x`, `y`
#'   and `error`, in the order of the fixes. The class of the original time
#'   column is remembered for printing, the coordinate reference system in
#'   the attribute `"crs"` (a WKT string). With `id`, a `bb_track_list`: a
#'   list of tracks named by animal, in the order the animals first appear,
#'   which [bb_ud()], [bb_diffusion()], [speed_distribution()], [bb_grid()]
#'   and [ud_area()] take as a whole.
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
bb_track <- function(data, x = "x", y = "y", time = "time", error = NULL, id = NULL, crs = NULL) {
  points_crs <- NULL
  if (inherits(data, "sf")) {
    data <- sf_track_data(data, x, y)
    points_crs <- attr(data, "crs")
    if (is.null(crs)) crs <- points_crs
  }
  if (!is.data.frame(data)) stop_arg("data", "must be a data frame, not ", describe_type(data))
  crs <- check_crs(crs)
  # A `crs` other than the points' own would relabel their coordinates, not
  # transform them.
  if (!is.null(points_crs) && !is.null(crs) && !same_crs(crs, points_crs)) {
    stop_arg("crs", sprintf("is %s, but the points of `data` are in %s; transform them with sf::st_transform() instead",
                            crs_label(crs), crs_label(points_crs)))
  }
  if (!is.null(id)) return(track_list_by_id(data, x, y, time, error, id, crs))
  xs <- track_column(data, x, "x")
  ys <- track_column(data, y, "y")
  tcol <- track_column_name(data, time, "time")
  raw_time <- data[[tcol]]
  time_class <- if (inherits(raw_time, "POSIXct")) "POSIXct" else "numeric"
  tz <- if (time_class == "POSIXct") attr(raw_time, "tzone") else NULL
  if (!(is.numeric(raw_time) || inherits(raw_time, "POSIXct"))) {
    stop_arg("time", "must name a numeric or POSIXct column; column '", tcol, "' is ", class(raw_time)[1])
  }
  secs <- as.double(raw_time)
  check_column_values(secs, "time")
  errs <- if (is.null(error)) {
    rep(0, nrow(data))
  } else if (is.character(error)) {
    track_column(data, error, "error")
  } else {
    rep(check_number(error, "error", min = 0), nrow(data))
  }
  if (nrow(data) < 2L) stop_arg("data", "must have at least two fixes, not ", nrow(data))
  check_error_values(errs, rows = is.character(error))
  check_increasing(secs, "time")
  new_bb_track(secs, xs, ys, errs, time_class = time_class, tz = tz, crs = crs)
}

new_bb_track <- function(time, x, y, error, time_class = "numeric", tz = NULL, crs = NULL) {
  out <- data.frame(time = time, x = x, y = y, error = error)
  attr(out, "time_class") <- time_class
  attr(out, "tz") <- tz
  attr(out, "crs") <- crs
  class(out) <- c("bb_track", "data.frame")
  out
}

track_column_name <- function(data, name, arg) {
  if (!is.character(name) || length(name) != 1L || is.na(name)) {
    stop_arg(arg, "must be the name of a column, not ", describe_type(name))
  }
  if (!name %in% names(data)) {
    stop_arg(arg, "names column '", name, "', which `data` does not have")
  }
  name
}

track_column <- function(data, name, arg) {
  col <- data[[track_column_name(data, name, arg)]]
  if (!is.numeric(col)) {
    stop_arg(arg, "must name a numeric column; column '", name, "' is ", class(col)[1])
  }
  check_column_values(as.double(col), arg)
}

check_column_values <- function(values, arg) {
  bad <- which(!is.finite(values))
  if (length(bad)) {
    what <- if (is.na(values[bad[1]]) && !is.nan(values[bad[1]])) "is missing" else paste("is", values[bad[1]])
    stop_arg(arg, sprintf("must be finite; row %d %s", bad[1], what))
  }
  values
}

#' @export
print.bb_track <- function(x, ...) {
  span <- diff(range(x$time))
  cat(sprintf("<bb_track> %d fixes over %s\n", nrow(x), format_duration(span)))
  if (!is.null(crs_of(x))) cat(sprintf("coordinate reference system: %s\n", crs_label(crs_of(x))))
  shown <- as.data.frame(x)
  if (identical(attr(x, "time_class"), "POSIXct")) {
    shown$time <- as.POSIXct(shown$time, origin = "1970-01-01", tz = attr(x, "tz") %||% "")
  }
  print(utils::head(shown, 6), row.names = FALSE)
  if (nrow(x) > 6) cat(sprintf("# ... %d more fixes\n", nrow(x) - 6))
  invisible(x)
}

#' @export
as.data.frame.bb_track <- function(x, ...) {
  attr(x, "time_class") <- NULL
  attr(x, "tz") <- NULL
  attr(x, "crs") <- NULL
  attr(x, "id") <- NULL
  class(x) <- "data.frame"
  x
}

# Location errors enter the bridges squared, as variances: an error whose
# square overflows would make every variance it touches infinite. `rows`
# says whether the errors come from a column (messages then give the row).
check_error_values <- function(errs, rows = TRUE, arg = "error") {
  bad <- which(errs < 0)
  if (length(bad)) {
    stop_arg(arg, "must be non-negative; ", if (rows) sprintf("row %d is ", bad[1]) else "not ",
             format(errs[bad[1]]))
  }
  bad <- which(!is.finite(errs^2))
  if (length(bad)) {
    stop_arg(arg, "must be small enough to square (below 1e154 map units); ",
             if (rows) sprintf("row %d is ", bad[1]) else "not ", format(errs[bad[1]]))
  }
  invisible(errs)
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
    bad <- which(!is.finite(values))
    if (length(bad)) {
      stop_arg(what, sprintf("must be finite; row %d is %s", bad[1], describe_value(values[bad[1]])))
    }
  }
  if (nrow(track) < 2L) stop_arg(arg, "must have at least two fixes, not ", nrow(track))
  check_error_values(track$error, arg = paste0(arg, "$error"))
  check_increasing(track$time, paste0(arg, "$time"))
  track
}

# The 4 x n matrix of fixes of the native bridge: x, y, location variance, time.
track_fix_matrix <- function(track) {
  rbind(track$x, track$y, track$error^2, track$time)
}

#' Simulate a track
#'
#' A reproducible track for examples and tests: Brownian motion with diffusion
#' coefficient `diffusion` (variance per second per coordinate), pulled
#' weakly towards the origin so that it stays in a home range, observed every
#' `interval` seconds with normal location error of standard deviation
#' `error`. The random number state of the session is left as it was.
#'
#' @param n Number of fixes, at least 2.
#' @param interval Seconds between fixes.
#' @param diffusion Diffusion coefficient in map units squared per second.
#' @param error Location error standard deviation in map units.
#' @param seed Seed of the simulation.
#' @return A [bb_track()] with numeric times in seconds from 0.
#' @export
#' @examples
#' track <- bb_simulate(100)
#' plot(track$x, track$y, type = "l", asp = 1)
bb_simulate <- function(n = 200, interval = 3600, diffusion = 10, error = 20, seed = 1) {
  n <- check_number(n, "n", min = 2)
  if (n != round(n)) stop_arg("n", "must be a whole number, not ", describe_value(n))
  interval <- check_number(interval, "interval", min = 0, min_open = TRUE)
  diffusion <- check_number(diffusion, "diffusion", min = 0)
  error <- check_error_values(check_number(error, "error", min = 0), rows = FALSE)
  seed <- check_number(seed, "seed")
  with_seed(seed, {
    pull <- 1 / (50 * interval)
    sd_step <- sqrt(diffusion * interval)
    pos <- matrix(0, n, 2)
    for (i in seq_len(n)[-1]) {
      pos[i, ] <- pos[i - 1, ] * (1 - pull * interval) + stats::rnorm(2, sd = sd_step)
    }
    noise <- matrix(stats::rnorm(2 * n, sd = error), n, 2)
    new_bb_track(time = (seq_len(n) - 1) * interval, x = pos[, 1] + noise[, 1],
                 y = pos[, 2] + noise[, 2], error = rep(error, n))
  })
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

# One track per value of the id column. Columns are checked over the whole
# data frame first, so that messages give rows of `data`.
track_list_by_id <- function(data, x, y, time, error, id, crs) {
  id_col <- track_column_name(data, id, "id")
  ids <- data[[id_col]]
  if (!is.atomic(ids) || !is.null(dim(ids))) {
    stop_arg("id", "must name a column of animal names or numbers; column '", id_col, "' is ", class(ids)[1])
  }
  # A factor may carry NA as a level, and "" names no animal either: both
  # would leave an animal without a name to find its fixes or results by.
  labels <- as.character(ids)
  unnamed <- which(is.na(labels) | !nzchar(labels))
  if (length(unnamed)) {
    stop_arg("id", sprintf("names column '%s', whose row %d is %s", id_col, unnamed[1],
                           if (is.na(labels[unnamed[1]])) "missing" else "empty"))
  }
  track_column(data, x, "x")
  track_column(data, y, "y")
  if (is.character(error)) {
    check_error_values(track_column(data, error, "error"))
  }
  raw_time <- data[[track_column_name(data, time, "time")]]
  secs <- if (is.numeric(raw_time) || inherits(raw_time, "POSIXct")) {
    check_column_values(as.double(raw_time), "time")
  }

  animals <- if (is.factor(ids)) levels(droplevels(ids)) else unique(as.character(ids))
  rows_of <- split(seq_along(ids), factor(as.character(ids), levels = animals))
  tracks <- lapply(animals, function(animal) {
    rows <- rows_of[[animal]]
    with_animal_label(sprintf("animal '%s'", animal), {
      if (length(rows) < 2L) stop_arg("data", "must have at least two fixes per animal, not ", length(rows))
      if (!is.null(secs)) check_increasing(secs[rows], "time", rows = rows)
      track <- bb_track(data[rows, , drop = FALSE], x = x, y = y, time = time, error = error, crs = crs)
      # The name travels with the track into results, for their plots' titles.
      attr(track, "id") <- animal
      track
    })
  })
  names(tracks) <- animals
  new_bb_track_list(tracks)
}
