# Encounters between two animals: the expected time within a distance under
# Brownian bridges, where those encounters happen on a grid, and the time
# within the distance when both move in straight lines between fixes.

#' Probability that two animals are within a distance of each other
#'
#' Models each animal's track as a Brownian bridge and evaluates, at common
#' times spaced `time_step` apart over the span both tracks cover, the
#' probability that the two animals are at most `distance` apart. The
#' separation of the two bridges at a time is bivariate normal, with mean
#' the difference of their mean positions and variance the sum of their
#' variances, so the probability is a Rice distribution function. Summed
#' with the time each instant stands for, the probabilities give the expected
#' time the two animals spend within `distance` of each other.
#'
#' @param track1,track2 The two animals' tracks, made by [bb_track()], with
#'   times on the same clock.
#' @param distance The encounter distance in map units; non-negative.
#' @param diffusion1,diffusion2 Diffusion coefficients of the two animals, in
#'   map units squared per second: a non-negative number, or a vectorised
#'   function of time in seconds (see [bb_states()]). By default the
#'   maximum-likelihood constant of each track, from [bb_diffusion()].
#' @param time_step Seconds between the evaluation times; positive. `NULL`
#'   (the default) takes a tenth of the shorter median fix interval of the
#'   two tracks.
#' @param allow_disjoint When the tracks do not overlap in time, `FALSE` (the
#'   default) stops with an error; `TRUE` returns an expected time of 0.
#' @param max_gap `NULL` for each track's own `max_gap` (see [bb_track()]),
#'   or the longest interval between fixes, in seconds or as a `difftime`,
#'   that carries a bridge, for both tracks. Only the time that both tracks
#'   cover outside their gaps (longer intervals) counts: no evaluation time
#'   falls in a gap of either. `Inf` bridges every interval. Without either,
#'   every interval is bridged, with a warning when intervals longer than ten
#'   times the median hold more than a tenth of a track's time.
#' @return A `bb_encounter_probability`: a list with `expected_time`
#'   (seconds), `distance`, `overlap` (start and end of the common span, in
#'   seconds), `tracked_time` (seconds of the common span outside the gaps of
#'   both tracks) and `times`, a data frame with one row per evaluation time:
#'   `time`, `probability`, `mean_separation` (distance between the two
#'   bridge means), `sd_separation` (standard deviation of the separation
#'   per coordinate) and `weight` (seconds the time stands for); `animals`,
#'   the two animals' names (those their tracks carry, see [bb_track()]
#'   with `id`, else the arguments as written); `pieces`, a matrix of the
#'   `start` and `end` (seconds) of each stretch of common tracked time,
#'   between which the gaps have no probability; and the attribute `crs`,
#'   the tracks' coordinate reference system, the unit of `distance`.
#' @seealso [encounter_ud()] for where encounters happen, [encounter_time()]
#'   for straight-line movement.
#' @export
#' @examples
#' a <- bb_simulate(60, diffusion = 5, seed = 1)
#' b <- bb_simulate(60, diffusion = 5, seed = 2)
#' p <- encounter_probability(a, b, distance = 200)
#' p
#' head(p$times)
#' plot(p)
encounter_probability <- function(track1, track2, distance,
                                  diffusion1 = bb_diffusion(track1),
                                  diffusion2 = bb_diffusion(track2), time_step = NULL,
                                  allow_disjoint = FALSE, max_gap = NULL) {
  given_as <- list(substitute(track1), substitute(track2))
  args <- check_encounter_args(track1, track2, distance, time_step, allow_disjoint, max_gap = max_gap)
  about <- list(animals = animal_names(list(track1, track2), given_as), pieces = args$pieces,
                crs = crs_of(track1) %||% crs_of(track2))
  track1 <- args$track1
  track2 <- args$track2
  fn1 <- without_long_gap_warnings(checked_diffusion(diffusion1, "diffusion1", fix_times = track1$time))
  fn2 <- without_long_gap_warnings(checked_diffusion(diffusion2, "diffusion2", fix_times = track2$time))
  warn_if_integrate_masked(list(fn1, fn2))
  overlap <- args$overlap
  if (is.null(overlap)) {
    return(new_encounter_probability(0, args$distance, c(NA_real_, NA_real_),
                                     empty_probability_times(), 0, about))
  }
  guard_cost("encounter_probability", cost_rates$encounter_probability,
             states = evaluation_count(args$pieces, args$time_step))
  states <- bridge_pair_states(track1, track2, fn1, fn2, args$pieces, args$time_step)
  records <- separation_records(states)
  times <- data.frame(
    time = as_track_time(states$times, track1),
    probability = within_probabilities(records, records[3, ], args$distance),
    mean_separation = sqrt(records[1, ]^2 + records[2, ]^2),
    sd_separation = sqrt(records[3, ]),
    weight = states$weight
  )
  expected <- expected_encounter_time(records, args$distance)
  new_encounter_probability(expected, args$distance, overlap, times, args$tracked_time, about)
}

