# Isopleth areas (home-range areas, as they are commonly called): the
# isopleth regions of utilisation distributions as areas, with the crossing
# cell counted by the share the level needs, the
# warning when the cells are coarse against the bridges (with the areas on
# cells half as large), and their printing in the units of the map.

#' Isopleth areas (home-range areas) of a utilisation distribution
#'
#' The area of the smallest region holding a given share of the
#' distribution, commonly called the home-range area. For a Brownian bridge
#' distribution ([bb_ud()]) that is the area of where the animal was over
#' the tracking period (an occurrence distribution), not of the long-run
#' range that autocorrelated kernel methods estimate. Cells are taken in
#' decreasing order of probability while
#' their cumulative probability (the volume) stays within the level, and the
#' cell that crosses the level counts by the share of its probability that
#' the level still needs. The area is that count of cells times the cell
#' area, in map units squared. It is continuous and increasing in the level,
#' above 0 for every level above 0, and a whole number of cells where the
#' level falls on a cell boundary. This is the one area of an isopleth: the
#' polygons of [ud_contour()] with `as = "sf"` are these cells (but the
#' crossing cell), and their areas agree with these to within a cell (0.3 %
#' or less on the default grids of the six buffalo of the benchmarks). Contour
#' lines, as plots draw them, interpolate between cell centres and enclose
#' areas 1 to 2 % apart on default grids.
#'
#' On cells coarse against the bridges (a side above twice the median
#' standard deviation of the bridge states, the `bridge_sd` of a [bb_ud()])
#' each cell blurs the distribution over its width and the areas grow with
#' the cell size. A warning (class `lormet_warning_coarse_cells`) then gives
#' the areas on cells half as large, computed on the same extent with the
#' same time step; when those would exceed the memory limit or take more
#' than a minute, it gives the areas on cells twice as large instead.
#'
#' @param ud A [bb_ud()], or a list of them (one per animal, or one per
#'   period from `bb_ud(periods = )`).
#' @param levels Shares of the distribution, strictly between 0 and 1.
#' @param ci `TRUE` to add the areas at the two ends of the 95 % confidence
#'   interval of the distribution's diffusion: see Uncertainty. Only for
#'   distributions of [bb_ud()] (and their lists).
#' @section Uncertainty:
#'   With `ci = TRUE` the distribution is computed again, on the same track,
#'   grid, time step and periods, with the diffusion at the lower and at the
#'   upper end of its 95 % confidence interval, and the areas of those two
#'   distributions are the columns `area_lower` and `area_upper`. They show
#'   the uncertainty of the diffusion alone: not that of the fixes, of the
#'   model, or of the animal's behaviour beyond the track (a longer track of
#'   the same animal would give a different distribution by more than this).
#'
#'   A constant from [bb_diffusion()] carries its interval (attribute `ci`,
#'   from the likelihood profile); a plain number or a function of time has
#'   none and is refused. An estimate that is the smallest or largest of its
#'   `candidates`, or whose interval is held at their range, gives a warning
#'   (class `lormet_warning_edge`) that names the end taken at a candidate
#'   rather than at the profile. A path from `bb_diffusion(method = "windowed")`
#'   carries a band, each piece's interval (the mean of the profile
#'   intervals of the values its windows gave it): the ends are the paths
#'   through the pieces' lower ends and through their upper ends. Each piece
#'   then sits at its own end, so the range shows how far the areas move if
#'   every piece is as low (or as high) as its own fixes allow, a
#'   wider range than the uncertainty of the path's overall level. A
#'   [bb_diffusion_path()] made by hand has a band only when it is given
#'   `lower` and `upper`, and is refused without one. An upper end that is
#'   infinite (a profile that never falls far enough; for a path, on any
#'   piece) gives areas
#'   `NA` with a warning. Each end costs one more computation of the
#'   distribution (for periods, of the period's states); the ends' areas
#'   are not compared with finer cells (the distribution's own areas are,
#'   on coarse cells).
#' @return A data frame of class `bb_area` with columns `level` and `area`
#'   (map units squared), and first a column `id` for a list of
#'   distributions; it prints the areas in km^2, ha or m^2 when the
#'   coordinate reference system is in metres (or feet), in map units^2
#'   otherwise. A level above the probability that lies on the grid has no
#'   complete isopleth there: its area is `NA`, with a warning. With `ci`,
#'   the columns `area_lower` and `area_upper`: the areas at the lower and
#'   at the upper end of the diffusion's interval. The distributions of
#'   periods give a first column `period` (after `id` for several animals).
#' @family distribution results
#' @export
#' @examples
#' ud <- bb_ud(bb_simulate(100), diffusion = 10)
#' ud_area(ud, levels = c(0.5, 0.9, 0.95))
#' # the areas at the ends of the diffusion's confidence interval
#' track <- bb_simulate(100, diffusion = 10)
#' ud_area(bb_ud(track, diffusion = bb_diffusion(track)), ci = TRUE)
ud_area <- function(ud, levels = c(0.5, 0.95), ci = FALSE) {
  if (inherits(ud, "bb_ud_periods")) {
    areas <- stack_results(stats::setNames(each_with_ci_bar(seq_along(ud), ci, function(i) {
      unclass_area(ud_area(ud[[i]], levels, ci))
    }), names(ud)), "period")
    return(new_bb_area(areas, crs_of(ud[[1]])))
  }
  if (is_ud_list(ud)) {
    labels <- condition_labels(ud)
    # a herd of bb_ud() distributions computes each end over all animals
    herd <- check_flag(ci, "ci") && all(vapply(ud, made_by_bb_ud, logical(1)))
    if (herd) {
      levels <- check_levels(levels)
      for (i in seq_along(ud)) with_animal_label(labels[i], check_ud(ud[[i]]))
    }
    ends <- if (herd) herd_ci_uds(ud, labels)
    areas <- each_with_ci_bar(seq_along(ud), ci && !herd, function(i) {
      with_animal_label(labels[i], unclass_area(
        if (herd) areas_with_ends(ud[[i]], levels, ends[[i]]) else ud_area(ud[[i]], levels, ci)
      ))
    })
    areas <- stack_results(stats::setNames(areas, names(ud)))
    return(new_bb_area(areas, reported_crs(unclass(ud))))
  }
  check_ud(ud)
  levels <- check_levels(levels)
  # the ends (and their refusals) before the distribution's own warnings
  ends <- if (check_flag(ci, "ci")) diffusion_ci_uds(ud)
  areas_with_ends(ud, levels, ends)
}

