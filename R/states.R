#' Brownian bridge states at given times
#'
#' The position distribution of the animal at each requested time: an
#' isotropic normal distribution with mean `(x, y)` and variance `var` per
#' coordinate, by default given every fix of the track's run of fixes (see
#' Smoothed states), or with `states = "bridge"` under the Brownian bridge
#' between the two fixes that enclose the time. The bridge's progress along a
#' segment is its share of the segment's integrated diffusion, so a
#' time-varying diffusion moves the mean as well as widening the variance.
#' Times before the first fix or after the last get that fix's state.
#'
#' @param track A [bb_track()], or a list of tracks for one data frame per
#'   animal (`times` and `diffusion` may then be lists of one per animal).
#' @param times Strictly increasing times: numbers (seconds, as the track
#'   stores them) or, for a track made with `POSIXct` times, `POSIXct`.
#' @param diffusion The diffusion coefficient in map units squared per second:
#'   one non-negative number, or a vectorised function of time (seconds)
#'   returning non-negative values, for example from [bb_diffusion()]. A
#'   function is integrated along each segment with [stats::integrate()]; a
#'   number is integrated in closed form, with exactly the values that the
#'   constant function would give and many times faster. A function with
#'   jumps (day and night, say) may defeat `integrate()` over long gaps
#'   between fixes: the error says so, and a smooth version works.
#' @param max_gap `NULL` for the track's own `max_gap` (see [bb_track()]), or
#'   the longest interval between fixes, in seconds, as a `difftime` or as
#'   text such as `"1 day"`, that
#'   carries a bridge. The track is cut at longer intervals into runs of fixes,
#'   each with its own bridges; `Inf` bridges every interval. Without either,
#'   every interval is bridged, with a warning when intervals longer than ten
#'   times the median hold more than a tenth of the track's time.
#' @param states Which position distributions: `"smoothed"` (the default),
#'   each conditioned on every fix of its run (between gaps), or `"bridge"`,
#'   the classic Brownian bridge between the two fixes that enclose the time.
#'   See Smoothed states.
#' @section Smoothed states:
#'   A Brownian bridge puts the whole location error of each of its two
#'   fixes at its ends, as if no other fix said where the animal was. With
#'   `states = "smoothed"` the positions at the fixes are first conditioned
#'   on every fix of their run (a Kalman filter and a Rauch-Tung-Striebel
#'   smoother for Brownian motion observed with normal errors, each fix with
#'   its own error and the diffusion integrated over each interval): the
#'   smoothed mean `m_i`, variance `P_i` and the covariance `C_i` of
#'   consecutive fixes. Between fixes `i` and `i + 1`, at the share `a` of
#'   the interval's integrated diffusion `q_i`, the position is then normal
#'   with mean `(1 - a) m_i + a m_(i+1)` and variance
#'   `a(1 - a) q_i + (1 - a)^2 P_i + a^2 P_(i+1) + 2a(1 - a) C_i`.
#'   That is the bridge between the smoothed means with errors `sqrt(P_i)`
#'   under the diffusion scaled by `1 + 2 C_i / q_i` on interval `i` (for a
#'   constant `D` over an interval of `T_i` seconds, `D + 2 C_i / T_i`),
#'   which the same native bridge walks: a number or a path becomes a path
#'   with a piece per interval, any other function is scaled interval by
#'   interval, so the result is exact for any diffusion. Fixes without
#'   error are their own smoothed positions, and a track of such fixes
#'   gives exactly the bridges' states. With errors small against the
#'   movement between fixes the two differ little; with errors as large as
#'   the steps, the bridges are far too wide and the smoothed states are
#'   calibrated (the calibration article gives the measurements).
#' @return A data frame with one row per requested time: `time` (as given),
#'   the mean `x` and `y`, the variance `var` and the time `weight` (half the
#'   spacing of the neighbouring times, limited to the span of the track, or
#'   of its run of fixes between gaps: times beyond it count as its ends, so
#'   that the weights add up to at most the span). A time inside a gap longer
#'   than `max_gap` has no state: `x`, `y` and `var` are `NA` and `weight`
#'   is 0. For a list of tracks, a vector of `times` is asked of every
#'   animal; a list gives one vector per animal.
#' @family distributions
#' @export
#' @examples
#' track <- bb_simulate(10)
#' bb_states(track, times = seq(0, 3600, by = 600), diffusion = 10)
#' # more movement at night
#' night <- function(t) ifelse((t %% 86400) < 6 * 3600, 30, 5)
#' bb_states(track, times = c(1800, 5400), diffusion = night)
bb_states <- function(track, times, diffusion, max_gap = NULL, states = c("smoothed", "bridge")) {
  states <- check_states(states)
  if (is_track_list(track)) {
    # A vector of times is every animal's: only a list gives one per animal.
    if (!is.list(times)) times <- rep(list(times), length(track))
    return(for_each_animal(track, bb_states,
                           list(times = times, diffusion = diffusion, max_gap = max_gap,
                                                  states = states),
                           per_animal = c("times", "diffusion", "max_gap"), what = "Bridge states"))
  }
  check_track(track)
  track <- with_max_gap(track, max_gap)
  secs <- check_times(times, track)
  diffusion_fn <- checked_diffusion(diffusion, fix_times = track$time)
  warn_if_integrate_masked(list(diffusion_fn))
  guard_cost("bb_states", cost_rates$states, states = length(secs), step_arg = "times")
  warn_if_long_gaps(track)
  bridges <- state_bridges(track, diffusion_fn, states)
  walked <- bridge_states(bridges$track, secs, bridges$diffusion)
  data.frame(time = times, x = walked[1, ], y = walked[2, ], var = walked[3, ],
             weight = walked[4, ])
}

