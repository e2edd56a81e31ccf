# The encounter raster: the native entry and encounter_ud().

# Components as a data frame: first distribution (mx, my, v, w), second (ox, oy, s).
native_raster <- function(comp, gx, gy, r, raster = double(length(gx) * length(gy)),
                             nx = length(gx), ny = length(gy)) {
  lormet:::native_encounter_ud(r, comp$mx, comp$my, comp$v, comp$w, comp$ox, comp$oy, comp$s,
                               gx, gy, raster = raster, n = nrow(comp), nx = nx, ny = ny)
}

# The same sum in R, with 1 - Q1(a, b) from the non-central chi-squared
# distribution function, in the raster layout i * ny + j.
reference_raster <- function(comp, gx, gy, r) {
  cells <- expand.grid(y = gy, x = gx)
  out <- numeric(nrow(cells))
  for (k in seq_len(nrow(comp))) {
    c <- comp[k, ]
    q <- (cells$x - c$mx)^2 + (cells$y - c$my)^2
    g <- exp(q / (c$v * -2)) / (c$v * 6.283185307179586)
    d <- sqrt((c$ox - cells$x)^2 + (c$oy - cells$y)^2)
    p <- stats::pchisq((r / c$s)^2, 2, ncp = (d / c$s)^2)
    out <- out + p * (c$w * g)
  }
  out
}

worked <- data.frame(mx = 0, my = 0, v = 1, w = 1, ox = 3, oy = 4, s = 2)

test_that("the raster is left alone without x centres and is 0 without components", {
  expect_identical(native_raster(worked, numeric(), 1:3, 2, raster = c(7, 7, 7), nx = 0),
                   c(7, 7, 7))
  expect_identical(native_raster(worked, numeric(), 1:3, 2, raster = c(7, 7, 7), nx = -1),
                   c(7, 7, 7))
  expect_identical(native_raster(worked[0, ], 1:2, 1:3, 2, raster = rep(7, 6)), rep(0, 6))
})

test_that("cells hold the weighted density times the probability within the distance", {
  expect_equal(native_raster(worked, 0, 0, 2), (1 - 0.96681712) / 6.283185307179586,
               tolerance = 1e-7)
  expect_identical(native_raster(worked, 1:2, 1:3, 0), rep(0, 6))

  # Layout: x centre i and y centre j at element i * ny + j.
  comp <- data.frame(mx = c(0, 40, 5), my = c(0, -10, 30), v = c(100, 400, 50),
                     w = c(0.5, 2, 1), ox = c(10, 30, -20), oy = c(5, 0, 10),
                     s = c(8, 15, 3))
  gx <- c(-20, 5, 30)
  gy <- c(-15, 0, 12, 40)
  got <- native_raster(comp, gx, gy, 12)
  expect_identical(got[2 * 4 + 0 + 1], native_raster(comp, gx[3], gy[1], 12))
  expect_equal(got, reference_raster(comp, gx, gy, 12), tolerance = 1e-10)
})

test_that("small probabilities keep their digits", {
  # The second animal is 10 to 25 standard deviations from the cells: 1 - Q1
  # is far below the rounding of 1, and still has its relative accuracy.
  comp <- data.frame(mx = 0, my = 0, v = 25, w = 1, ox = 100, oy = 0, s = c(4, 8))
  gx <- c(-5, 0, 5)
  got <- native_raster(comp, gx, 0, 3)
  ref <- reference_raster(comp, gx, 0, 3)
  expect_true(all(ref > 0 & ref < 1e-20))
  expect_equal(got, ref, tolerance = 1e-9)
})

test_that("cells keep the precision of high-precision probabilities within the distance", {
  skip_without_extended_precision()
  # One component centred on the cell with weight 2 pi v, so that the cell is
  # 1 - Q1(a, b) for a second animal a standard deviations away, r = b.
  ref <- utils::read.delim(shared_data("marcum_q_reference.tsv"))
  got <- mapply(function(a, b) {
    native_raster(data.frame(mx = 0, my = 0, v = 1, w = 6.283185307179586, ox = a, oy = 0, s = 1),
                  0, 0, b)
  }, ref$a, ref$b)
  expect_equal(got, ref$one_minus_Q1, tolerance = 2e-13)
  expect_lt(max(abs(got / ref$one_minus_Q1 - 1)), 2e-13)
})

