# The window of a grid that a distribution's cells are stored over. An
# animal on a herd's shared grid reaches only the cells near its own bridges;
# every other cell of the lattice holds exactly +0. A bb_ud keeps the cells of
# its window only (field `window`, the first and last index of its x and y
# centres in the grid) and expands on demand: `$z` and `[["z"]]` give the
# matrix over the whole grid as before, and the methods that can work on the
# window read it directly (ud_cells(), ud_box()), which gives the same doubles
# because the cells beyond it add nothing to a sum or a product. A
# distribution without the field covers its whole grid.

# A window: x indices first and last, y indices first and last.
full_window <- function(nx, ny) c(x0 = 1L, x1 = as.integer(nx), y0 = 1L, y1 = as.integer(ny))

window_dim <- function(w) c(w[["x1"]] - w[["x0"]] + 1L, w[["y1"]] - w[["y0"]] + 1L)

same_window <- function(a, b) all(a == b)

# The window of a distribution (or a plain list with x, y, z), the whole
# grid when it keeps none.
ud_window <- function(ud) {
  .subset2(ud, "window") %||% full_window(length(.subset2(ud, "x")), length(.subset2(ud, "y")))
}

# The stored cells: the probabilities over ud_window(ud).
ud_cells <- function(ud) .subset2(ud, "z")

# The probabilities over `box`, a window of the same grid: the stored cells
# where the two meet, +0 elsewhere.
ud_box <- function(ud, box) {
  own <- ud_window(ud)
  z <- .subset2(ud, "z")
  if (same_window(own, box)) return(z)
  out <- matrix(0, box[["x1"]] - box[["x0"]] + 1L, box[["y1"]] - box[["y0"]] + 1L)
  meet <- window_intersection(own, box)
  if (is.null(meet)) return(out)
  out[meet[["x0"]]:meet[["x1"]] - box[["x0"]] + 1L, meet[["y0"]]:meet[["y1"]] - box[["y0"]] + 1L] <-
    z[meet[["x0"]]:meet[["x1"]] - own[["x0"]] + 1L, meet[["y0"]]:meet[["y1"]] - own[["y0"]] + 1L]
  out
}

# The probabilities over the whole grid.
ud_full <- function(ud) {
  ud_box(ud, full_window(length(.subset2(ud, "x")), length(.subset2(ud, "y"))))
}

# The cells two windows share (NULL when none), and the smallest window
# holding both.
window_intersection <- function(a, b) {
  w <- c(x0 = max(a[["x0"]], b[["x0"]]), x1 = min(a[["x1"]], b[["x1"]]),
         y0 = max(a[["y0"]], b[["y0"]]), y1 = min(a[["y1"]], b[["y1"]]))
  if (w[["x0"]] > w[["x1"]] || w[["y0"]] > w[["y1"]]) NULL else w
}

window_union <- function(a, b) {
  c(x0 = min(a[["x0"]], b[["x0"]]), x1 = max(a[["x1"]], b[["x1"]]),
    y0 = min(a[["y0"]], b[["y0"]]), y1 = max(a[["y1"]], b[["y1"]]))
}

# A window widened by `by` cells on every side, within nx by ny cells.
window_widened <- function(w, by, nx, ny) {
  c(x0 = max(1L, w[["x0"]] - by), x1 = min(as.integer(nx), w[["x1"]] + by),
    y0 = max(1L, w[["y0"]] - by), y1 = min(as.integer(ny), w[["y1"]] + by))
}

# The full-grid positions (column-major, as doubles: a grid may hold more
# cells than an integer counts) of a window's cells, in the window's order,
# which is their order in the whole grid.
window_positions <- function(w, nx) {
  as.vector(outer(as.double(w[["x0"]]:w[["x1"]]), (as.double(w[["y0"]]:w[["y1"]]) - 1) * nx, `+`))
}

# `$z` and `[["z"]]` give the whole grid's matrix, as before windows; the
# other fields are the list's own. Assigning `z` (a whole grid's matrix)
# drops the window.
#' @export
`$.bb_ud` <- function(x, name) {
  if (identical(name, "z")) ud_full(x) else .subset2(x, name, exact = FALSE)
}

#' @export
`[[.bb_ud` <- function(x, i, ...) {
  if (identical(i, "z")) ud_full(x) else NextMethod()
}

