#' Plot a utilisation distribution
#'
#' The distribution as an image, the isopleths of [ud_contour()] over it and
#' the track (or tracks) it came from. By default cells are coloured by the
#' volume of the distribution, the darkest being the most probable 5 %,
#' the next the following 5 % and so on, which shows the whole range where a
#' linear scale would show only the peaks; cells beyond the 99.9 % isopleth
#' are left blank, and the view is the part of the grid that holds the
#' shaded cells and the tracks. Several tracks (as those of an
#' [encounter_ud()]) get distinct colours, named in the legend, which goes
#' to the emptiest corner.
#'
#' @param x A [bb_ud()].
#' @param levels Isopleth levels to draw; `NULL` for none.
#' @param track Whether to draw the track.
#' @param scale `"volume"` (default) or `"probability"`: colour by the share
#'   of the distribution in more probable cells, or linearly by the cell's
#'   probability.
#' @param col Colours of the image, from the most to the least probable.
#' @param contour_col Colour of the isopleths.
#' @param track_col Colour of the track, or colours of the tracks; `NULL`
#'   for translucent grey for one track and a qualitative palette for more.
#' @param xlab,ylab,asp Passed to [graphics::image()].
#' @param xlim,ylim The view; `NULL` for the shaded cells and the tracks.
#' @param ... Further arguments to [graphics::image()], such as `main`.
#' @return `x`, invisibly.
#' @export
#' @examples
#' ud <- bb_ud(bb_simulate(100), diffusion = 10)
#' plot(ud, main = "Simulated track")
#' plot(ud, scale = "probability", levels = 0.95)
plot.bb_ud <- function(x, levels = c(0.5, 0.95), track = TRUE, scale = c("volume", "probability"),
                       col = grDevices::hcl.colors(20, "YlOrRd"),
                       contour_col = "black", track_col = NULL,
                       xlab = "x", ylab = "y", asp = 1, xlim = NULL, ylim = NULL, ...) {
  check_flag(track, "track")
  scale <- match.arg(scale)
  if (scale == "volume") {
    shade <- ud_volume(x)
    shade[shade > 0.999] <- NA
    breaks <- seq(0, 1, length.out = length(col) + 1)
  } else {
    shade <- x$z
    shade[shade <= max(shade) * 1e-6] <- NA
    col <- rev(col)
    span <- if (any(!is.na(shade))) range(shade, na.rm = TRUE) else c(0, 1)
    if (!(span[2] > span[1])) span <- span * c(0.5, 1.5)
    breaks <- seq(span[1], span[2], length.out = length(col) + 1)
  }
  # A distribution with nothing on the grid (animals that never meet) is blank.
  if (!any(x$z > 0)) shade[] <- NA
  tracks <- if (track) ud_tracks(x) else list()
  cells <- which(!is.na(shade), arr.ind = TRUE)
  marks_x <- c(x$x[cells[, 1]], unlist(lapply(tracks, `[[`, "x")))
  marks_y <- c(x$y[cells[, 2]], unlist(lapply(tracks, `[[`, "y")))
  half <- x$grid$cell_size / 2
  xlim <- xlim %||% view_range(marks_x, range(x$x) + c(-half, half))
  ylim <- ylim %||% view_range(marks_y, range(x$y) + c(-half, half))
  graphics::image(x$x, x$y, shade, col = col, breaks = breaks, xlab = xlab, ylab = ylab,
                  asp = asp, xlim = xlim, ylim = ylim, useRaster = TRUE, ...)
  track_col <- track_colours(track_col, length(tracks))
  for (i in seq_along(tracks)) {
    draw_track(tracks[[i]], track_col[i], lwd = if (length(tracks) > 1) 0.7 else 0.5)
  }
  key <- list(legend = character(), lty = integer(), col = character(), lwd = numeric())
  if (length(levels)) {
    lines_at <- ud_contour(x, levels)
    shown <- sort(unique(levels), decreasing = TRUE)
    ltys <- match(lines_at$level, shown)
    shown <- shown[seq_along(shown) %in% ltys]
    for (piece in split(seq_len(nrow(lines_at)), lines_at$piece)) {
      graphics::lines(lines_at$x[piece], lines_at$y[piece], col = contour_col,
                      lwd = 1, lty = ltys[piece[1]])
    }
    key <- list(legend = paste0(100 * shown, " %"), lty = sort(unique(ltys)),
                col = rep(contour_col, length(shown)), lwd = rep(1, length(shown)))
  }
  if (length(tracks) > 1) {
    names_of <- names(tracks) %||% paste("track", seq_along(tracks))
    key <- list(legend = c(key$legend, names_of), lty = c(key$lty, rep(1L, length(tracks))),
                col = c(key$col, track_col), lwd = c(key$lwd, rep(2, length(tracks))))
  }
  if (length(key$legend)) {
    graphics::legend(emptiest_corner(marks_x, marks_y), legend = key$legend, lty = key$lty,
                     col = key$col, lwd = key$lwd, bty = "n", cex = 0.8)
  }
  invisible(x)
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

track_colours <- function(track_col, n) {
  if (!is.null(track_col)) return(rep_len(track_col, n))
  if (n <= 1) return(grDevices::adjustcolor("grey20", 0.5))
  grDevices::adjustcolor(grDevices::hcl.colors(max(n, 2), "Dark 3")[seq_len(n)], 0.55)
}

# The corner of the current plot with the fewest of the points drawn, for a
# legend that hides as little as possible.
emptiest_corner <- function(xs, ys) {
  usr <- graphics::par("usr")
  left <- xs < usr[1] + 0.35 * (usr[2] - usr[1])
  right <- xs > usr[2] - 0.35 * (usr[2] - usr[1])
  bottom <- ys < usr[3] + 0.35 * (usr[4] - usr[3])
  top <- ys > usr[4] - 0.35 * (usr[4] - usr[3])
  counts <- c(topright = sum(top & right), topleft = sum(top & left),
              bottomright = sum(bottom & right), bottomleft = sum(bottom & left))
  names(counts)[which.min(counts)]
}

# The tracks kept in a distribution, as a list (none, one or several).
ud_tracks <- function(ud) {
  tr <- ud$track
  if (is.null(tr)) list() else if (inherits(tr, "bb_track")) list(tr) else tr
}
