# The rule that flags implausible fixes, shared by bb_outliers() (outliers.R)
# and by bb_track(max_speed =) through screen_fixes(): the speeds into and out
# of each fix against a bound (the user's, or the track's robust one), and
# the location errors far beyond the track's typical step.

# The speeds of each fix and whether it breaks the bound: `max_speed` given
# (both speeds above it), or NULL for the robust bound of the track's steps
# (both speeds above it, and the speed across the fix within it).
fix_outliers <- function(time, x, y, error, max_speed = NULL) {
  n <- length(time)
  distance <- sqrt(diff(x)^2 + diff(y)^2)
  step <- distance / diff(time)
  bound <- max_speed %||% robust_max_speed(step)
  speed_in <- c(NA, step)
  speed_out <- c(step, NA)
  # A step that the location errors of its two fixes explain is no evidence
  # of a bad fix, however short its interval: beyond 4 standard deviations
  # of their difference lies a share exp(-8) = 3e-4 of such steps.
  fast <- step > bound & distance > error_steps * sqrt(error[-1]^2 + error[-n]^2)
  outlier <- rep(FALSE, n)
  if (n >= 3L) {
    inner <- 2:(n - 1L)
    outlier[inner] <- fast[inner - 1L] & fast[inner]
    if (is.null(max_speed)) {
      across <- sqrt((x[inner + 1L] - x[inner - 1L])^2 + (y[inner + 1L] - y[inner - 1L])^2) /
        (time[inner + 1L] - time[inner - 1L])
      outlier[inner] <- outlier[inner] & across <= bound
    }
    # An end fix has one speed: the jump is its own when its neighbour's
    # other step is plausible.
    outlier[1] <- fast[1] && !fast[2]
    outlier[n] <- fast[n - 1L] && !fast[n - 2L]
  }
  list(speed_in = speed_in, speed_out = speed_out, outlier = outlier, max_speed = bound)
}

error_steps <- 4

# The robust bound on step speeds: exp(median + 3 MAD) of the log speeds,
# at least 4 times the median speed. Steps of no movement have no log and
# are left out; with fewer than 3 moving steps there is no bound.
robust_max_speed <- function(step) {
  moving <- log(step[step > 0])
  if (length(moving) < 3L) return(Inf)
  exp(stats::median(moving) + max(3 * stats::mad(moving), log(4)))
}

# Errors above this many median step lengths of their track are warned of.
large_error_steps <- 10

# The fixes of each group (an animal's rows, in time order) whose location
# error exceeds 10 median step lengths of its track. The steps are those that
# move: a collar that repeats its position while the animal rests (or
# coordinates rounded coarser than the error) would otherwise give a median
# step of 0 and every fix with an error would be called large.
large_errors <- function(x, y, error, groups) {
  unlist(lapply(groups, function(rows) {
    if (length(rows) < 2L) return(integer())
    steps <- sqrt(diff(x[rows])^2 + diff(y[rows])^2)
    if (!any(steps > 0)) return(integer())
    step <- stats::median(steps[steps > 0])
    rows[error[rows] > large_error_steps * step]
  }))
}

# ---- screening in bb_track() ---------------------------------------------------

# bb_track()'s `max_speed`: NULL (no screening), "auto" (each track's robust
# bound) or a positive speed.
check_max_speed <- function(max_speed) {
  if (is.null(max_speed) || identical(max_speed, "auto")) return(max_speed)
  if (is.character(max_speed)) stop_arg("max_speed", "must be a positive speed or \"auto\", not ", describe_value(max_speed))
  check_number(max_speed, "max_speed", min = 0, min_open = TRUE, finite = FALSE)
}

# The fixes of track_fixes() (columns time, x, y, error, row, and id for
# several animals, in time order within each) screened: the warning on large
# location errors and, with `max_speed`, the flagged fixes dropped, with a
# message of class lormet_message_speed_outliers naming their rows of `data`
# (field `rows`).
screen_fixes <- function(fixes, max_speed, crs, shown_time) {
  ids <- fixes$id
  groups <- if (is.null(ids)) list(seq_len(nrow(fixes))) else split(seq_len(nrow(fixes)), factor(ids, levels = unique(ids)))
  large <- large_errors(fixes$x, fixes$y, fixes$error, groups)
  if (length(large)) {
    n <- length(large)
    warn_lormet(sprintf(paste("%d fix%s ha%s a location error above %d times %s median step (up to %s %s):",
                              "row%s %s%s of `data`; their bridges are wide and the areas grow; see bb_outliers()"),
                        n, if (n == 1) "" else "es", if (n == 1) "s" else "ve", large_error_steps,
                        if (is.null(ids)) "the track's" else "its animal's", format_number(max(fixes$error[large])),
                        crs_units(crs) %||% "map units",
                        if (n == 1) "" else "s", paste(utils::head(fixes$row[large], 5L), collapse = ", "),
                        if (n > 5L) ", ..." else ""),
                "lormet_warning_large_errors", rows = fixes$row[large], count = n)
  }
  if (is.null(max_speed)) return(fixes)
  given <- if (identical(max_speed, "auto")) NULL else max_speed
  flagged <- unlist(lapply(groups, function(rows) {
    rows[fix_outliers(fixes$time[rows], fixes$x[rows], fixes$y[rows], fixes$error[rows], given)$outlier]
  }))
  # an end fix is flagged only beside a plausible step, so two fixes or more stay
  if (!length(flagged)) return(fixes)
  flagged <- sort(flagged)
  n <- length(flagged)
  named <- sprintf("row %d (%s%s)", fixes$row[flagged], if (is.null(ids)) "" else paste0(ids[flagged], ", "),
                   shown_time(fixes$time[flagged]))
  message_lormet(sprintf("Dropped %d fix%s whose speeds in and out both exceed %s: %s%s",
                         n, if (n == 1) "" else "es",
                         if (is.null(given)) "the track's robust bound (max_speed = \"auto\", see bb_outliers())"
                         else sprintf("max_speed = %s", format_number(given)),
                         paste(utils::head(named, 5L), collapse = ", "), if (n > 5L) ", ..." else ""),
                 "lormet_message_speed_outliers", rows = fixes$row[flagged])
  fixes[-flagged, , drop = FALSE]
}