# The track and diffusion whose bridges give the `states` (smooth.R), the
# failures of R's integrate() restated for `arg`.
state_bridges <- function(track, diffusion_fn, states, arg = "diffusion") {
  with_integration_errors(track_bridges(track, diffusion_fn, states), arg)
}

# A time stands for half the spacing of its neighbours, the first and last
# for half the spacing to their one neighbour. Times beyond the track have
# the state of its end fix and stand for no time beyond it: the weights are
# those of the times limited to the track's span, so that they add up to no
# more than the span (times -200 and 500 of a track over [0, 300] stand for
# 150 seconds each, not 350). The native weights are kept where no time or
# neighbour lies beyond the span.
limited_weights <- function(weight, secs, ends) {
  m <- length(secs)
  if (m < 2L) return(weight)
  held <- pmin(pmax(secs, ends[1]), ends[2])
  moved <- held != secs
  if (!any(moved)) return(weight)
  near <- moved | c(moved[-1], FALSE) | c(FALSE, moved[-m])
  before <- c(held[1], held[-m])
  after <- c(held[-1], held[m])
  weight[near] <- (after[near] - before[near]) / 2
  weight
}

# The diffusion a walk over the fixes from `from` to `to` (times) needs: a
# path cut down to the pieces those times reach (the native integral of any
# interval between them sums the same pieces), so that moving it to a run's
# clock copies only those; any other diffusion as it is.
diffusion_over <- function(diffusion_fn, from, to) {
  path <- attr(diffusion_fn, "lormet_path", exact = TRUE)
  if (!is.list(path) || !is.double(path$breaks) || !is.double(path$values)) return(diffusion_fn)
  breaks <- path$breaks
  p <- length(path$values)
  if (p < 2L || length(breaks) != p + 1L) return(diffusion_fn)
  # the pieces holding `from` and `to` as the native search finds them
  # (values[1] before the second break, values[p] from the p-th on)
  a <- piece_holding(breaks, from)
  b <- piece_holding(breaks, to)
  if (a == 1L && b == p) return(diffusion_fn)
  kept <- attributes(diffusion_fn)
  kept$srcref <- NULL
  kept$lormet_path <- list(breaks = breaks[a:(b + 1L)], values = path$values[a:b])
  out <- step_function(kept$lormet_path$breaks, kept$lormet_path$values)
  attributes(out) <- kept
  out
}

