# Plots of utilisation distributions: the map of plot.bb_ud() (plot_ud_map(),
# which encounter_ud() and the periods share: the image by volume or
# probability, its isopleths, the tracks and the key) and the panels or
# isopleths together of a bb_ud_list. The drawing helpers are in plot.R.

#' Plot a utilisation distribution
#'
#' The distribution as an image, the isopleths of [ud_contour()] over it and
#' the track (or tracks) it came from. By default cells are coloured by the
#' volume of the distribution, the darkest being the most probable 5 %,
#' the next the following 5 % and so on, which shows the whole range where a
#' linear scale would show only the peaks; cells beyond the largest isopleth
#' drawn (95 % by default, 95 % without levels) are left blank on either
#' scale, so that no colour lies outside its line, and the view is the part
#' of the grid that holds the shaded cells and the tracks. A colour key says
#' which isopleth (or which probability) a colour stands for. Several tracks (as those of an
#' [encounter_ud()]) get distinct colours, named in the legend, which goes
#' to the emptiest corner; a level whose isopleth does not lie on the grid is
#' named there too, as missing. The axes are in the units of the
#' coordinate reference system ("Easting (m)"), or "map units" without one,
#' and the title names the animal when its track knows it (tracks made by
#' [bb_track()] with `id`).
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
#'   for translucent grey for one track and a palette made for telling
#'   categories apart (Okabe-Ito) for more.
#' @param key Whether to draw the colour key.
#' @param main The title; by default the animal's name where the track
#'   carries it.
#' @param xlab,ylab Axis titles; by default in the units of the coordinate
#'   reference system.
#' @param asp,axes Passed to [graphics::image()]; the axes write coordinates
#'   in full, without scientific notation.
#' @param xlim,ylim The view; `NULL` for the shaded cells and the tracks.
#' @param ... Further arguments to [graphics::image()].
#' @return `x`, invisibly.
#' @family distributions
#' @export
#' @examples
#' ud <- bb_ud(bb_simulate(100), diffusion = 10)
#' plot(ud, main = "Simulated track")
#' plot(ud, scale = "probability", levels = 0.95)
plot.bb_ud <- function(x, levels = c(0.5, 0.95), track = TRUE, scale = c("volume", "probability"),
                       col = grDevices::hcl.colors(20, "YlOrRd"),
                       contour_col = "black", track_col = NULL, key = TRUE,
                       main = ud_title(x), xlab = NULL, ylab = NULL, asp = 1,
                       xlim = NULL, ylim = NULL, axes = TRUE, ...) {
  plot_ud_map(x, levels = levels, track = track, scale = match.arg(scale), col = col,
              contour_col = contour_col, track_col = track_col, key = key, main = main,
              xlab = xlab, ylab = ylab, asp = asp, xlim = xlim, ylim = ylim, axes = axes,
              empty_note = "no probability on the grid", ...)
  invisible(x)
}

