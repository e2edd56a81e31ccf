# The smoothed states against the classic bridges: calibration of the
# isopleths with the true diffusion, how much the buffalo's figures move,
# and what the smoothing costs on the road.
#
# 1. Calibration. Brownian paths of a known diffusion D in fine steps (a
#    sixtieth of the fix interval), fixes every interval with normal errors,
#    and bb_ud() on the default grid and time step with the true D, once with
#    the smoothed states and once with the bridges. Each row gives the share
#    of the true path's time (its fine steps from the first fix to the last)
#    inside the 50 % and 95 % isopleths, the crossing cell counted by the
#    share of it the level takes, as the mean over the replicates with its
#    standard error. A calibrated model puts 50 % and 95 % of the time there.
#    The last two columns are the default road, the diffusion estimated by
#    bb_diffusion() and the smoothed states.
# 2. The buffalo (buffalo.csv, 20 m error): each animal's 50 % and 95 %
#    areas, the overlaps of the pairs (UDOI and Bhattacharyya's affinity on a
#    shared grid) and the expected encounter times of the network within
#    500 m, smoothed against bridges, each with its maximum-likelihood
#    constant diffusion.
# 3. Cost: the default road (bb_diffusion(), then bb_ud() on its defaults) on
#    Cilla and on a simulated track of 10^6 fixes, smoothed against bridges,
#    the best of a few runs; and the smoother alone on the 10^6 fixes.
#
# Run from the project root after `make install`:
#   LORMET_LIB=.lib Rscript bench/smoothing.R
# REPS (default 40) replicates of 200 fixes per row, on CORES (default 4)
# forked processes; PARTS="calibration,buffalo,cost" picks the parts;
# BIG_FIXES (default 1e6) the length of the long track.
lib <- Sys.getenv("LORMET_LIB", ".lib")
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))
L <- asNamespace("lormet")

reps <- as.integer(Sys.getenv("REPS", "40"))
cores <- as.integer(Sys.getenv("CORES", "4"))
parts <- strsplit(Sys.getenv("PARTS", "calibration,buffalo,cost"), ",")[[1]]
big_fixes <- as.double(Sys.getenv("BIG_FIXES", "1e6"))
levels <- c(0.5, 0.95)
quiet <- function(code) suppressWarnings(suppressMessages(code))
`%||%` <- function(a, b) if (is.null(a)) b else a

source("bench/isopleth-shares.R")

# A true path and its fixes: `fixes` fixes every `interval` seconds, the path
# in steps of interval / 60, errors `error(n)` per coordinate (a number, or
# a function giving one per fix). `gaps` are fixes left out, the time
# between the fixes around them a gap longer than `max_gap`, not counted.
simulated <- function(seed, interval, diffusion, error, fixes = 200, gaps = integer(), max_gap = NULL) {
  set.seed(seed)
  fine <- interval / 60
  steps <- (fixes - 1) * 60
  t <- (0:steps) * fine
  x <- c(0, cumsum(rnorm(steps, sd = sqrt(diffusion * fine))))
  y <- c(0, cumsum(rnorm(steps, sd = sqrt(diffusion * fine))))
  at <- seq(1, steps + 1, by = 60)
  e <- if (is.function(error)) error(length(at)) else rep(error, length(at))
  fixes <- data.frame(time = t[at], x = x[at] + rnorm(length(at), sd = e),
                      y = y[at] + rnorm(length(at), sd = e), error = e)
  count <- rep(TRUE, length(t))
  if (length(gaps)) {
    fixes <- fixes[-gaps, ]
    for (g in which(diff(fixes$time) > max_gap)) count[t > fixes$time[g] & t < fixes$time[g + 1]] <- FALSE
  }
  list(x = x[count], y = y[count], track = bb_track(fixes, error = "error", max_gap = max_gap))
}

# Errors of 25 m times an HDOP-like factor (from 1, a median of 1.8, one
# fix in a hundred above 4.8).
hdop_errors <- function(n) 25 * round(1 + rgamma(n, shape = 1.5, rate = 1.5), 1)

