# Memory per fix of bb_ud() on a long track: the peak rise of R's heap over
# the call (gc(), vector and cons cells), above what the track itself takes,
# per fix, and the bytes the states alone take (32 per state). A fresh
# process per size, so that nothing of an earlier call is counted.
#
# Run from the project root after `make install`:
#   LORMET_LIB=.lib Rscript bench/memory.R
# BENCH_FIXES (default "2e5,1e6") sets the lengths of the simulated tracks;
# each runs with the default time step (a tenth of the interval: 10 Gauss
# nodes per interval, up to 10^6 states) and with 3 nodes per interval. The
# target is 200 bytes per fix at 2 to 3 states a fix (the runs of 3 nodes per
# interval), about twice what their states alone take; the last column is
# each run's bytes per fix against it.
lib <- Sys.getenv("LORMET_LIB", ".lib")
if (dir.exists(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
sizes <- as.double(strsplit(Sys.getenv("BENCH_FIXES", "2e5,1e6"), ",")[[1]])

one_size <- function(n, time_step) {
  suppressPackageStartupMessages(library(lormet))
  L <- asNamespace("lormet")
  `%||%` <- function(a, b) if (is.null(a)) b else a
  # fixes 10 minutes apart, 20 m error, diffusion 10 m^2/s: narrow bridges
  # on 50 m cells
  track <- bb_simulate(n, interval = 600, diffusion = 10, error = 20, seed = 3)
  grid <- bb_grid(track, cell_size = 50, buffer = 500)
  # a small call first, so that the one-off costs of the session (the
  # namespaces a call loads, such as future's when it is installed) are not
  # counted per fix
  invisible(bb_ud(bb_simulate(50, interval = 600, diffusion = 10, error = 20, seed = 3), 10, grid, time_step))
  invisible(gc())
  before <- gc(reset = TRUE)
  seconds <- system.time(ud <- bb_ud(track, 10, grid, time_step))[["elapsed"]]
  after <- gc()
  peak <- 8 * (after[2, "max used"] - before[2, "used"]) + 56 * (after[1, "max used"] - before[1, "used"])
  states <- ncol(L$rule_states(track, L$state_rule(track$time, time_step %||% L$default_time_step(track, grid$cell_size),
                                                    "gauss", L$track_runs(track)),
                               L$as_diffusion_function(10), grid))
  cells <- as.double(length(grid$x)) * length(grid$y)
  c(fixes = n, states = states, cells = cells, seconds = seconds, peak = peak,
    per_fix = peak / n, raster_per_fix = 8 * cells / n, states_per_fix = 32 * states / n)
}

rscript <- file.path(R.home("bin"), "Rscript")
runs <- expand.grid(step = c(NA, 250), n = sizes)
# the default step gives 10 states a fix: at 10^6 fixes more than one call takes
runs <- runs[!(is.na(runs$step) & runs$n * 10 > 1e7), ]
rows <- lapply(seq_len(nrow(runs)), function(k) {
  n <- runs$n[k]
  step <- if (is.na(runs$step[k])) "NULL" else format(runs$step[k])
  out <- tempfile(fileext = ".rds")
  code <- sprintf("%s\nsaveRDS(one_size(%.0f, %s), %s)",
                  paste(deparse(one_size), collapse = "\n"), n, step, deparse(out))
  code <- paste0(".libPaths(", paste(deparse(.libPaths()), collapse = ""), ")\none_size <- ", code)
  script <- tempfile(fileext = ".R")
  writeLines(code, script)
  system2(rscript, script)
  readRDS(out)
})
cat(sprintf("%s\n\nbb_ud() of a simulated track on 50 m cells: peak rise of R's heap over the call\n", R.version.string))
target <- 200
cat(sprintf("| fixes | states | cells | seconds | peak MB | bytes per fix | bytes per state | of them the raster | the states alone | per fix / %d |\n", target))
cat("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
for (r in rows) {
  few <- r[["states"]] <= 3 * r[["fixes"]]
  cat(sprintf("| %.0f | %.0f | %.3g | %.1f | %.0f | %.0f | %.0f | %.0f | %.0f | %s |\n", r[["fixes"]], r[["states"]], r[["cells"]],
              r[["seconds"]], r[["peak"]] / 1e6, r[["per_fix"]], r[["peak"]] / r[["states"]], r[["raster_per_fix"]],
              r[["states_per_fix"]], if (few) sprintf("%.2f", r[["per_fix"]] / target) else "-"))
}
cat(sprintf("\ntarget: at most %d bytes per fix at 2 to 3 states a fix (ratio at most 1)\n", target))
