# Utilisation distributions by period of time (day and night, months, spans
# between break times): the bridge states of the whole track computed once,
# each given to the period of its time, and each period's states rastered on
# their own and normalised by the time they stand for. A period's share of
# the tracked time times its distribution, summed over the periods, is the
# distribution of the whole track.

#' Periods of time for utilisation distributions
#'
#' A partition of time into periods for `bb_ud(periods = )`: day and night,
#' or calendar months, in the animal's local time.
#'
#' Day and night go by the hour of the local time: day from `day_hours[1]`
#' (inclusive) to `day_hours[2]`, night the rest; not by sunrise and sunset,
#' which shift with season and latitude (give `bb_ud()` a function of time
#' for those). The local time is the clock time of time zone `tz` when one is
#' given; otherwise the local mean solar time at `longitude`, universal time
#' plus `longitude / 15` hours (within a quarter of an hour of the apparent
#' solar time all year). Without either, `bb_ud()` takes the longitude of the
#' middle of the track's fixes from its coordinate reference system (through
#' sf), and stops when the track has none.
#'
#' Months go by the calendar month (`"2024-05"`, so that one May of each
#' year is a period of its own) of the clock time of `tz`, or of universal
#' time without it.
#'
#' Numeric track times are taken as seconds since 1970-01-01 00:00 UTC, as
#' `POSIXct` counts them.
#'
#' @param by `"day"` for the two periods `"day"` and `"night"`, or `"month"`.
#' @param tz `NULL`, or a time zone name such as `"Africa/Johannesburg"`
#'   ([OlsonNames()]) whose clock gives the local time.
#' @param longitude `NULL`, or the longitude in degrees east whose mean solar
#'   time is the local time of day and night.
#' @param day_hours The local hours at which the day starts and ends, from 0
#'   to 24, the start before the end.
#' @return A `bb_periods`: a function of time (seconds or `POSIXct`)
#'   returning the factor of periods, with the attributes `by`, `tz`,
#'   `longitude` and `day_hours`.
#' @seealso [bb_ud()] with `periods`.
#' @family distributions
#' @export
#' @examples
#' noon_and_midnight <- as.POSIXct(c("2024-05-01 12:00", "2024-05-02 00:00"), tz = "UTC")
#' bb_periods("day", tz = "Africa/Johannesburg")(noon_and_midnight)
#' bb_periods("day", longitude = 150)(noon_and_midnight)
#' bb_periods("month")(noon_and_midnight)
bb_periods <- function(by = c("day", "month"), tz = NULL, longitude = NULL, day_hours = c(6, 18)) {
  if (!is.character(by) || length(by) < 1L || !by[1] %in% c("day", "month")) {
    stop_arg("by", "must be \"day\" or \"month\", not ", describe_type(by))
  }
  by <- by[1]
  if (!is.null(tz)) {
    if (!is.character(tz) || length(tz) != 1L || is.na(tz) || !tz %in% OlsonNames()) {
      stop_arg("tz",
               "must be a time zone name of OlsonNames(), such as \"Africa/Johannesburg\", not ",
               describe_value(tz))
    }
  }
  if (!is.null(longitude)) longitude <- check_number(longitude, "longitude", min = -180, max = 360)
  day_hours <- check_numeric_vector(day_hours, "day_hours")
  if (length(day_hours) != 2L || day_hours[1] < 0 || day_hours[2] > 24 ||
        day_hours[1] >= day_hours[2]) {
    stop_arg("day_hours",
             "must be two hours from 0 to 24, the start of the day before its end, not ",
             paste(format(day_hours), collapse = ", "))
  }
  force(by)
  fn <- function(time) {
    secs <- as.double(time)
    if (by == "month") {
      return(factor(format(as.POSIXct(secs, origin = "1970-01-01", tz = tz %||% "UTC"), "%Y-%m")))
    }
    hour <- if (!is.null(tz)) {
      local <- as.POSIXlt(as.POSIXct(secs, origin = "1970-01-01", tz = "UTC"), tz = tz)
      local$hour + local$min / 60 + local$sec / 3600
    } else if (!is.null(longitude)) {
      ((secs + longitude / 15 * 3600) %% 86400) / 3600
    } else {
      stop_arg("periods", "need the local time for day and night: give bb_periods(\"day\", tz = ) ",
               "or bb_periods(\"day\", longitude = ), ",
               "or a track with a coordinate reference system")
    }
    factor(ifelse(hour >= day_hours[1] & hour < day_hours[2], "day", "night"),
           levels = c("day", "night"))
  }
  structure(fn, by = by, tz = tz, longitude = longitude, day_hours = day_hours,
            class = c("bb_periods", "function"))
}

