# The level and power of encounter_test(). Independent pairs: two tracks of
# bb_simulate() (each pulled towards the origin, so the two share a range of
# about 1 km standard deviation), the first 200 fixes of each dropped so that
# both start anywhere in it. Followers: the second animal at the first's
# position some fixes earlier plus noise, its own location error on top.
# 300 hourly fixes, diffusion 10 m^2/s, error 20 m, the diffusions
# estimated by bb_diffusion(); the test within 200 m with n = 199 shifts.
# Prints the rejection rates at 5 % and the time per test. Run from the
# project root after `make install`:
#   LORMET_LIB=.lib Rscript bench/encounter-test.R        (PAIRS=200 by default)
lib <- Sys.getenv("LORMET_LIB", ".lib")
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))

pairs <- as.integer(Sys.getenv("PAIRS", "200"))
fixes <- 300
burn <- 200
distance <- 200

stationary <- function(seed) {
  full <- bb_simulate(fixes + burn, diffusion = 10, error = 20, seed = seed)
  kept <- as.data.frame(full)[-seq_len(burn), ]
  kept$time <- kept$time - kept$time[1]
  bb_track(kept, error = "error")
}

follower_of <- function(leader, lag, noise, seed) {
  set.seed(seed)
  f <- as.data.frame(leader)
  shifted <- c(rep(1, lag), seq_len(nrow(f) - lag))
  f$x <- f$x[shifted] + rnorm(nrow(f), sd = noise)
  f$y <- f$y[shifted] + rnorm(nrow(f), sd = noise)
  bb_track(f, error = "error")
}

run <- function(make_pair, alternative = "attraction") {
  p <- numeric(pairs)
  ratio <- numeric(pairs)
  seconds <- numeric(pairs)
  for (i in seq_len(pairs)) {
    pair <- make_pair(i)
    seconds[i] <- system.time(
      test <- encounter_test(pair[[1]], pair[[2]], distance, n = 199, alternative = alternative)
    )[["elapsed"]]
    p[i] <- test$p_value
    ratio[i] <- test$ratio
  }
  list(p = p, ratio = ratio, seconds = seconds)
}

independent <- function(i) list(stationary(2 * i), stationary(2 * i + 1))
cases <- list(
  "independent, attraction" = run(independent, "attraction"),
  "independent, avoidance" = run(independent, "avoidance"),
  "independent, two-sided" = run(independent, "two.sided"),
  "follower 1 h behind, 50 m noise" = run(function(i) {
    leader <- stationary(2 * i)
    list(leader, follower_of(leader, 1, 50, i))
  }),
  "follower 3 h behind, 150 m noise" = run(function(i) {
    leader <- stationary(2 * i)
    list(leader, follower_of(leader, 3, 150, i))
  }),
  "follower 8 h behind, 300 m noise" = run(function(i) {
    leader <- stationary(2 * i)
    list(leader, follower_of(leader, 8, 300, i))
  })
)

cat(sprintf("%d pairs each, %d hourly fixes, within %g m, n = 199 shifts\n\n", pairs, fixes, distance))
cat("| case | share of p <= 0.05 | share of p <= 0.10 | median ratio | seconds per test (median) |\n")
cat("|---|---|---|---|---|\n")
for (name in names(cases)) {
  r <- cases[[name]]
  cat(sprintf("| %s | %.3f | %.3f | %.2f | %.3f |\n", name, mean(r$p <= 0.05), mean(r$p <= 0.10),
              stats::median(r$ratio), stats::median(r$seconds)))
}
p <- cases[["independent, attraction"]]$p
cat(sprintf("\nindependent pairs, attraction: p-value deciles %s\n",
            paste(format(stats::quantile(p, seq(0.1, 0.9, 0.1)), digits = 2), collapse = " ")))
