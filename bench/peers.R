# Head to head with the packages a movement ecologist would pick instead, on
# the real buffalo tracks (projected metres, about one fix an hour).
#
#   Rscript bench/peers.R install LIB   installs the peer packages into LIB
#   Rscript bench/peers.R               runs every case, each in its own R
#                                       process, prints the tables and writes
#                                       them to out/bench/peers.md
#   Rscript bench/peers.R case NAME OUT [ARGS]   one case; saves its result to OUT
#
# Run from the project root. Environment: LORMET_LIB (library holding lormet),
# PEERS_LIB (library holding the peers, default .lib-peers), BENCH_SIZES (grid
# sizes, default "100,200,500"; kernelbb needs about 12 minutes at 500 x 500),
# BENCH_OUT (default out/bench), LORMET_SHARED_DATA (directory of the real
# tracks, default ../shared/data).
#
# Each case runs in a fresh process so that its peak memory is its own: the
# peak resident set is reset once the packages and data are loaded
# (/proc/self/clear_refs) and read after the computation, and both the peak
# and its rise above the resident set at the reset are reported.
#
# Parameters are matched: adehabitatHR's time unit is the second, its sig1 is
# in metres per square-root second and its sig2 is the location standard
# deviation in metres, so sig1^2 is lormet's diffusion (m^2/s) and sig2^2 its
# location variance. kernelbb cuts each step into nalpha = 25 sub-intervals;
# lormet gets the same resolution, a time step of 1/25 of the median interval,
# and is timed at its default step as well.
# BBMM, the other package with this method, is not served for this version of
# R, so it is left out.

peer_packages <- "adehabitatHR"
data_file <- file.path(Sys.getenv("LORMET_SHARED_DATA", file.path("..", "shared", "data")),
                       "buffalo.csv")
home_animal <- "Cilla"
encounter_animals <- c("Cilla", "Mvubu")
location_sd <- 20
nalpha <- 25
encounter_distance <- 100
encounter_cell <- 100
home_buffer <- 3000
levels <- c(0.5, 0.95)

# ---- peers -----------------------------------------------------------------

install_peers <- function(lib) {
  dir.create(lib, showWarnings = FALSE, recursive = TRUE)
  .libPaths(c(lib, .libPaths()))
  missing <- peer_packages[!vapply(peer_packages, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing)) {
    message("installing peers into ", lib, ": ", paste(missing, collapse = ", "))
    withCallingHandlers(
      utils::install.packages(missing, lib = lib, quiet = TRUE,
                              Ncpus = max(1L, parallel::detectCores() %/% 2L)),
      warning = function(w) {
        message("note: ", conditionMessage(w))
        invokeRestart("muffleWarning")
      })
  }
  for (p in peer_packages) {
    message(sprintf("%-13s %s", p, if (requireNamespace(p, quietly = TRUE))
      format(utils::packageVersion(p)) else "not installed (not available for this R)"))
  }
}

# ---- shared set-up of the cases --------------------------------------------

use_libraries <- function() {
  libs <- c(Sys.getenv("LORMET_LIB"), Sys.getenv("PEERS_LIB", ".lib-peers"))
  libs <- normalizePath(libs[nzchar(libs) & dir.exists(libs)])
  .libPaths(c(libs, .libPaths()))
}

buffalo <- function() utils::read.csv(data_file)

fixes_of <- function(data, animal) data[data$id == animal, , drop = FALSE]

lormet_track <- function(fixes) {
  lormet::bb_track(fixes, time = "t", error = location_sd)
}

# Loading the peers announces the S3 methods they override; that is noise here.
attach_peers <- function() {
  suppressMessages(suppressPackageStartupMessages(library(adehabitatHR)))
}

peer_trajectory <- function(fixes) {
  attach_peers()
  adehabitatLT::as.ltraj(fixes[, c("x", "y")],
                         date = as.POSIXct(fixes$t, origin = "1970-01-01", tz = "UTC"),
                         id = fixes$id[1])
}

