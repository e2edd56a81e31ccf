# Utilisation distributions as objects: the constructor shared by every
# raster of probability (bb_ud(), encounter_ud()), lists of them (one per
# animal), and what is read from them: isopleth areas, isopleth lines,
# printing, data frames and plots (the map of plot.bb_ud(), which
# encounter_ud() shares) and terra rasters. The drawing helpers are in plot.R,
# the generic as_spatraster() in spatial.R, the volume surface and its
# isopleths in isopleths.R.

#' Build a utilisation-distribution object
#'
#' The constructor behind [bb_ud()], for code that computes other rasters
#' of probability over a [bb_grid()] (for example encounter distributions):
#' they then share the printing, plotting, areas and contours of `bb_ud`.
#'
#' @param grid A [bb_grid()].
#' @param z A numeric matrix of `length(grid$x)` rows and `length(grid$y)`
#'   columns: `z[i, j]` is the probability of the cell centred at
#'   `(grid$x[i], grid$y[j])`, finite and non-negative.
#' @param outside The probability that lies beyond the grid, between 0 and
#'   1; `sum(z) + outside` must be 1 (to 1e-6), or 0 for a distribution that
#'   holds nothing (the encounter raster of animals that never meet).
#' @param ... Further named fields kept in the object, such as `track` (a
#'   [bb_track()] or a list of them, drawn by [plot.bb_ud()]); not `window`,
#'   which [bb_ud()] sets on distributions it keeps over part of the grid.
#' @param subclass Classes put before `"bb_ud"`.
#' @return An object of class `c(subclass, "bb_ud")`: a list with `x`, `y`,
#'   `z`, `outside`, `grid` and the fields of `...`.
#' @export
#' @examples
#' grid <- bb_grid(bb_simulate(20), cell_size = 100)
#' z <- matrix(1 / (length(grid$x) * length(grid$y)), length(grid$x), length(grid$y))
#' flat <- new_bb_ud(grid, z, outside = 0)
#' ud_area(flat, 0.5)
new_bb_ud <- function(grid, z, outside, ..., subclass = NULL) {
  check_grid(grid)
  fields <- list(...)
  if ("window" %in% names(fields)) {
    stop_arg("...", "must not name a field `window`: it is the distribution's own, the part of the grid its cells are kept over")
  }
  bb_ud_object(grid, z, outside, fields, subclass)
}

# new_bb_ud() of a checked grid and named `fields`, with the system of the
# grid and the fields' track (given as `crs` when the caller has it), its
# cells `z` over `window` of the grid (see ud-window.R; NULL for the whole
# grid), every cell beyond it being +0. The window is kept only when it is
# not the whole grid.
bb_ud_object <- function(grid, z, outside, fields, subclass = NULL,
                         crs = shared_crs(list(grid = grid, track = fields$track)), window = NULL) {
  whole <- full_window(length(grid$x), length(grid$y))
  window <- window %||% whole
  size <- window_dim(window)
  if (!is.matrix(z) || !is.numeric(z) || !identical(dim(z), size)) {
    stop_arg("z", "must be a numeric matrix of ", size[1], " rows and ",
             size[2], " columns, one per x and y cell centre")
  }
  # Areas, contours and plots order the cells by probability: a missing or
  # negative one would stop them deep inside or give wrong areas. The least
  # and largest cell decide without a copy of the raster (range() makes one);
  # the cell is looked for only then.
  span <- if (length(z)) c(min(z), max(z)) else c(0, 0)
  if (!(all(is.finite(span)) && span[1] >= 0)) {
    bad <- which(!is.finite(z) | z < 0)
    cell <- arrayInd(bad[1], dim(z)) + c(window[["x0"]], window[["y0"]]) - 1L
    stop_arg("z", sprintf("must hold finite non-negative probabilities; z[%d, %d] is %s",
                          cell[1], cell[2], describe_value(z[bad[1]])))
  }
  outside <- check_number(outside, "outside", min = 0, max = 1)
  # A distribution holds all the probability, on the grid or beyond it; an
  # empty one (an encounter raster of animals that never meet) holds none.
  total <- sum(z) + outside
  if (total != 0 && abs(total - 1) > probability_slack) {
    stop_arg("z", sprintf("and `outside` must add up to 1 (or both be 0 for an empty distribution); sum(z) is %s and outside %s",
                          format(sum(z), digits = 7), format(outside, digits = 7)))
  }
  if (length(fields) && (is.null(names(fields)) || any(!nzchar(names(fields))))) {
    stop_arg("...", "must be named fields")
  }
  kept <- if (!same_window(window, whole)) list(window = window)
  structure(c(list(x = grid$x, y = grid$y, z = z, outside = outside, grid = grid), kept, fields),
            class = c(subclass, "bb_ud"), crs = crs)
}

