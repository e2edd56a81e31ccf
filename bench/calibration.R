# Is the road calibrated? Continuous paths are simulated in fine steps
# (Brownian motion of a known diffusion per coordinate, or a range-resident
# Ornstein-Uhlenbeck animal), fixes are sampled from them with normal location
# errors, and the whole road runs on the fixes as a user would: bb_track()
# with the errors, bb_diffusion() (constant or windowed), bb_ud() on its
# default grid and time step. Each row reports, for each road (a column set
# of options, `roads` below), over the replicates:
#   - D: the median of the estimate over the truth (for a path, of its
#     time-weighted median over the truth's);
#   - CI: the share of tracks whose 95 % interval holds the truth (for a
#     path, the share of intervals whose band holds their truth);
#   - 50 % / 95 %: the mean share of the true path's time (its fine steps
#     between the first fix and the last, outside gaps where they are left
#     out) inside the 50 % and 95 % isopleths, the crossing cell counted by
#     the share of it the level takes;
#   - area CI: the share of tracks whose ud_area(ci = TRUE) interval of the
#     95 % area holds the area that the true diffusion gives (constant rows).
# A calibrated road reads D 1, CI 95 %, 50 % and 95 %, area CI 95 %.
#
# The rows are a grid of error over step (sigma / s, s = sqrt(D dt) the step's
# sd per coordinate) from 0 to 2 for hourly and one-minute fixes, then gaps,
# irregular intervals, HDOP errors, a switching diffusion with the windowed
# estimate and an Ornstein-Uhlenbeck animal.
#
# Then the held-out check on the real buffalo (no simulation): every other
# fix is held out, the road is fitted on the rest, and each held-out fix is
# placed in its predictive distribution, the state at its time plus its own
# error variance: |z - m|^2 / (var + error^2) is chi-square with 2 degrees of
# freedom, and the table gives the share of held-out fixes inside the
# predictive 50 % and 95 % regions, constant and windowed, for each road.
#
# Run from the project root after `make install`:
#   LORMET_LIB=.lib REPS=100 WORKERS=4 Rscript bench/calibration.R
# LORMET_SHARED_DATA: the directory of buffalo.csv (default ../shared/data).
lib <- Sys.getenv("LORMET_LIB", ".lib")
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))

reps <- as.integer(Sys.getenv("REPS", "100"))
workers <- min(4L, as.integer(Sys.getenv("WORKERS", "4")))
fixes <- 200
levels <- c(0.5, 0.95)

# The roads, one column set each: arguments of bb_diffusion() and bb_ud()
# (`states` and any other argument reach a verb only where it has it, so the
# script runs whether or not bb_ud() takes `states`). "default" is the
# package's defaults.
roads <- list(
  classic = list(estimator = "bridge", states = "bridge"),
  default = list()
)

# `fun` called with `args`, less the arguments it does not have.
call_with <- function(fun, args, options) {
  do.call(fun, c(args, options[intersect(names(options), names(formals(fun)))]))
}

# ---- simulated paths ------------------------------------------------------------

# The true path: positions every `fine` seconds over `span` seconds. The
# diffusion of each step is `diffusion(t)`; with `tau`, an Ornstein-Uhlenbeck
# process of that time scale around the origin (its short-time diffusion
# `diffusion`), exact over each step.
true_path <- function(span, fine, diffusion, seed, tau = Inf) {
  set.seed(seed)
  t <- seq(0, span, by = fine)
  d <- diffusion(t[-1])
  steps <- function() {
    if (is.finite(tau)) {
      a <- exp(-fine / tau)
      sd <- sqrt(d * tau / 2 * (1 - a^2))
      x <- numeric(length(t))
      x[1] <- rnorm(1, sd = sqrt(d[1] * tau / 2))
      noise <- rnorm(length(sd), sd = sd)
      for (k in seq_along(sd)) x[k + 1] <- a * x[k] + noise[k]
      x
    } else {
      c(0, cumsum(rnorm(length(d), sd = sqrt(d * fine))))
    }
  }
  list(t = t, x = steps(), y = steps())
}

# A case: fixes at `times` (seconds, on the fine grid) with errors `error`
# (one or one per fix), the true diffusion function `diffusion`, the time
# scale `tau` of an Ornstein-Uhlenbeck animal, and `max_gap`.
simulate_case <- function(seed, times, fine, diffusion, error, tau = Inf, max_gap = NULL) {
  path <- true_path(max(times), fine, diffusion, seed, tau)
  at <- match(round(times / fine), round(path$t / fine))
  error <- rep_len(error, length(at))
  f <- data.frame(time = path$t[at], x = path$x[at] + rnorm(length(at), sd = error),
                  y = path$y[at] + rnorm(length(at), sd = error), error = error)
  count <- rep(TRUE, length(path$t))
  if (!is.null(max_gap)) {
    for (g in which(diff(f$time) > max_gap)) count[path$t > f$time[g] & path$t < f$time[g + 1]] <- FALSE
  }
  list(path = path, track = suppressWarnings(bb_track(f, error = "error", max_gap = max_gap)), count = count)
}

