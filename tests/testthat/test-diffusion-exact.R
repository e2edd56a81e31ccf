# The exact likelihood of a constant diffusion (Brownian motion observed with
# location errors), against the dense covariance of the increments.

# The log-likelihood of the increments of each run from the dense covariance
# (chol() and backsolve()), both coordinates, the runs cut at gaps longer
# than max_gap.
dense_loglik <- function(track, diffusion, max_gap = Inf) {
  cut <- which(diff(track$time) > max_gap)
  runs <- split(seq_len(nrow(track)), findInterval(seq_len(nrow(track)), cut + 1))
  sum(vapply(runs, function(rows) {
    if (length(rows) < 2L) return(0)
    t <- track$time[rows]
    e <- track$error[rows]^2
    m <- length(rows) - 1L
    # the increments are A z: each fix's error and the movement between fixes
    A <- cbind(-diag(m), 0) + cbind(0, diag(m))
    sigma <- diffusion * diag(diff(t), m) + A %*% diag(e, m + 1L) %*% t(A)
    y <- cbind(diff(track$x[rows]), diff(track$y[rows]))
    r <- chol(sigma)
    -m * log(2 * pi) - 2 * sum(log(diag(r))) - sum(backsolve(r, y, transpose = TRUE)^2) / 2
  }, 0))
}

uneven_track <- function(seed = 5, n = 40) {
  set.seed(seed)
  time <- cumsum(c(0, round(runif(n - 1, 600, 7200))))
  time[25:n] <- time[25:n] + 86400
  step <- sqrt(diff(time) * 8)
  error <- round(runif(n, 5, 120))
  error[c(3, 30)] <- 0
  bb_track(data.frame(time = time, x = cumsum(c(0, rnorm(n - 1, sd = step))) + rnorm(n, sd = error),
                      y = cumsum(c(0, rnorm(n - 1, sd = step))) + rnorm(n, sd = error),
                      e = error), error = "e")
}

test_that("the recursion gives the dense likelihood and its derivative, runs cut at gaps", {
  track <- uneven_track()
  for (max_gap in c(Inf, 3 * 3600)) {
    gapped <- bb_track(as.data.frame(track), error = "error", max_gap = max_gap)
    increments <- lormet:::exact_increments(gapped)
    for (diffusion in c(0.5, 8, 300)) {
      got <- lormet:::exact_loglik(increments, diffusion)
      expect_equal(got[["loglik"]], dense_loglik(track, diffusion, max_gap), tolerance = 1e-12)
      h <- diffusion * 1e-5
      slope <- (dense_loglik(track, diffusion + h,
                             max_gap) - dense_loglik(track, diffusion - h, max_gap)) / (2 * h)
      expect_equal(got[["slope"]], slope, tolerance = 1e-6)
    }
  }
  # the gap of a day leaves that interval out
  expect_length(lormet:::exact_increments(bb_track(as.data.frame(track), error = "error",
                                                   max_gap = 3 * 3600))$dt,
                nrow(track) - 2L)
})

test_that("the estimate is the dense likelihood's maximum, its interval where it falls by 1.92", {
  track <- uneven_track()
  for (max_gap in c(Inf, 3 * 3600)) {
    d <- bb_diffusion(track, max_gap = max_gap)
    top <- optimize(function(l) dense_loglik(track, exp(l), max_gap), log(c(0.1, 1000)),
                    maximum = TRUE,
                    tol = 1e-12)
    expect_equal(as.vector(unclass(d)), exp(top$maximum), tolerance = 1e-6)
    expect_equal(vapply(attr(d, "ci"), dense_loglik, 0, track = track,
                        max_gap = max_gap) - top$objective,
                 c(lower = -1, upper = -1) * qchisq(0.95, 1) / 2, tolerance = 1e-6)
    expect_identical(attr(d, "estimator"), "exact")
    # the evaluations of the search, in order, hold the estimate
    expect_false(is.unsorted(attr(d, "candidates"), strictly = TRUE))
    expect_true(as.vector(unclass(d)) %in% attr(d, "candidates"))
  }
  expect_output(print(d), "intervals)\nestimator: exact likelihood", fixed = TRUE)
})

