# Isopleths of a utilisation distribution: the volume surface (each cell's
# cumulative share when cells are taken from the most probable), its contour
# lines, and those lines as sf polygons with holes.

# Contour lines of the volume surface. contourLines() needs two rows of
# centres; a grid one cell high gets a row of volume 1 (beyond every level)
# on either side, so that its lines close around the cells that hold the level.
volume_lines <- function(ud, levels) {
  xs <- ud$x
  ys <- ud$y
  volume <- ud_volume(ud)
  if (length(ys) < 2L) {
    cell <- ud$grid$cell_size
    ys <- c(ys - cell, ys, ys + cell)
    volume <- cbind(1, volume, 1)
  }
  grDevices::contourLines(xs, ys, volume, levels = levels)
}

# Each cell's cumulative share of the distribution, cells taken from the most
# to the least probable. The share is of the whole distribution, the part
# beyond the grid included.
ud_volume <- function(ud) {
  z <- ud$z
  order_desc <- order(z, decreasing = TRUE)
  volume <- z
  volume[order_desc] <- cumsum(z[order_desc]) / (sum(z) + ud$outside)
  volume
}

# The isopleth region of each level as a count of cells: cells taken in
# decreasing order of probability while their cumulative share stays within
# the level, and of the cell that crosses it the share of its probability
# the level still needs. The count is continuous and increasing in the level,
# above 0 for any level above 0, and a whole number where the level falls on
# a cell boundary. Cells of no probability never enter: a level that the
# grid's cells reach only in full (the share on the grid) counts the cells
# that hold probability.
isopleth_cells <- function(ud, levels) {
  vapply(region_cuts(ud, levels), function(cut) cut$whole + cut$part, numeric(1))
}

# The region of `level` per cell: 1 for the cells wholly in it, the share of
# the crossing cell, 0 elsewhere (a matrix like `ud$z`).
isopleth_weights <- function(ud, level) {
  cut <- region_cuts(ud, level)[[1]]
  w <- ud$z
  w[] <- 0
  w[cut$order[seq_len(cut$whole)]] <- 1
  if (cut$part > 0) w[cut$order[cut$whole + 1L]] <- cut$part
  w
}

# Where each level cuts the cells in decreasing order of probability: the
# order, the number of whole cells and the share of the next one.
region_cuts <- function(ud, levels) {
  z <- ud$z
  order_desc <- order(z, decreasing = TRUE)
  total <- sum(z) + ud$outside
  if (!(total > 0)) return(lapply(levels, function(l) list(order = order_desc, whole = 0L, part = 0)))
  share <- z[order_desc] / total
  positive <- sum(share > 0)
  cum <- cumsum(share[seq_len(positive)])
  lapply(levels, function(level) {
    whole <- findInterval(level, cum)
    part <- if (whole < positive) (level - if (whole) cum[whole] else 0) / share[whole + 1L] else 0
    list(order = order_desc, whole = whole, part = min(1, max(0, part)))
  })
}

# The isopleths of `levels` as an sf data frame, one MULTIPOLYGON per level,
# holes included, with the area each encloses; levels marked `empty` (no
# complete isopleth on the grid) get an empty polygon and area NA. The volume
# surface is padded with a ring of cells of volume 1 so that every isopleth
# line is closed, also where the region reaches the edge of the grid.
isopleth_polygons <- function(ud, levels, empty = rep(FALSE, length(levels))) {
  need_package("sf", "ud_contour(as = \"sf\")")
  cell <- ud$grid$cell_size
  xs <- c(ud$x[1] - cell, ud$x, ud$x[length(ud$x)] + cell)
  ys <- c(ud$y[1] - cell, ud$y, ud$y[length(ud$y)] + cell)
  volume <- matrix(1, length(xs), length(ys))
  volume[-c(1, length(xs)), -c(1, length(ys))] <- ud_volume(ud)
  drawn <- levels[!empty]
  # A level given twice would otherwise get every ring twice, each inside its
  # copy, and lose its area to the holes.
  lines <- if (length(drawn)) grDevices::contourLines(xs, ys, volume, levels = unique(drawn)) else list()
  line_levels <- vapply(lines, `[[`, numeric(1), "level")
  geometry <- lapply(seq_along(levels), function(k) {
    if (empty[k]) sf::st_multipolygon() else rings_to_multipolygon(lines[line_levels == levels[k]])
  })
  out <- sf::st_sf(level = levels, geometry = sf::st_sfc(geometry, crs = crs_of(ud) %||% sf::NA_crs_))
  out$area <- as.numeric(sf::st_area(out))
  out$area[empty] <- NA_real_
  out[, c("level", "area", "geometry")]
}

# Closed contour lines of one level as a MULTIPOLYGON. Lines of one level do
# not cross, so a ring is a hole when an odd number of the others enclose it,
# and then belongs to the smallest ring around it.
rings_to_multipolygon <- function(lines) {
  rings <- lapply(lines, function(l) {
    ring <- cbind(l$x, l$y)
    if (any(ring[1, ] != ring[nrow(ring), ])) ring <- rbind(ring, ring[1, ])
    ring
  })
  rings <- rings[vapply(rings, nrow, integer(1)) >= 4L]
  if (!length(rings)) return(sf::st_multipolygon())
  n <- length(rings)
  # inside[k, i]: ring i lies inside ring k
  inside <- matrix(vapply(rings, function(r) {
    vapply(rings, function(outer) point_in_ring(r[1, ], outer), logical(1))
  }, logical(n)), n, n)
  diag(inside) <- FALSE
  depth <- colSums(inside)
  area <- vapply(rings, ring_area, numeric(1))
  shells <- which(depth %% 2 == 0)
  polygons <- lapply(shells, function(s) {
    holes <- which(depth == depth[s] + 1 & inside[s, ])
    holes <- holes[vapply(holes, function(h) {
      around <- which(inside[, h] & depth == depth[s])
      around[which.min(area[around])] == s
    }, logical(1))]
    rings[c(s, holes)]
  })
  sf::st_multipolygon(polygons)
}

# Whether a point lies inside a closed ring (even-odd rule).
point_in_ring <- function(point, ring) {
  x1 <- ring[-nrow(ring), 1]
  y1 <- ring[-nrow(ring), 2]
  x2 <- ring[-1, 1]
  y2 <- ring[-1, 2]
  crosses <- (y1 > point[2]) != (y2 > point[2])
  at_x <- x1 + (point[2] - y1) * (x2 - x1) / (y2 - y1)
  sum(crosses & point[1] < at_x) %% 2 == 1
}

ring_area <- function(ring) {
  n <- nrow(ring)
  abs(sum(ring[-n, 1] * ring[-1, 2] - ring[-1, 1] * ring[-n, 2])) / 2
}
