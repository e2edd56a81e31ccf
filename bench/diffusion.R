# The windowed diffusion estimate on simulated tracks whose diffusion
# switches between two behaviours: how closely it follows the true diffusion,
# how well its bridges predict the animal between fixes (against the
# constant estimate and the true diffusion), how often its 95 % band covers
# the true diffusion, and its time on a long track.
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
band <- attr(windowed, "ci")
covered <- band[, "lower"] <= sim$truth & sim$truth <= band[, "upper"]
cat(sprintf(paste("  95 %% band of the windowed estimate: covers the true diffusion on %.1f %% of the intervals",
                  "(%.1f %% where it is 2, %.1f %% where it is 60); upper / lower end, median %.2f\n"),
            100 * mean(covered), 100 * mean(covered[sim$truth == 2]), 100 * mean(covered[sim$truth == 60]),
            median(band[, "upper"] / band[, "lower"])))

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

# A path against a number on a real track: Cilla (buffalo.csv, 20 m error),
# with Mvubu for encounters. The path is Cilla's windowed estimate, one piece
# per interval between fixes, integrated natively in closed form; the number
# is her constant estimate. Then the two whole roads: estimate and UD.
data_dir <- Sys.getenv("LORMET_SHARED_DATA", file.path("..", "shared", "data"))
buffalo <- read.csv(file.path(data_dir, "buffalo.csv"))
animal <- function(name) {
  fixes <- buffalo[buffalo$id == name, ]
  bb_track(data.frame(time = fixes$t, x = fixes$x, y = fixes$y), error = 20)
}
cilla <- animal("Cilla")
mvubu <- animal("Mvubu")
runs <- 5
seconds <- function(expr) {
  expr <- substitute(expr)
  frame <- parent.frame()
  median(vapply(seq_len(runs), function(i) system.time(eval(expr, frame))[["elapsed"]], 0))
}
number <- as.double(bb_diffusion(cilla))
number_mvubu <- as.double(bb_diffusion(mvubu))
path <- bb_diffusion(cilla, method = "windowed")
path_mvubu <- bb_diffusion(mvubu, method = "windowed")
cilla_grid <- bb_grid(cilla, cell_size = 50, buffer = 2000)
step <- 60
minutes <- seq(cilla$time[1], cilla$time[nrow(cilla)], by = 60)
pairs <- list(
  "bb_ud" = c(seconds(bb_ud(cilla, number, cilla_grid, step)), seconds(bb_ud(cilla, path, cilla_grid, step))),
  "bb_states (1 min)" = c(seconds(bb_states(cilla, minutes, number)), seconds(bb_states(cilla, minutes, path))),
  "encounter_probability" = c(seconds(encounter_probability(cilla, mvubu, 100, number, number_mvubu, time_step = step)),
                              seconds(encounter_probability(cilla, mvubu, 100, path, path_mvubu, time_step = step))),
  "speed_distribution" = c(seconds(speed_distribution(cilla, number, bb_grid(cilla, 200, buffer = 1000), 300, c(-1800, 1800))),
                           seconds(speed_distribution(cilla, path, bb_grid(cilla, 200, buffer = 1000), 300, c(-1800, 1800))))
)
cat(sprintf("Cilla (%d fixes), a path (windowed estimate) against a number (median of %d runs; target ratio 1.5):\n",
            nrow(cilla), runs))
for (name in names(pairs)) {
  cat(sprintf("  %-22s number %.3f s, path %.3f s, ratio %.2f\n", name, pairs[[name]][1], pairs[[name]][2],
              pairs[[name]][2] / pairs[[name]][1]))
}
cat(sprintf("  the windowed estimate itself (with its band): %.3f s; the constant %.3f s\n",
            seconds(bb_diffusion(cilla, method = "windowed")), seconds(bb_diffusion(cilla))))
constant_road <- seconds(bb_ud(cilla, bb_diffusion(cilla), cilla_grid, step))
windowed_road <- seconds(bb_ud(cilla, bb_diffusion(cilla, method = "windowed"), cilla_grid, step))
cat(sprintf("  whole road (estimate, then UD): constant %.3f s, windowed %.3f s, ratio %.2f (target 3)\n",
            constant_road, windowed_road, windowed_road / constant_road))