# Every term computed, in order, with 1 - Q1 from the library's Rice
# distribution function (the same divisions d / s and r / s): the raster
# without any shortcut, to the last bit. The columns are read once: a
# data-frame row per cell and component made this loop the slowest test
# under valgrind.
straightforward_raster <- function(comp, gx, gy, r) {
  out <- numeric(length(gx) * length(gy))
  mx <- comp$mx
  my <- comp$my
  v <- comp$v
  w <- comp$w
  ox <- comp$ox
  oy <- comp$oy
  s <- comp$s
  for (i in seq_along(gx)) for (j in seq_along(gy)) {
    cell <- 0
    for (k in seq_along(mx)) {
      q <- (gx[i] - mx[k])^2 + (gy[j] - my[k])^2
      g <- exp(q / (v[k] * -2)) / (v[k] * 6.283185307179586)
      d <- sqrt((ox[k] - gx[i])^2 + (oy[k] - gy[j])^2)
      p <- .C("riceTest", out = 0, 1L, d, s[k], r, NAOK = TRUE, PACKAGE = "lormet")$out
      cell <- cell + p * (w[k] * g)
    }
    out[(i - 1) * length(gy) + j] <- cell
  }
  out
}

test_that("terms whose density or probability underflows are skipped without changing any double", {
  # The raster relies on exp() giving exactly 0 below -746, as C's and R's do,
  # and on the probability within b being exactly 0 when a - b > 40.
  expect_true(all(exp(seq(-900, -746, by = 0.01)) == 0))
  b <- c(0, 1e-3, 0.5, 1, 3, 10, 40, 100, 1e3, 1e5)
  for (gap in c(40.001, 41, 60, 1e3)) {
    expect_identical(vapply(b, function(x) {
      .C("riceTest", out = -1, 1L, x + gap, 1, x, PACKAGE = "lormet")$out
    }, numeric(1)), rep(0, length(b)))
  }
  # Densities that underflow at some cells and not at others, and one
  # component that underflows everywhere.
  # The last component's second animal is more than 40 standard deviations
  # beyond the distance from most cells: there the probability underflows.
  comp <- data.frame(mx = c(0, 150, 1e4, -60, 0), my = c(0, 20, 0, 5, 0),
                     v = c(50, 9, 50, 4, 900), w = c(1, 3, 1, 0.5, 2),
                     ox = c(5, 140, 0, -50, 120), oy = c(0, 10, 0, 0, 0),
                     s = c(4, 2, 4, 30, 1))
  gx <- seq(-80, 200, by = 10)
  gy <- c(-10, 0, 10, 25)
  expect_identical(native_raster(comp, gx, gy, 6), straightforward_raster(comp, gx, gy, 6))
  # Second animals more than 40 standard deviations beyond the distance from
  # most rows, or rows and columns, of a wide first density: those rows and
  # columns are passed over whole, the rest keep their terms.
  apart <- data.frame(mx = c(0, 40, -20), my = c(0, 30, 10), v = c(900, 400, 2500),
                      w = c(2, 1, 0.5), ox = c(0, 150, -60), oy = c(60, -40, 90),
                      s = c(1, 0.5, 2))
  ys <- seq(-60, 120, by = 5)
  got <- native_raster(apart, gx, ys, 6)
  expect_identical(got, straightforward_raster(apart, gx, ys, 6))
  expect_gt(mean(got == 0), 0.5)
  expect_gt(sum(got > 0), 20)
  with_nan <- native_raster(comp, c(gx, NaN), gy, 6)
  expect_identical(with_nan[seq_len(length(gx) * length(gy))], native_raster(comp, gx, gy, 6))
  expect_true(all(is.nan(with_nan[-seq_len(length(gx) * length(gy))])))
  # A term that is NaN is not a zero term: NaN in, NaN out.
  near <- comp[1, ]
  far <- comp[3, ]
  for (bad in list(transform(far, w = NaN), transform(far, s = NaN), transform(far, ox = NaN))) {
    expect_true(all(is.nan(native_raster(rbind(near, bad), gx, gy, 6))))
  }
})

