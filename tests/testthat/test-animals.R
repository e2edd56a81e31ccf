# Several animals: tracks by id, per-animal runs, their messages, parallel
# runs and progress.

herd_data <- function() {
  rbind(cbind(id = "b", as.data.frame(bb_simulate(25, seed = 1))),
        cbind(id = "a", as.data.frame(bb_simulate(30, seed = 2))))
}

test_that("an id column gives one track per animal, in order of appearance", {
  fixes <- herd_data()
  tracks <- bb_track(fixes, error = "error", id = "id")
  expect_s3_class(tracks, "bb_track_list")
  expect_identical(names(tracks), c("b", "a"))
  expect_identical(tracks$a,
                   structure(bb_track(fixes[fixes$id == "a", ], error = "error"), id = "a"))
  expect_identical(as.data.frame(tracks)[, c("id", "time", "x")], fixes[, c("id", "time", "x")],
                   ignore_attr = "row.names")
  expect_s3_class(tracks["a"], "bb_track_list")
  expect_output(print(tracks), "2 animals, 55 fixes")
  # a list of tracks with times of both kinds prints each in its own
  clock <- bb_track(data.frame(x = c(0, 1), y = 0,
                               time = as.POSIXct("2024-05-01 06:00", tz = "UTC") + c(0, 60)))
  mixed <- tracks["a"]
  mixed$clock <- clock
  expect_output(print(mixed), "a +30 +0 +104400.*clock +2 2024-05-01 06:00:00 2024-05-01 06:01:00")
})

test_that("errors in a data frame of animals name the animal and the row of `data`", {
  fixes <- herd_data()
  unsorted <- fixes
  unsorted$time[30] <- unsorted$time[28]
  lonely <- rbind(fixes, data.frame(id = "c", time = 0, x = 0, y = 0, error = 1))
  nameless <- fixes
  nameless$id[7] <- NA
  gap <- fixes
  gap$x[40] <- NA
  cases <- list(
    list(unsorted,
         "animal 'a': `time` has two different fixes at one time (7200): rows 28 and 30 of `data`"),
    list(lonely, "animal 'c': `data` must have at least two fixes per animal, not 1"),
    list(nameless, "`id` names column 'id', whose row 7 is missing"),
    list(gap, "`x` must be finite; row 40 is missing")
  )
  # (the repeated time is found after the rows are sorted, which is said)
  for (case in cases) {
    expect_error(suppressMessages(bb_track(case[[1]], id = "id"), classes = "lormet_message"),
                 case[[2]], fixed = TRUE, class = "lormet_error_argument")
  }
  expect_error(bb_track(fixes, id = "animal"), "`id` names column 'animal'",
               class = "lormet_error_argument")
})

test_that("per-animal runs give each animal's own result, with values shared or one per animal", {
  tracks <- bb_track(herd_data(), error = "error", id = "id")
  grid <- bb_grid(tracks, cell_size = 200, buffer = 800)
  diffusion <- bb_diffusion(tracks)
  expect_identical(unclass(diffusion), list(b = bb_diffusion(tracks$b), a = bb_diffusion(tracks$a)))
  by_name <- bb_ud(tracks, diffusion = list(a = 8, b = 12), grid = grid, time_step = 900)
  expect_identical(names(by_name), c("b", "a"))
  expect_identical(by_name$a, bb_ud(tracks$a, 8, grid = grid, time_step = 900))
  expect_identical(by_name$b, bb_ud(tracks$b, 12, grid = grid, time_step = 900))
  by_position <- bb_ud(unclass(tracks), diffusion = c(12, 8), grid = grid, time_step = 900)
  expect_identical(unname(by_position), unname(by_name))
  defaults <- bb_ud(tracks["a"], grid = grid)
  expect_identical(defaults$a, bb_ud(tracks$a, grid = grid))
  areas <- suppressWarnings(ud_area(by_name, 0.5), classes = "lormet_warning_coarse_cells")
  expect_identical(areas$id, c("b", "a"))
  expect_identical(areas$area[2], suppressWarnings(ud_area(by_name$a, 0.5)$area))

  speed <- speed_distribution(tracks, 10, grid, time_step = 1800, window = c(-1800, 1800))
  expect_identical(speed$a, speed_distribution(tracks$a, 10, grid, 1800, c(-1800, 1800)))
  states <- bb_states(tracks, times = list(a = c(0, 500), b = 100), diffusion = 10)
  expect_identical(states$b, bb_states(tracks$b, 100, 10))
  expect_identical(nrow(states$a), 2L)
})

