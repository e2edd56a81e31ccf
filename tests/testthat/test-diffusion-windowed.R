# The windowed change-point estimate of a diffusion that changes along the
# track.

# Brownian motion whose diffusion changes at given fixes (one value per
# interval), observed with location error.
regime_track <- function(diffusion, interval = 3600, error = 10, seed = 1) {
  set.seed(seed)
  n <- length(diffusion) + 1L
  step <- matrix(rnorm(2 * (n - 1)), ncol = 2) * sqrt(diffusion * interval)
  xy <- rbind(0, apply(step, 2, cumsum)) + rnorm(2 * n, sd = error)
  bb_track(data.frame(time = (seq_len(n) - 1) * interval, x = xy[, 1], y = xy[, 2]), error = error)
}

# The method written out window by window: records from the bridges (the
# left-out fix's own error variance added, as the corrected records do, or
# not, as the classic ones), each maximum found by optimize() on the exact
# log-likelihood.
reference_windowed <- function(track, window, margin, own_error = TRUE) {
  n <- nrow(track)
  i <- 2:(n - 1)
  span <- track$time[i + 1] - track$time[i - 1]
  alpha <- (track$time[i] - track$time[i - 1]) / span
  d <- (track$x[i] - (1 - alpha) * track$x[i - 1] - alpha * track$x[i + 1])^2 +
    (track$y[i] - (1 - alpha) * track$y[i - 1] - alpha * track$y[i + 1])^2
  f <- span * alpha * (1 - alpha)
  e <- (1 - alpha)^2 * track$error[i - 1]^2 + alpha^2 * track$error[i + 1]^2 +
    own_error * track$error[i]^2
  loglik <- function(c, fixes) {
    sum(-d[fixes - 1] / (2 * (f[fixes - 1] * c + e[fixes - 1])) -
          log(2 * pi * (f[fixes - 1] * c + e[fixes - 1])))
  }
  # The bottom of the shared grid, 1e-4 times the median own estimate on
  # whole multiples of 1/25 decade, where a maximum below it is taken.
  floor <- 10^(floor(log10(stats::median(d / (2 * f)) * 1e-4) * 25) / 25)
  fit <- function(fixes) {
    k <- fixes - 1
    score <- function(l) {
      sum(f[k] * (d[k] / (2 * (f[k] * exp(l) + e[k])^2) - 1 / (f[k] * exp(l) + e[k])))
    }
    if (score(log(floor)) <= 0) return(c(value = floor, loglik = loglik(floor, fixes)))
    o <- optimize(function(l) loglik(exp(l), fixes), log(c(floor, 1e4)), maximum = TRUE)
    # optimize() stops at a relative 1e-8; the root of the score is exact.
    l <- uniroot(score, o$maximum + c(-0.01, 0.01), tol = 1e-14)$root
    c(value = exp(l), loglik = loglik(exp(l), fixes))
  }
  m <- (window - 1) / 2
  sums <- numeric(n - 1)
  counts <- numeric(n - 1)
  for (s in 1:(n - window + 1)) {
    out <- seq(s + 1, s + window - 2, by = 2)
    one <- fit(out)
    splits <- seq(s + margin + 1, s + window - margin - 2, by = 2)
    two <- lapply(splits, function(q) list(fit(out[out < q]), fit(out[out > q])))
    ll <- vapply(two, function(x) x[[1]][["loglik"]] + x[[2]][["loglik"]], 0)
    best <- which.max(ll)
    given <- rep(one[["value"]], window - 1)
    if (-2 * ll[best] + 2 * log(m) < -2 * one[["loglik"]] + log(m)) {
      left <- seq_len(splits[best] - s)
      given[left] <- two[[best]][[1]][["value"]]
      given[-left] <- two[[best]][[2]][["value"]]
    }
    k <- s:(s + window - 2)
    sums[k] <- sums[k] + given
    counts[k] <- counts[k] + 1
  }
  sums / counts
}

test_that("the fast estimate is the method written out, window by window", {
  truth <- rep(c(3, 40, 3), c(25, 20, 24))
  track <- regime_track(truth, seed = 4)
  for (shape in list(c(15, 3, TRUE), c(7, 1, TRUE), c(21, 9, TRUE), c(15, 3, FALSE))) {
    path <- bb_diffusion(track, method = "windowed", window = shape[1], margin = shape[2],
                         estimator = if (shape[3]) "records" else "bridge")
    expect_equal(attr(path, "lormet_path")$values,
                 reference_windowed(track, shape[1], shape[2], shape[3] == 1),
                 tolerance = 1e-8,
                 label = paste("window", shape[1], "margin", shape[2], "own error", shape[3]))
    expect_identical(attr(path, "lormet_path")$breaks, track$time)
  }
  # The default windows are the corrected records'.
  expect_identical(bb_diffusion(track, method = "windowed", window = 15, margin = 3)(track$time),
                   bb_diffusion(track, method = "windowed", window = 15, margin = 3,
                                estimator = "records")(track$time))
})

