# Encounter networks: the encounters of every pair of animals of a herd that
# were tracked at the same time, as a table of edges between the animals'
# mean locations, with its plot and its sf lines.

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
encounter_network <- function(tracks, distance, diffusion = bb_diffusion(tracks), ..., test = FALSE) {
  if (!is_track_list(tracks)) {
    stop_arg("tracks", "must be a list of tracks, such as bb_track(data, id = \"id\") gives, not ",
             describe_type(tracks))
  }
  if (length(tracks) < 2L) stop_arg("tracks", "must hold at least two animals, not ", length(tracks))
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
    message_lormet(sprintf("no two of the %d animals were tracked at the same time: the network has no edges",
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
      message_lormet(sprintf(paste("%d of the %d pairs (%s) never came within %s (expected times below %s,",
                                   "observed and at every shift): no encounter to test; their p-values are NA",
                                   "and `tested` FALSE"),
                             sum(never), nrow(pairs), paste(ids[pairs$first[never]], ids[pairs$second[never]],
                                                            sep = " and ", collapse = ", "),
                             format_length(distance, tracks[[1]]), format_duration(no_encounter_time)),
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
    stop_arg("...", sprintf("has `%s`, which neither encounter_probability() nor encounter_time()%s takes",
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
    check <- function() checked_diffusion(diffusions[[i]], "diffusion", fix_times = tracks[[i]]$time)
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
    named <- paste0(paste(utils::head(pairs, 5L), collapse = ", "), if (length(pairs) > 5L) ", ..." else "")
    if (class == "lormet_warning_short_test") {
      ratio <- vapply(ws, function(w) w$ratio %||% NA_real_, numeric(1))
      warn_lormet(sprintf(paste("%d of the %d pairs (%s): the common tracked time is %.3g to %.3g times the",
                                "time over which the animals' positions decorrelate, below %d: shift tests are",
                                "liberal then (about 10 %% of independent pairs below 5 %% near 8 times in",
                                "simulations); read their p-values as a guide"),
                          length(ws), n_pairs, named, min(ratio), max(ratio), ws[[1]]$below),
                  class, ratio = ratio, pairs = pairs)
    } else {
      first <- sub("^[^:]*: no test: ", "", conditionMessage(ws[[1]]))
      warn_lormet(sprintf("no test for %d of the %d pairs (%s), whose p-values are NA; the first: %s",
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

#' @export
`[.bb_encounter_network` <- function(x, ...) {
  out <- NextMethod()
  if (!is.data.frame(out) || !all(network_columns %in% names(out))) {
    if (is.data.frame(out)) class(out) <- "data.frame"
    return(out)
  }
  new_encounter_network(out, attr(x, "distance"), attr(x, "crs"), attr(x, "animals"))
}

#' @export
print.bb_encounter_network <- function(x, ...) {
  animals <- attr(x, "animals")$id %||% unique(c(x$id1, x$id2))
  cat(sprintf("<bb_encounter_network> %d animals, %d pair%s tracked at the same time; encounters within %s\n",
              length(animals), nrow(x), if (nrow(x) == 1L) "" else "s",
              format_length(attr(x, "distance") %||% NA, x)))
  if (!nrow(x)) return(invisible(x))
  # the words and the figure of encounter_probability()'s print
  tracked <- x$tracked_time %||% x$overlap
  shown <- data.frame(id1 = x$id1, id2 = x$id2,
                      tracked_together = vapply(tracked, function(s) format(as_duration(s)), ""),
                      expected_time = vapply(x$expected_time, format_duration, ""),
                      linear_time = vapply(x$linear_time, format_duration, ""),
                      encounters = x$encounters)
  if (!is.null(x$p_adjusted)) {
    shown$ratio <- format(x$ratio, digits = 3)
    shown$p_value <- format.pval(x$p_value, digits = 3)
    shown$p_adjusted <- format.pval(x$p_adjusted, digits = 3)
    if (!is.null(x$tested)) shown$p_value[!x$tested] <- shown$p_adjusted[!x$tested] <- "untested"
  }
  print(utils::head(shown, 20), row.names = FALSE)
  if (nrow(x) > 20) cat(sprintf("# ... %d more pairs\n", nrow(x) - 20))
  invisible(x)
}

#' Plot an encounter network
#'
#' The animals at the mean locations of their fixes, named (also those
#' tracked at the same time as no other), and an edge
#' between every pair tracked at the same time, its width and colour by the
#' expected time the two spent within the encounter distance; pairs
#' expected within it for less than a second (such as animals kilometres
#' apart, whose bridges give times like 1e-100 seconds) are dotted in light
#' grey, under the others. Animals whose mean locations nearly coincide
#' (they share a range) have their edge drawn as a ring around both, which
#' their nodes would otherwise hide. The legend gives the times in
#' days, hours, minutes or seconds, whichever suits the longest.
#'
#' @param x A `bb_encounter_network` from [encounter_network()].
#' @param col Colours for expected times from the shortest to the longest.
#' @param max_width Line width of the edge of the longest expected time.
#' @param xlab,ylab Axis titles; by default in the units of the coordinate
#'   reference system.
#' @param asp,main Passed to [graphics::plot()].
#' @param ... Further arguments to [graphics::plot()], such as `xlim`.
#' @return `x`, invisibly.
#' @family encounters
#' @export
#' @examples
#' herd <- rbind(cbind(id = "a", as.data.frame(bb_simulate(60, seed = 1))),
#'               cbind(id = "b", as.data.frame(bb_simulate(60, seed = 2))),
#'               cbind(id = "c", as.data.frame(bb_simulate(60, seed = 3))))
#' tracks <- bb_track(herd, error = "error", id = "id")
#' plot(encounter_network(tracks, distance = 300, diffusion = 10, time_step = 600))
plot.bb_encounter_network <- function(x, col = rev(grDevices::hcl.colors(20, "YlOrRd"))[-(1:6)],
                                      max_width = 8, xlab = NULL, ylab = NULL, asp = 1,
                                      main = NULL, ...) {
  max_width <- check_number(max_width, "max_width", min = 0, min_open = TRUE)
  nodes <- network_nodes(x)
  span <- function(v) range(v) + c(-0.12, 0.12) * max(diff(range(nodes$x)), diff(range(nodes$y)), 1)
  titles <- map_axis_titles(x)
  graphics::plot(span(nodes$x), span(nodes$y), type = "n", xlab = xlab %||% titles[["x"]],
                 ylab = ylab %||% titles[["y"]], asp = asp, main = main, axes = FALSE, ...)
  draw_map_axes()
  longest <- max(c(x$expected_time, 0))
  unit <- duration_unit(longest)
  share <- if (longest > 0) x$expected_time / longest else rep(0, nrow(x))
  edge_col <- col[pmax(1L, ceiling(share * length(col)))]
  # Bridges give any two animals a positive expected time; below a second
  # it is no encounter worth an edge.
  met <- x$expected_time >= no_encounter_time
  # Animals that share a range have mean locations close together, and the
  # edge between them, often the strongest, would hide under their nodes: an
  # edge shorter than a few node sizes is drawn as a ring around both.
  node <- graphics::strwidth("M", cex = 1.6)
  length_of <- sqrt((x$x2 - x$x1)^2 + (x$y2 - x$y1)^2)
  # the longest drawn last, on top; edges of no encounter first, faint
  for (k in order(met, x$expected_time)) {
    width <- 0.5 + (max_width - 0.5) * share[k]
    if (!met[k]) {
      graphics::segments(x$x1[k], x$y1[k], x$x2[k], x$y2[k], col = no_encounter_col, lty = 3, lwd = 0.8)
    } else if (length_of[k] < 3 * node) {
      graphics::symbols((x$x1[k] + x$x2[k]) / 2, (x$y1[k] + x$y2[k]) / 2,
                        circles = length_of[k] / 2 + 0.9 * node, inches = FALSE, add = TRUE,
                        fg = edge_col[k], lwd = width)
    } else {
      graphics::segments(x$x1[k], x$y1[k], x$x2[k], x$y2[k], col = edge_col[k], lwd = width, lend = "round")
    }
  }
  graphics::points(nodes$x, nodes$y, pch = 21, bg = "white", col = "grey20", cex = 1.6)
  # names of animals in a ring outside it
  ringed <- met & length_of < 3 * node
  in_ring <- nodes$id %in% c(x$id1[ringed], x$id2[ringed])
  sides <- label_sides(nodes, cex = 0.9)
  for (inside in c(FALSE, TRUE)) {
    k <- in_ring == inside
    if (any(k)) {
      graphics::text(nodes$x[k], nodes$y[k], labels = nodes$id[k], pos = sides[k],
                     offset = if (inside) 2.2 else 0.8, cex = 0.9)
    }
  }
  if (nrow(x)) {
    marks <- if (any(met)) pretty(c(0, longest / unit$seconds), n = 4) else numeric()
    marks <- marks[marks > 0 & marks <= longest / unit$seconds]
    at <- marks * unit$seconds / longest
    none <- any(!met)
    title <- sprintf("expected %s within %s", unit$name, format_length(attr(x, "distance") %||% NA, x))
    # legend() sizes its box by the items, not the title
    graphics::legend(emptiest_corner(nodes$x, nodes$y),
                     text.width = 0.75 * graphics::strwidth(title, cex = 0.8),
                     legend = c(format(marks), if (none) "none"),
                     lwd = c(0.5 + (max_width - 0.5) * at, if (none) 0.8),
                     lty = c(rep(1, length(marks)), if (none) 3),
                     col = c(col[pmax(1L, ceiling(at * length(col)))], if (none) no_encounter_col),
                     title = title, title.adj = 0, bty = "n", cex = 0.8, seg.len = 3)
  }
  invisible(x)
}

no_encounter_col <- "grey65"

# One row per animal of the network, at its mean location; without the
# animals kept by encounter_network(), those of the edges.
network_nodes <- function(x) {
  nodes <- attr(x, "animals")
  if (!is.null(nodes)) return(nodes)
  if (!nrow(x)) stop_arg("x", "has no animals: there is no network to draw")
  nodes <- data.frame(id = c(x$id1, x$id2), x = c(x$x1, x$x2), y = c(x$y1, x$y2))
  nodes[!duplicated(nodes$id), , drop = FALSE]
}

# Sides of the nodes for their names (text()'s pos: 3 above, 1 below, 4
# right, 2 left), each the first whose box clears the names placed so far,
# so that animals that live close together keep legible names.
label_sides <- function(nodes, cex) {
  w <- graphics::strwidth(nodes$id, cex = cex)
  h <- graphics::strheight("M", cex = cex) * 1.6
  gap <- graphics::strwidth("M", cex = cex) * 0.8
  boxes <- matrix(NA_real_, nrow(nodes), 4)
  sides <- integer(nrow(nodes))
  box_at <- function(k, side) {
    cx <- nodes$x[k] + c(0, 0, gap + w[k] / 2, -gap - w[k] / 2)[match(side, c(3, 1, 4, 2))]
    cy <- nodes$y[k] + c(h * 0.9, -h * 0.9, 0, 0)[match(side, c(3, 1, 4, 2))]
    c(cx - w[k] / 2, cx + w[k] / 2, cy - h / 2, cy + h / 2)
  }
  clear <- function(b, placed) {
    !any(b[1] < placed[, 2] & placed[, 1] < b[2] & b[3] < placed[, 4] & placed[, 3] < b[4])
  }
  for (k in order(nodes$x)) {
    placed <- boxes[!is.na(boxes[, 1]), , drop = FALSE]
    free <- Filter(function(side) clear(box_at(k, side), placed), c(3, 1, 4, 2))
    sides[k] <- if (length(free)) free[[1]] else 3
    boxes[k, ] <- box_at(k, sides[k])
  }
  sides
}

# Edges as sf lines between the animals' mean locations, registered with
# sf's generic when sf is loaded.
#' @exportS3Method sf::st_as_sf
st_as_sf.bb_encounter_network <- function(x, ...) {
  need_package("sf", "st_as_sf() of an encounter network")
  lines <- lapply(seq_len(nrow(x)), function(k) {
    sf::st_linestring(matrix(c(x$x1[k], x$x2[k], x$y1[k], x$y2[k]), 2))
  })
  edges <- as.data.frame(x)
  class(edges) <- "data.frame"
  attr(edges, "distance") <- NULL
  attr(edges, "crs") <- NULL
  attr(edges, "animals") <- NULL
  sf::st_sf(edges, geometry = sf::st_sfc(lines, crs = attr(x, "crs") %||% sf::NA_crs_), ...)
}
