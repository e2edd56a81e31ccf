# Benchmark: the 50 % and 95 % areas of every buffalo on the default grid of
# bb_ud() against their limit as the cells shrink, and the same on cells of
# other fractions of the median bridge standard deviation.
#
# Run from the project root after `make install`:
#   Rscript bench/default-cells.R
# LORMET_LIB names the library holding the installed package (default
# .lib); LORMET_SHARED_DATA the directory of buffalo.csv (default
# ../shared/data); BENCH_FRACTIONS the cell sides to compare, as fractions
# of the median bridge standard deviation (default 1,0.6).
#
# Workload: the six buffalo (1725 to 5766 fixes, a location error of 20 m),
# the diffusion of bb_diffusion(). For each, the default distribution gives
# the cell size, the time step and the buffer; every other grid has that
# buffer and that time step, so that only the cells change. The limit is the
# Richardson extrapolation of the areas on cells of 1/4 and 1/8 of the
# median bridge standard deviation, whose difference shrinks with the square
# of the cell side there.

lib <- Sys.getenv("LORMET_LIB", ".lib")
if (dir.exists(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))
data_dir <- Sys.getenv("LORMET_SHARED_DATA", "../shared/data")
fractions <- as.numeric(strsplit(Sys.getenv("BENCH_FRACTIONS", "1,0.6"), ",")[[1]])

buffalo <- read.csv(file.path(data_dir, "buffalo.csv"))
levels <- c(0.5, 0.95)
quiet <- function(expr) suppressWarnings(suppressMessages(expr))
areas <- function(ud) quiet(ud_area(ud, levels))$area / 1e6
# The cell side of a fraction of the median, as the default grid rounds it:
# up, to two significant digits.
rounded_up <- function(cell) {
  r <- signif(cell, 2)
  if (r < cell) r + 10^(floor(log10(cell)) - 1) else r
}

rows <- list()
for (id in unique(buffalo$id)) {
  track <- quiet(bb_track(buffalo[buffalo$id == id, ], time = "t", error = 20))
  diffusion <- quiet(bb_diffusion(track))
  seconds <- system.time(default <- quiet(bb_ud(track, diffusion)))[["elapsed"]]
  step <- default$time_step
  profile <- lormet:::bridge_profile(track, lormet:::checked_diffusion(diffusion))
  typical <- lormet:::weighted_median(profile$sd, profile$weight)
  buffer <- lormet:::default_buffer_sds * profile$widest + default$grid$cell_size
  on_cells <- function(side) {
    grid <- bb_grid(track, side, buffer = buffer)
    elapsed <- system.time(ud <- quiet(bb_ud(track, diffusion, grid = grid, time_step = step)))[["elapsed"]]
    list(area = areas(ud), seconds = elapsed, cells = length(grid$x) * length(grid$y))
  }
  fine <- lapply(typical / c(4, 8), on_cells)
  limit <- fine[[2]]$area + (fine[[2]]$area - fine[[1]]$area) / 3
  add <- function(what, side, area, cells, seconds) {
    rows[[length(rows) + 1L]] <<- data.frame(
      animal = id, cells = what, side = side, n_cells = cells, seconds = seconds,
      a50 = area[1], a95 = area[2], limit50 = limit[1], limit95 = limit[2],
      err50 = 100 * (area[1] / limit[1] - 1), err95 = 100 * (area[2] / limit[2] - 1))
  }
  add("default", default$grid$cell_size, areas(default), length(default$x) * length(default$y), seconds)
  for (f in fractions) {
    side <- rounded_up(f * typical)
    run <- on_cells(side)
    add(sprintf("%.2g sd", f), side, run$area, run$cells, run$seconds)
  }
  cat(sprintf("%s: %d fixes, diffusion %.4g m^2/s, median bridge sd %.3g m, time step %g s; limit %.4g and %.4g km^2 (from %.3g and %.3g m cells)\n",
              id, nrow(track), diffusion, typical, step, limit[1], limit[2], typical / 4, typical / 8))
}
table <- do.call(rbind, rows)
cat("\nAreas in km^2; err = % above the limit\n")
print(format(table, digits = 4), row.names = FALSE)
cat(sprintf("\nlargest error on the default grid: 50 %% %.2f %%, 95 %% %.2f %%\n",
            max(abs(table$err50[table$cells == "default"])), max(abs(table$err95[table$cells == "default"]))))
