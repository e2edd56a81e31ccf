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
#' @param track A [bb_track()], or a list of tracks (a `bb_track_list`
#'   from [bb_track()] with `id`) for one distribution per animal. A plain
#'   list names all its tracks, with distinct names, or none.
#' @param diffusion The diffusion coefficient in map units squared per second:
#'   one non-negative number or a vectorised function of time (see
#'   [bb_states()]). By default the maximum-likelihood constant of
#'   [bb_diffusion()]. For several animals, one value for all or a list of
#'   one per animal, such as `bb_diffusion(tracks)`.
#' @param grid A [bb_grid()]. By default square cells of the median
#'   standard deviation of the track's bridges (two significant digits), or
#'   larger where the grid would otherwise have more than 10^6 cells, with a
#'   buffer of four standard deviations of the widest bridge (the middle of
#'   the longest or most uncertain interval) and a cell, so that the grid
#'   holds all but a negligible share of the distribution. A list of tracks
#'   gets one default grid for all, from the smallest median and the widest
#'   bridge of all animals, so that the distributions stack.
#' @param time_step Seconds between bridge states. By default a tenth of the
#'   median interval between fixes, shortened where needed so that at the
#'   median speed the animal moves at most one cell per step; shorter steps
#'   give smoother distributions and take proportionally longer.
#' @param periods `NULL` for one distribution over the whole track, or
#'   periods of time for one distribution per period: `"day"` (or `"night"`,
#'   or `c("day", "night")`) for day and night, `"month"` for calendar months
#'   (see [bb_periods()] for the local time they go by, and for a time zone
#'   or longitude of your own), break times (numbers or `POSIXct`, as the
#'   track's times) that cut the track into the spans between them, or a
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
#'   `future::plan("multisession")`) when future.apply is installed. Long
#'   runs show a progress bar in interactive sessions (package cli; set
#'   `options(lormet.progress = FALSE)` to turn it off).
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
#'   columns), `outside`, `grid`, `track`, `diffusion`, `time_step` and
#'   `bridge_sd` (the median standard deviation of the bridge states, by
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
bb_ud <- function(track, diffusion = bb_diffusion(track), grid = NULL, time_step = NULL, periods = NULL,
                  max_gap = NULL) {
  if (is_track_list(track)) {
    if (!is.null(max_gap)) {
      ids <- track_list_names(track)
      track[] <- lapply(seq_along(track), function(i) {
        with_max_gap(track[[i]], animal_value(max_gap, i, ids, length(track), "max_gap"))
      })
    }
    if (is.null(grid)) {
      # One default grid for all, from every animal's bridges, so that the
      # distributions stack; the diffusion is then needed first. Each
      # animal's run below warns about its own long gaps.
      if (missing(diffusion)) diffusion <- without_long_gap_warnings(bb_diffusion(track))
      ids <- track_list_names(track)
      labels <- condition_labels(track, ids)
      fns <- lapply(seq_along(track), function(i) {
        with_animal_label(labels[i], checked_diffusion(animal_value(diffusion, i, ids, length(track), "diffusion")))
      })
      grid <- default_grid(track, fns)
    }
    uds <- for_each_animal(
      track, bb_ud, list(diffusion = if (!missing(diffusion)) diffusion, grid = grid, time_step = time_step,
                         periods = periods, max_gap = max_gap),
      per_animal = c("diffusion", "grid", "time_step", "max_gap"), what = "Utilisation distributions")
    return(if (is.null(periods)) new_bb_ud_list(uds) else new_bb_ud_periods_list(uds))
  }
  check_track(track)
  track <- with_max_gap(track, max_gap)
  runs <- track_runs(track)
  warn_if_long_gaps(track)
  diffusion_fn <- without_long_gap_warnings(checked_diffusion(diffusion))
  warn_if_integrate_masked(list(diffusion_fn))
  profile <- bridge_profile(track, diffusion_fn)
  grid <- if (is.null(grid)) default_grid(list(track), list(diffusion_fn), list(profile)) else check_grid(grid)
  shared_crs(list(track = track, grid = grid))
  check_raster_cells(grid)
  time_step <- if (is.null(time_step)) default_time_step(track, grid$cell_size)
               else check_number(time_step, "time_step", min = 0, min_open = TRUE)
  times <- state_times(track$time, time_step, runs)
  guard_cost("bb_ud", cost_rates$ud, cells = as.double(length(grid$x)) * length(grid$y),
             states = length(times), grid = grid,
             seconds = ud_seconds(length(times), profile$sd, grid, profile$weight))
  if (!is.null(periods)) return(ud_by_period(track, times, diffusion_fn, grid, periods, diffusion, time_step))
  pieces <- ud_states_and_raster(track, times, diffusion_fn, grid)
  states <- pieces$states
  z <- pieces$z
  outside <- mass_outside(states, grid)
  if (outside > 0.01) {
    warn_lormet(sprintf("%.3g %% of the probability lies outside the grid; widen its buffer",
                        100 * outside), "lormet_warning_outside_grid", outside = outside)
  }
  new_bb_ud(grid, z, outside, track = track, diffusion = diffusion, time_step = time_step,
            bridge_sd = weighted_median(sqrt(bridge_variances(states, grid)), states[4, ]))
}

