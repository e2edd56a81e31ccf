# Isopleths of a utilisation distribution: the volume surface (each cell's
# cumulative share when cells are taken from the most probable), its contour
# lines, the regions of ud_area() as counts of cells, and those regions as sf
# polygons of cells, with holes.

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
  out <- matrix(cum[length(cum)] / total, box[["x1"]] - box[["x0"]] + 1L,
                box[["y1"]] - box[["y0"]] + 1L)
  meet <- window_intersection(own, box)
  if (!is.null(meet)) {
    out[meet[["x0"]]:meet[["x1"]] - box[["x0"]] + 1L,
        meet[["y0"]]:meet[["y1"]] - box[["y0"]] + 1L] <-
      volume[meet[["x0"]]:meet[["x1"]] - own[["x0"]] + 1L,
             meet[["y0"]]:meet[["y1"]] - own[["y0"]] + 1L]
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
  if (!(total > 0)) {
    return(lapply(levels, function(l) list(order = order_desc, whole = 0L, part = 0)))
  }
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
# complete isopleth on the grid) get an empty polygon and area NA. Each
# polygon is the region ud_area() measures, bounded by cell edges: the cells
# wholly within the level (the crossing cell, of which ud_area() counts a
# share, left out), so that its area is ud_area()'s to within one cell. A
# line through values interpolated between cell centres encloses an area
# that differs from the cell count by 1 to 2 % on default grids (the
# buffalo Cilla: 2.0 % at 50 %, where the region is many small patches along
# the bridges, each drawn smaller than its cells).
isopleth_polygons <- function(ud, levels, empty = rep(FALSE, length(levels))) {
  need_package("sf", "ud_contour(as = \"sf\")")
  geometry <- lapply(seq_along(levels), function(k) {
    if (empty[k]) sf::st_multipolygon() else cell_region_polygon(ud, levels[k])
  })
  out <- sf::st_sf(level = levels,
                   geometry = sf::st_sfc(geometry, crs = crs_of(ud) %||% sf::NA_crs_))
  out$area <- as.numeric(sf::st_area(out))
  out$area[empty] <- NA_real_
  out[, c("level", "area", "geometry")]
}

# The cells wholly within the isopleth region of `level` as one MULTIPOLYGON:
# each row of cells (a column of the x-by-y matrix) as rectangles over its
# runs of region cells, joined by sf (GEOS), which merges shared edges and
# leaves the holes.
cell_region_polygon <- function(ud, level) {
  inside <- isopleth_weights(ud, level) >= 1
  if (!any(inside)) return(sf::st_multipolygon())
  window <- ud_window(ud)
  half <- ud$grid$cell_size / 2
  xs <- ud$x[window[["x0"]]:window[["x1"]]]
  ys <- ud$y[window[["y0"]]:window[["y1"]]]
  # the runs: where a column of `inside` turns on and off
  edges <- diff(rbind(FALSE, inside, FALSE))
  starts <- which(edges == 1L, arr.ind = TRUE)
  ends <- which(edges == -1L, arr.ind = TRUE)
  x0 <- xs[starts[, 1]] - half
  x1 <- xs[ends[, 1] - 1L] + half
  y0 <- ys[starts[, 2]] - half
  y1 <- ys[starts[, 2]] + half
  rectangles <- lapply(seq_along(x0), function(r) {
    sf::st_polygon(list(cbind(c(x0[r], x1[r], x1[r], x0[r], x0[r]),
                              c(y0[r], y0[r], y1[r], y1[r], y0[r]))))
  })
  region <- sf::st_union(sf::st_sfc(rectangles))
  sf::st_cast(region, "MULTIPOLYGON")[[1]]
}
