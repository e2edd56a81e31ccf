# Implausible fixes: the speeds into and out of each fix, a robust bound on
# them from the track's own speeds (or the user's), the fixes that break it
# both ways, and the location errors far beyond the track's typical step.
# bb_track() screens with the same rule (`max_speed`) through screen_fixes().

#' Screen a track for implausible fixes
#'
#' A fix that lies far off the track, as a failed GPS solution does, makes
#' the animal race out to it and back: both its speeds, from the fix before
#' and to the fix after, are implausible for the track. `bb_outliers()`
#' gives those speeds for every fix and flags the fixes that break the bound
#' both ways.
#'
#' **The bound.** With `max_speed` the bound is that speed (map units per
#' second, metres per second for a metric system) and a fix is flagged when
#' both its speeds exceed it. Without it, the bound comes from the track's
#' own step speeds \eqn{s} (distance over time between successive fixes): on
#' the log scale, their median plus 3 times their median absolute deviation
#' (scaled to a standard deviation), \eqn{\exp(\mathrm{median}(\log s) + 3\,
#' \mathrm{MAD}(\log s))}, and at least 4 times the median speed. Log speeds
#' suit tracks that rest and travel: their spread grows with the range of
#' speeds the animal shows, so a travelling day does not stand out, while a
#' jump of a kilometre in a track of 50 m steps does. The median and MAD
#' ignore the outliers themselves (up to half of the steps). For a Brownian
#' track the bound is about 5.5 times the median speed, which a step exceeds
#' with a probability below 1e-6. Because this bound is the track's own, not
#' a physical one, a fix is flagged by it only when it is also a detour: the
#' speed from the fix before to the fix after, skipping it, is within the
#' bound (an animal travelling fast in a line keeps its fixes).
#'
#' A step counts as too fast only when it is also longer than its two fixes'
#' location errors explain: 4 standard deviations of their difference,
#' \eqn{4\sqrt{e_i^2 + e_{i+1}^2}} (a step between two fixes of one place
#' exceeds it with probability \eqn{e^{-8}}, 3e-4). So bursts of fixes a
#' minute apart, whose speeds are mostly error over a short interval, are
#' not flagged, and fixes with large errors are left to their error (and to
#' the warning below), which the bridges take into account.
#'
#' The first (last) fix has one speed: it is flagged when that speed breaks
#' the bound and its neighbour's other speed does not (the jump is then the
#' end fix's, not its neighbour's). Two outliers next to each other, far off
#' the track but close together, have a plausible speed between them and are
#' not flagged: the distance from the running median shows them.
#'
#' **Location errors.** [bb_track()] warns (class
#' `lormet_warning_large_errors`) when fixes have location errors above 10
#' times the track's median step length (of the steps that move), as fixes with an HDOP in the
#' hundreds or thousands do; their bridges are wide and the areas grow.
#'
#' @param track A [bb_track()], or a list of tracks (`bb_track_list`).
#' @param max_speed `NULL` (or `"auto"`, as in [bb_track()]) for the
#'   track's own robust bound (see Details), or the highest plausible speed
#'   in map units per second, for every animal.
#' @return A data frame of class `bb_outliers` with a row per fix: `animal`
#'   (the animal's name, `NA` for a track without one), `time` (as the track
#'   shows its times), `x`, `y`, `speed_in` and `speed_out` (map units per
#'   second; `NA` at the first and last fix), `median_distance` (the
#'   distance from the running median of the positions over 5 fixes),
#'   `error` (the location error) and `outlier` (logical). The bound of each
#'   animal is in the attribute `"max_speed"`, and the count of fixes whose
#'   location error exceeds 10 times their track's median step in
#'   `"large_errors"` (printed when there are any). `plot()` draws the track
#'   with the flagged fixes.
#' @seealso `bb_track(max_speed = )` to drop the flagged fixes.
#' @export
#' @examples
#' track <- bb_simulate(200, seed = 3)
#' track$x[c(40, 90, 150)] <- track$x[c(40, 90, 150)] + 5000   # three bad fixes
#' screened <- bb_outliers(track)
#' screened[screened$outlier, ]
#' plot(screened)
#' # a physical bound instead: 2 m/s
#' sum(bb_outliers(track, max_speed = 2)$outlier)
bb_outliers <- function(track, max_speed = NULL) {
  max_speed <- check_max_speed(max_speed)
  if (identical(max_speed, "auto")) max_speed <- NULL
  if (is_track_list(track)) {
    names <- track_list_names(track)
    parts <- lapply(seq_along(track), function(i) {
      with_animal_label(sprintf("animal '%s'", names[i]), outlier_table(check_track(track[[i]], "track"), max_speed, names[i]))
    })
    out <- do.call(rbind, lapply(parts, as.data.frame.bb_outliers))
    bounds <- vapply(parts, attr, numeric(1), "max_speed")
    names(bounds) <- names
    return(new_bb_outliers(out, bounds, is.null(max_speed), reported_crs(track),
                           sum(vapply(parts, attr, integer(1), "large_errors"))))
  }
  track <- check_track(track)
  outlier_table(track, max_speed, attr(track, "id") %||% NA_character_)
}

