# Encounter networks: the encounters of every pair of animals of a herd that
# were tracked at the same time, as a table of edges between the animals'
# mean locations; its print, plot and sf lines are in network-methods.R.

#' Encounters within a herd: the encounter network
#'
#' For every pair of animals whose tracks overlap in time, the time both were
#' tracked, the expected time they spent within `distance` of each other
#' under their Brownian bridges ([encounter_probability()]) and the time
#' they did if both moved in straight lines between fixes
#' ([encounter_time()]). Pairs tracked at different times are left out;
#' when no two animals were tracked at the same time the network has no
#' edges, with a message (class `lormet_message_no_pairs`).
#'
#' Each pair is one job: with the future.apply package and a parallel future
#' plan (for example `future::plan("multisession")`) the pairs run in
#' parallel, with the same results as one after another. What every pair
#' shares (the time step, the diffusions, the test's `n`, `alternative` and
#' `min_lag`) is checked before any pair runs; an error of one pair names
#' the two animals, the first pair's in order under any plan. An interrupt
#' or a failed pair stops the pairs still running, and a pair whose worker
#' stops gives an error of class `lormet_error_worker` (see the details of
#' [bb_ud()]).
#'
#' @param tracks A list of tracks (a `bb_track_list` from [bb_track()] with
#'   `id`, or a list of [bb_track()]s, named or not), at least two, with
#'   times on one clock.
#' @param distance The encounter distance in map units; non-negative.
#' @param diffusion The diffusion coefficients: one value for all animals or
#'   one per animal, as for [bb_ud()]; by default the maximum-likelihood
#'   constant of each, `bb_diffusion(tracks)`, estimated once per animal
#'   (with the `max_gap` given in `...`, if any).
#' @param ... Further named arguments for [encounter_probability()] and
#'   [encounter_time()], such as `time_step` or `states` (`"bridge"` for the
#'   classic bridges instead of the smoothed states), and with `test = TRUE`
#'   for [encounter_test()], such as `n` or `min_lag`: each goes to the
#'   functions that take it. The tracks, `distance`, the diffusions and
#'   `allow_disjoint` are set by the network.
#' @param test Whether to test every pair for attraction (or, with
#'   `alternative`, avoidance) by [encounter_test()], with the p-values
#'   adjusted over the pairs for the false discovery rate (Benjamini and
#'   Hochberg, [stats::p.adjust()] with `"BH"`). Pairs too short for the
#'   test's level, or for its shifts, are warned of once per call, counting
#'   and naming them.
#' @return A `bb_encounter_network`, a data frame with one row per pair of
#'   animals tracked at the same time: `id1`, `id2` (the animals, by name or
#'   number), `start` and `end` of the span both cover (in the time class
#'   of the first track), `overlap` (its length), `tracked_time` (the time
#'   both were tracked together: the span less the gaps, longer than
#'   `max_gap`, of either, as in [encounter_probability()]), `expected_time`
#'   (the expected time within `distance` under the bridges), `linear_time`
#'   (the time within `distance` along straight lines), all four in seconds,
#'   `encounters` (the straight-line encounters, counted as intervals) and
#'   `x1`, `y1`, `x2`, `y2`, the mean locations of the two animals' fixes.
#'   With `test = TRUE` also `ratio` (the expected time over its mean at the
#'   shifts), `p_value` (of each pair's test) and `p_adjusted` (adjusted for
#'   the false discovery rate over the pairs; declaring the pairs with
#'   `p_adjusted <= q` keeps the expected share of false ones among them at
#'   most `q`), each `NA` for a pair with too little common tracked time for
#'   the shifts, with a warning, and for a pair that never came within
#'   `distance` (an expected time below a second, observed and at every
#'   shift), with one message for all such pairs (class
#'   `lormet_message_no_encounter`); and `tested`, `FALSE` for those pairs,
#'   which the adjustment leaves out. It
#'   has [plot()] and print methods, and `sf::st_as_sf()` turns it into sf
#'   lines.
#' @seealso [plot.bb_encounter_network()]; [ud_overlap()] for how much the
#'   animals' ranges overlap.
#' @family encounters
#' @export
#' @examples
#' herd <- rbind(cbind(id = "a", as.data.frame(bb_simulate(60, seed = 1))),
#'               cbind(id = "b", as.data.frame(bb_simulate(60, seed = 2))),
#'               cbind(id = "c", as.data.frame(bb_simulate(60, seed = 3))))
#' tracks <- bb_track(herd, error = "error", id = "id")
#' network <- encounter_network(tracks, distance = 300, diffusion = 10, time_step = 600)
#' network
#' plot(network)
#' if (requireNamespace("sf", quietly = TRUE)) sf::st_as_sf(network)
encounter_network <- function(tracks, distance, diffusion = bb_diffusion(tracks), ...,
                              test = FALSE) {
  if (!is_track_list(tracks)) {
    stop_arg("tracks", "must be a list of tracks, such as bb_track(data, id = \"id\") gives, not ",
             describe_type(tracks))
  }
  if (length(tracks) < 2L) {
    stop_arg("tracks", "must hold at least two animals, not ", length(tracks))
  }
  names_given <- track_list_names(tracks, "tracks")
  ids <- names_given %||% seq_along(tracks)
  for (i in seq_along(tracks)) check_track(tracks[[i]], network_track_label(names_given, i))
  crs <- shared_crs(list(tracks = tracks))
  distance <- check_number(distance, "distance", min = 0)
  test <- check_flag(test, "test")
  verb_args <- network_verb_args(list(...), test)
  # A `max_gap` for the verbs holds for the default diffusion estimate too,
  # which is evaluated from `tracks` below.
  max_gap <- list(...)$max_gap
  if (!is.null(max_gap)) tracks[] <- lapply(tracks, with_max_gap, max_gap)
  diffusions <- lapply(seq_along(tracks), function(i) {
    animal_value(diffusion, i, names_given, length(tracks), "diffusion")
  })
  check_network_args(verb_args, tracks, diffusions, diffusion, names_given)

  pairs <- overlapping_pairs(tracks)
  jobs <- lapply(seq_len(nrow(pairs)), function(k) {
    i <- pairs$first[k]
    j <- pairs$second[k]
    list(track1 = tracks[[i]], track2 = tracks[[j]], distance = distance,
         diffusion1 = diffusions[[i]], diffusion2 = diffusions[[j]], args = verb_args,
         label = sprintf("animals %s and %s", network_id_label(ids[i]), network_id_label(ids[j])),
         options = lormet_options())
  })
  results <- per_pair_summaries(one_long_gap_warning(if (runs_in_parallel()) {
    # the globals the jobs need, such as the variables a user's diffusion
    # function reads, go along with them (launch_job())
    run_each(jobs, network_pair, "Encounter network")
  } else {
    bar <- progress_bar("Encounter network", length(jobs))
    once_per_call(lapply(jobs, function(job) {
      result <- network_pair(job)
      progress_tick(bar)
      result
    }), "lormet_warning_masked_integrate")
  }), length(jobs))
  if (!nrow(pairs)) {
    message_lormet(sprintf(paste("no two of the %d animals were tracked at the same time:",
                                 "the network has no edges"),
                           length(tracks)), "lormet_message_no_pairs")
  }
  values <- matrix(as.double(unlist(results)), ncol = if (test) 7L else 4L, byrow = TRUE)
  means <- unname(vapply(tracks, function(tr) c(mean(tr$x), mean(tr$y)), numeric(2)))
  edges <- data.frame(
    id1 = ids[pairs$first], id2 = ids[pairs$second],
    start = as_track_time(pairs$start, tracks[[1]]), end = as_track_time(pairs$end, tracks[[1]]),
    overlap = pairs$end - pairs$start, tracked_time = values[, 4],
    expected_time = values[, 1], linear_time = values[, 2], encounters = as.integer(values[, 3]),
    x1 = means[1, pairs$first], y1 = means[2, pairs$first],
    x2 = means[1, pairs$second], y2 = means[2, pairs$second]
  )
  if (test) {
    edges$ratio <- values[, 5]
    edges$p_value <- values[, 6]
    edges$p_adjusted <- stats::p.adjust(values[, 6], "BH")
    edges$tested <- values[, 7] == 1
    never <- values[, 7] == 2
    if (any(never)) {
      named <- paste(ids[pairs$first[never]], ids[pairs$second[never]], sep = " and ",
                     collapse = ", ")
      message_lormet(sprintf(paste("%d of the %d pairs (%s) never came within %s (expected times",
                                   "below %s, observed and at every shift): no encounter to test;",
                                   "their p-values are NA and `tested` FALSE"),
                             sum(never), nrow(pairs), named, format_length(distance, tracks[[1]]),
                             format_duration(no_encounter_time)),
                     "lormet_message_no_encounter", pairs = which(never))
    }
  }
  animals <- data.frame(id = ids, x = means[1, ], y = means[2, ])
  new_encounter_network(edges, distance, crs, animals)
}

