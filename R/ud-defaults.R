# The defaults of bb_ud() (and of speed_distribution()'s time step): the
# time step from the fixes' intervals and speeds, and the grid from the
# bridges' widths.

default_time_step <- function(track, cell_size) {
  dt <- diff(track$time)
  step <- stats::median(dt) / 10
  speed <- stats::median(sqrt(diff(track$x)^2 + diff(track$y)^2) / dt)
  if (speed > 0) step <- min(step, cell_size / speed)
  step
}

# Standard deviations of the widest bridge the default buffer reaches beyond
# the fixes: a normal leaves 3e-5 beyond 4 of them on one side, so even a
# track of nothing but its widest bridge on the edge of the fixes keeps all
# but about 1e-4 of its probability on the grid.
default_buffer_sds <- 4

# The most cells of a default grid: a raster of 10^6 cells is 8 MB and its
# distribution a fraction of a second per thousand states.
default_cell_budget <- 1e6

# The side of a default cell in median bridge standard deviations. Areas on
# cells of a standard deviation lie some 4 % above their limit as the cells
# shrink (the error falls with the square of the side); on the six buffalo
# of bench/default-cells.R cells of 0.6 put the 50 % and 95 % areas within
# 1.9 % of it (1.0 left them up to 4.6 % above), at a few tenths of a second.
default_cell_sds <- 0.6

# The default grid of one or several tracks (one grid for all): cells of
# `default_cell_sds` median bridge standard deviations (the smallest median
# of the animals), rounded up to two significant digits, or larger where the
# cell budget needs it; a buffer of `default_buffer_sds` of the widest
# bridge, and a cell.
default_grid <- function(tracks, diffusion_fns,
                         profiles = Map(bridge_profile, tracks, diffusion_fns)) {
  widest <- max(vapply(profiles, `[[`, numeric(1), "widest"))
  typical <- min(vapply(profiles, function(p) weighted_median(p$sd, p$weight), numeric(1)))
  width <- diff(range(unlist(lapply(tracks, `[[`, "x"))))
  height <- diff(range(unlist(lapply(tracks, `[[`, "y"))))
  extent <- max(width, height)
  cell <- if (typical > 0) default_cell_sds * typical else if (extent > 0) extent / 200 else 1
  buffer <- default_buffer_sds * widest + cell
  cell <- max(cell, sqrt((width + 2 * buffer) * (height + 2 * buffer) / default_cell_budget))
  rounded <- signif(cell, 2)
  if (rounded < cell) rounded <- rounded + 10^(floor(log10(cell)) - 1)
  # the tracks were checked by the caller
  tracks <- if (length(tracks) == 1L) list(tracks[[1]]) else unname(tracks)
  grid_of_tracks(tracks, cell_size = rounded, buffer = buffer)
}
