#' The UERE of GPS tags from a calibration track
#'
#' Estimates the user equivalent range error (UERE) of a tag from the fixes
#' it took while it did not move, as field workers calibrate tags before or
#' after deployment: the location error of a fix, as a standard deviation
#' per coordinate, is UERE x HDOP, so each coordinate's residual against the
#' mean location, divided by the fix's HDOP, is a draw of the UERE's normal
#' error.
#'
#' With the residuals \eqn{r} of both coordinates of \eqn{n} fixes against
#' the mean location weighted by \eqn{1/HDOP^2} (the maximum-likelihood
#' location), \eqn{S = \sum (r / HDOP)^2} is \eqn{UERE^2} times a chi-square
#' variable with \eqn{2(n - 1)} degrees of freedom. The estimate is
#' \eqn{\sqrt{S / (2(n - 1))}}, unbiased for \eqn{UERE^2}, and the interval
#' comes from the chi-square quantiles. GPS errors are correlated over minutes,
#' so calibration fixes taken close together make the interval too narrow:
#' space them (hourly, say) or take it as a lower bound of the uncertainty.
#'
#' **A tag that moved.** The estimate holds only for a tag that did not
#' move: any movement adds to the spread and is taken for error. So the
#' spread is checked against the steps between successive fixes. For a
#' still tag, \eqn{D = \sum |z_{i+1} - z_i|^2 / (HDOP_i^2 + HDOP_{i+1}^2)}
#' over successive fixes \eqn{z} estimates \eqn{UERE^2} as well, as
#' \eqn{D / (2(n - 1))}, and the ratio \eqn{\rho} of this estimate to that
#' from the spread is near 1 (its standard deviation about
#' \eqn{1/\sqrt{2n}}, as for von Neumann's ratio of the mean square
#' successive difference to the variance). A tag that moved, even as slowly
#' as a random walk whose steps are smaller than the errors, has fixes close
#' to their neighbours but spread far: \eqn{\rho} falls well below 1. When
#' \eqn{\rho} is below 1 by more than 3.09 of its standard deviations
#' (one-sided, 0.1 %), computed from 1000 draws of still tags with the same
#' HDOPs (fewer for tracks beyond 2000 fixes), a warning of class
#' `lormet_warning_tag_moved` says so and gives the UERE from the successive
#' differences, which movement slow against
#' the interval between fixes affects far less. Errors correlated over the
#' interval between fixes also lower \eqn{\rho}: the interval is then too
#' narrow as well, so the same warning applies.
#'
#' @param data The calibration fixes: a data frame (or sf data frame of
#'   points) as [bb_track()] takes, with an HDOP column found as with
#'   `error = "hdop"` (Movebank's `gps:hdop` too), or a track made by
#'   `bb_track(..., error = "hdop", uere = )`.
#' @param ... Further arguments to [bb_track()] for a data frame: `x`, `y`,
#'   `time`, `error` (the HDOP column), `crs`, `project_to`, `duplicates`.
#' @param level Confidence level of the interval.
#' @return A `bb_uere`: a list with `uere` (map units, metres for
#'   longitude/latitude input), `conf_int` (lower and upper bound), `level`,
#'   `fixes`, `centre` (the mean location), `crs`, and `drift`: a list with
#'   `uere_steps` (the UERE from successive differences), `ratio`
#'   (\eqn{\rho}), `z` (its standardised departure from a still tag's) and
#'   `moved` (whether the check says the tag moved).
#' @seealso [bb_track()] with `error = "hdop"` and `uere` to use the estimate.
#' @family tracks
#' @export
#' @examples
#' calibration <- bb_simulate(150, diffusion = 0, error = 4, hdop = TRUE, seed = 2)
#' fit <- bb_uere(calibration)
#' fit
#' fit$conf_int
#' # a tag that moved is caught: its UERE would be far too large
#' walk <- bb_simulate(200, diffusion = 0.005, error = 4, hdop = TRUE, seed = 2)
#' moved <- withCallingHandlers(bb_uere(walk), lormet_warning_tag_moved = function(w) {
#'   message(conditionMessage(w))
#'   invokeRestart("muffleWarning")
#' })
#' moved$drift
bb_uere <- function(data, ..., level = 0.95) {
  level <- check_number(level, "level", min = 0, max = 1, min_open = TRUE)
  if (level >= 1) stop_arg("level", "must be below 1, not ", describe_value(level))
  track <- if (inherits(data, "bb_track")) data else calibration_track(data, ...)
  if (inherits(track, "bb_track_list")) {
    stop_arg("data", "must hold the fixes of one tag, not of ", length(track))
  }
  track <- check_track(track, "data")
  uere <- attr(track, "uere")
  if (is.null(uere)) {
    stop_arg("data",
             "is a track without HDOP: make it with bb_track(..., error = \"hdop\", uere = ), ",
             "or give the data frame of the calibration fixes")
  }
  hdop <- track$error / uere
  bad <- which(!(hdop > 0))
  if (length(bad)) {
    stop_arg("data", sprintf("must have a positive HDOP in every fix; row %d has 0", bad[1]))
  }
  weight <- 1 / hdop^2
  centre <- c(x = sum(weight * track$x) / sum(weight), y = sum(weight * track$y) / sum(weight))
  squares <- sum(((track$x - centre[["x"]]) / hdop)^2 + ((track$y - centre[["y"]]) / hdop)^2)
  df <- 2 * (nrow(track) - 1)
  tails <- c((1 + level) / 2, (1 - level) / 2)
  drift <- uere_drift(track$x, track$y, hdop, squares)
  fit <- structure(list(uere = sqrt(squares / df),
                        conf_int = sqrt(squares / stats::qchisq(tails, df)),
                        level = level, fixes = nrow(track), centre = centre, crs = crs_of(track),
                        drift = drift),
                   class = "bb_uere")
  if (drift$moved) {
    units <- crs_units(fit$crs) %||% "map units"
    warn_lormet(sprintf(paste("the calibration fixes drift: successive fixes lie closer together",
                              "than their spread allows for a tag that did not move",
                              "(UERE %s %s from successive differences, %s %s from the spread;",
                              "ratio of squares %.3g, %.1f standard deviations",
                              "below a still tag's); the tag probably moved, or its errors",
                              "are correlated over the interval between fixes:",
                              "the UERE from the spread is then too large,",
                              "the one from successive differences closer"),
                        format(signif(drift$uere_steps, 3)), units, format(signif(fit$uere, 3)),
                        units,
                        drift$ratio, -drift$z),
                "lormet_warning_tag_moved", ratio = drift$ratio, z = drift$z,
                uere_steps = drift$uere_steps)
  }
  fit
}

