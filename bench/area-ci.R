# The cost of ud_area(ci = TRUE): the areas at the two ends of the
# diffusion's confidence interval, each end's distribution recomputed on the
# same grid and state times. Timed against ud_area() alone and against one
# bb_ud() of the same distribution, and checked against the areas of
# bb_ud() at the interval's ends (identical doubles).
#
# Workloads: the buffalo Cilla (3527 fixes, 20 m error, bb_diffusion()) on
# its default grid and time step with the smoothed and the bridge states,
# and on 360 m cells at a 120 s step (cells coarse against the bridges, as
# in bench/areas.R); eight wolf-like tracks on one 500 x 500 lattice as in
# bench/workers.R, with their bb_diffusion() estimates.
#
# Run from the project root after `make install`:
#   LORMET_LIB=.lib Rscript bench/area-ci.R
# BENCH_REPS (default 3) runs of each, the median reported. With
# BENCH_WORKERS (say 4) the wolves are timed once more under a multisession
# plan of that many workers (a herd's ends share the workers as one pool). With
# BENCH_BEFORE naming another library (an install of an earlier commit),
# the runs alternate between the two libraries, each in its own process,
# and the table gives both and their ratio.
lib <- Sys.getenv("LORMET_LIB", ".lib")
reps <- as.integer(Sys.getenv("BENCH_REPS", "3"))
before <- Sys.getenv("BENCH_BEFORE")

if (nzchar(before) && !nzchar(Sys.getenv("BENCH_CHILD"))) {
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  run_with <- function(library) {
    out <- system2("Rscript", script, stdout = TRUE,
                   env = c(sprintf("LORMET_LIB=%s", library), "BENCH_CHILD=1", "BENCH_REPS=1"))
    read.csv(text = out[grep("^\"case\",", out):length(out)])
  }
  runs <- list(before = list(), after = list())
  for (r in seq_len(reps)) {
    runs$before[[r]] <- run_with(before)
    runs$after[[r]] <- run_with(lib)
  }
  median_of <- function(rs, column) apply(sapply(rs, `[[`, column), 1, stats::median)
  table <- data.frame(case = runs$after[[1]]$case, bb_ud = median_of(runs$after, "bb_ud"),
                      area = median_of(runs$after, "area"),
                      ci_before = median_of(runs$before, "ci"), ci_after = median_of(runs$after, "ci"))
  table$speedup <- table$ci_before / table$ci_after
  table$identical <- Reduce(`&`, lapply(runs$after, `[[`, "identical"))
  print(format(table, digits = 3), row.names = FALSE)
  quit(save = "no")
}

if (dir.exists(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))
L <- asNamespace("lormet")
data_dir <- Sys.getenv("LORMET_SHARED_DATA", "../shared/data")

buffalo <- read.csv(file.path(data_dir, "buffalo.csv"))
cilla <- bb_track(buffalo[buffalo$id == "Cilla", ], time = "t", error = 20)
cilla_d <- bb_diffusion(cilla)

source("bench/wolf-herd.R")
wolves <- wolf_herd()
span <- max(diff(range(unlist(lapply(wolves, `[[`, "x")))), diff(range(unlist(lapply(wolves, `[[`, "y")))))
lattice <- bb_grid(wolves, cell_size = 1.2 * span / 500, buffer = 0.1 * span)
wolves_d <- bb_diffusion(wolves)

cases <- list(
  "Cilla, default grid, smoothed" = function() bb_ud(cilla, cilla_d),
  "Cilla, default grid, bridge" = function() bb_ud(cilla, cilla_d, states = "bridge"),
  "Cilla, 360 m cells, 120 s" = function() bb_ud(cilla, cilla_d, bb_grid(cilla, 360, buffer = 5000), 120),
  "eight wolves, 500^2" = function() bb_ud(wolves, wolves_d, lattice)
)
workers <- as.integer(Sys.getenv("BENCH_WORKERS", "0"))
if (workers > 1L) {
  cases[[sprintf("eight wolves, 500^2, %d workers", workers)]] <- function() {
    bb_ud(wolves, wolves_d, lattice)
  }
  attr(cases, "workers") <- names(cases)[length(cases)]
}

seconds <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  stats::median(vapply(seq_len(reps), function(i) system.time(eval(expr, env))[["elapsed"]], 0))
}
# The areas of bb_ud() at the ends of each distribution's interval.
areas_at_ends <- function(ud) {
  if (inherits(ud, "bb_ud_list")) return(unlist(lapply(ud, areas_at_ends)))
  ci <- attr(ud$diffusion, "ci")
  at <- function(d) {
    suppressWarnings(ud_area(bb_ud(ud$track, d, ud$grid, ud$time_step, ud$time_rule,
                                   states = ud$states))$area)
  }
  c(at(ci[[1]]), at(ci[[2]]))
}
rows <- lapply(names(cases), function(name) {
  if (identical(name, attr(cases, "workers"))) {
    old <- future::plan("multisession", workers = workers)
    on.exit(future::plan(old))
  }
  ud <- suppressWarnings(cases[[name]]())
  t_ud <- seconds(suppressWarnings(cases[[name]]()))
  t_area <- seconds(suppressWarnings(ud_area(ud)))
  t_ci <- seconds(areas <- suppressWarnings(ud_area(ud, ci = TRUE)))
  ours <- if (inherits(ud, "bb_ud_list")) {
    unlist(lapply(split(areas, areas$id)[names(ud)], function(a) c(a$area_lower, a$area_upper)))
  } else c(areas$area_lower, areas$area_upper)
  data.frame(case = name, bb_ud = t_ud, area = t_area, ci = t_ci,
             identical = identical(unname(ours), unname(areas_at_ends(ud))))
})
write.csv(do.call(rbind, rows), stdout(), row.names = FALSE)
