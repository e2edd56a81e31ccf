#' Speed and density rasters along a track
#'
#' Walks along the track in regular time steps and maps how fast the animal
#' moves where. At every step time \eqn{t} the position of the animal is the
#' Brownian bridge position between the two fixes around \eqn{t}. Each grid
#' cell near that position receives the density of the position at its centre
#' and that density times the animal's expected speed over the time window
#' \eqn{[t + a, t + b]}, given that it is at the cell centre at \eqn{t}. The
#' ratio of the two sums is a density-weighted mean speed per cell.
#'
#' The bridges have the location variance `track$error^2` at the fixes and the
#' diffusion coefficient `diffusion`; progress along a segment is measured in
#' integrated diffusion, so a time-varying coefficient moves the mean as well
#' as the variance. Knowing the position at \eqn{t} splits the bridge that
#' holds \eqn{t} in two and re-estimates its two fixes; the positions at the
#' ends of the window are then normal, their distance is Rice distributed, and
#' the expected speed is the Rice mean divided by the window length. Where
#' the displacement has no variance at all (fixes without error, a window
#' from one fix to another) the speed is the straight-line speed.
#'
#' The speeds always come from these classic bridges, not from the smoothed
#' states that [bb_ud()], [bb_states()] and the encounter verbs take by
#' default (see Smoothed states in [bb_states()]): a speed needs the joint
#' distribution of the positions at two times, which the walk builds from
#' the bridges between consecutive fixes, and the smoothed positions of the
#' fixes are correlated over the whole run.
#'
#' Steps run from `track$time[1] - window[1]` in increments of `time_step`
#' for as long as the whole window lies within the track. At a step, only
#' cells where the density is at least about \eqn{10^{-4}} of its peak are
#' visited.
#'
#' With gaps (intervals longer than `max_gap`), each run of fixes between
#' them is walked on its own, with steps from its first fix as above and
#' windows within it, and the sums of all runs are added: no step and no
#' window lies in a gap, and a run shorter than the window adds nothing.
#'
#' Under a parallel plan of the future package the raster is computed in
#' stripes of grid rows, as future jobs (see the details of [bb_ud()] for
#' plans on several machines); each stripe walks the whole track, and every
#' cell gets the same numbers as in one walk over the whole grid. In one
#' session the raster is striped only for the progress bar of long runs, and
#' only when the diffusion is integrated in closed form (a number).
#'
#' @param track A [bb_track()], or a list of tracks (see [bb_track()] with
#'   `id`) for one speed raster per animal; `diffusion`, `grid` and
#'   `time_step` may then be lists of one per animal.
#' @param diffusion The diffusion coefficient in map units squared per
#'   second: one non-negative number, or a vectorised function of time (in
#'   seconds, as in `track$time`) that returns one non-negative value per
#'   time. A function is integrated with [stats::integrate()]; a number in
#'   closed form, with the same values and far faster.
#' @param grid A [bb_grid()] whose cells receive the sums.
#' @param time_step Seconds between step times; positive. `NULL` (the
#'   default) takes [bb_ud()]'s default: a tenth of the median interval
#'   between fixes, or less where the median speed crosses a cell sooner.
#' @param window The time window around each step time as two offsets
#'   `c(a, b)` in seconds, with `a <= 0 <= b` and `b > a`: the speed at step
#'   time `t` is the mean speed over `[t + a, t + b]`.
#' @param max_gap `NULL` for the track's own `max_gap` (see [bb_track()]), or
#'   the longest interval between fixes, in seconds, as a `difftime` or as
#'   text such as `"1 day"`, that carries a bridge; see Details. `Inf`
#'   bridges every interval. Without
#'   either, every interval is bridged, with a warning when intervals longer
#'   than ten times the median hold more than a tenth of the track's time.
#' @return A `bb_speed` object, a list with these elements:
#'   \describe{
#'     \item{`x`, `y`}{the cell centres of the grid;}
#'     \item{`speed`}{the mean speed in map units per second, a matrix with
#'       one row per x centre and one column per y centre, `NA` in cells
#'       that no step reaches;}
#'     \item{`speed_sum`, `density_sum`}{matrices of the same shape holding
#'       the sum over steps of density times expected speed and the sum over
#'       steps of density (per square map unit);}
#'     \item{`time_step`, `window`, `cell_size`}{the settings used;}
#'     \item{`track`}{the track.}
#'   }
#'   It is a `bb_raster`, with methods for [print()], [plot()][plot.bb_raster()],
#'   [as.data.frame()] and [as_spatraster()]. A warning
#'   says when no step reaches any cell (every speed is then `NA`).
#' @seealso [bb_track()], [bb_grid()].
#' @family speed
#' @export
#' @examples
#' track <- bb_simulate(60, interval = 600, diffusion = 5, error = 10)
#' grid <- bb_grid(track, cell_size = 40, buffer = 200)
#' speed <- speed_distribution(track, diffusion = 5, grid,
#'                             time_step = 300, window = c(-900, 900))
#' speed
#' plot(speed)
#' head(subset(as.data.frame(speed), !is.na(speed)))
speed_distribution <- function(track, diffusion, grid, time_step = NULL, window, max_gap = NULL) {
  for (arg in c("diffusion", "grid", "window")) {
    if (eval(call("missing", as.name(arg)))) stop_arg(arg, "is missing, with no default")
  }
  if (is_track_list(track)) {
    return(for_each_animal(track, speed_distribution,
                           list(diffusion = diffusion, grid = grid, time_step = time_step,
                                window = window, max_gap = max_gap),
                           per_animal = c("diffusion", "grid", "time_step", "max_gap"),
                           what = "Speed rasters", stripes = TRUE))
  }
  check_track(track)
  track <- with_max_gap(track, max_gap)
  runs <- track_runs(track)
  diffusion <- without_long_gap_warnings(checked_diffusion(diffusion, fix_times = track$time))
  warn_if_integrate_masked(list(diffusion))
  check_grid(grid)
  crs <- shared_crs(list(track = track, grid = grid))
  time_step <- if (is.null(time_step)) default_time_step(track, grid$cell_size)
               else check_number(time_step, "time_step", min = 0, min_open = TRUE)
  window <- check_window(window)

  # The steps are counted from the first fix of each run.
  spans <- run_spans(track, runs) - rep(track$time[runs[, "first"]], 2)
  first <- -window[1]
  last <- max(spans[, "end"]) - window[2]
  magnitude <- max(abs(c(first, last)))
  if (!(magnitude + time_step > magnitude)) {
    stop_arg("time_step",
             sprintf(paste("is too small to advance step times of magnitude %.6g;",
                           "use a step well above %.2g"),
                     magnitude, magnitude * .Machine$double.eps))
  }
  # Each step integrates the diffusion a few times, through R for a function
  # of time: the steps have the cap of the bridge states of every verb.
  covered <- pmax(0, spans[, "end"] - diff(window))
  steps <- sum(covered) / time_step
  check_state_count(steps, time_step, sum(covered), "steps")
  check_raster_cells(grid)
  profile <- bridge_profile(track, diffusion)
  guard_cost("speed_distribution", cost_rates$speed,
             cells = as.double(length(grid$x)) * length(grid$y),
             states = steps, grid = grid,
             seconds = steps * speed_seconds(1, profile$sd, grid, profile$weight))
  fits <- spans[, "end"] >= diff(window)
  if (!any(fits)) {
    warn_lormet(sprintf(paste("`window` spans %s, longer than the %s (%s):",
                              "no step fits and every speed is NA"),
                        format_duration(diff(window)),
                        if (nrow(runs) > 1) "longest run of fixes between gaps" else "track",
                        format_duration(max(spans[, "end"]))),
                "lormet_warning_no_cells")
  }
  warn_if_long_gaps(track)

  sums <- list(matrix(0, length(grid$x), length(grid$y)), matrix(0, length(grid$x), length(grid$y)))
  for (r in which(fits)) {
    run <- track[runs[r, "first"]:runs[r, "last"], ]
    layout <- local_speed_layout(run, diffusion, grid)
    part <- with_integration_errors(
      speed_raster_stripes(layout, grid_frame(grid), time_step, window)
    )
    part <- limits_at_points(part, layout, grid_frame(grid), time_step, window)
    sums <- if (sum(fits) == 1L) part else list(sums[[1]] + part[[1]], sums[[2]] + part[[2]])
  }
  # Steps that fit but reach no cell: the positions have no spread at all
  # (no location error and no diffusion), the grid lies away from the track,
  # or, on a grid that covers the track, its cells are so coarse against the
  # bridges that no cell centre lies where the positions have density.
  if (any(fits) && !any(sums[[2]] > 0, na.rm = TRUE)) {
    half <- grid$cell_size / 2
    covered <- all(track$x >= min(grid$x) - half & track$x <= max(grid$x) + half &
                     track$y >= min(grid$y) - half & track$y <= max(grid$y) + half)
    warn_lormet(if (all(track$error == 0) && all(diffusion(track$time) == 0)) {
      paste("no step reaches a cell: without location error and diffusion the positions have",
            "no spread, so no cell centre has any density; every speed is NA")
    } else if (covered) {
      sprintf(paste("no step reaches a cell centre: the cells (%s) are coarse against the bridges,",
                    "whose median standard deviation is %s, so no centre lies where a position",
                    "has density; give a grid of smaller cells. Every speed is NA"),
              format_length(format_number(grid$cell_size), grid),
              format_length(format_number(stats::median(profile$sd)), grid))
    } else {
      "no step reaches a cell of the grid, which lies away from the track; every speed is NA"
    }, "lormet_warning_no_cells")
  }
  new_bb_speed(grid, sums[[1]], sums[[2]], time_step, window, track, crs)
}