# An n x n grid of square cells over the track's bounding box widened by
# `home_buffer`, made square so that both packages get the same cell centres.
square_grid <- function(fixes, n) {
  side <- max(diff(range(fixes$x)), diff(range(fixes$y))) + 2 * home_buffer
  cell <- side / n
  offsets <- (seq_len(n) - (n + 1) / 2) * cell
  list(x = mean(range(fixes$x)) + offsets, y = mean(range(fixes$y)) + offsets, cell = cell)
}

time_step_of <- function(fixes) stats::median(diff(fixes$t)) / nalpha

memory_kb <- function() {
  status <- readLines("/proc/self/status")
  field <- function(name) as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(name, status, value = TRUE)))
  c(peak = field("^VmHWM:"), now = field("^VmRSS:"))
}

reset_peak_memory <- function() {
  invisible(gc())
  writeLines("5", "/proc/self/clear_refs")
  memory_kb()[["now"]]
}

# Runs `expr` `repeats` times and returns its value with the median elapsed
# seconds and the peak memory over the runs.
measure <- function(expr, repeats = 1L) {
  expr <- substitute(expr)
  env <- parent.frame()
  base_kb <- reset_peak_memory()
  seconds <- numeric(repeats)
  for (r in seq_len(repeats)) {
    start <- proc.time()[["elapsed"]]
    value <- eval(expr, env)
    seconds[r] <- proc.time()[["elapsed"]] - start
  }
  peak_kb <- memory_kb()[["peak"]]
  list(value = value, seconds = stats::median(seconds),
       peak_mb = peak_kb / 1024, rise_mb = (peak_kb - base_kb) / 1024)
}

# ---- cases -----------------------------------------------------------------

case_diffusion_lormet <- function() {
  track <- lormet_track(fixes_of(buffalo(), home_animal))
  m <- measure(as.numeric(lormet::bb_diffusion(track)), repeats = 3L)
  c(m[-1], diffusion = m$value)
}

case_diffusion_liker <- function() {
  traj <- peer_trajectory(fixes_of(buffalo(), home_animal))
  m <- measure(liker(traj, rangesig1 = c(0.5, 20), sig2 = location_sd,
                                   le = 2000, plotit = FALSE), repeats = 3L)
  c(m[-1], diffusion = m$value[[1]]$sig1^2)
}

case_ud_lormet <- function(n, diffusion) {
  fixes <- fixes_of(buffalo(), home_animal)
  track <- lormet_track(fixes)
  g <- square_grid(fixes, n)
  grid <- lormet:::new_bb_grid(g$x, g$y, g$cell)
  step <- time_step_of(fixes)
  m <- measure(lormet::bb_ud(track, diffusion, grid, time_step = step, time_rule = "uniform"), repeats = 3L)
  default_step <- measure(lormet::bb_ud(track, diffusion, grid, time_rule = "uniform"), repeats = 3L)
  areas <- lormet::ud_area(m$value, levels)
  sampled <- lormet::ud_area(centre_sampled_ud(track, diffusion, grid, step), levels)
  c(m[-1], list(area_km2 = areas$area / 1e6, cell = g$cell,
                mass = m$value$z, outside = m$value$outside,
                default_seconds = default_step$seconds,
                default_time_step = default_step$value$time_step,
                sampled_km2 = sampled$area / 1e6))
}

# The same bridge states as bb_ud(), but each normal density evaluated at the
# cell centres instead of integrated over the cells, and the sum normalised
# to 1 on the grid: the way kernelbb fills its grid. It shows how much of the
# difference in areas comes from that alone.
centre_sampled_ud <- function(track, diffusion, grid, step) {
  first <- track$time[1]
  last <- track$time[nrow(track)]
  times <- unique(c(seq(first, last, by = step), last))
  states <- lormet::bb_states(track, times, diffusion)
  sd <- sqrt(states$var)
  z <- matrix(0, length(grid$x), length(grid$y))
  for (block in split(seq_along(sd), ceiling(seq_along(sd) / 5000))) {
    dx <- stats::dnorm(outer(states$x[block], grid$x, "-") / sd[block]) / sd[block]
    dy <- stats::dnorm(outer(states$y[block], grid$y, "-") / sd[block]) / sd[block]
    z <- z + crossprod(dx * states$weight[block], dy)
  }
  lormet::new_bb_ud(grid, z / sum(z), outside = 0)
}

