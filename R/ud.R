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
#' @param grid A [bb_grid()]. By default square cells of about 1/200 of the
#'   larger side of the fixes' bounding box (two significant digits), with a
#'   buffer of a tenth of that side.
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
#'   nested plans such as `future::plan(list(tweak("cluster", workers =
#'   nodes), tweak("multisession", workers = 8)))` give the animals to the
#'   machines and the stripes to each machine's cores. Those packages are not
#'   needed otherwise.
#'
#'   Long runs show a progress bar with the time left in interactive sessions
#'   (package cli; set `options(lormet.progress = FALSE)` to turn it off),
#'   moving with the pieces of states and the stripes.
#' @return A `bb_ud` (see [new_bb_ud()]) with the fields `x`, `y` (cell
#'   centres), `z` (probability per cell, `length(x)` rows by `length(y)`
#'   columns), `outside`, `grid`, `track`, `diffusion`, `time_step` and
#'   `time_rule`. A
#'   warning says when more than 1 % of the probability lies outside the grid.
#'   For a list of tracks, a `bb_ud_list`: a list of `bb_ud`, named by
#'   animal, which [ud_area()], [ud_contour()] and [as_spatraster()] take as a
#'   whole.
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
bb_ud <- function(track, diffusion = bb_diffusion(track), grid = NULL, time_step = NULL,
                  time_rule = c("gauss", "uniform")) {
  if (is_track_list(track)) {
    return(new_bb_ud_list(for_each_animal(
      track, bb_ud, list(diffusion = if (!missing(diffusion)) diffusion, grid = grid,
                         time_step = time_step, time_rule = time_rule),
      per_animal = c("diffusion", "grid", "time_step"), what = "Utilisation distributions",
      stripes = TRUE)))
  }
  check_track(track)
  diffusion_fn <- checked_diffusion(diffusion)
  warn_if_integrate_masked(list(diffusion_fn))
  grid <- if (is.null(grid)) default_grid(track) else check_grid(grid)
  shared_crs(list(track = track, grid = grid))
  check_raster_cells(grid)
  time_step <- if (is.null(time_step)) default_time_step(track, grid$cell_size)
               else check_number(time_step, "time_step", min = 0, min_open = TRUE)
  time_rule <- match.arg(time_rule)
  rule <- state_rule(track$time, time_step, time_rule)
  bar <- progress_bar("Utilisation distribution", ceiling(length(rule$times) / ud_piece_size))
  states <- ud_states(track, rule$times, diffusion_fn, bar = bar)
  if (!is.null(rule$weights)) states[4, ] <- rule$weights
  rm(rule)
  outside <- mass_outside(states, grid)
  z <- ud_raster_stripes(states, grid)
  rm(states)
  if (outside > 0.01) {
    warn_lormet(sprintf("%.3g %% of the probability lies outside the grid; widen its buffer",
                        100 * outside), "lormet_warning_outside_grid", outside = outside)
  }
  new_bb_ud(grid, z, outside, track = track, diffusion = diffusion, time_step = time_step,
            time_rule = time_rule)
}

# The state times of a time rule, and for the Gauss rule their weights (NULL
# keeps the bridge's own: half the spacing of the neighbouring times).
state_rule <- function(fix_times, time_step, time_rule) {
  if (time_rule == "uniform") return(list(times = state_times(fix_times, time_step), weights = NULL))
  gauss_times(fix_times, time_step)
}

# Gauss-Legendre nodes within each interval between fixes: an interval of
# length d gets ceiling(d / time_step) nodes, in panels of at most
# `gauss_panel_nodes` (a long gap is cut into equal panels, each with its own
# rule), weighted by the Gauss weights times the panel's length. The rule of
# n nodes integrates polynomials of degree 2n - 1 in time exactly, where the
# uniform rule's midpoint sums are exact only to degree 1; the states vary
# smoothly within an interval, so far fewer nodes give the same accuracy.
gauss_panel_nodes <- 32L