# The variances of the states as the bridges have them: the point masses
# (given a tiny width for the raster) at 0.
bridge_variances <- function(states, grid) {
  var <- states[3, ]
  var[var <= point_mass_variance(grid)] <- 0
  var
}

# Times of the bridge states, in seconds after the first fix (so that they
# are exact at any epoch): every `time_step` from the first fix of each run
# of fixes between gaps, and its last fix, so that the weights cover the
# tracked time and no state falls inside a gap.
state_times <- function(fix_times, time_step, runs = cbind(first = 1L, last = length(fix_times))) {
  starts <- fix_times[runs[, "first"]] - fix_times[1]
  ends <- fix_times[runs[, "last"]] - fix_times[1]
  counts <- floor((ends - starts) / time_step) + 1
  check_state_count(sum(counts), time_step, sum(ends - starts))
  unlist(lapply(seq_along(counts), function(r) {
    times <- pmin(starts[r] + (seq_len(counts[r]) - 1) * time_step, ends[r])
    if (times[counts[r]] < ends[r]) c(times, ends[r]) else times
  }))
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

# The default grid of one or several tracks (one grid for all): cells of the
# median bridge standard deviation (the smallest median of the animals),
# two significant digits, or larger where the cell budget needs it; a buffer
# of `default_buffer_sds` of the widest bridge, and a cell.
default_grid <- function(tracks, diffusion_fns, profiles = Map(bridge_profile, tracks, diffusion_fns)) {
  widest <- max(vapply(profiles, `[[`, numeric(1), "widest"))
  typical <- min(vapply(profiles, function(p) weighted_median(p$sd, p$weight), numeric(1)))
  width <- diff(range(unlist(lapply(tracks, `[[`, "x"))))
  height <- diff(range(unlist(lapply(tracks, `[[`, "y"))))
  extent <- max(width, height)
  cell <- if (typical > 0) typical else if (extent > 0) extent / 200 else 1
  buffer <- default_buffer_sds * widest + cell
  cell <- max(cell, sqrt((width + 2 * buffer) * (height + 2 * buffer) / default_cell_budget))
  rounded <- signif(cell, 2)
  if (rounded < cell) rounded <- rounded + 10^(floor(log10(cell)) - 1)
  bb_grid(if (length(tracks) == 1L) tracks[[1]] else unname(tracks), cell_size = rounded,
          buffer = buffer)
}

# A state of variance 0, or narrower than this, is a point mass, binned in
# the grid's own coordinates. For the tails beyond the grid it gets this
# variance, far below the cell size, so that a mass on the grid's outer edge
# is half outside rather than giving 0/0 there.
point_mass_variance <- function(grid) (1e-9 * grid$cell_size)^2

# The raster of the point masses among the states, binned into the cells
# that hold them: a mass on an edge shared by two cells is split between
# them, one on a corner between four. A normal of tiny width would do the
# same only where neighbouring cells share their edges bit for bit; with
# centres that are rounded (cell sizes such as 1.1 at coordinates of
# millions) the edges leave gaps and overlaps of a few ulps, which swallow or
# double the whole of such a narrow normal.
point_mass_raster <- function(states, grid, total_weight) {
  h <- (grid$x[2] - grid$x[1]) / 2
  sd <- sqrt(point_mass_variance(grid))
  fx <- axis_shares(states[1, ], grid$x, h, sd)
  fy <- axis_shares(states[2, ], grid$y, h, sd)
  nx <- length(grid$x)
  z <- matrix(0, nx, length(grid$y))
  for (a in fx) for (b in fy) {
    mass <- states[4, ] * a$share * b$share / total_weight
    hit <- mass > 0
    if (!any(hit)) next
    sums <- rowsum(mass[hit], (b$cell[hit] - 1) * nx + a$cell[hit])
    at <- as.numeric(rownames(sums))
    z[at] <- z[at] + sums[, 1]
  }
  z
}

# The cells (at most two) of one axis that hold each point and the share of
# the point each gets, with the edges computed as the native raster computes
# them. A point two cells hold, on their shared edge or in an overlap that
# rounding leaves there, is split between them; one in a gap that rounding
# leaves goes to the nearer cell. At the outer edges the share on the grid is
# that of the narrow normal of standard deviation `sd` that mass_outside()
# gives the point, so that the two add up to the whole point.
axis_shares <- function(p, centres, h, sd) {
  n <- length(centres)
  low <- centres - h
  high <- h + centres
  holds <- function(k) {
    kk <- pmin(pmax(k, 1L), n)
    k >= 1L & k <= n & low[kk] <= p & p <= high[kk]
  }
  k <- findInterval(p, low)
  here <- as.double(holds(k))
  before <- as.double(holds(k - 1L))
  both <- here > 0 & before > 0
  here[both] <- 0.5
  before[both] <- 0.5
  none <- here == 0 & before == 0
  # below the first cell, beyond the last, or in a gap after cell k
  k[none & k == 0L] <- 1L
  gap <- none & k < n & p > high[pmax(k, 1L)]
  nearer_next <- gap & (low[pmin(k + 1L, n)] - p) < (p - high[pmax(k, 1L)])
  k[nearer_next] <- k[nearer_next] + 1L
  here[none] <- 1
  cells <- list(k, pmax(k - 1L, 1L))
  shares <- list(here, before)
  for (s in 1:2) {
    first <- cells[[s]] == 1L
    last <- cells[[s]] == n
    shares[[s]][first] <- shares[[s]][first] * stats::pnorm(low[1], p[first], sd, lower.tail = FALSE)
    shares[[s]][last] <- shares[[s]][last] * stats::pnorm(high[n], p[last], sd)
  }
  list(list(cell = cells[[1]], share = shares[[1]]), list(cell = cells[[2]], share = shares[[2]]))
}

# The native raster of the states (mean x, mean y, variance, weight), as
# probability per cell: the native cells hold four times the weighted mass.
# `total_weight` is that of all states when these are a piece of them.
ud_raster <- function(states, grid, total_weight = sum(states[4, ])) {
  raster <- local_ud_raster(states, grid)
  raster_matrix(raster / (4 * total_weight), length(grid$x), length(grid$y))
}

# The weighted probability of the states beyond the grid's outer cell edges,
# from the normal tails directly: 1 - sum(z) would lose all accuracy to
# cancellation when little lies outside. The edges are those the states' cells
# were drawn with: the grid's own for point masses, those of its local frame
# (grid_frame()) for the states of the native raster.
mass_outside <- function(states, grid) {
  point <- states[3, ] <= point_mass_variance(grid)
  frame <- grid_frame(grid)
  local <- states_in_frame(states, frame)
  sd <- sqrt(states[3, ])
  h <- (grid$x[2] - grid$x[1]) / 2
  local_h <- (frame$x[2] - frame$x[1]) / 2
  tails <- function(row, centres, local_centres) {
    n <- length(centres)
    low <- ifelse(point, centres[1] - h, local_centres[1] - local_h)
    high <- ifelse(point, centres[n] + h, local_centres[n] + local_h)
    mean <- ifelse(point, states[row, ], local[row, ])
    stats::pnorm(low, mean, sd) + stats::pnorm(high, mean, sd, lower.tail = FALSE)
  }
  out_x <- tails(1L, grid$x, frame$x)
  out_y <- tails(2L, grid$y, frame$y)
  sum(states[4, ] * (out_x + out_y - out_x * out_y)) / sum(states[4, ])
}

# The bridge states and the raster of a utilisation distribution, in pieces
# of `ud_piece_size` states with a bar over them (a fraction of a second of
# work each). Each piece's times are asked for together with their
# neighbours, which fix the time weights at the piece's ends, so the states
# are exactly those of one call over all times. The raster of several pieces
# is the sum of their rasters, which differs from one native sum over all
# states only by rounding; up to `ud_piece_size` states it is that one sum.
ud_piece_size <- 8192L

ud_states_and_raster <- function(track, times, diffusion_fn, grid) {
  m <- length(times)
  starts <- seq(1L, max(m, 1L), by = ud_piece_size)
  bar <- if (length(starts) > 1L) progress_bar("Utilisation distribution", 2L * length(starts))
  states <- matrix(0, 4L, m)
  for (lo in starts) {
    hi <- min(m, lo + ud_piece_size - 1L)
    from <- max(1L, lo - 1L)
    to <- min(m, hi + 1L)
    piece <- bridge_states(track, times[from:to], diffusion_fn, origin = track$time[1])
    states[, lo:hi] <- piece[, (lo - from + 1L):(hi - from + 1L)]
    progress_tick(bar)
  }
  # Point masses (fixes without location error, or no diffusion) are binned;
  # the native raster takes the others.
  point <- states[3, ] <= point_mass_variance(grid)
  states[3, ] <- pmax(states[3, ], point_mass_variance(grid))
  total_weight <- sum(states[4, ])
  z <- point_mass_raster(states[, point, drop = FALSE], grid, total_weight)
  for (lo in starts) {
    hi <- min(m, lo + ud_piece_size - 1L)
    spread <- lo - 1L + which(!point[lo:hi])
    if (length(spread)) z <- z + ud_raster(states[, spread, drop = FALSE], grid, total_weight)
    progress_tick(bar)
  }
  list(states = states, z = z)
}
