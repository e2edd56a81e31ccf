# Several animals in parallel: the six buffalo (17,342 fixes, location error
# taken as 20 m) through bb_diffusion(), bb_ud() (with a constant and with a
# time-varying diffusion) and speed_distribution(),
# one after another under the default sequential future plan and then under
# plan(multisession, workers = 6). The workers are started and warmed up
# before timing, as they would be in a session that keeps its plan.
# Run from the project root after `make install`:
#   LORMET_LIB=.lib Rscript bench/animals.R
lib <- Sys.getenv("LORMET_LIB", ".lib")
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))
for (p in c("future", "future.apply")) {
  if (!requireNamespace(p, quietly = TRUE)) stop("bench/animals.R needs the ", p, " package")
}

buffalo <- read.csv(file.path(Sys.getenv("LORMET_SHARED_DATA", "../shared/data"), "buffalo.csv"))
tracks <- bb_track(buffalo, time = "t", error = 20, id = "id")
cat(sprintf("%d animals, %d fixes (%s)\n\n", length(tracks), nrow(buffalo),
            paste(sprintf("%s %d", names(tracks), vapply(tracks, nrow, 1L)), collapse = ", ")))

best_of <- function(reps, expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(reps), function(i) system.time(eval(expr, env))[["elapsed"]], numeric(1)))
}

diffusion <- bb_diffusion(tracks)
grids <- lapply(tracks, bb_grid, cell_size = 100, buffer = 3000)
# A time-varying coefficient, between the animal's own and twice that over
# each day: a function of time, integrated through R for every bridge state,
# where a number is integrated in closed form.
day_night <- lapply(diffusion, function(d) {
  force(d)
  function(t) d * (1.5 + 0.5 * cos(2 * pi * t / 86400))
})
runs <- list(
  "bb_diffusion()" = function() bb_diffusion(tracks),
  "bb_ud(), 100 m cells" = function() bb_ud(tracks, diffusion, grid = grids),
  "bb_ud(), daily cycle function" = function() bb_ud(tracks, day_night, grid = grids),
  "speed_distribution(), 200 m cells" = function() {
    speed_distribution(tracks, diffusion, grid = lapply(tracks, bb_grid, cell_size = 200, buffer = 2000),
                       time_step = 3600, window = c(-3600, 3600))
  }
)

workers <- 6L
timings <- function(reps) vapply(runs, function(run) best_of(reps, run()), numeric(1))

future::plan("sequential")
sequential <- timings(3)
future::plan("multisession", workers = workers)
invisible(future.apply::future_lapply(seq_len(workers), function(i) library(lormet)))
invisible(runs[[2]]())
parallel <- timings(3)
future::plan("sequential")

same <- identical(bb_ud(tracks, diffusion, grid = grids)$Toni$z, {
  future::plan("multisession", workers = 2)
  on.exit(future::plan("sequential"))
  bb_ud(tracks, diffusion, grid = grids)$Toni$z
})

cat(sprintf("%-36s %12s %12s %8s\n", "", "sequential s", sprintf("%d workers s", workers), "speed-up"))
for (what in names(runs)) {
  cat(sprintf("%-36s %12.2f %12.2f %7.2fx\n", what, sequential[[what]], parallel[[what]],
              sequential[[what]] / parallel[[what]]))
}
cat(sprintf("\nlargest animal alone (Toni, bb_ud): %.2f s; results identical in parallel: %s\n",
            best_of(3, bb_ud(tracks$Toni, diffusion$Toni, grid = grids$Toni)), same))
cat(sprintf("cores: %d\n", parallel::detectCores()))
