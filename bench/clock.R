# Benchmark: how far results depend on the epoch of the times and on the
# origin of the coordinates, which they should not at all.
#
# Run from the project root after `make install`:
#   Rscript bench/clock.R
# LORMET_LIB names the library holding the installed package (default
# .lib); point it at another build to compare.
#
# Workload: a simulated 1 Hz track of 120 fixes (diffusion 0.5 m^2/s,
# location error 0.3 m) and a second animal, on cells of 0.5 m with bridge
# states every 0.1 s, started at time 0 and at 1.7e9 s (POSIXct times of
# today); and five fixes placed on cell edges at UTM-size coordinates
# (5e5, 7e6) on cells of 0.37 m, with location errors down to 1e-8 m.

lib <- Sys.getenv("LORMET_LIB", ".lib")
if (dir.exists(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
suppressMessages(library(lormet))

at_epoch <- function(track, epoch) {
  track$time <- track$time + epoch
  track
}
one_hz <- bb_simulate(120, interval = 1, diffusion = 0.5, error = 0.3)
partner <- bb_simulate(120, interval = 1, diffusion = 0.5, error = 0.3, seed = 2)
grid <- bb_grid(list(one_hz, partner), cell_size = 0.5, buffer = 5)
ud <- function(epoch) bb_ud(at_epoch(one_hz, epoch), 0.5, grid, 0.1)$z
meet <- function(epoch) {
  encounter_probability(at_epoch(one_hz, epoch), at_epoch(partner, epoch), 2, 0.5, 0.5,
                        time_step = 0.1)$expected_time
}
zero <- ud(0)
cat(sprintf("UD at epoch 1.7e9 against 0, largest cell difference / peak: %.3g\n",
            max(abs(ud(1.7e9) - zero)) / max(zero)))
cat(sprintf("expected encounter time at epoch 1.7e9 against 0, relative: %.3g\n",
            abs(meet(1.7e9) / meet(0) - 1)))

corner <- bb_track(data.frame(x = 5e5 + c(0, 30), y = 7e6 + c(0, 20), time = c(0, 1)))
utm <- bb_grid(corner, 0.37, buffer = 2)
h <- (utm$x[2] - utm$x[1]) / 2
i <- c(8, 20, 40, 60, 80)
j <- c(6, 15, 30, 45, 55)
for (error in c(1e-3, 1e-6, 1e-8)) {
  on_edges <- bb_track(data.frame(x = utm$x[i] + h, y = utm$y[j] + h, time = 60 * (0:4)), error = error)
  u <- bb_ud(on_edges, 1e-9, utm, 0.5)
  cat(sprintf("UTM coordinates, states on cell edges, error %g m: sum(z) + outside - 1 = %.3g\n",
              error, sum(u$z) + u$outside - 1))
}
