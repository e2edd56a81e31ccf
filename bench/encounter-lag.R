# What encounter_test() finds: followers at the first animal's position one
# or two days earlier, on tracks of 300 and 1000 hourly fixes. The tracks
# are those of bench/encounter-test.R: bb_simulate() pulled towards the
# origin with a time constant of 50 hours (a shared range of about 1 km
# standard deviation), diffusion 10 m^2/s, error 20 m, the first 200 fixes
# dropped; the follower has 50 m of noise and its own error on top. The
# diffusions are estimated, the test within 200 m with n = 199 shifts and
# the default min_lag (a tenth of the common tracked time). Prints a
# Markdown table of the share of pairs at p <= 0.05. Run from the project
# root after `make install`:
#   LORMET_LIB=.lib Rscript bench/encounter-lag.R     (PAIRS=200, CORES=3 by default)
lib <- Sys.getenv("LORMET_LIB", ".lib")
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))

pairs <- as.integer(Sys.getenv("PAIRS", "200"))
cores <- as.integer(Sys.getenv("CORES", "3"))
distance <- 200

source("bench/pair-tracks.R")

run <- function(fixes, lag) {
  rows <- parallel::mclapply(seq_len(pairs), function(i) {
    leader <- stationary(2 * i, fixes)
    follower <- follower_of(leader, lag, 50, i)
    test <- suppressWarnings(encounter_test(leader, follower, distance, n = 199))
    c(p = test$p_value, ratio = test$ratio, decorrelations = test$tracked_time / test$decorrelation)
  }, mc.cores = cores)
  as.data.frame(do.call(rbind, rows))
}

cat(sprintf("%d pairs each, hourly fixes, within %g m, n = 199 shifts\n\n", pairs, distance))
cat("| follower | fixes | tracked / decorrelation time (median) | p <= 0.05, attraction | observed / shifted mean (median) |\n")
cat("|---|---|---|---|---|\n")
for (lag in c(24, 48, 72)) for (fixes in c(300, 1000)) {
  r <- run(fixes, lag)
  cat(sprintf("| %d h behind, 50 m noise | %d | %.1f | %.0f %% | %.2f |\n", lag, fixes,
              stats::median(r$decorrelations), 100 * mean(r$p <= 0.05), stats::median(r$ratio)))
}
