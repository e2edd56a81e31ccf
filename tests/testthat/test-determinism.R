# The same inputs give bit-identical outputs: within a session (also after
# the heap has been churned, so that working storage lands elsewhere) and in
# a fresh R process. Nothing in the library may depend on uninitialised
# memory, addresses, or state left by an earlier call.

# Every exported R function that computes, plus the native entries directly
# on inputs with NaN, infinities and zero variances, which take the paths
# that normal data do not.
determinism_workload <- function() {
  a <- bb_simulate(40, interval = 1800, diffusion = 8, error = 15, seed = 11)
  b <- bb_simulate(40, interval = 1800, diffusion = 12, error = 10, seed = 12)
  b$x <- b$x + 40
  grid <- bb_grid(list(a, b), cell_size = 40, buffer = 150)
  ud <- bb_ud(a, diffusion = 8, grid = grid, time_step = 600)
  wobble <- function(t) 8 + 4 * sin(t / 7200)
  gx <- c(-2, -1, 0, 1, 2)
  gy <- c(-1, 0, 1)
  odd_var <- c(0, 0.5, NaN, 1e-300, Inf, 2)
  list(
    diffusion = bb_diffusion(a),
    states = bb_states(a, seq(0, 39 * 1800, by = 450), diffusion = wobble),
    ud = ud$z,
    area = ud_area(ud),
    contour = ud_contour(ud, 0.5),
    price = price(c(0, 0.5, 1, 2, 10, NA), nu = 1, sigma = 1.5),
    encounter_probability = encounter_probability(a, b, 60, 8, 12, time_step = 900)$expected_time,
    encounter_ud = encounter_ud(a, b, 60, 8, 12, grid, time_step = 900)$z,
    encounter_time = encounter_time(a, b, 60),
    speed = speed_distribution(a, wobble, grid, time_step = 900,
                               window = c(-1800, 1800))[c("speed_sum", "density_sum")],
    native_ud = .C("utilizationDistribution", double(15), 0, 6L, c(0, 0.5, 0, 1, NaN, 0),
                   c(0, 0, 1, -1, 0, 0.5),
                   odd_var, c(1, 2, 1, Inf, 1, 0), gx, gy, 3L, 5L, NAOK = TRUE,
                   PACKAGE = "lormet")[[1]],
    native_encounter_ud = .C("encounterUD", double(15), 0, 1.5, 6L, c(0, 0.5, 0, 1, NaN, 0),
                             c(0, 0, 1, -1, 0, 0.5),
                             odd_var, rep(1, 6), c(0, 1, 0, 2, 0, 0), rep(0, 6),
                             c(1, 0, 2, 1, 1, Inf),
                             gx, gy, 3L, 5L, NAOK = TRUE, PACKAGE = "lormet")[[1]],
    native_rice = .C("riceTest", double(6), 6L, 0, 1, c(0, 1e-300, 1, 40, Inf, NaN), NAOK = TRUE,
                     PACKAGE = "lormet")[[1]],
    native_diffusion = .C("diffusion_static", 0, c(1e4, 1, 0, 2, 1, 0, NaN, 1, 1), 3L,
                          c(0, 0.5, 1, Inf), 4L,
                          NAOK = TRUE, PACKAGE = "lormet")[[1]]
  )
}

test_that("results are bit-identical across repeated runs and a fresh process", {
  first <- determinism_workload()
  churn <- lapply(1:2000, function(i) runif(sample(1:500, 1)))
  second <- determinism_workload()
  rm(churn)
  expect_identical(second, first)

  skip_if_not_installed("callr")
  skip_without_extended_precision()
  lib <- dirname(find.package("lormet"))
  fresh <- callr::r(function(workload) {
    suppressPackageStartupMessages(library(lormet))
    environment(workload) <- asNamespace("lormet")
    workload()
  }, list(workload = determinism_workload), libpath = c(lib, .libPaths()))
  expect_identical(fresh, first)
})

test_that("bb_simulate() draws the walk of the plain fix-by-fix loop", {
  walk_loop <- function(n, interval, diffusion, error, seed) {
    withr::with_seed(seed, {
      keep <- 1 - 1 / (50 * interval) * interval
      pos <- matrix(0, n, 2)
      for (i in seq_len(n)[-1]) {
        pos[i, ] <- pos[i - 1, ] * keep + rnorm(2, sd = sqrt(diffusion * interval))
      }
      noise <- matrix(rnorm(2 * n, sd = error), n, 2)
      list(x = pos[, 1] + noise[, 1], y = pos[, 2] + noise[, 2])
    })
  }
  for (case in list(c(2, 3600, 10, 20, 1), c(500, 600, 3, 5, 7), c(50, 60, 0, 1, 2))) {
    track <- do.call(bb_simulate,
                     as.list(setNames(case, c("n", "interval", "diffusion", "error", "seed"))))
    expect_identical(list(x = track$x, y = track$y), do.call(walk_loop, as.list(case)))
  }
})