# The piece of a path with `breaks` (p + 1 of them, increasing) that holds
# time `t`: 1 before the second break, p from the p-th on, else the one
# whose breaks enclose it. A binary search (findInterval() would check the
# order of all the breaks at every call).
piece_holding <- function(breaks, t) {
  lo <- 2L
  hi <- length(breaks) - 1L
  # the first inner break beyond t, as the native search finds it
  while (lo <= hi) {
    mid <- (lo + hi) %/% 2L
    if (breaks[mid] <= t) lo <- mid + 1L else hi <- mid - 1L
  }
  lo - 1L
}

# The median of `x` with weights `w` (the lower median where it falls
# between two values).
weighted_median <- function(x, w) {
  o <- order(x)
  cum <- cumsum(w[o])
  x[o[which(cum >= cum[length(cum)] / 2)[1]]]
}

# The bridge states at increasing `times`, given in seconds after `origin`:
# a 4-row matrix of mean x, mean y, variance and time weight. Each run of
# fixes between gaps longer than the track's `max_gap` (gaps.R) carries its
# own bridges: its times are asked of its fixes alone, together with the
# neighbouring times, and the weights are limited to the run's span. A time
# inside a gap has no state (NA) and weight 0; times before the first run or
# after the last get its end fix, as before and after a track. Within a run
# the times go to the native bridge in pieces of `piece_size`, each with only
# the fixes from the start of the segment of its first time to the end of
# the segment of its last: the native walk starts at its first fix, so the
# run's fixes are walked once, not once per piece. A bar ticks per piece.
bridge_states <- function(track, times, diffusion_fn, arg = "diffusion", origin = 0,
                          piece_size = ud_piece_size, bar = NULL) {
  runs <- track_runs(track)
  spans <- run_spans(track, runs) - origin
  m <- length(times)
  n_runs <- nrow(runs)
  # The times increase, so the times of a run are a range of columns, found
  # from the run's span as run_of_times() would find them: from the first
  # time at or after its start (any time before the first run) to the last
  # at or before its end (any time after the last run). Times between two
  # ranges lie inside a gap.
  run_first <- c(1L, findInterval(spans[-1L, "start"], times, left.open = TRUE) + 1L)
  run_last <- c(findInterval(spans[-n_runs, "end"], times), m)
  states <- matrix(NA_real_, 4L, m)
  for (r in seq_len(n_runs)) {
    if (r > 1L && run_first[r] > run_last[r - 1L] + 1L) {
      states[4, (run_last[r - 1L] + 1L):(run_first[r] - 1L)] <- 0
    }
    if (run_first[r] > run_last[r]) next
    # the fix matrix of track_fix_matrix() is made for each piece's own
    # fixes only, so that no copy of the whole track is kept; the fixes each
    # piece walks are found for all the run's pieces at once, and a path is
    # cut down to the pieces they reach, so that no piece passes over the
    # whole run
    skip <- runs[r, "first"] - 1L
    # (a run of the whole track takes its times as they are, not a copy)
    whole <- runs[r, "first"] == 1L && runs[r, "last"] == nrow(track)
    run_times <- if (whole) track$time else track$time[runs[r, "first"]:runs[r, "last"]]
    fix_times <- run_times - origin
    los <- seq.int(run_first[r], run_last[r], by = piece_size)
    his <- pmin(run_last[r], los + piece_size - 1L)
    froms <- pmax(1L, los - 1L)
    tos <- pmin(m, his + 1L)
    walk_from <- segment_ends(fix_times, times[froms]) - 1L
    walk_to <- segment_ends(fix_times, times[tos])
    rm(fix_times)
    for (p in seq_along(los)) {
      lo <- los[p]
      hi <- his[p]
      from <- froms[p]
      to <- tos[p]
      own <- times[from:to]
      walked <- walk_from[p]:walk_to[p]
      fn <- diffusion_over(diffusion_fn, run_times[walk_from[p]], run_times[walk_to[p]])
      piece <- with_integration_errors(
        local_bridge_states(track_fix_matrix(track, skip + walked), fn, own, origin, run_times[1]),
        arg
      )
      # only a piece with a time beyond the run's span has weights to limit
      if (own[1] < spans[r, 1] || own[length(own)] > spans[r, 2]) {
        piece[4, ] <- limited_weights(piece[4, ], own, spans[r, ])
      }
      # The piece goes in whole (a copy of columns costs more than writing
      # them), and the neighbouring columns it overwrites, another piece's or
      # a gap's, are put back.
      neighbours <- states[, c(from, to), drop = FALSE]
      states[, from:to] <- piece
      if (from < lo) states[, from] <- neighbours[, 1]
      if (to > hi) states[, to] <- neighbours[, 2]
      # the piece's vectors are garbage now: a collection of the young
      # generation frees them before the next piece piles up more (none
      # left bound, which would make it old and out of that collection's reach)
      rm(piece, own, neighbours, walked, fn)
      if (m > piece_size) invisible(gc(full = FALSE))
      progress_tick(bar)
    }
    rm(run_times, los, his, froms, tos, walk_from, walk_to)
  }
  # (the caller may change the states without a copy)
  give("states")
}

