# Encounters between two animals under Brownian bridges: the expected time
# within a distance, from the probability at common times that their
# separation lies within it.

#' Probability that two animals are within a distance of each other
#'
#' Models each animal's track as a Brownian bridge and evaluates, at common
#' times spaced `time_step` apart over the span both tracks cover, the
#' probability that the two animals are at most `distance` apart. The
#' separation of the two bridges at a time is bivariate normal, with mean
#' the difference of their mean positions and variance the sum of their
#' variances, so the probability is a Rice distribution function. Summed
#' with the time each instant stands for, the probabilities give the expected
#' time the two animals spend within `distance` of each other.
#'
#' @param track1,track2 The two animals' tracks, made by [bb_track()], with
#'   times on the same clock.
#' @param distance The encounter distance in map units; non-negative.
#' @param diffusion1,diffusion2 Diffusion coefficients of the two animals, in
#'   map units squared per second: a non-negative number, or a vectorised
#'   function of time in seconds (see [bb_states()]). By default the
#'   maximum-likelihood constant of each track, from [bb_diffusion()].
#' @param time_step Seconds between the evaluation times; positive. `NULL`
#'   (the default) takes a tenth of the shorter median fix interval of the
#'   two tracks.
#' @param allow_disjoint When the tracks do not overlap in time, `FALSE` (the
#'   default) stops with an error; `TRUE` returns an expected time of 0.
#' @param max_gap `NULL` for each track's own `max_gap` (see [bb_track()]),
#'   or the longest interval between fixes, in seconds, as a `difftime` or as
#'   text such as `"1 day"`, that carries a bridge, for both tracks. Only the
#'   time that both tracks
#'   cover outside their gaps (longer intervals) counts: no evaluation time
#'   falls in a gap of either. `Inf` bridges every interval. Without either,
#'   every interval is bridged, with a warning when intervals longer than ten
#'   times the median hold more than a tenth of a track's time.
#' @param states `"smoothed"` (the default) for each animal's positions
#'   conditioned on every fix of its run, or `"bridge"` for the classic
#'   bridges between consecutive fixes: see Smoothed states in [bb_states()].
#' @return A `bb_encounter_probability`: a list with `expected_time`
#'   (seconds), `distance`, `overlap` (start and end of the common span, in
#'   seconds), `tracked_time` (seconds of the common span outside the gaps of
#'   both tracks) and `times`, a data frame with one row per evaluation time:
#'   `time`, `probability`, `mean_separation` (distance between the two
#'   bridge means), `sd_separation` (standard deviation of the separation
#'   per coordinate) and `weight` (seconds the time stands for); `animals`,
#'   the two animals' names (those their tracks carry, see [bb_track()]
#'   with `id`, else the arguments as written); `pieces`, a matrix of the
#'   `start` and `end` (seconds) of each stretch of common tracked time,
#'   between which the gaps have no probability; and the attribute `crs`,
#'   the tracks' coordinate reference system, the unit of `distance`.
#' @seealso [encounter_ud()] for where encounters happen, [encounter_time()]
#'   for straight-line movement.
#' @family encounters
#' @export
#' @examples
#' a <- bb_simulate(60, diffusion = 5, seed = 1)
#' b <- bb_simulate(60, diffusion = 5, seed = 2)
#' p <- encounter_probability(a, b, distance = 200)
#' p
#' head(p$times)
#' plot(p)
encounter_probability <- function(track1, track2, distance,
                                  diffusion1 = bb_diffusion(track1),
                                  diffusion2 = bb_diffusion(track2), time_step = NULL,
                                  allow_disjoint = FALSE, max_gap = NULL,
                                  states = c("smoothed", "bridge")) {
  states <- check_states(states)
  given_as <- list(substitute(track1), substitute(track2))
  args <- check_encounter_args(track1, track2, distance, time_step, allow_disjoint,
                               max_gap = max_gap)
  about <- list(animals = animal_names(list(track1, track2), given_as), pieces = args$pieces,
                crs = crs_of(track1) %||% crs_of(track2))
  track1 <- args$track1
  track2 <- args$track2
  fn1 <- without_long_gap_warnings(checked_diffusion(diffusion1, "diffusion1",
                                                     fix_times = track1$time))
  fn2 <- without_long_gap_warnings(checked_diffusion(diffusion2, "diffusion2",
                                                     fix_times = track2$time))
  warn_if_integrate_masked(list(fn1, fn2))
  overlap <- args$overlap
  if (is.null(overlap)) {
    return(new_encounter_probability(0, args$distance, c(NA_real_, NA_real_),
                                     empty_probability_times(), 0, about))
  }
  guard_cost("encounter_probability", cost_rates$encounter_probability,
             states = evaluation_count(args$pieces, args$time_step))
  states <- bridge_pair_states(track1, track2, fn1, fn2, args$pieces, args$time_step, states)
  records <- separation_records(states)
  times <- data.frame(
    time = as_track_time(states$times, track1),
    probability = within_probabilities(records, records[3, ], args$distance),
    mean_separation = sqrt(records[1, ]^2 + records[2, ]^2),
    sd_separation = sqrt(records[3, ]),
    weight = states$weight
  )
  expected <- expected_encounter_time(records, args$distance)
  new_encounter_probability(expected, args$distance, overlap, times, args$tracked_time, about)
}

