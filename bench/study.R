# A continental study on one lattice: ANIMALS synthetic animals (1,000 by
# default) of FIXES hourly fixes each (10,000: 10^7 fixes in all), their
# ranges of a few km scattered over a square of 2,000 km, one grid of 100 m
# cells over all of them (about 20,000 x 20,000 cells, 3.2 GB for one raster
# over the whole grid), bb_ud() of the list under
# future::plan(multisession, workers = WORKERS) and ud_area() of every
# animal. Each animal's distribution is computed and kept over the window of
# the grid its bridges reach.
#
# Reports the wall time of each step (the workers started beforehand) and
# the peak memory of the session and its workers together: a sampler process
# reads, every half second, /proc/<pid>/smaps_rollup of the R session and of
# every process descended from it (the workers of multisession) and sums
# their proportional set sizes (PSS: each page shared by several processes,
# as R's libraries are, counted once in all) and their resident sets (RSS,
# shared pages counted in every process); the peaks of both sums are
# reported, with the session's own peak resident set (VmHWM).
#
# Run from the project root after `make install` (or R CMD INSTALL -l .lib):
#   LORMET_LIB=.lib Rscript bench/study.R [ANIMALS [WORKERS [FIXES]]]
# WORKERS defaults to the cores that are free (15 minus the load, at least 1).
args <- commandArgs(trailingOnly = TRUE)

# ---- the sampler (run as its own process) ----------------------------------

if (length(args) && args[1] == "--sample") {
  root <- as.integer(args[2])
  out <- args[3]
  self <- Sys.getpid()
  parents <- function() {
    pids <- suppressWarnings(as.integer(basename(list.dirs("/proc", recursive = FALSE))))
    pids <- pids[!is.na(pids)]
    ppid <- vapply(pids, function(p) {
      stat <- tryCatch(readLines(sprintf("/proc/%d/stat", p), warn = FALSE), error = function(e) "")
      # the command may hold spaces and parentheses: fields after the last ')'
      rest <- sub("^.*\\) ", "", stat[1])
      as.integer(strsplit(rest, " ", fixed = TRUE)[[1]][2])
    }, integer(1))
    stats::setNames(ppid, pids)
  }
  # the session's descendants, and the workers it names in `out`.pids
  # (started in the background, they are not its children)
  tree <- function(ppid) {
    listed <- suppressWarnings(as.integer(tryCatch(readLines(paste0(out, ".pids"), warn = FALSE),
                                                   error = function(e) character())))
    found <- unique(c(root, listed[!is.na(listed)]))
    repeat {
      more <- as.integer(names(ppid))[ppid %in% found & !(as.integer(names(ppid)) %in% found)]
      if (!length(more)) break
      found <- c(found, more)
    }
    setdiff(found, self)
  }
  kb <- function(p, field) {
    lines <- tryCatch(readLines(sprintf("/proc/%d/smaps_rollup", p), warn = FALSE), error = function(e) character())
    line <- grep(paste0("^", field, ":"), lines, value = TRUE)
    if (length(line)) as.numeric(sub("^[^:]+:\\s*([0-9]+) kB.*$", "\\1", line[1])) else 0
  }
  peak_pss <- 0
  peak_rss <- 0
  peak_procs <- 0
  while (dir.exists(sprintf("/proc/%d", root)) && !file.exists(paste0(out, ".stop"))) {
    # the session asks for the peaks from here on
    if (file.exists(paste0(out, ".reset"))) {
      peak_pss <- 0
      peak_rss <- 0
      peak_procs <- 0
      file.remove(paste0(out, ".reset"))
    }
    pids <- tree(parents())
    pss <- sum(vapply(pids, kb, numeric(1), "Pss"))
    rss <- sum(vapply(pids, kb, numeric(1), "Rss"))
    peak_pss <- max(peak_pss, pss)
    peak_rss <- max(peak_rss, rss)
    peak_procs <- max(peak_procs, length(pids))
    writeLines(sprintf("%.0f %.0f %d", peak_pss, peak_rss, peak_procs), paste0(out, ".tmp"))
    file.rename(paste0(out, ".tmp"), out)
    Sys.sleep(0.5)
  }
  quit(save = "no")
}

# ---- the study ---------------------------------------------------------------

lib <- Sys.getenv("LORMET_LIB", ".lib")
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))
if (!requireNamespace("future.apply", quietly = TRUE)) stop("bench/study.R needs future and future.apply")

animals <- if (length(args) >= 1) as.integer(args[1]) else 1000L
free <- function() {
  load <- as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
  max(1L, 15L - as.integer(ceiling(load)))
}
workers <- if (length(args) >= 2) as.integer(args[2]) else free()
fixes <- if (length(args) >= 3) as.integer(args[3]) else 10000L
side <- 2e6
cell <- 100
interval <- 3600

# The session's sampler, started before anything large exists.
sample_file <- tempfile("study-memory-")
system2(file.path(R.home("bin"), "Rscript"), c(normalizePath("bench/study.R"), "--sample", Sys.getpid(), sample_file),
        wait = FALSE, stdout = FALSE, stderr = FALSE)
