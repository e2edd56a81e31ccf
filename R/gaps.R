# Gaps in a track: intervals between fixes longer than `max_gap` carry no
# bridge. A track is cut at its gaps into runs of fixes; each run's bridges
# use only its own fixes, and the time inside a gap is not tracked time: it
# holds no bridge state, no encounter and no speed.
#
# `max_gap` comes from the verb's argument or else from the track's
# attribute of that name (bb_track(max_gap =)). Without either, the bridges
# span every interval as they always did, and a warning says when long
# intervals hold much of the track's time.

# The track with the `max_gap` it is to be bridged with: the verb's argument
# (seconds or a difftime) when given, else the track's own attribute.
with_max_gap <- function(track, max_gap = NULL) {
  if (!is.null(max_gap)) attr(track, "max_gap") <- check_max_gap(max_gap)
  track
}

# The runs of fixes between gaps: a two-column integer matrix of the first
# and last fix of each run of at least two fixes. A lone fix between two
# gaps joins no bridge and is left out. Without `max_gap`, one run.
track_runs <- function(track) {
  n <- nrow(track)
  max_gap <- attr(track, "max_gap", exact = TRUE)
  cut <- if (is.null(max_gap)) integer() else which(diff(track$time) > max_gap)
  runs <- cbind(first = c(1L, cut + 1L), last = c(cut, n))
  runs <- runs[runs[, "last"] > runs[, "first"], , drop = FALSE]
  if (!nrow(runs)) {
    stop_arg("max_gap", sprintf(paste("(%s) is shorter than every interval between the fixes",
                                      "of the track,",
                                      "so no bridge is left; the shortest interval is %s"),
                                format_duration(max_gap), format_duration(min(diff(track$time)))))
  }
  runs
}

# The tracked time of each run: from its first fix to its last, in seconds.
run_spans <- function(track, runs = track_runs(track)) {
  cbind(start = track$time[runs[, "first"]], end = track$time[runs[, "last"]])
}

# Without `max_gap` the bridges span every interval, however long. Bridges
# over gaps of weeks spread the animal over everything between the two
# camps, and such gaps can hold most of a track's time while showing as a
# few intervals. Intervals over ten times the median holding a tenth of the
# time are such gaps, not slow fixing.
warn_if_long_gaps <- function(track, arg = "track") {
  if (!is.null(attr(track, "max_gap", exact = TRUE))) return(invisible(FALSE))
  # no interval is longer than ten times the median where none is longer
  # than ten times the shortest: the extremes, a piece at a time, spare a
  # long track the median
  extremes <- interval_extremes(track$time)
  if (isTRUE(extremes[["longest"]] / extremes[["shortest"]] <= 10)) return(invisible(FALSE))
  dt <- diff(track$time)
  typical <- stats::median(dt)
  long <- dt > 10 * typical
  share <- sum(dt[long]) / sum(dt)
  if (!any(long) || !(share > 0.1)) return(invisible(FALSE))
  warn_lormet(sprintf(paste("%d interval%s of `%s` longer than ten times the median interval",
                            "(%s) hold%s %s of its time, the longest %s: bridges across them",
                            "spread the animal over the time it was not tracked. Give `max_gap`",
                            "(here or to bb_track()) to",
                            "leave them out, or `max_gap = Inf` to keep them"),
                      sum(long), if (sum(long) == 1) "" else "s", arg, format_duration(typical),
                      if (sum(long) == 1) "s" else "",
                      format_share(share), format_duration(max(dt))),
              "lormet_warning_long_gaps", share = share, longest = max(dt), arg = arg)
  invisible(TRUE)
}

# The shortest and the longest interval between `times` (the doubles of
# diff()), and the first interval as long as the longest (`at`, as
# which.max() of the intervals finds it), read in pieces, so that no vector
# of all the intervals is made.
interval_extremes <- function(times, piece = 262144L) {
  n <- length(times)
  lo <- Inf
  hi <- -Inf
  at <- NA_integer_
  for (a in seq.int(1L, n - 1L, by = piece)[n > 1L]) {
    # (diff()'s very subtraction, without its negative subscripts)
    b <- min(n, a + piece)
    d <- times[(a + 1L):b] - times[a:(b - 1L)]
    lo <- min(lo, d)
    k <- which.max(d)
    if (length(k) && d[k] > hi) {
      hi <- d[k]
      at <- a + k - 1L
    }
  }
  c(shortest = lo, longest = hi, at = at)
}

# Runs `code` (forcing a default diffusion estimate, say) without the
# long-gap warning, which the verb gives once itself.
without_long_gap_warnings <- function(code) {
  withCallingHandlers(code, lormet_warning_long_gaps = function(w) invokeRestart("muffleWarning"))
}

# The run of each time (seconds): the index of the run whose span holds it,
# the first run for times before the track, the last for times after it, NA
# for times inside a gap. A time on the shared end of two runs cannot occur:
# runs are separated by intervals longer than 0.
run_of_times <- function(times, spans) {
  k <- findInterval(times, spans[, "start"])
  k[k == 0L] <- 1L
  inside <- times <= spans[k, "end"] | k == nrow(spans)
  k[!inside] <- NA_integer_
  k
}

# The common tracked time of two tracks over their common span `overlap`:
# the intersections of the runs of one with the runs of the other, as a
# two-column matrix of start and end (seconds), in time order. An
# intersection of a single instant is kept (it stands for no time).
common_pieces <- function(spans1, spans2, overlap) {
  pieces <- matrix(numeric(), 0L, 2L, dimnames = list(NULL, c("start", "end")))
  for (i in seq_len(nrow(spans1))) {
    start <- pmax(spans1[i, "start"], spans2[, "start"], overlap[1])
    end <- pmin(spans1[i, "end"], spans2[, "end"], overlap[2])
    keep <- start <= end
    pieces <- rbind(pieces, cbind(start = start[keep], end = end[keep]))
  }
  pieces[order(pieces[, "start"]), , drop = FALSE]
}

# The leave-one-out records of the constant estimate (one column per
# left-out fix, the 2nd, 4th, ...) whose bridge spans no gap: a left-out fix
# whose neighbours straddle a gap of the track is not used.
bridged_records <- function(track, records) {
  if (is.null(attr(track, "max_gap", exact = TRUE))) return(records)
  keep <- bridged_fixes(track)
  if (!any(keep)) {
    stop_arg("max_gap", sprintf(paste("(%s) leaves no left-out fix whose bridge spans no gap:",
                                      "the diffusion needs three consecutive fixes with no longer",
                                      "interval between them"),
                                format_duration(attr(track, "max_gap", exact = TRUE))))
  }
  records[, keep, drop = FALSE]
}

# Which left-out fixes (the 2nd, 4th, ...) have a bridge that spans no gap.
bridged_fixes <- function(track) {
  max_gap <- attr(track, "max_gap", exact = TRUE)
  t <- track$time
  mid <- seq(2L, nrow(track) - 1L, by = 2L)
  if (is.null(max_gap)) return(rep(TRUE, length(mid)))
  t[mid] - t[mid - 1L] <= max_gap & t[mid + 1L] - t[mid] <= max_gap
}