test_that(paste0("without location error it is the classical increment estimate, its interval in ",
                 "closed form"), {
  # l(D) = -m log D - Q / (2 D) + const, Q = sum |y|^2 / dt over m
  # increments: the maximum at Q / (2 m), and the profile has fallen by
  # m (r - 1 - log r), r = D* / D, at D.
  track <- bb_simulate(301, interval = 900, diffusion = 10, error = 0, seed = 3)
  d <- bb_diffusion(track)
  m <- nrow(track) - 1
  q <- sum((diff(track$x)^2 + diff(track$y)^2) / diff(track$time))
  expect_equal(as.vector(unclass(d)), q / (2 * m), tolerance = 1e-9)
  r <- q / (2 * m) / attr(d, "ci")
  expect_equal(m * (r - 1 - log(r)), rep(qchisq(0.95, 1) / 2, 2), tolerance = 1e-7,
               ignore_attr = TRUE)
  expect_identical(attr(d, "n_bridges"), 300L)
})

test_that("errors that explain the scatter give 0, and fixes that never move an interval of 0", {
  # a tag that hardly moves against errors of 20 m: the maximum is at 0
  set.seed(8)
  still <- bb_track(data.frame(time = 0:60 * 600, x = rnorm(61, sd = 20), y = rnorm(61, sd = 20)),
                    error = 20)
  d <- bb_diffusion(still)
  expect_identical(as.vector(unclass(d)), 0)
  expect_identical(attr(d, "ci")[["lower"]], 0)
  expect_gt(attr(d, "ci")[["upper"]], 0)
  # the upper end still lies 1.92 below the likelihood at 0
  expect_equal(dense_loglik(still, 0) - dense_loglik(still, attr(d, "ci")[["upper"]]),
               qchisq(0.95, 1) / 2,
               tolerance = 1e-6)
  resting <- bb_track(data.frame(time = 1:5, x = 0, y = 0))
  expect_identical(as.vector(attr(bb_diffusion(resting), "ci")), c(0, 0))
})

test_that("the estimate is unbiased where the classic records are not", {
  # hourly fixes with 100 m errors: the step sd is 190 m, and the classic
  # records tend to D + 2 error^2 / interval = 15.6
  ratios <- vapply(1:30, function(seed) {
    track <- bb_simulate(300, diffusion = 10, error = 100, seed = seed)
    c(exact = bb_diffusion(track), records = bb_diffusion(track, estimator = "records"),
      bridge = bb_diffusion(track, estimator = "bridge")) / 10
  }, numeric(3))
  medians <- apply(ratios, 1, median)
  expect_lt(abs(medians[["exact"]] - 1), 0.1)
  expect_lt(abs(medians[["records"]] - 1), 0.1)
  expect_gt(medians[["bridge"]], 1.4)
})

test_that("the windowed estimate's short pieces take the constant estimate of the estimator", {
  track <- bb_simulate(20, diffusion = 10, error = 100, seed = 4)
  for (estimator in c("exact", "records", "bridge")) {
    expect_warning(path <- bb_diffusion(track, method = "windowed", estimator = estimator),
                   class = "lormet_warning_short_track")
    constant <- bb_diffusion(track, estimator = estimator)
    expect_identical(attr(path, "lormet_path")$values, rep(as.vector(unclass(constant)), 19))
    expect_identical(unname(attr(path, "ci")[1, ]), unname(attr(constant, "ci")))
    expect_identical(attr(path, "estimator"), estimator)
  }
  herd <- bb_track(rbind(cbind(id = "a", as.data.frame(bb_simulate(50, seed = 1))),
                         cbind(id = "b", as.data.frame(bb_simulate(50, seed = 2)))), id = "id")
  expect_output(print(bb_diffusion(herd, estimator = "records")),
                "constant estimates (corrected leave-one-out records)", fixed = TRUE)
})
