# The engine of the utilisation distributions, which bb_ud() and the
# distributions of periods share: the times of the bridge states (a uniform
# step or Gauss-Legendre nodes per interval), their states, and the raster of
# given states on a grid in stripes of grid rows, with the point masses
# binned and the probability beyond the grid from the normal tails.

# The state times of a time rule, and for the Gauss rule their weights (NULL
# keeps the bridge's own: half the spacing of the neighbouring times).
state_rule <- function(fix_times, time_step, time_rule,
                       runs = cbind(first = 1L, last = length(fix_times))) {
  if (time_rule == "uniform") return(list(times = state_times(fix_times, time_step, runs), weights = NULL))
  gauss_times(fix_times - fix_times[1], time_step, bridged_intervals(runs, length(fix_times)))
}

# Which intervals between fixes carry a bridge: those within a run of fixes.
bridged_intervals <- function(runs, n) {
  bridged <- logical(max(0L, n - 1L))
  for (r in seq_len(nrow(runs))) bridged[runs[r, "first"]:(runs[r, "last"] - 1L)] <- TRUE
  bridged
}

# The states of a rule's times (seconds after the first fix), with the
# rule's weights where it has them, and the variance of point masses given
# the tiny width of point_mass_variance() for the tails beyond the grid.
rule_states <- function(track, rule, diffusion_fn, grid, bar = NULL) {
  states <- bridge_states(track, rule$times, diffusion_fn, origin = track$time[1], bar = bar)
  if (!is.null(rule$weights)) states[4, ] <- rule$weights
  # in pieces, so that the variances are not copied whole
  floor <- point_mass_variance(grid)
  m <- ncol(states)
  for (lo in seq.int(1L, m, by = ud_piece_size)[m > 0L]) {
    cols <- lo:min(m, lo + ud_piece_size - 1L)
    states[3, cols] <- pmax(states[3, cols], floor)
    rm(cols)
    if (m > ud_piece_size) invisible(gc(full = FALSE))
  }
  give("states")
}

# Gauss-Legendre nodes within each bridged interval between fixes: an
# interval of length d gets ceiling(d / time_step) nodes, in panels of at most
# `gauss_panel_nodes` (a long gap is cut into equal panels, each with its own
# rule), weighted by the Gauss weights times the panel's length. The rule of
# n nodes integrates polynomials of degree 2n - 1 in time exactly, where the
# uniform rule's midpoint sums are exact only to degree 1; the states vary
# smoothly within an interval, so far fewer nodes give the same accuracy.
gauss_panel_nodes <- 32L

