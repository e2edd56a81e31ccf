# Rasters in stripes of grid rows, in one process and as future jobs: the
# same doubles as one native call over the whole grid, for any number of
# stripes and workers. The states of long tracks in pieces that walk only
# their own fixes.

stripe_fixture <- function() {
  track <- bb_simulate(120, interval = 1800, diffusion = 8, error = 15, seed = 21)
  # a fix without location error: a point mass among the states
  track$error[40] <- 0
  list(track = track, grid = bb_grid(track, cell_size = 40, buffer = 600))
}

# One native call over the whole grid, in its local frame as bb_ud() calls it.
whole_grid_ud <- function(states, grid) {
  point <- states[3, ] <= lormet:::point_mass_variance(grid)
  frame <- lormet:::grid_frame(grid)
  spread <- lormet:::states_in_frame(states[, !point, drop = FALSE], frame)
  raster <- lormet:::native_ud_raster(spread[1, ], spread[2, ], spread[3, ], spread[4, ],
                                      frame$x, frame$y)
  points <- lormet:::point_mass_raster(states[, point, drop = FALSE], grid, sum(states[4, ]))
  points + lormet:::raster_matrix(raster / (4 * sum(states[4, ])), length(grid$x), length(grid$y))
}

test_that("the three rasters in any number of stripes hold the doubles of one call over the grid", {
  f <- stripe_fixture()
  fn <- lormet:::as_diffusion_function(8)
  states <- lormet:::bridge_states(f$track, lormet:::state_times(f$track$time, 300), fn,
                                   origin = f$track$time[1])
  expect_true(any(states[3, ] == 0))
  reference <- whole_grid_ud(states, f$grid)
  ny <- length(f$grid$y)
  for (stripes in c(1, 2, 7, ny)) {
    expect_identical(lormet:::ud_raster_stripes(states, f$grid, stripes = stripes, workers = 1L),
                     reference, label = sprintf("distribution in %d stripes", stripes))
  }
  expect_identical(bb_ud(f$track, 8, f$grid, 300, time_rule = "uniform", states = "bridge")$z,
                   reference)
  # the Gauss rule has no point masses: its states go to the one call whole
  gauss <- lormet:::rule_states(f$track, lormet:::state_rule(f$track$time, 300, "gauss"), fn,
                                f$grid)
  expect_false(any(gauss[3, ] <= lormet:::point_mass_variance(f$grid)))
  expect_identical(bb_ud(f$track, 8, f$grid, 300, states = "bridge")$z,
                   whole_grid_ud(gauss, f$grid))
  # the probability outside, a piece of states at a time, is the sum over all at once
  whole_outside <- lormet:::mass_outside(states, f$grid, piece = ncol(states))
  for (piece in c(1L, 7L, 100L)) {
    expect_identical(lormet:::mass_outside(states, f$grid, piece), whole_outside)
  }

  other <- bb_simulate(120, interval = 1800, diffusion = 8, error = 15, seed = 22)
  span <- c(0, 119 * 1800)
  pair <- lormet:::bridge_pair_states(f$track, other, fn, fn,
                                      cbind(start = span[1], end = span[2]), 3600)
  enc <- lormet:::encounter_raster(pair, 300, f$grid, stripes = 1L, workers = 1L)
  # one native call over the whole grid, in its local frame
  frame <- lormet:::grid_frame(f$grid)
  at <- attr(frame, "origin")
  var1 <- pmax(pair$first[3, ], 400)
  var2 <- pmax(pair$second[3, ], 400)
  literal <- lormet:::native_encounter_ud(300, pair$first[1, ] - at[["x"]],
                                          pair$first[2, ] - at[["y"]], var1,
                                          lormet:::widened_weights(pair, 300, var1, var2),
                                          pair$second[1, ] - at[["x"]],
                                          pair$second[2, ] - at[["y"]],
                                          sqrt(var2), frame$x, frame$y)
  expect_identical(enc, lormet:::raster_matrix(literal, length(f$grid$x), ny))
  expect_identical(lormet:::encounter_raster(pair, 300, f$grid, stripes = 5L, workers = 1L), enc)

  wobble <- function(t) 8 + 4 * sin(t / 7200)
  layout <- lormet:::speed_track_layout(f$track$x, f$track$y, f$track$time, f$track$error^2, wobble)
  whole <- lormet:::native_speed(layout, lormet:::grid_centres_layout(f$grid), 900, c(-1800, 1800))
  for (stripes in c(1, 3)) {
    expect_identical(lormet:::speed_raster_stripes(layout, f$grid, 900, c(-1800, 1800),
                                                   stripes = stripes, workers = 1L),
                     whole, label = sprintf("speed in %d stripes", stripes))
  }
})