# Bridge-pair records of the separation at each time: mean x, mean y (animal
# 2 minus animal 1), variance per coordinate (the sum of both) and weight.
separation_records <- function(states) {
  rbind(states$second[1, ] - states$first[1, ],
        states$second[2, ] - states$first[2, ],
        states$first[3, ] + states$second[3, ],
        states$weight)
}

# Sum of weight times probability within `distance` over the records. Without
# location error the bridges are exact at fix times: there the separation is
# known and the probability is 0 or 1.
expected_encounter_time <- function(records, distance) {
  exact <- records[3, ] == 0
  hit <- sqrt(records[1, ]^2 + records[2, ]^2) <= distance
  encounter_bbmm_sum(records[, !exact, drop = FALSE], distance) +
    sum(records[4, exact & hit])
}

# The probability that the separation of each record is within `distance`
# when its variance per coordinate is `variance`: 0 or 1 where the variance
# is 0 and the separation known.
within_probabilities <- function(records, variance, distance) {
  mean_length <- sqrt(records[1, ]^2 + records[2, ]^2)
  probability <- as.double(mean_length <= distance)
  spread <- which(variance != 0)
  probability[spread] <- probabilities_within(records[1, spread], records[2, spread],
                                              variance[spread], distance)
  probability
}

# The probability within `distance` of bivariate normal separations of mean
# (dx, dy) and variance `variance` per coordinate, with the doubles of
# encounterBBMM on each single record (dx, dy, variance, 1): the lower Marcum
# tail at (mean_length / sd, distance / sd), with mean_length = sqrt(dx^2 +
# dy^2) and sd = sqrt(variance).
#
# One encounterBBMM call sums its records, so the values of many records come
# from encounterUD instead, which evaluates the same tail for every pair of a
# cell and a component: component k sits alone on cell k of a single column
# of cells 64 apart, its first distribution centred on the cell with the
# variance whose density there is exactly 1 (v with v * 2 pi == 1 in double
# precision) and weight 1, so that the cell is 0 + tail * (1 * 1), the tail
# itself. Its second distribution lies mean_length away along x with the
# standard deviation sd, so that the tail's arguments are sqrt(mean_length^2)
# / sd, which is mean_length / sd wherever mean_length^2 neither overflows nor
# underflows (checked), and distance / sd. The other cells are 64 or more
# away, where the density, exp(-64^2 / (2 v)), is exactly 0: their terms are
# skipped, or +0 where they are evaluated. Records for which this does not
# hold (arguments that are not finite) take one encounterBBMM call each.
probabilities_within <- function(dx, dy, variance, distance, piece_size = 128L) {
  mean_length <- sqrt(dx^2 + dy^2)
  sd <- sqrt(variance)
  out <- double(length(mean_length))
  unit_density <- unit_density_variance()
  a <- mean_length / sd
  b <- distance / sd
  fast <- is.finite(a) & is.finite(b) & sqrt(mean_length * mean_length) == mean_length &
    !is.null(unit_density)
  one_by_one <- which(!fast)
  for (k in one_by_one) out[k] <- native_encounter_bbmm(c(dx[k], dy[k], variance[k], 1), distance)
  fast <- which(fast)
  # Every component looks at every cell of the column, so a piece of n
  # records costs n^2 cell checks of a nanosecond besides the call's some
  # 20 microseconds: pieces of about 128 balance the two.
  for (piece in seq_len(ceiling(length(fast) / piece_size))) {
    at <- fast[((piece - 1L) * piece_size + 1L):min(length(fast), piece * piece_size)]
    centres <- 64 * (seq_along(at) - 1)
    n <- length(at)
    out[at] <- native_encounter_ud(distance, double(n), centres, rep(unit_density, n), rep(1, n),
                                   mean_length[at], centres, sd[at], 0, centres)
  }
  out
}

