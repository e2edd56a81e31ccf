# The utilisation distribution of a track: bridge states every time step,
# their raster on a grid (in pieces, with a progress bar), point masses
# binned, and the probability beyond the grid. The bb_ud object and what is
# read from it are in ud-methods.R.

#' Utilisation distribution of a Brownian bridge movement model
#'
#' The probability of finding the animal in each cell of a grid at a time
#' drawn uniformly over the track: the bridge states of [bb_states()] every
#' `time_step` seconds from the first fix to the last, each an isotropic
#' normal distribution weighted by the time it stands for, summed over the
#' cells. The probability that falls beyond the grid is reported as
#' `outside`, not spread over the grid; widen the grid's buffer when it is
#' large.
#'
#' This is an occurrence distribution: it estimates where the animal was
#' over the tracking period, given its fixes and the bridges between them.
#' It is not a range distribution, the long-run space use that
#' autocorrelated kernel methods estimate and that would hold the places the
#' animal visits beyond the tracked time: it narrows towards the track as the
#' fixes come closer together, and covers only the time it was tracked. Its
#' isopleth areas ([ud_area()]) go by the common name of home-range areas;
#' read them as the area of where the animal was.
#'
#' @param track A [bb_track()], or a list of tracks (a `bb_track_list`
#'   from [bb_track()] with `id`) for one distribution per animal. A plain
#'   list names all its tracks, with distinct names, or none.
#' @param diffusion The diffusion coefficient in map units squared per second:
#'   one non-negative number or a vectorised function of time (see
#'   [bb_states()]). By default the maximum-likelihood constant of
#'   [bb_diffusion()]. For several animals, one value for all or a list of
#'   one per animal, such as `bb_diffusion(tracks)`.
#' @param grid A [bb_grid()]. By default square cells of 0.6 times the
#'   median standard deviation of the track's bridges (rounded up to two
#'   significant digits), fine enough that the 50 % and 95 % areas of the
#'   buffalo tracks lie within 2 % of their limit as the cells shrink, or
#'   larger where the grid
#'   would otherwise have more than 10^6 cells, with a
#'   buffer of four standard deviations of the widest bridge (the middle of
#'   the longest or most uncertain interval) and a cell, so that the grid
#'   holds all but a negligible share of the distribution. A list of tracks
#'   gets one default grid for all, from the smallest median and the widest
#'   bridge of all animals, so that the distributions stack.
#' @param time_step Seconds between bridge states (on average for the Gauss
#'   rule, see `time_rule`). By default a tenth of the median interval
#'   between fixes, shortened where needed so that at the median speed the
#'   animal moves at most one cell per step; shorter steps give smoother
#'   distributions and take proportionally longer. With the default step the
#'   Gauss rule gives an interval no more nodes than a model of its error
#'   needs (a long gap's wide bridge far fewer than its length in steps):
#'   the buffalo and wolves stay within 1e-3 of 32 nodes an interval, and
#'   the six buffalo take 1.3 times less time; a step you give is kept in
#'   every interval.
#' @param time_rule Where the bridge states lie in time. `"gauss"` (the
#'   default): at the Gauss-Legendre nodes of each interval between fixes,
#'   `ceiling(d / time_step)` nodes in an interval of `d` seconds (fewer
#'   where the default step's are more than the interval needs, see
#'   `time_step`; in panels of at most 32 nodes over long gaps), each
#'   weighted by its Gauss weight times the interval's length. `"uniform"`:
#'   every `time_step` seconds from the first fix, each weighted by half the
#'   spacing of its neighbours. The bridge states vary smoothly within an
#'   interval, so the Gauss rule reaches the same accuracy with far fewer
#'   states: on the buffalo Cilla, 10 nodes per interval come 12 times closer
#'   to a fine reference than 10 uniform states, and 2 times closer than 25
#'   (the README gives the measurements).
#' @param periods `NULL` for one distribution over the whole track, or
#'   periods of time for one distribution per period: `"day"` (or `"night"`,
#'   or `c("day", "night")`) for day and night, `"month"` for calendar months
#'   (see [bb_periods()] for the local time they go by, and for a time zone
#'   or longitude of your own), break times (numbers or `POSIXct`, as the
#'   track's times) that cut the track into the spans between them (a
#'   warning when none falls within the track), or a
#'   function of time returning the period of each time (a factor, or values
#'   that become one), given the times as the track has them (`POSIXct` for a
#'   track made with `POSIXct` times, else seconds). See Periods.
#' @section Periods:
#'   With `periods`, the bridge states are computed once, over the whole
#'   track, and each belongs to the period of its time. A period's
#'   distribution is that of its states alone, normalised over the time they
#'   stand for (the period's tracked time), so that each holds a probability
#'   of 1; its field `share` is that time's share of the whole track's. The
#'   shares times the periods' distributions add up to the distribution of
#'   the whole track. Periods that hold no state are left out. Day and night
#'   without a time zone or longitude take the longitude of the middle of
#'   the track from its coordinate reference system (through sf); a track
#'   without one stops with the advice to give [bb_periods()] a `tz` or a
#'   `longitude`.
#' @param max_gap `NULL` for the track's own `max_gap` (see [bb_track()]), or
#'   the longest interval between fixes, in seconds, as a `difftime` or as text such as `"1 day"`, that
#'   carries a bridge. Longer intervals are gaps: no bridge state falls in
#'   them, and the distribution is over the tracked time that is left (the
#'   runs of fixes between gaps, each with its own bridges). `Inf` bridges
#'   every interval. Without either, every interval is bridged, with a
#'   warning when intervals longer than ten times the median hold more than
#'   a tenth of the track's time.
#' @param states `"smoothed"` (the default) for the positions conditioned on
#'   every fix of their run, or `"bridge"` for the classic Brownian bridges
#'   between consecutive fixes: see Smoothed states in [bb_states()]. With
#'   location errors small against the movement between fixes the two give
#'   nearly the same distribution; with larger errors the bridges' isopleths
#'   hold the animal for more of its time than they claim, and the smoothed
#'   ones hold it as they claim (the README gives the measurements). A list of
#'   tracks smooths each animal once, before its raster is cut into pieces
#'   for workers, so that the result is the same for any plan.
#' @details Several animals run one after another, or in parallel under a
#'   parallel plan of the future package (for example
#'   `future::plan("multisession")`) when future.apply is installed.
#'
#'   A large raster is computed in stripes of grid rows: under a parallel plan
#'   each stripe is a future job, otherwise the stripes run one after another
#'   in the session, which keeps the memory at about 8 bytes per cell beyond
#'   the result and the states. Every cell receives the states' terms in the
#'   same order whatever the stripes, so the distribution holds exactly the
#'   same numbers for any plan and any number of workers. The states are
#'   summed in blocks of 65,536 (the same blocks for any plan), their rasters
#'   added in order, so that a parallel plan can give a large animal's
#'   blocks to different workers; a raster of more states than one block
#'   differs from a single sum over all of them by rounding, some 1e-13 of
#'   its largest cell. Animals and stripes
#'   share the plan: with at least as many animals as workers, each animal is
#'   a job (its stripes run inside it); with fewer, the animals run one after
#'   another and each spreads its stripes over all the workers. A raster of
#'   less than a quarter of a second's work runs in the session.
#'
#'   The same code runs on several machines or on a scheduler through the
#'   plan alone, with lormet installed on every machine: for example
#'   `future::plan("cluster", workers = c("node1", "node2", "node2"))` (one
#'   worker per entry, over SSH), `future::plan(future.mirai::mirai_multisession)`
#'   or, for a batch scheduler, `future::plan(future.batchtools::batchtools_slurm)`;
#'   nested plans such as `future::plan(list(future::tweak("cluster", workers =
#'   nodes), future::tweak("multisession", workers = 8)))` give the animals to the
#'   machines and the stripes to each machine's cores. Those packages are not
#'   needed otherwise.
#'
#'   An interrupt (Ctrl-C) or an error in one job stops the call's jobs that
#'   are still running before the condition reaches the session, so that the
#'   workers are free for the next call, which runs at its usual speed. With
#'   future 1.40 or later each local worker running a job is interrupted,
#'   which stops the job and leaves the worker ready (`future::cancel()`
#'   interrupts the others where their backend allows it), and a worker
#'   still busy three seconds later is ended, future starting it anew when
#'   next needed. With older versions the local workers that run the jobs
#'   are ended and the plan's workers started anew, as setting the plan
#'   again does (about half a second more for the next call). Remote
#'   workers that cannot be interrupted end their job, then exit, new ones
#'   taking their place; a cluster made by the user (`future::plan("cluster",
#'   workers = cl)`) is not restarted. When several jobs fail, the error
#'   raised is the first job's in order, as in one process, under any plan.
#'   A job whose worker stops before it gives its result (killed, or ended
#'   by the system for want of memory) gives an error of class
#'   `lormet_error_worker` that names the animal or the stripe; the plan's
#'   workers are then started anew (by future itself from 1.40), so that the
#'   call can be run again. The same holds for [encounter_ud()],
#'   [speed_distribution()], [encounter_test()] and [encounter_network()].
#'
#'   Long runs show a progress bar with the time left in interactive sessions
#'   (package cli; set `options(lormet.progress = FALSE)` to turn it off),
#'   moving with the pieces of states and the stripes.
#'
#'   Before any work, the memory the raster and the bridge states will take
#'   is estimated: beyond `options(lormet.max_memory =)` (bytes; by default
#'   half the machine's memory, or 4 GB where it is not known) the call stops
#'   with an error of class `lormet_error_memory` that names what to change
#'   (the cell size, the buffer or the time step). A call estimated to take
#'   more than a minute says so first, with the estimate (a message of class
#'   `lormet_message_long_run`). [bb_grid()], [bb_states()],
#'   [encounter_ud()], [encounter_probability()] and [speed_distribution()]
#'   check the same way, and all take at most 10^7 bridge states or steps.
#' @return A `bb_ud` (see [new_bb_ud()]) with the fields `x`, `y` (cell
#'   centres), `z` (probability per cell, `length(x)` rows by `length(y)`
#'   columns), `outside`, `grid`, `track`, `diffusion`, `time_step`,
#'   `time_rule`, `states` and `bridge_sd` (the median standard deviation of the bridge states, by
#'   time, against which [ud_area()] judges the cell size). A
#'   warning says when more than 1 % of the probability lies outside the grid.
#'   Only the cells the bridges reach are computed and stored (every other
#'   cell of the grid holds exactly 0): the object keeps them with the field
#'   `window` (the first and last index of the `x` and of the `y` centres
#'   they cover) when they are not the whole grid, as for each animal of a
#'   herd on a shared grid. `ud$z` (and `ud[["z"]]`) is still the matrix over
#'   the whole grid, filled in when read, and the methods give the same
#'   results as on the whole matrix.
#'   For a list of tracks, a `bb_ud_list`: a list of `bb_ud`, named by
#'   animal, which [ud_area()], [ud_contour()] and [as_spatraster()] take as a
#'   whole.
#'
#'   With `periods`, a `bb_ud_periods`: a list of `bb_ud`, named by period in
#'   time order (the order of a factor's levels), each with the extra fields
#'   `period` (its name), `share` and `periods` (as given). It is a
#'   `bb_ud_list` of periods: [ud_area()] and [ud_contour()] give their rows
#'   with a first column `period`, [as_spatraster()] a layer per period, and
#'   [ud_overlap()] the overlaps between periods. For a list of tracks, a
#'   `bb_ud_periods_list`: a list by animal of their `bb_ud_periods`, whose
#'   [ud_area()] and [ud_contour()] have the columns `id` and `period` first
#'   and whose terra raster has the layers `id.period`.
#' @seealso [ud_area()], [ud_contour()], [plot.bb_ud()].
#' @family distributions
#' @export
#' @examples
#' track <- bb_simulate(100)
#' grid <- bb_grid(track, cell_size = 50, buffer = 1000)
#' ud <- bb_ud(track, diffusion = 10, grid = grid)
#' ud
#' ud_area(ud)
#' plot(ud)
#' # two animals on one grid
#' herd <- rbind(cbind(id = "a", as.data.frame(bb_simulate(60, seed = 1))),
#'               cbind(id = "b", as.data.frame(bb_simulate(60, seed = 2))))
#' tracks <- bb_track(herd, error = "error", id = "id")
#' uds <- bb_ud(tracks, diffusion = 10, grid = bb_grid(tracks, 100, buffer = 1000))
#' ud_area(uds)
#' # day and night, a track in UTM zone 36S with POSIXct times
#' fixes <- as.data.frame(bb_simulate(200, seed = 3))
#' fixes$time <- as.POSIXct("2024-05-01", tz = "UTC") + fixes$time
#' fixes$x <- fixes$x + 5e5
#' fixes$y <- fixes$y + 7.2e6
#' utm <- bb_track(fixes, error = "error", crs = 32736)
#' if (requireNamespace("sf", quietly = TRUE)) {
#'   by_light <- bb_ud(utm, diffusion = 10, grid = bb_grid(utm, 100, buffer = 1000), periods = "day")
#'   by_light
#'   ud_area(by_light)
#' }
bb_ud <- function(track, diffusion = bb_diffusion(track), grid = NULL, time_step = NULL,
                  time_rule = c("gauss", "uniform"), periods = NULL, max_gap = NULL,
                  states = c("smoothed", "bridge")) {
  states <- check_states(states)
  if (is_track_list(track)) {
    # A diffusion the user gives, such as bb_diffusion(tracks), is evaluated
    # here, once: its own conditions name their animals, and evaluated
    # within the first animal's run below they would be named twice.
    if (!missing(diffusion)) force(diffusion)
    if (!is.null(max_gap)) {
      ids <- track_list_names(track)
      track[] <- lapply(seq_along(track), function(i) {
        with_max_gap(track[[i]], animal_value(max_gap, i, ids, length(track), "max_gap"))
      })
    }
    profiles <- NULL
    bridges <- NULL
    checked <- character()
    smoothed <- states == "smoothed"
    # One default grid for all, from every animal's bridges, so that the
    # distributions stack, needs the diffusion first; so does the plan of
    # each animal under a parallel plan (see for_each_animal()), and the
    # smoothed track of each animal, made here once whatever the plan. Each
    # animal's run below warns about its own long gaps.
    if (missing(diffusion) && (is.null(grid) || runs_in_parallel() || smoothed)) {
      diffusion <- without_long_gap_warnings(bb_diffusion(track))
    }
    if (is.null(grid) || smoothed) {
      # The tracks are checked here, as bb_grid() names them, and each
      # animal's run takes its bridge profile and smoothed track from here
      # rather than computing them again.
      ids <- track_list_names(track)
      labels <- condition_labels(track, ids)
      fns <- lapply(seq_along(track), function(i) {
        with_animal_label(labels[i], checked_diffusion(animal_value(diffusion, i, ids, length(track), "diffusion")))
      })
      for (i in seq_along(track)) check_track(track[[i]], if (length(track) > 1) sprintf("track[[%d]]", i) else "track")
      bridges <- lapply(seq_along(track), function(i) {
        with_animal_label(labels[i], without_long_gap_warnings(state_bridges(track[[i]], fns[[i]], states)))
      })
      names(bridges) <- ids
      checked <- "track"
    }
    if (is.null(grid)) {
      # (the pool's plans place each animal's work by its profile)
      profiles <- Map(function(b) bridge_profile(b$track, b$diffusion, places = runs_in_parallel()), unname(bridges))
      grid <- default_grid(track, fns, profiles)
      checked <- c("track", "grid")
    }
    uds <- for_each_animal(
      track, ud_of_track, list(diffusion = if (!missing(diffusion)) diffusion, grid = grid, time_step = time_step,
                               time_rule = time_rule, periods = periods, max_gap = max_gap, states = states,
                               profile = profiles, bridges = bridges, checked = checked),
      per_animal = c("diffusion", "grid", "time_step", "max_gap", "profile", "bridges"),
      what = "Utilisation distributions", stripes = TRUE, pool = ud_pool)
    if (inherits(grid, "bb_grid")) uds <- lapply(uds, with_shared_grid, grid)
    return(if (is.null(periods)) new_bb_ud_list(uds) else new_bb_ud_periods_list(uds))
  }
  if (missing(diffusion)) {
    ud_of_track(track, grid = grid, time_step = time_step, time_rule = time_rule, periods = periods,
                max_gap = max_gap, states = states)
  } else {
    ud_of_track(track, diffusion, grid, time_step, time_rule, periods, max_gap, states = states)
  }
}

