# a and b share their times, c starts 20 hours later, d after all have ended.
network_tracks <- function(crs = NULL, ...) {
  shifted <- function(seed, by) {
    fixes <- as.data.frame(bb_simulate(30, seed = seed))
    fixes$time <- fixes$time + by
    fixes
  }
  herd <- rbind(cbind(id = "a", shifted(1, 0)), cbind(id = "b", shifted(2, 0)),
                cbind(id = "c", shifted(3, 20 * 3600)), cbind(id = "d", shifted(4, 100 * 3600)))
  bb_track(herd, error = "error", id = "id", crs = crs, ...)
}

test_that("each pair tracked together has the times of the two encounter functions", {
  tracks <- network_tracks()
  diffusion <- list(a = 8, b = 10, c = 12, d = 14)
  network <- encounter_network(tracks, distance = 400, diffusion = diffusion, time_step = 900)
  expect_s3_class(network, "bb_encounter_network")
  expect_identical(paste(network$id1, network$id2), c("a b", "a c", "b c"))
  for (k in seq_len(nrow(network))) {
    t1 <- tracks[[network$id1[k]]]
    t2 <- tracks[[network$id2[k]]]
    bridges <- encounter_probability(t1, t2, 400, diffusion1 = diffusion[[network$id1[k]]],
                                     diffusion2 = diffusion[[network$id2[k]]], time_step = 900)
    lines <- encounter_time(t1, t2, 400)
    expect_identical(network$expected_time[k], bridges$expected_time)
    expect_identical(network$linear_time[k], lines$total)
    expect_identical(network$encounters[k], nrow(lines$intervals))
    expect_identical(c(network$start[k], network$end[k]), bridges$overlap)
    expect_identical(network$overlap[k], diff(bridges$overlap))
    expect_identical(c(network$x1[k], network$y1[k]), c(mean(t1$x), mean(t1$y)))
  }
  expect_true(all(network$expected_time > 0))
  # d, tracked with no other, is still an animal of the network
  expect_identical(attr(network, "animals")$id, c("a", "b", "c", "d"))
  expect_identical(attr(network[2, ], "animals"), attr(network, "animals"))
  expect_identical(class(network[, c("id1", "overlap")]), "data.frame")
  # unnamed tracks are numbered
  numbered <- encounter_network(unname(unclass(tracks))[1:2], 400, diffusion = 10, time_step = 900)
  expect_identical(c(numbered$id1, numbered$id2), 1:2)
  # the distance prints in the tracks' units, as the pairs' own results do
  metres <- encounter_network(network_tracks(units = "m")[1:2], 400, diffusion = 10,
                              time_step = 900)
  expect_output(print(metres), "encounters within 400 m\n", fixed = TRUE)
})

test_that("a parallel future plan gives the same network", {
  skip_if_not_installed("future.apply")
  tracks <- network_tracks()
  sequential <- encounter_network(tracks, 400, diffusion = 10, time_step = 900)
  # a diffusion function of the workspace that reads a variable of it
  assign("network_level", 10, envir = globalenv())
  withr::defer(rm("network_level", envir = globalenv()))
  level <- function(t) network_level + 0 * t
  environment(level) <- globalenv()
  by_function <- encounter_network(tracks, 400, diffusion = level, time_step = 900)
  old <- future::plan("multisession", workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(encounter_network(tracks, 400, diffusion = 10, time_step = 900), sequential)
  expect_identical(encounter_network(tracks, 400, diffusion = level, time_step = 900), by_function)
  # checked before any pair runs: the same error as in one process
  expect_error(encounter_network(tracks, 400, diffusion = 10, time_step = -1),
               "^`time_step` must be positive", class = "lormet_error_argument")
  expect_error(encounter_network(tracks, 400, diffusion = list(a = 1, b = 1, c = -1, d = 1),
                                 time_step = 900),
               "^animal 'c': `diffusion` must be", class = "lormet_error_argument")
  # the session's memory limit holds on the workers too
  withr::with_options(list(lormet.max_memory = 1e4), {
    expect_error(encounter_network(tracks, 400, diffusion = 10, time_step = 900),
                 class = "lormet_error_memory")
  })
})

test_that("arguments for the pairs are checked before any pair runs", {
  tracks <- network_tracks()
  cases <- list(
    list(quote(encounter_network(tracks$a, 100, diffusion = 10)),
         "`tracks` must be a list of tracks"),
    list(quote(encounter_network(tracks["a"], 100, diffusion = 10)),
         "`tracks` must hold at least two animals, not 1"),
    list(quote(encounter_network(tracks, -1, diffusion = 10)), "`distance` must be non-negative"),
    list(quote(encounter_network(tracks, 100, diffusion = c(1, 2))),
         "`diffusion` must be one value for all animals or one per animal (4), not 2 values"),
    list(quote(encounter_network(tracks, 100, diffusion = 10, step = 60)),
         "`...` has `step`, which neither encounter_probability() nor encounter_time() takes"),
    list(quote(encounter_network(tracks, 100, diffusion = 10, allow_disjoint = TRUE)),
         "`...` must not set `allow_disjoint`: the network sets it for every pair"),
    list(quote(encounter_network(tracks, 100, diffusion = 10, 60)),
         "`...` must be named arguments"),
    # shared by every pair: named alone, not by the first pair that meets it
    list(quote(encounter_network(tracks, 100, diffusion = 10, time_step = 0)),
         "`time_step` must be positive"),
    list(quote(encounter_network(tracks, 100, diffusion = -1)), "`diffusion` must be"),
    list(quote(encounter_network(tracks, 100, diffusion = function(t) -1 + 0 * t)),
         "`diffusion` must return finite non-negative values"),
    list(quote(encounter_network(tracks, 100, diffusion = list(a = 1, b = "x", c = 1, d = 1))),
         "animal 'b': `diffusion` must be a non-negative number or a function of time"),
    list(quote(encounter_network(tracks, 100, diffusion = 10, test = TRUE, n = 2.5)),
         "`n` must be a whole number"),
    list(quote(encounter_network(tracks, 100, diffusion = 10, test = TRUE, alternative = "more")),
         "`alternative` must be \"attraction\""),
    list(quote(encounter_network(tracks, 100, diffusion = 10, test = TRUE, min_lag = -60)),
         "`min_lag` must be non-negative")
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "lormet_error_argument")
    expect_false(grepl("animals '", conditionMessage(err)), label = deparse(case[[1]]))
  }
})