#' @export
print.bb_periods <- function(x, ...) {
  local <- if (!is.null(attr(x, "tz"))) {
    sprintf("clock time of %s", attr(x, "tz"))
  } else if (!is.null(attr(x, "longitude"))) {
    sprintf("mean solar time at longitude %g", attr(x, "longitude"))
  } else if (attr(x, "by") == "day") {
    "mean solar time at the track's longitude"
  } else {
    "universal time"
  }
  if (attr(x, "by") == "day") {
    hours <- attr(x, "day_hours")
    cat(sprintf("<bb_periods> day (%g h to %g h) and night, by the %s\n", hours[1], hours[2],
                local))
  } else {
    cat(sprintf("<bb_periods> calendar months, by the %s\n", local))
  }
  invisible(x)
}

# The period of each state time, as a factor without empty levels. `periods`
# is what the user gave bb_ud(): break times, a function of time, or a
# shorthand.
state_periods <- function(periods, track, secs) {
  fn <- periods_function(periods, track)
  value <- fn(as_track_time(secs, track))
  if (length(value) != length(secs) || !(is.factor(value) || is.atomic(value))) {
    stop_arg("periods", "must return one period per time; given ", length(secs),
             " times it returned ",
             describe_type(value))
  }
  missing <- which(is.na(value))
  if (length(missing)) {
    stop_arg("periods", "must give every time a period; at time ",
             format(as_track_time(secs[missing[1]], track)), " it gave NA")
  }
  droplevels(as.factor(value))
}

# The user's periods as a function of the track's times.
periods_function <- function(periods, track) {
  if (is.character(periods)) {
    by <- if (identical(periods, "month")) "month"
          else if (all(periods %in% c("day", "night")) && length(periods) %in% 1:2) "day"
    if (is.null(by)) {
      stop_arg("periods", "must be \"day\" (or \"night\", or c(\"day\", \"night\")), \"month\", ",
               "break times or a function of time; not ", describe_value(periods))
    }
    periods <- bb_periods(by)
  }
  if (inherits(periods, "bb_periods")) return(with_track_longitude(periods, track))
  if (is.function(periods)) return(periods)
  if (is.numeric(periods) || inherits(periods, "POSIXct")) return(break_periods(periods, track))
  stop_arg("periods", "must be \"day\", \"month\", break times or a function of time, not ",
           describe_type(periods))
}

# Day and night without a time zone or longitude take the longitude of the
# middle of the track's fixes, from its coordinate reference system.
with_track_longitude <- function(periods, track) {
  if (attr(periods, "by") != "day" || !is.null(attr(periods, "tz")) ||
        !is.null(attr(periods, "longitude"))) {
    return(periods)
  }
  crs <- crs_of(track)
  if (is.null(crs) || is_local_crs(crs)) {
    stop_arg("periods", "of day and night need the local time, and `track` has no coordinate ",
             "reference system to give its longitude",
             if (!is.null(crs)) " (its local one, of `units`, has no place on the globe)",
             ": give bb_periods(\"day\", tz = ) or ",
             "bb_periods(\"day\", longitude = ), or make the track with `crs`")
  }
  need_package("sf", "Day and night from the track's longitude")
  middle <- cbind(mean(range(track$x)), mean(range(track$y)))
  lonlat <- sf::sf_project(crs, "EPSG:4326", middle, warn = FALSE)
  # EPSG:4326 is latitude first by authority; sf_project keeps the GIS order
  # (longitude, latitude) that sf uses throughout.
  bb_periods("day", longitude = lonlat[1, 1], day_hours = attr(periods, "day_hours"))
}

