# Benchmark: home-range areas of the buffalo Cilla against the cell size,
# counted by the old rule (whole cells while the cumulative probability
# stays within the level) and by ud_area() (the crossing cell by the share
# the level needs), with the limit as the cells shrink.
#
# Run from the project root after `make install`:
#   Rscript bench/areas.R
# LORMET_LIB names the library holding the installed package (default
# .lib); LORMET_SHARED_DATA the directory of buffalo.csv (default
# ../shared/data).
#
# Workload: Cilla (3527 fixes, columns t, x, y in metres), a location error of
# 20 m, the diffusion of bb_diffusion(), one time step of 120 s for every
# grid, so that only the cells change, and grids of 360, 180, 72, 36 and 18
# m on one extent (a 5 km margin around the fixes). The limit is the
# Richardson extrapolation of the 36 and 18 m areas, whose difference
# shrinks with the square of the cell side there.

lib <- Sys.getenv("LORMET_LIB", ".lib")
if (dir.exists(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))
data_dir <- Sys.getenv("LORMET_SHARED_DATA", "../shared/data")

buffalo <- read.csv(file.path(data_dir, "buffalo.csv"))
cilla <- bb_track(buffalo[buffalo$id == "Cilla", ], time = "t", error = 20)
diffusion <- bb_diffusion(cilla)
levels <- c(0.5, 0.95)
sides <- c(360, 180, 72, 36, 18)

# The rule before: the cells, in decreasing order of probability, whose
# cumulative share stays within the level.
old_area <- function(ud, level) {
  z <- ud$z
  volume <- cumsum(sort(z, decreasing = TRUE)) / (sum(z) + ud$outside)
  sum(volume <= level) * ud$grid$cell_size^2
}

rows <- lapply(sides, function(side) {
  grid <- bb_grid(cilla, cell_size = side, buffer = 5000)
  seconds <- system.time(ud <- bb_ud(cilla, diffusion, grid = grid, time_step = 120))[["elapsed"]]
  after <- suppressWarnings(ud_area(ud, levels), classes = "lormet_warning_coarse_cells")$area
  data.frame(cells = sprintf("%g m", side),
             before_50 = old_area(ud, 0.5) / 1e6, before_95 = old_area(ud, 0.95) / 1e6,
             after_50 = after[1] / 1e6, after_95 = after[2] / 1e6, seconds = seconds,
             bridge_sd = ud$bridge_sd)
})
table <- do.call(rbind, rows)
bridge_sd <- table$bridge_sd[1]
table$bridge_sd <- NULL
last <- nrow(table)
limit <- function(column) table[[column]][last] + (table[[column]][last] - table[[column]][last - 1]) / 3
table <- rbind(table, data.frame(cells = "limit", before_50 = limit("before_50"),
                                 before_95 = limit("before_95"), after_50 = limit("after_50"),
                                 after_95 = limit("after_95"), seconds = NA))
cat(sprintf("Cilla: diffusion %.4g m^2/s, median bridge sd %.3g m; areas in km^2\n",
            diffusion, bridge_sd))
print(format(table, digits = 4), row.names = FALSE)
