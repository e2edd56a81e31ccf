# Encounter benchmarks on two buffalo that share July to November 2005, Cilla
# and Mvubu (fixes about an hour apart, location error taken as 20 m).
# Run from the project root after `make install`:
#   LORMET_LIB=.lib Rscript bench/encounter.R
# Reports the time of encounter_time() and encounter_probability() over the
# whole overlap, and for encounter_ud() on three days, on two grids, the time
# per (cell x component) and per Marcum Q evaluation on the arguments the
# raster meets, with the shares of terms skipped because the density or the
# probability within the distance underflows.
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

# The per-time probabilities: one encounterBBMM call per record, as they
# were computed before, against the pieces of one encounterUD call each.
pair <- lormet:::bridge_pair_states(cilla, mvubu, lormet:::as_diffusion_function(d_cilla),
                                    lormet:::as_diffusion_function(d_mvubu), ep$overlap, 600)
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
longest <- et$intervals[which.max(et$intervals$duration), ]
from <- max(overlap[1], longest$start - 86400)
to <- from + 3 * 86400
a <- track_of("Cilla", from, to)
b <- track_of("Mvubu", from, to)
time_step <- 1800
distance <- 200
span <- c(max(a$time[1], b$time[1]), min(max(a$time), max(b$time)))
states <- lormet:::bridge_pair_states(a, b, lormet:::as_diffusion_function(d_cilla),
                                      lormet:::as_diffusion_function(d_mvubu), span, time_step)
k <- ncol(states$first)

for (cell_size in c(50, 20)) {
  grid <- bb_grid(list(a, b), cell_size = cell_size, buffer = 1000)
  pairs <- as.double(length(grid$x)) * length(grid$y) * k
  cat(sprintf("\nEncounter raster, three days: %d x %d cells of %g m x %d components\n",
              length(grid$x), length(grid$y), cell_size, k))
  t_ud <- best_of(3, encounter_ud(a, b, distance, d_cilla, d_mvubu, grid = grid, time_step = time_step))
  t_native <- best_of(3, lormet:::encounter_raster(states, distance, grid))
  report("encounter_ud", t_ud, "s")
  report("  native raster (encounterUD)", t_native, "s")
  report("  per (cell x component)", 1e9 * t_native / pairs, "ns")

  # A random sample of (cell, component) pairs: which terms are skipped
  # because the density or the probability within the distance underflows,
  # and the Marcum arguments (d / s, r / s) of the others.
  set.seed(1)
  n_sample <- 2e5
  ci <- sample(length(grid$x), n_sample, TRUE)
  cj <- sample(length(grid$y), n_sample, TRUE)
  ck <- sample(k, n_sample, TRUE)
  gx <- grid$x[ci]
  gy <- grid$y[cj]
  v1 <- pmax(states$first[3, ck], (grid$cell_size / 2)^2)
  density <- exp(((gx - states$first[1, ck])^2 + (gy - states$first[2, ck])^2) / (v1 * -2)) /
    (v1 * 6.283185307179586)
  s <- pmax(sqrt(states$second[3, ck]), grid$cell_size / 2)
  a_all <- sqrt((states$second[1, ck] - gx)^2 + (states$second[2, ck] - gy)^2) / s
  b_all <- distance / s
  no_density <- density == 0
  no_probability <- !no_density & a_all - b_all > 40
  evaluated <- !no_density & !no_probability
  ma <- a_all[evaluated]
  mb <- b_all[evaluated]
  report("  terms skipped: density underflows", 100 * mean(no_density), "%")
  report("  terms skipped: probability within the distance underflows", 100 * mean(no_probability), "%")

  # One Marcum evaluation per record: the records put (a, b) = (d / s, r / s)
  # as the raster meets them (sigma = r / b, mean length a * sigma).
  sigma <- distance / mb
  records <- as.double(rbind(ma * sigma, 0, sigma^2, 1))
  n_rec <- length(ma)
  t_q <- best_of(5, .C("encounterBBMM", sum = 0, distance, n_rec, records, PACKAGE = "lormet"))
  report(sprintf("  Marcum Q on the raster's mix (%d arguments)", n_rec), 1e9 * t_q / n_rec, "ns per call")
  report("    median a = d/s", median(ma), "")
  report("    median b = r/s", median(mb), "")
  report("  native time per evaluated term", 1e9 * t_native / (pairs * mean(evaluated)), "ns")
}