# The variance v of an isotropic normal whose density at its mean,
# 1 / (v * 2 pi), is exactly 1 in double precision; NULL if none is near
# 1 / (2 pi).
unit_density_variance <- function() {
  two_pi <- 6.283185307179586
  guess <- 1 / two_pi
  for (v in guess * (1 + c(0, -1, 1, -2, 2) * .Machine$double.eps)) if (v * two_pi == 1) return(v)
  NULL
}

encounter_bbmm_sum <- function(records, distance) {
  native_encounter_bbmm(records, distance)
}

empty_probability_times <- function() {
  data.frame(time = numeric(), probability = numeric(), mean_separation = numeric(),
             sd_separation = numeric(), weight = numeric())
}

# `about` names the two animals, gives the pieces of common tracked time
# (rows start, end, seconds) and the system whose unit `distance` is in.
new_encounter_probability <- function(expected_time, distance, overlap, times, tracked_time,
                                      about = list()) {
  structure(list(expected_time = expected_time, distance = distance,
                 overlap = overlap, tracked_time = tracked_time, times = times,
                 animals = about$animals, pieces = about$pieces),
            crs = about$crs, class = "bb_encounter_probability")
}

#' Plot encounter probabilities over time
#'
#' The probability that the two animals are within the encounter distance,
#' at each evaluation time of [encounter_probability()], titled with the
#' animals' names and the distance in the map's unit. Gaps, where one of the
#' tracks has an interval longer than `max_gap` and no probability is
#' computed, are shaded and the line is broken across them.
#'
#' @param x A `bb_encounter_probability`.
#' @param xlab,ylab,main Axis labels and title; `NULL` for the defaults.
#' @param type,ylim Passed to [graphics::plot()].
#' @param ... Further arguments to [graphics::plot()].
#' @return `x`, invisibly.
#' @export
#' @examples
#' a <- bb_simulate(60, diffusion = 5, seed = 1)
#' b <- bb_simulate(60, diffusion = 5, seed = 2)
#' plot(encounter_probability(a, b, distance = 200, diffusion1 = 5, diffusion2 = 5))
plot.bb_encounter_probability <- function(x, xlab = NULL, ylab = NULL, main = NULL, type = "l",
                                          ylim = c(0, 1), ...) {
  titles <- probability_titles(x)
  xlab <- xlab %||% titles$x
  ylab <- ylab %||% titles$y
  main <- main %||% titles$main
  if (!nrow(x$times)) {
    # Tracks that do not overlap in time have no evaluation times to draw.
    graphics::plot(c(0, 1), ylim %||% c(0, 1), type = "n", xlab = xlab, ylab = ylab, main = main,
                   xaxt = "n", ...)
    graphics::text(0.5, mean(ylim %||% c(0, 1)), "the tracks do not overlap in time")
    return(invisible(x))
  }
  drawn <- probability_line(x)
  # Seconds as numbers are written in full, as on maps, never as 1.12e+09.
  seconds <- !inherits(x$times$time, "POSIXct")
  graphics::plot(drawn$time, drawn$probability, xlab = xlab, ylab = ylab, main = main, type = type,
                 ylim = ylim, xaxt = if (seconds) "n" else "s", ...)
  if (seconds) graphics::axis(1, at = graphics::axTicks(1), labels = coordinate_labels(graphics::axTicks(1)))
  gaps <- probability_gaps(x)
  if (nrow(gaps)) {
    usr <- graphics::par("usr")
    graphics::rect(gaps[, "start"], usr[3], gaps[, "end"], usr[4], col = "grey88", border = NA)
    # the line again over the shading
    graphics::lines(drawn$time, drawn$probability, type = type, ...)
    graphics::box()
    graphics::legend(emptiest_corner(as.double(x$times$time), x$times$probability),
                     legend = "gap: no probability computed", fill = "grey88", border = "grey88", inset = 0.01,
                     bg = "white", cex = 0.8)
  }
  invisible(x)
}

