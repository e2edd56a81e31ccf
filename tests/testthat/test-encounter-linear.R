# Encounter time of straight-line tracks: the native sweep and encounter_time().

# Fix records (x, y, unused, unused, time) from coordinate vectors.
fix_records <- function(x, y, time, unused = 0) {
  as.double(rbind(x, y, unused, unused, time))
}

sweep <- function(a, b, r) {
  lormet:::native_encounter_linear_intervals(r, a, b, start = -1,
                                             slots = rep(-1, 2 * (length(a) + length(b)) / 5))
}

nan_slots <- function(n) matrix(NaN, 2, n)

test_that("the sweep finds the worked encounters and leaves other slots NaN", {
  still <- fix_records(c(0, 0), c(0, 0), c(0, 20))
  passing <- fix_records(c(-10, 10), c(0, 0), c(0, 20))
  one <- sweep(still, passing, 5)
  expect_identical(one$total, 10)
  expect_identical(one$slots, cbind(c(5, 15), nan_slots(3)))

  # The same movement with both tracks also fixed at time 10: a length-0 step
  # at the shared fix time keeps a NaN slot between the two halves.
  two <- sweep(fix_records(c(0, 0, 0), c(0, 0, 0), c(0, 10, 20)),
               fix_records(c(-10, 0, 10), c(0, 0, 0), c(0, 10, 20)), 5)
  expect_identical(two$total, 10)
  expect_identical(two$slots, cbind(c(5, 10), c(NaN, NaN), c(10, 15), nan_slots(3)))

  three <- sweep(fix_records(c(0, 3, 6, 9), rep(0, 4), c(0, 10, 20, 30)),
                 fix_records(c(10, 8, 6, 4, 2), rep(0, 5), c(5, 10, 15, 20, 25)), 3)
  expect_equal(three$total, 60 / 7, tolerance = 1e-14)
  expect_equal(three$slots,
               cbind(c(NaN, NaN), c(NaN, NaN), c(12.857142857142858, 15), c(15, 20),
                     c(NaN, NaN), c(20, 21.428571428571427), nan_slots(3)),
               tolerance = 1e-14)
})

test_that("passing at exactly the distance touches without meeting", {
  res <- sweep(fix_records(c(0, 0), c(0, 0), c(0, 20)),
               fix_records(c(-10, 10), c(5, 5), c(0, 20)), 5)
  expect_identical(res$total, 0)
  expect_identical(res$slots, nan_slots(4))
})

test_that("within the distance means at most it, in encounter_time as in encounter_probability", {
  # Two animals walking side by side exactly 1 apart for 10 s.
  a <- bb_track(data.frame(x = c(0, 10), y = 0, time = c(0, 10)))
  b <- bb_track(data.frame(x = c(0, 10), y = 1, time = c(0, 10)))
  for (case in list(c(1, 10), c(1 + 1e-12, 10), c(1 - 1e-12, 0))) {
    res <- encounter_time(a, b, case[1])
    expect_identical(res$total, case[2], info = case[1])
    expect_identical(nrow(res$intervals), as.integer(case[2] > 0), info = case[1])
    # without location error or diffusion the bridges are these lines
    p <- encounter_probability(a, b, case[1], diffusion1 = 0, diffusion2 = 0, time_step = 1)
    expect_identical(p$expected_time, case[2], info = case[1])
  }
  # One passing the other at exactly 1 touches it for an instant: no time.
  still <- bb_track(data.frame(x = c(0, 0), y = 0, time = c(0, 10)))
  tangent <- bb_track(data.frame(x = c(-5, 5), y = 1, time = c(0, 10)))
  res <- encounter_time(still, tangent, 1)
  expect_identical(res$total, 0)
  expect_identical(nrow(res$intervals), 0L)
  expect_identical(encounter_time(still, tangent, 1 + 1e-6)$intervals$duration > 0, TRUE)
})

