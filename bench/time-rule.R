# The time rule of bb_ud: bridge states every time step ("uniform") against
# Gauss-Legendre nodes within each interval between fixes ("gauss"), by the
# total variation distance (half the summed absolute difference of the cell
# probabilities) to a fine reference, the uniform rule at a step of 1/2000
# of the median interval.
#
# Run from the project root after `make install`:
#   LORMET_LIB=.lib Rscript bench/time-rule.R
#
# Tracks: the buffalo Cilla and Gabs (fixes about an hour apart, 20 m
# location error), and a simulated track with wide bridges (400 fixes three
# hours apart, diffusion 40 m^2/s, 20 m error); each with its
# maximum-likelihood constant diffusion, on a grid of about 200 cells along
# the longer side of the track's extent. Per interval the rules take 10 or 25
# states (a time step of 1/10 or 1/25 of the median interval; an interval of
# length d gets ceiling(d / step) Gauss nodes). The distance between the
# reference and the Gauss rule at 1/200 of the median interval shows how
# exact the reference itself is.
lib <- Sys.getenv("LORMET_LIB", ".lib")
if (dir.exists(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))

buffalo <- read.csv(file.path(Sys.getenv("LORMET_SHARED_DATA", "../shared/data"), "buffalo.csv"))
buffalo_track <- function(id) bb_track(buffalo[buffalo$id == id, ], time = "t", error = 20)
tracks <- list(Cilla = buffalo_track("Cilla"), Gabs = buffalo_track("Gabs"),
               `simulated, wide bridges` = bb_simulate(400, interval = 3 * 3600, diffusion = 40,
                                                       error = 20, seed = 4))

tv <- function(a, b) sum(abs(a - b)) / 2
rows <- list()
for (name in names(tracks)) {
  track <- tracks[[name]]
  d <- as.double(bb_diffusion(track))
  extent <- max(diff(range(track$x)), diff(range(track$y)))
  grid <- bb_grid(track, cell_size = signif(extent / 200, 2), buffer = extent / 10)
  median_dt <- stats::median(diff(track$time))
  ud <- function(per_interval, rule) {
    bb_ud(track, d, grid, time_step = median_dt / per_interval, time_rule = rule)
  }
  t_ref <- system.time(reference <- ud(2000, "uniform")$z)[["elapsed"]]
  row <- data.frame(track = name, fixes = nrow(track), grid = sprintf("%d x %d", length(grid$x), length(grid$y)))
  for (per in c(10, 25)) {
    for (rule in c("uniform", "gauss")) {
      t <- system.time(z <- ud(per, rule)$z)[["elapsed"]]
      row[[sprintf("%s_%d", rule, per)]] <- signif(tv(z, reference), 3)
      row[[sprintf("%s_%d_s", rule, per)]] <- round(t, 3)
    }
  }
  row$reference_check <- signif(tv(ud(200, "gauss")$z, reference), 3)
  row$reference_s <- round(t_ref, 1)
  rows[[name]] <- row
  cat(sprintf("%s (%d fixes, %s cells): TV to the reference, 10 per interval uniform %.3g gauss %.3g; 25 per interval uniform %.3g gauss %.3g (reference itself within %.2g)\n",
              name, nrow(track), row$grid, row$uniform_10, row$gauss_10, row$uniform_25, row$gauss_25,
              row$reference_check))
}
table <- do.call(rbind, rows)
cat("\n")
print(table[, c("track", "fixes", "grid", "uniform_10", "gauss_10", "uniform_25", "gauss_25", "reference_check")],
      row.names = FALSE)
better <- with(table, gauss_10 < uniform_10 & gauss_25 < uniform_25 & gauss_10 < uniform_25)
cat(sprintf("\nGauss better than uniform at the same count on every track: %s; 10 Gauss nodes better than 25 uniform states on every track: %s\n",
            if (all(table$gauss_10 < table$uniform_10 & table$gauss_25 < table$uniform_25)) "yes" else "no",
            if (all(better)) "yes" else "no"))
