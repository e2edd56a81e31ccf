#' A piecewise-constant diffusion along the track
#'
#' A diffusion coefficient that takes one value per interval of time: per
#' interval between consecutive fixes of a track, or per interval between
#' given break times. The object is a vectorised step function of time, so
#' it goes wherever a diffusion function goes ([bb_ud()], [bb_states()],
#' [encounter_probability()], [speed_distribution()]), and it carries its
#' pieces for the native integral.
#'
#' With `p` values and `p + 1` breaks the diffusion at time `t` is
#' `values[k]` for `breaks[k] <= t < breaks[k + 1]`; before `breaks[1]` it
#' is `values[1]`, and from `breaks[p + 1]` on it is `values[p]`.
#'
#' The pieces travel with the function as its attribute `lormet_path`, a
#' list of `breaks` (doubles, seconds, `p + 1` of them, finite and strictly
#' increasing) and `values` (doubles, `p` of them, finite and non-negative).
#' The native bridge reads that attribute and integrates the path in closed
#' form, as the sum of value times overlap over the pieces, the same rule as
#' the step function above; a function without it is integrated through R's
#' [stats::integrate()]. A path is rebuilt from its attribute whenever it is
#' handed to a bridge, so the function and the pieces cannot disagree.
#'
#' @param values The diffusion of each interval, in map units squared per
#'   second: finite, non-negative, one fewer than the breaks.
#' @param breaks The times that bound the intervals, strictly increasing:
#'   numbers (seconds), `POSIXct`, or a [bb_track()], whose fix times are
#'   then the breaks (one value per interval between consecutive fixes).
#' @param lower,upper `NULL`, or the lower and upper ends of a 95 %
#'   confidence interval of each value (`lower <= values <= upper`; `upper`
#'   may be `Inf`): the band that [ud_area()] with `ci = TRUE` uses.
#' @return A `bb_diffusion_path`: a function of time (seconds) returning the
#'   diffusion, of class `c("bb_diffusion_path", "function")`, with the
#'   attribute `lormet_path` and the class of the times (`POSIXct` times are
#'   shown as such by its print, plot and [as.data.frame()] methods). With
#'   `lower` and `upper`, and for the estimate of `bb_diffusion(method =
#'   "windowed")`, the attribute `ci`: a matrix with columns `lower` and
#'   `upper`, one row per piece, which [as.data.frame()] gives as columns,
#'   print summarises and plot shades.
#' @seealso [bb_diffusion()] with `method = "windowed"`, which estimates one
#'   from a track.
#' @family diffusion
#' @export
#' @examples
#' track <- bb_simulate(6)
#' path <- bb_diffusion_path(c(2, 2, 40, 40, 5), track)
#' path
#' path(c(0, 7200, 10799, 10800, 1e6))
#' as.data.frame(path)
#' bb_states(track, times = c(1800, 9000), diffusion = path)
#' # with a confidence band
#' banded <- bb_diffusion_path(c(2, 2, 40, 40, 5), track, lower = c(1, 1, 25, 25, 2),
#'                             upper = c(4, 4, 70, 70, 12))
#' as.data.frame(banded)
bb_diffusion_path <- function(values, breaks, lower = NULL, upper = NULL) {
  time_class <- "numeric"
  tz <- NULL
  if (inherits(breaks, "bb_track")) {
    check_track(breaks, "breaks")
    time_class <- attr(breaks, "time_class") %||% "numeric"
    tz <- attr(breaks, "tz")
    breaks <- breaks$time
  } else if (inherits(breaks, "POSIXct")) {
    time_class <- "POSIXct"
    tz <- attr(breaks, "tzone")
    breaks <- as.double(breaks)
  }
  breaks <- check_numeric_vector(breaks, "breaks", min_length = 2L)
  check_increasing(breaks, "breaks")
  values <- check_path_values(values, length(breaks) - 1L)
  new_diffusion_path(values, breaks, time_class = time_class, tz = tz,
                     ci = check_path_band(lower, upper, values))
}

