# The diffusion coefficient of the bridges: building it from what a user
# gives, checking it the same way for every verb, estimating it from a track
# (bb_diffusion), and the form the native bridge integrates.
#
# The native bridge takes the diffusion as an R function of time (seconds),
# vectorised, and integrates it along each segment by calling R's integrate()
# (evaluated in the global environment). A function that carries the
# attribute `lormet_constant`, a length-one double, is taken to be that
# constant everywhere: the native integral then forms the value R's
# integrate() gives for a constant in closed form, without calling R. Numbers
# become such marked functions here, and only these keep the attribute:
# checked_diffusion() drops it, and the `lormet_path` of a step function,
# from any function the package did not make, so that a function carrying
# a mark of its own is integrated as the function it is.

# A diffusion coefficient given as one non-negative number or as a function
# of time, as the native bridge wants it: a function. A number becomes a
# constant function marked with its value.
as_diffusion_function <- function(diffusion, arg = "diffusion") {
  if (is.function(diffusion)) return(diffusion)
  constant_function(as.double(check_number(diffusion, arg, min = 0)))
}

# The constant `value` at every time, marked with it.
constant_function <- function(value) {
  force(value)
  structure(function(t) rep(value, length(t)), lormet_constant = value)
}

# Whether `fn` is a constant of constant_function(): its closure, run in the
# package's namespace, returning the very value it is marked with. Such a
# function is what its mark says whoever handed it over; any other function
# carrying the mark is not.
is_package_constant <- function(fn) {
  mark <- attr(fn, "lormet_constant", exact = TRUE)
  env <- environment(fn)
  is.double(mark) && length(mark) == 1L && is.environment(env) &&
    identical(parent.env(env), environment(constant_function)) &&
    identical(body(fn), quote(rep(value, length(t)))) && identical(names(formals(fn)), "t") &&
    identical(get0("value", envir = env, inherits = FALSE), mark)
}

# The marks the native integral reads, which only the package's own
# constant and path functions may carry.
native_marks <- c("lormet_constant", "lormet_path")

# The one check of a diffusion for every verb: a non-negative number or a
# function of time. A function is wrapped so that every value it gives the
# bridges (at the states, and inside the integrals between fixes) is checked:
# one number per time, finite and non-negative, or an error naming `arg`.
# The wrapper keeps the function's attributes but the marks that the native
# integral reads (see is_package_constant()); a constant of the package is
# returned as it is.
# With `fix_times`, the function is also called once at the fix times, so
# that a function that is not vectorised or is wrong at a fix stops before
# any native work starts; every verb passes them, so that a function is
# accepted or refused alike whether or not a verb's integrals reach a fix.
checked_diffusion <- function(diffusion, arg = "diffusion", fix_times = NULL) {
  if (!is.function(diffusion) && !is.numeric(diffusion)) {
    stop_arg(arg, "must be a non-negative number or a function of time, not ", describe_type(diffusion))
  }
  # A path goes to the native bridge as it is, for its pieces' closed form.
  if (inherits(diffusion, "bb_diffusion_path")) return(checked_diffusion_path(diffusion, arg))
  fn <- as_diffusion_function(diffusion, arg)
  if (!is.function(diffusion) || is_package_constant(fn)) return(fn)
  if (!is.null(fix_times)) check_diffusion_at_fixes(fn, fix_times, arg)
  checked <- function(t) {
    value <- fn(t)
    if (!is.numeric(value) || length(value) != length(t)) {
      stop_arg(arg, "must return one number per time; given ", length(t),
               " times it returned ", describe_type(value))
    }
    bad <- which(!(value >= 0) | !is.finite(value))
    if (length(bad)) {
      stop_arg(arg, "must return finite non-negative values; at time ", format(t[bad[1]], digits = 15),
               " it returned ", describe_value(value[bad[1]]))
    }
    value
  }
  # Marks the package did not set are dropped: the function is integrated
  # through R as itself.
  kept <- attributes(fn)
  kept <- kept[setdiff(names(kept), c("srcref", native_marks))]
  attributes(checked) <- kept
  checked
}

