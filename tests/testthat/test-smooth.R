# The smoothed states: positions conditioned on every fix of their run,
# checked against an independent dense Gaussian conditioning (the joint
# precision of the positions at the fixes and at the requested times,
# inverted with solve()), and the identities with the classic bridges.

# A track of varied errors on today's clock, where the bridges count time
# from a local origin.
smooth_fixture <- function(n = 9, errors = c(30, 80, 12, 150, 40, 60, 25, 200, 35), seed = 7) {
  track <- as.data.frame(bb_simulate(n, interval = 3600, diffusion = 10, error = 50, seed = seed))
  track$time <- track$time + c(0, cumsum(c(-600, 900, 0, 1800, -1200, 300, 0,
                                           600)))[seq_len(n)] + 1.7e9
  track$error <- errors[seq_len(n)]
  bb_track(track, error = "error")
}

# The states at `times` (all within the track, none at a fix) given every
# fix: `integral(a, b)` is the diffusion integrated from a to b.
dense_states <- function(track, times, integral) {
  node_times <- c(track$time, times)
  o <- order(node_times)
  at <- node_times[o]
  k <- length(at)
  observed <- o <= nrow(track)
  q <- integral(at[-k], at[-1])
  precision <- matrix(0, k, k)
  for (i in seq_len(k - 1L)) {
    idx <- c(i, i + 1L)
    precision[idx, idx] <- precision[idx, idx] + matrix(c(1, -1, -1, 1), 2) / q[i]
  }
  r <- numeric(k)
  r[observed] <- track$error[o[observed]]^2
  diag(precision)[observed] <- diag(precision)[observed] + 1 / r[observed]
  covariance <- solve(precision)
  weighted <- function(z) {
    v <- numeric(k)
    v[observed] <- z[o[observed]] / r[observed]
    v
  }
  mean_x <- covariance %*% weighted(track$x)
  mean_y <- covariance %*% weighted(track$y)
  asked <- match(seq_along(times) + nrow(track), o)
  list(x = mean_x[asked], y = mean_y[asked], var = diag(covariance)[asked],
       fix_var = diag(covariance)[match(seq_len(nrow(track)), o)])
}

test_that("the smoothed states are the positions conditioned on every fix, for any diffusion", {
  track <- smooth_fixture()
  t <- track$time
  origin <- t[1]
  # times inside every interval, near both ends and in the middle
  times <- sort(c(t[-length(t)] + 0.1 * diff(t), t[-length(t)] + 0.5 * diff(t), t[-1] - 7))
  path_breaks <- c(t[1] - 50, t[2] + 1000, t[5] - 200, t[5] + 1500, t[9] + 10)
  path <- bb_diffusion_path(c(4, 25, 2, 12), path_breaks)
  path_integral <- function(a, b) {
    cumulative <- function(s) {
      vapply(s,
             function(u) sum(c(4, 25, 2, 12) * pmax(0, pmin(u, path_breaks[-1]) - path_breaks[-5])),
             0)
    }
    cumulative(b) - cumulative(a)
  }
  wavy <- function(s) 10 + 6 * sin((s - origin) / 5000)
  wavy_integral <- function(a, b) {
    10 * (b - a) - 30000 * (cos((b - origin) / 5000) - cos((a - origin) / 5000))
  }
  cases <- list(
    constant = list(diffusion = 10, integral = function(a, b) 10 * (b - a), tolerance = 1e-9),
    path = list(diffusion = path, integral = path_integral, tolerance = 1e-9),
    # through R's integrate(), to its accuracy
    fn = list(diffusion = wavy, integral = wavy_integral, tolerance = 1e-7)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    got <- bb_states(track, times, case$diffusion)
    want <- dense_states(track, times, case$integral)
    scale <- sqrt(max(want$var))
    expect_equal(got$x, want$x, tolerance = case$tolerance * scale / mean(abs(want$x)), info = name)
    expect_equal(got$y, want$y, tolerance = case$tolerance * scale / mean(abs(want$y)), info = name)
    expect_equal(got$var, want$var, tolerance = case$tolerance, info = name)
    # at the fixes, the smoothed variances: no wider than the fix's own error
    at_fixes <- bb_states(track, t, case$diffusion)
    expect_equal(at_fixes$var, want$fix_var, tolerance = case$tolerance, info = name)
    expect_true(all(at_fixes$var < track$error^2), info = name)
    # the bridges, for comparison, are wider between fixes
    bridges <- bb_states(track, times, case$diffusion, states = "bridge")
    expect_true(all(got$var < bridges$var), info = name)
  }
})

