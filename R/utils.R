# Small helpers for the rest of the package: defaults and formatting.

`%||%` <- function(a, b) if (is.null(a)) b else a

# A duration in seconds in its largest whole unit, to four digits.
format_duration <- function(seconds) {
  units <- c(day = 86400, hour = 3600, minute = 60, second = 1)
  u <- units[which(seconds >= units)[1] %||% 4]
  if (is.na(u)) u <- units[4]
  sprintf("%.4g %ss", seconds / u, names(u))
}

# A probability as a percentage, "under 0.001 %" below that.
format_share <- function(p) {
  if (p < 1e-5) "under 0.001 %" else sprintf("%.3g %%", 100 * p)
}

# Seconds in the time class of a track's original time column.
as_track_time <- function(seconds, track) {
  if (identical(attr(track, "time_class"), "POSIXct")) {
    as.POSIXct(seconds, origin = "1970-01-01", tz = attr(track, "tz") %||% "")
  } else {
    seconds
  }
}