gauss_times <- function(fix_times, time_step) {
  d <- diff(fix_times)
  nodes <- pmax(1, ceiling(d / time_step))
  if (sum(nodes) + 1 > .Machine$integer.max) {
    stop_arg("time_step", "is too small: the track would need ", format(sum(nodes)), " bridge states")
  }
  panels <- ceiling(nodes / gauss_panel_nodes)
  per_panel <- as.integer(ceiling(nodes / panels))
  interval <- rep(seq_along(d), panels)
  panel <- sequence(panels) - 1
  width <- d[interval] / panels[interval]
  start <- fix_times[interval] + panel * width
  k <- per_panel[interval]
  # panel p's nodes go to positions offset[p] + 1 ... offset[p] + k[p]
  offset <- cumsum(k) - k
  times <- numeric(sum(k))
  weights <- numeric(sum(k))
  for (n in unique(k)) {
    at <- which(k == n)
    rule <- gauss_legendre(n)
    into <- rep(offset[at], each = n) + seq_len(n)
    times[into] <- rep(start[at], each = n) + rep(width[at], each = n) * rule$nodes
    weights[into] <- rep(width[at], each = n) * rule$weights
  }
  list(times = times, weights = weights)
}

# Nodes in (0, 1) and weights (summing to 1) of the n-point Gauss-Legendre
# rule: the eigenvalues of the Jacobi matrix of the Legendre polynomials
# (Golub and Welsch, 1969) as starting points, two Newton steps on P_n by
# its three-term recurrence, and the weights 2 / ((1 - x^2) P_n'(x)^2), so
# that both are accurate to a few ulps.
gauss_legendre <- function(n) {
  if (n == 1L) return(list(nodes = 0.5, weights = 1))
  k <- seq_len(n - 1L)
  b <- k / sqrt(4 * k^2 - 1)
  jacobi <- matrix(0, n, n)
  jacobi[cbind(k, k + 1L)] <- b
  jacobi[cbind(k + 1L, k)] <- b
  x <- sort(eigen(jacobi, symmetric = TRUE, only.values = TRUE)$values)
  legendre <- function(x) {
    p0 <- rep(1, length(x))
    p1 <- x
    for (j in seq_len(n - 1L)) {
      p2 <- ((2 * j + 1) * x * p1 - j * p0) / (j + 1)
      p0 <- p1
      p1 <- p2
    }
    list(p = p1, dp = n * (x * p1 - p0) / (x^2 - 1))
  }
  for (step in 1:2) {
    pd <- legendre(x)
    x <- x - pd$p / pd$dp
  }
  # symmetric about the middle
  x <- (x - rev(x)) / 2
  w <- 2 / ((1 - x^2) * legendre(x)$dp^2)
  list(nodes = (1 + x) / 2, weights = w / 2)
}

# Times of the bridge states: every `time_step` from the first fix, and the
# last fix, so that the weights cover the whole track.
state_times <- function(fix_times, time_step) {
  first <- fix_times[1]
  last <- fix_times[length(fix_times)]
  count <- floor((last - first) / time_step) + 1
  if (count + 1 > .Machine$integer.max) {
    stop_arg("time_step", "is too small: the track would need ", format(count), " bridge states")
  }
  times <- first + (seq_len(count) - 1) * time_step
  if (times[count] < last) c(times, last) else times
}

default_time_step <- function(track, cell_size) {
  dt <- diff(track$time)
  step <- stats::median(dt) / 10
  speed <- stats::median(sqrt(diff(track$x)^2 + diff(track$y)^2) / dt)
  if (speed > 0) step <- min(step, cell_size / speed)
  step
}

default_grid <- function(track) {
  extent <- max(diff(range(track$x)), diff(range(track$y)))
  if (!(extent > 0)) extent <- max(1, 10 * max(track$error))
  bb_grid(track, cell_size = signif(extent / 200, 2), buffer = extent / 10)
}

