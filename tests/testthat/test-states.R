# bb_states: the bridges of a track in track time, the weights of
# neighbouring states, and a diffusion that varies in time.

test_that("bb_states follows the bridges of an unevenly spaced track in track time", {
  t0 <- as.POSIXct("2024-05-01", tz = "UTC")
  fixes <- data.frame(x = c(0, 100, 400), y = c(0, 0, 300), time = t0 + c(0, 100, 400),
                      e = c(1, 2, 3))
  track <- bb_track(fixes, error = "e")
  at <- t0 + c(50, 100, 175, 400)
  got <- bb_states(track, at, diffusion = 2, states = "bridge")
  expect_identical(got$time, at)
  w <- c(0.5, 1, 0.25, 1)
  seg_start <- c(1, 1, 2, 2)
  seg_len <- c(100, 100, 300, 300)
  expect_equal(got$x, c(50, 100, 175, 400))
  expect_equal(got$y, c(0, 0, 75, 300))
  v <- c(1, 4, 9)
  expect_equal(got$var,
               w^2 * v[seg_start + 1] + (1 - w)^2 * v[seg_start] + w * (1 - w) * 2 * seg_len,
               tolerance = 1e-10)
  expect_equal(sum(got$weight), 400 - 50)
  # neighbours beyond the track count only up to its ends
  beyond <- bb_states(track, t0 + c(-100, 0, 200, 400, 1e6), diffusion = 2)
  expect_equal(beyond$weight, c(0, 100, 200, 100, 0))
  expect_equal(sum(beyond$weight), 400)
  reaching <- bb_states(track, t0 + c(-200, 100, 1000), diffusion = 2)
  expect_equal(reaching$weight, c(50, 200, 150))
})

test_that("bb_states evaluates a time-varying diffusion at the track's times", {
  track <- bb_simulate(3, interval = 100)
  fast_late <- function(t) ifelse(t < 150, 0, 10)
  got <- bb_states(track, c(50, 150, 175), fast_late, states = "bridge")
  expect_equal(got$x[1], mean(track$x[1:2]))
  expect_equal(got$x[2], track$x[2], tolerance = 1e-6)
  expect_equal(got$x[3], mean(track$x[2:3]), tolerance = 1e-6)
})
