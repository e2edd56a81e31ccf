# The main road: track -> best diffusion -> bridge states -> utilisation
# distribution -> areas and isopleths, through the public functions.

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
  ud <- bb_ud(still, diffusion = 0, grid = bb_grid(still, cell_size = 10, buffer = 100), time_step = 1000)
  tail <- 2 * pnorm(-10)
  expect_equal(ud$outside, 2 * tail - tail^2, tolerance = 1e-12)
})

test_that("a constant diffusion given as a function gives the same distribution", {
  track <- bb_simulate(20)
  grid <- bb_grid(track, cell_size = 100, buffer = 800)
  by_number <- bb_ud(track, diffusion = 10, grid = grid, time_step = 600)
  by_function <- bb_ud(track, diffusion = function(t) rep(10, length(t)), grid = grid, time_step = 600)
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
  expect_equal(bb_ud(inside, 0, grid, 3600, time_rule = "uniform")$z[cbind(i, j)], weights, tolerance = 1e-12)
  # fixes on the grid's outer edges are half outside it
  n <- length(grid$x)
  edges <- bb_track(data.frame(x = c(grid$x[1] - h, h + grid$x[n]), y = grid$y[c(5, 9)] + 0.2,
                               time = c(0, 3600)))
  ud <- suppressWarnings(bb_ud(edges, 0, grid, 3600, time_rule = "uniform"))
  expect_equal(ud$outside, 0.5, tolerance = 1e-12)
  expect_equal(ud$z[c(1, n), c(5, 9)], diag(c(0.25, 0.25)), tolerance = 1e-12)
})

test_that("home-range areas grow with the level and their isopleths enclose them", {
  track <- bb_simulate(150)
  ud <- bb_ud(track, diffusion = 10, grid = bb_grid(track, cell_size = 50, buffer = 1500))
  levels <- c(0.25, 0.5, 0.75, 0.95, 0.99)
  areas <- ud_area(ud, levels)
  expect_identical(areas$level, levels)
  expect_true(all(diff(areas$area) > 0))
  # the cells of the most probable half hold at least half the probability
  top <- sort(ud$z, decreasing = TRUE)[seq_len(areas$area[2] / 50^2 + 1)]
  expect_gte(sum(top), 0.5)
  expect_lt(sum(top[-length(top)]), 0.5 + 1e-12)
  lines <- ud_contour(ud, c(0.5, 0.95))
  expect_setequal(unique(lines$level), c(0.5, 0.95))
  expect_named(lines, c("level", "piece", "x", "y"))
  # shoelace area of the 95 % isopleth pieces is close to the cell count
  shoelace <- sum(vapply(split(lines[lines$level == 0.95, ], lines$piece[lines$level == 0.95]),
                         function(p) abs(sum(p$x * c(p$y[-1], p$y[1]) - c(p$x[-1], p$x[1]) * p$y)) / 2,
                         numeric(1)))
  expect_equal(shoelace, areas$area[4], tolerance = 0.1)
})

test_that("an isopleth that needs more than the grid holds has no area", {
  track <- bb_simulate(80)
  ud <- suppressWarnings(bb_ud(track, diffusion = 10, grid = bb_grid(track, cell_size = 100)))
  on_grid <- sum(ud$z)
  expect_warning(areas <- ud_area(ud, c(0.5, on_grid + 0.005)), "isopleth")
  expect_false(is.na(areas$area[1]))
  expect_true(is.na(areas$area[2]))
  expect_warning(lines <- ud_contour(ud, on_grid + 0.005), "isopleth")
  expect_identical(nrow(lines), 0L)
})

test_that("new_bb_ud builds subclassed distributions that share the methods", {
  grid <- new_bb_grid(c(0, 10, 20), c(0, 10), 10)
  z <- matrix(c(0.1, 0.2, 0.3, 0.1, 0.05, 0.05), 3, 2)
  ud <- new_bb_ud(grid, z, outside = 0.2, subclass = "bb_encounter_ud", note = "pair")
  expect_s3_class(ud, c("bb_encounter_ud", "bb_ud"), exact = TRUE)
  expect_identical(ud$note, "pair")
  # the crossing cell counts by the share the level needs: 0.25 of the top
  # 0.3, then 0.05 of the next 0.2; 0.5 falls on a cell boundary
  expect_equal(ud_area(ud, c(0.25, 0.35, 0.5, 0.55))$area, c(250 / 3, 125, 200, 250))
  expect_output(print(ud), "bb_encounter_ud")
  expect_error(new_bb_ud(grid, t(z), 0), "`z` must be a numeric matrix of 3 rows and 2 columns")
})

