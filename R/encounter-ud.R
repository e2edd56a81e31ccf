# Where two animals' encounters happen on a grid: the encounter raster of
# their bridges, in stripes, and its mass beyond the grid's edges.

#' Where two animals meet: the encounter utilisation distribution
#'
#' Models each animal's track as a Brownian bridge and maps where the two are
#' within `distance` of each other. At common times spaced `time_step` apart
#' over the span both tracks cover, each cell receives the density of the
#' first animal's bridge at the cell, times the probability that the second
#' animal's bridge lies within `distance` of the cell, times the time the
#' instant stands for. Divided by the expected time within `distance` (see
#' [encounter_probability()]), this is the probability that an encounter
#' takes place in the cell. `outside` is the probability that it takes place
#' beyond the grid's outer edges, computed from the normal tails of the two
#' bridges at each instant, not taken as what the cells leave over.
#'
#' A bridge whose standard deviation is below half a cell, as at the fixes of
#' a track without location error, is taken as half a cell wide: the grid
#' cannot show finer detail, and the raster keeps its expected time.
#' Densities sampled at the cell centres add up to an instant's probability
#' only where its encounter density is more than about a cell wide; the
#' cells of a narrower instant are scaled so that together they hold its
#' probability on the grid, so that no instant gains or loses mass with the
#' cell size. The cells sum to 1 less `outside`.
#'
#' The raster is computed in stripes of grid rows, as future jobs under a
#' parallel plan of the future package (see the details of [bb_ud()] for
#' plans on several machines), with the same numbers for any plan; long runs
#' show a progress bar in interactive sessions.
#'
#' @inheritParams encounter_probability
#' @param grid The cell centres, made by [bb_grid()]; for example
#'   `bb_grid(list(track1, track2), cell_size = 50, buffer = 500)`. The work
#'   grows with the number of cells times the number of evaluation times.
#' @param allow_disjoint When the tracks do not overlap in time, `FALSE` (the
#'   default) stops with an error; `TRUE` returns a raster of zeros.
#' @return A `bb_encounter_ud`, which is also a `bb_ud`, so that it prints,
#'   plots and gives areas and contours like one: a list with the cell
#'   centres `x` and `y`, the matrix `z` of probabilities per cell (`z[i, j]`
#'   is the cell at `x[i]`, `y[j]`), `outside` (the probability of encounters
#'   beyond the grid's edges), `grid`, `track` (both tracks), `distance`,
#'   `expected_time` (seconds within `distance`, as in
#'   [encounter_probability()]) and `time_step`. When the animals never come
#'   within `distance`, `z` is all 0, with a warning.
#' @seealso [encounter_probability()] for the expected time without a grid.
#' @family encounters
#' @export
#' @examples
#' a <- bb_simulate(40, diffusion = 5, seed = 1)
#' b <- bb_simulate(40, diffusion = 5, seed = 2)
#' grid <- bb_grid(list(a, b), cell_size = 50, buffer = 200)
#' eud <- encounter_ud(a, b, distance = 200, diffusion1 = 5, diffusion2 = 5,
#'                     grid = grid, time_step = 1800)
#' eud
#' plot(eud)
encounter_ud <- function(track1, track2, distance, diffusion1 = bb_diffusion(track1),
                         diffusion2 = bb_diffusion(track2), grid, time_step = NULL,
                         allow_disjoint = FALSE, max_gap = NULL, states = c("smoothed", "bridge")) {
  states <- check_states(states)
  given_as <- list(substitute(track1), substitute(track2))
  args <- check_encounter_args(track1, track2, distance, time_step, allow_disjoint,
                               max_gap = max_gap)
  track1 <- args$track1
  track2 <- args$track2
  if (missing(grid)) {
    stop_arg("grid", "is missing: make one with bb_grid(list(track1, track2), cell_size)")
  }
  check_grid(grid)
  check_raster_cells(grid)
  nx <- length(grid$x)
  ny <- length(grid$y)
  fn1 <- without_long_gap_warnings(
    checked_diffusion(diffusion1, "diffusion1", fix_times = track1$time)
  )
  fn2 <- without_long_gap_warnings(
    checked_diffusion(diffusion2, "diffusion2", fix_times = track2$time)
  )
  warn_if_integrate_masked(list(fn1, fn2))
  cells <- as.double(nx) * ny
  count <- if (!is.null(args$overlap)) evaluation_count(args$pieces, args$time_step) else 0
  guard_cost("encounter_ud", cost_rates$encounter_ud, cells = cells, states = count, grid = grid)
  z <- matrix(0, nx, ny)
  expected <- 0
  if (!is.null(args$overlap)) {
    states <- bridge_pair_states(track1, track2, fn1, fn2, args$pieces, args$time_step, states)
    expected <- expected_encounter_time(separation_records(states), args$distance)
    tell_long_run("encounter_ud", encounter_ud_seconds(
      length(states$times), sqrt(pmax(states$first[3, ], (grid$cell_size / 2)^2)),
      sqrt(pmax(states$second[3, ], (grid$cell_size / 2)^2)), args$distance, grid),
      length(states$times), cells)
    if (expected > 0) {
      drawn <- encounter_probabilities(states, args$distance, grid, expected)
      z <- drawn$z
      outside <- drawn$outside
    }
  }
  if (!(expected > 0)) {
    z[] <- 0
    outside <- 0
    if (!is.null(args$overlap)) {
      warn_lormet(paste0("the animals never come within `distance` of each other: ",
                         "the encounter raster is all 0"),
                  "lormet_warning_no_encounter")
    }
  }
  tracks <- stats::setNames(list(track1, track2),
                            animal_names(list(track1, track2), given_as))
  new_bb_ud(grid, z, outside = outside, track = tracks,
            distance = args$distance, expected_time = expected, time_step = args$time_step,
            subclass = "bb_encounter_ud")
}