# The edges, with the encounter distance, the coordinate reference system and
# every animal at its mean location (also those tracked with no other).
new_encounter_network <- function(edges, distance, crs, animals) {
  structure(edges, class = c("bb_encounter_network", "data.frame"), distance = distance, crs = crs,
            animals = animals)
}

network_track_label <- function(ids, i) {
  if (is.null(ids)) sprintf("tracks[[%d]]", i) else sprintf("tracks$%s", ids[i])
}

network_id_label <- function(id) if (is.character(id)) sprintf("'%s'", id) else format(id)

# The pairs of animals (first < second) whose tracks overlap in time, with
# the start and end of the common span.
overlapping_pairs <- function(tracks) {
  n <- length(tracks)
  firsts <- vapply(tracks, function(tr) tr$time[1], numeric(1))
  lasts <- vapply(tracks, function(tr) tr$time[nrow(tr)], numeric(1))
  grid <- which(upper.tri(diag(n)), arr.ind = TRUE)
  grid <- grid[order(grid[, 1], grid[, 2]), , drop = FALSE]
  start <- pmax(firsts[grid[, 1]], firsts[grid[, 2]])
  end <- pmin(lasts[grid[, 1]], lasts[grid[, 2]])
  keep <- start <= end
  data.frame(first = grid[keep, 1], second = grid[keep, 2], start = start[keep], end = end[keep])
}

