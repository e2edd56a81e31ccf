# Bad input at the R level, one table over every exported function: each
# case must stop with an R error whose message names the argument and says
# what is wrong (or, where the input is usable but doubtful, warn so), and
# none may crash, hang or return a silently wrong answer. The native entries
# trust their arguments, so these checks are all that stands between a
# user's typo and a crash.

bad_input_fixtures <- function() {
  track <- bb_simulate(30, interval = 600, diffusion = 5, error = 10, seed = 3)
  other <- bb_simulate(30, interval = 600, diffusion = 5, error = 10, seed = 4)
  later <- other
  later$time <- later$time + 1e6
  grid <- bb_grid(list(track, other), cell_size = 50, buffer = 300)
  reshaped <- function(...) {
    g <- grid
    changes <- list(...)
    g[names(changes)] <- changes
    g
  }
  fixes <- data.frame(x = c(0, 10, 25, 40), y = c(0, 5, 10, 12), time = c(0, 60, 120, 180),
                      err = c(5, 5, 5, 5), label = letters[1:4])
  with_fix <- function(column, row, value) {
    f <- fixes
    f[[column]][row] <- value
    f
  }
  herd <- cbind(id = rep(c("a", "b"), each = 4), rbind(fixes, fixes))
  with_id <- function(ids) {
    h <- herd
    h$id <- ids
    h
  }
  holed <- function(z, i, value) {
    z[i] <- value
    z
  }
  flat <- matrix(1 / (length(grid$x) * length(grid$y)), length(grid$x), length(grid$y))
  list(
    track = track, other = other, later = later, grid = grid, fixes = fixes, with_fix = with_fix,
    herd = herd, with_id = with_id, holed = holed, flat = flat,
    # tracks changed after bb_track(): rows bound, reordered, values replaced
    bound = rbind(track, other),
    backwards = track[rev(seq_len(nrow(track))), ],
    holed_track = local({
      t <- track
      t$y[4] <- NA
      t
    }),
    negative_error = local({
      t <- track
      t$error[7] <- -1
      t
    }),
    text_time = local({
      t <- track
      t$time <- as.character(t$time)
      t
    }),
    ud = bb_ud(track, diffusion = 5, grid = grid, time_step = 300),
    far_grid = new_bb_grid(grid$x + 1e5, grid$y, grid$cell_size),
    non_square = reshaped(y = seq(min(grid$y), by = 20, length.out = length(grid$y))),
    uneven = reshaped(x = c(grid$x[1] - 7, grid$x[-1])),
    reversed = reshaped(x = rev(grid$x)),
    one_column = reshaped(x = grid$x[1]),
    no_rows = reshaped(y = numeric()),
    missing_centre = reshaped(x = replace(grid$x, 3, NA)),
    wrong_size = reshaped(cell_size = 25),
    tiny_step = 1e-9,
    # A five-day gap, bridged on purpose, and a diffusion that jumps twice a
    # day: more than R's integrate() can resolve with its 100 subdivisions.
    gappy = bb_track(data.frame(time = c(0, 3600, 5 * 86400, 5 * 86400 + 3600),
                                x = c(0, 50, 400, 420), y = c(0, 20, 300, 310)), error = 10,
                     max_gap = Inf),
    jumpy = function(t) ifelse((t %% 86400) < 21600, 30, 15)
  )
}

