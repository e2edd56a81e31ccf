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

# Runs `fun`, a function of lormet, on every job (a list that carries
# everything the stripe needs) and hands each result to `collect`, which
# takes them in any order. Under a parallel plan each job is a future, the
# next started as a worker finishes one (in the order of `jobs`), each
# result collected, and the bar moved, as it comes (run_futures()). In one
# process a stripe's result is collected before the next is computed, so
# only one is held at a time.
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
  # The jobs carry their function: its body goes along, its environment as
  # a reference to the worker's own lormet (a namespace is written by its
  # name). Jobs of a pool carry their own (`fun` NULL).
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
  run_futures(jobs, collect, bar, workers, job_labels(jobs, what))
}

# The value of `fun` (a function of lormet) on each job, in the
# order of `jobs`, through run_stripes(): many light jobs (the pairs of a
# network) go in chunks, a few per worker, since a future costs some 0.06 s
# to start and collect.
run_each <- function(jobs, fun, what, workers = stripe_workers()) {
  results <- vector("list", length(jobs))
  for (i in seq_along(jobs)) jobs[[i]]$index <- i
  chunks <- if (length(jobs) > 4L * workers) {
    lapply(stripe_rows(length(jobs), 4L * workers), function(k) {
      list(jobs = jobs[k], label = chunk_label(jobs[k]), each_fun = fun)
    })
  } else {
    lapply(jobs, function(job) list(jobs = list(job), label = job$label, each_fun = fun))
  }
  rm(jobs)
  run_stripes(chunks, each_chunk, function(parts) {
    for (part in parts$values) results[part$index] <<- list(part$value)
  }, what, workers)
  results
}

# The jobs of a chunk of run_each(), in order. The chunk carries their
# function once: future looks into every copy of a function a job holds
# (some 3 ms each).
each_chunk <- function(chunk) {
  list(values = lapply(chunk$jobs, function(job) {
    list(index = job$index, value = chunk$each_fun(job))
  }))
}

chunk_label <- function(jobs) {
  labels <- vapply(jobs, function(job) job$label %||% "", "")
  if (length(labels) == 1L) labels else sprintf("%s and %d more", labels[1], length(labels) - 1L)
}

# What a job is about, for the error of a worker that stopped: its own
# label (an animal, a pair, a pool's animals), else its stripe and rows (or
# its piece of an encounter test's shifts).
job_labels <- function(jobs, what) {
  vapply(seq_along(jobs), function(i) {
    job <- jobs[[i]]
    if (!is.null(job$label)) return(job$label)
    if (!is.null(job$tasks)) {
      animals <- unique(vapply(job$tasks, function(task) task$label %||% "", ""))
      return(paste(animals, collapse = ", "))
    }
    shifts <- !is.null(job$steps)
    rows <- job$rows
    span <- if (length(rows)) {
      sprintf(" (%s %d-%d)", if (shifts) "shifts" else "grid rows", min(rows), max(rows))
    }
    sprintf("%s %d of %d of the %s%s", if (shifts) "piece" else "stripe", i, length(jobs),
            tolower(what), span %||% "")
  }, "")
}