# Sum of weight times probability within `distance` over the records. Without
# location error the bridges are exact at fix times: there the separation is
# known and the probability is 0 or 1.
expected_encounter_time <- function(records, distance) {
  exact <- records[3, ] == 0
  hit <- sqrt(records[1, ]^2 + records[2, ]^2) <= distance
  encounter_bbmm_sum(records[, !exact, drop = FALSE], distance) +
    sum(records[4, exact & hit])
}

# The probability that the separation of each record is within `distance`
# when its variance per coordinate is `variance`: 0 or 1 where the variance
# is 0 and the separation known.
within_probabilities <- function(records, variance, distance) {
  mean_length <- sqrt(records[1, ]^2 + records[2, ]^2)
  probability <- as.double(mean_length <= distance)
  spread <- which(variance != 0)
  probability[spread] <- probabilities_within(records[1, spread], records[2, spread],
                                              variance[spread], distance)
  probability
}

# The probability within `distance` of bivariate normal separations of mean
# (dx, dy) and variance `variance` per coordinate, with the doubles of
# encounterBBMM on each single record (dx, dy, variance, 1): the lower Marcum
# tail at (mean_length / sd, distance / sd), with mean_length = sqrt(dx^2 +
# dy^2) and sd = sqrt(variance).
#
# One encounterBBMM call sums its records, so the values of many records come
# from encounterUD instead, which evaluates the same tail for every pair of a
# cell and a component: component k sits alone on cell k of a single column
# of cells 64 apart, its first distribution centred on the cell with the
# variance whose density there is exactly 1 (v with v * 2 pi == 1 in double
# precision) and weight 1, so that the cell is 0 + tail * (1 * 1), the tail
# itself. Its second distribution lies mean_length away along x with the
# standard deviation sd, so that the tail's arguments are sqrt(mean_length^2)
# / sd, which is mean_length / sd wherever mean_length^2 neither overflows nor
# underflows (checked), and distance / sd. The other cells are 64 or more
# away, where the density, exp(-64^2 / (2 v)), is exactly 0: their terms are
# skipped, or +0 where they are evaluated. Records for which this does not
# hold (arguments that are not finite) take one encounterBBMM call each.
probabilities_within <- function(dx, dy, variance, distance, piece_size = 128L) {
  mean_length <- sqrt(dx^2 + dy^2)
  sd <- sqrt(variance)
  out <- double(length(mean_length))
  unit_density <- unit_density_variance()
  a <- mean_length / sd
  b <- distance / sd
  fast <- is.finite(a) & is.finite(b) & sqrt(mean_length * mean_length) == mean_length &
    !is.null(unit_density)
  one_by_one <- which(!fast)
  for (k in one_by_one) out[k] <- native_encounter_bbmm(c(dx[k], dy[k], variance[k], 1), distance)
  fast <- which(fast)
  # Every component looks at every cell of the column, so a piece of n
  # records costs n^2 cell checks of a nanosecond besides the call's some
  # 20 microseconds: pieces of about 128 balance the two.
  for (piece in seq_len(ceiling(length(fast) / piece_size))) {
    at <- fast[((piece - 1L) * piece_size + 1L):min(length(fast), piece * piece_size)]
    centres <- 64 * (seq_along(at) - 1)
    n <- length(at)
    out[at] <- native_encounter_ud(distance, double(n), centres, rep(unit_density, n), rep(1, n),
                                   mean_length[at], centres, sd[at], 0, centres)
  }
  out
}

# The variance v of an isotropic normal whose density at its mean,
# 1 / (v * 2 pi), is exactly 1 in double precision; NULL if none is near
# 1 / (2 pi).
unit_density_variance <- function() {
  two_pi <- 6.283185307179586
  guess <- 1 / two_pi
  for (v in guess * (1 + c(0, -1, 1, -2, 2) * .Machine$double.eps)) if (v * two_pi == 1) return(v)
  NULL
}

encounter_bbmm_sum <- function(records, distance) {
  native_encounter_bbmm(records, distance)
}

empty_probability_times <- function() {
  data.frame(time = numeric(), probability = numeric(), mean_separation = numeric(),
             sd_separation = numeric(), weight = numeric())
}

# `about` names the two animals, gives the pieces of common tracked time
# (rows start, end, seconds) and the system whose unit `distance` is in.
new_encounter_probability <- function(expected_time, distance, overlap, times, tracked_time,
                                      about = list()) {
  structure(list(expected_time = expected_time, distance = distance,
                 overlap = overlap, tracked_time = tracked_time, times = times,
                 animals = about$animals, pieces = about$pieces),
            crs = about$crs, class = "bb_encounter_probability")
}

