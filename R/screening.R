# The rule that flags implausible fixes, shared by bb_outliers() (outliers.R)
# and by bb_track(max_speed =) through screen_fixes(): the speeds into and out
# of each fix against a bound (the user's, or the track's robust one), and
# the location errors far beyond the track's typical step.

# The speeds of each fix and whether it breaks the bound: `max_speed` given
# (both speeds above it), or NULL for the robust bound of the track's steps
# (both speeds above it, and the speed across the fix within it; or the fix
# far from its running median, see far_from_median()).
fix_outliers <- function(time, x, y, error, max_speed = NULL) {
  n <- length(time)
  distance <- sqrt(diff(x)^2 + diff(y)^2)
  step <- distance / diff(time)
  bound <- max_speed %||%
    robust_max_speed(step, error_steps * sqrt(2) * stats::median(error) / stats::median(diff(time)))
  speed_in <- c(NA, step)
  speed_out <- c(step, NA)
  # A step that the location errors of its two fixes explain is no evidence
  # of a bad fix, however short its interval: beyond 4 standard deviations
  # of their difference lies a share exp(-8) = 3e-4 of such steps.
  fast <- step > bound & distance > error_steps * sqrt(error[-1]^2 + error[-n]^2)
  outlier <- rep(FALSE, n)
  median_distance <- running_median_distance(x, y)
  if (n >= 3L) {
    inner <- 2:(n - 1L)
    outlier[inner] <- fast[inner - 1L] & fast[inner]
    if (is.null(max_speed)) {
      across <- sqrt((x[inner + 1L] - x[inner - 1L])^2 + (y[inner + 1L] - y[inner - 1L])^2) /
        (time[inner + 1L] - time[inner - 1L])
      outlier[inner] <- (outlier[inner] & across <= bound) |
        far_from_median(time, error, distance, median_distance)
    }
    # An end fix has one speed: the jump is its own when its neighbour's
    # other step is plausible.
    outlier[1] <- fast[1] && !fast[2]
    outlier[n] <- fast[n - 1L] && !fast[n - 2L]
  }
  list(speed_in = speed_in, speed_out = speed_out, outlier = outlier, max_speed = bound,
       median_distance = median_distance)
}

error_steps <- 4

# The robust bound on step speeds: exp(median + 3 MAD) of the log speeds,
# at least 4 times the median speed. Steps of no movement have no log: while
# most steps move they are left out. A collar at rest, whose position mostly
# repeats, counts them at `rest`, the speed of a step its location errors
# explain (4 standard deviations of two fixes' difference over the median
# interval; 0 without errors), so that its bound stays finite and low and a
# spike in it is flagged rather than setting the bound itself.
robust_max_speed <- function(step, rest = 0) {
  moving <- step > 0
  if (2 * sum(moving) <= length(step)) {
    if (rest == 0) return(0)
    step <- pmax(step, rest)
  } else {
    step <- step[moving]
  }
  logs <- log(step)
  exp(stats::median(logs) + max(3 * stats::mad(logs), log(4)))
}

# The distance of each fix from the running median of the positions over 5
# fixes (fewer on a shorter track), each coordinate's median on its own.
running_median_distance <- function(x, y) {
  n <- length(x)
  k <- min(5L, n - (n + 1L) %% 2L)
  if (k < 3L) return(rep(0, n))
  sqrt((x - stats::runmed(x, k,
                          endrule = "median"))^2 + (y - stats::runmed(y, k, endrule = "median"))^2)
}

# The inner fixes that lie farther from their running median than the bridge
# between their neighbours and the errors allow. A fix off the track after a
# long interval has one fast step only, and the speed rule keeps it; its
# distance from the running median (the fixes around it, which return to
# where the track is) shows it. At the fix, the bridge between its
# neighbours has a variance per coordinate of D tau, tau = dt1 dt2 / (dt1 +
# dt2) (about the shorter interval), and the fix and the median add their
# errors. D is the diffusion of the track's fast phases: the 95 % quantile of
# the steps' |d|^2 / (4 dt), over -log(0.05), as |d|^2 / (4 D dt) is
# exponential. A fix is flagged beyond `far_sds` such standard deviations:
# animals that rest and travel make far larger excursions than one D allows
# (the six buffalo of the shared data reach 17.7 with hourly fixes), and the
# margin keeps them, while of fixes moved 4, 5 and 6 km off them 32, 70 and
# 88 % are flagged (bench/outliers.R).
far_sds <- 20

