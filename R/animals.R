# Several animals: lists of tracks, one per animal (bb_track() with `id`
# makes them), and the per-animal runs of the functions that take a
# track. With the future.apply package and a parallel future plan the animals
# run in parallel; otherwise one after another, with a progress bar in
# interactive sessions.

new_bb_track_list <- function(tracks) structure(tracks, class = "bb_track_list")

# A list of tracks in any form: a bb_track_list or a plain list of bb_tracks.
is_track_list <- function(x) {
  inherits(x, "bb_track_list") || is_result_list(x, "bb_track")
}

#' @export
`[.bb_track_list` <- function(x, i) new_bb_track_list(NextMethod())

#' @export
print.bb_track_list <- function(x, ...) {
  n_fixes <- vapply(x, nrow, integer(1))
  cat(sprintf("<bb_track_list> %d animal%s, %d fixes\n", length(x), if (length(x) == 1) "" else "s",
              sum(n_fixes)))
  crs <- tryCatch(shared_crs(list(x = x)), lormet_error_crs = function(e) NA)
  if (identical(crs, NA)) cat("coordinate reference systems: differ between the animals\n")
  else if (!is.null(crs)) cat(sprintf("coordinate reference system: %s\n", crs_label(crs)))
  first <- vapply(x, function(tr) tr$time[1], numeric(1))
  last <- vapply(x, function(tr) tr$time[nrow(tr)], numeric(1))
  summary <- data.frame(
    id = names(x) %||% seq_along(x), fixes = n_fixes,
    # formatted one track at a time: tracks may mix POSIXct and numeric times
    first = vapply(seq_along(x), function(i) format(as_track_time(first[i], x[[i]])), ""),
    last = vapply(seq_along(x), function(i) format(as_track_time(last[i], x[[i]])), ""),
    span = vapply(last - first, format_duration, character(1))
  )
  print(utils::head(summary, 10), row.names = FALSE)
  if (length(x) > 10) cat(sprintf("# ... %d more animals\n", length(x) - 10))
  invisible(x)
}

#' @export
as.data.frame.bb_track_list <- function(x, ...) {
  ids <- names(x) %||% seq_along(x)
  # times as POSIXct only when every track has them (in the first one's zone)
  dated <- all(vapply(x, function(tr) identical(attr(tr, "time_class"), "POSIXct"), logical(1)))
  out <- do.call(rbind, lapply(seq_along(x), function(i) {
    part <- as.data.frame(x[[i]])
    part$time <- if (dated) as_track_time(x[[i]]$time, x[[1]]) else x[[i]]$time
    cbind(id = rep(ids[i], nrow(x[[i]])), part)
  }))
  rownames(out) <- NULL
  out
}

#' @rdname plot.bb_track
#' @export
plot.bb_track_list <- function(x, col = category_colours(length(x)), points = TRUE, legend = TRUE,
                               xlab = NULL, ylab = NULL, asp = 1, main = NULL, ...) {
  plot_tracks(x, col = col, points = points, legend = legend, xlab = xlab, ylab = ylab,
              asp = asp, main = main, ...)
  invisible(x)
}

# ---- per-animal runs ----------------------------------------------------------

# Runs `fun(track, <args>)` for every track of `tracks` and returns the
# results as a list named like `tracks`. Arguments named in `per_animal` may
# be given one per animal (a list, or a vector of one value per animal,
# matched by name when named); NULL arguments are left to fun's defaults.
# A verb that computes its raster in stripes (`stripes = TRUE`) runs fewer
# animals than the plan has workers one after another, each spreading its
# stripes over all the workers; otherwise the animals take the workers and
# each computes its stripes in its own job. A verb whose animals may be cut
# into pieces of rows gives the functions of its `pool` (see ud_pool):
# under a parallel plan of one level each animal is planned in this
# process, and the animals, whole or in pieces, go to the workers as one
# pool of tasks (pool_tasks()).
for_each_animal <- function(tracks, fun, args, per_animal = character(), what = "animals",
                            stripes = FALSE, pool = NULL) {
  args <- args[!vapply(args, is.null, logical(1))]
  ids <- track_list_names(tracks)
  labels <- condition_labels(tracks, ids)
  jobs <- lapply(seq_along(tracks), function(i) {
    own <- args
    for (arg in intersect(names(args), per_animal)) {
      own[arg] <- list(animal_value(args[[arg]], i, ids, length(tracks), arg))
    }
    list(track = tracks[[i]], args = own, label = labels[i], options = lormet_options())
  })
  # In a nested plan (animals to machines, stripes to each machine's
  # cores) the stripes belong to the inner level: no pool there.
  pooled <- !is.null(pool) && runs_in_parallel() && future::nbrOfWorkers() > 1L &&
    length(future::plan("list")) == 1L
  animals_in_parallel <- runs_in_parallel() &&
    !(stripes && length(jobs) < future::nbrOfWorkers())
  results <- one_long_gap_warning(if (pooled) {
    run_animal_pool(jobs, pool, what)
  } else if (animals_in_parallel) {
    # the globals the jobs need, such as the variables a user's diffusion
    # function reads, go along with them (launch_job())
    for (i in seq_along(jobs)) jobs[[i]]$animal_fun <- fun
    run_each(jobs, animal_job, what)
  } else {
    bar <- progress_bar(what, length(jobs))
    once_per_call(lapply(jobs, function(job) {
      result <- run_animal(job, fun)
      progress_tick(bar)
      result
    }), "lormet_warning_masked_integrate")
  })
  names(results) <- ids
  results
}