#' Plot encounter probabilities over time
#'
#' The probability that the two animals are within the encounter distance,
#' at each evaluation time of [encounter_probability()], titled with the
#' animals' names and the distance in the map's unit. Gaps, where one of the
#' tracks has an interval longer than `max_gap` and no probability is
#' computed, are shaded and the line is broken across them.
#'
#' @param x A `bb_encounter_probability`.
#' @param xlab,ylab,main Axis labels and title; `NULL` for the defaults.
#' @param type,ylim Passed to [graphics::plot()].
#' @param ... Further arguments to [graphics::plot()].
#' @return `x`, invisibly.
#' @family encounters
#' @export
#' @examples
#' a <- bb_simulate(60, diffusion = 5, seed = 1)
#' b <- bb_simulate(60, diffusion = 5, seed = 2)
#' plot(encounter_probability(a, b, distance = 200, diffusion1 = 5, diffusion2 = 5))
plot.bb_encounter_probability <- function(x, xlab = NULL, ylab = NULL, main = NULL, type = "l",
                                          ylim = c(0, 1), ...) {
  titles <- probability_titles(x)
  xlab <- xlab %||% titles$x
  ylab <- ylab %||% titles$y
  main <- main %||% titles$main
  if (!nrow(x$times)) {
    # Tracks that do not overlap in time have no evaluation times to draw.
    graphics::plot(c(0, 1), ylim %||% c(0, 1), type = "n", xlab = xlab, ylab = ylab, main = main,
                   xaxt = "n", ...)
    graphics::text(0.5, mean(ylim %||% c(0, 1)), "the tracks do not overlap in time")
    return(invisible(x))
  }
  drawn <- probability_line(x)
  # Seconds as numbers are written in full, as on maps, never as 1.12e+09.
  seconds <- !inherits(x$times$time, "POSIXct")
  graphics::plot(drawn$time, drawn$probability, xlab = xlab, ylab = ylab, main = main, type = type,
                 ylim = ylim, xaxt = if (seconds) "n" else "s", ...)
  if (seconds) {
    graphics::axis(1, at = graphics::axTicks(1), labels = coordinate_labels(graphics::axTicks(1)))
  }
  gaps <- probability_gaps(x)
  if (nrow(gaps)) {
    usr <- graphics::par("usr")
    graphics::rect(gaps[, "start"], usr[3], gaps[, "end"], usr[4], col = "grey88", border = NA)
    # the line again over the shading
    graphics::lines(drawn$time, drawn$probability, type = type, ...)
    graphics::box()
    graphics::legend(emptiest_corner(as.double(x$times$time), x$times$probability),
                     legend = "gap: no probability computed", fill = "grey88", border = "grey88",
                     inset = 0.01,
                     bg = "white", cex = 0.8)
  }
  invisible(x)
}

# The axis titles and the title of the plot: the distance in the map's unit,
# the animals by name.
probability_titles <- function(x) {
  within <- format_length(x$distance, x)
  list(x = if (inherits(x$times$time, "POSIXct")) "time" else "time (s)",
       y = paste("probability within", within),
       main = if (length(x$animals) == 2L) {
         sprintf("%s and %s within %s", x$animals[1], x$animals[2], within)
       })
}

# The probabilities in time order with an NA row between the pieces of
# common tracked time, so that the line is broken across the gaps.
probability_line <- function(x) {
  times <- x$times[c("time", "probability")]
  if (NROW(x$pieces) < 2L) return(times)
  starts <- x$pieces[, "start"]
  piece <- findInterval(as.double(times$time), starts)
  rows <- unlist(lapply(split(seq_len(nrow(times)), piece), function(r) c(r, NA)),
                 use.names = FALSE)
  times[utils::head(rows, -1L), ]
}

# The gaps between the pieces of common tracked time (rows start, end, in
# seconds, which are also the plot's coordinates for POSIXct times).
probability_gaps <- function(x) {
  pieces <- x$pieces
  n <- NROW(pieces)
  if (n < 2L) return(matrix(numeric(), 0L, 2L, dimnames = list(NULL, c("start", "end"))))
  cbind(start = pieces[-n, "end"], end = pieces[-1L, "start"])
}

# The probability at each evaluation time (the table `times`).
#' @export
as.data.frame.bb_encounter_probability <- function(x, ...) x$times

#' @export
print.bb_encounter_probability <- function(x, ...) {
  cat(sprintf("<bb_encounter_probability> %swithin %s\n",
              if (length(x$animals) == 2L) paste(x$animals[1], "and", x$animals[2], "") else "",
              format_length(x$distance, x)))
  if (anyNA(x$overlap)) {
    cat("The tracks do not overlap in time: expected time within the distance 0\n")
    return(invisible(x))
  }
  span <- x$tracked_time %||% diff(x$overlap)
  cat(sprintf("Expected time within the distance: %s (%.3g%% of the %s tracked together)\n",
              format(as_duration(x$expected_time)),
              if (span > 0) 100 * x$expected_time / span else 0, format(as_duration(span))))
  if (nrow(x$times)) {
    top <- which.max(x$times$probability)
    cat(sprintf("%d evaluation times; highest probability %.3g at %s\n", nrow(x$times),
                x$times$probability[top], format(x$times$time[top])))
  }
  invisible(x)
}
