# The widths of the bridge states, which of them are point masses, and the
# probability beyond the grid from the normal tails.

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
  # (the widths are not kept beside the running sums: the median's is
  # taken again from its variance, the same double)
  rm(sd)
  collect()
  cum <- cumsum(states[4, o])
  collect()
  k <- o[match(TRUE, cum >= cum[length(cum)] / 2)]
  if (is.na(k)) return(NA_real_)
  var <- states[[3, k]]
  var[var <= point_mass_variance(grid)] <- 0
  sqrt(var)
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
    shares[[s]][first] <- shares[[s]][first] *
      stats::pnorm(low[1], p[first], sd, lower.tail = FALSE)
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
    # (a few pieces' garbage costs less memory than a collection costs
    # time)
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
