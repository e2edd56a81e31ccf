# Rasters of values that are not probabilities, such as the mean speeds of
# speed_distribution(): one or more layers, matrices of one row per x centre
# and one column per y centre of a grid, NA where no value exists. The first
# layer is the one printed and drawn. They share printing, the map of value
# classes, data frames and terra rasters ([as_spatraster()]); rasters of
# probability are bb_ud objects instead (ud-methods.R).

# `layers` is a named list of matrices; `...` are further named fields.
# `what` and `unit` name the first layer's values in print(), `key` is the
# legend title of plot(), `title` its default main title and `empty` what
# both say when no cell has a value.
new_bb_raster <- function(grid, layers, ..., what = "value", unit = "", key = unit,
                          title = NULL, empty = "no cell has a value", subclass = NULL,
                          crs = NULL) {
  structure(c(list(x = grid$x, y = grid$y), layers, list(...), list(cell_size = grid$cell_size)),
            class = c(subclass, "bb_raster"), crs = crs, layers = names(layers),
            labels = list(what = what, unit = unit, key = key, title = title, empty = empty))
}

raster_layers <- function(x) x[attr(x, "layers")]

# The first layer, the one printed and drawn.
raster_values <- function(x) x[[attr(x, "layers")[1]]]

raster_label <- function(x, name) attr(x, "labels")[[name]]

#' @export
print.bb_raster <- function(x, ...) {
  cat(sprintf("<%s> %d x %d cells of %g map units\n", class(x)[1], length(x$x), length(x$y),
              x$cell_size))
  print_raster_values(x)
  invisible(x)
}

print_raster_values <- function(x) {
  values <- raster_values(x)
  reached <- values[!is.na(values)]
  if (length(reached)) {
    q <- stats::quantile(reached, c(0, 0.5, 1), names = FALSE)
    cat(sprintf("%s in %d cells: %.4g to %.4g %s (median %.4g)\n", raster_label(x, "what"),
                length(reached), q[1], q[3], raster_label(x, "unit"), q[2]))
  } else {
    cat(raster_label(x, "empty"), "\n", sep = "")
  }
}

#' Map of a raster of values
#'
#' Draws the values of a raster that holds no probabilities, such as the mean
#' speed of a [speed_distribution()] result, as a raster of value classes,
#' with a legend and the track over it. By default the classes are
#' quantiles of the mapped values, each holding about as many cells, which
#' shows contrast where a few high cells would otherwise put all others in
#' the lowest class. Cells without a value (for speeds: that no step
#' reaches) stay blank. The map keeps the coordinates of the grid, so more
#' can be added with [lines()] or [points()].
#'
#' @param x A `bb_raster`, such as a `bb_speed` object.
#' @param classes The number of value classes aimed at.
#' @param scale `"quantile"` (default) or `"linear"`: class limits at
#'   quantiles of the mapped values, or equally spaced round numbers from
#'   [pretty()].
#' @param col Colours that are interpolated to one per class, low to high.
#' @param track Whether to draw the track.
#' @param track_col Colour of the track.
#' @param legend Whether to draw the legend; it goes to the emptiest corner.
#' @param main,xlab,ylab,asp Passed to [graphics::image()]; `main` is by
#'   default the raster's own title, "Mean speed" for speeds.
#' @param ... Further arguments to [graphics::image()], such as `xlim` or
#'   `ylim`.
#' @return `x`, invisibly.
#' @aliases plot.bb_speed
#' @export
#' @examples
#' track <- bb_simulate(40, interval = 600, diffusion = 5, error = 10)
#' speed <- speed_distribution(track, 5, bb_grid(track, 40, buffer = 200),
#'                             time_step = 300, window = c(-600, 600))
#' plot(speed, classes = 5)
#' plot(speed, scale = "linear", track = FALSE)
plot.bb_raster <- function(x, classes = 8, scale = c("quantile", "linear"),
                           col = grDevices::hcl.colors(classes, "viridis"), track = TRUE,
                           track_col = grDevices::adjustcolor("grey20", 0.5), legend = TRUE,
                           main = raster_label(x, "title"), xlab = "x", ylab = "y", asp = 1, ...) {
  classes <- check_number(classes, "classes", min = 1)
  check_flag(track, "track")
  check_flag(legend, "legend")
  scale <- match.arg(scale)
  values <- raster_values(x)
  reached <- values[is.finite(values)]
  if (!length(reached)) {
    graphics::plot(range(x$x), range(x$y), type = "n", asp = asp, main = main, xlab = xlab, ylab = ylab)
    graphics::text(mean(range(x$x)), mean(range(x$y)), raster_label(x, "empty"))
    return(invisible(x))
  }
  breaks <- if (scale == "quantile") {
    unique(stats::quantile(reached, seq(0, 1, length.out = classes + 1), names = FALSE))
  } else {
    pretty(reached, n = classes)
  }
  if (length(breaks) < 2L) breaks <- range(reached) + c(-0.5, 0.5)
  colours <- grDevices::colorRampPalette(col)(length(breaks) - 1L)
  graphics::image(x$x, x$y, values, breaks = breaks, col = colours, asp = asp,
                  main = main, xlab = xlab, ylab = ylab, useRaster = TRUE, ...)
  if (track && !is.null(x$track)) draw_track(x$track, track_col, lwd = 0.5)
  if (legend) {
    limits <- format(signif(breaks, 3), trim = TRUE, drop0trailing = TRUE)
    labels <- paste(utils::head(limits, -1L), "to", limits[-1L])
    reached_at <- which(is.finite(values), arr.ind = TRUE)
    graphics::legend(emptiest_corner(x$x[reached_at[, 1]], x$y[reached_at[, 2]]),
                     legend = rev(labels), fill = rev(colours), border = NA,
                     title = raster_label(x, "key"), bg = grDevices::adjustcolor("white", 0.8),
                     box.col = NA, cex = 0.75, inset = 0.01)
  }
  invisible(x)
}

#' @export
as.data.frame.bb_raster <- function(x, ...) {
  nx <- length(x$x)
  ny <- length(x$y)
  cbind(data.frame(x = rep(x$x, times = ny), y = rep(x$y, each = nx)),
        as.data.frame(lapply(raster_layers(x), as.vector)))
}
