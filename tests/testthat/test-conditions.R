# Conditions: classes and fields of the package's errors and warnings, the
# animal label on them, and the warning about a masked integrate().

test_that("errors and warnings have classes and name the argument", {
  track <- bb_simulate(20)
  err <- tryCatch(bb_ud(track, diffusion = -1), error = identity)
  expect_s3_class(err, c("lormet_error_argument", "lormet_error"))
  expect_identical(err$arg, "diffusion")
  expect_identical(conditionMessage(err), "`diffusion` must be non-negative, not -1")
  expect_identical(conditionCall(err), quote(bb_ud(track, diffusion = -1)))
  warned <- tryCatch(bb_ud(track, diffusion = 10, grid = bb_grid(track, 100)), warning = identity)
  expect_s3_class(warned, c("lormet_warning_outside_grid", "lormet_warning"))
  expect_match(conditionMessage(warned),
               "of the probability lies outside the grid; widen its buffer")
  # silenced by class alone, no message matching
  expect_no_warning(withCallingHandlers(
    bb_ud(track, diffusion = 10, grid = bb_grid(track, 100)),
    lormet_warning_outside_grid = function(w) invokeRestart("muffleWarning")))
  a <- bb_simulate(10, seed = 1)
  b <- bb_track(transform(as.data.frame(a), time = time + 1e6))
  expect_error(encounter_time(a, b, 10), class = "lormet_error_disjoint")
})

test_that("refusals name the verb the user called, however deep they were raised", {
  track <- bb_simulate(20)
  a <- bb_simulate(10, seed = 1)
  b <- bb_simulate(10, seed = 2)
  tracks <- bb_track(rbind(cbind(id = "a", as.data.frame(a)), cbind(id = "b", as.data.frame(b))),
                     error = "error", id = "id")
  cases <- list(
    list(quote(bb_ud(track, time_step = -1)), "`time_step` must be positive"),
    list(quote(bb_diffusion(track, method = "none")), "`method` must be"),
    list(quote(encounter_ud(a, b, distance = -1)), "`distance` must be non-negative"),
    list(quote(bb_ud(tracks, diffusion = -1)), "animal 'a': `diffusion` must be non-negative"),
    list(quote(lormet::bb_states(tracks, 100, function(t) stop("no diffusion today"))),
         "animal 'a': no diffusion today"),
    list(quote(track |> bb_ud(diffusion = -1)), "`diffusion` must be non-negative"))
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    piped <- identical(case[[1]][[1]], quote(`|>`))
    called <- if (piped) quote(bb_ud(track, diffusion = -1)) else case[[1]]
    expect_identical(conditionCall(err), called)
    printed <- try(eval(case[[1]]), silent = TRUE)
    expect_true(startsWith(printed, paste0("Error in ", deparse1(called), " : ")), label = printed)
    expect_match(printed, case[[2]], fixed = TRUE)
  }
  # a call with its data put in by do.call() keeps only the verb's name
  err <- tryCatch(do.call(bb_ud, list(track, diffusion = -1)), error = identity)
  expect_identical(conditionCall(err), quote(bb_ud()))
  old <- options(lormet.max_memory = 1000)
  on.exit(options(old))
  err <- tryCatch(encounter_test(a, b, 10), error = identity)
  expect_identical(conditionCall(err), quote(encounter_test(a, b, 10)))
  expect_match(conditionMessage(err), "of memory for encounter_test()", fixed = TRUE)
})

test_that("the conditions of the other verbs have classes too", {
  track <- bb_simulate(20)
  a <- bb_ud(track, 10, bb_grid(track, 100, buffer = 1000))
  b <- bb_ud(track, 10, bb_grid(track, 50, buffer = 1000))
  expect_error(ud_overlap(a, b), "lie on different grids", class = "lormet_error_grids")
  expect_warning(bb_diffusion(track, method = "windowed", window = 31), "fewer than one window",
                 class = "lormet_warning_short_track")
  shuffled <- as.data.frame(track)[c(2, 1, 3:20), ]
  expect_message(bb_track(shuffled, error = "error"), "Sorted the fixes", class = "lormet_message")
})

test_that("conditions of one animal of several keep their class and gain the animal", {
  tracks <- bb_track(rbind(cbind(id = "a", as.data.frame(bb_simulate(20, seed = 1))),
                           cbind(id = "b", as.data.frame(bb_simulate(20, seed = 2)))),
                     error = "error", id = "id")
  mine <- function(t) {
    stop(structure(class = c("my_error", "error", "condition"),
                   list(message = "no diffusion today", call = NULL)))
  }
  for (track in list(tracks$a, tracks)) {
    expect_error(bb_states(track, 100, mine), "no diffusion today", class = "my_error")
  }
  err <- tryCatch(bb_states(tracks, 100, mine), error = identity)
  expect_identical(conditionMessage(err), "animal 'a': no diffusion today")
  expect_identical(err$animal, "animal 'a'")
  err <- tryCatch(bb_ud(tracks, diffusion = -1), error = identity)
  expect_s3_class(err, "lormet_error_argument")
  expect_identical(err$arg, "diffusion")
  warned <- tryCatch(bb_ud(tracks["a"], diffusion = 10, grid = bb_grid(tracks$a, 100)),
                     warning = identity)
  expect_s3_class(warned, "lormet_warning_outside_grid")
  expect_match(conditionMessage(warned), "^animal 'a': ")
})

test_that("a masked integrate() warns once per call, naming it, for functions only", {
  track <- bb_simulate(10)
  tracks <- bb_track(rbind(cbind(id = "a", as.data.frame(bb_simulate(10, seed = 1))),
                           cbind(id = "b", as.data.frame(bb_simulate(10, seed = 2))),
                           cbind(id = "c", as.data.frame(bb_simulate(10, seed = 3)))),
                     error = "error", id = "id")
  smooth <- function(t) 5 + sin(t / 1e4)
  assign("integrate", function(f, lower, upper, ...) stats::integrate(f, lower, upper, ...),
         envir = globalenv())
  withr::defer(rm("integrate", envir = globalenv()))
  grid <- bb_grid(track, 100, buffer = 2000)
  calls <- list(
    quote(bb_states(track, c(100, 5000), smooth)),
    quote(bb_ud(track, smooth, grid, time_step = 3600)),
    quote(bb_states(tracks, 1000, smooth)),
    quote(encounter_probability(tracks$a, tracks$b, 100, smooth, smooth)),
    quote(speed_distribution(track, smooth, grid, 3600, c(-3600, 3600))),
    quote(encounter_network(tracks, 100, smooth))
  )
  for (call in calls) {
    seen <- list()
    withCallingHandlers(eval(call), warning = function(w) {
      seen[[length(seen) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
    masked <- Filter(function(w) inherits(w, "lormet_warning_masked_integrate"), seen)
    expect_length(masked, 1)
    expect_match(conditionMessage(masked[[1]]),
                 "`integrate` in the global environment is not stats::integrate()", fixed = TRUE,
                 info = deparse(call))
  }
  expect_no_warning(bb_states(track, c(100, 5000), 5))
})
