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
#'   distributions and take proportionally longer.
#' @param time_rule Where the bridge states lie in time. `"gauss"` (the
#'   default): at the Gauss-Legendre nodes of each interval between fixes,
#'   `ceiling(d / time_step)` nodes in an interval of `d` seconds (in panels
#'   of at most 32 nodes over long gaps), each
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
#'   the longest interval between fixes, in seconds or as a `difftime`, that
#'   carries a bridge. Longer intervals are gaps: no bridge state falls in
#'   them, and the distribution is over the tracked time that is left (the
#'   runs of fixes between gaps, each with its own bridges). `Inf` bridges
#'   every interval. Without either, every interval is bridged, with a
#'   warning when intervals longer than ten times the median hold more than
#'   a tenth of the track's time.
#' @details Several animals run one after another, or in parallel under a
#'   parallel plan of the future package (for example
#'   `future::plan("multisession")`) when future.apply is installed.
#'
#'   A large raster is computed in stripes of grid rows: under a parallel plan
#'   each stripe is a future job, otherwise the stripes run one after another
#'   in the session, which keeps the memory at about 8 bytes per cell beyond
#'   the result and the states. Every cell receives the states' terms in the
#'   same order whatever the stripes, so the distribution holds exactly the
#'   same numbers for any plan and any number of workers. Animals and stripes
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
#'   `time_rule` and `bridge_sd` (the median standard deviation of the bridge states, by
#'   time, against which [ud_area()] judges the cell size). A
#'   warning says when more than 1 % of the probability lies outside the grid.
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
                  time_rule = c("gauss", "uniform"), periods = NULL, max_gap = NULL) {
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
    state_seconds <- NULL
    checked <- character()
    if (is.null(grid)) {
      # One default grid for all, from every animal's bridges, so that the
      # distributions stack; the diffusion is then needed first. Each
      # animal's run below warns about its own long gaps. The tracks are
      # checked here, as bb_grid() names them, and each animal's run takes
      # its bridge profile from here rather than computing it again.
      if (missing(diffusion)) diffusion <- without_long_gap_warnings(bb_diffusion(track))
      ids <- track_list_names(track)
      labels <- condition_labels(track, ids)
      fns <- lapply(seq_along(track), function(i) {
        with_animal_label(labels[i], checked_diffusion(animal_value(diffusion, i, ids, length(track), "diffusion")))
      })
      for (i in seq_along(track)) check_track(track[[i]], if (length(track) > 1) sprintf("track[[%d]]", i) else "track")
      profiles <- Map(bridge_profile, unname(track), fns)
      grid <- default_grid(track, fns, profiles)
      checked <- c("track", "grid")
      # each animal's estimated seconds a state, all its run needs of its
      # profile (a time rule not among the choices stops in the animal's run)
      rule_name <- tryCatch(match.arg(time_rule), error = function(e) NULL)
      if (!is.null(rule_name)) state_seconds <- lapply(profiles, profile_state_seconds, rule_name, grid)
      rm(profiles)
    }
    uds <- for_each_animal(
      track, ud_of_track, list(diffusion = if (!missing(diffusion)) diffusion, grid = grid, time_step = time_step,
                               time_rule = time_rule, periods = periods, max_gap = max_gap,
                               state_seconds = state_seconds, checked = checked),
      per_animal = c("diffusion", "grid", "time_step", "max_gap", "state_seconds"), what = "Utilisation distributions",
      stripes = TRUE, deferred = "ud_deferred")
    return(if (is.null(periods)) new_bb_ud_list(uds) else new_bb_ud_periods_list(uds))
  }
  if (missing(diffusion)) {
    ud_of_track(track, grid = grid, time_step = time_step, time_rule = time_rule, periods = periods,
                max_gap = max_gap)
  } else {
    ud_of_track(track, diffusion, grid, time_step, time_rule, periods, max_gap)
  }
}