# The axis titles and the title of the plot: the distance in the map's unit,
# the animals by name.
probability_titles <- function(x) {
  within <- format_length(x$distance, x)
  list(x = if (inherits(x$times$time, "POSIXct")) "time" else "time (s)",
       y = paste("probability within", within),
       main = if (length(x$animals) == 2L) sprintf("%s and %s within %s", x$animals[1], x$animals[2], within))
}

# The probabilities in time order with an NA row between the pieces of
# common tracked time, so that the line is broken across the gaps.
probability_line <- function(x) {
  times <- x$times[c("time", "probability")]
  if (NROW(x$pieces) < 2L) return(times)
  starts <- x$pieces[, "start"]
  piece <- findInterval(as.double(times$time), starts)
  rows <- unlist(lapply(split(seq_len(nrow(times)), piece), function(r) c(r, NA)), use.names = FALSE)
  times[utils::head(rows, -1L), ]
}

# The gaps between the pieces of common tracked time (rows start, end, in
# seconds, which are also the plot's coordinates for POSIXct times).
probability_gaps <- function(x) {
  pieces <- x$pieces
  n <- NROW(pieces)
  if (n < 2L) return(matrix(numeric(), 0L, 2L, dimnames = list(NULL, c("start", "end"))))
  cbind(start = pieces[-n, "end"], end = pieces[-1L, "start"])
}

#' @export
print.bb_encounter_probability <- function(x, ...) {
  cat(sprintf("<bb_encounter_probability> %swithin %s\n",
              if (length(x$animals) == 2L) paste(x$animals[1], "and", x$animals[2], "") else "",
              format_length(x$distance, x)))
  if (anyNA(x$overlap)) {
    cat("The tracks do not overlap in time: expected time within the distance 0\n")
    return(invisible(x))
  }
  span <- x$tracked_time %||% diff(x$overlap)
  cat(sprintf("Expected time within the distance: %s (%.3g%% of the %s tracked together)\n",
              format(as_duration(x$expected_time)),
              if (span > 0) 100 * x$expected_time / span else 0, format(as_duration(span))))
  if (nrow(x$times)) {
    top <- which.max(x$times$probability)
    cat(sprintf("%d evaluation times; highest probability %.3g at %s\n", nrow(x$times),
                x$times$probability[top], format(x$times$time[top])))
  }
  invisible(x)
}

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
                         allow_disjoint = FALSE, max_gap = NULL) {
  given_as <- list(substitute(track1), substitute(track2))
  args <- check_encounter_args(track1, track2, distance, time_step, allow_disjoint, max_gap = max_gap)
  track1 <- args$track1
  track2 <- args$track2
  if (missing(grid)) stop_arg("grid", "is missing: make one with bb_grid(list(track1, track2), cell_size)")
  check_grid(grid)
  check_raster_cells(grid)
  nx <- length(grid$x)
  ny <- length(grid$y)
  fn1 <- without_long_gap_warnings(checked_diffusion(diffusion1, "diffusion1", fix_times = track1$time))
  fn2 <- without_long_gap_warnings(checked_diffusion(diffusion2, "diffusion2", fix_times = track2$time))
  warn_if_integrate_masked(list(fn1, fn2))
  cells <- as.double(nx) * ny
  count <- if (!is.null(args$overlap)) evaluation_count(args$pieces, args$time_step) else 0
  guard_cost("encounter_ud", cost_rates$encounter_ud, cells = cells, states = count, grid = grid)
  z <- matrix(0, nx, ny)
  expected <- 0
  if (!is.null(args$overlap)) {
    states <- bridge_pair_states(track1, track2, fn1, fn2, args$pieces, args$time_step)
    expected <- expected_encounter_time(separation_records(states), args$distance)
    tell_long_run("encounter_ud", encounter_ud_seconds(
      length(states$times), sqrt(pmax(states$first[3, ], (grid$cell_size / 2)^2)),
      sqrt(pmax(states$second[3, ], (grid$cell_size / 2)^2)), args$distance, grid), length(states$times), cells)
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
      warn_lormet("the animals never come within `distance` of each other: the encounter raster is all 0",
                  "lormet_warning_no_encounter")
    }
  }
  tracks <- stats::setNames(list(track1, track2),
                            animal_names(list(track1, track2), given_as))
  new_bb_ud(grid, z, outside = outside, track = tracks,
            distance = args$distance, expected_time = expected, time_step = args$time_step,
            subclass = "bb_encounter_ud")
}