check_diffusion_at_fixes <- function(fn, times, arg) {
  values <- fn(times)
  if (!is.numeric(values) || length(values) != length(times)) {
    stop_arg(arg, "must return one number per time; given ", length(times),
             " fix times it returned ", describe_type(values))
  }
  bad <- which(!is.finite(values) | values < 0)
  if (length(bad)) {
    stop_arg(arg, sprintf("must return finite non-negative values; at time %s (fix %d) it returned %s",
                          format(times[bad[1]]), bad[1], describe_value(values[bad[1]])))
  }
  invisible(values)
}

# Whether the native bridge integrates a diffusion function through R's
# integrate(): not for a marked constant, nor for a piecewise-constant path.
integrates_in_r <- function(fn) {
  is.null(attr(fn, "lormet_constant", exact = TRUE)) && is.null(attr(fn, "lormet_path", exact = TRUE))
}

# The native bridge calls `integrate` in the global environment, so a user's
# own function of that name there replaces R's in every bridge integral,
# silently changing the results. Verbs that will integrate a function through
# R warn once about it, naming the function found.
warn_if_integrate_masked <- function(diffusions) {
  if (!any(vapply(diffusions, integrates_in_r, logical(1)))) return(invisible(FALSE))
  found <- get0("integrate", envir = globalenv(), mode = "function")
  if (is.null(found) || identical(found, stats::integrate)) return(invisible(FALSE))
  where <- find_integrate(found)
  warn_lormet(sprintf(paste("`integrate` %s is not stats::integrate(): the bridges call `integrate`",
                            "from the global environment, so it replaces R's own in every integral",
                            "of the diffusion; remove it (rm(integrate)) for R's results"), where),
              "lormet_warning_masked_integrate", where = where)
  invisible(TRUE)
}

# Where the `integrate` seen from the global environment lives, for messages.
find_integrate <- function(found) {
  env <- globalenv()
  while (!identical(env, emptyenv())) {
    if (exists("integrate", envir = env, mode = "function", inherits = FALSE)) {
      name <- environmentName(env)
      return(if (identical(env, globalenv())) "in the global environment"
             else sprintf("in %s", if (nzchar(name)) name else "an attached environment"))
    }
    env <- parent.env(env)
  }
  "in the search path"
}