# One animal's distribution: bb_ud() of one track. A pool of several
# animals (see run_animal_pool()) asks for a `part` of it: "plan", its plan
# before any states (ud_plan()), or a run of its blocks of states, that
# piece of its raster (ud_piece()), which ud_assemble() makes into the distribution. A
# list's run passes what it has done already: the animal's bridge profile
# of the default grid, and in `checked` "track" and "grid" for a track it
# checked and the default grid it made from the tracks (whose system is
# then the one the result takes), and the animal's `bridges`, the track and
# diffusion of its `states` (state_bridges()). The raster walks those
# bridges; the result keeps the track and the diffusion as given.
ud_of_track <- function(track, diffusion = bb_diffusion(track), grid = NULL, time_step = NULL,
                        time_rule = c("gauss", "uniform"), periods = NULL, max_gap = NULL,
                        states = "smoothed", part = NULL, profile = NULL, bridges = NULL,
                        checked = character()) {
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
  # a plan places the work of its pieces by the profile's points
  plan <- identical(part, "plan")
  if (plan && !is.null(profile$ends) && is.null(profile$x)) profile <- NULL
  # (of a given grid and step, only the estimates read it: a sample on long
  # tracks; the default step's cap reads every interval's widths)
  profile <- profile %||% bridge_profile(walked, walk_fn, places = plan,
                                         most = if (plan || is.null(grid) || is.null(time_step)) Inf
                                                else profile_sample_intervals)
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
  cap <- if (is.null(time_step)) gauss_node_cap(walked, profile, grid$cell_size)
  time_step <- if (is.null(time_step)) default_time_step(track, grid$cell_size)
               else check_number(time_step, "time_step", min = 0, min_open = TRUE)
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
  if (!plan) rm(profile)
  collect()
  rule <- state_rule(track$time, time_step, time_rule, runs, cap)
  rm(cap)
  collect()
  cells <- as.double(length(reached$x)) * length(reached$y)
  guard_cost("bb_ud", cost_rates$ud, cells = cells, states = length(rule$times), grid = reached,
             seconds = ud_seconds(length(rule$times), state_seconds, cells),
             bytes = ud_memory(cells, length(rule$times), nrow(track)))
  if (plan) return(ud_plan(walked, profile, rule, grid, time_rule, periods))
  if (!is.null(periods)) {
    return(ud_by_period(track, rule, walk_fn, grid, periods, diffusion, time_step, time_rule,
                        states = states, walked = walked))
  }
  kind <- states
  bar <- progress_bar("Utilisation distribution", ceiling(length(rule$times) / ud_piece_size))
  states <- rule_states(walked, rule, walk_fn, grid, bar)
  rm(walked, walk_fn)
  rm(rule)
  collect()
  # the raster is computed and kept over the window of the grid that the
  # states reach, beyond which it is exactly +0
  window <- raster_window(states, grid)
  collect()
  # a piece of a pool's animal but its first leaves the fields to the first
  if (is.numeric(part) && part[1] != 1L) return(ud_piece(take("states"), grid, NULL, part, window))
  outside <- mass_outside(states, grid)
  collect()
  fields <- list(grid = grid, crs = crs, outside = outside, track = track, diffusion = diffusion,
                 time_step = time_step, time_rule = time_rule, states = kind,
                 bridge_sd = median_state_sd(states, grid), window = window)
  collect()
  if (is.numeric(part)) return(ud_piece(take("states"), grid, fields, part, window))
  # the raster takes the states over: this frame keeps none of them
  z <- ud_raster_stripes(take("states"), grid, window = window)
  ud_finish(fields, z)
}

