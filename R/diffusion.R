# The diffusion coefficient estimated from a track: bb_diffusion(), which
# validates its arguments and picks the estimate of its `estimator` and
# `method` (diffusion-constant.R, diffusion-exact.R, diffusion-windowed.R),
# the bb_diffusion class, and the estimates of several animals (a
# bb_diffusion_list: print, data frame, plot). How a diffusion is given and
# checked is in diffusion-check.R.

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
#'   the longest interval between fixes, in seconds, as a `difftime` or as text such as `"1 day"`, that
#'   carries a bridge: a left-out fix whose bridge would span a longer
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
    return(new_bb_diffusion_list(for_each_animal(track, bb_diffusion,
                                                 list(candidates = candidates, method = method, window = window,
                                                      margin = margin, max_gap = max_gap, estimator = estimator),
                                                 per_animal = "max_gap", what = "Diffusion coefficients")))
  }
  check_track(track)
  if (nrow(track) < 3L) {
    stop_arg("track", "must have at least three fixes to estimate the diffusion, not ", nrow(track))
  }
  track <- with_max_gap(track, max_gap)
  warn_if_long_gaps(track)
  if (method == "windowed") {
    if (!is.null(candidates)) stop_arg("candidates", "are for the constant estimate; the windowed one searches its own")
    estimate <- diffusion_windowed(track, window, margin, attr(track, "max_gap", exact = TRUE), estimator)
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

# How print names each estimator.
estimator_labels <- c(exact = "exact likelihood", records = "corrected leave-one-out records",
                      bridge = "classic leave-one-out records, biased up by the errors")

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
  estimator <- attr(x, "estimator", exact = TRUE) %||% "bridge"
  cat(sprintf("<bb_diffusion> %s %s (%sfrom %d %s)\n",
              format(unclass(x)[1], digits = 4), diffusion_unit(x),
              if (is.null(ci)) "" else sprintf("95 %% confidence interval %s to %s; ",
                                                 format(ci[1], digits = 4), format(ci[2], digits = 4)),
              attr(x, "n_bridges"), if (identical(estimator, "exact")) "intervals" else "bridges"))
  cat(sprintf("estimator: %s\n", estimator_labels[[estimator]]))
  note <- diffusion_edge_note(x)
  if (!is.null(note)) cat(strwrap(paste0("note: ", note), exdent = 2), sep = "\n")
  invisible(x)
}

# What to say of an estimate at the edge of its candidates, or of an
# interval held at their range; NULL for neither.
diffusion_edge_note <- function(x) {
  edge <- attr(x, "edge", exact = TRUE)
  bounded <- attr(x, "ci_bounded", exact = TRUE)
  widened <- attr(x, "ci_widened", exact = TRUE)
  held <- names(bounded)[bounded %in% TRUE]
  if (is.null(edge) && !length(held) && is.null(widened)) return(NULL)
  paste(c(
    if (!is.null(edge)) sprintf("the estimate is the %s of its candidates: the optimum may lie %s them", edge,
                                if (edge == "smallest") "below" else "above"),
    if (length(held)) sprintf("the interval is %sbounded by the candidates: its %s %s the %s candidate",
                              if (length(held) == 1L) "one-sided, " else "", paste(held, collapse = " and "),
                              if (length(held) > 1L) "ends are" else "end is",
                              paste(c(lower = "smallest", upper = "largest")[held], collapse = " and the ")),
    if (!is.null(widened)) sprintf(paste("the candidates are coarse against the profile: its interval, %s to %s,",
                                         "is widened to hold the estimate"),
                                   format(widened[[1]], digits = 4), format(widened[[2]], digits = 4))
  ), collapse = "; ")
}

# ---- the estimates of several animals -----------------------------------------

# One estimate as a row of the table of several (bb_diffusion_list).
#' @export
as.data.frame.bb_diffusion <- function(x, ...) {
  out <- as.data.frame(new_bb_diffusion_list(list(x)))
  out$id <- NULL
  out
}

new_bb_diffusion_list <- function(estimates) structure(estimates, class = "bb_diffusion_list")

