# The maximum-likelihood diffusion of ranges of left-out fixes a, a + 2,
# ..., b, for the windowed estimate (diffusion-windowed.R): the prefix sums
# of each fix's log-likelihood on the shared log grid of candidates, the
# best candidate of each range refined by a parabola and Newton steps
# (range_maxima()), the ends of its profile interval (range_intervals()),
# and the layout of the ranges' fixes that sums them range by range.

# Newton steps on the exact log-likelihood after the parabola through the
# best candidate of the grid (diffusion-windowed.R) and its neighbours.
windowed_newton_steps <- 3L

# Prefix sums over every other fix of each fix's log-likelihood (the terms
# that bridge_loglik() sums) under each candidate: one matrix for the odd
# fixes 1, 3, 5, ... and one for the even fixes 2, 4, ..., candidates in
# columns, each with a leading row of zeros. Fix i is row (i + 1) %/% 2 of
# its matrix, so the sum over fixes a, a + 2, ..., b is row
# (b + 1) %/% 2 + 1 minus row (a + 1) %/% 2 of the matrix of a's parity. The
# first and last fixes have no record and add nothing. Built one candidate
# at a time, which needs no fixes-by-candidates temporaries.
alternate_prefix_sums <- function(records, grid) {
  n <- ncol(records)
  odd <- seq(1L, n, by = 2L)
  even <- seq(2L, n, by = 2L)
  prefix <- list(matrix(0, length(odd) + 1L, length(grid)),
                 matrix(0, length(even) + 1L, length(grid)))
  d <- records[1, ]
  f <- records[2, ]
  e <- records[3, ]
  for (column in seq_along(grid)) {
    term <- bridge_terms(d, f, e, grid[column])
    term[c(1L, n)] <- 0
    prefix[[1]][-1L, column] <- cumsum(term[odd])
    prefix[[2]][-1L, column] <- cumsum(term[even])
  }
  prefix
}

# The maximum-likelihood value and its log-likelihood for each range of
# left-out fixes a, a + 2, ..., b: the best grid candidate, then a parabola
# in log(diffusion) through it and its neighbours and Newton steps on the
# exact log-likelihood, all kept between the neighbours. A best candidate at
# the end of the grid is taken as it is.
range_maxima <- function(records, grid, prefix, a, b) {
  g <- length(grid)
  found <- by_grid_sums(prefix, a, b, g, 4L, function(sums, here) {
    k <- max.col(sums, ties.method = "first")
    at <- seq_along(k)
    inner <- k > 1L & k < g
    cbind(k, ifelse(inner, sums[cbind(at, pmax(k - 1L, 1L))], NA), sums[cbind(at, k)],
          ifelse(inner, sums[cbind(at, pmin(k + 1L, g))], NA))
  })
  best <- as.integer(found[, 1L])
  around <- found[, 2:4, drop = FALSE]
  step <- log(grid[2] / grid[1])
  theta <- log(grid[best])
  inner <- best > 1L & best < g
  curvature <- around[inner, 1L] - 2 * around[inner, 2L] + around[inner, 3L]
  shift <- ifelse(curvature < 0, 0.5 * (around[inner, 1L] - around[inner, 3L]) / curvature, 0)
  low <- theta - step
  high <- theta + step
  theta[inner] <- theta[inner] + step * pmin(pmax(shift, -1), 1)

  fixes <- range_fixes(a[inner], b[inner])
  d <- records[1, fixes$fix]
  f <- records[2, fixes$fix]
  e <- records[3, fixes$fix]
  refined <- theta[inner]
  for (iteration in seq_len(windowed_newton_steps)) {
    c <- exp(refined)[fixes$range]
    v <- f * c + e
    # First and second derivatives of each term in log(diffusion).
    slope <- bridge_slopes(d, f, e, c)
    bend <- slope + (c * f)^2 * (1 / v^2 - d / v^3)
    gradient <- fixes$sum(slope)
    hessian <- fixes$sum(bend)
    move <- ifelse(hessian < 0, -gradient / hessian, 0)
    refined <- pmin(pmax(refined + move, low[inner]), high[inner])
  }
  refined_loglik <- fixes$sum(bridge_terms(d, f, e, exp(refined)[fixes$range]))
  loglik <- around[, 2L]
  better <- refined_loglik >= loglik[inner]
  theta[inner] <- ifelse(better, refined, log(grid[best[inner]]))
  loglik[inner] <- ifelse(better, refined_loglik, loglik[inner])
  list(value = exp(theta), loglik = loglik, grid_index = best)
}