test_that("terms too small to change their cell are left out without changing any double", {
  # Each case mixes terms that are far below the rounding of their cell with
  # terms that still change it, in an order that makes the cells' running
  # sums rise, fall and pass through 0.
  set.seed(14)
  k <- 14
  spread <- data.frame(mx = runif(k, -60, 60), my = runif(k, -40, 40),
                       v = 10^runif(k, -1, 4), w = 10^runif(k, -3, 3),
                       ox = runif(k, -80, 80), oy = runif(k, -50, 50), s = 10^runif(k, 0, 1.5))
  narrow_first <- spread[order(spread$v), ]
  cases <- list(
    "wide and narrow components" = spread,
    "narrow components before wide ones" = narrow_first,
    # Weights 1e-300 to 1e300: a tiny term on a cell that is still 0 must be
    # added, and a huge one after it swamps it.
    "weights over 600 decades" = transform(spread, w = 10^seq(-300, 300, length.out = k)),
    "weights falling over 600 decades" = transform(spread, w = 10^seq(300, -300, length.out = k)),
    # Subnormal cells: their spacing is fixed, so nothing may be left out
    # on a relative argument.
    "subnormal cells" = transform(spread, w = 1e-315),
    # A component and its negative return cells to exactly 0; what follows
    # must be added to 0 again.
    "sums that cancel to 0" = rbind(spread[1:4, ], transform(spread[1:4, ], w = -w), spread[5:k, ]),
    # The second animal far away: weighted densities that matter, probabilities
    # that do not.
    "second animal far from the cells" = transform(spread, ox = ox + c(0, 400), s = s / 2),
    "a distance of 0" = spread
  )
  r_of <- c("a distance of 0" = 0)
  gx <- seq(-100, 100, by = 9)
  gy <- seq(-70, 70, by = 11)
  for (name in names(cases)) {
    r <- if (name %in% names(r_of)) r_of[[name]] else 15
    comp <- cases[[name]]
    expect_identical(native_raster(comp, gx, gy, r), straightforward_raster(comp, gx, gy, r),
                     label = name)
  }
  # Centres out of order take the plain path through every cell; a centre
  # that is not finite makes every term a candidate for NaN.
  ys <- sample(gy)
  expect_identical(native_raster(spread, gx, ys, 15), straightforward_raster(spread, gx, ys, 15))
  odd <- c(gx[1:5], Inf, gx[6:10])
  expect_identical(native_raster(spread, odd, gy, 15), straightforward_raster(spread, odd, gy, 15))
  # Non-finite weights after finite terms: NaN or infinite cells as the plain
  # sum gives them, and the finite cells unchanged.
  for (bad in c(NaN, Inf, -Inf)) {
    comp <- rbind(spread[1:7, ], transform(spread[8, ], w = bad), spread[9:k, ])
    got <- native_raster(comp, gx, gy, 15)
    want <- straightforward_raster(comp, gx, gy, 15)
    expect_identical(is.nan(got), is.nan(want), label = paste("weight", bad))
    expect_identical(got[!is.nan(want)], want[!is.nan(want)], label = paste("weight", bad))
  }
})

test_that("tails evaluated together give the doubles of the plain loop", {
  # Down a column the second animal's tail goes from a = 0 (its own formula)
  # through the Neumann series at every depth (a b < 30, four lanes at a
  # time and a remainder) to the large-z expansion, for two components
  # whose cells must still add them in component order.
  comp <- data.frame(mx = c(0, 3), my = c(0, -4), v = c(400, 900), w = c(2, 0.7),
                     ox = c(0, 1), oy = c(0, 2), s = c(5, 3))
  gx <- c(-2.5, 0, 2.5)
  gy <- seq(-60, 60, by = 2.5)
  expect_identical(native_raster(comp, gx, gy, 20), straightforward_raster(comp, gx, gy, 20))
  expect_identical(native_raster(comp, gx, gy[1:6], 20),
                   straightforward_raster(comp, gx, gy[1:6], 20))
  # Many narrow components with a few tails each: with no weight negative
  # the column queues them across components (emptied at 64 tails and at
  # the column's end), so that later components meet rounding bounds of
  # cells not yet updated; one negative weight empties it after each.
  set.seed(8)
  k <- 90
  many <- data.frame(mx = runif(k, -6, 6), my = runif(k, -30, 30), v = 10^runif(k, -0.5, 1.5),
                     w = 10^runif(k, -4, 0), ox = runif(k, -40, 40), oy = runif(k, -60, 60),
                     s = 10^runif(k, -0.3, 1.2))
  gy <- seq(-40, 40, by = 4)
  expect_identical(native_raster(many, gx, gy, 6), straightforward_raster(many, gx, gy, 6))
  signed <- transform(many, w = ifelse(seq_len(k) == 45, -w, w))
  expect_identical(native_raster(signed, gx, gy, 6), straightforward_raster(signed, gx, gy, 6))
})

