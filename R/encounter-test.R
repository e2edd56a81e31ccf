# A test of attraction or avoidance between two animals: the expected time
# within a distance under their bridges against the times the same two
# tracks give when one is shifted in time against the other. The methods of
# its result are in encounter-test-methods.R.

#' Do two animals meet more (or less) than by chance? A test by time shifts
#'
#' Compares the expected time two animals spend within `distance` of each
#' other under their Brownian bridges (the `expected_time` of
#' [encounter_probability()]) with the times the same two tracks give when
#' the second is shifted in time against the first. A shift keeps each
#' animal's own movement, where it went and how, and breaks only the timing
#' between them: if the animals move independently over a shared range,
#' the observed time is one of the shifted ones; an animal that follows or
#' joins the other spends more time close to it than at any shift, one that
#' avoids it less.
#'
#' @section The shifts:
#' The bridges of both animals are evaluated once, every `time_step` seconds
#' over their common tracked time (the time both cover outside their gaps,
#' as for [encounter_probability()]). A shift of `k` steps pairs the first
#' animal's state at each step `i` with the second's at step `i + k`,
#' circularly: past the end of the common tracked time, the second animal's
#' states start again from its beginning, so every shift uses all of both
#' tracks' states exactly once and stands for the same tracked time. Across
#' a gap the shift runs on in tracked time, the gap left out.
#'
#' A shift by a short lag leaves the second track nearly where it was
#' against the first, and an animal that follows another an hour behind
#' would still look attracted at a lag of two hours. So no shift is shorter
#' than `min_lag` in either direction: the `n` shifts are spread evenly
#' over the lags from `min_lag` to the common tracked time minus `min_lag`
#' (the same lag backwards). The shifts are fixed by the tracks, `n`,
#' `min_lag` and `time_step`, with no random numbers, so the test gives the
#' same result every time and under any future plan. With evenly spread
#' shifts the p-value is that of a systematic (rather than random) sample of
#' the shifts; over the `n` of the default it differs from the exact one
#' over all shifts by a few thousandths.
#'
#' The shifted second track is the original cut at one instant and its two
#' pieces swapped, and its states are exchangeable with the original's only
#' when the common tracked time spans many times the time over which an
#' animal's position forgets where it was (the time to cross its range). In
#' simulations of independent animals in a shared range
#' (bench/encounter-test.R, the calibration article gives the figures) the
#' test at 5 % rejected 4 to 5.5 % of the pairs when that ratio was about 18,
#' and 9.5 to 11 % when it was about 8.
#' The result gives the ratio as `tracked_time / decorrelation`, where
#' `decorrelation` is the longest lag, over both coordinates of both
#' animals, at which the autocorrelation of the bridge means falls below
#' `exp(-1)`, and warns (class `lormet_warning_short_test`) below 15: read
#' the p-value of such a pair as a guide, not as an exact level.
#'
#' Animals that keep the same daily rhythm (resting at night, drinking at
#' dusk) at common places meet more at their true timing than at shifts that
#' put one's night against the other's day: such a test finds attraction to
#' the places and hours, not necessarily to each other. Shifts by whole days
#' would keep the rhythm; over a common tracked time of a few weeks they are
#' too few for a test.
#'
#' @section What the test finds:
#' Animals together in time: the test compares the animals' timing with
#' shifts of at least `min_lag`, so it finds an animal that is near the other
#' at about the same hours, and one that passes the same places a day or more
#' later only while its position then is still close to the other's now. In
#' simulations of a follower at the first animal's position some time
#' earlier plus noise (hourly fixes in a shared range whose positions
#' decorrelate over two days, within 200 m, 199 shifts; bench/encounter-test.R
#' and bench/encounter-lag.R), one an hour to eight hours behind (50 to 300 m
#' off) was found (p <= 0.05) in every pair of tracks of 300 fixes; 50 m
#' off, one a day behind in 36 % of tracks of 300 fixes and
#' 94 % of 1000; two days behind in none of 300 fixes and 44 % of 1000;
#' three days behind in none and 22 %. Animals that share places at
#' different times, one using a spot days after the other, are what
#' [ud_overlap()] measures, not this test.
#'
#' Animals that never came within `distance` are not tested: when the
#' expected time is below a second both at their true timing and at every
#' shift (bridges give animals kilometres apart times such as 1e-100
#' seconds, which only the tails of normal distributions tell apart), the
#' test says so with a message (class `lormet_message_no_encounter`) and
#' gives `p_value` and `ratio` as `NA`.
#'
#' @inheritParams encounter_probability
#' @param n The number of shifts, a whole number from 1 to 10^7 (the most
#'   evaluation times a call takes); the smallest p-value is `1 / (n + 1)`.
#' @param alternative `"attraction"` (the default): the animals spend more
#'   time within `distance` than when shifted; `"avoidance"`: less;
#'   `"two.sided"`: either.
#' @param min_lag The shortest shift, in seconds or as a `difftime`, less
#'   than half the common tracked time; `NULL` (the default) for a tenth of
#'   it, so that the shifts cover the middle four fifths of the lags.
#' @param time_step Seconds between the evaluation times, and the unit of
#'   the shifts; `NULL` for a tenth of the shorter median fix interval of
#'   the two tracks, as for [encounter_probability()].
#' @details The p-value counts the shifts at least as extreme as the
#'   observed time: `(1 + sum(null >= observed)) / (n + 1)` for attraction,
#'   with `<=` for avoidance, and twice the smaller of the two (at most 1)
#'   for `"two.sided"`. The shifts are computed in pieces spread over the
#'   workers of a parallel future plan (with the future.apply package), in
#'   the session otherwise, with the same doubles either way.
#' @return A `bb_encounter_test`: a list with `observed` (the expected time
#'   within `distance`, seconds), `null` (the expected times at the shifts,
#'   seconds), `p_value`, `ratio` (`observed` over the mean of `null`; both
#'   `NA` for animals that never came within `distance`, see What the test
#'   finds),
#'   `alternative`, `lags` (seconds of tracked time each shift moves the
#'   second animal by), `min_lag`, `distance`, `tracked_time` (seconds of
#'   common tracked time), `decorrelation` (seconds, see The shifts),
#'   `time_step` and `animals`, the two animals' names. It has print and [plot()] methods.
#' @seealso [encounter_probability()] for the expected time itself,
#'   [encounter_network()] with `test = TRUE` for every pair of a herd.
#' @family encounters
#' @export
#' @examples
#' a <- bb_simulate(150, diffusion = 10, seed = 1)
#' b <- bb_simulate(150, diffusion = 10, seed = 2)
#' independent <- encounter_test(a, b, distance = 300, n = 49, diffusion1 = 10, diffusion2 = 10)
#' independent
#' # b follows a two hours behind, 50 m off
#' follower <- a
#' follower$x <- c(a$x[1:2], a$x[1:148]) + 50
#' follower$y <- c(a$y[1:2], a$y[1:148])
#' tested <- encounter_test(a, follower, distance = 300, n = 49, diffusion1 = 10, diffusion2 = 10)
#' tested
#' plot(tested)
encounter_test <- function(track1, track2, distance, n = 199,
                           alternative = c("attraction", "avoidance", "two.sided"),
                           diffusion1 = bb_diffusion(track1), diffusion2 = bb_diffusion(track2),
                           max_gap = NULL, min_lag = NULL, time_step = NULL,
                           states = c("smoothed", "bridge")) {
  states <- check_states(states)
  given_as <- list(substitute(track1), substitute(track2))
  n <- check_shift_count(n)
  alternative <- check_alternative(alternative)
  args <- check_encounter_args(track1, track2, distance, time_step, allow_disjoint = FALSE,
                               max_gap = max_gap)
  animals <- animal_names(list(track1, track2), given_as)
  track1 <- args$track1
  track2 <- args$track2
  fn1 <- without_long_gap_warnings(checked_diffusion(diffusion1, "diffusion1",
                                                     fix_times = track1$time))
  fn2 <- without_long_gap_warnings(checked_diffusion(diffusion2, "diffusion2",
                                                     fix_times = track2$time))
  warn_if_integrate_masked(list(fn1, fn2))
  guard_cost("encounter_test", cost_rates$encounter_probability,
             states = evaluation_count(args$pieces, args$time_step))
  states <- bridge_pair_states(track1, track2, fn1, fn2, args$pieces, args$time_step, states)
  shifts <- test_shifts(length(states$weight), n, args$time_step, args$tracked_time,
                        check_min_lag(min_lag, args$tracked_time))
  observed <- expected_encounter_time(separation_records(states), args$distance)
  null <- shifted_times(states, shifts$steps, args$distance)
  coordinates <- list(states$first[1, ], states$first[2, ], states$second[1, ], states$second[2, ])
  decorrelation <- args$time_step * max(vapply(coordinates, decorrelation_steps, numeric(1)))
  met <- encountered(observed, null)
  if (met && args$tracked_time < short_test_ratio * decorrelation) {
    warn_lormet(sprintf(paste("the common tracked time (%s) is %.3g times the time over which the",
                              "animals' positions decorrelate (%s), below %d: shift tests are",
                              "liberal then (about 10 %% of independent pairs below 5 %% near 8",
                              "times in simulations); read the p-value as a guide"),
                        format_duration(args$tracked_time), args$tracked_time / decorrelation,
                        format_duration(decorrelation), short_test_ratio),
                "lormet_warning_short_test", ratio = args$tracked_time / decorrelation,
                below = short_test_ratio)
  }
  if (!met) {
    message_lormet(sprintf(paste("%s and %s: no encounter to test: the expected time within %s",
                                 "is %s, and at most %s at the shifts, below %s; the p-value",
                                 "is NA"),
                           animals[1], animals[2], format_length(args$distance, track1),
                           format_duration(observed), format_duration(max(null)),
                           format_duration(no_encounter_time)),
                   "lormet_message_no_encounter", observed = observed, most = max(null))
  }
  structure(list(observed = observed, null = null,
                 p_value = if (met) shift_p_value(observed, null, alternative) else NA_real_,
                 ratio = if (met) observed / mean(null) else NA_real_, alternative = alternative,
                 lags = shifts$steps * args$time_step, min_lag = shifts$min_lag,
                 distance = args$distance, tracked_time = args$tracked_time,
                 decorrelation = decorrelation, time_step = args$time_step, animals = animals),
            crs = crs_of(track1) %||% crs_of(track2), class = "bb_encounter_test")
}

