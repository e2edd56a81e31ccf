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
#'   (the calibration article gives the measurements).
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
#'   the longest interval between fixes, in seconds, as a `difftime` or as
#'   text such as `"1 day"`, that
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
#'   ones hold it as they claim (the calibration article gives the measurements). A list of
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
#'   by_light <- bb_ud(utm, diffusion = 10, grid = bb_grid(utm, 100, buffer = 1000),
#'                     periods = "day")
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
        own <- animal_value(diffusion, i, ids, length(track), "diffusion")
        with_animal_label(labels[i], checked_diffusion(own))
      })
      for (i in seq_along(track)) {
        check_track(track[[i]], if (length(track) > 1) sprintf("track[[%d]]", i) else "track")
      }
      bridges <- lapply(seq_along(track), function(i) {
        with_animal_label(labels[i], without_long_gap_warnings(
          state_bridges(track[[i]], fns[[i]], states)
        ))
      })
      names(bridges) <- ids
      checked <- "track"
    }
    if (is.null(grid)) {
      # (the pool's plans place each animal's work by its profile)
      profiles <- Map(function(b) {
        bridge_profile(b$track, b$diffusion, places = runs_in_parallel())
      }, unname(bridges))
      grid <- default_grid(track, fns, profiles)
      checked <- c("track", "grid")
    }
    uds <- for_each_animal(
      track, ud_part_of,
      list(diffusion = if (!missing(diffusion)) diffusion, grid = grid, time_step = time_step,
           time_rule = time_rule, periods = periods, max_gap = max_gap, states = states,
           profile = profiles, bridges = bridges, checked = checked),
      per_animal = c("diffusion", "grid", "time_step", "max_gap", "profile", "bridges"),
      what = "Utilisation distributions", stripes = TRUE, pool = ud_pool)
    if (inherits(grid, "bb_grid")) uds <- lapply(uds, with_shared_grid, grid)
    return(if (is.null(periods)) new_bb_ud_list(uds) else new_bb_ud_periods_list(uds))
  }
  if (missing(diffusion)) {
    return(ud_whole(ud_prepare(track, grid = grid, time_step = time_step, time_rule = time_rule,
                               periods = periods, max_gap = max_gap, states = states)))
  }
  ud_whole(ud_prepare(track, diffusion, grid, time_step, time_rule, periods, max_gap,
                      states = states))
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