# A distribution (or the distributions of periods) whose grid is `grid`,
# sharing its vectors: results from workers come back with copies of their
# own, and on a herd's shared grid the centres are most of a small animal's
# result.
with_shared_grid <- function(ud, grid) {
  if (inherits(ud, "bb_ud_periods")) {
    ud[] <- lapply(unclass(ud), with_shared_grid, grid)
    return(ud)
  }
  if (!inherits(ud, "bb_ud") || !identical(.subset2(ud, "grid"), grid)) return(ud)
  classes <- oldClass(ud)
  ud <- unclass(ud)
  ud[c("x", "y", "grid")] <- list(grid$x, grid$y, grid)
  class(ud) <- classes
  ud
}

# The distribution of an animal's raster `z` and the fields bb_ud() gave it.
ud_finish <- function(fields, z) {
  outside <- fields$outside
  if (outside > 0.01) {
    warn_lormet(sprintf("%.3g %% of the probability lies outside the grid; widen its buffer",
                        100 * outside), "lormet_warning_outside_grid", outside = outside)
  }
  # the grid and the system were checked by the animal's run
  bb_ud_object(fields$grid, z, outside, list(track = fields$track, diffusion = fields$diffusion,
                                             time_step = fields$time_step, time_rule = fields$time_rule,
                                             states = fields$states, bridge_sd = fields$bridge_sd),
               crs = fields$crs,
               window = fields$window)
}

