# Accuracy of the expected speed: the Rice mean against quadrature of the
# Rice density, and the conditional speed against simulated Brownian bridges.

native_track <- function(fix, diffusion) {
  lormet:::speed_track_layout(fix$x, fix$y, fix$time, fix$var, diffusion)
}

speed_call <- function(track, gx, gy, h, window) {
  lormet:::native_speed(track, lormet:::grid_centres_layout(list(x = gx, y = gy)), h, window)
}

test_that("the Rice mean agrees with quadrature of the Rice density", {
  rice_quadrature <- function(nu, sigma) {
    density <- function(r) {
      r / sigma^2 * exp(-(r - nu)^2 / (2 * sigma^2)) * besselI(r * nu / sigma^2, 0,
                                                               expon.scaled = TRUE)
    }
    lo <- max(0, nu - 12 * sigma)
    stats::integrate(function(r) r * density(r), lo, nu + 12 * sigma, rel.tol = 1e-12)$value
  }
  # One step at t = 0 on a two-fix track, window [0, 5], cell at fix 0: the
  # end point is halfway to fix 1, so nu = |fix 1| / 10 and, with diffusion
  # 10 sigma^2, the displacement variance is (5 sigma)^2.
  speed_for <- function(nu, sigma) {
    fix <- list(time = c(0, 10), x = c(0, 10 * nu), y = c(0, 0), var = c(1, 0))
    d <- 10 * sigma^2
    got <- speed_call(native_track(fix, function(t) rep(d, length(t))), 0, 0, 1e9, c(0, 5))
    got[[1]][1] / got[[2]][1]
  }
  cases <- expand.grid(nu = c(0, 0.05, 0.4, 1, 2.5, 7), sigma = c(0.05, 0.3, 1, 4))
  for (i in seq_len(nrow(cases))) {
    nu <- cases$nu[i]
    sigma <- cases$sigma[i]
    expect_equal(speed_for(nu, sigma), rice_quadrature(nu, sigma), tolerance = 1e-6,
                 label = sprintf("nu %g, sigma %g", nu, sigma))
  }
  expect_equal(speed_for(0, 1), sqrt(pi / 2), tolerance = 1e-7)
  expect_equal(speed_for(3, 0), 3, tolerance = 1e-15)
  expect_equal(speed_for(1e6, 1e-3), 1e6, tolerance = 1e-8)
})

# Brownian bridges through fixes that are normal about their observed
# positions, with diffusion d(t) and integrated diffusion tau(t); positions
# at `times` (each within the track), sampled forwards in time, one segment
# at a time.
simulate_bridges <- function(N, fix, tau, times) {
  n <- length(fix$time)
  zx <- matrix(stats::rnorm(N * n, fix$x, sqrt(fix$var)), N, n, byrow = TRUE)
  zy <- matrix(stats::rnorm(N * n, fix$y, sqrt(fix$var)), N, n, byrow = TRUE)
  out <- list()
  for (k in seq_len(n - 1)) {
    px <- zx[, k]
    py <- zy[, k]
    from <- tau(fix$time[k])
    to <- tau(fix$time[k + 1])
    for (s in sort(times[times > fix$time[k] & times <= fix$time[k + 1]])) {
      at <- tau(s)
      w <- (at - from) / (to - from)
      sd <- sqrt((at - from) * (to - at) / (to - from))
      px <- px + w * (zx[, k + 1] - px) + sd * stats::rnorm(N)
      py <- py + w * (zy[, k + 1] - py) + sd * stats::rnorm(N)
      from <- at
      out[[format(s)]] <- cbind(px, py)
    }
  }
  out
}

# Mean and standard error of |X(t + b) - X(t + a)| / (b - a) over the paths
# that pass within `radius` of the cell at t.
simulated_speed <- function(N, fix, tau, t, window, cell, radius) {
  at <- simulate_bridges(N, fix, tau, c(t + window, t))
  near <- rowSums(sweep(at[[format(t)]], 2, cell)^2) < radius^2
  moved <- at[[format(t + window[2])]][near, ] - at[[format(t + window[1])]][near, ]
  speed <- sqrt(rowSums(moved^2)) / diff(window)
  c(mean = mean(speed), se = stats::sd(speed) / sqrt(sum(near)))
}

# The step at t alone, by the difference of two walks sharing the first step.
computed_speed <- function(fix, diffusion, t, window, cell) {
  track <- native_track(fix, diffusion)
  first <- fix$time[1] - window[1]
  stopifnot(t > first, 2 * t - first > fix$time[length(fix$time)] - window[2])
  both <- speed_call(track, cell[1], cell[2], t - first, window)
  one <- speed_call(track, cell[1], cell[2], 1e9, window)
  (both[[1]][1] - one[[1]][1]) / (both[[2]][1] - one[[2]][1])
}

test_that("the conditional speed matches simulated bridges conditioned on the cell", {
  diffusion <- function(t) 0.5 + t / 30
  tau <- function(t) 0.5 * t + t^2 / 60
  withr::local_seed(20)
  # Two fixes with location error; the window [4, 7.5] lies within the one segment.
  two <- list(time = c(0, 10), x = c(0, 10), y = c(0, 0), var = c(0.5, 0.5))
  sim <- simulated_speed(4e5, two, tau, 6, c(-2, 1.5), c(6.8, 0.5), radius = 0.25)
  computed <- computed_speed(two, diffusion, 6, c(-2, 1.5), c(6.8, 0.5))
  expect_lt(abs(computed - sim[["mean"]]), 4 * sim[["se"]])
  # A window [7, 24] over three segments.
  three <- list(time = c(0, 10, 20, 30), x = c(0, 10, 14, 25), y = c(0, 3, 12, 10),
                var = c(0.3, 0.5, 0.5, 0.3))
  cell <- c(12.1, 6.3)
  sim <- simulated_speed(4e5, three, tau, 15, c(-8, 9), cell, radius = 0.25)
  computed <- computed_speed(three, diffusion, 15, c(-8, 9), cell)
  expect_lt(abs(computed - sim[["mean"]]), 4 * sim[["se"]])
})