# How conditions name the animals of a list: by name, or by position.
condition_labels <- function(x, ids = names(x)) {
  if (is.null(ids)) sprintf("track[[%d]]", seq_along(x)) else sprintf("animal '%s'", ids)
}

# The names of a list of tracks, NULL when it has none. Results are named
# and per-animal values matched by them, so a name missing or used twice
# would give one animal's value or result to another.
track_list_names <- function(tracks, arg = "track") {
  ids <- names(tracks)
  if (is.null(ids)) return(NULL)
  blank <- is.na(ids) | !nzchar(ids)
  if (all(blank)) return(NULL)
  if (any(blank)) {
    stop_arg(arg, sprintf("must name every track or none; track %d has no name", which(blank)[1]))
  }
  dup <- anyDuplicated(ids)
  if (dup) {
    stop_arg(arg, sprintf("must have distinct names; track %d repeats the name '%s' of track %d",
                          dup, ids[dup], match(ids[dup], ids)))
  }
  ids
}

# The value of a per-animal argument for animal i of n: a list or a vector
# of several values holds one per animal, anything else (a number, a
# function, a grid) is shared.
animal_value <- function(value, i, ids, n, arg) {
  one_per_animal <- (is.list(value) && !inherits(value, "bb_grid")) ||
    (is.atomic(value) && length(value) > 1L)
  if (!one_per_animal) return(value)
  if (!is.null(ids) && !is.null(names(value))) {
    if (!ids[i] %in% names(value)) stop_arg(arg, sprintf("has no value for animal '%s'", ids[i]))
    return(value[[ids[i]]])
  }
  if (length(value) != n) {
    stop_arg(arg, sprintf("must be one value for all animals or one per animal (%d), not %d values",
                          n, length(value)))
  }
  value[[i]]
}

# One animal's run as a job of run_each().
animal_job <- function(job) run_animal(job, job$animal_fun)

# Runs `code`, letting through only the first warning of `class`: a warning
# about the session, not about one animal, is given once per call.
once_per_call <- function(code, class) {
  seen <- FALSE
  withCallingHandlers(code, warning = function(w) {
    if (!inherits(w, class)) return()
    if (seen) invokeRestart("muffleWarning")
    seen <<- TRUE
  })
}

# Runs `code` over several animals (or pairs) with one long-gap warning for
# the call: the animal's own when one warns, else one naming the animals and
# the largest share of time in long intervals (fields `animals`, `share`,
# `longest`), rather than a warning of many lines for each of 36 animals.
one_long_gap_warning <- function(code) {
  caught <- list()
  value <- withCallingHandlers(code, lormet_warning_long_gaps = function(w) {
    caught[[length(caught) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  if (length(caught) == 1L) warning(caught[[1]])
  if (length(caught) > 1L) {
    labels <- vapply(caught, function(w) w$animal %||% sprintf("`%s`", w$arg %||% "track"), "")
    shares <- vapply(caught, `[[`, numeric(1), "share")
    longest <- max(vapply(caught, `[[`, numeric(1), "longest"))
    names <- sub("^animals? ", "", labels)
    what <- if (any(startsWith(labels, "animals "))) {
      "pairs"
    } else if (any(startsWith(labels, "`"))) {
      "tracks"
    } else {
      "animals"
    }
    message <- sprintf(
      paste("Long intervals are bridged for %d %s (%s%s): intervals longer than ten times",
            "each one's median interval hold up to %s of its time (%s), the longest %s;",
            "bridges across them spread the animal over the time it was not tracked.",
            "Give `max_gap` (here or to bb_track()) to leave them out,",
            "or `max_gap = Inf` to keep them"),
      length(caught), what, paste(utils::head(names, 5L), collapse = ", "),
      if (length(caught) > 5L) ", ..." else "",
      format_share(max(shares)), labels[which.max(shares)], format_duration(longest)
    )
    warn_lormet(message, "lormet_warning_long_gaps", animals = labels, share = max(shares),
                longest = longest)
  }
  value
}

# Results of several animals (or periods) stacked into one data frame, with
# a first column `column` of their names (their positions without names).
stack_results <- function(results, column = "id") {
  ids <- names(results) %||% seq_along(results)
  parts <- lapply(seq_along(results), function(i) {
    part <- results[[i]]
    part[[column]] <- rep(ids[i], nrow(part))
    part[, c(column, setdiff(names(part), column))]
  })
  out <- do.call(rbind, parts)
  rownames(out) <- NULL
  out
}

# A plain list of objects of one class, such as the results of the
# per-animal runs.
is_result_list <- function(x, class) {
  is.list(x) && !is.object(x) && length(x) > 0L && all(vapply(x, inherits, logical(1), class))
}