#' @export
`$<-.bb_ud` <- function(x, name, value) ud_assign(x, name, value) # nolint: object_name_linter.

#' @export
`[[<-.bb_ud` <- function(x, i, value) ud_assign(x, i, value)

ud_assign <- function(x, name, value) {
  classes <- oldClass(x)
  x <- unclass(x)
  x[[name]] <- value
  if (identical(name, "z")) x$window <- NULL
  class(x) <- classes
  x
}

# The window of `grid` (see ud-window.R) beyond which the raster of `states`
# is exactly +0: the cells each state can reach (state_rows() on both axes
# for the native raster, the cell that holds a point mass and its
# neighbours), the whole grid when a state is not finite (the native raster
# may then write NaN anywhere). At least two columns wide, as the native
# raster takes its cell size from the first two x centres. Read a piece of
# states at a time, so that the states are not copied whole.
raster_window <- function(states, grid, piece = 65536L) {
  nx <- length(grid$x)
  ny <- length(grid$y)
  whole <- full_window(nx, ny)
  frame <- grid_frame(grid)
  origin <- attr(frame, "origin")
  h <- (grid$x[2] - grid$x[1]) / 2
  local_h <- (frame$x[2] - frame$x[1]) / 2
  floor <- point_mass_variance(grid)
  lo_x <- nx + 1L
  hi_x <- 0L
  lo_y <- ny + 1L
  hi_y <- 0L
  m <- ncol(states)
  for (lo in seq.int(1L, m, by = piece)[m > 0L]) {
    s <- states[, lo:min(m, lo + piece - 1L), drop = FALSE]
    if (!all(is.finite(s))) return(whole)
    point <- s[3, ] <= floor
    # a point mass in the cell that holds it (or, on an edge, its
    # neighbour), on the grid's own centres; the others as state_rows()
    # bounds them, in the local frame
    radius <- 9 * sqrt(2 * s[3, ]) + 2 * local_h
    mx <- s[1, ] - origin[["x"]]
    my <- s[2, ] - origin[["y"]]
    if (any(point)) {
      radius[point] <- 2 * h
      mx[point] <- s[1, point]
      my[point] <- s[2, point]
    }
    ends <- reach_ends(mx, my, radius, point, grid, frame)
    if (is.null(ends)) {
      fx <- axis_reach(mx, radius, point, grid$x, frame$x)
      fy <- axis_reach(my, radius, point, grid$y, frame$y)
      ok <- fx$first <= fx$last & fy$first <= fy$last
      ends <- if (any(ok)) {
        c(min(fx$first[ok]), max(fx$last[ok]), min(fy$first[ok]), max(fy$last[ok]))
      }
      rm(fx, fy, ok)
    }
    if (length(ends)) {
      lo_x <- min(lo_x, ends[1])
      hi_x <- max(hi_x, ends[2])
      lo_y <- min(lo_y, ends[3])
      hi_y <- max(hi_y, ends[4])
    }
    # for many states the piece's vectors are freed before the next piece
    # piles up more (see bridge_states())
    rm(s, point, radius, mx, my, ends)
    if (m > ud_piece_size) invisible(gc(full = FALSE))
  }
  # a raster that no state reaches holds +0 in every cell: any two columns do
  if (hi_x < lo_x) return(c(x0 = 1L, x1 = 2L, y0 = 1L, y1 = 1L))
  if (hi_x == lo_x) if (hi_x < nx) hi_x <- hi_x + 1L else lo_x <- lo_x - 1L
  c(x0 = as.integer(lo_x), x1 = as.integer(hi_x), y0 = as.integer(lo_y), y1 = as.integer(hi_y))
}