calibration <- function() {
  settings <- list(
    list("hourly, error 20 m", 3600, 10, 20),
    list("hourly, error 100 m", 3600, 10, 100),
    list("hourly, error 300 m", 3600, 10, 300),
    list("hourly, step sd = error = 100 m (D = 2.78)", 3600, 100^2 / 3600, 100),
    list("one-minute fixes, error 20 m", 60, 10, 20),
    list("hourly, error 100 m, four 11 h gaps left out (max_gap 3 h)", 3600, 10, 100,
         gaps = unlist(lapply(c(30, 80, 120, 160), function(s) s + 0:9)), max_gap = 3 * 3600),
    list("hourly, errors 25 m x HDOP (from 25 m, a median of 45 m)", 3600, 10, hdop_errors)
  )
  cat(sprintf("\n## Calibration: %d replicates of 200 fixes per row, the true diffusion given\n\n", reps))
  cat(paste("| setting | sigma / s (median) | smoothed: inside 50 % | inside 95 % | bridges: inside 50 % | inside 95 % |",
            "default road (bb_diffusion() estimate, smoothed): inside 50 % | inside 95 % |\n"))
  cat("|---|---|---|---|---|---|---|---|\n")
  for (s in settings) {
    started <- proc.time()[["elapsed"]]
    got <- parallel::mclapply(seq_len(reps), function(r) {
      sim <- simulated(1000 + r, s[[2]], s[[3]], s[[4]], gaps = s$gaps %||% integer(), max_gap = s$max_gap)
      cbind(vapply(c(smoothed = "smoothed", bridge = "bridge"), function(kind) {
        shares_inside(quiet(bb_ud(sim$track, s[[3]], states = kind)), sim$x, sim$y)
      }, numeric(2)), road = shares_inside(quiet(bb_ud(sim$track)), sim$x, sim$y))
    }, mc.cores = cores)
    got <- simplify2array(got)
    mean_se <- function(level, kind) {
      v <- 100 * got[level, kind, ]
      sprintf("%.1f %% (± %.2f)", mean(v), stats::sd(v) / sqrt(length(v)))
    }
    typical <- if (is.function(s[[4]])) stats::median(s[[4]](1e5)) else s[[4]]
    cat(sprintf("| %s | %.2f | %s | %s | %s | %s | %s | %s |\n", s[[1]], typical / sqrt(s[[3]] * s[[2]]),
                mean_se(1, "smoothed"), mean_se(2, "smoothed"), mean_se(1, "bridge"), mean_se(2, "bridge"),
                mean_se(1, "road"), mean_se(2, "road")))
    message(sprintf("%s: %.0f s", s[[1]], proc.time()[["elapsed"]] - started))
  }
}

data_dir <- Sys.getenv("LORMET_SHARED_DATA", "../shared/data")
buffalo <- function() read.csv(file.path(data_dir, "buffalo.csv"))
herd_tracks <- function() quiet(bb_track(buffalo(), time = "t", error = 20, id = "id"))

