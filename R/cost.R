# Cost guards: what a verb will take, estimated from the sizes of its work
# before it allocates anything. Memory is the rasters, the bridge states and
# the copies R makes of them on the way; time is the bridge states times the
# cells each visits, at rates measured on this library's kernels. A verb
# whose memory would exceed the limit (`options(lormet.max_memory =)`, in
# bytes; by default half the machine's memory) stops, naming the argument to
# change; one whose time would exceed a minute says so first.

# A verb longer than this tells the user beforehand how long it will take.
long_run_seconds <- 60

# The most bridge states one call computes: 10^7 states are 300 MB and, on
# a raster, minutes of work; a step that needs more is far below what any
# raster or speed map can show.
max_state_count <- 1e7

# Bytes per bridge state and per raster cell at the peak of each verb: a
# state is 4 doubles, kept with its time and copied for its variances,
# standard deviations and tails (bb_ud), its data frame (bb_states), or its
# partner's and the separation records (encounters); a cell is a double in
# the raster being summed, the native copy in and out, the transposed
# matrix and the result's own.
cost_rates <- list(
  # bb_ud()'s bytes come from ud_memory()
  ud = list(state = 75, cell = 8),
  states = list(state = 160, cell = 0),
  encounter_ud = list(state = 256, cell = 64),
  encounter_probability = list(state = 256, cell = 0),
  speed = list(state = 0, cell = 80),
  grid = list(state = 0, cell = 64)
)

# The memory limit in bytes: the option, or half the machine's memory.
memory_limit <- function() {
  limit <- getOption("lormet.max_memory")
  if (!is.null(limit)) {
    return(check_number(limit, "options(lormet.max_memory)", min = 0, min_open = TRUE))
  }
  machine <- machine_memory()
  if (is.na(machine)) 4e9 else machine / 2
}

# Total memory of the machine from /proc/meminfo (Linux), NA elsewhere.
machine_memory <- function(meminfo = "/proc/meminfo") {
  lines <- if (file.exists(meminfo)) {
    tryCatch(readLines(meminfo, n = 10L), error = function(e) character())
  }
  total <- grep("^MemTotal:", lines, value = TRUE)
  if (!length(total)) return(NA_real_)
  kb <- suppressWarnings(as.numeric(sub("^MemTotal:\\s*([0-9]+)\\s*kB.*$", "\\1", total[1])))
  if (is.na(kb) || kb <= 0) NA_real_ else kb * 1024
}

format_bytes <- function(bytes) {
  units <- c(TB = 1e12, GB = 1e9, MB = 1e6, kB = 1e3, bytes = 1)
  u <- units[which(bytes >= units)[1] %||% 5]
  if (is.na(u)) u <- units[5]
  sprintf("%.3g %s", bytes / u, names(u))
}

# Cells per axis a bridge of standard deviation `sd` reaches when a kernel
# visits `reach` standard deviations on either side, on a grid of `n` cells.
cells_reached <- function(sd, cell_size, reach, n) pmin(n, 2 * reach * sd / cell_size + 1)

# Seconds of bb_ud(): for each state the cells of its window (8 standard
# deviations times sqrt(2) on either side, where erf saturates) at 0.12 ns
# (the raster added tile by tile), an erf difference per column and row of
# the window at 17 ns, and 1.5 us for the component and R's work on it (its
# bridge, its tails beyond the grid), and 20 ns per cell of the raster (its
# copies), as bench/cost.R measures them from 3 to 40 cells of standard
# deviation: `states` states of `state_seconds` each (ud_state_seconds()) on
# `cells` cells.
ud_seconds <- function(states, state_seconds, cells) states * state_seconds + 2e-8 * cells

# The seconds of a state of ud_seconds(): `sd` is a sample of the bridges'
# standard deviations, `weight` the share of the states each stands for (see
# rule_sd_sample()).
ud_state_seconds <- function(sd, grid, weight = 1) {
  stats::weighted.mean(ud_state_terms(sd, grid), rep_len(weight, length(sd)))
}

ud_state_terms <- function(sd, grid) {
  wx <- cells_reached(sd, grid$cell_size, 8 * sqrt(2), length(grid$x))
  wy <- cells_reached(sd, grid$cell_size, 8 * sqrt(2), length(grid$y))
  1.5e-6 + 1.2e-10 * wx * wy + 1.7e-8 * (wx + wy)
}

