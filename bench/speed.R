# Speed rasters on a real track: time per call, the share of it spent in R's
# integrate(), host evaluations per step and the library's own arithmetic.
# A diffusion given as a function of time is integrated by R's integrate()
# for every interval; a number is integrated natively, to the same doubles.
#
#   Rscript bench/speed.R            (from the project root; LORMET_LIB may
#                                     name the library holding lormet)
lib <- Sys.getenv("LORMET_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(lormet))

fixes <- read.csv(file.path(Sys.getenv("LORMET_SHARED_DATA", "../shared/data"), "buffalo.csv"))
fixes <- fixes[fixes$id == "Cilla", ]
track <- bb_track(fixes, x = "x", y = "y", time = "t", error = 20)
n <- nrow(track)

# The maximum-likelihood constant diffusion coefficient, location sd 20 m.
diffusion <- as.numeric(bb_diffusion(track))

# A 200 x 200 grid of square cells over the track and a 1 km margin.
side <- max(diff(range(track$x)), diff(range(track$y))) + 2000
cell <- side / 200
centres <- function(v) mean(range(v)) + (seq_len(200) - 100.5) * cell
grid <- lormet:::new_bb_grid(centres(track$x), centres(track$y), cell)

time_step <- 600
window <- c(-1800, 1800)

# Step times as the walk takes them (running sums), to count steps and cells.
steps <- local({
  last <- track$time[n] - window[2]
  t <- track$time[1] - window[1]
  out <- numeric(ceiling((last - t) / time_step) + 1)
  k <- 0
  while (t <= last) {
    k <- k + 1
    out[k] <- t
    t <- t + time_step
  }
  out[seq_len(k)]
})

# Cells within the cut at every step (bridge states by time fraction, which a
# constant coefficient makes exact).
visited <- local({
  j <- pmin(findInterval(steps, track$time, left.open = TRUE), n - 1)
  j[j < 1] <- 1
  dt <- track$time[j + 1] - track$time[j]
  u <- (steps - track$time[j]) / dt
  mx <- (1 - u) * track$x[j] + u * track$x[j + 1]
  my <- (1 - u) * track$y[j] + u * track$y[j + 1]
  v <- (1 - u)^2 * 400 + u^2 * 400 + (1 - u) * u * dt * diffusion
  r <- sqrt(18.42068 * v)
  sum(vapply(seq_along(steps), function(k) {
    dx <- grid$x[abs(grid$x - mx[k]) <= r[k]] - mx[k]
    dy <- grid$y[abs(grid$y - my[k]) <= r[k]] - my[k]
    sum(outer(dx^2, dy^2, `+`) <= r[k]^2)
  }, 0))
})

run <- function(d) speed_distribution(track, d, grid, time_step, window)
timed <- function(d, reps = 3) median(vapply(seq_len(reps), function(i) system.time(run(d))[["elapsed"]], 0))
as_function <- function(t) rep(diffusion, length(t))

# Host evaluations, counted in a diffusion function that R's integrate()
# calls once per interval for a constant (its first rule already converges).
calls <- 0
counting <- function(t) {
  calls <<- calls + 1
  rep(diffusion, length(t))
}
invisible(speed_distribution(track, counting, grid, time_step, window))
evaluations <- calls - 1                            # the validation call
per_step <- (evaluations - (n - 1)) / length(steps)

full <- timed(as_function)
constant <- timed(diffusion)
stopifnot(identical(run(diffusion), run(as_function)))
one_integral <- system.time(for (i in 1:2000) stats::integrate(counting, 0, 3600))[["elapsed"]] / 2000

# The same walk with integrals that cost nothing: the prepared call finds
# `integrate` from the global environment, so a closed form put there stands
# in for R's quadrature. What remains is the library's arithmetic plus the
# cost of calling an R closure for each interval.
assign("integrate", function(f, lower, upper) list(value = diffusion * (upper - lower)),
       envir = globalenv())
trivial <- timed(as_function)
rm("integrate", envir = globalenv())

cat(sprintf("track: %d fixes over %.1f days; grid %d x %d cells of %.0f m; diffusion %.2f m^2/s\n",
            n, diff(range(track$time)) / 86400, length(grid$x), length(grid$y), cell, diffusion))
cat(sprintf("steps: %d of %g s, window %g to %g s; %.1f cells per step (%d in all)\n",
            length(steps), time_step, window[1], window[2], visited / length(steps), visited))
cat(sprintf("host evaluations: %d = %d segments + %.3f per step\n", evaluations, n - 1, per_step))
cat(sprintf("time per call, diffusion as a function of time: %.3f s (R integrate() of a constant: %.1f us per call)\n",
            full, as.numeric(one_integral) * 1e6))
cat(sprintf("time per call, diffusion as a number (integrals in closed form, same doubles): %.3f s (%.1fx faster)\n",
            constant, full / constant))
cat(sprintf("with integrals that cost nothing: %.3f s; share of the call in R's integrate(): %.0f%%\n",
            trivial, 100 * (full - trivial) / full))
cat(sprintf("library arithmetic and closure calls: %.2f us per step, %.0f ns per visited cell at most\n",
            1e6 * trivial / length(steps), 1e9 * trivial / visited))