# Each case: the call, the condition expected ("error" or "warning") and a
# pattern its message must match, which names the argument. An error must be
# of class `class` (by default lormet_error; a user's own error passes through
# as it was raised); one about an argument (`arg`, by default the backticked
# name the pattern starts with) must be a lormet_error_argument whose field
# `arg` is that name.
bad_input_cases <- function(f) {
  list(
    # bb_track
    list(quote(bb_track(1:3)), "error", "`data` must be a data frame"),
    list(quote(bb_track(f$fixes[0, ])), "error", "`data` must have at least two fixes, not 0"),
    list(quote(bb_track(f$fixes[1, ])), "error", "`data` must have at least two fixes, not 1"),
    list(quote(bb_track(f$fixes, x = "lon")), "error", "`x` names column 'lon'"),
    list(quote(bb_track(f$fixes, x = c("x", "y"))), "error", "`x` must be the name of a column"),
    list(quote(bb_track(f$fixes, y = "label")), "error", "`y` must name a numeric column"),
    list(quote(bb_track(f$with_fix("x", 2, NA))), "error", "`x` must be finite; row 2 is missing"),
    list(quote(bb_track(f$with_fix("y", 3, NaN))), "error", "`y` must be finite; row 3"),
    list(quote(bb_track(f$with_fix("x", 1, Inf))), "error", "`x` must be finite; row 1"),
    list(quote(bb_track(f$with_fix("time", 4, -Inf))), "error", "`time` must be finite; row 4"),
    list(quote(bb_track(f$fixes, time = "label")), "error",
         "`time` must hold ISO 8601 times .*; row 1 is \"a\""),
    list(quote(bb_track(f$with_fix("time", 3, 60))), "error",
         "`time` has two different fixes at one time \\(60\\): rows 2 and 3 of `data`"),
    list(quote(bb_track(f$fixes, foo = 1)), "error", "`foo` is not an argument of bb_track\\(\\)"),
    list(quote(bb_track(f$fixes, "x", "y", "time", NULL, NULL, NULL, NULL, "refuse", NULL, NULL,
                        "drop", NULL, NULL, 1)), "error",
         "`...` must be empty"),
    list(quote(bb_track(list(f$fixes))), "error",
         "`data` must be a data frame, not a list of length 1"),
    list(quote(bb_track(f$fixes, duplicates = NA)), "error",
         "`duplicates` must be \"refuse\", \"first\" or \"mean\""),
    list(quote(bb_track(f$fixes, error = "err", uere = -1)), "error", "`uere` must be positive"),
    list(quote(bb_track(f$fixes, outliers = "remove")), "error",
         "`outliers` must be \"drop\" or \"keep\""),
    list(quote(bb_track(f$fixes, outliers = NA)), "error",
         "`outliers` must be \"drop\" or \"keep\""),
    list(quote(bb_track(cbind(f$fixes, visible = c("true", "no way", "true", "true")))), "error",
         "column 'visible' must hold true or false; row 2 is \"no way\"", arg = "data"),
    list(quote(bb_track(cbind(f$fixes, visible = I(list(1, 2, 3, 4))))), "error",
         "column 'visible' must hold true or false", arg = "data"),
    list(quote(bb_track(f$fixes, max_speed = -1)), "error", "`max_speed` must be positive"),
    list(quote(bb_track(f$fixes, max_speed = "fast")), "error",
         "`max_speed` must be a positive speed or \"auto\""),
    list(quote(bb_track(f$fixes, max_speed = c(1, 2))), "error",
         "`max_speed` must be a single number"),
    list(quote(bb_track(f$fixes, units = "metres")), "error",
         "`units` must be \"m\", \"km\" or \"ft\""),
    list(quote(bb_track(f$fixes, units = 1)), "error", "`units` must be \"m\", \"km\" or \"ft\""),
    list(quote(bb_track(f$fixes, units = "m", crs = 32736)), "error",
         "`units` is for coordinates without a coordinate reference system"),
    list(quote(bb_track(f$fixes, units = "m", project_to = 32736)), "error",
         "`project_to` needs `crs`"),
    list(quote(bb_track(f$fixes, crs = NA, project_to = 32736)), "error",
         "`project_to` needs `crs`", needs = "sf"),
    list(quote(bb_track(f$fixes, error = "hdop", uere = 2)), "error",
         "`error` is \"hdop\", but `data` has no HDOP column: looked for 'hdop'"),
    list(quote(bb_track(f$fixes, max_gap = -5)), "error", "`max_gap` must be positive"),
    list(quote(bb_track(f$fixes, crs = 32736, project_to = 4326)), "error",
         "`project_to` must be a projected coordinate reference system", needs = "sf"),
    list(quote(bb_track(f$fixes, error = -1)), "error", "`error` must be non-negative"),
    list(quote(bb_track(f$fixes, error = NA_real_)), "error", "`error` must be a number"),
    list(quote(bb_track(f$fixes, error = c(1, 2))), "error", "`error` must be a single number"),
    list(quote(bb_track(f$fixes, error = TRUE)), "error", "`error` must be a single number"),
    list(quote(bb_track(f$with_fix("err", 2, -3), error = "err")), "error",
         "`error` must be non-negative; row 2"),
    list(quote(bb_track(f$with_fix("err", 2, NA), error = "err")), "error",
         "`error` must be finite; row 2"),
    # an error whose square overflows would make the variances infinite
    list(quote(bb_track(f$fixes, error = 1e160)), "error",
         "`error` must be small enough to square \\(below 1e154 map units\\); not 1e\\+160"),
    list(quote(bb_track(f$with_fix("err", 3, 1e200), error = "err")), "error",
         "`error` must be small enough to square .*; row 3 is 1e\\+200"),
    list(quote(bb_track(f$herd, error = 1e300, id = "id")), "error",
         "`error` must be small enough to square"),
    list(quote(bb_track(f$with_fix("err", 2, 1e155), error = "err", id = "label")), "error",
         "`error` must be small enough to square .*; row 2"),
    # ids that name no animal
    list(quote(bb_track(f$with_id(c("a", "a", "", "a", "b", "b", "b", "b")), id = "id")), "error",
         "`id` names column 'id', whose row 3 is empty"),
    list(quote(bb_track(f$with_id(factor(c("a", "a", "a", "a", NA, "b", "b", "b"), exclude = NULL)),
                        id = "id")), "error",
         "`id` names column 'id', whose row 5 is missing"),

    # bb_outliers
    list(quote(bb_outliers(f$fixes)), "error", "`track` must be a track made by bb_track\\(\\)"),
    list(quote(bb_outliers(f$track, max_speed = 0)), "error", "`max_speed` must be positive"),
    list(quote(bb_outliers(f$track, max_speed = "robust")), "error",
         "`max_speed` must be a positive speed or \"auto\""),
    list(quote(bb_outliers(f$track, max_speed = NA_real_)), "error",
         "`max_speed` must be a number"),
    list(quote(bb_outliers(f$holed_track)), "error", "`track\\$y` must be finite; row 4"),

    # tracks changed after bb_track() are checked again by every function
    list(quote(bb_ud(f$bound, 5, f$grid, 300)), "error",
         "`track\\$time` must be strictly increasing; row 31 is earlier than row 30"),
    list(quote(bb_diffusion(f$backwards)), "error",
         "`track\\$time` must be strictly increasing; row 2 is earlier than row 1"),
    list(quote(bb_states(f$holed_track, 600, 5)), "error",
         "`track\\$y` must be finite; row 4 is NA"),
    list(quote(bb_grid(f$negative_error, 50)), "error",
         "`track\\$error` must be non-negative; row 7 is -1"),
    list(quote(speed_distribution(f$text_time, 5, f$grid, 300, c(-600, 600))), "error",
         "`track\\$time` must be numeric, not a character"),
    list(quote(encounter_time(f$track, f$bound, 50)), "error",
         "`track2\\$time` must be strictly increasing; row 31 is earlier than row 30"),
    list(quote(encounter_probability(f$holed_track, f$other, 50, 5, 5)), "error",
         "`track1\\$y` must be finite; row 4 is NA"),
    list(quote(encounter_ud(f$track, f$backwards, 50, 5, 5, f$grid)), "error",
         "`track2\\$time` must be strictly increasing"),
    list(quote(bb_ud(f$track[1, ], 5, f$grid, 300)), "error",
         "`track` must have at least two fixes, not 1"),

    # bb_simulate
    list(quote(bb_simulate(1)), "error", "`n` must be at least 2"),
    list(quote(bb_simulate(2.5)), "error", "`n` must be a whole number"),
    list(quote(bb_simulate(NA)), "error", "`n` must be a single number"),
    list(quote(bb_simulate(interval = 0)), "error", "`interval` must be positive"),
    list(quote(bb_simulate(interval = -60)), "error", "`interval` must be positive"),
    list(quote(bb_simulate(diffusion = -1)), "error", "`diffusion` must be non-negative"),
    list(quote(bb_simulate(error = NaN)), "error", "`error` must be a number"),
    list(quote(bb_simulate(error = 1e155)), "error", "`error` must be small enough to square"),
    list(quote(bb_simulate(seed = "a")), "error", "`seed` must be a single number"),

    # bb_grid
    list(quote(bb_grid(f$fixes, 50)), "error", "`track` must be a track made by bb_track\\(\\)"),
    list(quote(bb_grid(list(), 50)), "error", "`track` must be a track made by bb_track\\(\\)"),
    list(quote(bb_grid(list(f$track, 1), 50)), "error", "`track\\[\\[2\\]\\]` must be a track"),
    list(quote(bb_grid(f$track, 0)), "error", "`cell_size` must be positive"),
    list(quote(bb_grid(f$track, -5)), "error", "`cell_size` must be positive"),
    list(quote(bb_grid(f$track, NA_real_)), "error", "`cell_size` must be a number"),
    list(quote(bb_grid(f$track, Inf)), "error", "`cell_size` must be finite"),
    list(quote(bb_grid(f$track, "50")), "error", "`cell_size` must be a single number"),
    list(quote(bb_grid(f$track, c(10, 20))), "error", "`cell_size` must be a single number"),
    list(quote(bb_grid(f$track, 1e-6, buffer = 1e4)), "error", "`cell_size` is too small"),
    list(quote(bb_grid(f$track, 50, buffer = -1)), "error", "`buffer` must be non-negative"),
    list(quote(bb_grid(f$track, 50, buffer = NaN)), "error", "`buffer` must be a number"),

    # bb_diffusion
    list(quote(bb_diffusion(f$fixes)), "error", "`track` must be a track"),
    list(quote(bb_diffusion(f$track[1:2, ])), "error", "`track` must have at least three fixes"),
    list(quote(bb_diffusion(f$track, numeric(), estimator = "records")), "error",
         "`candidates` must have at least 1 element"),
    list(quote(bb_diffusion(f$track, c(1, NA), estimator = "records")), "error",
         "`candidates` must be finite; element 2"),
    list(quote(bb_diffusion(f$track, c(1, -2), estimator = "bridge")), "error",
         "`candidates` must be non-negative; element 2"),
    list(quote(bb_diffusion(f$track, "5", estimator = "records")), "error",
         "`candidates` must be a numeric vector"),
    list(quote(bb_diffusion(f$track, c(1e-8, 2e-8), estimator = "records")), "warning",
         "the best diffusion, .* is the largest of `candidates`"),
    list(quote(bb_diffusion(f$track, c(1, 2))), "error",
         "`candidates` are searched by the leave-one-out records"),
    list(quote(bb_diffusion(f$track, estimator = "kalman")), "error",
         "`estimator` must be \"exact\", \"records\" or \"bridge\", not \"kalman\""),
    list(quote(bb_diffusion(f$track, estimator = c("exact", "records"))), "error",
         "`estimator` must be .* not a character of length 2"),
    list(quote(bb_diffusion(f$track, estimator = NA)), "error", "`estimator` must be"),

    # bb_states
    list(quote(bb_states(1, 0, 5)), "error", "`track` must be a track"),
    list(quote(bb_states(f$track, numeric(), 5)), "error", "`times` must have at least 1 element"),
    list(quote(bb_states(f$track, c(0, NA), 5)), "error", "`times` must be finite; element 2"),
    list(quote(bb_states(f$track, c(0, Inf), 5)), "error", "`times` must be finite; element 2"),
    list(quote(bb_states(f$track, c(600, 0), 5)), "error",
         "`times` must be strictly increasing; row 2 is earlier than row 1"),
    list(quote(bb_states(f$track, c(600, 600), 5)), "error",
         "`times` must be strictly increasing; row 2 repeats row 1"),
    list(quote(bb_states(f$track, "0", 5)), "error", "`times` must be a numeric vector"),
    list(quote(bb_states(f$track, Sys.time(), 5)), "error", "`times` must be numeric seconds"),
    list(quote(bb_states(f$track, 600, -1)), "error", "`diffusion` must be non-negative"),
    list(quote(bb_states(f$track, 600, NA_real_)), "error", "`diffusion` must be"),
    list(quote(bb_states(f$track, 600, "5")), "error",
         "`diffusion` must be a non-negative number or a function"),
    list(quote(bb_states(f$track, 600, c(1, 2))), "error", "`diffusion` must be a single number"),
    list(quote(bb_states(f$track, 600, function(t) 1)), "error",
         "`diffusion` must return one number per time"),
    list(quote(bb_states(f$track, 600, function(t) rep(-1, length(t)))), "error",
         "`diffusion` must return finite non-negative values"),
    list(quote(bb_states(f$track, 600, function(t) rep(NA_real_, length(t)))), "error",
         "`diffusion` must return finite non-negative values"),
    list(quote(bb_states(f$gappy, seq(0, 5 * 86400, by = 3600), f$jumpy)), "error",
         paste0("^`diffusion` could not be integrated between two fixes by R's integrate\\(\\): ",
                "maximum number of subdivisions reached")),
    list(quote(bb_states(f$track, 600, function(t) stop("the user's own error"))), "error",
         "^the user's own error$",
         class = "simpleError"),
    # states
    list(quote(bb_states(f$track, 600, 5, states = "kalman")), "error",
         "^`states` must be \"smoothed\" or \"bridge\", not character kalman$"),
    list(quote(bb_states(list(f$track, f$other), 600, 5, states = NA)), "error",
         "^`states` must be \"smoothed\" or \"bridge\""),
    list(quote(bb_ud(f$track, 5, f$grid, 300, states = c("bridge", "smoothed"))), "error",
         "^`states` must be \"smoothed\" or \"bridge\", not a character of length 2$"),
    list(quote(bb_ud(list(a = f$track, b = f$other), 5, f$grid, 300, states = 1)), "error",
         "^`states` must be \"smoothed\" or \"bridge\", not numeric 1$"),
    list(quote(encounter_probability(f$track, f$other, 50, 5, 5, states = "bridges")), "error",
         "^`states` must be"),
    list(quote(encounter_ud(f$track, f$other, 50, 5, 5, f$grid, states = NA_character_)), "error",
         "^`states` must be"),
    list(quote(encounter_test(f$track, f$other, 50, n = 9, diffusion1 = 5, diffusion2 = 5,
                              states = TRUE)), "error",
         "^`states` must be"),
    list(quote(encounter_network(list(a = f$track, b = f$other), 50, 5, states = "none")), "error",
         "`states` must be"),
    list(quote(bb_states(f$track, 600, 5, max_gap = "a day")), "error",
         "`max_gap` must be seconds, a difftime, or a number and a unit"),
    list(quote(bb_ud(f$track, 5, f$grid, 300, max_gap = 60)), "error",
         "^`max_gap` \\(1 minute\\) is shorter than every interval between the fixes"),
    list(quote(bb_diffusion(f$track, max_gap = 0)), "error", "`max_gap` must be positive"),
    list(quote(encounter_probability(f$track, f$other, 50, 5, 5, max_gap = NA_real_)), "error",
         "`max_gap` must be a number"),
    list(quote(encounter_time(f$track,
                              bb_track(data.frame(x = 0:3, y = 0,
                                                  time = c(-7200, -6600, 2e4, 20600))),
                              50, max_gap = 3600)),
         "error", "`track1` and `track2` have no tracked time in common"),
    list(quote(speed_distribution(f$track, 5, f$grid, 300, c(-600, 600), max_gap = -1)), "error",
         "`max_gap` must be positive"),

    # bb_ud
    list(quote(bb_ud(f$fixes, 5)), "error", "`track` must be a track"),
    list(quote(bb_ud(f$track, -5, f$grid, 300)), "error", "`diffusion` must be non-negative"),
    list(quote(bb_ud(f$track, Inf, f$grid, 300)), "error", "`diffusion` must be finite"),
    list(quote(bb_ud(f$track, 5, list(x = 1:3, y = 1:3), 300)), "error",
         "`grid` must be a grid made by bb_grid\\(\\)"),
    list(quote(bb_ud(f$track, 5, f$grid, 0)), "error", "`time_step` must be positive"),
    list(quote(bb_ud(f$track, 5, f$grid, -300)), "error", "`time_step` must be positive"),
    list(quote(bb_ud(f$track, 5, f$grid, NA_real_)), "error", "`time_step` must be a number"),
    list(quote(bb_ud(f$track, 5, f$grid, 300, periods = "week")), "error",
         "`periods` must be \"day\" \\(or \"night\", or c\\(\"day\", \"night\"\\)\\), \"month\""),
    list(quote(bb_ud(f$track, 5, f$grid, 300, periods = list(1))), "error",
         "`periods` must be \"day\", \"month\", break times or a function of time, not a list"),
    list(quote(bb_ud(f$track, 5, f$grid, 300, periods = c(600, 300))), "error",
         "`periods` must be strictly increasing"),
    list(quote(bb_ud(f$track, 5, f$grid, 300, "uniform",
                     periods = function(t) ifelse(t > 6000, NA, "early"))),
         "error", "`periods` must give every time a period; at time 6300 it gave NA"),
    list(quote(bb_ud(f$track, 5, f$grid, 300, "uniform", periods = function(t) "one")), "error",
         "`periods` must return one period per time; given 59 times"),
    list(quote(bb_ud(f$track, 5, f$grid, 300, periods = "day")), "error",
         "`periods` of day and night need the local time"),
    list(quote(bb_periods("week")), "error", "`by` must be \"day\" or \"month\""),
    list(quote(bb_periods("day", tz = "Mars/Olympus")), "error",
         "`tz` must be a time zone name of OlsonNames\\(\\)"),
    list(quote(bb_periods("day", longitude = 400)), "error", "`longitude` must be at most 360"),
    list(quote(bb_periods("day", day_hours = c(18, 6))), "error",
         "`day_hours` must be two hours from 0 to 24, the start of the day before its end"),
    list(quote(bb_ud(f$track, 5, f$grid, f$tiny_step)), "error", "`time_step` is too small"),
    list(quote(bb_ud(f$track, 5, f$far_grid, 300)), "warning",
         "outside the grid; widen its buffer"),
    list(quote(bb_ud(f$track, 5, f$non_square, 300)), "error",
         paste0("`grid\\$y` must be evenly spaced, the cell size \\(50\\) apart, for square ",
                "cells; centres 1 and 2 are 20 apart")),
    list(quote(bb_ud(f$track, 5, f$uneven, 300)), "error",
         "`grid\\$x` must be evenly spaced, the cell size \\(50\\) apart"),
    list(quote(bb_ud(f$track, 5, f$reversed, 300)), "error",
         "`grid\\$x` must be strictly increasing; centre 2 is not above centre 1"),
    list(quote(bb_ud(f$track, 5, f$one_column, 300)), "error",
         "`grid\\$x` must have at least 2 centres"),
    list(quote(bb_ud(f$track, 5, f$no_rows, 300)), "error",
         "`grid\\$y` must have at least 1 centre"),
    list(quote(bb_ud(f$track, 5, f$missing_centre, 300)), "error",
         "`grid\\$x` must be finite; centre 3 is NA"),
    list(quote(bb_ud(f$track, 5, f$wrong_size, 300)), "error",
         "`grid\\$x` must be evenly spaced, the cell size \\(25\\) apart"),
    # lists of tracks whose names would hand one animal's value or result to another
    list(quote(bb_ud(list(x = f$track, x = f$other), 5, f$grid, 300)), "error",
         "`track` must have distinct names; track 2 repeats the name 'x' of track 1"),
    list(quote(bb_diffusion(list(a = f$track, f$other))), "error",
         "`track` must name every track or none; track 2 has no name"),
    list(quote(bb_states(setNames(list(f$track, f$other), c(NA, "b")), 600, 5)), "error",
         "`track` must name every track or none; track 1 has no name"),
    list(quote(speed_distribution(list(x = f$track, x = f$other), 5, f$grid, 300, c(-600, 600))),
         "error", "`track` must have distinct names"),

    # new_bb_ud
    list(quote(new_bb_ud(f$grid, f$holed(f$flat, 1, NA), 0)), "error",
         "`z` must hold finite non-negative probabilities; z\\[1, 1\\] is NA"),
    list(quote(new_bb_ud(f$grid, f$flat, 5)), "error", "`outside` must be at most 1, not 5"),
    list(quote(new_bb_ud(f$grid, 3 * f$flat, 0)), "error",
         "`z` and `outside` must add up to 1 .*; sum\\(z\\) is 3 and outside 0"),
    list(quote(bb_ud(f$track, 5, bb_grid(f$track, 1e300))), "error",
         "`cell_size` is too large: 4 cells of 1e\\+300 map units have no finite area"),
    list(quote(new_bb_ud(f$grid, f$holed(f$flat, 3, -1e-3), 0)), "error",
         "`z` must hold finite non-negative probabilities; z\\[3, 1\\] is -0.001"),
    list(quote(new_bb_ud(f$grid, f$holed(f$flat, length(f$grid$x) + 2, Inf), 0)), "error",
         "`z` must hold finite non-negative probabilities; z\\[2, 2\\] is Inf"),

    # ud_area, ud_contour
    list(quote(ud_area(f$grid)), "error", "`ud` must be a utilisation distribution"),
    list(quote(ud_area(f$ud, 0)), "error", "`levels` must lie strictly between 0 and 1; element 1"),
    list(quote(ud_area(f$ud, c(0.5, 1))), "error",
         "`levels` must lie strictly between 0 and 1; element 2"),
    list(quote(ud_area(f$ud, NA_real_)), "error", "`levels` must be finite"),
    list(quote(ud_area(f$ud, numeric())), "error", "`levels` must have at least 1 element"),
    list(quote(ud_area(f$ud, ci = NA)), "error", "`ci` must be TRUE or FALSE"),
    list(quote(ud_area(f$ud, ci = TRUE)), "error",
         paste0("`ci` needs the diffusion's confidence interval, and the distribution's diffusion ",
                "is a number without one")),
    list(quote(ud_area(bb_ud(f$track, function(t) 5 + 0 * t, f$grid, 300), ci = TRUE)), "error",
         paste0("`ci` needs the diffusion's confidence interval, and the distribution's diffusion ",
                "is a function of time")),
    list(quote(ud_area(new_bb_ud(f$grid, f$flat, 0), ci = TRUE)), "error",
         "`ci` needs a distribution made by bb_ud\\(\\)"),
    list(quote(ud_area(bb_ud(f$track, bb_diffusion_path(rep(5, nrow(f$track) - 1), f$track), f$grid,
                             300), ci = TRUE)),
         "error",
         paste0("`ci` needs the diffusion's confidence band, and the distribution's diffusion is ",
                "a bb_diffusion_path without one")),
    list(quote(ud_area(f$ud, "0.5")), "error", "`levels` must be a numeric vector"),
    list(quote(ud_contour(f$track)), "error", "`ud` must be a utilisation distribution"),
    list(quote(ud_contour(f$ud, -0.5)), "error", "`levels` must lie strictly between 0 and 1"),
    list(quote(ud_contour(f$ud, c(0.5, NaN))), "error", "`levels` must be finite; element 2"),

    # price
    list(quote(price("1", 1, 1)), "error", "`q` must be a numeric vector"),
    list(quote(price(1, -1, 1)), "error", "`nu` must be non-negative"),
    list(quote(price(1, NA_real_, 1)), "error", "`nu` must be a number"),
    list(quote(price(1, Inf, 1)), "error", "`nu` must be finite"),
    list(quote(price(1, 1, 0)), "error", "`sigma` must be positive"),
    list(quote(price(1, 1, -2)), "error", "`sigma` must be positive"),
    list(quote(price(1, 1, c(1, 2))), "error", "`sigma` must be a single number"),
    list(quote(price(1, 1, 1, lower.tail = NA)), "error", "`lower.tail` must be TRUE or FALSE"),
    list(quote(price(1, 1, 1, lower.tail = "yes")), "error", "`lower.tail` must be TRUE or FALSE"),

    # encounter_probability
    list(quote(encounter_probability(f$fixes, f$other, 50, 5, 5)), "error",
         "`track1` must be a track"),
    list(quote(encounter_probability(f$track, 2, 50, 5, 5)), "error", "`track2` must be a track"),
    list(quote(encounter_probability(f$track, f$other, -1, 5, 5)), "error",
         "`distance` must be non-negative"),
    list(quote(encounter_probability(f$track, f$other, NA_real_, 5, 5)), "error",
         "`distance` must be a number"),
    list(quote(encounter_probability(f$track, f$other, Inf, 5, 5)), "error",
         "`distance` must be finite"),
    list(quote(encounter_probability(f$track, f$other, "50", 5, 5)), "error",
         "`distance` must be a single number"),
    list(quote(encounter_probability(f$track, f$other, 50, -5, 5)), "error",
         "`diffusion1` must be non-negative"),
    list(quote(encounter_probability(f$track, f$other, 50, 5, NaN)), "error",
         "`diffusion2` must be a number"),
    list(quote(encounter_probability(f$gappy, f$gappy, 50, 5, f$jumpy, time_step = 3600)), "error",
         "^`diffusion2` could not be integrated between two fixes"),
    list(quote(encounter_probability(f$track, f$other, 50, 5, 5, time_step = 0)), "error",
         "`time_step` must be positive"),
    list(quote(encounter_probability(f$track, f$other, 50, 5, 5, time_step = 1e-3)), "error",
         "`time_step` is too small"),
    list(quote(encounter_probability(f$track, f$later, 50, 5, 5)), "error",
         "`track1` and `track2` do not overlap in time"),
    list(quote(encounter_probability(f$track, f$other, 50, 5, 5, allow_disjoint = NA)), "error",
         "`allow_disjoint` must be TRUE or FALSE"),

    # encounter_ud
    list(quote(encounter_ud(f$track, f$other, 50, 5, 5)), "error", "`grid` is missing"),
    list(quote(encounter_ud(f$track, f$other, 50, 5, 5, grid = 1)), "error",
         "`grid` must be a grid made by bb_grid\\(\\)"),
    list(quote(encounter_ud(f$track, f$other, -50, 5, 5, f$grid)), "error",
         "`distance` must be non-negative"),
    list(quote(encounter_ud(f$track, f$other, 50, -5, 5, f$grid)), "error",
         "`diffusion1` must be non-negative"),
    list(quote(encounter_ud(f$track, f$other, 50, 5, 5, f$grid, time_step = -1)), "error",
         "`time_step` must be positive"),
    list(quote(encounter_ud(f$track, f$later, 50, 5, 5, f$grid)), "error",
         "`track1` and `track2` do not overlap in time"),
    list(quote(encounter_ud(f$track, f$other, 50, 5, 5, f$non_square)), "error",
         paste0("`grid\\$y` must be evenly spaced, the cell size \\(50\\) apart, for square ",
                "cells; centres 1 and 2 are 20 apart")),
    list(quote(encounter_ud(f$track, f$other, 50, 5, 5, f$one_column)), "error",
         "`grid\\$x` must have at least 2 centres"),

    # encounter_time
    list(quote(encounter_time(f$track, f$fixes, 50)), "error", "`track2` must be a track"),
    list(quote(encounter_time(f$track, f$other, -50)), "error", "`distance` must be non-negative"),
    list(quote(encounter_time(f$track, f$other, c(50, 60))), "error",
         "`distance` must be a single number"),
    list(quote(encounter_time(f$track, f$later, 50)), "error",
         "`track1` and `track2` do not overlap in time"),
    list(quote(encounter_time(f$track, f$other, 50, allow_disjoint = "no")), "error",
         "`allow_disjoint` must be TRUE or FALSE"),

    # ud_mean
    list(quote(ud_mean(f$ud)), "error", "`uds` must be a list of utilisation distributions"),
    list(quote(ud_mean(list(f$ud, f$ud), weights = "none")), "error",
         "`weights` must be \"time\", \"equal\" or one number per distribution"),
    list(quote(ud_mean(list(f$ud, f$ud), weights = c(1, -1))), "error",
         "`weights` must be non-negative; element 2"),
    list(quote(ud_mean(list(f$ud, f$ud), weights = 1)), "error",
         "`weights` must have one weight per distribution, 2, not 1"),
    list(quote(ud_mean(list(f$ud, new_bb_ud(f$far_grid, f$flat, 0)))), "error",
         "`uds\\[\\[1\\]\\]` and `uds\\[\\[2\\]\\]` lie on different grids",
         arg = "uds"),
    list(
      quote(ud_mean(list(f$ud, new_bb_ud(f$grid, f$flat, 0)))),
      "error",
      "`weights` = \"time\" needs the track of every distribution, and `uds\\[\\[2\\]\\]` has none"
    ),

    # encounter_test
    list(quote(encounter_test(f$track, f$other, 50, n = 0, diffusion1 = 5, diffusion2 = 5)),
         "error", "`n` must be at least 1"),
    list(quote(encounter_test(f$track, f$other, 50, n = 9.5, diffusion1 = 5, diffusion2 = 5)),
         "error", "`n` must be a whole number"),
    list(quote(encounter_test(f$track, f$other, 50, alternative = "more", diffusion1 = 5,
                              diffusion2 = 5)), "error",
         "`alternative` must be \"attraction\", \"avoidance\" or \"two.sided\""),
    list(quote(encounter_test(f$track, f$other, 50, n = 9, min_lag = -1, diffusion1 = 5,
                              diffusion2 = 5)), "error", "`min_lag` must be non-negative"),
    list(quote(encounter_test(f$track, f$other, 50, n = 9, min_lag = 1e9, diffusion1 = 5,
                              diffusion2 = 5)), "error",
         "`min_lag` \\(.*\\) must be less than half the common tracked time"),
    list(quote(encounter_test(f$track, f$later, 50, n = 9, diffusion1 = 5, diffusion2 = 5)),
         "error", "`track1` and `track2` do not overlap in time"),
    list(quote(encounter_network(list(a = f$track, b = f$other), 50, 5, test = NA)), "error",
         "`test` must be TRUE or FALSE"),

    # bb_segments
    list(quote(bb_segments(5)), "error", "`path` must be a diffusion path"),
    list(quote(bb_segments(bb_diffusion_path(c(1, 2), c(0, 60, 120)))), "error",
         "`path` has no confidence band"),
    list(quote(bb_segments(bb_diffusion_path(c(1, 2), c(0, 60, 120), lower = c(1, 1),
                                             upper = c(2, 3)), min_duration = -1)),
         "error", "`min_duration` must be non-negative"),

    # speed_distribution
    list(quote(speed_distribution(f$fixes, 5, f$grid, 300, c(-600, 600))), "error",
         "`track` must be a track"),
    list(quote(speed_distribution(f$track, -5, f$grid, 300, c(-600, 600))), "error",
         "`diffusion` must be non-negative"),
    list(quote(speed_distribution(f$track, function(t) -t, f$grid, 300, c(-600, 600))), "error",
         "`diffusion` must return finite non-negative values"),
    list(quote(speed_distribution(f$track, function(t) 5, f$grid, 300, c(-600, 600))), "error",
         "`diffusion` must return one number per time"),
    list(quote(speed_distribution(f$track, 5, 1, 300, c(-600, 600))), "error",
         "`grid` must be a grid made by bb_grid\\(\\)"),
    list(quote(speed_distribution(f$track, 5, f$non_square, 300, c(-600, 600))), "error",
         paste0("`grid\\$y` must be evenly spaced, the cell size \\(50\\) apart, for square ",
                "cells; centres 1 and 2 are 20 apart")),
    list(quote(speed_distribution(f$track, 5, f$reversed, 300, c(-600, 600))), "error",
         "`grid\\$x` must be strictly increasing; centre 2 is not above centre 1"),
    list(quote(speed_distribution(f$track, 5, f$no_rows, 300, c(-600, 600))), "error",
         "`grid\\$y` must have at least 1 centre"),
    list(quote(speed_distribution(f$track, 5, f$grid, 0, c(-600, 600))), "error",
         "`time_step` must be positive"),
    list(quote(speed_distribution(f$track, 5, f$grid, -300, c(-600, 600))), "error",
         "`time_step` must be positive"),
    list(quote(speed_distribution(f$track, 5, f$grid, f$tiny_step, c(-600, 600))), "error",
         "`time_step` is too small"),
    list(quote(speed_distribution(f$track, 5, f$grid, 300, 600)), "error",
         "`window` must be two offsets"),
    list(quote(speed_distribution(f$track, 5, f$grid, 300, c(0, 0))), "error",
         "`window` must have a positive length"),
    list(quote(speed_distribution(f$track, 5, f$grid, 300, c(60, 600))), "error",
         "`window` must start at or before"),
    list(quote(speed_distribution(f$track, 5, f$grid, 300, c(-600, -60))), "error",
         "`window` must end at or after"),
    list(quote(speed_distribution(f$track, 5, f$grid, 300, c(-600, NA))), "error",
         "`window` must be finite; element 2"),
    list(quote(speed_distribution(f$track, 5, f$grid, 300, c(-1e6, 1e6))), "warning",
         "`window` spans .* longer than the track")
  )
}