# The plan and the part of an animal for bb_ud()'s pool (ud_pool).
ud_plan_of <- function(track, ...) ud_of_track(track, ..., part = "plan")
ud_part_of <- function(track, ..., rows = NULL) ud_of_track(track, ..., part = rows)

# An animal's plan for a pool, from its bridge profile: the estimated
# seconds of its raster whole (`work`), the most pieces it may be cut into
# (its blocks of states, see ud_block_states), the blocks of n pieces of
# about equal work (`cuts(n)`) and the estimated seconds of pieces of
# blocks (`sizes(blocks)`), each piece computing the animal's states again.
# The profile's points, each standing for its share of the states, place
# the work on the grid; a block's share of the raster is its share of the
# states. A distribution by periods is not cut.
ud_plan <- function(track, profile, rule, grid, time_rule, periods) {
  count <- length(rule$times)
  sample <- rule_sd_sample(profile, time_rule)
  at <- if (is.null(profile$ends)) {
    list(x = rep_len(track$x, length(sample$sd)), y = rep_len(track$y, length(sample$sd)))
  } else {
    list(x = c(profile$x, profile$ends_x[1, ], profile$ends_x[2, ]),
         y = c(profile$y, profile$ends_y[1, ], profile$ends_y[2, ]))
  }
  weight <- if (sum(sample$weight) > 0) count * sample$weight / sum(sample$weight) else rep(0, length(sample$sd))
  reach <- sample_reach(at, sample$sd, weight, grid)
  ny <- length(grid$y)
  # a piece returns a raster of the animal's window for each of its blocks
  window <- estimated_window(track, profile$widest, grid)
  cells <- (window[["x1"]] - window[["x0"]] + 1) * (window[["y1"]] - window[["y0"]] + 1)
  rm(track, profile, rule, grid, sample, at, weight)
  r <- ud_raster_rates
  raster <- pool_piece_seconds(reach, seq_len(ny), count, 0) - (r[["state"]] + r[["fields"]]) * count
  rm(reach)
  blocks <- ceiling(count / ud_block_states)
  held <- pmin(count, seq_len(blocks) * ud_block_states) - (seq_len(blocks) - 1) * ud_block_states
  sizes <- function(pieces) {
    vapply(pieces, function(b) {
      raster * sum(held[b]) / max(1, count) + (r[["state"]] + if (b[1] == 1L) r[["fields"]] else 0) * count +
        r[["cell_copy"]] * cells * length(b)
    }, numeric(1))
  }
  work <- sizes(list(seq_len(max(1L, blocks))))
  if (!is.null(periods) || blocks <= 1L) return(list(work = work, most = 1L))
  list(work = work, most = blocks, sizes = sizes,
       cuts = function(n) {
    # runs of whole blocks, of about as many blocks each
    unname(split(seq_len(blocks), ceiling(seq_len(blocks) * n / blocks)))
  })
}

