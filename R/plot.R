#' Plot a utilisation distribution
#'
#' The distribution as an image, the isopleths of [ud_contour()] over it and
#' the track (or tracks) it came from. By default cells are coloured by the
#' volume of the distribution, the darkest being the most probable 5 %,
#' the next the following 5 % and so on, which shows the whole range where a
#' linear scale would show only the peaks; cells beyond the 99.9 % isopleth
#' are left blank.
#'
#' @param x A [bb_ud()].
#' @param levels Isopleth levels to draw; `NULL` for none.
#' @param track Whether to draw the track.
#' @param scale `"volume"` (default) or `"probability"`: colour by the share
#'   of the distribution in more probable cells, or linearly by the cell's
#'   probability.
#' @param col Colours of the image, from the most to the least probable.
#' @param contour_col,track_col Colours of the isopleths and of the track.
#' @param xlab,ylab,asp Passed to [graphics::image()].
#' @param ... Further arguments to [graphics::image()], such as `main`,
#'   `xlim` or `ylim`.
#' @return `x`, invisibly.
#' @export
#' @examples
#' ud <- bb_ud(bb_simulate(100), diffusion = 10)
#' plot(ud, main = "Simulated track")
#' plot(ud, scale = "probability", levels = 0.95)
plot.bb_ud <- function(x, levels = c(0.5, 0.95), track = TRUE, scale = c("volume", "probability"),
                       col = grDevices::hcl.colors(20, "YlOrRd"),
                       contour_col = "black", track_col = grDevices::adjustcolor("grey20", 0.5),
                       xlab = "x", ylab = "y", asp = 1, ...) {
  check_flag(track, "track")
  scale <- match.arg(scale)
  if (scale == "volume") {
    shade <- ud_volume(x)
    shade[shade > 0.999] <- NA
    graphics::image(x$x, x$y, shade, col = col, breaks = seq(0, 1, length.out = length(col) + 1),
                    xlab = xlab, ylab = ylab, asp = asp, useRaster = TRUE, ...)
  } else {
    shade <- x$z
    shade[shade <= max(shade) * 1e-6] <- NA
    graphics::image(x$x, x$y, shade, col = rev(col), xlab = xlab, ylab = ylab, asp = asp,
                    useRaster = TRUE, ...)
  }
  if (track) {
    for (tr in ud_tracks(x)) {
      graphics::lines(tr$x, tr$y, col = track_col, lwd = 0.5)
      if (nrow(tr) <= 500) graphics::points(tr$x, tr$y, col = track_col, pch = 16, cex = 0.3)
    }
  }
  if (length(levels)) {
    lines_at <- ud_contour(x, levels)
    shown <- sort(unique(levels), decreasing = TRUE)
    ltys <- match(lines_at$level, shown)
    for (piece in split(seq_len(nrow(lines_at)), lines_at$piece)) {
      graphics::lines(lines_at$x[piece], lines_at$y[piece], col = contour_col,
                      lwd = 1, lty = ltys[piece[1]])
    }
    graphics::legend("topright", legend = paste0(100 * shown, " %"), lty = seq_along(shown),
                     col = contour_col, lwd = 1, bty = "n", cex = 0.8)
  }
  invisible(x)
}

# The tracks kept in a distribution, as a list (none, one or several).
ud_tracks <- function(ud) {
  tr <- ud$track
  if (is.null(tr)) list() else if (inherits(tr, "bb_track")) list(tr) else tr
}
