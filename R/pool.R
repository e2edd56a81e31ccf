# Several animals' jobs: one animal's run (its conditions naming the
# animal, its options), and several animals as one pool of tasks over the
# workers: each animal whole or cut into pieces where that brings the
# pool's estimated end sooner, each worker's tasks one job. A verb gives
# the pool its functions (bb_ud(): ud_pool in ud-pool.R); the jobs run
# through run_stripes() (parallel.R).

# One animal's run. Its messages say which animal they are about; its own
# progress bars stay quiet under the bar over the animals.
run_animal <- function(job, fun) {
  old <- options(utils::modifyList(as.list(job$options), list(lormet.progress = FALSE)))
  on.exit(options(old))
  with_animal_label(job$label, do.call(fun, c(list(job$track), job$args)))
}

# Conditions of one animal's run name the animal; errors and warnings keep
# their class and fields (see with_animal()).
with_animal_label <- function(label, code) {
  withCallingHandlers(
    tryCatch(code, error = function(e) stop(with_animal(e, label))),
    warning = function(w) {
      warning(with_animal(w, label))
      invokeRestart("muffleWarning")
    }
  )
}

# The animals of `jobs` as one pool of tasks over the workers (see
# pool_tasks()): each planned in this process by the pool's `plan`
# function (quietly: the tasks speak for the animal), then run whole, or
# in pieces of rows, by its `part` function on the workers: the tasks,
# largest first, each to the worker whose estimated end is soonest, and
# each worker's tasks one job (pool_chains()); the pieces of an animal make
# its result through `assemble`.
run_animal_pool <- function(jobs, pool, what, workers = stripe_workers(),
                            task_seconds = pool_task_seconds) {
  plans <- lapply(jobs, function(job) quietly(run_animal(job, pool$plan)))
  tasks <- pool_tasks(plans, workers, task_seconds)
  rm(plans)
  results <- vector("list", length(jobs))
  pieces <- vector("list", length(jobs))
  task_jobs <- lapply(tasks, function(task) {
    job <- jobs[[task$animal]]
    if (!is.null(task$rows)) job$args$rows <- task$rows
    # the first piece of a cut animal, or the whole, gives its conditions
    job$quiet <- !is.null(task$rows) && task$rows[1] != 1L
    job$owner <- task$animal
    job
  })
  # each worker's tasks go as one job: a future costs some 0.1 s to start
  # and collect, most of a small animal's work
  work <- vapply(tasks, `[[`, numeric(1), "work")
  chains <- lapply(pool_chains(work, workers, task_seconds), function(k) {
    list(tasks = task_jobs[k], part = pool$part, stripe_fun = pool_chain)
  })
  rm(tasks, task_jobs)
  run_stripes(chains, NULL, function(chain) {
    for (part in chain$parts) {
      if (is.null(part$value$rows)) results[[part$owner]] <<- part$value
      else pieces[[part$owner]] <<- c(pieces[[part$owner]], list(part$value))
    }
  }, what, workers)
  cut <- which(!vapply(pieces, is.null, logical(1)))
  results[cut] <- lapply(cut, function(i) {
    with_animal_label(jobs[[i]]$label, pool$assemble(pieces[[i]]))
  })
  results
}

# The tasks of run_animal_pool() of one worker, in order: each the animal's
# part by the chain's `part` function, with its owner.
pool_chain <- function(chain) {
  list(parts = lapply(chain$tasks, function(job) {
    run <- function() run_animal(job, chain$part)
    list(value = if (job$quiet) quietly(run()) else run(), owner = job$owner)
  }))
}

# Runs `code` without its warnings and messages.
quietly <- function(code) {
  withCallingHandlers(code, warning = function(w) invokeRestart("muffleWarning"),
                      message = function(m) invokeRestart("muffleMessage"))
}

# The tasks of a pool of several animals over `workers`: each animal whole,
# or, where that evens out the workers, cut into pieces (bb_ud(): runs of
# its blocks of states), so that the largest animal spreads over workers
# while the others stay whole. A piece computes the animal's states again,
# so an animal is cut only where the pool's estimated end (pool_span())
# comes sooner for it. `plans` are the animals' plans (ud_plan()): `work`,
# `most`, `cuts(n)` and `sizes(pieces)`. Returns the tasks, largest first:
# `animal`, `rows` (the piece's part, NULL for the whole animal) and
# `work`.
pool_tasks <- function(plans, workers, task_seconds = pool_task_seconds) {
  whole <- vapply(plans, function(plan) plan$work, numeric(1))
  pieces <- lapply(seq_along(plans), function(i) list(rows = list(NULL), sizes = whole[i]))
  if (workers > 1L) {
    repeat {
      sizes <- lapply(pieces, `[[`, "sizes")
      span <- pool_span(unlist(sizes), workers, task_seconds)
      owner <- rep(seq_along(sizes), lengths(sizes))
      # the animal of the largest task, cut into one piece more
      i <- owner[which.max(unlist(sizes))]
      n <- length(pieces[[i]]$sizes) + 1L
      if (n > plans[[i]]$most) break
      rows <- plans[[i]]$cuts(n)
      trial <- pieces
      trial[[i]] <- list(rows = rows, sizes = plans[[i]]$sizes(rows))
      if (pool_span(unlist(lapply(trial, `[[`, "sizes")), workers, task_seconds) >= span) break
      pieces <- trial
    }
  }
  tasks <- unlist(lapply(seq_along(pieces), function(i) {
    Map(function(rows, work) list(animal = i, rows = rows, work = work),
        pieces[[i]]$rows, pieces[[i]]$sizes)
  }), recursive = FALSE)
  tasks[order(-vapply(tasks, `[[`, numeric(1), "work"))]
}

# The estimated seconds until the last of tasks of `sizes` ends on `workers`
# that take them largest first, each the next task as it finishes one, a
# task costing `task_seconds` more to start and collect.
pool_span <- function(sizes, workers, task_seconds = pool_task_seconds) {
  max(pool_schedule(sizes, workers, task_seconds)$ends)
}

# The tasks of estimated seconds `sizes` (largest first) shared out over
# `workers` as pool_span() takes them: the indices of each worker's tasks,
# in order (workers with none left out).
pool_chains <- function(sizes, workers, task_seconds = pool_task_seconds) {
  owner <- pool_schedule(sizes, workers, task_seconds)$owner
  unname(Filter(length, split(seq_along(sizes), factor(owner, seq_len(workers)))))
}

# Tasks taken largest first, each by the worker that ends soonest: each
# task's worker (`owner`) and each worker's end (`ends`).
pool_schedule <- function(sizes, workers, task_seconds) {
  ends <- numeric(workers)
  owner <- integer(length(sizes))
  for (i in order(sizes, decreasing = TRUE)) {
    k <- which.min(ends)
    owner[i] <- k
    ends[k] <- ends[k] + sizes[i] + task_seconds
  }
  list(owner = owner, ends = ends)
}

# Seconds to start a future job on a worker and collect its result
# (measured on 4 local workers).
pool_task_seconds <- 0.06
