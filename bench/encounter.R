# Encounter benchmarks on two buffalo that share July to November 2005, Cilla
# and Mvubu (fixes about an hour apart, location error taken as 20 m).
# Run from the project root after `make install`:
#   LORMET_LIB=.lib Rscript bench/encounter.R
# Reports the time of encounter_time() and encounter_probability() over the
# whole overlap, and of encounter_ud() over the whole overlap (321 x 195
# cells of 100 m) and on three days on two finer grids: with the counts of
# the raster's terms left out because they are exactly 0, left out because
# they cannot change their cell, and evaluated (from a build of the kernel
# that counts, bench/encounter_counts.cpp), and the price of one Marcum
# evaluation on the raster's arguments. With LORMET_REFERENCE_LIB set to
# the library of another build (say one from before a change), its
# encounter_ud() rasters and probabilities are computed and timed in a
# separate R process and compared bit for bit.
lib <- Sys.getenv("LORMET_LIB", ".lib")
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))

buffalo <- read.csv(file.path(Sys.getenv("LORMET_SHARED_DATA", "../shared/data"), "buffalo.csv"))
track_of <- function(id, from = -Inf, to = Inf) {
  rows <- buffalo$id == id & buffalo$t >= from & buffalo$t <= to
  bb_track(buffalo[rows, ], time = "t", error = 20)
}
cilla <- track_of("Cilla")
mvubu <- track_of("Mvubu")
d_cilla <- as.double(bb_diffusion(cilla))
d_mvubu <- as.double(bb_diffusion(mvubu))

best_of <- function(reps, expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(reps), function(i) system.time(eval(expr, env))[["elapsed"]], numeric(1)))
}
report <- function(what, value, unit) cat(sprintf("%-58s %10.4g %s\n", what, value, unit))

# The same function of lormet from the build in LORMET_REFERENCE_LIB, run in
# a fresh R process; NULL without one.
reference_lib <- Sys.getenv("LORMET_REFERENCE_LIB")
from_reference <- function(fun, args) {
  if (!nzchar(reference_lib)) return(NULL)
  # the value, with the seconds the call took there
  callr::r(function(lib, fun, args) {
    .libPaths(c(lib, .libPaths()))
    f <- utils::getFromNamespace(fun, "lormet")
    seconds <- system.time(value <- do.call(f, args))[["elapsed"]]
    structure(list(value = value), seconds = seconds)
  }, list(normalizePath(reference_lib), fun, args))
}
same_as_reference <- function(what, value, reference) {
  if (!is.null(reference)) {
    cat(sprintf("  %s identical to the build in LORMET_REFERENCE_LIB: %s (%.3g s there)\n", what,
                if (identical(value, reference$value)) "yes" else "NO", attr(reference, "seconds")))
  }
}

overlap <- c(max(cilla$time[1], mvubu$time[1]), min(max(cilla$time), max(mvubu$time)))
cat(sprintf("Cilla %d fixes, Mvubu %d fixes, overlap %.1f days; diffusion %.3g and %.3g m^2/s\n\n",
            nrow(cilla), nrow(mvubu), diff(overlap) / 86400, d_cilla, d_mvubu))

et <- encounter_time(cilla, mvubu, distance = 200)
report("encounter_time, whole overlap, 200 m", best_of(20, encounter_time(cilla, mvubu, 200)), "s")
report("  straight-line time within 200 m", et$total / 3600, "h")

ep <- NULL
t_prob <- best_of(3, ep <- encounter_probability(cilla, mvubu, 200, d_cilla, d_mvubu, time_step = 600))
report(sprintf("encounter_probability, whole overlap, %d times", nrow(ep$times)), t_prob, "s")
report("  per evaluation time", 1e6 * t_prob / nrow(ep$times), "us")
report("  expected time within 200 m", ep$expected_time / 3600, "h")
same_as_reference("encounter_probability", ep,
                  from_reference("encounter_probability", list(cilla, mvubu, 200, d_cilla, d_mvubu,
                                                               time_step = 600)))