# The jobs as futures: at most `workers` running, the next job (in order)
# started as one ends, each result collected, and the bar moved, as it
# comes. A job that fails stops the start of others and abandons those
# after it; those before it are still collected, so that the error raised is
# the first job's in order, as in one process, whatever the plan. Whatever
# ends the run early (an error, an interrupt) stops the futures it leaves
# running before the condition goes on (abandon_futures()).
run_futures <- function(jobs, collect, bar, workers, labels) {
  running <- list()
  on.exit(abandon_futures(running))
  failed <- NULL
  failure <- NULL
  at <- 0L
  while (length(running) || (is.null(failed) && at < length(jobs))) {
    while (is.null(failed) && length(running) < workers && at < length(jobs)) {
      at <- at + 1L
      running[[as.character(at)]] <- launch_job(jobs[[at]])
      jobs[at] <- list(NULL)
    }
    done <- vapply(running, job_resolved, logical(1))
    for (key in names(running)[done]) {
      value <- job_value(running[[key]])
      running[[key]] <- NULL
      if (inherits(value, "lormet_worker_lost")) {
        # not about the order of the jobs: the others go too, and the
        # workers are started anew
        abandon_futures(running)
        running <- list()
        stop(worker_stopped(value$condition, labels[[as.integer(key)]], restart_workers()))
      }
      if (inherits(value, "lormet_job_failure")) {
        if (is.null(failed) || as.integer(key) < failed) {
          failed <- as.integer(key)
          failure <- value$condition
        }
        later <- names(running)[as.integer(names(running)) > failed]
        abandon_futures(running[later])
        running[later] <- NULL
        next
      }
      if (is.null(failed)) {
        collect(value)
        progress_tick(bar)
      }
      rm(value)
    }
  }
  if (!is.null(failure)) {
    # A worker's condition was built with no verb on its stack: name the
    # user's call here, so that try() and tryCatch() see it too.
    if (inherits(failure, "condition") && is.null(failure$call)) {
      failure["call"] <- list(user_call())
    }
    stop(failure)
  }
  invisible()
}

# A job as a future: run by stripe_job() from the worker's own lormet, with
# the globals the job's functions read (a user's diffusion function reading
# a variable of the workspace), found as future.apply finds those of its
# elements. The functions of lormet the job carries read nothing of the
# session and go as they are: looking into each costs some 3 ms.
launch_job <- function(job) {
  lormet <- environment(launch_job)
  own <- vapply(job, function(value) {
    is.function(value) && identical(environment(value), lormet)
  }, logical(1))
  found <- future::getGlobalsAndPackages(job[!own], envir = globalenv(), globals = TRUE)
  globals <- c(list(lormet_stripe_job = stripe_job, lormet_job = job),
               found$globals[setdiff(names(found$globals), c("lormet_stripe_job", "lormet_job"))])
  future::future(quote(lormet_stripe_job(lormet_job)), substitute = FALSE, globals = globals,
                 packages = unique(c("lormet", found$packages)), seed = FALSE)
}

# Whether a job's future has ended; one whose worker is lost has (its
# value says how).
job_resolved <- function(f) tryCatch(future::resolved(f), FutureError = function(e) TRUE)

# The value of a job's future, or, when the job failed, a
# `lormet_job_failure` that holds its error as the job raised it, or a
# `lormet_worker_lost` with future's error when the worker stopped before
# giving the value.
job_value <- function(f) {
  tryCatch(future::value(f),
           FutureError = function(e) structure(list(condition = e), class = "lormet_worker_lost"),
           error = function(e) structure(list(condition = e), class = "lormet_job_failure"))
}

# The error of a job whose worker stopped before it gave its result (killed,
# or out of memory), or could not run it, and how to go on: with the
# workers `restarted`, the call again.
worker_stopped <- function(e, label, restarted) {
  # future's first line, without its diagnostics
  first_line <- strsplit(conditionMessage(e), "\n")[[1]][1]
  reason <- sub("[.] (Post-mortem|The total size).*$", "", first_line)
  next_step <- if (restarted) {
    "the plan's workers are started anew, so the call can be run again"
  } else {
    "set the plan again (future::plan()) to start its workers anew, then run the call again"
  }
  lormet_error(sprintf(paste("%s: the worker running it stopped, or could not run it,",
                             "before giving its result (%s); %s.",
                             "A worker the system ended for want of memory needs fewer workers",
                             "or a smaller job; one that finds no lormet needs it installed",
                             "where it runs"),
                       label, reason, next_step),
               "lormet_error_worker", job = label, parent = e)
}