# The areas of a distribution `ud` at checked `levels`, with those of the
# distributions at its interval's `ends` (diffusion_ci_uds()) when given.
areas_with_ends <- function(ud, levels, ends = NULL) {
  area <- isopleth_areas(ud, levels)
  if (coarse_cells(ud)) warn_coarse_cells(ud, levels, area)
  areas <- data.frame(level = levels, area = area)
  if (!is.null(ends)) {
    # The ends share the grid, so the coarse-cell warning is the one above:
    # theirs, which would compute each end again on cells half as large, is
    # not made.
    ends <- lapply(ends, function(end) {
      if (is.null(end)) return(NA_real_)
      isopleth_areas(end, levels)
    })
    areas <- data.frame(areas, area_lower = ends$lower, area_upper = ends$upper)
  }
  new_bb_area(areas, crs_of(ud))
}

# The areas of the isopleth levels, NA (with a warning) for a level beyond
# the probability on the grid.
isopleth_areas <- function(ud, levels) {
  area <- isopleth_cells(ud, levels) * ud$grid$cell_size^2
  area[levels_off_grid(ud, levels)] <- NA
  area
}

# f() of each of `along`; with `ci`, where each distribution is computed
# again twice, under one bar over them all, theirs quiet under it.
each_with_ci_bar <- function(along, ci, f) {
  bar <- if (isTRUE(ci) && length(along) > 1L) {
    progress_bar("Areas at the diffusion's interval", length(along))
  }
  lapply(along, function(i) {
    if (!is.null(bar)) {
      old <- options(lormet.progress = FALSE)
      on.exit(options(old))
    }
    value <- f(i)
    progress_tick(bar)
    value
  })
}

# The warning on coarse cells, with the areas the same distribution has on
# cells half as large.
warn_coarse_cells <- function(ud, levels, area) {
  # A finer raster that would not fit in memory, or take over a minute,
  # gives way to the coarser one, which costs nothing.
  # A mixture of ud_mean() has no one track and diffusion to recompute.
  finer <- if (!is.null(ud$diffusion)) {
    tryCatch(finer_areas(ud, levels), lormet_error_memory = function(e) NULL,
             lormet_message_long_run = function(m) NULL)
  }
  other <- finer %||% coarser_areas(ud, levels)
  change <- other / area - 1
  by <- paste(sprintf("%s at %g %%", vapply(change, format_change, ""), 100 * levels),
              collapse = ", ")
  warn_lormet(sprintf(paste("cells of %s %s are coarse against the bridges",
                            "(median standard deviation %s):",
                            "the areas depend on the cell size;",
                            "on cells %s as large (%s) they are %s;",
                            "smaller cells give areas closer to the limit"),
                      format(ud$grid$cell_size, digits = 4), map_units(ud) %||% "map units",
                      format(ud$bridge_sd, digits = 3),
                      if (is.null(finer)) "twice" else "half",
                      format(ud$grid$cell_size * if (is.null(finer)) 2 else 0.5, digits = 4), by),
              "lormet_warning_coarse_cells", levels = levels, area = area,
              other_cell_size = ud$grid$cell_size * if (is.null(finer)) 2 else 0.5,
              other_area = other, change = change)
}

