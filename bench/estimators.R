# The cost of each diffusion estimator, and the default road (the estimate,
# then bb_ud() with it) on the buffalo Cilla and on a simulated track of
# 10^6 fixes: seconds of the estimate and of the distribution, the median of
# BENCH_ESTIMATOR_REPS runs (5) for Cilla, one run for 10^6 fixes.
#   LORMET_LIB=.lib Rscript bench/estimators.R     (from the project root;
#   LORMET_SHARED_DATA: the directory of buffalo.csv, default ../shared/data;
#   BENCH_ESTIMATOR_LARGE=0 leaves out the track of 10^6 fixes)
lib <- Sys.getenv("LORMET_LIB", ".lib")
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))

reps <- as.integer(Sys.getenv("BENCH_ESTIMATOR_REPS", "5"))
estimators <- c("exact", "records", "bridge")

seconds <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  unname(system.time(eval(expr, env))[["elapsed"]])
}

road <- function(track, estimator, times) {
  runs <- vapply(seq_len(times), function(r) {
    estimate <- seconds(d <- suppressWarnings(bb_diffusion(track, estimator = estimator)))
    ud <- seconds(suppressWarnings(bb_ud(track, d)))
    c(estimate, ud, as.double(d))
  }, numeric(3))
  apply(runs, 1, stats::median)
}

report <- function(name, track, times) {
  cat(sprintf("\n%s, %d fixes\n\n| estimator | estimate (s) | bb_ud (s) | road (s) | estimate's share | diffusion |\n",
              name, nrow(track)))
  cat("|---|---|---|---|---|---|\n")
  for (estimator in estimators) {
    r <- road(track, estimator, times)
    cat(sprintf("| %s | %.3f | %.3f | %.3f | %.0f %% | %.4g |\n", estimator, r[1], r[2], r[1] + r[2],
                100 * r[1] / (r[1] + r[2]), r[3]))
  }
}

data_dir <- Sys.getenv("LORMET_SHARED_DATA", file.path("..", "shared", "data"))
buffalo <- utils::read.csv(file.path(data_dir, "buffalo.csv"))
cilla <- buffalo[buffalo$id == "Cilla", ]
cilla <- bb_track(data.frame(time = cilla$t, x = cilla$x, y = cilla$y), error = 20)
# one warm-up run loads what the first call needs
invisible(road(cilla, "exact", 1))
report("Cilla", cilla, reps)
if (Sys.getenv("BENCH_ESTIMATOR_LARGE", "1") != "0") {
  report("simulated, hourly, error 20 m", bb_simulate(1e6, diffusion = 10, error = 20, seed = 1), 1)
}
