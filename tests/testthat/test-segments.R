# Behavioural segments from a diffusion path with a band.

# A track whose diffusion switches between `values`, `n` hourly fixes each.
switching_track <- function(n, values, seed = 1) {
  time <- x <- y <- numeric()
  for (k in seq_along(values)) {
    part <- bb_simulate(n, diffusion = values[k], error = 10, seed = seed + k)
    start <- if (length(time)) time[length(time)] + 3600 else 0
    from <- if (length(x)) c(x[length(x)], y[length(y)]) else c(0, 0)
    time <- c(time, start + part$time)
    x <- c(x, from[1] + part$x - part$x[1])
    y <- c(y, from[2] + part$y - part$y[1])
  }
  bb_track(data.frame(time = time, x = x, y = y), error = 10)
}

# A path over hourly breaks with bands of `values` times and over `factor`.
banded_path <- function(values, factor = 1.5) {
  bb_diffusion_path(values, 3600 * (seq_along(c(values, 0)) - 1), lower = values / factor,
                    upper = values * factor)
}

test_that("a track switching between two regimes gives one segment per regime", {
  # regimes longer than the default minimum of three windows (93 hours)
  track <- switching_track(120, c(2, 40, 2, 40))
  path <- bb_diffusion(track, method = "windowed")
  segments <- bb_segments(path)
  table <- as.data.frame(segments)
  expect_lte(nrow(table), 6L)
  expect_gte(nrow(table), 4L)
  # contiguous, covering the path, every interval in one segment
  expect_equal(table$start[-1], table$end[-nrow(table)])
  expect_equal(c(table$start[1], table$end[nrow(table)]), range(track$time))
  expect_equal(sum(table$intervals), nrow(track) - 1L)
  # the true changes (a fix interval after each regime's 119 hours) each lie
  # within a window's margin of a segment boundary, and the levels alternate
  changes <- 3600 * c(120, 240, 360) - 1800
  near <- vapply(changes, function(t) min(abs(table$start[-1] - t)), numeric(1))
  expect_true(all(near <= 11 * 3600), info = paste(near / 3600, collapse = ", "))
  low <- table$diffusion < 10
  expect_true(all(low[-1] != low[-nrow(table)]))
  # bb_ud takes them as periods: one distribution per segment, each
  # segment's share its time's share
  grid <- bb_grid(track, cell_size = 100, buffer = 1000)
  uds <- bb_ud(track, diffusion = path, grid = grid, time_step = 900, periods = segments)
  expect_identical(names(uds), table$segment)
  expect_equal(unname(vapply(uds, `[[`, numeric(1), "share")), table$duration / sum(table$duration),
               tolerance = 1e-9)
  expect_output(print(segments), "segment 1 .* to ")
})

test_that("the three passes follow their rules", {
  cases <- list(
    # overlapping bands throughout: one segment
    list(values = c(1, 1.2, 0.9, 1.1), min = 0, starts = 1L, diffusion = mean(c(1, 1.2, 0.9, 1.1))),
    # a step the bands resolve: two
    list(values = c(1, 1, 1, 10, 10, 10), min = 0, starts = c(1L, 4L), diffusion = c(1, 10)),
    # a one-hour blip: kept without a shortest segment, merged with one
    list(values = c(1, 1, 1, 10, 1, 1, 1), min = 0, starts = c(1L, 4L, 5L),
         diffusion = c(1, 10, 1)),
    # (the first of two equally close neighbours takes it)
    list(values = c(1, 1, 1, 10, 1, 1, 1), min = 7200, starts = c(1L, 5L),
         diffusion = c(13 / 4, 1)),
    # a short step of a ramp goes to the closer level
    list(values = c(1, 1, 1, 4, 10, 10, 10), min = 7200, starts = c(1L, 4L),
         diffusion = c(1, 34 / 4)),
    # pieces cut by the first pass that agree with each other are joined
    list(values = c(1, 1.6, 2.3, 1.5), min = 0, starts = 1L, diffusion = 1.6)
  )
  for (case in cases) {
    table <- as.data.frame(bb_segments(banded_path(case$values), min_duration = case$min))
    info <- paste(case$values, collapse = " ")
    expect_equal(table$start, 3600 * (case$starts - 1), info = info)
    expect_equal(table$diffusion, case$diffusion, info = info)
  }
  # a difftime gives the same segments as its seconds
  expect_equal(as.data.frame(bb_segments(banded_path(c(1, 1, 1, 10, 1, 1, 1)),
                                         as.difftime(2, units = "hours"))),
               as.data.frame(bb_segments(banded_path(c(1, 1, 1, 10, 1, 1, 1)), 7200)))
})

test_that("gaps weigh nothing in a segment's diffusion, and times keep their class", {
  path <- bb_diffusion_path(c(2, 2, 50, 2), c(0, 3600, 7200, 50000, 53600), lower = c(1, 1, 1, 1),
                            upper = c(4, 4, 100, 4))
  attr(path, "max_gap") <- 7200
  table <- as.data.frame(bb_segments(path, min_duration = 0))
  expect_equal(nrow(table), 1L)
  expect_equal(table$diffusion, 2)
  expect_equal(table$duration, 53600)
  at <- as.POSIXct("2024-05-01", tz = "UTC") + 3600 * (0:3)
  timed <- bb_diffusion_path(c(1, 10, 10), at, lower = c(0.5, 5, 5), upper = c(2, 20, 20))
  segments <- bb_segments(timed, min_duration = 0)
  expect_s3_class(as.data.frame(segments)$start, "POSIXct")
  expect_equal(as.character(segments(at + 1800)),
               c("segment 1", "segment 2", "segment 2", "segment 2"))
})

test_that("by default constant tracks stay whole and a switch of diffusion is found", {
  # a steady track the former minimum (a window's margin, 11 intervals) cut
  # in two where its windowed values drifted by a band
  steady <- bb_diffusion(bb_simulate(500, diffusion = 10, error = 20, seed = 57),
                         method = "windowed")
  expect_gt(nrow(as.data.frame(bb_segments(steady, min_duration = 11 * 3600))), 1L)
  whole <- bb_segments(steady)
  expect_equal(attr(whole, "min_duration"), 3 * 31 * 3600)
  expect_identical(nrow(as.data.frame(whole)), 1L)
  # a fourfold switch after 300 hours, found within a window
  switch <- as.data.frame(bb_segments(bb_diffusion(switching_track(300, c(5, 20)),
                                                   method = "windowed")))
  expect_identical(nrow(switch), 2L)
  expect_lte(abs(switch$start[2] - 300 * 3600), 31 * 3600)
})
