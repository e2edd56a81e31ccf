# Implausible fixes: the speeds into and out of each fix, a robust bound on
# them from the track's own speeds (or the user's), the fixes that break it
# both ways, and the location errors far beyond the track's typical step.
# bb_track() screens with the same rule (`max_speed`); the rule and
# screen_fixes() are in screening.R.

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
#' **Far from the running median.** A fix next to a long interval has one
#' fast step only: the other is slow because of its interval. So a fix is
#' also flagged (with the track's own bound) when its distance from the
#' running median of 5 fixes (`median_distance`) exceeds 20 standard
#' deviations of what the bridge between its neighbours and the location
#' errors allow: per coordinate, the variance of the bridge at the fix, D
#' times the product of the intervals on both sides over their sum (about
#' the shorter one), plus the fix's error variance and the mean of its
#' neighbours'. D is the diffusion of the track's fast steps: the 95 %
#' quantile of squared step length over 4 times the interval, divided by
#' log(20), as that ratio over D is exponential for Brownian steps. The
#' margin is wide because animals that rest and travel make excursions far
#' beyond one diffusion:
#' the six buffalo of the package's benchmarks reach 17.7 with no fix
#' flagged, while of fixes moved 4, 5 and 6 km off them (hourly fixes) 32,
#' 70 and 88 % are flagged, and fewer than 3 % of those moved 1 to 3 km.
#' A fix after which the track goes on where the fix lies is not off it.
#'
#' **A collar at rest.** When most steps do not move, the steps of no
#' movement count at the speed that the location errors explain (4 standard
#' deviations of two fixes' difference over the median interval; 0 without
#' errors), so that the bound stays finite and low, and a spike of the
#' collar is flagged.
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
#' the track but close together, have a plausible speed between them, which
#' the speeds alone pass; their distance from the running median flags them
#' (see below). So does it two fixes at a place the animal visited for them
#' alone between two long intervals.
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
#' @family tracks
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
      with_animal_label(sprintf("animal '%s'", names[i]),
                        outlier_table(check_track(track[[i]], "track"), max_speed, names[i]))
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
                    x = track$x, y = track$y, speed_in = screen$speed_in,
                    speed_out = screen$speed_out,
                    median_distance = screen$median_distance,
                    error = track$error, outlier = screen$outlier)
  large <- length(large_errors(track$x, track$y, track$error, list(seq_len(nrow(track)))))
  new_bb_outliers(out, stats::setNames(screen$max_speed, animal), is.null(max_speed), crs_of(track),
                  large)
}

new_bb_outliers <- function(table, max_speed, robust, crs, large_errors) {
  structure(table, class = c("bb_outliers", "data.frame"), max_speed = max_speed, robust = robust,
            crs = crs,
            large_errors = large_errors)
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
              if (length(bounds) == 1L) {
                paste(format_number(bounds), unit)
              } else {
                paste(format_number(min(bounds)), "to", format_number(max(bounds)), unit,
                      "over the animals")
              }))
  cat(if (isTRUE(attr(x, "robust"))) {
    paste("(the track's robust bound, exp(median + 3 MAD) of its log step speeds;",
          "or farther from the running median than the bridges allow)\n")
  } else {
    "(max_speed)\n"
  })
  large <- attr(x, "large_errors") %||% 0L
  if (large) {
    cat(sprintf("%d fix%s ha%s a location error above %d times %s median step\n", large,
                if (large == 1) "" else "es",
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
#' @family tracks
#' @export
#' @examples
#' track <- bb_simulate(100, seed = 3)
#' track$y[50] <- track$y[50] + 4000
#' plot(bb_outliers(track))
plot.bb_outliers <- function(x, col = NULL, flagged = "red", xlab = NULL, ylab = NULL, main = NULL,
                             ...) {
  animals <- unique(x$animal)
  col <- rep_len(col %||% if (length(animals) > 1L) category_colours(length(animals)) else "grey20",
                 length(animals))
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
