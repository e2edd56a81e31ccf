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
  cat(sprintf("<%s> %d x %d cells of %s\n", class(x)[1], length(x$x), length(x$y),
              format_length(x$cell_size, x)))
  print_raster_values(x)
  invisible(x)
}

print_raster_values <- function(x) {
  # in the unit of the plot's key
  shown <- raster_display(x)
  values <- raster_values(x)
  reached <- values[!is.na(values)] * shown$factor
  if (length(reached)) {
    q <- stats::quantile(reached, c(0, 0.5, 1), names = FALSE)
    cat(sprintf("%s in %d cells: %.4g to %.4g %s (median %.4g)\n", raster_label(x, "what"),
                length(reached), q[1], q[3], shown$unit, q[2]))
  } else {
    cat(raster_label(x, "empty"), "\n", sep = "")
  }
}

#' Map of a raster of values
#'
#' Draws the values of a raster that holds no probabilities, such as the mean
#' speed of a [speed_distribution()] result, as a raster of value classes,
#' with a colour key and the track over it. By default the classes are
#' quantiles of the mapped values, each holding about as many cells, which
#' shows contrast where a few high cells would otherwise put all others in
#' the lowest class; their limits are rounded to numbers that read well.
#' Speeds are shown in km/h when the coordinates are in metres (in m/s for
#' fast movers, above 36 km/h), otherwise in map units per second. Cells
#' without a value (for speeds: that no step reaches) stay blank. The map
#' keeps the coordinates of the grid, so more can be added with [lines()] or
#' [points()]; the axes are in the units of the coordinate reference system.
#'
#' @param x A `bb_raster`, such as a `bb_speed` object.
#' @param classes The number of value classes aimed at.
#' @param scale `"quantile"` (default) or `"linear"`: class limits at
#'   (rounded) quantiles of the mapped values, or equally spaced round
#'   numbers from [pretty()].
#' @param col Colours that are interpolated to one per class, low to high.
#' @param track Whether to draw the track.
#' @param track_col Colour of the track.
#' @param legend Whether to draw the colour key; it goes to the emptiest
#'   corner.
#' @param main The title: by default the raster's own, "Mean speed" for
#'   speeds, with the animal's name where the track carries it.
#' @param xlab,ylab Axis titles; by default in the units of the coordinate
#'   reference system.
#' @param asp,axes Passed to [graphics::image()]; the axes write coordinates
#'   in full, without scientific notation.
#' @param ... Further arguments to [graphics::image()], such as `xlim` or
#'   `ylim`.
#' @return `x`, invisibly.
#' @aliases plot.bb_speed
#' @family speed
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
                           main = raster_title(x), xlab = NULL, ylab = NULL, asp = 1,
                           axes = TRUE, ...) {
  classes <- check_number(classes, "classes", min = 1)
  check_flag(track, "track")
  check_flag(legend, "legend")
  check_flag(axes, "axes")
  scale <- match.arg(scale)
  shown <- raster_display(x)
  values <- raster_values(x) * shown$factor
  reached <- values[is.finite(values)]
  titles <- map_axis_titles(x)
  xlab <- xlab %||% titles[["x"]]
  ylab <- ylab %||% titles[["y"]]
  if (!length(reached)) {
    graphics::plot(range(x$x), range(x$y), type = "n", asp = asp, main = main, xlab = xlab,
                   ylab = ylab, axes = FALSE)
    if (axes) draw_map_axes()
    note_in_middle(raster_label(x, "empty"))
    return(invisible(x))
  }
  breaks <- if (scale == "quantile") {
    rounded_quantiles(reached, classes)
  } else {
    pretty(reached, n = classes)
  }
  if (length(breaks) < 2L) breaks <- range(reached) + c(-0.5, 0.5)
  colours <- grDevices::colorRampPalette(col)(length(breaks) - 1L)
  graphics::image(x$x, x$y, values, breaks = breaks, col = colours, asp = asp,
                  main = main, xlab = xlab, ylab = ylab, useRaster = TRUE, axes = FALSE, ...)
  if (axes) draw_map_axes()
  if (track && !is.null(x$track)) draw_track(x$track, track_col, lwd = 0.5)
  if (legend) {
    reached_at <- which(is.finite(values), arr.ind = TRUE)
    marks_x <- c(x$x[reached_at[, 1]], if (track) x$track$x)
    marks_y <- c(x$y[reached_at[, 2]], if (track) x$track$y)
    colour_key(colours, ticks = seq_along(breaks) - 1L, labels = format_key_values(breaks),
               title = shown$key, corner = emptiest_corner(marks_x, marks_y))
  }
  invisible(x)
}

