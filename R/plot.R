#' Plot a utilisation distribution
#'
#' The probability per cell as an image, the isopleths of [ud_contour()] over
#' it and the track (or tracks) the distribution came from. Cells with
#' (almost) no probability are left blank.
#'
#' @param x A [bb_ud()].
#' @param levels Isopleth levels to draw; `NULL` for none.
#' @param track Whether to draw the track.
#' @param col Colours of the image, from low to high probability.
#' @param contour_col,track_col Colours of the isopleths and of the track.
#' @param xlab,ylab,asp Passed to [graphics::image()].
#' @param ... Further arguments to [graphics::image()], such as `main`,
#'   `xlim` or `ylim`.
#' @return `x`, invisibly.
#' @export
#' @examples
#' ud <- bb_ud(bb_simulate(100), diffusion = 10)
#' plot(ud, main = "Simulated track")
plot.bb_ud <- function(x, levels = c(0.5, 0.95), track = TRUE,
                       col = grDevices::hcl.colors(64, "YlOrRd", rev = TRUE),
                       contour_col = "black", track_col = "grey30",
                       xlab = "x", ylab = "y", asp = 1, ...) {
  check_flag(track, "track")
  z <- x$z
  z[z <= max(z) * 1e-6] <- NA
  graphics::image(x$x, x$y, z, col = col, xlab = xlab, ylab = ylab, asp = asp,
                  useRaster = TRUE, ...)
  if (track) {
    for (tr in ud_tracks(x)) {
      graphics::lines(tr$x, tr$y, col = track_col, lwd = 0.5)
      graphics::points(tr$x, tr$y, col = track_col, pch = 16, cex = 0.3)
    }
  }
  if (length(levels)) {
    lines_at <- ud_contour(x, levels)
    ltys <- match(lines_at$level, sort(unique(levels), decreasing = TRUE))
    for (piece in split(seq_len(nrow(lines_at)), lines_at$piece)) {
      graphics::lines(lines_at$x[piece], lines_at$y[piece], col = contour_col,
                      lwd = 1.5, lty = ltys[piece[1]])
    }
    shown <- sort(unique(levels), decreasing = TRUE)
    graphics::legend("topright", legend = paste0(100 * shown, " %"), lty = seq_along(shown),
                     col = contour_col, lwd = 1.5, bty = "n", cex = 0.8)
  }
  invisible(x)
}

# The tracks kept in a distribution, as a list (none, one or several).
ud_tracks <- function(ud) {
  tr <- ud$track
  if (is.null(tr)) list() else if (inherits(tr, "bb_track")) list(tr) else tr
}