# The share of the expected time below which a narrow instant is not scaled
# to its mass (below the rounding of a total of 1).
negligible_share <- 1e-16

# The probability of an encounter per cell (`z`) and beyond the grid
# (`outside`). Where both animals' positions are known exactly (fixes
# without error, or no diffusion), an encounter at that instant takes place
# where the first animal is: its time goes to the cell that holds that point,
# binned as the point masses of a utilisation distribution. The other
# instants go through the native raster, which samples each component's
# density at the cell centres: their mass beyond the grid comes from the
# normal tails (encounter_tails()), and a component too narrow for sampling
# at centres to keep its mass is scaled so that its cells hold its mass on
# the grid (see encounter-mass.R).
encounter_probabilities <- function(states, distance, grid, expected) {
  records <- separation_records(states)
  exact <- records[3, ] == 0
  hit <- sqrt(records[1, ]^2 + records[2, ]^2) <= distance
  z <- matrix(0, length(grid$x), length(grid$y))
  outside <- 0
  if (any(exact & hit)) {
    points <- rbind(states$first[1:2, exact, drop = FALSE], point_mass_variance(grid),
                    (states$weight * hit)[exact])
    z <- point_mass_raster(points, grid, expected)
    held <- sum(points[4, ])
    # (instants of no weight, such as a piece of a single instant, hold none)
    if (held > 0) outside <- mass_outside(points, grid) * held / expected
  }
  states$weight[exact] <- 0
  if (any(!exact & states$weight > 0)) {
    comp <- encounter_components(states, distance, grid)
    frame <- grid_frame(grid)
    h <- frame$cell_size / 2
    edges <- c(frame$x[1] - h, frame$x[length(frame$x)] + h,
               frame$y[1] - h, frame$y[length(frame$y)] + h)
    live <- which(comp$weight > 0)
    tails <- numeric(length(comp$weight))
    tails[live] <- encounter_tails(lapply(comp, `[`, live), distance, edges)
    outside <- outside + sum(comp$weight * tails) / expected
    narrow <- intersect(live, which(narrow_components(comp, frame$cell_size)))
    if (length(narrow)) {
      within <- probabilities_within(comp$other_x[narrow] - comp$mean_x[narrow],
                                     comp$other_y[narrow] - comp$mean_y[narrow],
                                     comp$var[narrow] + comp$other_sd[narrow]^2, distance)
      # an instant that holds less than negligible_share of the whole keeps
      # its sampled cells: its scaling could not show beyond the rounding of
      # the total
      kept <- comp$weight[narrow] * within >= negligible_share * expected
      narrow <- narrow[kept]
      within <- within[kept]
      on_cells <- encounter_cell_sums(comp, distance, frame, narrow)
      scale <- ifelse(on_cells > 0, pmax(0, within - tails[narrow]) / on_cells, 1)
      comp$weight[narrow] <- comp$weight[narrow] * scale
    }
    bridges <- encounter_raster(states, distance, grid, components = comp) *
      (grid$cell_size^2 / expected)
    # What is left of the expected time is on the grid; the components'
    # sums at the centres give it to within the discretisation of the tails
    # at the grid's edges (and rounding), which this last scaling removes.
    on_grid <- sum(bridges)
    target <- 1 - outside - sum(z)
    if (on_grid > 0 && target > 0) bridges <- bridges * (target / on_grid)
    z <- z + bridges
  }
  list(z = z, outside = min(1, max(0, outside)))
}

