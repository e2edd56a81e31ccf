# Every native entry under gctorture(): R collects garbage at every
# allocation, so an object that an entry forgot to protect is reclaimed and
# overwritten at once, and the result differs from a normal run (or R
# crashes). Inputs are tiny: each R allocation costs a full collection.

tortured <- function(expr) {
  gctorture(TRUE)
  on.exit(gctorture(FALSE))
  expr
}

# The result of run() in a normal run and under gctorture. The normal runs
# come first, three of them, so that R's byte-code compiler has done its
# work on the R code involved (integrate()) before collection gets slow.
normal_and_tortured <- function(run) {
  for (i in 1:2) run()
  list(normal = run(), tortured = tortured(run()))
}

test_that("the .Call entries and the integral bridge give the same results under gctorture", {
  f <- function(t) 1 + 0.5 * sin(t / 3000)
  track <- rbind(c(0, 40, 70), c(0, 30, -20), c(25, 100, 400), c(0, 3600, 7200))
  speed_track <- list(as.vector(track[1:2, ]), track[4, ], track[3, ], list(f))
  speed_grid <- list(c(0, 30, 60), c(-10, 20))
  runs <- list(
    UDTimesteps = function() {
      .Call("UDTimesteps", track, list(f), c(-100, 1800, 7300), PACKAGE = "lormet")
    },
    # One step, at the middle fix, with a window over both segments.
    speedDistribution = function() {
      .Call("speedDistribution", speed_track, speed_grid, 1800, c(-2000, 2000), PACKAGE = "lormet")
    },
    integrate = function() kernel("shim_integrate", f, c(0, 100), c(3600, 100)),
    # A constant marked for the native integral, and one so small that it
    # goes through R after all.
    constant = function() {
      .Call("UDTimesteps", track,
            list(structure(function(t) rep(2, length(t)), lormet_constant = 2)),
            c(-100, 1800, 7300), PACKAGE = "lormet")
    },
    tiny_constant = function() {
      kernel("shim_integrate",
             structure(function(t) rep(1e-300, length(t)), lormet_constant = 1e-300),
             0, 3600)
    },
    # A step function integrated natively, and an attribute that is not a
    # path, which leaves the function to R.
    path = function() {
      .Call("UDTimesteps", track,
            list(structure(f, lormet_path = list(breaks = c(0, 1000, 5000, 7200),
                                                                        values = c(1, 3, 0.5)))),
            c(-100, 1800, 7300), PACKAGE = "lormet")
    },
    not_a_path = function() {
      kernel("shim_integrate",
             structure(f, lormet_path = list(breaks = c(0, 1000), values = c(1, 3))),
             0, 3600)
    }
  )
  for (entry in names(runs)) {
    got <- normal_and_tortured(runs[[entry]])
    expect_identical(got$tortured, got$normal, info = entry)
  }
})

test_that("the .C entries give the same results under gctorture", {
  gx <- c(-1, 0, 1)
  gy <- c(-1, 0.5)
  lin_a <- c(0, 0, 0, 0, 0, 10, 0, 0, 0, 10)
  lin_b <- c(5, 3, 0, 0, 2, 5, -3, 0, 0, 9)
  runs <- list(
    utilizationDistribution = function() {
      .C("utilizationDistribution", double(6), 0, 2L, c(0, 0.3), c(0, -0.2), c(0.5, 2), c(1, 0.5),
         gx, gy, 2L, 3L, PACKAGE = "lormet")
    },
    diffusion_static = function() {
      .C("diffusion_static", 0, c(2, 1, 0, 3, 2, 0.5), 2L, c(0.5, 1, 2), 3L, PACKAGE = "lormet")
    },
    encounterBBMM = function() {
      .C("encounterBBMM", 0.25, 2, 2L, c(3, 4, 4, 0.5, 0, 1, 1, 1), PACKAGE = "lormet")
    },
    riceTest = function() .C("riceTest", double(4), 4L, 1, 1, c(0, 1, 2, 3), PACKAGE = "lormet"),
    encounterUD = function() {
      .C("encounterUD", double(6), 0, 2, 2L, c(0, 0.5), c(0, 0), c(1, 2), c(1, 1), c(3, 0), c(4, 1),
         c(2, 1), gx, gy, 2L, 3L, PACKAGE = "lormet")
    },
    encounterLinear = function() {
      .C("encounterLinear", 0, 4, 2L, lin_a, 2L, lin_b, PACKAGE = "lormet")
    },
    encounterLinearIntervals = function() {
      .C("encounterLinearIntervals", 0, 4, 2L, lin_a, 2L, lin_b, double(8), PACKAGE = "lormet")
    }
  )
  for (entry in names(runs)) {
    got <- normal_and_tortured(runs[[entry]])
    expect_identical(got$tortured, got$normal, info = entry)
  }
})

test_that("an error raised in the diffusion function under gctorture leaves R sound", {
  track <- rbind(c(0, 40, 70), c(0, 30, -20), c(25, 100, 400), c(0, 3600, 7200))
  failing_second <- function() {
    calls <- 0
    function(t) {
      calls <<- calls + 1
      if (calls == 2) stop("second call fails")
      rep(1, length(t))
    }
  }
  # The error is caught inside the tortured region by a plain handler: the
  # test framework's own handling would take minutes under gctorture.
  run <- function() {
    tryCatch(.Call("UDTimesteps", track, list(failing_second()), c(1800, 5400), PACKAGE = "lormet"),
             error = conditionMessage)
  }
  got <- normal_and_tortured(run)
  expect_identical(got$tortured, "second call fails")
  expect_identical(got$normal, "second call fails")
  ok <- .Call("UDTimesteps", track, list(function(t) rep(1, length(t))), c(1800, 5400),
              PACKAGE = "lormet")
  expect_true(all(is.finite(ok)))
})
