# One animal's utilisation distribution in the steps that bb_ud(), the
# pool of a herd (ud-pool.R) and the results that recompute a distribution
# (ud_area(ci = TRUE), the areas on finer cells) share: the preparation of
# the animal (ud_prepare(): checks, bridges, grid, time step, state times
# and the cost guard), its whole distribution from that (ud_whole()), and
# a distribution made again from its own recipe with another diffusion or
# grid (ud_again()).

# An animal prepared for its distribution: the track (with its `max_gap`)
# and the diffusion as given, the bridges the states walk (`walked`,
# `walk_fn`: the track and diffusion of `states`, see state_bridges()), the
# grid and its system, the time step and rule, the state times (`rule`)
# and what was asked (`kind`, `periods`, `only`). A list's run passes what
# it has done already: the animal's bridge `profile` of the default grid,
# and in `checked` "track" and "grid" for a track it checked and a grid it
# checked or made from the tracks (whose system is then the one the result
# takes), and the animal's `bridges`. With `places` the profile is kept,
# with the points a pool's plan places the work by (ud_plan()). `rule`
# gives state times already made for this track, time step and rule;
# `only` keeps one period.
ud_prepare <- function(track, diffusion = bb_diffusion(track), grid = NULL, time_step = NULL,
                       time_rule = c("gauss", "uniform"), periods = NULL, max_gap = NULL,
                       states = "smoothed", profile = NULL, bridges = NULL,
                       checked = character(), places = FALSE, rule = NULL, only = NULL) {
  if (!"track" %in% checked) check_track(track)
  track <- with_max_gap(track, max_gap)
  runs <- track_runs(track)
  warn_if_long_gaps(track)
  diffusion_fn <- without_long_gap_warnings(checked_diffusion(diffusion, fix_times = track$time))
  warn_if_integrate_masked(list(diffusion_fn))
  bridges <- bridges %||% without_long_gap_warnings(state_bridges(track, diffusion_fn, states))
  walked <- bridges$track
  walk_fn <- bridges$diffusion
  rm(bridges)
  if (places && !is.null(profile$ends) && is.null(profile$x)) profile <- NULL
  # (of a given grid and step, only the estimates read it: a sample on long
  # tracks; the default step's cap reads every interval's widths)
  profile <- profile %||% bridge_profile(
    walked, walk_fn, places = places,
    most = if (places || is.null(grid) || is.null(time_step)) Inf else profile_sample_intervals
  )
  if (is.null(grid)) {
    # the grid of this track alone, which takes the track's system
    grid <- default_grid(list(track), list(walk_fn), list(profile))
    crs <- crs_of(grid)
  } else {
    if (!"grid" %in% checked) grid <- check_grid(grid)
    # the result takes the grid's system, else the track's
    if (!"grid" %in% checked) shared_crs(list(track = track, grid = grid))
    crs <- crs_of(grid) %||% crs_of(track)
  }
  check_raster_cells(grid)
  # the default step's Gauss nodes, no more than each interval needs (ud-nodes.R)
  cap <- if (is.null(time_step) && is.null(rule)) gauss_node_cap(walked, profile, grid$cell_size)
  time_step <- if (is.null(time_step)) {
    default_time_step(track, grid$cell_size)
  } else {
    check_number(time_step, "time_step", min = 0, min_open = TRUE)
  }
  time_rule <- match.arg(time_rule)
  # Each step's temporaries are garbage when it is done; on a long track a
  # collection frees them before the next step piles up more, so that the
  # heap holds little beyond the states.
  long <- nrow(track) > ud_piece_size %/% 4L
  collect <- function() if (long) invisible(gc())
  collect()
  # the cells the raster will hold: the window of the grid the bridges reach;
  # the profile's part of the guard done before the rule is made, so that
  # the two are not kept at once (but for a pool's plan, which takes both)
  reached <- window_grid(grid, estimated_window(walked, profile$widest, grid))
  state_seconds <- profile_state_seconds(profile, time_rule, reached)
  if (!places) profile <- NULL
  collect()
  rule <- rule %||% state_rule(track$time, time_step, time_rule, runs, cap)
  rm(cap)
  collect()
  cells <- as.double(length(reached$x)) * length(reached$y)
  guard_cost("bb_ud", cost_rates$ud, cells = cells, states = length(rule$times), grid = reached,
             seconds = ud_seconds(length(rule$times), state_seconds, cells),
             bytes = ud_memory(cells, length(rule$times), nrow(track)))
  list(track = track, diffusion = diffusion, walked = walked, walk_fn = walk_fn, grid = grid,
       crs = crs, time_step = time_step, time_rule = time_rule, rule = rule, kind = states,
       periods = periods, only = only, profile = profile, long = long)
}

