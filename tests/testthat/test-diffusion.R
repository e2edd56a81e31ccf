# bb_diffusion: the estimators on simulated and hand-worked tracks, the
# candidates' ends, and a diffusion function refused by every verb.

test_that("bb_diffusion recovers the diffusion of a long simulated track", {
  for (error in c(0, 20)) {
    track <- bb_simulate(4001, diffusion = 10, error = error, seed = 3)
    # estimator, intervals or bridges used
    for (case in list(list("exact", 4000L), list("records", 2000L), list("bridge", 2000L))) {
      d <- bb_diffusion(track, estimator = case[[1]])
      expect_equal(as.numeric(d), 10, tolerance = 0.1, label = case[[1]])
      expect_identical(attr(d, "n_bridges"), case[[2]], label = case[[1]])
      expect_identical(attr(d, "estimator"), case[[1]])
      loglik <- attr(d, "loglik")
      if (case[[1]] == "exact") {
        # the search's evaluations next to the maximum differ by rounding
        at <- match(as.numeric(d), attr(d, "candidates"))
        expect_lt(max(loglik) - loglik[at], 1e-6)
      } else {
        expect_identical(attr(d, "candidates")[which.max(loglik)], as.numeric(d), label = case[[1]])
      }
    }
  }
  expect_output(print(d), "bb_diffusion")
})

test_that("bb_diffusion places a left-out fix by its share of the bridge's time", {
  # fix 2 at a quarter of the span between fixes 1 and 3: predicted at
  # (10, 0), 3 map units off; variance 40 * 0.25 * 0.75 * D plus
  # 0.75^2 * 2^2 + 0.25^2 * 4^2 from the errors, which the squared distance
  # 9 makes equal to 9 / 2 at the optimum.
  # The corrected records add the left-out fix's own error variance, 1.
  fixes <- data.frame(x = c(0, 10, 40), y = c(0, 3, 0), time = c(0, 10, 40))
  no_error <- bb_diffusion(bb_track(fixes), estimator = "bridge")
  expect_equal(as.numeric(no_error), 9 / 2 / 7.5, tolerance = 1e-3)
  expect_identical(bb_diffusion(bb_track(fixes), estimator = "records"),
                   `attr<-`(no_error, "estimator", "records"))
  with_error <- bb_diffusion(bb_track(cbind(fixes, e = c(2, 1, 4)), error = "e"),
                             estimator = "bridge")
  expect_equal(as.numeric(with_error), (4.5 - 3.25) / 7.5, tolerance = 1e-3)
  corrected <- bb_diffusion(bb_track(cbind(fixes, e = c(2, 1, 4)), error = "e"),
                            estimator = "records")
  expect_equal(as.numeric(corrected), (4.5 - 3.25 - 1) / 7.5, tolerance = 1e-3)
  # the 2nd and 4th of six fixes are left out; the 6th ends no bridge
  six <- data.frame(x = c(0, 10, 40, 50, 60, 70), y = c(0, 3, 0, 5, 0, 0),
                    time = c(0, 10, 40, 50, 60, 70))
  a <- bb_diffusion(bb_track(six), estimator = "bridge")
  six$y[6] <- 1000
  b <- bb_diffusion(bb_track(six), estimator = "bridge")
  expect_identical(attr(a, "n_bridges"), 2L)
  expect_identical(a, b)
})

test_that("bb_diffusion chooses among given candidates and warns at their ends", {
  track <- bb_simulate(400, diffusion = 10)
  for (estimator in c("records", "bridge")) {
    expect_identical(as.numeric(bb_diffusion(track, c(20, 5, 10, 40), estimator = estimator)), 10)
  }
  expect_warning(d <- bb_diffusion(track, c(1, 2, 3), estimator = "records"),
                 "largest of `candidates`")
  expect_identical(as.numeric(d), 3)
  expect_warning(bb_diffusion(track, c(100, 200), estimator = "records"),
                 "smallest of `candidates`")
  still <- bb_track(data.frame(x = rep(0, 5), y = rep(0, 5), time = 1:5))
  expect_warning(bb_diffusion(still, estimator = "records"), "smallest of the default candidates")
  exact <- bb_track(data.frame(x = c(0, 5, 0), y = 0, time = 0:2))
  expect_error(bb_diffusion(exact, 0, estimator = "records"),
               "`candidates` give no finite log-likelihood", class = "lormet_error_argument")
  # 0 is impossible for a fix exactly on its bridge: the best of the rest is
  # then at their lower end, and the optimum may lie below it
  expect_warning(d <- bb_diffusion(still, c(0, 1, 2), estimator = "records"),
                 paste0("the best diffusion, 1, is the smallest of the `candidates` with a finite ",
                        "log-likelihood"))
  expect_identical(as.numeric(d), 1)
})

test_that("every verb refuses a diffusion that is wrong at the fixes or between them", {
  track <- bb_simulate(10, interval = 600)
  other <- bb_simulate(10, interval = 600, seed = 2)
  grid <- bb_grid(list(track, other), cell_size = 100, buffer = 500)
  diffusions <- list(
    at_fixes = list(function(t) ifelse(t %% 600 == 0, -5, 10),
                    "at time 0 \\(fix 1\\) it returned -5"),
    between = list(function(t) ifelse(t %% 600 == 0, 10, -5), "at time [0-9.]+ it returned -5")
  )
  for (case in diffusions) {
    d <- case[[1]]
    calls <- list(quote(bb_ud(track, d, grid)), quote(bb_states(track, c(100, 3000), d)),
                  quote(speed_distribution(track, d, grid, 300, c(-600, 600))),
                  quote(encounter_probability(track, other, 50, d, 10)),
                  quote(encounter_ud(track, other, 50, d, 10, grid)))
    for (call in calls) {
      err <- tryCatch(eval(call), error = identity)
      expect_s3_class(err, "lormet_error_argument")
      expect_match(conditionMessage(err),
                   paste0("^`diffusion1?` must return finite non-negative values; ", case[[2]]),
                   info = deparse(call))
    }
  }
})
