# What the encounter verbs share about a pair of tracks: the checks of their
# arguments, the common span and its pieces outside the gaps of both, the
# bridge states of both animals at common times and the records of their
# separation, and the animals' names.

# Validates what every encounter function takes, gives each track the
# `max_gap` it is bridged with, and finds the common span of the two tracks
# (NULL when they are disjoint and that is allowed) and the pieces of it
# outside the gaps of both (gaps.R), with their total, the tracked time.
check_encounter_args <- function(track1, track2, distance, time_step, allow_disjoint,
                                 needs_step = TRUE, max_gap = NULL) {
  check_track(track1, "track1")
  check_track(track2, "track2")
  track1 <- with_max_gap(track1, max_gap)
  track2 <- with_max_gap(track2, max_gap)
  shared_crs(list(track1 = track1, track2 = track2))
  distance <- check_number(distance, "distance", min = 0)
  allow_disjoint <- check_flag(allow_disjoint, "allow_disjoint")
  overlap <- track_overlap(track1, track2, allow_disjoint)
  pieces <- common_pieces(run_spans(track1), run_spans(track2), overlap %||% c(1, 0))
  if (!is.null(overlap) && !nrow(pieces)) {
    if (!allow_disjoint) {
      stop_lormet(paste("`track1` and `track2` have no tracked time in common:",
                        "every time both cover lies in a gap longer than `max_gap` of one of them;",
                        "use `allow_disjoint = TRUE` to get zeros"),
                  c("lormet_error_disjoint", "lormet_error_argument"), arg = "max_gap")
    }
    overlap <- NULL
  }
  tracked_time <- sum(pieces[, "end"] - pieces[, "start"])
  if (needs_step) {
    time_step <- if (is.null(time_step)) encounter_time_step(track1, track2)
                 else check_number(time_step, "time_step", min = 0, min_open = TRUE)
    if (!is.null(overlap)) {
      check_state_count(tracked_time / time_step, time_step, tracked_time, "evaluation times")
    }
  }
  one_long_gap_warning({
    warn_if_long_gaps(track1, "track1")
    warn_if_long_gaps(track2, "track2")
  })
  list(distance = distance, time_step = time_step, overlap = overlap, pieces = pieces,
       tracked_time = tracked_time, track1 = track1, track2 = track2)
}

track_overlap <- function(track1, track2, allow_disjoint) {
  start <- max(track1$time[1], track2$time[1])
  end <- min(track1$time[nrow(track1)], track2$time[nrow(track2)])
  if (start <= end) return(c(start, end))
  if (allow_disjoint) return(NULL)
  stop_lormet(sprintf(paste("`track1` and `track2` do not overlap in time:",
                            "`track1` covers %s to %s,",
                            "`track2` covers %s to %s; use `allow_disjoint = TRUE` to get zeros"),
                      format(as_track_time(track1$time[1], track1)),
                      format(as_track_time(track1$time[nrow(track1)], track1)),
                      format(as_track_time(track2$time[1], track2)),
                      format(as_track_time(track2$time[nrow(track2)], track2))),
              c("lormet_error_disjoint", "lormet_error_argument"), arg = "track2")
}

encounter_time_step <- function(track1, track2) {
  min(stats::median(diff(track1$time)), stats::median(diff(track2$time))) / 10
}

# Bridge states of both animals at common times over each piece of their
# common tracked time (rows start, end): 4-row matrices (mean x, mean y,
# variance, time weight), the times (seconds) and the time weights. Each
# piece's times are counted from its start, which is the clock of its
# bridges, and weigh only the time within the piece. With `states =
# "smoothed"` each animal's bridges are those of its smoothed track
# (smooth.R), made once for all pieces.
bridge_pair_states <- function(track1, track2, fn1, fn2, pieces, time_step, states = "bridge") {
  first_bridges <- state_bridges(track1, fn1, states, "diffusion1")
  second_bridges <- state_bridges(track2, fn2, states, "diffusion2")
  track1 <- first_bridges$track
  fn1 <- first_bridges$diffusion
  track2 <- second_bridges$track
  fn2 <- second_bridges$diffusion
  rm(first_bridges, second_bridges)
  parts <- lapply(seq_len(nrow(pieces)), function(p) {
    start <- pieces[p, "start"]
    offsets <- common_times(c(0, pieces[p, "end"] - start), time_step)
    first <- bridge_states(track1, offsets, fn1, "diffusion1", origin = start)
    second <- bridge_states(track2, offsets, fn2, "diffusion2", origin = start)
    # A single instant stands for no time at all.
    weight <- if (length(offsets) > 1) first[4, ] else 0
    list(times = start + offsets, first = first, second = second, weight = weight)
  })
  part <- function(name) lapply(parts, `[[`, name)
  list(times = unlist(part("times")), first = do.call(cbind, part("first")),
       second = do.call(cbind, part("second")), weight = unlist(part("weight")))
}

# Times from the start to the end of the overlap, `time_step` apart, ending
# exactly at its end.
common_times <- function(overlap, time_step) {
  times <- seq(overlap[1], overlap[2], by = time_step)
  if (times[length(times)] < overlap[2]) times <- c(times, overlap[2])
  times
}

# The number of common times over the pieces of common tracked time, `time_step`
# apart.
evaluation_count <- function(pieces, time_step) {
  sum(floor((pieces[, "end"] - pieces[, "start"]) / time_step) + 2)
}

# Bridge-pair records of the separation at each time: mean x, mean y (animal
# 2 minus animal 1), variance per coordinate (the sum of both) and weight.
separation_records <- function(states) {
  rbind(states$second[1, ] - states$first[1, ],
        states$second[2, ] - states$first[2, ],
        states$first[3, ] + states$second[3, ],
        states$weight)
}

# Names of animals for legends and titles: the names their tracks carry,
# else the arguments as written, `tracks$Cilla` giving "Cilla"; names that
# coincide are numbered.
animal_names <- function(tracks, exprs) {
  names <- vapply(seq_along(tracks), function(i) {
    track_name(tracks[[i]]) %||% expression_name(exprs[[i]]) %||% paste("track", i)
  }, "")
  if (anyDuplicated(names)) names <- paste(names, seq_along(names))
  names
}

expression_name <- function(expr) {
  # do.call() hands over the tracks themselves, which name nothing
  if (!is.language(expr)) return(NULL)
  if (is.name(expr)) return(as.character(expr))
  if (is.call(expr) && length(expr) == 3L && as.character(expr[[1]]) %in% c("$", "[[") &&
      (is.name(expr[[3]]) || is.character(expr[[3]]))) {
    return(as.character(expr[[3]]))
  }
  text <- paste(deparse(expr, width.cutoff = 500L), collapse = " ")
  if (nchar(text) <= 30L) text
}
