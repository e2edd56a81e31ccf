# The times of the bridge states of a distribution, which bb_ud() and the
# distributions of periods share: a uniform step, or Gauss-Legendre nodes
# per interval between fixes.

# The state times of a time rule, and for the Gauss rule their weights (NULL
# keeps the bridge's own: half the spacing of the neighbouring times).
# `cap`: the most Gauss nodes of each bridged interval (gauss_node_cap()).
state_rule <- function(fix_times, time_step, time_rule,
                       runs = cbind(first = 1L, last = length(fix_times)), cap = NULL) {
  if (time_rule == "uniform") {
    return(list(times = state_times(fix_times, time_step, runs), weights = NULL))
  }
  bridged <- bridged_intervals(runs, length(fix_times))
  gauss_times(fix_times - fix_times[1], time_step, bridged, cap = cap)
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
# interval of length d gets ceiling(d / time_step) nodes (at most its `cap`),
# in panels of at most `gauss_panel_nodes` (a long gap is cut into equal panels, each with its own
# rule), weighted by the Gauss weights times the panel's length. The rule of
# n nodes integrates polynomials of degree 2n - 1 in time exactly, where the
# uniform rule's midpoint sums are exact only to degree 1; the states vary
# smoothly within an interval, so far fewer nodes give the same accuracy.
gauss_panel_nodes <- 32L

gauss_times <- function(fix_times, time_step, bridged = rep(TRUE, length(fix_times) - 1L),
                        chunk = 65536L, cap = NULL) {
  # (the nodes grow with the interval: their extremes are those of the
  # shortest and the longest interval's; a cap no lower than them changes
  # no interval's nodes)
  if (length(fix_times) > 1L && length(time_step) == 1L && all(bridged)) {
    extremes <- interval_extremes(fix_times)
    same <- pmax(1, ceiling(extremes[c("shortest", "longest")] / time_step))
    if (same[[1]] == same[[2]] && same[[1]] <= gauss_panel_nodes &&
          (is.null(cap) || min(cap) >= same[[1]])) {
      n <- length(fix_times)
      check_state_count(same[[1]] * (n - 1), time_step, fix_times[n] - fix_times[1])
      return(even_gauss_times(fix_times, as.integer(same[[1]]), chunk))
    }
  }
  d <- diff(fix_times)
  # intervals across gaps get no node
  nodes <- pmax(1, ceiling(d / time_step))
  if (!all(bridged)) nodes[!bridged] <- 0
  if (!is.null(cap)) nodes[bridged] <- pmin(nodes[bridged], cap)
  check_state_count(sum(nodes), time_step, sum(d[bridged]))
  panel_nodes <- function(nodes) {
    panels <- ceiling(nodes / gauss_panel_nodes)
    list(panels = panels, per_panel = as.integer(ceiling(nodes / pmax(panels, 1))))
  }
  # interval i's nodes go to positions base[i] + 1 ... base[i] + count[i],
  # panel by panel
  count <- panel_nodes(nodes)
  count <- count$panels * count$per_panel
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

# gauss_times() where every interval has `n` nodes in one panel: interval
# i's at fix_times[i] + d_i * node, weighted by d_i * weight (d_i its
# length), a chunk of intervals at a time.
even_gauss_times <- function(fix_times, n, chunk) {
  rule <- gauss_legendre(n)
  intervals <- length(fix_times) - 1L
  times <- numeric(n * intervals)
  weights <- numeric(n * intervals)
  at <- 0
  for (lo in seq.int(1L, intervals, by = chunk)) {
    own <- lo:min(intervals, lo + chunk - 1L)
    into <- at + seq_len(n * length(own))
    width <- rep(fix_times[own + 1L] - fix_times[own], each = n)
    times[into] <- rep(fix_times[own], each = n) + width * rule$nodes
    weights[into] <- width * rule$weights
    at <- at + n * length(own)
    # the chunk's vectors are garbage now (see bridge_states())
    rm(own, into, width)
    if (intervals > chunk) invisible(gc(full = FALSE))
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
