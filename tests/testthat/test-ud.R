# bb_ud: the time-weighted sum of the bridge states over the grid's cells,
# the probability beyond the grid, point masses and the time rules.

erf <- function(x) 2 * pnorm(x * sqrt(2)) - 1

# Probability per cell of a weighted sum of isotropic normals, cell by cell.
reference_ud <- function(states, x, y) {
  h <- (x[2] - x[1]) / 2
  s <- sqrt(2 * states$var)
  z <- outer(seq_along(x), seq_along(y), Vectorize(function(i, j) {
    sum(states$weight * (erf((x[i] + h - states$x) / s) - erf((x[i] - h - states$x) / s)) *
          (erf((y[j] + h - states$y) / s) - erf((y[j] - h - states$y) / s)))
  }))
  z / (4 * sum(states$weight))
}

test_that("bb_ud is the time-weighted sum of the bridge states over the cells", {
  track <- bb_simulate(6, interval = 600, diffusion = 5, error = 10)
  grid <- bb_grid(track, cell_size = 60, buffer = 150)
  ud <- bb_ud(track, diffusion = 5, grid = grid, time_step = 150, time_rule = "uniform")
  states <- bb_states(track, seq(0, 3000, by = 150), diffusion = 5)
  expect_s3_class(ud, "bb_ud")
  expect_identical(dim(ud$z), c(length(grid$x), length(grid$y)))
  expect_equal(ud$z, reference_ud(states, grid$x, grid$y), tolerance = 1e-10)
  expect_equal(sum(ud$z), 1 - ud$outside, tolerance = 1e-12)
  df <- as.data.frame(ud)
  expect_identical(nrow(df), length(ud$z))
  k <- which.max(df$probability)
  expect_identical(df$probability[k], ud$z[ud$x == df$x[k], ud$y == df$y[k]])
})

test_that("probability beyond the grid is reported, with a warning above 1 %", {
  track <- bb_simulate(80)
  wide <- bb_ud(track, diffusion = 10, grid = bb_grid(track, cell_size = 100, buffer = 1500))
  expect_lt(wide$outside, 1e-6)
  expect_equal(sum(wide$z) + wide$outside, 1, tolerance = 1e-12)
  expect_warning(tight <- bb_ud(track, diffusion = 10, grid = bb_grid(track, cell_size = 100)),
                 "outside the grid")
  expect_gt(tight$outside, 0.01)
  expect_equal(sum(tight$z) + tight$outside, 1, tolerance = 1e-12)
})

test_that("a tiny probability outside the grid keeps its relative accuracy", {
  # both states are N(0, 10^2) per coordinate, the grid spans -100 to 100
  still <- bb_track(data.frame(x = c(0, 0), y = c(0, 0), time = c(0, 100)), error = 10)
  ud <- bb_ud(still, diffusion = 0, grid = bb_grid(still, cell_size = 10, buffer = 100),
              time_step = 1000)
  tail <- 2 * pnorm(-10)
  expect_equal(ud$outside, 2 * tail - tail^2, tolerance = 1e-12)
})

test_that("a constant diffusion given as a function gives the same distribution", {
  track <- bb_simulate(20)
  grid <- bb_grid(track, cell_size = 100, buffer = 800)
  by_number <- bb_ud(track, diffusion = 10, grid = grid, time_step = 600)
  by_function <- bb_ud(track, diffusion = function(t) rep(10, length(t)), grid = grid,
                       time_step = 600)
  expect_equal(by_function$z, by_number$z, tolerance = 1e-8)
  expect_output(print(by_function), "a function of time")
})

test_that("a point mass on a cell edge is split between the cells, not NaN", {
  track <- bb_track(data.frame(x = c(0, 100), y = c(0, 0), time = c(0, 100)))
  grid <- new_bb_grid(seq(-45, 145, by = 10), seq(-45, 45, by = 10), 10)
  ud <- bb_ud(track, diffusion = 0, grid = grid, time_step = 10, time_rule = "uniform")
  expect_false(anyNA(ud$z))
  expect_equal(sum(ud$z), 1, tolerance = 1e-12)
  expect_equal(ud$z[ud$x == -5, ud$y == 5], 1 / 80)
})