# The arguments of `...`, each checked to be taken by one of the two verbs
# (or the test), split into those of each; `test` is NULL without a test.
network_verb_args <- function(args, test = FALSE) {
  if (!length(args)) return(list(probability = list(), time = list(), test = if (test) list()))
  if (is.null(names(args)) || any(!nzchar(names(args)))) {
    stop_arg("...", "must be named arguments of encounter_probability() or encounter_time()")
  }
  set_here <- c("track1", "track2", "distance", "diffusion1", "diffusion2", "allow_disjoint")
  own <- intersect(names(args), set_here)
  if (length(own)) {
    stop_arg("...", sprintf("must not set `%s`: the network sets it for every pair", own[1]))
  }
  takes_probability <- names(args) %in% names(formals(encounter_probability))
  takes_time <- names(args) %in% names(formals(encounter_time))
  takes_test <- test & names(args) %in% names(formals(encounter_test))
  unknown <- which(!takes_probability & !takes_time & !takes_test)
  if (length(unknown)) {
    stop_arg("...", sprintf(paste("has `%s`, which neither encounter_probability() nor",
                                  "encounter_time()%s takes"),
                            names(args)[unknown[1]], if (test) " nor encounter_test()" else ""))
  }
  list(probability = args[takes_probability], time = args[takes_time],
       test = if (test) args[takes_test])
}

# What every pair shares, checked here before any pair runs, so that its
# error names the argument alone and is the same under any plan: the time
# step, the states, the test's `n`, `alternative` and the sign of `min_lag`, and the
# diffusions (each animal's shared by its pairs; one given for all, checked
# once). What only a pair can raise (a time step too small for its common
# tracked time, a `min_lag` against it) keeps the pair's label.
check_network_args <- function(verb_args, tracks, diffusions, diffusion, ids) {
  time_step <- verb_args$probability$time_step %||% verb_args$test$time_step
  if (!is.null(time_step)) check_number(time_step, "time_step", min = 0, min_open = TRUE)
  states <- verb_args$probability$states %||% verb_args$test$states
  if (!is.null(states)) check_states(states)
  test <- verb_args$test
  if (!is.null(test$n)) {
    n <- check_number(test$n, "n", min = 1)
    if (n != round(n)) stop_arg("n", "must be a whole number, not ", describe_value(n))
  }
  if (!is.null(test$alternative)) check_alternative(test$alternative)
  min_lag <- test$min_lag
  if (inherits(min_lag, "difftime")) min_lag <- as.double(min_lag, units = "secs")
  if (!is.null(min_lag)) check_number(min_lag, "min_lag", min = 0)
  one_for_all <- !is.list(diffusion) && !(is.atomic(diffusion) && length(diffusion) > 1L)
  if (one_for_all && !is.function(diffusion)) {
    checked_diffusion(diffusion, "diffusion")
    return(invisible())
  }
  for (i in seq_along(tracks)) {
    check <- function() {
      checked_diffusion(diffusions[[i]], "diffusion", fix_times = tracks[[i]]$time)
    }
    if (one_for_all) check() else with_animal_label(condition_labels(tracks, ids)[i], check())
  }
  invisible()
}

