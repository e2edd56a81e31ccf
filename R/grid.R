#' A grid of square cells around a track
#'
#' Square cells of side `cell_size` covering the bounding box of the track's
#' fixes widened by `buffer` on every side. The grid is the raster support of
#' [bb_ud()], [encounter_ud()] and [speed_distribution()].
#'
#' @param track A [bb_track()], or a list of them (the grid then covers all).
#' @param cell_size Side of a square cell, in map units; positive.
#' @param buffer Margin added around the fixes, in map units; non-negative.
#' @return A `bb_grid`: a list with the increasing cell-centre vectors `x` and
#'   `y` and the `cell_size`, with the coordinate reference system of the
#'   tracks in the attribute `"crs"` when they have one.
#' @family distributions
#' @export
#' @examples
#' grid <- bb_grid(bb_simulate(50), cell_size = 50, buffer = 500)
#' grid
bb_grid <- function(track, cell_size, buffer = 0) {
  tracks <- if (inherits(track, "bb_track")) list(track) else track
  if (!is.list(tracks) || is.data.frame(tracks) || !length(tracks)) check_track(track)
  for (i in seq_along(tracks)) {
    check_track(tracks[[i]], if (length(tracks) > 1) sprintf("track[[%d]]", i) else "track")
  }
  grid_of_tracks(tracks, cell_size, buffer)
}

# bb_grid() of a list of checked tracks.
grid_of_tracks <- function(tracks, cell_size, buffer) {
  cell_size <- check_number(cell_size, "cell_size", min = 0, min_open = TRUE)
  buffer <- check_number(buffer, "buffer", min = 0)
  xs <- unlist(lapply(tracks, `[[`, "x"))
  ys <- unlist(lapply(tracks, `[[`, "y"))
  centres <- function(lo, hi) {
    n <- max(2L, ceiling((hi - lo) / cell_size))
    mid <- (lo + hi) / 2
    mid + (seq_len(n) - (n + 1) / 2) * cell_size
  }
  nx <- ceiling((diff(range(xs)) + 2 * buffer) / cell_size)
  ny <- ceiling((diff(range(ys)) + 2 * buffer) / cell_size)
  if (max(nx, 2) * max(ny, 2) > .Machine$integer.max) {
    stop_arg("cell_size", "is too small: the grid would have more than 2^31 - 1 cells")
  }
  check_cell_area(cell_size, max(nx, 2) * max(ny, 2), "cell_size")
  # A distribution of bb_ud() keeps the cells its animal's bridges reach, so
  # a shared grid of several tracks costs the raster of the largest animal's
  # own extent within it.
  own <- vapply(tracks, function(t) {
    c(min(max(nx, 2), ceiling((diff(range(t$x)) + 2 * buffer) / cell_size)),
      min(max(ny, 2), ceiling((diff(range(t$y)) + 2 * buffer) / cell_size)))
  }, numeric(2))
  largest <- own[, which.max(pmax(own[1, ], 2) * pmax(own[2, ], 2))]
  shape <- pmax(largest, 2)
  guard_cost("bb_grid", cost_rates$grid, cells = shape[1] * shape[2],
             cell_arg = "cell_size", shape = shape)
  new_bb_grid(centres(min(xs) - buffer, max(xs) + buffer),
              centres(min(ys) - buffer, max(ys) + buffer), cell_size,
              crs = shared_crs(list(track = tracks)))
}

new_bb_grid <- function(x, y, cell_size, crs = NULL) {
  structure(list(x = as.double(x), y = as.double(y), cell_size = as.double(cell_size)),
            class = "bb_grid", crs = crs)
}

# The cell centres, x varying fastest, in the order of as.data.frame() of a
# distribution on the grid.
#' @export
as.data.frame.bb_grid <- function(x, ...) {
  data.frame(x = rep(x$x, times = length(x$y)), y = rep(x$y, each = length(x$x)))
}