# The band of a path: NULL, or the matrix of its pieces' interval ends.
check_path_band <- function(lower, upper, values) {
  if (is.null(lower) && is.null(upper)) return(NULL)
  if (is.null(lower) || is.null(upper)) {
    stop_arg(if (is.null(lower)) "lower" else "upper", "must be given with `",
             if (is.null(lower)) "upper" else "lower", "`: a band has both ends")
  }
  lower <- check_path_values(lower, length(values), "lower")
  upper <- check_numeric_vector(upper, "upper", finite = FALSE)
  if (length(upper) != length(values)) {
    stop_arg("upper", "must have one value per interval between the breaks, ", length(values),
             ", not ", length(upper))
  }
  ends <- list(list("lower", which(lower > values), "above"),
               list("upper", which(upper < values), "below"))
  for (end in ends) {
    if (length(end[[2]])) {
      stop_arg(end[[1]], "must bracket `values`; element ", end[[2]][1], " is ", end[[3]],
               " its value")
    }
  }
  cbind(lower = lower, upper = upper)
}

check_path_values <- function(values, pieces, arg = "values") {
  values <- check_numeric_vector(values, arg)
  if (length(values) != pieces) {
    stop_arg(arg, "must have one value per interval between the breaks, ", pieces,
             ", not ", length(values))
  }
  negative <- which(values < 0)
  if (length(negative)) {
    stop_arg(arg, "must be non-negative; element ", negative[1], " is ",
             format(values[negative[1]]))
  }
  values
}

# The step function and its pieces. The attribute `lormet_path` is what the
# native diffusion integral reads: `breaks`, p + 1 finite, strictly
# increasing doubles (seconds), and `values`, p finite non-negative doubles;
# the integral from lower to upper is the sum over the pieces of value times
# overlap, the pieces before the first break and after the last extended to
# minus and plus infinity, exactly step_function(). Further attributes (how
# the path was estimated) ride along in `...`.
new_diffusion_path <- function(values, breaks, time_class = "numeric", tz = NULL, ...) {
  fn <- step_function(breaks, values)
  structure(fn, lormet_path = list(breaks = breaks, values = values),
            time_class = time_class, tz = tz, ..., class = c("bb_diffusion_path", "function"))
}

# The diffusion at times t; its environment holds only the pieces, so that
# a path is small to send to parallel workers.
step_function <- function(breaks, values) {
  last <- length(values)
  function(t) values[pmin(pmax(findInterval(as.double(t), breaks), 1L), last)]
}

# A path handed to a bridge: its pieces checked and the function rebuilt from
# them, with the other attributes kept but the marks the native integral reads
# (a `lormet_constant` beside the pieces would be integrated as that constant).
checked_diffusion_path <- function(path, arg = "diffusion") {
  pieces <- attr(path, "lormet_path")
  if (!is.list(pieces) || is.null(pieces$breaks) || is.null(pieces$values)) {
    stop_arg(arg, "is a bb_diffusion_path without its pieces (attribute `lormet_path`); ",
             "make it with bb_diffusion_path()")
  }
  what <- paste0(arg, " breaks")
  breaks <- check_numeric_vector(pieces$breaks, what, min_length = 2L)
  check_increasing(breaks, what)
  values <- check_path_values(pieces$values, length(breaks) - 1L, paste0(arg, " values"))
  kept <- attributes(path)
  kept <- kept[setdiff(names(kept), c("lormet_constant", "lormet_path", "class", "srcref"))]
  do.call(new_diffusion_path, c(list(values, breaks), kept))
}

path_pieces <- function(x) attr(x, "lormet_path")

# Times in the class of the path's breaks.
path_times <- function(x, secs) {
  if (identical(attr(x, "time_class"), "POSIXct")) {
    as.POSIXct(secs, origin = "1970-01-01", tz = attr(x, "tz") %||% "")
  } else {
    secs
  }
}

