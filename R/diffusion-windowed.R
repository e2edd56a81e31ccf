# The windowed change-point estimate of a diffusion that changes along the
# track.
#
# Windows of `window` consecutive fixes slide along the track one fix at a
# time. In each, the 2nd, 4th, ... fixes are left out and predicted from the
# bridge between their neighbours, with the log-likelihood of the constant
# estimate. Model 1 gives the window one maximum-likelihood value; model 2 a
# change point at a kept fix at least `margin` fixes from both ends and one
# value on each side. The window takes the model of lower BIC,
# -2 logL + k log(m) (k = 1 or 2, m left-out fixes), and every interval's
# estimate is the mean of the values its windows gave it.
#
# The maximisations are many (one per window, two per window and change
# point), each over a handful of left-out fixes. Each left-out fix's
# log-likelihood is tabulated once on one shared log grid of candidates; the
# sums of a window or a side are differences of prefix sums of that table
# (prefix sums over every other fix, since a window uses every other one);
# the best grid candidate is refined by a parabola in log(diffusion) through
# it and its neighbours and Newton steps on the exact log-likelihood, held
# within the neighbours. The likelihood of a set of bridges is a sum of
# unimodal terms, so its maximum lies between the smallest and the largest
# of the bridges' own maxima, below the largest own estimate (half the
# squared distance over the diffusion factor): the grid ends there. Those
# sums and maximisations over ranges of fixes are in diffusion-ranges.R.

# Candidates per decade of the shared grid: spacing 9.6 %, fine enough that
# the parabola through the best and its neighbours lands within a few tenths
# of a percent, which the Newton steps of range_maxima() make exact.
windowed_grid_per_decade <- 25
# Below 1e-4 times the median own estimate lies movement that the location
# errors hide; as for the constant estimate, the grid stops there.
windowed_grid_floor <- 1e-4

diffusion_windowed <- function(track, window = 31, margin = 11, max_gap = NULL,
                               estimator = "exact") {
  window <- check_odd_count(window, "window", min = 7)
  margin <- check_odd_count(margin, "margin", min = 1)
  top <- (window - 3L) %/% 2L
  if (margin > top) {
    stop_arg("margin", sprintf(paste("must be at most (window - 3) / 2 = %d, so that a change",
                                     "point has room in a window of %d fixes; not %d"),
                               top, window, margin))
  }
  max_gap <- max_gap %||% attr(track, "max_gap")
  if (!is.null(max_gap)) {
    max_gap <- check_number(max_gap, "max_gap", min = 0, min_open = TRUE, finite = FALSE)
  }
  n <- nrow(track)
  time <- track$time
  cut <- if (is.null(max_gap)) integer() else which(diff(time) > max_gap)
  first <- c(1L, cut + 1L)
  last <- c(cut, n)
  long <- last - first + 1L >= window
  values <- lower <- upper <- rep(NA_real_, n - 1L)
  change_points <- data.frame(time = numeric(), windows = integer())

  if (!any(long) && length(first) == 1L) {
    warn_lormet(sprintf(paste("`track` has %d fixes, fewer than one window (%d): the diffusion",
                              "is the constant estimate"),
                        n, window), "lormet_warning_short_track")
  }
  # The short pieces' own constant estimates may each sit at the edge of
  # their candidates: counted for the one warning about the short pieces,
  # not one warning per piece (a track of one short piece warns as the
  # constant estimate does).
  at_edge <- 0L
  for (i in which(!long)) {
    if (last[i] - first[i] >= 2L) {
      rows <- first[i]:last[i]
      piece <- new_bb_track(time[rows], track$x[rows], track$y[rows], track$error[rows])
      constant <- withCallingHandlers(
        constant_estimate(piece, estimator = estimator),
        lormet_warning_edge = function(w) {
          if (length(first) == 1L) return()
          at_edge <<- at_edge + 1L
          invokeRestart("muffleWarning")
        }
      )
      values[first[i]:(last[i] - 1L)] <- as.double(constant)
      lower[first[i]:(last[i] - 1L)] <- attr(constant, "ci")[["lower"]]
      upper[first[i]:(last[i] - 1L)] <- attr(constant, "ci")[["upper"]]
    }
  }
  if (length(first) > 1L && !all(long)) warn_short_pieces(first, last, long, window, at_edge)
  if (any(long)) {
    estimate <- windowed_estimate(track, first[long], last[long], window, margin,
                                  own_error = estimator != "bridge")
    covered <- !is.na(estimate$values)
    values[covered] <- estimate$values[covered]
    lower[covered] <- estimate$lower[covered]
    upper[covered] <- estimate$upper[covered]
    change_points <- estimate$change_points
  }
  if (all(is.na(values))) {
    constant <- constant_estimate(track, estimator = estimator)
    values[] <- as.double(constant)
    lower[] <- attr(constant, "ci")[["lower"]]
    upper[] <- attr(constant, "ci")[["upper"]]
  }
  ci <- cbind(lower = fill_from_neighbours(lower), upper = fill_from_neighbours(upper))
  new_diffusion_path(fill_from_neighbours(values), time,
                     time_class = attr(track, "time_class") %||% "numeric",
                     tz = attr(track, "tz"), ci = ci, method = "windowed", window = window,
                     margin = margin, max_gap = max_gap, change_points = change_points,
                     estimator = estimator)
}

