# Results in long form: one row per cell, the animal and period where there
# are several, the probabilities adding up to what lies on the grid.

herd_tracks <- function() {
  herd <- rbind(cbind(id = "b", as.data.frame(bb_simulate(24, interval = 1800, seed = 1))),
                cbind(id = "a", as.data.frame(bb_simulate(24, interval = 1800, seed = 2))))
  bb_track(herd, error = "error", id = "id")
}

test_that("distributions of animals and periods stack in long form, each summing to 1 - outside", {
  tracks <- herd_tracks()
  grid <- bb_grid(tracks, cell_size = 60, buffer = 150)
  uds <- suppressWarnings(bb_ud(tracks, diffusion = 10, grid = grid))
  cells <- length(grid$x) * length(grid$y)
  halves <- suppressWarnings(bb_ud(tracks, diffusion = 10, grid = grid, periods = 12 * 1800))
  cases <- list(
    list(ud = uds, columns = c("id", "x", "y", "probability"), parts = list(id = c("b", "a"))),
    list(ud = halves$a, columns = c("period", "x", "y", "probability"),
         parts = list(period = names(halves$a))),
    list(ud = halves, columns = c("id", "period", "x", "y", "probability"),
         parts = list(id = c("b", "a"), period = names(halves$a)))
  )
  for (case in cases) {
    df <- as.data.frame(case$ud)
    expect_identical(names(df), case$columns)
    expect_equal(nrow(df), cells * prod(lengths(case$parts)))
    for (column in names(case$parts)) expect_identical(unique(df[[column]]), case$parts[[column]])
  }
  # each animal's and each period's cells are its own distribution's, in its order
  df <- as.data.frame(halves)
  for (id in names(halves)) for (period in names(halves[[id]])) {
    ud <- halves[[id]][[period]]
    own <- df[df$id == id & df$period == period, c("x", "y", "probability")]
    expect_identical(own, as.data.frame(ud), ignore_attr = "row.names")
    expect_equal(sum(own$probability), 1 - ud$outside, tolerance = 1e-12)
  }
  df <- as.data.frame(uds)
  expect_equal(vapply(names(uds), function(id) sum(df$probability[df$id == id]), 0),
               1 - vapply(uds, `[[`, 0, "outside"), tolerance = 1e-12)
})

test_that("encounter and speed rasters give one row per cell, x fastest, with their values", {
  tracks <- herd_tracks()
  grid <- bb_grid(tracks, cell_size = 80, buffer = 200)
  eud <- suppressWarnings(encounter_ud(tracks$a, tracks$b, distance = 300, diffusion1 = 10,
                                       diffusion2 = 10,
                                       grid = grid, time_step = 900))
  df <- as.data.frame(eud)
  expect_identical(names(df), c("x", "y", "probability"))
  expect_equal(sum(df$probability), 1 - eud$outside, tolerance = 1e-12)
  speed <- speed_distribution(tracks$a, 10, grid, time_step = 900, window = c(-1800, 1800))
  df <- as.data.frame(speed)
  expect_identical(names(df), c("x", "y", "speed", "speed_sum", "density_sum"))
  expect_identical(df$x[1:2], grid$x[1:2])
  expect_identical(df$speed, as.vector(speed$speed))
})

test_that("the long form draws with ggplot2, a panel per animal", {
  skip_if_not_installed("ggplot2")
  tracks <- herd_tracks()
  uds <- suppressWarnings(bb_ud(tracks, diffusion = 10,
                                grid = bb_grid(tracks, cell_size = 100, buffer = 150)))
  plot <- ggplot2::ggplot(as.data.frame(uds), ggplot2::aes(x, y, fill = probability)) +
    ggplot2::geom_raster() + ggplot2::facet_wrap(~id)
  built <- ggplot2::ggplot_build(plot)
  expect_identical(nrow(built$layout$layout), 2L)
  expect_identical(nrow(built$data[[1]]), nrow(as.data.frame(uds)))
})

test_that("estimates, encounter results and grids are data frames; a track's times stay POSIXct", {
  tracks <- herd_tracks()
  estimate <- bb_diffusion(tracks$a)
  row <- as.data.frame(estimate)
  expect_identical(names(row), c("diffusion", "lower", "upper", "n_bridges", "edge"))
  expect_identical(row$diffusion, as.vector(unclass(estimate)))
  expect_identical(row$lower, attr(estimate, "ci")[[1]])
  herd <- as.data.frame(bb_diffusion(tracks))
  expect_identical(row, herd[herd$id == "a", -1], ignore_attr = "row.names")

  probability <- encounter_probability(tracks$a, tracks$b, 300, diffusion1 = 10, diffusion2 = 10,
                                       time_step = 900)
  expect_identical(as.data.frame(probability), probability$times)
  expect_identical(names(as.data.frame(probability))[1:2], c("time", "probability"))
  linear <- encounter_time(tracks$a, tracks$b, 300)
  expect_identical(as.data.frame(linear), linear$intervals)
  expect_identical(names(as.data.frame(linear)), c("start", "end", "duration"))
  test <- suppressWarnings(encounter_test(tracks$a, tracks$b, 300, diffusion1 = 10, diffusion2 = 10,
                                          time_step = 900, n = 19))
  shifts <- as.data.frame(test)
  expect_identical(names(shifts), c("kind", "lag", "expected_time"))
  expect_identical(shifts$kind, c("observed", rep("null", length(test$null))))
  expect_identical(shifts$expected_time, c(test$observed, test$null))
  expect_identical(shifts$lag[-1], test$lags)

  grid <- bb_grid(tracks, cell_size = 80, buffer = 200)
  centres <- as.data.frame(grid)
  expect_identical(names(centres), c("x", "y"))
  expect_identical(nrow(centres), length(grid$x) * length(grid$y))
  ud <- bb_ud(tracks$a, 10, grid, time_step = 900)
  expect_identical(centres, suppressWarnings(as.data.frame(ud))[c("x", "y")])

  # a track's times as it shows them: POSIXct where it has them, seconds otherwise
  start <- as.POSIXct("2024-05-01 06:00", tz = "Africa/Johannesburg")
  dated <- bb_track(data.frame(x = c(0, 50, 90), y = 0, time = start + c(0, 3600, 7200)), error = 5)
  fixes <- as.data.frame(dated)
  expect_s3_class(fixes$time, "POSIXct")
  expect_identical(attr(fixes$time, "tzone"), "Africa/Johannesburg")
  expect_equal(fixes$time, start + c(0, 3600, 7200))
  expect_identical(class(fixes), "data.frame")
  expect_identical(bb_track(fixes, error = "error"), dated)
  expect_type(as.data.frame(bb_simulate(5))$time, "double")
  herd <- bb_track(rbind(cbind(id = "a", fixes), cbind(id = "b", fixes)), id = "id",
                   error = "error")
  expect_s3_class(as.data.frame(herd)$time, "POSIXct")
  mixed <- lormet:::new_bb_track_list(list(a = dated, b = bb_simulate(5)))
  expect_type(as.data.frame(mixed)$time, "double")
})