# A piece of an animal's raster: for each of its `blocks` of states (see
# ud_block_states), that block's raster over the animal's `window`, with the
# doubles the whole raster adds up in block order (NULL for a block of point
# masses alone); the piece of the first block bins the point masses
# (`point`) and carries the fields of ud_finish(). (The pool names a
# piece's part `rows`.)
ud_piece <- function(states, grid, fields, blocks, window) {
  states <- taken(states)
  total <- sum(states[4, ])
  point <- states[3, ] <= point_mass_variance(grid)
  z_point <- if (blocks[1] == 1L && any(point)) {
    point_mass_raster(states[, point, drop = FALSE], grid, total, window)
  }
  m <- ncol(states)
  z <- lapply(blocks, function(b) {
    cols <- ((b - 1L) * ud_block_states + 1L):min(m, b * ud_block_states)
    own <- cols[!point[cols]]
    if (!length(own)) return(NULL)
    raster <- ud_raster_parts(states[, own, drop = FALSE], grid, total, point = logical(length(own)),
                              window = window)
    ud_stripe(ud_stripe_job(raster, seq_len(raster$ny)))$z
  })
  list(rows = blocks, z = z, point = z_point, fields = fields)
}

# The reach of a sample of states at means `at` with standard deviations
# `sd`, each standing for `weight` states: the native raster evaluates a
# state's erf differences on the columns and rows within 8 of its
# standard deviations sqrt(2 v) of its mean (`columns`, rows `first` to
# `last`); point masses are binned, at no work of the raster.
sample_reach <- function(at, sd, weight, grid) {
  variance <- sd^2
  spread <- is.finite(variance) & variance > point_mass_variance(grid) & is.finite(at$x) & is.finite(at$y)
  half <- 8 * sqrt(2 * ifelse(spread, variance, 0)) + grid$cell_size / 2
  x <- ifelse(spread, at$x, 0)
  y <- ifelse(spread, at$y, 0)
  keep <- spread & weight > 0
  list(columns = (findInterval(x + half, grid$x) - findInterval(x - half, grid$x))[keep],
       first = (findInterval(y - half, grid$y) + 1L)[keep], last = findInterval(y + half, grid$y)[keep],
       weight = weight[keep])
}

