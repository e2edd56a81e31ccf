# The herd of eight wolf-like tracks of the parallel benchmarks
# (bench/workers.R, bench/area-ci.R): `wolf_sizes` fixes each, about homes
# spread over 6 km. Sourced from the project root after lormet is attached:
# source("bench/wolf-herd.R").

# A wolf: fixes every 4 hours that wander about a home a few kilometres
# across (a discrete Ornstein-Uhlenbeck walk, a day to forget where it was)
# at a diffusion of 300 m^2/s, 30 m location error: bridges some 9 cells
# wide on the lattice, so that each state reaches thousands of cells.
wolf <- function(n, seed, centre) {
  set.seed(seed)
  dt <- 4 * 3600
  keep <- exp(-dt / 86400)
  step <- sqrt(2 * 300 * dt)
  xy <- matrix(0, n, 2)
  for (k in 2:n) xy[k, ] <- xy[k - 1, ] * keep + stats::rnorm(2, sd = step)
  fixes <- data.frame(time = (seq_len(n) - 1) * dt, x = centre[1] + xy[, 1], y = centre[2] + xy[, 2],
                      error = 30)
  bb_track(fixes, error = "error")
}

wolf_sizes <- 3 * c(2400, 800, 650, 550, 450, 400, 350, 300)

wolf_herd <- function() {
  set.seed(99)
  centres <- matrix(stats::runif(16, -3000, 3000), 8)
  herd <- lapply(seq_along(wolf_sizes), function(i) wolf(wolf_sizes[i], i, centres[i, ]))
  lormet:::new_bb_track_list(stats::setNames(herd, sprintf("wolf%d", seq_along(wolf_sizes))))
}
