# The cost guards against what the calls take: for bb_ud() on several tracks
# and grids, the memory and time the guard estimates before any work
# (guard_cost()) against the peak rise of R's heap over the call (gc()) and
# the elapsed seconds, with their ratios (estimate / measured; the target is
# within 2x either way).
#
# Run from the project root after `make install`:
#   LORMET_LIB=.lib Rscript bench/cost.R
# BENCH_LARGE=1 adds Cilla on 10^8 cells (some 2 minutes, 1 GB).
lib <- Sys.getenv("LORMET_LIB", ".lib")
if (dir.exists(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))
L <- asNamespace("lormet")

buffalo <- read.csv(file.path(Sys.getenv("LORMET_SHARED_DATA", "../shared/data"), "buffalo.csv"))
cilla <- bb_track(buffalo[buffalo$id == "Cilla", ], time = "t", error = 20)
wide <- bb_simulate(9000, interval = 3600, diffusion = 40, error = 20, seed = 7)
long <- bb_simulate(200000, interval = 600, diffusion = 10, error = 20, seed = 3)

square_grid <- function(track, n) {
  extent <- 1.2 * max(diff(range(track$x)), diff(range(track$y)))
  cell <- extent / n
  centres <- function(v) mean(range(v)) + (seq_len(n) - (n + 1) / 2) * cell
  L$new_bb_grid(centres(track$x), centres(track$y), cell)
}

# The guard's estimate of the next call: guard_cost() records what it returns.
estimate <- NULL
guard <- L$guard_cost
unlockBinding("guard_cost", L)
assign("guard_cost", function(...) {
  value <- guard(...)
  estimate <<- value
  value
}, envir = L)

measure <- function(run) {
  invisible(gc())
  before <- gc(reset = TRUE)
  seconds <- system.time(result <- run())[["elapsed"]]
  after <- gc()
  rm(result)
  # vector heap (8 bytes a cell) and cons cells (56 bytes each)
  peak <- 8 * (after[2, "max used"] - before[2, "used"]) + 56 * (after[1, "max used"] - before[1, "used"])
  list(memory = peak, seconds = seconds)
}

cases <- list(
  list("Cilla, 1000^2", cilla, 1000),
  list("Cilla, 3163^2", cilla, 3163),
  list("wide bridges, 1000^2", wide, 1000),
  list("200,000 fixes, 500^2", long, 500)
)
if (Sys.getenv("BENCH_LARGE") == "1") cases[[length(cases) + 1]] <- list("Cilla, 10000^2", cilla, 10000)

cat(sprintf("%s\n\n", R.version.string))
cat("| bb_ud() | states | cells | memory estimated | measured | ratio | seconds estimated | measured | ratio |\n")
cat("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n")
for (case in cases) {
  track <- case[[2]]
  grid <- square_grid(track, case[[3]])
  d <- as.double(bb_diffusion(track))
  run <- function() bb_ud(track, d, grid)
  invisible(run())  # warm, and the estimate
  got <- measure(run)
  states <- ncol(L$rule_states(track, L$state_rule(track$time, L$default_time_step(track, grid$cell_size), "gauss",
                                                    L$track_runs(track)),
                               L$as_diffusion_function(d), grid))
  cat(sprintf("| %s | %d | %.3g | %s | %s | %.2f | %.1f | %.1f | %.2f |\n", case[[1]], states,
              as.double(length(grid$x)) * length(grid$y), L$format_bytes(estimate$memory), L$format_bytes(got$memory),
              estimate$memory / got$memory, estimate$seconds, got$seconds, estimate$seconds / got$seconds))
}
