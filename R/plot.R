# The drawing helpers shared by the plots of every class: axis titles and
# axes, notes, colour keys, views, tracks and maps of tracks, colours of
# categories and the emptiest corner for legends. The plots themselves live
# with their classes.

# ---- the furniture of maps, shared by every plot of one ------------------------

# Axis titles in the units of the coordinate reference system of a track,
# grid or result.
map_axis_titles <- function(x) {
  if (is.null(crs_of(x))) return(c(x = "x (map units)", y = "y (map units)"))
  unit <- map_units(x) %||% "map units"
  if (unit == "\u00b0") return(c(x = "Longitude (\u00b0)", y = "Latitude (\u00b0)"))
  c(x = sprintf("Easting (%s)", unit), y = sprintf("Northing (%s)", unit))
}

# Axes with the coordinates written in full, as 7,345,000 and never
# 7.345e+06, so that a place can be found again on another map.
draw_map_axes <- function() {
  for (side in 1:2) {
    at <- graphics::axTicks(side)
    graphics::axis(side, at = at, labels = coordinate_labels(at))
  }
  graphics::box()
}

coordinate_labels <- function(at) {
  format(at, big.mark = ",", scientific = FALSE, trim = TRUE, drop0trailing = TRUE)
}

# A logarithmic axis with its numbers written plainly, as 0.05 and 50 and
# never 5e-02 or 5e+01.
plain_log_axis <- function(side) {
  at <- graphics::axTicks(side)
  graphics::axis(side, at = at, labels = format_key_values(at),
                 las = if (side %in% c(2, 4)) 1 else 0)
}

# A note across the middle of the current plot, on a translucent white ground.
note_in_middle <- function(note, cex = 0.9) {
  usr <- graphics::par("usr")
  x <- mean(usr[1:2])
  y <- mean(usr[3:4])
  w <- graphics::strwidth(note, cex = cex) / 2 + graphics::strwidth("M", cex = cex)
  h <- graphics::strheight(note, cex = cex)
  graphics::rect(x - w, y - h, x + w, y + h, col = grDevices::adjustcolor("white", 0.85),
                 border = NA)
  graphics::text(x, y, note, cex = cex)
}

# Numbers of a colour key, to three digits and without exponents.
format_key_values <- function(values) {
  format(signif(values, 3), scientific = FALSE, trim = TRUE, drop0trailing = TRUE)
}

# A colour key in a corner of the map: a column of `colours` in boxes of
# equal height, the first at the bottom, labelled at `ticks` (positions in
# boxes from 0, the bottom, to length(colours), the top) with `labels`,
# under a title, on a translucent white ground. Drawn in the map's own
# coordinates, so that the map takes further lines and points as before.
colour_key <- function(colours, ticks, labels, title, corner, cex = 0.75) {
  usr <- graphics::par("usr")
  n <- length(colours)
  line <- graphics::strheight("M", cex = cex) * 1.6
  char <- graphics::strwidth("M", cex = cex)
  bar_height <- min(0.4 * (usr[4] - usr[3]), max(5, min(n, 10)) * line)
  bar_width <- 1.2 * char
  labels <- as.character(labels)
  width <- max(bar_width + 0.9 * char + max(graphics::strwidth(labels, cex = cex)),
               graphics::strwidth(title, cex = cex)) + 1.2 * char
  height <- bar_height + 2.4 * line
  left <- if (grepl("left", corner)) usr[1] + 0.01 * (usr[2] - usr[1])
          else usr[2] - 0.01 * (usr[2] - usr[1]) - width
  bottom <- if (grepl("bottom", corner)) usr[3] + 0.01 * (usr[4] - usr[3])
            else usr[4] - 0.01 * (usr[4] - usr[3]) - height
  graphics::rect(left, bottom, left + width, bottom + height,
                 col = grDevices::adjustcolor("white", 0.8), border = NA)
  graphics::text(left + 0.6 * char, bottom + height - 0.6 * line, title, adj = c(0, 0.5), cex = cex)
  x0 <- left + 0.6 * char
  y0 <- bottom + 0.5 * line
  edges <- y0 + (0:n) / n * bar_height
  graphics::rect(x0, edges[-(n + 1)], x0 + bar_width, edges[-1], col = colours, border = NA)
  graphics::rect(x0, y0, x0 + bar_width, y0 + bar_height, border = "grey40", lwd = 0.5)
  at <- y0 + ticks / n * bar_height
  graphics::segments(x0 + bar_width, at, x0 + bar_width + 0.3 * char, at, col = "grey40", lwd = 0.5)
  graphics::text(x0 + bar_width + 0.5 * char, at, labels, adj = c(0, 0.5), cex = cex)
}

