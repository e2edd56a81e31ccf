# Gaps (intervals longer than `max_gap` carry no bridge) and the clock
# (results that do not depend on the epoch of the times or on the origin of
# the coordinates).

# Two camps a year apart: 100 hourly fixes near the origin, then, after a
# year without fixes, 50 near (5000, 0).
two_camps <- function(max_gap = NULL, seed = 1, gap = 365 * 86400, shift = 5000) {
  a <- as.data.frame(bb_simulate(100, interval = 3600, diffusion = 1, error = 5, seed = seed))
  b <- as.data.frame(bb_simulate(50, interval = 3600, diffusion = 1, error = 5, seed = seed + 10))
  b$x <- b$x + shift
  b$time <- b$time + 99 * 3600 + gap
  bb_track(rbind(a, b), error = "error", max_gap = max_gap)
}

# The same track with another track's `max_gap`.
with_gap_of <- function(track, like) {
  attr(track, "max_gap") <- attr(like, "max_gap")
  track
}

# The value of `code` and the number of long-gap warnings it gave, other
# warnings (probability beyond the grid, cells no step reaches) muffled.
gap_warnings <- function(code) {
  count <- 0
  value <- withCallingHandlers(code, lormet_warning = function(w) {
    if (inherits(w, "lormet_warning_long_gaps")) count <<- count + 1
    invokeRestart("muffleWarning")
  })
  list(value = value, count = count)
}

test_that(paste0("two camps a year apart: each holds its share of the tracked time, nothing lies ",
                 "between"), {
  camps <- two_camps(max_gap = 86400)
  grid <- bb_grid(camps, 50, buffer = 2000)
  ud <- bb_ud(camps, diffusion = 1, grid = grid, time_step = 600)
  between <- grid$x > 1500 & grid$x < 3500
  expect_lt(sum(ud$z[between, ]), 1e-12)
  spans <- c(99, 49) * 3600
  expect_equal(c(sum(ud$z[grid$x < 2500, ]), sum(ud$z[grid$x > 2500, ])), spans / sum(spans),
               tolerance = 1e-9)
  expect_equal(sum(ud$z) + ud$outside, 1, tolerance = 1e-12)
  # each camp is the distribution of its own run of fixes, weighted by its time
  parts <- lapply(list(camps[1:100, ], camps[101:150, ]), function(run) bb_ud(run, 1, grid, 600)$z)
  expect_equal(ud$z, (spans[1] * parts[[1]] + spans[2] * parts[[2]]) / sum(spans),
               tolerance = 1e-12)
  # and, as a period of time, holds its share and its own distribution
  by_camp <- bb_ud(camps, 1, grid, 600, periods = c(0, 200 * 3600, camps$time[150]))
  expect_equal(unname(vapply(by_camp, `[[`, numeric(1), "share")), spans / sum(spans),
               tolerance = 1e-12)
  expect_equal(lapply(unname(by_camp), `[[`, "z"), parts, tolerance = 1e-12)

  # bridged across the year, the animal is mostly between the camps
  across <- gap_warnings(bb_ud(two_camps(), 1, grid, 600))
  expect_identical(across$count, 1)
  expect_gt(sum(across$value$z[between, ]), 0.1)
})