test_that("a clear two-regime track is recovered, with the change point where it is", {
  truth <- rep(c(2, 60), c(200, 199))
  track <- regime_track(truth, seed = 2)
  path <- bb_diffusion(track, method = "windowed")
  values <- attr(path, "lormet_path")$values
  expect_gt(cor(log(values), log(truth)), 0.9)
  expect_lt(abs(mean(log(values[1:170])) - log(2)), 0.25)
  expect_lt(abs(mean(log(values[230:399])) - log(60)), 0.25)
  # The change point nearest the truth is chosen by all four windows that can
  # place one there.
  chosen <- attr(path, "change_points")
  nearest <- which.min(abs(chosen$time / 3600 - 200))
  expect_lte(abs(chosen$time[nearest] / 3600 - 200), 2)
  expect_identical(chosen$windows[nearest], 4L)
  expect_output(print(path), "windowed estimate: windows of 31 fixes")
  # print counts the change points the plot marks among all that were chosen,
  # and gives numeric times in seconds, without padding.
  expect_output(print(path), sprintf("%d change points \\(%d marked:", nrow(chosen),
                                     length(lormet:::path_change_points(path))))
  expect_output(print(path), "from 0 s to 1436400 s", fixed = TRUE)
})

test_that("a track shorter than one window gets the constant estimate, with a warning", {
  track <- bb_simulate(20, diffusion = 10)
  expect_warning(path <- bb_diffusion(track, method = "windowed"),
                 "`track` has 20 fixes, fewer than one window \\(31\\)",
                 class = "lormet_warning_short_track")
  expect_identical(attr(path, "lormet_path")$values, rep(as.double(bb_diffusion(track)), 19))
  expect_silent(bb_diffusion(track, method = "windowed", window = 19, margin = 7))
})

test_that("with max_gap no window spans a gap: each piece is estimated on its own", {
  first <- regime_track(rep(c(2, 50), c(20, 20)), seed = 5)
  second <- regime_track(rep(30, 25), seed = 6)
  third <- regime_track(rep(8, 10), seed = 7)
  shift <- c(0, 10, 20) * 86400
  pieces <- list(first, second, third)
  joined <- bb_track(do.call(rbind,
                             Map(function(p, s) data.frame(time = p$time + s, x = p$x, y = p$y),
                                        pieces, shift)), error = 10)
  expect_warning(path <- bb_diffusion(joined, method = "windowed", window = 15, margin = 5,
                                      max_gap = 86400),
                 "1 of the 3 pieces", class = "lormet_warning_short_track")
  values <- attr(path, "lormet_path")$values
  own <- lapply(pieces[1:2], function(p) {
    attr(bb_diffusion(p, method = "windowed", window = 15, margin = 5), "lormet_path")$values
  })
  expect_equal(values[1:40], own[[1]], tolerance = 1e-8)
  expect_equal(values[42:66], own[[2]], tolerance = 1e-8)
  expect_identical(values[68:76], rep(as.double(bb_diffusion(third)), 9))
  # The gaps take the mean of the intervals on either side.
  expect_identical(values[c(41, 67)], c(mean(values[c(40, 42)]), mean(values[c(66, 68)])))
  # So do their bands; the short piece takes the constant's interval.
  band <- attr(path, "ci")
  expect_equal(band[1:40, ],
               attr(bb_diffusion(first, method = "windowed", window = 15, margin = 5), "ci"),
               tolerance = 1e-8)
  expect_identical(band[68:76, ], matrix(attr(bb_diffusion(third), "ci"), 9, 2, byrow = TRUE,
                                         dimnames = list(NULL, c("lower", "upper"))))
  expect_identical(band[41, ], colMeans(band[c(40, 42), ]))
  # Without max_gap the windows run across the gaps, with the warning about them.
  expect_warning(across <- bb_diffusion(joined, method = "windowed", window = 15, margin = 5),
                 class = "lormet_warning_long_gaps")
  expect_false(isTRUE(all.equal(attr(across, "lormet_path")$values[1:40], own[[1]])))
})