# The bridge states of a prepared animal (`prep`, in a box of take(), which
# this empties: the bridges and state times are garbage once the states
# are made), with the fields the distribution takes: the states (in a box
# of take(), for the raster to take over), the window of the grid they
# reach (beyond which the raster is exactly +0) and `fields`, those of
# ud_finish() (not made with `fields = FALSE`).
ud_states <- function(prep, fields = TRUE) {
  prep <- taken(prep)
  collect <- function() if (prep$long) invisible(gc())
  bar <- progress_bar("Utilisation distribution", ceiling(length(prep$rule$times) / ud_piece_size))
  states <- rule_states(prep$walked, prep$rule, prep$walk_fn, prep$grid, bar)
  prep[c("walked", "walk_fn", "rule")] <- NULL
  collect()
  window <- raster_window(states, prep$grid)
  collect()
  if (!fields) return(list(states = take("states"), window = window))
  outside <- mass_outside(states, prep$grid)
  collect()
  fields <- list(grid = prep$grid, crs = prep$crs, outside = outside, track = prep$track,
                 diffusion = prep$diffusion, time_step = prep$time_step,
                 time_rule = prep$time_rule, states = prep$kind,
                 bridge_sd = median_state_sd(states, prep$grid), window = window)
  collect()
  list(states = take("states"), window = window, fields = fields)
}

# The whole distribution of a prepared animal (`prep`, as for ud_states()),
# or its distributions of periods.
ud_whole <- function(prep) {
  prep <- taken(prep)
  if (!is.null(prep$periods)) {
    return(ud_by_period(prep$track, prep$rule, prep$walk_fn, prep$grid, prep$periods,
                        prep$diffusion, prep$time_step, prep$time_rule, only = prep$only,
                        states = prep$kind, walked = prep$walked))
  }
  made <- ud_states(take("prep"))
  # the raster takes the states over: this frame keeps none of them
  z <- ud_raster_stripes(made$states, made$fields$grid, window = made$window)
  ud_finish(made$fields, z)
}

# The distribution of an animal's raster `z` and the fields of ud_states().
ud_finish <- function(fields, z) {
  outside <- fields$outside
  if (outside > 0.01) {
    warn_lormet(sprintf("%.3g %% of the probability lies outside the grid; widen its buffer",
                        100 * outside), "lormet_warning_outside_grid", outside = outside)
  }
  # the grid and the system were checked by the animal's run
  kept <- fields[c("track", "diffusion", "time_step", "time_rule", "states", "bridge_sd")]
  bb_ud_object(fields$grid, z, outside, kept, crs = fields$crs, window = fields$window)
}

# A distribution of bb_ud() made again from its own recipe (its track with
# its `max_gap`, time step and rule, states, grid and period) at each of
# `diffusions` (NULL ones give NULL), or on another `grid`: the track is
# checked and the state times made once for all of them. A period's
# distribution gives that period's alone. Its long gaps were told when `ud`
# was made. (A distribution made before the Gauss rule had uniform states,
# and before the smoothed states the bridges.)
ud_again <- function(ud, diffusions = list(ud$diffusion), grid = NULL) {
  track <- ud$track
  time_rule <- ud$time_rule %||% "uniform"
  checked <- if (is.null(grid)) c("track", "grid") else "track"
  step <- recipe_time_step(ud, grid)
  grid <- grid %||% ud$grid
  check_track(track)
  # (the default step's nodes are capped by each diffusion's own bridges)
  rule <- if (!is.null(step)) state_rule(track$time, step, time_rule, track_runs(track))
  lapply(diffusions, function(diffusion) {
    if (is.null(diffusion)) return(NULL)
    again <- ud_whole(without_long_gap_warnings(ud_prepare(
      track, diffusion, grid, step, time_rule, periods = ud$periods,
      states = ud$states %||% "bridge", checked = checked, rule = rule, only = ud$period
    )))
    if (is.null(ud$period)) again else again[[ud$period]]
  })
}

# The time step to make `ud` again with on `grid` (NULL: its own): NULL
# where it had the default step of its own grid, whose Gauss nodes each
# diffusion's bridges cap (ud-nodes.R), else the step itself. (A step given
# equal to the default is taken for the default.)
recipe_time_step <- function(ud, grid = NULL) {
  default <- default_time_step(ud$track, ud$grid$cell_size)
  if (is.null(grid) && identical(ud$time_step, default)) NULL else ud$time_step
}
