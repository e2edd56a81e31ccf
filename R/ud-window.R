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
`$<-.bb_ud` <- function(x, name, value) ud_assign(x, name, value)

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