test_that("several animals get one path each", {
  tracks <- list(a = regime_track(rep(5, 40), seed = 8), b = regime_track(rep(20, 50), seed = 9))
  paths <- bb_diffusion(tracks, method = "windowed", window = 11, margin = 3)
  expect_identical(names(paths), c("a", "b"))
  expect_s3_class(paths$b, "bb_diffusion_path")
  expect_length(attr(paths$b, "lormet_path")$values, 50L)
})

test_that("bad arguments of the windowed estimate name the argument", {
  track <- bb_simulate(50)
  cases <- list(
    list(list(window = 30), "`window` must be an odd whole number, not 30"),
    list(list(window = 5), "`window` must be at least 7, not 5"),
    list(list(window = 31.5), "`window` must be an odd whole number"),
    list(list(margin = 4), "`margin` must be an odd whole number, not 4"),
    list(list(margin = 0), "`margin` must be at least 1"),
    list(list(margin = 15), "`margin` must be at most (window - 3) / 2 = 14"),
    list(list(window = 7, margin = 3), "`margin` must be at most (window - 3) / 2 = 2"),
    list(list(max_gap = -1), "`max_gap` must be positive"),
    list(list(candidates = 1:3), "`candidates` are for the constant estimate"),
    list(list(method = "moving"),
         "`method` must be \"constant\" or \"windowed\", not character moving")
  )
  for (case in cases) {
    args <- modifyList(list(track, method = "windowed"), case[[1]])
    expect_error(do.call(bb_diffusion, args), case[[2]], fixed = TRUE,
                 class = "lormet_error_argument")
  }
})

test_that("a window's interval is the profile of its log-likelihood, each side its own", {
  # A track of one window: every interval gets that window's ends. The
  # reference: the window's (or side's) exact log-likelihood, its maximum
  # by optimize() and its ends 1.92 below by uniroot().
  profile <- function(track, out) {
    records <- lormet:::leave_one_out_records(track)
    fixes <- out / 2
    loglik <- function(l) lormet:::bridge_loglik(records[, fixes, drop = FALSE], exp(l))
    peak <- optimize(loglik, log(c(1e-2, 1e4)), maximum = TRUE, tol = 1e-12)
    drop <- function(l) loglik(l) - (peak$objective - qchisq(0.95, 1) / 2)
    exp(c(uniroot(drop, c(peak$maximum - 5, peak$maximum), tol = 1e-14)$root,
          uniroot(drop, c(peak$maximum, peak$maximum + 5), tol = 1e-14)$root))
  }
  calm <- regime_track(rep(10, 30), seed = 12)
  path <- bb_diffusion(calm, method = "windowed")
  expect_identical(nrow(attr(path, "change_points")), 0L)
  expect_equal(unname(attr(path, "ci")), matrix(profile(calm, seq(2, 30, 2)), 30, 2, byrow = TRUE),
               tolerance = 1e-8)
  # The constant estimate of the same records is the same profile.
  expect_equal(attr(path, "ci")[1, ], attr(bb_diffusion(calm, estimator = "records"), "ci"),
               tolerance = 1e-8)

  switching <- regime_track(rep(c(2, 80), c(16, 14)), seed = 12)
  path <- bb_diffusion(switching, method = "windowed")
  change <- attr(path, "change_points")$time / 3600 + 1
  expect_length(change, 1L)
  band <- unname(attr(path, "ci"))
  before <- seq_len(change - 1)
  expect_equal(band[before, ],
               matrix(profile(switching, seq(2, change - 1, 2)), length(before), 2, byrow = TRUE),
               tolerance = 1e-8)
  expect_equal(band[-before, ],
               matrix(profile(switching, seq(change + 1, 30, 2)), 30 - length(before), 2,
                                       byrow = TRUE), tolerance = 1e-8)
})

test_that("the band brackets the estimate and covers the true diffusion of most intervals", {
  truth <- rep(c(2, 60, 10), c(150, 150, 99))
  track <- regime_track(truth, seed = 13)
  path <- bb_diffusion(track, method = "windowed")
  table <- as.data.frame(path)
  expect_identical(names(table), c("start", "end", "value", "lower", "upper"))
  expect_true(all(table$lower < table$value & table$value < table$upper))
  expect_gt(mean(table$lower <= truth & truth <= table$upper), 0.8)
  expect_output(print(path), "95 % confidence band per piece: upper end over lower end a median",
                fixed = TRUE)
})

# Pieces of the given numbers of fixes, three days apart, each an hourly
# random walk: with max_gap = 1 day every piece is estimated on its own.
pieced_track <- function(sizes, error = 10, sd = 60, seed = 21) {
  set.seed(seed)
  starts <- cumsum(c(0, (sizes[-length(sizes)] - 1) * 3600 + 3 * 86400))
  time <- unlist(Map(function(s, k) s + (seq_len(k) - 1) * 3600, starts, sizes))
  n <- length(time)
  bb_track(data.frame(time = time, x = cumsum(rnorm(n, sd = sd)), y = cumsum(rnorm(n, sd = sd))),
           error = error)
}

