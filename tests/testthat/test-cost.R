# Cost guards and default grids: calls that would not fit in memory stop
# before allocating, naming what to change; default grids hold the animal
# and are shared by a list of tracks.

test_that("calls beyond the memory limit stop before allocating, naming what to change", {
  track <- bb_simulate(40, interval = 600, diffusion = 5, error = 10, seed = 5)
  other <- bb_simulate(40, interval = 600, diffusion = 5, error = 10, seed = 6)
  grid <- bb_grid(list(track, other), cell_size = 10, buffer = 500)
  # bb_ud() needs some 8 bytes a cell (and the stripe's copies): a finer grid
  fine <- bb_grid(list(track, other), cell_size = 3, buffer = 500)
  withr::local_options(lormet.max_memory = 1e6)
  cases <- list(
    list(quote(bb_grid(track, 1)), "cell_size",
         "`cell_size` is too small: .* cells would need about"),
    list(quote(bb_ud(track, 5, fine, 60)), "grid",
         paste0("`grid` has too many cells: .* x .* cells would need about .* for bb_ud\\(\\), ",
                "more than the limit of 1 MB \\(options\\(lormet.max_memory\\)\\)")),
    list(quote(bb_states(track, seq(0, 23400, by = 1), 5)), "times",
         "`times` has too many times: .* bridge states would need .*; use fewer times"),
    list(quote(encounter_ud(track, other, 100, 5, 5, grid, 60)), "grid",
         "`grid` has too many cells"),
    list(quote(encounter_probability(track, other, 100, 5, 5, time_step = 0.5)), "time_step",
         "`time_step` is too small: .* bridge states would need"),
    list(quote(speed_distribution(track, 5, grid, 60, c(-600, 600))), "grid",
         "for speed_distribution\\(\\)")
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(err, "lormet_error_memory")
    expect_identical(err$arg, case[[2]], info = deparse(case[[1]]))
    expect_match(conditionMessage(err), case[[3]], info = deparse(case[[1]]))
  }
  # the estimate is what bb_ud() allocates (bench/cost.R measures it): the
  # 10 m grid fits in 1 MB
  expect_s3_class(bb_ud(track, 5, grid, 60), "bb_ud")
  withr::local_options(lormet.max_memory = -1)
  expect_error(bb_ud(track, 5, grid, 60), "`options\\(lormet.max_memory\\)` must be positive",
               class = "lormet_error_argument")
})

test_that("the default memory limit is half the machine's memory", {
  meminfo <- withr::local_tempfile(lines = c("MemTotal:       24680648 kB", "MemFree:  1 kB"))
  expect_identical(lormet:::machine_memory(meminfo), 24680648 * 1024)
  expect_identical(lormet:::machine_memory(tempfile()), NA_real_)
  withr::local_options(lormet.max_memory = NULL)
  machine <- lormet:::machine_memory()
  expect_identical(lormet:::memory_limit(), if (is.na(machine)) 4e9 else machine / 2)
})

test_that("the caps on cells and states hold for every raster verb", {
  track <- bb_simulate(20, interval = 600, diffusion = 5, error = 10, seed = 7)
  huge <- new_bb_grid(seq(0, by = 1, length.out = 50000), seq(0, by = 1, length.out = 50000), 1)
  expect_error(speed_distribution(track, 5, huge, 60, c(-600, 600)),
               "more than the 2\\^31 - 1 a raster can hold", class = "lormet_error_argument")
  expect_error(bb_ud(track, 5, huge, 60), "more than the 2\\^31 - 1 a raster can hold",
               class = "lormet_error_argument")
  grid <- bb_grid(track, 50, 200)
  for (call in list(quote(bb_ud(track, 5, grid, 1e-3)),
                    quote(speed_distribution(track, 5, grid, 1e-3, c(-600, 600))),
                    quote(encounter_ud(track, track, 10, 5, 5, grid, 1e-3)))) {
    expect_error(eval(call), "`time_step` is too small: .* more than 10\\^7", info = deparse(call),
                 class = "lormet_error_argument")
  }
  expect_message(lormet:::tell_long_run("bb_ud", 120, 1e6, 1e6), class = "lormet_message_long_run")
  expect_silent(lormet:::tell_long_run("bb_ud", 30, 1e6, 1e6))
})

test_that("default grids hold the animal on tracks with long gaps and large errors", {
  # such tracks warn of their errors and gaps, which are the point here
  deliberately <- function(code) {
    withCallingHandlers(code,
                        lormet_warning_large_errors = function(w) invokeRestart("muffleWarning"),
                        lormet_warning_long_gaps = function(w) invokeRestart("muffleWarning"))
  }
  set.seed(8)
  gappy <- function(n, gap, error) {
    t <- cumsum(c(0, ifelse(runif(n - 1) < 0.05, gap, 600)))
    bb_track(data.frame(x = cumsum(rnorm(n, 0, 80)), y = cumsum(rnorm(n, 0, 80)), time = t,
                        error = error), error = "error")
  }
  tracks <- deliberately(list(
    gaps = gappy(80, 3 * 86400, 10),
    errors = gappy(80, 600, rexp(80, 1 / 200)),
    both = gappy(80, 86400, rexp(80, 1 / 100)),
    one_gap = bb_track(data.frame(x = c(0, 100, 50), y = c(0, 0, 80),
                                  time = c(0, 3600, 30 * 86400)), error = 30)
  ))
  for (name in names(tracks)) {
    tr <- tracks[[name]]
    ud <- deliberately(bb_ud(tr, 5))
    expect_lt(ud$outside, 1e-3)
    expect_lte(length(ud$x) * length(ud$y), 1.01e6)
    # the cells follow the bridges unless the budget needs them larger
    expect_true(ud$grid$cell_size >= ud$bridge_sd * 0.5 || length(ud$x) * length(ud$y) > 9e5,
                info = name)
  }
  uds <- deliberately(bb_ud(tracks[1:3], diffusion = 5))
  expect_true(all(vapply(uds, function(u) u$outside < 1e-3, logical(1))))
  expect_identical(uds$gaps$grid, uds$both$grid)
})
