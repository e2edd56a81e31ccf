# What the pictures say: axis titles in the units of the coordinate system,
# coordinates without exponents, the animals' names, readable class limits,
# missing isopleths named, and plots of lists of distributions.

test_that("axis titles and lengths carry the unit of the coordinate reference system", {
  cases <- list(
    list(crs = NULL, x = "x (map units)", y = "y (map units)", length = "200 map units"),
    list(crs = 'PROJCRS["UTM 35S",CS[Cartesian,2],AXIS["(E)",east,LENGTHUNIT["metre",1]]]',
         x = "Easting (m)", y = "Northing (m)", length = "200 m"),
    list(crs = 'PROJCS["x",GEOGCS["g",UNIT["degree",0.0174]],UNIT["US survey foot",0.3048]]',
         x = "Easting (US ft)", y = "Northing (US ft)", length = "200 US ft"),
    list(crs = "+proj=utm +zone=35 +south +units=m", x = "Easting (m)", y = "Northing (m)",
         length = "200 m"),
    list(crs = "+proj=longlat", x = "Longitude (\u00b0)", y = "Latitude (\u00b0)",
         length = "200 \u00b0")
  )
  for (case in cases) {
    object <- structure(list(), crs = case$crs)
    expect_identical(unname(map_axis_titles(object)), c(case$x, case$y), info = case$x)
    expect_identical(format_length(200, object), case$length, info = case$x)
  }
  skip_if_not_installed("sf")
  track <- bb_track(as.data.frame(bb_simulate(10)), crs = 32735)
  expect_identical(unname(map_axis_titles(track)), c("Easting (m)", "Northing (m)"))
})

test_that("map axes write large coordinates in full", {
  pdf(NULL)
  on.exit(dev.off())
  plot(c(7.2e6, 7.4e6), c(1.01e6, 1.02e6), type = "n", axes = FALSE)
  labels <- c(coordinate_labels(axTicks(1)), coordinate_labels(axTicks(2)))
  expect_false(any(grepl("e[+-]", labels)))
  expect_true(all(c("7,250,000", "1,014,000") %in% labels))
  expect_identical(coordinate_labels(c(-500, 0, 0.5)), c("-500", "0", "0.5"))
})

test_that("speed classes have round limits that enclose every value", {
  values <- c(0.04271, 0.04283, seq(0.0431, 0.1377, length.out = 200), 0.8142)
  for (classes in c(3, 8)) {
    breaks <- rounded_quantiles(values, classes)
    expect_true(all(diff(breaks) > 0))
    expect_true(min(breaks) <= min(values) && max(breaks) >= max(values))
    expect_lte(max(nchar(format_key_values(breaks))), 5)
  }
  expect_identical(rounded_quantiles(c(2, 2, 2), 4), 2)
})

test_that("results carry the animals' names into titles and legends", {
  herd <- rbind(cbind(id = "Cilla", as.data.frame(bb_simulate(30, seed = 1))),
                cbind(id = "Mvubu", as.data.frame(bb_simulate(30, seed = 2))))
  tracks <- bb_track(herd, error = "error", id = "id")
  expect_identical(attr(tracks$Cilla, "id"), "Cilla")
  expect_null(attr(as.data.frame(tracks$Cilla), "id"))
  grid <- bb_grid(tracks, cell_size = 50, buffer = 300)
  expect_identical(ud_title(bb_ud(tracks$Cilla, 10, grid)), "Utilisation distribution of Cilla")
  expect_null(ud_title(bb_ud(bb_simulate(30), 10)))
  a <- as.data.frame(tracks$Cilla)
  first <- bb_track(a)
  second <- bb_track(as.data.frame(tracks$Mvubu))
  plain <- list(one = first, two = second)
  cases <- list(
    list(quote(tracks$Cilla), quote(tracks$Mvubu), c("Cilla", "Mvubu")),
    list(quote(first), quote(second), c("first", "second")),
    list(quote(plain$one), quote(plain[["two"]]), c("one", "two")),
    list(quote(first), quote(first), c("first 1", "first 2")),
    list(quote(bb_track(a[seq_len(nrow(a)), ])), quote(second), c("track 1", "second"))
  )
  for (case in cases) {
    call <- bquote(encounter_ud(.(case[[1]]), .(case[[2]]), 300, 10, 10, grid, time_step = 1800))
    eud <- suppressWarnings(eval(call))
    expect_identical(names(eud$track), case[[3]], info = deparse(call))
  }
  eud <- suppressWarnings(encounter_ud(tracks$Cilla, tracks$Mvubu, 300, 10, 10, grid,
                                       time_step = 1800))
  expect_identical(encounter_title(eud), "Where Cilla and Mvubu come within 300 map units")
})