# The number of common times over the pieces of common tracked time, `time_step`
# apart.
evaluation_count <- function(pieces, time_step) {
  sum(floor((pieces[, "end"] - pieces[, "start"]) / time_step) + 2)
}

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
    edges <- c(frame$x[1] - h, frame$x[length(frame$x)] + h, frame$y[1] - h, frame$y[length(frame$y)] + h)
    live <- which(comp$weight > 0)
    tails <- numeric(length(comp$weight))
    tails[live] <- encounter_tails(lapply(comp, `[`, live), distance, edges)
    outside <- outside + sum(comp$weight * tails) / expected
    narrow <- intersect(live, which(narrow_components(comp, frame$cell_size)))
    if (length(narrow)) {
      within <- probabilities_within(comp$other_x[narrow] - comp$mean_x[narrow],
                                     comp$other_y[narrow] - comp$mean_y[narrow],
                                     comp$var[narrow] + comp$other_sd[narrow]^2, distance)
      on_cells <- encounter_cell_sums(comp, distance, frame, narrow)
      scale <- ifelse(on_cells > 0, pmax(0, within - tails[narrow]) / on_cells, 1)
      comp$weight[narrow] <- comp$weight[narrow] * scale
    }
    bridges <- encounter_raster(states, distance, grid, components = comp) * (grid$cell_size^2 / expected)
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
  # some 10^9 of them for the bar (short stripes leave the kernel too few
  # cells per component to evaluate their tails together)
  workers <- workers %||% workers_for(2e-9 * nx * ny * length(weight))
  stripes <- stripes %||% stripe_count(as.double(nx) * ny, ny, workers,
                                       work = as.double(nx) * ny * length(weight) / 1e9,
                                       min_rows = 1L)
  z <- matrix(0, nx, ny)
  jobs <- lapply(stripe_rows(ny, stripes), function(r) {
    list(components = components, distance = distance, x = frame$x, y = frame$y[r], rows = r)
  })
  run_stripes(jobs, "encounter_stripe", function(part) {
    z[, part$rows] <<- part$z
  }, "Encounter raster", workers)
  z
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

# Names of animals for legends and titles: the names their tracks carry,
# else the arguments as written, `tracks$Cilla` giving "Cilla"; names that
# coincide are numbered.
animal_names <- function(tracks, exprs) {
  names <- vapply(seq_along(tracks), function(i) {
    track_name(tracks[[i]]) %||% expression_name(exprs[[i]]) %||% paste("track", i)
  }, "")
  if (anyDuplicated(names)) names <- paste(names, seq_along(names))
  names
}

expression_name <- function(expr) {
  # do.call() hands over the tracks themselves, which name nothing
  if (!is.language(expr)) return(NULL)
  if (is.name(expr)) return(as.character(expr))
  if (is.call(expr) && length(expr) == 3L && as.character(expr[[1]]) %in% c("$", "[[") &&
      (is.name(expr[[3]]) || is.character(expr[[3]]))) {
    return(as.character(expr[[3]]))
  }
  text <- paste(deparse(expr, width.cutoff = 500L), collapse = " ")
  if (nchar(text) <= 30L) text
}

no_encounter <- function(ud) isTRUE(ud$expected_time == 0)