test_that("point masses keep their probability on grids whose edges are rounded", {
  # Cells of 1.1 at UTM coordinates: neighbouring cells' edges differ by a
  # few ulps, gaps and overlaps far wider than a point mass made a normal
  # of tiny width, which lost a quarter of the probability here.
  corner <- bb_track(data.frame(x = 1e7 + c(0, 40), y = 7e6 + c(0, 30), time = c(0, 1)))
  grid <- bb_grid(corner, 1.1, buffer = 5)
  h <- (grid$x[2] - grid$x[1]) / 2
  i <- c(5, 12, 20, 28, 33)
  j <- c(4, 10, 17, 25, 30)
  times <- seq(0, by = 3600, length.out = 5)
  on_edges <- bb_track(data.frame(x = grid$x[i] + h, y = grid$y[j] + h, time = times))
  ud <- bb_ud(on_edges, 0, grid, 3600, time_rule = "uniform")
  expect_equal(sum(ud$z), 1, tolerance = 1e-12)
  expect_identical(ud$outside, 0)
  # each fix keeps its own weight in the cells around it
  weights <- c(1, 2, 2, 2, 1) / 8
  around <- vapply(seq_along(i), function(k) sum(ud$z[i[k] + 0:1, j[k] + 0:1]), numeric(1))
  expect_equal(around, weights, tolerance = 1e-12)
  inside <- bb_track(data.frame(x = grid$x[i] + 0.3, y = grid$y[j] - 0.2, time = times))
  expect_equal(bb_ud(inside, 0, grid, 3600, time_rule = "uniform")$z[cbind(i, j)], weights,
               tolerance = 1e-12)
  # fixes on the grid's outer edges are half outside it
  n <- length(grid$x)
  edges <- bb_track(data.frame(x = c(grid$x[1] - h, h + grid$x[n]), y = grid$y[c(5, 9)] + 0.2,
                               time = c(0, 3600)))
  ud <- suppressWarnings(bb_ud(edges, 0, grid, 3600, time_rule = "uniform"))
  expect_equal(ud$outside, 0.5, tolerance = 1e-12)
  expect_equal(ud$z[c(1, n), c(5, 9)], diag(c(0.25, 0.25)), tolerance = 1e-12)
})

test_that(paste0("the Gauss time rule weights the bridge states at the Gauss-Legendre nodes of ",
                 "each interval"), {
  # nodes and weights on (0, 1) against the closed forms for 2 and 3 points,
  # and the exactness of 10 points on a polynomial of degree 19
  two <- lormet:::gauss_legendre(2L)
  expect_equal(two$nodes, (1 + c(-1, 1) / sqrt(3)) / 2, tolerance = 1e-15)
  three <- lormet:::gauss_legendre(3L)
  expect_equal(three$nodes, (1 + c(-1, 0, 1) * sqrt(3 / 5)) / 2, tolerance = 1e-15)
  expect_equal(three$weights, c(5, 8, 5) / 18, tolerance = 1e-15)
  ten <- lormet:::gauss_legendre(10L)
  expect_equal(sum(ten$weights * ten$nodes^19), 1 / 20, tolerance = 1e-14)

  # intervals of 600, 1800 and 12000 s at a step of 600 s: 1, 3 and 20 nodes,
  # the last in panels of at most 32 when the step is 300 s (40 nodes)
  fix_times <- c(0, 600, 2400, 14400)
  rule <- lormet:::gauss_times(fix_times, 600)
  expect_length(rule$times, 24)
  expect_equal(rule$times[1:4], c(300, 600 + 1800 * three$nodes))
  expect_equal(sum(rule$weights), 14400, tolerance = 1e-14)
  panels <- lormet:::gauss_times(fix_times, 300)
  expect_length(panels$times, 2 + 6 + 40)
  expect_true(all(diff(panels$times) > 0))

  track <- bb_simulate(8, interval = 1800, diffusion = 5, error = 10, seed = 3)
  grid <- bb_grid(track, cell_size = 50, buffer = 400)
  ud <- bb_ud(track, diffusion = 5, grid = grid, time_step = 600, time_rule = "gauss")
  rule <- lormet:::gauss_times(track$time, 600)
  states <- bb_states(track, rule$times, diffusion = 5)
  states$weight <- rule$weights
  expect_equal(ud$z, reference_ud(states, grid$x, grid$y), tolerance = 1e-10)
  expect_identical(ud$time_rule, "gauss")
  # far closer than the uniform rule at the same step to the uniform rule at
  # a fine one
  fine <- bb_ud(track, diffusion = 5, grid = grid, time_step = 5, time_rule = "uniform")$z
  uniform <- bb_ud(track, diffusion = 5, grid = grid, time_step = 600, time_rule = "uniform")$z
  expect_lt(sum(abs(ud$z - fine)) / 2, sum(abs(uniform - fine)) / 2 / 4)
  expect_error(bb_ud(track, 5, grid, 600, time_rule = "simpson"), "should be one of")
})