test_that("an empty distribution has no isopleths rather than failing", {
  empty <- new_bb_ud(new_bb_grid(c(0, 10, 20), c(0, 10), 10), matrix(0, 3, 2), outside = 0)
  expect_warning(areas <- ud_area(empty), "holds no probability")
  expect_identical(areas$area, c(NA_real_, NA_real_))
  expect_warning(lines <- ud_contour(empty, 0.5), "holds no probability")
  expect_identical(nrow(lines), 0L)
})

test_that("plot draws a distribution with its isopleths and track", {
  track <- bb_simulate(40)
  ud <- bb_ud(track, diffusion = 10, grid = bb_grid(track, cell_size = 100, buffer = 1000))
  file <- withr::local_tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(ud, main = "test"), ud)
  expect_identical(plot(ud, levels = NULL, track = FALSE), ud)
})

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
  expect_identical(bb_diffusion(bb_track(fixes), estimator = "records"), `attr<-`(no_error, "estimator", "records"))
  with_error <- bb_diffusion(bb_track(cbind(fixes, e = c(2, 1, 4)), error = "e"), estimator = "bridge")
  expect_equal(as.numeric(with_error), (4.5 - 3.25) / 7.5, tolerance = 1e-3)
  corrected <- bb_diffusion(bb_track(cbind(fixes, e = c(2, 1, 4)), error = "e"), estimator = "records")
  expect_equal(as.numeric(corrected), (4.5 - 3.25 - 1) / 7.5, tolerance = 1e-3)
  # the 2nd and 4th of six fixes are left out; the 6th ends no bridge
  six <- data.frame(x = c(0, 10, 40, 50, 60, 70), y = c(0, 3, 0, 5, 0, 0), time = c(0, 10, 40, 50, 60, 70))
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
  expect_warning(d <- bb_diffusion(track, c(1, 2, 3), estimator = "records"), "largest of `candidates`")
  expect_identical(as.numeric(d), 3)
  expect_warning(bb_diffusion(track, c(100, 200), estimator = "records"), "smallest of `candidates`")
  still <- bb_track(data.frame(x = rep(0, 5), y = rep(0, 5), time = 1:5))
  expect_warning(bb_diffusion(still, estimator = "records"), "smallest of the default candidates")
  exact <- bb_track(data.frame(x = c(0, 5, 0), y = 0, time = 0:2))
  expect_error(bb_diffusion(exact, 0, estimator = "records"), "`candidates` give no finite log-likelihood")
  # 0 is impossible for a fix exactly on its bridge: the best of the rest is
  # then at their lower end, and the optimum may lie below it
  expect_warning(d <- bb_diffusion(still, c(0, 1, 2), estimator = "records"),
                 "the best diffusion, 1, is the smallest of the `candidates` with a finite log-likelihood")
  expect_identical(as.numeric(d), 1)
})