#' @export
`[.bb_diffusion_list` <- function(x, i) new_bb_diffusion_list(NextMethod())

# Whether every estimate of the list is a constant (else they are paths).
all_constant <- function(x) all(vapply(x, function(d) !inherits(d, "bb_diffusion_path"), logical(1)))

#' @export
as.data.frame.bb_diffusion_list <- function(x, ...) {
  ids <- names(x) %||% as.character(seq_along(x))
  if (all_constant(x)) {
    ci <- vapply(x, function(d) as.double(attr(d, "ci") %||% c(NA, NA)), numeric(2))
    return(data.frame(id = ids, diffusion = vapply(x, function(d) as.vector(unclass(d)), numeric(1)),
                      lower = ci[1, ], upper = ci[2, ],
                      n_bridges = vapply(x, function(d) as.integer(attr(d, "n_bridges") %||% NA), integer(1)),
                      edge = vapply(x, function(d) attr(d, "edge", exact = TRUE) %||% NA_character_, ""),
                      row.names = NULL))
  }
  stack_results(stats::setNames(lapply(x, function(d) {
    if (inherits(d, "bb_diffusion_path")) as.data.frame(d) else data.frame(value = as.vector(unclass(d)))
  }), ids))
}

#' @export
print.bb_diffusion_list <- function(x, ...) {
  ids <- names(x) %||% as.character(seq_along(x))
  constant <- all_constant(x)
  estimator <- if (length(x)) attr(x[[1]], "estimator", exact = TRUE)
  cat(sprintf("<bb_diffusion_list> %d animal%s, %s%s, %s\n", length(x), if (length(x) == 1L) "" else "s",
              if (constant) "constant estimates" else "windowed estimates",
              if (is.null(estimator)) "" else sprintf(" (%s)", estimator_labels[[estimator]]),
              if (length(x)) diffusion_unit(x[[1]]) else "no unit"))
  if (constant) {
    table <- as.data.frame(x)
    number <- function(v) vapply(v, format, "", digits = 4)
    shown <- data.frame(id = table$id, diffusion = number(table$diffusion),
                        `95 % interval` = sprintf("%s to %s", number(table$lower), number(table$upper)),
                        bridges = table$n_bridges, check.names = FALSE)
    notes <- vapply(x, function(d) if (is.null(diffusion_edge_note(d))) "" else "at the candidates' edge", "")
    if (any(nzchar(notes))) shown$note <- notes
    print(shown, row.names = FALSE, right = FALSE)
  } else {
    for (i in seq_along(x)) {
      values <- path_pieces(x[[i]])$values
      cat(sprintf("%s: %d pieces, diffusion %s to %s, median %s\n", ids[i], length(values),
                  format(min(values), digits = 4), format(max(values), digits = 4),
                  format(stats::median(values), digits = 4)))
    }
  }
  invisible(x)
}

