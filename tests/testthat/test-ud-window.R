# Distributions kept over the window of a shared grid that their bridges
# reach: the same doubles as the whole grid's raster, and the same results
# from every method.

# Three small animals far apart on one grid, near its edges (so that a little
# of their probability lies beyond it), and a fourth of fixes without error
# going to and fro between two places 160 m apart: with no diffusion, point
# masses along the line, in two or three cells.
window_fixture <- function() {
  moved <- function(seed, dx, dy) {
    d <- as.data.frame(bb_simulate(30, seed = seed))
    d$x <- d$x + dx
    d$y <- d$y + dy
    d
  }
  tracks <- list(a = bb_track(moved(1, 0, 0), error = "error"),
                 b = bb_track(moved(2, 7000, 300), error = "error"),
                 c = bb_track(moved(3, 2500, 5200), error = "error"),
                 pacing = bb_track(data.frame(time = 0:4 * 3600, x = 6000 + c(0, 160, 0, 160, 0),
                                             y = 5000 + c(0, 30, 0, 30, 0))))
  list(tracks = tracks, grid = bb_grid(tracks, cell_size = 100, buffer = 300),
       diffusion = list(a = 10, b = 10, c = 10, pacing = 0))
}

# The same distribution with its cells over the whole grid (assigning `z`
# drops the window).
expanded <- function(ud) {
  ud$z <- ud$z
  ud
}

test_that("each animal's window holds exactly the doubles of the whole grid's raster", {
  f <- window_fixture()
  uds <- bb_ud(f$tracks, diffusion = f$diffusion, grid = f$grid)
  for (id in names(uds)) {
    ud <- uds[[id]]
    # the reference: states on the whole grid, as before windows
    bridges <- lormet:::state_bridges(f$tracks[[id]],
                                      lormet:::checked_diffusion(f$diffusion[[id]]), "smoothed")
    # (the default step's nodes, capped)
    profile <- lormet:::bridge_profile(bridges$track, bridges$diffusion)
    cap <- lormet:::gauss_node_cap(bridges$track, profile, f$grid$cell_size)
    rule <- lormet:::state_rule(f$tracks[[id]]$time, ud$time_step, "gauss",
                                lormet:::track_runs(f$tracks[[id]]), cap)
    states <- lormet:::rule_states(bridges$track, rule, bridges$diffusion, f$grid)
    whole <- lormet:::ud_raster_stripes(states, f$grid, workers = 1L)
    expect_identical(ud$z, whole)
    expect_identical(ud[["z"]], whole)
    window <- unclass(ud)$window
    expect_lt(prod(dim(unclass(ud)$z)), length(whole) / 4)
    expect_identical(unclass(ud)$z,
                     whole[window[["x0"]]:window[["x1"]], window[["y0"]]:window[["y1"]]])
    # a window of two stripes, the pool's way
    stripes <- lormet:::ud_raster_stripes(states, f$grid, stripes = 2L, workers = 1L,
                                          window = window)
    expect_identical(stripes, unclass(ud)$z)
  }
  # one animal alone
  expect_identical(bb_ud(f$tracks$b, diffusion = 10, grid = f$grid), uds$b)
  # point masses keep the cells that hold them and their neighbours
  expect_true(all(dim(unclass(uds$pacing)$z) <= 4L))
  # assigning z drops the window, and `z` is the whole grid's as before
  full <- expanded(uds$a)
  expect_null(unclass(full)$window)
  expect_identical(full$z, uds$a$z)
  # the pool's run (its jobs go through future.apply)
  skip_if_not_installed("future.apply")
  jobs <- lapply(names(f$tracks), function(id) {
    list(track = f$tracks[[id]], args = list(diffusion = f$diffusion[[id]], grid = f$grid),
         label = sprintf("animal '%s'", id), options = lormet:::lormet_options())
  })
  pooled <- lormet:::run_animal_pool(jobs, lormet:::ud_pool, "test", workers = 3L, task_seconds = 0)
  expect_identical(setNames(pooled, names(f$tracks)), unclass(uds))
})