# Bridges give any two animals a positive expected time within a distance,
# 1e-100 seconds for animals kilometres apart: such times, compared with one
# another, test nothing but the tails of normal distributions. Below a second
# in the observation and at every shift the animals never met.
no_encounter_time <- 1

encountered <- function(observed, null) {
  !(isTRUE(observed < no_encounter_time) && isTRUE(all(null < no_encounter_time)))
}

# No more shifts than the most evaluation times a call takes (shifts are
# distinct steps of the common tracked time), so that any n the test can
# run fits the integers that index them.
check_shift_count <- function(n) {
  n <- check_number(n, "n", min = 1)
  if (n != round(n)) stop_arg("n", "must be a whole number, not ", describe_value(n))
  if (n > max_state_count) {
    stop_arg("n", sprintf(paste("must be at most %.0f (the most evaluation times a test takes,",
                                "each shift a distinct one), not %.0f"),
                          max_state_count, n))
  }
  n
}

# The least common tracked time, in decorrelation times, at which the shifts
# held their level in simulations.
short_test_ratio <- 15

# The lag (in steps) at which the autocorrelation of a series of equally
# spaced values first falls below exp(-1), through the FFT (the series padded
# with zeros to at least twice its length, so that the products are those of
# the plain sums, and to a length of small factors, for which the FFT is
# fast: a length with a large prime factor takes seconds); the series'
# length when it never does.
decorrelation_steps <- function(z) {
  n <- length(z)
  z <- z - mean(z)
  if (n < 2L || !any(z != 0)) return(1)
  spectrum <- stats::fft(c(z, double(stats::nextn(2L * n) - n)))
  r <- Re(stats::fft(Mod(spectrum)^2, inverse = TRUE))[seq_len(n)]
  below <- which(r < exp(-1) * r[1])
  if (length(below)) below[1] - 1 else n
}