test_that("a pair without relative movement counts in full when at most the distance apart", {
  # Resting side by side, walking together, and moving apart by far less than
  # the degenerate threshold all count the whole step, and so does resting
  # at exactly the distance ("within" means at most); beyond it nothing
  # counts.
  cases <- list(
    list(a = list(c(0, 0), c(0, 0)), b = list(c(1, 1), c(1, 1)), r = 5, total = 20),
    list(a = list(c(0, 300), c(0, 400)), b = list(c(3, 303), c(0, 400)), r = 5, total = 20),
    list(a = list(c(0, 0), c(0, 0)), b = list(c(1, 1 + 1e-9), c(1, 1)), r = 5, total = 20),
    list(a = list(c(0, 0), c(0, 0)), b = list(c(3, 3), c(4, 4)), r = 5, total = 20),
    list(a = list(c(0, 0), c(0, 0)), b = list(c(3, 3), c(4, 4)), r = 5 - 1e-12, total = 0),
    list(a = list(c(0, 0), c(0, 0)), b = list(c(6, 6), c(0, 0)), r = 5, total = 0)
  )
  for (case in cases) {
    res <- sweep(fix_records(case$a[[1]], case$a[[2]], c(0, 20)),
                 fix_records(case$b[[1]], case$b[[2]], c(0, 20)), case$r)
    expect_identical(res$total, case$total)
    slot0 <- if (case$total > 0) c(0, 20) else c(NaN, NaN)
    expect_identical(res$slots, cbind(slot0, nan_slots(3)), ignore_attr = TRUE)
  }

  # Shared fix times: the length-0 step between two resting steps adds nothing.
  res <- sweep(fix_records(c(0, 0, 0), c(0, 0, 0), c(0, 10, 20)),
               fix_records(c(1, 1, 1), c(1, 1, 1), c(0, 10, 20)), 5)
  expect_identical(res$total, 20)
  expect_identical(res$slots, cbind(c(0, 10), c(NaN, NaN), c(10, 20), nan_slots(3)))
})

test_that("tracks without a common span of time give 0 and all slots NaN", {
  a <- fix_records(c(0, 1), c(0, 0), c(0, 5))
  b <- fix_records(c(0, 1), c(0, 0), c(10, 20))
  starts_at_end <- fix_records(c(0, 1), c(0, 0), c(5, 9))
  for (pair in list(list(a, b), list(b, a), list(a, starts_at_end), list(starts_at_end, a))) {
    res <- sweep(pair[[1]], pair[[2]], 100)
    expect_identical(res$total, 0)
    expect_identical(res$slots, nan_slots(4))
  }
  for (short in list(fix_records(0, 0, 3), numeric())) {
    for (res in list(sweep(short, b, 100), sweep(b, short, 100))) {
      expect_identical(res$total, 0)
      expect_identical(res$slots, nan_slots(2 + length(short) / 5))
    }
  }
})

test_that("encounterLinear gives the same total and the unused fix elements are ignored", {
  still <- fix_records(c(0, 0), c(0, 0), c(0, 20), unused = NaN)
  passing <- fix_records(c(-10, 10), c(0, 0), c(0, 20), unused = NA)
  res <- .C("encounterLinear", total = -1, 5, 2L, still, 2L, passing, NAOK = TRUE,
            PACKAGE = "lormet")
  expect_identical(res$total, 10)
  expect_identical(unname(res[2:6]), list(5, 2L, still, 2L, passing))
  expect_identical(sweep(still, passing, 5)$total, 10)
})

# Random tracks on a common clock with shared fix times and resting periods.
random_walk <- function(n, seed, shared) {
  withr::with_seed(seed, {
    time <- sort(unique(c(shared, round(runif(n, 0, 1000), 1))))
    steps <- matrix(rnorm(2 * length(time), sd = 15), ncol = 2)
    steps[runif(length(time)) < 0.3, ] <- 0
    pos <- apply(steps, 2, cumsum)
    data.frame(x = pos[, 1], y = pos[, 2], time = time)
  })
}

# Second animal: its own walk, except that from 250 to 500 it walks beside
# the first at a fixed offset, at the first's fix times.
companion <- function(first, n, seed, shared) {
  own <- random_walk(n, seed, shared)
  own <- own[own$time < 250 | own$time > 500, ]
  beside <- first[first$time >= 250 & first$time <= 500, ]
  beside$x <- beside$x + 6
  beside$y <- beside$y + 8
  out <- rbind(own, beside)
  out[order(out$time), ]
}

