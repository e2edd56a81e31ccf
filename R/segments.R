# Behavioural segments: a windowed diffusion path, one value per interval
# between fixes, turned into a few periods of similar diffusion, which
# bb_ud(periods = ) takes as it takes any function of time.

#' Behavioural segments: periods of similar diffusion
#'
#' Turns a diffusion path with a confidence band, such as the estimate of
#' `bb_diffusion(track, method = "windowed")`, into a small number of
#' periods over which the diffusion is about the same: segments of
#' consecutive intervals, for one utilisation distribution per behaviour with
#' `bb_ud(track, periods = bb_segments(path))`.
#'
#' The rule, in two passes:
#'
#' 1. From the first interval on, a segment takes the next interval as long
#'    as some diffusion lies within the 95 % bands of all its intervals (the
#'    largest of their lower ends is at most the smallest of their upper
#'    ends); the first interval that no such value fits starts the next
#'    segment. Neighbouring windows share most of their fixes, so the bands
#'    of a steady stretch overlap one another, and a change in behaviour
#'    that the band resolves starts a segment.
#' 2. A segment shorter than `min_duration` is merged into the neighbour
#'    whose diffusion is closer (on a logarithmic scale), the shortest first,
#'    until every segment lasts at least `min_duration` or one is left. The
#'    windowed estimate moves from one level to the next over about a window
#'    of fixes, and those short steps of the ramp go to the levels beside
#'    them.
#'
#' 3. Neighbouring segments each of whose diffusion lies within the other's
#'    interval are joined, the closest pair first, until no such pair is
#'    left: the first pass cuts a long steady stretch where its values drift
#'    further than a band, and such pieces agree with one another.
#'
#' A segment's diffusion is the mean of its intervals' values weighted by
#' their length, and its interval the means of their lower and upper ends so
#' weighted, as the windowed estimate forms an interval's value from its
#' windows'; intervals longer than the path's `max_gap` (gaps, whose values
#' are filled from their neighbours) weigh nothing.
#'
#' @param path A [bb_diffusion_path()] with a confidence band: the estimate
#'   of [bb_diffusion()] with `method = "windowed"`, or a path made with
#'   `lower` and `upper`.
#' @param min_duration The shortest segment, in seconds or as a `difftime`;
#'   `NULL` (the default) for three windows of median intervals
#'   (`3 * window`, 93 intervals for the default window of 31 fixes), or 0
#'   for a path that does not record its `window`. The windowed estimate of
#'   a steady track drifts by about a band over a window or two, and a
#'   rhythm within a day (a window of hourly fixes spans one) is no period of
#'   its own: in simulations of hourly fixes (bench/segments.R) none of 200
#'   constant tracks of 500 to 2000 fixes was split (3.5 to 7 % with a
#'   minimum of 11 intervals), a switch of diffusion from 5 to 20 m^2/s was
#'   found in 99.5 % of tracks and one from 5 to 10 in 72 %, and the buffalo
#'   Cilla's 3527 fixes gave 5 segments (79 with 11 intervals).
#' @return A `bb_segments`: a function of time (as the track has its times,
#'   `POSIXct` or seconds) returning the factor of segments (`"segment 1"`,
#'   `"segment 2"`, ...; times before the path are in the first, times after
#'   it in the last), which [bb_ud()] takes as `periods`. Its attribute
#'   `segments`, also given by [as.data.frame()], is a data frame with one
#'   row per segment: `segment`, `start` and `end` (in the class of the path's
#'   times), `duration` (seconds), `diffusion`, `lower`, `upper` and
#'   `intervals` (the number of the path's intervals it holds).
#' @seealso [bb_diffusion()] with `method = "windowed"`, [bb_ud()] with
#'   `periods`.
#' @family diffusion
#' @export
#' @examples
#' calm <- bb_simulate(100, diffusion = 2, seed = 1)
#' busy <- bb_simulate(100, diffusion = 40, seed = 2)
#' both <- bb_track(data.frame(time = c(calm$time, busy$time + 100 * 3600),
#'                             x = c(calm$x, busy$x + calm$x[100]),
#'                             y = c(calm$y, busy$y + calm$y[100])), error = 20)
#' segments <- bb_segments(bb_diffusion(both, method = "windowed"))
#' segments
#' uds <- bb_ud(both, diffusion = 10, periods = segments)
#' ud_area(uds)
bb_segments <- function(path, min_duration = NULL) {
  if (!inherits(path, "bb_diffusion_path")) {
    stop_arg("path",
             "must be a diffusion path, such as bb_diffusion(track, method = \"windowed\") gives, ",
             "not ",
             describe_type(path))
  }
  path <- checked_diffusion_path(path, "path")
  band <- attr(path, "ci", exact = TRUE)
  if (is.null(band)) {
    stop_arg("path", "has no confidence band to tell similar diffusions apart: estimate it with ",
             "bb_diffusion(track, method = \"windowed\"), ",
             "or give bb_diffusion_path() `lower` and `upper`")
  }
  pieces <- path_pieces(path)
  breaks <- pieces$breaks
  span <- diff(breaks)
  min_duration <- segment_min_duration(min_duration, path, span)
  max_gap <- attr(path, "max_gap", exact = TRUE)
  weight <- if (is.null(max_gap)) span else span * (span <= max_gap)
  intervals <- data.frame(value = pieces$values, lower = band[, "lower"], upper = band[, "upper"],
                          length = span, weight = weight)
  first <- banded_runs(intervals$lower, intervals$upper)
  first <- merge_short_segments(first, intervals, min_duration)
  first <- join_agreeing_segments(first, intervals)
  table <- segment_table(first, intervals, breaks, path)
  labels <- table$segment
  ends <- breaks[c(first, length(breaks))]
  fn <- function(time) {
    k <- findInterval(as.double(time), ends)
    factor(labels[pmin(pmax(k, 1L), length(labels))], levels = labels)
  }
  structure(fn, segments = table, min_duration = min_duration, class = c("bb_segments", "function"))
}

