# Rasters in stripes of grid rows. A stripe is a run of y centres; its raster
# is the same native call as the whole grid's, on those y centres only. The
# native rasters compute every cell from its own centre, the x centres and
# the components, in component order, so a stripe's cells hold exactly the
# doubles of the whole-grid call, and the raster is the same for any number
# of stripes and workers. Under a parallel future plan the stripes run as
# future jobs (future.apply, as the animals do), otherwise one after another
# in this process; a bar follows them in interactive sessions.

# Rows of a stripe of a sequential run: about a million cells, so that a
# stripe's native raster and its copy into the result stay small against
# the result, and the bar moves often enough.
stripe_cells <- 2^20

# Parallel when future.apply is there and the user's future plan is not the
# default sequential one.
runs_in_parallel <- function() {
  requireNamespace("future.apply", quietly = TRUE) && !inherits(future::plan(), "sequential")
}

# Workers of the session's plan that stripes may use: 1 without a parallel
# plan, and inside a job of one (the plan there is sequential).
stripe_workers <- function() {
  if (!runs_in_parallel()) return(1L)
  as.integer(max(1, min(future::nbrOfWorkers(), 1024)))
}

# Starting jobs on the workers, sending their data and collecting their
# rasters costs a few tenths of a second (measured on 15 local workers): a
# raster of less work than this runs in this process.
parallel_seconds <- 0.25

# The workers for a raster of `seconds` of estimated work in one process.
workers_for <- function(seconds, workers = stripe_workers()) {
  if (seconds < parallel_seconds) 1L else workers
}

# How many stripes a raster of `cells` cells and `ny` rows gets: one per
# worker under a parallel plan (stripes of at least `min_rows`), in
# one process enough to keep each about
# `stripe_cells`; `work` may ask for more in one process (a raster whose
# stripes cost little extra, for the bar).
stripe_count <- function(cells, ny, workers = stripe_workers(), work = 0,
                         min_rows = stripe_min_rows) {
  n <- if (workers > 1L) min(workers, ny %/% min_rows)
       else max(ceiling(cells / stripe_cells), ceiling(work))
  as.integer(max(1, min(ny, n)))
}

# Rows of a stripe of a parallel run, at least. A component that reaches a
# stripe costs it the erf differences along its x window, some 40 cell
# updates per column (17 ns against 0.4 ns), as if it reached 40 more rows;
# stripes of 100 rows or more keep that below half of the work. The other
# rasters repeat little per stripe.
stripe_min_rows <- 100L

# Splits rows 1..ny into `n` runs of consecutive rows of about equal work,
# `row_work` being an estimate of each row's work (all equal by default).
# Returns a list of integer vectors of rows.
stripe_rows <- function(ny, n, row_work = rep(1, ny)) {
  n <- max(1L, min(as.integer(n), ny))
  if (n == 1L) return(list(seq_len(ny)))
  total <- cumsum(as.double(row_work) + sum(row_work) / (100 * ny))
  cuts <- findInterval(total[ny] * seq_len(n - 1L) / n, total)
  ends <- unique(pmin(ny, pmax(1L, c(cuts, ny))))
  starts <- c(1L, ends[-length(ends)] + 1L)
  keep <- starts <= ends
  Map(seq.int, starts[keep], ends[keep])
}