# The check of a calibration track for movement: the UERE^2 from successive
# differences over the one from the spread (`squares`, the weighted sum of
# squared residuals), standardised by the same ratio in 1000 still tags with
# (fewer beyond 2000 fixes, down to 100)
# the same HDOPs (drawn under a fixed seed, the session's random numbers
# untouched); `moved` below the one-sided 0.1 % point of a normal.
uere_drift <- function(x, y, hdop, squares) {
  n <- length(x)
  pair <- hdop[-1]^2 + hdop[-n]^2
  steps <- function(x, y) sum((diff(x)^2 + diff(y)^2) / pair)
  ratio <- steps(x, y) / squares
  weight <- 1 / hdop^2
  draws <- max(100L, min(1000L, ceiling(2e6 / n)))
  still <- with_seed(1, vapply(seq_len(draws), function(i) {
    ex <- stats::rnorm(n, sd = hdop)
    ey <- stats::rnorm(n, sd = hdop)
    spread <- sum(((ex - sum(weight * ex) / sum(weight)) / hdop)^2 +
                    ((ey - sum(weight * ey) / sum(weight)) / hdop)^2)
    steps(ex, ey) / spread
  }, numeric(1)))
  z <- (ratio - mean(still)) / stats::sd(still)
  list(uere_steps = sqrt(steps(x, y) / (2 * (n - 1))), ratio = ratio, z = z,
       moved = is.finite(z) && z < stats::qnorm(0.001))
}

# The placeholder UERE of 1 makes errors of HDOPs, not lengths: the warning
# on errors large against the steps does not apply.
calibration_track <- function(data, ..., error = "hdop") {
  withCallingHandlers(bb_track(data, ..., error = error, uere = 1),
                      lormet_warning_large_errors = function(w) invokeRestart("muffleWarning"))
}

#' @export
print.bb_uere <- function(x, ...) {
  units <- crs_units(x$crs) %||% "map units"
  moved <- isTRUE(x$drift$moved)
  cat(sprintf("<bb_uere> UERE %s %s (%g %% confidence interval %s to %s), from %d fixes %s\n",
              format(signif(x$uere, 3)), units, 100 * x$level, format(signif(x$conf_int[1], 3)),
              format(signif(x$conf_int[2], 3)), x$fixes,
              if (moved) {
                "that drift: the tag seems to have moved, so this UERE is too large"
              } else {
                "of a tag that did not move"
              }))
  if (moved) {
    cat(sprintf("UERE from successive differences, less affected by movement: %s %s\n",
                format(signif(x$drift$uere_steps, 3)), units))
  }
  if (!moved) {
    cat(sprintf(paste0("location error of a fix (sd per coordinate) = UERE x HDOP: ",
                       "bb_track(..., error = \"hdop\", uere = %s)\n"),
                format(signif(x$uere, 3))))
  }
  invisible(x)
}
