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
# become such marked functions here; nothing else should set the attribute.

# A diffusion coefficient given as one non-negative number or as a function
# of time, as the native bridge wants it: a function. A number becomes a
# constant function marked with its value.
as_diffusion_function <- function(diffusion, arg = "diffusion") {
  if (is.function(diffusion)) return(diffusion)
  value <- check_number(diffusion, arg, min = 0)
  force(value)
  structure(function(t) rep(value, length(t)), lormet_constant = as.double(value))
}

# The one check of a diffusion for every verb: a non-negative number or a
# function of time. A function is wrapped so that every value it gives the
# bridges (at the states, and inside the integrals between fixes) is checked:
# one number per time, finite and non-negative, or an error naming `arg`.
# The wrapper keeps the function's attributes, which the native side reads.
# With `fix_times`, the function is also called once at the fix times, so
# that a function that is not vectorised or is wrong at a fix stops before
# any native work starts.
checked_diffusion <- function(diffusion, arg = "diffusion", fix_times = NULL) {
  if (!is.function(diffusion) && !is.numeric(diffusion)) {
    stop_arg(arg, "must be a non-negative number or a function of time, not ", describe_type(diffusion))
  }
  fn <- as_diffusion_function(diffusion, arg)
  if (!is.function(diffusion)) return(fn)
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
  kept <- attributes(fn)
  kept$srcref <- NULL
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
    stop_arg(arg, sprintf("must be finite and non-negative; at time %s (fix %d) it is %s",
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
#' @return The best candidate, a number in map units squared per second (the
#'   track's time unit), with attributes `candidates` and `loglik` (the
#'   log-likelihood of each candidate of the last pass) and `n_bridges`. A
#'   warning says when the best is the smallest or the largest candidate: the
#'   optimum may then lie outside them. For a list of tracks, a list of
#'   them named by animal, which [bb_ud()] takes as one diffusion per animal.
#' @export
#' @examples
#' track <- bb_simulate(400, diffusion = 10)
#' d <- bb_diffusion(track)
#' d
#' plot(attr(d, "candidates"), attr(d, "loglik"), type = "l", log = "x",
#'      xlab = "diffusion", ylab = "log-likelihood")
bb_diffusion <- function(track, candidates = NULL) {
  if (is_track_list(track)) {
    return(for_each_animal(track, bb_diffusion, list(candidates = candidates),
                           what = "Diffusion coefficients"))
  }
  check_track(track)
  if (nrow(track) < 3L) {
    stop_arg("track", "must have at least three fixes to estimate the diffusion, not ", nrow(track))
  }
  records <- leave_one_out_records(track)
  if (is.null(candidates)) {
    coarse <- default_candidates(records)
    first <- best_candidate(records, coarse)
    warn_if_on_edge(first, coarse, "the default candidates")
    candidates <- first * 10^(seq(-100, 100) * 0.0001)
    best <- best_candidate(records, candidates)
  } else {
    candidates <- check_candidates(candidates)
    best <- best_candidate(records, candidates)
    if (is.na(best)) {
      stop_arg("candidates", "give no finite log-likelihood: under each of them some ",
               "left-out fix is impossibly far from its bridge; try larger values")
    }
    # Candidates under which some fix is impossible (0 for a fix exactly on
    # its bridge without error) take no part: the best may be the smallest
    # of the others, which says as much about the optimum.
    usable <- candidates[is.finite(bridge_loglik(records, candidates))]
    warn_if_on_edge(best, usable, if (length(usable) < length(candidates)) {
      "the `candidates` with a finite log-likelihood"
    } else {
      "`candidates`"
    })
  }
  structure(best, candidates = candidates, loglik = bridge_loglik(records, candidates),
            n_bridges = ncol(records), class = "bb_diffusion")
}

#' @export
print.bb_diffusion <- function(x, ...) {
  cat(sprintf("<bb_diffusion> %s map units^2 per second (from %d bridges)\n",
              format(unclass(x)[1], digits = 4), attr(x, "n_bridges")))
  invisible(x)
}

# One record per left-out fix (the 2nd, 4th, ... 1-based), as a 3 x N matrix
# whose columns are the records of the native search: squared distance from
# the bridge mean, the factor of the diffusion in the variance, the variance
# from the location errors.
leave_one_out_records <- function(track) {
  n <- nrow(track)
  mid <- seq(2L, n - 1L, by = 2L)
  before <- mid - 1L
  after <- mid + 1L
  t <- track$time
  span <- t[after] - t[before]
  alpha <- (t[mid] - t[before]) / span
  pred_x <- (1 - alpha) * track$x[before] + alpha * track$x[after]
  pred_y <- (1 - alpha) * track$y[before] + alpha * track$y[after]
  var <- track$error^2
  rbind((track$x[mid] - pred_x)^2 + (track$y[mid] - pred_y)^2,
        span * alpha * (1 - alpha),
        (1 - alpha)^2 * var[before] + alpha^2 * var[after])
}

# Log-spaced candidates, 100 to the decade. Half the squared distance over
# the diffusion factor is each bridge's own estimate when location errors are
# negligible. 1e-4 to 1e4 times their median covers heavy-tailed steps and
# errors that dominate the movement. The likelihood falls beyond the largest
# single estimate (each bridge's term decreases there), so the grid reaches
# at least that far up even when one bridge is an extreme outlier.
default_candidates <- function(records) {
  own <- records[1, ] / (2 * records[2, ])
  scale <- stats::median(own)
  if (!(scale > 0)) scale <- if (max(own) > 0) max(own) else 1
  top <- max(4, ceiling(100 * log10(max(own) / scale)) / 100)
  scale * 10^(seq(-400, 100 * top) / 100)
}

# The native search: the candidate with the largest summed log-likelihood,
# NA when no candidate has a finite one.
best_candidate <- function(records, candidates) {
  native_diffusion_static(records, candidates)
}

# Summed log-likelihood of the bridges under each candidate, for the profile:
# the log of the isotropic bivariate normal density, taken directly so that
# far-off candidates keep a finite, comparable value.
bridge_loglik <- function(records, candidates) {
  vapply(candidates, function(c) {
    v <- records[2, ] * c + records[3, ]
    sum(-records[1, ] / (2 * v) - log(2 * pi * v))
  }, numeric(1))
}

check_candidates <- function(candidates) {
  candidates <- check_numeric_vector(candidates, "candidates")
  neg <- which(candidates < 0)
  if (length(neg)) {
    stop_arg("candidates", "must be non-negative; element ", neg[1], " is ", format(candidates[neg[1]]))
  }
  sort(unique(candidates))
}

warn_if_on_edge <- function(best, candidates, what) {
  if (length(candidates) < 2L) return(invisible())
  side <- if (best == candidates[1]) "smallest" else if (best == candidates[length(candidates)]) "largest" else NULL
  if (!is.null(side)) {
    warn_lormet(sprintf("the best diffusion, %s, is the %s of %s: the optimum may lie outside them",
                        format(best, digits = 4), side, what), "lormet_warning_edge")
  }
  invisible()
}