# Three windows (see `min_duration` in the help): in trials of the rule one
# window split 2 to 3 % of constant tracks and cut the buffalo Cilla's daily
# rhythm into 40 segments, three windows none and 5, finding as many
# switches.
segment_windows <- 3

segment_min_duration <- function(min_duration, path, span) {
  if (is.null(min_duration)) {
    window <- attr(path, "window", exact = TRUE)
    return(if (is.null(window)) 0 else segment_windows * window * stats::median(span))
  }
  if (inherits(min_duration, "difftime")) min_duration <- as.double(min_duration, units = "secs")
  check_number(min_duration, "min_duration", min = 0)
}

# The first interval of each segment of the first pass: a segment grows
# while the intersection of its intervals' bands is not empty.
banded_runs <- function(lower, upper) {
  first <- 1L
  low <- lower[1]
  high <- upper[1]
  for (i in seq_along(lower)[-1]) {
    low <- max(low, lower[i])
    high <- min(high, upper[i])
    if (low > high) {
      first <- c(first, i)
      low <- lower[i]
      high <- upper[i]
    }
  }
  first
}

# The diffusion of each segment (given by the first interval of each): the
# weighted mean of its intervals' values, and of their band ends.
segment_values <- function(first, intervals) {
  segment <- findInterval(seq_len(nrow(intervals)), first)
  w <- intervals$weight
  # a segment of gaps only weighs its intervals equally
  total <- tapply(w, segment, sum)
  w <- ifelse(total[segment] > 0, w, 1)
  mean_of <- function(x) as.vector(tapply(w * x, segment, sum) / tapply(w, segment, sum))
  list(value = mean_of(intervals$value), lower = mean_of(intervals$lower),
       upper = mean_of(intervals$upper),
       duration = as.vector(tapply(intervals$length, segment, sum)),
       intervals = as.vector(tabulate(segment, length(first))))
}

# The second pass: the shortest segment under `min_duration` goes to the
# neighbour of the closer diffusion (log scale; zeros count as the smallest
# positive value), until none is short or one is left.
merge_short_segments <- function(first, intervals, min_duration) {
  repeat {
    if (length(first) < 2L) return(first)
    s <- segment_values(first, intervals)
    short <- which(s$duration < min_duration)
    if (!length(short)) return(first)
    k <- short[which.min(s$duration[short])]
    smallest <- min(c(s$value[s$value > 0], 1))
    level <- log(pmax(s$value, smallest))
    neighbours <- c(k - 1L, k + 1L)
    neighbours <- neighbours[neighbours >= 1L & neighbours <= length(first)]
    into <- neighbours[which.min(abs(level[neighbours] - level[k]))]
    # merging k with the one after drops the start of that one, with the
    # one before drops k's own start
    first <- first[-max(k, into)]
  }
}

# The third pass: neighbours each within the other's interval are joined,
# the pair of closest diffusions (log scale) first.
join_agreeing_segments <- function(first, intervals) {
  repeat {
    if (length(first) < 2L) return(first)
    s <- segment_values(first, intervals)
    a <- seq_len(length(first) - 1L)
    b <- a + 1L
    agree <- s$value[a] >= s$lower[b] & s$value[a] <= s$upper[b] &
      s$value[b] >= s$lower[a] & s$value[b] <= s$upper[a]
    if (!any(agree)) return(first)
    smallest <- min(c(s$value[s$value > 0], 1))
    gap <- abs(log(pmax(s$value[a], smallest)) - log(pmax(s$value[b], smallest)))
    pair <- which(agree)[which.min(gap[agree])]
    first <- first[-b[pair]]
  }
}

segment_table <- function(first, intervals, breaks, path) {
  s <- segment_values(first, intervals)
  last <- c(first[-1L] - 1L, nrow(intervals))
  data.frame(segment = sprintf("segment %d", seq_along(first)),
             start = path_times(path, breaks[first]), end = path_times(path, breaks[last + 1L]),
             duration = s$duration, diffusion = s$value, lower = s$lower, upper = s$upper,
             intervals = s$intervals, stringsAsFactors = FALSE)
}

#' @export
print.bb_segments <- function(x, ...) {
  table <- attr(x, "segments")
  n <- nrow(table)
  cat(sprintf("<bb_segments> %d segment%s of similar diffusion over %s; none shorter than %s\n", n,
              if (n == 1L) "" else "s", format_duration(sum(table$duration)),
              format_duration(attr(x, "min_duration"))))
  shown <- data.frame(segment = table$segment, start = format(table$start), end = format(table$end),
                      duration = vapply(table$duration, format_duration, ""),
                      diffusion = format(table$diffusion, digits = 3),
                      interval = sprintf("%s to %s", format(table$lower, digits = 3),
                                         format(table$upper, digits = 3)))
  print(utils::head(shown, 30), row.names = FALSE, right = FALSE)
  if (n > 30) cat(sprintf("# ... %d more segments\n", n - 30))
  invisible(x)
}

#' @export
as.data.frame.bb_segments <- function(x, ...) attr(x, "segments")