#' @export
print.bb_grid <- function(x, ...) {
  edges <- format_number(c(min(x$x) - x$cell_size / 2, max(x$x) + x$cell_size / 2,
                           min(x$y) - x$cell_size / 2, max(x$y) + x$cell_size / 2), digits = 9)
  cat(sprintf("<bb_grid> %d x %d cells of %s %s; x %s to %s, y %s to %s\n",
              length(x$x), length(x$y), format_number(x$cell_size, 6),
              map_units(x) %||% "map units",
              edges[1], edges[2], edges[3], edges[4]))
  invisible(x)
}

check_grid <- function(grid, arg = "grid") {
  if (!inherits(grid, "bb_grid")) {
    stop_arg(arg, "must be a grid made by bb_grid(), not ", describe_type(grid))
  }
  size <- grid$cell_size
  if (!is.numeric(size) || length(size) != 1L || !is.finite(size) || !(size > 0)) {
    stop_arg(paste0(arg, "$cell_size"), "must be a positive number, not ", describe_type(size))
  }
  check_grid_centres(grid$x, paste0(arg, "$x"), size, min_length = 2L)
  check_grid_centres(grid$y, paste0(arg, "$y"), size, min_length = 1L)
  check_cell_area(size, as.double(length(grid$x)) * length(grid$y), paste0(arg, "$cell_size"))
  grid
}

# Areas are cells times the cell area, and a point mass is drawn a billionth
# of a cell wide: both must be finite numbers (cells of 1e300 map units have
# an area of Inf).
check_cell_area <- function(cell_size, cells, arg) {
  if (!is.finite(cell_size^2 * cells) || !is.finite((1e-9 * cell_size)^2)) {
    stop_arg(arg,
             sprintf(paste("is too large: %d cells of %s map units have no finite area;",
                           "use cells about the size of the animal's bridges"),
                     as.integer(cells), format(cell_size)))
  }
  invisible(cell_size)
}

# The native rasters index their cells with C ints.
check_raster_cells <- function(grid, arg = "grid") {
  nx <- length(grid$x)
  ny <- length(grid$y)
  if (as.double(nx) * ny > .Machine$integer.max) {
    stop_arg(arg,
             sprintf(paste("has %d x %d cells, more than the 2^31 - 1 a raster can hold;",
                           "use larger cells"),
                     nx, ny))
  }
  invisible(grid)
}

# The rasters take the cell size from the first two x centres and use it for
# both axes, so the centres of a grid edited by hand must still be finite,
# increasing and `cell_size` apart on both axes (square cells).
check_grid_centres <- function(centres, arg, size, min_length) {
  if (!is.numeric(centres) || length(centres) < min_length) {
    stop_arg(arg, "must have at least ", min_length, " centre", if (min_length > 1) "s",
             ", not ", describe_type(centres))
  }
  bad <- which(!is.finite(centres))
  if (length(bad)) {
    stop_arg(arg, "must be finite; centre ", bad[1], " is ", describe_value(centres[bad[1]]))
  }
  gaps <- diff(centres)
  down <- which(!(gaps > 0))
  if (length(down)) {
    stop_arg(arg, "must be strictly increasing; centre ", down[1] + 1, " is not above centre ",
             down[1])
  }
  slack <- 1e-6 * size + 8 * .Machine$double.eps * max(abs(centres))
  off <- which(abs(gaps - size) > slack)
  if (length(off)) {
    stop_arg(arg, "must be evenly spaced, the cell size (", format(size),
             ") apart, for square cells; centres ",
             off[1], " and ", off[1] + 1, " are ", format(gaps[off[1]]), " apart")
  }
  invisible(centres)
}

# Whether two rasters lie on the same cells: the same counts, cell size and
# centres, to rounding (1e-9 of a cell).
same_cells <- function(a, b) {
  slack <- 1e-9 * a$grid$cell_size
  length(a$x) == length(b$x) && length(a$y) == length(b$y) &&
    abs(a$grid$cell_size - b$grid$cell_size) <= slack &&
    all(abs(a$x - b$x) <= slack) && all(abs(a$y - b$y) <= slack)
}