test_that(paste0("intervals no estimate reaches take their nearest estimated neighbours, one side ",
                 "at the ends"), {
  # The rule written out: the mean of the nearest estimated interval before
  # and after, of the one there is at the ends. Intervals inside pieces of
  # three fixes or more are estimated; gaps and pieces of one or two fixes
  # are not.
  reference_fill <- function(x, estimated) {
    for (i in which(!estimated)) {
      before <- which(estimated & seq_along(x) < i)
      after <- which(estimated & seq_along(x) > i)
      x[i] <- mean(x[c(utils::tail(before, 1), utils::head(after, 1))])
    }
    x
  }
  layouts <- list(start_and_end_gap = c(1, 9, 1), two_fix_pieces = c(2, 9, 2, 9, 2),
                  mixed = c(1, 2, 9, 1, 4, 2), short_between = c(2, 1, 9, 3, 1, 9, 1, 2))
  for (name in names(layouts)) {
    sizes <- layouts[[name]]
    track <- pieced_track(sizes)
    warnings <- list()
    path <- withCallingHandlers(bb_diffusion(track, method = "windowed", window = 7, margin = 1,
                                             max_gap = 86400),
                                warning = function(w) {
                                  warnings[[length(warnings) + 1L]] <<- w
                                  invokeRestart("muffleWarning")
                                })
    # Only the warning about the short pieces, no recycling.
    expect_length(warnings, 1L)
    expect_s3_class(warnings[[1]], "lormet_warning_short_track")
    piece <- rep(seq_along(sizes), sizes)
    estimated <- piece[-1] == piece[-length(piece)] & sizes[piece[-1]] >= 3
    estimates <- cbind(value = attr(path, "lormet_path")$values, attr(path, "ci"))
    expect_false(anyNA(estimates))
    for (what in colnames(estimates)) {
      expect_equal(estimates[, what], reference_fill(estimates[, what], estimated),
                   label = paste(name, what))
    }
  }
})

test_that("many short pieces give one warning that counts them and their estimates at an edge", {
  # Six pieces of four fixes of a tag that hardly moves, whose errors explain
  # the scatter: each constant estimate is the smallest of its candidates.
  # (errors far beyond its steps, which bb_track() warns of: the point here)
  still <- withCallingHandlers(
    pieced_track(c(9, rep(4, 6)), error = 50, sd = 0.5, seed = 22),
    lormet_warning_large_errors = function(w) invokeRestart("muffleWarning")
  )
  warnings <- list()
  withCallingHandlers(bb_diffusion(still, method = "windowed", window = 7, margin = 1,
                                   max_gap = 86400,
                                   estimator = "records"),
                      warning = function(w) {
                        warnings[[length(warnings) + 1L]] <<- w
                        invokeRestart("muffleWarning")
                      })
  expect_length(warnings, 1L)
  w <- warnings[[1]]
  expect_s3_class(w, "lormet_warning_short_track")
  expect_match(conditionMessage(w),
               paste("6 of the 7 pieces .* fixes 10-13, fixes 14-17, fixes 18-21, 3 more;",
                                          paste0(".* on 6 of them the constant estimate is the ",
                                                 "smallest or largest")))
  expect_identical(w$pieces, data.frame(first = c(10L, 14L, 18L, 22L, 26L, 30L),
                                        last = c(13L, 17L, 21L, 25L, 29L, 33L)))
  expect_identical(w$at_edge, 6L)
})

test_that("a long path marks only its strong change points, one per change", {
  truth <- rep(c(3, 60), each = 40, length.out = 240)
  track <- regime_track(truth, seed = 3)
  path <- bb_diffusion(track, method = "windowed", window = 15, margin = 5)
  marked <- lormet:::path_change_points(path) / 3600
  changes <- seq(40, 200, by = 40)
  # Every true change has a mark within half a window, and no two marks lie
  # within one window (of the 72 change points the windows chose).
  expect_gt(nrow(attr(path, "change_points")), 50L)
  expect_true(all(vapply(changes, function(t) min(abs(marked - t)) <= 7, logical(1))))
  expect_gte(min(diff(marked)), 14)
  expect_lte(length(marked), 2 * length(changes))
  expect_length(lormet:::path_change_points(path, most = 2), 2L)
  expect_output(print(path), sprintf("(%d marked: chosen by at least half", length(marked)),
                fixed = TRUE)
})