# The range of what a plot shows, widened by 4 % and kept within `limits`.
view_range <- function(values, limits) {
  if (!length(values)) return(limits)
  r <- range(values)
  r <- r + c(-1, 1) * 0.04 * max(diff(r), diff(limits) / 50)
  c(max(r[1], limits[1]), min(r[2], limits[2]))
}

# A track over a raster: its path, and its fixes while they are few enough
# to tell apart.
draw_track <- function(track, col, lwd) {
  graphics::lines(track$x, track$y, col = col, lwd = lwd)
  if (nrow(track) <= 500) graphics::points(track$x, track$y, col = col, pch = 16, cex = 0.3)
}

# Colours of `n` categories such as animals, made to be told apart (also by
# most colour-blind readers): the Okabe-Ito palette without its yellow,
# which vanishes on white and on light raster cells, blue and vermillion
# first; beyond its eight colours, hues of equal weight.
category_colours <- function(n) {
  okabe_ito <- unname(grDevices::palette.colors(palette = "Okabe-Ito"))
  ordered <- okabe_ito[c(6, 7, 4, 8, 2, 3, 1, 9)]
  if (n <= length(ordered)) ordered[seq_len(n)] else grDevices::hcl.colors(n, "Dark 3")
}

track_colours <- function(track_col, n) {
  if (!is.null(track_col)) return(rep_len(track_col, n))
  if (n <= 1) return(grDevices::adjustcolor("grey20", 0.5))
  grDevices::adjustcolor(category_colours(n), 0.7)
}

# Colours without their transparency, for legends.
opaque <- function(col) {
  rgb <- grDevices::col2rgb(col)
  grDevices::rgb(rgb[1, ], rgb[2, ], rgb[3, ], maxColorValue = 255)
}

# The corners of the current plot from the one with the fewest of the
# points drawn to the one with the most, for legends and keys that hide as
# little as possible.
corners_by_emptiness <- function(xs, ys) {
  usr <- graphics::par("usr")
  left <- xs < usr[1] + 0.35 * (usr[2] - usr[1])
  right <- xs > usr[2] - 0.35 * (usr[2] - usr[1])
  bottom <- ys < usr[3] + 0.35 * (usr[4] - usr[3])
  top <- ys > usr[4] - 0.35 * (usr[4] - usr[3])
  counts <- c(topright = sum(top & right), topleft = sum(top & left),
              bottomright = sum(bottom & right), bottomleft = sum(bottom & left))
  names(counts)[order(counts)]
}

emptiest_corner <- function(xs, ys) corners_by_emptiness(xs, ys)[1]

# Tracks drawn on one map: lines through the fixes, their points, and the
# animals' names in a legend in the emptiest corner (plots of bb_track and
# bb_track_list).
plot_tracks <- function(tracks, col, points, legend, xlab, ylab, asp, main, ...) {
  check_flag(points, "points")
  check_flag(legend, "legend")
  col <- rep_len(col, length(tracks))
  xs <- unlist(lapply(tracks, `[[`, "x"))
  ys <- unlist(lapply(tracks, `[[`, "y"))
  titles <- map_axis_titles(tracks[[1]])
  graphics::plot(range(xs), range(ys), type = "n", xlab = xlab %||% titles[["x"]],
                 ylab = ylab %||% titles[["y"]], asp = asp, main = main, axes = FALSE, ...)
  draw_map_axes()
  for (i in seq_along(tracks)) {
    tr <- tracks[[i]]
    graphics::lines(tr$x, tr$y, col = grDevices::adjustcolor(col[i], 0.7), lwd = 0.8)
    if (points) graphics::points(tr$x, tr$y, col = col[i], pch = 16, cex = 0.35)
  }
  if (legend && length(tracks) > 1L) {
    graphics::legend(emptiest_corner(xs, ys), legend = names(tracks) %||% seq_along(tracks),
                     col = col, lwd = 2, bg = grDevices::adjustcolor("white", 0.8), box.col = NA,
                     cex = 0.8, inset = 0.01)
  }
}
