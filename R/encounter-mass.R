# Where the mass of the encounter raster's components lies: the share of
# each component beyond the grid's outer edges, computed from normal tails,
# and the scaling that gives a component narrower than about a cell its own
# mass on the grid, which sampling densities at cell centres does not.
#
# A component pairs the first animal's bridge N(m1, v1) with the second's
# N(m2, v2) (per coordinate), and its raster value at a point x is
# T(x) = f1(x) P(|X2 - x| <= r). With the separation D = X2 - X1 ~
# N(m2 - m1, v1 + v2), T is the density of X1 on the event |D| <= r, and
# given D = u the first animal is normal with mean m1 + kappa (mu - u),
# kappa = v1 / (v1 + v2), and variance vc = v1 v2 / (v1 + v2). So
#
#     integral of T over a region A = integral over |u| <= r of
#                                     phi_D(u) P(N(mc(u), vc) in A) du,
#
# and for A the outside of the grid's rectangle the inner probability is a
# product of one-dimensional normal tails. The mean mc(u) moves along x with
# u_x alone and along y with u_y alone, so the integrand changes sharply
# only across lines u_x = const and u_y = const, where the bridge's mean
# crosses an edge; Gauss-Legendre panels are cut there.

# Gauss-Legendre rule of each panel.
encounter_tail_nodes <- 12L

# Components are taken to have no mass beyond this many standard
# deviations of their separation (beyond the separation nearest the mean
# that lies within the distance) and of their conditional position: e^-72
# of it for the tails, and for the sums over cells (which need it to about
# 1e-14) e^-40.
encounter_reach_sds <- 12
cell_sum_sds <- 9

# The box of each component's mass, in the coordinates of its means: the
# separations u that matter and the first animal's positions they give.
# Vectorised over components (lists of equal-length vectors as in
# encounter_raster()).
encounter_reach <- function(comp, distance, sds = encounter_reach_sds) {
  v2 <- comp$other_sd^2
  vd <- comp$var + v2
  kappa <- comp$var / vd
  sc <- sqrt(comp$var * v2 / vd)
  mux <- comp$other_x - comp$mean_x
  muy <- comp$other_y - comp$mean_y
  # the separations within `distance` nearest the mean, and those whose
  # density is within e^-72 of theirs
  nearest <- pmax(0, sqrt(mux^2 + muy^2) - distance)
  radius <- sqrt(nearest^2 + sds^2 * vd)
  ux <- cbind(pmax(-distance, mux - radius), pmin(distance, mux + radius))
  uy <- cbind(pmax(-distance, muy - radius), pmin(distance, muy + radius))
  margin <- sds * sc
  # the scale on which the separation's density changes over the disc: its
  # standard deviation, or less where the disc lies far out in its tail
  scale <- pmin(sqrt(vd), vd / nearest)
  list(vd = vd, kappa = kappa, sc = sc, mux = mux, muy = muy, radius = radius, ux = ux, uy = uy, scale = scale,
       x = cbind(comp$mean_x + kappa * (mux - ux[, 2]) - margin, comp$mean_x + kappa * (mux - ux[, 1]) + margin),
       y = cbind(comp$mean_y + kappa * (muy - uy[, 2]) - margin, comp$mean_y + kappa * (muy - uy[, 1]) + margin))
}

# Nodes and weights of Gauss-Legendre panels between consecutive `breaks`.
panel_rule <- function(breaks, rule = gauss_legendre(encounter_tail_nodes)) {
  breaks <- sort(unique(breaks))
  if (length(breaks) < 2L) return(list(nodes = numeric(), weights = numeric()))
  lo <- breaks[-length(breaks)]
  width <- diff(breaks)
  n <- length(rule$nodes)
  list(nodes = rep(lo, each = n) + rep(width, each = n) * rule$nodes,
       weights = rep(width, each = n) * rule$weights)
}

# Breaks over [lo, hi]: panels no wider than 2.5 `scale`, and no wider than 2
# `width` within 8 `width` of each point of `sharp`.
axis_breaks <- function(lo, hi, scale, sharp, width) {
  breaks <- seq(lo, hi, length.out = max(2L, ceiling((hi - lo) / (2.5 * scale)) + 1L))
  for (s in sharp) {
    if (s + 8 * width > lo && s - 8 * width < hi) {
      breaks <- c(breaks, pmin(hi, pmax(lo, s + width * seq(-8, 8, by = 2))))
    }
  }
  breaks
}

# The probability that a normal of mean `m` and standard deviation `sd` lies
# beyond [low, high].
beyond <- function(m, sd, low, high) {
  stats::pnorm(low, m, sd) + stats::pnorm(high, m, sd, lower.tail = FALSE)
}

