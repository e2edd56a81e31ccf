# The time within a distance of two animals that move in straight lines
# between fixes, exactly, as intervals of encounter.

#' Time two animals moving in straight lines spend within a distance
#'
#' Treats each animal as moving at constant speed in a straight line from one
#' fix to the next, and finds exactly when the two are at most `distance`
#' apart over the span both tracks cover, the rule of
#' [encounter_probability()]. Animals that rest side by side or walk
#' together at most `distance` apart are in an encounter for as long as they
#' do so; a pair that only touches `distance` in passing meets for an
#' instant, which adds no time.
#'
#' @inheritParams encounter_probability
#' @param allow_disjoint When the tracks do not overlap in time, `FALSE` (the
#'   default) stops with an error; `TRUE` returns a total of 0 and no
#'   intervals.
#' @param max_gap As for [encounter_probability()]: the straight lines
#'   across gaps (intervals longer than `max_gap`) are left out, and so is the
#'   time in a gap of either track.
#' @return A `bb_encounter_time`: a list with `total` (seconds), `distance`,
#'   `overlap` (start and end of the common span, in seconds), `tracked_time`
#'   (seconds of it outside the gaps of both tracks) and
#'   `intervals`, a data frame of the encounters in time order with columns
#'   `start`, `end` (in the time class of `track1`) and `duration`
#'   (seconds). An encounter that lasts across fix times is one interval.
#' @seealso [encounter_probability()] for the Brownian-bridge counterpart.
#' @family encounters
#' @export
#' @examples
#' a <- bb_track(data.frame(x = c(0, 0), y = c(0, 0), time = c(0, 20)))
#' b <- bb_track(data.frame(x = c(-10, 10), y = c(0, 0), time = c(0, 20)))
#' encounter_time(a, b, distance = 5)
#' encounter_time(bb_simulate(200, seed = 1), bb_simulate(200, seed = 2), 300)
encounter_time <- function(track1, track2, distance, allow_disjoint = FALSE, max_gap = NULL) {
  args <- check_encounter_args(track1, track2, distance, time_step = NULL, allow_disjoint,
                               needs_step = FALSE, max_gap = max_gap)
  track1 <- args$track1
  track2 <- args$track2
  pieces <- if (is.null(args$overlap)) args$pieces[0, , drop = FALSE] else args$pieces
  runs1 <- track_runs(track1)
  runs2 <- track_runs(track2)
  total <- 0
  found <- list()
  # The straight lines of the two runs that hold each common piece: the
  # sweep covers exactly the span both runs cover, which is the piece.
  for (p in seq_len(nrow(pieces))) {
    start <- pieces[p, "start"]
    r1 <- runs1[run_of_times(start, run_spans(track1, runs1)), ]
    r2 <- runs2[run_of_times(start, run_spans(track2, runs2)), ]
    res <- local_encounter_linear_intervals(args$distance, track1[r1[1]:r1[2], ],
                                            track2[r2[1]:r2[2], ], start)
    total <- total + res$total
    slots <- res$slots[, !is.nan(res$slots[1, ]), drop = FALSE]
    merged <- merge_touching(slots[1, ], slots[2, ])
    found[[p]] <- data.frame(start = start + merged$start, end = start + merged$end,
                             duration = merged$end - merged$start)
  }
  found <- do.call(rbind,
                   c(list(data.frame(start = numeric(), end = numeric(), duration = numeric())),
                            found))
  intervals <- data.frame(start = as_track_time(found$start, track1),
                          end = as_track_time(found$end, track1), duration = found$duration)
  structure(list(total = total, distance = args$distance,
                 overlap = args$overlap %||% c(NA_real_, NA_real_),
                 tracked_time = args$tracked_time, intervals = intervals),
            crs = crs_of(track1) %||% crs_of(track2), class = "bb_encounter_time")
}

# Joins intervals (in time order) where one ends as the next begins.
merge_touching <- function(start, end) {
  if (!length(start)) return(list(start = numeric(), end = numeric()))
  new_run <- c(TRUE, start[-1] > end[-length(end)])
  run <- cumsum(new_run)
  list(start = start[new_run], end = as.vector(tapply(end, run, max)))
}

# The intervals of encounter.
#' @export
as.data.frame.bb_encounter_time <- function(x, ...) x$intervals

#' @export
print.bb_encounter_time <- function(x, ...) {
  cat(sprintf("<bb_encounter_time> within %s, straight-line movement\n",
              format_length(x$distance, x)))
  if (anyNA(x$overlap)) {
    cat("The tracks do not overlap in time: no encounter\n")
    return(invisible(x))
  }
  n <- nrow(x$intervals)
  cat(sprintf("Total %s in %d encounter%s over the %s tracked together\n",
              format(as_duration(x$total)), n, if (n == 1) "" else "s",
              format(as_duration(x$tracked_time %||% diff(x$overlap)))))
  if (n) {
    shown <- utils::head(x$intervals, 6)
    shown$duration <- as_duration(shown$duration, reference = x$intervals$duration)
    print(shown, row.names = FALSE)
    if (n > 6) cat(sprintf("# ... %d more encounters\n", n - 6))
  }
  invisible(x)
}