#' Isopleth lines of a utilisation distribution
#'
#' The boundaries of the isopleth regions of [ud_area()]. The lines are
#' contour lines of the volume surface (each cell's cumulative probability
#' when cells are taken in decreasing order of probability) at the given
#' levels, through values interpolated between cell centres, as plots draw
#' them. The polygons are the regions `ud_area()` measures: the cells wholly
#' within the level, bounded by cell edges.
#'
#' @inheritParams ud_area
#' @param as `"data.frame"` for the vertices of the lines, or `"sf"` for
#'   polygons (needs the sf package).
#' @return For `as = "data.frame"`, a data frame with one row per vertex:
#'   `level`, `piece` (an integer numbering the separate closed or open
#'   lines, over all levels) and the vertex coordinates `x` and `y`. For
#'   `as = "sf"`, an sf data frame with one row per level: `level`, `area`
#'   (the area of the polygons, in map units squared) and a MULTIPOLYGON
#'   geometry with holes where the region has them, in the coordinate
#'   reference system of the track. The polygons are the cells that
#'   [ud_area()] counts whole, so their area is `ud_area()`'s less the share
#'   it counts of the cell that crosses the level (less than one cell; 0.01 %
#'   for the buffalo Cilla on her default grid). The lines, interpolated
#'   between cell centres, enclose areas that differ from these by 1 to 2 %
#'   on default grids (more where the region is many small patches, each
#'   drawn smaller than its cells), and agree as the cells shrink.
#'   A list of distributions gives the rows of each with a first column
#'   `id`, periods with a first column `period` (after `id` for several
#'   animals). A level without a complete isopleth on the grid gives no lines (an
#'   empty polygon) and a warning.
#' @export
#' @examples
#' ud <- bb_ud(bb_simulate(100), diffusion = 10)
#' lines95 <- ud_contour(ud, 0.95)
#' plot(y ~ x, data = lines95, type = "n", asp = 1)
#' for (p in split(lines95, lines95$piece)) lines(p$x, p$y)
#' if (requireNamespace("sf", quietly = TRUE)) {
#'   ranges <- ud_contour(ud, c(0.5, 0.95), as = "sf")
#'   ranges
#' }
ud_contour <- function(ud, levels = c(0.5, 0.95), as = c("data.frame", "sf")) {
  as <- match.arg(as)
  if (inherits(ud, "bb_ud_periods")) return(stack_results(lapply(ud, ud_contour, levels = levels, as = as), "period"))
  if (is_ud_list(ud)) {
    return(stack_results(lapply(ud, ud_contour, levels = levels, as = as)))
  }
  check_ud(ud)
  levels <- check_levels(levels)
  off <- levels_off_grid(ud, levels)
  if (as == "sf") return(isopleth_polygons(ud, levels, empty = off))
  # A level given twice has one set of lines.
  keep <- unique(levels[!off])
  pieces <- if (length(keep)) volume_lines(ud, keep) else list()
  if (!length(pieces)) {
    return(data.frame(level = numeric(), piece = integer(), x = numeric(), y = numeric()))
  }
  do.call(rbind, lapply(seq_along(pieces), function(k) {
    p <- pieces[[k]]
    data.frame(level = p$level, piece = k, x = p$x, y = p$y)
  }))
}

# The areas of `levels` in map units squared, NA where the grid holds too
# little, without the warnings of ud_area().
quiet_areas <- function(ud, levels) {
  area <- isopleth_cells(ud, levels) * ud$grid$cell_size^2
  area[suppressWarnings(levels_off_grid(ud, levels))] <- NA
  area
}

# Cells wider than `coarse_cell_ratio` standard deviations of the typical
# bridge blur the distribution: its isopleth regions then grow with the
# cell size (on the buffalo Cilla, whose bridges have a median standard
# deviation of 108 m, the 50 % area is 28 % above its limit on 360 m cells
# and 2 % on 72 m cells).
coarse_cell_ratio <- 2

coarse_cells <- function(ud) {
  isTRUE(ud$grid$cell_size > coarse_cell_ratio * ud$bridge_sd)
}

