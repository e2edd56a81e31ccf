# Rasters at scale. First the table of bb_ud() against the size of its work:
# its time and the peak rise of the session's memory over fixes 10^3 to 10^7
# on a fixed grid, and over cells 10^4 to 10^8 on a fixed track, in one
# process and on workers, with whether the workers' cells are identical.
# Then bb_ud in stripes of grid rows on one process and on several workers,
# against one native call over the whole grid; the memory a raster takes;
# the bridge states of a long track; encounter and speed rasters in stripes.
#
# Run from the project root after `make install`:
#   LORMET_LIB=.lib Rscript bench/scale.R
# BENCH_TABLE_WORKERS (default 4) sets the workers of the table's parallel
# runs; BENCH_WORKERS (default "2,4"; "all" is every core) the worker counts
# of the stripes' runs (multisession); one more run uses future's cluster
# plan of two local workers, which stands for machines. BENCH_QUICK=1 leaves
# out the 10^7 fixes, the 10^8 cells, the 2000 x 2000 grids and the 10^7
# cells of the stripes.
#
# The table's fixes: bb_simulate()'s walk (fixes 600 s apart, diffusion
# 10 m^2/s, 20 m error) with that diffusion, one Gauss node an interval
# (time_step = 600, the default smoothed states), so that the axis measures
# the track, on 400 x 400 cells over it. Its cells: the buffalo Cilla with
# its estimated diffusion and the default time step, on square grids of
# n x n cells over the track (a tenth of its extent as margin).
#
# The stripes' workload: Cilla (3527 fixes about an hour apart, 20 m location
# error) and a simulated track with wide bridges (9000 fixes an hour apart,
# diffusion 40 m^2/s, 20 m error), each with its maximum-likelihood constant
# diffusion and a time step of a tenth of its median interval, on square
# grids of n x n cells over the track with a tenth of its extent as margin.
lib <- Sys.getenv("LORMET_LIB", ".lib")
if (dir.exists(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
# workers of a cluster plan start with the library path of R_LIBS (on other
# machines lormet must be installed there)
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
suppressPackageStartupMessages(library(lormet))
L <- asNamespace("lormet")
quick <- Sys.getenv("BENCH_QUICK") == "1"
cores <- parallel::detectCores()
workers <- strsplit(Sys.getenv("BENCH_WORKERS", "2,4"), ",")[[1]]
workers <- unique(ifelse(workers == "all", cores, suppressWarnings(as.integer(workers))))

buffalo <- read.csv(file.path(Sys.getenv("LORMET_SHARED_DATA", "../shared/data"), "buffalo.csv"))
cilla <- bb_track(buffalo[buffalo$id == "Cilla", ], time = "t", error = 20)
wide <- bb_simulate(9000, interval = 3600, diffusion = 40, error = 20, seed = 7)
tracks <- list(Cilla = cilla, wide = wide)
diffusion <- lapply(tracks, function(tr) as.double(bb_diffusion(tr)))
time_step <- lapply(tracks, function(tr) stats::median(diff(tr$time)) / 10)

square_grid <- function(track, n) {
  extent <- 1.2 * max(diff(range(track$x)), diff(range(track$y)))
  cell <- extent / n
  centres <- function(v) mean(range(v)) + (seq_len(n) - (n + 1) / 2) * cell
  L$new_bb_grid(centres(track$x), centres(track$y), cell)
}

best_of <- function(reps, expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(reps), function(i) system.time(eval(expr, env))[["elapsed"]], 0))
}
yes_no <- function(x) if (isTRUE(x)) "yes" else "NO"

# Starts the workers of a plan and lets each load the package, so that the
# timings are of the work.
use_plan <- function(...) {
  future::plan(...)
  invisible(future.apply::future_lapply(seq_len(future::nbrOfWorkers()),
                                        function(i) requireNamespace("lormet"),
                                        future.packages = "lormet"))
}

options(width = 160)
cat(sprintf("%d cores; %s\n\n", cores, R.version.string))

# ---- the table: bb_ud() against the fixes and the cells --------------------
load_average <- function() {
  if (file.exists("/proc/loadavg")) {
    paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
  } else {
    "unknown"
  }
}
cat(sprintf("load average at the start (1, 5, 15 min): %s\n\n", load_average()))

# The best time of `reps` runs of `run()`, the peak rise of the session's
# heap over a run (the result included; under a plan of workers, the
# session's side only) and the last run's value.
measure <- function(reps, run) {
  seconds <- numeric(reps)
  peak <- 0
  value <- NULL
  for (i in seq_len(reps)) {
    value <- NULL
    gc()
    before <- gc(reset = TRUE)[2, "used"]
    seconds[i] <- system.time(value <- run())[["elapsed"]]
    peak <- max(peak, gc()[2, "max used"] - before)
  }
  list(seconds = min(seconds), peak_mb = 8 * peak / 2^20, value = value)
}