# One animal's distribution: bb_ud() of one track. With `defer`, the states
# and everything but the raster, as a deferred_raster() whose stripes a pool
# of several animals' jobs computes (for_each_animal()); ud_finish() then
# makes the distribution of the raster. A list's run passes what it has
# done already: with the default grid it made from the animals' bridge
# profiles, the animal's estimated seconds a state from its profile
# (profile_state_seconds()), and in `checked` "track" and "grid" for a track
# it checked and that grid (whose system is then the one the result takes).
ud_of_track <- function(track, diffusion = bb_diffusion(track), grid = NULL, time_step = NULL,
                        time_rule = c("gauss", "uniform"), periods = NULL, max_gap = NULL,
                        defer = FALSE, state_seconds = NULL, checked = character()) {
  if (!"track" %in% checked) check_track(track)
  track <- with_max_gap(track, max_gap)
  runs <- track_runs(track)
  warn_if_long_gaps(track)
  diffusion_fn <- without_long_gap_warnings(checked_diffusion(diffusion, fix_times = track$time))
  warn_if_integrate_masked(list(diffusion_fn))
  profile <- if (is.null(grid) || is.null(state_seconds)) bridge_profile(track, diffusion_fn)
  if (is.null(grid)) {
    # the grid of this track alone, which takes the track's system
    grid <- default_grid(list(track), list(diffusion_fn), list(profile))
    crs <- crs_of(grid)
  } else {
    if (!"grid" %in% checked) grid <- check_grid(grid)
    # the result takes the grid's system, else the track's
    if (!"grid" %in% checked) shared_crs(list(track = track, grid = grid))
    crs <- crs_of(grid) %||% crs_of(track)
  }
  check_raster_cells(grid)
  time_step <- if (is.null(time_step)) default_time_step(track, grid$cell_size)
               else check_number(time_step, "time_step", min = 0, min_open = TRUE)
  time_rule <- match.arg(time_rule)
  # the profile's part done before the rule is made, so that the two are
  # not kept at once
  # Each step's temporaries are garbage when it is done; on a long track a
  # collection of the young generation frees them before the next step
  # piles up more, so that the heap holds little beyond the states.
  long <- nrow(track) > ud_piece_size %/% 4L
  collect <- function() if (long) invisible(gc())
  collect()
  state_seconds <- state_seconds %||% profile_state_seconds(profile, time_rule, grid)
  rm(profile)
  collect()
  rule <- state_rule(track$time, time_step, time_rule, runs)
  collect()
  cells <- as.double(length(grid$x)) * length(grid$y)
  guard_cost("bb_ud", cost_rates$ud, cells = cells, states = length(rule$times), grid = grid,
             seconds = ud_seconds(length(rule$times), state_seconds, cells),
             bytes = ud_memory(cells, length(rule$times), nrow(track)))
  if (!is.null(periods)) {
    return(ud_by_period(track, rule, diffusion_fn, grid, periods, diffusion, time_step, time_rule))
  }
  bar <- progress_bar("Utilisation distribution", ceiling(length(rule$times) / ud_piece_size))
  states <- rule_states(track, rule, diffusion_fn, grid, bar)
  rm(rule)
  collect()
  outside <- mass_outside(states, grid)
  collect()
  fields <- list(grid = grid, crs = crs, outside = outside, track = track, diffusion = diffusion,
                 time_step = time_step, time_rule = time_rule,
                 bridge_sd = median_state_sd(states, grid))
  collect()
  if (defer) {
    # made ready for stripes here, on the animal's worker; a raster of no
    # point masses (all +0) goes back as NULL
    point <- states[3, ] <= point_mass_variance(grid)
    z <- if (any(point)) point_mass_raster(states[, point, drop = FALSE], grid, sum(states[4, ]))
    raster <- ud_raster_parts(states, grid, sum(states[4, ]), point)
    return(deferred_raster(list(raster = raster, z = z, fields = fields), "ud_pool_entry"))
  }
  # the raster takes the states over: this frame keeps none of them
  z <- ud_raster_stripes(take("states"), grid)
  ud_finish(fields, z)
}

# bb_ud() of a list of tracks under a parallel plan: each animal's states,
# its raster left to the pool.
ud_deferred <- function(track, ...) ud_of_track(track, ..., defer = TRUE)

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
                                             bridge_sd = fields$bridge_sd), crs = fields$crs)
}

# An animal's deferred raster as an entry of the pool (see run_pool()): its
# estimated seconds, the estimated seconds of each of n stripes, its stripe
# jobs for n stripes (NULL: as in one process), how a stripe is added and the
# distribution at the end.
ud_pool_entry <- function(input) {
  fields <- input$fields
  raster <- input$raster
  any_point <- !is.null(input$z)
  z <- input$z %||% matrix(0, length(fields$grid$x), length(fields$grid$y))
  finish <- function() ud_finish(fields, z)
  if (is.null(raster$states)) {
    return(list(work = 0, most = 1L, sizes = function(n) 0, jobs = function(n) list(),
                collect = function(part) NULL, finish = finish))
  }
  list(
    work = raster$seconds,
    most = max(1L, raster$ny %/% stripe_min_rows),
    sizes = function(n) {
      vapply(ud_stripe_rows(raster, n, TRUE), function(r) ud_stripe_work(raster, r), numeric(1))
    },
    jobs = function(n) {
      jobs <- if (is.null(n)) ud_stripe_jobs(raster, stripe_count(as.double(raster$nx) * raster$ny, raster$ny, 1L), FALSE)
              else ud_stripe_jobs(raster, n, TRUE)
      raster <<- NULL
      jobs
    },
    # without point masses the cells of z are all +0, to which a sum adds nothing
    collect = function(part) z[, part$rows] <<- if (any_point) z[, part$rows] + part$z else part$z,
    finish = finish,
    fun = "ud_stripe"
  )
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