# A step whose bridge has no variance (at a fix without location error, or
# everywhere without error and diffusion) is a point: its density is 0 at
# every cell centre except one on which it lies exactly, where the walk
# computes 0 / 0. Such a cell takes the limit of its sums as its centre
# approaches the point, where the point's step adds 0 and every other step
# what it adds at the centre: its sums are walked again at a centre 1e-9 of
# a cell away, which changes the other steps' terms by far less than their
# rounding matters.
limits_at_points <- function(sums, layout, frame, time_step, window) {
  bad <- which(is.nan(sums[[1]]) | is.nan(sums[[2]]), arr.ind = TRUE)
  shift <- 1e-9 * frame$cell_size
  for (i in seq_len(nrow(bad))) {
    near <- list(frame$x[bad[i, 1]] + shift, frame$y[bad[i, 2]] + shift)
    limit <- with_integration_errors(native_speed(layout, near, time_step, window))
    sums[[1]][bad[i, 1], bad[i, 2]] <- limit[[1]][1]
    sums[[2]][bad[i, 1], bad[i, 2]] <- limit[[2]][1]
  }
  sums
}

# The speed and density sums (x rows by y columns) in stripes of grid rows
# (see stripes.R). Each stripe walks the whole track again, integrating the
# diffusion at every step: with a function of time that walk is most of the
# work, so in one process a raster is striped (for the bar) only when the
# diffusion is integrated in closed form (a constant or a piecewise-constant
# path).
speed_raster_stripes <- function(layout, grid, time_step, window, stripes = NULL,
                                 workers = NULL) {
  nx <- length(grid$x)
  ny <- length(grid$y)
  variance <- speed_disc_variance(layout)
  seconds <- speed_walk_seconds(layout, grid, time_step, variance)
  workers <- workers %||% workers_for(seconds)
  closed_form <- !integrates_in_r(layout[[4]][[1]])
  # in one process, stripes of about a second each, so that the bar moves
  stripes <- stripes %||% (if (workers > 1L || closed_form) {
    stripe_count(as.double(nx) * ny, ny, workers, work = if (closed_form) seconds else 0,
                 min_rows = 1L)
  } else {
    1L
  })
  speed_sum <- matrix(0, nx, ny)
  density_sum <- matrix(0, nx, ny)
  # the diffusion function, and the user's function it wraps, near the top
  # of each job, where future finds the globals they read
  diffusion_fn <- layout[[4]][[1]]
  layout[[4]] <- list()
  # the rows split by the steps that reach them: a track covers few of a
  # grid's rows, and evenly split rows left most of the walk to one stripe
  rows <- if (stripes > 1L) {
    stripe_rows(ny, stripes, speed_row_work(layout, grid$y, variance))
  } else {
    list(seq_len(ny))
  }
  jobs <- lapply(rows, function(r) {
    list(layout = layout, diffusion_fn = diffusion_fn, carried = carried_functions(diffusion_fn),
         grid = list(as.double(grid$x), as.double(grid$y[r])),
         time_step = time_step, window = window, rows = r)
  })
  run_stripes(jobs, speed_stripe, function(part) {
    speed_sum[, part$rows] <<- part$sums[[1]]
    density_sum[, part$rows] <<- part$sums[[2]]
  }, "Speed raster", workers)
  list(speed_sum, density_sum)
}