# The mass of each component (weight 1) beyond the rectangle `edges`
# (x low, x high, y low, y high, in the components' coordinates). Components
# whose reach lies within it get 0 without any work.
encounter_tails <- function(comp, distance, edges) {
  reach <- encounter_reach(comp, distance)
  out <- numeric(length(comp$mean_x))
  across_x <- reach$x[, 1] < edges[1] | reach$x[, 2] > edges[2]
  across_y <- reach$y[, 1] < edges[3] | reach$y[, 2] > edges[4]
  for (k in which((across_x | across_y) & distance > 0)) {
    out[k] <- component_tail(comp, reach, k, distance, edges, across_x[k], across_y[k])
  }
  out
}

# One component's mass beyond the rectangle. The outer integral runs over
# the separation along the axis whose edges the component reaches (x, or y
# when only y's), with u = r sin(t) so that the chord of the disc |u| <= r,
# of length 2 r cos(t), is smooth in t; across the chord the separation is
# normal, so its mass there is a difference of normal distribution
# functions. Only a component that reaches edges of both axes needs the
# inner integral along the chord: outside the rectangle means beyond the
# outer axis's edges, or within them and beyond the other's.
component_tail <- function(comp, reach, k, distance, edges, across_x, across_y) {
  swap <- !across_x
  first <- if (swap) c("y", "x") else c("x", "y")
  m1 <- c(x = comp$mean_x[k], y = comp$mean_y[k])[first]
  mu <- c(x = reach$mux[k], y = reach$muy[k])[first]
  u_range <- rbind(x = reach$ux[k, ], y = reach$uy[k, ])[first, , drop = FALSE]
  e <- if (swap) edges[c(3, 4, 1, 2)] else edges
  sd_d <- sqrt(reach$vd[k])
  scale <- reach$scale[k]
  kappa <- reach$kappa[k]
  sc <- reach$sc[k]
  r <- distance
  # where the first animal's conditional mean crosses an edge, in u
  crossing <- function(axis, edge) mu[axis] + (m1[axis] - edge) / kappa
  width <- sc / kappa
  outer <- panel_rule(asin(pmin(1, pmax(-1, axis_breaks(u_range[1, 1], u_range[1, 2], scale,
                                                         crossing(1, e[1:2]), width) / r))))
  u <- r * sin(outer$nodes)
  chord <- r * cos(outer$nodes)
  weight <- outer$weights * chord * stats::dnorm(u, mu[1], sd_d)
  out1 <- beyond(m1[1] + kappa * (mu[1] - u), sc, e[1], e[2])
  across <- stats::pnorm(chord, mu[2], sd_d) - stats::pnorm(-chord, mu[2], sd_d)
  tail <- out1 * across
  if (across_x && across_y) {
    # within the outer axis's edges, beyond the other's: along each chord
    keep <- which(out1 < 1 & weight > 0)
    inner <- vapply(keep, function(i) {
      lo <- max(-chord[i], mu[2] - reach$radius[k])
      hi <- min(chord[i], mu[2] + reach$radius[k])
      if (!(hi > lo)) return(0)
      rule <- panel_rule(axis_breaks(lo, hi, scale, crossing(2, e[3:4]), width))
      v <- rule$nodes
      sum(rule$weights * stats::dnorm(v, mu[2], sd_d) * beyond(m1[2] + kappa * (mu[2] - v), sc, e[3], e[4]))
    }, numeric(1))
    tail[keep] <- tail[keep] + (1 - out1[keep]) * inner
  }
  sum(weight * tail)
}

# Components whose cells need their own scale: sampling a normal of variance
# vc at centres a cell h apart sums to its mass within a relative error of
# about 4 exp(-2 pi^2 vc / h^2) (Poisson's summation formula), below 1e-4
# from vc = 0.54 h^2 on (a bridge sd of 1.04 cells each), and below 1e-13
# from 1.6 h^2. The component is a mixture of such normals (given its
# separation), so the bound holds for it too. The narrower ones, whose
# shares could be off by up to some 30 %, are scaled; for the others the
# last scaling of the raster to its total leaves each share within 1e-4,
# at half the cost on bridges about a cell wide.
narrow_components <- function(comp, cell) {
  comp$var * comp$other_sd^2 / (comp$var + comp$other_sd^2) < 0.54 * cell^2
}

# The sum over the grid's cells of each component's raster values (weight 1)
# times the cell area, over the cells within its reach: what the raster puts
# on the grid for it. `frame` holds the cell centres of the components'
# coordinates.
encounter_cell_sums <- function(comp, distance, frame, which) {
  reach <- encounter_reach(comp, distance, cell_sum_sds)
  h <- frame$cell_size
  vapply(which, function(k) {
    ix <- which(frame$x >= reach$x[k, 1] - h & frame$x <= reach$x[k, 2] + h)
    iy <- which(frame$y >= reach$y[k, 1] - h & frame$y <= reach$y[k, 2] + h)
    if (!length(ix) || !length(iy)) return(0)
    sum(native_encounter_ud(distance, comp$mean_x[k], comp$mean_y[k], comp$var[k], 1,
                            comp$other_x[k], comp$other_y[k], comp$other_sd[k],
                            frame$x[ix], frame$y[iy])) * h^2
  }, numeric(1))
}