test_that("bb_states follows the bridges of an unevenly spaced track in track time", {
  t0 <- as.POSIXct("2024-05-01", tz = "UTC")
  fixes <- data.frame(x = c(0, 100, 400), y = c(0, 0, 300), time = t0 + c(0, 100, 400), e = c(1, 2, 3))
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
  expect_equal(got$var, w^2 * v[seg_start + 1] + (1 - w)^2 * v[seg_start] + w * (1 - w) * 2 * seg_len,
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

test_that("bad arguments stop with a message naming the argument", {
  track <- bb_simulate(10)
  grid <- bb_grid(track, cell_size = 100, buffer = 500)
  posix <- bb_track(data.frame(x = 1:3, y = 1:3, time = as.POSIXct("2024-01-01", tz = "UTC") + 0:2))
  base <- data.frame(x = c(0, 1, 2), y = c(0, 1, 0), time = c(0, 10, 20))
  with_col <- function(col, value) { d <- base; d[[col]] <- value; d }
  cases <- list(
    list(quote(bb_track(with_col("x", c(0, NA, 2)))), "`x` must be finite; row 2 is missing"),
    list(quote(bb_track(with_col("y", c(0, Inf, 2)))), "`y` must be finite; row 2 is Inf"),
    list(quote(bb_track(with_col("time", c(0, 10, 10)))), "`time` has two different fixes at one time (10): rows 2 and 3 of `data`"),
    list(quote(bb_track(base[1, ])), "`data` must have at least two fixes"),
    list(quote(bb_track(base, error = -1)), "`error` must be non-negative"),
    list(quote(bb_track(cbind(base, e = c(1, -2, 1)), error = "e")), "`error` must be non-negative; row 2"),
    list(quote(bb_diffusion(base)), "`track` must be a track made by bb_track()"),
    list(quote(bb_diffusion(bb_track(base[1:2, ]))), "`track` must have at least three fixes"),
    list(quote(bb_diffusion(track, "10", estimator = "records")), "`candidates` must be a numeric vector"),
    list(quote(bb_diffusion(track, numeric(), estimator = "records")), "`candidates` must have at least 1 element"),
    list(quote(bb_diffusion(track, c(1, NA), estimator = "bridge")), "`candidates` must be finite; element 2 is NA"),
    list(quote(bb_diffusion(track, c(1, -1), estimator = "bridge")), "`candidates` must be non-negative; element 2 is -1"),
    list(quote(bb_states(track, c(0, 20, 10), 10)), "`times` must be strictly increasing; row 3"),
    list(quote(bb_states(track, c(0, NaN), 10)), "`times` must be finite; element 2"),
    list(quote(bb_states(track, "noon", 10)), "`times` must be a numeric vector"),
    list(quote(bb_states(track, Sys.time(), 10)), "`times` must be numeric seconds"),
    list(quote(bb_states(posix, "2024-01-01", 10)), "`times` must be a numeric vector"),
    list(quote(bb_states(track, 0, -1)), "`diffusion` must be non-negative"),
    list(quote(bb_states(track, 0, c(1, 2))), "`diffusion` must be a single number"),
    list(quote(bb_states(track, 0, "fast")), "`diffusion` must be a non-negative number or a function"),
    list(quote(bb_states(track, 0, list(1))), "`diffusion` must be a non-negative number or a function"),
    list(quote(bb_states(track, 100, function(t) -t)), "`diffusion` must return finite non-negative values"),
    list(quote(bb_states(track, 100, function(t) 1)), "`diffusion` must return one number per time"),
    list(quote(bb_ud(track, 10, grid = list(x = 1:3, y = 1:3))), "`grid` must be a grid made by bb_grid()"),
    list(quote(bb_ud(track, 10, grid, time_step = 0)), "`time_step` must be positive"),
    list(quote(bb_ud(track, 10, grid, time_step = NA_real_)), "`time_step` must be a number"),
    list(quote(bb_ud(track, 10, grid, time_step = c(60, 120))), "`time_step` must be a single number"),
    list(quote(bb_ud(track, 10, grid, time_step = 1e-6)), "`time_step` is too small"),
    list(quote(bb_ud(track, 10, new_bb_grid(seq_len(50000), seq_len(50000), 1))), "`grid` has 50000 x 50000 cells"),
    list(quote(bb_grid(track, cell_size = 0)), "`cell_size` must be positive"),
    list(quote(bb_grid(track, cell_size = -5)), "`cell_size` must be positive"),
    list(quote(bb_grid(track, cell_size = 1e-6)), "`cell_size` is too small"),
    list(quote(bb_grid(track, cell_size = 100, buffer = -1)), "`buffer` must be non-negative"),
    list(quote(bb_grid(track, cell_size = 100, buffer = Inf)), "`buffer` must be finite"),
    list(quote(ud_area(grid)), "`ud` must be a utilisation distribution"),
    list(quote(ud_area(ud, c(0.5, 1))), "`levels` must lie strictly between 0 and 1; element 2 is 1"),
    list(quote(ud_area(ud, 0)), "`levels` must lie strictly between 0 and 1; element 1 is 0"),
    list(quote(ud_area(ud, "95%")), "`levels` must be a numeric vector"),
    list(quote(ud_contour(ud, NA_real_)), "`levels` must be finite"),
    list(quote(plot(ud, track = "yes")), "`track` must be TRUE or FALSE")
  )
  ud <- bb_ud(track, 10, grid)
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

test_that("every verb refuses a diffusion that is wrong at the fixes or between them", {
  track <- bb_simulate(10, interval = 600)
  other <- bb_simulate(10, interval = 600, seed = 2)
  grid <- bb_grid(list(track, other), cell_size = 100, buffer = 500)
  diffusions <- list(
    at_fixes = list(function(t) ifelse(t %% 600 == 0, -5, 10), "at time 0 \\(fix 1\\) it returned -5"),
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
      expect_match(conditionMessage(err), paste0("^`diffusion1?` must return finite non-negative values; ", case[[2]]),
                   info = deparse(call))
    }
  }
})

test_that("the Gauss time rule weights the bridge states at the Gauss-Legendre nodes of each interval", {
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