case_ud_kernelbb <- function(n, diffusion) {
  fixes <- fixes_of(buffalo(), home_animal)
  traj <- peer_trajectory(fixes)
  g <- square_grid(fixes, n)
  pixels <- sp::SpatialPixels(sp::SpatialPoints(expand.grid(x = g$x, y = g$y)))
  m <- measure(kernelbb(traj, sig1 = sqrt(diffusion), sig2 = location_sd,
                        grid = pixels, nalpha = nalpha))
  ud <- m$value
  areas <- kernel.area(ud, percent = 100 * levels, unin = "m", unout = "km2")
  # Density per square metre at the cell centres, as an n x n matrix indexed
  # like lormet's (x index first), turned into mass per cell.
  centres <- sp::coordinates(ud)
  density <- matrix(NA_real_, n, n)
  density[cbind(round((centres[, 1] - g$x[1]) / g$cell) + 1,
                round((centres[, 2] - g$y[1]) / g$cell) + 1)] <- ud@data$ud
  c(m[-1], list(area_km2 = as.numeric(areas), cell = g$cell, mass = density * g$cell^2))
}

overlap_of <- function(a, b) c(max(min(a$t), min(b$t)), min(max(a$t), max(b$t)))

case_encounter_lormet <- function() {
  data <- buffalo()
  a <- fixes_of(data, encounter_animals[1])
  b <- fixes_of(data, encounter_animals[2])
  track_a <- lormet_track(a)
  track_b <- lormet_track(b)
  diffusion_a <- as.numeric(lormet::bb_diffusion(track_a))
  diffusion_b <- as.numeric(lormet::bb_diffusion(track_b))
  probability <- measure(lormet::encounter_probability(
    track_a, track_b, encounter_distance, diffusion_a, diffusion_b))
  linear <- measure(lormet::encounter_time(track_a, track_b, encounter_distance))
  grid <- lormet::bb_grid(list(track_a, track_b), cell_size = encounter_cell, buffer = 1000)
  raster <- measure(lormet::encounter_ud(track_a, track_b, encounter_distance, diffusion_a,
                                         diffusion_b, grid))
  list(diffusion = c(diffusion_a, diffusion_b), time_step = raster$value$time_step,
       overlap = overlap_of(a, b),
       probability = probability[-1], expected_s = probability$value$expected_time,
       linear = linear[-1], linear_s = linear$value$total,
       intervals = nrow(linear$value$intervals),
       raster = raster[-1], raster_cells = c(length(grid$x), length(grid$y)))
}

# What fix-based tools report: fixes of the two animals paired when their
# times differ by at most `tolerance` seconds, counted when within the distance.
case_encounter_fixes <- function() {
  data <- buffalo()
  a <- fixes_of(data, encounter_animals[1])
  b <- fixes_of(data, encounter_animals[2])
  span <- overlap_of(a, b)
  a <- a[a$t >= span[1] & a$t <= span[2], ]
  count <- function(tolerance) {
    after <- findInterval(a$t, b$t)
    before <- pmax(after, 1L)
    after <- pmin(after + 1L, nrow(b))
    nearest <- ifelse(abs(b$t[before] - a$t) <= abs(b$t[after] - a$t), before, after)
    paired <- abs(b$t[nearest] - a$t) <= tolerance
    close <- paired & sqrt((a$x - b$x[nearest])^2 + (a$y - b$y[nearest])^2) <= encounter_distance
    c(tolerance_min = tolerance / 60, paired = sum(paired), within = sum(close))
  }
  m <- measure(t(vapply(c(15, 30, 60) * 60, count, numeric(3))))
  list(counts = m$value, interval_s = stats::median(diff(a$t)), seconds = m$seconds)
}

