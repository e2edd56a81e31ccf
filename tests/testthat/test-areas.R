# Home-range areas: the crossing cell counted by its share, the warning on
# coarse cells, areas in the units of the map; and the answers that used to
# be silently wrong (state weights, times of a list, encounters of animals
# whose positions are known exactly).

# The area of a level, cell by cell: whole cells in decreasing order of
# probability while the level is not reached, then the share of the next.
reference_area <- function(z, outside, level, cell) {
  p <- sort(z[z > 0], decreasing = TRUE) / (sum(z) + outside)
  need <- level
  cells <- 0
  for (q in p) {
    if (need <= q) return((cells + need / q) * cell^2)
    cells <- cells + 1
    need <- need - q
  }
  cells * cell^2
}

test_that("areas are continuous and increasing in the level, whole cells on cell boundaries", {
  set.seed(4)
  grid <- new_bb_grid(seq(5, 95, by = 10), seq(5, 55, by = 10), 10)
  z <- matrix(rexp(60)^3, 10, 6)
  z[sample(60, 12)] <- 0
  z <- 0.9 * z / sum(z)
  ud <- new_bb_ud(grid, z, outside = 0.1)
  levels <- c(1e-6, 0.01, seq(0.05, 0.9, by = 0.05))
  areas <- ud_area(ud, levels)$area
  expect_equal(areas, vapply(levels, function(l) reference_area(z, 0.1, l, 10), 0),
               tolerance = 1e-12)
  expect_true(all(areas > 0))
  expect_true(all(diff(areas) > 0))
  # no jump across a cell boundary: a level just below and just above it
  top <- sort(z, decreasing = TRUE)
  boundary <- sum(top[1:7]) / 1
  near <- ud_area(ud, boundary + c(-1e-9, 0, 1e-9))$area
  expect_equal(near, rep(700, 3), tolerance = 1e-6)
  # a top cell of 0.68 gives the 20 % and 50 % areas their shares of it
  peak <- new_bb_ud(new_bb_grid(c(0, 10), 0, 10), matrix(c(0.68, 0.32), 2, 1), outside = 0)
  expect_equal(ud_area(peak, c(0.2, 0.5, 0.84))$area, c(0.2 / 0.68, 0.5 / 0.68, 1.5) * 100,
               tolerance = 1e-12)
})

test_that("home ranges of ud_overlap count the crossing cell as ud_area does", {
  grid <- new_bb_grid(seq(5, 95, by = 10), seq(5, 95, by = 10), 10)
  normal <- function(mean) {
    px <- diff(stats::pnorm(seq(0, 100, by = 10), mean, 15))
    z <- outer(px, diff(stats::pnorm(seq(0, 100, by = 10), 50, 15)))
    new_bb_ud(grid, z, outside = 1 - sum(z))
  }
  a <- normal(45)
  b <- normal(55)
  for (level in c(0.3, 0.5, 0.9)) {
    # x's home range holds exactly the level of x, and covers all of itself
    expect_equal(ud_overlap(a, a, "PHR", levels = level), level, tolerance = 1e-12)
    expect_equal(ud_overlap(a, a, "HR", levels = level), 1)
    # the shared area is at most either home range
    hr <- ud_overlap(a, b, "HR", levels = level)
    expect_true(hr > 0 && hr < 1)
    expect_equal(hr * ud_area(a, level)$area,
                 ud_overlap(b, a, "HR", levels = level) * ud_area(b, level)$area)
  }
})