# The estimated seconds of a piece of `rows` of an animal with `count`
# states whose sample reaches as sample_reach() gives it, `cells` of the
# piece being kept.
pool_piece_seconds <- function(reach, rows, count, cells) {
  a <- rows[1]
  b <- rows[length(rows)]
  inside <- pmax(0, pmin(reach$last, b) - pmax(reach$first, a) + 1)
  hit <- inside > 0 & reach$columns > 0
  r <- ud_raster_rates
  sum((reach$weight * (r[["erf"]] * (reach$columns + inside) + r[["cell"]] * reach$columns * inside +
                         r[["component"]]))[hit]) +
    (r[["state"]] + if (a == 1L) r[["fields"]] else 0) * count + r[["cell_copy"]] * cells
}

# The distribution of an animal's pieces (see ud_piece()): the blocks'
# rasters added in block order, as ud_raster_stripes() adds them, then the
# point masses, with the fields of the piece of the first block.
ud_assemble <- function(pieces) {
  first <- pieces[[which(vapply(pieces, function(piece) !is.null(piece$fields), logical(1)))]]
  fields <- first$fields
  blocks <- unlist(lapply(pieces, `[[`, "rows"))
  rasters <- do.call(c, lapply(pieces, `[[`, "z"))
  spread <- NULL
  for (k in order(blocks)) {
    if (!is.null(rasters[[k]])) spread <- if (is.null(spread)) rasters[[k]] else spread + rasters[[k]]
  }
  z <- first$point
  z <- if (is.null(spread)) z %||% matrix(0, window_dim(fields$window)[1], window_dim(fields$window)[2])
       else if (is.null(z)) spread else z + spread
  ud_finish(fields, z)
}