# Runs the function of lormet named `fun` on every job (a list that carries
# everything the stripe needs) and hands the results, in order, to
# `collect`. Under a
# parallel plan each job is a future; with a bar shown the jobs go in waves
# of one per worker, the bar moving after each wave. In one process a
# stripe's result is collected before the next is computed, so only one is
# held at a time.
run_stripes <- function(jobs, fun, collect, what, workers = stripe_workers()) {
  # lazy_jobs() are made one at a time in one process, so that only one
  # stripe's states are copied at a time
  lazy <- inherits(jobs, "lormet_lazy_jobs")
  count <- if (lazy) jobs$count else length(jobs)
  if (lazy && workers > 1L && count > 1L) {
    jobs <- lapply(seq_len(count), jobs$make)
    lazy <- FALSE
  }
  bar <- if (count > 1L) progress_bar(what, count)
  # The jobs name their function, which each worker finds in its own lormet:
  # a function of the package handed to future as the function to apply
  # costs some 0.1 s per job. Jobs of a pool name their own (`fun` NULL).
  if (!is.null(fun) && !lazy) for (job in seq_along(jobs)) jobs[[job]]$stripe_fun <- fun
  if (workers <= 1L || count == 1L) {
    for (i in seq_len(count)) {
      job <- if (lazy) jobs$make(i) else jobs[[i]]
      if (lazy) job$stripe_fun <- fun
      part <- stripe_job(job)
      rm(job)
      collect(part)
      rm(part)
      # A stripe leaves a few copies of its raster as garbage, which would
      # pile up over the stripes until R's next collection, some 16 bytes
      # per cell of the whole raster; a collection of the young generation
      # (a millisecond or two) frees them.
      if (count > 1L) invisible(gc(full = FALSE))
      progress_tick(bar)
    }
    return(invisible())
  }
  waves <- if (is.null(bar)) list(seq_along(jobs))
           else split(seq_along(jobs), ceiling(seq_along(jobs) / workers))
  for (wave in waves) {
    results <- future.apply::future_lapply(jobs[wave], stripe_job, future.packages = "lormet",
                                           future.scheduling = Inf)
    for (result in results) collect(result)
    rm(results)
    progress_tick(bar, length(wave))
  }
  invisible()
}

# Jobs made when they run: `count` of them, `make(i)` the i-th.
lazy_jobs <- function(count, make) structure(list(count = count, make = make), class = "lormet_lazy_jobs")

# Runs a stripe job on a worker: the job's function, by name, from lormet;
# the result carries the job's `owner` (the animal of a pool's job). Its
# environment is the base environment, so that nothing of the session goes
# along with it.
stripe_job <- function(job) {
  result <- get(job$stripe_fun, envir = asNamespace("lormet"))(job)
  result$owner <- job$owner
  result
}
environment(stripe_job) <- baseenv()

# ---- a pool of several animals' stripes ------------------------------------

# A raster left for a pool to compute: what a verb had made of one animal
# before its raster (`input`) and the name of the function of lormet that
# turns it into an entry of run_pool().
deferred_raster <- function(input, entry) {
  structure(list(input = input, entry = entry), class = "lormet_deferred")
}

# The rasters of several animals as one pool of stripe jobs over the
# workers, the largest first, so that each worker takes the next job as it
# finishes one. An animal whose raster is more than a worker's share of the
# whole is cut into as few stripes as bring each within that share, so that
# the largest animal spreads over workers while the others stay whole: each
# stripe a component reaches costs it its erf differences along x again, so
# more stripes than that would balance the work only by adding to it.
#
# An entry (one per animal) has `work` (estimated seconds in one process),
# `sizes(n)` (the estimated seconds of each of n stripes), `most` (the most
# stripes it takes), `jobs(n)` (its stripe jobs for n stripes, each with its
# `work`; n NULL for stripes as in one process), `fun` (the name of their
# stripe function), `collect(part)` and `finish()` (the animal's result,
# which the caller asks for). Every stripe holds the doubles of the whole
# raster's call, so the results are those of each animal on its own, for
# any plan.
run_pool <- function(entries, what, workers = NULL) {
  work <- vapply(entries, function(e) e$work, numeric(1))
  workers <- workers %||% workers_for(sum(work))
  share <- sum(work) / workers
  jobs <- list()
  for (i in seq_along(entries)) {
    entry <- entries[[i]]
    n <- NULL
    if (workers > 1L) {
      n <- 1L
      while (n < entry$most && max(entry$sizes(n)) > share) n <- n + 1L
    }
    own <- entry$jobs(n)
    for (k in seq_along(own)) {
      own[[k]]$owner <- i
      own[[k]]$stripe_fun <- entry$fun
    }
    jobs <- c(jobs, own)
  }
  jobs <- jobs[order(-vapply(jobs, function(job) job$work, numeric(1)))]
  run_stripes(jobs, NULL, function(part) entries[[part$owner]]$collect(part), what, workers)
  invisible()
}

# A function and the functions of its closure (such as the user's function
# that checked_diffusion() wraps), for a job to carry: future looks for the
# globals a job needs in the functions it holds, not in their closures, so
# that a user's function reading a variable of the workspace would find it
# missing on a worker.
carried_functions <- function(fn) {
  env <- environment(fn)
  if (is.null(env) || isNamespace(env) || identical(env, globalenv())) return(list(fn))
  inner <- mget(ls(env, all.names = TRUE), envir = env)
  c(list(fn), Filter(is.function, inner))
}