test_that("coarse cells warn with the areas on cells half as large, computed", {
  track <- bb_simulate(60, interval = 600, diffusion = 5, error = 10, seed = 2)
  grid <- bb_grid(track, cell_size = 150, buffer = 600)
  ud <- bb_ud(track, 5, grid, time_step = 120)
  expect_gt(grid$cell_size, 2 * ud$bridge_sd)
  w <- tryCatch(ud_area(ud, c(0.5, 0.95)), lormet_warning_coarse_cells = identity)
  expect_s3_class(w, "lormet_warning_coarse_cells")
  expect_match(conditionMessage(w), "on cells half as large \\(75\\) they are .* smaller at 50 %")
  half <- new_bb_grid(as.vector(rbind(grid$x - 37.5, grid$x + 37.5)),
                      as.vector(rbind(grid$y - 37.5, grid$y + 37.5)), 75)
  finer <- suppressWarnings(ud_area(bb_ud(track, 5, half, time_step = 120), c(0.5, 0.95)))
  expect_equal(w$other_area, finer$area)
  expect_equal(w$change, finer$area / w$area - 1)
  # cells that follow the bridges do not warn
  fine <- bb_ud(track, 5, bb_grid(track, cell_size = ud$bridge_sd, buffer = 600), time_step = 120)
  expect_no_warning(ud_area(fine))
  # under a memory limit that refuses the finer raster, the coarser one
  withr::local_options(lormet.max_memory = 64 * length(grid$x) * length(grid$y) * 2)
  w2 <- tryCatch(ud_area(ud, 0.5), lormet_warning_coarse_cells = identity)
  expect_match(conditionMessage(w2), "on cells twice as large \\(300\\) they are .* larger")
})

test_that("areas print in km^2, ha or m^2 on metric maps and in map units^2 otherwise", {
  skip_if_not_installed("sf")
  grid <- new_bb_grid(c(0, 1000), 0, 1000)
  z <- matrix(c(0.6, 0.4), 2, 1)
  cases <- list(
    list(crs = NULL, cell = 1000, expect = "833300 map units\\^2"),
    list(crs = "EPSG:32736", cell = 2000, expect = "3.333 km\\^2"),
    list(crs = "EPSG:32736", cell = 200, expect = "3.333 ha"),
    list(crs = "EPSG:32736", cell = 10, expect = "83.33 m\\^2"),
    list(crs = "EPSG:2263", cell = 1000, expect = "7.742 ha")
  )
  for (case in cases) {
    g <- new_bb_grid(c(0, case$cell), 0, case$cell, crs = lormet:::check_crs(case$crs))
    ud <- new_bb_ud(g, z, outside = 0)
    expect_output(print(ud_area(ud, 0.5)), case$expect, info = format(case$crs %||% "none"))
    expect_output(print(ud), paste("50 % isopleth:", case$expect),
                  info = format(case$crs %||% "none"))
  }
  expect_output(print(bb_grid(bb_track(data.frame(x = c(1e6, 1.01e6), y = 1.01032e6, time = 0:1)),
                              100)),
                "y 1010220 to 1010420$")
})

test_that("cell sizes, diffusions, speeds and distances print in the map's unit", {
  skip_if_not_installed("sf")
  for (crs in list(NULL, 32736)) {
    unit <- if (is.null(crs)) "map units" else "m"
    track <- bb_track(as.data.frame(bb_simulate(30)), error = "error", crs = crs %||% NA)
    grid <- bb_grid(track, 200, buffer = 400)
    ud <- bb_ud(track, 10, grid)
    speed <- speed_distribution(track, 10, grid, 1800, c(-1800, 1800))
    met <- encounter_ud(track, track, 50, 10, 10, grid, time_step = 1800)
    printed <- c(capture.output(print(grid)), capture.output(print(ud)),
                 capture.output(print(speed)),
                 capture.output(print(met)))
    # speeds in the unit of their plot's key: km/h for walkers on a metric map
    expected <- c(paste("cells of 200", unit),
                  paste(if (is.null(crs)) "map units per second" else "km/h", "\\(median"),
                  paste0("10 ", unit, "\\^2 per second"), paste("within 50", unit))
    for (pattern in expected) expect_match(printed, pattern, all = FALSE, info = pattern)
    if (!is.null(crs)) expect_no_match(printed, "map units")
  }
})