#' @export
print.bb_diffusion_path <- function(x, ...) {
  pieces <- path_pieces(x)
  p <- length(pieces$values)
  span <- range(pieces$breaks)
  ends <- format(path_times(x, span), trim = TRUE)
  if (!identical(attr(x, "time_class"), "POSIXct")) ends <- paste(ends, "s")
  cat(sprintf("<bb_diffusion_path> %d piece%s over %s, from %s to %s\n", p, if (p != 1) "s" else "",
              format_duration(diff(span)), ends[1], ends[2]))
  cat(sprintf("diffusion %s to %s %s, median %s\n",
              format(min(pieces$values), digits = 4), format(max(pieces$values), digits = 4),
              diffusion_unit(x),
              format(stats::median(pieces$values), digits = 4)))
  band <- attr(x, "ci")
  if (!is.null(band)) {
    # Pieces whose lower end is 0 (errors that explain the scatter) have no
    # ratio of ends; they are counted apart.
    open <- !(band[, "lower"] > 0)
    factor <- band[!open, "upper"] / band[!open, "lower"]
    if (length(factor)) {
      cat(sprintf(paste0("95 %% confidence band per piece: upper end over lower end ",
                         "a median %s, from %s to %s%s\n"),
                  format(stats::median(factor), digits = 3), format(min(factor), digits = 3),
                  format(max(factor), digits = 3),
                  if (any(open)) {
                    sprintf("; %d piece%s with a lower end of 0", sum(open),
                            if (sum(open) != 1) "s" else "")
                  } else {
                    ""
                  }))
    } else {
      cat(sprintf("95 %% confidence band per piece: every lower end 0, upper ends %s to %s\n",
                  format(min(band[, "upper"]), digits = 3),
                  format(max(band[, "upper"]), digits = 3)))
    }
  }
  if (identical(attr(x, "method"), "windowed")) {
    chosen <- nrow(attr(x, "change_points"))
    cat(sprintf(paste("windowed estimate: windows of %d fixes,",
                      "change points at least %d fixes from their ends,",
                      "%d change point%s (%d marked: chosen by at least half the windows",
                      "that could place them, the level changing by a factor of 2 or more,",
                      "at most the 20 strongest)%s\n"),
                attr(x, "window"), attr(x, "margin"), chosen, if (chosen != 1) "s" else "",
                length(path_change_points(x)),
                if (is.null(attr(x, "max_gap"))) {
                  ""
                } else {
                  sprintf(", no window across gaps over %s s", format(attr(x, "max_gap")))
                }))
  }
  invisible(x)
}

#' @export
as.data.frame.bb_diffusion_path <- function(x, ...) {
  pieces <- path_pieces(x)
  p <- length(pieces$values)
  out <- data.frame(start = path_times(x, pieces$breaks[-(p + 1L)]),
                    end = path_times(x, pieces$breaks[-1L]),
                    value = pieces$values)
  band <- attr(x, "ci")
  if (!is.null(band)) out <- data.frame(out, lower = band[, "lower"], upper = band[, "upper"])
  out
}