# Class limits near the quantiles of `values`, rounded to a step of pretty
# numbers fine enough for `classes` classes, so that the key reads 0.15 to
# 0.2 and not 0.1487 to 0.2012; the first and last limits enclose every value.
# The step follows the inner limits: a few fast cells would otherwise make it
# too coarse for the bulk of the values, merging classes.
rounded_quantiles <- function(values, classes) {
  limits <- stats::quantile(values, seq(0, 1, length.out = classes + 1), names = FALSE)
  inner <- range(limits[-c(1, length(limits))])
  fine <- if (length(limits) > 3L && diff(inner) > 0) pretty(inner, n = 2 * classes)
          else pretty(range(values), n = 4 * classes)
  step <- fine[2] - fine[1]
  if (!(step > 0)) return(unique(limits))
  rounded <- round(limits / step) * step
  rounded[1] <- floor(min(values) / step) * step
  rounded[length(rounded)] <- ceiling(max(values) / step) * step
  # the rounding noise of a multiple of the step would print as 0.15000000001
  unique(signif(rounded, 12))
}

# How a raster's values are shown: the factor from its own units and the key
# title. Speeds in metres per second read best in km/h for animals that walk
# or swim, and in m/s for those that fly.
raster_display <- function(x) {
  unit <- map_units(x)
  what <- raster_label(x, "what")
  if (identical(raster_label(x, "unit"), "map units per second") && identical(unit, "m")) {
    values <- raster_values(x)
    fast <- isTRUE(stats::median(values, na.rm = TRUE) > 10)
    unit <- if (fast) "m/s" else "km/h"
    return(list(factor = if (fast) 1 else 3.6, unit = unit, key = sprintf("%s (%s)", what, unit)))
  }
  list(factor = 1,
       unit = sub("map units", unit %||% "map units", raster_label(x, "unit"), fixed = TRUE),
       key = sprintf("%s (%s)", what, raster_label(x, "key")))
}

# The default title: the raster's own, with the animal's name where the
# track carries it.
raster_title <- function(x) {
  title <- raster_label(x, "title")
  name <- if (!is.null(x$track)) track_name(x$track)
  if (!is.null(title) && !is.null(name)) paste(title, "of", name) else title
}

#' Rasters of values as data frames
#'
#' The cells of a raster that holds no probabilities, such as a
#' [speed_distribution()] result, in long form: one row per cell, ready for
#' ggplot2 (`geom_raster(aes(x, y, fill = speed))`) or for a table.
#'
#' @param x A `bb_raster`, such as a `bb_speed` object.
#' @param ... Not used.
#' @return A data frame with the columns `x` and `y` (the cell centre, x
#'   varying fastest) and one column per layer of the raster, `NA` where a
#'   cell has no value: for speeds `speed` (map units per second),
#'   `speed_sum` and `density_sum`.
#' @seealso [as.data.frame.bb_ud()] for utilisation distributions.
#' @family speed
#' @export
#' @examples
#' track <- bb_simulate(40, interval = 600, diffusion = 5, error = 10)
#' speed <- speed_distribution(track, 5, bb_grid(track, 40, buffer = 200),
#'                             time_step = 300, window = c(-600, 600))
#' cells <- as.data.frame(speed)
#' summary(cells$speed)
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   ggplot2::ggplot(subset(cells, !is.na(speed)), ggplot2::aes(x, y, fill = speed)) +
#'     ggplot2::geom_raster() + ggplot2::coord_equal()
#' }
as.data.frame.bb_raster <- function(x, ...) {
  nx <- length(x$x)
  ny <- length(x$y)
  cbind(data.frame(x = rep(x$x, times = ny), y = rep(x$y, each = nx)),
        as.data.frame(lapply(raster_layers(x), as.vector)))
}

#' @export
as_spatraster.bb_raster <- function(x, ...) { # nolint: object_name_linter. a method
  grid_raster(x, raster_layers(x))
}
