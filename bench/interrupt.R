# Interrupts of parallel runs. For each verb that runs future jobs
# (bb_ud() of a herd through its pool, encounter_ud(), speed_distribution(),
# encounter_test(), encounter_network() with tests), under
# plan(multisession) and plan(cluster) of BENCH_WORKERS local workers: a
# medium call is timed, a heavy call of the same verb (tens of seconds) is
# interrupted after BENCH_AFTER seconds (default 3), as Ctrl-C does, and the
# medium call is timed again. The jobs the interrupt abandons are stopped,
# so the call after runs within 1.5 times its time before (`ratio`); the
# table also gives how long the interrupt took to answer. Each plan runs in
# its own R session (callr), which this script interrupts; the future
# packages are those the session finds (R_LIBS puts others first).
#
# Run from the project root after `make install`:
#   LORMET_LIB=.lib Rscript bench/interrupt.R
#   taskset -c 0,1 env LORMET_LIB=.lib BENCH_WORKERS=2 Rscript bench/interrupt.R
# BENCH_PLANS (default "multisession,cluster") and BENCH_VERBS (default all)
# choose the rows.
lib <- Sys.getenv("LORMET_LIB", ".lib")
if (dir.exists(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
# the workers of a cluster plan find the packages through R_LIBS
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
for (p in c("callr", "future", "future.apply")) {
  if (!requireNamespace(p, quietly = TRUE)) stop("bench/interrupt.R needs the ", p, " package")
}
workers <- as.integer(Sys.getenv("BENCH_WORKERS", "2"))
after <- as.numeric(Sys.getenv("BENCH_AFTER", "3"))
plans <- strsplit(Sys.getenv("BENCH_PLANS", "multisession,cluster"), ",")[[1]]

# Four simulated animals of 300 hourly fixes; grids over all of them.
setup <- function(plan, workers) {
  suppressPackageStartupMessages(library(lormet))
  options(lormet.progress = FALSE, warn = -1)
  sims <- lapply(1:4, function(i) cbind(id = paste0("a", i), as.data.frame(bb_simulate(300, diffusion = 10, seed = i))))
  herd <- bb_track(do.call(rbind, sims), error = "error", id = "id")
  assign("herd", herd, envir = globalenv())
  assign("a", herd[[1]], envir = globalenv())
  assign("b", herd[[2]], envir = globalenv())
  assign("lattice", function(cell) bb_grid(herd, cell_size = cell, buffer = 300), envir = globalenv())
  future::plan(plan, workers = workers)
  invisible(future::value(future::future(1)))
  as.character(utils::packageVersion("future"))
}

calls <- list(
  bb_ud = list(medium = quote(bb_ud(herd, diffusion = 10, grid = lattice(2), time_step = 60)),
               heavy = quote(bb_ud(herd, diffusion = 10, grid = lattice(1), time_step = 10))),
  encounter_ud = list(medium = quote(encounter_ud(a, b, 300, 10, 10, grid = lattice(10), time_step = 600)),
                      heavy = quote(encounter_ud(a, b, 300, 10, 10, grid = lattice(5), time_step = 300))),
  speed_distribution = list(medium = quote(speed_distribution(a, 10, lattice(5), time_step = 120, window = c(-1800, 1800))),
                            heavy = quote(speed_distribution(a, 10, lattice(2), time_step = 30, window = c(-1800, 1800)))),
  encounter_test = list(medium = quote(encounter_test(a, b, 300, n = 199, diffusion1 = 10, diffusion2 = 10, time_step = 10)),
                        heavy = quote(encounter_test(a, b, 300, n = 999, diffusion1 = 10, diffusion2 = 10, time_step = 2))),
  encounter_network = list(medium = quote(encounter_network(herd, 300, diffusion = 10, time_step = 30, test = TRUE, n = 99)),
                           heavy = quote(encounter_network(herd, 300, diffusion = 10, time_step = 5, test = TRUE, n = 999)))
)
verbs <- strsplit(Sys.getenv("BENCH_VERBS", paste(names(calls), collapse = ",")), ",")[[1]]

timed <- function(rs, call) {
  rs$run(function(call) system.time(eval(call, globalenv()))[["elapsed"]], list(call))
}

# The heavy call interrupted `after` seconds in: the seconds until the
# session answers, and whether it reported an interrupt.
interrupted <- function(rs, call) {
  rs$call(function(call) eval(call, globalenv()), list(call))
  Sys.sleep(after)
  started <- Sys.time()
  rs$interrupt()
  ready <- rs$poll_process(60000) == "ready"
  answered <- as.numeric(Sys.time() - started, units = "secs")
  result <- if (ready) rs$read()
  list(seconds = answered, interrupt = ready && inherits(result$error$parent, "interrupt"))
}

rows <- list()
for (plan in plans) {
  rs <- callr::r_session$new(options = callr::r_session_options(libpath = .libPaths()))
  version <- rs$run(setup, list(plan = plan, workers = workers))
  for (verb in verbs) {
    timed(rs, calls[[verb]]$medium)
    before <- timed(rs, calls[[verb]]$medium)
    stop <- interrupted(rs, calls[[verb]]$heavy)
    later <- timed(rs, calls[[verb]]$medium)
    rows[[length(rows) + 1L]] <- data.frame(verb = verb, plan = plan, workers = workers, future = version,
                                            before = before, interrupt_answered = round(stop$seconds, 2),
                                            interrupt = stop$interrupt, after = later,
                                            ratio = round(later / before, 2))
    cat(sprintf("%-19s %-12s %d workers, future %s: %.2f s, interrupt answered in %.2f s, then %.2f s (%.2f)\n",
                verb, plan, workers, version, before, stop$seconds, later, later / before))
  }
  rs$close()
}
table <- do.call(rbind, rows)
print(table, row.names = FALSE)
cat(sprintf("\nwithin 1.5 times: %d of %d\n", sum(table$ratio <= 1.5), nrow(table)))
