# A piecewise-constant diffusion, marked with the attribute "lormet_path",
# is integrated natively in closed form; anything not shaped like a path
# goes to R's integrate() like any other function.

# The step function of `values` between `breaks`, its ends extended, and a
# counter of its calls.
step_function <- function(breaks, values) {
  calls <- 0
  f <- function(t) {
    calls <<- calls + 1
    values[pmin(pmax(findInterval(t, breaks), 1L), length(values))]
  }
  list(plain = f, marked = structure(f, lormet_path = list(breaks = breaks, values = values)),
       calls = function() calls)
}

# R's integrate() of the step function over [lower, upper], split at its
# steps, summed from left to right.
integrate_split <- function(f, breaks, lower, upper) {
  ends <- c(lower, breaks[breaks > lower & breaks < upper], upper)
  sum(vapply(seq_len(length(ends) - 1), function(i) {
    stats::integrate(f, ends[i], ends[i + 1], rel.tol = 1e-13)$value
  }, 0))
}

relative_gap <- function(got, want) {
  scale <- pmax(abs(got), abs(want))
  max(ifelse(scale == 0, 0, abs(got - want) / scale))
}

test_that("a path's integral is the sum of value times overlap, ends extended, without calling R", {
  path <- step_function(c(0, 10, 20), c(1, 3))
  cases <- data.frame(
    lower = c(2, 5, -5, 0, 10, 25, -30, 12, 7, 7, 3),
    upper = c(8, 15, 25, 20, 20, 40, -10, 12, 7 - 1e-3, 7 + 1e-12, 10),
    value = c(6, 20, 60, 40, 30, 45, 20, 0, 0, 0, 7)
  )
  got <- kernel("shim_integrate", path$marked, cases$lower, cases$upper)
  expect_identical(got, cases$value)
  expect_identical(path$calls(), 0)
})

test_that(paste0("a path's closed form agrees with R's integrate() of the same step function ",
                 "split at its steps"), {
  set.seed(12)
  worst <- 0
  for (trial in 1:200) {
    p <- sample(c(1:4, 10, 60), 1)
    origin <- if (trial %% 2) 0 else 1.6e9
    breaks <- origin + cumsum(c(runif(1, -5000, 5000), 10^runif(p, 0, 4)))
    values <- ifelse(runif(p) < 0.1, 0, 10^runif(p, -3, 3))
    path <- step_function(breaks, values)
    span <- range(breaks) + c(-1, 1) * 2000
    lower <- runif(3, span[1], span[2])
    upper <- lower + 10^runif(3, 0, 4.5)
    got <- kernel("shim_integrate", path$marked, lower, upper)
    want <- vapply(1:3, function(i) integrate_split(path$plain, breaks, lower[i], upper[i]), 0)
    worst <- max(worst, relative_gap(got, want))
  }
  expect_lt(worst, 1e-12)
})

test_that("a path with one value gives the constant's bridge states and speeds", {
  track <- rbind(c(100, 400, 250, 700), c(300, 200, 600, 650), c(25, 100, 16, 49),
                 c(0, 3600, 5400, 9000))
  times <- seq(-600, 9600, by = 150)
  grid <- list(seq(0, 800, by = 40), seq(100, 800, by = 40))
  constant <- function(value) structure(function(t) rep(value, length(t)), lormet_constant = value)
  one_piece <- function(value, breaks) {
    structure(function(t) stop("not to be called"),
              lormet_path = list(breaks = breaks, values = value))
  }
  states <- function(f) .Call("UDTimesteps", track, list(f), times, PACKAGE = "lormet")
  speeds <- function(f) {
    speed_track <- list(as.vector(track[1:2, ]), track[4, ], track[3, ], list(f))
    .Call("speedDistribution", speed_track, grid, 300, c(-900, 900), PACKAGE = "lormet")
  }
  # A piece within, around or before the track: its ends extend over all of it.
  for (breaks in list(c(0, 9000), c(-1e6, 1e6), c(-50, -40), c(4000, 4001))) {
    for (value in c(0.5, 37)) {
      info <- paste("value", value, "breaks", toString(breaks))
      expect_lt(relative_gap(states(one_piece(value, breaks)), states(constant(value))), 1e-14,
                label = info)
      expect_lt(relative_gap(unlist(speeds(one_piece(value, breaks))),
                             unlist(speeds(constant(value)))),
                1e-14, label = info)
    }
  }
})

test_that("an attribute that is not shaped like a path leaves the function to R", {
  bad <- list(
    numbers = c(0, 10, 20),
    unnamed = list(c(0, 10, 20), c(1, 3)),
    misnamed = list(break_times = c(0, 10, 20), values = c(1, 3)),
    integer_breaks = list(breaks = c(0L, 10L, 20L), values = c(1, 3)),
    character_values = list(breaks = c(0, 10, 20), values = c("1", "3")),
    values_too_long = list(breaks = c(0, 10, 20), values = c(1, 3, 5)),
    breaks_too_long = list(breaks = c(0, 10, 20, 30), values = c(1, 3)),
    no_piece = list(breaks = 0, values = numeric()),
    values_missing = list(breaks = c(0, 10, 20))
  )
  for (name in names(bad)) {
    calls <- 0
    f <- structure(function(t) {
      calls <<- calls + 1
      rep(2, length(t))
    },
                   lormet_path = bad[[name]])
    expect_identical(kernel("shim_integrate", f, 1, 16), stats::integrate(f, 1, 16)$value,
                     info = name)
    expect_gt(calls, 0)
  }
  # A NaN bound is refused by R, as for any function.
  path <- step_function(c(0, 10, 20), c(1, 3))
  expect_error(kernel("shim_integrate", path$marked, NaN, 5), "NA or NaN")
})

test_that(paste0("marks the package did not make are dropped: a function carrying one is ",
                 "integrated as itself"), {
  track <- bb_simulate(10)
  times <- c(100, 2500, 5000)
  grid <- bb_grid(track, 100, buffer = 2000)
  five <- function(t) rep(5, length(t))
  # the constant's closure, but not the package's, holding another value
  lookalike <- local({
    value <- 5
    function(t) rep(value, length(t))
  })
  spoofs <- list(
    constant = structure(five, lormet_constant = 50),
    lookalike = structure(lookalike, lormet_constant = 50),
    path = structure(five, lormet_path = list(breaks = c(-1e9, 1e9), values = 50))
  )
  want_states <- bb_states(track, times, five)
  want_speed <- speed_distribution(track, five, grid, 3600, c(-3600, 3600))
  for (name in names(spoofs)) {
    expect_identical(bb_states(track, times, spoofs[[name]]), want_states, info = name)
    expect_identical(speed_distribution(track, spoofs[[name]], grid, 3600, c(-3600, 3600))$z,
                     want_speed$z, info = name)
  }
  # a path carrying a constant's mark is integrated as its pieces
  path <- bb_diffusion_path(c(5, 20), c(0, 4000, 9 * 3600))
  marked <- structure(path, lormet_constant = 500)
  expect_identical(bb_states(track, times, marked), bb_states(track, times, path))
  expect_null(attr(lormet:::checked_diffusion(marked), "lormet_constant"))
  # The package's own constant, handed over as a function, keeps its closed
  # form: a masked integrate() that fails is never called.
  assign("integrate", function(...) stop("not to be called"), envir = globalenv())
  withr::defer(rm("integrate", envir = globalenv()))
  expect_identical(bb_states(track, times, lormet:::as_diffusion_function(5)),
                   bb_states(track, times, 5))
})