table_workers <- as.integer(Sys.getenv("BENCH_TABLE_WORKERS", "4"))
fix_sizes <- 10^(3:if (quick) 6 else 7)
cell_sides <- round(sqrt(10^(4:if (quick) 7 else 8)))
scale_rows <- list()
# One row: `run()` in one process, then on the table's workers.
scale_row <- function(axis, fixes, side, run, reps = 2) {
  future::plan("sequential")
  one <- measure(reps, run)
  use_plan("multisession", workers = table_workers)
  par <- measure(reps, run)
  future::plan("sequential")
  row <- data.frame(axis = axis, fixes = fixes, grid = sprintf("%d x %d", side, side),
                    cells = as.double(side)^2, one_process_s = one$seconds,
                    one_process_peak_mb = one$peak_mb, workers_s = par$seconds,
                    identical = identical(one$value$z, par$value$z))
  cat(sprintf("%s: %.0f fixes, %s cells: one process %.2f s (peak %.0f MB), %d workers %.2f s, identical: %s\n",
              axis, fixes, row$grid, one$seconds, one$peak_mb, table_workers, par$seconds,
              row$identical))
  row
}

for (n in fix_sizes) {
  track <- bb_simulate(n, interval = 600, diffusion = 10, error = 20, seed = 3)
  grid <- square_grid(track, 400)
  scale_rows[[length(scale_rows) + 1]] <- scale_row("fixes", n, 400,
                                                    function() bb_ud(track, 10, grid, 600))
  rm(track)
}
cilla_diffusion <- bb_diffusion(cilla)
for (side in cell_sides) {
  grid <- square_grid(cilla, side)
  scale_rows[[length(scale_rows) + 1]] <- scale_row("cells", nrow(cilla), side,
                                                    function() bb_ud(cilla, cilla_diffusion, grid))
}
rm(grid)
scale_table <- do.call(rbind, scale_rows)
cat(sprintf("\n| axis | fixes | grid | cells | one process, s | peak, MB | %d workers, s | identical |\n",
            table_workers))
cat("|---|---|---|---|---|---|---|---|\n")
cat(sprintf("| %s | %s | %s | %s | %.3g | %.0f | %.3g | %s |\n", scale_table$axis,
            format(scale_table$fixes, big.mark = ",", scientific = FALSE, trim = TRUE),
            scale_table$grid, format(scale_table$cells, digits = 3, trim = TRUE),
            scale_table$one_process_s, scale_table$one_process_peak_mb, scale_table$workers_s,
            ifelse(scale_table$identical, "yes", "NO")), sep = "")
cat(sprintf("\nidentical for %d workers on every row: %s\n", table_workers,
            yes_no(all(scale_table$identical))))
cat(sprintf("load average after the table: %s\n\n", load_average()))

# ---- bb_ud: one native call, one process in stripes, workers ---------------
# bb_ud() of the bridge states at uniform times, which one native call over
# the grid computes too
bridge_ud <- function(track, name, grid) {
  bb_ud(track, diffusion[[name]], grid, time_step[[name]], time_rule = "uniform",
        states = "bridge")
}
sizes <- if (quick) 500 else c(500, 2000)
rows <- list()
for (name in names(tracks)) {
  track <- tracks[[name]]
  fn <- L$as_diffusion_function(diffusion[[name]])
  for (n in sizes) {
    grid <- square_grid(track, n)
    states <- L$bridge_states(track, L$state_times(track$time, time_step[[name]]), fn,
                              origin = track$time[1])
    # bb_ud's native raster runs in the grid's local frame
    frame <- L$grid_frame(grid)
    local <- L$states_in_frame(states, frame)
    t_native <- best_of(2, raster <- L$native_ud_raster(local[1, ], local[2, ], local[3, ],
                                                        local[4, ], frame$x, frame$y))
    one_call <- L$raster_matrix(raster / (4 * sum(states[4, ])), n, n)
    rm(raster)
    future::plan("sequential")
    t_seq <- best_of(2, ud <- bridge_ud(track, name, grid))
    row <- data.frame(track = name, fixes = nrow(track), states = ncol(states),
                      grid = sprintf("%d x %d", n, n), native_s = t_native, sequential_s = t_seq,
                      same_as_native = yes_no(identical(ud$z, one_call)))
    for (w in workers) {
      use_plan("multisession", workers = w)
      t_w <- best_of(2, par <- bridge_ud(track, name, grid))
      row[[sprintf("w%d_s", w)]] <- t_w
      row[[sprintf("w%d_identical", w)]] <- yes_no(identical(par$z, ud$z))
    }
    use_plan("cluster", workers = 2)
    t_c <- best_of(2, par <- bridge_ud(track, name, grid))
    row$cluster2_s <- t_c
    row$cluster2_identical <- yes_no(identical(par$z, ud$z))
    future::plan("sequential")
    rows[[length(rows) + 1]] <- row
    cat(sprintf("bb_ud %s, %d x %d: one native call %.3f s, bb_ud in one process %.3f s (%.2fx)%s; identical: %s\n",
                name, n, n, t_native, t_seq, t_seq / t_native,
                paste(sprintf(", %d workers %.3f s (identical: %s)", workers,
                              unlist(row[sprintf("w%d_s", workers)]),
                              unlist(row[sprintf("w%d_identical", workers)])), collapse = ""),
                yes_no(all(unlist(row[grep("identical|same", names(row))]) == "yes"))))
    cat(sprintf("  cluster of 2 local workers %.3f s, identical: %s\n", t_c, row$cluster2_identical))
  }
}
cat("\n")
print(do.call(rbind, rows), row.names = FALSE, digits = 3)