#' Time two animals moving in straight lines spend within a distance
#'
#' Treats each animal as moving at constant speed in a straight line from one
#' fix to the next, and finds exactly when the two are at most `distance`
#' apart over the span both tracks cover, the rule of
#' [encounter_probability()]. Animals that rest side by side or walk
#' together at most `distance` apart are in an encounter for as long as they
#' do so; a pair that only touches `distance` in passing meets for an
#' instant, which adds no time.
#'
#' @inheritParams encounter_probability
#' @param allow_disjoint When the tracks do not overlap in time, `FALSE` (the
#'   default) stops with an error; `TRUE` returns a total of 0 and no
#'   intervals.
#' @param max_gap As for [encounter_probability()]: the straight lines
#'   across gaps (intervals longer than `max_gap`) are left out, and so is the
#'   time in a gap of either track.
#' @return A `bb_encounter_time`: a list with `total` (seconds), `distance`,
#'   `overlap` (start and end of the common span, in seconds), `tracked_time`
#'   (seconds of it outside the gaps of both tracks) and
#'   `intervals`, a data frame of the encounters in time order with columns
#'   `start`, `end` (in the time class of `track1`) and `duration`
#'   (seconds). An encounter that lasts across fix times is one interval.
#' @seealso [encounter_probability()] for the Brownian-bridge counterpart.
#' @export
#' @examples
#' a <- bb_track(data.frame(x = c(0, 0), y = c(0, 0), time = c(0, 20)))
#' b <- bb_track(data.frame(x = c(-10, 10), y = c(0, 0), time = c(0, 20)))
#' encounter_time(a, b, distance = 5)
#' encounter_time(bb_simulate(200, seed = 1), bb_simulate(200, seed = 2), 300)
encounter_time <- function(track1, track2, distance, allow_disjoint = FALSE, max_gap = NULL) {
  args <- check_encounter_args(track1, track2, distance, time_step = NULL, allow_disjoint,
                               needs_step = FALSE, max_gap = max_gap)
  track1 <- args$track1
  track2 <- args$track2
  pieces <- if (is.null(args$overlap)) args$pieces[0, , drop = FALSE] else args$pieces
  runs1 <- track_runs(track1)
  runs2 <- track_runs(track2)
  total <- 0
  found <- list()
  # The straight lines of the two runs that hold each common piece: the
  # sweep covers exactly the span both runs cover, which is the piece.
  for (p in seq_len(nrow(pieces))) {
    start <- pieces[p, "start"]
    r1 <- runs1[run_of_times(start, run_spans(track1, runs1)), ]
    r2 <- runs2[run_of_times(start, run_spans(track2, runs2)), ]
    res <- local_encounter_linear_intervals(args$distance, track1[r1[1]:r1[2], ],
                                            track2[r2[1]:r2[2], ], start)
    total <- total + res$total
    slots <- res$slots[, !is.nan(res$slots[1, ]), drop = FALSE]
    merged <- merge_touching(slots[1, ], slots[2, ])
    found[[p]] <- data.frame(start = start + merged$start, end = start + merged$end,
                             duration = merged$end - merged$start)
  }
  found <- do.call(rbind, c(list(data.frame(start = numeric(), end = numeric(), duration = numeric())),
                            found))
  intervals <- data.frame(start = as_track_time(found$start, track1),
                          end = as_track_time(found$end, track1), duration = found$duration)
  structure(list(total = total, distance = args$distance,
                 overlap = args$overlap %||% c(NA_real_, NA_real_),
                 tracked_time = args$tracked_time, intervals = intervals),
            crs = crs_of(track1) %||% crs_of(track2), class = "bb_encounter_time")
}

# Joins intervals (in time order) where one ends as the next begins.
merge_touching <- function(start, end) {
  if (!length(start)) return(list(start = numeric(), end = numeric()))
  new_run <- c(TRUE, start[-1] > end[-length(end)])
  run <- cumsum(new_run)
  list(start = start[new_run], end = as.vector(tapply(end, run, max)))
}

#' @export
print.bb_encounter_time <- function(x, ...) {
  cat(sprintf("<bb_encounter_time> within %s, straight-line movement\n", format_length(x$distance, x)))
  if (anyNA(x$overlap)) {
    cat("The tracks do not overlap in time: no encounter\n")
    return(invisible(x))
  }
  n <- nrow(x$intervals)
  cat(sprintf("Total %s in %d encounter%s over the %s tracked together\n",
              format(as_duration(x$total)), n, if (n == 1) "" else "s",
              format(as_duration(x$tracked_time %||% diff(x$overlap)))))
  if (n) {
    shown <- utils::head(x$intervals, 6)
    shown$duration <- as_duration(shown$duration, reference = x$intervals$duration)
    print(shown, row.names = FALSE)
    if (n > 6) cat(sprintf("# ... %d more encounters\n", n - 6))
  }
  invisible(x)
}