# A rough estimate of the walk's seconds in one process: the steps times the
# cells of the disc each visits (of radius^2 18.42 `variance`, see
# speed_disc_variance()), at some 50 ns per cell (measured on Cilla).
speed_walk_seconds <- function(layout, grid, time_step, variance) {
  times <- layout[[2]]
  cells <- min(as.double(length(grid$x)) * length(grid$y),
               pi * 18.42068 * variance / grid$cell_size^2)
  5e-8 * (diff(range(times)) / time_step) * max(1, cells)
}

# A typical variance of the walk's positions: the bridge's at mid-interval
# for the median interval, the diffusion taken at the fixes.
speed_disc_variance <- function(layout) {
  times <- layout[[2]]
  dt <- stats::median(diff(times))
  diffusion <- mean(layout[[4]][[1]](times))
  diffusion * dt / 4 + stats::median(layout[[3]])
}

# The walk's work on each row of centres `centres_y`: the tracked time of
# the fixes within the disc's radius of the row (each fix standing for half
# of each interval beside it).
speed_row_work <- function(layout, centres_y, variance) {
  radius <- sqrt(18.42068 * variance)
  if (!is.finite(radius)) return(rep(1, length(centres_y)))
  y <- layout[[1]][c(FALSE, TRUE)]
  d <- diff(layout[[2]])
  w <- (c(0, d) + c(d, 0)) / 2
  keep <- is.finite(y) & is.finite(w)
  o <- order(y[keep])
  y <- y[keep][o]
  cum <- c(0, cumsum(w[keep][o]))
  cum[findInterval(centres_y + radius,
                   y) + 1L] - cum[findInterval(centres_y - radius, y, left.open = TRUE) + 1L]
}