# The components of the encounter raster, in the grid's local frame
# (grid_frame()): the first animal's mean, variance and weight, the second
# animal's mean and standard deviation. Bridges narrower than half a cell
# are widened to it (widened_weights()).
encounter_components <- function(states, distance, grid) {
  min_var <- (grid$cell_size / 2)^2
  var1 <- pmax(states$first[3, ], min_var)
  var2 <- pmax(states$second[3, ], min_var)
  weight <- widened_weights(states, distance, var1, var2)
  origin <- attr(grid_frame(grid), "origin")
  list(mean_x = states$first[1, ] - origin[["x"]], mean_y = states$first[2, ] - origin[["y"]],
       var = var1, weight = weight, other_x = states$second[1, ] - origin[["x"]],
       other_y = states$second[2, ] - origin[["y"]], other_sd = sqrt(var2))
}

# The encounter raster of both animals' states (x rows by y columns), in
# stripes of grid rows (see stripes.R): every component goes to every stripe.
encounter_raster <- function(states, distance, grid, stripes = NULL, workers = NULL,
                             components = encounter_components(states, distance, grid)) {
  weight <- components$weight
  frame <- grid_frame(grid)
  nx <- length(grid$x)
  ny <- length(grid$y)
  # a few nanoseconds per cell and component; in one process, stripes of
  # some 10^9 of them where a bar shows them (short stripes leave the kernel
  # too few cells per component to evaluate their tails together, and each
  # stripe passes over every component again)
  workers <- workers %||% workers_for(2e-9 * nx * ny * length(weight))
  bar_work <- if (show_progress()) as.double(nx) * ny * length(weight) / 1e9 else 0
  stripes <- stripes %||% stripe_count(as.double(nx) * ny, ny, workers, work = bar_work,
                                       min_rows = 1L)
  z <- matrix(0, nx, ny)
  rows <- if (stripes > 1L) {
    stripe_rows(ny, stripes, encounter_row_work(components, distance, frame$y))
  } else {
    list(seq_len(ny))
  }
  jobs <- lapply(rows, function(r) {
    list(components = components, distance = distance, x = frame$x, y = frame$y[r], rows = r)
  })
  run_stripes(jobs, encounter_stripe, function(part) {
    z[, part$rows] <<- part$z
  }, "Encounter raster", workers)
  z
}

