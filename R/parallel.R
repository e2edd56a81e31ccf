# The parallel policy in one place: whether the session's future plan is
# parallel, how many workers a raster may use and whether its work pays for
# them, the runner of jobs (in this process or as futures, with a bar), the
# job as it runs on a worker, and the lormet options a job carries there.
# The results are the same doubles for any plan: a job computes exactly what
# the same call computes in this process.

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

# Runs the function of lormet named `fun` on every job (a list that carries
# everything the stripe needs) and hands each result to `collect`, which
# takes them in any order. Under a parallel plan each job is a future, the
# next started as a worker finishes one (in the order of `jobs`); with a bar
# shown, each result is collected and the bar moved as it comes
# (run_futures()). In one process a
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
  if (!is.null(bar)) return(run_futures(jobs, collect, bar, workers))
  results <- future.apply::future_lapply(jobs, stripe_job, future.packages = "lormet",
                                         future.scheduling = Inf)
  for (result in results) collect(result)
  invisible()
}

# The jobs as futures with a bar: at most `workers` running, the next job
# (in order) started as one ends, each result collected, and the bar moved,
# as it comes.
run_futures <- function(jobs, collect, bar, workers) {
  running <- list()
  at <- 0L
  while (at < length(jobs) || length(running)) {
    while (length(running) < workers && at < length(jobs)) {
      at <- at + 1L
      job <- jobs[[at]]
      jobs[at] <- list(NULL)
      running[[length(running) + 1L]] <- future::future(stripe_job(job), packages = "lormet",
                                                        globals = list(stripe_job = stripe_job, job = job))
      rm(job)
    }
    # resolved() waits a little on each running future: no busy loop
    done <- vapply(running, future::resolved, logical(1))
    for (f in running[done]) {
      collect(future::value(f))
      progress_tick(bar)
    }
    running <- running[!done]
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

# The session's lormet options, for a job to set where it runs: future
# does not carry options to a worker, which would otherwise check a memory
# limit of its own rather than options(lormet.max_memory =).
lormet_options <- function() {
  all <- options()
  all[startsWith(names(all), "lormet.")]
}
