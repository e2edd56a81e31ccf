# The share of bb_ud() spent in R rather than in the native entries, on the
# buffalo Cilla (3527 fixes, 20 m error, diffusion 5 m^2/s, the default time
# step) on square grids of n x n cells over the track: R's profiler samples
# the call every millisecond, and the native entries' samples are those whose
# innermost function is .C or .Call (the raster and the bridge states).
#
# Run from the project root after `make install`:
#   LORMET_LIB=.lib Rscript bench/r-share.R
# BENCH_SIDES (default "200,500,1000") sets the grids; BENCH_REPS (default 5)
# the calls profiled on each.
lib <- Sys.getenv("LORMET_LIB", ".lib")
if (dir.exists(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))
sides <- as.integer(strsplit(Sys.getenv("BENCH_SIDES", "200,500,1000"), ",")[[1]])
reps <- as.integer(Sys.getenv("BENCH_REPS", "5"))
data_dir <- Sys.getenv("LORMET_SHARED_DATA", file.path("..", "shared", "data"))
fixes <- utils::read.csv(file.path(data_dir, "buffalo.csv"))
cilla <- bb_track(fixes[fixes$id == "Cilla", ], time = "t", error = 20)

square_grid <- function(track, n) {
  span <- max(diff(range(track$x)), diff(range(track$y)))
  cell <- span * 1.1 / n
  centre <- function(v) mean(range(v)) + (seq_len(n) - (n + 1) / 2) * cell
  structure(list(x = centre(track$x), y = centre(track$y), cell_size = cell), class = "bb_grid")
}

rows <- lapply(sides, function(n) {
  grid <- square_grid(cilla, n)
  invisible(bb_ud(cilla, 5, grid))
  out <- tempfile()
  invisible(gc())
  utils::Rprof(out, interval = 0.001)
  seconds <- system.time(for (k in seq_len(reps)) bb_ud(cilla, 5, grid), gcFirst = FALSE)[["elapsed"]] / reps
  utils::Rprof(NULL)
  self <- utils::summaryRprof(out)$by.self
  native <- sum(self[rownames(self) %in% c("\".C\"", "\".Call\""), "self.time"])
  total <- sum(self$self.time)
  top <- utils::head(self[!rownames(self) %in% c("\".C\"", "\".Call\""), , drop = FALSE], 4)
  list(n = n, seconds = seconds, r_share = 1 - native / total,
       top = paste(sprintf("%s %.0f%%", gsub("\"", "", rownames(top)), 100 * top$self.time / total), collapse = ", "))
})
cat(sprintf("%s\n\nbb_ud() of Cilla, diffusion 5, default time step: the R share of the call (Rprof, %d calls a grid)\n",
            R.version.string, reps))
cat("| grid | seconds a call | R share | largest R parts (self time) |\n|---|---:|---:|---|\n")
for (r in rows) cat(sprintf("| %d x %d | %.3f | %.0f %% | %s |\n", r$n, r$n, r$seconds, 100 * r$r_share, r$top))