test_that(paste0("diffusion estimates carry the track's system: printed in m^2 per second, still ",
                 "numbers and paths"), {
  skip_if_not_installed("sf")
  sim <- as.data.frame(bb_simulate(80))
  lonlat <- suppressMessages(bb_track(bb_simulate(80, lonlat = c(31.9, -24.9))))
  tracks <- list(none = bb_track(sim, error = "error"),
                 utm = bb_track(sim, error = "error", crs = 32736),
                 local = lonlat)
  for (name in names(tracks)) {
    track <- tracks[[name]]
    unit <- if (name == "none") "map units" else "m"
    d <- bb_diffusion(track)
    path <- suppressWarnings(bb_diffusion(track, method = "windowed", window = 21, margin = 7))
    expect_identical(attr(d, "crs"), attr(track, "crs"), info = name)
    expect_identical(attr(path, "crs"), attr(track, "crs"), info = name)
    expect_output(print(d), paste0("^<bb_diffusion> [0-9.]+ ", unit, "\\^2 per second \\(95"),
                  info = name)
    expect_output(print(path),
                  paste0("\ndiffusion [0-9.]+ to [0-9.]+ ", unit, "\\^2 per second, median"),
                  info = name)
  }
  # the attribute changes nothing where a number or a path goes
  track <- tracks$utm
  d <- bb_diffusion(track)
  expect_identical(as.double(d), as.vector(unclass(d)))
  expect_identical(attributes(as.double(d)), NULL)
  grid <- bb_grid(track, 100, buffer = 1500)
  expect_identical(bb_ud(track, d * 2, grid)$z, bb_ud(track, as.double(d) * 2, grid)$z)
  path <- suppressWarnings(bb_diffusion(track, method = "windowed", window = 21, margin = 7))
  plain <- bb_diffusion_path(as.data.frame(path)$value, track)
  expect_identical(bb_ud(track, path, grid)$z, bb_ud(track, plain, grid)$z)
  expect_identical(encounter_probability(track, track, 50, d, path)$expected_time,
                   encounter_probability(track, track, 50, as.double(d), plain)$expected_time)
})

test_that("summary gives a table of animal, level and area", {
  tracks <- list(a = bb_simulate(40, seed = 1), b = bb_simulate(40, seed = 2))
  uds <- bb_ud(tracks, diffusion = 10)
  s <- summary(uds, levels = c(0.5, 0.9))
  expect_s3_class(s, "bb_area")
  expect_identical(names(s), c("animal", "level", "area"))
  expect_identical(s$animal, c("a", "a", "b", "b"))
  expect_identical(s$area, ud_area(uds, c(0.5, 0.9))$area)
  one <- summary(uds$a)
  expect_identical(one$area, ud_area(uds$a)$area)
  expect_output(print(s), "animal level")
})

test_that("the silent mistakes give errors naming the argument or the right answer", {
  track <- bb_track(data.frame(x = c(0, 100, 200), y = c(0, 50, 0), time = c(0, 150, 300)))
  # times beyond the track stand for no time beyond it
  cases <- list(list(c(-200, 500), c(150, 150)),
                list(c(-900, -500, 100, 600, 800), c(0, 50, 150, 100, 0)),
                list(c(0, 100, 200, 300), c(50, 100, 100, 50)), list(c(-10, -5), c(0, 0)))
  for (case in cases) {
    expect_equal(bb_states(track, case[[1]], 1)$weight, case[[2]], info = format(case[[1]]))
  }
  # every animal of a list gets all the times of a vector
  tracks <- list(a = bb_simulate(10, seed = 1), b = bb_simulate(10, seed = 2))
  states <- bb_states(tracks, times = c(3600, 7200), diffusion = 5)
  expect_identical(vapply(states, nrow, 1L), c(a = 2L, b = 2L))
  # two identical tracks without error or diffusion meet where they are
  still <- bb_track(data.frame(x = c(0, 100, 200), y = c(0, 50, 0), time = c(0, 150, 300)))
  grid <- bb_grid(still, 10, 50)
  for (distance in c(0, 1, 100)) {
    e <- encounter_ud(still, still, distance, 0, 0, grid, time_step = 10)
    expect_equal(e$outside, 0, info = distance)
    expect_equal(e$z, bb_ud(still, 0, grid, 10, time_rule = "uniform")$z, tolerance = 1e-12,
                 info = distance)
  }
})

test_that("the default grid's cells give areas within 3 % of their limit as the cells shrink", {
  track <- bb_simulate(80, seed = 1)
  ud <- bb_ud(track, 10)
  cell <- ud$grid$cell_size
  buffer <- (diff(range(ud$grid$x)) + cell - diff(range(track$x))) / 2
  # the same extent and time step, only the cells finer
  on_cells <- function(side) {
    ud_area(bb_ud(track, 10, bb_grid(track, side, buffer), time_step = ud$time_step),
            c(0.5, 0.95))$area
  }
  fine <- on_cells(cell / 2)
  finer <- on_cells(cell / 4)
  limit <- finer + (finer - fine) / 3
  expect_lt(max(abs(ud_area(ud, c(0.5, 0.95))$area / limit - 1)), 0.03)
})