speed_stripe <- function(job) {
  layout <- job$layout
  layout[[4]] <- list(job$diffusion_fn)
  list(rows = job$rows,
       sums = with_integration_errors(native_speed(layout, job$grid, job$time_step, job$window)))
}

new_bb_speed <- function(grid, speed_sum, density_sum, time_step, window, track, crs = NULL) {
  speed <- speed_sum / density_sum
  speed[density_sum == 0] <- NA_real_
  new_bb_raster(grid, list(speed = speed, speed_sum = speed_sum, density_sum = density_sum),
                time_step = time_step, window = window, track = track,
                what = "mean speed", unit = "map units per second", key = "map units / s",
                title = "Mean speed",
                empty = "no cell reached by any step", subclass = "bb_speed", crs = crs)
}

# The window offsets c(a, b): a <= 0 <= b, b > a.
check_window <- function(window, arg = "window") {
  if (!is.numeric(window) || length(window) != 2L || !is.null(dim(window))) {
    stop_arg(arg, "must be two offsets c(a, b) in seconds, not ", describe_type(window))
  }
  window <- check_numeric_vector(window, arg, min_length = 2L)
  if (window[1] > 0) {
    stop_arg(arg, "must start at or before the step time: its start offset must be <= 0, not ",
             describe_value(window[1]))
  }
  if (window[2] < 0) {
    stop_arg(arg, "must end at or after the step time: its end offset must be >= 0, not ",
             describe_value(window[2]))
  }
  if (!(window[2] > window[1])) stop_arg(arg, "must have a positive length; both offsets are 0")
  window
}

#' @export
print.bb_speed <- function(x, ...) {
  cat(sprintf("<bb_speed> %d x %d cells of %s; steps of %s, window %g to %g s\n",
              length(x$x), length(x$y), format_length(x$cell_size, x), format_duration(x$time_step),
              x$window[1], x$window[2]))
  print_raster_values(x)
  invisible(x)
}