test_that("the network plots and becomes sf lines between the mean locations", {
  skip_if_not_installed("sf")
  tracks <- network_tracks(crs = 32736)
  network <- encounter_network(tracks, 300, diffusion = 10, time_step = 1800)
  edges <- sf::st_as_sf(network)
  expect_s3_class(edges, "sf")
  expect_identical(as.character(unique(sf::st_geometry_type(edges))), "LINESTRING")
  expect_true(sf::st_crs(edges) == sf::st_crs(32736))
  expect_identical(edges$expected_time, network$expected_time)
  ends <- sf::st_coordinates(edges)
  first <- ends[ends[, "L1"] == 2, c("X", "Y")]
  expect_equal(unname(first[1, ]), c(mean(tracks$a$x), mean(tracks$a$y)))
  expect_equal(unname(first[2, ]), c(mean(tracks$c$x), mean(tracks$c$y)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_invisible(plot(network))
  expect_invisible(plot(network[0, ]))
})

test_that("a max_gap for the pairs holds for the default diffusion estimate too", {
  tracks <- network_tracks()
  tracks$a <- tracks$a[-(10:14), ]
  gap <- 3 * 3600
  expect_false(identical(bb_diffusion(tracks$a, max_gap = gap), bb_diffusion(tracks$a)))
  expect_identical(encounter_network(tracks, 400, time_step = 900, max_gap = gap),
                   encounter_network(tracks, 400, diffusion = bb_diffusion(tracks, max_gap = gap),
                                     time_step = 900, max_gap = gap))
})

test_that("a pair's long gaps are reported once, not by each verb of the pair", {
  a <- as.data.frame(bb_simulate(40, seed = 1))
  b <- as.data.frame(bb_simulate(40, seed = 2))
  b$time[21:40] <- b$time[21:40] + 30 * 86400
  tracks <- bb_track(rbind(cbind(id = "a", a), cbind(id = "b", b)), error = "error", id = "id")
  gaps <- list()
  withCallingHandlers(encounter_network(tracks, 100, diffusion = 10),
                      lormet_warning_long_gaps = function(w) {
                        gaps[[length(gaps) + 1L]] <<- w
                        invokeRestart("muffleWarning")
                      })
  expect_length(gaps, 1)
  expect_match(conditionMessage(gaps[[1]]), "^animals 'a' and 'b': ")
})

test_that("animals never tracked at the same time give an empty network, with a message", {
  a <- bb_track(data.frame(x = c(0, 1), y = 0, time = c(0, 10)))
  b <- bb_track(data.frame(x = c(0, 1), y = 0, time = c(20, 30)))
  expect_message(network <- encounter_network(list(a = a, b = b), 5, diffusion = 1),
                 "no two of the 2 animals were tracked at the same time",
                 class = "lormet_message_no_pairs")
  expect_s3_class(network, "bb_encounter_network")
  expect_identical(nrow(network), 0L)
  expect_identical(attr(network, "animals")$id, c("a", "b"))
  expect_type(network$tracked_time, "double")
  expect_output(print(network), "2 animals, 0 pairs tracked at the same time")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_invisible(plot(network))
})

test_that(paste0("the network and encounter_probability give a pair the same tracked time, in the ",
                 "same words"), {
  # b has a gap of a day that max_gap leaves out: the span both cover is
  # longer than the time they were tracked together.
  tracks <- network_tracks()[c("a", "b")]
  tracks$b <- tracks$b[-(8:20), ]
  gap <- 3 * 3600
  network <- encounter_network(tracks, 400, diffusion = 10, time_step = 900, max_gap = gap)
  bridges <- encounter_probability(tracks$a, tracks$b, 400, 10, 10, time_step = 900, max_gap = gap)
  expect_identical(network$tracked_time, bridges$tracked_time)
  expect_lt(network$tracked_time, network$overlap)
  figure <- format(as_duration(bridges$tracked_time))
  expect_output(print(bridges), paste("of the", figure, "tracked together"), fixed = TRUE)
  expect_output(print(network), paste0("tracked_together.*\n.*", figure))
  lines <- encounter_time(tracks$a, tracks$b, 400, max_gap = gap)
  expect_output(print(lines), paste("over the", figure, "tracked together"), fixed = TRUE)
})
