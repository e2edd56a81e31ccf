# Benchmark: the utilisation-distribution raster against its bound
# (bench/kernel_bound.cpp): the erf calls it cannot avoid times the maths
# library's erf, plus its cell terms times its own cell loop, all measured
# in one process, with the kernel's fill timed there too (the entry without
# R's copies of the raster). Each figure is the fastest of REPS runs.
#
# Run from the project root (the kernel is built from src/ as it stands, or
# from the file KERNEL_SOURCE names, such as an earlier raster.cpp):
#   Rscript bench/kernel.R
#
# Workloads: the buffalo Cilla on 200 x 200 (1,000 states) and 1000 x 1000
# cells (10,000 states), bridges a few cells wide; a wolf-like track (40
# fixes 12 h apart, high diffusion) on 1000 x 1000 cells (30,000 states),
# bridges hundreds of cells wide.

lib <- Sys.getenv("LORMET_LIB", ".lib")
if (dir.exists(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))
source("bench/raster-helpers.R")
reps <- as.integer(Sys.getenv("REPS", "7"))

build_shared_object(
  "kernel_bound",
  sub("KERNEL_SOURCE", normalizePath(Sys.getenv("KERNEL_SOURCE", "src/bridge/raster.cpp")), readLines("bench/kernel_bound.cpp"), fixed = TRUE),
  c("CXX_STD = CXX17", paste0("PKG_CPPFLAGS = -I", normalizePath("inst/include")))
)

bound <- function(cmp, grid, stride) {
  out <- .C("kernel_bound", out = double(6), as.integer(cmp$k), cmp$mx, cmp$my, cmp$v, cmp$w,
            grid$x, grid$y, length(grid$y), length(grid$x), reps, as.integer(stride),
            PACKAGE = "kernel_bound")$out
  setNames(out, c("kernel", "erf_calls", "erf", "terms", "term", "bound"))
}

fixes <- read.csv(file.path(Sys.getenv("LORMET_SHARED_DATA", "../shared/data"), "buffalo.csv"))
cilla <- fixes[fixes$id == "Cilla", ]
cilla <- rbind(cilla$x, cilla$y, 20^2, cilla$t)
cilla_diffusion <- best_constant_diffusion(cilla, 10^seq(-2, 3, length.out = 501))
wolf <- bb_simulate(40, interval = 12 * 3600, diffusion = 400, error = 20, seed = 3)
wolf <- rbind(wolf$x, wolf$y, 20^2, wolf$time)
workloads <- list(
  list(name = "Cilla", track = cilla, diffusion = cilla_diffusion, k = 1000, n = 200, stride = 1),
  list(name = "Cilla", track = cilla, diffusion = cilla_diffusion, k = 10000, n = 1000, stride = 1),
  list(name = "wolf-like", track = wolf, diffusion = 400, k = 30000, n = 1000, stride = 30)
)
rows <- lapply(workloads, function(w) {
  cmp <- components(w$track, w$diffusion, w$k)
  grid <- square_grid(w$track, w$n, 2000)
  b <- bound(cmp, grid, w$stride)
  data.frame(track = w$name, states = w$k, grid = sprintf("%d x %d", w$n, w$n),
             sd_cells = signif(median(sqrt(cmp$v)) / grid$cell, 3),
             erf_calls = signif(b[["erf_calls"]], 3), ns_erf = signif(1e9 * b[["erf"]], 3),
             terms = signif(b[["terms"]], 3), ns_term = signif(1e9 * b[["term"]], 2),
             bound_ms = signif(1000 * b[["bound"]], 3), kernel_ms = signif(1000 * b[["kernel"]], 3),
             ratio = round(b[["kernel"]] / b[["bound"]], 2))
})
cat("UD raster against its bound (erf calls x erf + cell terms x cell loop), fastest of", reps, "runs\n")
print(do.call(rbind, rows), row.names = FALSE)