test_that("the baseline build of the vectorised loops gives the installed doubles", {
  # The installed library runs the AVX2 builds of the cheap bounds and of
  # the Neumann lanes where the processor has AVX2; the same sources built
  # without them must agree bit for bit, for the raster and for the
  # probabilities of bridge pairs.
  baseline <- source_build("baseline_encounter",
                           c("encounter/raster.cpp", "encounter/probability.cpp",
                             "special/marcum.cpp"),
                           "LORMET_BASELINE_LOOPS")
  set.seed(21)
  k <- 40
  comp <- data.frame(mx = runif(k, -30, 30), my = runif(k, -30, 30), v = 10^runif(k, -0.5, 2.5),
                     w = 10^runif(k, -3, 0) * sample(c(1, 1, -1), k, TRUE),
                     ox = runif(k, -40, 40), oy = runif(k, -40, 40), s = 10^runif(k, -0.3, 1.3))
  gx <- seq(-45, 45, by = 3.5)
  gy <- seq(-40, 40, by = 2.5)
  for (weights in list(abs(comp$w), comp$w)) {
    c2 <- transform(comp, w = weights)
    got <- .C("encounterUD", raster = double(length(gx) * length(gy)), 0, 6, nrow(c2),
              c2$mx, c2$my, c2$v, c2$w, c2$ox, c2$oy, c2$s, gx, gy, length(gy), length(gx),
              PACKAGE = baseline)$raster
    expect_identical(native_raster(c2, gx, gy, 6), got)
  }
  records <- rbind(runif(600, -50, 50), runif(600, -50, 50), 10^runif(600, -1, 3), runif(600))
  for (r in c(0.5, 8, 60)) {
    expect_identical(lormet:::native_encounter_bbmm(records, r),
                     .C("encounterBBMM", sum = 0, as.double(r), ncol(records), as.double(records),
                        PACKAGE = baseline)$sum)
  }
})

# Two resting animals 200 apart on a common clock, with location error.
resting_pair <- function(gap = 200, error = 40, span = 3600) {
  list(a = bb_track(data.frame(x = c(0, 0), y = c(0, 0), time = c(0, span)), error = error),
       b = bb_track(data.frame(x = c(gap, gap), y = c(0, 0), time = c(0, span)), error = error))
}

test_that("encounter_ud spreads the expected time over the grid, oriented like a UD", {
  p <- resting_pair()
  grid <- bb_grid(list(p$a, p$b), cell_size = 10, buffer = 250)
  eud <- encounter_ud(p$a, p$b, distance = 150, diffusion1 = 0.5, diffusion2 = 0.5, grid = grid,
                      time_step = 300)
  expect_s3_class(eud, c("bb_encounter_ud", "bb_ud"))
  expect_identical(dim(eud$z), c(length(grid$x), length(grid$y)))
  top <- which(eud$z == max(eud$z), arr.ind = TRUE)[1, ]
  expect_gt(grid$x[top[1]], 0)
  expect_lt(abs(grid$y[top[2]]), 10)
  prob <- encounter_probability(p$a, p$b, distance = 150, diffusion1 = 0.5, diffusion2 = 0.5,
                                time_step = 300)
  expect_identical(eud$expected_time, prob$expected_time)
  expect_equal(sum(eud$z) + eud$outside, 1)
  # The raster's own mass is the expected time: the density integrates the
  # probability that the second animal is within the distance of the first.
  states <- bridge_pair_states(p$a, p$b, as_diffusion_function(0.5), as_diffusion_function(0.5),
                               cbind(start = 0, end = 3600), 300, "smoothed")
  mass <- sum(encounter_raster(states, 150, grid)) * grid$cell_size^2
  expect_equal(mass, prob$expected_time, tolerance = 1e-6)
  expect_output(print(eud), "area of the 95 % isopleth.*expected time within it")

  # Without location error the bridges are points at the fixes; they are
  # spread over half a cell rather than lost or turned into NaN.
  exact <- resting_pair(error = 0)
  eud <- encounter_ud(exact$a, exact$b, distance = 150, diffusion1 = 0.5, diffusion2 = 0.5,
                      grid = grid, time_step = 300)
  expect_false(anyNA(eud$z))
  expect_equal(sum(eud$z), 1, tolerance = 1e-2)
})