test_that(paste0("a list on its default grid profiles and checks each animal once, with each ",
                 "animal's own distribution"), {
  tracks <- bb_track(herd_data(), error = "error", id = "id")
  ns <- asNamespace("lormet")
  calls <- new.env()
  for (f in c("bridge_profile", "check_track", "check_grid", "shared_crs")) {
    calls[[f]] <- 0L
    suppressMessages(trace(f, bquote(assign(.(f), get(.(f), .(calls)) + 1L, .(calls))), where = ns,
                           print = FALSE))
  }
  on.exit(for (f in ls(calls)) suppressMessages(untrace(f, where = ns)), add = TRUE)
  slow <- function(t) 10 + 0 * t
  uds <- bb_ud(tracks, list(a = 8, b = slow), time_step = 900)
  expect_identical(mget(c("bridge_profile", "check_track", "check_grid", "shared_crs"), calls),
                   list(bridge_profile = 2L, check_track = 2L, check_grid = 0L, shared_crs = 1L))
  for (f in ls(calls)) suppressMessages(untrace(f, where = ns))
  on.exit()
  expect_identical(uds$a, bb_ud(tracks$a, 8, grid = uds$a$grid, time_step = 900))
  expect_identical(uds$b, bb_ud(tracks$b, slow, grid = uds$b$grid, time_step = 900))
})

test_that("the distributions of several animals are a bb_ud_list, still a named list", {
  tracks <- bb_track(herd_data(), error = "error", id = "id")
  grid <- bb_grid(tracks, cell_size = 200, buffer = 800)
  uds <- bb_ud(tracks, diffusion = 10, grid = grid, time_step = 900)
  expect_s3_class(uds, "bb_ud_list")
  expect_true(is.list(uds))
  expect_identical(unclass(uds), list(b = uds$b, a = uds$a))
  expect_s3_class(uds["a"], "bb_ud_list")
  expect_identical(names(uds["a"]), "a")
  # as a whole or as a plain list, the same areas and contours
  expect_identical(suppressWarnings(ud_area(uds)), suppressWarnings(ud_area(unclass(uds))))
  expect_identical(ud_contour(uds, 0.9), ud_contour(unclass(uds), 0.9))
  expect_output(print(uds), "<bb_ud_list> 2 utilisation distributions")
  expect_output(print(uds), "area_95")
  skip_if_not_installed("terra")
  expect_identical(names(as_spatraster(uds)), c("b", "a"))
})

test_that("per-animal arguments of the wrong length and animal messages are reported", {
  tracks <- bb_track(herd_data(), error = "error", id = "id")
  expect_error(bb_ud(tracks, diffusion = c(1, 2, 3)),
               "`diffusion` must be one value for all animals or one per animal (2), not 3 values",
               fixed = TRUE, class = "lormet_error_argument")
  expect_error(bb_ud(tracks, diffusion = list(a = 1, c = 2)),
               "`diffusion` has no value for animal 'b'", class = "lormet_error_argument")
  expect_error(bb_ud(tracks, diffusion = -1), "^animal 'b': `diffusion` must be non-negative",
               class = "lormet_error_argument")
  expect_warning(bb_ud(tracks["a"], diffusion = 10, grid = bb_grid(tracks$a, 100)),
                 "^animal 'a': .* outside the grid")
})

test_that(paste0("a diffusion given for a list is evaluated once, its warnings labelled by their ",
                 "own animals"), {
  tracks <- list(a = bb_simulate(40, seed = 1), b = bb_simulate(20, seed = 2))
  messages <- character()
  withCallingHandlers(bb_ud(tracks, diffusion = bb_diffusion(tracks, method = "windowed",
                                                             window = 31, margin = 11)),
                      warning = function(w) {
                        messages <<- c(messages, conditionMessage(w))
                        invokeRestart("muffleWarning")
                      })
  expect_identical(messages,
                   c(paste0("animal 'b': `track` has 20 fixes, fewer than one window (31): the ",
                            "diffusion is the constant estimate")))
})