# Stops the futures of a run that ended early, so that the workers are free
# for the next call rather than busy with jobs whose results nobody reads.
# From future 1.40 on a future takes an interrupt as its result: the local
# workers of cluster and multisession plans get one (SIGINT), which stops
# the job and leaves the worker ready, and future::cancel() interrupts the
# others where their backend allows it (multicore). What is still running a
# few seconds later (a worker deaf to interrupts) is ended, and future
# starts it anew when next needed. Before 1.40 an interrupted worker would
# never answer: the local workers that run the futures are ended and the
# plan's workers started anew (restart_workers()). Remote workers that
# cannot be reached so end their job, then exit, the plan's workers started
# anew beside them.
abandon_futures <- function(futures, wait = 3) {
  futures <- Filter(still_running, futures)
  if (!length(futures)) return(invisible())
  cancel <- future_cancel()
  if (is.null(cancel)) {
    for (f in futures) signal_worker(f, tools::SIGTERM)
    restart_workers(always = TRUE)
    return(invisible())
  }
  signalled <- vapply(futures, signal_worker, logical(1), signal = tools::SIGINT)
  try(cancel(futures[signalled], interrupt = FALSE), silent = TRUE)
  try(cancel(futures[!signalled]), silent = TRUE)
  ends <- Sys.time() + wait
  while (length(futures <- Filter(still_running, futures)) && Sys.time() < ends) Sys.sleep(0.05)
  ended <- vapply(futures, signal_worker, logical(1), signal = tools::SIGTERM)
  if (!all(ended)) restart_workers(always = TRUE)
  invisible()
}

still_running <- function(f) !isTRUE(tryCatch(future::resolved(f), error = function(e) TRUE))

# future::cancel() where the installed future has it, else NULL.
future_cancel <- function() {
  future <- asNamespace("future")
  if (exists("cancel", envir = future, inherits = FALSE)) get("cancel", envir = future) else NULL
}

# Sends `signal` to the local process that runs a future of a cluster or
# multisession plan (whose worker knows its process and host), or of a
# multicore plan; FALSE where there is none here (a remote worker).
signal_worker <- function(f, signal) {
  if (inherits(f, "ClusterFuture")) {
    workers <- f$workers %||% f$backend[["workers"]]
    node <- tryCatch(workers[[f$node]], error = function(e) NULL)
    pid <- node$session_info$process$pid
    local <- isTRUE(attr(node$host, "localhost")) ||
      identical(node$session_info$system$nodename, Sys.info()[["nodename"]])
    if (!is.numeric(pid) || !local) return(FALSE)
    tools::pskill(pid, signal)
    return(TRUE)
  }
  if (inherits(f, "MulticoreFuture") && is.numeric(f$job$pid)) {
    tools::pskill(f$job$pid, signal)
    return(TRUE)
  }
  FALSE
}

# Starts the workers of the session's plan anew where future does not do so
# itself (before 1.40, or `always`): setting the same plan again stops its
# workers, and the next future starts new ones. A cluster the user made
# (plan(cluster, workers = cl)) is the user's, and left as it is. TRUE
# where the workers are, or will be, started anew.
restart_workers <- function(always = FALSE) {
  if (!always && !is.null(future_cancel())) return(TRUE)
  workers <- formals(future::plan("next"))$workers
  if (inherits(workers, "cluster")) return(FALSE)
  if (inherits(future::plan("next"), "multicore")) {
    try(future::resetWorkers(future::plan("next")), silent = TRUE)
    return(TRUE)
  }
  stack <- future::plan("list")
  tryCatch({
    future::plan(stack, substitute = FALSE, .cleanup = TRUE)
    warm_workers()
    TRUE
  }, error = function(e) FALSE)
}

# Starts the plan's new workers now, each loading lormet, so that they are
# ready when the next call comes (half a second or more on four workers):
# futures whose values nobody needs, collected by future as the next ones
# take their workers.
warm_workers <- function() {
  for (i in seq_len(stripe_workers())) {
    future::future(requireNamespace("lormet", quietly = TRUE), globals = FALSE, seed = FALSE)
  }
  invisible()
}

# Jobs made when they run: `count` of them, `make(i)` the i-th.
lazy_jobs <- function(count, make) {
  structure(list(count = count, make = make), class = "lormet_lazy_jobs")
}

# Runs a stripe job on a worker: the function the job carries;
# the result carries the job's `owner` (the animal of a pool's job). Its
# environment is the base environment, so that nothing of the session goes
# along with it.
stripe_job <- function(job) {
  result <- job$stripe_fun(job)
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