# The one warning about the pieces between gaps shorter than one window:
# how many, the fixes of the first few, and on how many of them the
# constant estimate is the smallest or largest of its candidates.
warn_short_pieces <- function(first, last, long, window, at_edge) {
  short <- which(!long)
  shown <- utils::head(short, 3L)
  where <- ifelse(first[shown] == last[shown], sprintf("fix %d", first[shown]),
                  sprintf("fixes %d-%d", first[shown], last[shown]))
  if (length(short) > length(shown)) {
    where <- c(where, sprintf("%d more", length(short) - length(shown)))
  }
  edges <- if (at_edge > 0L) {
    sprintf(paste("; on %d of them the constant estimate is the smallest",
                  "or largest of its candidates"), at_edge)
  } else {
    ""
  }
  warn_lormet(sprintf(paste("%d of the %d pieces of `track` between gaps longer than `max_gap`",
                            "have fewer fixes than one window (%d): %s; those of three fixes or",
                            "more get their constant estimate, shorter ones the mean of their",
                            "neighbours%s"),
                      length(short), length(long), window, paste(where, collapse = ", "), edges),
              "lormet_warning_short_track",
              pieces = data.frame(first = first[short], last = last[short]), at_edge = at_edge)
}

# Intervals no window reaches (across a gap, or in a piece of one or two
# fixes) get the mean of the nearest estimated intervals on either side, of
# the one side at the ends of the track.
fill_from_neighbours <- function(values) {
  known <- which(!is.na(values))
  missing <- which(is.na(values))
  if (!length(known) || !length(missing)) return(values)
  # The last estimated interval before each missing one (0: none) and the
  # first after it (beyond the known ones: none).
  k <- findInterval(missing, known)
  before <- values[known[pmax(k, 1L)]]
  before[k == 0L] <- NA
  after <- values[known[pmin(k + 1L, length(known))]]
  after[k == length(known)] <- NA
  values[missing] <- rowMeans(cbind(before, after), na.rm = TRUE)
  values
}