run_case <- function(name, out, args) {
  use_libraries()
  numeric_args <- as.numeric(args)
  result <- switch(name,
    "diffusion-lormet" = case_diffusion_lormet(),
    "diffusion-liker" = case_diffusion_liker(),
    "ud-lormet" = case_ud_lormet(numeric_args[1], numeric_args[2]),
    "ud-kernelbb" = case_ud_kernelbb(numeric_args[1], numeric_args[2]),
    "encounter-lormet" = case_encounter_lormet(),
    "encounter-fixes" = case_encounter_fixes(),
    stop("unknown case ", name))
  saveRDS(result, out)
}

# ---- the driver ------------------------------------------------------------

spawn <- function(name, ...) {
  out <- tempfile(fileext = ".rds")
  args <- sprintf("%.17g", c(...))
  message(sprintf("[%s] %s %s", format(Sys.time(), "%H:%M:%S"), name, paste(args, collapse = " ")))
  status <- system2(file.path(R.home("bin"), "Rscript"), c("bench/peers.R", "case", name, out, args))
  if (status != 0 || !file.exists(out)) stop("case ", name, " failed with status ", status)
  readRDS(out)
}

# Half the summed absolute difference of two rasters of cell probabilities,
# each normalised to its own total: the largest difference in the probability
# the two give to any region of the grid.
total_variation <- function(p, q) 0.5 * sum(abs(p / sum(p) - q / sum(q)))

format_ratio <- function(x) if (x >= 10) sprintf("%.0f", x) else sprintf("%.1f", x)
format_mb <- function(x) sprintf("%.0f", x)

