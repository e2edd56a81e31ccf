# Is the road calibrated? Continuous paths are simulated in fine steps (60 s,
# Brownian motion of a known diffusion per coordinate), fixes are sampled from
# them every hour with normal location errors, and the whole road runs on the
# fixes as a user would: bb_track() with the errors, bb_diffusion() (constant
# or windowed), bb_ud() on its default grid and time step. Each case reports
# the share of the true path's time (its fine steps between the first fix and
# the last, outside gaps where they are left out) that lies inside the 50 %
# and 95 % isopleths, the crossing cell counted by the share of it the level
# takes, averaged over the replicates, with the standard error of the mean.
# A calibrated model puts 50 % and 95 % of the time inside them.
# Run from the project root after `make install`:
#   LORMET_LIB=.lib Rscript bench/calibration.R        (REPS=40 by default)
lib <- Sys.getenv("LORMET_LIB", ".lib")
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))

reps <- as.integer(Sys.getenv("REPS", "40"))
fixes <- 200
interval <- 3600
fine <- 60
levels <- c(0.5, 0.95)

# The true path: positions every `fine` seconds over fixes - 1 intervals, the
# diffusion of each step given by `diffusion(t)`.
true_path <- function(diffusion, seed) {
  set.seed(seed)
  t <- seq(0, (fixes - 1) * interval, by = fine)
  sd <- sqrt(diffusion(t[-1]) * fine)
  list(t = t, x = c(0, cumsum(rnorm(length(sd), sd = sd))), y = c(0, cumsum(rnorm(length(sd), sd = sd))))
}

# Fixes every interval, with errors `error` (one per fix) per coordinate.
sampled_fixes <- function(path, error) {
  at <- match(seq(0, (fixes - 1) * interval, by = interval), path$t)
  error <- rep_len(error, length(at))
  data.frame(time = path$t[at], x = path$x[at] + rnorm(length(at), sd = error),
             y = path$y[at] + rnorm(length(at), sd = error), error = error)
}

# The share of the path's points within each isopleth of `ud`: a point's cell
# counts in full when the cells up to it hold no more than the level, the
# crossing cell by the share of its probability the level takes.
shares_inside <- function(ud, x, y) {
  total <- sum(ud$z) + ud$outside
  volume <- lormet:::ud_volume(ud)
  before <- volume - ud$z / total
  cell <- ud$grid$cell_size
  i <- round((x - ud$x[1]) / cell) + 1
  j <- round((y - ud$y[1]) / cell) + 1
  on <- i >= 1 & i <= length(ud$x) & j >= 1 & j <= length(ud$y)
  k <- cbind(i[on], j[on])
  vapply(levels, function(level) {
    v <- volume[k]
    b <- before[k]
    inside <- ifelse(v <= level, 1, ifelse(b >= level, 0, (level - b) / (v - b)))
    sum(inside) / length(x)
  }, numeric(1))
}

# One case: `make(seed)` gives the path, the fixes and the times of the
# path to count (a logical over its points); `road(track)` gives the ud.
run_case <- function(make, road) {
  got <- t(vapply(seq_len(reps), function(r) {
    sim <- make(1000 + r)
    ud <- suppressWarnings(road(sim$track))
    keep <- sim$count
    d <- ud$diffusion
    d <- if (is.function(d)) stats::median(attr(d, "lormet_path")$values) else as.double(d)
    c(shares_inside(ud, sim$path$x[keep], sim$path$y[keep]), d)
  }, numeric(3)))
  rbind(mean = colMeans(got), se = apply(got, 2, stats::sd) / sqrt(reps),
        median = apply(got, 2, stats::median))
}

constant <- function(d) function(t) rep(d, length(t))
# 50 fixes of each regime in turn
switching <- function(t) ifelse(floor(t / (50 * interval)) %% 2 == 0, 2, 40)

simple <- function(diffusion, error, max_gap = NULL, drop = integer()) {
  function(seed) {
    path <- true_path(diffusion, seed)
    f <- sampled_fixes(path, error(seed))
    count <- rep(TRUE, length(path$t))
    if (length(drop)) {
      f <- f[-drop, ]
      if (!is.null(max_gap)) {
        # the path's time in the gaps is not modelled
        gap <- which(diff(f$time) > max_gap)
        for (g in gap) count[path$t > f$time[g] & path$t < f$time[g + 1]] <- FALSE
      }
    }
    list(path = path, track = bb_track(f, error = "error", max_gap = max_gap), count = count)
  }
}

fixed_error <- function(e) function(seed) e
hdop_error <- function(seed) {
  set.seed(seed + 5e5)
  10 * round(1 + rgamma(fixes, shape = 1.5, rate = 1.5), 1)
}
gaps <- unlist(lapply(c(30, 80, 120, 160), function(s) s + 0:9))

with_constant <- function(track) bb_ud(track, bb_diffusion(track))
with_windowed <- function(track) bb_ud(track, bb_diffusion(track, method = "windowed"))
# the errors of the fixes replaced by their median, as when HDOP is ignored
hdop_ignored <- function(track) {
  track$error <- rep(stats::median(track$error), nrow(track))
  with_constant(track)
}

cases <- list(
  list("constant diffusion 10, error 20 m", simple(constant(10), fixed_error(20)), with_constant),
  list("same, windowed diffusion", simple(constant(10), fixed_error(20)), with_windowed),
  list("switching 2 / 40 every 50 fixes, constant diffusion", simple(switching, fixed_error(20)), with_constant),
  list("switching 2 / 40 every 50 fixes, windowed diffusion", simple(switching, fixed_error(20)), with_windowed),
  list("four 11 h gaps left out (max_gap 3 h), time outside the gaps", simple(constant(10), fixed_error(20), 3 * 3600, gaps), with_constant),
  list("four 11 h gaps bridged (max_gap Inf), all the time", simple(constant(10), fixed_error(20), Inf, gaps), with_constant),
  list("large error, 100 m", simple(constant(10), fixed_error(100)), with_constant),
  list("large error, 100 m, the true diffusion given", simple(constant(10), fixed_error(100)),
       function(track) bb_ud(track, 10)),
  list("HDOP-scaled errors, 10 m x HDOP", simple(constant(10), hdop_error), with_constant),
  list("HDOP-scaled errors, HDOP ignored (median error)", simple(constant(10), hdop_error), hdop_ignored)
)

cat(sprintf("%d replicates of %d hourly fixes; true paths in steps of %d s\n\n", reps, fixes, fine))
cat(paste("| case | inside the 50 % isopleth | inside the 95 % isopleth |",
          "estimated diffusion, median (m^2/s) |\n|---|---|---|---|\n"))
for (case in cases) {
  started <- proc.time()[["elapsed"]]
  r <- run_case(case[[2]], case[[3]])
  cat(sprintf("| %s | %.1f %% (± %.1f) | %.1f %% (± %.1f) | %.3g |\n", case[[1]], 100 * r["mean", 1],
              100 * r["se", 1], 100 * r["mean", 2], 100 * r["se", 2], r["median", 3]))
  message(sprintf("%s: %.0f s", case[[1]], proc.time()[["elapsed"]] - started))
}
