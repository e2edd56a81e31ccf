# The Gauss rule's nodes per interval against its accuracy and its time:
# bb_ud() with n Gauss-Legendre nodes in each interval (a time step of 1/n
# of the median interval, on tracks of regular intervals) against 32 nodes
# in each, by the total variation distance (half the summed absolute
# difference of the cell probabilities), on each track's default grid, with
# the seconds of each call (the fastest of three).
#
# Run from the project root after `make install`:
#   LORMET_LIB=.lib Rscript bench/state-rule.R
#
# Tracks: the buffalo Cilla (fixes about an hour apart, 20 m error, its
# maximum-likelihood constant diffusion), a wolf-like track (40 fixes 12 h
# apart, diffusion 400 m^2/s) and a wide one (400 fixes 6 h apart), both
# with 20 m error, as bench/ud-tiles.R has them.
lib <- Sys.getenv("LORMET_LIB", ".lib")
if (dir.exists(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))

buffalo <- read.csv(file.path(Sys.getenv("LORMET_SHARED_DATA", "../shared/data"), "buffalo.csv"))
cilla <- bb_track(buffalo[buffalo$id == "Cilla", ], time = "t", error = 20)
tracks <- list(
  Cilla = list(track = cilla, diffusion = as.double(bb_diffusion(cilla))),
  `wolf-like` = list(track = bb_simulate(40, interval = 12 * 3600, diffusion = 400, error = 20, seed = 3),
                     diffusion = 400),
  wide = list(track = bb_simulate(400, interval = 6 * 3600, diffusion = 400, error = 20, seed = 3),
              diffusion = 400)
)
nodes <- c(5, 8, 10, 13, 16, 24)
tv <- function(a, b) sum(abs(a - b)) / 2
rows <- list()
for (name in names(tracks)) {
  track <- tracks[[name]]$track
  d <- tracks[[name]]$diffusion
  grid <- suppressWarnings(bb_ud(track, d))$grid
  median_dt <- stats::median(diff(track$time))
  ud <- function(n) bb_ud(track, d, grid, time_step = median_dt / n)
  reference <- ud(32)$z
  seconds <- function(n) min(replicate(3, system.time(ud(n))[["elapsed"]]))
  t10 <- seconds(10)
  for (n in nodes) {
    rows[[length(rows) + 1]] <- data.frame(
      track = name, cell_m = signif(grid$cell_size, 3), nodes = n, tv = signif(tv(ud(n)$z, reference), 2),
      seconds = signif(seconds(n), 2), vs_10_nodes = round(t10 / seconds(n), 2))
  }
}
cat("bb_ud() with n Gauss nodes per interval against 32 per interval\n")
print(do.call(rbind, rows), row.names = FALSE)