# A state of variance 0 is a point mass. For the tails beyond the grid it
# gets a variance far below the cell size, so that a mass on the grid's outer
# edge is half outside rather than giving 0/0 there.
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

# The weighted probability of the states beyond the grid's outer cell edges,
# from the normal tails directly: 1 - sum(z) would lose all accuracy to
# cancellation when little lies outside.
mass_outside <- function(states, grid) {
  h <- (grid$x[2] - grid$x[1]) / 2
  sd <- sqrt(pmax(states[3, ], point_mass_variance(grid)))
  tails <- function(mean, centres) {
    stats::pnorm(centres[1] - h, mean, sd) +
      stats::pnorm(centres[length(centres)] + h, mean, sd, lower.tail = FALSE)
  }
  out_x <- tails(states[1, ], grid$x)
  out_y <- tails(states[2, ], grid$y)
  sum(states[4, ] * (out_x + out_y - out_x * out_y)) / sum(states[4, ])
}

# ---- the engine: states of given times, raster of given states -------------

# States per call of the native bridge: a piece of times and the fixes it
# spans take a fraction of a second, so that a bar can follow a long track.
ud_piece_size <- 262144L

# The bridge states (4 x m: mean x, mean y, variance, time weight) of the
# increasing `times`, exactly those of one native call over all of them. The
# native bridge walks the fixes from its first column, so each piece gets only
# the fixes from the start of the segment of its first time to the end of the
# segment of its last: the walk over the whole track happens once. Each
# piece's times are asked for with their neighbours, which fix the time
# weights at the piece's ends.
ud_states <- function(track, times, diffusion_fn, piece_size = ud_piece_size, bar = NULL) {
  m <- length(times)
  if (m <= piece_size) return(bridge_states(track, times, diffusion_fn))
  fixes <- track_fix_matrix(track)
  fix_times <- fixes[4, ]
  states <- matrix(0, 4L, m)
  lo <- seq(1L, m, by = piece_size)
  hi <- pmin(m, lo + piece_size - 1L)
  from <- pmax(1L, lo - 1L)
  to <- pmin(m, hi + 1L)
  first_fix <- segment_ends(fix_times, times[from]) - 1L
  last_fix <- segment_ends(fix_times, times[to])
  for (p in seq_along(lo)) {
    piece <- with_integration_errors(
      native_bridge_states(fixes[, first_fix[p]:last_fix[p], drop = FALSE], diffusion_fn,
                           times[from[p]:to[p]]))
    states[, lo[p]:hi[p]] <- piece[, (lo[p] - from[p] + 1L):(hi[p] - from[p] + 1L)]
    progress_tick(bar)
  }
  states
}

# The fix that ends the walk's segment for each time t: the walk's cursor
# stops at the first fix at or after t (at least the second fix, at most the
# last), and its segment starts one fix before. A piece of times from t1 to
# t2 walks the fixes from segment_ends(t1) - 1 to segment_ends(t2) as the
# walk over all fixes does.
segment_ends <- function(fix_times, t) {
  n <- length(fix_times)
  pmin(n, pmax(2L, findInterval(t, fix_times, left.open = TRUE) + 1L))
}