test_that("encounter_ud refuses bad grids and disjoint tracks, and warns when nothing meets", {
  p <- resting_pair()
  grid <- bb_grid(list(p$a, p$b), cell_size = 50, buffer = 100)
  expect_error(encounter_ud(p$a, p$b, 100, 1), "`grid` is missing", class = "lormet_error_argument")
  expect_error(encounter_ud(p$a, p$b, 100, 1, grid = list(x = 1, y = 1)),
               "`grid` must be a grid made by bb_grid", class = "lormet_error_argument")
  huge <- new_bb_grid(seq_len(50000), seq_len(50000), 1)
  expect_error(encounter_ud(p$a, p$b, 100, 1, grid = huge), "more than the 2\\^31 - 1",
               class = "lormet_error_argument")
  late <- bb_track(data.frame(x = c(0, 1), y = 0, time = c(1e5, 2e5)))
  expect_error(encounter_ud(p$a, late, 100, 1, 1, grid = grid), "do not overlap in time",
               class = "lormet_error_disjoint")
  zero <- encounter_ud(p$a, late, 100, 1, 1, grid = grid, allow_disjoint = TRUE)
  expect_identical(range(zero$z), c(0, 0))
  expect_identical(zero$expected_time, 0)
  expect_no_warning(encounter_ud(p$a, late, 100, 1, 1, grid = grid, allow_disjoint = TRUE))
  expect_output(print(zero), "all 0: no encounter")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(zero))
  apart <- resting_pair(gap = 2000, error = 1)
  expect_warning(encounter_ud(apart$a, apart$b, 1, 1e-6, 1e-6,
                              grid = bb_grid(list(apart$a, apart$b), 50),
                              time_step = 600),
                 "never come within")
})

test_that("bridges widened to half a cell keep the expected time, however small the distance", {
  # Two animals without location error walking 3 apart: at the fixes they are
  # certainly within 5 of each other, which bridges half a cell (25) wide
  # would make nearly impossible; the raster must still hold that time, on
  # a grid that misses nothing.
  a <- bb_simulate(30, interval = 600, diffusion = 5, error = 0, seed = 1)
  b <- a
  b$x <- b$x + 3
  grid <- bb_grid(list(a, b), cell_size = 50, buffer = 500)
  for (distance in c(1, 5, 20)) {
    eud <- encounter_ud(a, b, distance, 5, 5, grid = grid, time_step = 60)
    expect_gt(sum(eud$z), 0.95)
    expect_lt(eud$outside, 0.05)
  }
  # the mass is where the animals are
  top <- which(eud$z == max(eud$z), arr.ind = TRUE)[1, ]
  expect_lt(min(sqrt((a$x - grid$x[top[1]])^2 + (a$y - grid$y[top[2]])^2)), 100)
})

test_that("only the mass beyond the grid is outside, however coarse the cells", {
  # Two animals without location error, 1 km inside the grid: nothing lies
  # outside, and the cells hold all of the expected time whatever their size,
  # though at the fixes the bridges are narrower than a cell.
  a <- bb_simulate(12, diffusion = 5, error = 0, seed = 1)
  b <- bb_simulate(12, diffusion = 5, error = 0, seed = 2)
  for (cell in c(35, 80, 200)) {
    grid <- bb_grid(list(a, b), cell_size = cell, buffer = 1000)
    eud <- encounter_ud(a, b, distance = 50, diffusion1 = 5, diffusion2 = 5, grid = grid,
                        time_step = 900)
    expect_lt(eud$outside, 1e-12)
    expect_equal(sum(eud$z) + eud$outside, 1, tolerance = 1e-12, info = cell)
  }
})