test_that("the probability outside is the sum of every state's normal tails, the far ones 0", {
  grid <- bb_grid(bb_simulate(30, seed = 5), cell_size = 40, buffer = 300)
  frame <- lormet:::grid_frame(grid)
  at <- attr(frame, "origin")
  floor <- lormet:::point_mass_variance(grid)
  h <- 20
  lo_x <- frame$x[1] - h + at[["x"]]
  # states 37 to 39 standard deviations inside the low x edge (where R's
  # normal tail turns to 0), near and across every edge, point masses on
  # and off the edges, wide and non-finite ones
  sd <- 10
  near <- lo_x + sd * c(37, 37.5, 37.52, 38, 38.5, 39)
  x <- c(near, grid$x[1] - h, grid$x[5], max(grid$x) + h, mean(grid$x), grid$x[3], lo_x - 50, NaN,
         mean(grid$x))
  y <- c(rep(mean(grid$y), 6), grid$y[4], grid$y[1] - h, max(grid$y), max(grid$y) + 2, mean(grid$y),
         grid$y[2],
         mean(grid$y), mean(grid$y))
  var <- c(rep(sd^2, 6), 0, 0, 0, 4, 1e10, 900, 1, Inf)
  states <- rbind(x, y, pmax(var, floor), seq_along(x) / 3)
  plain <- function(states) {
    point <- states[3, ] <= floor
    s <- sqrt(states[3, ])
    tail <- function(row, centres, local) {
      n <- length(centres)
      low <- ifelse(point, centres[1] - h, local[1] - h)
      high <- ifelse(point, centres[n] + h, local[n] + h)
      mean <- ifelse(point, states[row, ], states[row, ] - at[[row]])
      stats::pnorm(low, mean, s) + stats::pnorm(high, mean, s, lower.tail = FALSE)
    }
    ox <- tail(1L, grid$x, frame$x)
    oy <- tail(2L, grid$y, frame$y)
    sum(states[4, ] * (ox + oy - ox * oy)) / sum(states[4, ])
  }
  finite <- is.finite(states[1, ]) & is.finite(states[3, ])
  expect_identical(lormet:::mass_outside(states[, finite], grid), plain(states[, finite]))
  expect_identical(lormet:::mass_outside(states, grid), plain(states))
  expect_true(is.nan(lormet:::mass_outside(states, grid)))
  # the tails of one state just short of 38 standard deviations, and beyond
  one <- function(k) lormet:::mass_outside(states[, k, drop = FALSE], grid)
  expect_gt(one(1L), 0)
  expect_identical(vapply(1:6, one, numeric(1)),
                   vapply(1:6, function(k) plain(states[, k, drop = FALSE]), numeric(1)))
})