# ---- 10^7 cells: time against one native call, memory per cell -------------
# Memory: the peak of R's vector heap over the call, above what was in use
# before it, per cell; the states of the track are given separately.
peak_rise <- function(expr) {
  gc()
  before <- gc(reset = TRUE)[2, "used"]
  force(expr)
  8 * (gc()[2, "max used"] - before)
}
if (!quick) {
  n <- 3163
  grid <- square_grid(cilla, n)
  fn <- L$as_diffusion_function(diffusion$Cilla)
  states <- L$bridge_states(cilla, L$state_times(cilla$time, time_step$Cilla), fn, origin = cilla$time[1])
  states_bytes <- 8 * length(states)
  t_native <- best_of(2, invisible(L$native_ud_raster(states[1, ], states[2, ], states[3, ], states[4, ],
                                                      grid$x, grid$y)))
  mem_native <- peak_rise(L$native_ud_raster(states[1, ], states[2, ], states[3, ], states[4, ],
                                             grid$x, grid$y))
  rm(states)
  t_ud <- best_of(2, invisible(bridge_ud(cilla, "Cilla", grid)))
  mem_ud <- peak_rise(bridge_ud(cilla, "Cilla", grid))
  cells <- as.double(n)^2
  cat(sprintf("\nCilla on %d x %d = %.3g cells, one process: one native call %.2f s, bb_ud %.2f s (%.2fx)\n",
              n, n, cells, t_native, t_ud, t_ud / t_native))
  cat(sprintf("memory rise: bb_ud %.1f bytes per cell (%.1f of them the states, %.0f MB); one native call through .C %.1f bytes per cell\n",
              mem_ud / cells, states_bytes / cells, states_bytes / 2^20, mem_native / cells))
}

# ---- the states of a long track -------------------------------------------
long <- bb_simulate(if (quick) 100000 else 500000, interval = 600, diffusion = 10, error = 20, seed = 3)
fn <- L$as_diffusion_function(10)
times <- L$state_times(long$time, 60)
fixes <- L$track_fix_matrix(long)
t_one <- best_of(2, one <- L$native_bridge_states(fixes, fn, times))
t_pieces <- best_of(2, pieces <- L$bridge_states(long, times, fn, origin = long$time[1]))
# the pieces as they were: each walks the track from its first fix
t_rewalk <- system.time({
  for (lo in seq(1L, length(times), by = 8192L)) {
    hi <- min(length(times), lo + 8191L)
    L$native_bridge_states(fixes, fn, times[max(1L, lo - 1L):min(length(times), hi + 1L)])
  }
})[["elapsed"]]
cat(sprintf("\nstates of a %d-fix track at %d times: one native call %.2f s, in pieces of %d over their own fixes %.2f s (identical: %s); pieces of 8192 walking the whole track %.1f s\n",
            nrow(long), length(times), t_one, L$ud_piece_size, t_pieces, yes_no(identical(one, pieces)),
            t_rewalk))
rm(one, pieces)

# ---- encounter and speed rasters in stripes --------------------------------
from <- 1.125e9
a <- bb_track(buffalo[buffalo$id == "Cilla" & buffalo$t >= from & buffalo$t < from + 7 * 86400, ], time = "t", error = 20)
b <- bb_track(buffalo[buffalo$id == "Mvubu" & buffalo$t >= from & buffalo$t < from + 7 * 86400, ], time = "t", error = 20)
grid <- bb_grid(list(a, b), cell_size = 20, buffer = 1000)
speed_grid <- bb_grid(cilla, cell_size = 40, buffer = 1000)
runs <- list(
  encounter_ud = function() encounter_ud(a, b, 200, diffusion$Cilla, diffusion$Cilla, grid, time_step = 1800)$z,
  speed_distribution = function() speed_distribution(cilla, diffusion$Cilla, speed_grid, 300, c(-1800, 1800))$speed_sum
)
for (what in names(runs)) {
  future::plan("sequential")
  t_seq <- best_of(1, ref <- runs[[what]]())
  line <- sprintf("%s one process %.2f s", what, t_seq)
  for (w in workers) {
    use_plan("multisession", workers = w)
    t_w <- best_of(1, par <- runs[[what]]())
    line <- paste0(line, sprintf(", %d workers %.2f s (identical: %s)", w, t_w, yes_no(identical(par, ref))))
  }
  future::plan("sequential")
  cat("\n", line, "\n", sep = "")
}
cat(sprintf("  (encounter raster %d x %d cells; speed raster %d x %d cells)\n",
            length(grid$x), length(grid$y), length(speed_grid$x), length(speed_grid$y)))
cat(sprintf("\nload average at the end: %s\n", load_average()))