# One pair's expected time under the bridges, straight-line time, number
# of straight-line encounters and time tracked together. Messages name the
# two animals.
network_pair <- function(job) {
  old <- options(utils::modifyList(as.list(job$options), list(lormet.progress = FALSE)))
  on.exit(options(old))
  # Pairs whose spans overlap may still share no tracked time, when gaps
  # longer than `max_gap` cover what they share: such a pair never met.
  with_animal_label(job$label, {
    bridges <- do.call(encounter_probability,
                       c(list(job$track1, job$track2, job$distance,
                              diffusion1 = job$diffusion1, diffusion2 = job$diffusion2,
                              allow_disjoint = TRUE),
                         job$args$probability))
    # encounter_probability() has warned about the pair's long gaps already
    lines <- without_long_gap_warnings(
      do.call(encounter_time, c(list(job$track1, job$track2, job$distance, allow_disjoint = TRUE),
                                job$args$time)))
    c(bridges$expected_time, lines$total, nrow(lines$intervals), bridges$tracked_time,
      if (!is.null(job$args$test)) network_pair_test(job, bridges))
  })
}

# Runs the pairs holding back their test warnings (short common tracked time,
# no test): the pairs of a herd share the cause, so each class is given once
# per call, counting and naming the pairs, not once per pair. A class raised
# by one pair only is given as it was.
per_pair_summaries <- function(code, n_pairs) {
  classes <- c("lormet_warning_short_test", "lormet_warning_no_test")
  held <- list()
  out <- withCallingHandlers(code, warning = function(w) {
    class <- intersect(classes, class(w))
    if (!length(class)) return()
    held[[class]] <<- c(held[[class]], list(w))
    invokeRestart("muffleWarning")
  })
  for (class in intersect(classes, names(held))) {
    ws <- held[[class]]
    if (length(ws) == 1L) {
      warning(ws[[1]])
      next
    }
    pairs <- vapply(ws, function(w) sub("^animals ", "", w$animal %||% "?"), "")
    named <- paste0(paste(utils::head(pairs, 5L), collapse = ", "),
                    if (length(pairs) > 5L) ", ..." else "")
    if (class == "lormet_warning_short_test") {
      ratio <- vapply(ws, function(w) w$ratio %||% NA_real_, numeric(1))
      warn_lormet(sprintf(paste("%d of the %d pairs (%s): the common tracked time is %.3g to",
                                "%.3g times the time over which the animals' positions",
                                "decorrelate, below %d: shift tests are liberal then (about 10 %%",
                                "of independent pairs below 5 %% near 8 times in simulations);",
                                "read their p-values as a guide"),
                          length(ws), n_pairs, named, min(ratio), max(ratio), ws[[1]]$below),
                  class, ratio = ratio, pairs = pairs)
    } else {
      first <- sub("^[^:]*: no test: ", "", conditionMessage(ws[[1]]))
      warn_lormet(sprintf(paste("no test for %d of the %d pairs (%s), whose p-values are NA;",
                                "the first: %s"),
                          length(ws), n_pairs, named, first),
                  class, pairs = pairs)
    }
  }
  out
}

# One pair's test: its ratio, p-value and whether it was tested (1; 0 for a
# pair that shares no tracked time or too little of it for the shifts, 2
# for one that never came within the distance, whose message the network
# gives once for all such pairs); NA where untested.
network_pair_test <- function(job, bridges) {
  if (!(bridges$tracked_time > 0)) return(c(NA_real_, NA_real_, 0))
  tested <- tryCatch(
    withCallingHandlers(
      without_long_gap_warnings(do.call(encounter_test, c(list(job$track1, job$track2, job$distance,
                                                              diffusion1 = job$diffusion1,
                                                              diffusion2 = job$diffusion2),
                                                         job$args$test))),
      lormet_message_no_encounter = function(m) invokeRestart("muffleMessage")),
    lormet_error_shifts = function(e) {
      warn_lormet(paste("no test:", conditionMessage(e)), "lormet_warning_no_test")
      NULL
    })
  if (is.null(tested)) return(c(NA_real_, NA_real_, 0))
  c(tested$ratio, tested$p_value, if (is.na(tested$p_value)) 2 else 1)
}

network_columns <- c("id1", "id2", "expected_time", "x1", "y1", "x2", "y2")