test_that(paste0("fixes without error are their own smoothed positions, and such a track gives ",
                 "the bridges to the bit"), {
  track <- smooth_fixture()
  exact <- track
  exact$error <- 0
  times <- seq(track$time[1] - 600, track$time[nrow(track)] + 600, by = 450)
  path <- bb_diffusion_path(c(4, 25, 2, 12), c(track$time[1], track$time[3] + 77, track$time[5],
                                               track$time[7], track$time[9]))
  for (diffusion in list(10, path, function(s) 10 + 6 * sin(s / 5000), 0)) {
    expect_identical(bb_states(exact, times, diffusion),
                     bb_states(exact, times, diffusion, states = "bridge"))
  }
  grid <- bb_grid(exact, cell_size = 40, buffer = 800)
  smoothed <- bb_ud(exact, 10, grid, 300)
  bridged <- bb_ud(exact, 10, grid, 300, states = "bridge")
  expect_identical(smoothed$z, bridged$z)
  expect_identical(smoothed$states, "smoothed")
  other <- exact
  other$x <- other$x + 100
  expect_identical(encounter_probability(exact, other, 150, 10, 10),
                   encounter_probability(exact, other, 150, 10, 10, states = "bridge"))
  # one exact fix among uncertain ones: exactly there at its time, and the
  # smoothed variance vanishes towards it
  one <- track
  one$error[4] <- 0
  at <- bb_states(one, one$time[4] + c(-1, 0, 1), 10)
  expect_identical(c(at$x[2], at$y[2], at$var[2]), c(one$x[4], one$y[4], 0))
  expect_lt(max(at$var[-2]), 10 * 2)
  # no diffusion: every fix of a run observes one position, their weighted mean
  still <- bb_states(track, track$time[c(2, 6)] + 60, 0)
  w <- 1 / track$error^2
  expect_equal(still$x, rep(sum(w * track$x) / sum(w), 2), tolerance = 1e-12)
  expect_equal(still$var, rep(1 / sum(w), 2), tolerance = 1e-12)
})

test_that("each run of fixes between gaps is smoothed on its own fixes", {
  track <- smooth_fixture()
  # a gap of a day after the fifth fix
  track$time[6:9] <- track$time[6:9] + 86400
  later <- track[6:9, ]
  times <- seq(track$time[6], track$time[9], by = 500)
  whole <- bb_states(track, times, 10, max_gap = 7200)
  alone <- bb_states(later, times, 10)
  expect_equal(whole[, c("x", "y", "var")], alone[, c("x", "y", "var")], tolerance = 1e-13)
  inside <- bb_states(track, track$time[5] + 3 * 3600, 10, max_gap = 7200)
  expect_true(is.na(inside$var))
})

test_that("the smoother's variance recursion gives the dense covariances of consecutive fixes", {
  track <- smooth_fixture()
  n <- nrow(track)
  q <- 10 * diff(track$time)
  r <- track$error^2
  s <- lormet:::smoothed_fixes(track$x, track$y, r, q, c(TRUE, logical(n - 1L)))
  precision <- matrix(0, n, n)
  for (i in seq_len(n - 1L)) {
    idx <- c(i, i + 1L)
    precision[idx, idx] <- precision[idx, idx] + matrix(c(1, -1, -1, 1), 2) / q[i]
  }
  diag(precision) <- diag(precision) + 1 / r
  covariance <- solve(precision)
  expect_equal(s$cov[-n], covariance[cbind(1:(n - 1), 2:n)], tolerance = 1e-12)
  expect_equal(s$var, diag(covariance), tolerance = 1e-12)
  expect_identical(s$cov[n], 0)
  # fixes without error: their own positions, no variance, no covariance
  exact <- lormet:::smoothed_fixes(track$x, track$y, numeric(n), q, c(TRUE, logical(n - 1L)))
  expect_identical(exact, list(x = track$x, y = track$y, var = numeric(n), cov = numeric(n)))
  # errors near the largest a track takes (their squares near 1e308) keep
  # the variances finite
  huge <- lormet:::smoothed_fixes(track$x, track$y, rep(1e300, n), q, c(TRUE, logical(n - 1L)))
  expect_true(all(is.finite(c(huge$x, huge$var, huge$cov))))
  # NaN in, NaN out
  x <- track$x
  x[3] <- NaN
  expect_true(all(is.nan(lormet:::smoothed_fixes(x, track$y, r, q, c(TRUE, logical(n - 1L)))$x)))
})

