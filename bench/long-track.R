# bb_ud() of a long track: a simulated track of 10^6 and 10^7 fixes (ten
# minutes apart, diffusion 10 m^2/s, 20 m location error, the reverting walk
# of bb_simulate()), one Gauss node an interval (time_step = the interval),
# the default smoothed states, on a fixed 400 x 400 grid over the track.
# Each run is a fresh process; with BASE_LIB set, runs alternate between that
# library (an earlier build) and LORMET_LIB, so that both see the same load,
# and the cells of the two are compared. One run of each size is profiled
# (Rprof every 10 ms): the R share is the share of samples whose innermost
# function is not .C or .Call.
#
# Run from the project root after `make install`:
#   LORMET_LIB=.lib [BASE_LIB=/path/to/old/lib] Rscript bench/long-track.R
# BENCH_FIXES (default "1e6,1e7") sets the sizes, BENCH_REPS (default 2)
# the timed runs of each library and size.
lib <- normalizePath(Sys.getenv("LORMET_LIB", ".lib"))
base <- Sys.getenv("BASE_LIB", "")
sizes <- as.double(strsplit(Sys.getenv("BENCH_FIXES", "1e6,1e7"), ",")[[1]])
reps <- as.integer(Sys.getenv("BENCH_REPS", "2"))
libs <- c(new = lib, if (nzchar(base)) c(base = normalizePath(base)))

one_run <- function(lib, n, profile, out) {
  .libPaths(c(lib, .libPaths()))
  suppressPackageStartupMessages(library(lormet))
  L <- asNamespace("lormet")
  # bb_simulate()'s walk, drawn as bb_simulate() draws it (its loop over
  # the fixes takes longer than the distribution)
  set.seed(3)
  interval <- 600
  steps <- matrix(stats::rnorm(2 * (n - 1), sd = sqrt(10 * interval)), ncol = 2, byrow = TRUE)
  walk <- function(v) c(0, stats::filter(v, 1 - 1 / 50, method = "recursive"))
  noise <- matrix(stats::rnorm(2 * n, sd = 20), n, 2)
  track <- L$new_bb_track(time = (seq_len(n) - 1) * interval, x = walk(steps[, 1]) + noise[, 1],
                          y = walk(steps[, 2]) + noise[, 2], error = rep(20, n))
  rm(steps, noise)
  cells <- 400
  extent <- 1.2 * max(diff(range(track$x)), diff(range(track$y)))
  centres <- function(v) mean(range(v)) + (seq_len(cells) - (cells + 1) / 2) * extent / cells
  grid <- L$new_bb_grid(centres(track$x), centres(track$y), extent / cells)
  few <- 1:50
  invisible(bb_ud(L$new_bb_track(time = track$time[few], x = track$x[few], y = track$y[few], error = track$error[few]),
                  10, grid, interval))
  invisible(gc())
  if (profile) utils::Rprof(prof <- tempfile(), interval = 0.01)
  seconds <- system.time(ud <- bb_ud(track, 10, grid, interval))[["elapsed"]]
  share <- NA
  if (profile) {
    utils::Rprof(NULL)
    self <- utils::summaryRprof(prof)$by.self
    native <- sum(self[rownames(self) %in% c("\".C\"", "\".Call\""), "self.time"])
    share <- 1 - native / sum(self$self.time)
  }
  saveRDS(list(seconds = seconds, share = share, z = ud$z, peak = max(ud$z)), out)
}

rscript <- file.path(R.home("bin"), "Rscript")
run <- function(lib, n, profile) {
  out <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  writeLines(c(paste("one_run <-", paste(deparse(one_run), collapse = "\n")),
               sprintf("one_run(%s, %.0f, %s, %s)", deparse(lib), n, profile, deparse(out))), script)
  system2(rscript, script)
  readRDS(out)
}

rows <- list()
for (n in sizes) {
  times <- list()
  cells <- list()
  for (k in seq_len(reps + 1L)) {
    for (which in names(libs)) {
      # the last run of each is profiled, and its cells kept
      r <- run(libs[[which]], n, profile = k > reps)
      if (k > reps) {
        cells[[which]] <- r
      } else {
        times[[which]] <- c(times[[which]], r$seconds)
      }
      cat(sprintf("%s, %.0f fixes: %.1f s%s\n", which, n, r$seconds,
                  if (k > reps) sprintf(" (profiled; R share %.0f %%)", 100 * r$share) else ""))
    }
  }
  row <- data.frame(fixes = n, seconds = stats::median(times$new), r_share = cells$new$share)
  if ("base" %in% names(libs)) {
    row$base_seconds <- stats::median(times$base)
    row$base_r_share <- cells$base$share
    row$speed_up <- row$base_seconds / row$seconds
    row$identical <- identical(cells$new$z, cells$base$z)
    row$max_diff_of_peak <- max(abs(cells$new$z - cells$base$z)) / cells$base$peak
  }
  rows[[length(rows) + 1L]] <- row
  rm(cells)
}
rows <- do.call(rbind, rows)
cat(sprintf("\n%s; bb_ud() of a simulated track, one Gauss node an interval, 400 x 400 cells (medians of %d alternating runs)\n",
            R.version.string, reps))
print(rows, row.names = FALSE, digits = 3)
if (nrow(rows) > 1L) {
  cat(sprintf("\ntime from %.0g to %.0g fixes: %.1f times%s\n", rows$fixes[1], rows$fixes[nrow(rows)],
              rows$seconds[nrow(rows)] / rows$seconds[1],
              if ("base" %in% names(libs)) sprintf(" (before: %.1f)", rows$base_seconds[nrow(rows)] / rows$base_seconds[1]) else ""))
}
