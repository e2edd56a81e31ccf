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
# of it for the tails, and e^-18 for the sums over cells, which only scale
# a narrow component's cells to its mass (each share then within about
# 1e-7 of its own; the raster's last scaling keeps the whole mass), and
# whose outer cells cost as much as the inner ones.
encounter_reach_sds <- 12
cell_sum_sds <- 6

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
  list(vd = vd, kappa = kappa, sc = sc, mux = mux, muy = muy, radius = radius, ux = ux, uy = uy,
       scale = scale,
       x = cbind(comp$mean_x + kappa * (mux - ux[, 2]) - margin,
                 comp$mean_x + kappa * (mux - ux[, 1]) + margin),
       y = cbind(comp$mean_y + kappa * (muy - uy[, 2]) - margin,
                 comp$mean_y + kappa * (muy - uy[, 1]) + margin))
}

# Breaks over each interval [lo, hi] (vectors, one interval each): panels
# no wider than 2.5 `scale`, and no wider than 2 `width` within 8 `width` of
# each point of `sharp` (a matrix, a row per interval). The breaks of all
# intervals in one vector, with the interval each belongs to (`group`).
axis_breaks <- function(lo, hi, scale, sharp, width) {
  n <- pmax(2L, ceiling((hi - lo) / (2.5 * scale)) + 1L)
  group <- rep.int(seq_along(lo), n)
  # seq(lo, hi, length.out = n) of each: lo + i (hi - lo) / (n - 1), and hi
  i <- sequence(n) - 1L
  step <- (hi - lo) / (n - 1L)
  at <- lo[group] + i * step[group]
  last <- cumsum(n)
  at[last] <- hi
  at[last - n + 1L] <- lo
  extra_group <- list()
  extra_at <- list()
  for (j in seq_len(ncol(sharp))) {
    # the points s + width (2 k - 8), k in 0..8, strictly within the
    # interval (those at or beyond its ends would fall on them): the range
    # of k that may hold them, a k wider each side for rounding, then each
    s <- sharp[, j]
    first <- pmax(0, floor(((lo - s) / width + 8) / 2) - 1)
    count <- pmax(0, pmin(8, ceiling(((hi - s) / width + 8) / 2) + 1) - first + 1)
    g <- rep.int(seq_along(lo), count)
    b <- s[g] + width[g] * (2 * (first[g] + sequence(count) - 1) - 8)
    inside <- b > lo[g] & b < hi[g]
    extra_group[[j]] <- g[inside]
    extra_at[[j]] <- b[inside]
  }
  list(group = c(group, unlist(extra_group)), at = c(at, unlist(extra_at)))
}

# Nodes and weights of the Gauss-Legendre panels between the consecutive
# distinct values of `map(at)` within each group (breaks as axis_breaks()
# gives them; `map` nondecreasing), with the group of each node.
panel_rule <- function(breaks, rule, map = identity) {
  o <- order(breaks$group, breaks$at)
  group <- breaks$group[o]
  at <- map(breaks$at[o])
  keep <- c(TRUE, diff(group) != 0L | diff(at) != 0)
  group <- group[keep]
  at <- at[keep]
  first <- which(diff(group) == 0L)
  width <- at[first + 1L] - at[first]
  n <- length(rule$nodes)
  list(group = rep(group[first], each = n),
       nodes = rep(at[first], each = n) + rep(width, each = n) * rule$nodes,
       weights = rep(width, each = n) * rule$weights)
}

# The probability that a normal of mean `m` and standard deviation `sd` lies
# beyond [low, high].
beyond <- function(m, sd, low, high) {
  stats::pnorm(low, m, sd) + stats::pnorm(high, m, sd, lower.tail = FALSE)
}

