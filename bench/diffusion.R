# The windowed diffusion estimate on simulated tracks whose diffusion
# switches between two behaviours: how closely it follows the true diffusion,
# how well its bridges predict the animal between fixes (against the
# constant estimate and the true diffusion), and its time on a long track.
#
#   Rscript bench/diffusion.R        (from the project root; LORMET_LIB may
#                                     name the library holding lormet;
#                                     BENCH_DIFFUSION_FIXES sets the hourly
#                                     fixes of the accuracy track, 3000)
lib <- Sys.getenv("LORMET_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(lormet))

# Alternating blocks of 2 and 60 m^2/s, 100 to 300 hourly intervals each.
regimes <- function(intervals, seed) {
  set.seed(seed)
  lengths <- sample(100:300, ceiling(intervals / 100), replace = TRUE)
  start <- sample(c(2, 60), 1)
  level <- rep(rep(c(start, 62 - start), length.out = length(lengths)), lengths)
  level[seq_len(intervals)]
}

# Brownian motion simulated minute by minute, the diffusion constant within
# each hour; fixes every hour with 10 m normal location error.
simulate_fine <- function(hours, seed) {
  per_hour <- regimes(hours, seed)
  per_minute <- rep(per_hour, each = 60)
  steps <- matrix(rnorm(2 * length(per_minute)), ncol = 2) * sqrt(per_minute * 60)
  true <- rbind(0, apply(steps, 2, cumsum))
  minute <- seq(0, 60 * hours)
  fix <- seq(1, nrow(true), by = 60)
  track <- bb_track(data.frame(time = minute[fix] * 60, x = true[fix, 1] + rnorm(length(fix), sd = 10),
                               y = true[fix, 2] + rnorm(length(fix), sd = 10)), error = 10)
  list(track = track, truth = per_hour, minute = minute * 60, true = true)
}

log_density <- function(states, x, y) {
  -log(2 * pi * states$var) - ((x - states$x)^2 + (y - states$y)^2) / (2 * states$var)
}

hours <- as.integer(Sys.getenv("BENCH_DIFFUSION_FIXES", "3000")) - 1L
sim <- simulate_fine(hours, seed = 12)
track <- sim$track
windowed <- bb_diffusion(track, method = "windowed")
constant <- bb_diffusion(track)
estimate <- attr(windowed, "lormet_path")$values
true_path <- bb_diffusion_path(sim$truth, track)

cat(sprintf("Accuracy: %d hourly fixes, diffusion 2 or 60 m^2/s in blocks of 100-300 fixes, 10 m error\n",
            nrow(track)))
cat(sprintf("  correlation of log(windowed estimate) and log(true diffusion), per interval: %.3f\n",
            cor(log(estimate), log(sim$truth))))
cat(sprintf("  median ratio estimate / truth: %.3f where the truth is 2, %.3f where it is 60\n",
            median(estimate[sim$truth == 2] / 2), median(estimate[sim$truth == 60] / 60)))
cat(sprintf("  constant estimate: %.2f m^2/s (95 %% confidence interval %.2f to %.2f)\n",
            constant, attr(constant, "ci")[1], attr(constant, "ci")[2]))

# True positions held out between fixes, at random minutes off the fixes.
set.seed(5)
held <- sort(sample(which(sim$minute %% 3600 != 0), 400))
times <- sim$minute[held]
timed <- function(diffusion) {
  seconds <- system.time(states <- bb_states(track, times, diffusion))[["elapsed"]]
  list(lpd = mean(log_density(states, sim$true[held, 1], sim$true[held, 2])), seconds = seconds)
}
roads <- list(windowed = timed(windowed), constant = timed(as.double(constant)), true = timed(true_path))
cat(sprintf("Mean log predictive density of %d held-out true positions between fixes (higher is better):\n",
            length(held)))
for (name in names(roads)) {
  cat(sprintf("  %-9s diffusion: %8.4f   (bb_states %.3f s)\n", name, roads[[name]]$lpd, roads[[name]]$seconds))
}

# Time on a long track, simulated hour by hour.
long_track <- local({
  n <- 33000
  level <- regimes(n - 1, seed = 7)
  steps <- matrix(rnorm(2 * (n - 1)), ncol = 2) * sqrt(level * 3600)
  xy <- rbind(0, apply(steps, 2, cumsum)) + rnorm(2 * n, sd = 10)
  bb_track(data.frame(time = (seq_len(n) - 1) * 3600, x = xy[, 1], y = xy[, 2]), error = 10)
})
runs <- 3
time_of <- function(method) {
  median(vapply(seq_len(runs), function(i) system.time(bb_diffusion(long_track, method = method))[["elapsed"]], 0))
}
cat(sprintf("Time for %d fixes (median of %d runs): windowed %.2f s (target 2 s), constant %.2f s\n",
            nrow(long_track), runs, time_of("windowed"), time_of("constant")))