# Runs one case under a time limit and returns the condition it raised (or
# "none" and the value), converting a hang into an error of its own. The
# limit only catches hangs: under valgrind, which runs R some fifty times
# slower, tools/valgrind.sh stretches it (LORMET_TEST_TIME_SCALE).
run_bad_input <- function(call, f) {
  scale <- as.numeric(Sys.getenv("LORMET_TEST_TIME_SCALE", "1"))
  setTimeLimit(elapsed = 30 * scale, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  tryCatch(
    list(kind = "none", value = eval(call, list(f = f))),
    warning = function(w) list(kind = "warning", message = conditionMessage(w), condition = w),
    error = function(e) list(kind = "error", message = conditionMessage(e), condition = e)
  )
}

# The argument an error is expected to be about: the case's `arg`, else the
# backticked name its pattern starts with (an anchor and regular-expression
# escapes removed), else none: "`track1` and `track2` ..." is about neither alone.
expected_arg <- function(case, pattern = case[[3]]) {
  if ("arg" %in% names(case)) return(case$arg)
  pattern <- sub("^\\^", "", pattern)
  lead <- regmatches(pattern, regexec("^`([^`]+)`", pattern))[[1]]
  if (!length(lead) || grepl("^`[^`]+` and `", pattern)) return(NA_character_)
  gsub("\\\\", "", lead[2])
}

# An error has its class and, when it is about an argument, carries it.
expect_refusal_class <- function(condition, arg, label, class = "lormet_error") {
  expect_s3_class(condition, class)
  if (!is.na(arg)) {
    expect_s3_class(condition, "lormet_error_argument")
    expect_identical(condition$arg, arg, info = label)
  }
}

# A case may name an optional package it needs (`needs`); without that
# package the refusal is a different one, so those cases run in a test of
# their own that skips.
needs_of <- function(case) case$needs %||% NA_character_

expect_refusals <- function(cases, f) {
  for (case in cases) {
    label <- deparse1(case[[1]])
    got <- run_bad_input(case[[1]], f)
    expect_identical(got$kind, case[[2]],
                     info = paste(label, "->", got$message %||% "no condition"))
    if (!is.na(case[[3]]) && !is.null(got$message)) {
      expect_match(got$message, case[[3]], info = label)
    }
    if (identical(case[[2]], "error") && identical(got$kind, "error")) {
      expect_refusal_class(got$condition, expected_arg(case), label, case$class %||% "lormet_error")
    }
  }
}

test_that("every exported function refuses bad input with a message naming the argument", {
  f <- bad_input_fixtures()
  cases <- bad_input_cases(f)
  expect_refusals(cases[is.na(vapply(cases, needs_of, ""))], f)
})

test_that("refusals that go through sf name the argument too", {
  skip_if_not_installed("sf")
  f <- bad_input_fixtures()
  cases <- bad_input_cases(f)
  expect_refusals(cases[vapply(cases, needs_of, "") %in% "sf"], f)
})

test_that("bad arguments stop with a message naming the argument", {
  track <- bb_simulate(10)
  grid <- bb_grid(track, cell_size = 100, buffer = 500)
  posix <- bb_track(data.frame(x = 1:3, y = 1:3, time = as.POSIXct("2024-01-01", tz = "UTC") + 0:2))
  base <- data.frame(x = c(0, 1, 2), y = c(0, 1, 0), time = c(0, 10, 20))
  with_col <- function(col, value) {
    d <- base
    d[[col]] <- value
    d
  }
  cases <- list(
    list(quote(bb_track(with_col("x", c(0, NA, 2)))), "`x` must be finite; row 2 is missing"),
    list(quote(bb_track(with_col("y", c(0, Inf, 2)))), "`y` must be finite; row 2 is Inf"),
    list(quote(bb_track(with_col("time", c(0, 10, 10)))),
         "`time` has two different fixes at one time (10): rows 2 and 3 of `data`"),
    list(quote(bb_track(base[1, ])), "`data` must have at least two fixes"),
    list(quote(bb_track(base, error = -1)), "`error` must be non-negative"),
    list(quote(bb_track(cbind(base, e = c(1, -2, 1)), error = "e")),
         "`error` must be non-negative; row 2"),
    list(quote(bb_diffusion(base)), "`track` must be a track made by bb_track()"),
    list(quote(bb_diffusion(bb_track(base[1:2, ]))), "`track` must have at least three fixes"),
    list(quote(bb_diffusion(track, "10", estimator = "records")),
         "`candidates` must be a numeric vector"),
    list(quote(bb_diffusion(track, numeric(), estimator = "records")),
         "`candidates` must have at least 1 element"),
    list(quote(bb_diffusion(track, c(1, NA), estimator = "bridge")),
         "`candidates` must be finite; element 2 is NA"),
    list(quote(bb_diffusion(track, c(1, -1), estimator = "bridge")),
         "`candidates` must be non-negative; element 2 is -1"),
    list(quote(bb_states(track, c(0, 20, 10), 10)), "`times` must be strictly increasing; row 3"),
    list(quote(bb_states(track, c(0, NaN), 10)), "`times` must be finite; element 2"),
    list(quote(bb_states(track, "noon", 10)), "`times` must be a numeric vector"),
    list(quote(bb_states(track, Sys.time(), 10)), "`times` must be numeric seconds"),
    list(quote(bb_states(posix, "2024-01-01", 10)), "`times` must be a numeric vector"),
    list(quote(bb_states(track, 0, -1)), "`diffusion` must be non-negative"),
    list(quote(bb_states(track, 0, c(1, 2))), "`diffusion` must be a single number"),
    list(quote(bb_states(track, 0, "fast")),
         "`diffusion` must be a non-negative number or a function"),
    list(quote(bb_states(track, 0, list(1))),
         "`diffusion` must be a non-negative number or a function"),
    list(quote(bb_states(track, 100, function(t) -t)),
         "`diffusion` must return finite non-negative values"),
    list(quote(bb_states(track, 100, function(t) 1)),
         "`diffusion` must return one number per time"),
    list(quote(bb_ud(track, 10, grid = list(x = 1:3, y = 1:3))),
         "`grid` must be a grid made by bb_grid()"),
    list(quote(bb_ud(track, 10, grid, time_step = 0)), "`time_step` must be positive"),
    list(quote(bb_ud(track, 10, grid, time_step = NA_real_)), "`time_step` must be a number"),
    list(quote(bb_ud(track, 10, grid, time_step = c(60, 120))),
         "`time_step` must be a single number"),
    list(quote(bb_ud(track, 10, grid, time_step = 1e-6)), "`time_step` is too small"),
    list(quote(bb_ud(track, 10, new_bb_grid(seq_len(50000), seq_len(50000), 1))),
         "`grid` has 50000 x 50000 cells"),
    list(quote(bb_grid(track, cell_size = 0)), "`cell_size` must be positive"),
    list(quote(bb_grid(track, cell_size = -5)), "`cell_size` must be positive"),
    list(quote(bb_grid(track, cell_size = 1e-6)), "`cell_size` is too small"),
    list(quote(bb_grid(track, cell_size = 100, buffer = -1)), "`buffer` must be non-negative"),
    list(quote(bb_grid(track, cell_size = 100, buffer = Inf)), "`buffer` must be finite"),
    list(quote(ud_area(grid)), "`ud` must be a utilisation distribution"),
    list(quote(ud_area(ud, c(0.5, 1))),
         "`levels` must lie strictly between 0 and 1; element 2 is 1"),
    list(quote(ud_area(ud, 0)), "`levels` must lie strictly between 0 and 1; element 1 is 0"),
    list(quote(ud_area(ud, "95%")), "`levels` must be a numeric vector"),
    list(quote(ud_contour(ud, NA_real_)), "`levels` must be finite"),
    list(quote(plot(ud, track = "yes")), "`track` must be TRUE or FALSE")
  )
  ud <- bb_ud(track, 10, grid)
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_refusal_class(err, expected_arg(case, case[[2]]), deparse1(case[[1]]))
  }
})

test_that("the R session is sound after all the refusals", {
  f <- bad_input_fixtures()
  ud <- bb_ud(f$track, diffusion = 5, grid = f$grid, time_step = 300)
  expect_equal(sum(ud$z) + ud$outside, 1, tolerance = 1e-9)
})