test_that(paste0("states summed in blocks give the same doubles in one call, in stripes and in a ",
                 "pool's pieces"), {
  f <- window_fixture()
  one <- bb_ud(f$tracks, diffusion = f$diffusion, grid = f$grid)
  local_block_states(100L)
  uds <- bb_ud(f$tracks, diffusion = f$diffusion, grid = f$grid)
  for (id in names(f$tracks)) {
    blocks <- lormet:::ud_plan_of(f$tracks[[id]], f$diffusion[[id]], f$grid)$most
    # the blocks' sums round differently from one native call over all states
    expect_equal(unclass(uds[[id]])$z, unclass(one[[id]])$z, tolerance = 1e-13)
    expect_identical(uds[[id]][c("outside", "window", "bridge_sd")],
                     one[[id]][c("outside", "window", "bridge_sd")])
    # pieces of blocks, in any order, the first (which carries the fields
    # and the point masses) not first
    cuts <- if (blocks > 2L) list(2L, 3:blocks, 1L) else as.list(seq_len(blocks))
    pieces <- lapply(cuts, function(b) {
      lormet:::ud_part_of(f$tracks[[id]], f$diffusion[[id]],
                          f$grid, rows = b)
    })
    expect_identical(lormet:::ud_assemble(pieces), uds[[id]])
    # stripes of rows over the blocks, and the blocks as parallel jobs (here
    # in this process, which needs future), each stripe's blocks added in order
    bridges <- lormet:::state_bridges(f$tracks[[id]],
                                      lormet:::checked_diffusion(f$diffusion[[id]]), "smoothed")
    # (the default step's nodes, capped)
    profile <- lormet:::bridge_profile(bridges$track, bridges$diffusion)
    cap <- lormet:::gauss_node_cap(bridges$track, profile, f$grid$cell_size)
    rule <- lormet:::state_rule(f$tracks[[id]]$time, uds[[id]]$time_step, "gauss",
                                lormet:::track_runs(f$tracks[[id]]), cap)
    states <- lormet:::rule_states(bridges$track, rule, bridges$diffusion, f$grid)
    window <- unclass(uds[[id]])$window
    for (workers in if (requireNamespace("future", quietly = TRUE)) 1:3 else 1L) {
      z <- lormet:::ud_raster_stripes(states, f$grid, stripes = 2L, workers = workers,
                                      window = window)
      expect_identical(z, unclass(uds[[id]])$z)
    }
  }
  expect_gt(lormet:::ud_plan_of(f$tracks$a, 10, f$grid)$most, 2L)
  # the same on the uniform rule, whose weights come from the neighbouring
  # states
  a <- function(...) lormet:::ud_part_of(f$tracks$a, f$diffusion$a, f$grid, ...)
  uniform <- a(time_rule = "uniform")
  blocks <- lormet:::ud_plan_of(f$tracks$a, f$diffusion$a, f$grid, time_rule = "uniform")$most
  expect_gt(blocks, 2L)
  pieces <- lapply(list(2L, 3:blocks, 1L), function(b) a(time_rule = "uniform", rows = b))
  expect_identical(lormet:::ud_assemble(pieces), uniform)
})

test_that(paste0("the native raster of any window of the local frame holds the doubles of the ",
                 "whole frame"), {
  f <- window_fixture()
  frame <- lormet:::grid_frame(f$grid)
  set.seed(8)
  k <- 40
  # wide and narrow components, some across the windows' edges
  mx <- runif(k, 0, max(frame$x))
  my <- runif(k, 0, max(frame$y))
  var <- exp(runif(k, log(10), log(4e5)))
  w <- runif(k)
  nx <- length(frame$x)
  ny <- length(frame$y)
  whole <- lormet:::raster_matrix(lormet:::native_ud_raster(mx, my, var, w, frame$x, frame$y), nx,
                                  ny)
  windows <- list(c(1, 2, 1, 1), c(7, 40, 3, 60), c(nx - 11, nx, ny - 30, ny),
                  c(2, nx - 1, 2, ny - 1))
  for (win in windows) {
    cols <- win[1]:win[2]
    rows <- win[3]:win[4]
    part <- lormet:::native_ud_raster(mx, my, var, w, frame$x[cols], frame$y[rows])
    expect_identical(lormet:::raster_matrix(part, length(cols), length(rows)),
                     whole[cols, rows, drop = FALSE])
  }
})