# Levels whose isopleth would need more probability than the grid holds.
levels_off_grid <- function(ud, levels) {
  on_cells <- sum(ud_cells(ud))
  total <- on_cells + ud$outside
  if (!(total > 0)) {
    warn_lormet("the distribution holds no probability (for an encounter raster: the animals never meet); no isopleth exists",
                "lormet_warning_no_probability")
    return(rep(TRUE, length(levels)))
  }
  on_grid <- on_cells / total
  off <- levels > on_grid
  if (any(off)) {
    warn_lormet(sprintf("only %.4g %% of the distribution lies on the grid: no complete isopleth for level %s; widen the grid's buffer",
                        100 * on_grid, paste(format(levels[off]), collapse = ", ")),
                "lormet_warning_outside_grid", outside = 1 - on_grid)
  }
  off
}

check_levels <- function(levels, arg = "levels") {
  levels <- check_numeric_vector(levels, arg)
  bad <- which(!(levels > 0 & levels < 1))
  if (length(bad)) {
    stop_arg(arg, "must lie strictly between 0 and 1; element ", bad[1], " is ", format(levels[bad[1]]))
  }
  levels
}

check_ud <- function(ud, arg = "ud") {
  if (!inherits(ud, "bb_ud")) {
    stop_arg(arg, "must be a utilisation distribution made by bb_ud(), not ", describe_type(ud))
  }
  ud
}

#' @export
print.bb_ud <- function(x, ...) {
  cat(sprintf("<%s> %d x %d cells of %s\n", class(x)[1], length(x$x), length(x$y),
              format_length(x$grid$cell_size, x)))
  if (!is.null(x$diffusion)) {
    cat(sprintf("diffusion: %s; time step %s s%s\n",
                if (is.function(x$diffusion)) "a function of time"
                else paste(format(as.double(x$diffusion), digits = 4), diffusion_unit(x)),
                format(x$time_step, digits = 4),
                switch(x$states %||% "", smoothed = "; states smoothed on every fix", bridge = "; classic bridges", "")))
  }
  cat("probability outside the grid: ", format_share(x$outside), "\n", sep = "")
  levels <- c(0.5, 0.95)
  area <- quiet_areas(x, levels)
  cat(sprintf("area of the %g %% isopleth: %s\n", 100 * levels,
              format_area(area, crs_metres(crs_of(x)))), sep = "")
  if (coarse_cells(x)) {
    cat(sprintf("cells coarse against the bridges (median standard deviation %s): the areas depend on the cell size, see ud_area()\n",
                format(x$bridge_sd, digits = 3)))
  }
  invisible(x)
}

#' Utilisation distributions as data frames
#'
#' The cells of a distribution in long form, one row per cell, ready for
#' ggplot2 (`geom_raster(aes(x, y, fill = probability))`) or for a table.
#' The probabilities on the grid add up to `1 - x$outside`; a list of
#' distributions stacks its animals, periods their periods.
#'
#' @param x A `bb_ud` from [bb_ud()], [encounter_ud()] or [new_bb_ud()]; a
#'   list of them (`bb_ud_list`, one per animal); or the distributions of
#'   periods (`bb_ud(periods = )`, one animal or several).
#' @param ... Not used.
#' @return A data frame with the columns `x` and `y` (the cell centre) and
#'   `probability`, x varying fastest; for several animals a first column
#'   `id`, for periods a column `period` (after `id` for several animals),
#'   both in the order of the list.
#' @seealso [as.data.frame.bb_raster()] for speed rasters, [ud_contour()]
#'   for isopleth lines.
#' @export
#' @examples
#' herd <- rbind(cbind(id = "a", as.data.frame(bb_simulate(40, seed = 1))),
#'               cbind(id = "b", as.data.frame(bb_simulate(40, seed = 2))))
#' tracks <- bb_track(herd, error = "error", id = "id")
#' uds <- bb_ud(tracks, diffusion = 10, grid = bb_grid(tracks, cell_size = 100, buffer = 500))
#' cells <- as.data.frame(uds)
#' head(cells)
#' tapply(cells$probability, cells$id, sum)
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   ggplot2::ggplot(cells, ggplot2::aes(x, y, fill = probability)) +
#'     ggplot2::geom_raster() + ggplot2::facet_wrap(~id) + ggplot2::coord_equal()
#' }
as.data.frame.bb_ud <- function(x, ...) {
  data.frame(x = rep(x$x, times = length(x$y)), y = rep(x$y, each = length(x$x)),
             probability = as.vector(x$z))
}

#' @rdname as.data.frame.bb_ud
#' @export
as.data.frame.bb_ud_list <- function(x, ...) stack_results(lapply(x, as.data.frame))

