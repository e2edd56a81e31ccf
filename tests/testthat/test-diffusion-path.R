# Piecewise-constant diffusion paths: the step function, its pieces for the
# native integral, and the bridges it drives.

test_that("the path is values[k] on [breaks[k], breaks[k + 1]), the end values beyond", {
  path <- bb_diffusion_path(c(1, 5, 2), c(0, 10, 30, 60))
  cases <- rbind(c(-1e9, 1), c(-1, 1), c(0, 1), c(9.999999, 1), c(10, 5), c(29.999999, 5),
                 c(30, 2), c(59.999999, 2), c(60, 2), c(1e9, 2))
  expect_identical(path(cases[, 1]), cases[, 2])
  expect_identical(path(numeric()), numeric())
  expect_identical(path(c(5, NaN, NA)), c(1, NA, NA))
  expect_identical(attr(path, "lormet_path"), list(breaks = c(0, 10, 30, 60), values = c(1, 5, 2)))
  expect_s3_class(path, c("bb_diffusion_path", "function"), exact = TRUE)
  expect_identical(as.data.frame(path),
                   data.frame(start = c(0, 10, 30), end = c(10, 30, 60), value = c(1, 5, 2)))
})

test_that("a path keeps the class of the times it was made from", {
  origin <- as.POSIXct("2024-05-01", tz = "UTC")
  fixes <- data.frame(x = c(0, 100, 50), y = c(0, 0, 80), time = origin + c(0, 3600, 7200))
  from_track <- bb_diffusion_path(c(3, 30), bb_track(fixes, error = 10))
  from_times <- bb_diffusion_path(c(3, 30), origin + c(0, 3600, 7200))
  for (path in list(from_track, from_times)) {
    expect_identical(attr(path, "lormet_path")$breaks, as.double(origin) + c(0, 3600, 7200))
    df <- as.data.frame(path)
    expect_identical(df$start, origin + c(0, 3600))
    expect_identical(attr(df$end, "tzone"), "UTC")
    expect_identical(path(as.double(origin) + 3600), 30)
    expect_output(print(path), "from 2024-05-01 00:00:00 to 2024-05-01 02:00:00")
  }
})

test_that("bad pieces stop with the argument named", {
  cases <- list(
    list(c(1, 2), c(0, 10),
         "`values` must have one value per interval between the breaks, 1, not 2"),
    list(c(1, -2), c(0, 10, 20), "`values` must be non-negative; element 2 is -2"),
    list(c(1, NA), c(0, 10, 20), "`values` must be finite; element 2 is NA"),
    list(1, 5, "`breaks` must have at least 2 elements"),
    list(c(1, 2), c(0, 10, 10), "`breaks` must be strictly increasing; row 3 repeats row 2"),
    list(c(1, 2), c(0, Inf, 20), "`breaks` must be finite"),
    list("a", c(0, 10), "`values` must be a numeric vector")
  )
  for (case in cases) {
    expect_error(bb_diffusion_path(case[[1]], case[[2]]), case[[3]], fixed = TRUE,
                 class = "lormet_error_argument")
  }
  bands <- list(
    list(c(1, 1), NULL, "`upper` must be given with `lower`"),
    list(c(1, 3), c(2, 4), "`lower` must bracket `values`; element 2 is above its value"),
    list(c(1, 1), c(2, 1.5), "`upper` must bracket `values`; element 2 is below its value"),
    list(c(1, 1), c(2, NA), "`upper` must be free of missing values; element 2 is NA"),
    list(c(1, 1), 3, "`upper` must have one value per interval between the breaks, 2, not 1")
  )
  for (case in bands) {
    expect_error(bb_diffusion_path(c(2, 2), c(0, 10, 20), case[[1]], case[[2]]), case[[3]],
                 fixed = TRUE, class = "lormet_error_argument")
  }
  # A path altered after it was made is checked where a bridge takes it.
  track <- bb_simulate(3)
  path <- bb_diffusion_path(c(2, 4), track)
  attr(path, "lormet_path")$values <- c(2, -4)
  expect_error(bb_states(track, 100, path), "`diffusion values` must be non-negative",
               class = "lormet_error_argument")
})

test_that("bridge states under a path are those of each piece's constant", {
  track <- bb_simulate(5, interval = 600, diffusion = 5, error = 10)
  values <- c(1, 30, 4, 0.5)
  path <- bb_diffusion_path(values, track)
  times <- c(0, 150, 600, 700, 1199, 1500, 1800, 2100, 2400)
  states <- bb_states(track, times, path, states = "bridge")
  # The segment of each time (the last fix ends the last segment).
  segment <- pmin(findInterval(times, track$time), 4L)
  for (k in unique(segment)) {
    at <- which(segment == k)
    constant <- bb_states(track, times, values[k], states = "bridge")
    expect_equal(states[at, c("x", "y", "var")], constant[at, c("x", "y", "var")],
                 tolerance = 1e-12,
                 label = paste("segment", k))
  }
  one <- bb_diffusion_path(7, range(track$time))
  expect_equal(bb_states(track, times, one), bb_states(track, times, 7), tolerance = 1e-14)
})

test_that("plot draws pieces, change points and gaps on a log axis", {
  track <- bb_track(data.frame(time = c(0, 1, 2, 3, 20, 21) * 3600, x = 0:5, y = 0), error = 5)
  path <- bb_diffusion_path(c(2, 2, 40, 40, 0), track)
  expect_identical(lormet:::path_change_points(path), c(7200, 72000))
  file <- withr::local_tempfile(fileext = ".png")
  grDevices::png(file)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_invisible(plot(path))
  expect_identical(graphics::par("ylog"), TRUE)
  # A band with a lower end of 0 and an infinite upper end stays on the axis.
  banded <- bb_diffusion_path(c(2, 2, 40, 40, 1), track, c(1, 0, 20, 20, 0.5), c(4, 4, 80, Inf, 3))
  expect_invisible(plot(banded))
  shown <- 10^graphics::par("usr")[3:4]
  expect_true(shown[1] < 0.05 && shown[2] > 80 && shown[2] < 120)
  expect_error(plot(path, change_points = 2.5), "`change_points` must be a whole number or Inf",
               class = "lormet_error_argument")
  # Pieces with a lower end of 0 are counted apart from the ratio of ends.
  expect_output(print(banded), "a median 5, from 4 to Inf; 1 piece with a lower end of 0",
                fixed = TRUE)
})

test_that("a path of many steps marks the strongest, and months span the date axis", {
  # Five months of daily pieces, alternating 1 and 2 with ten steps of 1 to 50.
  breaks <- as.POSIXct("2024-01-10", tz = "UTC") + (0:150) * 86400
  values <- rep(c(1, 2), 75)
  values[seq(10, 140, by = 14)] <- 50
  path <- bb_diffusion_path(values, breaks)
  expect_identical(lormet:::path_change_points(path),
                   sort(as.double(breaks[c(seq(10, 140, by = 14), seq(11, 141, by = 14))])))
  expect_length(lormet:::path_change_points(path, most = Inf), 149L)
  pdf(NULL)
  on.exit(dev.off())
  dev.control("enable")
  plot(path)
  drawn <- unlist(lapply(recordPlot()[[1]], function(call) Filter(is.character, call[[2]])))
  expect_true(all(c("Feb", "Mar", "Apr", "May", "Jun") %in% drawn))
  expect_true("time (2024, UTC)" %in% drawn)
})
