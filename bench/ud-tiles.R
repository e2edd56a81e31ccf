# Benchmark: the utilisation-distribution raster added tile by tile (the
# installed kernel: tiles of cells that take every component reaching them,
# four components at a time) against the same source built with
# LORMET_UD_UNTILED, which adds one component after another over the whole
# raster, the order of work before tiling. Both are vectorised the same way;
# the rasters must be identical bit for bit.
#
# Run from the project root after `make install`:
#   Rscript bench/ud-tiles.R
# LORMET_LIB names the library holding the installed package (default .lib).
#
# Workloads on 1000 x 1000 cells: a wolf-like track whose bridges span
# hundreds of cells (fixes 12 h apart, 40 fixes, high diffusion), where the
# cell updates are most of the work; a track of the same kind with fixes
# 6 h apart; and the buffalo Cilla, whose bridges span a few cells, where
# the erf calls are most of the work.

lib <- Sys.getenv("LORMET_LIB", ".lib")
if (dir.exists(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))
source("bench/raster-helpers.R")

build_untiled <- function() {
  build_shared_object(
    "untiled_raster",
    c("#define LORMET_UD_UNTILED", sprintf('#include "%s"', normalizePath("src/bridge/raster.cpp"))),
    c("CXX_STD = CXX17", paste0("PKG_CPPFLAGS = -I", normalizePath("inst/include")))
  )
}

# Seconds per call: the fastest of `reps` calls, the two kernels taking
# turns, so that other work on a shared machine weighs on both alike.
seconds_both <- function(cmp, grid, reps) {
  times <- replicate(reps, c(tiled = system.time(fast_raster(cmp, grid))[["elapsed"]],
                             untiled = system.time(fast_raster(cmp, grid, "untiled_raster"))[["elapsed"]]))
  apply(times, 1, min)
}

same_bits <- function(a, b) identical(writeBin(a, raw()), writeBin(b, raw()))

# Cell updates of one raster, about: the cells of each component's box, where
# its erf differences (from pnorm here) are not below the rounding of erf.
box_cells <- function(cmp, grid) {
  h <- (grid$x[2] - grid$x[1]) / 2
  reach <- function(centres, mean, s) {
    d <- 2 * stats::pnorm(((h + centres) - mean) / s * sqrt(2)) - 2 * stats::pnorm(((centres - h) - mean) / s * sqrt(2))
    sum(abs(d) > 1e-17)
  }
  s <- sqrt(cmp$v + cmp$v)
  sum(vapply(seq_len(cmp$k), function(k) {
    as.numeric(reach(grid$x, cmp$mx[k], s[k])) * reach(grid$y, cmp$my[k], s[k])
  }, numeric(1)))
}

build_untiled()
simulated <- function(n, hours, diffusion, seed) {
  t <- bb_simulate(n, interval = hours * 3600, diffusion = diffusion, error = 20, seed = seed)
  rbind(t$x, t$y, 20^2, t$time)
}
fixes <- read.csv(file.path(Sys.getenv("LORMET_SHARED_DATA", "../shared/data"), "buffalo.csv"))
cilla <- fixes[fixes$id == "Cilla", ]
cilla <- rbind(cilla$x, cilla$y, 20^2, cilla$t)
workloads <- list(
  list(name = "wolf-like, 12 h fixes", track = simulated(40, 12, 400, 3), diffusion = 400, k = 30000, reps = 5),
  list(name = "wide, 6 h fixes", track = simulated(100, 6, 400, 3), diffusion = 400, k = 20000, reps = 5),
  list(name = "Cilla", track = cilla, k = 10000, reps = 15,
       diffusion = best_constant_diffusion(cilla, 10^seq(-2, 3, length.out = 501)))
)
rows <- list()
for (w in workloads) {
  cmp <- components(w$track, w$diffusion, w$k)
  grid <- square_grid(w$track, 1000, 2000)
  tiled <- fast_raster(cmp, grid)
  untiled <- fast_raster(cmp, grid, "untiled_raster")
  t <- seconds_both(cmp, grid, w$reps)
  t_tiled <- t[["tiled"]]
  t_untiled <- t[["untiled"]]
  updates <- box_cells(cmp, grid)
  rows[[length(rows) + 1]] <- data.frame(
    track = w$name, components = w$k,
    sd_cells = signif(median(sqrt(cmp$v)) / grid$cell, 3),
    updates = signif(updates, 3),
    untiled_s = signif(t_untiled, 3), tiled_s = signif(t_tiled, 3),
    ns_per_update = signif(1e9 * t_tiled / updates, 2),
    speedup = round(t_untiled / t_tiled, 2), identical = if (same_bits(tiled, untiled)) "yes" else "NO")
}
cat("UD raster on 1000 x 1000 cells: tiles (as installed) against one component after another (LORMET_UD_UNTILED)\n")
print(do.call(rbind, rows), row.names = FALSE)