# The per-time probabilities: one encounterBBMM call per record, as they
# were computed before, against the pieces of one encounterUD call each.
pair <- lormet:::bridge_pair_states(cilla, mvubu, lormet:::as_diffusion_function(d_cilla),
                                    lormet:::as_diffusion_function(d_mvubu),
                                    cbind(start = ep$overlap[1], end = ep$overlap[2]), 600)
records <- lormet:::separation_records(pair)
per_record <- function() {
  vapply(seq_len(ncol(records)), function(k) {
    .C("encounterBBMM", sum = 0, 200, 1L, c(records[1:2, k], records[3, k], 1),
       NAOK = TRUE, PACKAGE = "lormet")$sum
  }, 0)
}
t_loop <- best_of(3, loop <- per_record())
t_pieces <- best_of(3, pieces <- lormet:::within_probabilities(records, records[3, ], 200))
report(sprintf("  per-time probabilities, one .C call per record (%d)", ncol(records)), t_loop, "s")
report("  per-time probabilities in pieces of one encounterUD call", t_pieces, "s")
report("    speed-up (identical doubles: yes/no below)", t_loop / t_pieces, "x")
cat(sprintf("    identical: %s\n", if (identical(loop, pieces)) "yes" else "NO"))
report("  encounter_probability as it was (loop in place of the pieces)", t_prob - t_pieces + t_loop, "s")
report("    speed-up of encounter_probability", (t_prob - t_pieces + t_loop) / t_prob, "x")

# Encounter raster over three days of the overlap, around their longest
# straight-line encounter.

# The encounter raster's native kernel built again with the counts of the
# terms it leaves out (bench/encounter_counts.cpp includes the source).
build_counting_kernel <- function() {
  dir <- tempfile("encounter-counts-")
  dir.create(dir)
  file.copy(c("bench/encounter_counts.cpp", "src/special/marcum.cpp"), dir)
  writeLines(c("CXX_STD = CXX17",
               sprintf("PKG_CPPFLAGS = -I%s -I%s -I%s", normalizePath("src"),
                       normalizePath("src/special"), normalizePath("inst/include"))),
             file.path(dir, "Makevars"))
  old <- setwd(dir)
  on.exit(setwd(old))
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", "encounter_counts.so",
                                                 "encounter_counts.cpp", "marcum.cpp"),
                 stdout = TRUE, stderr = TRUE)
  so <- file.path(dir, "encounter_counts.so")
  if (!file.exists(so)) stop("could not build the counting kernel:\n", paste(out, collapse = "\n"))
  dyn.load(so)
}
build_counting_kernel()

# The arguments encounter_ud() passes to encounterUD (as encounter_raster()).
raster_arguments <- function(a, b, grid, distance, time_step) {
  span <- c(max(a$time[1], b$time[1]), min(max(a$time), max(b$time)))
  states <- lormet:::bridge_pair_states(a, b, lormet:::as_diffusion_function(d_cilla),
                                        lormet:::as_diffusion_function(d_mvubu),
                                        cbind(start = span[1], end = span[2]), time_step)
  min_var <- (grid$cell_size / 2)^2
  var1 <- pmax(states$first[3, ], min_var)
  var2 <- pmax(states$second[3, ], min_var)
  list(states = states, k = ncol(states$first), mx = states$first[1, ], my = states$first[2, ],
       v = var1, w = lormet:::widened_weights(states, distance, var1, var2),
       ox = states$second[1, ], oy = states$second[2, ], s = sqrt(var2))
}

# The counting kernel on the arguments encounter_ud() gives the native
# raster: coordinates in the grid's local frame; the raster x rows by y columns.
counted_raster <- function(args, grid, distance) {
  frame <- lormet:::grid_frame(grid)
  at <- attr(frame, "origin")
  res <- .C("encounter_raster_counts", raster = double(length(grid$x) * length(grid$y)), counts = double(3),
            distance, args$k, args$mx - at[["x"]], args$my - at[["y"]], args$v, args$w,
            args$ox - at[["x"]], args$oy - at[["y"]], args$s,
            frame$x, frame$y, length(grid$y), length(grid$x), PACKAGE = "encounter_counts")
  res$raster <- lormet:::raster_matrix(res$raster, length(grid$x), length(grid$y))
  res
}