check_alternative <- function(alternative) {
  choices <- c("attraction", "avoidance", "two.sided")
  if (identical(alternative, choices)) return(choices[1])
  if (!is.character(alternative) || length(alternative) != 1L || !alternative %in% choices) {
    stop_arg("alternative", "must be \"attraction\", \"avoidance\" or \"two.sided\", not ",
             describe_type(alternative))
  }
  alternative
}

check_min_lag <- function(min_lag, tracked_time) {
  if (is.null(min_lag)) return(tracked_time / 10)
  if (inherits(min_lag, "difftime")) min_lag <- as.double(min_lag, units = "secs")
  min_lag <- check_number(min_lag, "min_lag", min = 0)
  if (!(min_lag < tracked_time / 2)) {
    stop_arg("min_lag", sprintf(paste("(%s) must be less than half the common tracked time of",
                                      "the tracks (%s)"),
                                format_duration(min_lag), format_duration(tracked_time)))
  }
  min_lag
}

# The shifts, in evaluation steps: n spread evenly over the steps from the
# least that reaches `min_lag` to as many short of the whole circle of
# `count` steps. Too few distinct shifts for `n` stops.
test_shifts <- function(count, n, time_step, tracked_time, min_lag) {
  least <- max(1, ceiling(min_lag / time_step))
  room <- count - 2 * least
  if (room + 1 < n) {
    stop_lormet(sprintf(paste("the common tracked time (%s) holds %.0f shifts of `time_step`",
                              "(%s) at least `min_lag` (%s) from no shift, fewer than `n` =",
                              "%.0f; give a smaller `n`, `min_lag` or `time_step`"),
                        format_duration(tracked_time), max(0, room + 1), format_duration(time_step),
                        format_duration(min_lag), n),
                c("lormet_error_shifts", "lormet_error_argument"), arg = "n")
  }
  steps <- least + floor((seq_len(n) - 0.5) * (room + 1) / n)
  list(steps = steps, min_lag = least * time_step)
}