test_that("a raster is +0 beyond its states' window", {
  f <- window_fixture()
  grid <- f$grid
  h <- grid$cell_size / 2
  set.seed(9)
  # wide and narrow states, and point masses within cells and on the edges
  # between them
  at <- function(centres, k) centres[k] + sample(c(-h, 0, 0.3 * h, h), 1)
  cases <- list(
    wide = c(at(grid$x, 10), at(grid$y, 12), 3e5, 1),
    narrow = c(at(grid$x, 40), at(grid$y, 30), 40, 1),
    "point on an edge" = c(grid$x[60] + h, grid$y[20] - h, 0, 1),
    "point in a cell" = c(grid$x[2] + 0.3 * h, grid$y[length(grid$y)], 0, 1)
  )
  for (name in names(cases)) {
    states <- matrix(cases[[name]], 4L)
    states[3, ] <- pmax(states[3, ], lormet:::point_mass_variance(grid))
    whole <- lormet:::ud_raster_stripes(states, grid, workers = 1L)
    w <- lormet:::raster_window(states, grid)
    inside <- row(whole) >= w[["x0"]] & row(whole) <= w[["x1"]] &
      col(whole) >= w[["y0"]] & col(whole) <= w[["y1"]]
    expect_true(all(whole[!inside] == 0), label = name)
    expect_gt(sum(whole[inside]), 0.5)
    expect_identical(lormet:::ud_raster_stripes(states, grid, workers = 1L, window = w),
                     whole[w[["x0"]]:w[["x1"]], w[["y0"]]:w[["y1"]], drop = FALSE], label = name)
  }
})

test_that("the window of many states is the union of each state's reach", {
  # each state's cells as axis_reach() finds them, one state at a time
  one_by_one <- function(states, grid) {
    frame <- lormet:::grid_frame(grid)
    origin <- attr(frame, "origin")
    h <- (grid$x[2] - grid$x[1]) / 2
    local_h <- (frame$x[2] - frame$x[1]) / 2
    point <- states[3, ] <= lormet:::point_mass_variance(grid)
    radius <- ifelse(point, 2 * h, 9 * sqrt(2 * states[3, ]) + 2 * local_h)
    fx <- lormet:::axis_reach(ifelse(point, states[1, ], states[1, ] - origin[["x"]]), radius,
                              point, grid$x, frame$x)
    fy <- lormet:::axis_reach(ifelse(point, states[2, ], states[2, ] - origin[["y"]]), radius,
                              point, grid$y, frame$y)
    ok <- fx$first <= fx$last & fy$first <= fy$last
    if (!any(ok)) return(c(x0 = 1L, x1 = 2L, y0 = 1L, y1 = 1L))
    w <- c(x0 = min(fx$first[ok]), x1 = max(fx$last[ok]), y0 = min(fy$first[ok]),
           y1 = max(fy$last[ok]))
    if (w[["x0"]] == w[["x1"]]) {
      if (w[["x1"]] < length(grid$x)) w[["x1"]] <- w[["x1"]] + 1L else w[["x0"]] <- w[["x0"]] - 1L
    }
    storage.mode(w) <- "integer"
    w
  }
  set.seed(4)
  grids <- list("cells of 7.3 at 5e5" = lormet:::new_bb_grid(5e5 + (1:30) * 7.3,
                                                             5e5 + (1:20) * 7.3, 7.3),
                "one row" = lormet:::new_bb_grid((1:12) * 10, 55, 10))
  for (name in names(grids)) {
    grid <- grids[[name]]
    cs <- grid$cell_size
    for (k in 1:40) {
      m <- sample(c(1, 7, 200), 1)
      # states far beyond the grid on either side, narrow and wide ones,
      # point masses, some on cell edges
      states <- rbind(grid$x[1] + stats::runif(m, -40, 70) * cs,
                      grid$y[1] + stats::runif(m, -40, 60) * cs,
                      sample(c(0, (cs / 10)^2, cs^2, (15 * cs)^2), m, TRUE), 1)
      if (k %% 5 == 0) states[1, ] <- grid$x[1] + round(states[1, ] - grid$x[1]) + cs / 2
      # every state within reach of the grid
      if (k %% 3 == 0) {
        states[1, ] <- mean(range(grid$x)) + stats::runif(m, -2, 2) * cs
        states[2, ] <- mean(range(grid$y)) + stats::runif(m, -2, 2) * cs
      }
      states[3, ] <- pmax(states[3, ], lormet:::point_mass_variance(grid))
      expect_identical(lormet:::raster_window(states, grid, piece = sample(c(3L, 65536L), 1)),
                       one_by_one(states, grid), label = sprintf("%s, case %d", name, k))
    }
  }
})