format_change <- function(change) {
  if (is.na(change)) return("unknown")
  sprintf("%.3g %% %s", 100 * abs(change), if (change < 0) "smaller" else "larger")
}

# The areas of the same track, diffusion and time step on the grid's extent
# in cells half as large (each cell split in four).
finer_areas <- function(ud, levels) {
  cell <- ud$grid$cell_size
  split <- function(centres) as.vector(rbind(centres - cell / 4, centres + cell / 4))
  half <- new_bb_grid(split(ud$x), split(ud$y), cell / 2, crs = crs_of(ud$grid))
  # (a period's distribution is compared with the same period's)
  finer <- withCallingHandlers(
    ud_again(ud, grid = half)[[1]],
    lormet_warning_outside_grid = function(w) invokeRestart("muffleWarning"))
  quiet_areas(finer, levels)
}

# The areas on cells twice as large: blocks of two by two cells summed (the
# rasters integrate the normals over each cell, so the sum is the raster of
# the larger cell), an odd last row or column with an empty neighbour.
coarser_areas <- function(ud, levels) {
  # the blocks that hold the window, as the whole grid pairs its cells
  # (1 and 2, 3 and 4, ...): the others are all +0 and come last in any order
  w <- ud_window(ud)
  odd <- function(i) i - (i + 1L) %% 2L
  box <- c(x0 = odd(w[["x0"]]), x1 = min(length(ud$x), odd(w[["x1"]]) + 1L),
           y0 = odd(w[["y0"]]), y1 = min(length(ud$y), odd(w[["y1"]]) + 1L))
  z <- ud_box(ud, box)
  if (nrow(z) %% 2L) z <- rbind(z, 0)
  if (ncol(z) %% 2L) z <- cbind(z, 0)
  rows <- rep(seq_len(nrow(z) / 2L), each = 2L)
  cols <- rep(seq_len(ncol(z) / 2L), each = 2L)
  blocks <- t(rowsum(t(rowsum(z, rows)), cols))
  cell <- 2 * ud$grid$cell_size
  grid <- new_bb_grid(seq(0, by = cell, length.out = nrow(blocks)),
                      seq(0, by = cell, length.out = ncol(blocks)), cell)
  quiet_areas(list(z = blocks, outside = ud$outside, grid = grid), levels)
}

new_bb_area <- function(areas, crs) {
  structure(areas, class = c("bb_area", "data.frame"), crs = crs)
}

#' @export
format.bb_area <- function(x, ...) {
  out <- as.data.frame(unclass_area(x))
  metres <- crs_metres(attr(x, "crs", exact = TRUE))
  # one unit for every area, so that a column never holds km^2 beside ha
  columns <- intersect(c("area", "area_lower", "area_upper"), names(out))
  unit <- area_unit(unlist(out[columns]), metres)
  for (column in columns) out[[column]] <- format_area(x[[column]], metres, unit)
  out
}

#' @export
print.bb_area <- function(x, ...) {
  print(format(x), row.names = FALSE, right = TRUE)
  invisible(x)
}

unclass_area <- function(x) {
  class(x) <- "data.frame"
  attr(x, "crs") <- NULL
  x
}

#' Summaries of utilisation distributions
#'
#' The isopleth areas (home-range areas) of one or several utilisation
#' distributions as one table, as [ud_area()] gives them.
#'
#' @param object A [bb_ud()] or a `bb_ud_list`.
#' @param levels Isopleth levels, strictly between 0 and 1.
#' @param ... Unused.
#' @return A `bb_area` data frame with columns `animal` (the names of a
#'   list; none for a single distribution), for the distributions of
#'   periods `period`, then `level` and `area` (map units squared), printed
#'   in km^2, ha or m^2 on a metric map.
#' @family distribution results
#' @export
#' @examples
#' herd <- rbind(cbind(id = "a", as.data.frame(bb_simulate(60, seed = 1))),
#'               cbind(id = "b", as.data.frame(bb_simulate(60, seed = 2))))
#' uds <- bb_ud(bb_track(herd, error = "error", id = "id"), diffusion = 10)
#' summary(uds)
#' summary(uds$a, levels = c(0.5, 0.9))
summary.bb_ud <- function(object, levels = c(0.5, 0.95), ...) {
  areas <- ud_area(object, levels)
  new_bb_area(data.frame(level = areas$level, area = areas$area), attr(areas, "crs", exact = TRUE))
}

#' @rdname summary.bb_ud
#' @export
summary.bb_ud_list <- function(object, levels = c(0.5, 0.95), ...) {
  areas <- ud_area(object, levels)
  animal <- if (is.null(areas$id)) rep(NA_character_, nrow(areas)) else as.character(areas$id)
  # the distributions of periods keep their period
  out <- data.frame(animal = animal, areas[intersect("period", names(areas))],
                    level = areas$level, area = areas$area)
  new_bb_area(out, attr(areas, "crs", exact = TRUE))
}