# Break times cut the track into the spans between them, named by their
# ends within the track.
break_periods <- function(breaks, track) {
  secs <- check_times(breaks, track, "periods")
  first <- track$time[1]
  last <- track$time[nrow(track)]
  inside <- secs[secs > first & secs < last]
  if (!length(inside)) {
    # break times that all miss the track (seconds from its start given for
    # a track of dates, say) would give one period without a word
    warn_lormet(sprintf(paste("no break time of `periods` falls within the track",
                              "(%s to %s; the breaks %s to %s): one period over the whole track"),
                        format(as_track_time(first, track)), format(as_track_time(last, track)),
                        format(as_track_time(secs[1], track)),
                        format(as_track_time(secs[length(secs)], track))),
                "lormet_warning_periods_outside")
  }
  ends <- c(first, inside, last)
  labels <- trimws(format(as_track_time(ends, track)))
  names <- paste(labels[-length(labels)], "to", labels[-1L])
  function(time) {
    k <- findInterval(as.double(time), ends, rightmost.closed = TRUE)
    factor(names[pmin(pmax(k, 1L), length(names))], levels = names)
  }
}

# The utilisation distributions of the periods: states once, each period's
# raster from its own states over its own time. `only` restricts the periods
# rastered (to recompute one period). The states walk the bridges of
# `walked` under `diffusion_fn` (the smoothed track and its diffusion for
# `states = "smoothed"`, see state_bridges()); the distributions keep
# `track` and `diffusion` as given.
ud_by_period <- function(track, rule, diffusion_fn, grid, periods, diffusion, time_step, time_rule,
                         only = NULL, states = "bridge", walked = track) {
  kind <- states
  # the state times count from the first fix
  period <- state_periods(periods, track, track$time[1] + rule$times)
  states <- rule_states(walked, rule, diffusion_fn, grid)
  rm(walked)
  rm(rule)
  total <- sum(states[4, ])
  weights <- vapply(split(states[4, ], period), sum, numeric(1))
  names <- levels(period)[weights > 0]
  if (!is.null(only)) names <- intersect(names, only)
  uds <- lapply(names, function(name) {
    own <- period == name
    window <- raster_window(states[, own, drop = FALSE], grid)
    z <- ud_raster_stripes(states[, own, drop = FALSE], grid, weights[[name]], window = window)
    bb_ud_object(grid, z, mass_outside(states[, own, drop = FALSE], grid),
                 list(track = track, diffusion = diffusion, time_step = time_step,
                      time_rule = time_rule,
                      states = kind, period = name, share = weights[[name]] / total,
                      periods = periods,
                      bridge_sd = weighted_median(
                        sqrt(bridge_variances(states[, own, drop = FALSE], grid)),
                        states[4, own]
                      )), window = window)
  })
  names(uds) <- names
  outside <- vapply(uds, `[[`, numeric(1), "outside")
  if (any(outside > 0.01)) {
    worst <- which.max(outside)
    warn_lormet(sprintf(paste("%.3g %% of the probability of period '%s' lies outside the grid;",
                              "widen its buffer"),
                        100 * outside[worst], names[worst]), "lormet_warning_outside_grid",
                outside = outside[[worst]])
  }
  new_bb_ud_periods(uds)
}

# ---- lists of period distributions -----------------------------------------

# A bb_ud_list underneath, so that overlaps and rasters take the periods as
# they take animals.
new_bb_ud_periods <- function(uds) structure(uds, class = c("bb_ud_periods", "bb_ud_list"))

# The animals of a list of tracks, each with its periods.
new_bb_ud_periods_list <- function(uds) {
  structure(uds, class = c("bb_ud_periods_list", "bb_ud_list"))
}