# Validates what every encounter function takes, gives each track the
# `max_gap` it is bridged with, and finds the common span of the two tracks
# (NULL when they are disjoint and that is allowed) and the pieces of it
# outside the gaps of both (gaps.R), with their total, the tracked time.
check_encounter_args <- function(track1, track2, distance, time_step, allow_disjoint,
                                 needs_step = TRUE, max_gap = NULL) {
  check_track(track1, "track1")
  check_track(track2, "track2")
  track1 <- with_max_gap(track1, max_gap)
  track2 <- with_max_gap(track2, max_gap)
  shared_crs(list(track1 = track1, track2 = track2))
  distance <- check_number(distance, "distance", min = 0)
  allow_disjoint <- check_flag(allow_disjoint, "allow_disjoint")
  overlap <- track_overlap(track1, track2, allow_disjoint)
  pieces <- common_pieces(run_spans(track1), run_spans(track2), overlap %||% c(1, 0))
  if (!is.null(overlap) && !nrow(pieces)) {
    if (!allow_disjoint) {
      stop_lormet(paste("`track1` and `track2` have no tracked time in common: every time both cover lies",
                        "in a gap longer than `max_gap` of one of them; use `allow_disjoint = TRUE` to get zeros"),
                  c("lormet_error_disjoint", "lormet_error_argument"), arg = "max_gap")
    }
    overlap <- NULL
  }
  tracked_time <- sum(pieces[, "end"] - pieces[, "start"])
  if (needs_step) {
    time_step <- if (is.null(time_step)) encounter_time_step(track1, track2)
                 else check_number(time_step, "time_step", min = 0, min_open = TRUE)
    if (!is.null(overlap)) {
      check_state_count(tracked_time / time_step, time_step, tracked_time, "evaluation times")
    }
  }
  warn_if_long_gaps(track1, "track1")
  warn_if_long_gaps(track2, "track2")
  list(distance = distance, time_step = time_step, overlap = overlap, pieces = pieces,
       tracked_time = tracked_time, track1 = track1, track2 = track2)
}

track_overlap <- function(track1, track2, allow_disjoint) {
  start <- max(track1$time[1], track2$time[1])
  end <- min(track1$time[nrow(track1)], track2$time[nrow(track2)])
  if (start <= end) return(c(start, end))
  if (allow_disjoint) return(NULL)
  stop_lormet(sprintf(paste("`track1` and `track2` do not overlap in time: `track1` covers %s to %s,",
                            "`track2` covers %s to %s; use `allow_disjoint = TRUE` to get zeros"),
                      format(as_track_time(track1$time[1], track1)),
                      format(as_track_time(track1$time[nrow(track1)], track1)),
                      format(as_track_time(track2$time[1], track2)),
                      format(as_track_time(track2$time[nrow(track2)], track2))),
              c("lormet_error_disjoint", "lormet_error_argument"), arg = "track2")
}

encounter_time_step <- function(track1, track2) {
  min(stats::median(diff(track1$time)), stats::median(diff(track2$time))) / 10
}

# Bridge states of both animals at common times over each piece of their
# common tracked time (rows start, end): 4-row matrices (mean x, mean y,
# variance, time weight), the times (seconds) and the time weights. Each
# piece's times are counted from its start, which is the clock of its
# bridges, and weigh only the time within the piece.
bridge_pair_states <- function(track1, track2, fn1, fn2, pieces, time_step) {
  parts <- lapply(seq_len(nrow(pieces)), function(p) {
    start <- pieces[p, "start"]
    offsets <- common_times(c(0, pieces[p, "end"] - start), time_step)
    first <- bridge_states(track1, offsets, fn1, "diffusion1", origin = start)
    second <- bridge_states(track2, offsets, fn2, "diffusion2", origin = start)
    # A single instant stands for no time at all.
    weight <- if (length(offsets) > 1) first[4, ] else 0
    list(times = start + offsets, first = first, second = second, weight = weight)
  })
  part <- function(name) lapply(parts, `[[`, name)
  list(times = unlist(part("times")), first = do.call(cbind, part("first")),
       second = do.call(cbind, part("second")), weight = unlist(part("weight")))
}

# Times from the start to the end of the overlap, `time_step` apart, ending
# exactly at its end.
common_times <- function(overlap, time_step) {
  times <- seq(overlap[1], overlap[2], by = time_step)
  if (times[length(times)] < overlap[2]) times <- c(times, overlap[2])
  times
}

