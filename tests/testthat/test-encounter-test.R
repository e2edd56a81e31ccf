# The test of attraction and avoidance by time shifts.

# The fixtures are far shorter than a test needs for its exact level, which
# it says; the tests below are about what it computes.
quietly <- function(code) {
  withCallingHandlers(code, lormet_warning_short_test = function(w) invokeRestart("muffleWarning"))
}

test_fixture <- function() {
  a <- bb_simulate(40, interval = 1800, diffusion = 8, error = 15, seed = 11)
  b <- bb_simulate(40, interval = 1800, diffusion = 8, error = 15, seed = 12)
  # the follower: a's position two fixes earlier, 40 m off
  follower <- a
  follower$x <- c(a$x[1:2], a$x[1:38]) + 40
  follower$y <- c(a$y[1:2], a$y[1:38])
  list(a = a, b = b, follower = follower)
}

test_that(paste0("the observed time is encounter_probability()'s and each shift pairs a with b k ",
                 "steps on"), {
  f <- test_fixture()
  step <- 600
  tested <- quietly(encounter_test(f$a, f$b, 250, n = 9, diffusion1 = 8, diffusion2 = 8,
                                   time_step = step))
  expect_equal(tested$observed,
               encounter_probability(f$a, f$b, 250, 8, 8, time_step = step)$expected_time)
  # a reference from the public states and the Rice distribution function
  times <- seq(0, 39 * 1800, by = step)
  s1 <- bb_states(f$a, times = times, diffusion = 8)
  s2 <- bb_states(f$b, times = times, diffusion = 8)
  count <- length(times)
  shifted <- function(k) {
    j <- (seq_len(count) - 1L + k) %% count + 1L
    mean_gap <- sqrt((s2$x[j] - s1$x)^2 + (s2$y[j] - s1$y)^2)
    sd <- sqrt(s1$var + s2$var[j])
    sum(s1$weight * vapply(seq_len(count), function(i) price(250, mean_gap[i], sd[i]), numeric(1)))
  }
  steps <- tested$lags / step
  expect_equal(steps, round(steps))
  expect_equal(tested$null, vapply(steps, shifted, numeric(1)), tolerance = 1e-9)
  expect_equal(shifted(0), tested$observed, tolerance = 1e-9)
  expect_equal(tested$ratio, tested$observed / mean(tested$null))
})

test_that("the shifts keep off short lags, and the p-values count the extreme shifts", {
  f <- test_fixture()
  tracked <- 39 * 1800
  cases <- list(list(min_lag = NULL, least = tracked / 10),
                list(min_lag = 3 * 3600, least = 3 * 3600),
                list(min_lag = as.difftime(3, units = "hours"), least = 3 * 3600))
  for (case in cases) {
    tested <- quietly(encounter_test(f$a, f$follower, 250, n = 19, diffusion1 = 8, diffusion2 = 8,
                                     min_lag = case$min_lag, time_step = 300))
    expect_length(tested$null, 19L)
    expect_false(anyDuplicated(tested$lags) > 0)
    expect_gte(min(tested$lags), case$least)
    expect_lte(max(tested$lags), tracked - case$least)
  }
  # the follower spends far more time near a than at any shift
  expect_equal(tested$p_value, 1 / 20)
  expect_gt(tested$ratio, 3)
  for (alternative in c("attraction", "avoidance", "two.sided")) {
    t <- quietly(encounter_test(f$a, f$b, 250, n = 19, alternative = alternative, diffusion1 = 8,
                                diffusion2 = 8, time_step = 300))
    above <- (1 + sum(t$null >= t$observed)) / 20
    below <- (1 + sum(t$null <= t$observed)) / 20
    expect_equal(t$p_value, switch(alternative, attraction = above, avoidance = below,
                                   two.sided = min(1, 2 * min(above, below))), info = alternative)
  }
  expect_output(print(t), "p-value")
  # the header names the hypothesis tested, not a finding (an "attraction"
  # header over a p-value of 0.9 read as one)
  expect_output(print(t), "; alternative: attraction or avoidance\n", fixed = TRUE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(t), t)
  # more shifts than the common tracked time holds
  expect_error(encounter_test(f$a, f$b, 250, n = 500, diffusion1 = 8, diffusion2 = 8,
                              time_step = 300),
               class = "lormet_error_shifts")
  # the tracks span a few decorrelation times of their positions, and the
  # test says so
  expect_warning(encounter_test(f$a, f$b, 250, n = 19, diffusion1 = 8, diffusion2 = 8,
                                time_step = 300),
                 class = "lormet_warning_short_test")
  expect_lt(t$tracked_time / t$decorrelation, 15)
  # a sine of period 200 steps: cos(2 pi k / 200) = exp(-1) at k = 38.0
  expect_lte(abs(lormet:::decorrelation_steps(sin(seq(0, 20 * pi, length.out = 2001))) - 38), 1)
  expect_equal(lormet:::decorrelation_steps(rep(3, 10)), 1)
})