test_that("a component narrower than a cell keeps its own mass on the grid", {
  # One pair narrower than a cell (widened to half a cell) on a cell centre,
  # where sampling at centres misses its mass most, and one pair far wider,
  # 3 km away: each side of the grid holds its pair's share of the expected
  # time.
  states <- list(first = cbind(c(-1500, 0, 1, 1), c(1500, 0, 200^2, 1)),
                 second = cbind(c(-1500, 5, 1, 1), c(1500, 0, 200^2, 1)), weight = c(1, 1))
  grid <- new_bb_grid(seq(-2500, 2500, by = 50), seq(-1500, 1500, by = 50), 50)
  records <- separation_records(states)
  expected <- expected_encounter_time(records, 100)
  share <- within_probabilities(records, records[3, ], 100)[1] / expected
  drawn <- encounter_probabilities(states, 100, grid, expected)
  expect_equal(sum(drawn$z[grid$x < 0, ]), share, tolerance = 1e-10)
  expect_equal(sum(drawn$z) + drawn$outside, 1, tolerance = 1e-12)
  # an instant known exactly that stands for no time adds nothing, NaN
  # included
  states$first <- cbind(c(0, 0, 0, 1), states$first)
  states$second <- cbind(c(1, 0, 0, 1), states$second)
  states$weight <- c(0, states$weight)
  drawn <- encounter_probabilities(states, 100, grid, expected)
  expect_lt(drawn$outside, 1e-12)
  expect_equal(sum(drawn$z), 1, tolerance = 1e-12)
})

# The mass of T(x, y) = f1(x, y) P(|X2 - (x, y)| <= r) beyond x = edge, for
# normals N(m1, v1) and N(m2, s2^2) per coordinate, by numerical integration
# in x and y (the other edges far away).
beyond_edge <- function(m1, v1, m2, s2, r, edge) {
  s1 <- sqrt(v1)
  within <- function(x, y) {
    d <- sqrt((m2[1] - x)^2 + (m2[2] - y)^2)
    vapply(d, function(di) native_rice(r, di, s2), 0)
  }
  inner <- function(x) {
    stats::integrate(function(y) {
      stats::dnorm(x, m1[1], s1) * stats::dnorm(y, m1[2], s1) * within(x, y)
    }, m1[2] - 12 * s1, m1[2] + 12 * s1, rel.tol = 1e-11)$value
  }
  stats::integrate(function(x) vapply(x, inner, 0), edge, m1[1] + 12 * s1, rel.tol = 1e-10)$value
}

test_that("near an edge, outside is the components' mass beyond it", {
  # A resting pair 40 m from the grid's right edge, with location error;
  # three bridge states.
  p <- resting_pair(gap = 60, error = 30)
  grid <- new_bb_grid(seq(-300, 35, by = 10), seq(-300, 300, by = 10), 10)
  eud <- encounter_ud(p$a, p$b, distance = 50, diffusion1 = 0.5, diffusion2 = 0.5, grid = grid,
                      time_step = 1800)
  states <- bridge_pair_states(p$a, p$b, as_diffusion_function(0.5), as_diffusion_function(0.5),
                               cbind(start = 0, end = 3600), 1800, "smoothed")
  tails <- vapply(seq_along(states$weight), function(k) {
    beyond_edge(states$first[1:2, k], states$first[3, k], states$second[1:2, k],
                sqrt(states$second[3, k]),
                50, max(grid$x) + 5)
  }, 0)
  expect_gt(eud$outside, 0.05)
  expect_equal(eud$outside, sum(states$weight * tails) / eud$expected_time, tolerance = 1e-8)
  expect_equal(sum(eud$z) + eud$outside, 1, tolerance = 1e-12)
})