test_that("max_gap is read from the track or given to the verb, which overrides it", {
  partner <- function(track) with_gap_of(two_camps(seed = 2), track)
  coarse <- bb_grid(list(two_camps(), two_camps(seed = 2)), 200, buffer = 2000)
  times <- seq(0, 366 * 86400, by = 43200)
  verbs <- list(
    bb_diffusion = function(track, ...) bb_diffusion(track, ...),
    windowed = function(track, ...) {
      as.data.frame(bb_diffusion(track, method = "windowed", ...))$value
    },
    bb_states = function(track, ...) bb_states(track, times, 1, ...),
    bb_ud = function(track, ...) bb_ud(track, 1, coarse, 1800, ...)$z,
    encounter_probability = function(track, ...) {
      encounter_probability(track, partner(track), 300, 1, 1, time_step = 1800, ...)$times
    },
    encounter_ud = function(track, ...) {
      encounter_ud(track, partner(track), 300, 1, 1, coarse, time_step = 3 * 3600, ...)$z
    },
    encounter_time = function(track, ...) encounter_time(track, partner(track), 300, ...)$intervals,
    speed_distribution = function(track, ...) {
      speed_distribution(track, 1, coarse, 3 * 3600, c(-3600, 3600), ...)$density_sum
    }
  )
  for (verb in names(verbs)) {
    run <- function(...) gap_warnings(verbs[[verb]](...))
    on_track <- run(two_camps(max_gap = 86400))
    expect_identical(on_track$count, 0, info = verb)
    expect_identical(run(two_camps(), max_gap = 86400), on_track, info = verb)
    expect_identical(run(two_camps(), max_gap = as.difftime(1, units = "days")), on_track,
                     info = verb)
    expect_identical(run(two_camps(max_gap = Inf), max_gap = 86400), on_track, info = verb)
    # without max_gap the bridges span the year, with a warning; Inf keeps them silently
    bridged <- run(two_camps())
    expect_gte(bridged$count, 1, label = verb)
    kept <- run(two_camps(max_gap = 86400), max_gap = Inf)
    expect_identical(kept$value, bridged$value, info = verb)
    expect_identical(kept$count, 0, info = verb)
    expect_false(identical(bridged$value, on_track$value), info = verb)
  }
  # an interval a few times the others, holding little of the time, is no gap
  slow <- as.data.frame(bb_simulate(100))
  slow$time[60:100] <- slow$time[60:100] + 4 * 3600
  expect_no_warning(bb_diffusion(bb_track(slow, error = "error")))
})

test_that("max_gap is taken as text, as tools/demo.R takes MAX_GAP", {
  day <- two_camps(max_gap = 86400)
  for (text in c("1 day", "1day", " 24 hours ", "1440 min", "86400", "86400 s", "1 Day")) {
    expect_identical(attr(two_camps(max_gap = text), "max_gap"), 86400, info = text)
  }
  expect_identical(attr(bb_track(as.data.frame(day), error = "error", max_gap = "2 days"),
                        "max_gap"), 2 * 86400)
  expect_identical(bb_diffusion(two_camps(), max_gap = "1 day"), bb_diffusion(day))
  for (text in c("1 fortnight", "day", "-1 day", "1 day 2 hours", NA_character_)) {
    expect_error(two_camps(max_gap = text), "^`max_gap` must be", class = "lormet_error_argument",
                 info = text)
  }
  expect_error(two_camps(max_gap = c("1 day", "2 days")), "must be one duration",
               class = "lormet_error_argument")
})

