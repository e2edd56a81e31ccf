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
#' @param data The calibration fixes: a data frame (or sf data frame of
#'   points) as [bb_track()] takes, with an HDOP column found as with
#'   `error = "hdop"` (Movebank's `gps:hdop` too), or a track made by
#'   `bb_track(..., error = "hdop", uere = )`.
#' @param ... Further arguments to [bb_track()] for a data frame: `x`, `y`,
#'   `time`, `error` (the HDOP column), `crs`, `project_to`, `duplicates`.
#' @param level Confidence level of the interval.
#' @return A `bb_uere`: a list with `uere` (map units, metres for
#'   longitude/latitude input), `conf_int` (lower and upper bound), `level`,
#'   `fixes`, `centre` (the mean location) and `crs`.
#' @seealso [bb_track()] with `error = "hdop"` and `uere` to use the estimate.
#' @export
#' @examples
#' calibration <- bb_simulate(150, diffusion = 0, error = 4, hdop = TRUE, seed = 2)
#' fit <- bb_uere(calibration)
#' fit
#' fit$conf_int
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
    stop_arg("data", "is a track without HDOP: make it with bb_track(..., error = \"hdop\", uere = ), ",
             "or give the data frame of the calibration fixes")
  }
  hdop <- track$error / uere
  bad <- which(!(hdop > 0))
  if (length(bad)) stop_arg("data", sprintf("must have a positive HDOP in every fix; row %d has 0", bad[1]))
  weight <- 1 / hdop^2
  centre <- c(x = sum(weight * track$x) / sum(weight), y = sum(weight * track$y) / sum(weight))
  squares <- sum(((track$x - centre[["x"]]) / hdop)^2 + ((track$y - centre[["y"]]) / hdop)^2)
  df <- 2 * (nrow(track) - 1)
  tails <- c((1 + level) / 2, (1 - level) / 2)
  structure(list(uere = sqrt(squares / df), conf_int = sqrt(squares / stats::qchisq(tails, df)),
                 level = level, fixes = nrow(track), centre = centre, crs = crs_of(track)),
            class = "bb_uere")
}

calibration_track <- function(data, ..., error = "hdop") {
  bb_track(data, ..., error = error, uere = 1)
}

#' @export
print.bb_uere <- function(x, ...) {
  units <- if (!is.null(x$crs) && requireNamespace("sf", quietly = TRUE)) sf::st_crs(x$crs)$units
  units <- units %||% "map units"
  cat(sprintf("<bb_uere> UERE %s %s (%g %% confidence interval %s to %s), from %d fixes of a tag that did not move\n",
              format(signif(x$uere, 3)), units, 100 * x$level, format(signif(x$conf_int[1], 3)),
              format(signif(x$conf_int[2], 3)), x$fixes))
  cat(sprintf("location error of a fix (sd per coordinate) = UERE x HDOP: bb_track(..., error = \"hdop\", uere = %s)\n",
              format(signif(x$uere, 3))))
  invisible(x)
}