test_that("a parallel plan gives the doubles of one process, for one animal and several", {
  skip_if_not_installed("future.apply")
  # the workers run outside valgrind; R's sums in the UD's mass outside differ
  skip_without_extended_precision()
  f <- stripe_fixture()
  other <- bb_simulate(120, interval = 1800, diffusion = 8, error = 15, seed = 22)
  grid <- f$grid
  # a function of the workspace, which the stripe jobs must carry along
  assign("stripe_level", 8, envir = globalenv())
  withr::defer(rm("stripe_level", envir = globalenv()))
  level <- function(t) stripe_level + sin(t / 3600)
  environment(level) <- globalenv()
  run <- function() {
    list(
      ud = bb_ud(f$track, level, grid, 300)$z,
      gauss = bb_ud(f$track, 8, grid, 300, time_rule = "gauss")$z,
      uds = bb_ud(list(a = f$track, b = other), 8,
                  bb_grid(list(f$track, other), 60, buffer = 600), 600),
      encounter = encounter_ud(f$track, other, 300, 8, 8, grid, time_step = 3600)$z,
      speed = speed_distribution(f$track, level, grid, 900, c(-1800, 1800))$speed_sum
    )
  }
  sequential <- run()
  old <- future::plan("multisession", workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(run(), sequential)
  # with a bar, each job's result collected as it comes
  skip_if_not_installed("cli")
  withr::local_options(lormet.progress = TRUE)
  expect_identical(run(), sequential)
})

test_that(paste0("a pool of several animals, the largest cut into pieces, gives each animal's own ",
                 "distribution"), {
  skip_if_not_installed("future.apply")
  f <- stripe_fixture()
  big <- f$track
  # a gap of two days: the warning about it comes once, from the first piece
  big$time[61:120] <- big$time[61:120] + 2 * 86400
  tracks <- list(big = big,
                 small = bb_simulate(30, interval = 1800, diffusion = 8, error = 15, seed = 23),
                 still = bb_simulate(6, interval = 1800, diffusion = 0, error = 0, seed = 24))
  grid <- bb_grid(tracks, cell_size = 12, buffer = 600)
  # blocks of 100 states: the largest animal has several, the others one
  local_block_states(100L)
  alone <- suppressWarnings(lapply(tracks, bb_ud, diffusion = 8, grid = grid, time_step = 600))
  plans <- lapply(tracks,
                  function(track) suppressWarnings(lormet:::ud_plan_of(track, 8, grid, 600)))
  expect_gt(plans$big$most, 3L)
  expect_identical(plans$small$most, 1L)
  # the plan's estimate of a piece: its share of the work, the states again
  blocks <- plans$big$cuts(2L)
  expect_identical(unlist(blocks), seq_len(plans$big$most))
  expect_lte(abs(diff(lengths(blocks))), 1L)
  expect_gt(sum(plans$big$sizes(blocks)), plans$big$work)
  expect_lt(max(plans$big$sizes(blocks)), plans$big$work)
  # on three workers (that start tasks at no cost, as this little work
  # needs) the largest animal is cut, the others stay whole
  tasks <- lormet:::pool_tasks(plans, 3L, task_seconds = 0)
  owners <- vapply(tasks, `[[`, numeric(1), "animal")
  expect_gt(sum(owners == 1), 1L)
  expect_identical(sum(owners == 3), 1L)
  expect_identical(sort(unlist(lapply(tasks[owners == 1], `[[`, "rows"))), seq_len(plans$big$most))
  expect_false(is.unsorted(-vapply(tasks, `[[`, numeric(1), "work")))
  # each worker's tasks, each task to the worker that ends soonest; a worker
  # left without one gets no job
  expect_identical(lormet:::pool_chains(c(5, 4, 3, 3, 1), 2L, task_seconds = 0),
                   list(c(1L, 4L), c(2L, 3L, 5L)))
  expect_identical(lormet:::pool_chains(c(2, 1), 4L), list(1L, 2L))
  # the pool's run of those tasks (in this process under the sequential plan)
  jobs <- lapply(seq_along(tracks), function(i) {
    list(track = tracks[[i]], args = list(diffusion = 8, grid = grid, time_step = 600),
         label = sprintf("animal '%s'", names(tracks)[i]), options = lormet:::lormet_options())
  })
  warned <- character()
  pooled <- withCallingHandlers(
    lormet:::run_animal_pool(jobs, lormet:::ud_pool, "test", workers = 3L, task_seconds = 0),
    warning = function(w) {
      warned <<- c(warned, class(w)[1])
      invokeRestart("muffleWarning")
    })
  expect_identical(sort(warned), c("lormet_warning_long_gaps", "lormet_warning_outside_grid"))
  expect_identical(setNames(pooled, names(tracks)), alone)
})

test_that("states in pieces are those of one call, wherever the pieces cut the track", {
  track <- bb_simulate(30, interval = 3600, seed = 5)
  fn <- function(t) 10 + 5 * sin(t / 7200)
  cases <- list(
    "inside the track" = seq(100, 29 * 3600 - 100, length.out = 2001),
    "from the first fix to the last" = seq(0, 29 * 3600, length.out = 2001),
    # pieces ending and starting exactly at fix times, times beyond both ends
    "on fix times and beyond" = sort(c(-500, -20, (0:29) * 3600, (0:28) * 3600 + 1800,
                                       29 * 3600 + c(1, 900)))
  )
  # runs of fixes between gaps of 5 hours, and times inside the gaps
  gappy <- bb_track(as.data.frame(track)[-c(8:12, 20:23), c("x", "y", "time")], max_gap = 7200)
  gaps <- sort(c(-100, seq(6 * 3600, 13 * 3600, by = 900), 18 * 3600 + 1, 29 * 3600 + 5))
  cases <- c(lapply(cases, function(times) list(track, times)),
             list("runs between gaps, times inside them" = list(gappy, gaps),
                  "only times inside a gap" = list(gappy, c(7.5, 9, 11) * 3600)))
  for (case in names(cases)) {
    track <- cases[[case]][[1]]
    times <- cases[[case]][[2]]
    whole <- lormet:::bridge_states(track, times, fn, piece_size = length(times))
    for (piece in c(1L, 2L, 29L, 500L)) {
      expect_identical(lormet:::bridge_states(track, times, fn, piece_size = piece), whole,
                       label = sprintf("%s, pieces of %d", case, piece))
    }
  }
  expect_identical(lormet:::segment_ends((0:9) * 10, c(-5, 0, 10, 10.5, 30, 90, 200)),
                   c(2L, 2L, 2L, 3L, 4L, 10L, 10L))
})

test_that(paste0("pieces of states on a path walk only its pieces they reach, with the doubles of ",
                 "the whole path"), {
  track <- bb_simulate(40, interval = 1800, error = 10, seed = 8)
  # breaks between and on fixes, beyond both ends of the track; a gap
  breaks <- sort(c(-5000, seq(100, 39 * 1800, by = 2500), 9 * 1800, 40 * 1800 + 700))
  path <- bb_diffusion_path(5 + seq_along(breaks[-1]) %% 7, breaks)
  gappy <- bb_track(as.data.frame(track)[-(15:19), c("x", "y", "time", "error")], error = "error",
                    max_gap = 4000)
  for (tr in list(track, gappy)) {
    times <- seq(-300, 39 * 1800 + 300, length.out = 997)
    fn <- lormet:::checked_diffusion(path)
    whole <- lormet:::bridge_states(tr, times, fn, piece_size = length(times))
    for (piece in c(1L, 3L, 100L)) {
      expect_identical(lormet:::bridge_states(tr, times, fn, piece_size = piece), whole)
    }
    # one native call over each run's fixes with the whole path on the run's clock
    runs <- lormet:::track_runs(tr)
    for (r in seq_len(nrow(runs))) {
      rows <- runs[r, "first"]:runs[r, "last"]
      inside <- times >= tr$time[rows[1]] & times <= tr$time[rows[length(rows)]]
      native <- lormet:::local_bridge_states(lormet:::track_fix_matrix(tr, rows), fn, times[inside])
      expect_identical(whole[1:3, inside], native[1:3, ])
    }
  }
  # the piece of a path holding a time, as the native search finds it
  expect_identical(vapply(c(-1, 0, 5, 10, 15, 20, 25, 30, 99), lormet:::piece_holding, integer(1),
                          breaks = c(0, 10, 20, 30)),
                   c(1L, 1L, 1L, 2L, 2L, 3L, 3L, 3L, 3L))
})

test_that("the bridge profile in closed form holds the native bridge's states", {
  # the states at the quarter points of the bridged intervals, from the
  # native bridge
  native_profile <- function(track, fn) {
    n <- nrow(track)
    dt <- diff(track$time)
    max_gap <- attr(track, "max_gap", exact = TRUE)
    bridged <- if (is.null(max_gap)) rep(TRUE, n - 1L) else dt <= max_gap
    times <- as.vector(outer(c(0.25, 0.5, 0.75),
                             dt[bridged]) + rep(track$time[-n][bridged], each = 3L))
    states <- lormet:::bridge_states(track, times, fn)
    list(sd = sqrt(states[3, ]), x = states[1, ], y = states[2, ])
  }
  base <- bb_simulate(60, interval = 900, error = 15, seed = 12)
  # uneven intervals at today's epoch, uneven errors and fixes without one,
  # and gaps
  uneven <- base
  uneven$time <- 1.7e9 + cumsum(c(0, 10 + (seq_len(59) * 7919) %% 1990))
  uneven$error <- base$error * c(0, (seq_len(58) * 37) %% 100 / 100, 0)
  gappy <- uneven
  attr(gappy, "max_gap") <- 1500
  for (track in list(base, uneven, gappy)) {
    for (d in c(0, 1e-300, 0.1, 40)) {
      for (states in c("bridge", "smoothed")) {
        b <- lormet:::track_bridges(track, lormet:::as_diffusion_function(d), states)
        profile <- lormet:::bridge_profile(b$track, b$diffusion, places = TRUE, chunk = 16L)
        expect_identical(profile[c("sd", "x", "y")], native_profile(b$track, b$diffusion),
                         label = sprintf("diffusion %g, %s", d, states))
      }
    }
  }
})

test_that("the rule, the bridge profile and its time estimate in chunks are those of one pass", {
  # intervals of one to 40 nodes at a step of 300 s (panels of 32 beyond),
  # and a gap that gets none
  fix_times <- cumsum(c(0, 600, 1800, 12000, 300, 90000, 450, 2400, 20))
  bridged <- c(TRUE, TRUE, TRUE, TRUE, FALSE, TRUE, TRUE, TRUE)
  # each panel's nodes as the plain loop over intervals gives them
  plain_rule <- function(fix_times, step, bridged) {
    plain <- list(times = numeric(), weights = numeric())
    d <- diff(fix_times)
    for (i in which(bridged)) {
      nodes <- max(1, ceiling(d[i] / step))
      panels <- ceiling(nodes / 32)
      n <- as.integer(ceiling(nodes / panels))
      rule <- lormet:::gauss_legendre(n)
      for (p in seq_len(panels) - 1) {
        width <- d[i] / panels
        plain$times <- c(plain$times, (fix_times[i] + p * width) + width * rule$nodes)
        plain$weights <- c(plain$weights, width * rule$weights)
      }
    }
    plain
  }
  plain <- plain_rule(fix_times, 300, bridged)
  for (chunk in c(1L, 3L, 65536L)) {
    expect_identical(lormet:::gauss_times(fix_times, 300, bridged, chunk = chunk), plain)
  }
  # even intervals, all of one count of nodes (with a gap, or across 32)
  even <- 1.7e9 + (0:40) * 600
  for (case in list(list(600, rep(TRUE, 40)), list(70, rep(TRUE, 40)), list(17, rep(TRUE, 40)),
                    list(200, c(rep(TRUE, 20), FALSE, rep(TRUE, 19))))) {
    for (chunk in c(1L, 7L, 65536L)) {
      expect_identical(lormet:::gauss_times(even, case[[1]], case[[2]], chunk = chunk),
                       plain_rule(even, case[[1]], case[[2]]))
    }
  }

  f <- stripe_fixture()
  wobble <- function(t) 8 + 4 * sin(t / 7200)
  gappy <- f$track
  attr(gappy, "max_gap") <- 3000
  gappy$time[60:120] <- gappy$time[60:120] + 5000
  for (track in list(f$track, gappy)) {
    whole <- lormet:::bridge_profile(track, wobble, places = TRUE)
    expect_identical(lormet:::bridge_profile(track, wobble, places = TRUE, chunk = 7L), whole)
    # the widths alone are the same as those placed
    expect_identical(lormet:::bridge_profile(track, wobble, chunk = 7L),
                     whole[c("sd", "weight", "ends", "widest")])
    # the time estimate summed in chunks: the same but for rounding
    expect_equal(lormet:::profile_state_seconds(whole, "gauss", f$grid, chunk = 10L),
                 lormet:::profile_state_seconds(whole, "gauss", f$grid), tolerance = 1e-14)
    # a sampled profile is the sample the estimate takes of the whole, the
    # same estimate, and its widest holds the longest interval's
    sampled <- lormet:::bridge_profile(track, wobble, chunk = 7L, most = 40)
    expect_length(sampled$sd, 3 * 40)
    expect_identical(lormet:::profile_state_seconds(sampled, "gauss", f$grid, chunk = 10L),
                     lormet:::profile_state_seconds(whole, "gauss", f$grid, chunk = 10L, most = 40))
    dt <- diff(track$time)
    gap <- attr(track, "max_gap")
    longest <- which.max(dt[if (is.null(gap)) TRUE else dt <= gap])
    expect_gte(sampled$widest, max(whole$sd[3 * longest - 1L]))
    expect_lte(sampled$widest, whole$widest)
  }
})

test_that("stripes split the rows by their work and leave none out", {
  for (case in list(list(10, 3, rep(1, 10)), list(10, 10, rep(1, 10)), list(5, 9, rep(1, 5)),
                    list(12, 4, c(100, rep(0, 10), 100)), list(1, 4, 1))) {
    rows <- lormet:::stripe_rows(case[[1]], case[[2]], case[[3]])
    expect_identical(unlist(rows), seq_len(case[[1]]))
    expect_true(length(rows) <= min(case[[1]], case[[2]]))
  }
  # the heavy first and last rows each get a stripe of their own
  heavy <- lormet:::stripe_rows(12, 4, c(100, rep(0, 10), 100))
  expect_identical(heavy[[1]], 1L)
  expect_identical(heavy[[length(heavy)]], 12L)
})