test_that("a parallel future plan gives the same results", {
  skip_if_not_installed("future.apply")
  skip_without_extended_precision()
  tracks <- bb_track(herd_data(), error = "error", id = "id")
  grid <- bb_grid(tracks, cell_size = 200, buffer = 800)
  sequential <- bb_ud(tracks, diffusion = 10, grid = grid)
  # the default grid, whose profiles the plans then place their work by
  on_default_grid <- bb_ud(tracks, diffusion = 10)
  old <- future::plan("multisession", workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(bb_ud(tracks, diffusion = 10, grid = grid), sequential)
  expect_identical(bb_ud(tracks, diffusion = 10), on_default_grid)
  expect_error(bb_ud(tracks, diffusion = -1), "animal 'b': `diffusion` must be non-negative",
               class = "lormet_error_argument")
  # an error raised on a worker names the user's call, also once caught
  session <- Sys.getpid()
  on_workers_only <- function(t) {
    if (Sys.getpid() == session) rep(10, length(t)) else stop("only on a worker")
  }
  err <- tryCatch(bb_states(tracks, 600, on_workers_only), error = identity)
  expect_match(conditionMessage(err), "only on a worker")
  expect_identical(conditionCall(err), quote(bb_states(tracks, 600, on_workers_only)))
  # the session's memory limit holds on the workers too
  withr::with_options(list(lormet.max_memory = 1e4), {
    expect_error(bb_ud(tracks, diffusion = 10, grid = grid), class = "lormet_error_memory")
  })
})

test_that("jobs carry the global variables a user's diffusion function reads", {
  skip_if_not_installed("future.apply")
  tracks <- bb_track(herd_data(), error = "error", id = "id")
  # A function of the workspace, as a user writes it at the prompt: the
  # workers have their own global environment, without `base_level`.
  assign("base_level", 10, envir = globalenv())
  withr::defer(rm("base_level", envir = globalenv()))
  level <- function(t) rep(base_level, length(t))
  environment(level) <- globalenv()
  times <- list(a = c(100, 5000), b = 2000)
  sequential <- bb_states(tracks, times, level)
  old <- future::plan("multisession", workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(bb_states(tracks, times, level), sequential)
})

test_that(paste0("under a parallel plan the error raised is the first failing animal's, as in one ",
                 "process"), {
  skip_if_not_installed("future.apply")
  tracks <- bb_track(herd_data(), error = "error", id = "id")
  # the first animal fails a second after the second one does
  slow <- function(t) {
    Sys.sleep(1)
    stop("the first fails")
  }
  fast <- function(t) stop("the second fails")
  diffusions <- list(b = slow, a = fast)
  sequential <- tryCatch(bb_states(tracks, 100, diffusions), error = conditionMessage)
  expect_match(sequential, "^animal 'b': .*the first fails")
  old <- future::plan("multisession", workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(tryCatch(bb_states(tracks, 100, diffusions), error = conditionMessage),
                   sequential)
})

test_that("a long track's distribution in pieces has exactly the states and raster of one call", {
  track <- bb_simulate(12, interval = 3600)
  grid <- bb_grid(track, cell_size = 100, buffer = 1500)
  # just over two pieces of states
  piece <- 500L
  times <- seq(0, 11 * 3600, length.out = 2 * piece + 3)
  fn <- function(t) 10 + 5 * sin(t / 7200)
  states <- lormet:::bridge_states(track, times, fn, piece_size = piece)
  whole <- lormet:::bridge_states(track, times, fn, piece_size = length(times))
  expect_identical(states, whole)
  frame <- lormet:::grid_frame(grid)
  local <- lormet:::states_in_frame(whole, frame)
  raster <- lormet:::native_ud_raster(local[1, ], local[2, ], local[3, ], local[4, ],
                                      frame$x, frame$y)
  expect_identical(lormet:::ud_raster_stripes(states, grid, stripes = 3L, workers = 1L),
                   lormet:::raster_matrix(raster / (4 * sum(whole[4, ])), length(grid$x),
                                          length(grid$y)))
})

test_that("progress bars follow the option and are silent by default in tests", {
  skip_if_not_installed("cli")
  tracks <- list(a = bb_simulate(20, seed = 1), b = bb_simulate(20, seed = 2))
  withr::local_options(lormet.progress = TRUE, cli.progress_show_after = 0)
  expect_match(paste(capture_messages(bb_diffusion(tracks)), collapse = ""),
               "Diffusion coefficients")
  withr::local_options(lormet.progress = FALSE)
  expect_silent(bb_diffusion(tracks))
})

test_that("plots show the distribution, not the empty buffer, and draw empty ones blank", {
  track <- bb_simulate(60)
  grid <- bb_grid(track, cell_size = 50, buffer = 5000)
  ud <- bb_ud(track, diffusion = 10, grid = grid)
  pdf(NULL)
  on.exit(dev.off())
  for (scale in c("volume", "probability")) {
    plot(ud, scale = scale)
    usr <- par("usr")
    expect_true(usr[1] > min(grid$x) + 2000 && usr[2] < max(grid$x) - 2000)
    expect_true(usr[1] <= min(track$x) && usr[2] >= max(track$x))
  }
  empty <- new_bb_ud(grid, 0 * ud$z, outside = 1)
  expect_identical(plot(empty, levels = NULL), empty)
  expect_identical(plot(empty, scale = "probability", levels = NULL), empty)
  speed <- speed_distribution(track, 10, bb_grid(track, 200, buffer = 400), 1800, c(-1800, 1800))
  expect_identical(plot(speed), speed)
})

test_that("tracks plot in map coordinates", {
  tracks <- bb_track(herd_data(), id = "id")
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(tracks), tracks)
  expect_identical(plot(tracks$a, points = FALSE), tracks$a)
  expect_error(plot(tracks, legend = NA), "`legend` must be TRUE or FALSE",
               class = "lormet_error_argument")
})