# The map of plot.bb_ud(); `empty_note` is written across a distribution
# with nothing on the grid.
plot_ud_map <- function(x, levels, track, scale, col, contour_col, track_col, key, main,
                        xlab, ylab, asp, xlim, ylim, axes, empty_note, ...) {
  check_flag(track, "track")
  check_flag(key, "key")
  check_flag(axes, "axes")
  # Colour only within the outermost isopleth drawn (95 % by default), so
  # that no shade lies beyond its line.
  top <- if (length(levels)) max(levels) else 0.95
  volume <- ud_volume(x)
  if (scale == "volume") {
    shade <- volume
    shade[shade > top] <- NA
    breaks <- seq(0, top, length.out = length(col) + 1)
  } else {
    shade <- x$z
    shade[shade <= max(ud_cells(x)) * 1e-6 | volume > top] <- NA
    col <- rev(col)
    span <- if (any(!is.na(shade))) range(shade, na.rm = TRUE) else c(0, 1)
    if (!(span[2] > span[1])) span <- span * c(0.5, 1.5)
    breaks <- seq(span[1], span[2], length.out = length(col) + 1)
  }
  # A distribution with nothing on the grid (animals that never meet) is blank.
  empty <- !any(ud_cells(x) > 0)
  if (empty) shade[] <- NA
  tracks <- if (track) ud_tracks(x) else list()
  cells <- which(!is.na(shade), arr.ind = TRUE)
  marks_x <- c(x$x[cells[, 1]], unlist(lapply(tracks, `[[`, "x")))
  marks_y <- c(x$y[cells[, 2]], unlist(lapply(tracks, `[[`, "y")))
  half <- x$grid$cell_size / 2
  xlim <- xlim %||% view_range(marks_x, range(x$x) + c(-half, half))
  ylim <- ylim %||% view_range(marks_y, range(x$y) + c(-half, half))
  titles <- map_axis_titles(x)
  graphics::image(x$x, x$y, shade, col = col, breaks = breaks, xlab = xlab %||% titles[["x"]],
                  ylab = ylab %||% titles[["y"]], main = main, asp = asp, xlim = xlim,
                  ylim = ylim, useRaster = TRUE, axes = FALSE, ...)
  if (axes) draw_map_axes()
  track_col <- track_colours(track_col, length(tracks))
  for (i in seq_along(tracks)) {
    draw_track(tracks[[i]], track_col[i], lwd = if (length(tracks) > 1) 0.9 else 0.5)
  }
  legend <- list(legend = character(), lty = integer(), col = character(), lwd = numeric())
  if (length(levels)) legend <- draw_isopleths(x, levels, contour_col)
  if (length(tracks) > 1) {
    names_of <- names(tracks) %||% paste("track", seq_along(tracks))
    legend <- list(legend = c(legend$legend, names_of),
                   lty = c(legend$lty, rep(1L, length(tracks))),
                   col = c(legend$col, opaque(track_col)),
                   lwd = c(legend$lwd, rep(2, length(tracks))))
  }
  corners <- corners_by_emptiness(marks_x, marks_y)
  if (length(legend$legend)) {
    graphics::legend(corners[1], legend = legend$legend, lty = legend$lty, col = legend$col,
                     lwd = legend$lwd, bg = grDevices::adjustcolor("white", 0.8), box.col = NA,
                     cex = 0.75, inset = 0.01)
    corners <- corners[-1]
  }
  if (empty) {
    note_in_middle(empty_note)
  } else if (key) {
    if (scale == "volume") {
      # The darkest, most probable cells at the top, as in the legend of a map.
      shown <- c(0.05, 0.25, 0.5, 0.75, 0.95)
      shown <- c(shown[shown < top], top)
      colour_key(rev(col), ticks = (1 - shown / top) * length(col),
                 labels = format_key_values(100 * shown), title = "isopleth (%)",
                 corner = corners[1])
    } else {
      ticks <- pretty(breaks, n = 4)
      ticks <- ticks[ticks >= breaks[1] & ticks <= breaks[length(breaks)]]
      colour_key(col, ticks = (ticks - breaks[1]) / diff(range(breaks)) * length(col),
                 labels = format_key_values(ticks), title = "probability per cell",
                 corner = corners[1])
    }
  }
}

# The isopleth lines of `levels`, one line type per level (solid for the
# largest), and the legend entries that say which is which; a level without
# an isopleth on the grid is listed as missing.
draw_isopleths <- function(x, levels, contour_col) {
  lines_at <- ud_contour(x, levels)
  wanted <- sort(unique(levels), decreasing = TRUE)
  ltys <- match(lines_at$level, wanted)
  for (piece in split(seq_len(nrow(lines_at)), lines_at$piece)) {
    graphics::lines(lines_at$x[piece], lines_at$y[piece], col = contour_col, lwd = 1,
                    lty = ltys[piece[1]])
  }
  drawn <- seq_along(wanted) %in% ltys
  on_grid <- sum(ud_cells(x)) / (sum(ud_cells(x)) + x$outside)
  list(legend = ifelse(drawn, paste0(100 * wanted, " %"),
                       sprintf("%g %%: none, only %.3g %% on the grid", 100 * wanted,
                               100 * on_grid)),
       lty = ifelse(drawn, seq_along(wanted), 0L),
       col = rep(contour_col, length(wanted)), lwd = rep(1, length(wanted)))
}

# The default title of a distribution: the animal's name where the track
# carries it.
ud_title <- function(ud) {
  if (inherits(ud, "bb_ud_mean")) {
    return(sprintf("Mean utilisation distribution of %d animals", length(ud$weights)))
  }
  tracks <- ud_tracks(ud)
  name <- if (length(tracks) == 1L) track_name(tracks[[1]])
  if (!is.null(name)) paste("Utilisation distribution of", name)
}

# The tracks kept in a distribution, as a list (none, one or several).
ud_tracks <- function(ud) {
  tr <- ud$track
  if (is.null(tr)) list() else if (inherits(tr, "bb_track")) list(tr) else tr
}

