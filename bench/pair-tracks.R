# Simulated pairs of the encounter benchmarks (bench/encounter-test.R,
# bench/encounter-lag.R): a stationary walk (its first `burn` fixes dropped,
# so that it starts anywhere), and a follower that repeats the leader's
# places `lag` fixes later, with noise.
# Sourced from the project root: source("bench/pair-tracks.R").

stationary <- function(seed, fixes, burn = 200) {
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
