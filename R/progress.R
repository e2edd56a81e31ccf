# Progress bars for long runs, and the utilisation distribution of a long
# track computed in pieces so that a bar can follow it. Bars show in
# interactive sessions when the cli package is installed; the option
# `lormet.progress` (TRUE or FALSE) overrides that. cli itself shows a bar
# only once a run has taken two seconds.

show_progress <- function() {
  isTRUE(getOption("lormet.progress", interactive())) && requireNamespace("cli", quietly = TRUE)
}

# A bar over `total` units of work, closed when the calling function returns;
# NULL when bars are off.
progress_bar <- function(name, total, .envir = parent.frame()) {
  if (!show_progress()) return(NULL)
  cli::cli_progress_bar(name, total = total, .envir = .envir)
}

progress_tick <- function(bar, by = 1) {
  if (!is.null(bar)) cli::cli_progress_update(inc = by, id = bar)
  invisible()
}

# The bridge states and the raster of a utilisation distribution, in pieces
# of `ud_piece_size` states with a bar over them (a fraction of a second of
# work each). Each piece's times are asked for together with their
# neighbours, which fix the time weights at the piece's ends, so the states
# are exactly those of one call over all times. The raster of several pieces
# is the sum of their rasters, which differs from one native sum over all
# states only by rounding; up to `ud_piece_size` states it is that one sum.
ud_piece_size <- 8192L

ud_states_and_raster <- function(track, times, diffusion_fn, grid) {
  m <- length(times)
  starts <- seq(1L, max(m, 1L), by = ud_piece_size)
  bar <- if (length(starts) > 1L) progress_bar("Utilisation distribution", 2L * length(starts))
  states <- matrix(0, 4L, m)
  for (lo in starts) {
    hi <- min(m, lo + ud_piece_size - 1L)
    from <- max(1L, lo - 1L)
    to <- min(m, hi + 1L)
    piece <- bridge_states(track, times[from:to], diffusion_fn)
    states[, lo:hi] <- piece[, (lo - from + 1L):(hi - from + 1L)]
    progress_tick(bar)
  }
  # Point masses (fixes without location error, or no diffusion) are binned;
  # the native raster takes the others.
  point <- states[3, ] == 0
  states[3, ] <- pmax(states[3, ], point_mass_variance(grid))
  total_weight <- sum(states[4, ])
  z <- point_mass_raster(states[, point, drop = FALSE], grid, total_weight)
  for (lo in starts) {
    hi <- min(m, lo + ud_piece_size - 1L)
    spread <- lo - 1L + which(!point[lo:hi])
    if (length(spread)) z <- z + ud_raster(states[, spread, drop = FALSE], grid, total_weight)
    progress_tick(bar)
  }
  list(states = states, z = z)
}
