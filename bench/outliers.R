# Screening real tracks for fixes far off them: the share of fixes moved 1 to
# 6 km (in a random direction, one at a time) that bb_outliers() flags, and
# the fixes it flags on the tracks as they are. Each moved fix is an inner
# fix drawn at random; the same draws for every distance.
#
#   Rscript bench/outliers.R         (from the project root; LORMET_LIB may
#                                     name the library holding lormet; REPS
#                                     fixes per animal and distance, 100)
lib <- Sys.getenv("LORMET_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(lormet))

fixes <- read.csv(file.path(Sys.getenv("LORMET_SHARED_DATA", "../shared/data"), "buffalo.csv"))
tracks <- bb_track(fixes[, c("id", "t", "x", "y")], time = "t", id = "id", error = 20)
reps <- as.integer(Sys.getenv("REPS", "100"))
km <- 1:6

flags <- vapply(tracks, function(track) sum(bb_outliers(track)$outlier), integer(1))
detected <- t(vapply(tracks, function(track) {
  n <- nrow(track)
  set.seed(1)
  rows <- sample(2:(n - 1L), reps)
  angle <- runif(reps, 0, 2 * pi)
  vapply(km, function(k) {
    mean(vapply(seq_len(reps), function(r) {
      moved <- track
      moved$x[rows[r]] <- moved$x[rows[r]] + 1000 * k * cos(angle[r])
      moved$y[rows[r]] <- moved$y[rows[r]] + 1000 * k * sin(angle[r])
      bb_outliers(moved)$outlier[rows[r]]
    }, logical(1)))
  }, numeric(1))
}, numeric(length(km))))
colnames(detected) <- paste(km, "km")

cat(sprintf("Fixes moved off the six buffalo (error 20 m), %d per animal and distance: share flagged\n\n", reps))
table <- data.frame(animal = names(tracks), fixes = vapply(tracks, nrow, integer(1)),
                    flagged_as_is = flags, round(100 * detected), check.names = FALSE)
table <- rbind(table, data.frame(animal = "all", fixes = sum(table$fixes), flagged_as_is = sum(flags),
                                 as.list(round(100 * colMeans(detected))), check.names = FALSE))
print(table, row.names = FALSE)
cat("\n(detection in %; flagged_as_is: fixes flagged on the track as it is)\n")

# Simulated tracks (bb_simulate(), 200 hourly fixes, 20 m error): fixes
# flagged on clean tracks, and on the same tracks with five bursts of six
# fixes a minute apart (each after a random fix, scattered by the error).
sims <- as.integer(Sys.getenv("SIMS", "500"))
flagged_on <- function(seed, bursts) {
  track <- bb_simulate(200, seed = seed)
  if (bursts) {
    fixes <- as.data.frame(track)
    set.seed(seed)
    after <- sort(sample(1:199, 5))
    extra <- do.call(rbind, lapply(after, function(i) {
      data.frame(time = fixes$time[i] + 60 * 1:6, x = fixes$x[i] + rnorm(6, sd = 20),
                 y = fixes$y[i] + rnorm(6, sd = 20), error = 20)
    }))
    track <- suppressMessages(bb_track(rbind(fixes, extra), error = "error"))
  }
  c(fixes = nrow(track), flagged = sum(bb_outliers(track)$outlier))
}
clean <- rowSums(vapply(seq_len(sims), flagged_on, numeric(2), bursts = FALSE))
bursty <- rowSums(vapply(seq_len(sims), flagged_on, numeric(2), bursts = TRUE))
cat(sprintf("\n%d clean simulated tracks: %d of %d fixes flagged; with bursts: %d of %d\n",
            sims, clean[["flagged"]], clean[["fixes"]], bursty[["flagged"]], bursty[["fixes"]]))

# Three fixes moved 5 km off a simulated track: the diffusion and 95 % area
# against the clean track's, and after bb_track(max_speed = "auto").
area95 <- function(track) {
  d <- bb_diffusion(track)
  c(diffusion = as.numeric(d), area = suppressWarnings(ud_area(bb_ud(track, d), 0.95)$area))
}
base <- bb_simulate(200, seed = 3)
spiked <- base
spiked$x[c(40, 90, 150)] <- spiked$x[c(40, 90, 150)] + 5000
dropped <- suppressMessages(bb_track(as.data.frame(spiked), error = "error", max_speed = "auto"))
ratios <- rbind(spiked = area95(spiked), dropped = area95(dropped)) / rep(area95(base), each = 2)
cat(sprintf("three fixes moved 5 km: diffusion x %.3g, 95 %% area x %.3g; dropped by max_speed = \"auto\" (%d fixes left): area x %.4f\n",
            ratios["spiked", "diffusion"], ratios["spiked", "area"], nrow(dropped), ratios["dropped", "area"]))