far_from_median <- function(time, error, distance, median_distance) {
  n <- length(time)
  dt <- diff(time)
  inner <- 2:(n - 1L)
  fast_diffusion <- stats::quantile(distance^2 / (4 * dt), 0.95, names = FALSE) / -log(0.05)
  tau <- dt[inner - 1L] * dt[inner] / (dt[inner - 1L] + dt[inner])
  errors <- error[inner]^2 + (error[inner - 1L]^2 + error[inner + 1L]^2) / 2
  median_distance[inner] > far_sds * sqrt(fast_diffusion * tau + errors)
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
  if (is.character(max_speed)) {
    stop_arg("max_speed", "must be a positive speed or \"auto\", not ", describe_value(max_speed))
  }
  check_number(max_speed, "max_speed", min = 0, min_open = TRUE, finite = FALSE)
}

# The fixes of track_fixes() (columns time, x, y, error, row, and id for
# several animals, in time order within each) screened: the warning on large
# location errors and, with `max_speed`, the flagged fixes dropped, with a
# message of class lormet_message_speed_outliers naming their rows of `data`
# (field `rows`).
screen_fixes <- function(fixes, max_speed, crs, shown_time) {
  ids <- fixes$id
  groups <- if (is.null(ids)) {
    list(seq_len(nrow(fixes)))
  } else {
    split(seq_len(nrow(fixes)), factor(ids, levels = unique(ids)))
  }
  large <- large_errors(fixes$x, fixes$y, fixes$error, groups)
  if (length(large)) {
    n <- length(large)
    warn_lormet(sprintf(paste("%d fix%s ha%s a location error above %d times %s median step",
                              "(up to %s %s): row%s %s%s of `data`;",
                              "their bridges are wide and the areas grow; see bb_outliers()"),
                        n, if (n == 1) "" else "es", if (n == 1) "s" else "ve", large_error_steps,
                        if (is.null(ids)) "the track's" else "its animal's",
                        format_number(max(fixes$error[large])),
                        crs_units(crs) %||% "map units",
                        if (n == 1) "" else "s",
                        paste(utils::head(fixes$row[large], 5L), collapse = ", "),
                        if (n > 5L) ", ..." else ""),
                "lormet_warning_large_errors", rows = fixes$row[large], count = n)
  }
  if (is.null(max_speed)) return(fixes)
  given <- if (identical(max_speed, "auto")) NULL else max_speed
  flagged <- unlist(lapply(groups, function(rows) {
    rows[fix_outliers(fixes$time[rows], fixes$x[rows], fixes$y[rows], fixes$error[rows],
                      given)$outlier]
  }))
  # an end fix is flagged only beside a plausible step, so two fixes or more stay
  if (!length(flagged)) return(fixes)
  flagged <- sort(flagged)
  n <- length(flagged)
  named <- sprintf("row %d (%s%s)", fixes$row[flagged],
                   if (is.null(ids)) "" else paste0(ids[flagged], ", "),
                   shown_time(fixes$time[flagged]))
  message_lormet(sprintf("Dropped %d fix%s %s: %s%s",
                         n, if (n == 1) "" else "es",
                         if (is.null(given)) {
                           paste("whose speeds in and out both exceed the track's robust bound,",
                                 "or that lie farther from the running median",
                                 "than the bridges allow (max_speed = \"auto\", see bb_outliers())")
                         } else {
                           sprintf("whose speeds in and out both exceed max_speed = %s",
                                   format_number(given))
                         },
                         paste(utils::head(named, 5L), collapse = ", "),
                         if (n > 5L) ", ..." else ""),
                 "lormet_message_speed_outliers", rows = fixes$row[flagged])
  fixes[-flagged, , drop = FALSE]
}