# The first and last centre that any of the states reaches, as axis_reach()
# finds them state by state (`numeric()` when none reaches a cell), from the
# extremes of their reaches: the first centre at or after the lowest start
# among the states that reach one, the last at or before the highest end.
# A reach of at least two spacings of the centres (and every reach is: two
# cells on either side) holds a centre wherever it overlaps the centres'
# span, so that the states that reach one are those. NULL where a reach is
# narrower (a grid of uneven centres), for axis_reach().
reach_ends <- function(mx, my, radius, point, grid, frame) {
  ends <- numeric()
  groups <- list(list(on = !point, x = frame$x, y = frame$y),
                 list(on = point, x = grid$x, y = grid$y))
  for (group in groups) {
    if (!any(group$on)) next
    # (every state of the group: no copy)
    every <- all(group$on)
    r <- if (every) radius else radius[group$on]
    cx <- group$x
    cy <- group$y
    spacing <- max(diff(cx), if (length(cy) > 1L) diff(cy))
    if (!(2 * min(r) >= spacing)) return(NULL)
    ax <- (if (every) mx else mx[group$on]) - r
    bx <- (if (every) mx else mx[group$on]) + r
    ay <- (if (every) my else my[group$on]) - r
    by <- (if (every) my else my[group$on]) + r
    nx <- length(cx)
    ny <- length(cy)
    # every state overlaps the centres' span where the extremes do
    ends_x <- c(range(ax), range(bx))
    ends_y <- c(range(ay), range(by))
    if (ends_x[2] <= cx[nx] && ends_x[3] >= cx[1] && ends_y[2] <= cy[ny] && ends_y[3] >= cy[1]) {
      found <- c(findInterval(ends_x[1], cx, left.open = TRUE) + 1L, findInterval(ends_x[4], cx),
                 findInterval(ends_y[1], cy, left.open = TRUE) + 1L, findInterval(ends_y[4], cy))
      ends <- if (length(ends)) c(min(ends[1], found[1]), max(ends[2], found[2]),
                                  min(ends[3], found[3]),
                                  max(ends[4], found[4])) else found
      next
    }
    ok <- ax <= cx[nx] & bx >= cx[1] & ay <= cy[ny] & by >= cy[1]
    if (!any(ok)) next
    if (!all(ok)) {
      ax <- ax[ok]
      bx <- bx[ok]
      ay <- ay[ok]
      by <- by[ok]
    }
    found <- c(findInterval(min(ax), cx, left.open = TRUE) + 1L, findInterval(max(bx), cx),
               findInterval(min(ay), cy, left.open = TRUE) + 1L, findInterval(max(by), cy))
    ends <- if (length(ends)) c(min(ends[1], found[1]), max(ends[2], found[2]),
                                min(ends[3], found[3]),
                                max(ends[4], found[4])) else found
  }
  ends
}

# The first and last centre within `radius` of each mean, on the grid's
# own centres for point masses and on the local frame's for the others;
# first > last where none is.
axis_reach <- function(mean, radius, point, centres, local_centres) {
  first <- findInterval(mean - radius, local_centres, left.open = TRUE) + 1L
  last <- findInterval(mean + radius, local_centres)
  if (any(point)) {
    first[point] <- findInterval(mean[point] - radius[point], centres, left.open = TRUE) + 1L
    last[point] <- findInterval(mean[point] + radius[point], centres)
  }
  list(first = first, last = last)
}

# The window that raster_window() will give, estimated before the states
# for the cost guard: the bridges' means lie within the bounding box of the
# fixes, and none is wider than about `widest` (see bridge_profile()).
estimated_window <- function(track, widest, grid) {
  radius <- 9 * sqrt(2) * widest + grid$cell_size
  axis <- function(v, centres) {
    n <- length(centres)
    first <- max(1L, findInterval(min(v) - radius, centres, left.open = TRUE) + 1L)
    last <- min(n, findInterval(max(v) + radius, centres))
    if (last < first) c(1L, min(n, 2L)) else c(first, max(last, min(n, first + 1L)))
  }
  x <- axis(track$x, grid$x)
  y <- axis(track$y, grid$y)
  c(x0 = x[1], x1 = x[2], y0 = y[1], y1 = y[2])
}

# The cells of a window as a grid of their own, for the cost estimates.
window_grid <- function(grid, window) {
  new_bb_grid(grid$x[window[["x0"]]:window[["x1"]]], grid$y[window[["y0"]]:window[["y1"]]],
              grid$cell_size)
}

# The local frame of grid_frame() restricted to a window: the same centres,
# so that the raster of the window holds the doubles of the whole grid's.
window_frame <- function(frame, window) {
  if (same_window(window, full_window(length(frame$x), length(frame$y)))) return(frame)
  out <- new_bb_grid(frame$x[window[["x0"]]:window[["x1"]]], frame$y[window[["y0"]]:window[["y1"]]],
                     frame$cell_size)
  attr(out, "origin") <- attr(frame, "origin")
  out
}