#' Plot a diffusion path
#'
#' The diffusion against time on a logarithmic axis, one level per piece,
#' over the shaded 95 % confidence band of each piece where the path has one
#' (the estimate of [bb_diffusion()] with `method = "windowed"`). Strong
#' change points are marked by dashed lines: for an estimate of
#' [bb_diffusion()] those that at least half of the windows able to place a
#' change point there chose and across which the level (the mean of the path
#' over half a window on either side) changes by a factor of 2 or more,
#' otherwise the breaks where the value changes; of either, at most
#' `change_points`, those with the largest change of level, none within a
#' window (`window - 1` median intervals) of a stronger one. Gaps in the
#' track, intervals longer than `max_gap`, are shaded. Values of 0, which a
#' logarithmic axis cannot show, are drawn at its bottom, a decade below the
#' smallest positive value. `POSIXct` times get date ticks that suit the
#' span (months, days or hours), the year and time zone in the axis title.
#'
#' @param x A [bb_diffusion_path()].
#' @param change_points The most change points to mark, the strongest: a
#'   whole number, 0 for none, `Inf` for every one that qualifies.
#' @param max_gap Intervals longer than this many seconds are shaded as
#'   gaps; `NULL` for the `max_gap` of the estimate, or else five times the
#'   median interval. `Inf` shades none.
#' @param col,lwd Colour and width of the diffusion.
#' @param band_col Colour of the confidence band.
#' @param xlab,ylab,main Axis labels and title; `NULL` for the defaults.
#' @param ... Further arguments to [graphics::plot()].
#' @return `x`, invisibly.
#' @family diffusion
#' @export
#' @examples
#' track <- bb_simulate(8)
#' plot(bb_diffusion_path(c(2, 2, 2, 40, 40, 40, 5), track))
plot.bb_diffusion_path <- function(x, max_gap = NULL, col = "black", lwd = 1.5,
                                   band_col = "#bcd6ee", xlab = NULL,
                                   ylab = NULL, main = NULL, change_points = 20, ...) {
  change_points <- check_number(change_points, "change_points", min = 0, finite = FALSE)
  if (is.finite(change_points) && change_points != round(change_points)) {
    stop_arg("change_points", "must be a whole number or Inf, not ", describe_value(change_points))
  }
  pieces <- path_pieces(x)
  breaks <- pieces$breaks
  values <- pieces$values
  p <- length(values)
  max_gap <- max_gap %||% attr(x, "max_gap") %||% (5 * stats::median(diff(breaks)))
  max_gap <- check_number(max_gap, "max_gap", min = 0, min_open = TRUE, finite = FALSE)
  posix <- identical(attr(x, "time_class"), "POSIXct")
  # Numeric times are shown in the unit that suits the span.
  unit <- if (posix) c(seconds = 1) else time_unit(diff(range(breaks)))
  at <- if (posix) path_times(x, breaks) else breaks / unit
  band <- attr(x, "ci")
  drawn <- c(values, band)
  positive <- drawn[drawn > 0 & is.finite(drawn)]
  ylim <- if (length(positive)) range(positive) else c(1e-3, 1)
  if (ylim[2] <= ylim[1]) ylim <- ylim * c(0.5, 2)
  # Zeros go a decade below the smallest positive value, infinite upper
  # ends of the band to the top.
  if (any(drawn == 0)) ylim[1] <- ylim[1] / 10
  shown <- pmax(values, ylim[1])
  ticks <- if (posix) date_ticks(path_times(x, range(breaks)), attr(x, "tz") %||% "")
  graphics::plot(as.double(range(at)), ylim, type = "n", log = "y", main = main,
                 xaxt = if (posix) "n" else "s", yaxt = "n",
                 xlab = xlab %||% if (posix) ticks$title else paste0("time (", names(unit), ")"),
                 ylab = ylab %||% sprintf("diffusion (%s)", diffusion_unit(x)), ...)
  plain_log_axis(2)
  if (posix) {
    graphics::axis(1, at = ticks$at, labels = ticks$labels)
    graphics::axis(1, at = ticks$minor, labels = FALSE, tcl = -0.25)
  }
  at <- as.double(at)
  key <- list(legend = "diffusion", col = col, lty = 1, lwd = lwd, fill = NA, border = NA)
  if (!is.null(band)) {
    # One stepped polygon, upper ends forwards and lower ends back, so that
    # no seams show between the pieces.
    steps <- as.double(rbind(at[-(p + 1L)], at[-1L]))
    graphics::polygon(c(steps, rev(steps)),
                      c(rep(pmin(band[, "upper"], ylim[2]), each = 2L),
                        rev(rep(pmax(band[, "lower"], ylim[1]), each = 2L))),
                      col = band_col, border = NA)
    key <- list(legend = c(key$legend, "95 % confidence band"), col = c(col, NA), lty = c(1, NA),
                lwd = c(lwd, NA), fill = c(NA, band_col), border = c(NA, band_col))
  }
  gaps <- which(diff(breaks) > max_gap)
  if (length(gaps)) {
    usr <- graphics::par("usr")
    graphics::rect(at[gaps], 10^usr[3], at[gaps + 1L], 10^usr[4], col = "grey88", border = NA)
    key <- list(legend = c(key$legend, "gap in the track"), col = c(key$col, NA),
                lty = c(key$lty, NA), lwd = c(key$lwd, NA), fill = c(key$fill, "grey88"),
                border = c(key$border, "grey88"))
  }
  changes <- path_change_points(x, most = change_points)
  if (length(changes)) {
    graphics::abline(v = if (posix) changes else changes / unit,
                     col = "firebrick", lty = 2, lwd = 0.8)
    key <- list(legend = c(key$legend, "change point"), col = c(key$col, "firebrick"),
                lty = c(key$lty, 2), lwd = c(key$lwd, 0.8), fill = c(key$fill, NA),
                border = c(key$border, NA))
  }
  graphics::segments(at[-(p + 1L)], shown, at[-1L], shown, col = col, lwd = lwd, lend = 1)
  if (p > 1) graphics::segments(at[2:p], shown[-p], at[2:p], shown[-1L], col = col, lwd = lwd / 2)
  ends <- as.double(at)
  drawn_x <- c(ends[-(p + 1L)], (ends[-1L] + ends[-(p + 1L)]) / 2, ends[-1L])
  graphics::legend(emptiest_corner(drawn_x, rep(log10(shown), 3)), legend = key$legend,
                   col = key$col, lty = key$lty, lwd = key$lwd,
                   fill = key$fill, border = key$border, bg = "white", cex = 0.8)
  invisible(x)
}

