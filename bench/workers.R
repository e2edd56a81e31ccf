# Work over the workers of a parallel future plan: eight wolf-like tracks on
# one 500 x 500 lattice through bb_ud() (one animal about 40 % of the work),
# and heavy single rasters (a UD on 1000 x 1000 cells, an encounter raster, a
# speed raster), each timed in one process and under
# plan(multisession, workers = k) back to back, BENCH_REPS times (default
# 3), with the speed-up (median and range of the ratios), the speed-up per
# worker, the target (3 times on 4 workers for the herd, 0.6 per worker for
# a single raster), and whether the doubles are identical to the sequential
# run. First the machine's own ceiling: one native raster at once on each
# of k workers against alone (the machine is shared, and its cores slow
# down when several are busy).
#
# Run from the project root after `make install`:
#   LORMET_LIB=.lib Rscript bench/workers.R
# BENCH_WORKERS (default "2,4,8") sets k; BENCH_QUICK=1 runs the herd only.
lib <- Sys.getenv("LORMET_LIB", ".lib")
if (dir.exists(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
suppressPackageStartupMessages(library(lormet))
for (p in c("future", "future.apply")) {
  if (!requireNamespace(p, quietly = TRUE)) stop("bench/workers.R needs the ", p, " package")
}
L <- asNamespace("lormet")
workers <- as.integer(strsplit(Sys.getenv("BENCH_WORKERS", "2,4,8"), ",")[[1]])
quick <- Sys.getenv("BENCH_QUICK") == "1"

source("bench/wolf-herd.R")
wolves <- wolf_herd()
lattice <- function(tracks, n) {
  xs <- unlist(lapply(tracks, `[[`, "x"))
  ys <- unlist(lapply(tracks, `[[`, "y"))
  span <- max(diff(range(xs)), diff(range(ys)))
  bb_grid(tracks, cell_size = 1.2 * span / n, buffer = 0.1 * span)
}

best_of <- function(reps, expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(reps), function(i) system.time(eval(expr, env))[["elapsed"]], 0))
}
# Starts the workers and lets each load the package, so that the timings are
# of the work.
use_plan <- function(k) {
  if (k == 1L) return(future::plan("sequential"))
  future::plan("multisession", workers = k)
  invisible(future.apply::future_lapply(seq_len(k), function(i) requireNamespace("lormet"),
                                        future.packages = "lormet"))
}
# Times `run` in one process and on k workers back to back, `reps` times
# for each k, so that each ratio is of two runs under the same load of the
# shared machine; `value` takes the doubles to compare. `target` is the
# speed-up asked for on k workers (a function of k). The speed-up is the
# median of the ratios, `low`-`high` their range.
scaling <- function(name, run, value, target, reps = as.integer(Sys.getenv("BENCH_REPS", "3"))) {
  use_plan(1L)
  ref <- value(run())
  rows <- NULL
  for (k in workers) {
    one <- many <- numeric(reps)
    same <- TRUE
    for (r in seq_len(reps)) {
      use_plan(1L)
      one[r] <- best_of(1, run())
      use_plan(k)
      if (r == 1L) same <- identical(value(run()), ref)
      many[r] <- best_of(1, run())
    }
    ratio <- one / many
    rows <- rbind(rows, data.frame(run = name, workers = k, one = stats::median(one), parallel = stats::median(many),
                                   speedup = stats::median(ratio), low = min(ratio), high = max(ratio),
                                   per_worker = stats::median(ratio) / k, target = target(k),
                                   met = if (is.na(target(k))) "-" else if (stats::median(ratio) >= target(k)) "yes" else "no",
                                   identical = if (same) "yes" else "NO"))
  }
  future::plan("sequential")
  rows
}
# What the machine itself gives k workers: the same native raster (a
# wolf's UD, no R work, no data to send) alone in this process and at once
# on each of k workers; its speed-up is k times the ratio of the two times,
# the most any run can gain on k workers at this load.
machine_ceiling <- function(states, grid, reps = 2L) {
  frame <- L$grid_frame(grid)
  local <- L$states_in_frame(states, frame)
  raster <- function(i) {
    system.time(lormet:::native_ud_raster(local[1, ], local[2, ], local[3, ], local[4, ], frame$x, frame$y))[["elapsed"]]
  }
  environment(raster) <- list2env(list(local = local, frame = frame), parent = globalenv())
  rows <- NULL
  for (k in workers) {
    ratio <- numeric(reps)
    for (r in seq_len(reps)) {
      use_plan(1L)
      alone <- raster(1)
      use_plan(k)
      ratio[r] <- k * alone / mean(unlist(future.apply::future_lapply(seq_len(k), raster, future.scheduling = Inf)))
    }
    rows <- rbind(rows, data.frame(workers = k, ceiling = stats::median(ratio), per_worker = stats::median(ratio) / k))
  }
  future::plan("sequential")
  rows
}

cat(sprintf("%d cores, load average %s; %s\n\n", parallel::detectCores(),
            paste(utils::tail(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], 3), collapse = " "),
            R.version.string))
grid <- lattice(wolves, 500)
cat(sprintf("eight wolves: %s fixes on %d x %d cells\n", paste(wolf_sizes, collapse = ", "),
            length(grid$x), length(grid$y)))
solo <- vapply(wolves, function(tr) best_of(1, bb_ud(tr, 300, grid)), 0)
cat(sprintf("each alone in one process (s): %s; the largest %.0f %% of the work\n\n",
            paste(sprintf("%.2f", solo), collapse = ", "), 100 * max(solo) / sum(solo)))
states <- L$bridge_states(wolves[[2]], L$state_times(wolves[[2]]$time, 600), L$as_diffusion_function(300),
                          origin = wolves[[2]]$time[1])
ceiling <- machine_ceiling(states, grid)
cat("the machine: one native raster at once on each of k workers against alone\n")
print(ceiling, row.names = FALSE, digits = 3)
cat("\n")
# targets: 3 times on 4 workers for the herd, 0.6 per worker for one raster
herd_target <- function(k) if (k == 4L) 3 else NA
single_target <- function(k) 0.6 * k
results <- scaling("bb_ud, eight wolves, 500^2", function() bb_ud(wolves, 300, grid),
                   function(uds) lapply(uds, `[[`, "z"), herd_target)

if (!quick) {
  one <- wolves[[1]]
  big <- lattice(list(one), 1000)
  results <- rbind(results, scaling("bb_ud, one wolf, 1000^2", function() bb_ud(one, 300, big),
                                    function(ud) ud$z, single_target))
  # two wolves over their first three months, within 200 m
  a <- one[one$time < 90 * 86400, ]
  b <- wolves[[2]][wolves[[2]]$time < 90 * 86400, ]
  pair <- lattice(list(a, b), 500)
  results <- rbind(results, scaling("encounter_ud, two wolves, 500^2",
                                    function() encounter_ud(a, b, 200, 300, 300, pair, time_step = 1800),
                                    function(e) e$z, single_target))
  speed_grid <- lattice(list(one), 500)
  results <- rbind(results, scaling("speed_distribution, one wolf, 500^2",
                                    function() speed_distribution(one, 300, speed_grid, 3600, c(-3600, 3600)),
                                    function(s) s$speed_sum, single_target))
}
print(results, row.names = FALSE, digits = 3)
cat(sprintf("\nload average at the end %s\n", paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")))