machine_lines <- function() {
  cpu <- sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
  memory_gb <- as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", readLines("/proc/meminfo")[1])) / 1024^2
  use_libraries()
  version_of <- function(p) format(utils::packageVersion(p))
  c(sprintf("Machine: %s, %d cores (each run uses one), %.0f GB; %s.", cpu,
            parallel::detectCores(), memory_gb, R.version.string),
    sprintf("Versions: lormet %s, adehabitatHR %s, adehabitatLT %s, sp %s. Run %s.",
            version_of("lormet"), version_of("adehabitatHR"), version_of("adehabitatLT"),
            version_of("sp"), format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")))
}

ud_rows <- function(sizes, diffusion) {
  rows <- lapply(sizes, function(n) {
    ours <- spawn("ud-lormet", n, diffusion)
    theirs <- spawn("ud-kernelbb", n, diffusion)
    data.frame(
      grid = sprintf("%d x %d", n, n), cell_m = ours$cell,
      lormet_s = ours$seconds, kernelbb_s = theirs$seconds,
      ratio = theirs$seconds / ours$seconds,
      default_ratio = theirs$seconds / ours$default_seconds,
      default_step = ours$default_time_step,
      lormet_50 = ours$area_km2[1], kernelbb_50 = theirs$area_km2[1],
      lormet_95 = ours$area_km2[2], kernelbb_95 = theirs$area_km2[2],
      sampled_50 = ours$sampled_km2[1], sampled_95 = ours$sampled_km2[2],
      lormet_outside = ours$outside, kernelbb_mass = sum(theirs$mass),
      distance_tv = total_variation(ours$mass, theirs$mass),
      lormet_peak = ours$peak_mb, lormet_rise = ours$rise_mb,
      kernelbb_peak = theirs$peak_mb, kernelbb_rise = theirs$rise_mb)
  })
  do.call(rbind, rows)
}

report_lines <- function(ours_d, theirs_d, ud, enc, fixes) {
  home <- fixes_of(buffalo(), home_animal)
  c(sprintf("Home range of %s (%d fixes), location sd %g m, time step %g s (kernelbb: nalpha = %d).",
            home_animal, nrow(home), location_sd, time_step_of(home), nalpha),
    "",
    "| best diffusion | m^2/s | time (s) | time / lormet's |",
    "|---|---|---|---|",
    sprintf("| lormet bb_diffusion | %.4g | %.3g | 1 |", ours_d$diffusion, ours_d$seconds),
    sprintf("| adehabitatHR liker (sig1^2) | %.4g | %.3g | %s |", theirs_d$diffusion,
            theirs_d$seconds, format_ratio(theirs_d$seconds / ours_d$seconds)),
    "",
    "Utilisation distribution at lormet's diffusion, both on the same cell centres (areas in km^2):",
    "",
    paste("| grid | cell (m) | kernelbb time / lormet time | same, lormet at its default step |",
          "50 %: lormet / kernelbb | 95 %: lormet / kernelbb |",
          "50 % / 95 %: lormet's bridges sampled at cell centres |",
          "mass outside (lormet) / on grid (kernelbb) | total variation distance |"),
    "|---|---|---|---|---|---|---|---|---|",
    sprintf("| %s | %.0f | %s | %s (%g s) | %.2f / %.2f | %.2f / %.2f | %.2f / %.2f | %.1e / %.4f | %.4f |",
            ud$grid, ud$cell_m, vapply(ud$ratio, format_ratio, ""),
            vapply(ud$default_ratio, format_ratio, ""), ud$default_step,
            ud$lormet_50, ud$kernelbb_50, ud$lormet_95, ud$kernelbb_95,
            ud$sampled_50, ud$sampled_95,
            ud$lormet_outside, ud$kernelbb_mass, ud$distance_tv),
    "",
    "| grid | peak memory (MB), lormet: process / rise | kernelbb: process / rise |",
    "|---|---|---|",
    sprintf("| %s | %s / %s | %s / %s |", ud$grid, format_mb(ud$lormet_peak),
            format_mb(ud$lormet_rise), format_mb(ud$kernelbb_peak), format_mb(ud$kernelbb_rise)),
    "",
    sprintf("Encounters of %s and %s within %g m over the %.1f days both were tracked:",
            encounter_animals[1], encounter_animals[2], encounter_distance,
            diff(enc$overlap) / 86400),
    "",
    "| method | time together (days) | run time (s) | peak memory / rise (MB) |",
    "|---|---|---|---|",
    sprintf("| lormet encounter_probability (bridges, step %g s) | %.2f | %.3g | %s / %s |",
            enc$time_step, enc$expected_s / 86400, enc$probability$seconds,
            format_mb(enc$probability$peak_mb), format_mb(enc$probability$rise_mb)),
    sprintf("| lormet encounter_time (straight lines; %d intervals) | %.2f | %.3g | %s / %s |",
            enc$intervals, enc$linear_s / 86400, enc$linear$seconds,
            format_mb(enc$linear$peak_mb), format_mb(enc$linear$rise_mb)),
    sprintf("| lormet encounter_ud (%d x %d cells of %g m) | - | %.3g | %s / %s |",
            enc$raster_cells[1], enc$raster_cells[2], encounter_cell, enc$raster$seconds,
            format_mb(enc$raster$peak_mb), format_mb(enc$raster$rise_mb)),
    sprintf("| fixes paired within %g min: %d of %d pairs within %g m, times %g h | %.2f | - | - |",
            fixes$counts[, "tolerance_min"], as.integer(fixes$counts[, "within"]),
            as.integer(fixes$counts[, "paired"]), encounter_distance, fixes$interval_s / 3600,
            fixes$counts[, "within"] * fixes$interval_s / 86400),
    "",
    machine_lines())
}

run_all <- function() {
  sizes <- as.integer(strsplit(Sys.getenv("BENCH_SIZES", "100,200,500"), ",")[[1]])
  out_dir <- Sys.getenv("BENCH_OUT", file.path("out", "bench"))
  dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
  ours_d <- spawn("diffusion-lormet")
  theirs_d <- spawn("diffusion-liker")
  ud <- ud_rows(sizes, ours_d$diffusion)
  enc <- spawn("encounter-lormet")
  fixes <- spawn("encounter-fixes")
  lines <- report_lines(ours_d, theirs_d, ud, enc, fixes)
  writeLines(lines, file.path(out_dir, "peers.md"))
  saveRDS(list(diffusion = list(lormet = ours_d, liker = theirs_d), ud = ud,
               encounter = enc, fixes = fixes), file.path(out_dir, "peers.rds"))
  cat(lines, sep = "\n")
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1] == "install") {
  install_peers(if (length(args) > 1) args[2] else ".lib-peers")
} else if (length(args) && args[1] == "case") {
  run_case(args[2], args[3], args[-(1:3)])
} else {
  run_all()
}