test_that("every method gives on windows what it gives on the whole grid", {
  f <- window_fixture()
  uds <- bb_ud(f$tracks, diffusion = f$diffusion, grid = f$grid)
  full <- lormet:::new_bb_ud_list(lapply(uds, expanded))
  levels <- c(0.5, 0.95)
  # the values and the warnings (a point mass's cells are coarse against
  # its bridges, and its one cell has no contour lines)
  same <- function(of) {
    run <- function(u) {
      warned <- character()
      value <- withCallingHandlers(of(u), warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
      list(value, warned)
    }
    expect_identical(run(uds), run(full))
  }
  same(function(u) as.data.frame(u))
  same(function(u) ud_area(u, levels))
  same(function(u) summary(u))
  same(function(u) capture.output(print(u)))
  same(function(u) capture.output(print(u$a)))
  same(function(u) ud_contour(u, levels))
  same(function(u) ud_overlap(u, levels = levels))
  # a pair that meets, and a pair far apart
  same(function(u) ud_overlap(u$a, u$c, levels = levels))
  same(function(u) ud_overlap(u$a, u$b, levels = levels))
  same(function(u) ud_overlap(u$pacing, u$c, levels = levels))
  same(function(u) ud_mean(u)$z)
  same(function(u) ud_area(ud_mean(u)))
  same(function(u) ud_contour(ud_mean(u)))
  # the cells of twice the size of the coarse-cell warning
  same(function(u) lapply(u, lormet:::coarser_areas, levels = levels))
  # the volume surface over the contours' box, and over the whole grid
  box <- lormet:::contour_box(uds$c, levels)
  expect_identical(lormet:::ud_volume(uds$c, box),
                   lormet:::ud_volume(full$c)[box[["x0"]]:box[["x1"]], box[["y0"]]:box[["y1"]]])
  expect_identical(lormet:::ud_volume(uds$c), lormet:::ud_volume(full$c))
  # the plots, as the graphics calls they record
  drawn <- function(draw) {
    function(u) {
      pdf(NULL)
      dev.control("enable")
      on.exit(dev.off())
      draw(u)
      lapply(recordPlot()[[1]], function(op) op[[2]][-1])
    }
  }
  same(drawn(function(u) plot(u$c)))
  same(drawn(function(u) plot(u$pacing, scale = "probability")))
  same(drawn(function(u) plot(u, type = "isopleths")))
  # a level at the share on the grid, the volume of every cell beyond the window
  on_grid <- sum(uds$c$z) / (sum(uds$c$z) + uds$c$outside)
  expect_lt(on_grid, 1)
  same(function(u) ud_contour(u$c, on_grid))
  # a level above the volume beyond the window by rounding (the share on the
  # grid summed in another order may be) has its lines around the whole grid
  above <- lormet:::volume_beyond(lormet:::ud_cells(uds$c),
                                  uds$c$outside) * (1 + 4 * .Machine$double.eps)
  expect_lt(above, 1)
  skip_if_not_installed("sf")
  same(function(u) ud_contour(u, levels, as = "sf"))
  same(function(u) ud_contour(u$c, on_grid, as = "sf"))
  same(function(u) lormet:::isopleth_polygons(u$c, above))
  skip_if_not_installed("terra")
  same(function(u) terra::values(as_spatraster(u)))
})

test_that("the distributions of periods keep windows of their own, with the same doubles", {
  f <- window_fixture()
  track <- f$tracks$a
  by_period <- bb_ud(track, diffusion = 10, grid = f$grid, periods = track$time[15])
  bridges <- lormet:::state_bridges(track, lormet:::checked_diffusion(10), "smoothed")
  profile <- lormet:::bridge_profile(bridges$track, bridges$diffusion)
  cap <- lormet:::gauss_node_cap(bridges$track, profile, f$grid$cell_size)
  for (p in by_period) {
    expect_false(is.null(unclass(p)$window))
    # the states of the period rastered on the whole grid
    rule <- lormet:::state_rule(track$time, p$time_step, "gauss", lormet:::track_runs(track), cap)
    expect_identical(p$z, lormet:::ud_by_period(track, rule,
                                               bridges$diffusion, f$grid, track$time[15], 10,
                                               p$time_step, "gauss", only = p$period,
                                               walked = bridges$track)[[1]]$z)
  }
  expect_identical(ud_area(by_period),
                   ud_area(lormet:::new_bb_ud_periods(lapply(by_period, expanded))))
})

test_that("the memory guards count each animal's window, not the shared grid", {
  f <- window_fixture()
  tracks <- f$tracks[c("a", "b")]
  far <- tracks
  far$b$x <- far$b$x + 2e5
  grid <- bb_grid(far, cell_size = 100, buffer = 700)
  # the grid's cells would take more than the limit, each animal's far less
  cells <- length(grid$x) * length(grid$y)
  withr::local_options(lormet.max_memory = 20 * cells)
  expect_gt(64 * cells, getOption("lormet.max_memory"))
  expect_silent(bb_grid(far, cell_size = 100, buffer = 700))
  uds <- bb_ud(far, diffusion = 10, grid = grid)
  expect_identical(uds$a$z[, seq_len(10)], expanded(uds$a)$z[, seq_len(10)])
  # one track's grid is still the whole of its raster
  expect_error(bb_grid(far$a, cell_size = 1, buffer = 700), class = "lormet_error_memory")
})

test_that("a field named window is the distribution's own", {
  grid <- bb_grid(bb_simulate(20), cell_size = 100)
  z <- matrix(1 / (length(grid$x) * length(grid$y)), length(grid$x), length(grid$y))
  expect_error(new_bb_ud(grid, z, 0, window = 1:4), class = "lormet_error_argument")
})

test_that("the median state width is the weighted median of the widths", {
  grid <- lormet:::new_bb_grid(seq(0, 100, by = 10), seq(0, 100, by = 10), 10)
  set.seed(11)
  m <- 200
  var <- stats::runif(m, 0, 400)
  # point masses, repeated widths and states without weight
  var[c(3, 50, 51)] <- 0
  var[60:80] <- var[59]
  cases <- list(rep(1, m), c(rep(0, m / 2), stats::runif(m / 2)), stats::rexp(m), rep(0, m))
  for (w in cases) {
    states <- rbind(stats::runif(m, 0, 100), stats::runif(m, 0, 100), var, w)
    expect_identical(lormet:::median_state_sd(states, grid),
                     lormet:::weighted_median(sqrt(lormet:::bridge_variances(states, grid)), w))
  }
  states[4, 5] <- NaN
  expect_identical(lormet:::median_state_sd(states, grid), NA_real_)
})
