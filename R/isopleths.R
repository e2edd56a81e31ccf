# Isopleths of a utilisation distribution: the volume surface (each cell's
# cumulative share when cells are taken from the most probable), its contour
# lines, and those lines as sf polygons with holes.

# Contour lines of the volume surface. contourLines() needs two rows of
# centres; a grid one cell high gets a row of volume 1 (beyond every level)
# on either side, so that its lines close around the cells that hold the level.
volume_lines <- function(ud, levels) {
  box <- contour_box(ud, levels)
  xs <- ud$x[box[["x0"]]:box[["x1"]]]
  ys <- ud$y[box[["y0"]]:box[["y1"]]]
  volume <- ud_volume(ud, box)
  if (length(ys) < 2L) {
    cell <- ud$grid$cell_size
    ys <- c(ys - cell, ys, ys + cell)
    volume <- cbind(1, volume, 1)
  }
  grDevices::contourLines(xs, ys, volume, levels = levels)
}

# The part of the grid contour lines need: the window and a ring of the
# cells beyond it. Every cell beyond the window has the same volume, the
# share on the grid, at or above every level drawn (levels above it have no
# isopleth), so a square of four such centres holds no line: the lines run
# through squares that touch the window. The ring keeps those squares and
# the surface's least and largest values (contourLines() moves values within
# a thousandth of their range off a level), so the lines are those of the
# whole grid.
# A level above that share (by rounding, as a level computed as the share
# by another sum may be) has its lines around the cells beyond the window
# too: the box is then the whole grid.
contour_box <- function(ud, levels) {
  nx <- length(ud$x)
  ny <- length(ud$y)
  z <- ud_cells(ud)
  on_grid <- sum(z) / (sum(z) + ud$outside)
  # only a level within rounding of the share on the grid may be above it:
  # the cells are sorted for no other
  near <- isTRUE(on_grid > 0 && any(levels > on_grid * (1 - 1e-6)))
  beyond <- near && any(levels > volume_beyond(z, ud$outside))
  if (beyond) full_window(nx, ny) else window_widened(ud_window(ud), 1L, nx, ny)
}

# The volume of the cells beyond the window: the cumulative share of all the
# window's cells, summed as ud_volume() sums them.
volume_beyond <- function(z, outside) {
  cum <- cumsum(z[order(z, decreasing = TRUE)])
  cum[length(cum)] / (sum(z) + outside)
}

# Each cell's cumulative share of the distribution, cells taken from the most
# to the least probable, over `box` (by default the whole grid). The share is
# of the whole distribution, the part beyond the grid included. Cells beyond
# the window come after every cell of it (the order is stable, and they hold
# +0), each with the share of all the cells on the grid.
ud_volume <- function(ud, box = full_window(length(ud$x), length(ud$y))) {
  z <- ud_cells(ud)
  order_desc <- order(z, decreasing = TRUE)
  cum <- cumsum(z[order_desc])
  total <- sum(z) + ud$outside
  volume <- z
  volume[order_desc] <- cum / total
  own <- ud_window(ud)
  if (same_window(own, box)) return(volume)
  out <- matrix(cum[length(cum)] / total, box[["x1"]] - box[["x0"]] + 1L, box[["y1"]] - box[["y0"]] + 1L)
  meet <- window_intersection(own, box)
  if (!is.null(meet)) {
    out[meet[["x0"]]:meet[["x1"]] - box[["x0"]] + 1L, meet[["y0"]]:meet[["y1"]] - box[["y0"]] + 1L] <-
      volume[meet[["x0"]]:meet[["x1"]] - own[["x0"]] + 1L, meet[["y0"]]:meet[["y1"]] - own[["y0"]] + 1L]
  }
  out
}

# The isopleth region of each level as a count of cells: cells taken in
# decreasing order of probability while their cumulative share stays within
# the level, and of the cell that crosses it the share of its probability
# the level still needs. The count is continuous and increasing in the level,
# above 0 for any level above 0, and a whole number where the level falls on
# a cell boundary. Cells of no probability never enter: a level that the
# grid's cells reach only in full (the share on the grid) counts the cells
# that hold probability. Only the window's cells can hold any.
isopleth_cells <- function(ud, levels) {
  vapply(region_cuts(ud, levels), function(cut) cut$whole + cut$part, numeric(1))
}

# The region of `level` per cell of the window: 1 for the cells wholly in
# it, the share of the crossing cell, 0 elsewhere (a matrix like
# ud_cells(ud); every cell beyond the window is 0).
isopleth_weights <- function(ud, level) {
  cut <- region_cuts(ud, level)[[1]]
  w <- ud_cells(ud)
  w[] <- 0
  w[cut$order[seq_len(cut$whole)]] <- 1
  if (cut$part > 0) w[cut$order[cut$whole + 1L]] <- cut$part
  w
}

# Where each level cuts the cells of the window in decreasing order of
# probability: the order, the number of whole cells and the share of the
# next one. The cells beyond the window hold +0 and would come last.
region_cuts <- function(ud, levels) {
  z <- ud_cells(ud)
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
# line is closed, also where the region reaches the edge of the grid. The
# surface is that of contour_box(), padded so (where the padding lies within
# the grid, its cells would have the share on the grid, above every level
# too: no line reaches them either way).
isopleth_polygons <- function(ud, levels, empty = rep(FALSE, length(levels))) {
  need_package("sf", "ud_contour(as = \"sf\")")
  cell <- ud$grid$cell_size
  drawn <- levels[!empty]
  box <- contour_box(ud, drawn)
  padded <- function(centres, first, last) c(centres[first] - cell, centres[first:last], centres[last] + cell)
  xs <- padded(ud$x, box[["x0"]], box[["x1"]])
  ys <- padded(ud$y, box[["y0"]], box[["y1"]])
  volume <- matrix(1, length(xs), length(ys))
  volume[-c(1, length(xs)), -c(1, length(ys))] <- ud_volume(ud, box)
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