# The estimate over the pieces of fixes first[i]..last[i], each at least one
# window long: the value of every interval they span (NA elsewhere) and the
# change points the windows chose.
windowed_estimate <- function(track, first, last, window, margin, own_error = TRUE) {
  n <- nrow(track)
  records <- interior_records(track, own_error)
  used <- unlist(Map(function(f, l) (f + 1L):(l - 1L), first, last))
  grid <- windowed_grid(records[, used, drop = FALSE])
  prefix <- alternate_prefix_sums(records, grid)

  # Windows start at every fix of a piece that leaves room for one.
  starts <- unlist(Map(function(f, l) f:(l - window + 1L), first, last))
  splits <- seq(margin + 2L, window - margin - 1L, by = 2L)
  m <- (window - 1L) %/% 2L
  # Ranges of left-out fixes, from fix a to fix b in steps of two: the whole
  # window, then the left and the right side of each split.
  n_windows <- length(starts)
  a <- c(starts + 1L, rep(starts + 1L, length(splits)),
         rep(starts, length(splits)) + rep(splits, each = n_windows))
  b <- c(starts + window - 2L, rep(starts, length(splits)) + rep(splits, each = n_windows) - 2L,
         rep(starts + window - 2L, length(splits)))
  key <- a * (n + 2) + b
  distinct <- !duplicated(key)
  best <- range_maxima(records, grid, prefix, a[distinct], b[distinct])
  which_range <- matrix(match(key, key[distinct]), nrow = n_windows)

  one <- which_range[, 1L]
  left <- which_range[, 1L + seq_along(splits), drop = FALSE]
  right <- which_range[, 1L + length(splits) + seq_along(splits), drop = FALSE]
  split_loglik <- matrix(best$loglik[left] + best$loglik[right], nrow = n_windows)
  chosen <- max.col(split_loglik, ties.method = "first")
  rows <- cbind(seq_len(n_windows), chosen)
  # BIC: model 2 wins when -2 logL2 + 2 log m < -2 logL1 + log m.
  two <- split_loglik[rows] - best$loglik[one] > log(m) / 2
  # What each window gives left and right of its change point, of a
  # quantity per range: the chosen sides' under model 2, the whole window's
  # on both sides under model 1.
  sides <- function(x) list(ifelse(two, x[left[rows]], x[one]), ifelse(two, x[right[rows]], x[one]))
  # The change point is the window's kept fix `splits[chosen]`; its interval
  # and the following ones take the right value.
  change <- splits[chosen]

  # The 95 % interval of each value the windows give, each side its own
  # profile (the two sides' terms are separate).
  needed <- unique(c(one[!two], left[rows][two], right[rows][two]))
  ends <- range_intervals(records, grid, prefix, a[distinct][needed], b[distinct][needed],
                          lapply(best, `[`, needed))
  lower <- upper <- rep(NA_real_, length(best$value))
  lower[needed] <- ends$lower
  upper[needed] <- ends$upper
  given <- list(value = sides(best$value), lower = sides(lower), upper = sides(upper))
  sums <- lapply(given, function(x) numeric(n - 1L))
  counts <- integer(n - 1L)
  for (j in seq_len(window - 1L)) {
    interval <- starts + j - 1L
    on_left <- j < change
    for (what in names(given)) {
      sums[[what]][interval] <- sums[[what]][interval] +
        ifelse(on_left, given[[what]][[1]], given[[what]][[2]])
    }
    counts[interval] <- counts[interval] + 1L
  }
  means <- lapply(sums, function(x) ifelse(counts > 0L, x / counts, NA_real_))

  change_fix <- starts[two] + change[two] - 1L
  votes <- table(change_fix)
  fixes <- as.integer(names(votes))
  list(values = means$value, lower = means$lower, upper = means$upper,
       change_points = data.frame(time = track$time[fixes], windows = as.integer(votes)))
}

# The leave-one-out record of every interior fix (columns 2 to n - 1; the
# first and last columns are never used): the records of the constant
# estimate for the 2nd, 4th, ... fixes, and of the same rule started one fix
# later for the 3rd, 5th, ... (corrected records with `own_error`).
interior_records <- function(track, own_error = TRUE) {
  n <- nrow(track)
  fixes <- data.frame(time = track$time, x = track$x, y = track$y, error = track$error)
  records <- matrix(0, 3L, n)
  records[, seq(2L, n - 1L, by = 2L)] <- leave_one_out_records(fixes, own_error)
  records[, seq(3L, n - 1L, by = 2L)] <- leave_one_out_records(fixes[-1L, ], own_error)
  records
}

# The shared log grid, from the floor below the median own estimate up to
# the largest own estimate, on whole multiples of the grid step.
windowed_grid <- function(records) {
  own <- records[1, ] / (2 * records[2, ])
  scale <- stats::median(own)
  if (!(scale > 0)) scale <- if (max(own) > 0) max(own) else 1
  from <- floor(log10(scale * windowed_grid_floor) * windowed_grid_per_decade)
  to <- max(from + 2, ceiling(log10(max(own, scale)) * windowed_grid_per_decade))
  10^(seq(from, to) / windowed_grid_per_decade)
}

