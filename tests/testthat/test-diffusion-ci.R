# The confidence interval of the constant diffusion from the likelihood
# profile of the leave-one-out records (the classic ones, whose profile is
# the one the windowed estimate's windows share; the exact likelihood's is
# tested in test-diffusion-exact.R).

test_that("without location error the interval solves the profile in closed form", {
  # With no error each left-out fix adds -own / c - log(c) + const, own being
  # its own estimate: the maximum is at c* = mean(own), and the profile has
  # fallen by m (r - 1 - log r), r = c* / c, at c.
  track <- bb_simulate(301, diffusion = 10, error = 0, seed = 3)
  d <- bb_diffusion(track, estimator = "bridge")
  ci <- attr(d, "ci")
  m <- attr(d, "n_bridges")
  records <- lormet:::leave_one_out_records(track)
  r <- mean(records[1, ] / (2 * records[2, ])) / ci
  expect_named(ci, c("lower", "upper"))
  expect_equal(m * (r - 1 - log(r)), rep(qchisq(0.95, 1) / 2, 2), tolerance = 1e-8,
               ignore_attr = TRUE)
  expect_output(print(d), sprintf("95 %% confidence interval %s to %s", format(ci[1], digits = 4),
                                  format(ci[2], digits = 4)), fixed = TRUE)
})

test_that("the interval ends lie 1.92 below the profile's maximum, and narrow with more fixes", {
  records_of <- function(track) lormet:::leave_one_out_records(track, own_error = FALSE)
  widths <- vapply(c(60, 600), function(n) {
    track <- bb_simulate(n, diffusion = 4, error = 30, seed = 2)
    d <- bb_diffusion(track, estimator = "bridge")
    ci <- attr(d, "ci")
    top <- optimize(function(c) lormet:::bridge_loglik(records_of(track), c), c(1, 20),
                    maximum = TRUE, tol = 1e-10)$objective
    expect_equal(lormet:::bridge_loglik(records_of(track), ci) - top, rep(-qchisq(0.95, 1) / 2, 2),
                 tolerance = 1e-6, ignore_attr = TRUE)
    expect_true(ci[1] < d && d < ci[2])
    unname(diff(log(ci)))
  }, 0)
  expect_lt(widths[2], widths[1] / 2)
})

test_that("errors that explain the scatter put the lower end at 0", {
  still <- bb_track(data.frame(time = 0:40 * 60, x = c(0, 3, -2, 1, 0, -4, 2) [rep(1:7, 6)][1:41],
                               y = 0),
                    error = 20)
  d <- suppressWarnings(bb_diffusion(still))
  expect_identical(attr(d, "ci")[["lower"]], 0)
  expect_gt(attr(d, "ci")[["upper"]], 0)
})

test_that("a number derived from the estimate does not carry its interval", {
  track <- bb_simulate(60, diffusion = 4, error = 10, seed = 2)
  d <- bb_diffusion(track, candidates = c(2, 4, 8), estimator = "bridge")
  value <- as.vector(unclass(d))
  derived <- list(d * 2, 2 * d, d + 1, -d, d / d, sqrt(d), log(d))
  expected <- list(value * 2, 2 * value, value + 1, -value, 1, sqrt(value), log(value))
  for (i in seq_along(derived)) expect_identical(derived[[i]], expected[[i]])
  expect_identical(d > 3, value > 3)
  grid <- bb_grid(track, 50, buffer = 500)
  expect_error(ud_area(bb_ud(track, d * 2, grid), ci = TRUE), "is a number without one",
               class = "lormet_error_argument")
})

test_that(paste0("an estimate at the edge of its candidates lies inside its interval, which says ",
                 "it is bounded"), {
  track <- bb_simulate(200, diffusion = 5, seed = 1)
  records <- lormet:::leave_one_out_records(track, own_error = FALSE)
  loglik <- function(c) lormet:::bridge_loglik(records, c)
  # name, candidates, edge, the ends held at the candidates' range
  cases <- list(
    list("above the optimum", c(20, 30), "smallest", c(lower = TRUE, upper = FALSE)),
    list("below the optimum", c(0.5, 1), "largest", c(lower = FALSE, upper = TRUE)),
    list("inside a narrow range", c(5, 5.5, 6), NULL, c(lower = TRUE, upper = TRUE)),
    list("around the interval", c(1, 5.5, 50), NULL, c(lower = FALSE, upper = FALSE))
  )
  for (case in cases) {
    d <- suppressWarnings(bb_diffusion(track, case[[2]], estimator = "bridge"))
    ci <- attr(d, "ci")
    expect_true(ci[["lower"]] <= d && d <= ci[["upper"]], label = case[[1]])
    expect_identical(attr(d, "edge"), case[[3]], label = case[[1]])
    expect_identical(attr(d, "ci_bounded"), case[[4]], label = case[[1]])
    # Held ends are the candidates' range; free ends lie 1.92 below the
    # profile's maximum within that range.
    expect_identical(unname(ci[case[[4]]]), range(case[[2]])[case[[4]]], label = case[[1]])
    top <- max(optimize(loglik, range(case[[2]]), maximum = TRUE, tol = 1e-10)$objective,
               loglik(range(case[[2]])))
    expect_equal(loglik(unname(ci[!case[[4]]])) - top, rep(-qchisq(0.95, 1) / 2, sum(!case[[4]])),
                 tolerance = 1e-6,
                 label = case[[1]])
    noted <- any(grepl("note:", capture.output(print(d))))
    expect_identical(noted, !is.null(case[[3]]) || any(case[[4]]), label = case[[1]])
  }
  # Candidates too coarse for the profile's interval to reach the best: the
  # profile is that of the default search, widened to the estimate.
  coarse <- suppressWarnings(bb_diffusion(track, c(1, 50, 1000), estimator = "bridge"))
  expect_identical(as.vector(unclass(coarse)), 50)
  expect_equal(unname(attr(coarse, "ci_widened")),
               unname(attr(bb_diffusion(track, estimator = "bridge"), "ci")),
               tolerance = 1e-6)
  expect_identical(unname(attr(coarse, "ci")), c(attr(coarse, "ci_widened")[[1]], 50))
  expect_output(print(coarse), "coarse against the profile")
  d <- suppressWarnings(bb_diffusion(track, c(20, 30), estimator = "bridge"))
  expect_output(print(d),
                paste("note: the estimate is the smallest of its candidates:",
                      "the optimum may\\s+lie below them; the interval is one-sided,",
                      "bounded by the candidates:\\s+its lower end is the smallest candidate"))
  ud <- bb_ud(track, d, bb_grid(track, 100, buffer = 1000))
  expect_warning(areas <- ud_area(ud, ci = TRUE),
                 paste0("the diffusion, 20, is the smallest of its candidates .* `area_lower` is ",
                        "the area at the smallest"),
                 class = "lormet_warning_edge")
  expect_identical(areas$area_lower, areas$area)
  expect_true(all(areas$area < areas$area_upper))
})