test_that(paste0("areas of several animals by period keep the unit, and units = \"m\" gives ",
                 "metric areas without a system"), {
  herd <- rbind(cbind(id = "a", as.data.frame(bb_simulate(60, interval = 1800, seed = 1))),
                cbind(id = "b", as.data.frame(bb_simulate(60, interval = 1800, seed = 2))))
  halves <- 30 * 1800
  cases <- list(
    list(name = "EPSG:32736",
         tracks = function() bb_track(herd, error = "error", id = "id", crs = 32736), needs = "sf"),
    list(name = "units = \"m\"",
         tracks = function() bb_track(herd, error = "error", id = "id", units = "m"), needs = NULL),
    list(name = "units = \"km\"", tracks = function() {
      km <- transform(herd, x = x / 1000, y = y / 1000, error = error / 1000)
      bb_track(km, error = "error", id = "id", units = "km")
    }, needs = NULL)
  )
  for (case in cases) {
    if (!is.null(case$needs) && !requireNamespace(case$needs, quietly = TRUE)) next
    tracks <- case$tracks()
    diffusion <- if (grepl("km", case$name)) 1e-5 else 10    # 10 m^2 per second
    uds <- bb_ud(tracks, diffusion = diffusion, periods = halves)
    areas <- ud_area(uds, 0.95)
    expect_output(print(areas), "[0-9] (km\\^2|ha)", info = case$name)
    expect_output(print(summary(uds, 0.95)), "[0-9] (km\\^2|ha)", info = case$name)
    expect_identical(names(summary(uds, 0.95)), c("animal", "period", "level", "area"),
                     info = case$name)
    expect_output(print(uds$a[[1]]), "isopleth: [0-9.]+ (km\\^2|ha)", info = case$name)
    expect_output(print(ud_area(bb_ud(tracks, diffusion), 0.95)), "[0-9] (km\\^2|ha)",
                  info = case$name)
  }
  local <- bb_track(herd[herd$id == "a", ], error = "error", units = "m")
  expect_output(print(local), "coordinate reference system: local coordinates in m")
  expect_output(print(bb_grid(local, 100)), "cells of 100 m")
  mixed <- lormet:::new_bb_track_list(list(a = local, b = bb_track(herd[herd$id == "b", ],
                                                                   error = "error", units = "km")))
  expect_output(print(mixed), "coordinate reference systems: differ between the animals")
  # a local system has no place on the globe: no longitude for day and night
  expect_error(bb_ud(local, 10, periods = "day"),
               paste0("`periods` of day and night need the local time.*its local one, of `units`, ",
                      "has no place on the globe"), class = "lormet_error_argument")
  expect_error(bb_track(herd, id = "id", units = "m", crs = 32736),
               "`units` is for coordinates without a coordinate reference system",
               class = "lormet_error_argument")
  expect_error(bb_track(herd, id = "id", units = "metres"),
               "`units` must be \"m\", \"km\" or \"ft\"", class = "lormet_error_argument")
  skip_if_not_installed("sf")
  expect_error(bb_track(herd, id = "id", crs = NA, project_to = 32736), "`project_to` needs `crs`",
               class = "lormet_error_argument")
  expect_match(format(sf::st_area(ud_contour(bb_ud(local, 10), 0.95, as = "sf"))), "\\[m\\^2\\]")
})

test_that("areas print in one unit per table, and a single distribution has no animal column", {
  skip_if_not_installed("sf")
  areas <- lormet:::new_bb_area(data.frame(level = 0.95, area = 8e5, area_lower = 5e5,
                                           area_upper = 1.2e6),
                                "EPSG:32735")
  shown <- format(areas)
  units <- sub("^[0-9.]+ ", "", unlist(shown[c("area", "area_lower", "area_upper")]))
  expect_identical(unique(units), "km^2")
  ud <- bb_ud(bb_simulate(40, seed = 1), diffusion = 10)
  expect_identical(names(summary(ud)), c("level", "area"))
})

