# The diffusion coefficient estimated from a track: bb_diffusion(), which
# validates its arguments and picks the estimate of its `estimator` and
# `method` (diffusion-constant.R, diffusion-exact.R, diffusion-windowed.R),
# and the check of `estimator`. The methods of its result and of the
# estimates of several animals are in diffusion-methods.R; how a diffusion
# is given and checked is in diffusion-check.R.

#' The maximum-likelihood constant diffusion coefficient
#'
#' Estimates the Brownian motion variance of a track, the diffusion
#' coefficient of [bb_ud()], by maximum likelihood. The track is taken as
#' Brownian motion observed with normal location errors, each fix with its
#' own error (`track$error`, the standard deviation per coordinate). Three
#' estimators are offered (`estimator`):
#'
#' * `"exact"` (the default): the exact likelihood of the fixes. Within each
#'   run of fixes between gaps (see `max_gap`), the increments between
#'   consecutive fixes are normal with a tridiagonal covariance:
#'   `D * dt[i] + e[i]^2 + e[i+1]^2` on the diagonal and `-e[i+1]^2` beside
#'   it (`dt` the intervals, `e` the location errors), the runs independent.
#'   The likelihood is maximised over every diffusion of at least 0, and its
#'   95 % confidence interval is the profile's (below). It is unbiased at any
#'   location error and any sampling rate. Each evaluation of the
#'   likelihood is one pass over the intervals (the Cholesky factorisation of
#'   the tridiagonal covariance, which both coordinates share); the search
#'   starts from the corrected records' estimate and needs about a dozen
#'   passes: 6 s for 10^6 fixes, where the records take 4 s.
#' * `"records"`: the corrected leave-one-out records. Every other fix is left
#'   out in turn, the 2nd, 4th, 6th and so on, and predicted from the bridge
#'   between its two neighbours: fix `i` between fixes `i - 1` and `i + 1`
#'   lies at `alpha = (t[i] - t[i-1]) / (t[i+1] - t[i-1])` of the span
#'   `T = t[i+1] - t[i-1]`, so its predicted location is the bridge mean
#'   `(1 - alpha) * z[i-1] + alpha * z[i+1]`, and its distance from it has
#'   the variance per coordinate `T * alpha * (1 - alpha) * diffusion +
#'   (1 - alpha)^2 * e[i-1]^2 + alpha^2 * e[i+1]^2 + e[i]^2`, the last term
#'   the left-out fix's own error. Leaving out only every other fix keeps
#'   the bridges disjoint; with an even number of fixes the last one ends no
#'   bridge. The likelihood is the product of the records' normal
#'   densities, searched over `candidates`. Unbiased and fast, but
#'   neighbouring records share a fix, whose error the product counts as if
#'   it were independent: the interval is approximate.
#' * `"bridge"`: the classic leave-one-out records, as the estimator was
#'   first published for Brownian bridges: the same records without the
#'   left-out fix's own error `e[i]^2`. That error is then taken for
#'   movement, and the estimate tends to `D + 2 e^2 / dt` (`dt` the interval
#'   between fixes): a relative bias of `2 (e / s)^2`, `s = sqrt(D dt)` the
#'   step's standard deviation per coordinate, negligible for errors small
#'   against the steps (hourly fixes with 20 m errors: 2 %), large otherwise
#'   (hourly fixes with 100 m errors: 56 %; one-minute fixes with 20 m
#'   errors: 2.4 times the diffusion).
#'
#' For the records, by default the candidates are searched in two passes.
#' The first is a log-spaced grid, 100 to the decade, from 1e-4 to 1e4 times
#' the median of the bridges' own estimates (half the squared distance over
#' the diffusion factor), reaching further up if one bridge needs it. The
#' second takes 201 log-spaced candidates 0.023 % apart between the
#' neighbours of the best of the first, so that the estimate has at least
#' three significant digits.
#'
#' The exact likelihood's search brackets the maximum outwards from the
#' corrected records' estimate and finds it by [stats::uniroot()] on the
#' derivative of the log-likelihood in log(diffusion), to 1e-9; its interval's
#' ends, where the log-likelihood has fallen by `qchisq(0.95, 1) / 2`, by
#' Newton's method, to 1e-7 in log(diffusion). Where the location errors
#' explain all the scatter the maximum is at 0, and so is the interval's
#' lower end.
#'
#' @param track A [bb_track()] with at least three fixes, or a list of tracks
#'   (see [bb_track()] with `id`) for one estimate per animal.
#' @param candidates `NULL` for the default search, or, for the records
#'   (`estimator = "records"` or `"bridge"`), a numeric vector of
#'   non-negative diffusion coefficients (map units squared per second) to
#'   choose from. The exact likelihood is maximised over every diffusion and
#'   refuses `candidates`.
#' @param estimator `"exact"` (the default), `"records"` or `"bridge"`: see
#'   above. With `method = "windowed"`, the windows use the corrected records
#'   for `"exact"` and `"records"` and the classic ones for `"bridge"`;
#'   pieces shorter than one window take the constant estimate of
#'   `estimator`.
#' @param max_gap `NULL` for the track's own `max_gap` (see [bb_track()]), or
#'   the longest interval between fixes, in seconds, as a `difftime` or as
#'   text such as `"1 day"`, that carries a bridge: a left-out fix whose bridge would span a longer
#'   interval is not used. `Inf` uses every bridge. Without either, every
#'   bridge is used, with a warning when intervals longer than ten times the
#'   median hold more than a tenth of the track's time.
#' @return The estimate, a number in map units squared per second (the
#'   track's time unit), with attributes `estimator`, `crs` (the track's
#'   coordinate reference system, which gives the unit its print shows, as
#'   in "m^2 per second"), `candidates` and `loglik` (for the records, the
#'   log-likelihood of each candidate of the last pass; for the exact
#'   likelihood, the diffusions its search evaluated, in increasing order,
#'   and the log-likelihood at each), `ci` (the 95 %
#'   confidence interval from the likelihood profile: the values either side
#'   of its maximum where the log-likelihood is `qchisq(0.95, 1) / 2` lower,
#'   the lower end 0 when the profile never falls that far towards 0),
#'   `n_bridges` (the records' bridges, or the intervals between fixes
#'   the exact likelihood uses), `edge` (`"smallest"` or `"largest"` when the estimate is
#'   that candidate, `NULL` otherwise) and `ci_bounded` (which ends of the
#'   interval are held at the range of `candidates`; `ci_widened`, where
#'   the candidates are so coarse that the profile's interval misses the
#'   estimate, holds that interval, and `ci` is widened to the estimate). A
#'   warning says when the best is the smallest or the largest candidate: the
#'   optimum may then lie outside them. The estimate is then the best within
#'   the range of `candidates`, and so is its interval: the maximum of the
#'   profile is sought within that range, and an end that would lie beyond
#'   it is the smallest (largest) candidate, a one-sided interval that holds
#'   the estimate; print says so, and [ud_area()] with `ci = TRUE` warns
#'   (class `lormet_warning_edge`). The default candidates set no such
#'   limit. The interval always holds the estimate, also when `candidates`
#'   are too coarse for the profile's own interval to reach it. With `method = "windowed"`, a
#'   [bb_diffusion_path()] (see below), with the attribute `crs` too. For a
#'   list of tracks, a list of
#'   them named by animal, which [bb_ud()] takes as one diffusion per animal:
#'   a `bb_diffusion_list`, indexed as any list (`$`, `[[`, `[`), which
#'   prints one line per animal, converts to a data frame of them and plots
#'   as a whole (see [plot.bb_diffusion_list()]).
#' @family diffusion
#' @export
#' @examples
#' track <- bb_simulate(400, diffusion = 10)
#' d <- bb_diffusion(track)
#' d
#' records <- bb_diffusion(track, estimator = "records")
#' plot(attr(records, "candidates"), attr(records, "loglik"), type = "l", log = "x",
#'      xlab = "diffusion", ylab = "log-likelihood")
#' # errors of 100 m against hourly steps of 190 m: the classic records
#' # take the errors for movement
#' noisy <- bb_simulate(400, diffusion = 10, error = 100)
#' c(exact = bb_diffusion(noisy), classic = bb_diffusion(noisy, estimator = "bridge"))
bb_diffusion <- function(track, candidates = NULL, method = "constant", window = 31, margin = 11,
                         max_gap = NULL, estimator = c("exact", "records", "bridge")) {
  if (!is.character(method) || length(method) != 1L || !method %in% c("constant", "windowed")) {
    stop_arg("method", "must be \"constant\" or \"windowed\", not ", describe_type(method))
  }
  estimator <- check_estimator(estimator)
  if (is_track_list(track)) {
    args <- list(candidates = candidates, method = method, window = window, margin = margin,
                 max_gap = max_gap, estimator = estimator)
    return(new_bb_diffusion_list(for_each_animal(track, bb_diffusion, args, per_animal = "max_gap",
                                                 what = "Diffusion coefficients")))
  }
  check_track(track)
  if (nrow(track) < 3L) {
    stop_arg("track", "must have at least three fixes to estimate the diffusion, not ", nrow(track))
  }
  track <- with_max_gap(track, max_gap)
  warn_if_long_gaps(track)
  if (method == "windowed") {
    if (!is.null(candidates)) {
      stop_arg("candidates", "are for the constant estimate; the windowed one searches its own")
    }
    estimate <- diffusion_windowed(track, window, margin, attr(track, "max_gap", exact = TRUE),
                                   estimator)
  } else {
    estimate <- constant_estimate(track, candidates, estimator)
  }
  # The unit of the estimate is the track's unit squared per second.
  attr(estimate, "crs") <- crs_of(track)
  estimate
}

estimators <- c("exact", "records", "bridge")

# The estimator, one of `estimators`; the default vector is the first.
check_estimator <- function(estimator) {
  if (identical(estimator, estimators)) return(estimators[1])
  if (!is.character(estimator) || length(estimator) != 1L || !estimator %in% estimators) {
    stop_arg("estimator", "must be \"exact\", \"records\" or \"bridge\", not ",
             if (is.character(estimator) && length(estimator) == 1L) sprintf("\"%s\"", estimator)
             else describe_type(estimator))
  }
  estimator
}
