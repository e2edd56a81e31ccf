# Regular fixes an hour apart, with a gap of `gap` seconds after fix 100.
gap_track <- function(gap = 2 * 86400, seed = 5) {
  fixes <- as.data.frame(bb_simulate(200, interval = 3600, diffusion = 8, error = 15, seed = seed))
  fixes$time[101:200] <- fixes$time[101:200] + gap
  bb_track(fixes, error = "error", max_gap = Inf)
}

# The cap of a track's smoothed bridges under diffusion 8 on cells of `cell`.
node_cap <- function(track, cell) {
  fn <- lormet:::checked_diffusion(8, fix_times = track$time)
  bridges <- lormet:::state_bridges(track, fn, "smoothed")
  profile <- lormet:::bridge_profile(bridges$track, bridges$diffusion)
  lormet:::gauss_node_cap(bridges$track, profile, cell)
}

total_variation <- function(a, b) sum(abs(a$z - b$z)) / 2

test_that("the default step keeps the nodes of regular intervals and gives a long gap fewer", {
  track <- gap_track()
  ud <- bb_ud(track, 8)
  today <- ceiling(diff(track$time) / ud$time_step)
  cap <- node_cap(track, ud$grid$cell_size)
  expect_length(cap, nrow(track) - 1L)
  expect_true(all(cap[-100] >= today[-100]))
  expect_lt(cap[100], today[100] / 2)
  # against four times the default's nodes in every interval, the capped
  # rule stays within the bound the uncapped one keeps
  given <- bb_ud(track, 8, ud$grid, time_step = ud$time_step)
  many <- bb_ud(track, 8, ud$grid, time_step = ud$time_step / 4)
  expect_false(identical(ud$z, given$z))
  expect_lt(total_variation(ud, many), 1e-3)
  expect_lt(total_variation(ud, given), 1e-3)
  expect_equal(sum(ud$z) + ud$outside, 1, tolerance = 1e-12)
  # a track of regular fixes keeps every node: the same doubles as its step
  regular <- bb_simulate(200, interval = 3600, diffusion = 8, error = 15, seed = 5)
  default <- bb_ud(regular, 8)
  expect_identical(bb_ud(regular, 8, default$grid, time_step = default$time_step), default)
  # a step the user gives is honoured in every interval, the gap's too
  panels <- ceiling(today / 32)
  rule <- lormet:::state_rule(track$time, ud$time_step, "gauss")
  expect_length(rule$times, sum(panels * ceiling(today / panels)))
})

test_that("the cap is left out or infinite where the model has no width to go by", {
  track <- gap_track()
  fn <- lormet:::checked_diffusion(8, fix_times = track$time)
  profile <- lormet:::bridge_profile(track, fn)
  cap <- function(track, profile) lormet:::gauss_node_cap(track, profile, 50)
  # a single fix, every interval a gap, a profile sampled from fewer intervals
  single <- track[1, ]
  expect_null(cap(single, lormet:::bridge_profile(single, fn)))
  all_gaps <- bb_track(as.data.frame(track), error = "error", max_gap = 60)
  expect_null(cap(all_gaps, lormet:::bridge_profile(all_gaps, fn)))
  sampled <- profile
  sampled$sd <- sampled$sd[-(1:3)]
  expect_null(cap(track, sampled))
  # gaps left out of the bridges are left out of the cap
  runs <- bb_track(as.data.frame(track), error = "error", max_gap = 86400)
  expect_length(cap(runs, lormet:::bridge_profile(runs, fn)), nrow(track) - 2L)
  # a bridge of no width (no error, no diffusion) is a moving point mass,
  # and a NaN width is no width: those intervals keep their nodes
  still <- bb_simulate(20, interval = 3600, diffusion = 0, error = 0, seed = 2)
  zero <- lormet:::checked_diffusion(0, fix_times = still$time)
  expect_identical(cap(still, lormet:::bridge_profile(still, zero)), rep(Inf, 19))
  broken <- profile
  broken$sd[c(2, 5)] <- NaN
  with_nan <- cap(track, broken)
  expect_identical(with_nan[1:2], c(Inf, Inf))
  expect_true(all(is.finite(with_nan[-(1:2)])))
  # a point-mass track keeps its nodes
  grid <- bb_grid(still, cell_size = 50, buffer = 500)
  default <- bb_ud(still, 0, grid)
  expect_identical(bb_ud(still, 0, grid, time_step = default$time_step), default)
})

test_that("periods and a herd's pool cut the capped states as one call", {
  track <- gap_track()
  grid <- bb_grid(track, cell_size = 45, buffer = 1500)
  whole <- bb_ud(track, 8, grid)
  # a break in the gap and one before it
  breaks <- track$time[c(1, 50, 101, 200)] + c(0, 0, -3600, 0)
  by_period <- bb_ud(track, 8, grid, periods = breaks)
  expect_length(by_period, 3L)
  shares <- vapply(by_period, `[[`, numeric(1), "share")
  summed <- Reduce(`+`, Map(function(ud, s) s * ud$z, by_period, shares))
  expect_lt(max(abs(summed - whole$z)), 1e-12 * max(whole$z))
  # the intervals of ud_area(ci = TRUE) recompute with the same nodes: at
  # the distribution's own diffusion, its own doubles
  expect_identical(lormet:::ud_again(whole, list(8))[[1]], whole)
  expect_identical(lormet:::ud_again(by_period[[2]], list(8))[[1]], by_period[[2]])
  given <- bb_ud(track, 8, grid, time_step = 1800)
  expect_identical(lormet:::ud_again(given, list(8))[[1]], given)
  other <- bb_simulate(80, interval = 3600, diffusion = 8, error = 15, seed = 9)
  tracks <- list(gap = track, other = other)
  shared <- bb_grid(tracks, cell_size = 45, buffer = 1500)
  alone <- lapply(tracks, bb_ud, diffusion = 8, grid = shared)
  expect_identical(unclass(bb_ud(tracks, 8, shared)), alone)
  # the pool's pieces (blocks of 300 states, the gap's animal cut on three
  # workers, run in this process: the pool reads future's plan)
  skip_if_not_installed("future")
  local_block_states(300L)
  jobs <- lapply(seq_along(tracks), function(i) {
    list(track = tracks[[i]], args = list(diffusion = 8, grid = shared),
         label = sprintf("animal '%s'", names(tracks)[i]), options = lormet:::lormet_options())
  })
  plans <- lapply(tracks, lormet:::ud_plan_of, 8, shared)
  expect_gt(plans$gap$most, 2L)
  pooled <- lormet:::run_animal_pool(jobs, lormet:::ud_pool, "test", workers = 3L, task_seconds = 0)
  in_blocks <- lapply(tracks, bb_ud, diffusion = 8, grid = shared)
  expect_identical(setNames(pooled, names(tracks)), in_blocks)
})

test_that("a parallel plan gives a herd's capped distributions of one call", {
  skip_if_not_installed("future.apply")
  skip_if_workers_emulated()
  other <- bb_simulate(80, interval = 3600, diffusion = 8, error = 15, seed = 9)
  tracks <- list(gap = gap_track(), other = other)
  shared <- bb_grid(tracks, cell_size = 45, buffer = 1500)
  sequential <- bb_ud(tracks, 8, shared)
  on_default_grid <- bb_ud(tracks, 8)
  old <- future::plan("multisession", workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(bb_ud(tracks, 8, shared), sequential)
  expect_identical(bb_ud(tracks, 8), on_default_grid)
})
