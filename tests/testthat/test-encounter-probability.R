# Encounter probability of two Brownian bridges: encounter_probability().

test_that("probabilities follow the bridges' separation and sum to the expected time", {
  # Resting animals without diffusion: the bridge variance at bridge fraction
  # w is (w^2 + (1 - w)^2) times the fix variance.
  e1 <- 30
  e2 <- 20
  a <- bb_track(data.frame(x = c(0, 0), y = c(0, 0), time = c(0, 100)), error = e1)
  b <- bb_track(data.frame(x = c(60, 60), y = c(80, 80), time = c(0, 100)), error = e2)
  res <- encounter_probability(a, b, distance = 90, diffusion1 = 0, diffusion2 = 0, time_step = 10,
                               states = "bridge")
  t <- seq(0, 100, by = 10)
  w <- t / 100
  v <- (w^2 + (1 - w)^2) * (e1^2 + e2^2)
  p <- stats::pchisq(90^2 / v, 2, ncp = 100^2 / v)
  weight <- c(5, rep(10, 9), 5)
  expect_s3_class(res, "bb_encounter_probability")
  expect_equal(res$times$time, t)
  expect_equal(res$times$probability, p, tolerance = 1e-10)
  expect_equal(res$times$mean_separation, rep(100, 11))
  expect_equal(res$times$sd_separation, sqrt(v))
  expect_equal(res$times$weight, weight)
  expect_equal(res$expected_time, sum(weight * p), tolerance = 1e-12)
  expect_output(print(res), "Expected time within the distance")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(res))

  # A diffusion given as a function of time is the same as the number: the
  # same doubles under the bridges, where the number's closed form is R's
  # integrate() of the constant; to the integrals' accuracy once smoothed,
  # where the number becomes a path and the function a scaled function.
  moving <- bb_simulate(30, diffusion = 4, seed = 3)
  other <- bb_simulate(30, diffusion = 4, seed = 4)
  for (states in c("bridge", "smoothed")) {
    by_number <- encounter_probability(moving, other, 150, 4, 2, states = states)
    by_function <- encounter_probability(moving, other, 150, function(t) rep(4, length(t)),
                                         function(t) rep(2, length(t)), states = states)
    if (states == "bridge") expect_identical(by_function, by_number)
    else expect_equal(by_function, by_number, tolerance = 1e-10)
    expect_gt(by_number$expected_time, 0)
  }
})

test_that("evaluation times cover the overlap exactly", {
  a <- bb_track(data.frame(x = c(0, 10, 20), y = 0, time = c(0, 600, 1200)))
  b <- bb_track(data.frame(x = c(5, 5), y = 0, time = c(250, 2000)))
  res <- encounter_probability(a, b, 10, 1, 1)
  times <- res$times$time
  expect_identical(res$overlap, c(250, 1200))
  expect_identical(range(times), c(250, 1200))
  expect_equal(unique(diff(times[-length(times)])), 60)
  expect_equal(sum(res$times$weight), 950)
  instant <- bb_track(data.frame(x = c(5, 5), y = 0, time = c(1200, 1300)))
  one <- encounter_probability(a, instant, 10, 1, 1)
  expect_identical(nrow(one$times), 1L)
  expect_identical(one$expected_time, 0)
  expect_identical(one$times$probability, 0)
})

test_that(paste0("encounter_probability validates its arguments and refuses disjoint tracks ",
                 "unless asked"), {
  a <- bb_track(data.frame(x = c(0, 1), y = 0, time = c(0, 5)))
  b <- bb_track(data.frame(x = c(0, 1), y = 0, time = c(10, 20)))
  expect_error(encounter_probability(a, b, 5, 1, 1),
               paste0("`track1` and `track2` do not overlap in time: `track1` covers 0 to 5, ",
                      "`track2` covers 10 to 20"), class = "lormet_error_disjoint")
  none <- encounter_probability(a, b, 5, 1, 1, allow_disjoint = TRUE)
  expect_identical(none$expected_time, 0)
  expect_identical(nrow(none$times), 0L)
  expect_output(print(none), "do not overlap")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_no_warning(expect_invisible(plot(none)))
  expect_error(encounter_probability(list(), a, 5, 1), "`track1` must be a track",
               class = "lormet_error_argument")
  expect_error(encounter_probability(a, a, NA_real_, 1), "`distance` must be a number",
               class = "lormet_error_argument")
  expect_error(encounter_probability(a, a, 5, -1), "`diffusion1` must be non-negative",
               class = "lormet_error_argument")
  expect_error(encounter_probability(a, a, 5, 1, "fast"),
               "`diffusion2` must be a non-negative number or a function of time",
               class = "lormet_error_argument")
  expect_error(encounter_probability(a, a, 5, function(t) -t, 1),
               "`diffusion1` must return finite non-negative values",
               class = "lormet_error_argument")
  expect_error(encounter_probability(a, a, 5, 1, time_step = 0), "`time_step` must be positive",
               class = "lormet_error_argument")
  expect_error(encounter_probability(a, a, 5, 1, time_step = 1e-7), "`time_step` is too small",
               class = "lormet_error_argument")
})

test_that("the per-time probabilities are those of one encounterBBMM record each", {
  # (dx, dy, variance) per record, with the distance 50: near and far
  # separations, the tail that underflows, a separation whose square
  # underflows or overflows, variances from tiny to huge
  records <- rbind(
    c(0, 0, 1), c(30, 40, 100), c(3e-3, 0, 1e-6), c(50, 0, 25), c(1e4, 0, 100),
    c(400, 300, 400), c(2000, 0, 1e4), c(1e-170, 0, 1e-300), c(1e160, 0, 1e200),
    c(-70, 20, 4e6), c(1, 1, 1e300), c(5, 5, 1e-310), c(60, 80, 1e-12)
  )
  withr::local_seed(1)
  records <- rbind(records,
                   cbind(runif(3000, -500, 500), runif(3000, -500, 500), exp(runif(3000, 0, 12))))
  r <- rbind(t(records), 1)
  got <- lormet:::within_probabilities(r, r[3, ], 50)
  want <- vapply(seq_len(ncol(r)), function(k) lormet:::native_encounter_bbmm(r[, k], 50), 0)
  expect_identical(got, want)
  expect_identical(lormet:::within_probabilities(r[, 0, drop = FALSE], numeric(), 50), numeric())
})