# The same from a bridge profile (bridge_profile()) and a time rule, the
# weighted mean summed a chunk of intervals at a time, so that the sample's
# vectors stay small; of a profile of more than `most` intervals, an even
# sample of `most` of them (the mean of 10^6 intervals' terms is far
# closer to that of all than the rates are to the time they estimate, and
# on a track of 10^7 fixes the whole profile took seconds).
profile_state_seconds <- function(profile, time_rule, grid, chunk = 65536L, most = 2^20) {
  k <- length(profile$sd) %/% 3L
  if (is.null(profile$ends) || k <= chunk) {
    sampled <- rule_sd_sample(profile, time_rule)
    return(ud_state_seconds(sampled$sd, grid, sampled$weight))
  }
  picked <- if (k > most) as.integer(round(seq(1, k, length.out = most)))
  count <- if (is.null(picked)) k else length(picked)
  sums <- c(0, 0)
  for (lo in seq.int(1L, count, by = chunk)) {
    own <- lo:min(count, lo + chunk - 1L)
    if (!is.null(picked)) own <- picked[own]
    three <- as.vector(rbind(3L * own - 2L, 3L * own - 1L, 3L * own))
    part <- rule_sd_sample(list(sd = profile$sd[three], weight = profile$weight[three],
                                ends = profile$ends[, own, drop = FALSE]), time_rule)
    w <- part$weight
    sums <- sums + c(sum((ud_state_terms(part$sd, grid) * w)[w != 0]), sum(w))
    # the chunk's vectors are garbage now (see bridge_states())
    rm(part, w)
    invisible(gc(full = FALSE))
  }
  sums[1] / sums[2]
}

# The widths of the states of a time rule, from a bridge profile (see
# bridge_profile()): its quarter points and middles of each interval and the
# fixes' errors at its ends, weighted so that a bridge of diffusion alone
# has the mean variance of the rule's states over the interval: 1/8 of the
# middle's times 2 for Gauss-Legendre nodes (which crowd towards the ends,
# as the arcsine density), 1/6 for the uniform rule's even times. Returns
# the standard deviations and their weights.
rule_sd_sample <- function(profile, time_rule) {
  k <- length(profile$sd) %/% 3L
  if (is.null(profile$ends) || k == 0L) return(list(sd = profile$sd, weight = profile$weight))
  dt <- 3 * profile$weight[3L * seq_len(k)]
  shares <- if (time_rule == "gauss") c(ends = 5 / 12, quarters = 1 / 3, middle = 1 / 4)
            else c(ends = 1 / 4, quarters = 1 / 3, middle = 5 / 12)
  quarter <- shares[["quarters"]] / 2 * dt
  list(sd = c(profile$sd, profile$ends[1, ], profile$ends[2, ]),
       weight = c(as.vector(rbind(quarter, shares[["middle"]] * dt, quarter)),
                  shares[["ends"]] / 2 * dt, shares[["ends"]] / 2 * dt))
}

# Bytes at the peak of bb_ud(), from what it allocates: the raster (8 a
# cell) and, for the stripe being summed in this process (at most
# `stripe_cells`), the native call's raster, its copy, the scaled values and
# the stripe's matrix (36 a cell); each state's 4 doubles, the copies of
# them the native call makes and the vectors of the rule and of the tails
# beyond the grid (75 a state); and for each fix its bridges' profile and
# the rule's work per interval (300). Measured peaks (bench/cost.R) are
# within 10 %. Returns the bytes of the cells and of the states (the fixes
# counted with the states).
ud_memory <- function(cells, states, fixes) {
  stripe <- cells / ceiling(cells / stripe_cells)
  c(cells = 8 * cells + 36 * stripe, states = 75 * states + 300 * fixes)
}

# Seconds of the encounter raster. Per state, a cheap bound over the cells
# within reach of the first animal's density (about 38.6 standard
# deviations, or the distance plus 40 of the second), about a nanosecond a
# cell; and a Marcum function (about 250 ns) for the cells whose term can
# change them, which on the buffalo lie within about 10 standard deviations
# (or the distance plus 10 of the second): 263 to 7400 evaluations a state,
# measured, against 400 to 6400 estimated. A state narrower than about a
# cell (narrow_components()) also sums its cells in a raster of its own, a
# Marcum function for each cell of its box of 9 standard deviations (or the
# distance plus 9 of the second) and some 20 microseconds for the call.
encounter_ud_seconds <- function(states, sd1, sd2, distance, grid) {
  reach <- function(half, axis) cells_reached(half, grid$cell_size, 1, length(axis))
  scan <- pmin(38.6 * sd1, distance + 40 * sd2)
  marcum <- pmin(10 * sd1, distance + 10 * sd2)
  box <- pmin(9 * sd1, distance + 9 * sd2)
  narrow <- sd1^2 * sd2^2 / (sd1^2 + sd2^2) < 0.54 * grid$cell_size^2
  states * mean(2e-6 + 1e-9 * reach(scan, grid$x) * reach(scan, grid$y) +
                  2.5e-7 * (pi / 4) * reach(marcum, grid$x) * reach(marcum, grid$y) +
                  narrow * (2e-5 + 2.5e-7 * reach(box, grid$x) * reach(box, grid$y)))
}