# The mass of one component beyond the rectangle `edges`, by the outer
# integral over the separation along the axis whose edges it reaches and,
# where it reaches both axes' edges, the inner one along each chord: the
# plain loop over components and chords that encounter_tails() takes all
# at once.
tail_one_at_a_time <- function(comp, distance, edges) {
  rule <- gauss_legendre(12L)
  panels <- function(breaks) {
    breaks <- sort(unique(breaks))
    lo <- breaks[-length(breaks)]
    w <- diff(breaks)
    list(nodes = rep(lo, each = 12) + rep(w, each = 12) * rule$nodes,
         weights = rep(w, each = 12) * rule$weights)
  }
  breaks_of <- function(lo, hi, scale, sharp, width) {
    b <- seq(lo, hi, length.out = max(2L, ceiling((hi - lo) / (2.5 * scale)) + 1L))
    for (s in sharp) {
      if (s + 8 * width > lo && s - 8 * width < hi) {
        b <- c(b, pmin(hi, pmax(lo, s + width * seq(-8, 8, by = 2))))
      }
    }
    b
  }
  out_of <- function(m, sd, low, high) {
    stats::pnorm(low, m, sd) + stats::pnorm(high, m, sd, lower.tail = FALSE)
  }
  reach <- encounter_reach(comp, distance)
  r <- distance
  vapply(seq_along(comp$mean_x), function(k) {
    ax <- reach$x[k, 1] < edges[1] || reach$x[k, 2] > edges[2]
    ay <- reach$y[k, 1] < edges[3] || reach$y[k, 2] > edges[4]
    if (!ax && !ay) return(0)
    first <- if (ax) c(1, 2) else c(2, 1)
    m1 <- c(comp$mean_x[k], comp$mean_y[k])[first]
    mu <- c(reach$mux[k], reach$muy[k])[first]
    ur <- rbind(reach$ux[k, ], reach$uy[k, ])[first, ]
    e <- if (ax) edges else edges[c(3, 4, 1, 2)]
    sd_d <- sqrt(reach$vd[k])
    kappa <- reach$kappa[k]
    sc <- reach$sc[k]
    crossing <- function(axis, edge) mu[axis] + (m1[axis] - edge) / kappa
    outer <- panels(asin(pmin(1, pmax(-1, breaks_of(ur[1, 1], ur[1, 2], reach$scale[k],
                                                    crossing(1, e[1:2]),
                                                     sc / kappa) / r))))
    u <- r * sin(outer$nodes)
    chord <- r * cos(outer$nodes)
    weight <- outer$weights * chord * stats::dnorm(u, mu[1], sd_d)
    out1 <- out_of(m1[1] + kappa * (mu[1] - u), sc, e[1], e[2])
    tail <- out1 * (stats::pnorm(chord, mu[2], sd_d) - stats::pnorm(-chord, mu[2], sd_d))
    if (ax && ay) {
      for (i in which(out1 < 1 & weight > 0)) {
        lo <- max(-chord[i], mu[2] - reach$radius[k])
        hi <- min(chord[i], mu[2] + reach$radius[k])
        if (!(hi > lo)) next
        along <- panels(breaks_of(lo, hi, reach$scale[k], crossing(2, e[3:4]), sc / kappa))
        v <- along$nodes
        tail[i] <- tail[i] + (1 - out1[i]) *
          sum(along$weights * stats::dnorm(v, mu[2], sd_d) *
                out_of(m1[2] + kappa * (mu[2] - v), sc, e[3], e[4]))
      }
    }
    sum(weight * tail)
  }, 0)
}

test_that("tails taken all at once give those of one component and one chord at a time", {
  # Components on the rectangle [0, 1000] x [0, 600] that reach no edge, the
  # x edges, only the y edges, both (narrow, so that the edges cut the
  # chords, and wider than the grid), lie beyond it, or are separated by
  # more than the distance.
  comp <- list(mean_x = c(500, 30, 500, 980, 20, 1500, 300, 900),
               mean_y = c(300, 300, 590, 10, 580, 300, 300, 560),
               var = c(20, 400, 900, 150, 4000, 100, 2500, 300)^2,
               other_x = c(510, 60, 480, 1000, -100, 1520, 500, 990),
               other_y = c(310, 280, 620, -20, 700, 300, 300, 620),
               other_sd = c(25, 300, 50, 40, 3000, 100, 30, 90))
  edges <- c(0, 1000, 0, 600)
  for (distance in c(40, 150)) {
    got <- encounter_tails(comp, distance, edges)
    want <- tail_one_at_a_time(comp, distance, edges)
    expect_identical(got[1], 0)
    expect_gt(min(got[-1]), 0)
    expect_equal(got[-1] / want[-1], rep(1, length(got) - 1), tolerance = 1e-13, info = distance)
  }
})