# The raster of `states` on `grid` as probability per cell (x rows by y
# columns), `total_weight` being that of all states when these are a part of
# them. States of variance 0 are point masses, binned into their cells; the
# others go to the native raster in stripes of grid rows (see stripes.R),
# each stripe over all the states that reach it, so that every cell holds
# exactly the doubles of one native call over the whole grid.
ud_raster_stripes <- function(states, grid, total_weight = sum(states[4, ]),
                              stripes = NULL, workers = NULL) {
  point <- states[3, ] == 0
  z <- point_mass_raster(states[, point, drop = FALSE], grid, total_weight)
  any_point <- any(point)
  if (any_point) states <- states[, !point, drop = FALSE]
  if (!ncol(states)) return(z)
  # the same narrow width as the tails beyond the grid (mass_outside())
  narrow <- which(states[3, ] < point_mass_variance(grid))
  if (length(narrow)) states[3, narrow] <- point_mass_variance(grid)
  nx <- length(grid$x)
  ny <- length(grid$y)
  reach <- state_rows(states, grid)
  row_work <- stripe_row_work(reach, nx, ny)
  # about 0.4 ns per cell of the estimate and 1 us per state in one process
  workers <- workers %||% workers_for(4e-10 * sum(row_work) + 1e-6 * ncol(states))
  stripes <- stripes %||% stripe_count(as.double(nx) * ny, ny, workers)
  # on workers, stripes of equal work; in one process, of equal cells, which
  # bounds the memory a stripe takes
  rows <- if (workers > 1L) stripe_rows(ny, stripes, row_work + nx / 8) else stripe_rows(ny, stripes)
  jobs <- lapply(rows, function(r) {
    keep <- which(reach$all | (reach$first <= r[length(r)] & reach$last >= r[1]))
    list(states = states[, keep, drop = FALSE], x = grid$x, y = grid$y[r], rows = r,
         scale = 4 * total_weight)
  })
  rm(states, reach)
  # without point masses the cells of z are all +0, to which a sum adds nothing
  run_stripes(jobs, "ud_stripe", function(part) {
    z[, part$rows] <<- if (any_point) z[, part$rows] + part$z else part$z
  }, "Utilisation distribution", workers)
  z
}

# One stripe's probabilities (x rows by the stripe's y columns), with its rows.
ud_stripe <- function(job) {
  s <- job$states
  raster <- native_ud_raster(s[1, ], s[2, ], s[3, ], s[4, ], job$x, job$y)
  list(rows = job$rows, z = raster_matrix(raster / job$scale, length(job$x), length(job$y)))
}

# The grid rows each state can reach, and the columns it spans. The native
# raster takes a component's erf differences across a cell as exactly 0 where
# both edges lie beyond 8 of its standard deviations sqrt(2 v) on one side
# (erf is exactly +-1 there): such cells receive +0, which changes no cell.
# Rows beyond 9 of them and half a cell more are thus untouched, with room for
# the rounding of the edges, and a state is left out of a stripe it cannot
# reach. A state with a value that is not finite may write NaN anywhere (the
# native raster then visits every cell) and goes to every stripe (`all`).
state_rows <- function(states, grid) {
  h <- (grid$x[2] - grid$x[1]) / 2
  radius <- 9 * sqrt(2 * states[3, ]) + 2 * h
  finite <- is.finite(states[1, ]) & is.finite(states[2, ]) & is.finite(radius) & is.finite(states[4, ])
  radius[!finite] <- 0
  list(first = findInterval(states[2, ] - radius, grid$y, left.open = TRUE) + 1L,
       last = findInterval(states[2, ] + radius, grid$y),
       columns = pmin(length(grid$x), 1 + radius / h),
       all = !finite)
}

# An estimate of each row's work: the columns of every state that reaches it.
stripe_row_work <- function(reach, nx, ny) {
  ok <- !reach$all & reach$first <= reach$last & reach$first <= ny & reach$last >= 1L
  change <- numeric(ny + 1L)
  first <- pmax(1L, reach$first[ok])
  last <- pmin(ny, reach$last[ok])
  cols <- reach$columns[ok]
  add <- rowsum(cols, first, reorder = FALSE)
  change[as.integer(rownames(add))] <- add[, 1]
  sub <- rowsum(cols, last + 1L, reorder = FALSE)
  at <- as.integer(rownames(sub))
  change[at] <- change[at] - sub[, 1]
  cumsum(change)[seq_len(ny)] + sum(reach$all) * nx
}
