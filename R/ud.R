#' Utilisation distribution of a Brownian bridge movement model
#'
#' The probability of finding the animal in each cell of a grid at a time
#' drawn uniformly over the track: the bridge states of [bb_states()] every
#' `time_step` seconds from the first fix to the last, each an isotropic
#' normal distribution weighted by the time it stands for, summed over the
#' cells. The probability that falls beyond the grid is reported as
#' `outside`, not spread over the grid; widen the grid's buffer when it is
#' large.
#'
#' @param track A [bb_track()], or a list of tracks (a `bb_track_list`
#'   from [bb_track()] with `id`) for one distribution per animal. A plain
#'   list names all its tracks, with distinct names, or none.
#' @param diffusion The diffusion coefficient in map units squared per second:
#'   one non-negative number or a vectorised function of time (see
#'   [bb_states()]). By default the maximum-likelihood constant of
#'   [bb_diffusion()]. For several animals, one value for all or a list of
#'   one per animal, such as `bb_diffusion(tracks)`.
#' @param grid A [bb_grid()]. By default square cells of about 1/200 of the
#'   larger side of the fixes' bounding box (two significant digits), with a
#'   buffer of a tenth of that side.
#' @param time_step Seconds between bridge states. By default a tenth of the
#'   median interval between fixes, shortened where needed so that at the
#'   median speed the animal moves at most one cell per step; shorter steps
#'   give smoother distributions and take proportionally longer.
#' @details Several animals run one after another, or in parallel under a
#'   parallel plan of the future package (for example
#'   `future::plan("multisession")`) when future.apply is installed. Long
#'   runs show a progress bar in interactive sessions (package cli; set
#'   `options(lormet.progress = FALSE)` to turn it off).
#' @return A `bb_ud` (see [new_bb_ud()]) with the fields `x`, `y` (cell
#'   centres), `z` (probability per cell, `length(x)` rows by `length(y)`
#'   columns), `outside`, `grid`, `track`, `diffusion` and `time_step`. A
#'   warning says when more than 1 % of the probability lies outside the grid.
#'   For a list of tracks, a list of `bb_ud`, named by animal.
#' @seealso [ud_area()], [ud_contour()], [plot.bb_ud()].
#' @export
#' @examples
#' track <- bb_simulate(100)
#' grid <- bb_grid(track, cell_size = 50, buffer = 1000)
#' ud <- bb_ud(track, diffusion = 10, grid = grid)
#' ud
#' ud_area(ud)
#' plot(ud)
#' # two animals on one grid
#' herd <- rbind(cbind(id = "a", as.data.frame(bb_simulate(60, seed = 1))),
#'               cbind(id = "b", as.data.frame(bb_simulate(60, seed = 2))))
#' tracks <- bb_track(herd, error = "error", id = "id")
#' uds <- bb_ud(tracks, diffusion = 10, grid = bb_grid(tracks, 100, buffer = 1000))
#' ud_area(uds)
bb_ud <- function(track, diffusion = bb_diffusion(track), grid = NULL, time_step = NULL) {
  if (is_track_list(track)) {
    return(for_each_animal(track, bb_ud, list(diffusion = if (!missing(diffusion)) diffusion,
                                              grid = grid, time_step = time_step),
                           per_animal = c("diffusion", "grid", "time_step"),
                           what = "Utilisation distributions"))
  }
  check_track(track)
  diffusion_fn <- checked_diffusion(diffusion)
  warn_if_integrate_masked(list(diffusion_fn))
  grid <- if (is.null(grid)) default_grid(track) else check_grid(grid)
  shared_crs(list(track = track, grid = grid))
  check_raster_cells(grid)
  time_step <- if (is.null(time_step)) default_time_step(track, grid$cell_size)
               else check_number(time_step, "time_step", min = 0, min_open = TRUE)
  times <- state_times(track$time, time_step)
  pieces <- ud_states_and_raster(track, times, diffusion_fn, grid)
  states <- pieces$states
  z <- pieces$z
  outside <- mass_outside(states, grid)
  if (outside > 0.01) {
    warn_lormet(sprintf("%.3g %% of the probability lies outside the grid; widen its buffer",
                        100 * outside), "lormet_warning_outside_grid", outside = outside)
  }
  new_bb_ud(grid, z, outside, track = track, diffusion = diffusion, time_step = time_step)
}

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
#' @param outside The probability that lies beyond the grid.
#' @param ... Further named fields kept in the object, such as `track` (a
#'   [bb_track()] or a list of them, drawn by [plot.bb_ud()]).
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
  if (!is.matrix(z) || !is.numeric(z) || !identical(dim(z), c(length(grid$x), length(grid$y)))) {
    stop_arg("z", "must be a numeric matrix of ", length(grid$x), " rows and ",
             length(grid$y), " columns, one per x and y cell centre")
  }
  # Areas, contours and plots order the cells by probability: a missing or
  # negative one would stop them deep inside or give wrong areas.
  bad <- which(!is.finite(z) | z < 0)
  if (length(bad)) {
    cell <- arrayInd(bad[1], dim(z))
    stop_arg("z", sprintf("must hold finite non-negative probabilities; z[%d, %d] is %s",
                          cell[1], cell[2], describe_value(z[bad[1]])))
  }
  outside <- check_number(outside, "outside", min = 0)
  fields <- list(...)
  if (length(fields) && (is.null(names(fields)) || any(!nzchar(names(fields))))) {
    stop_arg("...", "must be named fields")
  }
  structure(c(list(x = grid$x, y = grid$y, z = z, outside = outside, grid = grid), fields),
            class = c(subclass, "bb_ud"), crs = shared_crs(list(grid = grid, track = fields$track)))
}

