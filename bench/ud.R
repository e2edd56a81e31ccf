# Benchmark: the utilisation-distribution raster against the literal
# cell-by-cell, component-by-component loop (bench/ud_reference.cpp), and
# the installed kernel, whose cell loops are vectorised where the machine
# allows and run tile by tile, against the same source built as its plain
# loop (scalar, one component after another; bench/ud-tiles.R compares the
# tiles alone).
#
# Run from the project root after `make install`:
#   Rscript bench/ud.R
# LORMET_LIB names the library holding the installed package (default .lib).
# The literal loop on 10,000 components x 1,000 x 1,000 cells is 4e10 erf
# calls; it is timed on a random sample of cells and scaled, and the rasters
# are compared on those cells. LORMET_BENCH_FULL=1 runs it on every cell
# instead (several minutes).
#
# Workload: the buffalo Cilla (3527 fixes, 20 m location error), its constant
# diffusion chosen by diffusion_static, and bridge states at equally spaced
# times from UDTimesteps as the components, on square grids covering the
# track with a 2 km margin.

lib <- Sys.getenv("LORMET_LIB", ".lib")
if (dir.exists(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))
full_literal <- Sys.getenv("LORMET_BENCH_FULL") == "1"
set.seed(1)
source("bench/raster-helpers.R")

# The literal loop of bench/ud_reference.cpp.
build_reference <- function() build_shared_object("ud_reference", readLines("bench/ud_reference.cpp"))

# src/bridge/raster.cpp with LORMET_PLAIN_LOOPS, without vectorisation or tiles.
build_plain_kernel <- function() {
  build_shared_object(
    "plain_raster",
    c("#define LORMET_PLAIN_LOOPS", sprintf('#include "%s"', normalizePath("src/bridge/raster.cpp"))),
    c("CXX_STD = CXX17", paste0("PKG_CPPFLAGS = -I", normalizePath("inst/include")),
      "PKG_CXXFLAGS = -fno-tree-vectorize -fno-tree-slp-vectorize")
  )
}

literal_raster <- function(cmp, grid) {
  .C("ud_literal", raster = double(length(grid$x) * length(grid$y)), as.integer(cmp$k),
     cmp$mx, cmp$my, cmp$v, cmp$w, grid$x, grid$y, length(grid$y), length(grid$x),
     PACKAGE = "ud_reference")$raster
}

literal_cells <- function(cmp, grid, cells) {
  .C("ud_literal_cells", out = double(length(cells)), as.integer(cells), length(cells),
     as.integer(cmp$k), cmp$mx, cmp$my, cmp$v, cmp$w, grid$x, grid$y, length(grid$y),
     PACKAGE = "ud_reference")$out
}

# Seconds per evaluation: the median of three batches of `reps` calls.
seconds <- function(expr, reps = 1) {
  expr <- substitute(expr)
  env <- parent.frame()
  batch <- function() system.time(for (r in seq_len(reps)) eval(expr, env))[["elapsed"]] / reps
  if (reps == 1) batch() else median(replicate(3, batch()))
}

same_bits <- function(a, b) identical(writeBin(a, raw()), writeBin(b, raw()))

build_reference()
fixes <- read.csv(file.path(Sys.getenv("LORMET_SHARED_DATA", "../shared/data"), "buffalo.csv"))
cilla <- fixes[fixes$id == "Cilla", ]
track <- rbind(cilla$x, cilla$y, 20^2, cilla$t)
diffusion <- best_constant_diffusion(track, 10^seq(-2, 3, length.out = 501))
cat(sprintf("Cilla: %d fixes; best constant diffusion %.4g m^2/s\n\n", ncol(track), diffusion))

sizes <- list(list(k = 1000, n = 200, fast_reps = 200), list(k = 10000, n = 1000, fast_reps = 5))
rows <- list()
for (size in sizes) {
  cmp <- components(track, diffusion, size$k)
  grid <- square_grid(track, size$n, 2000)
  cells <- length(grid$x) * length(grid$y)
  fast <- fast_raster(cmp, grid)
  t_fast <- seconds(fast_raster(cmp, grid), size$fast_reps)
  if (cells <= 1e5 || full_literal) {
    t_literal <- seconds(literal <- literal_raster(cmp, grid))
    identical_cells <- same_bits(fast, literal)
    how <- "every cell"
  } else {
    # A uniform sample for the time, plus cells where the raster is non-zero
    # so that the comparison sees the components' mass.
    sample_cells <- sample.int(cells, 4000) - 1L
    t_literal <- seconds(literal <- literal_cells(cmp, grid, sample_cells)) * cells / length(sample_cells)
    massive <- sample(which(fast != 0), 4000) - 1L
    compared <- c(sample_cells, massive)
    identical_cells <- same_bits(fast[compared + 1L], c(literal, literal_cells(cmp, grid, massive)))
    how <- sprintf("literal time scaled from %d random cells; compared on %d cells (%d non-zero)",
                   length(sample_cells), length(compared), sum(fast[compared + 1L] != 0))
  }
  cat(sprintf("%d components on %d x %d (cell %.0f m, median component sd %.1f cells): %s\n",
              size$k, size$n, size$n, grid$cell, median(sqrt(cmp$v)) / grid$cell, how))
  rows[[length(rows) + 1]] <- data.frame(
    components = size$k, grid = sprintf("%d x %d", size$n, size$n),
    fast_ms = signif(1000 * t_fast, 3), literal_s = signif(t_literal, 3),
    ratio = round(t_literal / t_fast), identical = identical_cells)
}
cat("\n")
print(do.call(rbind, rows), row.names = FALSE)

# The vectorised cell loop against the scalar one, on Cilla and on a
# simulated track whose bridges are wide (fixes 6 h apart, high diffusion):
# there the cell updates, not the erf calls, are most of the work.
build_plain_kernel()
wide <- bb_simulate(400, interval = 6 * 3600, diffusion = 400, error = 20, seed = 3)
wide_track <- rbind(wide$x, wide$y, 20^2, wide$time)
workloads <- list(
  list(name = "Cilla", track = track, diffusion = diffusion, k = 10000, n = 1000, reps = 5),
  list(name = "wide bridges", track = wide_track, diffusion = 400, k = 10000, n = 1000, reps = 3)
)
rows <- list()
for (w in workloads) {
  cmp <- components(w$track, w$diffusion, w$k)
  grid <- square_grid(w$track, w$n, 2000)
  vectorised <- fast_raster(cmp, grid)
  scalar <- fast_raster(cmp, grid, "plain_raster")
  t_vec <- seconds(fast_raster(cmp, grid), w$reps)
  t_scalar <- seconds(fast_raster(cmp, grid, "plain_raster"), w$reps)
  rows[[length(rows) + 1]] <- data.frame(
    track = w$name, components = w$k, grid = sprintf("%d x %d", w$n, w$n),
    sd_cells = signif(median(sqrt(cmp$v)) / grid$cell, 3),
    scalar_ms = signif(1000 * t_scalar, 3), vectorised_ms = signif(1000 * t_vec, 3),
    speedup = round(t_scalar / t_vec, 2), identical = if (same_bits(vectorised, scalar)) "yes" else "NO")
}
cat("\nCell loops: vectorised and tiled (as installed) against the plain scalar loop (LORMET_PLAIN_LOOPS)\n")
print(do.call(rbind, rows), row.names = FALSE)
