# The level and power of encounter_test(). Independent pairs: two tracks of
# bb_simulate() (each pulled towards the origin with a time constant of 50
# fixes, so the two share a range of about 1 km standard deviation), the
# first 200 fixes of each dropped so that both start anywhere in it.
# Followers: the second animal at the first's position some fixes earlier
# plus noise, its own location error on top. Hourly fixes, diffusion 10
# m^2/s, error 20 m, the diffusions estimated by bb_diffusion(); the test
# within 200 m with n = 199 shifts. Each test gives the p-values of all three
# alternatives from its one null. Also the time of one test on the buffalo
# Cilla and Mvubu (106 days together). Prints Markdown tables. Run from the
# project root after `make install`:
#   LORMET_LIB=.lib Rscript bench/encounter-test.R        (PAIRS=200 by default)
lib <- Sys.getenv("LORMET_LIB", ".lib")
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))

pairs <- as.integer(Sys.getenv("PAIRS", "200"))
distance <- 200

source("bench/pair-tracks.R")

p_values <- function(test) {
  n <- length(test$null)
  above <- (1 + sum(test$null >= test$observed)) / (n + 1)
  below <- (1 + sum(test$null <= test$observed)) / (n + 1)
  c(attraction = above, avoidance = below, two.sided = min(1, 2 * min(above, below)))
}

run <- function(make_pair) {
  rows <- lapply(seq_len(pairs), function(i) {
    pair <- make_pair(i)
    seconds <- system.time(test <- suppressWarnings(encounter_test(pair[[1]], pair[[2]], distance, n = 199)))
    c(p_values(test), ratio = test$ratio, decorrelations = test$tracked_time / test$decorrelation,
      seconds = seconds[["elapsed"]])
  })
  as.data.frame(do.call(rbind, rows))
}

independent <- function(fixes) function(i) list(stationary(2 * i, fixes), stationary(2 * i + 1, fixes))
following <- function(lag, noise) function(i) {
  leader <- stationary(2 * i, 300)
  list(leader, follower_of(leader, lag, noise, i))
}
cases <- list(
  "independent, 300 fixes" = run(independent(300)),
  "independent, 1000 fixes" = run(independent(1000)),
  "independent, 2000 fixes" = run(independent(2000)),
  "follower 1 h behind, 50 m noise, 300 fixes" = run(following(1, 50)),
  "follower 3 h behind, 150 m noise, 300 fixes" = run(following(3, 150)),
  "follower 8 h behind, 300 m noise, 300 fixes" = run(following(8, 300)),
  "follower 2 h behind, 600 m noise, 300 fixes" = run(following(2, 600))
)

cat(sprintf("%d pairs each, hourly fixes, within %g m, n = 199 shifts\n\n", pairs, distance))
cat(paste("| case | tracked time / decorrelation time, median | attraction: share p <= 0.05 |",
          "avoidance: share p <= 0.05 | two-sided: share p <= 0.05 | median ratio | seconds per test |\n"))
cat("|---|---|---|---|---|---|---|\n")
row <- function(name, r) {
  cat(sprintf("| %s | %.1f | %.3f | %.3f | %.3f | %.2f | %.2f |\n", name, stats::median(r$decorrelations),
              mean(r$attraction <= 0.05), mean(r$avoidance <= 0.05), mean(r$two.sided <= 0.05),
              stats::median(r$ratio), stats::median(r$seconds)))
}
for (name in names(cases)) row(name, cases[[name]])
# the independent pairs of all lengths, by whether the test warns
threshold <- lormet:::short_test_ratio
both <- rbind(cases[[1]], cases[[2]], cases[[3]])
long <- both$decorrelations >= threshold
row(sprintf("independent, all lengths, ratio >= %g (%d pairs)", threshold, sum(long)), both[long, ])
row(sprintf("independent, all lengths, ratio < %g (%d pairs)", threshold, sum(!long)), both[!long, ])

data <- file.path(Sys.getenv("LORMET_SHARED_DATA", "../shared/data"), "buffalo.csv")
if (file.exists(data)) {
  buffalo <- read.csv(data)
  tracks <- bb_track(buffalo, time = "t", error = 20, id = "id")
  seconds <- system.time(test <- suppressWarnings(encounter_test(tracks$Cilla, tracks$Mvubu, 100, n = 199)))
  cat(sprintf(paste("\nCilla and Mvubu within 100 m: %.0f s of states (%d evaluation times), %.2f s per test;",
                    "observed %.2f days, null mean %.2f days, ratio %.1f, p = %.3f, tracked time / decorrelation %.1f\n"),
              test$tracked_time, round(test$tracked_time / test$time_step), seconds[["elapsed"]],
              test$observed / 86400, mean(test$null) / 86400, test$ratio, test$p_value,
              test$tracked_time / test$decorrelation))
}
