# The methods of an encounter test (bb_encounter_test, encounter-test.R):
# the data frame of the observed and shifted times, print, and the histogram
# of the shifts' times on a log axis.

# The observed expected time (lag 0) and the null's, one row per shift.
#' @export
as.data.frame.bb_encounter_test <- function(x, ...) {
  data.frame(kind = c("observed", rep("null", length(x$null))), lag = c(0, x$lags),
             expected_time = c(x$observed, x$null))
}

#' @export
print.bb_encounter_test <- function(x, ...) {
  # the header names the hypothesis tested, not a finding: the p-value says how it fared
  cat(sprintf("<bb_encounter_test> %s and %s within %s; alternative: %s\n", x$animals[1],
              x$animals[2], format_length(x$distance, x),
              switch(x$alternative,
                     attraction = "attraction (more time together than when shifted)",
                     avoidance = "avoidance (less time together than when shifted)",
                     two.sided = "attraction or avoidance")))
  cat(sprintf("expected time within the distance: %s of the %s tracked together\n",
              format_duration(x$observed), format_duration(x$tracked_time)))
  cat(sprintf("at %d shifts of %s to %s: mean %s (%s to %s); observed / mean %s\n",
              length(x$null), format_duration(min(x$lags)), format_duration(max(x$lags)),
              format_duration(mean(x$null)), format_duration(min(x$null)),
              format_duration(max(x$null)), format(x$ratio, digits = 3)))
  if (is.na(x$p_value) && !encountered(x$observed, x$null)) {
    cat(sprintf("p-value NA: no encounter to test (below %s observed and at every shift)\n",
                format_duration(no_encounter_time)))
  } else {
    cat(sprintf("p-value %s\n", format.pval(x$p_value, digits = 3)))
  }
  if (!is.null(x$decorrelation)) {
    short <- !is.na(x$p_value) && x$tracked_time < short_test_ratio * x$decorrelation
    cat(sprintf("common tracked time %.3g times the decorrelation time of the positions (%s)%s\n",
                x$tracked_time / x$decorrelation, format_duration(x$decorrelation),
                if (short) ": too short for an exact level" else ""))
  }
  invisible(x)
}

#' Plot an encounter test
#'
#' The histogram of the expected times within the distance at the shifts of
#' [encounter_test()] on a logarithmic axis (the times of a herd span orders
#' of magnitude), with the observed time as a vertical line inside the axis.
#' Shifts of times more than 12 orders of magnitude below the longest (or of
#' 0) are counted in the first bar, which a note says.
#'
#' @param x A `bb_encounter_test`.
#' @param breaks Passed to [graphics::hist()] of the times' logarithms.
#' @param col,line_col Colours of the bars and of the observed time.
#' @param xlab,main Axis label and title; `NULL` for the defaults.
#' @param ... Further arguments to [graphics::plot()].
#' @return `x`, invisibly.
#' @family encounters
#' @export
#' @examples
#' a <- bb_simulate(100, diffusion = 10, seed = 1)
#' b <- bb_simulate(100, diffusion = 10, seed = 2)
#' plot(encounter_test(a, b, distance = 300, n = 49, diffusion1 = 10, diffusion2 = 10))
plot.bb_encounter_test <- function(x, breaks = 20, col = "grey80", line_col = "firebrick",
                                   xlab = NULL, main = NULL, ...) {
  times <- c(x$null, x$observed)
  title <- main %||% sprintf("%s and %s: observed and at %d shifts", x$animals[1], x$animals[2],
                             length(x$null))
  if (!any(times > 0)) {
    # nothing to draw on a log axis: animals far apart
    graphics::plot(0:1, 0:1, type = "n", axes = FALSE, xlab = "", ylab = "", main = title, ...)
    note_in_middle(sprintf("no encounter: every expected time within %s is 0",
                           format_length(x$distance, x)))
    return(invisible(x))
  }
  unit <- duration_unit(max(c(times, 0)))
  scale <- log_time_scale(times / unit$seconds)
  null <- pmax(x$null / unit$seconds, 10^scale$floor)
  observed <- max(x$observed / unit$seconds, 10^scale$floor)
  h <- graphics::hist(log10(null), breaks = breaks, plot = FALSE)
  xlim <- range(c(h$breaks, log10(observed)))
  xlim <- xlim + c(-0.06, 0.06) * max(diff(xlim), 1)
  p <- if (is.na(x$p_value)) "NA, no encounter" else format.pval(x$p_value, digits = 2)
  graphics::plot(h, col = col, border = "white", xlim = xlim, axes = FALSE,
                 xlab = xlab %||% sprintf("expected %s within %s (log scale)", unit$name,
                                          format_length(x$distance, x)),
                 main = title, ...)
  log_time_axis(xlim)
  graphics::axis(2, las = 1)
  graphics::abline(v = log10(observed), col = line_col, lwd = 2)
  below <- sum(x$null / unit$seconds < 10^scale$floor)
  first_bar <- if (below) {
    sprintf("%d shifts below %s in the first bar", below, log_label(scale$floor))
  }
  graphics::legend("topright",
                   legend = c("at the shifts", sprintf("observed (p = %s)", p), first_bar),
                   fill = c(col, NA, if (below) NA), border = c("white", NA, if (below) NA),
                   col = c(NA, line_col, if (below) NA), lwd = c(NA, 2, if (below) NA),
                   bty = "n", cex = 0.8)
  invisible(x)
}

# The least power of ten shown: that of the smallest positive time, at most
# 12 orders of magnitude below the longest.
log_time_scale <- function(values) {
  positive <- values[is.finite(values) & values > 0]
  if (!length(positive)) return(list(floor = 0))
  top <- log10(max(positive))
  list(floor = max(floor(log10(min(positive))), floor(top) - 12))
}

# An axis of powers of ten over `lim` (in log10): numbers written in full
# over up to six orders of magnitude, as 10 to a power beyond.
log_time_axis <- function(lim) {
  powers <- seq(ceiling(lim[1]), floor(lim[2]))
  if (diff(lim) <= 3) {
    # 1, 2 and 5 of each decade
    at <- log10(outer(c(1, 2, 5), 10^seq(floor(lim[1]), ceiling(lim[2]))))
    at <- sort(at[at >= lim[1] & at <= lim[2]])
    graphics::axis(1, at = at, labels = format_key_values(10^at))
    return(invisible())
  }
  if (length(powers) > 8L) powers <- powers[powers %% ceiling(length(powers) / 8) == 0]
  graphics::axis(1, at = powers, labels = if (diff(lim) <= 7) format_key_values(10^powers) else
    as.expression(lapply(powers, function(k) bquote(10^.(k)))))
}

log_label <- function(power) {
  if (abs(power) <= 4) format_key_values(10^power) else sprintf("1e%d", power)
}
