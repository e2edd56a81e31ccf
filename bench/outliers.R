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