test_that("the shifts run over gaps in tracked time, and give the same doubles under any plan", {
  skip_if_not_installed("future.apply")
  f <- test_fixture()
  gappy <- bb_track(as.data.frame(f$b)[-(15:20), ], error = "error", max_gap = 7200)
  run <- function() {
    quietly(encounter_test(f$a, gappy, 250, n = 19, diffusion1 = 8, diffusion2 = 8,
                           time_step = 300))
  }
  sequential <- run()
  # the gap of 3.5 hours is out of the tracked time, and so of the lags
  expect_equal(sequential$tracked_time, 39 * 1800 - 7 * 1800)
  expect_lte(max(sequential$lags), sequential$tracked_time)
  states <- lormet:::bridge_pair_states(f$a, f$b, lormet:::checked_diffusion(8),
                                        lormet:::checked_diffusion(8),
                                        cbind(start = 0, end = 39 * 1800), 300)
  steps <- c(30L, 70L, 110L, 150L, 190L)
  alone <- lormet:::shifted_times(states, steps, 250, workers = 1L)
  old <- future::plan("multisession", workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(lormet:::shifted_times(states, steps, 250, workers = 2L), alone)
  expect_identical(run(), sequential)
})

test_that("encounter_network() tests every pair and adjusts for the false discovery rate", {
  f <- test_fixture()
  tracks <- list(a = f$a, b = f$b, follower = f$follower)
  # One warning for the call, counting the pairs, not one per pair (a herd of
  # 20 gave 190), with a field of one entry per pair: with n = 19 every pair
  # is short for its level; with n = 300 every pair is too short for its
  # shifts and gets NA.
  cases <- list(
    list(n = 19, class = "lormet_warning_short_test", field = "ratio",
         message = "^3 of the 3 pairs \\('a' and 'b', 'a' and 'follower', 'b' and 'follower'\\)"),
    list(n = 300, class = "lormet_warning_no_test", field = "pairs",
         message = "^no test for 3 of the 3 pairs .*; the first: "))
  results <- lapply(cases, function(case) {
    warned <- list()
    result <- withCallingHandlers(
      encounter_network(tracks, 250, diffusion = 8, time_step = 300, test = TRUE, n = case$n),
      warning = function(w) {
        if (inherits(w, case$class)) {
          warned[[length(warned) + 1L]] <<- w
          invokeRestart("muffleWarning")
        }
      })
    expect_length(warned, 1L)
    expect_match(conditionMessage(warned[[1]]), case$message)
    expect_length(warned[[1]][[case$field]], 3L)
    result
  })
  network <- results[[1]]
  short <- results[[2]]
  expect_equal(network$p_adjusted, stats::p.adjust(network$p_value, "BH"))
  pair <- network$id1 == "a" & network$id2 == "follower"
  alone <- quietly(encounter_test(f$a, f$follower, 250, n = 19, diffusion1 = 8, diffusion2 = 8,
                                  time_step = 300))
  expect_equal(network$p_value[pair], alone$p_value)
  expect_equal(network$ratio[pair], alone$ratio)
  expect_equal(network$expected_time[pair], alone$observed)
  expect_output(print(network), "p_adjusted")
  # without test the columns are not there, and test arguments are refused
  expect_null(encounter_network(tracks, 250, diffusion = 8, time_step = 300)$p_value)
  expect_error(encounter_network(tracks, 250, diffusion = 8, n = 19),
               class = "lormet_error_argument")
  # pairs too short for their shifts keep their expected times
  expect_true(all(is.na(short$p_value)))
  expect_equal(short$expected_time, network$expected_time)
})

test_that("animals that never came within the distance are not tested, alone or in a network", {
  f <- test_fixture()
  # b 5 km off: bridges still give it an expected time near a, of 1e-100
  # seconds or less, which the shifts match in their tails only
  far <- f$b
  far$x <- far$x + 5000
  expect_message(tested <- quietly(encounter_test(f$a, far, 100, n = 19, diffusion1 = 8,
                                                  diffusion2 = 8, time_step = 300)),
                 class = "lormet_message_no_encounter")
  expect_lt(tested$observed, 1)
  expect_true(is.na(tested$p_value))
  expect_true(is.na(tested$ratio))
  expect_length(tested$null, 19L)
  expect_output(print(tested), "p-value NA: no encounter to test")
  # a pair that met is tested, even where the shifts never meet
  met <- quietly(encounter_test(f$a, f$follower, 250, n = 19, diffusion1 = 8, diffusion2 = 8,
                                time_step = 300))
  expect_false(is.na(met$p_value))
  tracks <- list(a = f$a, far = far, follower = f$follower)
  messages <- list()
  network <- withCallingHandlers(
    quietly(encounter_network(tracks, 100, diffusion = 8, time_step = 300, test = TRUE, n = 19)),
    message = function(m) {
      messages[[length(messages) + 1L]] <<- m
      invokeRestart("muffleMessage")
    })
  expect_length(messages, 1L)
  expect_s3_class(messages[[1]], "lormet_message_no_encounter")
  expect_match(conditionMessage(messages[[1]]),
               "^2 of the 3 pairs \\(a and far, far and follower\\)")
  untested <- network$id1 == "far" | network$id2 == "far"
  expect_identical(network$tested, !untested)
  expect_true(all(is.na(network$p_value[untested]) & is.na(network$p_adjusted[untested])))
  # the false discovery rate counts only the tested pair
  expect_equal(network$p_adjusted[!untested], network$p_value[!untested])
  expect_output(print(network), "untested")
})

test_that("shift counts beyond the integers work in doubles, and n is bounded with a clear error", {
  # 2,000 hourly fixes at a time step of 10 s hold 720,000 states; 3000
  # shifts of them are 2.2e9 state-shifts, past the integers
  pieces <- lormet:::shift_piece_count(720000L, 3000L, 1L)
  expect_true(is.finite(pieces) && pieces >= 1 && pieces <= 3000)
  expect_equal(lormet:::shift_piece_count(720000L, 3000L, 4L), 4L)
  # such a run is said to take long, before it starts
  expect_message(lormet:::tell_long_shifts(720000L, 3000L, 1L), "will take about 36 minutes",
                 class = "lormet_message_long_run")
  expect_silent(lormet:::tell_long_shifts(20000L, 199L, 1L))
  f <- test_fixture()
  for (n in c(2^31, 1e8)) {
    expect_error(encounter_test(f$a, f$b, 250, n = n, diffusion1 = 8, diffusion2 = 8,
                                time_step = 300),
                 "`n` must be at most 10000000", class = "lormet_error_argument")
  }
  expect_error(encounter_test(f$a, f$b, 250, n = 5e6, diffusion1 = 8, diffusion2 = 8,
                              time_step = 300),
               "fewer than `n` = 5000000;", class = "lormet_error_shifts")
})
