# speed_distribution(): the R interface to the speed rasters.

small_track <- function() bb_simulate(30, interval = 600, diffusion = 5, error = 10, seed = 3)

test_that("speed_distribution returns the native sums, their ratio and the grid", {
  track <- small_track()
  grid <- bb_grid(track, cell_size = 40, buffer = 150)
  sp <- speed_distribution(track, 5, grid, time_step = 300, window = c(-600, 900))
  expect_s3_class(sp, "bb_speed")
  expect_identical(sp$x, grid$x)
  expect_identical(sp$y, grid$y)
  expect_identical(sp$track, track)
  expect_identical(dim(sp$speed), c(length(grid$x), length(grid$y)))
  layout <- lormet:::speed_track_layout(track$x, track$y, track$time, track$error^2,
                                        function(t) rep(5, length(t)))
  native <- lormet:::native_speed(layout, lormet:::grid_centres_layout(grid), 300, c(-600, 900))
  # The same walk, on coordinates from the grid's first centre.
  expect_equal(sp$speed_sum, native[[1]], tolerance = 1e-12)
  expect_equal(sp$density_sum, native[[2]], tolerance = 1e-12)
  reached <- sp$density_sum > 0
  expect_true(any(reached) && any(!reached))
  expect_identical(is.na(sp$speed), !reached)
  expect_identical(sp$speed[reached], sp$speed_sum[reached] / sp$density_sum[reached])
  # A constant function is the same diffusion as the number.
  same <- speed_distribution(track, function(t) rep(5, length(t)), grid, 300, c(-600, 900))
  expect_identical(same$speed, sp$speed)
  # A coefficient that grows in time moves faster late in the track.
  growing <- speed_distribution(track, function(t) 1 + t / 2000, grid, 300, c(-600, 900))
  expect_false(identical(growing$speed, sp$speed))
})

test_that("as.data.frame lists cells with x fastest; print and plot describe the map", {
  track <- small_track()
  sp <- speed_distribution(track, 5, bb_grid(track, 60, buffer = 100), 600, c(-600, 600))
  df <- as.data.frame(sp)
  nx <- length(sp$x)
  expect_named(df, c("x", "y", "speed", "speed_sum", "density_sum"))
  expect_identical(nrow(df), nx * length(sp$y))
  expect_identical(df$x[1:2], sp$x[1:2])
  expect_identical(df$y[c(1, nx + 1)], sp$y[1:2])
  expect_identical(df$speed[nx + 2], sp$speed[2, 2])
  expect_output(print(sp), "<bb_speed> .* cells .*steps of 10 minutes, window -600 to 600 s")
  expect_output(print(sp), "mean speed in [0-9]+ cells")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(sp))
  expect_invisible(plot(sp, classes = 3, scale = "linear", legend = FALSE, track = FALSE))
  expect_error(plot(sp, classes = 0), "`classes` must be at least 1",
               class = "lormet_error_argument")
})

test_that("a window longer than the track warns and maps nothing", {
  track <- small_track()
  span <- diff(range(track$time))
  expect_warning(sp <- speed_distribution(track, 5, bb_grid(track, 100), 600, c(-span, 600)),
                 "no step fits")
  expect_true(all(is.na(sp$speed)))
  expect_output(print(sp), "no cell reached")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(sp))
})

test_that("steps that reach no cell warn rather than map nothing silently", {
  track <- small_track()
  grid <- bb_grid(track, 100)
  still <- track
  still$error <- 0
  expect_warning(sp <- speed_distribution(still, 0, grid, 600, c(-600, 600)),
                 "no step reaches a cell: without location error and diffusion")
  expect_true(all(is.na(sp$speed)))
  away <- new_bb_grid(grid$x + 1e6, grid$y, grid$cell_size)
  expect_warning(speed_distribution(track, 5, away, 600, c(-600, 600)),
                 "no step reaches a cell of the grid, which lies away from the track")
  expect_no_warning(speed_distribution(track, 5, grid, 600, c(-600, 600)))
  # cells that cover the track but are coarse against its narrow bridges
  narrow <- bb_simulate(30, diffusion = 0.01, error = 2)
  coarse <- bb_grid(narrow, cell_size = 5000, buffer = 0)
  expect_warning(speed_distribution(narrow, 0.01, coarse, 600, c(-1800, 1800)),
                 paste("no step reaches a cell centre: the cells \\(5000 map units\\) are coarse",
                       "against the bridges, whose median standard deviation is [0-9.]+ map units"),
                 class = "lormet_warning_no_cells")
})

test_that("speed_distribution takes bb_ud()'s default time step, and names missing arguments", {
  track <- small_track()
  grid <- bb_grid(track, 100)
  step <- lormet:::default_time_step(track, grid$cell_size)
  sp <- speed_distribution(track, 5, grid, window = c(-600, 600))
  expect_identical(sp$time_step, step)
  expect_identical(sp$speed, speed_distribution(track, 5, grid, step, c(-600, 600))$speed)
  expect_identical(bb_ud(track, 5, grid)$time_step, step)
  for (call in list(quote(speed_distribution(track, 5, grid)),
                    quote(speed_distribution(track, grid = grid, window = c(-600, 600))),
                    quote(speed_distribution(track, 5, window = c(-600, 600))))) {
    expect_error(eval(call), "^`(window|diffusion|grid)` is missing, with no default$",
                 class = "lormet_error_argument")
  }
})