# The mass of each component (weight 1) beyond the rectangle `edges`
# (x low, x high, y low, y high, in the components' coordinates). Components
# whose reach lies within it get 0 without any work.
#
# The outer integral runs over the separation along the axis whose edges
# the component reaches (x, or y when only y's), with u = r sin(t) so that
# the chord of the disc |u| <= r, of length 2 r cos(t), is smooth in t;
# across the chord the separation is normal, so its mass there is a
# difference of normal distribution functions. Only a component that
# reaches edges of both axes needs the inner integral along the chord:
# outside the rectangle means beyond the outer axis's edges, or within them
# and beyond the other's. All components' nodes (and all chords' nodes) are
# taken at once, each with the parameters of its component.
encounter_tails <- function(comp, distance, edges) {
  reach <- encounter_reach(comp, distance)
  out <- numeric(length(comp$mean_x))
  across_x <- reach$x[, 1] < edges[1] | reach$x[, 2] > edges[2]
  across_y <- reach$y[, 1] < edges[3] | reach$y[, 2] > edges[4]
  ks <- which((across_x | across_y) & distance > 0)
  if (!length(ks)) return(out)
  rule <- gauss_legendre(encounter_tail_nodes)
  r <- distance
  # per component, the outer axis first (y's when only y's edges are reached)
  swap <- !across_x[ks]
  both <- across_x[ks] & across_y[ks]
  pick <- function(x, y) ifelse(swap, y, x)
  m1 <- cbind(pick(comp$mean_x[ks], comp$mean_y[ks]), pick(comp$mean_y[ks], comp$mean_x[ks]))
  mu <- cbind(pick(reach$mux[ks], reach$muy[ks]), pick(reach$muy[ks], reach$mux[ks]))
  u_lo <- pick(reach$ux[ks, 1], reach$uy[ks, 1])
  u_hi <- pick(reach$ux[ks, 2], reach$uy[ks, 2])
  e <- cbind(pick(edges[1], edges[3]), pick(edges[2], edges[4]), pick(edges[3], edges[1]),
             pick(edges[4], edges[2]))
  sd_d <- sqrt(reach$vd[ks])
  scale <- reach$scale[ks]
  kappa <- reach$kappa[ks]
  sc <- reach$sc[ks]
  radius <- reach$radius[ks]
  # where the first animal's conditional mean crosses an edge, in u
  crossing <- function(axis, edge) mu[, axis] + (m1[, axis] - edge) / kappa
  width <- sc / kappa
  outer <- panel_rule(axis_breaks(u_lo, u_hi, scale,
                                  cbind(crossing(1, e[, 1]), crossing(1, e[, 2])), width),
                      rule, function(b) asin(pmin(1, pmax(-1, b / r))))
  g <- outer$group
  u <- r * sin(outer$nodes)
  chord <- r * cos(outer$nodes)
  weight <- outer$weights * chord * stats::dnorm(u, mu[g, 1], sd_d[g])
  out1 <- beyond(m1[g, 1] + kappa[g] * (mu[g, 1] - u), sc[g], e[g, 1], e[g, 2])
  across <- stats::pnorm(chord, mu[g, 2], sd_d[g]) - stats::pnorm(-chord, mu[g, 2], sd_d[g])
  tail <- out1 * across
  # within the outer axis's edges, beyond the other's: along each chord
  keep <- which(both[g] & out1 < 1 & weight > 0)
  if (length(keep)) {
    gk <- g[keep]
    lo <- pmax(-chord[keep], mu[gk, 2] - radius[gk])
    hi <- pmin(chord[keep], mu[gk, 2] + radius[gk])
    open <- which(hi > lo)
    inner <- numeric(length(keep))
    if (length(open)) {
      go <- gk[open]
      sharp <- cbind(crossing(2, e[, 3]), crossing(2, e[, 4]))[go, , drop = FALSE]
      along <- panel_rule(axis_breaks(lo[open], hi[open], scale[go], sharp, width[go]), rule)
      c2 <- go[along$group]
      v <- along$nodes
      terms <- along$weights * stats::dnorm(v, mu[c2, 2], sd_d[c2]) *
        beyond(m1[c2, 2] + kappa[c2] * (mu[c2, 2] - v), sc[c2], e[c2, 3], e[c2, 4])
      inner[open] <- group_sums(terms, along$group, length(open))
    }
    tail[keep] <- tail[keep] + (1 - out1[keep]) * inner
  }
  out[ks] <- group_sums(weight * tail, g, length(ks))
  out
}

# The sums of `x` by `group` (integers in 1..n, nondecreasing), 0 for a
# group without any. The terms come in panels of `panel` consecutive ones
# of the same group (panel_rule()), which are summed first.
group_sums <- function(x, group, n, panel = encounter_tail_nodes) {
  out <- numeric(n)
  if (!length(x)) return(out)
  x <- colSums(matrix(x, panel))
  group <- group[seq.int(1L, length(group), by = panel)]
  runs <- rle(group)
  start <- cumsum(runs$lengths) - runs$lengths
  for (j in seq_len(max(runs$lengths))) {
    has <- which(runs$lengths >= j)
    out[runs$values[has]] <- out[runs$values[has]] + x[start[has] + j]
  }
  out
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
  # the first and last centre within each reach and a cell (the centres
  # increase): all at once, then one native call per component
  first <- function(centres, lo) findInterval(lo, centres, left.open = TRUE) + 1L
  x0 <- first(frame$x, reach$x[which, 1] - h)
  x1 <- findInterval(reach$x[which, 2] + h, frame$x)
  y0 <- first(frame$y, reach$y[which, 1] - h)
  y1 <- findInterval(reach$y[which, 2] + h, frame$y)
  out <- numeric(length(which))
  for (j in base::which(x0 <= x1 & y0 <= y1)) {
    k <- which[j]
    out[j] <- sum(native_encounter_ud(distance, comp$mean_x[k], comp$mean_y[k], comp$var[k], 1,
                                      comp$other_x[k], comp$other_y[k], comp$other_sd[k],
                                      frame$x[x0[j]:x1[j]], frame$y[y0[j]:y1[j]])) * h^2
  }
  out
}