test_that(paste0("encounter probabilities carry the names and the unit, and their line breaks ",
                 "across gaps"), {
  skip_if_not_installed("sf")
  # Mvubu's collar is silent for 32 hours in the middle
  herd <- rbind(cbind(id = "Cilla", as.data.frame(bb_simulate(60, diffusion = 5, seed = 1))),
                cbind(id = "Mvubu",
                      as.data.frame(bb_simulate(60, diffusion = 5, seed = 2))[-(20:50), ]))
  tracks <- bb_track(herd, id = "id", error = "error", crs = 32736, max_gap = 6 * 3600)
  p <- encounter_probability(tracks$Cilla, tracks$Mvubu, 200, 5, 5)
  expect_identical(p$animals, c("Cilla", "Mvubu"))
  expect_identical(attr(p, "crs"), attr(tracks$Cilla, "crs"))
  expect_identical(probability_titles(p)[c("y", "main")],
                   list(y = "probability within 200 m", main = "Cilla and Mvubu within 200 m"))
  expect_output(print(p), "^<bb_encounter_probability> Cilla and Mvubu within 200 m\n")
  gap <- c(18, 50) * 3600
  expect_identical(unname(probability_gaps(p)[1, ]), gap)
  drawn <- probability_line(p)
  broken <- which(is.na(drawn$probability))
  expect_length(broken, 1L)
  expect_identical(c(drawn$time[broken - 1L], drawn$time[broken + 1L]), gap)
  expect_identical(drawn[-broken, ], p$times[c("time", "probability")], ignore_attr = "row.names")
  # tracks without names are named as written; without a system the unit says so
  first <- bb_simulate(30, seed = 1)
  q <- encounter_probability(first, bb_simulate(30, seed = 2), 200, 5, 5)
  expect_identical(probability_titles(q)$main,
                   "first and bb_simulate(30, seed = 2) within 200 map units")
  expect_identical(probability_line(q), q$times[c("time", "probability")])
  png(file <- withr::local_tempfile(fileext = ".png"))
  expect_invisible(plot(p))
  dev.off()
})

test_that("a level without an isopleth on the grid is named in the legend", {
  track <- bb_simulate(40)
  ud <- bb_ud(track, diffusion = 10)
  short <- new_bb_ud(ud$grid, ud$z * 0.9 / sum(ud$z), outside = 0.1)
  pdf(NULL)
  on.exit(dev.off())
  plot(short, levels = NULL)
  key <- suppressWarnings(draw_isopleths(short, c(0.5, 0.95), "black"))
  expect_identical(key$legend, c("95 %: none, only 90 % on the grid", "50 %"))
  expect_identical(key$lty, c(0L, 2L))
  expect_warning(expect_identical(plot(short), short), class = "lormet_warning_outside_grid")
})