#' Plot the utilisation distributions of several animals
#'
#' Either one map per animal, side by side and titled with the animals'
#' names, or one map with the isopleths of all animals in distinct colours,
#' named in the legend, to compare where they were. The periods of
#' several animals (`bb_ud(tracks, periods = )`) are drawn so with a panel
#' or a line for each animal and period, named by both and the period's share
#' of the time.
#'
#' @param x A `bb_ud_list`, as [bb_ud()] returns for a list of tracks, or a
#'   `bb_ud_periods_list`, as it returns with `periods`.
#' @param type `"panels"` (default) for a map per animal as
#'   [plot.bb_ud()] draws it, up to 16 animals; `"isopleths"` for one map of
#'   the isopleths of every animal.
#' @param levels Isopleth levels to draw; on one map the largest level is
#'   drawn solid and the others dashed.
#' @param col For `"isopleths"`, colours of the animals; by default a
#'   palette made for telling categories apart (Okabe-Ito).
#' @param track For `"isopleths"`, whether to draw the tracks, faintly.
#' @param main,xlab,ylab,asp For `"isopleths"`, passed to
#'   [graphics::plot()].
#' @param ... For `"panels"`, arguments to [plot.bb_ud()] (such as `scale`);
#'   for `"isopleths"`, to [graphics::plot()].
#' @return `x`, invisibly.
#' @family distributions
#' @order 1
#' @export
#' @examples
#' herd <- rbind(cbind(id = "a", as.data.frame(bb_simulate(60, seed = 1))),
#'               cbind(id = "b", as.data.frame(bb_simulate(60, seed = 2))))
#' tracks <- bb_track(herd, error = "error", id = "id")
#' uds <- bb_ud(tracks, diffusion = 10, grid = bb_grid(tracks, 25, buffer = 300))
#' plot(uds)
#' plot(uds, type = "isopleths")
plot.bb_ud_list <- function(x, type = c("panels", "isopleths"), levels = c(0.5, 0.95),
                            col = NULL, track = TRUE, main = NULL, xlab = NULL, ylab = NULL,
                            asp = 1, ...) {
  type <- match.arg(type)
  if (!length(x)) stop_arg("x", "holds no distribution to draw")
  names_of <- names(x) %||% paste("animal", seq_along(x))
  if (type == "panels") {
    if (length(x) > 16L) {
      stop_arg("x", sprintf(paste("holds %d distributions, too many for panels; plot x[1:16],",
                                  "or all with type = \"isopleths\""),
                            length(x)))
    }
    old <- graphics::par(mfrow = grDevices::n2mfrow(length(x)), mar = c(4, 4, 2, 0.5))
    on.exit(graphics::par(old))
    for (i in seq_along(x)) plot(x[[i]], levels = levels, main = names_of[i], ...)
    return(invisible(x))
  }
  check_flag(track, "track")
  levels <- sort(unique(check_levels(levels)), decreasing = TRUE)
  col <- rep_len(col %||% category_colours(length(x)), length(x))
  lines_of <- lapply(x, function(ud) suppressWarnings(ud_contour(ud, levels)))
  tracks <- if (track) lapply(x, function(ud) ud_tracks(ud)[1][[1]]) else list()
  xs <- c(unlist(lapply(lines_of, `[[`, "x")), unlist(lapply(tracks, `[[`, "x")))
  ys <- c(unlist(lapply(lines_of, `[[`, "y")), unlist(lapply(tracks, `[[`, "y")))
  if (!length(xs)) {
    xs <- range(unlist(lapply(x, `[[`, "x")))
    ys <- range(unlist(lapply(x, `[[`, "y")))
  }
  titles <- map_axis_titles(x[[1]])
  main <- main %||% sprintf("%s isopleths of %d animals",
                            paste0(100 * rev(levels), " %", collapse = " and "), length(x))
  graphics::plot(range(xs), range(ys), type = "n", asp = asp, main = main,
                 xlab = xlab %||% titles[["x"]], ylab = ylab %||% titles[["y"]], axes = FALSE, ...)
  draw_map_axes()
  for (i in which(!vapply(tracks, is.null, logical(1)))) {
    graphics::lines(tracks[[i]]$x, tracks[[i]]$y, col = grDevices::adjustcolor(col[i], 0.3),
                    lwd = 0.5)
  }
  for (i in seq_along(x)) {
    l <- lines_of[[i]]
    for (piece in split(seq_len(nrow(l)), l$piece)) {
      graphics::lines(l$x[piece], l$y[piece], col = col[i], lwd = 1.6,
                      lty = match(l$level[piece[1]], levels))
    }
  }
  missing <- vapply(seq_along(x), function(i) !all(levels %in% lines_of[[i]]$level), logical(1))
  labels <- ifelse(missing, paste0(names_of, " (not every isopleth on the grid)"), names_of)
  several <- length(levels) > 1
  graphics::legend(corners_by_emptiness(xs, ys)[1],
                   legend = c(labels, if (several) paste0(100 * levels, " %")),
                   col = c(col, rep("grey20", if (several) length(levels) else 0)),
                   lty = c(rep(1, length(x)), if (several) seq_along(levels)),
                   lwd = c(rep(2, length(x)), rep(1, if (several) length(levels) else 0)),
                   bg = grDevices::adjustcolor("white", 0.8), box.col = NA, cex = 0.75,
                   inset = 0.01,
                   title = if (length(levels) == 1) paste0(100 * levels, " % isopleths"))
  invisible(x)
}