# Seconds of the speed walk: a conditional speed per cell of the disc where
# the density is at least 1e-4 of its peak (radius 4.3 standard deviations).
speed_seconds <- function(steps, sd, grid, weight = 1) {
  wx <- cells_reached(sd, grid$cell_size, 4.3, length(grid$x))
  wy <- cells_reached(sd, grid$cell_size, 4.3, length(grid$y))
  steps * stats::weighted.mean(5e-6 + 8e-8 * (pi / 4) * wx * wy, rep_len(weight, length(sd)))
}

# Stops when `count` bridge states (or steps) over `span` seconds are more
# than one call computes.
check_state_count <- function(count, time_step, span, what = "bridge states", arg = "time_step") {
  if (count > max_state_count) {
    stop_arg(arg,
             sprintf(paste0("is too small: %g seconds over the %s would make %.3g %s, ",
                            "more than 10^7; use a longer time step"),
                     time_step, format_duration(span), count, what))
  }
  invisible(count)
}

# The guard of a verb: `cells` raster cells of `grid` and `states` bridge
# states at the verb's rates. Memory beyond the limit stops with the
# argument that takes most of it; a long time gives a message first.
guard_cost <- function(verb, rates, cells = 0, states = 0, seconds = 0, grid = NULL,
                       step_arg = "time_step", cell_arg = "grid", shape = NULL, bytes = NULL) {
  # `bytes`: the verb's own estimate of its cells' and states' bytes
  cell_bytes <- if (is.null(bytes)) cells * rates$cell else bytes[["cells"]]
  state_bytes <- if (is.null(bytes)) states * rates$state else bytes[["states"]]
  memory <- cell_bytes + state_bytes
  limit <- memory_limit()
  if (memory > limit) {
    # A grid takes little itself; the rasters on it take the memory.
    what <- if (verb == "bb_grid") "a raster on them" else paste0(verb, "()")
    need <- sprintf(paste0("about %s of memory for %s, more than the limit of %s ",
                           "(options(lormet.max_memory))"),
                    format_bytes(memory), what, format_bytes(limit))
    if (cell_bytes >= state_bytes) {
      if (!is.null(grid)) shape <- c(length(grid$x), length(grid$y))
      cells_text <- if (!is.null(shape)) {
        sprintf("%.0f x %.0f", shape[1], shape[2])
      } else {
        format(cells)
      }
      stop_lormet(sprintf(paste0("`%s` %s: %s cells would need %s; use larger cells ",
                                 "(`cell_size` of bb_grid()) or a smaller `buffer`"),
                          cell_arg,
                          if (cell_arg == "grid") "has too many cells" else "is too small",
                          cells_text, need),
                  c("lormet_error_memory", "lormet_error_argument"), arg = cell_arg,
                  memory = memory, limit = limit)
    }
    stop_lormet(sprintf("`%s` %s: %.3g bridge states would need %s; use %s",
                        step_arg, if (step_arg == "times") "has too many times" else "is too small",
                        states, need,
                        if (step_arg == "times") "fewer times" else "a longer time step"),
                c("lormet_error_memory", "lormet_error_argument"), arg = step_arg,
                memory = memory, limit = limit)
  }
  tell_long_run(verb, seconds, states, cells)
  invisible(list(memory = memory, seconds = seconds))
}

# The message of a call estimated to take longer than `long_run_seconds`.
tell_long_run <- function(verb, seconds, states, cells) {
  if (seconds > long_run_seconds) {
    message_lormet(sprintf(paste0("%s() will take about %s (%.3g bridge states over %.3g cells); ",
                                  "larger cells or a longer time step take less"),
                           verb, format_duration(seconds), states, cells),
                   "lormet_message_long_run", seconds = seconds)
  }
  invisible(seconds)
}