#' @name bb_diffusion
#' @rdname bb_diffusion
#' @param method `"constant"` (the default) for one maximum-likelihood
#'   value, or `"windowed"` for a diffusion that changes along the track.
#' @param window,margin For `method = "windowed"`: the number of fixes of a
#'   window (odd, at least 7) and the least number of fixes between a change
#'   point and either end of its window (odd, at most `(window - 3) / 2`).
#' @param max_gap For `method = "windowed"`: `NULL`, or a number of seconds;
#'   no window spans an interval longer than this, and each piece of the
#'   track between such gaps is estimated on its own. `NULL` takes the
#'   track's attribute `max_gap` where it has one.
#' @section The windowed estimate:
#' `method = "windowed"` returns a [bb_diffusion_path()] over the track's fix
#' times: one value per interval between consecutive fixes, estimated as
#' follows.
#'
#' * A window is `window` consecutive fixes, and it slides along the track one
#'   fix at a time. Within a window the 2nd, 4th, ... fixes are left out and
#'   predicted from the bridges between their neighbours, exactly as the
#'   records above (the corrected ones, or the classic ones with
#'   `estimator = "bridge"`); `m = (window - 1) / 2` fixes are left out.
#' * Model 1 gives the window one value, its maximum-likelihood value. Model 2
#'   puts a change point at one of the window's kept fixes at least `margin`
#'   fixes from both ends, with the maximum-likelihood value of the left-out
#'   fixes before it and that of those after it; its change point is the one
#'   with the largest summed log-likelihood. The window takes model 2 when its
#'   BIC, `-2 logL + k log(m)` with `k = 2` (`k = 1` for model 1), is lower,
#'   that is when it gains more than `log(m) / 2` in log-likelihood. Each
#'   interval of the window gets the value of its side of the change point (the
#'   interval that starts at the change point is on the right).
#' * The estimate of an interval is the mean of the values it got from all the
#'   windows that contain it: up to `window - 1` of them, fewer within a window
#'   of the ends of the track or of a gap.
#' * A track (or, with `max_gap`, a piece between gaps) with fewer fixes than
#'   one window gets the constant estimate, with a warning: one per call
#'   (class `lormet_warning_short_track`), which counts such pieces, names
#'   the fixes of the first few (its field `pieces` has them all) and says
#'   on how many the constant estimate is the smallest or largest of its
#'   candidates (field `at_edge`). An interval that no estimate reaches (a
#'   gap, or a piece of one or two fixes) gets the mean of the nearest
#'   estimated intervals on either side, of the one side there is at the
#'   ends of the track.
#'
#' The maximisations, one per window and two per window and change point,
#' share one grid of candidates, 25 to the decade from 1e-4 times the median
#' of the bridges' own estimates up to the largest of them (no maximum can lie
#' above it). Each left-out fix's log-likelihood is tabulated on that grid
#' once, every window's and every side's sums are differences of prefix sums
#' of the table, and the best candidate of each is refined by a parabola in
#' log(diffusion) through it and its two neighbours and three Newton steps on
#' the exact log-likelihood, kept between those neighbours. A best value at
#' the bottom of the grid is taken as it is. The BIC compares the refined
#' log-likelihoods.
#'
#' Each value a window gives has a 95 % confidence interval from its
#' likelihood profile, as the constant estimate's: where the log-likelihood
#' of the window (model 1) or of its side (model 2, the two sides' terms
#' being separate, each side's own profile) has fallen by
#' `qchisq(0.95, 1) / 2` from its maximum. The table of the grid brackets
#' each end, and Newton steps on the exact log-likelihood find it. An
#' interval's lower (upper) end is the mean of the lower (upper) ends it got
#' from its windows, as its estimate is the mean of their values; intervals
#' given the constant estimate take its interval, and those filled from
#' their neighbours the mean of theirs. These ends are the path's attribute
#' `ci` (a matrix with columns `lower` and `upper`), the columns of the same
#' names of [as.data.frame()], the band of its plot and the ends that
#' [ud_area()] with `ci = TRUE` uses. The band is pointwise, the uncertainty
#' of each piece from the fixes of its windows, and means of intervals are
#' not intervals of a mean: read it as a guide to where the estimate is
#' firm, not as an exact coverage.
#'
#' The path records the estimate in its attributes `method`,
#' `window`, `margin`, `max_gap` and `change_points` (a data frame of the
#' change points the windows chose, `time` in seconds, and the number of
#' `windows` that chose each), which [plot.bb_diffusion_path()] marks.
#' @examples
#' # a diffusion that changes along the track
#' calm <- bb_simulate(200, diffusion = 2, seed = 1)
#' busy <- bb_simulate(200, diffusion = 40, seed = 2)
#' both <- bb_track(data.frame(time = c(calm$time, busy$time + 200 * 3600),
#'                             x = c(calm$x, busy$x + calm$x[200]),
#'                             y = c(calm$y, busy$y + calm$y[200])), error = 20)
#' path <- bb_diffusion(both, method = "windowed")
#' path
#' plot(path)
NULL