#' Plot the diffusion estimates of several animals
#'
#' For constant estimates, a dot chart: each animal's estimate on a
#' logarithmic axis with its 95 % confidence interval; an interval end held
#' at the range of the `candidates` (see [bb_diffusion()]), or beyond the
#' axis (a lower end of 0), ends in an arrow; an estimate that is the
#' smallest or largest of its candidates is an open point. For windowed
#' estimates, one panel per animal (in one column, two beyond four animals),
#' each a [plot.bb_diffusion_path()].
#'
#' @param x A `bb_diffusion_list`, as [bb_diffusion()] returns for a list of
#'   tracks.
#' @param col Colour of the estimates and intervals.
#' @param xlab,main Axis title and title of the dot chart; `NULL` for the
#'   defaults.
#' @param ... For constant estimates, further arguments to
#'   [graphics::plot()]; for windowed ones, arguments to
#'   [plot.bb_diffusion_path()] (such as `change_points`).
#' @return `x`, invisibly.
#' @family diffusion
#' @export
#' @examples
#' herd <- rbind(cbind(id = "a", as.data.frame(bb_simulate(100, diffusion = 4, seed = 1))),
#'               cbind(id = "b", as.data.frame(bb_simulate(100, diffusion = 15, seed = 2))))
#' d <- bb_diffusion(bb_track(herd, id = "id"))
#' d
#' plot(d)
plot.bb_diffusion_list <- function(x, col = "black", xlab = NULL, main = NULL, ...) {
  if (!length(x)) stop_arg("x", "holds no estimate to draw")
  ids <- names(x) %||% paste("animal", seq_along(x))
  if (!all_constant(x)) {
    if (!all(vapply(x, inherits, logical(1), "bb_diffusion_path"))) {
      stop_arg("x", "mixes constant estimates and paths; plot them apart")
    }
    if (length(x) > 16L) {
      stop_arg("x", sprintf("holds %d paths, too many for panels; plot x[1:16]", length(x)))
    }
    # Paths are wide: one column of panels, two beyond four animals.
    rows <- if (length(x) <= 4L) length(x) else ceiling(length(x) / 2)
    old <- graphics::par(mfrow = c(rows, if (length(x) <= 4L) 1L else 2L), mar = c(4, 4, 2, 0.5))
    on.exit(graphics::par(old))
    for (i in seq_along(x)) plot(x[[i]], main = ids[i], ...)
    return(invisible(x))
  }
  table <- as.data.frame(x)
  bounded <- t(vapply(x, function(d) as.logical(attr(d, "ci_bounded", exact = TRUE) %||% c(FALSE, FALSE)),
                      logical(2)))
  n <- nrow(table)
  y <- rev(seq_len(n))
  drawn <- c(table$diffusion, table$lower, table$upper)
  positive <- drawn[is.finite(drawn) & drawn > 0]
  xlim <- if (length(positive)) range(positive) else c(1e-3, 1)
  if (xlim[2] <= xlim[1]) xlim <- xlim * c(0.5, 2)
  # Lower ends of 0 and infinite upper ends reach the axis' ends.
  lower <- pmax(table$lower, xlim[1] / 1.5)
  upper <- pmin(table$upper, xlim[2] * 1.5)
  xlim <- range(xlim, lower, upper)
  old <- graphics::par(mar = c(4, max(4, 0.6 * max(nchar(table$id)) + 1), 2, 1))
  on.exit(graphics::par(old))
  graphics::plot(xlim, c(0.5, n + 0.5), type = "n", log = "x", xaxt = "n", yaxt = "n", ylab = "", main = main,
                 xlab = xlab %||% sprintf("diffusion (%s), 95 %% confidence interval", diffusion_unit(x[[1]])), ...)
  plain_log_axis(1)
  graphics::axis(2, at = y, labels = table$id, las = 1, tick = FALSE)
  graphics::abline(h = y, col = "grey90", lwd = 0.8)
  open_lower <- bounded[, 1] | table$lower <= 0
  open_upper <- bounded[, 2] | !is.finite(table$upper)
  graphics::segments(lower, y, upper, y, col = col, lwd = 1.5)
  ends <- function(at, open, angle_side) {
    if (any(!open)) graphics::segments(at[!open], y[!open] - 0.12, at[!open], y[!open] + 0.12, col = col, lwd = 1.5)
    if (any(open)) {
      graphics::arrows(at[open] / 1.05^angle_side, y[open], at[open], y[open], length = 0.08, col = col, lwd = 1.5)
    }
  }
  ends(lower, open_lower, -1)
  ends(upper, open_upper, 1)
  at_edge <- !is.na(table$edge)
  graphics::points(table$diffusion, y, pch = ifelse(at_edge, 21, 19), col = col, bg = "white", cex = 1.1)
  notes <- c(if (any(open_lower | open_upper)) "arrow: the interval goes on beyond the axis, or is held at the candidates' range",
             if (any(at_edge)) "open point: the smallest or largest candidate")
  if (length(notes)) {
    graphics::mtext(paste(notes, collapse = "; "), side = 3, line = 0.2, cex = 0.75, adj = 1, col = "grey30")
  }
  invisible(x)
}
