# encounter_ud() of the buffalo Cilla and Mvubu over their whole overlap, on
# 100 m cells over both tracks (bb_grid(list(cilla, mvubu), cell_size =
# 100)), within DISTANCE metres (100 by default), with the bridges' own
# states (states = "bridge", those of builds before the smoothed states; a
# reference build without the argument gets the call without it), against
# the build in LORMET_REFERENCE_LIB: REPS runs (5 by default) alternating between the two
# libraries, each in a fresh R process. Prints each build's times, their
# medians and the ratio of medians, the mass check of this build's raster
# (sum(z) + outside - 1), whether the two rasters are identical, and the
# largest relative difference between them on the cells above 1e-9 and 1e-3
# of the peak, and their total variation (half the sum of the differences). Run from the project root
# after `make install`:
#   LORMET_LIB=.lib LORMET_REFERENCE_LIB=<library of another build> Rscript bench/encounter-speed.R
lib <- normalizePath(Sys.getenv("LORMET_LIB", ".lib"))
reference <- Sys.getenv("LORMET_REFERENCE_LIB")
if (!nzchar(reference)) stop("LORMET_REFERENCE_LIB must name the library of the build to compare")
reference <- normalizePath(reference)
reps <- as.integer(Sys.getenv("REPS", "5"))
distance <- as.double(Sys.getenv("DISTANCE", "100"))
data <- file.path(Sys.getenv("LORMET_SHARED_DATA", "../shared/data"), "buffalo.csv")

# One timed call in a fresh process with `library` first on the path.
timed_run <- function(library) {
  callr::r(function(library, data, distance) {
    .libPaths(c(library, .libPaths()))
    suppressPackageStartupMessages(requireNamespace("lormet"))
    buffalo <- utils::read.csv(data)
    track <- function(id) lormet::bb_track(buffalo[buffalo$id == id, ], time = "t", error = 20)
    cilla <- track("Cilla")
    mvubu <- track("Mvubu")
    d1 <- as.double(lormet::bb_diffusion(cilla))
    d2 <- as.double(lormet::bb_diffusion(mvubu))
    grid <- lormet::bb_grid(list(cilla, mvubu), cell_size = 100)
    args <- list(cilla, mvubu, distance, d1, d2, grid = grid)
    if ("states" %in% names(formals(lormet::encounter_ud))) args$states <- "bridge"
    seconds <- system.time(ud <- do.call(lormet::encounter_ud, args))[["elapsed"]]
    list(seconds = seconds, z = ud$z, outside = ud$outside)
  }, list(library, data, distance))
}

times <- matrix(NA_real_, reps, 2, dimnames = list(NULL, c("this", "reference")))
for (r in seq_len(reps)) {
  this <- timed_run(lib)
  times[r, "this"] <- this$seconds
  other <- timed_run(reference)
  times[r, "reference"] <- other$seconds
}
print(times)
cat(sprintf("medians %.3f s and %.3f s: %.2f times faster (range %.2f to %.2f)\n",
            median(times[, "this"]), median(times[, "reference"]),
            median(times[, "reference"]) / median(times[, "this"]),
            min(times[, "reference"] / times[, "this"]), max(times[, "reference"] / times[, "this"])))
cat(sprintf("%d x %d cells; sum(z) + outside - 1 = %.3g\n", nrow(this$z), ncol(this$z),
            sum(this$z) + this$outside - 1))
cat(sprintf("rasters identical to the reference's: %s\n", identical(this$z, other$z)))
for (level in c(1e-9, 1e-3)) {
  big <- other$z > level * max(other$z)
  cat(sprintf("largest relative difference from the reference on cells above %g of the peak: %.3g\n",
              level, max(abs(this$z[big] - other$z[big]) / other$z[big])))
}
cat(sprintf("total variation between the two rasters: %.3g\n", sum(abs(this$z - other$z)) / 2))