source("bench/isopleth-shares.R")

# One replicate of a case on one road: D ratio, CI holds, the two shares,
# and whether the area interval holds the true diffusion's area.
replicate_road <- function(sim, truth, road, method) {
  track <- sim$track
  d <- suppressWarnings(call_with(bb_diffusion, list(track, method = method), road))
  ud <- suppressWarnings(call_with(bb_ud, list(track, d), road))
  keep <- sim$count
  shares <- shares_inside(ud, sim$path$x[keep], sim$path$y[keep])
  if (method == "windowed") {
    mids <- (track$time[-1] + track$time[-nrow(track)]) / 2
    true_values <- truth(mids)
    band <- attr(d, "ci")
    values <- attr(d, "lormet_path")$values
    return(c(d = stats::median(values / true_values), ci = mean(band[, "lower"] <= true_values &
                                                                  true_values <= band[, "upper"]),
             shares, area_ci = NA))
  }
  true_d <- truth(0)
  ci <- attr(d, "ci")
  areas <- suppressWarnings(ud_area(ud, 0.95, ci = TRUE))
  true_area <- suppressWarnings(ud_area(call_with(bb_ud, list(track, true_d, ud$grid, ud$time_step), road), 0.95))
  c(d = as.double(d) / true_d, ci = ci[[1]] <= true_d && true_d <= ci[[2]], shares,
    area_ci = areas$area_lower <= true_area$area && true_area$area <= areas$area_upper)
}

run_case <- function(case) {
  got <- parallel::mclapply(seq_len(reps), function(r) {
    sim <- case$make(1000 + r)
    vapply(roads, function(road) replicate_road(sim, case$truth, road, case$method), numeric(5))
  }, mc.cores = workers)
  got <- simplify2array(got)
  lapply(names(roads), function(name) {
    x <- got[, name, ]
    c(d = stats::median(x[1, ]), ci = mean(x[2, ]), in50 = mean(x[3, ]), in95 = mean(x[4, ]),
      area_ci = mean(x[5, ]))
  })
}

constant <- function(d) function(t) rep(d, length(t))
hourly <- (seq_len(fixes) - 1) * 3600
minutely <- (seq_len(fixes) - 1) * 60
# 50 fixes of each regime in turn
switching <- function(t) ifelse(floor(t / (50 * 3600)) %% 2 == 0, 2, 40)
gaps <- unlist(lapply(c(30, 80, 120, 160), function(s) s + 0:9))
irregular <- function(seed) {
  set.seed(seed + 7e5)
  cumsum(c(0, 60 * round(runif(fixes - 1, 10, 110))))
}
hdop_error <- function(seed) {
  set.seed(seed + 5e5)
  10 * round(1 + rgamma(fixes, shape = 1.5, rate = 1.5), 1)
}

d0 <- 10
ratios <- c(0, 0.25, 0.5, 1, 1.5, 2)
grid_case <- function(label, times, fine, ratio, error = ratio * sqrt(d0 * diff(times[1:2]))) {
  ratio <- error / sqrt(d0 * diff(times[1:2]))
  list(label = sprintf("%s, error %.0f m", label, error), ratio = ratio, method = "constant",
       truth = constant(d0), make = function(seed) simulate_case(seed, times, fine, constant(d0), error))
}
cases <- c(
  lapply(ratios, function(r) grid_case("hourly", hourly, 60, r)),
  lapply(ratios, function(r) grid_case("one-minute", minutely, 5, r)),
  # the errors of today's collars and of Argos or VHF fixes
  lapply(c(20, 100, 300), function(e) grid_case("hourly", hourly, 60, error = e)),
  list(grid_case("one-minute", minutely, 5, error = 20)),
  list(
    list(label = "hourly, four 11 h gaps left out (max_gap 3 h), error 20 m", ratio = 20 / 190,
         method = "constant", truth = constant(d0),
         make = function(seed) simulate_case(seed, hourly[-gaps], 60, constant(d0), 20, max_gap = 3 * 3600)),
    list(label = "irregular intervals 10 to 110 min, error 100 m", ratio = 100 / sqrt(d0 * 3600),
         method = "constant", truth = constant(d0),
         make = function(seed) simulate_case(seed, irregular(seed), 60, constant(d0), 100)),
    list(label = "hourly, HDOP errors 10 m x HDOP", ratio = 18 / 190, method = "constant", truth = constant(d0),
         make = function(seed) simulate_case(seed, hourly, 60, constant(d0), hdop_error(seed))),
    list(label = "hourly, HDOP errors 60 m x HDOP", ratio = 108 / 190, method = "constant", truth = constant(d0),
         make = function(seed) simulate_case(seed, hourly, 60, constant(d0), 6 * hdop_error(seed))),
    list(label = "switching 2 / 40 every 50 fixes, windowed, error 20 m", ratio = NA, method = "windowed",
         truth = switching, make = function(seed) simulate_case(seed, hourly, 60, switching, 20)),
    list(label = "switching 2 / 40 every 50 fixes, windowed, error 100 m", ratio = NA, method = "windowed",
         truth = switching, make = function(seed) simulate_case(seed, hourly, 60, switching, 100)),
    list(label = "Ornstein-Uhlenbeck, range sd 660 m (tau 1 day), hourly, error 100 m", ratio = 100 / 190,
         method = "constant", truth = constant(d0),
         make = function(seed) simulate_case(seed, hourly, 60, constant(d0), 100, tau = 86400))
  )
)

