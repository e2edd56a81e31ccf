#' Brownian bridge states at given times
#'
#' The position distribution of the animal at each requested time, under the
#' Brownian bridge between the two fixes that enclose it: an isotropic normal
#' distribution with mean `(x, y)` and variance `var` per coordinate. The
#' bridge's progress along a segment is its share of the segment's integrated
#' diffusion, so a time-varying diffusion moves the mean as well as widening
#' the variance. Times before the first fix or after the last get that fix.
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
#' @return A data frame with one row per requested time: `time` (as given),
#'   the mean `x` and `y`, the variance `var` and the time `weight` (half the
#'   spacing of the neighbouring times, limited to the span of the track:
#'   neighbours beyond it count only up to its ends).
#' @export
#' @examples
#' track <- bb_simulate(10)
#' bb_states(track, times = seq(0, 3600, by = 600), diffusion = 10)
#' # more movement at night
#' night <- function(t) ifelse((t %% 86400) < 6 * 3600, 30, 5)
#' bb_states(track, times = c(1800, 5400), diffusion = night)
bb_states <- function(track, times, diffusion) {
  if (is_track_list(track)) {
    return(for_each_animal(track, bb_states, list(times = times, diffusion = diffusion),
                           per_animal = c("times", "diffusion"), what = "Bridge states"))
  }
  check_track(track)
  secs <- check_times(times, track)
  diffusion_fn <- checked_diffusion(diffusion)
  warn_if_integrate_masked(list(diffusion_fn))
  states <- bridge_states(track, secs, diffusion_fn)
  states[4, ] <- limited_weights(states[4, ], secs, track$time[c(1, nrow(track))])
  data.frame(time = times, x = states[1, ], y = states[2, ], var = states[3, ],
             weight = states[4, ])
}

# The native weight of a time inside the track is half the spacing of its
# neighbours even where a neighbour lies beyond the track: times 0 and 240 of
# a track over [0, 240], asked for with -100 and 1e6, stood for 170 and
# 500000 seconds. Those neighbours count only up to the track's ends, so that
# the weights add up to no more than the span.
limited_weights <- function(weight, secs, ends) {
  m <- length(secs)
  if (m < 2L) return(weight)
  inside <- secs >= ends[1] & secs <= ends[2]
  before <- c(NA, secs[-m])
  after <- c(secs[-1], NA)
  outer <- which(inside & ((!is.na(before) & before < ends[1]) | (!is.na(after) & after > ends[2])))
  if (!length(outer)) return(weight)
  left <- ifelse(is.na(before[outer]), secs[outer], pmax(before[outer], ends[1]))
  right <- ifelse(is.na(after[outer]), secs[outer], pmin(after[outer], ends[2]))
  weight[outer] <- (right - left) / 2
  weight
}

# The native states: a 4-row matrix of mean x, mean y, variance, weight.
bridge_states <- function(track, secs, diffusion_fn, arg = "diffusion") {
  with_integration_errors(
    native_bridge_states(track_fix_matrix(track), diffusion_fn, secs),
    arg
  )
}

# R's integrate() gives up on some functions (a jump inside a long gap
# between fixes is the usual one) with a message that names neither the
# argument nor a way out. Those failures are restated for `diffusion`; any
# other error, the user's own among them, passes unchanged.
with_integration_errors <- function(expr, arg = "diffusion") {
  failures <- c("maximum number of subdivisions reached", "roundoff error",
                "extremely bad integrand behaviour", "the integral is probably divergent")
  withCallingHandlers(expr, error = function(e) {
    call <- conditionCall(e)
    from_integrate <- is.call(call) && identical(call[[1]], as.name("integrate"))
    if (from_integrate && any(startsWith(conditionMessage(e), failures))) {
      stop_arg(arg, "could not be integrated between two fixes by R's integrate(): ",
               conditionMessage(e), ". A function with jumps is hard to integrate over",
               " long gaps between fixes; a smooth function, or a number, is not")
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