test_that("a step on a fix without error that lies on a cell centre gives the limit, not NaN", {
  # Fixes without location error on cell centres, with steps at every fix
  # time (steps of 60 s from 60 s): at those steps the bridge is a point on
  # a centre. That cell takes the limit of its sums as the centre nears the
  # point, which a grid shifted by a millionth of a unit gives to 1e-6.
  grid <- new_bb_grid(seq(-50, 350, by = 10), seq(-50, 100, by = 10), 10)
  track <- bb_track(data.frame(x = c(0, 100, 200, 300), y = c(0, 0, 50, 0),
                               time = c(0, 600, 1200, 1800)))
  near <- new_bb_grid(grid$x + 1e-6, grid$y + 1e-6, 10)
  for (time_step in c(60, 120)) {
    sp <- speed_distribution(track, 1, grid, time_step, c(-60, 60))
    expect_false(anyNA(sp$density_sum), info = time_step)
    expect_false(anyNA(sp$speed_sum), info = time_step)
    shifted <- speed_distribution(track, 1, near, time_step, c(-60, 60))
    expect_equal(sp$density_sum, shifted$density_sum, tolerance = 1e-6, info = time_step)
    expect_equal(sp$speed, shifted$speed, tolerance = 1e-6, info = time_step)
  }
  # Without diffusion every step is a point: at the centres it lies on it
  # adds nothing either, so no step reaches a cell (this stopped with
  # "missing value where TRUE/FALSE needed").
  expect_warning(none <- speed_distribution(track, 0, grid, 60, c(-60, 60)),
                 "no step reaches a cell: without location error and diffusion",
                 class = "lormet_warning_no_cells")
  expect_identical(range(none$density_sum), c(0, 0))
})

test_that("POSIXct tracks step in seconds and hand the function seconds", {
  fixes <- data.frame(x = c(0, 100, 250, 300), y = c(0, 50, 20, 90),
                      time = as.POSIXct("2024-05-01", tz = "UTC") + c(0, 1800, 3600, 5400))
  track <- bb_track(fixes, error = 5)
  seen <- NULL
  f <- function(t) {
    seen <<- range(c(seen, t))
    rep(2, length(t))
  }
  sp <- speed_distribution(track, f, bb_grid(track, 20, buffer = 60), 300, c(-300, 300))
  expect_true(all(seen >= min(track$time) & seen <= max(track$time)))
  expect_true(any(sp$speed > 0, na.rm = TRUE))
})

test_that("arguments are validated with messages that name them", {
  track <- small_track()
  grid <- bb_grid(track, 60)
  run <- function(track = small_track(), diffusion = 5, grid = bb_grid(small_track(), 60),
                  time_step = 600, window = c(-600, 600)) {
    speed_distribution(track, diffusion, grid, time_step, window)
  }
  # step times count from the first fix: a step must advance them over a long track
  late <- bb_track(data.frame(x = c(0, 1), y = c(0, 1), time = c(0, 1e9)))
  cases <- list(
    list(list(track = as.data.frame(track)), "`track` must be a track made by bb_track()"),
    list(list(track = track[1, ]), "`track` must have at least two fixes, not 1"),
    list(list(diffusion = -1), "`diffusion` must be non-negative"),
    list(list(diffusion = "fast"),
         "`diffusion` must be a non-negative number or a function of time, not character fast"),
    list(list(diffusion = function(t) 1), "`diffusion` must return one number per time"),
    list(list(diffusion = function(t) ifelse(t > 3600, -1, 1)),
         paste0("`diffusion` must return finite non-negative values; at time 4200 \\(fix 8\\) it ",
                "returned -1")),
    # right at the fixes, wrong between them, where only the integrals see it
    list(list(diffusion = function(t) ifelse(t %% 600 == 0, 10, -5)),
         "`diffusion` must return finite non-negative values; at time [0-9.]+ it returned -5"),
    list(list(diffusion = function(t) ifelse(t %% 600 == 0, 10, NA_real_)),
         "`diffusion` must return finite non-negative values; at time [0-9.]+ it returned NA"),
    list(list(diffusion = function(t) if (all(t %% 600 == 0)) rep(10, length(t)) else 1),
         "`diffusion` must return one number per time; given 21 times it returned numeric 1"),
    list(list(grid = list(x = 1:3, y = 1:3)), "`grid` must be a grid made by bb_grid()"),
    list(list(grid = structure(list(x = c(3, 2), y = 1, cell_size = 1), class = "bb_grid")),
         "`grid\\$x` must be strictly increasing"),
    list(list(time_step = 0), "`time_step` must be positive"),
    list(list(time_step = NA_real_), "`time_step` must be a number"),
    list(list(time_step = c(1, 2)), "`time_step` must be a single number"),
    list(list(track = late, grid = bb_grid(late, 1), time_step = 1e-9, window = c(0, 1)),
         "`time_step` is too small to advance step times of magnitude 1e\\+09"),
    list(list(window = 600), "`window` must be two offsets c\\(a, b\\) in seconds"),
    list(list(window = c("a", "b")), "`window` must be two offsets"),
    list(list(window = c(NA, 1)), "`window` must be finite; element 1 is NA"),
    list(list(window = c(60, 600)), "start offset must be <= 0, not 60"),
    list(list(window = c(-600, -60)), "end offset must be >= 0, not -60"),
    list(list(window = c(0, 0)), "`window` must have a positive length")
  )
  for (case in cases) expect_error(do.call(run, case[[1]]), case[[2]],
                                   class = "lormet_error_argument")
})