test_that("the smoother's steady stretches give the doubles of the plain recursion", {
  # the filter and smoother fix by fix, the means as (1 - K) f + K z and
  # (1 - G) f + G m
  plain <- function(x, y, r, q, first) {
    n <- length(x)
    fx <- numeric(n)
    fy <- numeric(n)
    fv <- numeric(n)
    reset <- r == 0 | first
    ax <- 0
    ay <- 0
    av <- 0
    for (i in seq_len(n)) {
      if (reset[i]) {
        k <- 1
        av <- r[i]
      } else {
        p <- av + q[i - 1]
        k <- p / (p + r[i])
        av <- k * r[i]
      }
      ax <- (1 - k) * ax + k * x[i]
      ay <- (1 - k) * ay + k * y[i]
      fx[i] <- ax
      fy[i] <- ay
      fv[i] <- av
    }
    last <- c(first[-1], TRUE)
    cv <- numeric(n)
    mx <- 0
    my <- 0
    later <- 0
    for (i in n:1) {
      f <- fv[i]
      g <- 0
      if (last[i] || f == 0) {
        later <- f
      } else {
        g <- f / (f + q[i])
        cv[i] <- g * later
        later <- g * q[i] + g * g * later
      }
      mx <- (1 - g) * fx[i] + g * mx
      my <- (1 - g) * fy[i] + g * my
      fx[i] <- mx
      fy[i] <- my
      fv[i] <- later
    }
    list(x = fx, y = fy, var = fv, cov = cv)
  }
  set.seed(4)
  n <- 700
  x <- cumsum(stats::rnorm(n, sd = 80))
  y <- cumsum(stats::rnorm(n, sd = 80))
  start <- c(TRUE, logical(n - 1L))
  # a long regular stretch broken by an exact fix, changed errors and
  # intervals and two more runs
  r <- rep(400, n)
  r[c(100, 300:303)] <- c(0, 900, 900, 10, 0)
  q <- rep(6000, n - 1L)
  q[400:460] <- 12000
  runs <- start
  runs[c(250, 600)] <- TRUE
  nan <- x
  nan[150] <- NaN
  cases <- list(regular = list(x, y, rep(400, n), rep(6000, n - 1L), start),
                mixed = list(x, y, r, q, runs),
                uneven = list(x, y, stats::runif(n, 10, 2000), stats::runif(n - 1L, 100, 1e4),
                              runs),
                nan = list(nan, y, rep(400, n), rep(6000, n - 1L), start),
                short = list(x[1:3], y[1:3], rep(4, 3), c(10, 10), start[1:3]),
                one = list(x[1], y[1], 4, numeric(), TRUE))
  for (name in names(cases)) {
    expect_identical(do.call(lormet:::smoothed_fixes, cases[[name]]), do.call(plain, cases[[name]]),
                     info = name)
  }
})

test_that(paste0("the verbs take the smoothed states, and ci = TRUE recomputes the distribution's ",
                 "own states"), {
  a <- smooth_fixture()
  b <- smooth_fixture(seed = 8)
  b$x <- b$x + 60
  step <- 900
  p <- encounter_probability(a, b, 400, 10, 10, time_step = step)
  times <- a$time[1] + seq(0, by = step, length.out = nrow(p$times))
  times[length(times)] <- min(a$time[nrow(a)], b$time[nrow(b)])
  first <- bb_states(a, times, 10)
  second <- bb_states(b, times, 10)
  expect_equal(p$times$sd_separation^2, first$var + second$var, tolerance = 1e-12)
  bridged <- encounter_probability(a, b, 400, 10, 10, time_step = step, states = "bridge")
  expect_true(all(bridged$times$sd_separation >= p$times$sd_separation))
  # the network hands `states` to each pair
  network <- encounter_network(list(a = a, b = b), 400, 10, time_step = step, states = "bridge")
  expect_identical(network$expected_time, bridged$expected_time)
  # the ends of the interval are recomputed with the states of the distribution
  grid <- bb_grid(list(a, b), cell_size = 60, buffer = 1000)
  for (kind in c("smoothed", "bridge")) {
    ud <- bb_ud(a, 10, grid, 600, states = kind)
    expect_identical(lormet:::ud_again(ud, list(10))[[1]]$z, ud$z)
    by_period <- bb_ud(a, 10, grid, 600, periods = a$time[5], states = kind)
    expect_identical(lormet:::ud_again(by_period[[2]], list(10))[[1]]$z, by_period[[2]]$z)
    expect_identical(by_period[[2]]$states, kind)
  }
  # a list smooths each animal before its run, as each alone
  uds <- bb_ud(list(a = a, b = b), 10, grid, 600)
  expect_identical(uds$b$z, bb_ud(b, 10, grid, 600)$z)
})