test_that("long intervals of several animals give one warning per call, naming them", {
  herd <- do.call(rbind, lapply(1:4, function(k) {
    fixes <- as.data.frame(bb_simulate(60, seed = k))
    if (k > 1) fixes$time[31:60] <- fixes$time[31:60] + k * 10 * 86400
    cbind(id = paste0("m", k), fixes)
  }))
  tracks <- bb_track(herd, error = "error", id = "id")
  grid <- bb_grid(tracks, 200)
  calls <- list(bb_diffusion = quote(bb_diffusion(tracks)),
                bb_ud = quote(bb_ud(tracks, 10, grid, time_step = 3600)),
                speed_distribution = quote(speed_distribution(tracks, 10, grid, 3600,
                                                              c(-3600, 3600))))
  for (name in names(calls)) {
    seen <- list()
    withCallingHandlers(eval(calls[[name]]), warning = function(w) {
      if (inherits(w, "lormet_warning_long_gaps")) seen[[length(seen) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
    expect_length(seen, 1)
    expect_identical(seen[[1]]$animals, c("animal 'm2'", "animal 'm3'", "animal 'm4'"), info = name)
    expect_match(conditionMessage(seen[[1]]),
                 paste0("^Long intervals are bridged for 3 animals \\('m2', 'm3', 'm4'\\): .* up ",
                        "to [0-9.]+ % of its time \\(animal 'm4'\\), the longest 40.04 days"),
                 info = name)
  }
  # the two tracks of an encounter verb: one warning too
  seen <- list()
  withCallingHandlers(encounter_probability(tracks$m2, tracks$m3, 100, diffusion1 = 10,
                                            diffusion2 = 10,
                                            time_step = 3600, allow_disjoint = TRUE),
                      lormet_warning_long_gaps = function(w) {
                        seen[[length(seen) + 1L]] <<- w
                        invokeRestart("muffleWarning")
                      })
  expect_length(seen, 1)
  expect_match(conditionMessage(seen[[1]]),
               "^Long intervals are bridged for 2 tracks \\(`track1`, `track2`\\)")
})

test_that("a time inside a gap has no state, and weights stay within their run", {
  camps <- two_camps(max_gap = 86400)
  start <- camps$time[101]
  times <- c(98.5 * 3600, 99 * 3600, 200 * 3600, start, start + 1800)
  states <- bb_states(camps, times, 1, states = "bridge")
  expect_identical(is.na(states$x), c(FALSE, FALSE, TRUE, FALSE, FALSE))
  expect_identical(states$weight, c(900, 900, 0, 900, 900))
  expect_identical(c(states$x[2], states$x[4]), camps$x[c(100, 101)])
})

test_that("the diffusion estimate leaves out the bridges across gaps", {
  # camps 500 km and two days apart: the bridge across needs a huge diffusion
  near <- two_camps(gap = 2 * 86400, shift = 5e5)
  expect_warning(across <- bb_diffusion(near), class = "lormet_warning_long_gaps")
  within <- bb_diffusion(near, max_gap = 86400)
  expect_gt(as.double(across), 50)
  expect_gt(as.double(within), 0.5)
  expect_lt(as.double(within), 2)
  expect_identical(attr(within, "n_bridges"), attr(across, "n_bridges") - 1L)
})

test_that("encounters count only the tracked time both animals share", {
  # two animals resting together in one camp, then, 100 days later, in another
  resting <- function(seed, drop = integer()) {
    camp <- as.data.frame(bb_simulate(50, interval = 3600, diffusion = 0.01, error = 2,
                                      seed = seed))
    later <- camp
    later$x <- later$x + 3000
    later$time <- later$time + 100 * 86400
    fixes <- rbind(camp, later)
    bb_track(fixes[setdiff(seq_len(nrow(fixes)), drop), ], error = "error")
  }
  a <- resting(1)
  b <- resting(2)
  tracked <- 2 * 49 * 3600
  # straight lines across the gap walk the two side by side for 100 days
  bridged <- gap_warnings(encounter_time(a, b, 100))
  expect_identical(bridged$count, 1)   # one for the two tracks
  expect_gt(bridged$value$total, 100 * 86400 - tracked)
  res <- encounter_time(a, b, 100, max_gap = 5 * 3600)
  expect_identical(res$tracked_time, tracked)
  expect_equal(res$total, tracked, tolerance = 1e-12)
  expect_identical(nrow(res$intervals), 2L)

  # a gap of twelve hours in one animal's track is left out of both
  holed <- resting(2, drop = 21:31)
  p <- encounter_probability(a, holed, 100, 0.01, 0.01, time_step = 600, max_gap = 5 * 3600)
  expect_identical(p$tracked_time, tracked - 12 * 3600)
  expect_equal(sum(p$times$weight), p$tracked_time, tolerance = 1e-12)
  expect_false(any(p$times$time > 19 * 3600 & p$times$time < 31 * 3600))
  expect_lte(p$expected_time, p$tracked_time)
  expect_gt(p$expected_time, 0.9 * p$tracked_time)
  grid <- bb_grid(list(a, holed), 20, buffer = 100)
  eud <- encounter_ud(a, holed, 100, 0.01, 0.01, grid, time_step = 600, max_gap = 5 * 3600)
  expect_identical(eud$expected_time, p$expected_time)
  expect_equal(sum(eud$z) + eud$outside, 1, tolerance = 1e-9)

  # in a network, a pair whose common span lies in a gap of one of them never met
  gapped <- bb_track(as.data.frame(a), max_gap = 5 * 3600)
  visitor <- as.data.frame(bb_simulate(50, interval = 3600, diffusion = 0.01, error = 2, seed = 3))
  visitor$time <- visitor$time + 10 * 86400
  network <- encounter_network(list(a = gapped, c = bb_track(visitor)), 100, diffusion = 0.01,
                               time_step = 600)
  expect_identical(c(network$expected_time, network$linear_time, network$encounters), c(0, 0, 0))
})

test_that("speed rasters are summed over the runs of fixes between gaps", {
  camps <- two_camps(max_gap = 86400)
  grid <- bb_grid(camps, 100, buffer = 500)
  whole <- speed_distribution(camps, 1, grid, 1800, c(-1800, 1800))
  runs <- lapply(list(camps[1:100, ], camps[101:150, ]),
                 function(run) speed_distribution(run, 1, grid, 1800, c(-1800, 1800)))
  expect_identical(whole$speed_sum, runs[[1]]$speed_sum + runs[[2]]$speed_sum)
  expect_identical(whole$density_sum, runs[[1]]$density_sum + runs[[2]]$density_sum)
})

test_that("results do not depend on the epoch of the times or the origin of the coordinates", {
  one_hz <- bb_simulate(120, interval = 1, diffusion = 0.5, error = 0.3)
  partner <- bb_simulate(120, interval = 1, diffusion = 0.5, error = 0.3, seed = 2)
  at <- function(track, epoch) {
    track$time <- track$time + epoch
    track
  }
  grid <- bb_grid(list(one_hz, partner), 0.5, buffer = 5)
  epoch <- 1.7e9
  path <- function(e) bb_diffusion_path(c(0.1, 2), e + c(0, 60, 119))
  cases <- list(
    ud = list(function(e) bb_ud(at(one_hz, e), 0.5, grid, 0.1)$z, "peak"),
    encounter_probability = list(function(e) {
      encounter_probability(at(one_hz, e), at(partner, e), 2, 0.5, 0.5,
                            time_step = 0.1)$expected_time
    }, "relative"),
    encounter_time = list(function(e) {
      encounter_time(at(one_hz, e), at(partner, e), 1)$intervals$duration
    }, "relative"),
    speed = list(function(e) speed_distribution(at(one_hz, e), 0.5, grid, 0.5, c(-1, 1))$speed,
                 "relative"),
    path_states = list(function(e) {
      bb_states(at(one_hz, e), e + seq(0.125, 119, by = 0.25), path(e))[, -1]
    }, "relative")
  )
  for (name in names(cases)) {
    run <- cases[[name]][[1]]
    zero <- run(0)
    late <- run(epoch)
    scale <- if (cases[[name]][[2]] == "peak") max(zero) else abs(zero)
    expect_true(all(abs(late - zero) <= 1e-12 * scale, na.rm = TRUE), info = name)
    expect_identical(is.na(late), is.na(zero), info = name)
  }
  # a function of time is asked about the true times
  seen <- numeric()
  spy <- function(t) {
    seen <<- c(seen, t)
    rep(0.5, length(t))
  }
  bb_states(at(one_hz, epoch), epoch + c(10.05, 60.3), spy)
  expect_true(length(seen) > 0 && all(seen >= epoch & seen <= epoch + 119))

  # UTM-size coordinates, small cells, narrow states right on the cell edges
  corner <- bb_track(data.frame(x = 5e5 + c(0, 30), y = 7e6 + c(0, 20), time = c(0, 1)))
  utm <- bb_grid(corner, 0.37, buffer = 2)
  h <- (utm$x[2] - utm$x[1]) / 2
  i <- c(8, 20, 40, 60, 80)
  j <- c(6, 15, 30, 45, 55)
  for (error in c(1e-3, 1e-6, 1e-8)) {
    on_edges <- bb_track(data.frame(x = utm$x[i] + h, y = utm$y[j] + h, time = 60 * (0:4)),
                         error = error)
    ud <- bb_ud(on_edges, 1e-9, utm, 0.5)
    expect_equal(sum(ud$z) + ud$outside, 1, tolerance = 1e-12, info = paste("error", error))
  }
})

test_that("the intervals' extremes read in pieces are those of all the intervals", {
  times <- cumsum(c(0, 60, 600, 30, 600, 5, 600, 60))
  d <- diff(times)
  for (piece in c(1L, 2L, 3L, 65536L)) {
    expect_identical(lormet:::interval_extremes(times, piece),
                     c(shortest = min(d), longest = max(d), at = which.max(d)))
  }
  expect_identical(lormet:::interval_extremes(c(0, 5)), c(shortest = 5, longest = 5, at = 1))
})