gauss_times <- function(fix_times, time_step, bridged = rep(TRUE, length(fix_times) - 1L),
                        chunk = 65536L) {
  d <- diff(fix_times)
  # intervals across gaps get no node
  nodes <- ifelse(bridged, pmax(1, ceiling(d / time_step)), 0)
  check_state_count(sum(nodes), time_step, sum(d[bridged]))
  panel_nodes <- function(nodes) {
    panels <- ceiling(nodes / gauss_panel_nodes)
    list(panels = panels, per_panel = as.integer(ceiling(nodes / pmax(panels, 1))))
  }
  # interval i's nodes go to positions base[i] + 1 ... base[i] + count[i],
  # panel by panel
  count <- with(panel_nodes(nodes), panels * per_panel)
  base <- cumsum(count) - count
  times <- numeric(sum(count))
  weights <- numeric(sum(count))
  rm(count)
  rules <- list()
  # a chunk of intervals at a time, so that the vectors per panel and per
  # node stay small
  for (lo in seq.int(1L, length(d), by = chunk)[length(d) > 0L]) {
    own <- lo:min(length(d), lo + chunk - 1L)
    p <- panel_nodes(nodes[own])
    interval <- rep(own, p$panels)
    panel <- sequence(p$panels) - 1
    local <- interval - (lo - 1L)
    width <- d[interval] / p$panels[local]
    start <- fix_times[interval] + panel * width
    k <- p$per_panel[local]
    # panel p of an interval starts after its earlier panels' nodes
    offset <- base[interval] + panel * k
    for (n in unique(k)) {
      at <- which(k == n)
      if (length(rules) < n || is.null(rules[[n]])) rules[[n]] <- gauss_legendre(n)
      rule <- rules[[n]]
      into <- rep(offset[at], each = n) + seq_len(n)
      times[into] <- rep(start[at], each = n) + rep(width[at], each = n) * rule$nodes
      weights[into] <- rep(width[at], each = n) * rule$weights
      rm(at, rule, into)
    }
    # the chunk's vectors are garbage now (see bridge_states())
    rm(own, p, interval, panel, local, width, start, k, offset)
    if (length(d) > chunk) invisible(gc(full = FALSE))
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

# The variances of the states as the bridges have them: the point masses
# (given a tiny width for the raster) at 0.
bridge_variances <- function(states, grid) {
  var <- states[3, ]
  var[var <= point_mass_variance(grid)] <- 0
  var
}

# The median standard deviation of the states by their weights, as
# weighted_median(sqrt(bridge_variances(states, grid)), states[4, ]) gives
# it, with no copy of the weights beyond their sorted order.
median_state_sd <- function(states, grid) {
  # for many states, the young generation collected after each step, so
  # that the garbage of one is gone before the next
  collect <- function() if (ncol(states) > ud_piece_size) invisible(gc(full = FALSE))
  sd <- sqrt(bridge_variances(states, grid))
  collect()
  o <- order(sd)
  collect()
  cum <- cumsum(states[4, o])
  collect()
  sd[o[which(cum >= cum[length(cum)] / 2)[1]]]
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
point_mass_raster <- function(states, grid, total_weight, window = full_window(length(grid$x), length(grid$y))) {
  h <- (grid$x[2] - grid$x[1]) / 2
  sd <- sqrt(point_mass_variance(grid))
  fx <- axis_shares(states[1, ], grid$x, h, sd)
  fy <- axis_shares(states[2, ], grid$y, h, sd)
  # cells of the window, which holds every cell a point mass reaches
  size <- window_dim(window)
  nx <- size[1]
  z <- matrix(0, nx, size[2])
  for (a in fx) for (b in fy) {
    mass <- states[4, ] * a$share * b$share / total_weight
    hit <- mass > 0
    if (!any(hit)) next
    sums <- rowsum(mass[hit], (b$cell[hit] - window[["y0"]]) * nx + (a$cell[hit] - window[["x0"]] + 1L))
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
# cancellation when little lies outside. The edges are those the states' cells
# were drawn with: the grid's own for point masses, those of its local frame
# (grid_frame()) for the states of the native raster.
mass_outside <- function(states, grid, piece = 65536L) {
  frame <- grid_frame(grid)
  origin <- attr(frame, "origin")
  h <- (grid$x[2] - grid$x[1]) / 2
  local_h <- (frame$x[2] - frame$x[1]) / 2
  floor <- point_mass_variance(grid)
  # the outer edges of each axis: the grid's own (point masses), those of
  # its frame (the others), and the frame's origin on the axis
  edges <- function(centres, local_centres, shift) {
    n <- length(centres)
    list(point = c(centres[1] - h, centres[n] + h),
         local = c(local_centres[1] - local_h, local_centres[n] + local_h), shift = shift)
  }
  axes <- list(edges(grid$x, frame$x, origin[["x"]]), edges(grid$y, frame$y, origin[["y"]]))
  # each state's weighted probability outside, a piece of states at a time
  # (the tails take several vectors per state), then one sum
  m <- ncol(states)
  terms <- numeric(m)
  for (lo in seq.int(1L, m, by = piece)[m > 0L]) {
    cols <- lo:min(m, lo + piece - 1L)
    s <- states[, cols, drop = FALSE]
    point <- s[3, ] <= floor
    sd <- sqrt(s[3, ])
    out <- lapply(1:2, function(row) {
      e <- axes[[row]]
      mean <- s[row, ] - e$shift
      if (any(point)) mean[point] <- s[row, point]
      tail_beyond(mean, sd, point, e$point, e$local)
    })
    terms[cols] <- s[4, ] * (out[[1]] + out[[2]] - out[[1]] * out[[2]])
    # the piece's vectors are garbage now; for many states a collection of
    # the young generation frees them before the next piece piles up more
    # (a few pieces' garbage costs less memory than a collection costs time)
    rm(s, point, sd, out)
    if (m > ud_piece_size) invisible(gc(full = FALSE))
  }
  sum(terms) / sum(states[4, ])
}

# The normal probability below the low edge plus that above the high edge
# of each state (mean, sd), the edges `point` for point masses and `local`
# for the others: pnorm(low, mean, sd) + pnorm(high, mean, sd, lower.tail =
# FALSE). R's pnorm() gives a tail of exactly 0 beyond 37.5193 standard
# deviations, so the tails of states farther than 38 from an edge are 0
# without being computed; the others are those very calls.
tail_beyond <- function(mean, sd, point, point_edges, local_edges) {
  edge <- function(k, at) {
    e <- rep(local_edges[k], length(at))
    on <- point[at]
    if (any(on)) e[on] <- point_edges[k]
    e
  }
  z_low <- (local_edges[1] - mean) / sd
  z_high <- (local_edges[2] - mean) / sd
  if (any(point)) {
    z_low[point] <- (point_edges[1] - mean[point]) / sd[point]
    z_high[point] <- (point_edges[2] - mean[point]) / sd[point]
  }
  low <- numeric(length(mean))
  high <- low
  # (NaN stays: its comparison is NA)
  near <- which(is.na(z_low) | z_low >= -38)
  low[near] <- stats::pnorm(edge(1L, near), mean[near], sd[near])
  near <- which(is.na(z_high) | z_high <= 38)
  high[near] <- stats::pnorm(edge(2L, near), mean[near], sd[near], lower.tail = FALSE)
  low + high
}

# The window of `grid` (see ud-window.R) beyond which the raster of `states`
# is exactly +0: the cells each state can reach (state_rows() on both axes
# for the native raster, the cell that holds a point mass and its
# neighbours), the whole grid when a state is not finite (the native raster
# may then write NaN anywhere). At least two columns wide, as the native
# raster takes its cell size from the first two x centres. Read a piece of
# states at a time, so that the states are not copied whole.
raster_window <- function(states, grid, piece = 65536L) {
  nx <- length(grid$x)
  ny <- length(grid$y)
  whole <- full_window(nx, ny)
  frame <- grid_frame(grid)
  origin <- attr(frame, "origin")
  h <- (grid$x[2] - grid$x[1]) / 2
  local_h <- (frame$x[2] - frame$x[1]) / 2
  floor <- point_mass_variance(grid)
  lo_x <- nx + 1L
  hi_x <- 0L
  lo_y <- ny + 1L
  hi_y <- 0L
  m <- ncol(states)
  for (lo in seq.int(1L, m, by = piece)[m > 0L]) {
    s <- states[, lo:min(m, lo + piece - 1L), drop = FALSE]
    if (!all(is.finite(s))) return(whole)
    point <- s[3, ] <= floor
    # a point mass in the cell that holds it (or, on an edge, its
    # neighbour), on the grid's own centres; the others as state_rows()
    # bounds them, in the local frame
    radius <- 9 * sqrt(2 * s[3, ]) + 2 * local_h
    mx <- s[1, ] - origin[["x"]]
    my <- s[2, ] - origin[["y"]]
    if (any(point)) {
      radius[point] <- 2 * h
      mx[point] <- s[1, point]
      my[point] <- s[2, point]
    }
    ends <- reach_ends(mx, my, radius, point, grid, frame)
    if (is.null(ends)) {
      fx <- axis_reach(mx, radius, point, grid$x, frame$x)
      fy <- axis_reach(my, radius, point, grid$y, frame$y)
      ok <- fx$first <= fx$last & fy$first <= fy$last
      ends <- if (any(ok)) c(min(fx$first[ok]), max(fx$last[ok]), min(fy$first[ok]), max(fy$last[ok]))
      rm(fx, fy, ok)
    }
    if (length(ends)) {
      lo_x <- min(lo_x, ends[1])
      hi_x <- max(hi_x, ends[2])
      lo_y <- min(lo_y, ends[3])
      hi_y <- max(hi_y, ends[4])
    }
    # for many states the piece's vectors are freed before the next piece
    # piles up more (see bridge_states())
    rm(s, point, radius, mx, my, ends)
    if (m > ud_piece_size) invisible(gc(full = FALSE))
  }
  # a raster that no state reaches holds +0 in every cell: any two columns do
  if (hi_x < lo_x) return(c(x0 = 1L, x1 = 2L, y0 = 1L, y1 = 1L))
  if (hi_x == lo_x) if (hi_x < nx) hi_x <- hi_x + 1L else lo_x <- lo_x - 1L
  c(x0 = as.integer(lo_x), x1 = as.integer(hi_x), y0 = as.integer(lo_y), y1 = as.integer(hi_y))
}

# The first and last centre that any of the states reaches, as axis_reach()
# finds them state by state (`numeric()` when none reaches a cell), from the
# extremes of their reaches: the first centre at or after the lowest start
# among the states that reach one, the last at or before the highest end.
# A reach of at least two spacings of the centres (and every reach is: two
# cells on either side) holds a centre wherever it overlaps the centres'
# span, so that the states that reach one are those. NULL where a reach is
# narrower (a grid of uneven centres), for axis_reach().
reach_ends <- function(mx, my, radius, point, grid, frame) {
  ends <- numeric()
  for (group in list(list(on = !point, x = frame$x, y = frame$y), list(on = point, x = grid$x, y = grid$y))) {
    if (!any(group$on)) next
    on <- if (all(group$on)) TRUE else group$on
    r <- radius[on]
    cx <- group$x
    cy <- group$y
    spacing <- max(diff(cx), if (length(cy) > 1L) diff(cy))
    if (!(2 * min(r) >= spacing)) return(NULL)
    ax <- mx[on] - r
    bx <- mx[on] + r
    ay <- my[on] - r
    by <- my[on] + r
    nx <- length(cx)
    ny <- length(cy)
    ok <- ax <= cx[nx] & bx >= cx[1] & ay <= cy[ny] & by >= cy[1]
    if (!any(ok)) next
    if (!all(ok)) {
      ax <- ax[ok]
      bx <- bx[ok]
      ay <- ay[ok]
      by <- by[ok]
    }
    found <- c(findInterval(min(ax), cx, left.open = TRUE) + 1L, findInterval(max(bx), cx),
               findInterval(min(ay), cy, left.open = TRUE) + 1L, findInterval(max(by), cy))
    ends <- if (length(ends)) c(min(ends[1], found[1]), max(ends[2], found[2]), min(ends[3], found[3]),
                                max(ends[4], found[4])) else found
  }
  ends
}

# The first and last centre within `radius` of each mean, on the grid's
# own centres for point masses and on the local frame's for the others;
# first > last where none is.
axis_reach <- function(mean, radius, point, centres, local_centres) {
  first <- findInterval(mean - radius, local_centres, left.open = TRUE) + 1L
  last <- findInterval(mean + radius, local_centres)
  if (any(point)) {
    first[point] <- findInterval(mean[point] - radius[point], centres, left.open = TRUE) + 1L
    last[point] <- findInterval(mean[point] + radius[point], centres)
  }
  list(first = first, last = last)
}

# The window that raster_window() will give, estimated before the states
# for the cost guard: the bridges' means lie within the bounding box of the
# fixes, and none is wider than about `widest` (see bridge_profile()).
estimated_window <- function(track, widest, grid) {
  radius <- 9 * sqrt(2) * widest + grid$cell_size
  axis <- function(v, centres) {
    n <- length(centres)
    first <- max(1L, findInterval(min(v) - radius, centres, left.open = TRUE) + 1L)
    last <- min(n, findInterval(max(v) + radius, centres))
    if (last < first) c(1L, min(n, 2L)) else c(first, max(last, min(n, first + 1L)))
  }
  x <- axis(track$x, grid$x)
  y <- axis(track$y, grid$y)
  c(x0 = x[1], x1 = x[2], y0 = y[1], y1 = y[2])
}

# The cells of a window as a grid of their own, for the cost estimates.
window_grid <- function(grid, window) {
  new_bb_grid(grid$x[window[["x0"]]:window[["x1"]]], grid$y[window[["y0"]]:window[["y1"]]],
              grid$cell_size)
}

# The local frame of grid_frame() restricted to a window: the same centres,
# so that the raster of the window holds the doubles of the whole grid's.
window_frame <- function(frame, window) {
  if (same_window(window, full_window(length(frame$x), length(frame$y)))) return(frame)
  out <- new_bb_grid(frame$x[window[["x0"]]:window[["x1"]]], frame$y[window[["y0"]]:window[["y1"]]],
                     frame$cell_size)
  attr(out, "origin") <- attr(frame, "origin")
  out
}

# The raster of `states` on `grid` as probability per cell (x rows by y
# columns) over `window` (see raster_window(); by default the whole grid),
# `total_weight` being that of all states when these are a part of them.
# States no wider than point_mass_variance() are point masses, binned into
# their cells; the others go to the native raster in the grid's local frame,
# restricted to the window's centres, in stripes of the window's rows (see
# stripes.R), each stripe over all the states that reach it, so that every
# cell holds exactly the doubles of one native call over the whole frame.
ud_raster_stripes <- function(states, grid, total_weight = sum(states[4, ]),
                              stripes = NULL, workers = NULL,
                              window = full_window(length(grid$x), length(grid$y))) {
  # states handed over with take(): this frame holds the only reference
  states <- taken(states)
  force(total_weight)
  point <- states[3, ] <= point_mass_variance(grid)
  any_point <- any(point)
  size <- window_dim(window)
  nx <- size[1]
  ny <- size[2]
  # the point masses' raster, where there are any (the others add to it)
  z <- if (any_point) point_mass_raster(states[, point, drop = FALSE], grid, total_weight, window)
  if (all(point)) return(z %||% matrix(0, nx, ny))
  if (is.null(workers) && stripe_workers() <= 1L) workers <- 1L
  if (identical(workers, 1L)) stripes <- stripes %||% stripe_count(as.double(nx) * ny, ny, 1L)
  if (identical(workers, 1L) && stripes == 1L) {
    # One native call in this process: the states it takes as its four
    # vectors, and nothing else of them kept (the native call copies them).
    frame <- window_frame(grid_frame(grid), window)
    m <- length(point)
    keep <- if (any_point) !point else TRUE
    # For many states, full collections: before the rows are taken out of
    # the matrix, so that they are all there is besides it, and after, when
    # the matrix is garbage, and old, so that it is freed before the native
    # call copies the rows (for few states they would cost more time than
    # the memory is worth).
    if (m > ud_piece_size) invisible(gc())
    if (m <= ud_block_states) {
      rows <- frame_rows(states, keep, frame)
      rm(states, keep)
      if (m > ud_piece_size) invisible(gc())
      part <- ud_raster_xy(rows[[1]], rows[[2]], rows[[3]], rows[[4]], frame$x, frame$y) / (4 * total_weight)
      rm(rows)
    } else {
      # the blocks' rasters added in block order (see ud_block_states)
      part <- NULL
      for (lo in seq.int(1L, m, by = ud_block_states)) {
        cols <- lo:min(m, lo + ud_block_states - 1L)
        own <- if (any_point) !point[cols] else TRUE
        if (!any(own)) next
        rows <- frame_rows(states[, cols, drop = FALSE], own, frame)
        one <- ud_raster_xy(rows[[1]], rows[[2]], rows[[3]], rows[[4]], frame$x, frame$y) / (4 * total_weight)
        rm(rows)
        part <- if (is.null(part)) one else part + one
        rm(one)
      }
      rm(states)
    }
    return(if (any_point) z + part else part)
  }
  raster <- ud_raster_parts(states, grid, total_weight, point, window)
  rm(states, point)
  workers <- workers %||% workers_for(raster$seconds)
  stripes <- stripes %||% stripe_count(as.double(nx) * ny, ny, workers)
  blocked <- workers > 1L && ud_blocks_apart(raster)
  jobs <- if (blocked) ud_block_jobs(raster, workers)
          else if (workers > 1L) ud_stripe_jobs(raster, stripes, balanced = TRUE)
          else local({
            rows <- ud_stripe_rows(raster, stripes, FALSE)
            lazy_jobs(length(rows), function(i) ud_stripe_job(raster, rows[[i]]))
          })
  if (workers > 1L) rm(raster)
  # without point masses the cells of z are all +0, to which a sum adds nothing
  if (!any_point) z <- matrix(0, nx, ny)
  if (blocked) {
    # each stripe's blocks added in block order once all are back
    parts <- list()
    run_stripes(jobs, ud_stripe, function(part) parts[[length(parts) + 1L]] <<- part,
                "Utilisation distribution", workers)
    first <- vapply(parts, function(part) part$rows[1], integer(1))
    place <- vapply(parts, `[[`, integer(1), "order")
    for (r in unique(first)) {
      own <- parts[which(first == r)[order(place[first == r])]]
      spread <- own[[1]]$z
      for (part in own[-1]) spread <- spread + part$z
      z[, own[[1]]$rows] <- if (any_point) z[, own[[1]]$rows] + spread else spread
    }
    return(z)
  }
  run_stripes(jobs, ud_stripe, function(part) {
    z[, part$rows] <<- if (any_point) z[, part$rows] + part$z else part$z
  }, "Utilisation distribution", workers)
  z
}

# Whether the parallel jobs of a raster of several blocks of states are its
# blocks (each block's states paying their erfs once) rather than stripes of
# rows over all blocks: when the rasters of all its blocks over the window,
# which are held until each stripe's blocks are added in order, take at
# most `ud_block_cells` cells.
ud_blocks_apart <- function(raster) {
  !is.null(raster$block) &&
    as.double(raster$block[length(raster$block)] - raster$block[1] + 1) * raster$nx * raster$ny <= ud_block_cells
}

# Cells (8 bytes each) of the blocks' rasters held at once: 256 MB.
ud_block_cells <- 2^25

# The jobs of a raster's blocks over `workers`: each block on the rows of
# each of as many stripes as the workers need beyond the blocks, with its
# block's place (`order`).
ud_block_jobs <- function(raster, workers) {
  ends <- cumsum(rle(raster$block)$lengths)
  starts <- c(1L, ends[-length(ends)] + 1L)
  rows <- ud_stripe_rows(raster, ceiling(workers / length(ends)), TRUE)
  reach <- raster$reach
  jobs <- list()
  for (r in rows) {
    for (k in seq_along(ends)) {
      keep <- starts[k]:ends[k]
      keep <- keep[reach$all[keep] | (reach$first[keep] <= r[length(r)] & reach$last[keep] >= r[1])]
      if (!length(keep)) next
      jobs[[length(jobs) + 1L]] <- list(states = raster$states[, keep, drop = FALSE], x = raster$frame$x,
                                        y = raster$frame$y[r], rows = r, order = k, scale = raster$scale,
                                        work = ud_stripe_work(raster, r, keep))
    }
  }
  jobs[order(-vapply(jobs, `[[`, numeric(1), "work"))]
}

# The mean x, mean y, variance and weight of the states `keep`, the means in
# the local frame as states_in_frame() gives them.
frame_rows <- function(states, keep, frame) {
  origin <- attr(frame, "origin")
  if (isTRUE(keep) || all(keep)) {
    # each row filled a piece of columns at a time (a row taken whole would
    # also take an index of its columns), for many states with the young
    # generation collected after each piece
    # (four variables, not a list: a list's element is copied when changed)
    m <- ncol(states)
    x <- numeric(m)
    y <- numeric(m)
    var <- numeric(m)
    weight <- numeric(m)
    piece <- 65536L
    for (lo in seq.int(1L, m, by = piece)[m > 0L]) {
      cols <- lo:min(m, lo + piece - 1L)
      x[cols] <- states[1, cols] - origin[["x"]]
      y[cols] <- states[2, cols] - origin[["y"]]
      var[cols] <- states[3, cols]
      weight[cols] <- states[4, cols]
      rm(cols)
      if (m > ud_piece_size) invisible(gc(full = FALSE))
    }
    return(list(x, y, var, weight))
  }
  list(states[1, keep] - origin[["x"]], states[2, keep] - origin[["y"]], states[3, keep], states[4, keep])
}

# The states of a raster that are not point masses (`point`), made ready
# for stripes of `window`: in the grid's local frame (NULL when there are
# none) with the window's rows they reach, each row's work and an estimate
# of the seconds of the whole raster in one process.
ud_raster_parts <- function(states, grid, total_weight, point = states[3, ] <= point_mass_variance(grid),
                            window = full_window(length(grid$x), length(grid$y)), block = NULL) {
  block <- block %||% state_blocks(ncol(states))
  if (any(point)) {
    states <- states[, !point, drop = FALSE]
    block <- block[!point]
  }
  if (!ncol(states)) return(list(states = NULL, seconds = 0))
  # the native raster works in the grid's local frame (grid_frame()), where
  # the cells share their edges exactly at any offset of the coordinates
  frame <- window_frame(grid_frame(grid), window)
  states <- states_in_frame(states, frame)
  nx <- length(frame$x)
  ny <- length(frame$y)
  reach <- state_rows(states, frame)
  row_work <- stripe_row_work(reach, nx, ny)
  list(states = states, block = if (max(block) > min(block)) block, frame = frame, nx = nx, ny = ny,
       reach = reach, row_work = row_work, spread_work = stripe_row_work(reach, nx, ny, spread = TRUE),
       scale = 4 * total_weight,
       seconds = ud_stripe_seconds(sum(row_work), sum(reach$columns), ncol(states)))
}

# The native raster's work (seconds) per state that reaches a stripe: an
# erf per column and row of its window there (the most of the work, so that
# a state pays its erfs along x again in every stripe it reaches), a cell
# update per cell of it and a start per component; R's per state of an
# animal whose pool piece computes its states (its bridge and window), and
# the fields of the distribution, which the piece of the first block
# computes (the mass beyond the grid, the bridges' median width); and the
# copy of each cell of the result. Measured on the eight wolves of
# bench/workers.R (the states: 0.07 s, the fields: 0.09 s for the largest
# wolf's 259,164 states).
ud_raster_rates <- c(erf = 2e-8, cell = 4e-11, component = 1e-6, state = 3e-7, fields = 3.5e-7,
                     cell_copy = 2e-8)

# The seconds of a stripe in one process: the work of its rows
# (stripe_row_work()), the erfs along the columns of each state that reaches
# it and its start.
ud_stripe_seconds <- function(row_seconds, columns, components) {
  row_seconds + ud_raster_rates[["erf"]] * columns + ud_raster_rates[["component"]] * components
}

# The stripe jobs of ud_raster_parts(): `stripes` runs of rows, each with the
# states that reach it and its estimated seconds (`work`). Balanced stripes
# (for workers) are of equal work, the others of equal cells, which bounds
# the memory a stripe takes in one process.
ud_stripe_jobs <- function(raster, stripes, balanced) {
  lapply(ud_stripe_rows(raster, stripes, balanced), function(r) ud_stripe_job(raster, r))
}

ud_stripe_job <- function(raster, r) {
  keep <- ud_stripe_states(raster, r)
  states <- if (length(keep) == ncol(raster$states)) raster$states else raster$states[, keep, drop = FALSE]
  list(states = states, block = raster$block[keep], x = raster$frame$x, y = raster$frame$y[r], rows = r,
       scale = raster$scale, work = ud_stripe_work(raster, r, keep))
}

ud_stripe_rows <- function(raster, stripes, balanced) {
  if (balanced) stripe_rows(raster$ny, stripes, raster$spread_work)
  else stripe_rows(raster$ny, stripes)
}

# The states that reach rows `r`, and the stripe's estimated seconds.
ud_stripe_states <- function(raster, r) {
  reach <- raster$reach
  which(reach$all | (reach$first <= r[length(r)] & reach$last >= r[1]))
}
ud_stripe_work <- function(raster, r, keep = ud_stripe_states(raster, r)) {
  ud_stripe_seconds(sum(raster$row_work[r]), sum(raster$reach$columns[keep]), length(keep))
}

# One stripe's probabilities (x rows by the stripe's y columns), with its rows.
ud_stripe <- function(job) {
  s <- job$states
  block <- job$block
  if (is.null(block) || block[1] == block[length(block)]) {
    return(list(rows = job$rows, order = job$order,
                z = ud_raster_xy(s[1, ], s[2, ], s[3, ], s[4, ], job$x, job$y) / job$scale))
  }
  z <- NULL
  # (the blocks of the states come in order)
  ends <- cumsum(rle(block)$lengths)
  for (k in seq_along(ends)) {
    own <- (if (k == 1L) 1L else ends[k - 1L] + 1L):ends[k]
    one <- ud_raster_xy(s[1, own], s[2, own], s[3, own], s[4, own], job$x, job$y) / job$scale
    z <- if (is.null(z)) one else z + one
  }
  list(rows = job$rows, z = z)
}

# States of a raster are summed in blocks of `ud_block_states` consecutive
# states (by their place among all the states of the raster, point masses
# included): each block's raster is one native call, and the blocks' rasters
# are added in block order, the same blocks for any plan and number of
# workers. A pool of animals gives an animal's blocks to different workers,
# each block's states paying their erfs once, rather than cutting it into
# runs of rows whose states pay their erfs along x again in every run they
# reach. A raster of one block is one native call over all its states; of
# several, its cells differ from that call's by the rounding of the sums
# (the README gives the measured difference). Blocks of 2^16 states keep the
# additions of their rasters far below the native work on any grid of a
# single stripe (bench/workers.R).
ud_block_states <- 65536L

# The block of each of `count` states in order (1, 2, ...).
state_blocks <- function(count, size = ud_block_states) {
  (seq_len(count) - 1L) %/% size + 1L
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

# An estimate of each row's work in seconds (ud_raster_rates): for every
# state that reaches it, the erf of the row and the cell updates of the
# state's columns. With `spread`, each state's erfs along its columns and
# its start too, shared among the rows it reaches (a stripe pays them whole
# for every state that reaches it), for stripes of about equal work. A
# sample of states (sample_reach()) has the `weight` of each, the states it
# stands for.
stripe_row_work <- function(reach, nx, ny, spread = FALSE) {
  rate <- ud_raster_rates
  all <- reach$all %||% FALSE
  ok <- !all & reach$first <= reach$last & reach$first <= ny & reach$last >= 1L
  change <- numeric(ny + 1L)
  first <- pmax(1L, reach$first[ok])
  last <- pmin(ny, reach$last[ok])
  cols <- reach$columns[ok]
  per_row <- rate[["erf"]] + rate[["cell"]] * cols
  if (spread) per_row <- per_row + (rate[["erf"]] * cols + rate[["component"]]) / (last - first + 1)
  if (!is.null(reach$weight)) per_row <- per_row * reach$weight[ok]
  add <- rowsum(per_row, first, reorder = FALSE)
  change[as.integer(rownames(add))] <- add[, 1]
  sub <- rowsum(per_row, last + 1L, reorder = FALSE)
  at <- as.integer(rownames(sub))
  change[at] <- change[at] - sub[, 1]
  cumsum(change)[seq_len(ny)] + sum(all) * (rate[["erf"]] + rate[["cell"]] * nx)
}