buffalo_figures <- function() {
  tracks <- herd_tracks()
  diffusion <- quiet(bb_diffusion(tracks))
  grid <- quiet(bb_grid(tracks, cell_size = 50, buffer = 3000))
  uds <- lapply(c(smoothed = "smoothed", bridge = "bridge"), function(kind) {
    quiet(bb_ud(tracks, diffusion, grid, states = kind))
  })
  cat("\n## The buffalo, 20 m error: smoothed against bridges (each with its ML constant diffusion, a 50 m grid)\n\n")
  cat("| animal | 50 % area, smoothed (km^2) | bridges | change | 95 % area, smoothed | bridges | change |\n")
  cat("|---|---|---|---|---|---|---|\n")
  areas <- lapply(uds, function(u) quiet(ud_area(u, levels)))
  a <- areas$smoothed
  b <- areas$bridge
  change <- function(x, y) sprintf("%+.2f %%", 100 * (x / y - 1))
  for (id in names(tracks)) {
    s50 <- a$area[a$id == id & a$level == 0.5]
    b50 <- b$area[b$id == id & b$level == 0.5]
    s95 <- a$area[a$id == id & a$level == 0.95]
    b95 <- b$area[b$id == id & b$level == 0.95]
    cat(sprintf("| %s | %.3f | %.3f | %s | %.3f | %.3f | %s |\n", id, s50 / 1e6, b50 / 1e6, change(s50, b50),
                s95 / 1e6, b95 / 1e6, change(s95, b95)))
  }
  overlaps <- lapply(uds, function(u) quiet(ud_overlap(u, method = c("UDOI", "BA"))))
  cat("\nOverlap of the pairs (largest relative change over the pairs):\n")
  for (m in c("UDOI", "BA")) {
    s <- overlaps$smoothed[[m]]
    b <- overlaps$bridge[[m]]
    off <- row(s) != col(s) & b > 1e-6
    cat(sprintf("- %s: largest change %.2f %% (smoothed %.4g against %.4g for that pair); median change %.2f %%\n",
                m, max(abs(s[off] / b[off] - 1)) * 100, s[off][which.max(abs(s[off] / b[off] - 1))],
                b[off][which.max(abs(s[off] / b[off] - 1))], stats::median(abs(s[off] / b[off] - 1)) * 100))
  }
  networks <- lapply(c(smoothed = "smoothed", bridge = "bridge"), function(kind) {
    quiet(encounter_network(tracks, 500, diffusion, states = kind))
  })
  s <- networks$smoothed
  b <- networks$bridge
  cat("\nEncounter network within 500 m (expected time within 500 m, hours):\n\n")
  cat("| pair | smoothed | bridges | change |\n|---|---|---|---|\n")
  for (k in seq_len(nrow(b))) {
    cat(sprintf("| %s-%s | %.4g | %.4g | %s |\n", b$id1[k], b$id2[k], s$expected_time[k] / 3600,
                b$expected_time[k] / 3600,
                if (b$expected_time[k] > 0) change(s$expected_time[k], b$expected_time[k]) else "-"))
  }
  cat("\nencounter_test() of Cilla and Mvubu within 500 m (n = 199):\n")
  for (kind in c("smoothed", "bridge")) {
    tested <- quiet(encounter_test(tracks$Cilla, tracks$Mvubu, 500, diffusion1 = diffusion$Cilla,
                                   diffusion2 = diffusion$Mvubu, states = kind))
    cat(sprintf("- %s: observed %.2f h, ratio %.4f, p-value %.3f\n", kind, tested$observed / 3600, tested$ratio,
                tested$p_value))
  }
}

best_of <- function(n, code) {
  code <- substitute(code)
  env <- parent.frame()
  min(vapply(seq_len(n), function(i) {
    gc()
    system.time(eval(code, env))[["elapsed"]]
  }, numeric(1)))
}

cost <- function() {
  tracks <- herd_tracks()
  cilla <- tracks$Cilla
  cat("\n## Cost of the default road (bb_diffusion(), then bb_ud() on its defaults), best of the runs\n\n")
  cat("| track | bridges (s) | smoothed (s) | ratio |\n|---|---|---|---|\n")
  road <- function(track, kind) quiet(bb_ud(track, bb_diffusion(track), states = kind))
  bridge <- best_of(20, road(cilla, "bridge"))
  smoothed <- best_of(20, road(cilla, "smoothed"))
  cat(sprintf("| Cilla (%d fixes) | %.3f | %.3f | %.2f |\n", nrow(cilla), bridge, smoothed, smoothed / bridge))
  big <- bb_simulate(big_fixes, interval = 3600, diffusion = 10, error = 20, seed = 9)
  bridge <- best_of(2, road(big, "bridge"))
  smoothed <- best_of(2, road(big, "smoothed"))
  cat(sprintf("| simulated, %.0f fixes | %.2f | %.2f | %.2f |\n", big_fixes, bridge, smoothed, smoothed / bridge))
  fn <- L$checked_diffusion(10)
  alone <- best_of(3, L$track_bridges(big, fn, "smoothed"))
  cat(sprintf("\nThe smoother alone (filter, smoother and the diffusion path) on %.0f fixes: %.2f s\n",
              big_fixes, alone))
}

cat(sprintf("%s; lormet %s\n", R.version.string, utils::packageVersion("lormet")))
if ("calibration" %in% parts) calibration()
if ("buffalo" %in% parts) buffalo_figures()
if ("cost" %in% parts) cost()