test_that("encounter_time matches a fine time sampling of the interpolated tracks", {
  shared <- c(0, 100, 250, 500, 750, 1000)
  h <- 0.01
  t <- seq(0, 1000, by = h)
  r <- 25
  for (seed in 1:4) {
    fa <- random_walk(40, seed, shared)
    fb <- companion(fa, 30, seed + 100, shared)
    a <- bb_track(fa)
    b <- bb_track(fb)
    # (straight lines across every interval, as the sampling interpolates)
    res <- encounter_time(a, b, r, max_gap = Inf)
    dx <- approx(b$time, b$x, t)$y - approx(a$time, a$x, t)$y
    dy <- approx(b$time, b$y, t)$y - approx(a$time, a$y, t)$y
    inside <- sqrt(dx^2 + dy^2) < r
    iv <- res$intervals
    expect_equal(res$total, sum(iv$duration))
    expect_lt(abs(res$total - h * sum(inside[-1])), (2 * nrow(iv) + 1) * h)
    expect_true(all(iv$start[-1] > iv$end[-nrow(iv)]))
    expect_true(any(iv$start <= 250 & iv$end >= 500))
    # Away from the interval ends, sampled membership agrees with the intervals.
    ends <- sort(c(iv$start, iv$end))
    k <- findInterval(t, ends)
    gap <- pmin(abs(t - ends[pmax(k, 1)]), abs(ends[pmin(k + 1, length(ends))] - t))
    j <- findInterval(t, iv$start)
    in_interval <- j > 0 & t <= iv$end[pmax(j, 1)]
    clear <- gap > 2 * h
    expect_identical(in_interval[clear], inside[clear])
  }
})

test_that("encounter_time merges encounters across fix times and keeps the time class", {
  origin <- as.POSIXct("2024-05-01", tz = "UTC")
  a <- bb_track(data.frame(x = c(0, 0, 0), y = 0, time = origin + c(0, 10, 20)))
  b <- bb_track(data.frame(x = c(-10, 0, 10), y = 0, time = origin + c(0, 10, 20)))
  res <- encounter_time(a, b, 5)
  expect_s3_class(res, "bb_encounter_time")
  expect_identical(res$total, 10)
  expect_identical(res$intervals$start, origin + 5)
  expect_identical(res$intervals$end, origin + 15)
  expect_identical(res$intervals$duration, 10)
  expect_output(print(res), "Total 10 secs in 1 encounter.*duration\\n.* 10 secs")
  # the distance in the tracks' units, as encounter_probability() prints it
  expect_output(print(res), "within 5 map units,", fixed = TRUE)
  in_metres <- lapply(list(a, b), function(t) bb_track(as.data.frame(t), units = "m"))
  expect_output(print(encounter_time(in_metres[[1]], in_metres[[2]], 5)), "within 5 m,",
                fixed = TRUE)
})

test_that("encounter_time validates its arguments and refuses disjoint tracks unless asked", {
  a <- bb_track(data.frame(x = c(0, 1), y = 0, time = c(0, 5)))
  b <- bb_track(data.frame(x = c(0, 1), y = 0, time = c(10, 20)))
  expect_error(encounter_time(a, b, 5), "`track1` and `track2` do not overlap in time",
               class = "lormet_error_disjoint")
  res <- encounter_time(a, b, 5, allow_disjoint = TRUE)
  expect_identical(res$total, 0)
  expect_identical(nrow(res$intervals), 0L)
  expect_output(print(res), "do not overlap")
  expect_error(encounter_time(a, data.frame(x = 1), 5), "`track2` must be a track made by bb_track",
               class = "lormet_error_argument")
  expect_error(encounter_time(a, b, -1), "`distance` must be non-negative",
               class = "lormet_error_argument")
  expect_error(encounter_time(a, b, Inf), "`distance` must be finite",
               class = "lormet_error_argument")
  expect_error(encounter_time(a, b, 5, allow_disjoint = NA),
               "`allow_disjoint` must be TRUE or FALSE", class = "lormet_error_argument")
})
