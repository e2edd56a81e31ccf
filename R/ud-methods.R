# Utilisation distributions as objects: the constructor shared by every
# raster of probability (bb_ud(), encounter_ud()), lists of them (one per
# animal), and what is read from them: isopleth lines, the checks of levels
# and distributions, printing, data frames and terra rasters. Their plots are
# in ud-plot.R, the generic as_spatraster() in spatial.R, the volume surface
# and its isopleths in isopleths.R.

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
#' @family distributions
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
    stop_arg("...", "must not name a field `window`: it is the distribution's own, ",
             "the part of the grid its cells are kept over")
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
    stop_arg("z", sprintf(paste("and `outside` must add up to 1 (or both be 0 for an empty",
                                "distribution); sum(z) is %s and outside %s"),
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
#' @family distribution results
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
  if (inherits(ud, "bb_ud_periods")) {
    return(stack_results(lapply(ud, ud_contour, levels = levels, as = as), "period"))
  }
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
    warn_lormet(paste("the distribution holds no probability (for an encounter raster: the",
                      "animals never meet); no isopleth exists"),
                "lormet_warning_no_probability")
    return(rep(TRUE, length(levels)))
  }
  on_grid <- on_cells / total
  off <- levels > on_grid
  if (any(off)) {
    warn_lormet(sprintf(paste("only %.4g %% of the distribution lies on the grid: no complete",
                              "isopleth for level %s; widen the grid's buffer"),
                        100 * on_grid, paste(format(levels[off]), collapse = ", ")),
                "lormet_warning_outside_grid", outside = 1 - on_grid)
  }
  off
}

check_levels <- function(levels, arg = "levels") {
  levels <- check_numeric_vector(levels, arg)
  bad <- which(!(levels > 0 & levels < 1))
  if (length(bad)) {
    stop_arg(arg, "must lie strictly between 0 and 1; element ", bad[1], " is ",
             format(levels[bad[1]]))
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
                switch(x$states %||% "", smoothed = "; states smoothed on every fix",
                       bridge = "; classic bridges", "")))
  }
  cat("probability outside the grid: ", format_share(x$outside), "\n", sep = "")
  levels <- c(0.5, 0.95)
  area <- quiet_areas(x, levels)
  cat(sprintf("area of the %g %% isopleth: %s\n", 100 * levels,
              format_area(area, crs_metres(crs_of(x)))), sep = "")
  if (coarse_cells(x)) {
    cat(sprintf(paste("cells coarse against the bridges (median standard deviation %s):",
                      "the areas depend on the cell size, see ud_area()\n"),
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
#' @family distribution results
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
  cat(sprintf("<bb_ud_list> %d utilisation distribution%s\n", length(x),
              if (length(x) == 1) "" else "s"))
  if (!length(x)) return(invisible(x))
  summary <- data.frame(
    id = names(x) %||% seq_along(x),
    cells = vapply(x, function(ud) {
      sprintf("%d x %d of %s", length(ud$x), length(ud$y),
              format(ud$grid$cell_size, scientific = FALSE))
    }, ""),
    outside = vapply(x, function(ud) format_share(ud$outside), ""),
    area_95 = vapply(x, function(ud) {
      format_area(quiet_areas(ud, 0.95), crs_metres(crs_of(ud)))
    }, "")
  )
  print(utils::head(summary, 10), row.names = FALSE)
  if (length(x) > 10) cat(sprintf("# ... %d more animals\n", length(x) - 10))
  invisible(x)
}

#' @export
as_spatraster.bb_ud <- function(x, ...) { # nolint: object_name_linter. S3 method
  grid_raster(x, list(probability = x$z))
}

#' @export
as_spatraster.bb_ud_list <- function(x, ...) { # nolint: object_name_linter. S3 method
  as_spatraster.list(x, ...)
}