outlier_table <- function(track, max_speed, animal) {
  screen <- fix_outliers(track$time, track$x, track$y, track$error, max_speed)
  out <- data.frame(animal = rep(animal, nrow(track)), time = as_track_time(track$time, track),
                    x = track$x, y = track$y, speed_in = screen$speed_in, speed_out = screen$speed_out,
                    median_distance = running_median_distance(track$x, track$y),
                    error = track$error, outlier = screen$outlier)
  large <- length(large_errors(track$x, track$y, track$error, list(seq_len(nrow(track)))))
  new_bb_outliers(out, stats::setNames(screen$max_speed, animal), is.null(max_speed), crs_of(track), large)
}

new_bb_outliers <- function(table, max_speed, robust, crs, large_errors) {
  structure(table, class = c("bb_outliers", "data.frame"), max_speed = max_speed, robust = robust, crs = crs,
            large_errors = large_errors)
}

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

# The distance of each fix from the running median of the positions over 5
# fixes (fewer on a shorter track), each coordinate's median on its own.
running_median_distance <- function(x, y) {
  n <- length(x)
  k <- min(5L, n - (n + 1L) %% 2L)
  if (k < 3L) return(rep(0, n))
  sqrt((x - stats::runmed(x, k, endrule = "median"))^2 + (y - stats::runmed(y, k, endrule = "median"))^2)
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

#' @export
as.data.frame.bb_outliers <- function(x, ...) {
  attr(x, "max_speed") <- NULL
  attr(x, "robust") <- NULL
  attr(x, "crs") <- NULL
  attr(x, "large_errors") <- NULL
  class(x) <- "data.frame"
  x
}

#' @export
print.bb_outliers <- function(x, ...) {
  bounds <- attr(x, "max_speed")
  unit <- paste0(crs_units(attr(x, "crs", exact = TRUE)) %||% "map units", "/s")
  cat(sprintf("<bb_outliers> %d of %d fixes flagged; bound on the speeds in and out: %s\n",
              sum(x$outlier), nrow(x),
              if (length(bounds) == 1L) paste(format_number(bounds), unit)
              else paste(format_number(min(bounds)), "to", format_number(max(bounds)), unit, "over the animals")))
  cat(if (isTRUE(attr(x, "robust"))) "(the track's robust bound, exp(median + 3 MAD) of its log step speeds)\n"
      else "(max_speed)\n")
  large <- attr(x, "large_errors") %||% 0L
  if (large) {
    cat(sprintf("%d fix%s ha%s a location error above %d times %s median step\n", large, if (large == 1) "" else "es",
                if (large == 1) "s" else "ve", large_error_steps,
                if (length(bounds) == 1L) "the track's" else "its animal's"))
  }
  flagged <- as.data.frame(x)[x$outlier, , drop = FALSE]
  if (nrow(flagged)) {
    print(utils::head(flagged, 10), row.names = FALSE)
    if (nrow(flagged) > 10) cat(sprintf("# ... %d more flagged fixes\n", nrow(flagged) - 10))
  }
  invisible(x)
}

#' Plot a screened track
#'
#' Draws the track of [bb_outliers()] (each animal in its colour) with its
#' flagged fixes as red circles.
#'
#' @param x A `bb_outliers` from [bb_outliers()].
#' @param col Colours of the tracks, recycled over the animals.
#' @param flagged Colour of the flagged fixes.
#' @param xlab,ylab Axis titles; by default in the units of the track's
#'   coordinate reference system.
#' @param main Title; by default the count of flagged fixes.
#' @param ... Further arguments to [graphics::plot()], such as `xlim`.
#' @return `x`, invisibly.
#' @export
#' @examples
#' track <- bb_simulate(100, seed = 3)
#' track$y[50] <- track$y[50] + 4000
#' plot(bb_outliers(track))
plot.bb_outliers <- function(x, col = NULL, flagged = "red", xlab = NULL, ylab = NULL, main = NULL, ...) {
  animals <- unique(x$animal)
  col <- rep_len(col %||% if (length(animals) > 1L) category_colours(length(animals)) else "grey20", length(animals))
  titles <- map_axis_titles(x)
  main <- main %||% sprintf("%d of %d fixes flagged", sum(x$outlier), nrow(x))
  graphics::plot(range(x$x), range(x$y), type = "n", asp = 1, axes = FALSE, main = main,
                 xlab = xlab %||% titles[["x"]], ylab = ylab %||% titles[["y"]], ...)
  draw_map_axes()
  for (i in seq_along(animals)) {
    rows <- which(x$animal %in% animals[i])
    graphics::lines(x$x[rows], x$y[rows], col = grDevices::adjustcolor(col[i], 0.7), lwd = 0.8)
    graphics::points(x$x[rows], x$y[rows], col = col[i], pch = 16, cex = 0.35)
  }
  graphics::points(x$x[x$outlier], x$y[x$outlier], col = flagged, pch = 1, cex = 1.4, lwd = 1.5)
  invisible(x)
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