#' The maximum-likelihood constant diffusion coefficient
#'
#' Estimates the Brownian motion variance of a track, the diffusion
#' coefficient of [bb_ud()], by leave-one-out likelihood. Every other fix is
#' left out in turn, the 2nd, 4th, 6th and so on, and predicted from the
#' bridge between its two neighbours: fix `i` between fixes `i - 1` and
#' `i + 1` lies at `alpha = (t[i] - t[i-1]) / (t[i+1] - t[i-1])` of the
#' span `T = t[i+1] - t[i-1]`, so its predicted location is the bridge mean
#' `(1 - alpha) * z[i-1] + alpha * z[i+1]` with variance per coordinate
#' `T * alpha * (1 - alpha) * diffusion + (1 - alpha)^2 * e[i-1]^2 +
#' alpha^2 * e[i+1]^2`, `e` being the location errors. Leaving out only every
#' other fix keeps the bridges disjoint, so their likelihoods multiply; with
#' an even number of fixes the last one ends no bridge.
#'
#' By default the candidates are searched in two passes. The first is a
#' log-spaced grid, 100 to the decade, from 1e-4 to 1e4 times the median of
#' the bridges' own estimates (half the squared distance over the diffusion
#' factor), reaching further up if one bridge needs it. The second takes 201
#' log-spaced candidates 0.023 % apart between the neighbours of the best of
#' the first, so that the estimate has at least three significant digits.
#'
#' @param track A [bb_track()] with at least three fixes, or a list of tracks
#'   (see [bb_track()] with `id`) for one estimate per animal.
#' @param candidates `NULL` for the default search, or a numeric vector of
#'   non-negative diffusion coefficients (map units squared per second) to
#'   choose from.
#' @param max_gap `NULL` for the track's own `max_gap` (see [bb_track()]), or
#'   the longest interval between fixes, in seconds or as a `difftime`, that
#'   carries a bridge: a left-out fix whose bridge would span a longer
#'   interval is not used. `Inf` uses every bridge. Without either, every
#'   bridge is used, with a warning when intervals longer than ten times the
#'   median hold more than a tenth of the track's time.
#' @return The best candidate, a number in map units squared per second (the
#'   track's time unit), with attributes `crs` (the track's coordinate
#'   reference system, which gives the unit its print shows, as in
#'   "m^2 per second"), `candidates` and `loglik` (the
#'   log-likelihood of each candidate of the last pass), `ci` (the 95 %
#'   confidence interval from the likelihood profile: the values either side
#'   of its maximum where the log-likelihood is `qchisq(0.95, 1) / 2` lower,
#'   the lower end 0 when the profile never falls that far towards 0) and
#'   `n_bridges`. A
#'   warning says when the best is the smallest or the largest candidate: the
#'   optimum may then lie outside them. With `method = "windowed"`, a
#'   [bb_diffusion_path()] (see below), with the attribute `crs` too. For a
#'   list of tracks, a list of
#'   them named by animal, which [bb_ud()] takes as one diffusion per animal.
#' @export
#' @examples
#' track <- bb_simulate(400, diffusion = 10)
#' d <- bb_diffusion(track)
#' d
#' plot(attr(d, "candidates"), attr(d, "loglik"), type = "l", log = "x",
#'      xlab = "diffusion", ylab = "log-likelihood")
bb_diffusion <- function(track, candidates = NULL, method = "constant", window = 31, margin = 11,
                         max_gap = NULL) {
  if (!is.character(method) || length(method) != 1L || !method %in% c("constant", "windowed")) {
    stop_arg("method", "must be \"constant\" or \"windowed\", not ", describe_type(method))
  }
  if (is_track_list(track)) {
    return(for_each_animal(track, bb_diffusion,
                           list(candidates = candidates, method = method, window = window,
                                margin = margin, max_gap = max_gap),
                           per_animal = "max_gap", what = "Diffusion coefficients"))
  }
  check_track(track)
  if (nrow(track) < 3L) {
    stop_arg("track", "must have at least three fixes to estimate the diffusion, not ", nrow(track))
  }
  track <- with_max_gap(track, max_gap)
  warn_if_long_gaps(track)
  if (method == "windowed") {
    if (!is.null(candidates)) stop_arg("candidates", "are for the constant estimate; the windowed one searches its own")
    estimate <- diffusion_windowed(track, window, margin, attr(track, "max_gap", exact = TRUE))
  } else {
    estimate <- diffusion_constant(track, candidates)
  }
  # The unit of the estimate is the track's unit squared per second.
  attr(estimate, "crs") <- crs_of(track)
  estimate
}

# Arithmetic on an estimate gives a plain number: its interval, likelihood
# profile and bridge count describe the estimate, not a value derived from it
# (a doubled estimate must not print the interval of the original).
#' @export
Ops.bb_diffusion <- function(e1, e2) {
  plain <- function(x) if (inherits(x, "bb_diffusion")) as.vector(unclass(x)) else x
  if (missing(e2)) return(get(.Generic)(plain(e1)))
  get(.Generic)(plain(e1), plain(e2))
}

#' @export
Math.bb_diffusion <- function(x, ...) get(.Generic)(as.vector(unclass(x)), ...)

#' @export
print.bb_diffusion <- function(x, ...) {
  ci <- attr(x, "ci")
  cat(sprintf("<bb_diffusion> %s %s (%sfrom %d bridges)\n",
              format(unclass(x)[1], digits = 4), diffusion_unit(x),
              if (is.null(ci)) "" else sprintf("95 %% confidence interval %s to %s; ",
                                                 format(ci[1], digits = 4), format(ci[2], digits = 4)),
              attr(x, "n_bridges")))
  invisible(x)
}

