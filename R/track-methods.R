# The methods of one track (bb_track, track.R): print (its span, system,
# longest intervals, location errors and max_gap) and plot, whose drawing,
# plot_tracks() in plot.R, the plot of a bb_track_list (animals.R) shares.

#' @export
print.bb_track <- function(x, ...) {
  span <- diff(range(x$time))
  cat(sprintf("<bb_track> %d fixes over %s\n", nrow(x), format_duration(span)))
  if (!is.null(crs_of(x))) cat(sprintf("coordinate reference system: %s\n", crs_label(crs_of(x))))
  if (nrow(x) > 2L) cat(sprintf("intervals: %s\n", longest_intervals(x)))
  unit <- crs_units(crs_of(x)) %||% "map units"
  cat(sprintf("location error: %s\n", describe_track_error(x$error, unit)))
  max_gap <- attr(x, "max_gap")
  if (!is.null(max_gap)) {
    longer <- sum(diff(x$time) > max_gap)
    cat(sprintf("max_gap: %s (%d interval%s longer)\n", format_duration(max_gap), longer,
                if (longer == 1) "" else "s"))
  }
  print(utils::head(as.data.frame(x), 6), row.names = FALSE)
  if (nrow(x) > 6) cat(sprintf("# ... %d more fixes\n", nrow(x) - 6))
  invisible(x)
}

# The location errors of a track in a few words: none, one value, or their
# range and median.
describe_track_error <- function(error, unit) {
  if (all(error == 0)) return("none (0: fixes taken as exact)")
  if (all(error == error[1])) return(paste(format_number(error[1]), unit))
  sprintf("%s to %s %s (median %s)", format_number(min(error)), format_number(max(error)), unit,
          format_number(stats::median(error)))
}

#' Plot tracks
#'
#' Draws a track, or the tracks of several animals in distinct colours with a
#' legend, in map coordinates with equal scales on both axes.
#'
#' @param x A [bb_track()] or a list of tracks (`bb_track_list`).
#' @param col Colour of the track, or colours recycled over the animals.
#' @param points Whether to mark the fixes.
#' @param legend Whether to name the animals in a legend (several animals).
#' @param xlab,ylab Axis titles; by default in the units of the coordinate
#'   reference system.
#' @param asp,main Passed to [graphics::plot()]; `main` is by default the
#'   animal's name where the track carries it.
#' @param ... Further arguments to [graphics::plot()], such as `xlim`.
#' @return `x`, invisibly.
#' @family tracks
#' @order 1
#' @export
#' @examples
#' plot(bb_simulate(100))
#' herd <- rbind(cbind(id = "a", as.data.frame(bb_simulate(100, seed = 1))),
#'               cbind(id = "b", as.data.frame(bb_simulate(100, seed = 2))))
#' plot(bb_track(herd, id = "id"))
plot.bb_track <- function(x, col = "grey20", points = TRUE, xlab = NULL, ylab = NULL, asp = 1,
                          main = track_name(x), ...) {
  plot_tracks(list(x), col = col, points = points, legend = FALSE, xlab = xlab, ylab = ylab,
              asp = asp, main = main, ...)
  invisible(x)
}

# The longest intervals of a track, longest first, as text.
longest_intervals <- function(track, n = 3L) {
  gaps <- diff(track$time)
  if (all(gaps == gaps[1])) return(paste("every interval", format_duration(gaps[1])))
  longest <- utils::head(order(-gaps, seq_along(gaps)), n)
  starts <- as_track_time(track$time[longest], track)
  starts <- if (inherits(starts, "POSIXct")) {
    format(starts)
  } else {
    paste(format(starts, trim = TRUE), "s")
  }
  spans <- vapply(gaps[longest], format_duration, "")
  paste("longest", paste(sprintf("%s from %s", spans, starts), collapse = "; "))
}