test_that("ud_area(ci = TRUE) of several animals, or of periods, shows its progress", {
  skip_if_not_installed("cli")
  tracks <- list(a = bb_simulate(40, seed = 1), b = bb_simulate(40, seed = 2))
  uds <- bb_ud(tracks, diffusion = bb_diffusion(tracks))
  halves <- bb_ud(tracks$a, bb_diffusion(tracks$a), periods = tracks$a$time[20])
  # the bars asked for, whatever cli shows of them (it throttles its updates)
  seen <- new.env()
  seen$bars <- character()
  suppressMessages(trace("progress_bar", where = asNamespace("lormet"), print = FALSE,
                         tracer = bquote(assign("bars",
                                                c(.(seen)$bars, sprintf("%s: %g", name, total)),
                                                 envir = .(seen)))))
  on.exit(suppressMessages(untrace("progress_bar", where = asNamespace("lormet"))))
  withr::local_options(lormet.progress = TRUE)
  # a herd's ends, each one run over the animals; the periods under one bar
  expected <- list(c("Areas at the diffusion's lower end: 2",
                     "Areas at the diffusion's upper end: 2"),
                   "Areas at the diffusion's interval: 2")
  for (i in 1:2) {
    seen$bars <- character()
    suppressMessages(ud_area(list(uds, halves)[[i]], 0.95, ci = TRUE))
    expect_identical(grep("^Areas", seen$bars, value = TRUE), expected[[i]])
  }
  # without ci there is nothing long to show
  seen$bars <- character()
  ud_area(uds, 0.95)
  expect_length(seen$bars, 0L)
  withr::local_options(lormet.progress = FALSE)
  expect_silent(ud_area(uds, 0.95, ci = TRUE))
})

test_that("home-range areas grow with the level and their isopleths enclose them", {
  track <- bb_simulate(150)
  ud <- bb_ud(track, diffusion = 10, grid = bb_grid(track, cell_size = 50, buffer = 1500))
  levels <- c(0.25, 0.5, 0.75, 0.95, 0.99)
  areas <- ud_area(ud, levels)
  expect_identical(areas$level, levels)
  expect_true(all(diff(areas$area) > 0))
  # the cells of the most probable half hold at least half the probability
  top <- sort(ud$z, decreasing = TRUE)[seq_len(areas$area[2] / 50^2 + 1)]
  expect_gte(sum(top), 0.5)
  expect_lt(sum(top[-length(top)]), 0.5 + 1e-12)
  lines <- ud_contour(ud, c(0.5, 0.95))
  expect_setequal(unique(lines$level), c(0.5, 0.95))
  expect_named(lines, c("level", "piece", "x", "y"))
  # shoelace area of the 95 % isopleth pieces is close to the cell count
  shoelace <- sum(vapply(split(lines[lines$level == 0.95, ], lines$piece[lines$level == 0.95]),
                         function(p) {
                           abs(sum(p$x * c(p$y[-1], p$y[1]) - c(p$x[-1], p$x[1]) * p$y)) / 2
                         },
                         numeric(1)))
  expect_equal(shoelace, areas$area[4], tolerance = 0.1)
})

test_that("an isopleth that needs more than the grid holds has no area", {
  track <- bb_simulate(80)
  ud <- suppressWarnings(bb_ud(track, diffusion = 10, grid = bb_grid(track, cell_size = 100)))
  on_grid <- sum(ud$z)
  expect_warning(areas <- ud_area(ud, c(0.5, on_grid + 0.005)), "isopleth")
  expect_false(is.na(areas$area[1]))
  expect_true(is.na(areas$area[2]))
  expect_warning(lines <- ud_contour(ud, on_grid + 0.005), "isopleth")
  expect_identical(nrow(lines), 0L)
})

test_that("an empty distribution has no isopleths rather than failing", {
  empty <- new_bb_ud(new_bb_grid(c(0, 10, 20), c(0, 10), 10), matrix(0, 3, 2), outside = 0)
  expect_warning(areas <- ud_area(empty), "holds no probability")
  expect_identical(areas$area, c(NA_real_, NA_real_))
  expect_warning(lines <- ud_contour(empty, 0.5), "holds no probability")
  expect_identical(nrow(lines), 0L)
})
