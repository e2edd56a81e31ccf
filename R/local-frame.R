# The local frame: the functions through which the verbs reach the native
# entries that take times and coordinates (native.R), with times from a
# local origin and coordinates from the first centre of the grid.
#
# The entries compute on the values they are given, and large values lose
# what the arithmetic needs: the diffusion integral is 0 for an interval
# shorter than 1e-10 of its bounds (0.17 s at POSIXct times of today, some
# 1.7e9 s), and at UTM coordinates (7e6 m) a cell's edge lies up to 1e-9 m
# from its neighbour's, which swallows or doubles the mass of a narrow state
# there. The verbs therefore reach the entries that take times and
# coordinates through the functions below: times are shifted to a local
# origin (the first fix of a run of fixes, or the first common time of two
# tracks) and coordinates to the first centre of the grid, and the results
# are moved back. Bridge means are convex combinations of the fixes, exact at
# fix times and rounded only as the coordinates are, so the bridge states
# keep their coordinates.

# The diffusion at local time t, which is time t + origin. A marked constant
# is the same at every time; a piecewise-constant path, integrated natively
# from its pieces, has its breaks moved with the clock.
diffusion_from_origin <- function(diffusion_fn, origin) {
  if (origin == 0 || !is.null(attr(diffusion_fn, "lormet_constant", exact = TRUE))) {
    return(diffusion_fn)
  }
  force(diffusion_fn)
  shifted <- function(t) diffusion_fn(t + origin)
  kept <- attributes(diffusion_fn)
  kept$srcref <- NULL
  path <- kept$lormet_path
  if (is.list(path) && is.double(path$breaks)) {
    path$breaks <- path$breaks - origin
    kept$lormet_path <- path
  }
  attributes(shifted) <- kept
  shifted
}

# Bridge states (native_bridge_states()) of the fixes of one run, the 4 x n
# matrix of track_fix_matrix(), at `times` given in seconds after `origin`:
# the walk runs on times from `start`, the run's first fix (the same for
# every piece of the run, so that pieces give the doubles of one walk).
local_bridge_states <- function(fixes, diffusion_fn, times, origin = 0, start = fixes[4, 1]) {
  fixes[4, ] <- fixes[4, ] - start
  lead <- origin - start
  native_bridge_states(fixes, diffusion_from_origin(diffusion_fn, start),
                       if (lead == 0) times else times + lead)
}

# A grid in the local frame of its first centre, the origin (attribute
# `origin`, x and y). The centres of each axis lie exactly (i - 1) cell
# sizes from it, on values whose sums and differences are exact: the cell
# size is rounded to a multiple of the ulp of the largest edge (a relative
# change near 1e-16), so every cell shares its edges bit for bit with its
# neighbours and the raster, its tails beyond the grid and the binned point
# masses all see the same edges. The native rasters take the half cell from
# the first two x centres, for both axes.
grid_frame <- function(grid) {
  nx <- length(grid$x)
  ny <- length(grid$y)
  size <- (grid$x[nx] - grid$x[1]) / (nx - 1)
  reach <- (max(nx, ny) + 1) * size
  quantum <- 2^(ceiling(log2(reach)) - 52)
  half <- quantum * round(size / 2 / quantum)
  frame <- new_bb_grid((seq_len(nx) - 1) * (2 * half), (seq_len(ny) - 1) * (2 * half), 2 * half)
  attr(frame, "origin") <- c(x = grid$x[1], y = grid$y[1])
  frame
}

# States (rows mean x, mean y, ...) in the frame of grid_frame().
states_in_frame <- function(states, frame) {
  origin <- attr(frame, "origin")
  states[1, ] <- states[1, ] - origin[["x"]]
  states[2, ] <- states[2, ] - origin[["y"]]
  states
}

# Encounter intervals of straight-line tracks (native_encounter_linear_intervals())
# with times from `origin` and coordinates from the first fix of `track1`;
# the slots are in seconds after `origin`.
local_encounter_linear_intervals <- function(distance, track1, track2, origin) {
  shift <- function(track) {
    data.frame(time = track$time - origin, x = track$x - track1$x[1], y = track$y - track1$y[1])
  }
  res <- native_encounter_linear_intervals(distance, linear_fix_records(shift(track1)),
                                           linear_fix_records(shift(track2)))
  res
}

# The track layout of the speed walk (native_speed()) for one run of fixes,
# times from its first fix and coordinates in the frame of grid_frame(grid).
local_speed_layout <- function(track, diffusion_fn, grid) {
  origin <- attr(grid_frame(grid), "origin")
  start <- track$time[1]
  speed_track_layout(track$x - origin[["x"]], track$y - origin[["y"]], track$time - start,
                     track$error^2, diffusion_from_origin(diffusion_fn, start))
}