# Times per call of the native bridge: a piece of times and the fixes it
# spans take a fraction of a second, so that a bar can follow a long track.
ud_piece_size <- 262144L

# The fix that ends the walk's segment for each time t: the walk's cursor
# stops at the first fix at or after t (at least the second fix, at most the
# last), and its segment starts one fix before. A piece of times from t1 to
# t2 walks the fixes from segment_ends(t1) - 1 to segment_ends(t2) as the
# walk over all fixes does.
segment_ends <- function(fix_times, t) {
  n <- length(fix_times)
  pmin(n, pmax(2L, findInterval(t, fix_times, left.open = TRUE) + 1L))
}


# R's integrate() gives up on some functions (a jump inside a long gap
# between fixes is the usual one) with a message that names neither the
# argument nor a way out. Those failures are restated for `diffusion`; any
# other error, the user's own among them, passes unchanged. A function
# masking integrate() that returns something other than R's list stops the
# native integral, which names what came back; that error gets the class
# `lormet_error_masked_integrate` and where the function lives.
with_integration_errors <- function(expr, arg = "diffusion") {
  failures <- c("maximum number of subdivisions reached", "roundoff error",
                "extremely bad integrand behaviour", "the integral is probably divergent")
  withCallingHandlers(expr, error = function(e) {
    if (inherits(e, "simpleError") && startsWith(conditionMessage(e), "`integrate` returned ")) {
      found <- get0("integrate", envir = globalenv(), mode = "function")
      where <- if (is.null(found)) "in the search path" else find_integrate(found)
      stop_lormet(sprintf(paste0("%s. The `integrate` %s is not stats::integrate(); remove it",
                                 " (rm(integrate)) for R's own"),
                          conditionMessage(e), where),
                  "lormet_error_masked_integrate", where = where)
    }
    call <- conditionCall(e)
    from_integrate <- is.call(call) && identical(call[[1]], as.name("integrate"))
    if (from_integrate && any(startsWith(conditionMessage(e), failures))) {
      stop_arg(arg, "could not be integrated between two fixes by R's integrate(): ",
               conditionMessage(e), ". A function with jumps is hard to integrate over",
               " long gaps between fixes; a smooth function, or a number, is not, and `max_gap`",
               " leaves such gaps out")
    }
  })
}

check_times <- function(times, track, arg = "times") {
  if (inherits(times, "POSIXct")) {
    if (!identical(attr(track, "time_class"), "POSIXct")) {
      stop_arg(arg, "must be numeric seconds: the track's times are numbers, not POSIXct")
    }
    times <- as.double(times)
  }
  secs <- check_numeric_vector(times, arg)
  check_increasing(secs, arg)
  secs
}