# Times of the bridge states: every `time_step` from the first fix, and the
# last fix, so that the weights cover the whole track.
state_times <- function(fix_times, time_step) {
  first <- fix_times[1]
  last <- fix_times[length(fix_times)]
  count <- floor((last - first) / time_step) + 1
  if (count + 1 > .Machine$integer.max) {
    stop_arg("time_step", "is too small: the track would need ", format(count), " bridge states")
  }
  times <- first + (seq_len(count) - 1) * time_step
  if (times[count] < last) c(times, last) else times
}

default_time_step <- function(track, cell_size) {
  dt <- diff(track$time)
  step <- stats::median(dt) / 10
  speed <- stats::median(sqrt(diff(track$x)^2 + diff(track$y)^2) / dt)
  if (speed > 0) step <- min(step, cell_size / speed)
  step
}

default_grid <- function(track) {
  extent <- max(diff(range(track$x)), diff(range(track$y)))
  if (!(extent > 0)) extent <- max(1, 10 * max(track$error))
  bb_grid(track, cell_size = signif(extent / 200, 2), buffer = extent / 10)
}

# A state of variance 0 is a point mass. For the tails beyond the grid it
# gets a variance far below the cell size, so that a mass on the grid's outer
# edge is half outside rather than giving 0/0 there.
point_mass_variance <- function(grid) (1e-9 * grid$cell_size)^2

# The raster of the point masses among the states, binned into the cells
# that hold them: a mass on an edge shared by two cells is split between
# them, one on a corner between four. A normal of tiny width would do the
# same only where neighbouring cells share their edges bit for bit; with
# centres that are rounded (cell sizes such as 1.1 at coordinates of
# millions) the edges leave gaps and overlaps of a few ulps, which swallow or
# double the whole of such a narrow normal.
point_mass_raster <- function(states, grid, total_weight) {
  h <- (grid$x[2] - grid$x[1]) / 2
  sd <- sqrt(point_mass_variance(grid))
  fx <- axis_shares(states[1, ], grid$x, h, sd)
  fy <- axis_shares(states[2, ], grid$y, h, sd)
  nx <- length(grid$x)
  z <- matrix(0, nx, length(grid$y))
  for (a in fx) for (b in fy) {
    mass <- states[4, ] * a$share * b$share / total_weight
    hit <- mass > 0
    if (!any(hit)) next
    sums <- rowsum(mass[hit], (b$cell[hit] - 1) * nx + a$cell[hit])
    at <- as.numeric(rownames(sums))
    z[at] <- z[at] + sums[, 1]
  }
  z
}

