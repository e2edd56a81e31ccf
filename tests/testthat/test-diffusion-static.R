# The best constant diffusion (.C entry diffusion_static).

# records: one row per record, columns squared distance, diffusion factor,
# fixed variance.
best_diffusion <- function(records, candidates, start = -1,
                           N = nrow(records), M = length(candidates)) {
  lormet:::native_diffusion_static(t(records), candidates, start = start, n = N, m = M)
}

# Summed log-densities in log space, records in order, plain double additions.
reference_sums <- function(records, candidates) {
  vapply(candidates, function(cand) {
    sum <- 0
    for (r in seq_len(nrow(records))) {
      v <- records[r, 2] * cand + records[r, 3]
      sum <- sum + (records[r, 1] / (-2 * v) - log(6.283185307179586 * v))
    }
    sum
  }, 0)
}

reference_best <- function(records, candidates, start = -1) {
  sums <- reference_sums(records, candidates)
  best <- start
  running <- -Inf
  for (i in seq_along(sums)) {
    if (!is.nan(sums[i]) && sums[i] > running) {
      best <- candidates[i]
      running <- sums[i]
    }
  }
  best
}

test_that("the worked example: one record, three candidates", {
  rec <- rbind(c(2, 1, 0))
  expect_equal(reference_sums(rec, c(0.5, 1, 2)),
               c(-3.1447298858494, -2.8378770664093453, -3.0310242469692907), tolerance = 1e-15)
  expect_identical(best_diffusion(rec, c(0.5, 1, 2)), 1)
})

test_that("selection: first of equal sums, NaN never wins, nothing written without a finite sum", {
  one <- rbind(c(2, 1, 0))
  symmetric <- rbind(c(4, 1, 0), c(4, -1, 3))
  cases <- list(
    list("no candidates", one, numeric(), -1),
    list("negative candidate count", one, c(1, 2), -1, M = -1),
    list("no records: the first candidate", one[0, , drop = FALSE], c(3, 1, 2), 3),
    list("negative record count: the first candidate", one, c(3, 1, 2), 3, N = -2),
    list("a candidate-free variance ties every sum", rbind(c(1, 0, 2)), c(5, 7), 5),
    list("mirrored variances tie", symmetric, c(1, 2), 1),
    list("a NaN sum before the best", one, c(-1, 1), 1),
    list("a NaN sum after the best", one, c(1, -1, 0), 1),
    list("every sum -Inf or NaN", one, c(Inf, -1, 0), -1)
  )
  for (case in cases) {
    args <- c(list(case[[2]], case[[3]]), case[-(1:4)])
    expect_identical(do.call(best_diffusion, args), case[[4]], label = case[[1]])
  }
})

test_that("records far from their prediction add finite log-likelihoods", {
  # d / (2 v) = 5000: exp() of the exponent would underflow to 0.
  far <- rbind(c(1e4, 0, 1))
  expect_identical(reference_sums(far, 1), -5000 - log(2 * pi))
  expect_identical(best_diffusion(rbind(c(2, 1, 0), far), c(0.5, 1, 2)), 1)
  expect_identical(best_diffusion(rbind(c(1e4, 1, 0)), c(0.5, 1, 2)), 2)
  # Every record far at every candidate; the optimum lies in the middle.
  both <- rbind(c(1e4, 1, 0), c(1e4, -1, 3))
  cand <- seq(1.4, 1.6, by = 0.01)
  got <- best_diffusion(both, cand)
  expect_identical(got, reference_best(both, cand))
  expect_equal(got, 1.5, tolerance = 1e-12)
})

test_that("the choice matches the log-space reference on random workloads", {
  set.seed(7)
  for (trial in 1:5) {
    n <- 40
    rec <- cbind(rexp(n, 1 / 10^runif(1, 0, 5)), runif(n, 0.1, 10), runif(n, 0, 3))
    cand <- sort(runif(30, 0.01, 50))
    expect_identical(best_diffusion(rec, cand), reference_best(rec, cand),
                     label = paste("trial", trial))
  }
})
