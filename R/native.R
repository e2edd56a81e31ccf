# The boundary with the native library: one thin function per native entry,
# and the layouts the entries take. Nothing else in the package calls .C or
# .Call. The entries trust their arguments (lengths, counts, ordering), so
# every caller validates first; the counts default to the lengths given, and
# are arguments only so that the tests can hand the entries what a caller
# never would. Rasters come back in the native layout, cell i * ny + j (y
# fastest, 0-based); raster_matrix() turns that into x rows by y columns.

# ---- layouts --------------------------------------------------------------

# A native raster (y fastest) as a matrix of length(x) rows, length(y) columns.
# The dimensions are set on the vector itself: a raster that only this call
# holds is not copied for it.
raster_matrix <- function(raster, nx, ny) {
  dim(raster) <- c(ny, nx)
  t(raster)
}

# The raster of the normal states (native_ud_raster()) as a matrix of
# length(x) rows, length(y) columns, for centres of both axes spaced alike
# (the local frame of grid_frame()). The entry's cell is the product of the
# two axes' erf differences times the weight, the same doubles with the axes
# exchanged, so it is given y as its x axis and fills the matrix in R's order
# without a transposition; its half cell, from its first two x centres, is
# then the y centres' one. It needs two of them: a single row is transposed.
ud_raster_xy <- function(mean_x, mean_y, var, weight, centres_x, centres_y) {
  nx <- length(centres_x)
  ny <- length(centres_y)
  if (ny < 2L) {
    return(raster_matrix(native_ud_raster(mean_x, mean_y, var, weight, centres_x, centres_y),
                         nx, ny))
  }
  raster <- native_ud_raster(mean_y, mean_x, var, weight, centres_y, centres_x)
  dim(raster) <- c(nx, ny)
  raster
}

# Fix records of the straight-line sweep: x, y, two unused values, time.
linear_fix_records <- function(track) {
  as.double(rbind(track$x, track$y, 0, 0, track$time))
}

# The track of the speed walk: interleaved x, y; times; location variances;
# the diffusion function in a list.
speed_track_layout <- function(x, y, time, var, diffusion_fn) {
  list(as.vector(rbind(as.double(x), as.double(y))), as.double(time), as.double(var),
       list(diffusion_fn))
}

grid_centres_layout <- function(grid) list(as.double(grid$x), as.double(grid$y))

# ---- the bridges ----------------------------------------------------------

# Bridge states at `times` (UDTimesteps): a 4-row matrix of mean x, mean y,
# variance per coordinate and time weight. `fixes` is the 4 x n matrix of
# track_fix_matrix(); `diffusion_fn` is integrated along each segment (see
# R/diffusion.R for the constant marked with `lormet_constant`).
native_bridge_states <- function(fixes, diffusion_fn, times) {
  .Call("UDTimesteps", fixes, list(diffusion_fn), times, PACKAGE = "lormet")
}

# The raster of normal states (utilizationDistribution), four times the
# weighted probability per cell, added onto `raster`.
native_ud_raster <- function(mean_x, mean_y, var, weight, centres_x, centres_y,
                             raster = double(length(centres_x) * length(centres_y)),
                             n = length(mean_x), nx = length(centres_x), ny = length(centres_y),
                             unused = 0) {
  .C("utilizationDistribution", raster = as.double(raster), unused, as.integer(n),
     as.double(mean_x), as.double(mean_y), as.double(var), as.double(weight),
     as.double(centres_x), as.double(centres_y), as.integer(ny), as.integer(nx),
     NAOK = TRUE, PACKAGE = "lormet")$raster
}

# The candidate with the largest summed bridge log-likelihood
# (diffusion_static); `records` holds three values per record (squared
# distance, diffusion factor, fixed variance), `start` is returned when no
# candidate has a finite log-likelihood.
native_diffusion_static <- function(records, candidates, start = NA_real_,
                                    n = length(records) %/% 3L, m = length(candidates)) {
  .C("diffusion_static", best = as.double(start), as.double(records), as.integer(n),
     as.double(candidates), as.integer(m), NAOK = TRUE, PACKAGE = "lormet")$best
}

# ---- encounters -----------------------------------------------------------

# `start` plus the sum over records (mean x, mean y, variance, weight) of
# weight times the probability within `distance` (encounterBBMM).
native_encounter_bbmm <- function(records, distance, start = 0, n = length(records) %/% 4L) {
  .C("encounterBBMM", sum = as.double(start), as.double(distance), as.integer(n),
     as.double(records), NAOK = TRUE, PACKAGE = "lormet")$sum
}

# The encounter raster (encounterUD) of the first animal's states (mean,
# variance, weight) against the second's (mean, standard deviation).
native_encounter_ud <- function(distance, mean_x, mean_y, var, weight, other_x, other_y, other_sd,
                                centres_x, centres_y,
                                raster = double(length(centres_x) * length(centres_y)),
                                n = length(mean_x), nx = length(centres_x),
                                ny = length(centres_y)) {
  .C("encounterUD", raster = as.double(raster), 0, as.double(distance), as.integer(n),
     as.double(mean_x), as.double(mean_y), as.double(var), as.double(weight),
     as.double(other_x), as.double(other_y), as.double(other_sd),
     as.double(centres_x), as.double(centres_y), as.integer(ny), as.integer(nx),
     NAOK = TRUE, PACKAGE = "lormet")$raster
}

# Time within `distance` of two straight-line tracks (encounterLinear), added
# to `start`; `a` and `b` are linear_fix_records().
native_encounter_linear <- function(distance, a, b, start = 0,
                                    n_a = length(a) %/% 5L, n_b = length(b) %/% 5L) {
  .C("encounterLinear", total = as.double(start), as.double(distance), as.integer(n_a),
     as.double(a), as.integer(n_b), as.double(b), NAOK = TRUE, PACKAGE = "lormet")$total
}

# The same with the encounter intervals (encounterLinearIntervals): `total`
# and the slots, a 2-row matrix of starts and ends, NaN in unused slots.
native_encounter_linear_intervals <- function(distance, a, b, start = 0,
                                              n_a = length(a) %/% 5L, n_b = length(b) %/% 5L,
                                              slots = double(2 * (n_a + n_b))) {
  res <- .C("encounterLinearIntervals", total = as.double(start), as.double(distance),
            as.integer(n_a), as.double(a), as.integer(n_b), as.double(b),
            slots = as.double(slots), NAOK = TRUE, PACKAGE = "lormet")
  list(total = res$total, slots = matrix(res$slots, nrow = 2))
}

# ---- speed and the Rice distribution --------------------------------------

# The speed walk (speedDistribution): a list of the speed sums and the
# density sums, matrices of x rows by y columns. `track` and `grid` are
# speed_track_layout() and grid_centres_layout().
native_speed <- function(track, grid, time_step, window) {
  .Call("speedDistribution", track, grid, as.double(time_step), as.double(window),
        PACKAGE = "lormet")
}

# The Rice distribution function P[X <= q] (riceTest), written into `out`.
native_rice <- function(q, nu, sigma, out = double(length(q)), n = length(q)) {
  .C("riceTest", out = as.double(out), as.integer(n), as.double(nu), as.double(sigma),
     as.double(q), NAOK = TRUE, PACKAGE = "lormet")$out
}