test_that("lists of distributions plot as panels or as one map of isopleths", {
  herd <- rbind(cbind(id = "a", as.data.frame(bb_simulate(30, seed = 1))),
                cbind(id = "b", as.data.frame(bb_simulate(30, seed = 2))),
                cbind(id = "c", as.data.frame(bb_simulate(30, seed = 3))))
  tracks <- bb_track(herd, error = "error", id = "id")
  uds <- bb_ud(tracks, 10, bb_grid(tracks, 50, buffer = 300))
  pdf(NULL)
  on.exit(dev.off())
  mfrow <- par("mfrow")
  expect_invisible(plot(uds))
  expect_identical(par("mfrow"), mfrow)
  expect_identical(plot(uds, type = "isopleths", levels = 0.95), uds)
  expect_identical(plot(uds[c("a", "b")], scale = "probability"), uds[c("a", "b")])
  many <- new_bb_ud_list(rep(list(uds$a), 17))
  expect_error(plot(many), "`x` holds 17 distributions, too many for panels",
               class = "lormet_error_argument")
  expect_invisible(plot(many, type = "isopleths"))
})

test_that("encounter probabilities over numeric seconds write the times in full", {
  at_epoch <- function(seed) {
    track <- bb_simulate(30, seed = seed)
    track$time <- track$time + 1.7e9
    track
  }
  p <- encounter_probability(at_epoch(1), at_epoch(2), 200, 5, 5)
  pdf(NULL)
  on.exit(dev.off())
  dev.control("enable")
  plot(p)
  # the text of the axis and its title, from the plot's display list
  drawn <- unlist(lapply(recordPlot()[[1]], function(call) Filter(is.character, call[[2]])))
  expect_true("time (s)" %in% drawn)
  expect_true("1,700,000,000" %in% drawn)
  expect_false(any(grepl("e\\+", drawn)))
})

test_that(paste0("the estimates of several animals are one object: indexed as a list, printed, ",
                 "converted, plotted"), {
  herd <- rbind(cbind(id = "a", as.data.frame(bb_simulate(60, diffusion = 4, seed = 1))),
                cbind(id = "b", as.data.frame(bb_simulate(60, diffusion = 20, seed = 2))),
                cbind(id = "c", as.data.frame(bb_simulate(60, diffusion = 1, seed = 3))))
  tracks <- bb_track(herd, error = "error", id = "id")
  d <- bb_diffusion(tracks)
  expect_s3_class(d, "bb_diffusion_list")
  expect_identical(d$b, bb_diffusion(tracks$b))
  expect_identical(d[["a"]], bb_diffusion(tracks$a))
  expect_identical(names(d[c("a", "c")]), c("a", "c"))
  expect_s3_class(d[c("a", "c")], "bb_diffusion_list")
  table <- as.data.frame(d)
  expect_identical(table$id, c("a", "b", "c"))
  expect_identical(table$diffusion,
                   vapply(tracks, function(tr) as.vector(unclass(bb_diffusion(tr))), 0),
                   ignore_attr = TRUE)
  expect_identical(table$upper, unname(vapply(d, function(x) attr(x, "ci")[["upper"]], 0)))
  expect_output(print(d), "<bb_diffusion_list> 3 animals, constant estimates")
  pdf(NULL)
  on.exit(dev.off())
  dev.control("enable")
  mfrow <- par("mfrow")
  expect_invisible(plot(d))
  drawn <- unlist(lapply(recordPlot()[[1]], function(call) Filter(is.character, call[[2]])))
  expect_true(all(c("a", "b", "c") %in% drawn))
  expect_true(any(grepl("95 % confidence interval", drawn, fixed = TRUE)))
  # Windowed estimates: a panel each, the layout restored.
  paths <- bb_diffusion(tracks, method = "windowed", window = 11, margin = 3)
  expect_s3_class(paths, "bb_diffusion_list")
  expect_invisible(plot(paths))
  expect_identical(par("mfrow"), mfrow)
  expect_output(print(paths), "a: 59 pieces")
  # A list of estimates is still one diffusion per animal.
  expect_silent(bb_ud(tracks, d, bb_grid(tracks, 50, buffer = 300)))
})

# The native calls of the current plot's display list, and the text it drew.
drawn_calls <- function() {
  vapply(recordPlot()[[1]], function(call) {
    f <- call[[2]][[1]]
    if (inherits(f, "NativeSymbolInfo")) f$name else ""
  }, "")
}
drawn_text <- function() {
  unlist(lapply(recordPlot()[[1]], function(call) Filter(is.character, call[[2]])))
}