# The 95 % profile interval of the maximum-likelihood value of each range of
# left-out fixes a, a + 2, ..., b, given its maximum `best` (value, loglik,
# grid_index of range_maxima()): the ends of profile_ends(). The prefix sums
# bracket each end between neighbouring grid candidates (or the maximum and
# its neighbour), the nearest to the maximum whose log-likelihood lies below
# the cut; an end beyond the grid is found from the maximum by whole decades.
range_intervals <- function(records, grid, prefix, a, b, best, level = 0.95) {
  g <- length(grid)
  n_ranges <- length(a)
  cut <- best$loglik - stats::qchisq(level, 1) / 2
  k <- best$grid_index
  # The candidates that bracket each end, and the log-likelihoods there.
  found <- by_grid_sums(prefix, a, b, g, 6L, function(sums, here) {
    index <- col(sums)
    out <- sums < cut[here]
    # The largest candidate index below the maximum that is out, and the
    # smallest above it; 0 where there is none.
    low <- (out & index < k[here]) * index
    high <- (out & index > k[here]) * (g + 1L - index)
    at <- seq_along(here)
    below <- low[cbind(at, max.col(low, ties.method = "first"))]
    above <- high[cbind(at, max.col(high, ties.method = "first"))]
    above <- ifelse(above > 0L, g + 1L - above, 0L)
    columns <- cbind(below, below + 1L, above - 1L, above)
    cells <- cbind(rep(at, 4L), pmin(pmax(as.vector(columns), 1L), g))
    cbind(below, above, matrix(sums[cells], ncol = 4L))
  })
  below <- as.integer(found[, 1L])
  above <- as.integer(found[, 2L])
  at_grid <- found[, 3:6, drop = FALSE]
  colnames(at_grid) <- c("below", "below_in", "above_in", "above")
  centre <- log(best$value)
  theta <- log(grid)
  lower <- upper <- numeric(n_ranges)
  bracketed <- below > 0L & above > 0L
  bridges_of <- function(which) {
    fixes <- range_fixes(a[which], b[which])
    list(d = records[1, fixes$fix], f = records[2, fixes$fix], e = records[3, fixes$fix],
         range = fixes$range, sum = fixes$sum)
  }
  if (any(bracketed)) {
    i <- which(bracketed)
    # Next to the maximum, the bracket reaches from the maximum itself.
    peak_excess <- stats::qchisq(level, 1) / 2
    next_below <- below[i] == k[i] - 1L
    next_above <- above[i] == k[i] + 1L
    excess <- at_grid[i, , drop = FALSE] - cut[i]
    lower_at <- list(inside = ifelse(next_below, centre[i], theta[pmin(below[i] + 1L, g)]),
                     outside = theta[below[i]],
                     inside_excess = ifelse(next_below, peak_excess, excess[, "below_in"]),
                     outside_excess = excess[, "below"])
    upper_at <- list(inside = ifelse(next_above, centre[i], theta[pmax(above[i] - 1L, 1L)]),
                     outside = theta[above[i]],
                     inside_excess = ifelse(next_above, peak_excess, excess[, "above_in"]),
                     outside_excess = excess[, "above"])
    ends <- profile_ends(bridges_of(i), centre[i], best$loglik[i], level, lower_at, upper_at)
    lower[i] <- ends$lower
    upper[i] <- ends$upper
  }
  if (!all(bracketed)) {
    i <- which(!bracketed)
    ends <- profile_ends(bridges_of(i), centre[i], best$loglik[i], level)
    lower[i] <- ends$lower
    upper[i] <- ends$upper
  }
  # A maximum at the bottom of the grid is taken as it is, so that the
  # profile's own maximum may lie below it: its interval still holds it.
  list(lower = pmin(lower, best$value), upper = pmax(upper, best$value))
}

# Each range's sums on the grid (ranges in rows, candidates in columns)
# handed to `summarise`, which returns `width` numbers per range, gathered
# into one matrix. In chunks of ranges that keep the sums small (about
# 1 MB), which spares the time of allocating and faulting in large blocks.
by_grid_sums <- function(prefix, a, b, g, width, summarise) {
  out <- matrix(NA_real_, length(a), width)
  chunk <- max(16L, ceiling(1e5 / g))
  for (start in 1:2) {
    of_start <- which(a %% 2L == start %% 2L)
    table <- prefix[[start]]
    for (from in seq(1L, by = chunk, length.out = ceiling(length(of_start) / chunk))) {
      here <- of_start[from:min(length(of_start), from + chunk - 1L)]
      sums <- table[(b[here] + 1L) %/% 2L + 1L, , drop = FALSE] -
        table[(a[here] + 1L) %/% 2L, , drop = FALSE]
      out[here, ] <- summarise(sums, here)
    }
  }
  out
}

# The fixes of ranges a, a + 2, ..., b laid out range after range, with the
# range each belongs to and a function that sums a per-fix quantity per
# range (column sums over ranges of one length: the same additions, in the
# same order, as a sum over each range).
range_fixes <- function(a, b) {
  size <- (b - a) %/% 2L + 1L
  groups <- split(seq_along(a), size)
  order <- unlist(groups, use.names = FALSE)
  lengths <- size[order]
  fix <- rep(a[order], lengths) + 2L * (sequence(lengths) - 1L)
  range <- rep(order, lengths)
  sizes <- as.integer(names(groups))
  ends <- cumsum(vapply(groups, length, integer(1)) * sizes)
  starts <- c(0L, ends[-length(ends)])
  list(fix = fix, range = range, sum = function(x) {
    out <- numeric(length(a))
    for (i in seq_along(groups)) {
      block <- x[(starts[i] + 1L):ends[i]]
      out[groups[[i]]] <- colSums(matrix(block, nrow = sizes[i]))
    }
    out
  })
}