# The cells (at most two) of one axis that hold each point and the share of
# the point each gets, with the edges computed as the native raster computes
# them. A point two cells hold, on their shared edge or in an overlap that
# rounding leaves there, is split between them; one in a gap that rounding
# leaves goes to the nearer cell. At the outer edges the share on the grid is
# that of the narrow normal of standard deviation `sd` that mass_outside()
# gives the point, so that the two add up to the whole point.
axis_shares <- function(p, centres, h, sd) {
  n <- length(centres)
  low <- centres - h
  high <- h + centres
  holds <- function(k) {
    kk <- pmin(pmax(k, 1L), n)
    k >= 1L & k <= n & low[kk] <= p & p <= high[kk]
  }
  k <- findInterval(p, low)
  here <- as.double(holds(k))
  before <- as.double(holds(k - 1L))
  both <- here > 0 & before > 0
  here[both] <- 0.5
  before[both] <- 0.5
  none <- here == 0 & before == 0
  # below the first cell, beyond the last, or in a gap after cell k
  k[none & k == 0L] <- 1L
  gap <- none & k < n & p > high[pmax(k, 1L)]
  nearer_next <- gap & (low[pmin(k + 1L, n)] - p) < (p - high[pmax(k, 1L)])
  k[nearer_next] <- k[nearer_next] + 1L
  here[none] <- 1
  cells <- list(k, pmax(k - 1L, 1L))
  shares <- list(here, before)
  for (s in 1:2) {
    first <- cells[[s]] == 1L
    last <- cells[[s]] == n
    shares[[s]][first] <- shares[[s]][first] * stats::pnorm(low[1], p[first], sd, lower.tail = FALSE)
    shares[[s]][last] <- shares[[s]][last] * stats::pnorm(high[n], p[last], sd)
  }
  list(list(cell = cells[[1]], share = shares[[1]]), list(cell = cells[[2]], share = shares[[2]]))
}

# The native raster of the states (mean x, mean y, variance, weight), as
# probability per cell: the native cells hold four times the weighted mass.
# `total_weight` is that of all states when these are a piece of them.
ud_raster <- function(states, grid, total_weight = sum(states[4, ])) {
  raster <- native_ud_raster(states[1, ], states[2, ], states[3, ], states[4, ], grid$x, grid$y)
  raster_matrix(raster / (4 * total_weight), length(grid$x), length(grid$y))
}

# The weighted probability of the states beyond the grid's outer cell edges,
# from the normal tails directly: 1 - sum(z) would lose all accuracy to
# cancellation when little lies outside.
mass_outside <- function(states, grid) {
  h <- (grid$x[2] - grid$x[1]) / 2
  sd <- sqrt(states[3, ])
  tails <- function(mean, centres) {
    stats::pnorm(centres[1] - h, mean, sd) +
      stats::pnorm(centres[length(centres)] + h, mean, sd, lower.tail = FALSE)
  }
  out_x <- tails(states[1, ], grid$x)
  out_y <- tails(states[2, ], grid$y)
  sum(states[4, ] * (out_x + out_y - out_x * out_y)) / sum(states[4, ])
}

#' Home-range areas of a utilisation distribution
#'
#' The area of the smallest region holding a given share of the
#' distribution: cells are taken in decreasing order of probability until
#' their cumulative probability (the volume) would exceed the level. The
#' area is the number of cells times the cell area, in map units squared.
#'
#' @param ud A [bb_ud()], or a list of them (one per animal).
#' @param levels Shares of the distribution, strictly between 0 and 1.
#' @return A data frame with columns `level` and `area`, and first a column
#'   `id` for a list of distributions. A level above the probability that
#'   lies on the grid has no complete isopleth there: its area is `NA`, with
#'   a warning.
#' @export
#' @examples
#' ud <- bb_ud(bb_simulate(100), diffusion = 10)
#' ud_area(ud, levels = c(0.5, 0.9, 0.95))
ud_area <- function(ud, levels = c(0.5, 0.95)) {
  if (is_result_list(ud, "bb_ud")) return(stack_by_animal(lapply(ud, ud_area, levels = levels)))
  check_ud(ud)
  levels <- check_levels(levels)
  volume <- ud_volume(ud)
  area <- vapply(levels, function(p) sum(volume <= p) * ud$grid$cell_size^2, numeric(1))
  area[levels_off_grid(ud, levels)] <- NA
  data.frame(level = levels, area = area)
}