# The kernel's work on each row of centres `centres_y`, for stripes of even
# work: every component costs every row something (its density underflows
# only beyond some 38 standard deviations), and the rows within 10 standard
# deviations and `distance` of it more. Fitted to the stripes of two wolves'
# three months (a row's seconds about 0.37 K + the near components, K all
# of them; R^2 0.98), which then end within 20 % of one another, where
# evenly split rows left the middle stripes twice the work of the outer ones.
encounter_row_work <- function(components, distance, centres_y) {
  reach <- 10 * sqrt(components$var) + distance
  keep <- is.finite(components$mean_y) & is.finite(reach)
  lo <- sort(components$mean_y[keep] - reach[keep])
  hi <- sort(components$mean_y[keep] + reach[keep])
  0.37 * length(components$var) + findInterval(centres_y, lo) -
    findInterval(centres_y, hi, left.open = TRUE)
}

# One stripe's encounter raster (x rows by the stripe's y columns), with its
# rows.
encounter_stripe <- function(job) {
  c <- job$components
  raster <- native_encounter_ud(job$distance, c$mean_x, c$mean_y, c$var, c$weight,
                                c$other_x, c$other_y, c$other_sd, job$x, job$y)
  list(rows = job$rows, z = raster_matrix(raster, length(job$x), length(job$y)))
}

# A state's raster integrates to the probability that the animals are within
# `distance` under the variances it is drawn with. Where those were widened to
# half a cell, that probability differs from the true one, and far from it
# when `distance` is small against a cell (animals at fixes without error a
# few metres apart give nearly 1 where the widened bridges give nearly 0):
# such a state's weight is scaled by the ratio, so that the raster keeps the
# expected time and only its drawing is blurred.
widened_weights <- function(states, distance, var1, var2) {
  weight <- states$weight
  widened <- which((var1 != states$first[3, ] | var2 != states$second[3, ]) & weight > 0)
  if (!length(widened)) return(weight)
  records <- separation_records(states)[, widened, drop = FALSE]
  true <- within_probabilities(records, records[3, ], distance)
  drawn <- within_probabilities(records, var1[widened] + var2[widened], distance)
  weight[widened] <- ifelse(drawn > 0, weight[widened] * true / drawn, 0)
  weight
}

#' @export
print.bb_encounter_ud <- function(x, ...) {
  if (no_encounter(x)) {
    cat(sprintf("<bb_encounter_ud> %d x %d cells of %s, all 0: no encounter\n",
                length(x$x), length(x$y), format_length(x$grid$cell_size, x)))
  } else {
    NextMethod()
  }
  if (!is.null(x$expected_time)) {
    cat(sprintf("encounters within %s; expected time within it %s\n",
                format_length(x$distance, x), format(as_duration(x$expected_time))))
  }
  invisible(x)
}

#' @export
plot.bb_encounter_ud <- function(x, levels = c(0.5, 0.95), track = TRUE,
                                 scale = c("volume", "probability"),
                                 col = grDevices::hcl.colors(20, "YlOrRd"), contour_col = "black",
                                 track_col = NULL, key = TRUE, main = encounter_title(x),
                                 xlab = NULL, ylab = NULL, asp = 1, xlim = NULL, ylim = NULL,
                                 axes = TRUE, ...) {
  # Without encounters there are no isopleths to draw.
  plot_ud_map(x, levels = if (!no_encounter(x)) levels, track = track, scale = match.arg(scale),
              col = col, contour_col = contour_col, track_col = track_col, key = key, main = main,
              xlab = xlab, ylab = ylab, asp = asp, xlim = xlim, ylim = ylim, axes = axes,
              empty_note = sprintf("no encounter: the animals never come within %s",
                                   format_length(x$distance, x)), ...)
  invisible(x)
}

encounter_title <- function(x) {
  animals <- names(x$track)
  if (length(animals) == 2L) {
    sprintf("Where %s and %s come within %s", animals[1], animals[2],
            format_length(x$distance, x))
  }
}

no_encounter <- function(ud) isTRUE(ud$expected_time == 0)