# The change points a plot marks, in seconds, strongest first: of an
# estimate, those that at least half of the windows able to place one there
# chose and across which the path's level changes by a factor of at least
# `least_ratio`; of any other path, the breaks where the value changes. At
# most `most` of them, the strongest: the largest change of level across
# them (the mean over half a window on each side for an estimate, the step
# itself otherwise), none within a window of a stronger one.
path_change_points <- function(x, most = 20, least_ratio = 2) {
  pieces <- path_pieces(x)
  values <- pieces$values
  breaks <- pieces$breaks
  p <- length(values)
  chosen <- attr(x, "change_points")
  if (!is.null(chosen)) {
    # A change point that only one window of several chose is noise.
    able <- (attr(x, "window") - 2L * attr(x, "margin") - 1L) %/% 2L
    times <- as.double(chosen$time[chosen$windows >= ceiling(able / 2)])
    # The change point at break k starts piece k; the level on each side is
    # the mean of up to half a window of pieces.
    k <- match(times, breaks)
    half <- (attr(x, "window") - 1L) %/% 2L
    side_mean <- function(from, to) {
      vapply(seq_along(from), function(i) mean(values[max(1L, from[i]):min(p, to[i])]), numeric(1))
    }
    strength <- abs(log(side_mean(k, k + half - 1L)) - log(side_mean(k - half, k - 1L)))
    keep <- !is.na(strength) & strength >= log(least_ratio)
    times <- times[keep]
    strength <- strength[keep]
  } else {
    if (p < 2L) return(numeric())
    k <- which(values[-1L] != values[-p]) + 1L
    times <- breaks[k]
    strength <- abs(log(values[k]) - log(values[k - 1L]))
  }
  # Strongest first, each kept unless a stronger one lies within a window
  # (the windows over one change choose change points around it).
  near <- if (!is.null(chosen)) 2 * half * stats::median(diff(breaks)) else 0
  kept <- integer()
  for (i in order(-strength, times)) {
    if (length(kept) >= most) break
    if (!any(abs(times[kept] - times[i]) < near)) kept <- c(kept, i)
  }
  times[sort(kept)]
}

# Date ticks over the span of POSIXct times `span`: pretty()'s, which
# suit the span (months, days, hours), kept within it, and the axis title
# with the year (or years) and the time zone that the labels leave out.
date_ticks <- function(span, tz) {
  at <- pretty(span, n = 7)
  labels <- attr(at, "labels")
  inside <- at >= span[1] & at <= span[2]
  minor <- as.double(pretty(span, n = 14))
  minor <- minor[minor >= as.double(span[1]) & minor <= as.double(span[2])]
  years <- unique(format(span, "%Y", tz = tz))
  zone <- format(span[1], "%Z", tz = tz)
  title <- sprintf("time (%s%s)", paste(years, collapse = " to "),
                   if (nzchar(zone)) paste0(", ", zone) else "")
  if (all(grepl("^[0-9]{4}", labels))) {
    title <- if (nzchar(zone)) sprintf("time (%s)", zone) else "time"
  }
  list(at = as.double(at[inside]), labels = labels[inside], minor = minor, title = title)
}

time_unit <- function(seconds) {
  units <- c(days = 86400, hours = 3600, minutes = 60, seconds = 1)
  fits <- which(seconds >= 3 * units)
  units[if (length(fits)) fits[1] else 4L]
}