# The expected time within `distance` at each shift: the first animal's
# states against the second's `k` steps on, circularly. The shifts go in
# pieces through run_stripes(): jobs on the workers of a parallel plan, or
# one after another here, each shift the same native sum either way.
shifted_times <- function(states, steps, distance, workers = NULL) {
  count <- length(states$weight)
  workers <- workers %||% workers_for(shift_seconds(count, length(steps)))
  tell_long_shifts(count, length(steps), workers)
  pieces <- stripe_rows(length(steps), shift_piece_count(count, length(steps), workers))
  jobs <- lapply(pieces, function(rows) {
    list(first = states$first, second = states$second, weight = states$weight, steps = steps[rows],
         distance = distance, rows = rows)
  })
  null <- double(length(steps))
  run_stripes(jobs, shift_job, function(part) null[part$rows] <<- part$values,
              "Encounter test", workers)
  null
}

# About a microsecond per state and shift in one process (the native sum's
# Marcum tails).
shift_seconds <- function(count, shifts) 1e-6 * as.double(count) * shifts

# The message of shifts estimated to take longer than a minute.
tell_long_shifts <- function(count, shifts, workers) {
  seconds <- shift_seconds(count, shifts) / workers
  if (seconds > long_run_seconds) {
    message_lormet(sprintf(paste("encounter_test() will take about %s (%.0f shifts of %.0f",
                                 "evaluation times%s); fewer shifts (`n`) or a longer `time_step`",
                                 "take less"),
                           format_duration(seconds), shifts, count,
                           if (workers > 1L) sprintf(" on %d workers", workers) else ""),
                   "lormet_message_long_run", seconds = seconds)
  }
  invisible(seconds)
}

# The pieces the shifts go in: one per worker, or in the session pieces of
# about 2^22 state-shifts each, for the bar (in doubles: states times shifts
# passes the integers' range on long tracks).
shift_piece_count <- function(count, shifts, workers) {
  if (workers > 1L) return(workers)
  min(shifts, ceiling(as.double(count) * shifts / 2^22))
}

# One piece of shifts: the expected time at each.
shift_job <- function(job) {
  count <- length(job$weight)
  values <- vapply(job$steps, function(k) {
    second <- job$second[, (seq_len(count) - 1L + k) %% count + 1L, drop = FALSE]
    records <- rbind(second[1, ] - job$first[1, ], second[2, ] - job$first[2, ],
                     job$first[3, ] + second[3, ], job$weight)
    expected_encounter_time(records, job$distance)
  }, numeric(1))
  list(rows = job$rows, values = values)
}

shift_p_value <- function(observed, null, alternative) {
  n <- length(null)
  above <- (1 + sum(null >= observed)) / (n + 1)
  below <- (1 + sum(null <= observed)) / (n + 1)
  switch(alternative, attraction = above, avoidance = below,
         two.sided = min(1, 2 * min(above, below)))
}