# Time of one Marcum evaluation on arguments like the raster's: records
# (mu, 0, s^2, 1) at the given (a, b) through encounterBBMM.
marcum_seconds <- function(a, b, distance) {
  sigma <- distance / b
  records <- as.double(rbind(a * sigma, 0, sigma^2, 1))
  best_of(5, .C("encounterBBMM", sum = 0, distance, length(a), records, PACKAGE = "lormet")) / length(a)
}

# Encounter rasters: the whole overlap on cells of 100 m with a 1 km
# margin, and three days around the longest straight-line encounter on
# finer cells.
longest <- et$intervals[which.max(et$intervals$duration), ]
from <- max(overlap[1], longest$start - 86400)
to <- from + 3 * 86400
three_days <- list(track_of("Cilla", from, to), track_of("Mvubu", from, to))
distance <- 200
workloads <- list(
  list(name = "whole overlap", tracks = list(cilla, mvubu), cell_size = 100, buffer = 1000,
       time_step = NULL, reps = 1),
  list(name = "three days", tracks = three_days, cell_size = 50, buffer = 1000, time_step = 1800, reps = 3),
  list(name = "three days", tracks = three_days, cell_size = 20, buffer = 1000, time_step = 1800, reps = 3)
)
for (w in workloads) {
  a <- w$tracks[[1]]
  b <- w$tracks[[2]]
  grid <- bb_grid(list(a, b), cell_size = w$cell_size, buffer = w$buffer)
  time_step <- w$time_step
  if (is.null(time_step)) time_step <- lormet:::check_encounter_args(a, b, distance, NULL, FALSE)$time_step
  args <- raster_arguments(a, b, grid, distance, time_step)
  cells <- as.double(length(grid$x)) * length(grid$y)
  cat(sprintf("\nEncounter raster, %s: %d x %d cells of %g m x %d components (time step %g s)\n",
              w$name, length(grid$x), length(grid$y), w$cell_size, args$k, time_step))
  t_ud <- best_of(w$reps, ud <- encounter_ud(a, b, distance, d_cilla, d_mvubu, grid = grid, time_step = time_step))
  t_native <- best_of(w$reps, lormet:::encounter_raster(args$states, distance, grid))
  counted <- counted_raster(args, grid, distance)
  same <- identical(counted$raster, lormet:::encounter_raster(args$states, distance, grid))
  n <- counted$counts
  report("encounter_ud", t_ud, "s")
  report("  native raster (encounterUD)", t_native, "s")
  report("  terms (cells x components)", cells * args$k, "")
  report("  left out: exactly 0 (underflow)", n[1], sprintf("(%.2f %%)", 100 * n[1] / sum(n)))
  report("  left out: cannot change the cell (rounding)", n[2], sprintf("(%.2f %%)", 100 * n[2] / sum(n)))
  report("  evaluated", n[3], sprintf("(%.3f %%, %.0f per cell)", 100 * n[3] / sum(n), n[3] / cells))
  # A sample of the Marcum arguments the raster meets, to price the
  # evaluations that remain.
  set.seed(1)
  pick <- sample(args$k, min(args$k, 2000))
  gx <- sample(grid$x, length(pick), TRUE)
  gy <- sample(grid$y, length(pick), TRUE)
  ma <- sqrt((args$ox[pick] - gx)^2 + (args$oy[pick] - gy)^2) / args$s[pick]
  mb <- distance / args$s[pick]
  keep <- ma - mb <= 40
  t_q <- marcum_seconds(rep(ma[keep], length.out = 2e5), rep(mb[keep], length.out = 2e5), distance)
  report("  Marcum evaluation, on the raster's arguments", 1e9 * t_q, "ns")
  report("  of which in Marcum evaluations, about", n[3] * t_q, "s")
  cat(sprintf("  counting build gives the installed raster: %s\n", if (same) "identical" else "DIFFERENT"))
  # the whole verb, whose internals may differ between the builds
  reference <- from_reference("encounter_ud", list(a, b, distance, d_cilla, d_mvubu, grid = grid,
                                                   time_step = time_step))
  if (!is.null(reference)) reference$value <- reference$value$z
  same_as_reference("encounter_ud raster", ud$z, reference)
}