default_time_step <- function(track, cell_size) {
  dt <- diff(track$time)
  step <- stats::median(dt) / 10
  speed <- stats::median(sqrt(diff(track$x)^2 + diff(track$y)^2) / dt)
  if (speed > 0) step <- min(step, cell_size / speed)
  step
}

# Standard deviations of the widest bridge the default buffer reaches beyond
# the fixes: a normal leaves 3e-5 beyond 4 of them on one side, so even a
# track of nothing but its widest bridge on the edge of the fixes keeps all
# but about 1e-4 of its probability on the grid.
default_buffer_sds <- 4

# The most cells of a default grid: a raster of 10^6 cells is 8 MB and its
# distribution a fraction of a second per thousand states.
default_cell_budget <- 1e6

# The side of a default cell in median bridge standard deviations. Areas on
# cells of a standard deviation lie some 4 % above their limit as the cells
# shrink (the error falls with the square of the side); on the six buffalo
# of bench/default-cells.R cells of 0.6 put the 50 % and 95 % areas within
# 1.9 % of it (1.0 left them up to 4.6 % above), at a few tenths of a second.
default_cell_sds <- 0.6

# The default grid of one or several tracks (one grid for all): cells of
# `default_cell_sds` median bridge standard deviations (the smallest median
# of the animals), rounded up to two significant digits, or larger where the
# cell budget needs it; a buffer of `default_buffer_sds` of the widest
# bridge, and a cell.
default_grid <- function(tracks, diffusion_fns, profiles = Map(bridge_profile, tracks, diffusion_fns)) {
  widest <- max(vapply(profiles, `[[`, numeric(1), "widest"))
  typical <- min(vapply(profiles, function(p) weighted_median(p$sd, p$weight), numeric(1)))
  width <- diff(range(unlist(lapply(tracks, `[[`, "x"))))
  height <- diff(range(unlist(lapply(tracks, `[[`, "y"))))
  extent <- max(width, height)
  cell <- if (typical > 0) default_cell_sds * typical else if (extent > 0) extent / 200 else 1
  buffer <- default_buffer_sds * widest + cell
  cell <- max(cell, sqrt((width + 2 * buffer) * (height + 2 * buffer) / default_cell_budget))
  rounded <- signif(cell, 2)
  if (rounded < cell) rounded <- rounded + 10^(floor(log10(cell)) - 1)
  # the tracks were checked by the caller
  grid_of_tracks(if (length(tracks) == 1L) list(tracks[[1]]) else unname(tracks), cell_size = rounded,
                 buffer = buffer)
}

# bb_ud() of a list of tracks in a pool (see for_each_animal()): each
# animal's plan, made in this process before any states; a part of the
# animal on a worker (the whole distribution, or a piece of its blocks of
# states); and the distribution of an animal's pieces. Defined after the
# functions it holds, whose values it takes when the package is built.
ud_pool <- list(plan = ud_plan_of, part = ud_part_of, assemble = ud_assemble)
