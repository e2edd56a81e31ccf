# The cost of each diffusion estimator, and of the road (the estimate, then
# bb_ud() with it on its defaults) on the buffalo Cilla and on a simulated
# track of 10^6 fixes: seconds of the estimate and of the distribution, the
# median of BENCH_ESTIMATOR_REPS runs (5) for Cilla, one run for 10^6 fixes.
# The last row is the classic road: the classic records and, where bb_ud()
# has `states`, the bridges.
#   LORMET_LIB=.lib Rscript bench/estimators.R     (from the project root;
#   LORMET_SHARED_DATA: the directory of buffalo.csv, default ../shared/data;
#   BENCH_ESTIMATOR_LARGE=0 leaves out the track of 10^6 fixes)
lib <- Sys.getenv("LORMET_LIB", ".lib")
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))

reps <- as.integer(Sys.getenv("BENCH_ESTIMATOR_REPS", "5"))
estimators <- c("exact", "records", "bridge")
classic_states <- if ("states" %in% names(formals(bb_ud))) list(states = "bridge")

seconds <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  unname(system.time(eval(expr, env))[["elapsed"]])
}

road <- function(track, estimator, times, options = list()) {
  runs <- vapply(seq_len(times), function(r) {
    estimate <- seconds(d <- suppressWarnings(bb_diffusion(track, estimator = estimator)))
    ud <- seconds(suppressWarnings(do.call(bb_ud, c(list(track, d), options))))
    c(estimate, ud, as.double(d))
  }, numeric(3))
  apply(runs, 1, stats::median)
}

report <- function(name, track, times) {
  cat(sprintf("\n%s, %d fixes\n\n| estimator | estimate (s) | bb_ud (s) | road (s) | estimate's share | diffusion |\n",
              name, nrow(track)))
  cat("|---|---|---|---|---|---|\n")
  rows <- c(lapply(estimators, function(e) list(e, e, list())),
            if (length(classic_states)) list(list("bridge", "classic road (bridge states)", classic_states)))
  for (row in rows) {
    r <- road(track, row[[1]], times, row[[3]])
    cat(sprintf("| %s | %.3f | %.3f | %.3f | %.0f %% | %.4g |\n", row[[2]], r[1], r[2], r[1] + r[2],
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