test_that("the encounter-test histogram is on a log axis holding the observed time", {
  # shifts of a few minutes to hours against an observed 10 days, as for
  # two buffalo that share a range
  null <- 86400 * 10^seq(-3, -0.7, length.out = 49)
  tested <- structure(list(observed = 10 * 86400, null = null, p_value = 0.02, ratio = 40,
                           alternative = "attraction", lags = seq_along(null) * 3600,
                           min_lag = 3600,
                           distance = 100, tracked_time = 1e7, decorrelation = 1e5, time_step = 360,
                           animals = c("a", "b")), class = "bb_encounter_test")
  pdf(NULL)
  on.exit(dev.off())
  dev.control("enable")
  plot(tested)
  usr <- par("usr")
  # in log10 days: the shifts from -3 and the observed 1 inside the axis
  expect_true(usr[1] < -3 && usr[2] > 1 && usr[2] - usr[1] < 6)
  expect_true(all(c("0.001", "0.01", "1", "10") %in% drawn_text()))
  expect_false(any(grepl("e[-+]", drawn_text())))
  # animals whose every time is 0 draw a note, not a log axis of nothing
  tested$null[] <- 0
  tested$observed <- 0
  tested$p_value <- NA_real_
  plot(tested)
  expect_true(any(grepl("^no encounter: every expected time", drawn_text())))
})

test_that(paste0("the network rings animals whose mean places coincide, and quiets edges of no ",
                 "encounter"), {
  a <- bb_simulate(60, seed = 1)
  follower <- a
  follower$x <- a$x + 5
  far <- bb_simulate(60, seed = 3)
  far$x <- far$x + 20000
  network <- encounter_network(list(a = a, follower = follower, far = far), 200, diffusion = 10,
                               time_step = 600)
  pdf(NULL)
  on.exit(dev.off())
  dev.control("enable")
  plot(network)
  calls <- drawn_calls()
  # the strong edge of the two that share a place is a ring, the others
  # dotted segments under it
  expect_identical(sum(calls == "C_symbols"), 1L)
  expect_true(min(which(calls == "C_segments")) < which(calls == "C_symbols"))
})

test_that("maps shade only within their largest isopleth, and herd maps have titles", {
  tracks <- list(a = bb_simulate(60, seed = 1), b = bb_simulate(60, seed = 2))
  uds <- bb_ud(tracks, diffusion = 10, grid = bb_grid(tracks, 25, buffer = 400))
  pdf(NULL)
  on.exit(dev.off())
  dev.control("enable")
  plot(uds$a)
  # the image's raster colours exactly the cells within the 95 % isopleth
  raster <- recordPlot()[[1]][[which(drawn_calls() == "C_raster")[1]]][[2]][[2]]
  expect_identical(sum(!is.na(raster)), sum(lormet:::ud_volume(uds$a) <= 0.95))
  plot(ud_mean(uds))
  expect_true("Mean utilisation distribution of 2 animals" %in% drawn_text())
  plot(uds, type = "isopleths")
  expect_true("50 % and 95 % isopleths of 2 animals" %in% drawn_text())
})

test_that("log axes of diffusion plots write plain numbers", {
  path <- bb_diffusion_path(c(0.05, 50, 3), c(0, 3600, 7200, 10800))
  pdf(NULL)
  on.exit(dev.off())
  dev.control("enable")
  plot(path)
  expect_false(any(grepl("e[-+]", drawn_text())))
  expect_true(any(c("50", "0.05") %in% drawn_text()))
})

test_that("more periods than panels are refused with a message", {
  track <- bb_simulate(80, interval = 1800)
  many <- bb_ud(track, diffusion = 10, time_step = 900, periods = track$time[seq(5, 75, by = 4)])
  expect_gt(length(many), 16L)
  pdf(NULL)
  on.exit(dev.off())
  expect_error(plot(many), "periods, too many for panels", class = "lormet_error_argument")
})