stamp <- function() Sys.time()
seconds <- function(since) as.numeric(difftime(Sys.time(), since, units = "secs"))

# Synthetic animals: each a reverting random walk (the pull of bb_simulate(),
# a fiftieth of the distance to its centre per step) around its own centre,
# its diffusion drawn from 5 to 20 m^2/s, with 20 m location errors: a
# vectorised recursion per animal (stats::filter), a named list of tracks.
t0 <- stamp()
set.seed(20)
diffusion <- stats::setNames(as.list(stats::runif(animals, 5, 20)), sprintf("a%04d", seq_len(animals)))
centres <- matrix(stats::runif(2 * animals, 0, side), animals, 2)
walk <- function(sd) as.numeric(stats::filter(stats::rnorm(fixes, sd = sd), 1 - 1 / 50, method = "recursive"))
tracks <- lapply(seq_len(animals), function(i) {
  sd <- sqrt(diffusion[[i]] * interval)
  bb_track(data.frame(time = (seq_len(fixes) - 1) * interval,
                      x = centres[i, 1] + walk(sd) + stats::rnorm(fixes, sd = 20),
                      y = centres[i, 2] + walk(sd) + stats::rnorm(fixes, sd = 20), error = 20),
           error = "error")
})
names(tracks) <- names(diffusion)
grid <- bb_grid(tracks, cell_size = cell, buffer = 3000)
simulate_s <- seconds(t0)

t0 <- stamp()
future::plan("multisession", workers = workers)
# each worker loads lormet and names its process for the sampler: the jobs
# wait for one another, so that every worker takes one
pids <- unlist(future.apply::future_lapply(seq_len(workers), function(i) {
  suppressPackageStartupMessages(library(lormet))
  Sys.sleep(2)
  Sys.getpid()
}))
if (length(unique(pids)) != workers) warning("the sampler sees ", length(unique(pids)), " of ", workers, " workers")
writeLines(as.character(unique(pids)), paste0(sample_file, ".pids"))
start_s <- seconds(t0)

# the peaks of the study from here on: what came before (the simulation, the
# workers' start) is reported apart
before <- as.numeric(strsplit(readLines(sample_file), " ")[[1]])
invisible(file.create(paste0(sample_file, ".reset")))
while (file.exists(paste0(sample_file, ".reset"))) Sys.sleep(0.1)
t0 <- stamp()
uds <- bb_ud(tracks, diffusion = diffusion, grid = grid)
ud_s <- seconds(t0)
t0 <- stamp()
areas <- ud_area(uds, c(0.5, 0.95))
area_s <- seconds(t0)

future::plan("sequential")
session_hwm <- local({
  status <- readLines("/proc/self/status")
  as.numeric(sub("^VmHWM:\\s*([0-9]+) kB.*$", "\\1", grep("^VmHWM:", status, value = TRUE))) * 1024
})
Sys.sleep(1)
invisible(file.create(paste0(sample_file, ".stop")))
Sys.sleep(1)
peaks <- as.numeric(strsplit(readLines(sample_file), " ")[[1]])

cells <- vapply(uds, function(ud) as.double(length(unclass(ud)$z)), numeric(1))
states <- vapply(uds, function(ud) {
  rule <- lormet:::state_rule(ud$track$time, ud$time_step, "gauss", lormet:::track_runs(ud$track))
  as.double(length(rule$times))
}, numeric(1))
gb <- function(bytes) sprintf("%.2f GB", bytes / 1e9)
cat(sprintf("%d animals, %d fixes in all, %.3g bridge states; grid %d x %d cells of %g m (%.3g cells)\n",
            animals, animals * fixes, sum(states), length(grid$x), length(grid$y), cell,
            as.double(length(grid$x)) * length(grid$y)))
cat(sprintf("windows: median %.0f cells, largest %.0f, all together %.3g (%.2g %% of one whole grid)\n",
            stats::median(cells), max(cells), sum(cells),
            100 * sum(cells) / (as.double(length(grid$x)) * length(grid$y))))
cat(sprintf("median 95 %% area: %.1f km^2\n\n", stats::median(areas$area[areas$level == 0.95]) / 1e6))
cat(sprintf("| step | wall time |\n|---|---|\n| simulation and bb_track() | %.1f s |\n| %d workers started (with 2 s of waiting) | %.1f s |\n| bb_ud() | %.1f s |\n| ud_area() | %.1f s |\n\n",
            simulate_s, workers, start_s, ud_s, area_s))
cat(sprintf("peak memory of bb_ud() and ud_area(), session and workers (%d processes): %s PSS, %s RSS\n",
            as.integer(peaks[3]), gb(peaks[1] * 1024), gb(peaks[2] * 1024)))
cat(sprintf("before them (simulation, workers started): %s PSS, %s RSS; the session's own peak over the run %s (VmHWM)\n",
            gb(before[1] * 1024), gb(before[2] * 1024), gb(session_hwm)))