cat(sprintf("%d replicates of %d fixes per row (REPS = %d), %d workers; diffusion %g m^2/s unless said\n\n",
            reps, fixes, reps, workers, d0))
header <- unlist(lapply(names(roads), function(n) sprintf("%s: %s", n, c("D", "CI", "50 %", "95 %", "area CI"))))
cat("| case | sigma / s |", paste(header, collapse = " | "), "|\n")
cat("|---|---|", paste(rep("---", length(header)), collapse = "|"), "|\n")
for (case in cases) {
  started <- proc.time()[["elapsed"]]
  r <- run_case(case)
  cells <- unlist(lapply(r, function(x) c(sprintf("%.2f", x[["d"]]), sprintf("%.0f %%", 100 * x[["ci"]]),
                                           sprintf("%.1f %%", 100 * x[["in50"]]), sprintf("%.1f %%", 100 * x[["in95"]]),
                                           if (is.na(x[["area_ci"]])) "" else sprintf("%.0f %%", 100 * x[["area_ci"]]))))
  cat(sprintf("| %s | %s | %s |\n", case$label, if (is.na(case$ratio)) "" else sprintf("%.2f", case$ratio),
              paste(cells, collapse = " | ")))
  message(sprintf("%s: %.0f s", case$label, proc.time()[["elapsed"]] - started))
}

# ---- held-out fixes of the buffalo ------------------------------------------------

data_dir <- Sys.getenv("LORMET_SHARED_DATA", file.path("..", "shared", "data"))
buffalo_file <- file.path(data_dir, "buffalo.csv")
if (file.exists(buffalo_file)) {
  buffalo <- utils::read.csv(buffalo_file)
  held_out <- function(rows, road, method) {
    all <- data.frame(time = rows$t, x = rows$x, y = rows$y, error = 20)
    out <- seq(2L, nrow(all) - 1L, by = 2L)
    kept <- suppressWarnings(bb_track(all[-out, ], error = "error"))
    d <- suppressWarnings(call_with(bb_diffusion, list(kept, method = method), road))
    s <- suppressWarnings(call_with(bb_states, list(kept, all$time[out], d), road))
    stat <- ((all$x[out] - s$x)^2 + (all$y[out] - s$y)^2) / (s$var + all$error[out]^2)
    typical <- if (method == "windowed") stats::median(attr(d, "lormet_path")$values) else as.double(d)
    c(mean(stat <= stats::qchisq(0.5, 2)), mean(stat <= stats::qchisq(0.95, 2)), typical)
  }
  cat("\nHeld-out fixes of the buffalo (every other fix held out, errors 20 m): share inside the",
      "predictive 50 % / 95 % regions, and the median diffusion fitted on the rest\n\n")
  cat("| animal | fixes |", paste(unlist(lapply(names(roads), function(n) paste(n, c("constant", "windowed")))),
                               collapse = " | "), "|\n")
  cat("|---|---|", paste(rep("---", 2 * length(roads)), collapse = "|"), "|\n")
  for (id in unique(buffalo$id)) {
    rows <- buffalo[buffalo$id == id, ]
    cells <- unlist(lapply(roads, function(road) vapply(c("constant", "windowed"), function(method) {
      r <- held_out(rows, road, method)
      sprintf("%.1f / %.1f %% (D %.3g)", 100 * r[1], 100 * r[2], r[3])
    }, "")))
    cat(sprintf("| %s | %d | %s |\n", id, nrow(rows), paste(cells, collapse = " | ")))
  }
}
