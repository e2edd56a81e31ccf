# The units results are reported in: lengths and diffusions in the units of
# the coordinate reference system, durations in the unit that reads best.
# Prints and plots of every class sit above this file.

# The unit of the coordinates of a track, grid or result: "m", or NULL
# without a coordinate reference system or without a known unit.
map_units <- function(x) crs_units(crs_of(x))

# A length in the units of the coordinates of `x`, as "200 m".
format_length <- function(length, x) {
  sprintf("%s %s", format(length, big.mark = ",", scientific = FALSE, trim = TRUE),
          map_units(x) %||% "map units")
}

# The unit of a diffusion of a track, grid or result (or of an estimate
# carrying the track's system), as "m^2 per second".
diffusion_unit <- function(x) paste0(map_units(x) %||% "map units", "^2 per second")

# The unit in which the longest of some durations reads best.
duration_unit <- function(seconds) {
  units <- c(days = 86400, hours = 3600, minutes = 60, seconds = 1)
  k <- which(seconds >= 2 * units)[1]
  if (is.na(k)) k <- 4L
  list(name = names(units)[k], seconds = units[[k]])
}