# How far the probabilities of a distribution may add up from 1: far above
# the rounding of sums over millions of cells (1e-10), far below any share
# a user reads off.
probability_slack <- 1e-6

#' Plot a utilisation distribution
#'
#' The distribution as an image, the isopleths of [ud_contour()] over it and
#' the track (or tracks) it came from. By default cells are coloured by the
#' volume of the distribution, the darkest being the most probable 5 %,
#' the next the following 5 % and so on, which shows the whole range where a
#' linear scale would show only the peaks; cells beyond the largest isopleth
#' drawn (95 % by default, 95 % without levels) are left blank on either
#' scale, so that no colour lies outside its line, and the view is the part
#' of the grid that holds the shaded cells and the tracks. A colour key says which isopleth (or which
#' probability) a colour stands for. Several tracks (as those of an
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
    legend <- list(legend = c(legend$legend, names_of), lty = c(legend$lty, rep(1L, length(tracks))),
                   col = c(legend$col, opaque(track_col)), lwd = c(legend$lwd, rep(2, length(tracks))))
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
      colour_key(rev(col), ticks = (1 - shown / top) * length(col), labels = format_key_values(100 * shown),
                 title = "isopleth (%)", corner = corners[1])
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
                       sprintf("%g %%: none, only %.3g %% on the grid", 100 * wanted, 100 * on_grid)),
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

# ---- lists of distributions, one per animal -------------------------------

# Still a plain named list underneath: `uds$a`, lapply() and names() work
# as on the list bb_ud() returned before it had a class.
new_bb_ud_list <- function(uds) structure(uds, class = "bb_ud_list")

# A list of distributions in any form: a bb_ud_list or a plain list of bb_ud.
is_ud_list <- function(x) inherits(x, "bb_ud_list") || is_result_list(x, "bb_ud")

#' @export
`[.bb_ud_list` <- function(x, i) new_bb_ud_list(NextMethod())

#' @export
print.bb_ud_list <- function(x, ...) {
  cat(sprintf("<bb_ud_list> %d utilisation distribution%s\n", length(x), if (length(x) == 1) "" else "s"))
  if (!length(x)) return(invisible(x))
  summary <- data.frame(
    id = names(x) %||% seq_along(x),
    cells = vapply(x, function(ud) sprintf("%d x %d of %s", length(ud$x), length(ud$y),
                                           format(ud$grid$cell_size, scientific = FALSE)), ""),
    outside = vapply(x, function(ud) format_share(ud$outside), ""),
    area_95 = vapply(x, function(ud) format_area(quiet_areas(ud, 0.95), crs_metres(crs_of(ud))), "")
  )
  print(utils::head(summary, 10), row.names = FALSE)
  if (length(x) > 10) cat(sprintf("# ... %d more animals\n", length(x) - 10))
  invisible(x)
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
      stop_arg("x", sprintf("holds %d distributions, too many for panels; plot x[1:16], or all with type = \"isopleths\"",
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
  main <- main %||% sprintf("%s isopleths of %d animals", paste0(100 * rev(levels), " %", collapse = " and "),
                            length(x))
  graphics::plot(range(xs), range(ys), type = "n", asp = asp, main = main,
                 xlab = xlab %||% titles[["x"]], ylab = ylab %||% titles[["y"]], axes = FALSE, ...)
  draw_map_axes()
  for (i in which(!vapply(tracks, is.null, logical(1)))) {
    graphics::lines(tracks[[i]]$x, tracks[[i]]$y, col = grDevices::adjustcolor(col[i], 0.3), lwd = 0.5)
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
  graphics::legend(corners_by_emptiness(xs, ys)[1],
                   legend = c(labels, if (length(levels) > 1) paste0(100 * levels, " %")),
                   col = c(col, rep("grey20", if (length(levels) > 1) length(levels) else 0)),
                   lty = c(rep(1, length(x)), if (length(levels) > 1) seq_along(levels)),
                   lwd = c(rep(2, length(x)), rep(1, if (length(levels) > 1) length(levels) else 0)),
                   bg = grDevices::adjustcolor("white", 0.8), box.col = NA, cex = 0.75,
                   inset = 0.01, title = if (length(levels) == 1) paste0(100 * levels, " % isopleths"))
  invisible(x)
}

#' @export
as_spatraster.bb_ud <- function(x, ...) {
  grid_raster(x, list(probability = x$z))
}

#' @export
as_spatraster.bb_ud_list <- function(x, ...) as_spatraster.list(x, ...)