#' Isopleth lines of a utilisation distribution
#'
#' The boundaries of the home-range regions of [ud_area()]: contour lines of
#' the volume surface (each cell's cumulative probability when cells are
#' taken in decreasing order of probability) at the given levels.
#'
#' @inheritParams ud_area
#' @param as `"data.frame"` for the vertices of the lines, or `"sf"` for
#'   polygons (needs the sf package).
#' @return For `as = "data.frame"`, a data frame with one row per vertex:
#'   `level`, `piece` (an integer numbering the separate closed or open
#'   lines, over all levels) and the vertex coordinates `x` and `y`. For
#'   `as = "sf"`, an sf data frame with one row per level: `level`, `area`
#'   (the area the isopleth encloses, in map units squared, close to the
#'   cell count of [ud_area()]) and a MULTIPOLYGON geometry with holes where
#'   the region has them, in the coordinate reference system of the track.
#'   A list of distributions gives the rows of each with a first column
#'   `id`. A level without a complete isopleth on the grid gives no lines (an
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
  if (is_result_list(ud, "bb_ud")) {
    return(stack_by_animal(lapply(ud, ud_contour, levels = levels, as = as)))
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

# Contour lines of the volume surface. contourLines() needs two rows of
# centres; a grid one cell high gets a row of volume 1 (beyond every level)
# on either side, so that its lines close around the cells that hold the level.
volume_lines <- function(ud, levels) {
  xs <- ud$x
  ys <- ud$y
  volume <- ud_volume(ud)
  if (length(ys) < 2L) {
    cell <- ud$grid$cell_size
    ys <- c(ys - cell, ys, ys + cell)
    volume <- cbind(1, volume, 1)
  }
  grDevices::contourLines(xs, ys, volume, levels = levels)
}

# Each cell's cumulative share of the distribution, cells taken from the most
# to the least probable. The share is of the whole distribution, the part
# beyond the grid included.
ud_volume <- function(ud) {
  z <- ud$z
  order_desc <- order(z, decreasing = TRUE)
  volume <- z
  volume[order_desc] <- cumsum(z[order_desc]) / (sum(z) + ud$outside)
  volume
}

# Levels whose isopleth would need more probability than the grid holds.
levels_off_grid <- function(ud, levels) {
  total <- sum(ud$z) + ud$outside
  if (!(total > 0)) {
    warn_lormet("the distribution holds no probability (for an encounter raster: the animals never meet); no isopleth exists",
                "lormet_warning_no_probability")
    return(rep(TRUE, length(levels)))
  }
  on_grid <- sum(ud$z) / total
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
  cat(sprintf("<%s> %d x %d cells of %g map units\n", class(x)[1], length(x$x), length(x$y),
              x$grid$cell_size))
  if (!is.null(x$diffusion)) {
    cat(sprintf("diffusion: %s; time step %s s\n",
                if (is.function(x$diffusion)) "a function of time"
                else paste(format(as.double(x$diffusion), digits = 4), "map units^2 per second"),
                format(x$time_step, digits = 4)))
  }
  cat("probability outside the grid: ", format_share(x$outside), "\n", sep = "")
  areas <- suppressWarnings(ud_area(x))
  cat(sprintf("area of the %g %% isopleth: %s map units^2\n", 100 * areas$level,
              vapply(areas$area, format, "", digits = 4)), sep = "")
  invisible(x)
}

#' @export
as.data.frame.bb_ud <- function(x, ...) {
  data.frame(x = rep(x$x, times = length(x$y)), y = rep(x$y, each = length(x$x)),
             probability = as.vector(x$z))
}
